#!/usr/bin/python3
"""Draws the skinned frame's pictures and writes them as JPEG files into pictures/.

Run it from any folder after changing the look: ./make_pictures.py
The sizes are fixed by the frame's layout; only the colours and glyphs are free.
Needs Pillow (Debian: python3-pil).
"""
import os

from PIL import Image, ImageDraw

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pictures")
SCALE = 4  # glyphs are drawn four times larger and scaled down, for smooth edges

OUTER = (62, 88, 120)          # the dark outline around the whole frame
TITLE_TOP = (136, 163, 196)    # title bar gradient, first visible row
TITLE_BOTTOM = (78, 108, 148)  # title bar gradient, last visible row (row 39)
FORM_GREY = (207, 207, 207)    # the form colour $CFCFCF behind the borders


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def title_row(y):
    """Colour of title-bar row y (0..48; rows 40.. are cut off by the 40-pixel bar)."""
    if y == 0:
        return OUTER
    if y == 1:
        return (188, 205, 224)
    if y == 39:
        return (58, 84, 118)
    return mix(TITLE_TOP, TITLE_BOTTOM, min(max((y - 2) / 36, 0.0), 1.0))


def border(d):
    """Colour of a side or bottom border at distance d from the frame's outer edge."""
    profile = [OUTER, (150, 172, 198), (122, 149, 182), (114, 142, 177), (108, 136, 172),
               (102, 130, 167), (82, 110, 146), (180, 182, 186)]
    return profile[d] if d < len(profile) else FORM_GREY


def title_strip(width, left_edge=False, right_edge=False):
    img = Image.new("RGB", (width, 49))
    px = img.load()
    for y in range(49):
        for x in range(width):
            c = title_row(y)
            if y > 0 and left_edge and x < 2:
                c = OUTER if x == 0 else mix(c, (255, 255, 255), 0.35)
            if y > 0 and right_edge and x >= width - 2:
                c = OUTER if x == width - 1 else mix(c, (0, 0, 0), 0.12)
            px[x, y] = c
    return img


def emblem(img):
    """The program's mark in the control-box corner: a small framed photograph."""
    big = img.resize((img.width * SCALE, img.height * SCALE), Image.NEAREST)
    d = ImageDraw.Draw(big, "RGBA")
    s = SCALE
    d.rounded_rectangle((9 * s, 9 * s, 27 * s, 24 * s), radius=2 * s, fill=(255, 255, 255, 235),
                        outline=(48, 72, 104, 255), width=s)
    d.rectangle((11 * s, 11 * s, 25 * s, 22 * s), fill=(120, 160, 205, 255))
    d.polygon([(11 * s, 22 * s), (16 * s, 15 * s), (19 * s, 19 * s), (21 * s, 17 * s), (25 * s, 22 * s)],
              fill=(70, 120, 90, 255))
    d.ellipse((20 * s, 12 * s, 23 * s, 15 * s), fill=(255, 226, 140, 255))
    small = big.resize(img.size, Image.LANCZOS)
    # Only the mark's own box is taken from the scaled copy; the bar around it stays exact.
    box = (8, 8, 29, 26)
    img.paste(small.crop(box), box[:2])
    return img


def button(kind):
    """A 17 x 19 caption button drawn over the title-bar rows it covers (it sits at top 4)."""
    w, h = 17, 19
    base = Image.new("RGB", (w, h))
    px = base.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = title_row(y + 4)
    big = base.resize((w * SCALE, h * SCALE), Image.NEAREST)
    d = ImageDraw.Draw(big, "RGBA")
    s = SCALE
    face = (196, 74, 66, 255) if kind == "close" else (255, 255, 255, 60)
    d.rounded_rectangle((1 * s, 2 * s, 16 * s - 1, 17 * s - 1), radius=3 * s, fill=face,
                        outline=(48, 72, 104, 230), width=s)
    white = (255, 255, 255, 255)
    line = int(1.6 * s)
    if kind == "min":
        d.rectangle((5 * s, 12 * s, 12 * s, 12 * s + line), fill=white)
    elif kind == "max":
        d.rectangle((5 * s, 6 * s, 12 * s, 13 * s), outline=white, width=line)
        d.rectangle((5 * s, 6 * s, 12 * s, 7 * s + line // 2), fill=white)
    elif kind == "restore":
        d.rectangle((7 * s, 5 * s, 13 * s, 11 * s), outline=white, width=s)
        d.rectangle((4 * s, 8 * s, 10 * s, 14 * s), fill=face if kind == "close" else (170, 192, 216, 255),
                    outline=white, width=line)
    elif kind == "close":
        d.line((5 * s, 6 * s, 12 * s, 13 * s), fill=white, width=line + s // 2)
        d.line((5 * s, 13 * s, 12 * s, 6 * s), fill=white, width=line + s // 2)
    return big.resize((w, h), Image.LANCZOS)


def side(width, height, outer_at_left):
    img = Image.new("RGB", (width, height))
    px = img.load()
    for x in range(width):
        c = border(x if outer_at_left else width - 1 - x)
        for y in range(height):
            px[x, y] = c
    return img


def bottom(width, height, left_outer=None, right_outer=None):
    """Bottom strip or corner: each pixel takes the nearer outer edge's band, mitred at corners."""
    img = Image.new("RGB", (width, height))
    px = img.load()
    for y in range(height):
        for x in range(width):
            d = height - 1 - y
            if left_outer is not None:
                d = min(d, x - left_outer)
            if right_outer is not None:
                d = min(d, right_outer - x)
            px[x, y] = border(d)
    return img


def main():
    os.makedirs(OUT, exist_ok=True)
    pictures = {
        "top_left.jpg": emblem(title_strip(81, left_edge=True)),
        "top_center.jpg": title_strip(1024),
        "top_right.jpg": title_strip(94, right_edge=True),
        "min.jpg": button("min"),
        "max.jpg": button("max"),
        "restore.jpg": button("restore"),
        "close.jpg": button("close"),
        "left.jpg": side(10, 800, outer_at_left=True),
        "right.jpg": side(13, 800, outer_at_left=False),
        "bottom_left.jpg": bottom(10, 12, left_outer=0),
        "bottom_center.jpg": bottom(1024, 12),
        # Drawn 12 wide from the frame's right edge inwards; the 13th column lies outside the frame.
        "bottom_right.jpg": bottom(13, 12, right_outer=11),
    }
    for name, img in pictures.items():
        img.save(os.path.join(OUT, name), "JPEG", quality=98, subsampling=0, optimize=True)


if __name__ == "__main__":
    main()
