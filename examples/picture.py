"""One picture of the screen with what the demo found drawn on it.

Steps add shapes in screen pixels as they go (`box` for a found rectangle,
`path` for a cursor track); the demo captures the primary screen at the end
and draws them all on it, each with its label.
"""

import numpy as np

# One colour per kind of result, so that the picture reads without a legend.
COLOURS = {
    "locate": (230, 30, 30),
    "locate_all": (255, 150, 0),
    "variants": (30, 90, 255),
    "glide": (0, 170, 60),
    "tinylocate": (200, 0, 200),
}


class Picture:
    def __init__(self):
        self.shapes = []

    def box(self, left, top, width, height, label, kind, margin=0, label_above=False):
        """A rectangle found on the screen; `kind` picks its colour (COLOURS).

        The two-pixel outline lies outside the rectangle, `margin` pixels
        further out for a box that would otherwise hide another at the same
        place; the label goes below it, or above."""
        self.shapes.append(("box", (left, top, width, height, margin, label_above), label, COLOURS[kind]))

    def path(self, points, label, kind):
        """A track of (x, y) points, drawn as a line with a dot at each point."""
        self.shapes.append(("path", list(points), label, COLOURS[kind]))

    def save(self, rc, path):
        """Captures the primary screen, draws the shapes on it and writes a PNG."""
        from PIL import Image, ImageDraw

        width, height = rc.get_system_metrics(0), rc.get_system_metrics(1)
        bgra = np.frombuffer(rc.capture_screen_gdi(), np.uint8).reshape(height, width, 4)
        image = Image.fromarray(np.ascontiguousarray(bgra[..., 2::-1]), "RGB")
        draw = ImageDraw.Draw(image)
        for shape, where, label, colour in self.shapes:
            if shape == "box":
                left, top, w, h, margin, label_above = where
                for grow in range(margin + 1, margin + 3):  # outside, so the box's content stays visible
                    draw.rectangle((left - grow, top - grow, left + w - 1 + grow, top + h - 1 + grow), outline=colour)
                text_at = (left, top - margin - 16) if label_above else (left, top + h + margin + 4)
            else:
                draw.line(where, fill=colour, width=2)
                for x, y in where:
                    draw.ellipse((x - 2, y - 2, x + 2, y + 2), fill=colour)
                text_at = (where[-1][0] + 6, where[-1][1] + 6)
            if label:
                left, top, right, bottom = draw.textbbox(text_at, label)
                draw.rectangle((left - 2, top - 1, right + 2, bottom + 1), fill=(255, 255, 255))
                draw.text(text_at, label, fill=colour)
        image.save(path)
