/* Draws dialogs of standard Windows controls and writes each one's pixels
 * and the boxes of its controls and their items.
 *
 *     dialogs.exe LAYOUTS.txt OUT_FOLDER
 *
 * LAYOUTS.txt (UTF-8, one record a line, fields separated by tabs):
 *
 *     dialog  NAME  WIDTH  HEIGHT  TITLE                      (dialog units)
 *     control ID  KIND  X  Y  WIDTH  HEIGHT  TEXT  DATA        (dialog units)
 *
 * KIND names a control and its styles (see the kinds table); DATA holds
 * what the control shows besides its text, items separated by '|' (see
 * set_up). Each dialog is built as an in-memory DIALOGEX template in
 * "MS Shell Dlg" 8 pt, so that Windows sizes it from the font's dialog base
 * units at the system DPI, shown, left to paint, and its whole window
 * (frame and caption included) copied from the window DC into a 32-bit DIB.
 * For each dialog NAME the program writes OUT_FOLDER/NAME.bgra (the pixels,
 * top row first, 4 bytes a pixel: blue, green, red, unused) and
 * OUT_FOLDER/NAME.json: the DPI, the image size, and each control's class,
 * text and box in the image's pixels, with the boxes of its items (list
 * box rows, list view items and cells, header items, tree items, toolbar
 * buttons, tabs, status bar parts) that are wholly visible. Every element
 * has a key ("c104", "c104/item3") that names the same element at every
 * DPI and in every colour scheme.
 *
 * The process is DPI aware (manifest and SetProcessDPIAware), so Windows
 * draws it at the system DPI instead of stretching a 96 DPI drawing.
 */
#ifndef UNICODE
#define UNICODE
#endif
#define _UNICODE
#ifndef _WIN32_WINNT
/* Functions newer than this API level, such as GetDpiForWindow, are not declared by the headers,
   so capture and wmain look them up by name at run time. */
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>
#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* One control or dialog over these two limits makes read_layouts end the program; nothing is
   dropped silently. */
#define MAX_CONTROLS 96
#define MAX_DIALOGS 32
/* Unlike the two limits above, reaching this one is not an error: split_items stops cutting, and
   the last item keeps the rest of DATA with its '|' signs. */
#define MAX_ITEMS 64

/* One control record. The box is in dialog units relative to the dialog's client area, as the
   template wants it. A field too long for its array becomes empty (see widen). */
typedef struct {
    int id;
    WCHAR kind[32];
    int x, y, w, h;
    WCHAR text[256];
    /* The copy buffers handed to split_items have this same length, and it copies without a bound,
       so a longer array here needs longer buffers there. */
    WCHAR data[1024];
} ControlDef;

/* One dialog record and the controls that follow it in the layout file. Their order is kept as the
   order in the template, which decides creation, tab order and z-order. */
typedef struct {
    WCHAR name[64];
    int w, h;
    WCHAR title[128];
    int count;
    ControlDef controls[MAX_CONTROLS];
} DialogDef;

/* Static storage gives each count its starting zero and keeps the table off the stack: a
   ControlDef takes 2644 bytes, so 32 dialogs of 96 controls come to about 8 MB. */
static DialogDef g_dialogs[MAX_DIALOGS];
static int g_dialog_count;

/* ---- kinds ------------------------------------------------------------------ */

typedef struct {
    /* The name used in the layouts. Besides choosing the row, it picks the branch in set_up and
       items_of, some of which match a prefix such as "combo" or "toolbar", so a new name must not
       start with one by accident. */
    const WCHAR *kind;
    const WCHAR *klass;
    DWORD style;
    DWORD exstyle;
} Kind;

