#!/usr/bin/env python3
"""JSON Lines records read back with Python's own parser and compared with what a
chunk reader of this script's own finds in each image.

Usage: json_records_check.py TAVELIN IMAGE...
The script adds images of its own (Latin-1 and control bytes, iTXt in every
form, invalid UTF-8, text after the image data), runs one batch over all of
them and checks every line: strict UTF-8, one JSON object per image, in order,
with the items, the time, the header, and the colour, HDR, animation, physical
and credentials fields the image carries (the eXIf block by its place and size;
the warnings are left to metadata_check.py), the provenance field by its
presence, for every image with a caBX chunk whatever its CRC, as
credentials_check.py reads the rest; the file's size and time as stat gives
them, and for an incomplete record its error code and what it keeps: the items
read before the failure, exactly for the images made here, as a prefix of the
image's items for the others."""
import datetime
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from png_chunks import chunk, read_chunks  # noqa: E402

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
          "Nov", "Dec"]
COLOUR_TYPES = {0: "Grayscale", 2: "RGB", 3: "Palette", 4: "Grayscale with Alpha",
                6: "RGB with Alpha"}


def image(before=b"", after=b""):
    ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 2, 0, 0, 0))
    idat = chunk(b"IDAT", zlib.compress(b"\0" + b"\0" * 9 + b"\0" + b"\0" * 9))
    return b"\x89PNG\r\n\x1a\n" + ihdr + before + idat + after + chunk(b"IEND", b"")


def itxt(key, text, compressed=False, language=b"", translated=b""):
    text = text.encode() if isinstance(text, str) else text
    body = zlib.compress(text) if compressed else text
    return chunk(b"iTXt", key + b"\0" + bytes([1 if compressed else 0, 0]) + language +
                 b"\0" + translated + b"\0" + body)


def own_images(directory):
    latin = bytes(range(0x20, 0x7f)) + bytes(range(0xa0, 0x100))
    images = {
        "latin1.png": image(chunk(b"tEXt", b"Caf\xe9\0" + latin) +
                            chunk(b"zTXt", b"Z\xfcrich\0\0" + zlib.compress(b"\xb5m & \x7f"))),
        "controls.png": image(chunk(b"tEXt", b"Ctl\0tab\there\nnew \"q\" \\ \x01\x1f end")),
        "itxt.png": image(itxt(b"Title", "Ĉu ĉi tio? 日本 €", False, b"eo", "Titolo".encode()) +
                          itxt(b"Description", "x" * 300 + "€", True, b"en-GB", b"")),
        "bad-utf8.png": image(itxt(b"Bad", b"ok \xff\xfe \xc0\x80 \xed\xa0\x80 \xe2\x82")),
        "after.png": image(chunk(b"tEXt", b"Before\0one"),
                           chunk(b"tEXt", b"After\0two") + itxt(b"AfterI", b"three") +
                           chunk(b"tIME", struct.pack(">HBBBBB", 2026, 12, 22, 9, 5, 7))),
        "dropped.png": image(chunk(b"tEXt", b"BadCrc\0x", True) + chunk(b"tEXt", b"Empty\0") +
                             chunk(b"zTXt", b"Broken\0\0not zlib") + itxt(b"Short", b"")[:-4]),
        "damaged.png": image(chunk(b"tEXt", b"Lost\0x"))[:-30],
        "latin1-itxt-key.png": image(itxt(b"Caf\xe9", "th\u00e9")),
    }
    images.update((name, data) for name, (data, _, _) in partial_images().items())
    paths = []
    for name, data in images.items():
        path = os.path.join(directory, name)
        with open(path, "wb") as out:
            out.write(data)
        paths.append(path)
    return paths


def partial_images():
    """Images whose read fails part way: (bytes, the error code, the number of the
    image's items that the record keeps)."""
    before = chunk(b"tEXt", b"One\0first") + chunk(b"zTXt", b"Two\0\0" + zlib.compress(b"second"))
    after = chunk(b"tEXt", b"Three\0third")
    whole = image(before, after)
    idat_at = whole.index(b"IDAT") - 4
    iend_at = whole.index(b"IEND") - 4
    bad_idat = bytearray(whole)
    bad_idat[whole.index(b"IDAT") + 6] ^= 0xff
    return {
        "cut-before-idat.png": (whole[:idat_at + 6], "truncated", 2),
        "cut-in-idat.png": (whole[:idat_at + 12], "truncated", 2),
        "cut-in-iend.png": (whole[:iend_at + 6], "truncated", 3),
        "bad-idat-crc.png": (bytes(bad_idat), "crc_error", 2),
        "bad-ihdr-crc.png": (whole[:29] + bytes([whole[29] ^ 1]) + whole[30:], "crc_error", 0),
        "not-png.png": (b"GIF89a" + whole[6:], "not_png", 0),
        "empty.png": (b"", "truncated", 0),
    }


