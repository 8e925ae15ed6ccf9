#!/usr/bin/env python3
"""Writes the sample images of samples/, the ones the README and tavelin(1) show
reports of, byte for byte the same on every run. Run from the repository root.

- leaf.png: a 16x16 RGB image with text before and after the image data and a
  modification time.
- damaged.png: leaf.png with a wrong CRC on its image data.
- photo.png: a 64x48 RGB image with a title, an EXIF block (camera, orientation,
  date, GPS latitude) and a resolution of 300 dpi.
- animated.png: a 2x2 greyscale animation of three frames played without end.
"""
import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data, bad_crc=False):
    body = kind + data
    crc = zlib.crc32(body) ^ (1 if bad_crc else 0)
    return struct.pack(">I", len(data)) + body + struct.pack(">I", crc)


def ihdr(width, height, colour_type):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))


def rgb_rows(width, height):
    return b"".join(b"\0" + bytes(v for x in range(width)
                                   for v in (x * 256 // width, 160, y * 256 // height))
                    for y in range(height))


def leaf(bad_idat_crc=False):
    return (SIGNATURE + ihdr(16, 16, 2)
            + chunk(b"tEXt", b"Title\0Leaf & stem")
            + chunk(b"zTXt", b"Comment\0\0" + zlib.compress(b"scanned at 600 dpi"))
            + chunk(b"tIME", struct.pack(">HBBBBB", 2026, 12, 22, 9, 30, 5))
            + chunk(b"IDAT", zlib.compress(rgb_rows(16, 16), 9), bad_crc=bad_idat_crc)
            + chunk(b"tEXt", b"Author\0Tavelin sample")
            + chunk(b"IEND", b""))


def tiff_block(ifd0, exif, gps):
    """A big-endian TIFF block: IFD 0 with pointers to an EXIF and a GPS IFD. Each
    tag is (id, type, count, value bytes); values over 4 bytes follow the IFDs."""
    ifds = [list(ifd0) + [(0x8769, 4, 1, None), (0x8825, 4, 1, None)], list(exif), list(gps)]
    sizes = [2 + 12 * len(ifd) + 4 for ifd in ifds]
    starts = [8, 8 + sizes[0], 8 + sizes[0] + sizes[1]]
    extra_at = 8 + sum(sizes)
    blocks, extra = b"", b""
    for ifd in ifds:
        blocks += struct.pack(">H", len(ifd))
        for tag, kind, count, value in sorted(ifd, key=lambda t: t[0]):
            if value is None:
                value = struct.pack(">I", starts[1 if tag == 0x8769 else 2])
            if len(value) <= 4:
                field = value.ljust(4, b"\0")
            else:
                field = struct.pack(">I", extra_at + len(extra))
                extra += value + (b"\0" if len(value) % 2 else b"")
            blocks += struct.pack(">HHI", tag, kind, count) + field
        blocks += struct.pack(">I", 0)
    return b"MM" + struct.pack(">HI", 42, 8) + blocks + extra


def ascii_tag(tag, value):
    return (tag, 2, len(value) + 1, value + b"\0")


def rationals(*pairs):
    return b"".join(struct.pack(">II", n, d) for n, d in pairs)


def photo():
    exif = tiff_block(
        [ascii_tag(0x010F, b"Example Optics"), ascii_tag(0x0110, b"EO-1"),
         (0x0112, 3, 1, struct.pack(">H", 1))],
        [ascii_tag(0x9003, b"2026:12:22 09:30:05")],
        [ascii_tag(0x0001, b"N"), (0x0002, 5, 3, rationals((48, 1), (51, 1), (295, 10)))])
    dots_per_metre = 11811  # 300 dpi
    return (SIGNATURE + ihdr(64, 48, 2)
            + chunk(b"tEXt", b"Title\0Harbour at dusk")
            + chunk(b"pHYs", struct.pack(">IIB", dots_per_metre, dots_per_metre, 1))
            + chunk(b"eXIf", exif)
            + chunk(b"IDAT", zlib.compress(rgb_rows(64, 48), 9))
            + chunk(b"IEND", b""))


def animated():
    def frame_control(sequence):
        return chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, 2, 2, 0, 0, 1, 10, 0, 0))

    def grey(value):
        return zlib.compress((b"\0" + bytes([value]) * 2) * 2)

    return (SIGNATURE + ihdr(2, 2, 0)
            + chunk(b"tEXt", b"Title\0Blink")
            + chunk(b"acTL", struct.pack(">II", 3, 0))
            + frame_control(0)
            + chunk(b"IDAT", grey(0x80))
            + frame_control(1) + chunk(b"fdAT", struct.pack(">I", 2) + grey(0x40))
            + frame_control(3) + chunk(b"fdAT", struct.pack(">I", 4) + grey(0xC0))
            + chunk(b"IEND", b""))


SAMPLES = {
    "leaf.png": leaf(),
    "damaged.png": leaf(bad_idat_crc=True),
    "photo.png": photo(),
    "animated.png": animated(),
}

if __name__ == "__main__":
    for name, data in SAMPLES.items():
        with open("samples/" + name, "wb") as out:
            out.write(data)