/* Every control is WS_CHILD | WS_VISIBLE besides these. */
static const Kind KINDS[] = {
    {L"button", L"Button", BS_PUSHBUTTON | WS_TABSTOP, 0},
    {L"default", L"Button", BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    {L"check", L"Button", BS_AUTOCHECKBOX | WS_TABSTOP, 0},
    {L"check3", L"Button", BS_AUTO3STATE | WS_TABSTOP, 0},
    {L"radio", L"Button", BS_AUTORADIOBUTTON, 0},
    {L"group", L"Button", BS_GROUPBOX, 0},
    {L"label", L"Static", SS_LEFT, 0},
    {L"label-right", L"Static", SS_RIGHT, 0},
    {L"label-centre", L"Static", SS_CENTER, 0},
    {L"label-sunken", L"Static", SS_LEFT | SS_SUNKEN, 0},
    {L"icon", L"Static", SS_ICON | SS_CENTERIMAGE, 0},
    {L"line", L"Static", SS_ETCHEDHORZ, 0},
    {L"edit", L"Edit", ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {L"edit-readonly", L"Edit", ES_AUTOHSCROLL | ES_READONLY | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {L"edit-password", L"Edit", ES_AUTOHSCROLL | ES_PASSWORD | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {L"edit-number", L"Edit", ES_AUTOHSCROLL | ES_NUMBER | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {L"edit-multi", L"Edit", ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP,
     WS_EX_CLIENTEDGE},
    {L"combo-list", L"ComboBox", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0},
    {L"combo-edit", L"ComboBox", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, 0},
    {L"combo-simple", L"ComboBox", CBS_SIMPLE | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, 0},
    {L"listbox", L"ListBox", LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {L"report", L"SysListView32", LVS_REPORT | LVS_SHOWSELALWAYS | LVS_SINGLESEL | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {L"icons", L"SysListView32", LVS_ICON | LVS_AUTOARRANGE | LVS_SHOWSELALWAYS | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {L"list", L"SysListView32", LVS_LIST | LVS_SHOWSELALWAYS | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {L"tree", L"SysTreeView32",
     TVS_HASLINES | TVS_HASBUTTONS | TVS_LINESATROOT | TVS_SHOWSELALWAYS | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {L"toolbar", L"ToolbarWindow32",
     CCS_NORESIZE | CCS_NOPARENTALIGN | CCS_NODIVIDER | TBSTYLE_FLAT | TBSTYLE_TOOLTIPS, 0},
    {L"toolbar-text", L"ToolbarWindow32",
     CCS_NORESIZE | CCS_NOPARENTALIGN | CCS_NODIVIDER | TBSTYLE_FLAT | TBSTYLE_LIST | TBSTYLE_TOOLTIPS, 0},
    /* Drawn under the controls placed on its pages: last in the template (the bottom of the
       z-order) and clipped against them. */
    {L"tabs", L"SysTabControl32", WS_CLIPSIBLINGS | WS_TABSTOP, 0},
    {L"trackbar", L"msctls_trackbar32", TBS_HORZ | TBS_AUTOTICKS | WS_TABSTOP, 0},
    {L"trackbar-both", L"msctls_trackbar32", TBS_HORZ | TBS_AUTOTICKS | TBS_BOTH | WS_TABSTOP, 0},
    {L"trackbar-vert", L"msctls_trackbar32", TBS_VERT | TBS_AUTOTICKS | WS_TABSTOP, 0},
    {L"progress", L"msctls_progress32", 0, 0},
    {L"progress-smooth", L"msctls_progress32", PBS_SMOOTH, 0},
    /* Follows its edit in the template: takes it as its buddy and sits at its right end. */
    {L"updown", L"msctls_updown32", UDS_AUTOBUDDY | UDS_ALIGNRIGHT | UDS_SETBUDDYINT | UDS_ARROWKEYS, 0},
    {L"status", L"msctls_statusbar32", SBARS_SIZEGRIP, 0},
    {L"date", L"SysDateTimePick32", DTS_SHORTDATEFORMAT | WS_TABSTOP, 0},
    {L"date-check", L"SysDateTimePick32", DTS_SHORTDATEFORMAT | DTS_SHOWNONE | WS_TABSTOP, 0},
    {L"time", L"SysDateTimePick32", DTS_TIMEFORMAT | WS_TABSTOP, 0},
    {L"hscroll", L"ScrollBar", SBS_HORZ, 0},
    {L"vscroll", L"ScrollBar", SBS_VERT, 0},
    {L"ipaddress", L"SysIPAddress32", WS_TABSTOP, 0},
    {L"hotkey", L"msctls_hotkey32", WS_TABSTOP, WS_EX_CLIENTEDGE},
};

/* Exact, case-sensitive match; the result points into the table. read_layouts rejects a name that
   gives NULL, which is why build_template can use the result unchecked. */
static const Kind *kind_of(const WCHAR *name) {
    for (size_t i = 0; i < sizeof KINDS / sizeof KINDS[0]; i++)
        if (wcscmp(KINDS[i].kind, name) == 0) return &KINDS[i];
    return NULL;
}

/* ---- reading the layouts ------------------------------------------------------- */

static void fail(const char *what, const char *detail) {
    fprintf(stderr, "dialogs: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    ExitProcess(2);
}

/* Splits a line at tabs in place; returns the field count. */
static int split_tabs(char *line, char **fields, int most) {
    int n = 0;
    fields[n++] = line;
    for (char *p = line; *p && n < most; p++) {
        if (*p == '\t') {
            *p = 0;
            fields[n++] = p + 1;
        }
    }
    return n;
}

/* The length -1 converts the terminator too, so a successful result is a complete string. `size`
   counts wide characters, not bytes. Text that does not fit makes the call return 0 and is
   replaced by an empty string, not cut short. */
static void widen(const char *utf8, WCHAR *out, int size) {
    if (!MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out, size)) out[0] = 0;
}

/* Fills g_dialogs in file order. `d` is the dialog opened last, and each control record is added
   to it; a control before the first dialog record is therefore reported as a bad line. */
static void read_layouts(const WCHAR *path) {
    /* Binary mode leaves "\r\n" as it is in the file; the loop below removes both characters, so
       either line ending works. */
    FILE *f = _wfopen(path, L"rb");
    if (!f) fail("cannot open the layout file", NULL);
    static char line[8192];
    DialogDef *d = NULL;
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        if (!n) continue;
        char *fields[12];
        int count = split_tabs(line, fields, 12);
        /* The count must match exactly. An empty TITLE, or an empty DATA in a control record,
           still needs the tab before it; trimming takes off line ends and leaves such a trailing
           tab in place. */
        if (strcmp(fields[0], "dialog") == 0 && count == 5) {
            if (g_dialog_count == MAX_DIALOGS) fail("too many dialogs", NULL);
            d = &g_dialogs[g_dialog_count++];
            widen(fields[1], d->name, 64);
            d->w = atoi(fields[2]);
            d->h = atoi(fields[3]);
            widen(fields[4], d->title, 128);
        } else if (strcmp(fields[0], "control") == 0 && count == 9 && d) {
            if (d->count == MAX_CONTROLS) fail("too many controls", NULL);
            ControlDef *c = &d->controls[d->count++];
            c->id = atoi(fields[1]);
            widen(fields[2], c->kind, 32);
            /* Checked while the layout is read, so that a misspelt kind stops the run before a
               dialog is drawn. A name of 32 characters or more is emptied by widen and ends up
               here too. */
            if (!kind_of(c->kind)) fail("unknown control kind", fields[2]);
            c->x = atoi(fields[3]);
            c->y = atoi(fields[4]);
            c->w = atoi(fields[5]);
            c->h = atoi(fields[6]);
            widen(fields[7], c->text, 256);
            widen(fields[8], c->data, 1024);
        } else {
            fail("bad layout line", fields[0]);
        }
    }
    fclose(f);
}

/* ---- the template -------------------------------------------------------------- */

typedef struct {
    /* The template under construction. `n` and `cap` count 16-bit words, not bytes. */
    WORD *words;
    size_t n, cap;
} Buffer;

/* Grows from 4096 words by doubling; the first realloc gets NULL and acts as malloc. Growth may
   move the block, so a pointer into `words` must not be held across a put call. */
static void put_word(Buffer *b, WORD w) {
    if (b->n == b->cap) {
        b->cap = b->cap ? 2 * b->cap : 4096;
        b->words = realloc(b->words, b->cap * sizeof(WORD));
        if (!b->words) fail("out of memory", NULL);
    }
    b->words[b->n++] = w;
}
/* Low word first, which is how a DWORD lies in memory on Windows. The position may be odd, as with
   the fields after the title, so the value is not stored through a DWORD pointer. */
static void put_dword(Buffer *b, DWORD v) {
    put_word(b, LOWORD(v));
    put_word(b, HIWORD(v));
}
/* The terminating zero is part of the format: the next field starts right after it. */
static void put_string(Buffer *b, const WCHAR *s) {
    while (*s) put_word(b, *s++);
    put_word(b, 0);
}
/* The block itself starts on a DWORD boundary, so an odd word count means the position is halfway
   through a DWORD. With n = 37 one zero word is added and the next entry starts at word 38. */
static void align_dword(Buffer *b) {
    if (b->n & 1) put_word(b, 0);
}

/* A DLGTEMPLATEEX of the dialog: a popup with a caption in MS Shell Dlg 8 pt at (0, 0). */
static DLGTEMPLATE *build_template(const DialogDef *d, Buffer *b) {
    /* Starts again at the front but keeps the block, so later dialogs reuse the memory. */
    b->n = 0;
    put_word(b, 1);       /* dlgVer */
    put_word(b, 0xFFFF);  /* signature */
    put_dword(b, 0);      /* helpID */
    put_dword(b, 0);      /* exStyle */
    /* DS_SETFONT announces the size, weight, style and typeface fields after the title; without it
       those words would be taken for the first control. WS_VISIBLE is left out, so the dialog
       stays hidden until capture has placed it. */
    put_dword(b, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT);
    /* Must equal the number of entries written by the loop below, as Windows reads that many. */
    put_word(b, (WORD)d->count);
    put_word(b, 0);  /* x */
    put_word(b, 0);  /* y */
    put_word(b, (WORD)d->w);
    put_word(b, (WORD)d->h);
    put_word(b, 0);  /* no menu */
    put_word(b, 0);  /* the dialog class */
    put_string(b, d->title);
    put_word(b, 8);        /* point size */
    put_word(b, FW_NORMAL);
    /* Two byte fields in one word: italic in the low byte and the character set in the high byte,
       both zero. */
    put_word(b, 0);        /* italic, charset */
    put_string(b, L"MS Shell Dlg");
    for (int i = 0; i < d->count; i++) {
        const ControlDef *c = &d->controls[i];
        const Kind *k = kind_of(c->kind);
        /* Each control entry has to start on a DWORD boundary, and the strings before it can end
           anywhere. */
        align_dword(b);
        put_dword(b, 0);  /* helpID */
        /* In the extended format the extended style comes before the style, the reverse of the
           plain DLGITEMTEMPLATE. */
        put_dword(b, k->exstyle);
        put_dword(b, WS_CHILD | WS_VISIBLE | k->style);
        put_word(b, (WORD)c->x);
        put_word(b, (WORD)c->y);
        put_word(b, (WORD)c->w);
        put_word(b, (WORD)c->h);
        /* The identifier is a full DWORD in this format. GetDlgItem finds the control by it later
           and the JSON keys are made from it, so it must be unique within the dialog. */
        put_dword(b, (DWORD)c->id);
        put_string(b, k->klass);
        put_string(b, c->text);
        put_word(b, 0);  /* no creation data */
    }
    return (DLGTEMPLATE *)b->words;
}

/* ---- filling the controls -------------------------------------------------------- */

/* Splits DATA at '|' into a copy; returns the item count. */
static int split_items(const WCHAR *data, WCHAR *copy, WCHAR **items, int most) {
    wcscpy(copy, data);
    if (!copy[0]) return 0;
    int n = 0;
    items[n++] = copy;
    for (WCHAR *p = copy; *p && n < most; p++) {
        if (*p == L'|') {
            *p = 0;
            items[n++] = p + 1;
        }
    }
    return n;
}

/* MapDialogRect scales by the dialog's own font, so the dialog must exist already. Where 4
   horizontal units are 6 pixels wide, 50 units become 50 * 6 / 4 = 75 pixels. */
static int dlu_x(HWND dlg, int x) {
    RECT r = {0, 0, x, 0};
    MapDialogRect(dlg, &r);
    return r.right;
}

/* The order is shared with the names in system_icon and with the image numbers in icon_list, and
   both loops run to 6; change all of them together. */
static const WORD SYSTEM_ICONS[] = {32516 /* information */, 32515 /* warning */, 32513 /* error */,
                                    32514 /* question */, 32512 /* application */, 32518 /* shield */};

static HICON system_icon(const WCHAR *name, int size) {
    static const WCHAR *NAMES[] = {L"information", L"warning", L"error", L"question", L"application", L"shield"};
    /* A name not in the list, an empty one included, leaves the first icon, information. */
    int which = 0;
    for (int i = 0; i < 6; i++)
        if (wcscmp(NAMES[i], name) == 0) which = i;
    /* LR_SHARED leaves the icon with the system, so it must not be destroyed here. */
    return (HICON)LoadImageW(NULL, MAKEINTRESOURCEW(SYSTEM_ICONS[which]), IMAGE_ICON, size, size, LR_SHARED);
}

/* Image i of the list is SYSTEM_ICONS[i], in the requested size. ImageList_AddIcon copies the
   picture; the shared icons stay with the system, and the list passes to the caller. */
static HIMAGELIST icon_list(int size) {
    HIMAGELIST list = ImageList_Create(size, size, ILC_COLOR32 | ILC_MASK, 6, 0);
    for (int i = 0; i < 6; i++)
        ImageList_AddIcon(list, (HICON)LoadImageW(NULL, MAKEINTRESOURCEW(SYSTEM_ICONS[i]), IMAGE_ICON, size,
                                                   size, LR_SHARED));
    return list;
}

/* Takes "y-m-d h:m:s". Fields missing at the end keep the defaults, so "2023-12-25" means 09:30:00
   on that day. A fixed default instead of the clock keeps the picture the same from run to run. */
static void fixed_date(const WCHAR *text, SYSTEMTIME *t) {
    memset(t, 0, sizeof *t);
    int y = 2024, mo = 3, d = 14, h = 9, mi = 30, s = 0;
    if (text[0]) swscanf(text, L"%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    t->wYear = (WORD)y;
    t->wMonth = (WORD)mo;
    t->wDay = (WORD)d;
    t->wHour = (WORD)h;
    t->wMinute = (WORD)mi;
    t->wSecond = (WORD)s;
    /* The day of the week, which the controls do not work out themselves. */
    FILETIME ft;
    /* The conversion to a FILETIME ignores the day of the week and the way back fills it in: for
       the default, 14 March 2024, it becomes 4, Thursday. */
    SystemTimeToFileTime(t, &ft);
    FileTimeToSystemTime(&ft, t);
}

/* Rows are split at '|' first and then each row at '^'. In a report "Name:80^Size:40|a.txt^12 KB"
   makes two columns and one item, "a.txt", with "12 KB" in the second column. The columns go in
   before the items, because a report shows items under its columns. */
static void set_up_list_view(HWND dlg, HWND lv, const ControlDef *c, int report) {
    static WCHAR copy[1024];
    WCHAR *rows[MAX_ITEMS];
    int n = split_items(c->data, copy, rows, MAX_ITEMS);
    /* The list view destroys both lists together with itself, since none of its kinds has
       LVS_SHAREIMAGELISTS. */
    ListView_SetImageList(lv, icon_list(GetSystemMetrics(SM_CXICON)), LVSIL_NORMAL);
    ListView_SetImageList(lv, icon_list(GetSystemMetrics(SM_CXSMICON)), LVSIL_SMALL);
    /* The index of the first row that is an item: 1 when a report's row of columns comes before
       it, otherwise 0. */
    int first = 0;
    if (report && n) {
        /* The first row names the columns, each "Title:width in dialog units". */
        ListView_SetExtendedListViewStyle(lv, LVS_EX_FULLROWSELECT);
        WCHAR *col = rows[0];
        for (int k = 0; col; k++) {
            WCHAR *next = wcschr(col, L'^');
            if (next) *next++ = 0;
            /* The last colon separates the width, so a title may contain one: "Time: from:60" is
               the title "Time: from" with width 60. Without a colon the whole text is the title
               and the width is 50 units. */
            WCHAR *colon = wcsrchr(col, L':');
            int width = 50;
            if (colon) {
                *colon = 0;
                width = _wtoi(colon + 1);
            }
            LVCOLUMNW lc = {LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM};
            lc.pszText = col;
            lc.cx = dlu_x(dlg, width);
            lc.iSubItem = k;
            ListView_InsertColumn(lv, k, &lc);
            col = next;
        }
        first = 1;
    }
    for (int i = first; i < n; i++) {
        WCHAR *cell = rows[i];
        /* List view items count from 0 whether or not a row of columns was taken off the front. */
        int item = i - first;
        for (int k = 0; cell; k++) {
            WCHAR *next = wcschr(cell, L'^');
            if (next) *next++ = 0;
            if (k == 0) {
                LVITEMW it = {LVIF_TEXT | LVIF_IMAGE};
                it.iItem = item;
                it.pszText = cell;
                /* Goes through the six images of icon_list in turn; item 7 gets image 1. */
                it.iImage = item % 6;
                ListView_InsertItem(lv, &it);
            } else {
                /* The item has to exist before its other cells can be set, which is why cell 0
                   inserts it. */
                ListView_SetItemText(lv, item, k, cell);
            }
            cell = next;
        }
    }
    /* Selected without being focused. LVS_SHOWSELALWAYS in the kinds table keeps the selection
       drawn while the focus is on another control. */
    if (n > first) ListView_SetItemState(lv, 0, LVIS_SELECTED, LVIS_SELECTED);
}

/* parents[d] holds the item under which an entry with d leading '>' signs goes, and every
   insertion replaces the entry one level deeper. "a|>b|>>c|>d" puts b under a, c under b, and d
   under a again. */
static void set_up_tree(HWND tree, const ControlDef *c) {
    static WCHAR copy[1024];
    WCHAR *items[MAX_ITEMS];
    int n = split_items(c->data, copy, items, MAX_ITEMS);
    HTREEITEM parents[8] = {TVI_ROOT};
    HTREEITEM all[MAX_ITEMS];
    for (int i = 0; i < n; i++) {
        int depth = 0;
        while (items[i][depth] == L'>' && depth < 7) depth++;
        TVINSERTSTRUCTW ins = {0};
        ins.hParent = parents[depth];
        ins.hInsertAfter = TVI_LAST;
        ins.item.mask = TVIF_TEXT;
        ins.item.pszText = items[i] + depth;
        all[i] = (HTREEITEM)SendMessageW(tree, TVM_INSERTITEMW, 0, (LPARAM)&ins);
        parents[depth + 1] = all[i];
    }
    /* Done after all insertions, because an item without children cannot be expanded. */
    for (int i = 0; i < n; i++) TreeView_Expand(tree, all[i], TVE_EXPAND);
    /* Selects the second item when there is one; a tree with a single item stays as it is. */
    if (n > 1) TreeView_SelectItem(tree, all[1]);
    /* Selecting may scroll: the first item at the top. */
    if (n) SendMessageW(tree, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, (LPARAM)all[0]);
}

/* The size message goes first, as the control uses it to tell the TBBUTTON version, and the images
   are loaded before the buttons that refer to them by index. */
static void set_up_toolbar(HWND tb, const ControlDef *c, int with_text) {
    static WCHAR copy[1024];
    WCHAR *items[MAX_ITEMS];
    int n = split_items(c->data, copy, items, MAX_ITEMS);
    SendMessageW(tb, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    SendMessageW(tb, TB_LOADIMAGES, IDB_STD_SMALL_COLOR, (LPARAM)HINST_COMMCTRL);
    /* With mixed buttons, a toolbar of the TBSTYLE_LIST kind shows text beside just those buttons
       that have BTNS_SHOWTEXT; the others use their text as a tooltip. */
    if (with_text) SendMessageW(tb, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_MIXEDBUTTONS);
    for (int i = 0; i < n; i++) {
        /* "-" a separator; otherwise "IMAGE" or "IMAGE:Text", IMAGE an index into the standard bitmap. */
        TBBUTTON b = {0};
        /* Separators use up a number as well, so the command is 1000 plus the position in DATA.
           items_of asks for a button's text by this command. */
        b.idCommand = 1000 + i;
        b.fsState = TBSTATE_ENABLED;
        if (wcscmp(items[i], L"-") == 0) {
            b.fsStyle = BTNS_SEP;
        } else {
            WCHAR *colon = wcschr(items[i], L':');
            /* _wtoi stops at the colon, so "7:Open" gives 7 without being cut. */
            b.iBitmap = _wtoi(items[i]);
            b.fsStyle = BTNS_BUTTON | BTNS_AUTOSIZE;
            if (colon) {
                b.iString = (INT_PTR)(colon + 1);
                if (with_text) b.fsStyle |= BTNS_SHOWTEXT;
            }
        }
        SendMessageW(tb, TB_ADDBUTTONSW, 1, (LPARAM)&b);
    }
}

/* What DATA means, by kind: list box and combo box items ("*" before the
   selected one); check state (1 checked, 2 indeterminate); list view rows
   (cells separated by '^'; in a report the first row names the columns);
   tree items ('>' per level); toolbar buttons; tab names; "min|max|pos" of a
   trackbar, scroll bar or up-down; a progress bar's position; status bar
   parts ("Text:right edge in dialog units"); a date "y-m-d h:m:s"; an icon's
   name; an IP address "a.b.c.d". */
static void set_up(HWND dlg, const ControlDef *c) {
    HWND h = GetDlgItem(dlg, c->id);
    static WCHAR copy[1024];
    WCHAR *items[MAX_ITEMS];
    int n;
    const WCHAR *k = c->kind;
    if (!wcscmp(k, L"check") || !wcscmp(k, L"check3") || !wcscmp(k, L"radio")) {
        /* Empty DATA reads as 0, unchecked. */
        SendMessageW(h, BM_SETCHECK, _wtoi(c->data), 0);
    } else if (!wcscmp(k, L"listbox") || !wcsncmp(k, L"combo", 5)) {
        /* List and combo boxes share the loop but have different message numbers, so each send
           picks one of the pair. */
        int lb = !wcscmp(k, L"listbox");
        n = split_items(c->data, copy, items, MAX_ITEMS);
        int selected = -1;
        for (int i = 0; i < n; i++) {
            WCHAR *s = items[i];
            if (*s == L'*') {
                s++;
                /* The loop index serves as the control's index because none of these kinds sorts
                   its items; adding LBS_SORT or CBS_SORT would break that. With several '*' the
                   last one counts, and with none no selection is made. */
                selected = i;
            }
            SendMessageW(h, lb ? LB_ADDSTRING : CB_ADDSTRING, 0, (LPARAM)s);
        }
        if (selected >= 0) SendMessageW(h, lb ? LB_SETCURSEL : CB_SETCURSEL, selected, 0);
        /* After the selection, because selecting an item puts that item's text into the combo
           box's edit field and would overwrite this text. */
        if (!lb && c->text[0]) SetWindowTextW(h, c->text);
    } else if (!wcscmp(k, L"report")) {
        set_up_list_view(dlg, h, c, 1);
    } else if (!wcscmp(k, L"icons") || !wcscmp(k, L"list")) {
        set_up_list_view(dlg, h, c, 0);
    } else if (!wcscmp(k, L"tree")) {
        set_up_tree(h, c);
    } else if (!wcsncmp(k, L"toolbar", 7)) {
        set_up_toolbar(h, c, !wcscmp(k, L"toolbar-text"));
    } else if (!wcscmp(k, L"tabs")) {
        n = split_items(c->data, copy, items, MAX_ITEMS);
        for (int i = 0; i < n; i++) {
            TCITEMW t = {TCIF_TEXT};
            t.pszText = items[i];
            TabCtrl_InsertItem(h, i, &t);
        }
    } else if (!wcsncmp(k, L"trackbar", 8) || !wcsncmp(k, L"hscroll", 7) || !wcsncmp(k, L"vscroll", 7) ||
               !wcscmp(k, L"updown")) {
        /* Values missing from DATA keep these defaults. A fourth number is accepted too: the
           distance between ticks for a trackbar, the page size for a scroll bar. "0|20|5" leaves
           it at 10. */
        int lo = 0, hi = 100, pos = 50, freq = 10;
        swscanf(c->data, L"%d|%d|%d|%d", &lo, &hi, &pos, &freq);
        if (!wcsncmp(k, L"trackbar", 8)) {
            /* The range goes before the position here and for the up-down, because the control
               limits a position to the range it has at that moment. */
            SendMessageW(h, TBM_SETRANGE, FALSE, MAKELPARAM(lo, hi));
            SendMessageW(h, TBM_SETTICFREQ, freq, 0);
            SendMessageW(h, TBM_SETPOS, TRUE, pos);
        } else if (!wcscmp(k, L"updown")) {
            SendMessageW(h, UDM_SETRANGE32, lo, hi);
            /* UDS_SETBUDDYINT also writes this number into the buddy edit, replacing the text the
               edit got from the template. */
            SendMessageW(h, UDM_SETPOS32, 0, pos);
        } else {
            /* The page sets the size of the thumb and lowers the highest position to hi - page +
               1: with 0 to 100 and a page of 10 that is 91, and a larger `pos` is brought back to
               it. */
            SCROLLINFO si = {sizeof si, SIF_RANGE | SIF_POS | SIF_PAGE, lo, hi, (UINT)freq, pos};
            SetScrollInfo(h, SB_CTL, &si, TRUE);
        }
    } else if (!wcsncmp(k, L"progress", 8)) {
        SendMessageW(h, PBM_SETRANGE32, 0, 100);
        SendMessageW(h, PBM_SETPOS, _wtoi(c->data), 0);
    } else if (!wcscmp(k, L"status")) {
        /* The limit of 16 is the size of `edges`; change both together. */
        n = split_items(c->data, copy, items, 16);
        int edges[16];
        for (int i = 0; i < n; i++) {
            WCHAR *colon = wcsrchr(items[i], L':');
            edges[i] = -1;
            if (colon) {
                *colon = 0;
                edges[i] = dlu_x(dlg, _wtoi(colon + 1));
            }
        }
        /* An edge of -1 runs the part to the right end of the bar. The last part gets it whatever
           DATA says, and so does a part without a width. */
        if (n) edges[n - 1] = -1;
        SendMessageW(h, SB_SETPARTS, n, (LPARAM)edges);
        /* The texts follow SB_SETPARTS, since a part must exist before it can hold one. */
        for (int i = 0; i < n; i++) SendMessageW(h, SB_SETTEXTW, i, (LPARAM)items[i]);
    } else if (!wcsncmp(k, L"date", 4) || !wcscmp(k, L"time")) {
        SYSTEMTIME t;
        fixed_date(c->data, &t);
        /* GDT_VALID also ticks the check box of the "date-check" kind. */
        SendMessageW(h, DTM_SETSYSTEMTIME, GDT_VALID, (LPARAM)&t);
    } else if (!wcscmp(k, L"icon")) {
        int size = GetSystemMetrics(SM_CXICON);
        SendMessageW(h, STM_SETICON, (WPARAM)system_icon(c->data, size), 0);
    } else if (!wcscmp(k, L"ipaddress")) {
        int a = 0, b = 0, cc = 0, d = 0;
        swscanf(c->data, L"%d.%d.%d.%d", &a, &b, &cc, &d);
        SendMessageW(h, IPM_SETADDRESS, 0, MAKEIPADDRESS(a, b, cc, d));
    } else if (!wcscmp(k, L"hotkey")) {
        /* DATA is a virtual-key code in decimal: "65" shows Ctrl+Shift+A. Empty, zero or
           non-numeric DATA falls back to Ctrl+Shift+S. */
        SendMessageW(h, HKM_SETHOTKEY, MAKEWORD(_wtoi(c->data) ? _wtoi(c->data) : 'S', HOTKEYF_CONTROL | HOTKEYF_SHIFT),
                     0);
    } else if (!wcscmp(k, L"edit-multi")) {
        /* '|' ends a line. */
        static WCHAR text[1024];
        size_t j = 0;
        /* One step adds up to two characters, so `j` ends at 1021 at most and the terminator still
           fits; longer text is cut. "one|two" becomes 8 characters, with "\r\n" in the middle,
           because the edit control breaks lines at that pair. */
        for (const WCHAR *p = c->data; *p && j < 1020; p++) {
            if (*p == L'|') {
                text[j++] = L'\r';
                text[j++] = L'\n';
            } else {
                text[j++] = *p;
            }
        }
        text[j] = 0;
        SetWindowTextW(h, text);
    }
}

/* The dialog being built. capture sets it before creating the window, because WM_INITDIALOG
   arrives inside that call. */
static const DialogDef *g_current;

static INT_PTR CALLBACK dialog_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    (void)wp;
    (void)lp;
    if (msg == WM_INITDIALOG) {
        /* In template order, so an edit is complete before the up-down that follows it writes its
           number there. */
        for (int i = 0; i < g_current->count; i++) set_up(dlg, &g_current->controls[i]);
        /* The keyboard focus on the default button (no caret blinking in an edit), and the
           focus rectangle and access-key underlines hidden, as after a mouse start. */
        for (int i = 0; i < g_current->count; i++)
            if (!wcscmp(g_current->controls[i].kind, L"default")) SetFocus(GetDlgItem(dlg, g_current->controls[i].id));
        SendMessageW(dlg, WM_CHANGEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
        /* FALSE tells the dialog manager to leave the focus where SetFocus put it; TRUE would move
           it to the first control with WS_TABSTOP. */
        return FALSE;
    }
    return FALSE;
}

/* ---- writing ------------------------------------------------------------------ */

static FILE *g_out;
/* Nonzero until the first element of a file is written; it decides whether a comma goes before the
   next one. capture sets it again for each dialog. */
static int g_first_element;

/* A UTF-16 unit takes at most 3 bytes in UTF-8, so the 511 characters read from a control need
   1533 bytes and fit. A failed conversion is written as an empty string. */
static void json_string(const WCHAR *s) {
    char utf8[2048];
    if (!WideCharToMultiByte(CP_UTF8, 0, s, -1, utf8, sizeof utf8, NULL, NULL)) utf8[0] = 0;
    fputc('"', g_out);
    for (const unsigned char *p = (const unsigned char *)utf8; *p; p++) {
        if (*p == '"' || *p == '\\')
            fprintf(g_out, "\\%c", *p);
        else if (*p < 0x20)
            fprintf(g_out, "\\u%04x", *p);
        else
            fputc(*p, g_out);
    }
    fputc('"', g_out);
}

/* One element: a control (index < 0) or one of its items. `box` is in screen coordinates. */
static void element(const WCHAR *key, int id, const WCHAR *kind, const WCHAR *klass, const WCHAR *part, int index,
                    const WCHAR *text, RECT box, POINT origin) {
    /* The comma is written before an element instead of after it, so the list needs no special
       case at its end. */
    fprintf(g_out, "%s\n  {\"key\": ", g_first_element ? "" : ",");
    g_first_element = 0;
    json_string(key);
    fprintf(g_out, ", \"id\": %d, \"kind\": ", id);
    json_string(kind);
    fprintf(g_out, ", \"class\": ");
    json_string(klass);
    fprintf(g_out, ", \"part\": ");
    json_string(part);
    fprintf(g_out, ", \"index\": %d, \"text\": ", index);
    json_string(text);
    /* Subtracting the window's corner turns screen positions into image pixels: with the window at
       (8, 8), a left edge at 20 becomes 12. Right and bottom lie one past the last pixel, as in a
       RECT. */
    fprintf(g_out, ", \"box\": [%ld, %ld, %ld, %ld]}", box.left - origin.x, box.top - origin.y, box.right - origin.x,
            box.bottom - origin.y);
}

/* An item rectangle in the control's client coordinates, kept when the
   control's client area shows all of it; returned in screen coordinates. */
static int visible_item(HWND h, RECT item, RECT *screen) {
    RECT client, both;
    GetClientRect(h, &client);
    if (item.right <= item.left || item.bottom <= item.top) return 0;
    if (!IntersectRect(&both, &client, &item) || !EqualRect(&both, &item)) return 0;
    MapWindowPoints(h, HWND_DESKTOP, (POINT *)&item, 2);
    *screen = item;
    return 1;
}

/* Reads texts and boxes back from the live control instead of from DATA, so they match what was
   drawn. Items that are not wholly visible are left out but still use up their index, so the keys
   of the others do not shift. */
static void items_of(const ControlDef *c, HWND h, const WCHAR *klass, POINT origin) {
    WCHAR key[64], text[512];
    RECT r, s;
    const WCHAR *k = c->kind;
/* Uses `s`, the screen box, so it has to follow a visible_item call that returned 1. The do-while
   form lets it stand as a single statement after an if. */
#define ITEM(part, i, txt)                                                               \
    do {                                                                                 \
        swprintf(key, 64, L"c%d/%ls%d", c->id, part, i);                                 \
        element(key, c->id, k, klass, part, i, txt, s, origin);                          \
    } while (0)
    if (!wcscmp(k, L"listbox")) {
        int n = (int)SendMessageW(h, LB_GETCOUNT, 0, 0);
        for (int i = 0; i < n; i++) {
            SendMessageW(h, LB_GETITEMRECT, i, (LPARAM)&r);
            text[0] = 0;
            /* LB_GETTEXT takes no buffer size, so the length is asked first; a text of 500
               characters or more is written as empty. */
            if (SendMessageW(h, LB_GETTEXTLEN, i, 0) < 500) SendMessageW(h, LB_GETTEXT, i, (LPARAM)text);
            if (visible_item(h, r, &s)) ITEM(L"item", i, text);
        }
    } else if (!wcscmp(k, L"report") || !wcscmp(k, L"icons") || !wcscmp(k, L"list")) {
        int n = ListView_GetItemCount(h);
        int report = !wcscmp(k, L"report");
        HWND header = ListView_GetHeader(h);
        /* Outside a report the count is 1, and the header handle is not used. */
        int columns = report && header ? Header_GetItemCount(header) : 1;
        for (int i = 0; i < n; i++) {
            ListView_GetItemText(h, i, 0, text, 512);
            /* Icon and label in the icon view and the list; in a report, the row and its cells. */
            r.left = LVIR_BOUNDS;
            if (SendMessageW(h, LVM_GETITEMRECT, i, (LPARAM)&r) && visible_item(h, r, &s)) ITEM(L"item", i, text);
            if (!report) {
                /* LVM_GETITEMRECT reads the wanted part from `left` and then overwrites the
                   rectangle, so `left` is set again before each call. */
                r.left = LVIR_LABEL;
                if (SendMessageW(h, LVM_GETITEMRECT, i, (LPARAM)&r) && visible_item(h, r, &s)) ITEM(L"label", i, text);
                continue;
            }
            for (int col = 0; col < columns; col++) {
                ListView_GetItemText(h, i, col, text, 512);
                /* This message takes the column in `top` and the part in `left`. For column 0
                   LVIR_BOUNDS would give the whole row, so the label's box is asked for instead. */
                r.top = col;
                r.left = col ? LVIR_BOUNDS : LVIR_LABEL;
                /* Row and column are packed into one index, row * 16 + column: row 2, column 3
                   gives "cell35". The numbers stay distinct with up to 16 columns. */
                if (SendMessageW(h, LVM_GETSUBITEMRECT, i, (LPARAM)&r) && visible_item(h, r, &s))
                    ITEM(col ? L"cell" : L"label", i * 16 + col, text);
            }
        }
        for (int col = 0; col < columns && report; col++) {
            HDITEMW hd = {HDI_TEXT};
            hd.pszText = text;
            hd.cchTextMax = 512;
            text[0] = 0;
            Header_GetItem(header, col, &hd);
            /* The header is a child window with its own coordinates, so the box is checked against
               and mapped from the header, not the list view. */
            if (Header_GetItemRect(header, col, &r) && visible_item(header, r, &s)) ITEM(L"header", col, text);
        }
    } else if (!wcscmp(k, L"tree")) {
        int i = 0;
        /* Goes down the lines of the expanded tree across all levels, so `i` is a line number and
           not a position among siblings. */
        for (HTREEITEM it = TreeView_GetRoot(h); it; it = TreeView_GetNextVisible(h, it), i++) {
            memcpy(&r, &it, sizeof it); /* TVM_GETITEMRECT takes the item in the rectangle */
            TVITEMW tv = {TVIF_TEXT};
            tv.hItem = it;
            tv.pszText = text;
            tv.cchTextMax = 512;
            TreeView_GetItem(h, &tv);
            /* TRUE asks for the box of the text alone instead of the full line. */
            if (SendMessageW(h, TVM_GETITEMRECT, TRUE, (LPARAM)&r) && visible_item(h, r, &s)) ITEM(L"item", i, text);
        }
    } else if (!wcsncmp(k, L"toolbar", 7)) {
        int n = (int)SendMessageW(h, TB_BUTTONCOUNT, 0, 0);
        for (int i = 0; i < n; i++) {
            TBBUTTON b;
            SendMessageW(h, TB_GETBUTTON, i, (LPARAM)&b);
            /* `i` still counts the separator, so a button's index is its position in DATA. */
            if (b.fsStyle & BTNS_SEP) continue;
            text[0] = 0;
            SendMessageW(h, TB_GETBUTTONTEXTW, b.idCommand, (LPARAM)text);
            if (SendMessageW(h, TB_GETITEMRECT, i, (LPARAM)&r) && visible_item(h, r, &s)) ITEM(L"button", i, text);
        }
    } else if (!wcscmp(k, L"tabs")) {
        int n = TabCtrl_GetItemCount(h);
        for (int i = 0; i < n; i++) {
            TCITEMW t = {TCIF_TEXT};
            t.pszText = text;
            t.cchTextMax = 512;
            TabCtrl_GetItem(h, i, &t);
            if (TabCtrl_GetItemRect(h, i, &r) && visible_item(h, r, &s)) ITEM(L"tab", i, text);
        }
    } else if (!wcscmp(k, L"status")) {
        int n = (int)SendMessageW(h, SB_GETPARTS, 0, 0);
        for (int i = 0; i < n; i++) {
            text[0] = 0;
            /* The low word is the length; the high word holds the drawing style and has to be
               masked off before the comparison. */
            if (LOWORD(SendMessageW(h, SB_GETTEXTLENGTHW, i, 0)) < 500) SendMessageW(h, SB_GETTEXTW, i, (LPARAM)text);
            if (SendMessageW(h, SB_GETRECT, i, (LPARAM)&r) && visible_item(h, r, &s)) ITEM(L"part", i, text);
        }
    }
#undef ITEM
}

/* Messages until `ms` milliseconds have passed. */
static void pump(HWND dlg, DWORD ms) {
    DWORD until = GetTickCount() + ms;
    MSG m;
    /* The signed difference stays right when the tick count wraps: from 0xFFFFFFF6 to an end at
       0x64 it is 110. */
    while ((LONG)(until - GetTickCount()) > 0) {
        while (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE)) {
            if (!dlg || !IsDialogMessageW(dlg, &m)) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        }
        /* Gives up the processor between rounds; the wait may run over by about this much. */
        Sleep(10);
    }
}

/* Copies the window into a bitmap whose memory the program can read, then writes that memory out
   in one piece: rows of 32-bit pixels need no padding, so a 300 by 200 window gives 240000 bytes.
   Returns 0 when the copy fails or the file cannot be opened. */
static int write_pixels(const WCHAR *path, HWND dlg, int *width, int *height) {
    RECT wr;
    GetWindowRect(dlg, &wr);
    int w = wr.right - wr.left, h = wr.bottom - wr.top;
    BITMAPINFO bi = {{sizeof(BITMAPINFOHEADER)}};
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  /* top row first */
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void *bits = NULL;
    /* The window DC starts at the corner of the frame, unlike GetDC, which starts at the client
       area; capture uses the same corner as the origin of all boxes. */
    HDC source = GetWindowDC(dlg);
    HDC memory = CreateCompatibleDC(source);
    HBITMAP dib = CreateDIBSection(source, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
    HGDIOBJ old = SelectObject(memory, dib);
    BOOL ok = BitBlt(memory, 0, 0, w, h, source, 0, 0, SRCCOPY);
    /* GDI may batch drawing, so the batch is completed before the bitmap's memory is read
       directly. */
    GdiFlush();
    FILE *f = ok ? _wfopen(path, L"wb") : NULL;
    if (f) {
        fwrite(bits, 4, (size_t)w * h, f);
        fclose(f);
    }
    /* A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first. */
    SelectObject(memory, old);
    DeleteObject(dib);
    DeleteDC(memory);
    ReleaseDC(dlg, source);
    *width = w;
    *height = h;
    return f != NULL;
}

/* Types for the two functions found by name, so the program also starts on systems that lack them. */
typedef BOOL(WINAPI *AwarenessContextFn)(HANDLE);
typedef UINT(WINAPI *DpiForWindowFn)(HWND);

/* Creates, shows, settles, copies and measures one dialog, then destroys it. The boxes are read
   right after the pixels with no messages handled in between, so both describe the same state. */
static void capture(const DialogDef *d, const WCHAR *folder) {
    static Buffer buffer;
    g_current = d;
    /* The controls are filled by dialog_proc before this returns. No owner window is given, so the
       dialog stands alone on the desktop. */
    HWND dlg = CreateDialogIndirectParamW(GetModuleHandleW(NULL), build_template(d, &buffer), NULL, dialog_proc, 0);
    if (!dlg) {
        fwprintf(stderr, L"dialogs: %ls: CreateDialogIndirectParam failed (%lu)\n", d->name, GetLastError());
        /* Leaves this dialog out; wmain goes on with the next one. */
        return;
    }
    /* SWP_NOSIZE keeps the size Windows worked out from the template; this call is also what first
       shows the dialog. */
    SetWindowPos(dlg, HWND_TOP, 8, 8, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    /* The pointer away from the dialog, so that nothing is hot-tracked. */
    SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 2, GetSystemMetrics(SM_CYSCREEN) - 2);
    UpdateWindow(dlg);
    pump(dlg, 400);
    /* After the first wait, everything is painted once more, frame and child controls included, so
       the copy does not depend on partial paints from start-up. The second wait handles whatever
       that causes. */
    RedrawWindow(dlg, NULL, NULL, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pump(dlg, 300);

    WCHAR path[MAX_PATH];
    int width, height;
    swprintf(path, MAX_PATH, L"%ls\\%ls.bgra", folder, d->name);
    if (!write_pixels(path, dlg, &width, &height)) {
        fwprintf(stderr, L"dialogs: %ls: the capture failed\n", d->name);
        DestroyWindow(dlg);
        return;
    }
    swprintf(path, MAX_PATH, L"%ls\\%ls.json", folder, d->name);
    g_out = _wfopen(path, L"wb");
    if (!g_out) fail("cannot write the boxes", NULL);
    /* A rectangle of 4 by 8 dialog units is one base unit each way, so mapping it gives the base
       units in pixels. */
    RECT wr, client, unit = {0, 0, 4, 8};
    GetWindowRect(dlg, &wr);
    GetClientRect(dlg, &client);
    MapWindowPoints(dlg, HWND_DESKTOP, (POINT *)&client, 2);
    MapDialogRect(dlg, &unit);
    POINT origin = {wr.left, wr.top};
    HDC screen = GetDC(NULL);
    int logpixels = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(NULL, screen);
    /* NULL where Windows has no such function; "window_dpi" is then written as 0. */
    DpiForWindowFn dpi_for_window = (DpiForWindowFn)GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow");
    fprintf(g_out, "{\"dialog\": ");
    json_string(d->name);
    fprintf(g_out, ", \"title\": ");
    json_string(d->title);
    fprintf(g_out,
            ", \"dpi\": %d, \"window_dpi\": %u, \"size\": [%d, %d], \"client\": [%ld, %ld, %ld, %ld], "
            "\"base_units\": [%ld, %ld], \"icon\": %d, \"small_icon\": %d, \"elements\": [",
            logpixels, dpi_for_window ? dpi_for_window(dlg) : 0u, width, height, client.left - origin.x,
            client.top - origin.y, client.right - origin.x, client.bottom - origin.y, unit.right, unit.bottom,
            GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CXSMICON));
    g_first_element = 1;
    for (int i = 0; i < d->count; i++) {
        const ControlDef *c = &d->controls[i];
        HWND h = GetDlgItem(dlg, c->id);
        /* A control that was not created or is hidden gets no entry, and neither do its items. */
        if (!h || !IsWindowVisible(h)) continue;
        WCHAR key[32], klass[64], text[512];
        GetClassNameW(h, klass, 64);
        GetWindowTextW(h, text, 512);
        RECT r;
        GetWindowRect(h, &r);
        swprintf(key, 32, L"c%d", c->id);
        /* The index -1 marks the control itself; its items follow it in the list. */
        element(key, c->id, c->kind, klass, L"control", -1, text, r, origin);
        items_of(c, h, klass, origin);
    }
    fprintf(g_out, "\n]}\n");
    fclose(g_out);
    DestroyWindow(dlg);
    /* Handles the messages left by the destroyed window, and lets what was beneath it repaint,
       before the next dialog appears in the same place. */
    pump(NULL, 100);
}

int wmain(int argc, WCHAR **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: dialogs.exe LAYOUTS.txt OUT_FOLDER\n");
        return 2;
    }
    /* DPI awareness has to be settled before the first window is created, so this comes ahead of
       everything else. */
    AwarenessContextFn aware =
        (AwarenessContextFn)GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext");
    /* The older call is used when the function is missing or refuses, which it does when the
       manifest has already set the awareness. */
    if (!aware || !aware((HANDLE)-4 /* per monitor v2 */)) SetProcessDPIAware();
    /* Registers the window classes named in the kinds table. A template that names an unregistered
       class makes the creation of the whole dialog fail. */
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES | ICC_DATE_CLASSES | ICC_STANDARD_CLASSES |
                                               ICC_INTERNET_CLASSES | ICC_USEREX_CLASSES | ICC_LINK_CLASS};
    InitCommonControlsEx(&icc);
    /* The whole file is read and checked before the first dialog is drawn, so a bad line leaves no
       output behind. */
    read_layouts(argv[1]);
    for (int i = 0; i < g_dialog_count; i++) capture(&g_dialogs[i], argv[2]);
    return 0;
}
