#!/usr/bin/python3
"""What the JSON record and the details say of the chunks that are left out or cut
short, and of the fields that make a record whole: tables of hand-built images.

Usage: record_fields_check.py TAVELIN CASE
CASE is one of the test classes below. Every image is built here, chunk by chunk,
so that each chunk's offset is known without asking tavelin."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from png_chunks import chunk  # noqa: E402

TAVELIN = SCRATCH = None
SIGNATURE = b"\x89PNG\r\n\x1a\n"
IHDR = struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)  # 2 x 2 RGB
IDAT = zlib.compress(b"\0" + b"\0" * 6 + b"\0" + b"\0" * 6)


class Image:
    """A PNG datastream built from (type, data, bad CRC) chunks before and after the
    image data, with the offset of each chunk as it stands."""

    def __init__(self, before=(), after=(), ihdr=IHDR):
        self.data = SIGNATURE
        self.offsets = []
        self.add(b"IHDR", ihdr)
        for part in before:
            self.add(*part)
        self.add(b"IDAT", IDAT)
        for part in after:
            self.add(*part)
        self.add(b"IEND", b"")

    def add(self, kind, body, bad_crc=False):
        self.offsets.append((kind, len(self.data)))
        self.data += chunk(kind, body, bad_crc)

    def offset_of(self, kind, nth=0):
        return [at for k, at in self.offsets if k == kind][nth]


def write(name, data):
    path = os.path.join(SCRATCH, name)
    with open(path, "wb") as out:
        out.write(data)
    return path


def run(args, stdin=None):
    return subprocess.run([TAVELIN] + args, input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)


def record_of(data, args=()):
    result = run(["--json"] + list(args) + [write("image.png", data)])
    lines = result.stdout.decode("utf-8").split("\n")
    assert lines[-1] == "" and len(lines) == 2, result.stdout
    return result.returncode, json.loads(lines[0])


def details_of(data, args=()):
    result = run(["--details"] + list(args) + [write("image.png", data)])
    return result.returncode, result.stdout.decode("utf-8")


def warned(record):
    """(chunk, code, offset) of every warning, in the record's order."""
    return [(d["chunk"], d["code"], d.get("offset")) for d in record.get("warning_details", [])]


# Well-formed data of each kind of chunk the record decodes.
EXIF = (b"MM\0\x2a\0\0\0\x08" + b"\0\x01" + struct.pack(">HHI", 0x0110, 2, 4) + b"EO1\0" +
        b"\0\0\0\0")  # IFD 0: Model "EO1"
GOOD = {
    b"tEXt": b"Title\0Harbour",
    b"zTXt": b"Comment\0\0" + zlib.compress(b"A long comment"),
    b"iTXt": b"Author\0\0\0en\0Autor\0Jo",
    b"tIME": struct.pack(">HBBBBB", 2026, 12, 22, 9, 30, 5),
    b"eXIf": EXIF,
    b"cICP": bytes([9, 16, 0, 1]),
    b"sRGB": b"\0",
    b"gAMA": struct.pack(">I", 45455),
    b"iCCP": b"Profile\0\0" + zlib.compress(b"\0" * 128),
    b"cHRM": struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000),
    b"mDCV": struct.pack(">8HII", 35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450,
                         10000000, 1),
    b"cLLI": struct.pack(">II", 10000000, 4000000),
    b"acTL": struct.pack(">II", 1, 0),
    b"pHYs": struct.pack(">IIB", 11811, 11811, 1),
    b"caBX": b"\0" * 16,
}
# The fixed lengths of the types that have one.
FIXED = [b"tIME", b"cICP", b"sRGB", b"gAMA", b"cHRM", b"mDCV", b"cLLI", b"acTL", b"pHYs"]


