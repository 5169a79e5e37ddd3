"""The dialogs that dialogs.c draws: ten layouts of standard Windows
controls, in dialog units (a quarter of the dialog font's average character
width across, an eighth of its height down), each with texts of its own.

The first five (TRAINING: print, find, network, mail, display) are for
training; the last five (HELDOUT: backup, project, database, media,
accounts) are kept for the benchmark. A control is
(kind, x, y, width, height, text, data); dialogs.c's kinds table says what
each kind is, and its set_up what DATA holds. Controls get ids from 100 in
their order here; a tab control is drawn under the controls on its pages,
so it goes last in the template (`layout_lines` moves it there).
"""

from __future__ import annotations

import dataclasses


@dataclasses.dataclass(frozen=True)
class Control:
    kind: str
    x: int
    y: int
    w: int
    h: int
    text: str = ""
    data: str = ""


@dataclasses.dataclass(frozen=True)
class Dialog:
    name: str
    title: str
    w: int
    h: int
    controls: tuple

    def numbered(self):
        """(id, control) in template order: ids from 100 in the order given,
        tab controls last (under the controls on their pages)."""
        ids = [(100 + i, c) for i, c in enumerate(self.controls)]
        return [p for p in ids if p[1].kind != "tabs"] + [p for p in ids if p[1].kind == "tabs"]


# Kinds that hold other controls inside their box.
CONTAINERS = {"group", "tabs"}
# Kinds whose box Windows sets itself: the status bar along the dialog's bottom, the up-down at
# its buddy edit's right end (over the edit).
SELF_PLACED = {"status", "updown"}

C = Control


def buttons(x, y, texts, w=50, h=14, gap=4, default=0):
    """A row of push buttons, the `default`-th one the default button (None: none)."""
    return [C("default" if i == default else "button", x + i * (w + gap), y, w, h, t) for i, t in enumerate(texts)]


def column_buttons(x, y, texts, w=50, h=14, gap=4, default=None):
    return [C("default" if i == default else "button", x, y + i * (h + gap), w, h, t) for i, t in enumerate(texts)]


def checks(x, y, texts, w=100, step=12, on=(), kind="check"):
    """A column of check boxes (or radio buttons), those indexed in `on` checked."""
    return [C(kind, x, y + i * step, w, 10, t, "1" if i in on else "0") for i, t in enumerate(texts)]


def field(x, y, label, label_w, edit_w, text, kind="edit"):
    """A label and the edit after it, on one line."""
    return [C("label", x, y + 2, label_w, 8, label), C(kind, x + label_w + 4, y, edit_w, 12, text)]


def rows(*cells):
    return "|".join("^".join(r) if isinstance(r, (tuple, list)) else r for r in cells)


