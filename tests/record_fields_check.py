#!/usr/bin/python3
"""What the JSON record and the details say of the chunks that are left out or cut
short, and of the fields that make a record whole: tables of hand-built images.

Usage: record_fields_check.py TAVELIN CASE
CASE is one of the test classes below. Every image is built here, chunk by chunk,
so that each chunk's offset is known without asking tavelin."""
import json
import os
import re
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


def view_line(line):
    """A details line "Key : value" as a pattern: the key padded to its group's
    column, one space at least."""
    key, value = line.split(" : ", 1)
    return re.compile("(?m)^" + re.escape(key.rstrip()) + " +: " + re.escape(value) + "$")


def warned(record):
    """(chunk, code, offset) of every warning, in the record's order."""
    return [(d["chunk"], d["code"], d.get("offset")) for d in record.get("warning_details", [])]


# The smallest ICC profile: its header (a display profile in RGB, version 2.1) and
# an empty tag table.
SMALL_PROFILE = (struct.pack(">I4sI4s4s4s", 132, b"none", 0x02100000, b"mntr", b"RGB ", b"XYZ ")
                 .ljust(36, b"\0") + b"acsp").ljust(128, b"\0") + struct.pack(">I", 0)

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
    b"iCCP": b"Profile\0\0" + zlib.compress(SMALL_PROFILE),
    b"cHRM": struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000),
    b"mDCV": struct.pack(">8HII", 35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450,
                         10000000, 1),
    b"cLLI": struct.pack(">II", 10000000, 4000000),
    b"acTL": struct.pack(">II", 1, 0),
    b"pHYs": struct.pack(">IIB", 11811, 11811, 1),
    b"caBX": b"\0" * 16,
    b"sBIT": b"\5\6\5",                       # of the RGB image every case has
    b"bKGD": struct.pack(">3H", 1, 2, 3),
    b"tRNS": struct.pack(">3H", 0, 0, 0),
    b"hIST": struct.pack(">2H", 5, 7),
    b"sPLT": b"Palette\0\x08" + b"\0" * 12,
    b"oFFs": struct.pack(">iiB", -5, 7, 0),
    b"pCAL": b"Temperature\0" + struct.pack(">iiBB", 0, 255, 0, 2) + b"K\0" + b"0\0" + b"100",
    b"sCAL": b"\x01" + b"0.001\0" + b"0.002",
    b"sTER": b"\x00",
    b"gIFg": b"\2\0\0\x0a",
    b"gIFx": b"NETSCAPE2.0" + b"\3\1\0\0",
}
# The fixed lengths of the types that have one.
FIXED = [b"tIME", b"cICP", b"sRGB", b"gAMA", b"cHRM", b"mDCV", b"cLLI", b"acTL", b"pHYs",
         b"oFFs", b"sTER", b"gIFg", b"sBIT", b"bKGD", b"tRNS"]
# Where each kind's field is: the record's own, or the colour object's.
FIELD_OF = {b"exif": "exif", b"sBIT": ("colour", "significant_bits"),
            b"bKGD": ("colour", "background"), b"tRNS": ("colour", "transparency"),
            b"hIST": ("colour", "histogram"), b"sPLT": ("colour", "suggested_palettes"),
            b"oFFs": "page_offset", b"pCAL": "calibration", b"sCAL": "pixel_scale",
            b"sTER": "stereo", b"gIFg": "gif", b"gIFx": "gif"}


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
                              "credentials", "modified", "page_offset", "pixel_scale",
                              "calibration", "stereo", "gif"):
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
            self.assertRegex(details, view_line("Thumbnail : %d bytes, JPEG"
                                                % len(JPEG_THUMBNAIL)))

    def test_a_thumbnail_that_is_no_jpeg_has_no_format(self):
        block = tiff_block([(271, ASCII, 4, b"EO1\0")],
                           [(513, LONG, 1, lambda at: struct.pack(">I", at)),
                            (514, LONG, 1, struct.pack(">I", 8))], tail=b"\0" * 8)
        _, record = record_of(exif_image(block))
        self.assertNotIn("format", record["exif"]["thumbnail"])
        self.assertEqual(record["exif"]["thumbnail"]["size"], 8)


