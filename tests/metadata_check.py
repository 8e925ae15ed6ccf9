#!/usr/bin/python3
"""The JSON record's metadata fields against independent writers and readers.

Usage: metadata_check.py TAVELIN FIXTURE_DIR CASE
CASE is one of the test classes below. Images come from Pillow (exif= writes an
eXIf chunk, pnginfo text), from exiftool (which writes EXIF and XMP into a PNG),
and from the hand-built images of FIXTURE_DIR (make_fixtures.py); the EXIF
values are compared with what `exiftool -j -n` reads from the same files, the XMP
properties with what `exiftool -j -G1 -struct` reads."""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from png_chunks import chunk, read_chunks  # noqa: E402

TAVELIN = FIXTURES = SCRATCH = None

# The EXIF standard's orientation values by the names libexif renders them with.
ORIENTATIONS = {"Top-left": 1, "Top-right": 2, "Bottom-right": 3, "Bottom-left": 4,
                "Left-top": 5, "Right-top": 6, "Right-bottom": 7, "Left-bottom": 8}

# The chunk types whose fields only the JSON record carries.
METADATA_TYPES = {b"cICP", b"sRGB", b"gAMA", b"iCCP", b"cHRM", b"mDCV", b"cLLI", b"acTL",
                  b"fcTL", b"pHYs", b"caBX", b"eXIf"}


def chunks_of(data):
    """(type, data) of every chunk after the signature."""
    return [(kind, body) for kind, body, _ in read_chunks(data)]


def rebuilt(data, keep):
    """The datastream with only the chunks for which keep(type) holds."""
    return data[:8] + b"".join(chunk(kind, body) for kind, body in chunks_of(data)
                               if keep(kind))


def run(args, cwd=None):
    return subprocess.run([TAVELIN] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          cwd=cwd, check=False)


def record_of(path):
    result = run(["--json", path])
    lines = result.stdout.decode("utf-8").split("\n")
    assert lines[-1] == "" and len(lines) == 2, result.stdout
    return result.returncode, json.loads(lines[0])


def exiftool(path):
    out = subprocess.run(["exiftool", "-j", "-n", "-EXIF:all", path], stdout=subprocess.PIPE,
                         check=True).stdout
    return json.loads(out)[0]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(name, data):
    path = os.path.join(SCRATCH, name)
    with open(path, "wb") as out:
        out.write(data)
    return path


def pillow_image(name, exif=None, texts=()):
    from PIL import Image, PngImagePlugin
    image = Image.new("RGB", (8, 6), (10, 120, 30))
    info = PngImagePlugin.PngInfo()
    for key, value in texts:
        info.add_text(key, value)
    path = os.path.join(SCRATCH, name)
    if exif is None:
        image.save(path, pnginfo=info)
    else:
        image.save(path, exif=exif, pnginfo=info)
    return path


def pillow_exif():
    from PIL import Image
    exif = Image.Exif()
    exif[0x010F] = "Example Optics"
    exif[0x0110] = "EO-1 Mark II"
    exif[0x0112] = 6
    exif[0x8769] = {0x9003: "2026:12:22 09:30:05"}
    exif[0x8825] = {1: "N", 2: (48.0, 51.0, 29.5), 3: "E", 4: (2.0, 17.0, 40.25)}
    return exif


def exiftool_image(name):
    path = pillow_image(name, texts=[("Comment", "written by Pillow first")])
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-Make=Example Optics",
                    "-Model=Field 3", "-DateTimeOriginal=2025:06:01 18:45:00",
                    "-Orientation#=8", "-GPSLatitude=12.3456", "-GPSLatitudeRef=S",
                    "-XMP-dc:Title=Harbour at dusk", path], check=True)
    return path


def exif_photos():
    """Photo-like images from three writers: Pillow (big-endian EXIF before the
    image data), exiftool, and the hand-built little-endian block after it."""
    return [pillow_image("pillow.png", pillow_exif(), [("Title", "Leaf"),
                                                       ("Author", "Example Optics")]),
            exiftool_image("exiftool.png"),
            os.path.join(FIXTURES, "exif-after.png")]


