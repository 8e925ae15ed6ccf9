#!/usr/bin/env python3
"""The manifest store's CBOR reader (src/credentials/cbor_reader.cpp) against two
other decoders: libcbor, through the dump tool that links both (cbor_dump.cpp), and
Python's cbor2.

The cases come from a fixed seed: random nested values written by cbor2.dumps or
by hand (indefinite lengths, strings in chunks, arguments longer than they need,
floats of any bits), every initial byte before a few tails, malformed pieces set
in valid items, and mutations of the valid cases (truncations, bit flips, bytes
inserted and dropped, huge declared lengths and counts, trailing bytes). Where
another decoder takes a case that our reader takes, their dumps are equal; where
only one of the two takes it, the difference must be one of KNOWN, each with its
reason; anything else fails and the case is printed in hex. The limits are
checked at their bounds and past them.

Usage: cbor_reader_check.py CBOR_DUMP CASE"""
import io
import math
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from collections import Counter

try:
    import cbor2
    from cbor2 import decoder as cbor2_decoder
    from cbor2 import types as cbor2_types
except ImportError:
    sys.exit("FAIL: python3-cbor2 is not installed (`make test` installs it)")

CBOR_DUMP = None
HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src",
                      "credentials", "cbor_reader.h")


def header_constant(name):
    with open(HEADER) as header:
        found = re.search(r"constexpr size_t %s = (\d+);" % name, header.read())
    return int(found.group(1))


MAX_CBOR_NESTING = header_constant("MAX_CBOR_NESTING")
MAX_CBOR_ITEMS = header_constant("MAX_CBOR_ITEMS")
SEED = 8949
BATCH = 400  # files per run of the dump tool

# --- cbor2 as a decoder of structure ---------------------------------------------
# The pure-Python decoder, set to give the structure of the bytes and no more:
# every tag comes back as a CBORTag (not a bignum, a date or a shared value), and a
# map as its pairs in order (a dict would keep one pair of keys equal in Python:
# repeated keys, or 1, 1.0 and True). Everything inside is cbor2's own decoding;
# a one-byte simple value below 32 is labelled as such (RFC 8949 does not allow it,
# cbor2 takes it, and its value alone would not tell it from the one-byte form).
if not hasattr(cbor2_decoder, "semantic_decoders") or not hasattr(
        cbor2_decoder, "major_decoders"):
    sys.exit("FAIL: this cbor2 (%s) has no decoder tables to set" %
             cbor2_decoder.__file__)
cbor2_decoder.semantic_decoders.clear()


class Pairs(list):
    """A map's (key, value) pairs, in the order of the bytes."""


def decode_map_as_pairs(decoder, subtype):
    length = decoder._decode_length(subtype, allow_indefinite=True)
    pairs = Pairs()
    while length is None or len(pairs) < length:
        key = decoder._decode(immutable=True, unshared=True)
        if length is None and key is cbor2_types.break_marker:
            break
        pairs.append((key, decoder._decode(unshared=True)))
    return pairs


cbor2_decoder.major_decoders[5] = decode_map_as_pairs


class OneByteSimple(int):
    """A simple value below 32 in the byte after 0xf8, which cbor2 takes."""


def labelled(read_simple_value):
    def read(decoder):
        simple = read_simple_value(decoder)
        return OneByteSimple(simple.value) if simple.value < 32 else simple
    return read


cbor2_decoder.special_decoders[24] = labelled(cbor2_decoder.special_decoders[24])