class Warnings(unittest.TestCase):
    def check(self, image, expected, name):
        status, record = record_of(image.data)
        self.assertEqual(status, 0, name)
        self.assertTrue(record["complete"], name)  # the critical chunks are sound
        self.assertEqual(warned(record), expected, (name, record))
        self.assertEqual(len(record["warnings"]), len(expected), name)
        for text, (kind, _, _) in zip(record["warnings"], expected):
            self.assertTrue(text.startswith(kind + ": "), (name, text))
        # the details list the same warnings, with the same codes and offsets
        status, details = details_of(image.data)
        self.assertEqual(status, 0, name)
        lines = [line for line in details.split("\n") if line.startswith("Warning ")]
        self.assertEqual(len(lines), len(expected), (name, details))
        for line, (_, code, offset) in zip(lines, expected):
            self.assertTrue(line.endswith("[%s, chunk at byte %d]" % (code, offset)), line)
        return record

    def test_a_bad_crc_leaves_out_every_kind_and_says_so(self):
        for kind, body in GOOD.items():
            for after in (False, True):
                part = [(kind, body, True)]
                image = Image(after=part) if after else Image(before=part)
                name = "%s %s" % (kind, "after" if after else "before")
                record = self.check(image, [(kind.decode(), "crc_error",
                                             image.offset_of(kind))], name)
                self.assertEqual(record["items"], [], name)
                for field in ("exif", "colour", "hdr", "animation", "physical",
                              "credentials", "modified"):
                    self.assertNotIn(field, record, name)
                if kind == b"caBX":  # the credentials' own status stays beside it
                    codes = [s["code"] for s in record["provenance"]["status"]]
                    self.assertIn("tavelin.store.crcMismatch", codes, record)

    def test_a_well_formed_chunk_of_every_kind_gives_no_warning(self):
        for kind, body in GOOD.items():
            if kind == b"caBX":
                continue  # no manifest store: the credentials say so themselves
            parts = [(kind, body)]
            if kind == b"acTL":  # its one frame
                parts.append((b"fcTL", struct.pack(">IIIIIHHBB", 0, 2, 2, 0, 0, 1, 10, 0, 0)))
            _, record = record_of(Image(before=parts).data)
            self.assertNotIn("warnings", record, kind)
            self.assertNotIn("warning_details", record, kind)

    def test_the_wrong_length_leaves_out_each_fixed_length_type(self):
        for kind in FIXED:
            image = Image(before=[(kind, GOOD[kind] + b"\0")])
            self.check(image, [(kind.decode(), "bad_length", image.offset_of(kind))], kind)

    def test_each_rule_has_its_code(self):
        long_key = b"K" * 80
        cases = [
            ("empty keyword", b"tEXt", b"\0text", "bad_keyword"),
            ("long keyword", b"tEXt", long_key + b"\0text", "bad_keyword"),
            ("zTXt long keyword", b"zTXt", long_key + b"\0\0" + zlib.compress(b"t"),
             "bad_keyword"),
            ("iTXt empty keyword", b"iTXt", b"\0\0\0\0\0text", "bad_keyword"),
            ("iCCP empty name", b"iCCP", b"\0\0" + zlib.compress(b"\0"), "bad_keyword"),
            ("tEXt no separator", b"tEXt", b"Title", "malformed"),
            ("zTXt no separator", b"zTXt", b"Title", "malformed"),
            ("zTXt no method", b"zTXt", b"Title\0", "malformed"),
            ("iTXt no separators", b"iTXt", b"Title\0\0\0en", "malformed"),
            ("zTXt method 1", b"zTXt", b"Title\0\1" + zlib.compress(b"t"),
             "unknown_compression"),
            ("iTXt method 1", b"iTXt", b"Title\0\1\1\0\0" + zlib.compress(b"t"),
             "unknown_compression"),
            ("iCCP method 1", b"iCCP", b"P\0\1" + zlib.compress(b"\0"),
             "unknown_compression"),
            ("zTXt corrupt", b"zTXt", b"Title\0\0garbage", "corrupt_data"),
            ("zTXt cut short", b"zTXt", b"Title\0\0" + zlib.compress(b"text" * 50)[:-6],
             "corrupt_data"),
            ("iTXt corrupt", b"iTXt", b"Title\0\1\0\0\0garbage", "corrupt_data"),
            ("sRGB intent 9", b"sRGB", b"\x09", "out_of_range"),
        ]
        for name, kind, body, code in cases:
            image = Image(before=[(kind, body)])
            self.check(image, [(kind.decode(), code, image.offset_of(kind))], name)

    def test_second_chunks_and_misplaced_ones(self):
        time = (b"tIME", GOOD[b"tIME"])
        image = Image(before=[time, time])
        self.check(image, [("tIME", "duplicate", image.offset_of(b"tIME", 1))], "tIME")
        gamma = (b"gAMA", GOOD[b"gAMA"])
        image = Image(before=[gamma, gamma])
        self.check(image, [("gAMA", "duplicate", image.offset_of(b"gAMA", 1))], "gAMA")
        image = Image(after=[gamma])
        self.check(image, [("gAMA", "misplaced", image.offset_of(b"gAMA"))], "after")
        exif = (b"eXIf", EXIF)
        image = Image(before=[exif, exif])
        self.check(image, [("eXIf", "duplicate", image.offset_of(b"eXIf", 1))], "eXIf")

    def test_warnings_stand_in_file_order_whatever_their_source(self):
        xmp = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf='
               b'"http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description')
        image = Image(before=[(b"tEXt", b"Title", False),
                              (b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + xmp, False),
                              (b"gAMA", GOOD[b"gAMA"], True)],
                      after=[(b"zTXt", b"K\0\0bad", False), (b"tIME", b"\0", False)])
        # the XMP packet is parsed once the file is read, yet stands in its place
        record = self.check(image, [
            ("tEXt", "malformed", image.offset_of(b"tEXt")),
            ("iTXt", "malformed", image.offset_of(b"iTXt")),
            ("gAMA", "crc_error", image.offset_of(b"gAMA")),
            ("zTXt", "corrupt_data", image.offset_of(b"zTXt")),
            ("tIME", "bad_length", image.offset_of(b"tIME"))], "mixed")
        self.assertEqual(record["xmp"][0]["key"], "XML:com.adobe.xmp")

    def test_standard_input_has_the_same_offsets(self):
        image = Image(before=[(b"tEXt", GOOD[b"tEXt"], True)],
                      after=[(b"pHYs", GOOD[b"pHYs"], True)])
        result = run(["--json"], stdin=image.data)
        record = json.loads(result.stdout)
        self.assertEqual(warned(record), [("tEXt", "crc_error", image.offset_of(b"tEXt")),
                                          ("pHYs", "crc_error", image.offset_of(b"pHYs"))])

    def test_past_eight_the_others_are_counted(self):
        image = Image(before=[(b"tEXt", b"T\0x", True)] * 11)
        _, record = record_of(image.data)
        self.assertEqual(len(record["warning_details"]), 8)
        self.assertEqual(record["warnings"][8], "3 more warnings")
        self.assertEqual([d["offset"] for d in record["warning_details"]],
                         [at for k, at in image.offsets if k == b"tEXt"][:8])

    def test_a_corpus_run_writes_the_single_runs_warnings(self):
        names = []
        for i, kind in enumerate((b"tEXt", b"eXIf", b"pHYs")):
            names.append(write("corpus-%d.png" % i,
                               Image(before=[(kind, GOOD[kind], True)]).data))
        single = [run(["--json", name]).stdout for name in names]
        batch = run(["--json", "--batch", "--jobs", "2"] + names).stdout
        self.assertEqual(batch, b"".join(single))

    def test_the_plain_report_on_a_terminal_is_told(self):
        # the hint itself is checked on a pseudo-terminal by terminal_view_check.py;
        # a pipe gets the plain report alone, as before
        image = Image(before=[(b"tEXt", GOOD[b"tEXt"], True)])
        result = run([write("plain.png", image.data)])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")


