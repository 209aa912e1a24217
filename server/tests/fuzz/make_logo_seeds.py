"""Writes the logo fuzzer's seed pictures into the folder given: small PNG
and JPEG files made byte by byte (server/tests/integration/crafted.py),
among them the shapes that once took the server down or stalled it."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from crafted import baseline_jpeg, png, png_with_profile_name, progressive_jpeg  # noqa: E402

SEEDS = {
    "png_rgb": png(8, 6, (200, 30, 40)),
    "png_text": png(4, 4, (1, 2, 3), [(b"tEXt", b"Comment\x00seed")]),
    "png_profile_latin1": png_with_profile_name(b"Profil \xe9cran \xff"),
    "png_truncated": png(16, 16, (0, 90, 0))[:60],
    "jpeg_baseline": baseline_jpeg(24, 16),
    "jpeg_progressive": progressive_jpeg(16, 16, 3),
    "jpeg_many_scans": progressive_jpeg(8, 8, 120),
}

if __name__ == "__main__":
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as seed:
            seed.write(data)
