#!/usr/bin/env python3
"""Writes the built seed images of fuzz/seeds/: small PNGs that reach the parts of a
report run the PngSuite copies do not (text on both sides of the image data, zTXt,
tIME, an RDF block, many IDATs, chunks after the image data). Run from the repo root."""
import struct
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def ihdr(width, height, depth, color, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color, 0, 0,
                                      interlace))


def text(key, value):
    return chunk(b"tEXt", key + b"\0" + value)


def ztxt(key, value):
    return chunk(b"zTXt", key + b"\0\0" + zlib.compress(value))


def time(year, month, day, hour, minute, second):
    return chunk(b"tIME", struct.pack(">HBBBBB", year, month, day, hour, minute, second))


SIGNATURE = b"\x89PNG\r\n\x1a\n"
GREY_PIXEL = chunk(b"IDAT", zlib.compress(b"\0\0"))
IEND = chunk(b"IEND", b"")

seeds = {
    "text-around.png": SIGNATURE + ihdr(1, 1, 8, 0) + text(b"Title", b"Before <&>")
    + ztxt(b"Comment", b"compressed before") + time(2026, 12, 22, 9, 30, 5)
    + GREY_PIXEL + text(b"Author", b"after") + ztxt(b"Note", b"compressed after")
    + time(1999, 1, 2, 3, 4, 5) + IEND,
    "rdf-block.png": SIGNATURE + ihdr(1, 1, 8, 0)
    + text(b"XMLRDFDATA", b"<rdf:Description about='x'/>") + GREY_PIXEL
    + text(b"Meta", b"<RDF kept as is>") + IEND,
    "many-idat.png": SIGNATURE + ihdr(2, 2, 8, 3) + chunk(b"PLTE", b"\0\0\0\xff\xff\xff")
    + chunk(b"iTXt", b"Title\0\0\0\0\0intl") + chunk(b"IDAT", zlib.compress(b"\0\0\0\0\0\0")[:5])
    + chunk(b"IDAT", b"") + chunk(b"IDAT", zlib.compress(b"\0\0\0\0\0\0")[5:])
    + chunk(b"gAMA", struct.pack(">I", 45455)) + chunk(b"iTXt", b"K\0\0\0\0\0v")
    + ztxt(b"Z", b"x" * 300) + chunk(b"prIv", b"private") + chunk(b"IEND", b"data"),
    "interlaced-after.png": SIGNATURE + ihdr(3, 2, 16, 6, 1)
    + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + text(b"Only", b"after the image")
    + time(2000, 13, 32, 24, 60, 61) + IEND + b"trailing bytes",
}
for name, png in seeds.items():
    with open("fuzz/seeds/" + name, "wb") as f:
        f.write(png)