def tiff_block(ifd0, ifd1=None, big_endian=True, tail=b""):
    """TIFF data of IFD 0 and IFD 1, entries (tag, type, count, bytes); values
    over four bytes after the IFDs, then tail. A value may be a function of the
    offset at which tail starts (for a thumbnail's offset)."""
    order = ">" if big_endian else "<"
    size = lambda entries: 2 + 12 * len(entries) + 4
    ifd1_at = 8 + size(ifd0)
    data_at = ifd1_at + (size(ifd1) if ifd1 else 0)
    values = [v for e in ifd0 + (ifd1 or []) for v in [e[3]] if not callable(v) and len(v) > 4]
    tail_at = data_at + sum(len(v) + len(v) % 2 for v in values)
    data = b""

    def build(entries, next_at):
        nonlocal data
        out = struct.pack(order + "H", len(entries))
        for tag, kind, count, value in entries:
            if callable(value):
                value = value(tail_at)
            if len(value) <= 4:
                out += struct.pack(order + "HHI", tag, kind, count) + value.ljust(4, b"\0")
            else:
                out += struct.pack(order + "HHII", tag, kind, count, data_at + len(data))
                data += value + b"\0" * (len(value) % 2)
        return out + struct.pack(order + "I", next_at)

    head = (b"MM\0*" if big_endian else b"II*\0") + struct.pack(order + "I", 8)
    body = build(ifd0, ifd1_at if ifd1 else 0) + (build(ifd1, 0) if ifd1 else b"")
    return head + body + data + tail