def degrees(rendered):
    """libexif's "d, m, s" rendering of a GPS coordinate, in degrees."""
    d, m, s = (float(part) for part in rendered.split(","))
    return d + m / 60 + s / 3600


# Tag by tag: how libexif's rendering compares with exiftool's -n value.
EXIF_TABLE = [
    ("Make", lambda value: value),
    ("Model", lambda value: value),
    ("DateTimeOriginal", lambda value: value),
    ("Orientation", lambda value: ORIENTATIONS[value]),
    ("GPSLatitudeRef", lambda value: value),
    ("GPSLatitude", degrees),
]


class ExifAgainstExiftool(unittest.TestCase):
    def test_common_tags_match_exiftool(self):
        for path in exif_photos():
            status, record = record_of(path)
            self.assertEqual(status, 0, path)
            reference = exiftool(path)
            tags = {tag["tag"]: tag["value"] for tag in record["exif"]["tags"]}
            for name, convert in EXIF_TABLE:
                self.assertIn(name, reference, "exiftool reads no %s in %s" % (name, path))
                self.assertIn(name, tags, "%s: no %s" % (path, name))
                got = convert(tags[name])
                if isinstance(got, float):
                    self.assertAlmostEqual(got, reference[name], places=4, msg=path)
                else:
                    self.assertEqual(got, reference[name], "%s: %s" % (path, name))

    def test_block_place_and_size_are_the_chunks(self):
        for path in exif_photos():
            found = chunks_of(read(path))
            kinds = [kind for kind, _ in found]
            block = found[kinds.index(b"eXIf")][1]
            _, record = record_of(path)
            self.assertEqual(record["exif"]["size"], len(block), path)
            self.assertEqual(record["exif"]["after_image"],
                             kinds.index(b"eXIf") > kinds.index(b"IDAT"), path)
            self.assertNotIn("error", record["exif"], path)
            ifds = [tag["ifd"] for tag in record["exif"]["tags"]]
            self.assertEqual(ifds, sorted(ifds, key=["0", "EXIF", "GPS"].index), path)

    def test_xmp_written_by_exiftool_is_an_itxt_item(self):
        _, record = record_of(exiftool_image("xmp.png"))
        xmp = [item for item in record["items"] if item["key"] == "XML:com.adobe.xmp"]
        self.assertEqual([item["chunk"] for item in xmp], ["iTXt"])
        self.assertIn("Harbour at dusk", xmp[0]["value"])
        self.assertIn({"chunk": "tEXt", "after_image": False, "key": "Comment",
                       "value": "written by Pillow first"}, record["items"])


# Every EXIF type, written by exiftool in both byte orders: (exiftool argument).
TYPED_TAGS = [
    "-Make=Example Optics", "-Orientation#=8", "-ExposureTime=2.5", "-FNumber=0.8",
    "-ShutterSpeedValue=1/8", "-ExposureCompensation#=-0.333333333333333",
    "-FocalLength=4.25", "-ISO=200", "-StandardOutputSensitivity#=70000", "-ExifImageHeight#=3000",
    "-ExifVersion=0231", "-FlashpixVersion=0100", "-ComponentsConfiguration#=1 2 3 0",
    "-SceneType#=1", "-GPSVersionID#=2 2 0 0", "-GPSAltitudeRef#=1", "-GPSAltitude=12.75",
    "-GPSLatitude=48.858222", "-GPSLatitudeRef=N", "-GPSLongitude=2.2945",
    "-GPSLongitudeRef=E", "-DateTimeOriginal=2026:12:22 09:30:05", "-MaxApertureValue=1.4",
    "-YCbCrSubSampling#=2 1",
]

# libexif's name of a tag where exiftool's differs.
EXIFTOOL_NAMES = {"ISOSpeedRatings": "ISO", "PixelXDimension": "ExifImageWidth",
                  "PixelYDimension": "ExifImageHeight", "DateTime": "ModifyDate",
                  "DateTimeDigitized": "CreateDate",
                  "ExposureBiasValue": "ExposureCompensation",
                  "InteroperabilityIndex": "InteropIndex",
                  "InteroperabilityVersion": "InteropVersion"}