def dump_value(value):
    """cbor2's value in the dump of cbor_dump.cpp, at the level cbor2 keeps: no
    indefinite lengths, strings joined, floats without their width."""
    if value is cbor2_types.break_marker:
        return "<break>"
    if isinstance(value, OneByteSimple):
        return "<one-byte simple:%d>" % value
    if value is False or value is True or value is None or value is cbor2_types.undefined:
        return "simple:%d" % {False: 20, True: 21, None: 22}.get(value, 23)
    if isinstance(value, cbor2_types.CBORSimpleValue):
        return "simple:%d" % value.value
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return "f:nan" if math.isnan(value) else "f:" + struct.pack(">d", value).hex()
    if isinstance(value, bytes):
        return "h'%s'" % value.hex()
    if isinstance(value, str):
        return "t'%s'" % value.encode().hex()
    if isinstance(value, Pairs):
        return "{%s}" % ",".join(dump_value(k) + ":" + dump_value(v) for k, v in value)
    if isinstance(value, (list, tuple)):
        return "[%s]" % ",".join(dump_value(item) for item in value)
    if isinstance(value, cbor2_types.CBORTag):
        return "%d(%s)" % (value.tag, dump_value(value.value))
    raise AssertionError("cbor2 gave a %s" % type(value).__name__)


def cbor2_dump(data, str_errors="strict"):
    """(dump, None), or (None, why) when cbor2 refuses the case or reads less than
    all of it as its item."""
    stream = io.BytesIO(data)
    try:
        value = cbor2_decoder.CBORDecoder(stream, str_errors=str_errors).decode()
    except Exception as error:  # cbor2 reports bad input with several kinds of error
        return None, error
    if stream.tell() != len(data):
        return None, "bytes after the item"
    return dump_value(value), None


# --- The dumps compared ------------------------------------------------------------
CHUNKED = re.compile(r"([ht])\(_((?:[ht]'[0-9a-f]*',?)*)\)")
TEXT = re.compile(r"t'([0-9a-f]*)'")
SMALL_TAG = re.compile(r"(?<![0-9])(?:[6-9]|1[0-9]|20)\(")
SIMPLE = re.compile(r"simple:(\d+)")


def value_level(dump):
    """A dump of ours or libcbor's as cbor2 could write it."""
    dump = CHUNKED.sub(lambda m: "%s'%s'" % (m.group(1), "".join(
        re.findall(r"'([0-9a-f]*)'", m.group(2)))), dump)
    dump = dump.replace("[_", "[").replace("{_", "{")
    return re.sub(r"f(16|32|64):", "f:", dump)


def is_utf8(hex_text):
    try:
        bytes.fromhex(hex_text).decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def text_replaced(dump):
    """The dump with each text as Python's UTF-8 decoder with replacement reads it."""
    return TEXT.sub(lambda m: "t'%s'" % bytes.fromhex(m.group(1)).decode(
        "utf-8", "replace").encode().hex(), dump)


def nesting(dump):
    depth = deepest = 0
    for c in dump:
        if c in "[{(":
            depth += 1
            deepest = max(deepest, depth)
        elif c in "]})":
            depth -= 1
    return deepest


class Case:
    """A case one decoder takes and the other refuses: its bytes, our dump, the
    oracle's dump, and libcbor's (None when libcbor refuses it)."""

    def __init__(self, data, ours, other, libcbor):
        self.data, self.ours, self.other, self.libcbor = data, ours, other, libcbor


def cbor2_nesting(case):
    """How deep the case nests, as libcbor shows it, or as cbor2 does plus one: in
    cbor2 an indefinite string's chunks, a level deeper, are one string."""
    if case.libcbor is not None:
        return nesting(case.libcbor)
    return nesting(case.other) + 1


def has_text_not_utf8(dump):
    return any(not is_utf8(text) for text in TEXT.findall(dump))


class Known:
    def __init__(self, oracle, taken_by, reason, applies):
        self.oracle, self.taken_by, self.reason, self.applies = (
            oracle, taken_by, reason, applies)