def exif_image(block):
    return Image(before=[(b"eXIf", block)]).data


def tags_of(record):
    return {(t["ifd"], t["id"]): t for t in record["exif"]["tags"]}


def exiftool(path, *names):
    out = subprocess.run(["exiftool", "-j", "-n", "-a", "-G1"] + ["-" + n for n in names] +
                         [path], stdout=subprocess.PIPE, check=True).stdout
    return json.loads(out)[0]


ASCII, SHORT, LONG = 2, 3, 4
JPEG_THUMBNAIL = b"\xff\xd8\xff\xe0" + b"\0" * 300 + b"\xff\xd9"


class ExifWhole(unittest.TestCase):
    def test_long_values_are_whole_and_never_cut_inside_a_character(self):
        description = b"D" * 3000
        mixed = b"A" * 1023 + "ééé".encode()
        for big_endian in (True, False):
            block = tiff_block([(270, ASCII, 3001, description + b"\0"),
                                (315, ASCII, len(mixed) + 1, mixed + b"\0")],
                               big_endian=big_endian)
            path = write("long.png", exif_image(block))
            _, record = record_of(open(path, "rb").read())
            tags = tags_of(record)
            self.assertEqual(tags[("0", 270)]["text"], "D" * 3000)
            self.assertEqual(tags[("0", 270)]["count"], 3001)
            self.assertEqual(tags[("0", 315)]["text"], "A" * 1023 + "ééé")
            self.assertNotIn("cut", tags[("0", 270)])
            self.assertNotIn("warnings", record)
            theirs = exiftool(path, "ImageDescription", "Artist")
            self.assertEqual(theirs["IFD0:ImageDescription"], tags[("0", 270)]["text"])
            self.assertEqual(theirs["IFD0:Artist"], tags[("0", 315)]["text"])

    def test_a_limit_cuts_at_a_character_and_flags_the_tag(self):
        text = "é" * 1500  # 3000 bytes, two a character
        block = tiff_block([(270, ASCII, 3001, text.encode() + b"\0")])
        data = exif_image(block)
        _, whole = record_of(data)
        self.assertEqual(tags_of(whole)[("0", 270)]["text"], text)
        seen_cut = 0
        for limit in range(2000, 16000, 97):
            status, record = record_of(data, ["--text-limit", str(limit)])
            self.assertEqual(status, 0, limit)
            if "error" in record["exif"]:  # libexif's memory alone is over the limit
                continue
            tag = tags_of(record)[("0", 270)]
            for key in ("text", "value"):
                self.assertTrue(text.startswith(tag.get(key, "")), (limit, key, tag))
            if tag.get("text") != text:
                seen_cut += 1
                self.assertEqual((tag["cut"], tag["size"], tag["count"]), (True, 3001, 3001))
                self.assertNotIn("hex", tag)
                self.assertIn(("eXIf", "text_cut", 33), warned(record))
            else:
                self.assertNotIn("cut", tag)
        self.assertGreater(seen_cut, 3)

    def test_ascii_that_is_no_utf8_keeps_its_bytes(self):
        artist = "Zoë Müller".encode("latin-1") + b"\0"
        model = "Zoë".encode() + b"\0"
        block = tiff_block([(315, ASCII, len(artist), artist), (272, ASCII, len(model), model)])
        _, record = record_of(exif_image(block))
        tags = tags_of(record)
        self.assertEqual(bytes.fromhex(tags[("0", 315)]["hex"]), artist)
        self.assertEqual(tags[("0", 315)]["text"], "Zo\ufffd M\ufffdller")
        self.assertEqual(tags[("0", 272)]["text"], "Zoë")  # UTF-8: no hex beside it
        self.assertNotIn("hex", tags[("0", 272)])

    def test_the_thumbnail_tags_are_kept_with_its_size_and_format(self):
        for big_endian, kind in ((True, LONG), (False, LONG), (True, SHORT)):
            pack = (">" if big_endian else "<") + ("I" if kind == LONG else "H")
            block = tiff_block(
                [(271, ASCII, 4, b"EO1\0")],
                [(259, SHORT, 1, struct.pack(pack[0] + "H", 6)),
                 (513, kind, 1, lambda at: struct.pack(pack, at)),
                 (514, kind, 1, struct.pack(pack, len(JPEG_THUMBNAIL)))],
                big_endian=big_endian, tail=JPEG_THUMBNAIL)
            path = write("thumbnail.png", exif_image(block))
            _, record = record_of(open(path, "rb").read())
            tags = tags_of(record)
            offset = block.index(JPEG_THUMBNAIL)
            self.assertEqual(record["exif"]["thumbnail"],
                             {"offset": offset, "size": len(JPEG_THUMBNAIL), "format": "JPEG"})
            self.assertEqual(tags[("1", 513)]["numbers"], [offset])
            self.assertEqual(tags[("1", 514)]["numbers"], [len(JPEG_THUMBNAIL)])
            self.assertEqual(tags[("1", 513)]["type"], "LONG" if kind == LONG else "SHORT")
            theirs = exiftool(path, "ThumbnailOffset", "ThumbnailLength")
            self.assertEqual(theirs["IFD1:ThumbnailOffset"], offset)
            self.assertEqual(theirs["IFD1:ThumbnailLength"], len(JPEG_THUMBNAIL))
            status, details = details_of(open(path, "rb").read())
            self.assertIn("Thumbnail                   : %d bytes, JPEG\n" % len(JPEG_THUMBNAIL),
                          details)

    def test_a_thumbnail_that_is_no_jpeg_has_no_format(self):
        block = tiff_block([(271, ASCII, 4, b"EO1\0")],
                           [(513, LONG, 1, lambda at: struct.pack(">I", at)),
                            (514, LONG, 1, struct.pack(">I", 8))], tail=b"\0" * 8)
        _, record = record_of(exif_image(block))
        self.assertNotIn("format", record["exif"]["thumbnail"])
        self.assertEqual(record["exif"]["thumbnail"]["size"], 8)