def header(colour_type, depth=8):
    return struct.pack(">IIBBBBB", 2, 2, depth, colour_type, 0, 0, 0)


class AncillaryChunks(unittest.TestCase):
    """Each ancillary chunk with its edge values, against what the standard says it
    holds."""

    def field(self, parts, colour_type=2, after=()):
        image = Image(before=parts, after=after, ihdr=header(colour_type))
        status, record = record_of(image.data)
        self.assertEqual(status, 0)
        return record, image

    def test_the_colour_type_reads_sbit_bkgd_and_trns(self):
        cases = [
            (0, b"sBIT", b"\x05", "significant_bits", {"grey": 5}),
            (2, b"sBIT", b"\5\6\5", "significant_bits", {"red": 5, "green": 6, "blue": 5}),
            (3, b"sBIT", b"\5\6\5", "significant_bits", {"red": 5, "green": 6, "blue": 5}),
            (4, b"sBIT", b"\7\1", "significant_bits", {"grey": 7, "alpha": 1}),
            (6, b"sBIT", b"\1\2\3\4", "significant_bits",
             {"red": 1, "green": 2, "blue": 3, "alpha": 4}),
            (0, b"bKGD", b"\xff\xff", "background", {"grey": 65535}),
            (2, b"bKGD", struct.pack(">3H", 0, 32768, 65535), "background",
             {"red": 0, "green": 32768, "blue": 65535}),
            (3, b"bKGD", b"\x07", "background", {"palette_index": 7}),
            (4, b"bKGD", b"\0\x10", "background", {"grey": 16}),
            (6, b"bKGD", struct.pack(">3H", 1, 2, 3), "background",
             {"red": 1, "green": 2, "blue": 3}),
            (0, b"tRNS", b"\0\x09", "transparency", {"grey": 9}),
            (2, b"tRNS", struct.pack(">3H", 4, 5, 6), "transparency",
             {"red": 4, "green": 5, "blue": 6}),
            (3, b"tRNS", b"\0" * 256, "transparency", {"palette_alphas": 256}),
            (3, b"tRNS", b"\x80", "transparency", {"palette_alphas": 1}),
        ]
        for colour_type, kind, body, key, values in cases:
            parts = [(b"PLTE", b"\0" * 24)] if colour_type == 3 else []
            record, _ = self.field(parts + [(kind, body)], colour_type)
            self.assertEqual(record["colour"][key], dict(after_image=False, **values),
                             (colour_type, kind))
            self.assertNotIn("warnings", record, (colour_type, kind))

    def test_the_wrong_length_for_the_colour_type_leaves_one_out(self):
        cases = [(0, b"sBIT", b"\5\5", "bad_length"), (6, b"sBIT", b"\5\5\5", "bad_length"),
                 (2, b"bKGD", b"\0\0", "bad_length"), (3, b"tRNS", b"", "bad_length"),
                 (3, b"tRNS", b"\0" * 257, "bad_length"), (4, b"tRNS", b"\0\0", "malformed"),
                 (6, b"tRNS", b"\0" * 6, "malformed")]
        for colour_type, kind, body, code in cases:
            parts = [(b"PLTE", b"\0" * 24)] if colour_type == 3 else []
            record, image = self.field(parts + [(kind, body)], colour_type)
            self.assertNotIn("colour", record, (colour_type, kind))
            self.assertEqual(warned(record), [(kind.decode(), code, image.offset_of(kind))])

    def test_the_other_chunks_and_their_edges(self):
        cases = [
            ([(b"hIST", b"\0\1" * 256)], ("colour", "histogram"), {"entries": 256}, []),
            ([(b"hIST", b"\0\1\2")], None, None, ["bad_length"]),
            ([(b"sPLT", b"A\0\x08" + b"\0" * 12), (b"sPLT", b"B\0\x10" + b"\0" * 30)],
             ("colour", "suggested_palettes"),
             [{"after_image": False, "name": "A", "depth": 8, "entries": 2},
              {"after_image": False, "name": "B", "depth": 16, "entries": 3}], []),
            ([(b"sPLT", b"A\0\x07" + b"\0" * 12)], None, None, ["malformed"]),
            ([(b"sPLT", b"\0\x08")], None, None, ["bad_keyword"]),
            ([(b"oFFs", struct.pack(">iiB", -2147483648, 2147483647, 1))], "page_offset",
             {"x": -2147483648, "y": 2147483647, "unit": "micrometre"}, []),
            ([(b"oFFs", struct.pack(">iiB", 1, 2, 2))], "page_offset",
             {"x": 1, "y": 2, "unit": "invalid"}, ["out_of_range"]),
            ([(b"sCAL", b"\x02" + b"1.5e-3\0" + b"2")], "pixel_scale",
             {"unit": "radian", "width": "1.5e-3", "height": "2"}, []),
            ([(b"sCAL", b"\x01" + b"1")], None, None, ["malformed"]),
            ([(b"sCAL", b"\x03" + b"1\0" + b"1")], "pixel_scale",
             {"unit": "invalid", "width": "1", "height": "1"}, ["out_of_range"]),
            ([(b"pCAL", b"Depth\0" + struct.pack(">iiBB", -1, 1, 3, 4) + b"m\0" +
               b"1\0" + b"2\0" + b"3\0" + b"4")], "calibration",
             {"name": "Depth", "x0": -1, "x1": 1, "equation": 3, "equation_name": "hyperbolic",
              "unit": "m", "parameter_count": 4, "parameters": ["1", "2", "3", "4"]}, []),
            ([(b"pCAL", b"Depth\0" + struct.pack(">iiBB", 0, 1, 0, 3) + b"m\0" + b"1\0" +
               b"2\0" + b"3")], "calibration",
             {"name": "Depth", "x0": 0, "x1": 1, "equation": 0, "equation_name": "linear",
              "unit": "m", "parameter_count": 3, "parameters": ["1", "2", "3"]},
             ["inconsistent"]),
            ([(b"pCAL", b"\0" + b"\0" * 10)], None, None, ["bad_keyword"]),
            ([(b"sTER", b"\x01")], "stereo", {"mode": 1, "mode_name": "diverging-fuse"}, []),
            ([(b"sTER", b"\x02")], "stereo", {"mode": 2, "mode_name": "unknown"},
             ["out_of_range"]),
            ([(b"sTER", b"\x00\x00")], None, None, ["bad_length"]),
            ([(b"gIFg", b"\1\1\xff\xff"), (b"gIFg", b"\0\0\0\0")], ("gif", "control"),
             {"count": 2, "disposal": 1, "user_input": 1, "delay": 655.35}, []),
            ([(b"gIFx", b"ABCDEFGH\x01\x02\x03")], ("gif", "extension"),
             {"count": 1, "application": "ABCDEFGH", "authentication": "010203",
              "data_size": 0}, []),
            ([(b"gIFx", b"short")], None, None, ["bad_length"]),
        ]
        for parts, where, values, codes in cases:
            record, _ = self.field(parts)
            self.assertEqual([code for _, code, _ in warned(record)], codes, parts)
            if where is None:
                for key in ("page_offset", "pixel_scale", "calibration", "stereo", "gif"):
                    self.assertNotIn(key, record, parts)
                self.assertNotIn("colour", record, parts)
                continue
            field = record
            for key in (where if isinstance(where, tuple) else (where,)):
                field = field[key]
            if isinstance(values, dict):
                values = dict(after_image=False, **values)
            self.assertEqual(field, values, parts)

    def test_after_the_image_data(self):
        record, image = self.field([], after=[(b"oFFs", GOOD[b"oFFs"]), (b"gIFg", GOOD[b"gIFg"])])
        self.assertTrue(record["page_offset"]["after_image"])
        self.assertTrue(record["gif"]["control"]["after_image"])  # gIFg may stand anywhere
        self.assertEqual(warned(record), [("oFFs", "misplaced", image.offset_of(b"oFFs"))])

    def test_the_details_list_each(self):
        parts = [(kind, GOOD[kind]) for kind in (b"sBIT", b"bKGD", b"tRNS", b"hIST", b"sPLT",
                                                  b"oFFs", b"pCAL", b"sCAL", b"sTER", b"gIFg",
                                                  b"gIFx")]
        status, details = details_of(Image(before=parts).data)
        self.assertEqual(status, 0)
        for line in ("Significant Bits            : red 5, green 6, blue 5",
                     "Background Colour           : red 1, green 2, blue 3",
                     "Transparency                : red 0, green 0, blue 0 transparent",
                     "Palette Histogram           : 2 entries",
                     "Suggested Palette           : Palette (8-bit, 2 entries)",
                     "Page Offset                 : -5, 7 (unit: pixel)",
                     "Pixel Scale                 : 0.001 x 0.002 metres",
                     "Pixel Calibration           : Temperature: 0 to 255, equation 0, unit K, "
                     "parameters 0, 100",
                     "Stereo Mode                 : cross-fuse (0)",
                     "GIF Graphic Control         : disposal 2, user input 0, delay 0.1 s "
                     "(1 chunks)",
                     "GIF Application             : NETSCAPE, 4 bytes of data (1 chunks)"):
            self.assertRegex(details, view_line(line))