# The cases one of the two takes and the other refuses on purpose. taken_by: "ours"
# or "other" (the oracle). Each test looks at the case, and at the dump of the side
# that took it.
KNOWN = [
    Known("libcbor", "ours",
          "libcbor 0.8 refuses tags 6 to 20 in the initial byte (0xc6-0xd4), which "
          "RFC 8949 leaves unassigned but well-formed",
          lambda c: SMALL_TAG.search(c.ours) and any(0xc6 <= b <= 0xd4 for b in c.data)),
    Known("libcbor", "ours",
          "libcbor 0.8 refuses the unassigned simple values 0-19 and 32-255, which are "
          "well-formed",
          lambda c: any(int(n) < 20 or int(n) >= 32 for n in SIMPLE.findall(c.ours))),
    Known("libcbor", "ours",
          "libcbor refuses text that is not UTF-8; our reader takes it on purpose, the "
          "writers escape what they are given",
          lambda c: has_text_not_utf8(c.ours)),
    Known("libcbor", "other",
          "libcbor nests up to 2048 levels, past MAX_CBOR_NESTING",
          lambda c: nesting(c.other) > MAX_CBOR_NESTING),
    Known("libcbor", "other",
          "libcbor has no limit of items (an item takes a byte at least, so a case of "
          "MAX_CBOR_ITEMS bytes or fewer cannot exceed ours)",
          lambda c: len(c.data) > MAX_CBOR_ITEMS),
    Known("cbor2", "ours",
          "cbor2 refuses text that is not UTF-8, which our reader takes on purpose: the "
          "dumps agree once cbor2 and the dump replace what is not UTF-8",
          lambda c: has_text_not_utf8(c.ours) and cbor2_dump(c.data, "replace")[0]
          == value_level(text_replaced(c.ours))),
    Known("cbor2", "other",
          "cbor2 takes a break code outside an indefinite-length item as an item of "
          "its own",
          lambda c: "<break>" in c.other),
    Known("cbor2", "other",
          "cbor2 takes one-byte simple values below 32 (0xf8 0x00-0x1f), which RFC "
          "8949 makes not well-formed",
          lambda c: "<one-byte simple:" in c.other),
    Known("cbor2", "other",
          "cbor2 nests as deep as Python's recursion allows, past MAX_CBOR_NESTING",
          lambda c: cbor2_nesting(c) > MAX_CBOR_NESTING),
    Known("cbor2", "other",
          "cbor2 has no limit of items (a case of MAX_CBOR_ITEMS bytes or fewer cannot "
          "exceed ours)",
          lambda c: len(c.data) > MAX_CBOR_ITEMS),
]


def run_dump_tool(cases):
    """(our dump, libcbor's dump) of each case, from cbor_dump."""
    dumps = []
    with tempfile.TemporaryDirectory() as scratch:
        for start in range(0, len(cases), BATCH):
            names = []
            for i, data in enumerate(cases[start:start + BATCH]):
                names.append(os.path.join(scratch, "%d.cbor" % (start + i)))
                with open(names[-1], "wb") as f:
                    f.write(data)
            run = subprocess.run([CBOR_DUMP] + names, capture_output=True, timeout=240)
            if run.returncode != 0:
                raise AssertionError("cbor_dump ended with %d: %s" % (
                    run.returncode, run.stderr.decode(errors="replace")))
            lines = run.stdout.decode("ascii").splitlines()
            if len(lines) != 2 * len(names):
                raise AssertionError("cbor_dump wrote %d lines for %d cases" % (
                    len(lines), len(names)))
            for ours, libcbor in zip(lines[0::2], lines[1::2]):
                assert ours.startswith("ours: ") and libcbor.startswith("libcbor: ")
                dumps.append((ours[len("ours: "):], libcbor[len("libcbor: "):]))
    return dumps


def compare(data, ours, libcbor):
    """The problems of one case, and how it went with each decoder."""
    problems, outcomes = [], []
    if ours.startswith("INCONSISTENT"):
        problems.append("our reader's walk disagrees with its checked sizes")
    cbor2_result, cbor2_error = cbor2_dump(data)
    sides = [("libcbor", None if libcbor == "REFUSED" else libcbor, ours),
             ("cbor2", cbor2_result, value_level(ours))]
    for oracle, other, ours_as_oracle in sides:
        ours_takes = ours != "REFUSED"
        if ours_takes and other is not None:
            outcomes.append("the same dump as %s" % oracle)
            if ours_as_oracle != other:
                problems.append("%s reads it otherwise: %s" % (oracle, other))
        elif not ours_takes and other is None:
            outcomes.append("refused by %s too" % oracle)
        else:
            case = Case(data, ours, other, sides[0][1])
            taken_by = "ours" if ours_takes else "other"
            reason = next((k.reason for k in KNOWN if k.oracle == oracle and
                           k.taken_by == taken_by and k.applies(case)), None)
            if reason is not None:
                outcomes.append("known difference: " + reason)
            elif ours_takes:
                problems.append("%s refuses it%s" % (
                    oracle, " (%r)" % cbor2_error if oracle == "cbor2" else ""))
            else:
                problems.append("%s takes it: %s" % (oracle, other))
    return problems, outcomes


