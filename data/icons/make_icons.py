#!/usr/bin/python3
"""Draws the program's icon for the hicolor theme in every size it is installed in, the same
picture as the window icon (ui/main_window.cpp, MakeWindowIcon): a rounded tile, blue from
(90,140,210) at the top to (30,70,140) at the bottom, with a white bold "V". The picture is drawn
on a 64-unit grid at 16 times the size and scaled down, so small sizes stay smooth.
Run once after changing the picture: /usr/bin/python3 data/icons/make_icons.py (needs python3-pil
and fonts-dejavu-core); the PNGs it writes are committed."""
import os
from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
SCALE = 16
GRID = 64 * SCALE


def master():
    top, bottom = (90, 140, 210), (30, 70, 140)
    gradient = Image.new("RGBA", (GRID, GRID))
    draw = ImageDraw.Draw(gradient)
    for y in range(GRID):
        t = y / (GRID - 1)
        draw.line([(0, y), (GRID, y)], fill=tuple(round(a + (b - a) * t) for a, b in zip(top, bottom)) + (255,))
    mask = Image.new("L", (GRID, GRID), 0)
    ImageDraw.Draw(mask).rounded_rectangle([2 * SCALE, 2 * SCALE, 62 * SCALE - 1, 62 * SCALE - 1],
                                           radius=12 * SCALE, fill=255)
    tile = Image.new("RGBA", (GRID, GRID), (0, 0, 0, 0))
    tile.paste(gradient, (0, 0), mask)
    draw = ImageDraw.Draw(tile)
    font = ImageFont.truetype(FONT, 44 * SCALE)
    left, upper, right, lower = draw.textbbox((0, 0), "V", font=font)
    draw.text(((GRID - (right - left)) / 2 - left, (GRID - (lower - upper)) / 2 - upper), "V", font=font,
              fill=(255, 255, 255, 255))
    return tile


def main():
    picture = master()
    for size in SIZES:
        folder = os.path.join(HERE, "hicolor", f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        picture.resize((size, size), Image.LANCZOS).save(os.path.join(folder, "velloran.png"), optimize=True)


if __name__ == "__main__":
    main()