PRINT = Dialog("print", "Print", 330, 236, (
    C("group", 6, 4, 318, 72, "Printer"),
    C("label", 14, 20, 30, 8, "&Name:"),
    C("combo-list", 48, 18, 190, 90, "", "*Office LaserJet 4200|Wide Format Plotter|Export to PDF|Fax Modem"),
    C("button", 246, 17, 70, 14, "&Properties..."),
    C("label", 14, 36, 30, 8, "Status:"), C("label", 48, 36, 120, 8, "Ready, 3 documents waiting"),
    C("label", 14, 46, 30, 8, "Type:"), C("label", 48, 46, 120, 8, "PCL 6 colour driver"),
    C("label", 14, 56, 30, 8, "Where:"), C("label", 48, 56, 120, 8, "IP_192.168.4.20"),
    C("label", 14, 66, 30, 8, "Comment:"), C("label", 48, 66, 120, 8, "Second floor, room 214"),
    C("check", 246, 58, 70, 10, "Print to fi&le", "0"),
    C("group", 6, 82, 156, 70, "Print range"),
    *checks(14, 96, ["&All", "Pa&ges", "&Selection", "Current pa&ge"], w=60, step=13, on=(0,), kind="radio"),
    C("edit", 76, 108, 78, 12, "1-4, 7, 12"),
    C("group", 168, 82, 156, 70, "Copies"),
    C("label", 176, 98, 70, 8, "Number of &copies:"),
    C("edit-number", 250, 96, 40, 12, "2"), C("updown", 290, 96, 10, 12, "", "1|99|2"),
    C("check", 176, 116, 60, 10, "C&ollate", "1"),
    C("icon", 250, 114, 24, 24, "", "information"),
    C("label", 176, 132, 70, 16, "Pages are printed in order 1, 2, 3"),
    C("group", 6, 156, 156, 52, "Orientation"),
    *checks(14, 170, ["Po&rtrait", "Lan&dscape"], w=60, step=14, on=(0,), kind="radio"),
    C("icon", 120, 170, 24, 24, "", "application"),
    C("label", 168, 160, 40, 8, "Paper si&ze:"),
    C("combo-list", 212, 158, 112, 80, "", "*A4 (210 x 297 mm)|Letter|Legal|A5|Envelope DL"),
    C("label", 168, 176, 40, 8, "Sou&rce:"),
    C("combo-list", 212, 174, 112, 80, "", "*Automatically select|Tray 1|Tray 2|Manual feed"),
    C("label", 168, 194, 40, 8, "Quality:"),
    C("trackbar", 208, 190, 116, 18, "", "0|4|2|1"),
    C("toolbar", 6, 214, 120, 16, "", "14|9|-|10|11"),
    *buttons(160, 216, ["OK", "Cancel", "Apply"], w=50, h=14, gap=4, default=0),
))

FIND = Dialog("find", "Find and Replace", 340, 214, (
    C("tabs", 6, 6, 262, 184, "", "Find|Replace|Go To|Bookmarks"),
    C("label", 14, 28, 50, 8, "Fi&nd what:"),
    C("combo-edit", 70, 26, 190, 80, "quarterly report", "quarterly report|invoice 2023|draft|summary"),
    C("label", 14, 46, 50, 8, "Re&place with:"),
    C("combo-edit", 70, 44, 190, 80, "annual report", "annual report|final"),
    C("group", 14, 62, 120, 76, "Options"),
    *checks(20, 74, ["Match &case", "Find whole words only", "Use wildcards", "Sounds li&ke",
                     "Find all word forms"], w=108, step=12, on=(0, 2)),
    C("group", 140, 62, 120, 50, "Search direction"),
    *checks(146, 74, ["&Up", "&Down", "All of the document"], w=108, step=12, on=(1,), kind="radio"),
    C("label", 140, 116, 120, 8, "Recent searches:"),
    C("listbox", 140, 126, 120, 58, "", "quarterly report|*invoice 2023|meeting notes|budget|sales figures|"
                                        "travel|expenses|holiday plan"),
    C("check3", 20, 144, 110, 10, "Highlight all matches", "2"),
    C("label", 20, 158, 40, 8, "Look in:"),
    C("combo-list", 62, 156, 72, 60, "", "*Main document|Headers|Comments|Footnotes"),
    C("label-sunken", 20, 174, 114, 10, "12 matches found"),
    *column_buttons(276, 8, ["&Find Next", "&Replace", "Replace &All", "Cancel", "&More >>",
                             "For&mat...", "Sp&ecial..."], w=58, h=14, gap=4, default=0),
    C("icon", 290, 150, 24, 24, "", "question"),
    C("status", 0, 0, 0, 0, "", "Searching main document:120|Ln 14, Col 8:200|INS"),
))