def lines_of(stdout):
    return [json.loads(line) for line in stdout.decode("utf-8").split("\n") if line]


class Names(unittest.TestCase):
    """Names that are no UTF-8, through every way a name reaches a record: each
    keeps its bytes, so that two such names never become one."""

    def setUp(self):
        self.folder = os.path.join(SCRATCH.encode(), b"names")
        os.makedirs(self.folder, exist_ok=True)
        self.image = Image(before=[(b"tEXt", GOOD[b"tEXt"])]).data
        self.names = [os.path.join(self.folder, b"caf\xe9.png"),
                      os.path.join(self.folder, b"caf\xe8.png"),
                      os.path.join(self.folder, b"ok.png")]
        for name in self.names:
            with open(name, "wb") as out:
                out.write(self.image)

    def check(self, records, names):
        self.assertEqual(len(records), len(names))
        for record, name in zip(records, names):
            if name == self.names[2]:
                self.assertNotIn("name_bytes", record)
            else:
                self.assertEqual(bytes.fromhex(record["name_bytes"]), name)
                self.assertIn("\ufffd", record["name"])
        self.assertEqual(len({r.get("name_bytes", r["name"]) for r in records}), len(names))

    def run_bytes(self, args, stdin=None):
        return subprocess.run([TAVELIN.encode()] + args, input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=False)

    def test_a_single_run(self):
        records = [lines_of(self.run_bytes([b"--json", name]).stdout)[0] for name in self.names]
        self.check(records, self.names)

    def test_a_batch_a_list_a_nul_list_and_a_walk(self):
        batch = lines_of(self.run_bytes([b"--json", b"--batch"] + self.names).stdout)
        self.check(batch, self.names)
        listed = lines_of(self.run_bytes([b"--json", b"--files-from", b"-"],
                                         stdin=b"\n".join(self.names) + b"\n").stdout)
        self.check(listed, self.names)
        nul = lines_of(self.run_bytes([b"--json", b"--null", b"--files-from", b"-"],
                                      stdin=b"\0".join(self.names) + b"\0").stdout)
        self.check(nul, self.names)
        walked = lines_of(self.run_bytes([b"--json", b"--recursive", self.folder]).stdout)
        by_name = {bytes.fromhex(r["name_bytes"]) if "name_bytes" in r else r["name"].encode(): r
                   for r in walked}
        self.assertEqual(set(by_name), set(self.names))
        self.check([by_name[name] for name in self.names], self.names)

    def test_a_name_that_cannot_be_opened_or_is_no_file(self):
        missing = os.path.join(self.folder, b"gone\xff.png")
        folder = os.path.join(self.folder, b"dir\xfe.png")
        os.makedirs(folder, exist_ok=True)
        records = lines_of(self.run_bytes([b"--json", b"--batch", missing, folder]).stdout)
        self.assertEqual([r["error_code"] for r in records], ["cannot_open", "not_regular"])
        self.assertEqual([bytes.fromhex(r["name_bytes"]) for r in records], [missing, folder])
        single = lines_of(self.run_bytes([b"--json", missing]).stdout)
        self.assertEqual(bytes.fromhex(single[0]["name_bytes"]), missing)


