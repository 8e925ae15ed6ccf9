"""PNG chunks for the Python checks: built with their CRC, and read back."""
import struct
import zlib


def chunk(kind, data, bad_crc=False):
    crc = zlib.crc32(kind + data) ^ (1 if bad_crc else 0)
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def read_chunks(data):
    """(type, data, crc matches) for every whole chunk after the signature, up to
    IEND."""
    at, chunks = 8, []
    while at + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) < length or at + 12 + length > len(data):
            break
        (stored,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        chunks.append((kind, body, zlib.crc32(kind + body) == stored))
        at += 12 + length
        if kind == b"IEND":
            break
    return chunks