GPS_COORDINATES = {"GPSLatitude", "GPSLongitude", "GPSDestLatitude", "GPSDestLongitude"}
# exiftool -n still converts the APEX values to seconds and f-numbers.
APEX = {"ShutterSpeedValue": lambda v: 2 ** -v if abs(v) < 100 else 0,
        "ApertureValue": lambda v: 2 ** (v / 2), "MaxApertureValue": lambda v: 2 ** (v / 2)}


def typed_exif_image(name, byte_order, user_comment):
    path = pillow_image(name)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-ExifByteOrder=" + byte_order,
                    "-UserComment=" + user_comment] + TYPED_TAGS + [path], check=True)
    return path


def stored_value(tag):
    """The record's stored value as exiftool -n gives it."""
    if tag["tag"] == "GPSVersionID":  # dotted, as exiftool prints it without -n
        return tag["text"].replace(".", " ")
    if "text" in tag:
        return tag["text"]
    if "numbers" in tag or "rationals" in tag:
        values = tag.get("numbers") or [r["decimal"] for r in tag["rationals"]]
        if tag["tag"] in GPS_COORDINATES and len(values) == 3:
            return values[0] + values[1] / 60 + values[2] / 3600
        if tag["tag"] in APEX and len(values) == 1:
            return APEX[tag["tag"]](values[0])
        return values[0] if len(values) == 1 else " ".join("%g" % v for v in values)
    data = bytes.fromhex(tag["hex"])
    return data[0] if len(data) == 1 else " ".join(str(b) for b in data)


def same_value(ours, theirs):
    if isinstance(ours, (int, float)) and isinstance(theirs, (int, float)):
        return ours == theirs or abs(ours - theirs) <= 1e-9 * max(abs(ours), abs(theirs))
    return str(ours) == str(theirs)


class ExifValuesAgainstExiftool(unittest.TestCase):
    """Each tag's stored value (type, count, and the value itself) equals what
    exiftool -j -n reads, for every EXIF type, in both byte orders, UserComment in
    ASCII and in UCS-2."""

    def test_every_type_in_both_byte_orders(self):
        cases = [("big.png", "MM", "Ωmega at dusk"), ("little.png", "II", "Ωmega at dusk"),
                 ("ascii.png", "II", "plain words")]
        for name, order, comment in cases:
            path = typed_exif_image(name, order, comment)
            _, record = record_of(path)
            reference = exiftool(path)
            tags = [tag for tag in record["exif"]["tags"] if tag["ifd"] != "1"]
            types = {tag["type"] for tag in tags}
            self.assertLessEqual({"BYTE", "ASCII", "SHORT", "LONG", "RATIONAL", "SRATIONAL",
                                  "UNDEFINED"}, types, name)
            compared = set()
            for tag in tags:
                theirs = EXIFTOOL_NAMES.get(tag["tag"], tag["tag"])
                if theirs not in reference or tag["tag"] == "ExifIfdPointer":
                    continue
                self.assertTrue(same_value(stored_value(tag), reference[theirs]),
                                "%s %s: %r, exiftool %r" % (name, tag["tag"], tag,
                                                            reference[theirs]))
                compared.add(tag["tag"])
            self.assertLessEqual({"ExposureTime", "FNumber", "ShutterSpeedValue",
                                  "ExposureBiasValue", "FocalLength", "ISOSpeedRatings",
                                  "StandardOutputSensitivity", "ExifVersion", "ComponentsConfiguration",
                                  "SceneType", "GPSVersionID", "GPSAltitude", "GPSLatitude",
                                  "UserComment", "MaxApertureValue", "YCbCrSubSampling"},
                                 compared, name)
            comment_tag = next(t for t in tags if t["tag"] == "UserComment")
            self.assertEqual(comment_tag["text"], comment, name)
            self.assertEqual(comment_tag["charset"], "ASCII" if comment.isascii() else "UNICODE")
            exposure = next(t for t in tags if t["tag"] == "ExposureTime")
            self.assertEqual(exposure["rationals"],
                             [{"numerator": 5, "denominator": 2, "decimal": 2.5}], name)


