#!/usr/bin/env python3
"""Compares the end-to-end screenshots taken with the two renderers.

For every screenshot of build/e2e-artifacts that has a namesake in
build/e2e-artifacts-opengl, prints how many pixels differ at all and how many
differ by more than 20 % of the colour range (ImageMagick's compare). Prints
figures only; it never fails on a difference.

  widget/tools/compare_screenshots.py [software folder] [opengl folder]
"""
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent


def differing_pixels(a, b, fuzz):
    result = subprocess.run(["compare", "-fuzz", f"{fuzz}%", "-metric", "AE", str(a), str(b),
                             "null:"], capture_output=True, text=True, check=False)
    try:
        return int(float(result.stderr.split()[0]))
    except (IndexError, ValueError):
        return None


def main():
    software = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "e2e-artifacts"
    opengl = Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "build" / "e2e-artifacts-opengl"
    print("| screenshot | pixels that differ | by more than 20 % |")
    print("|---|---|---|")
    for shot in sorted(software.glob("*.png")):
        other = opengl / shot.name
        if other.exists():
            print(f"| {shot.stem} | {differing_pixels(shot, other, 0)} "
                  f"| {differing_pixels(shot, other, 20)} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