NETWORK = Dialog("network", "Network Connection Properties", 340, 268, (
    C("label", 6, 6, 80, 8, "&Connect using:"),
    C("icon", 6, 18, 24, 24, "", "shield"),
    C("label-sunken", 36, 22, 210, 12, "Intel(R) PRO/1000 Desktop Adapter"),
    C("button", 254, 21, 80, 14, "&Configure..."),
    C("label-right", 254, 6, 80, 8, "Status: Connected"),
    C("label", 6, 46, 200, 8, "This connection uses the following items:"),
    C("label", 230, 44, 22, 8, "MTU:"),
    C("edit-number", 254, 42, 40, 12, "1500"), C("updown", 294, 42, 10, 12, "", "576|9000|1500"),
    C("tree", 6, 56, 160, 100, "", "Client for Networks|>File and Printer Sharing|>>Print spooler|"
                                   "Internet Protocol Version 4|>IPv4 address|>Default gateway|>DNS servers|"
                                   "Internet Protocol Version 6|>Link-local address|QoS Packet Scheduler"),
    C("report", 172, 56, 162, 100, "", rows(("Connection:60", "State:45", "Speed:45"),
                                           ("Ethernet", "Connected", "1 Gbps"), ("Wi-Fi", "Disabled", "-"),
                                           ("VPN Office", "Connecting", "100 Mbps"), ("Bluetooth", "Off", "3 Mbps"),
                                           ("Loopback", "Up", "10 Gbps"))),
    *buttons(6, 160, ["&Install...", "&Uninstall", "P&roperties"], w=52, gap=2, default=None),
    C("group", 172, 160, 162, 52, "Address"),
    *checks(178, 172, ["Obtain an address automatically", "Use the following address:"], w=150, step=12,
            on=(1,), kind="radio"),
    C("label", 178, 198, 40, 8, "IP address:"),
    C("ipaddress", 222, 196, 104, 12, "", "192.168.10.42"),
    C("group", 6, 178, 160, 34, "Description"),
    C("label", 12, 188, 148, 20, "Transmission Control Protocol, the default wide area network protocol."),
    C("check", 6, 216, 160, 10, "Sho&w icon in notification area when connected", "1"),
    C("check", 6, 228, 160, 10, "Notify me when this connection has limited connectivity", "0"),
    C("progress", 172, 216, 100, 10, "", "65"),
    C("label", 276, 217, 58, 8, "Link quality 65 %"),
    C("line", 6, 238, 328, 2),
    C("label", 6, 246, 64, 8, "Speed and duplex:"),
    C("combo-list", 72, 244, 94, 60, "", "*Auto negotiation|1.0 Gbps full duplex|100 Mbps full duplex"),
    C("check", 172, 246, 68, 10, "Wake on LAN", "1"),
    *buttons(246, 250, ["OK", "Cancel"], w=42, gap=2),
))

MAIL = Dialog("mail", "Mail Account Settings", 336, 246, (
    C("group", 6, 4, 200, 82, "User information"),
    *field(12, 16, "Your name:", 64, 120, "Helen Marsh"),
    *field(12, 32, "E-mail address:", 64, 120, "helen.marsh@example.org"),
    *field(12, 48, "Password:", 64, 120, "secret", kind="edit-password"),
    C("check", 80, 66, 120, 10, "Remember my password", "1"),
    C("group", 212, 4, 118, 82, "Folders"),
    C("listbox", 218, 16, 106, 64, "", "*Inbox|Drafts|Sent Items|Deleted Items|Junk E-mail|Archive|Outbox"),
    C("group", 6, 90, 200, 100, "Server information"),
    C("label", 12, 104, 64, 8, "Account type:"),
    C("combo-list", 80, 102, 120, 60, "", "*IMAP|POP3|Exchange ActiveSync"),
    *field(12, 120, "Incoming server:", 64, 120, "imap.example.org"),
    *field(12, 136, "Outgoing server:", 64, 120, "smtp.example.org"),
    C("label", 12, 154, 64, 8, "Port:"),
    C("edit-number", 80, 152, 40, 12, "993"), C("updown", 120, 152, 10, 12, "", "1|65535|993"),
    C("label", 130, 154, 30, 8, "Security:"),
    C("combo-list", 162, 152, 38, 60, "", "*SSL|TLS|None"),
    C("check", 12, 172, 188, 10, "Require logon using Secure Password Authentication", "0"),
    C("group", 212, 90, 118, 100, "Account icons"),
    C("icons", 218, 102, 106, 82, "", "Work|Home|Newsletter|Shared|Alerts|Support"),
    C("label", 6, 198, 66, 8, "Last synchronised:"),
    C("date", 74, 196, 76, 12, "", "2024-03-14"),
    C("time", 154, 196, 52, 12, "", "2024-03-14 09:30:00"),
    C("label", 212, 198, 70, 8, "Check every (min):"),
    C("trackbar", 6, 212, 200, 16, "", "0|60|15|5"),
    C("edit-readonly", 284, 196, 46, 12, "15"),
    *buttons(172, 228, ["&Next >", "Cancel", "More Settings..."], w=50, gap=2, default=0),
    C("button", 6, 228, 80, 14, "&Test Account Settings"),
))

