"""Pictures made byte by byte for the tests and the logo fuzzer's seeds: a
small PNG with chosen chunks, a flat grey baseline JPEG, and progressive
JPEG streams with as many scans as asked (each scan one cheap run of empty
blocks, so that a small file costs the decoder a pass over every block per
scan)."""
import hashlib
import struct
import zlib


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png(width, height, rgb=(0, 0, 0), extra_chunks=()):
    """An 8-bit RGB PNG of one colour; `extra_chunks` ((kind, data), ...) go
    before the pixels."""
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" +
            png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            b"".join(png_chunk(kind, data) for kind, data in extra_chunks) +
            png_chunk(b"IDAT", zlib.compress(row * height)) + png_chunk(b"IEND", b""))


def png_with_profile_name(name):
    """A PNG whose colour profile (iCCP) is named `name` (bytes) and declares
    a length too short for a profile, so that the decoder's refusal quotes the
    name. The filler does not compress: libpng reads a profile's header only
    from a chunk long enough to hold one."""
    filler = b"".join(hashlib.sha256(bytes([i])).digest() for i in range(8))
    profile = struct.pack(">I", 32) + filler
    return png(4, 4, (10, 20, 30),
               [(b"iCCP", name + b"\x00\x00" + zlib.compress(profile))])


class _Bits:
    """Entropy-coded bytes: bits most significant first, 0xFF stuffed."""

    def __init__(self):
        self.out = bytearray()
        self.value = 0
        self.count = 0

    def put(self, value, length):
        for shift in range(length - 1, -1, -1):
            self.value = (self.value << 1) | ((value >> shift) & 1)
            self.count += 1
            if self.count == 8:
                self._byte(self.value)
                self.value = self.count = 0

    def _byte(self, byte):
        self.out.append(byte)
        if byte == 0xFF:
            self.out.append(0)

    def finish(self):
        if self.count:
            self._byte((self.value << (8 - self.count)) | ((1 << (8 - self.count)) - 1))
            self.value = self.count = 0
        return bytes(self.out)


def _segment(marker, payload):
    return b"\xFF" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload


def _grey_header(frame_marker, width, height, ac_table):
    quant = _segment(0xDB, b"\x00" + b"\x01" * 64)
    frame = _segment(frame_marker, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    # DC: one symbol (difference 0), code "0".
    dc_table = _segment(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00")
    return b"\xFF\xD8" + quant + frame + dc_table + _segment(0xC4, b"\x10" + ac_table)


def baseline_jpeg(width, height):
    """A flat grey baseline JPEG: each block a zero DC difference and an
    end of block, one bit each."""
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    bits = _Bits()
    for _ in range(blocks):
        bits.put(0, 2)
    return (_grey_header(0xC0, width, height, bytes([1] + [0] * 15) + b"\x00") +
            _segment(0xDA, b"\x01\x01\x00\x00\x3F\x00") + bits.finish() + b"\xFF\xD9")


def progressive_jpeg(width, height, scans):
    """A grey progressive JPEG of `scans` scans: the DC scan, then the same
    AC band again and again, each coded as runs of empty blocks."""
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    # AC: the fifteen end-of-band runs EOB0..EOB14 as four-bit codes 0000..1110.
    header = _grey_header(0xC2, width, height,
                          bytes([0, 0, 0, 15] + [0] * 12) + bytes(r << 4 for r in range(15)))
    dc = _Bits()
    for _ in range(blocks):
        dc.put(0, 1)
    dc_scan = _segment(0xDA, b"\x01\x01\x00\x00\x00\x00") + dc.finish()
    ac = _Bits()
    left = blocks
    while left:
        run = min(left, 32767)
        r = run.bit_length() - 1
        ac.put(r, 4)
        ac.put(run - (1 << r), r)
        left -= run
    ac_scan = _segment(0xDA, b"\x01\x01\x00\x01\x3F\x00") + ac.finish()
    return header + dc_scan + ac_scan * (scans - 1) + b"\xFF\xD9"