def check_cases(test, cases):
    """Every case compared; fails the test with the first cases that disagree, and
    prints how the cases went. Returns the dumps of our reader and libcbor."""
    dumps = run_dump_tool(cases)
    failures, seen = [], Counter()
    for data, (ours, libcbor) in zip(cases, dumps):
        problems, outcomes = compare(data, ours, libcbor)
        seen.update(outcomes)
        if problems:
            failures.append("case %s (%d bytes)\n  ours: %s\n  libcbor: %s\n  %s" % (
                shown(data), len(data), shorten(ours), shorten(libcbor),
                "\n  ".join(problems)))
    print("\n%d cases, %d taken by our reader" % (
        len(cases), sum(1 for ours, _ in dumps if ours != "REFUSED")))
    for outcome, count in sorted(seen.items()):
        print("  %6d %s" % (count, outcome))
    if failures:
        test.fail("%d of %d cases disagree:\n%s" % (
            len(failures), len(cases), "\n".join(failures[:20])))
    return dumps


def shorten(text, limit=600):
    return text if len(text) <= limit else text[:limit] + "..."


def shown(data):
    return shorten(data.hex(), 1200)


# --- Writing cases ---------------------------------------------------------------
def head(major, argument, width=None):
    """An item's head: the argument in the initial byte or in width bytes (1, 2, 4,
    8), the shortest when width is None."""
    if width is None:
        width = next(w for w, top in ((0, 24), (1, 1 << 8), (2, 1 << 16), (4, 1 << 32),
                                      (8, 1 << 64)) if argument < top)
    if width == 0:
        return bytes([major << 5 | argument])
    return bytes([major << 5 | {1: 24, 2: 25, 4: 26, 8: 27}[width]]) + argument.to_bytes(
        width, "big")


def widths_for(argument):
    return [w for w, top in ((0, 24), (1, 1 << 8), (2, 1 << 16), (4, 1 << 32),
                             (8, 1 << 64)) if argument < top]


class Raw:
    """Bytes written by hand."""

    def __init__(self, data):
        self.data = data


class Array:
    def __init__(self, items, indefinite, width):
        self.items, self.indefinite, self.width = items, indefinite, width


class Map:
    def __init__(self, pairs, indefinite, width):
        self.pairs, self.indefinite, self.width = pairs, indefinite, width


class Tag:
    def __init__(self, number, item, width):
        self.number, self.item, self.width = number, item, width


class Chunks:
    def __init__(self, major, pieces):
        self.major, self.pieces = major, pieces


BY_HAND = (Raw, Array, Map, Tag, Chunks)
EDGES = [0, 1, 10, 23, 24, 25, 100, 255, 256, 1000, 65535, 65536, 2**31, 2**32 - 1,
         2**32, 2**53, 2**63 - 1, 2**63, 2**64 - 1]
TEXT_PIECES = ["a", "Z", "0", " ", "\x00", "\x7f", "\u00e9", "\u20ac", "\U0001d11e",
               "\u65e5", "\ufeff", '"', "\\"]


def random_argument(rng):
    edge = rng.choice(EDGES)
    if rng.random() < 0.5:
        return edge
    return max(0, min(2**64 - 1, edge + rng.randint(-3, 3)))


def random_length(rng):
    return rng.choice([0, 1, 2, 5, 12, 23, 24, 25, 255, 256, 300, rng.randint(0, 40)])