DISPLAY = Dialog("display", "Display Properties", 326, 270, (
    C("tabs", 4, 4, 318, 242, "", "Themes|Desktop|Screen Saver|Appearance|Settings"),
    C("label", 12, 24, 150, 8, "Drag the monitor icons to match your monitors."),
    C("icons", 12, 36, 150, 70, "", "Monitor 1|Monitor 2|Projector"),
    C("label", 170, 24, 50, 8, "&Display:"),
    C("combo-list", 170, 34, 144, 60, "", "*1. Plug and Play Monitor on Radeon|2. Wide LCD|3. Projector"),
    C("group", 170, 52, 144, 54, "Screen resolution"),
    C("label", 178, 64, 20, 8, "Less"),
    C("trackbar", 198, 62, 84, 16, "", "0|6|3|1"),
    C("label", 286, 64, 20, 8, "More"),
    C("label-centre", 178, 84, 128, 8, "1280 by 1024 pixels"),
    C("hscroll", 178, 94, 128, 8, "", "0|100|30|10"),
    C("group", 12, 110, 150, 56, "Colour quality"),
    C("combo-list", 18, 124, 138, 60, "", "Medium (16 bit)|*Highest (32 bit)"),
    C("progress-smooth", 18, 144, 138, 12, "", "80"),
    C("group", 170, 110, 144, 56, "Refresh"),
    *checks(176, 122, ["&Extend my desktop onto this monitor", "Use this device as the primary monitor",
                       "Hide modes this monitor cannot display"], w=134, step=12, on=(0, 1)),
    C("list", 12, 170, 150, 40, "", "Windows Classic|High Contrast|Brick|Desert|Eggplant|Lilac|Maple|"
                                    "Marine|Plum|Pumpkin"),
    C("button", 170, 174, 70, 14, "&Identify"),
    C("button", 244, 174, 70, 14, "&Troubleshoot..."),
    C("button", 244, 192, 70, 14, "Ad&vanced"),
    C("icon", 176, 190, 24, 24, "", "warning"),
    C("vscroll", 226, 192, 10, 22, "", "0|10|4|2"),
    C("label", 12, 222, 30, 8, "Wait:"),
    C("edit-number", 44, 220, 30, 12, "10"), C("updown", 74, 220, 10, 12, "", "1|60|10"),
    C("label", 86, 222, 36, 8, "minutes"),
    C("check", 130, 222, 110, 10, "On resume, show the logon screen", "0"),
    C("check", 12, 234, 110, 10, "Use large icons", "0"),
    C("button", 244, 228, 70, 14, "&Effects..."),
    *buttons(166, 252, ["OK", "Cancel", "&Apply"], w=50, gap=3, default=0),
))