def raw_profile(kind, payload):
    """A text as ImageMagick writes raw profiles: type, length, hex digits in lines."""
    digits = payload.hex()
    lines = "\n".join(digits[i:i + 72] for i in range(0, len(digits), 72))
    return ("\n%s\n%8d\n%s\n" % (kind, len(payload), lines)).encode()


class RawExifProfiles(unittest.TestCase):
    """An EXIF block in a raw profile text chunk is decoded as the same block in an
    eXIf chunk, says where it came from, and leaves the item as it is."""

    def test_profiles_decode_as_the_exif_chunk(self):
        import zlib
        source = typed_exif_image("profiled.png", "II", "from a profile")
        data = read(source)
        tiff = next(body for kind, body, _ in read_chunks(data) if kind == b"eXIf")
        without_exif = rebuilt(data, lambda kind: kind != b"eXIf")
        _, reference = record_of(source)
        at = without_exif.index(b"IDAT") - 4
        for key, kind, payload in [(b"Raw profile type exif", b"zTXt", b"Exif\0\0" + tiff),
                                   (b"Raw profile type APP1", b"tEXt", b"Exif\0\0" + tiff),
                                   (b"Raw profile type exif", b"tEXt", tiff)]:
            text = raw_profile("exif", payload)
            body = key + b"\0" + (b"\0" + zlib.compress(text) if kind == b"zTXt" else text)
            path = write("profile.png", without_exif[:at] + chunk(kind, body) +
                         without_exif[at:])
            status, record = record_of(path)
            self.assertEqual(status, 0)
            exif = record["exif"]
            self.assertEqual(exif["source"], {"chunk": kind.decode(), "key": key.decode()})
            self.assertEqual(exif["tags"], reference["exif"]["tags"], key)
            self.assertEqual(exif["size"], len(tiff))
            self.assertIn(key.decode(), [item["key"] for item in record["items"]])

    def test_damaged_profiles_are_left_with_a_warning(self):
        for text in [b"\nexif\n   zz\n00", b"\nexif\n      40\n4578696600zz" + b"0" * 70,
                     b"no header at all"]:
            body = b"Raw profile type exif\0" + text
            path = write("bad-profile.png", rebuilt(read(pillow_image("plain.png")),
                                                    lambda kind: True)[:-12] +
                         chunk(b"tEXt", body) + chunk(b"IEND", b""))
            status, record = record_of(path)
            self.assertEqual(status, 0)
            self.assertNotIn("exif", record)
            self.assertTrue(any(w.startswith("tEXt: Raw profile type exif")
                                for w in record.get("warnings", [])), record)
# exiftool's XMP groups by the prefixes the record gives their namespaces.
XMP_GROUPS = {"dc": "dc", "xmp": "xmp", "photoshop": "photoshop", "Iptc4xmpExt": "iptcExt",
              "Iptc4xmpCore": "iptcCore", "xmpRights": "xmpRights"}
DIGITAL_SOURCE = "http://cv.iptc.org/newscodes/digitalsourcetype/"

# What exiftool writes into each image: a title in two languages, a list of two
# creators, the creator tool, the digital source type, a credit line and a
# struct; then all of them in one packet.
XMP_CASES = [
    ("title", ["-XMP-dc:Title=Harbour at dusk", "-XMP-dc:Title-de=Hafen in der D\u00e4mmerung"]),
    ("creators", ["-XMP-dc:Creator=Ann Example", "-XMP-dc:Creator+=Bo Example"]),
    ("creator-tool", ["-XMP-xmp:CreatorTool=Field Editor 2.1"]),
    ("digital-source", ["-XMP-iptcExt:DigitalSourceType=" + DIGITAL_SOURCE +
                        "trainedAlgorithmicMedia"]),
    ("credit", ["-XMP-photoshop:Credit=Example Agency"]),
    ("location", ["-XMP-iptcExt:LocationCreated={City=Lyon,CountryName=France,"
                  "Sublocation=Quai des Celestins,WorldRegion=Europe}"]),
]
XMP_CASES.append(("everything", [arg for _, args in XMP_CASES for arg in args]))