class Utf8Texts(unittest.TestCase):
    """tEXt and zTXt are Latin-1 by the standard; UTF-8 stored in them gets its UTF-8
    reading beside the Latin-1 one, keywords too."""

    def item(self, kind, key, text):
        if kind == b"tEXt":
            body = key + b"\0" + text
        elif kind == b"zTXt":
            body = key + b"\0\0" + zlib.compress(text)
        else:
            body = key + b"\0\0\0\0\0" + text
        _, record = record_of(Image(before=[(kind, body)]).data)
        return record["items"][0]

    def test_each_kind_of_text(self):
        girl = "少女".encode()
        cases = [
            # kind, key, text: value, value_utf8, key, key_utf8
            (b"tEXt", b"Title", girl, "å°\u0091å¥³", "少女", "Title", None),
            (b"zTXt", b"Title", girl, "å°\u0091å¥³", "少女", "Title", None),
            (b"tEXt", girl, b"x", "x", None, "å°\u0091å¥³", "少女"),
            (b"zTXt", girl, b"x", "x", None, "å°\u0091å¥³", "少女"),
            (b"tEXt", b"Artist", "Zoë".encode("latin-1"), "Zoë", None, "Artist", None),
            (b"tEXt", b"Caf\xe9", b"plain", "plain", None, "Café", None),
            (b"tEXt", b"Title", b"ASCII only", "ASCII only", None, "Title", None),
            (b"iTXt", b"Title", girl, "少女", None, "Title", None),  # iTXt is UTF-8 already
            (b"iTXt", "Zoë".encode(), b"x", "x", None, "ZoÃ«", "Zoë"),
        ]
        for kind, key, text, value, value_utf8, shown_key, key_utf8 in cases:
            item = self.item(kind, key, text)
            self.assertEqual(item["value"], value, (kind, key, text))
            self.assertEqual(item.get("value_utf8"), value_utf8, (kind, key, text))
            self.assertEqual(item["key"], shown_key, (kind, key, text))
            self.assertEqual(item.get("key_utf8"), key_utf8, (kind, key, text))

    def test_the_written_size_counts_the_utf8_reading(self):
        image = Image(before=[(b"tEXt", b"Title\0" + "少女".encode() * 50)]).data
        _, whole = record_of(image)
        self.assertIn("value_utf8", whole["items"][0])
        written = len(json.dumps(whole["items"][0]["value"], ensure_ascii=False).encode())
        # the Latin-1 reading alone would fit, the record with both does not
        status, record = record_of(image, ["--text-limit", str(written + 20)])
        self.assertEqual((status, record["error_code"]), (1, "text_limit"))


def main():
    global TAVELIN, SCRATCH
    TAVELIN = sys.argv[1]
    case = sys.argv[2]
    with tempfile.TemporaryDirectory() as scratch:
        SCRATCH = scratch
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[case])
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