BACKUP = Dialog("backup", "Backup Job Wizard", 340, 262, (
    C("toolbar-text", 4, 2, 250, 18, "", "6:New job|7:Open|8:Save|-|5:Delete|-|10:Settings|11:Help"),
    C("label", 6, 24, 120, 8, "Select the folders to back up:"),
    C("tree", 6, 34, 140, 110, "", "Local Disk (C:)|>Users|>>Helen|>>>Documents|>>>Pictures|>>>Music|>>Public|"
                                   ">Projects|>>Website|>>Accounts 2024|Data (D:)|>Archive|>Virtual machines"),
    C("report", 152, 34, 182, 110, "", rows(("File name:70", "Size:35", "Modified:55"),
                                           ("report-final.docx", "84 KB", "12/03/2024"),
                                           ("budget.xlsx", "1.2 MB", "11/03/2024"),
                                           ("holiday.jpg", "3.4 MB", "02/02/2024"),
                                           ("notes.txt", "2 KB", "01/03/2024"),
                                           ("slides.pptx", "9.8 MB", "28/02/2024"),
                                           ("invoice-0042.pdf", "210 KB", "15/01/2024"),
                                           ("backup.log", "16 KB", "14/03/2024"))),
    C("group", 6, 148, 140, 64, "Schedule"),
    *checks(12, 160, ["&Daily", "&Weekly", "&Monthly", "At log off"], w=70, step=12, on=(1,),
            kind="radio"),
    C("label", 84, 160, 56, 8, "Start date:"),
    C("date", 84, 170, 56, 12, "", "2024-04-01"),
    C("time", 84, 186, 56, 12, "", "2024-04-01 22:15:00"),
    C("group", 152, 148, 182, 64, "Options"),
    *checks(158, 160, ["&Verify data after backup", "Compress the backup data", "Encrypt with a password",
                       "Shut down when finished"], w=108, step=12, on=(0, 1)),
    C("label", 270, 160, 58, 8, "Keep copies:"),
    C("edit-number", 270, 170, 40, 12, "5"), C("updown", 310, 170, 10, 12, "", "1|30|5"),
    C("icon", 276, 186, 24, 24, "", "warning"),
    C("label", 6, 218, 44, 8, "Destination:"),
    C("combo-edit", 52, 216, 150, 60, "\\\\nas01\\backups", "\\\\nas01\\backups|E:\\|F:\\Backups"),
    C("button", 206, 215, 50, 14, "B&rowse..."),
    C("label", 6, 234, 60, 8, "Backup progress:"),
    C("progress-smooth", 68, 233, 80, 10, "", "42"),
    C("label", 152, 234, 20, 8, "42 %"),
    *buttons(176, 232, ["< &Back", "&Finish", "Cancel"], w=50, gap=3, default=1),
    C("status", 0, 0, 0, 0, "", "3 folders selected:110|12.4 GB to copy:220|Idle"),
))

