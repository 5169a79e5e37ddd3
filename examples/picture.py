"""One picture of the desktop with what the demo found drawn on it.

Steps add shapes in virtual-desktop pixels as they go: `box` for a found
rectangle, `path` for a cursor track, `monitor` for a monitor's outline,
`marker` for a point such as a fail-safe corner, `image` for a small
picture shown beside what it belongs to (TinyLocate's reference block) and
`painted` for pixels a step put on the screen and took away again. At the
end the demo captures the whole virtual desktop, puts the painted pixels
back at their place, draws every shape on it, places the labels where they
cover neither one another nor a found box, and adds a legend of the kinds
below the desktop.
"""

import numpy as np

# One style per kind of shape: outline colour, line (solid, thin or dashed)
# and the legend's words for it. Kinds without a legend text stay out of it.
KINDS = {
    "locate": ((230, 30, 30), "solid", "locate_on_screen_rust: the best match"),
    "locate_all": ((255, 150, 0), "solid", "locate_all_on_screen_rust: every match, numbered by rank"),
    "variants": ((30, 90, 255), "solid", "locate_variants_on_screen_rust: search region and the winning variant"),
    "glide": ((0, 170, 60), "solid", "move_to_smooth: the cursor's path, a dot per step"),
    "crop": ((200, 0, 200), "thin", "TinyLocate: the search image (a crop of the screen)"),
    "found": ((200, 0, 200), "solid", "TinyLocate: the box it found (hit: its centre inside the true place)"),
    "truth": ((0, 200, 200), "dashed", "TinyLocate: the true place of the reference block"),
    "reference": ((0, 200, 200), "solid", "TinyLocate: the reference block it was given"),
    "exact_miss": ((120, 120, 120), "dashed", "a block whose changed copy locate_on_screen_rust did not find there"),
    "scaled": ((90, 180, 0), "solid", "locate_scaled_on_screen_rust: the changed copy found, its scale and score"),
    "scaled_reference": ((90, 180, 0), "thin", "locate_scaled_on_screen_rust: the changed copy it was given"),
    "scaled_all": ((255, 60, 160), "solid", "locate_all_scaled_on_screen_rust: every copy, by rank, scale and score"),
    "painted": ((255, 255, 255), "thin", ""),  # pixels only, no outline
    "monitor": ((255, 255, 255), "dashed", "a monitor of the virtual desktop"),
    "failsafe": ((255, 220, 0), "solid", "fail-safe corners of the virtual desktop (filled: where it tripped)"),
}
BACKGROUND = (40, 40, 40)
LABEL_BACKGROUND = (255, 255, 255)


def font(size=14):
    from PIL import ImageFont

    try:
        return ImageFont.load_default(size=size)
    except TypeError:  # Pillow before 10.1: the fixed bitmap font
        return ImageFont.load_default()