def exiftool_names(node):
    """A node's value as `exiftool -j -struct` gives it: texts as strings, arrays as
    lists, structs as objects keyed by the fields' names with a capital first
    letter."""
    kind = node["type"]
    if kind in ("text", "uri"):
        return node["value"]
    if kind == "struct":
        return {f["name"][0].upper() + f["name"][1:]: exiftool_names(f)
                for f in node["fields"]}
    return [exiftool_names(item) for item in node["items"]]


def as_exiftool_tags(packet):
    """The packet's top-level properties as exiftool's -G1 tags; a language
    alternative gives its x-default text to the tag and each other to TAG-lang."""
    tags = {}
    for prop in packet["properties"]:
        tag = "XMP-%s:%s%s" % (XMP_GROUPS[prop["prefix"]], prop["name"][0].upper(),
                               prop["name"][1:])
        if prop["type"] == "alt" and all("lang" in item for item in prop["items"]):
            for item in prop["items"]:
                suffix = "" if item["lang"] == "x-default" else "-" + item["lang"]
                tags[tag + suffix] = exiftool_names(item)
        else:
            tags[tag] = exiftool_names(prop)
    return tags


class XmpAgainstExiftool(unittest.TestCase):
    """Images whose XMP exiftool writes: every property of the record's packet
    against what `exiftool -j -G1 -struct` reads from the same file, both ways."""

    def written(self, name, arguments):
        path = pillow_image(name + ".png")
        subprocess.run(["exiftool", "-q", "-overwrite_original"] + arguments + [path],
                       check=True)
        read = subprocess.run(["exiftool", "-j", "-G1", "-struct", "-XMP:all", path],
                              stdout=subprocess.PIPE, check=True).stdout
        # The toolkit's name is an attribute of x:xmpmeta, outside the RDF: the
        # packet's xmp_toolkit, not a property.
        tags = {tag: value for tag, value in json.loads(read.decode("utf-8"))[0].items()
                if tag.startswith("XMP-")}
        toolkit = tags.pop("XMP-x:XMPToolkit")
        self.assertEqual([tag for tag in tags if tag.startswith("XMP-x:")], [])
        status, record = record_of(path)
        self.assertEqual(status, 0)
        self.assertNotIn("warnings", record)
        self.assertEqual(len(record["xmp"]), 1)
        self.assertEqual(record["xmp"][0]["xmp_toolkit"], toolkit)
        return tags, record["xmp"][0]

    def test_every_property_matches_exiftool(self):
        for name, arguments in XMP_CASES:
            with self.subTest(name):
                tags, packet = self.written(name, arguments)
                self.assertTrue(tags)
                self.assertEqual(as_exiftool_tags(packet), tags)
                self.assertEqual(packet["chunk"], "iTXt")
                self.assertEqual(packet["key"], "XML:com.adobe.xmp")
                self.assertFalse(packet["after_image"])

    def test_flat_fields_are_exiftools_values(self):
        tags, packet = self.written("flat", XMP_CASES[-1][1])
        self.assertEqual(packet["title"], tags["XMP-dc:Title"])
        self.assertEqual(packet["creators"], tags["XMP-dc:Creator"])
        self.assertEqual(packet["creator_tool"], tags["XMP-xmp:CreatorTool"])
        self.assertEqual(packet["digital_source_type"], tags["XMP-iptcExt:DigitalSourceType"])
        self.assertEqual(packet["digital_source_type_code"], "trainedAlgorithmicMedia")
        for absent in ("description", "rights", "rating", "create_date", "modify_date"):
            self.assertNotIn(absent, packet)

    def test_namespaces_have_their_known_prefixes(self):
        _, packet = self.written("prefixes", XMP_CASES[-1][1])
        known = {"http://purl.org/dc/elements/1.1/": "dc",
                 "http://ns.adobe.com/xap/1.0/": "xmp",
                 "http://ns.adobe.com/photoshop/1.0/": "photoshop",
                 "http://iptc.org/std/Iptc4xmpExt/2008-02-29/": "Iptc4xmpExt"}
        seen = {(p["ns"], p["prefix"]) for p in packet["properties"]}
        self.assertEqual(seen, set(known.items()))