PROJECT = Dialog("project", "Project Properties", 332, 238, (
    C("tabs", 4, 4, 324, 210, "", "General|Build|Debugging|References|Resources"),
    C("label", 12, 26, 70, 8, "Assembly name:"),
    C("edit", 86, 24, 150, 12, "Contoso.Inventory"),
    C("label", 12, 42, 70, 8, "Namespace:"),
    C("edit", 86, 40, 150, 12, "Contoso.Inventory.Core"),
    C("label", 12, 58, 70, 8, "Configuration:"),
    C("combo-list", 86, 56, 70, 60, "", "*Debug|Release|Profile"),
    C("label", 162, 58, 30, 8, "Platform:"),
    C("combo-list", 196, 56, 40, 60, "", "*x64|x86|ARM64"),
    C("icon", 252, 24, 24, 24, "", "application"),
    C("group", 12, 74, 150, 70, "Compiler"),
    *checks(18, 86, ["Treat warnings as errors", "Allow unsafe code", "Optimise code",
                     "Check arithmetic overflow"], w=136, step=11, on=(2,)),
    C("label", 18, 133, 58, 8, "Warning level:"),
    C("edit-number", 80, 131, 30, 12, "4"), C("updown", 110, 131, 10, 12, "", "0|4|4"),
    C("group", 168, 74, 152, 70, "Output"),
    C("label", 174, 86, 60, 8, "Output path:"),
    C("edit", 174, 96, 110, 12, "bin\\Debug\\net8.0\\"),
    C("button", 288, 95, 26, 14, "..."),
    C("check", 174, 114, 140, 10, "Generate XML documentation file", "1"),
    C("check3", 174, 126, 140, 10, "Register for COM interop", "2"),
    C("label", 12, 150, 100, 8, "Source files:"),
    C("listbox", 12, 160, 150, 48, "", "Program.cs|*InventoryItem.cs|Warehouse.cs|StockLevel.cs|Supplier.cs|"
                                       "OrderQueue.cs|Reports\\Monthly.cs"),
    C("label", 168, 150, 100, 8, "Optimisation:"),
    C("trackbar-both", 168, 160, 110, 22, "", "0|3|2|1"),
    C("label", 284, 166, 30, 8, "Full"),
    C("edit-multi", 168, 186, 152, 24, "", "Conditional symbols:|DEBUG;TRACE;INVENTORY_V2"),
    *buttons(176, 220, ["OK", "Cancel", "&Apply"], w=48, gap=4, default=0),
    C("button", 4, 220, 50, 14, "&Help"),
))

DATABASE = Dialog("database", "Connect to Database Server", 334, 246, (
    C("toolbar", 4, 2, 160, 16, "", "6|7|8|-|0|1|2|-|12|13|-|14"),
    C("icon", 300, 2, 24, 24, "", "question"),
    C("label", 6, 24, 70, 8, "Server &name:"),
    C("combo-edit", 80, 22, 150, 70, "SQLPROD01\\FINANCE", "SQLPROD01\\FINANCE|SQLTEST02|localhost"),
    C("label", 6, 40, 70, 8, "&Authentication:"),
    *checks(80, 40, ["Windows authentication", "Server authentication"], w=110, step=11, on=(1,), kind="radio"),
    *field(6, 64, "&Login:", 70, 150, "report_reader"),
    *field(6, 80, "&Password:", 70, 150, "hunter2", kind="edit-password"),
    C("check", 80, 96, 150, 10, "Re&member password", "0"),
    C("label", 6, 112, 70, 8, "&Database:"),
    C("combo-simple", 6, 122, 110, 70, "", "master|model|*FinanceDW|Payroll|Inventory"),
    C("label", 122, 112, 70, 8, "Tables:"),
    C("report", 122, 122, 206, 70, "", rows(("Table:60", "Rows:40", "Schema:40"), ("Invoices", "182,044", "sales"),
                                           ("Customers", "9,310", "sales"), ("Ledger", "2,411,980", "fin"),
                                           ("Employees", "412", "hr"), ("Regions", "14", "ref"))),
    C("group", 236, 28, 92, 92, "Connection"),
    C("label", 242, 40, 50, 8, "Timeout (s):"),
    C("edit-number", 242, 50, 40, 12, "30"), C("updown", 282, 50, 10, 12, "", "5|600|30"),
    C("check", 242, 66, 80, 10, "&Encrypt", "1"),
    C("check", 242, 78, 80, 10, "Trust certificate", "0"),
    C("label", 242, 92, 50, 8, "Packet size:"),
    C("combo-list", 242, 102, 80, 60, "", "*4096|8192|16384"),
    C("label", 6, 198, 70, 8, "Testing connection:"),
    C("progress", 80, 198, 120, 10, "", "30"),
    *buttons(110, 214, ["&Connect", "Cancel", "&Test", "&Options >>"], w=52, gap=3, default=0),
    C("status", 0, 0, 0, 0, "", "Not connected:120|TCP/IP:180|Port 1433"),
))