def overlaps(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


class Labels:
    """Puts each label at the first free place around its anchor rectangle:
    below, above, right, left, then further out in rings, with a leader line
    back to the anchor when it had to move away. A place is free when it is
    on the picture, covers no label placed before it and no obstacle (the
    found boxes, so that no label hides what was found), and lies on a flat
    part of the screen (no text, digits or icons under it)."""

    FLAT = 12  # the most a grey level may vary under a label

    def __init__(self, draw, grey, obstacles):
        self.draw, self.grey = draw, grey
        self.size = (grey.shape[1], grey.shape[0])
        self.obstacles = list(obstacles)
        self.placed = []

    def free(self, rect, anchor):
        if rect[0] < 0 or rect[1] < 0 or rect[2] > self.size[0] or rect[3] > self.size[1]:
            return False
        if any(overlaps(rect, other) for other in self.placed):
            return False
        if any(overlaps(rect, o) for o in self.obstacles if o != anchor):
            return False
        under = self.grey[rect[1] : rect[3], rect[0] : rect[2]]
        return int(under.max()) - int(under.min()) <= self.FLAT

    def place(self, anchor, width, height, prefer_above=False):
        """The top-left corner of a width x height rectangle near `anchor`
        (left, top, right, bottom), and whether it was moved away."""
        left, top, right, bottom = anchor
        pad = 4
        for ring in range(40):
            step = ring * (height + pad)
            below = (left, bottom + pad + step)
            above = (left, top - pad - height - step)
            spots = [above, below] if prefer_above else [below, above]
            spots += [(right + pad + step, top), (left - pad - width - step, top),
                      (right - width, bottom + pad + step), (right - width, top - pad - height - step)]
            for x, y in spots:
                rect = (x, y, x + width, y + height)
                if self.free(rect, anchor):
                    self.placed.append(rect)
                    return (x, y), ring > 0
        x, y = left, bottom + pad
        self.placed.append((x, y, x + width, y + height))
        return (x, y), False

    def text(self, anchor, label, colour, typeface, prefer_above=False):
        box = self.draw.textbbox((0, 0), label, font=typeface)
        width, height = box[2] - box[0] + 6, box[3] - box[1] + 6
        (x, y), moved = self.place(anchor, width, height, prefer_above)
        if moved:
            leader_to = (min(max(x + width // 2, anchor[0]), anchor[2]), min(max(y + height // 2, anchor[1]), anchor[3]))
            self.draw.line([(x + width // 2, y + height // 2), leader_to], fill=colour, width=1)
        self.draw.rectangle((x, y, x + width - 1, y + height - 1), fill=LABEL_BACKGROUND, outline=colour)
        light = 0.3 * colour[0] + 0.6 * colour[1] + 0.1 * colour[2] > 180
        ink = (0, 0, 0) if light else colour  # white and yellow do not read on white
        self.draw.text((x + 3 - box[0], y + 3 - box[1]), label, fill=ink, font=typeface)


def dashed_rectangle(draw, rect, colour, width=2, dash=8):
    left, top, right, bottom = rect
    for x in range(left, right, dash * 2):
        draw.line([(x, top), (min(x + dash, right), top)], fill=colour, width=width)
        draw.line([(x, bottom), (min(x + dash, right), bottom)], fill=colour, width=width)
    for y in range(top, bottom, dash * 2):
        draw.line([(left, y), (left, min(y + dash, bottom))], fill=colour, width=width)
        draw.line([(right, y), (right, min(y + dash, bottom))], fill=colour, width=width)


class Picture:
    def __init__(self):
        self.shapes = []

    def box(self, left, top, width, height, label, kind, margin=0, label_above=False):
        """A rectangle on the screen drawn in its kind's style (KINDS). The
        outline lies outside the rectangle, `margin` pixels further out for a
        box that would otherwise hide another at the same place; the label
        goes below it, or above if `label_above`, when that place is free."""
        self.shapes.append(("box", (left, top, width, height, margin), label, kind, label_above))

    def path(self, points, label, kind):
        """A track of (x, y) points, drawn as a line with a dot at each point."""
        self.shapes.append(("path", [tuple(p) for p in points], label, kind, False))

    def monitor(self, left, top, width, height, label):
        """The outline of one monitor, labelled inside it, near its bottom-left corner."""
        self.shapes.append(("monitor", (left, top, width, height), label, "monitor", False))

    def marker(self, x, y, label, kind, filled=False):
        """A point of interest, drawn as a small square centred on it."""
        self.shapes.append(("marker", (x, y, filled), label, kind, False))

    def image(self, rgb, near, label, kind):
        """A small RGB picture (height x width x 3 array) shown at a free place
        beside the rectangle `near` (left, top, width, height), with a line to it."""
        self.shapes.append(("image", (np.asarray(rgb, np.uint8), near), label, kind, False))

    def painted(self, rgb, left, top):
        """Pixels (an RGB array) that a step painted on the screen at (left,
        top) and took away before the end: the final capture no longer shows
        them, so they are put back at their place under the shapes, and the
        boxes found on them frame what the screen showed."""
        self.shapes.append(("painted", (np.asarray(rgb, np.uint8), left, top), "", "painted", False))

    def save(self, rc, path):
        """Captures the virtual desktop, draws the shapes and the legend on it and writes a PNG."""
        from PIL import Image, ImageDraw

        left, top = rc.get_system_metrics(76), rc.get_system_metrics(77)
        width, height = rc.get_system_metrics(78), rc.get_system_metrics(79)
        bgra = np.frombuffer(rc.capture_screen_gdi((left, top, width, height)), np.uint8).reshape(height, width, 4)
        bgra = bgra.copy()
        for shape, where, _, _, _ in self.shapes:
            if shape == "painted":  # what the capture no longer shows, clipped to the virtual desktop
                rgb, x, y = where
                px, py = x - left, y - top
                cut = rgb[max(-py, 0) : max(height - py, 0), max(-px, 0) : max(width - px, 0)]
                y0, x0 = max(py, 0), max(px, 0)
                bgra[y0 : y0 + cut.shape[0], x0 : x0 + cut.shape[1], :3] = cut[..., ::-1]
        typeface = font()
        used = [kind for kind in KINDS if KINDS[kind][2] and any(shape[3] == kind for shape in self.shapes)]
        legend_height = 16 + 22 * ((len(used) + 1) // 2)
        image = Image.new("RGB", (width, height + legend_height), BACKGROUND)
        image.paste(Image.fromarray(np.ascontiguousarray(bgra[..., 2::-1]), "RGB"), (0, 0))
        draw = ImageDraw.Draw(image)

        def at(x, y):  # virtual-desktop pixel -> picture pixel
            return x - left, y - top

        # Found boxes and pasted pictures are obstacles for every label.
        obstacles, insets = [], []
        for shape, where, label, kind, _ in self.shapes:
            if shape == "box" and kind not in ("crop", "variants", "monitor"):
                x, y, w, h, margin = where
                grow = margin + 2
                obstacles.append((*at(x - grow, y - grow), *at(x + w + grow, y + h + grow)))
        grey = bgra[..., :3].astype(np.uint16).sum(axis=2) // 3
        labels = Labels(draw, grey, obstacles)
        for shape, where, label, kind, _ in self.shapes:
            if shape == "image":  # placed first: they are larger than any label
                rgb, (x, y, w, h) = where
                anchor = (*at(x, y), *at(x + w, y + h))
                (ix, iy), _ = labels.place(anchor, rgb.shape[1] + 4, rgb.shape[0] + 4)
                insets.append((ix, iy, rgb, anchor, label, kind))

        for shape, where, label, kind, label_above in self.shapes:
            colour, style = KINDS[kind][0], KINDS[kind][1]
            if shape == "box":
                x, y, w, h, margin = where
                x0, y0 = at(x, y)
                for grow in range(margin + 1, margin + 3 if style != "thin" else margin + 2):
                    rect = (x0 - grow, y0 - grow, x0 + w - 1 + grow, y0 + h - 1 + grow)
                    if style == "dashed":
                        dashed_rectangle(draw, rect, colour, width=1)
                    else:
                        draw.rectangle(rect, outline=colour)
                anchor = (x0 - margin - 2, y0 - margin - 2, x0 + w + margin + 2, y0 + h + margin + 2)
            elif shape == "path":
                points = [at(*p) for p in where]
                draw.line(points, fill=colour, width=2)
                for px, py in points:
                    draw.ellipse((px - 2, py - 2, px + 2, py + 2), fill=colour)
                end = points[-1]
                anchor = (end[0] - 3, end[1] - 3, end[0] + 3, end[1] + 3)
            elif shape == "monitor":
                x, y, w, h = where
                x0, y0 = at(x, y)
                dashed_rectangle(draw, (x0 + 1, y0 + 1, x0 + w - 2, y0 + h - 2), colour, width=2, dash=16)
                anchor = (x0 + 12, y0 + h - 64, x0 + 13, y0 + h - 63)  # inside, near the bottom
            elif shape == "marker":
                x, y, filled = where
                px, py = at(x, y)
                square = (max(px - 7, 0), max(py - 7, 0), min(px + 7, width - 1), min(py + 7, height - 1))
                draw.rectangle(square, outline=colour, width=3, fill=colour if filled else None)
                anchor = square
            else:
                continue
            if label:
                labels.text(anchor, label, colour, typeface, prefer_above=label_above)

        for ix, iy, rgb, anchor, label, kind in insets:
            colour = KINDS[kind][0]
            centre = (ix + rgb.shape[1] // 2, iy + rgb.shape[0] // 2)
            nearest = (min(max(centre[0], anchor[0]), anchor[2]), min(max(centre[1], anchor[1]), anchor[3]))
            draw.line([centre, nearest], fill=colour, width=1)
            draw.rectangle((ix, iy, ix + rgb.shape[1] + 3, iy + rgb.shape[0] + 3), outline=colour, width=2)
            image.paste(Image.fromarray(rgb, "RGB"), (ix + 2, iy + 2))
            if label:
                labels.text((ix, iy, ix + rgb.shape[1] + 4, iy + rgb.shape[0] + 4), label, colour, typeface)

        self.draw_legend(draw, used, height, width, typeface)
        image.save(path)
        return labels.placed

    @staticmethod
    def draw_legend(draw, kinds, top, width, typeface):
        column = width // 2
        for i, kind in enumerate(kinds):
            colour, style, text = KINDS[kind]
            x, y = 12 + (i % 2) * column, top + 10 + (i // 2) * 22
            swatch = (x, y + 2, x + 28, y + 14)
            if style == "dashed":
                dashed_rectangle(draw, swatch, colour, width=1, dash=4)
            else:
                draw.rectangle(swatch, outline=colour, width=1 if style == "thin" else 2)
            draw.text((x + 36, y), text, fill=(235, 235, 235), font=typeface)
