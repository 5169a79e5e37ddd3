"""Synthetic desktop screens: windows full of widgets, drawn at any display
scale and in any of several themes.

A layout is drawn from a seed once, in logical (100 %) pixels; `render`
draws it at a scale (1.0, 1.25, 1.5, ...) and in a theme, so the same
control exists at several scales and in several colour schemes: natural
pairs for teaching a locator to match across them. Text goes through
FreeType at the scaled size, so glyphs are re-rasterised (other hinting and
anti-aliasing), not resampled. Every widget, and the parts of it a user
would click (an icon, a check box, a tab), is recorded as a box.

    layout = make_layout(seed=7)
    image, boxes = render(layout, scale=1.25, theme="dark")   # PIL image, [(x0, y0, x1, y1, kind)]
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field

import numpy as np
from PIL import Image, ImageDraw, ImageFont

FONT_DIRS = ("/usr/share/fonts/truetype/dejavu",)
FONT_FILES = {
    "sans": "DejaVuSans.ttf",
    "sans-bold": "DejaVuSans-Bold.ttf",
    "condensed": "DejaVuSansCondensed.ttf",
    "serif": "DejaVuSerif.ttf",
    "mono": "DejaVuSansMono.ttf",
}

# Colour schemes: window, face (buttons), field (text boxes), text, border,
# accent (selection, check marks), title bar, title text, desktop.
THEMES = {
    "light": dict(window=(240, 240, 240), face=(225, 225, 225), field=(255, 255, 255), text=(20, 20, 20),
                  border=(160, 160, 160), accent=(0, 120, 215), title=(255, 255, 255), title_text=(0, 0, 0),
                  desktop=(0, 99, 177)),
    "dark": dict(window=(32, 32, 32), face=(51, 51, 51), field=(25, 25, 25), text=(235, 235, 235),
                 border=(90, 90, 90), accent=(96, 205, 255), title=(43, 43, 43), title_text=(255, 255, 255),
                 desktop=(20, 30, 48)),
    "contrast": dict(window=(0, 0, 0), face=(0, 0, 0), field=(0, 0, 0), text=(255, 255, 255),
                     border=(255, 255, 0), accent=(26, 235, 255), title=(0, 0, 0), title_text=(255, 255, 0),
                     desktop=(0, 0, 0)),
    "classic": dict(window=(212, 208, 200), face=(212, 208, 200), field=(255, 255, 255), text=(0, 0, 0),
                    border=(128, 128, 128), accent=(10, 36, 106), title=(10, 36, 106), title_text=(255, 255, 255),
                    desktop=(58, 110, 165)),
    "blue": dict(window=(236, 242, 250), face=(210, 226, 245), field=(255, 255, 255), text=(16, 32, 64),
                 border=(120, 150, 200), accent=(40, 90, 200), title=(60, 110, 190), title_text=(255, 255, 255),
                 desktop=(90, 130, 170)),
    "warm": dict(window=(246, 240, 228), face=(232, 220, 200), field=(255, 252, 245), text=(60, 40, 20),
                 border=(170, 140, 100), accent=(200, 90, 30), title=(120, 70, 40), title_text=(255, 240, 220),
                 desktop=(110, 90, 70)),
}
THEME_NAMES = tuple(THEMES)

SYLLABLES = ("ka", "lo", "mi", "ne", "ra", "to", "su", "vi", "pe", "do", "fi", "ga", "ho", "ju", "be", "ci",
             "xa", "ze", "qu", "wy", "st", "en", "ar", "il", "on", "us", "er", "an")


def _word(rng, low=1, high=4):
    w = "".join(rng.choice(SYLLABLES) for _ in range(int(rng.integers(low, high + 1))))
    return w.capitalize() if rng.random() < 0.5 else w


def _phrase(rng, words=(1, 3)):
    return " ".join(_word(rng) for _ in range(int(rng.integers(words[0], words[1] + 1))))


@dataclass
class Widget:
    kind: str
    box: tuple[int, int, int, int]  # logical pixels, x0 y0 x1 y1
    text: str = ""
    font: str = "sans"
    size: int = 12
    state: int = 0  # checked, selected, ...
    glyph: dict = field(default_factory=dict)  # icon description
    parts: list = field(default_factory=list)  # sub-widgets


@dataclass
class Layout:
    width: int
    height: int
    wallpaper: int
    widgets: list


# ---- layout ----------------------------------------------------------------------


def _icon(rng):
    shapes = []
    for _ in range(int(rng.integers(1, 4))):
        shapes.append(dict(
            shape=str(rng.choice(["rect", "ellipse", "triangle", "line", "ring", "bars"])),
            box=tuple(sorted(rng.uniform(0.05, 0.95, 2))) + tuple(sorted(rng.uniform(0.05, 0.95, 2))),
            colour=tuple(int(c) for c in rng.integers(0, 256, 3)),
            themed=bool(rng.random() < 0.3),
        ))
    return dict(shapes=shapes, frame=bool(rng.random() < 0.4))


def _window(rng, x, y, w, h, widgets):
    """A window with a title bar and rows of controls."""
    title_h = 24
    win = Widget("window", (x, y, x + w, y + h), text=_phrase(rng), size=12)
    parts = [Widget("title", (x, y, x + w, y + title_h), text=win.text, size=12)]
    for i in range(3):  # minimise, maximise, close
        bx = x + w - (i + 1) * 28
        parts.append(Widget("winbutton", (bx + 4, y + 3, bx + 26, y + title_h - 3), state=i))
    cy = y + title_h + 4
    if rng.random() < 0.6:  # menu bar
        mx = x + 6
        for _ in range(int(rng.integers(3, 7))):
            label = _word(rng, 1, 3)
            tw = _tw(label, 'sans', 12) + 12
            if mx + tw > x + w - 6:
                break
            parts.append(Widget("menu", (mx, cy, mx + tw, cy + 20), text=label, size=12))
            mx += tw
        cy += 24
    if rng.random() < 0.5:  # toolbar of icons
        size = int(rng.choice([16, 20, 24, 32]))
        tx = x + 6
        for _ in range(int(rng.integers(4, 12))):
            if tx + size + 8 > x + w - 6:
                break
            parts.append(Widget("icon", (tx + 4, cy + 4, tx + 4 + size, cy + 4 + size), glyph=_icon(rng)))
            tx += size + 8 + (int(rng.integers(0, 2)) * 8)
        cy += size + 12
    if rng.random() < 0.35:  # tabs
        tx = x + 8
        selected = int(rng.integers(0, 4))
        for i in range(int(rng.integers(2, 6))):
            label = _phrase(rng, (1, 2))
            tw = _tw(label, 'sans', 12) + 20
            if tx + tw > x + w - 8:
                break
            parts.append(Widget("tab", (tx, cy, tx + tw, cy + 24), text=label, size=12, state=int(i == selected)))
            tx += tw + 2
        cy += 30
    font = str(rng.choice(["sans", "sans", "condensed", "serif", "mono"]))
    base = int(rng.choice([11, 12, 12, 13, 14]))
    while cy < y + h - 30:
        row_h = int(rng.choice([22, 24, 26, 30, 40]))
        cx = x + 10
        kinds = ["button", "check", "radio", "field", "label", "dropdown", "icon", "slider", "progress", "list", "bigicon"]
        weights = np.array([5, 3, 2, 3, 3, 2, 3, 1, 1, 1, 2], float)
        row_kind = str(rng.choice(kinds, p=weights / weights.sum()))
        repeat = rng.random() < 0.6  # rows of the same control: look-alikes for the locator
        while cx < x + w - 40:
            kind = row_kind if repeat else str(rng.choice(kinds, p=weights / weights.sum()))
            wd = _control(rng, kind, cx, cy, row_h, font, base)
            if wd is None or wd.box[2] > x + w - 8 or wd.box[3] > y + h - 6:
                if repeat or rng.random() < 0.3:
                    break
                continue
            parts.append(wd)
            cx = wd.box[2] + int(rng.integers(6, 24))
        cy += row_h + int(rng.integers(4, 14))
    win.parts = parts
    widgets.append(win)


def _tw(text, font, size):
    return int(math.ceil(_font(font, size).getlength(text)))


def _control(rng, kind, x, y, row_h, font, base):
    if kind == "button":
        text = _phrase(rng, (1, 2))
        w = max(60, _tw(text, font, base) + 24)
        h = min(row_h, int(rng.choice([22, 24, 26, 30])))
        return Widget("button", (x, y, x + w, y + h), text=text, font=font, size=base, state=int(rng.random() < 0.15))
    if kind in ("check", "radio"):
        text = _phrase(rng, (1, 3))
        w = 20 + _tw(text, font, base)
        return Widget(kind, (x, y + 2, x + w, y + 18), text=text, font=font, size=base, state=int(rng.random() < 0.5))
    if kind == "field":
        w = int(rng.integers(80, 240))
        text = _phrase(rng, (0, 3)) if rng.random() < 0.7 else ""
        return Widget("field", (x, y, x + w, y + 22), text=text, font=font, size=base)
    if kind == "dropdown":
        w = int(rng.integers(90, 200))
        return Widget("dropdown", (x, y, x + w, y + 22), text=_phrase(rng, (1, 2)), font=font, size=base)
    if kind == "label":
        text = _phrase(rng, (1, 4))
        size = int(rng.choice([base, base, base + 2, base + 6]))
        w = _tw(text, font, size) + 4
        return Widget("label", (x, y, x + w, y + int(size * 1.4)), text=text, font=font, size=size,
                      state=int(rng.random() < 0.2))
    if kind == "icon":
        s = int(rng.choice([16, 20, 24, 32]))
        return Widget("icon", (x, y, x + s, y + s), glyph=_icon(rng))
    if kind == "bigicon":
        s = int(rng.choice([32, 40, 48, 64]))
        text = _word(rng, 1, 3)
        w = max(s, _tw(text, font, 11)) + 8
        return Widget("bigicon", (x, y, x + w, y + s + 18), text=text, font=font, size=11, glyph=_icon(rng))
    if kind == "slider":
        w = int(rng.integers(80, 200))
        return Widget("slider", (x, y, x + w, y + 20), state=int(rng.integers(0, 100)))
    if kind == "progress":
        w = int(rng.integers(80, 240))
        return Widget("progress", (x, y + 4, x + w, y + 18), state=int(rng.integers(0, 100)))
    if kind == "list":
        w = int(rng.integers(100, 220))
        rows = int(rng.integers(3, 7))
        items = [_phrase(rng, (1, 3)) for _ in range(rows)]
        return Widget("list", (x, y, x + w, y + 18 * rows + 4), text="\n".join(items), font=font, size=base,
                      state=int(rng.integers(-1, rows)))
    return None


def make_layout(seed: int, width: int = 512, height: int = 384) -> Layout:
    """A screen of overlapping windows, drawn from the seed alone."""
    rng = np.random.default_rng(seed)
    widgets: list = []
    for _ in range(int(rng.integers(2, 5))):
        w = int(rng.integers(200, width - 10))
        h = int(rng.integers(140, height - 10))
        x = int(rng.integers(0, width - w + 1))
        y = int(rng.integers(0, height - h + 1))
        _window(rng, x, y, w, h, widgets)
    if rng.random() < 0.5:  # desktop icons
        for i in range(int(rng.integers(2, 6))):
            widgets.insert(0, _control(rng, "bigicon", 8, 8 + 70 * i, 64, "sans", 11))
    return Layout(width, height, int(rng.integers(0, 1 << 30)), widgets)


# ---- drawing ---------------------------------------------------------------------

_fonts: dict = {}


def _font(name, size):
    key = (name, size)
    if key not in _fonts:
        for d in FONT_DIRS:
            path = os.path.join(d, FONT_FILES[name])
            if os.path.exists(path):
                _fonts[key] = ImageFont.truetype(path, size)
                break
        else:
            raise FileNotFoundError(f"font {FONT_FILES[name]} not found (Debian package fonts-dejavu-core)")
    return _fonts[key]


class _Painter:
    def __init__(self, image, scale, theme):
        self.draw = ImageDraw.Draw(image)
        self.s = scale
        self.t = THEMES[theme]
        self.theme = theme

    def box(self, b):
        s = self.s
        x0, y0 = round(b[0] * s), round(b[1] * s)
        return (x0, y0, max(x0, round(b[2] * s) - 1), max(y0, round(b[3] * s) - 1))

    def px(self, v):
        return max(1, round(v * self.s))

    def text(self, xy, text, font, size, fill, anchor="la"):
        self.draw.text((xy[0] * self.s, xy[1] * self.s), text, font=_font(font, max(6, round(size * self.s))),
                       fill=fill, anchor=anchor)

    def rect(self, b, fill=None, outline=None, width=1, radius=0):
        if radius:
            self.draw.rounded_rectangle(self.box(b), radius=self.px(radius), fill=fill, outline=outline,
                                        width=self.px(width) if outline else 0)
        else:
            self.draw.rectangle(self.box(b), fill=fill, outline=outline, width=self.px(width) if outline else 0)


def _draw_icon(p, b, glyph):
    x0, y0, x1, y1 = b
    w, h = x1 - x0, y1 - y0
    if glyph.get("frame"):
        p.rect(b, fill=p.t["field"], outline=p.t["border"])
    for sh in glyph["shapes"]:
        c = p.t["accent"] if sh["themed"] else sh["colour"]
        if p.theme == "contrast":
            c = (255, 255, 255) if sum(c) > 200 else p.t["accent"]
        u0, u1, v0, v1 = sh["box"]
        r = (x0 + u0 * w, y0 + v0 * h, x0 + u1 * w + 1, y0 + v1 * h + 1)
        pb = p.box(r)
        if pb[2] <= pb[0] or pb[3] <= pb[1]:
            continue
        kind = sh["shape"]
        if kind == "rect":
            p.draw.rectangle(pb, fill=c)
        elif kind == "ellipse":
            p.draw.ellipse(pb, fill=c)
        elif kind == "ring":
            p.draw.ellipse(pb, outline=c, width=p.px(2))
        elif kind == "triangle":
            p.draw.polygon([(pb[0], pb[3]), ((pb[0] + pb[2]) / 2, pb[1]), (pb[2], pb[3])], fill=c)
        elif kind == "line":
            p.draw.line([(pb[0], pb[1]), (pb[2], pb[3])], fill=c, width=p.px(2))
        else:  # bars
            n = 3
            bw = (pb[2] - pb[0]) / (2 * n)
            for i in range(n):
                top = pb[1] + (pb[3] - pb[1]) * (1 - (i + 1) / n)
                p.draw.rectangle((pb[0] + 2 * i * bw, top, pb[0] + (2 * i + 1) * bw, pb[3]), fill=c)


def _draw(p, wd):
    t = p.t
    x0, y0, x1, y1 = wd.box
    midy = (y0 + y1) / 2
    if wd.kind == "window":
        p.rect(wd.box, fill=t["window"], outline=t["border"])
    elif wd.kind == "title":
        p.rect(wd.box, fill=t["title"])
        p.text((x0 + 8, midy), wd.text, "sans", wd.size, t["title_text"], "lm")
    elif wd.kind == "winbutton":
        fill = (196, 43, 28) if wd.state == 0 and p.theme != "contrast" else None
        if fill:
            p.rect(wd.box, fill=fill)
        c = t["title_text"]
        bx = p.box((x0 + 7, y0 + 4, x1 - 7, y1 - 4))
        if wd.state == 0:
            p.draw.line([(bx[0], bx[1]), (bx[2], bx[3])], fill=c, width=p.px(1))
            p.draw.line([(bx[0], bx[3]), (bx[2], bx[1])], fill=c, width=p.px(1))
        elif wd.state == 1:
            p.draw.rectangle(bx, outline=c, width=p.px(1))
        else:
            p.draw.line([(bx[0], bx[3]), (bx[2], bx[3])], fill=c, width=p.px(1))
    elif wd.kind == "menu":
        p.text((x0 + 6, midy), wd.text, "sans", wd.size, t["text"], "lm")
    elif wd.kind == "tab":
        fill = t["field"] if wd.state else t["face"]
        p.rect(wd.box, fill=fill, outline=t["border"], radius=3)
        p.text(((x0 + x1) / 2, midy), wd.text, "sans", wd.size, t["accent"] if wd.state else t["text"], "mm")
    elif wd.kind == "button":
        outline = t["accent"] if wd.state else t["border"]
        p.rect(wd.box, fill=t["face"], outline=outline, width=2 if wd.state else 1, radius=3)
        p.text(((x0 + x1) / 2, midy), wd.text, wd.font, wd.size, t["text"], "mm")
    elif wd.kind in ("check", "radio"):
        b = (x0, midy - 7, x0 + 14, midy + 7)
        if wd.kind == "check":
            p.rect(b, fill=t["field"], outline=t["border"])
            if wd.state:
                pb = p.box(b)
                w = pb[2] - pb[0]
                p.draw.line([(pb[0] + 0.2 * w, pb[1] + 0.5 * w), (pb[0] + 0.42 * w, pb[1] + 0.75 * w),
                             (pb[0] + 0.8 * w, pb[1] + 0.25 * w)], fill=t["accent"], width=p.px(2))
        else:
            pb = p.box(b)
            p.draw.ellipse(pb, fill=t["field"], outline=t["border"], width=p.px(1))
            if wd.state:
                pb2 = p.box((b[0] + 4, b[1] + 4, b[2] - 4, b[3] - 4))
                p.draw.ellipse(pb2, fill=t["accent"])
        p.text((x0 + 20, midy), wd.text, wd.font, wd.size, t["text"], "lm")
    elif wd.kind == "field":
        p.rect(wd.box, fill=t["field"], outline=t["border"])
        if wd.text:
            p.text((x0 + 4, midy), wd.text, wd.font, wd.size, t["text"], "lm")
    elif wd.kind == "dropdown":
        p.rect(wd.box, fill=t["field"], outline=t["border"])
        p.text((x0 + 4, midy), wd.text, wd.font, wd.size, t["text"], "lm")
        a = p.box((x1 - 16, midy - 3, x1 - 6, midy + 3))
        p.draw.polygon([(a[0], a[1]), (a[2], a[1]), ((a[0] + a[2]) / 2, a[3])], fill=t["text"])
    elif wd.kind == "label":
        p.text((x0 + 2, midy), wd.text, "sans-bold" if wd.state else wd.font, wd.size, t["text"], "lm")
    elif wd.kind == "icon":
        _draw_icon(p, wd.box, wd.glyph)
    elif wd.kind == "bigicon":
        s = y1 - y0 - 18
        cx = (x0 + x1) / 2
        _draw_icon(p, (cx - s / 2, y0, cx + s / 2, y0 + s), wd.glyph)
        p.text((cx, y1 - 8), wd.text, wd.font, wd.size, t["text"], "mm")
    elif wd.kind == "slider":
        p.rect((x0, midy - 2, x1, midy + 2), fill=t["border"])
        kx = x0 + (x1 - x0 - 10) * wd.state / 100
        p.rect((kx, y0 + 2, kx + 10, y1 - 2), fill=t["accent"], radius=2)
    elif wd.kind == "progress":
        p.rect(wd.box, fill=t["field"], outline=t["border"])
        p.rect((x0 + 1, y0 + 1, x0 + 1 + (x1 - x0 - 2) * wd.state / 100, y1 - 1), fill=t["accent"])
    elif wd.kind == "list":
        p.rect(wd.box, fill=t["field"], outline=t["border"])
        for i, item in enumerate(wd.text.split("\n")):
            ry = y0 + 2 + 18 * i
            if i == wd.state:
                p.rect((x0 + 1, ry, x1 - 1, ry + 18), fill=t["accent"])
            colour = t["field"] if i == wd.state else t["text"]
            p.text((x0 + 6, ry + 9), item, wd.font, wd.size, colour, "lm")


def _wallpaper(layout, scale, theme):
    rng = np.random.default_rng(layout.wallpaper)
    w, h = round(layout.width * scale), round(layout.height * scale)
    base = np.array(THEMES[theme]["desktop"], np.float32)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32) / (scale * 100)
    a, b = rng.uniform(-0.3, 0.3, 2)
    shade = 1 + a * np.sin(xx + rng.uniform(0, 6)) + b * np.cos(yy * 0.7)
    img = np.clip(base[None, None] * shade[..., None], 0, 255).astype(np.uint8)
    return Image.fromarray(img, "RGB")


def render(layout: Layout, scale: float = 1.0, theme: str = "light"):
    """(image, boxes): the screen at a display scale, and every widget's box
    in that image's pixels as (x0, y0, x1, y1, kind), x1 and y1 exclusive."""
    image = _wallpaper(layout, scale, theme)
    p = _Painter(image, scale, theme)
    boxes = []

    def visit(wd):
        _draw(p, wd)
        b = wd.box
        boxes.append((round(b[0] * scale), round(b[1] * scale), round(b[2] * scale), round(b[3] * scale), wd.kind))
        for part in wd.parts:
            visit(part)

    for wd in layout.widgets:
        visit(wd)
    return image, boxes


def visible_boxes(boxes):
    """Boxes not covered by a later (higher) window, minus whole windows."""
    out = []
    windows = [(i, b) for i, b in enumerate(boxes) if b[4] == "window"]
    for i, b in enumerate(boxes):
        if b[4] == "window":
            continue
        covered = any(j > i and not (b[2] <= w[0] or w[2] <= b[0] or b[3] <= w[1] or w[3] <= b[1])
                      for j, w in windows)
        if not covered:
            out.append(b)
    return out


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(description="Draw one synthetic screen.")
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--theme", default="light", choices=THEME_NAMES)
    args = parser.parse_args(argv)
    image, boxes = render(make_layout(args.seed), args.scale, args.theme)
    image.save(args.out)
    print(f"{args.out}: {image.size[0]} x {image.size[1]}, {len(boxes)} boxes")


if __name__ == "__main__":
    main()