MEDIA = Dialog("media", "Playback Preferences", 340, 244, (
    C("label", 6, 6, 80, 8, "Now playing:"),
    C("label-sunken", 6, 16, 200, 12, "Vivaldi - Spring, Allegro (3:32)"),
    C("trackbar-both", 6, 32, 200, 22, "", "0|212|74|10"),
    C("label", 6, 58, 60, 8, "Playlist:"),
    C("icons", 6, 68, 200, 86, "", "Morning mix|Jazz classics|Podcasts|Audiobooks|Road trip|Focus"),
    C("label", 210, 6, 30, 8, "Volume"),
    C("trackbar-vert", 212, 16, 22, 100, "", "0|100|70|10"),
    C("label", 242, 6, 30, 8, "Balance"),
    C("trackbar-vert", 244, 16, 22, 100, "", "0|20|10|5"),
    C("group", 274, 4, 60, 112, "Equaliser"),
    *checks(280, 16, ["Flat", "Rock", "Classical", "Voice", "Custom"], w=50, step=12, on=(2,), kind="radio"),
    C("check", 280, 80, 50, 10, "Enable", "1"),
    C("label", 214, 124, 60, 8, "Output device:"),
    C("combo-list", 214, 134, 110, 60, "", "*Speakers (High Definition Audio)|Headphones|HDMI output"),
    C("label", 214, 152, 60, 8, "Play/pause key:"),
    C("hotkey", 214, 162, 110, 12, "", "80"),
    C("group", 6, 158, 200, 50, "Playback"),
    *checks(12, 170, ["Shuffle", "Repeat all", "Crossfade songs"], w=90, step=12, on=(1,)),
    C("label", 110, 170, 50, 8, "Crossfade (s):"),
    C("edit-number", 110, 180, 30, 12, "6"), C("updown", 140, 180, 10, 12, "", "0|12|6"),
    C("list", 214, 180, 110, 30, "", "MP3|FLAC|Ogg Vorbis|WAV|AAC|Opus"),
    C("toolbar", 6, 214, 120, 16, "", "3|4|-|0|1|2|5"),
    *buttons(176, 226, ["OK", "Cancel", "&Apply"], w=48, gap=2, default=0),
    C("icon", 150, 182, 24, 24, "", "information"),
))

ACCOUNTS = Dialog("accounts", "User Accounts", 338, 262, (
    C("label", 6, 6, 200, 8, "Users for this computer:"),
    C("report", 6, 16, 200, 92, "", rows(("User name:60", "Group:50", "Last logon:60"),
                                        ("amelia.k", "Administrators", "Today"), ("bjorn", "Users", "Yesterday"),
                                        ("carlos.r", "Power Users", "03/03/2024"), ("dana", "Users", "Never"),
                                        ("guest", "Guests", "Never"), ("svc_backup", "Backup Operators", "Today"))),
    C("label", 212, 6, 100, 8, "Groups:"),
    C("tree", 212, 16, 120, 92, "", "Local groups|>Administrators|>Backup Operators|>Power Users|>Users|"
                                    "Domain groups|>Finance|>>Payroll|>Engineering|>Support"),
    *buttons(6, 112, ["A&dd...", "&Remove", "Pr&operties"], w=46, gap=2, default=None),
    C("button", 148, 112, 58, 14, "Reset &Password..."),
    C("group", 6, 132, 200, 92, "Account details"),
    *field(12, 144, "Full name:", 56, 130, "Amelia Kowalski"),
    *field(12, 160, "Description:", 56, 130, "Finance team lead"),
    C("label", 12, 178, 56, 8, "Expires on:"),
    C("date-check", 72, 176, 80, 12, "", "2025-06-30"),
    *checks(12, 194, ["User must change password at next logon", "Account is disabled"], w=188, step=12,
            on=(0,)),
    C("group", 212, 112, 120, 80, "Logon hours"),
    *checks(218, 124, ["Always", "Office hours only", "Custom..."], w=100, step=12, on=(1,), kind="radio"),
    C("label", 218, 162, 60, 8, "Allowed from:"),
    C("ipaddress", 218, 172, 108, 12, "", "10.20.0.0"),
    C("icon", 212, 198, 24, 24, "", "error"),
    C("label", 240, 198, 92, 20, "Changes apply after the user logs on again."),
    C("check", 6, 230, 150, 10, "Require users to press Ctrl+Alt+Del", "1"),
    C("check", 6, 242, 150, 10, "Show the last user name at logon", "0"),
    C("label", 212, 228, 30, 8, "Policy:"),
    C("combo-list", 244, 226, 88, 60, "", "*Standard|Strict|Custom"),
    *buttons(180, 244, ["OK", "Cancel", "&Apply"], w=48, gap=3, default=0),
))

