#!/usr/bin/env python3
"""Writes the built seed images of fuzz/seeds/: small PNGs that reach the parts of a
report run the PngSuite copies do not (text on both sides of the image data, zTXt,
tIME, an RDF block, many IDATs, chunks after the image data, runs of many small
ancillary chunks of every type). Every seed stays under the fuzz run's -max_len.
Run from the repo root."""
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


def zlib_text(key, value):
    return key + b"\0\0" + zlib.compress(value)


SPLT_DATA = b"a\0\x08\x01\x02\x03\x04\x00\x05"

# One small, valid-looking chunk of each ancillary type libpng 1.6 knows, for a 1x1
# image with one palette entry: those that belong before PLTE, then after it.
BEFORE_PALETTE = [
    (b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000,
                          6000)),
    (b"gAMA", struct.pack(">I", 45455)),
    (b"iCCP", b"icc\0\0" + zlib.compress(b"\0" * 132)),
    (b"sBIT", b"\x08\x08\x08"),
    (b"sRGB", b"\0"),
]
AFTER_PALETTE = [
    (b"bKGD", b"\0"),
    (b"eXIf", b"MM\0\x2a" + struct.pack(">IHI", 8, 0, 0)),
    (b"hIST", b"\0\x01"),
    (b"iTXt", b"Comment\0\0\0\0\0flood"),
    (b"oFFs", struct.pack(">iiB", 0, 0, 0)),
    (b"pCAL", b"calibration\0" + struct.pack(">iiBB", 0, 255, 0, 2) + b"unit\0"
     + b"0\0" + b"1"),
    (b"pHYs", struct.pack(">IIB", 2835, 2835, 1)),
    (b"sCAL", b"\x011.5\x002.5"),
    (b"sPLT", SPLT_DATA),
    (b"tEXt", b"Comment\0flood"),
    (b"tIME", struct.pack(">HBBBBB", 2026, 12, 22, 9, 30, 5)),
    (b"tRNS", b"\x80"),
    (b"zTXt", zlib_text(b"Comment", b"flood")),
]
AFTER_IMAGE = [
    (b"tEXt", b"Late\0text"),
    (b"zTXt", zlib_text(b"Late", b"compressed")),
    (b"iTXt", b"Late\0\0\0\0\0intl"),
    (b"tIME", struct.pack(">HBBBBB", 1999, 1, 2, 3, 4, 5)),
    (b"prIv", b"private data"),
]


def run(chunks, times):
    return b"".join(chunk(kind, data) for kind, data in chunks) * times


# A 1x1 image with one palette entry; its one row is the grey image's.
def palette_image(before_palette, after_palette, after_image):
    return (SIGNATURE + ihdr(1, 1, 8, 3) + before_palette
            + chunk(b"PLTE", b"\x10\x20\x30") + after_palette + GREY_PIXEL
            + after_image + text(b"Title", b"last") + IEND)


# XMP packets for the JSON record's parser: every RDF form, and the hostile ones in
# sizes the fuzzer can mutate.
RDF_NS = b"http://www.w3.org/1999/02/22-rdf-syntax-ns#"


def xmp_packet(descriptions):
    return (b"<?xpacket begin='\xef\xbb\xbf' id='W5M0MpCehiHzreSzNTczkc9d'?>"
            b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='" + RDF_NS + b"'>"
            + descriptions + b"</rdf:RDF></x:xmpmeta><?xpacket end='w'?>")


def xmp_itxt(xml, compressed=False):
    body = zlib.compress(xml) if compressed else xml
    return chunk(b"iTXt", b"XML:com.adobe.xmp\0" + (b"\1" if compressed else b"\0")
                 + b"\0\0\0" + body)


def raw_profile(xml):
    digits = xml.hex().encode()
    lines = b"\n".join(digits[i:i + 72] for i in range(0, len(digits), 72))
    return b"\nxmp\n%8d\n" % len(xml) + lines + b"\n"


XMP_FORMS = xmp_packet(
    b"<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'"
    b" xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:e='http://example.org/e/'"
    b" xmp:CreatorTool='Editor' xmp:Rating='3'>"
    b"<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Leaf</rdf:li>"
    b"<rdf:li xml:lang='de'>Blatt</rdf:li></rdf:Alt></dc:title>"
    b"<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bo</rdf:li></rdf:Seq></dc:creator>"
    b"<e:link rdf:resource='http://example.org/x'/>"
    b"<e:place rdf:parseType='Resource'><e:city>Lyon</e:city></e:place>"
    b"<e:camera><rdf:Description e:make='EO'><e:model>1</e:model></rdf:Description>"
    b"</e:camera><e:flash e:fired='False'/>"
    b"<e:who><rdf:Description><rdf:value>Ann</rdf:value><e:role>x</e:role>"
    b"</rdf:Description></e:who></rdf:Description>")