def inflated(data):
    try:
        out = zlib.decompressobj()
        text = out.decompress(data)
        return text if out.eof else b""
    except zlib.error:
        return b""


def text_item(kind, data):
    """(key, value, language, translated key) as the PNG standard gives them."""
    key, _, rest = data.partition(b"\0")
    if kind == b"tEXt":
        return key.decode("latin-1"), rest.split(b"\0")[0].decode("latin-1"), None, None
    if kind == b"zTXt":
        value = inflated(rest[1:]) if rest else b""
        return key.decode("latin-1"), value.split(b"\0")[0].decode("latin-1"), None, None
    # The keyword of iTXt is Latin-1 as tEXt's; its other parts are UTF-8.
    parts = rest[2:].split(b"\0", 2) if len(rest) > 2 else []
    if len(parts) < 3:
        return key.decode("latin-1"), "", "", ""
    language, translated, text = parts
    if rest[0] != 0:
        text = inflated(text)
    return (key.decode("latin-1"), text.split(b"\0")[0].decode("utf-8", "replace"),
            language.decode("utf-8", "replace"), translated.decode("utf-8", "replace"))


DEPTHS = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}


def is_sound(data, chunks):
    """Whether a reader by the PNG standard takes the datastream whole."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or not chunks or chunks[0][0] != b"IHDR":
        return False
    kinds = [kind for kind, _, _ in chunks]
    if kinds[-1] != b"IEND" or b"IDAT" not in kinds or kinds.count(b"IHDR") != 1:
        return False
    if len(chunks[0][1]) != 13:
        return False
    width, height, depth, colour, method, filtering, interlace = struct.unpack(
        ">IIBBBBB", chunks[0][1])
    if not (0 < width < 2**31 and 0 < height < 2**31) or depth not in DEPTHS.get(colour, ()):
        return False
    if method or filtering or interlace > 1:
        return False
    first_idat = kinds.index(b"IDAT")
    if colour == 3 and b"PLTE" not in kinds[:first_idat]:
        return False
    idats = [i for i, kind in enumerate(kinds) if kind == b"IDAT"]
    if idats != list(range(first_idat, first_idat + len(idats))):
        return False
    for kind, _, ok in chunks:
        if not all(chr(c).isalpha() for c in kind):
            return False
        if kind[0] < 0x61 and (not ok or kind not in (b"IHDR", b"PLTE", b"IDAT", b"IEND")):
            return False
    return True


# The chunks of the metadata fields: length (None: any) and whether the PNG
# standard allows one only. The first one of the right length counts.
METADATA_CHUNKS = {b"cICP": 4, b"sRGB": 1, b"gAMA": 4, b"iCCP": None, b"cHRM": 32,
                   b"mDCV": 24, b"cLLI": 8, b"acTL": 8, b"pHYs": 9, b"eXIf": None,
                   b"sBIT": None, b"bKGD": None, b"tRNS": None, b"hIST": None,
                   b"oFFs": 9, b"pCAL": None, b"sCAL": None, b"sTER": 1}
# The lengths of sBIT, bKGD and tRNS by colour type; tRNS of a palette: 1 to 256.
BY_COLOUR = {b"sBIT": {0: 1, 2: 3, 3: 3, 4: 2, 6: 4}, b"bKGD": {0: 2, 2: 6, 3: 1, 4: 2, 6: 6},
             b"tRNS": {0: 2, 2: 6}}
CHANNELS = {0: ["grey"], 2: ["red", "green", "blue"], 3: ["red", "green", "blue"],
            4: ["grey", "alpha"], 6: ["red", "green", "blue", "alpha"]}
WIDE_CHANNELS = {0: ["grey"], 2: ["red", "green", "blue"], 4: ["grey"],
                 6: ["red", "green", "blue"]}
INTENTS = ["perceptual", "relative colorimetric", "saturation", "absolute colorimetric"]


def points(values, scale, names):
    return {name: [values[2 * i] / scale, values[2 * i + 1] / scale]
            for i, name in enumerate(names)}


def iccp_field(body):
    name, nul, rest = body[:81].partition(b"\0")
    if not nul or not 1 <= len(name) <= 79 or len(body) < len(name) + 3:
        return None
    return {"name": name.decode("latin-1"), "compression_method": rest[0],
            "compressed_size": len(body) - len(name) - 2}


def fields_text(body, at):
    """The NUL-ended text at at, and where the next one starts."""
    end = body.find(b"\0", at)
    end = len(body) if end < 0 else end
    return body[at:end].decode("latin-1"), end + 1


def colour_dependent(kind, body, colour):
    """sBIT, bKGD and tRNS by the colour type, or None when it allows none such."""
    if kind == b"tRNS" and colour == 3:
        return {"palette_alphas": len(body)} if 1 <= len(body) <= 256 else None
    if BY_COLOUR[kind].get(colour) != len(body):
        return None
    if kind == b"bKGD" and colour == 3:
        return {"palette_index": body[0]}
    if kind == b"sBIT":
        return dict(zip(CHANNELS[colour], body))
    return dict(zip(WIDE_CHANNELS[colour], struct.unpack(">%dH" % (len(body) // 2), body)))


def decoded(kind, body):
    """The field of one metadata chunk as the PNG standard reads it, or None."""
    if kind == b"hIST":
        return {"entries": len(body) // 2} if body and len(body) % 2 == 0 else None
    if kind == b"oFFs":
        x, y, unit = struct.unpack(">iiB", body)
        return {"x": x, "y": y, "unit": ["pixel", "micrometre"][unit] if unit < 2 else "invalid"}
    if kind == b"sTER":
        return {"mode": body[0], "mode_name": ["cross-fuse", "diverging-fuse"][body[0]]
                if body[0] < 2 else "unknown"}
    if kind == b"sCAL":
        if len(body) < 4 or b"\0" not in body[1:]:
            return None
        width, at = fields_text(body, 1)
        height, _ = fields_text(body, at)
        return {"unit": {1: "metre", 2: "radian"}.get(body[0], "invalid"), "width": width,
                "height": height}
    if kind == b"pCAL":
        name, nul, rest = body[:80].partition(b"\0")
        if not nul or not name or len(body) < len(name) + 11:
            return None
        x0, x1, equation, count = struct.unpack(">iiBB", body[len(name) + 1:len(name) + 11])
        unit, at = fields_text(body, len(name) + 11)
        parameters = []
        while at < len(body) and len(parameters) < min(count, 4):
            parameter, at = fields_text(body, at)
            parameters.append(parameter)
        names = ["linear", "exponential", "arbitrary-base exponential", "hyperbolic"]
        return {"name": name.decode("latin-1"), "x0": x0, "x1": x1, "equation": equation,
                "equation_name": names[equation] if equation < 4 else "unknown", "unit": unit,
                "parameter_count": count, "parameters": parameters}
    if kind == b"cICP":
        return dict(zip(["colour_primaries", "transfer_function", "matrix_coefficients",
                         "full_range"], body))
    if kind == b"sRGB":
        return {"intent": body[0],
                "intent_name": INTENTS[body[0]] if body[0] < 4 else "unknown"}
    if kind == b"gAMA":
        return {"value": struct.unpack(">I", body)[0] / 100000}
    if kind == b"cHRM":
        return points(struct.unpack(">8I", body), 100000, ["white", "red", "green", "blue"])
    if kind == b"iCCP":
        return iccp_field(body)
    if kind == b"mDCV":
        values = struct.unpack(">8H2I", body)
        field = points(values, 50000, ["red", "green", "blue", "white"])
        field.update(max_luminance=values[8] / 10000, min_luminance=values[9] / 10000)
        return field
    if kind == b"cLLI":
        high, average = struct.unpack(">2I", body)
        return {"max_content": high / 10000, "max_frame_average": average / 10000}
    if kind == b"acTL":
        frames, plays = struct.unpack(">2I", body)
        return {"frames": frames, "plays": plays}
    if kind == b"pHYs":
        x, y, unit = struct.unpack(">IIB", body)
        field = {"x_pixels_per_unit": x, "y_pixels_per_unit": y,
                 "unit": ["unknown", "metre"][unit] if unit < 2 else "invalid"}
        if unit == 1:
            field.update(x_dpi=x * 254 / 10000, y_dpi=y * 254 / 10000)
        return field
    return {"size": len(body)}  # eXIf: the tags are compared with exiftool's


def metadata_fields(chunks):
    """The record's metadata fields for the CRC-checked chunks, in record order."""
    found, after, frame_controls, credentials = {}, False, 0, None
    stores = 0
    colour = chunks[0][1][9] if chunks and chunks[0][0] == b"IHDR" else None
    palettes, gif = [], {}
    for kind, body, ok in chunks:
        if kind == b"IDAT":
            after = True
        stores += kind == b"caBX"
        if not ok:
            continue
        if kind == b"fcTL" and len(body) == 26:
            frame_controls += 1
        if kind == b"caBX":
            if credentials is None:
                credentials = {"after_image": after, "count": 0, "size": 0}
            credentials["count"] += 1
            credentials["size"] += len(body)
        if kind == b"sPLT":
            name, nul, rest = body[:80].partition(b"\0")
            size = 6 if rest[:1] == b"\x08" else 10
            if (nul and name and rest[:1] in (b"\x08", b"\x10") and
                    (len(body) - len(name) - 2) % size == 0 and len(palettes) < 8):
                palettes.append({"after_image": after, "name": name.decode("latin-1"),
                                 "depth": rest[0], "entries": (len(body) - len(name) - 2) // size})
            continue
        if kind == b"gIFg" and len(body) == 4:
            if "control" not in gif:
                disposal, user_input, delay = struct.unpack(">BBH", body)
                gif["control"] = {"after_image": after, "count": 0, "disposal": disposal,
                                  "user_input": user_input, "delay": delay / 100}
            gif["control"]["count"] += 1
        if kind == b"gIFx" and len(body) >= 11:
            if "extension" not in gif:
                gif["extension"] = {"after_image": after, "count": 0,
                                    "application": body[:8].decode("latin-1"),
                                    "authentication": body[8:11].hex(),
                                    "data_size": len(body) - 11}
            gif["extension"]["count"] += 1
        if kind not in METADATA_CHUNKS or kind in found:
            continue
        if METADATA_CHUNKS[kind] not in (None, len(body)):
            continue
        if kind in BY_COLOUR:
            field = colour_dependent(kind, body, colour)
            if field is not None:
                found[kind] = dict(after_image=after, **field)
            found.setdefault(kind, None)  # the first one counts, fit or not
            continue
        field = decoded(kind, body)
        if field is not None:
            found[kind] = dict(after_image=after, **field)
    fields = {}
    if b"eXIf" in found:
        fields["exif"] = found[b"eXIf"]
    found = {kind: field for kind, field in found.items() if field is not None}
    groups = [("colour", [(b"cICP", "cicp"), (b"sRGB", "srgb"), (b"gAMA", "gamma"),
                          (b"iCCP", "icc_profile"), (b"cHRM", "chromaticities"),
                          (b"sBIT", "significant_bits"), (b"bKGD", "background"),
                          (b"tRNS", "transparency"), (b"hIST", "histogram")]),
              ("hdr", [(b"mDCV", "mastering_display"), (b"cLLI", "content_light_level")])]
    for name, members in groups:
        group = {key: found[kind] for kind, key in members if kind in found}
        if name == "colour" and palettes:
            group["suggested_palettes"] = palettes
        if group:
            fields[name] = group
    if b"acTL" in found:
        fields["animation"] = dict(found[b"acTL"], frame_controls=frame_controls)
    if b"pHYs" in found:
        fields["physical"] = found[b"pHYs"]
    for kind, key in ((b"oFFs", "page_offset"), (b"sCAL", "pixel_scale"),
                      (b"pCAL", "calibration"), (b"sTER", "stereo")):
        if kind in found:
            fields[key] = found[kind]
    if gif:
        fields["gif"] = gif
    if credentials is not None:
        fields["credentials"] = credentials
    if stores:
        fields["provenance"] = True
    return fields


def file_field(path):
    """The size and the modification time, in RFC 3339 with every decimal it has."""
    status = os.stat(path)
    seconds, nanoseconds = divmod(status.st_mtime_ns, 10**9)
    text = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S")
    if nanoseconds:
        text += ("." + "%09d" % nanoseconds).rstrip("0")
    return {"size": status.st_size, "modified": text + "Z"}


def utf8_reading(latin1):
    """The UTF-8 reading of a Latin-1 text's bytes, when they are UTF-8 and not all
    ASCII; else None."""
    raw = latin1.encode("latin-1")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return text if any(byte > 0x7f for byte in raw) else None


def text_items(chunks):
    items, after = [], False
    for kind, body, ok in chunks:
        if kind == b"IDAT":
            after = True
        if ok and kind in (b"tEXt", b"zTXt", b"iTXt"):
            key, value, language, translated = text_item(kind, body)
            if value:
                item = {"chunk": kind.decode(), "after_image": after, "key": key}
                # Latin-1 that also reads as UTF-8, with a byte above 0x7F: both readings
                utf8 = utf8_reading(key)
                if utf8 is not None:
                    item["key_utf8"] = utf8
                item["value"] = value
                utf8 = utf8_reading(value) if kind != b"iTXt" else None
                if utf8 is not None:
                    item["value_utf8"] = utf8
                if kind == b"iTXt":
                    item.update(language=language, translated_key=translated)
                items.append(item)
    return items


def expected_record(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        return {"name": path, "complete": False, "schema": 1, "error_code": "cannot_open",
                "errno": "ENOENT" if error.errno == 2 else None}
    chunks = read_chunks(data)
    if not is_sound(data, chunks):
        record = {"name": path, "complete": False, "schema": 1, "file": file_field(path)}
        partial = partial_images().get(os.path.basename(path))
        if partial is not None:
            record["error_code"] = partial[1]
            record["items"] = text_items(chunks)[:partial[2]]
        return record
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    items, times, after = text_items(chunks), [], False
    for kind, body, ok in chunks:
        if kind == b"IDAT":
            after = True
        if not ok:
            continue
        if kind == b"tIME" and len(body) == 7:
            times.append(struct.unpack(">HBBBBB", body))
    record = {"name": path, "complete": True, "schema": 1, "file": file_field(path),
              "image": {"format": "PNG", "width": width, "height": height, "bit_depth": depth,
                        "colour_type": COLOUR_TYPES.get(colour, "Undefined type"),
                        "interlaced": interlace != 0},
              "items": items}
    if times:
        y, mo, d, h, mi, s = times[0]
        record["modified"] = "%d %s %d %02d:%02d:%02d +0000" % (
            d % 32, MONTHS[(mo + 11) % 12], y, h % 24, mi % 60, s % 61)
    record.update(metadata_fields(chunks))
    return record


def main():
    with tempfile.TemporaryDirectory() as scratch:
        check(sys.argv[1], scratch, sys.argv[2:])


def check(tavelin, scratch, images):
    paths = images + own_images(scratch) + [os.path.join(scratch, "absent.png")]
    run = subprocess.run([tavelin, "--batch", "--json", "--jobs", "4", "--"] + paths,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    lines = run.stdout.decode("utf-8").split("\n")  # strict: invalid UTF-8 raises
    assert lines[-1] == "", "the output ends with a newline"
    records = [json.loads(line) for line in lines[:-1]]
    assert len(records) == len(paths), (len(records), len(paths))
    failures = 0
    for path, record in zip(paths, records):
        expected = expected_record(path)
        if not expected["complete"]:
            if "items" not in expected:  # what a read keeps is a start of the items
                try:
                    with open(path, "rb") as f:
                        every_item = text_items(read_chunks(f.read()))
                except OSError:
                    every_item = []
                kept = record.get("items", [])
                if kept != every_item[:len(kept)]:
                    print("NOT A PREFIX", path, kept)
                    failures += 1
                expected["items"] = kept
            record = {key: record.get(key) for key in expected}
        record.pop("warnings", None)
        record.pop("warning_details", None)  # both checked by record_fields_check.py
        icc = record.get("colour", {}).get("icc_profile", {})
        icc.pop("profile", None)  # decoded: against Little CMS and exiftool elsewhere
        icc.pop("profile_error", None)
        if "exif" in record:  # its place and size: the tags are compared with exiftool's
            record["exif"] = {key: record["exif"][key] for key in ("after_image", "size")}
        if "provenance" in record:
            record["provenance"] = True
        if record != expected:
            print("MISMATCH", path, "\n  got     ", record, "\n  expected", expected)
            failures += 1
    complete = sum(1 for r in records if r["complete"])
    assert complete >= 8, "most of the corpus is complete: %d" % complete
    print("%d records, %d complete, %d mismatches" % (len(records), complete, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