PROFILE_FOLDERS = ["/usr/share/color/icc/colord", "/usr/share/color/icc/ghostscript"]


def debian_profiles():
    return sorted(os.path.join(folder, name) for folder in PROFILE_FOLDERS
                  if os.path.isdir(folder) for name in os.listdir(folder)
                  if name.lower().endswith((".icc", ".icm")))


def iccp_image(profile, name=b"ICC profile"):
    return Image(before=[(b"iCCP", name + b"\0\0" + zlib.compress(profile))]).data


class IccProfiles(unittest.TestCase):
    """Debian's profiles (colord's, ghostscript's) in an iCCP chunk, against
    exiftool's reading of the same profile."""

    def test_against_exiftool(self):
        profiles = debian_profiles()
        self.assertGreaterEqual(len(profiles), 30, "colord-data and libgs-common")
        theirs = json.loads(subprocess.run(
            ["exiftool", "-j", "-n", "-ICC_Profile:all"] + profiles, stdout=subprocess.PIPE,
            check=True).stdout)
        compared = 0
        for path, facts in zip(profiles, theirs):
            with open(path, "rb") as f:
                _, record = record_of(iccp_image(f.read()))
            ours = record["colour"]["icc_profile"]["profile"]
            self.assertEqual(ours["class"], facts["ProfileClass"], path)
            self.assertEqual(ours["colour_space"], facts["ColorSpaceData"].strip(), path)
            self.assertEqual(ours["connection_space"], facts["ProfileConnectionSpace"].strip(),
                             path)
            major, minor, bugfix = map(int, ours["version"].split("."))
            self.assertEqual(major << 8 | minor << 4 | bugfix, facts["ProfileVersion"], path)
            self.assertEqual(ours["rendering_intent"], facts["RenderingIntent"], path)
            # Version 4's texts are in several languages, of which exiftool 12 loses
            # en-US, the one the record gives: icc_profiles_test compares those with
            # Little CMS. Version 2's have one.
            if major < 4:
                self.assertEqual(ours["description"], str(facts["ProfileDescription"]), path)
                self.assertEqual(ours.get("copyright", ""), str(facts.get("ProfileCopyright", "")),
                                 path)
                compared += 1
            self.assertNotIn("warnings", record, path)
        self.assertGreaterEqual(compared, 10)  # ghostscript's are of version 2

    def test_the_well_known_ones(self):
        expected = {"colord/sRGB.icc": "sRGB", "colord/AdobeRGB1998.icc": "Adobe RGB (1998)",
                    "ghostscript/srgb.icc": "sRGB", "ghostscript/a98.icc": "Adobe RGB (1998)",
                    "colord/ProPhotoRGB.icc": None, "ghostscript/default_cmyk.icc": None}
        for name, well_known in expected.items():
            with open("/usr/share/color/icc/" + name, "rb") as f:
                _, record = record_of(iccp_image(f.read()))
            self.assertEqual(record["colour"]["icc_profile"]["profile"].get("well_known"),
                             well_known, name)

    def test_a_profile_is_inflated_within_its_limits(self):
        with open("/usr/share/color/icc/colord/sRGB.icc", "rb") as f:
            profile = f.read()
        # a bomb: 64 MiB of zeros after a real header is inflated up to 4 MiB only
        bomb = iccp_image(profile[:128] + b"\0" * (64 << 20))
        status, record = record_of(bomb)
        self.assertEqual(status, 0)
        self.assertEqual(record["colour"]["icc_profile"]["profile"]["class"], "mntr")
        self.assertEqual([c for _, c, _ in warned(record)], ["limit_reached"])
        # what --text-limit leaves bounds it too
        status, record = record_of(iccp_image(profile), ["--text-limit", "1000"])
        self.assertEqual(status, 0)
        self.assertIn("profile", record["colour"]["icc_profile"])
        self.assertEqual([c for _, c, _ in warned(record)], ["limit_reached"])
        # a corrupt stream keeps what decoded before the damage
        compressed = zlib.compress(profile)
        damaged = compressed[:len(compressed) // 2] + b"\xff" * 64
        status, record = record_of(Image(before=[(b"iCCP", b"P\0\0" + damaged)]).data)
        self.assertEqual([c for _, c, _ in warned(record)], ["corrupt_data"])
        # and a profile that is none says why
        _, record = record_of(iccp_image(b"not a profile" * 20))
        self.assertEqual(record["colour"]["icc_profile"]["profile_error"],
                         "no ICC profile signature (acsp)")
        self.assertEqual([c for _, c, _ in warned(record)], ["malformed"])

    def test_the_details_show_the_profile(self):
        with open("/usr/share/color/icc/colord/AdobeRGB1998.icc", "rb") as f:
            _, details = details_of(iccp_image(f.read()))
        self.assertRegex(details, view_line("Profile Class : display (mntr)"))
        self.assertRegex(details, view_line("Profile Primaries : Adobe RGB (1998)"))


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
            # one sequence right after another; a valid one, then a byte of none;
            # a continuation byte alone
            (b"tEXt", b"Title", b"\xc3\xa9\xc3\xa9", "Ã©Ã©", "éé", "Title", None),
            (b"tEXt", b"Title", girl + b"\xe9", (girl + b"\xe9").decode("latin-1"), None,
             "Title", None),
            (b"tEXt", b"Title", b"a\xa9", "a©", None, "Title", None),
            (b"tEXt", b"Caf\xc3\xa9\xa9", b"x", "x", None, "CafÃ©©", None),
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


class CutTexts(unittest.TestCase):
    """--cut-texts: an image whose texts pass --text-limit keeps its record, the
    text at the limit cut at a UTF-8 boundary and flagged; without it the image
    fails as it always has."""

    compressed = None

    def bomb(self, inflated=100 << 20):
        # about 100 KB on disk, 100 MiB once inflated
        if CutTexts.compressed is None:
            CutTexts.compressed = zlib.compress(b"A" * inflated, 9)
        return Image(before=[(b"tEXt", b"Title\0Harbour"),
                             (b"zTXt", b"Bomb\0\0" + CutTexts.compressed),
                             (b"tEXt", b"After\0the bomb")])

    def test_the_default_still_fails_the_image(self):
        status, record = record_of(self.bomb().data, ["--text-limit", "1M"])
        self.assertEqual((status, record["complete"], record["error_code"]),
                         (1, False, "text_limit"))
        self.assertEqual(record["items"], [])

    def test_a_bomb_is_cut_at_the_limit(self):
        image = self.bomb()
        for limit in (1 << 20, 4 << 20):
            status, record = record_of(image.data, ["--text-limit", str(limit), "--cut-texts"])
            self.assertEqual((status, record["complete"]), (0, True), limit)
            title, bomb = record["items"]
            self.assertEqual(title["value"], "Harbour")
            self.assertTrue(bomb["cut"])
            self.assertEqual(set(bomb["value"]), {"A"})
            self.assertLessEqual(len(bomb["value"]), limit)
            self.assertGreater(len(bomb["value"]), limit - 64 * 1024)
            self.assertEqual(warned(record)[0], ("zTXt", "text_cut", image.offset_of(b"zTXt")))
            # the text after it is left out, and says so
            self.assertIn(("tEXt", "limit_reached", image.offset_of(b"tEXt", 1)), warned(record))

    def test_the_iccp_bomb_and_a_batch(self):
        hostile = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                               "hostile", "iccp-bomb.png")
        single = run(["--json", "--text-limit", "1M", "--cut-texts", hostile])
        self.assertEqual(single.returncode, 0)
        record = json.loads(single.stdout)
        self.assertTrue(record["complete"])
        path = write("bomb.png", self.bomb().data)
        names = [hostile, path, path]
        batch = run(["--json", "--batch", "--jobs", "3", "--text-limit", "1M", "--cut-texts"]
                    + names)
        singles = b"".join(run(["--json", "--text-limit", "1M", "--cut-texts", n]).stdout
                           for n in names)
        self.assertEqual(batch.stdout, singles)
        self.assertEqual(batch.returncode, 0)
        # the corpus mode's own default limit (64 MiB) cuts too
        default = lines_of(run(["--json", "--batch", "--cut-texts", path]).stdout)[0]
        self.assertTrue(default["complete"])
        self.assertTrue(default["items"][1]["cut"])

    def test_texts_are_cut_at_a_character(self):
        girl = "少女" * 2000  # 12,000 bytes of UTF-8
        for kind in (b"tEXt", b"iTXt", b"zTXt"):
            if kind == b"tEXt":
                body = b"Title\0" + girl.encode()
            elif kind == b"iTXt":
                body = b"Title\0\0\0\0\0" + girl.encode()
            else:
                body = b"Title\0\0" + zlib.compress(girl.encode())
            image = Image(before=[(kind, body)])
            for limit in range(3001, 9000, 997):
                status, record = record_of(image.data,
                                           ["--text-limit", str(limit), "--cut-texts"])
                self.assertEqual(status, 0, (kind, limit))
                item = record["items"][0]
                text = item.get("value_utf8", item["value"])
                self.assertTrue(girl.startswith(text) and text, (kind, limit, text[-3:]))
                self.assertTrue(item["cut"], (kind, limit))
                self.assertIn("text_cut", [c for _, c, _ in warned(record)])

    def test_the_written_record_stays_within_the_limit(self):
        # Latin-1 text takes twice its bytes once written: the limit on written
        # text cuts it, where the stored text fits
        image = Image(before=[(b"tEXt", b"Title\0" + b"\xe9" * 6000)])
        status, record = record_of(image.data, ["--text-limit", "8000", "--cut-texts"])
        self.assertEqual(status, 0)
        item = record["items"][0]
        self.assertTrue(item["cut"])
        written = len(json.dumps(item["key"], ensure_ascii=False).encode()) + len(
            json.dumps(item["value"], ensure_ascii=False).encode())
        self.assertLessEqual(written + len(',"cut":true'), 8000)
        self.assertEqual(warned(record), [("tEXt", "text_cut", image.offset_of(b"tEXt"))])
        status, record = record_of(image.data, ["--text-limit", "8000"])
        self.assertEqual((status, record["error_code"]), (1, "text_limit"))

    def test_nothing_changes_within_the_limit(self):
        image = Image(before=[(b"tEXt", GOOD[b"tEXt"]), (b"zTXt", GOOD[b"zTXt"])])
        path = write("within.png", image.data)
        plain = run(["--json", path]).stdout
        cut = run(["--json", "--cut-texts", "--text-limit", "1M", path]).stdout
        self.assertEqual(plain, cut)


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