def damaged_blocks():
    """EXIF blocks no reader can take whole, each with the reason."""
    valid = dict(chunks_of(read(pillow_image("whole.png", pillow_exif()))))
    block = valid[b"eXIf"]
    noise = random.Random(15)
    return [
        ("empty", b""),
        ("unknown byte order", b"XX\0*\0\0\0\x08" + b"\0" * 16),
        ("IFD beyond the block", b"MM\0*\x7f\xff\xff\xf0" + b"\0" * 16),
        ("cut in the IFD", block[:20]),
        ("cut before the values", block[:len(block) // 2]),
        ("noise", bytes(noise.randrange(256) for _ in range(300))),
        ("entry count beyond the block", b"II*\0\x08\0\0\0\xff\xff" + b"\x0f\x01" * 8),
    ]


def pillow_animation(name):
    from PIL import Image
    frames = [Image.new("L", (16, 16), value) for value in (0, 128, 255, 64)]
    path = os.path.join(SCRATCH, name)
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=100, loop=2)
    return path


def pillow_photo(name):
    from PIL import Image
    path = os.path.join(SCRATCH, name)
    Image.new("RGB", (64, 48), (10, 120, 30)).save(path, dpi=(300, 300))
    return path


def field(record, *keys):
    for key in keys:
        record = record[key]
    return record


# exiftool's PNG tags and where the record has them, with how they compare.
PNG_TABLE = [
    ("SRGBRendering", ("colour", "srgb", "intent"), lambda v: v),
    ("Gamma", ("colour", "gamma", "value"), lambda v: round(1 / v, 4)),
    ("WhitePointX", ("colour", "chromaticities", "white"), lambda v: v[0]),
    ("WhitePointY", ("colour", "chromaticities", "white"), lambda v: v[1]),
    ("RedX", ("colour", "chromaticities", "red"), lambda v: v[0]),
    ("BlueY", ("colour", "chromaticities", "blue"), lambda v: v[1]),
    ("ProfileName", ("colour", "icc_profile", "name"), lambda v: v),
    ("ColorPrimaries", ("colour", "cicp", "colour_primaries"), lambda v: v),
    ("TransferCharacteristics", ("colour", "cicp", "transfer_function"), lambda v: v),
    ("MatrixCoefficients", ("colour", "cicp", "matrix_coefficients"), lambda v: v),
    ("VideoFullRangeFlag", ("colour", "cicp", "full_range"), lambda v: v),
    ("AnimationFrames", ("animation", "frames"), lambda v: v),
    ("AnimationPlays", ("animation", "plays"), lambda v: v),
    ("PixelsPerUnitX", ("physical", "x_pixels_per_unit"), lambda v: v),
    ("PixelsPerUnitY", ("physical", "y_pixels_per_unit"), lambda v: v),
    ("PixelUnits", ("physical", "unit"), {"unknown": 0, "metre": 1}.get),
]


class ChunksAgainstExiftool(unittest.TestCase):
    def test_png_chunk_fields_match_exiftool(self):
        images = [os.path.join(FIXTURES, name) for name in
                  ("colour.png", "hdr.png", "animated.png", "physical.png")]
        images += [pillow_animation("pillow-animation.png"), pillow_photo("pillow-dpi.png")]
        compared = set()
        for path in images:
            _, record = record_of(path)
            reference = json.loads(subprocess.run(
                ["exiftool", "-j", "-n", "-PNG:all", path], stdout=subprocess.PIPE,
                check=True).stdout)[0]
            for tag, keys, convert in PNG_TABLE:
                if tag in reference:
                    self.assertEqual(convert(field(record, *keys)), reference[tag],
                                     "%s: %s" % (path, tag))
                    compared.add(tag)
        self.assertEqual(compared, {tag for tag, _, _ in PNG_TABLE})

    def test_pillow_animation_counts_its_frames(self):
        _, record = record_of(pillow_animation("frames.png"))
        self.assertEqual(record["animation"], {"after_image": False, "frames": 4, "plays": 2,
                                               "frame_controls": 4})


class DamagedExif(unittest.TestCase):
    def test_damaged_blocks_never_fail_the_report(self):
        for reason, block in damaged_blocks():
            data = read(os.path.join(FIXTURES, "physical.png"))
            at = data.index(b"IDAT") - 4
            data = data[:at] + chunk(b"eXIf", block) + chunk(b"tEXt", b"After\0kept") \
                + data[at:]
            path = write("damaged-%s.png" % reason.replace(" ", "-"), data)
            status, record = record_of(path)
            self.assertEqual(status, 0, reason)
            self.assertTrue(record["complete"], reason)
            exif = record["exif"]
            self.assertEqual(exif["size"], len(block), reason)
            # Either some tags or the reason there are none, never both missing.
            self.assertNotEqual("error" in exif, len(exif["tags"]) > 0, reason)
            self.assertIn({"chunk": "tEXt", "after_image": False, "key": "After",
                           "value": "kept"}, record["items"], reason)
            self.assertEqual(record["physical"]["x_pixels_per_unit"], 2835, reason)

    def test_the_damaged_fixture_names_libexifs_reason(self):
        status, record = record_of(os.path.join(FIXTURES, "exif-damaged.png"))
        self.assertEqual(status, 0)
        self.assertEqual(record["exif"]["tags"], [])
        self.assertTrue(record["exif"]["error"])


# What each hand-built image warns about, by chunk type; an image not named here
# has no warning at all.
EXPECTED_WARNINGS = {
    "out-of-range.png": ["cICP", "cICP", "sRGB", "cLLI", "pHYs"],
    "chunk-rules.png": ["gAMA", "pHYs", "cICP", "cHRM"],  # cICP: its CRC
    "exif-damaged.png": [],
    "colour.png": ["iCCP"],  # "profile" * 40 is no ICC profile
}


class ChunkRules(unittest.TestCase):
    def fixtures(self):
        return sorted(name for name in os.listdir(FIXTURES) if name.endswith(".png"))

    def test_warnings_name_the_chunks_that_break_a_rule(self):
        for name in self.fixtures():
            status, record = record_of(os.path.join(FIXTURES, name))
            self.assertEqual(status, 0, name)
            types = [warning[:4] for warning in record.get("warnings", [])]
            self.assertEqual(types, EXPECTED_WARNINGS.get(name, []), name)
            self.assertEqual([detail["chunk"] for detail in record.get("warning_details", [])],
                             types, name)
            for warning in record.get("warnings", []):
                self.assertTrue(warning[4:6] == ": " and len(warning) > 6, warning)

    def test_out_of_range_values_are_reported_as_they_stand(self):
        _, record = record_of(os.path.join(FIXTURES, "out-of-range.png"))
        self.assertEqual(record["colour"]["cicp"]["matrix_coefficients"], 5)
        self.assertEqual(record["colour"]["cicp"]["full_range"], 2)
        self.assertEqual(record["colour"]["srgb"]["intent"], 9)
        self.assertEqual(record["hdr"]["content_light_level"],
                         {"after_image": False, "max_content": 100, "max_frame_average": 200})
        self.assertEqual(record["physical"]["unit"], "invalid")
        self.assertNotIn("x_dpi", record["physical"])

    def test_first_chunk_counts_and_damaged_ones_are_dropped(self):
        _, record = record_of(os.path.join(FIXTURES, "chunk-rules.png"))
        self.assertEqual(record["physical"]["x_pixels_per_unit"], 1000)
        self.assertEqual(set(record["colour"]), {"chromaticities"})  # no gAMA, no cICP
        self.assertTrue(record["colour"]["chromaticities"]["after_image"])

    def test_values_in_their_units(self):
        _, hdr = record_of(os.path.join(FIXTURES, "hdr.png"))
        display = hdr["hdr"]["mastering_display"]
        self.assertEqual((display["max_luminance"], display["min_luminance"]), (1000, 0.0001))
        self.assertEqual(display["red"], [0.708, 0.292])
        self.assertEqual(hdr["colour"]["cicp"]["transfer_function"], 16)
        _, physical = record_of(os.path.join(FIXTURES, "physical.png"))
        self.assertEqual((physical["physical"]["x_dpi"], physical["physical"]["y_dpi"]),
                         (72.009, 96.012))
        _, animated = record_of(os.path.join(FIXTURES, "animated.png"))
        self.assertEqual(animated["animation"], {"after_image": False, "frames": 3,
                                                 "plays": 0, "frame_controls": 3})
        _, credentials = record_of(os.path.join(FIXTURES, "credentials.png"))
        self.assertEqual(credentials["credentials"],
                         {"after_image": False, "count": 2, "size": 96})

    def test_keys_keep_their_types_across_images(self):
        types = {}

        def walk(prefix, value):
            if isinstance(value, dict):
                for key, inner in value.items():
                    walk(prefix + "." + key, inner)
            elif isinstance(value, list) and prefix.endswith((".tags", ".items")):
                for inner in value:
                    walk(prefix + "[]", inner)
            else:
                kind = "number" if type(value) in (int, float) else type(value).__name__
                self.assertEqual(types.setdefault(prefix, kind), kind, prefix)

        for name in self.fixtures():
            walk("", record_of(os.path.join(FIXTURES, name))[1])
        for path in exif_photos():
            walk("", record_of(path)[1])


class OtherFormatsUnchanged(unittest.TestCase):
    """The four older formats do not see the new chunks: an image reports exactly
    as the same image without them."""

    def test_reports_equal_those_without_the_metadata_chunks(self):
        images = [os.path.join(FIXTURES, n) for n in os.listdir(FIXTURES) if n.endswith(".png")]
        images += exif_photos()
        stripped_dir = os.path.join(SCRATCH, "stripped")
        os.makedirs(stripped_dir, exist_ok=True)
        for path in images:
            name = os.path.basename(path)
            if os.path.dirname(path) != SCRATCH:
                shutil.copy(path, os.path.join(SCRATCH, name))
            data = read(path)
            write(os.path.join("stripped", name),
                  rebuilt(data, lambda kind: kind not in METADATA_TYPES))
            for options in ([], ["--all"], ["--soif"], ["--html"], ["--xrdf"],
                            ["--soif", "--uri", "http://example.org/a.png"]):
                full = run(options + [name], cwd=SCRATCH)
                without = run(options + [name], cwd=stripped_dir)
                self.assertEqual((full.returncode, full.stdout, full.stderr),
                                 (without.returncode, without.stdout, without.stderr),
                                 "%s %s" % (name, options))
            _, record = record_of(os.path.join(stripped_dir, name))
            for field in ("exif", "colour", "hdr", "animation", "physical", "credentials",
                          "warnings"):
                self.assertNotIn(field, record, name)

    def test_batch_with_jobs_equals_single_runs(self):
        images = sorted(os.path.join(FIXTURES, n) for n in os.listdir(FIXTURES)
                        if n.endswith(".png")) + exif_photos()
        images = images * 4
        single = b"".join(run(["--json", path]).stdout for path in images)
        batch = run(["--batch", "--json", "--jobs", "8"] + images)
        self.assertEqual(batch.returncode, 0, batch.stderr)
        self.assertEqual(batch.stdout, single)


def main():
    global TAVELIN, FIXTURES, SCRATCH
    TAVELIN, FIXTURES, case = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory() as scratch:
        SCRATCH = scratch
        program = unittest.main(argv=[sys.argv[0], case], exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
