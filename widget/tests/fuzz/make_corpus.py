#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_handshake: valid handshakes and broken ones.

Usage: widget/tests/fuzz/make_corpus.py [output folder]  (default: widget/tests/fuzz/corpus)
"""
import os
import struct
import sys

KEY = b"q+6Kpo3hQ_Y1Zr0b9dWm4xLc7NvT2sJfHgE8aUiRkB5="


def crc_iso3309(data):
    """CRC-16 of ISO 3309 (HDLC frame check sequence), as Qt's qChecksum computes it."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return ~crc & 0xFFFF


def body(key=KEY, kind=1, instance_id=-1):
    raw = struct.pack(">I", len(key)) + key + struct.pack(">bi", kind, instance_id)
    return raw + struct.pack(">H", crc_iso3309(raw))


def framed(b):
    return struct.pack(">q", len(b)) + b


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    valid = framed(body())
    bad_crc = bytearray(valid)
    bad_crc[-1] ^= 1
    seeds = {
        "valid_duplicate": valid,
        "valid_secondary": framed(body(kind=2, instance_id=3)),
        "valid_message_with_data": framed(body(kind=3, instance_id=5)) + b"hello",
        "valid_key_nul_tail": framed(body(key=KEY + b"\0tail")),
        "wrong_key": framed(body(key=b"A" + KEY[1:])),
        "wrong_crc": bytes(bad_crc),
        "zero_length": struct.pack(">q", 0) + b"junk",
        "negative_length": struct.pack(">q", -55) + body(),
        "huge_length": struct.pack(">q", 1 << 40) + body(),
        "short_body": struct.pack(">q", 6) + body()[:6],
        "key_length_past_body": framed(struct.pack(">I", 0x7FFFFFFF) + KEY[:7]),
        "truncated_prefix": valid[:5],
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