def random_text(rng):
    return "".join(rng.choice(TEXT_PIECES) for _ in range(random_length(rng) // 2 + 1))


def longer_width(rng, argument):
    return rng.choice(widths_for(argument)) if rng.random() < 0.3 else None


def by_hand(major, argument, rng, body=b""):
    """An integer or a string with its head written by hand, now and then with the
    argument in more bytes than it needs."""
    return Raw(head(major, argument, longer_width(rng, argument)) + body)


def random_scalar(rng):
    kind = rng.randrange(9)
    if kind == 0:
        value = random_argument(rng)
        return value if rng.random() < 0.8 else by_hand(0, value, rng)
    if kind == 1:
        value = random_argument(rng)
        return -1 - value if rng.random() < 0.8 else by_hand(1, value, rng)
    if kind == 2:
        value = rng.randbytes(random_length(rng))
        return value if rng.random() < 0.8 else by_hand(2, len(value), rng, value)
    if kind == 3:
        value = random_text(rng)
        if rng.random() < 0.8:
            return value
        return by_hand(3, len(value.encode()), rng, value.encode())
    if kind == 4:
        return rng.choice([0.0, -0.0, 1.5, -2.5, 65504.0, 1e-40, 5.960464477539063e-08,
                           1e300, math.inf, -math.inf, math.nan, rng.uniform(-1e6, 1e6)])
    if kind == 5:  # any bits, in any of the three widths
        width = rng.choice([2, 4, 8])
        return Raw(bytes([{2: 0xF9, 4: 0xFA, 8: 0xFB}[width]]) + rng.randbytes(width))
    if kind == 6:
        return rng.choice([False, True, None, cbor2.undefined])
    if kind == 7 and rng.random() < 0.3:  # rarer than the rest: libcbor refuses them
        return cbor2.CBORSimpleValue(rng.choice([rng.randint(0, 19),
                                                 rng.randint(32, 255)]))
    return rng.randint(-2**64, 2**64 - 1)


def random_key(rng):
    kind = rng.randrange(4)
    if kind == 0:
        return rng.randint(-30, 1000)
    if kind == 1:
        return random_text(rng)
    if kind == 2:
        return rng.randbytes(rng.randint(0, 4))
    return random_argument(rng)


def random_value(rng, depth=0):
    if depth >= 5 or rng.random() < 0.35:
        return random_scalar(rng)
    kind = rng.randrange(5)
    plain = rng.random() < 0.5  # written by cbor2.dumps when nothing inside is by hand
    if kind == 0:
        count = rng.choice([0, 1, 2, 3, 5, 24])
        items = [random_value(rng, depth + 1) for _ in range(count)]
        if plain and not any(isinstance(i, BY_HAND) for i in items):
            return items
        return Array(items, rng.random() < 0.4, longer_width(rng, len(items)))
    if kind == 1:
        count = rng.choice([0, 1, 2, 3, 6])
        if plain:
            pairs = {random_key(rng): random_value(rng, depth + 1) for _ in range(count)}
            if not any(isinstance(v, BY_HAND) for v in pairs.values()):
                return pairs
            pairs = list(pairs.items())
        else:  # any item as a key, even a container
            pairs = [(random_value(rng, depth + 1), random_value(rng, depth + 1))
                     for _ in range(count)]
        return Map(pairs, rng.random() < 0.4, longer_width(rng, len(pairs)))
    if kind == 2:
        # (tags 6-20 in the initial byte, rarer here: libcbor refuses them)
        number = rng.choice([rng.randint(0, 23)] + [random_argument(rng)] * 3)
        item = random_value(rng, depth + 1)
        if plain and not isinstance(item, BY_HAND):
            return cbor2.CBORTag(number, item)
        return Tag(number, item, longer_width(rng, number))
    chunks = range(rng.randint(0, 4))
    if kind == 3:
        return Chunks(2, [rng.randbytes(random_length(rng)) for _ in chunks])
    return Chunks(3, [random_text(rng).encode() for _ in chunks])


def encode(node, canonical=False):
    if isinstance(node, Raw):
        return node.data
    if isinstance(node, Chunks):
        return bytes([node.major << 5 | 31]) + b"".join(
            head(node.major, len(p)) + p for p in node.pieces) + b"\xff"
    if isinstance(node, Array):
        body = b"".join(encode(i, canonical) for i in node.items)
        if node.indefinite:
            return b"\x9f" + body + b"\xff"
        return head(4, len(node.items), node.width) + body
    if isinstance(node, Map):
        body = b"".join(encode(k, canonical) + encode(v, canonical)
                        for k, v in node.pairs)
        if node.indefinite:
            return b"\xbf" + body + b"\xff"
        return head(5, len(node.pairs), node.width) + body
    if isinstance(node, Tag):
        return head(6, node.number, node.width) + encode(node.item, canonical)
    return cbor2.dumps(node, canonical=canonical)


def valid_cases(rng, count):
    return [encode(random_value(rng), canonical=rng.random() < 0.3)
            for _ in range(count)]


def mutations(rng, data):
    """A few mutated copies of a valid case."""
    out = []
    for _ in range(4):
        kind = rng.randrange(7)
        at = rng.randrange(len(data))
        if kind == 0:
            out.append(data[:at])
        elif kind == 1:
            flipped = bytearray(data)
            flipped[at] ^= 1 << rng.randrange(8)
            out.append(bytes(flipped))
        elif kind == 2:
            inserted = bytes([rng.choice([0xFF, 0x1C, 0x5F, 0x9F, 0xBF, 0xF8, 0xC6,
                                          rng.randrange(256)])])
            out.append(data[:at] + inserted + data[at:])
        elif kind == 3:
            out.append(data[:at] + data[at + 1:])
        elif kind == 4:  # a huge declared length or count in place of a byte
            major = rng.choice([2, 3, 4, 5])
            argument = rng.choice([2**64 - 1, 2**63, 2**32 - 1, 2**31, 65536, len(data)])
            huge = head(major, argument, rng.choice(widths_for(argument)))
            out.append(data[:at] + huge + data[at + 1:])
        elif kind == 5:
            out.append(data + rng.choice([b"\x00", b"\xff", b"\x01\x02", data]))
        else:
            out.append(data[:at] + data[at:at + rng.randint(1, 5)] + data[at:])
    return [m for m in out if m]


# Malformed pieces and well-formed neighbours of theirs, each set in valid items.
PIECES = [
    b"\xbf\x01\xff",  # an indefinite map of one item
    b"\xbf\x01\x02\x03\xff",
    b"\xbf\x01\x02\x03\xff\xff",
    b"\x5f\x61a\xff",  # a text chunk in bytes
    b"\x7f\x41a\xff",  # a bytes chunk in text
    b"\x5f\x5f\x41a\xff\xff",  # an indefinite chunk
    b"\x7f\x7f\xff\xff",
    b"\x5f\x01\xff",  # not a string in a string
    b"\x5f\x9f\xff\xff",
    b"\x82\x01\xff",  # breaks in the wrong places
    b"\xa1\xff\x01",
    b"\xa1\x01\xff",
    b"\xc1\xff",
    b"\xff",
    b"\x9f\x81\xff\xff",
    b"\x1f", b"\x3f", b"\xdf\x01",  # indefinite where there is none
    b"\x1c", b"\x3d", b"\x5e", b"\x7c", b"\x9d", b"\xbe", b"\xdc\x01", b"\xfe",  # 28-30
    b"\xf8\x00", b"\xf8\x14", b"\xf8\x17", b"\xf8\x1f",  # one-byte simple, below 32
    b"\x9f\x01",  # never ended
    b"\xa2\x01\x02\x03",
    b"\x45abc",
    b"\x7a\x00\x00\x00\x10abc",
    b"\x5f\x41a",
    b"\xd8",
    b"\xf9\x00",
    b"\x62\xc3\x28",  # text that is not UTF-8, well-formed
    b"\x7f\x61\xc3\x61\xa9\xff",  # a character split across chunks
    b"\x63\xed\xa0\x80",  # a surrogate
    b"\xbf\xff", b"\xbf\x01\x02\xff", b"\x5f\xff", b"\x7f\x60\xff", b"\x5f\x40\x41a\xff",
    b"\xf8\x20", b"\xf8\xff", b"\xf3", b"\xf7", b"\xd4\x01", b"\xd8\x06\x01",
    b"\xf9\x7c\x01", b"\xfa\x7f\x80\x00\x01", b"\xf9\x80\x00", b"\xf9\x03\xff",
    b"\x1b" + b"\xff" * 8, b"\x3b" + b"\xff" * 8, b"\x3b\x7f" + b"\xff" * 7,
]


def in_valid_items(rng, piece):
    filler = encode(random_value(rng, 3))
    return [piece,
            b"\x83" + filler + piece + filler,
            b"\x9f" + piece + filler + b"\xff",
            b"\xa1" + filler + piece,
            b"\xbf" + piece + filler + b"\xff",
            b"\xd8\x20" + piece,
            b"\x81" * 10 + piece]


TAILS = [b"", b"\x00", b"\x17", b"\x20", b"\xff", b"\x01\x02", b"\x00" * 4, b"\x00" * 8,
         b"\x00" * 9, b"\x18\x20", b"\x41\x00\xff", b"a" * 23]


class AgreesWithLibcborAndCbor2(unittest.TestCase):
    def test_random_items_and_their_mutations(self):
        rng = random.Random(SEED)
        valid = valid_cases(rng, 2500)
        cases = valid + [m for data in valid for m in mutations(rng, data)]
        dumps = check_cases(self, cases)
        refused = [shown(d) for d, (ours, _) in zip(valid, dumps) if ours == "REFUSED"]
        self.assertEqual(refused, [], "well-formed by construction, and refused")

    def test_every_initial_byte(self):
        check_cases(self, [bytes([b]) + tail for b in range(256) for tail in TAILS])

    def test_malformed_pieces_and_their_neighbours_in_valid_items(self):
        rng = random.Random(SEED + 1)
        check_cases(self, [case for piece in PIECES
                           for case in in_valid_items(rng, piece)])


# --- The limits ----------------------------------------------------------------
OPENERS = [(b"\x81", b""), (b"\xa1\x01", b""), (b"\xd8\x20", b""), (b"\x9f", b"\xff"),
           (b"\xbf\x01", b"\xff"), (b"\xc1", b"")]


def nested(levels, pick, innermost=b"\x01"):
    """levels containers one in the other around innermost: opener and closer of
    each by pick(level)."""
    openers = [pick(level) for level in range(levels)]
    return b"".join(o for o, _ in openers) + innermost + b"".join(
        c for _, c in reversed(openers))


def spread(total, indefinite):
    """An array of arrays of small integers: total items in all (a break ends an
    item of indefinite length and is not one)."""
    def array(items):
        if indefinite:
            return b"\x9f" + b"".join(items) + b"\xff"
        return head(4, len(items)) + b"".join(items)
    inner, left = [], total - 1
    while left > 0:
        size = min(255, left - 1)
        inner.append(array([b"\x01"] * size))
        left -= size + 1
    return array(inner)


class LimitsAgainstLibcborAndCbor2(unittest.TestCase):
    def assert_outcomes(self, cases):
        """cases: (data, whether our reader takes it). The oracles take every one."""
        dumps = check_cases(self, [data for data, _ in cases])
        for (data, takes), (ours, libcbor) in zip(cases, dumps):
            self.assertEqual(ours != "REFUSED", takes, shown(data))
            self.assertIsNotNone(cbor2_dump(data)[0], shown(data))
            self.assertNotEqual(libcbor, "REFUSED", shown(data))

    def test_nesting_to_the_limit_is_taken_past_it_refused(self):
        rng = random.Random(SEED + 2)
        picks = [lambda level, o=o: o for o in OPENERS] + [
            lambda level: OPENERS[rng.randrange(len(OPENERS))]] * 4
        cases = []
        for pick in picks:
            for innermost in (b"\x01", b"\x43abc", b"\xf5"):
                cases.append((nested(MAX_CBOR_NESTING, pick, innermost), True))
                cases.append((nested(MAX_CBOR_NESTING + 1, pick, innermost), False))
            # An indefinite string holds its chunks a level deeper.
            chunked = b"\x5f\x41\x00\xff"
            cases.append((nested(MAX_CBOR_NESTING - 1, pick, chunked), True))
            cases.append((nested(MAX_CBOR_NESTING, pick, chunked), False))
        self.assert_outcomes(cases)

    def test_items_to_the_limit_are_taken_past_it_refused(self):
        # The container is an item too.
        arrays = [(head(4, count) + b"\x00" * count, count < MAX_CBOR_ITEMS)
                  for count in (MAX_CBOR_ITEMS - 1, MAX_CBOR_ITEMS)]
        maps = [(head(5, pairs) + b"\x00\x00" * pairs, 2 * pairs < MAX_CBOR_ITEMS)
                for pairs in ((MAX_CBOR_ITEMS - 1) // 2, MAX_CBOR_ITEMS // 2)]
        spread_out = [(spread(total, indefinite), total <= MAX_CBOR_ITEMS)
                      for total in (MAX_CBOR_ITEMS, MAX_CBOR_ITEMS + 1)
                      for indefinite in (False, True)]
        self.assert_outcomes(arrays + maps + spread_out)

    def test_lengths_within_the_data_taken_beyond_it_refused(self):
        cases = []
        small = [0, 1, 23, 24, 255, 256]
        # A count as the item limit allows: the container is an item too.
        most_pairs = (MAX_CBOR_ITEMS - 1) // 2
        for major, item, lengths in ((2, b"\x00", small + [65535, 65536, 100000]),
                                     (3, b"a", small + [65536]),
                                     (4, b"\x00", small + [MAX_CBOR_ITEMS - 1]),
                                     (5, b"\x00\x00", small + [most_pairs])):
            for length in lengths:
                for width in widths_for(length):
                    whole = head(major, length, width) + item * length
                    cases.append((whole, True))
                    if length > 0:
                        cases.append((whole[:-1], False))  # a byte short
        dumps = check_cases(self, [data for data, _ in cases])
        for (data, takes), (ours, _) in zip(cases, dumps):
            self.assertEqual(ours != "REFUSED", takes, shown(data[:16]))

    def test_huge_lengths_and_deep_nesting_are_refused_quickly(self):
        cases = []
        for major in (2, 3, 4, 5):
            for argument in (2**64 - 1, 2**63, 2**32 - 1, 2**31, 2**24):
                for width in widths_for(argument)[-2:]:
                    piece = head(major, argument, width) + b"\x01" * 16
                    cases += [piece, b"\x82\x01" + piece, b"\xbf\x01" + piece + b"\xff",
                              b"\xc1" + piece]
                    if major == 2:
                        cases.append(b"\x5f" + piece + b"\xff")  # as a chunk
        # Nesting far past the limit, of either length.
        cases += [b"\x81" * 100000 + b"\x01",
                  b"\x9f" * 100000 + b"\x01" + b"\xff" * 100000]
        check_cases(self, cases)
        with tempfile.TemporaryDirectory() as scratch:
            for data in cases:
                name = os.path.join(scratch, "case.cbor")
                with open(name, "wb") as f:
                    f.write(data)
                start = time.monotonic()
                run = subprocess.run([CBOR_DUMP, name], capture_output=True, timeout=30)
                elapsed = time.monotonic() - start
                self.assertTrue(run.stdout.startswith(b"ours: REFUSED\n"), shown(data))
                self.assertLess(elapsed, 2.0, shown(data))


def main():
    global CBOR_DUMP
    CBOR_DUMP, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    program = unittest.main(argv=[sys.argv[0], case], exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
