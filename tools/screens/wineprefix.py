"""Wine for the capture tools: a throw-away prefix with its own wineserver,
booted with the fonts Debian ships apart from Wine, its registry set with
`reg` (the display DPI, a colour scheme), and a virtual X display for it.

Debian's wine64 keeps its programs out of PATH (WINE, WINESERVER). Every
prefix runs its own wineserver, which stop() ends with the prefix's Wine
processes (explorer, services), so two prefixes never share a server.
"""

from __future__ import annotations

import os
import pathlib
import select
import shutil
import subprocess
import time

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
WINE_FONTS = pathlib.Path("/usr/share/wine/fonts")

DESKTOP = r"HKCU\Control Panel\Desktop"
COLOURS = r"HKCU\Control Panel\Colors"


class Prefix:
    """A Wine prefix at `path` whose programs draw on X display `display`.
    `home` is the HOME Wine sees: the prefix links the user's Desktop and
    Documents there, so a scratch one keeps host folders out of the captures."""

    def __init__(self, path, display, home=None):
        self.path = pathlib.Path(path)
        self.home = pathlib.Path(home) if home else self.path.parent / "wine-home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.env = dict(os.environ, DISPLAY=display, WINEPREFIX=str(self.path), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64", HOME=str(self.home))

    def run(self, *args, timeout=60, **kw):
        """Runs a Wine program to its end, its output dropped."""
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        return subprocess.run([WINE, *args], env=self.env, timeout=timeout, **kw)

    def start(self, *args, **kw):
        """Starts a Wine program without waiting for it."""
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        return subprocess.Popen([WINE, *args], env=self.env, **kw)

    def boot(self):
        """Creates the prefix and puts Wine's fonts into its Fonts folder
        (Debian's Wine does not find the fonts of fonts-wine by itself: without
        Tahoma dialogs fall back to another face, without Marlett the caption
        buttons show letters); fonts there are loaded when a program starts."""
        self.run("wineboot", "-i", timeout=300)
        fonts = self.path / "drive_c" / "windows" / "Fonts"
        fonts.mkdir(parents=True, exist_ok=True)
        for font in WINE_FONTS.glob("*.ttf"):
            shutil.copy(font, fonts / font.name)

    def reg_add(self, key, name, kind, value):
        self.run("reg", "add", key, "/v", name, "/t", kind, "/d", str(value), "/f")

    def set_dpi(self, dpi):
        """The system DPI (LogPixels); taken when the wineserver next starts."""
        self.reg_add(DESKTOP, "LogPixels", "REG_DWORD", dpi)

    def set_colours(self, colours):
        """A colour scheme, {name: "R G B"} under HKCU\\Control Panel\\Colors, in one
        reg import; taken when the wineserver next starts."""
        reg = self.path / "colours.reg"
        reg.write_text("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Control Panel\\Colors]\n"
                       + "".join(f'"{k}"="{v}"\n' for k, v in colours.items()))
        self.run("reg", "import", str(reg))

    def visual_styles_off(self):
        """Windows' classic drawing: a new prefix draws with Wine's "Light"
        visual style, whose colours stand in for the scheme's."""
        self.reg_add(r"HKCU\Software\Microsoft\Windows\CurrentVersion\ThemeManager", "ThemeActive", "REG_SZ", "0")

    def use_desktop(self, name, size):
        """Every program of the prefix into one virtual desktop of `size`
        (Wine then draws the windows' frames and title bars itself)."""
        self.reg_add(r"HKCU\Software\Wine\Explorer", "Desktop", "REG_SZ", name)
        self.reg_add(r"HKCU\Software\Wine\Explorer\Desktops", name, "REG_SZ", f"{size[0]}x{size[1]}")

    def stop(self, timeout=30):
        """Ends the prefix's Wine processes and waits for its wineserver to exit."""
        subprocess.run([WINESERVER, "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            subprocess.run([WINESERVER, "-w"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=timeout)
        except subprocess.TimeoutExpired:
            print(f"wineserver of {self.path} did not stop within {timeout} s", flush=True)


class Display:
    """An Xvfb server of the given size on a display number it picks itself
    (so several can run side by side); a context manager."""

    def __init__(self, size, log=None):
        self.size, self.log = size, log
        self.server = None
        self.name = None

    def __enter__(self):
        read, write = os.pipe()
        log = open(self.log, "wb") if self.log else subprocess.DEVNULL
        try:
            self.server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
                 "-nolisten", "tcp"], pass_fds=(write,), stdout=log, stderr=log)
        finally:
            os.close(write)
            if self.log:
                log.close()
        # Xvfb writes its display number and a line break once it accepts clients.
        number = b""
        deadline = time.monotonic() + 20
        try:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read], [], [], left)[0]:
                    break
                chunk = os.read(read, 16)
                if not chunk:  # Xvfb exited
                    break
                number += chunk
        finally:
            os.close(read)
        if not number.strip():
            self.__exit__()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        if self.server is not None:
            self.server.terminate()
            self.server.wait()
            self.server = None