XMP_LAUGHS = (b"<?xml version='1.0'?><!DOCTYPE r [<!ENTITY a 'lol'><!ENTITY b '&a;&a;&a;'>"
              b"<!ENTITY c '&b;&b;&b;'>]>" + xmp_packet(b"<rdf:Description>&c;</rdf:Description>"))
XMP_EXTERNAL = (b"<?xml version='1.0'?><!DOCTYPE r [<!ENTITY e SYSTEM 'file:///etc/hostname'>]>"
                + xmp_packet(b"<rdf:Description xmlns:e='http://example.org/e/'>"
                             b"<e:a>&e;</e:a></rdf:Description>"))
XMP_DEEP = xmp_packet(b"<rdf:Description xmlns:e='http://example.org/e/'>"
                      + b"<e:a rdf:parseType='Resource'>" * 100 + b"x"
                      + b"</e:a>" * 100 + b"</rdf:Description>")

SIGNATURE = b"\x89PNG\r\n\x1a\n"
GREY_PIXEL = chunk(b"IDAT", zlib.compress(b"\0\0"))
IEND = chunk(b"IEND", b"")

def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def superbox(type_prefix, label, contents):
    """A JUMBF superbox whose description type is one of the content credentials'."""
    uuid = type_prefix + bytes.fromhex("00110010800000AA00389B71")
    return box(b"jumb", box(b"jumd", uuid + b"\x03" + label + b"\0") + b"".join(contents))


# A manifest store with one manifest: an assertion with CBOR of indefinite length,
# a claim referencing it, and a signature structure whose bytes sign nothing.
# The signed images of tests/fixtures/credentials/ are seeds too (fuzz/run-fuzz).
CBOR_ACTIONS = b"\xbf\x67actions\x9f\xa1\x66action\x6cc2pa.created\xff\xff"
CBOR_CLAIM = (b"\xa3\x69signature\x78\x19self#jumbf=c2pa.signature\x6ainstanceID\x61x"
              b"\x6aassertions\x81\xa2\x63url\x78\x27self#jumbf=c2pa.assertions/c2pa.actions"
              b"\x64hash\x42\x00\x01")
CBOR_COSE = b"\xd2\x84\x43\xa1\x01\x26\xa0\xf6\x58\x40" + b"\x11" * 64
STORE = superbox(b"c2pa", b"c2pa", [superbox(b"c2ma", b"urn:uuid:seed", [
    superbox(b"c2as", b"c2pa.assertions", [
        superbox(b"cbor", b"c2pa.actions", [box(b"cbor", CBOR_ACTIONS)])]),
    superbox(b"c2cl", b"c2pa.claim", [box(b"cbor", CBOR_CLAIM)]),
    superbox(b"c2cs", b"c2pa.signature", [box(b"cbor", CBOR_COSE)])])])

seeds = {
    "credential-store.png": SIGNATURE + ihdr(1, 1, 8, 0) + chunk(b"caBX", STORE) + GREY_PIXEL
    + chunk(b"caBX", STORE[:40]) + IEND,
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
    # Every ancillary type once, in its place, and then runs of each: what a flood
    # of small chunks looks like, in a size the fuzzer can mutate.
    "every-ancillary.png": palette_image(run(BEFORE_PALETTE, 1), run(AFTER_PALETTE, 1),
                                         run(AFTER_IMAGE, 1)),
    "ancillary-runs.png": palette_image(
        run(BEFORE_PALETTE, 8) + run([(b"prIv", b"p")], 16), run(AFTER_PALETTE, 8),
        run(AFTER_IMAGE, 8)),
    "splt-run.png": palette_image(b"", run([(b"sPLT", SPLT_DATA)], 300), b""),
    "text-runs.png": palette_image(
        run([(b"tEXt", b"K\0v")], 200), run([(b"zTXt", zlib_text(b"Z", b"z"))], 100),
        run([(b"tEXt", b"A\0a"), (b"tIME", b"\x07\xea\x01\x01\0\0\0")], 100)),
    "xmp-forms.png": SIGNATURE + ihdr(1, 1, 8, 0) + xmp_itxt(XMP_FORMS) + GREY_PIXEL
    + chunk(b"zTXt", zlib_text(b"Raw profile type xmp", raw_profile(XMP_FORMS)))
    + xmp_itxt(XMP_FORMS, compressed=True) + IEND,
    "xmp-hostile.png": SIGNATURE + ihdr(1, 1, 8, 0) + xmp_itxt(XMP_LAUGHS)
    + xmp_itxt(XMP_EXTERNAL) + xmp_itxt(XMP_DEEP) + xmp_itxt(XMP_FORMS[:300])
    + xmp_itxt(XMP_FORMS.replace(b"Blatt", b"Bl\xff\xfe")) + GREY_PIXEL
    + text(b"Raw profile type xmp", raw_profile(XMP_FORMS)[:200]) + IEND,
}
for name, png in seeds.items():
    assert len(png) < 16000, name
    with open("fuzz/seeds/" + name, "wb") as f:
        f.write(png)