TRAINING = (PRINT, FIND, NETWORK, MAIL, DISPLAY)
HELDOUT = (BACKUP, PROJECT, DATABASE, MEDIA, ACCOUNTS)
DIALOGS = TRAINING + HELDOUT


def layout_lines(dialogs=DIALOGS):
    """dialogs.c's layout file: a "dialog" line per dialog, then a "control"
    line per control, fields separated by tabs."""
    out = []
    for d in dialogs:
        out.append("\t".join(("dialog", d.name, str(d.w), str(d.h), d.title)))
        for cid, c in d.numbered():
            fields = ("control", str(cid), c.kind, str(c.x), str(c.y), str(c.w), str(c.h), c.text, c.data)
            if any("\t" in f or "\n" in f for f in fields):
                raise ValueError(f"{d.name}: a tab or a line break in {c}")
            out.append("\t".join(fields))
    return "\n".join(out) + "\n"


# Drop-down combo boxes are given their dropped height; closed, they are one line.
CLOSED_HEIGHT = {"combo-list": 12, "combo-edit": 12}
STATUS_HEIGHT = 12  # a status bar's height in dialog units, about: it places itself along the bottom


def visible_box(c):
    """The part of the dialog a control covers closed, in dialog units."""
    return (c.x, c.y, c.x + c.w, c.y + CLOSED_HEIGHT.get(c.kind, c.h))


def clashes(dialog):
    """What is wrong with a dialog's layout, in words: a control that
    reaches outside the dialog or into its status bar, two controls that
    overlap, and a control that a group box or tab control holds only in
    part (it holds the controls wholly inside it)."""
    out = []
    placed = [c for c in dialog.controls if c.kind not in SELF_PLACED]
    bottom = dialog.h - (STATUS_HEIGHT if any(c.kind == "status" for c in dialog.controls) else 0)
    for c in placed:
        x0, y0, x1, y1 = visible_box(c)
        if x0 < 0 or y0 < 0 or x1 > dialog.w or y1 > bottom:
            out.append(f"{dialog.name}: {c.kind} {c.text or c.data[:20]!r} reaches outside the dialog")
    for i, a in enumerate(placed):
        for b in placed[i + 1:]:
            ax0, ay0, ax1, ay1 = visible_box(a)
            bx0, by0, bx1, by1 = visible_box(b)
            if ax1 <= bx0 or bx1 <= ax0 or ay1 <= by0 or by1 <= ay0:
                continue
            a_holds = a.kind in CONTAINERS and ax0 <= bx0 and ay0 <= by0 and bx1 <= ax1 and by1 <= ay1
            b_holds = b.kind in CONTAINERS and bx0 <= ax0 and by0 <= ay0 and ax1 <= bx1 and ay1 <= by1
            if not (a_holds or b_holds):
                out.append(f"{dialog.name}: {a.kind} {a.text or a.data[:20]!r} and {b.kind} "
                           f"{b.text or b.data[:20]!r} overlap")
    return out
