#!/usr/bin/env python3
"""Writes samples/leaf.png: a 16x16 RGB image with text before and after the image
data and a modification time. Kept so that the sample can be rebuilt."""
import struct
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


width = height = 16
rows = b"".join(b"\0" + bytes(v for x in range(width) for v in (x * 16, 160, y * 16))
               for y in range(height))
png = b"\x89PNG\r\n\x1a\n"
png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"tEXt", b"Title\0Leaf & stem")
png += chunk(b"zTXt", b"Comment\0\0" + zlib.compress(b"scanned at 600 dpi"))
png += chunk(b"tIME", struct.pack(">HBBBBB", 2026, 12, 22, 9, 30, 5))
png += chunk(b"IDAT", zlib.compress(rows, 9))
png += chunk(b"tEXt", b"Author\0Tavelin sample")
png += chunk(b"IEND", b"")
with open("samples/leaf.png", "wb") as f:
    f.write(png)
