#!/usr/bin/python3
"""Reports for a person at a shell: what a terminal is shown, and the details view.

Usage: terminal_view_check.py TAVELIN FIXTURE_DIR SAMPLES_DIR CASE
CASE is one of the test classes below. Terminals are pseudo-terminals (the pty
module); the same runs through pipes must write the bytes as stored. The details
view is read back by lines and compared with what exiftool reads from the same
files, and with the JSON record of the same run."""
import json
import os
import pty
import resource
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from png_chunks import chunk  # noqa: E402

TAVELIN = FIXTURES = SAMPLES = SCRATCH = None


def locale_environment(language):
    """The test's environment (sanitizer options too), with the locale set by LANG."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
    environment["LANG"] = language
    return environment


UTF8_LOCALE = locale_environment("C.UTF-8")
C_LOCALE = locale_environment("C")
USAGE = b"Try `tavelin --help' for more information\n"


def png(before=b"", after=b""):
    header = chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
    return (b"\x89PNG\r\n\x1a\n" + header + before + chunk(b"IDAT", zlib.compress(b"\0\0"))
            + after + chunk(b"IEND", b""))


def text(key, value):
    return chunk(b"tEXt", key + b"\0" + value)


def write(name, data):
    path = os.path.join(SCRATCH, name)
    with open(path, "wb") as out:
        out.write(data)
    return path


def drain(master):
    data = b""
    while True:
        try:
            piece = os.read(master, 65536)
        except OSError:  # EIO once the other side is closed
            break
        if not piece:
            break
        data += piece
    os.close(master)
    return data


def untranslated(data):
    """What the program wrote, without the newline translation of the terminal."""
    return data.replace(b"\r\n", b"\n")


def run(args, stdout_tty=False, stderr_tty=False, env=None, stdin=subprocess.DEVNULL,
        address_space=None):
    """(status, stdout, stderr) of one run, either stream on a pseudo-terminal;
    address_space: a limit in bytes for the run, if any."""
    masters, streams = {}, {}
    for name, on_tty in (("out", stdout_tty), ("err", stderr_tty)):
        if on_tty:
            master, slave = pty.openpty()
            masters[name], streams[name] = master, slave
        else:
            streams[name] = subprocess.PIPE
    def limit():
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    process = subprocess.Popen([TAVELIN] + args, stdin=stdin, stdout=streams["out"],
                               stderr=streams["err"], cwd=SCRATCH,
                               env=env or UTF8_LOCALE, preexec_fn=limit)
    for name in masters:
        os.close(streams[name])
    # Neither stream is large here: a pipe holds what it is given while the
    # pseudo-terminal is read.
    results = {name: untranslated(drain(master)) for name, master in masters.items()}
    for name, pipe in (("out", process.stdout), ("err", process.stderr)):
        if pipe is not None:
            results[name] = pipe.read()
            pipe.close()
    process.wait()
    return process.returncode, results["out"], results["err"]


def banner(name):
    return b"tavelin: PNG metadata for " + name + b":\n"


# Images whose texts a terminal must not take raw: (name, chunks before the
# image data, the plain report through a pipe without its banner, the same on a
# UTF-8 terminal, on a terminal of the C locale).
TERMINAL_CASES = [
    ("escape.png", text(b"Title", b"\x1b[2J\x1b]0;owned\x07hi\r\x9b1m\x7f\tend"),
     b"Title: \x1b[2J\x1b]0;owned\x07hi\r\x9b1m\x7f\tend\n",
     b"Title: \\x1B[2J\\x1B]0;owned\\x07hi\\x0D\\x9B1m\\x7F\tend\n",
     b"Title: \\x1B[2J\\x1B]0;owned\\x07hi\\x0D\\x9B1m\\x7F\tend\n"),
    ("forged-line.png", text(b"Comment", b"a\rtavelin: PNG metadata for other.png:"),
     b"Comment: a\rtavelin: PNG metadata for other.png:\n",
     b"Comment: a\\x0Dtavelin: PNG metadata for other.png:\n",
     b"Comment: a\\x0Dtavelin: PNG metadata for other.png:\n"),
    ("latin1.png", text(b"Comment", b"Caf\xe9 \xa9 2026"),
     b"Comment: Caf\xe9 \xa9 2026\n",
     b"Comment: Caf\xc3\xa9 \xc2\xa9 2026\n",
     b"Comment: Caf\xe9 \xa9 2026\n"),
    ("utf8-in-text.png", text(b"Comment", b"Caf\xc3\xa9 \xc2\x85 na\xc3\xafve"),
     b"Comment: Caf\xc3\xa9 \xc2\x85 na\xc3\xafve\n",
     b"Comment: Caf\xc3\xa9 \\u0085 na\xc3\xafve\n",
     b"Comment: Caf\xc3\xa9 \xc2\\x85 na\xc3\xafve\n"),
    ("latin1-key.png", text(b"Gr\xfc\xdfe", b"x\xc3"),  # \xc3 alone: no UTF-8
     b"Gr\xfc\xdfe: x\xc3\n",
     b"Gr\xc3\xbc\xc3\x9fe: x\xc3\x83\n",
     b"Gr\xfc\xdfe: x\xc3\n"),
]


class Terminal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name, before, *_ in TERMINAL_CASES:
            write(name, png(before))

    def test_plain_text_on_a_terminal_and_through_a_pipe(self):
        for name, _, piped, utf8, c_locale in TERMINAL_CASES:
            prefix = banner(name.encode())
            self.assertEqual(run([name]), (0, prefix + piped, b""), name)
            self.assertEqual(run([name], stdout_tty=True), (0, prefix + utf8, b""), name)
            self.assertEqual(run([name], stdout_tty=True, env=C_LOCALE),
                             (0, prefix + c_locale, b""), name)

    def test_details_show_the_same_text(self):
        for name, _, piped, utf8, _ in TERMINAL_CASES:
            key, value = piped[:-1].split(b": ", 1)
            for on_tty, expected in ((False, piped), (True, utf8)):
                status, out, err = run(["--details", name], stdout_tty=on_tty)
                self.assertEqual((status, err), (0, b""), name)
                shown_value = expected[:-1].split(b": ", 1)[1]
                lines = [line for line in out.split(b"\n") if b" : " in line]
                values = [line.split(b" : ", 1)[1] for line in lines]
                self.assertIn(shown_value, values, (name, on_tty, out))
                if on_tty:
                    self.assertNotIn(b"\x1b", out, name)
                    self.assertNotIn(b"\r", out, name)
                else:
                    self.assertIn(value, out, name)

    def test_other_formats_keep_every_byte_on_a_terminal(self):
        raw = b"\x1b[2J\x1b]0;owned\x07hi\r\x9b1m\x7f\tend"
        for options in (["--soif"], ["--html"], ["--xrdf"]):
            _, out, _ = run(options + ["escape.png"], stdout_tty=True)
            self.assertIn(raw, out, options)
        _, out, _ = run(["--json", "escape.png"], stdout_tty=True)
        self.assertEqual(json.loads(out)["items"][0]["value"],
                         raw.decode("latin-1"))

    def test_a_name_with_control_bytes_is_escaped_on_a_terminal(self):
        name = "bell\x07.png"
        write(name, png(text(b"Title", b"x")))
        self.assertEqual(run([name], stdout_tty=True)[1],
                         b"tavelin: PNG metadata for bell\\x07.png:\nTitle: x\n")
        self.assertEqual(run([name])[1], banner(name.encode()) + b"Title: x\n")

    def test_corpus_mode_on_a_terminal(self):
        names = [case[0] for case in TERMINAL_CASES]
        status, out, _ = run(["--batch"] + names, stdout_tty=True)
        self.assertEqual(status, 0)
        self.assertEqual(out, b"".join(banner(c[0].encode()) + c[3] for c in TERMINAL_CASES))


XMP_PACKET = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf='
              b'"http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
              b'xmlns:dc="http://purl.org/dc/elements/1.1/" dc:format="image/png">'
              b'<dc:creator><rdf:Seq><rdf:li>A</rdf:li><rdf:li>B</rdf:li></rdf:Seq>'
              b'</dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>')


def xmp_chunk():
    return chunk(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + XMP_PACKET)


def cut_before_image_data(data):
    """The image cut inside its first IDAT chunk, as a transfer that stopped."""
    return data[:data.index(b"IDAT") + 6]


def hint_images():
    itxt = chunk(b"iTXt", b"Title\0\0\0fr\0Titre\0Port")
    write("two-itxt.png", png(itxt + itxt + text(b"Title", b"x")))
    write("damaged-gamma.png", png(chunk(b"gAMA", struct.pack(">I", 45455), True)))
    write("xmp.png", png(xmp_chunk() + itxt))
    hex_digits = XMP_PACKET.hex().encode()
    write("raw-xmp.png", png(text(b"Raw profile type xmp", b"\nxmp\n%8d\n" % len(XMP_PACKET)
                                  + b"\n".join(hex_digits[i:i + 72] for i in
                                               range(0, len(hex_digits), 72)) + b"\n")))
    with open(os.path.join(SAMPLES, "photo.png"), "rb") as photo:
        write("cut-photo.png", cut_before_image_data(photo.read()))
    write("cut-texts.png", cut_before_image_data(
        png(text(b"Title", b"x") + text(b"Author", b"y") + itxt + xmp_chunk()
            + chunk(b"gAMA", struct.pack(">I", 45455), True))))


class Hint(unittest.TestCase):
    """The line after a plain report, on a terminal, naming what it left out with
    the record's counts; after damage, what was read before it. Through a pipe
    standard error gets none of it, and standard output is the same either way."""

    @classmethod
    def setUpClass(cls):
        hint_images()

    def test_hint_only_when_standard_error_is_a_terminal(self):
        photo = os.path.join(SAMPLES, "photo.png")
        credentials = os.path.join(FIXTURES, "..", "credentials")
        cases = [  # (arguments, the line on a terminal)
            ([photo], b"tavelin: also: EXIF (6 tags), resolution: see --details\n"),
            ([os.path.join(FIXTURES, "colour.png")],
             b"tavelin: also: sRGB intent, gamma, ICC profile, chromaticities: see "
             b"--details\n"),
            ([os.path.join(FIXTURES, "hdr.png")],
             b"tavelin: also: colour code points, mastering display, content light "
             b"level: see --details\n"),
            ([os.path.join(FIXTURES, "animated.png")], b"tavelin: also: animation: see "
             b"--details\n"),
            # the outcome word as the details view gives it
            ([os.path.join(FIXTURES, "credentials.png")],
             b"tavelin: also: content credentials (malformed): see --details\n"),
            ([os.path.join(credentials, "es256-v1.png")],
             b"tavelin: also: content credentials (valid): see --details\n"),
            ([os.path.join(credentials, "pixel-changed.png")],
             b"tavelin: also: content credentials (invalid): see --details\n"),
            (["two-itxt.png"], b"tavelin: also: 2 iTXt texts: see --details\n"),
            # an XMP packet is no iTXt text: its top-level properties are counted
            (["xmp.png"], b"tavelin: also: XMP (2 properties), 1 iTXt text: see --details\n"),
            # a raw profile's text is shown, its properties are not
            (["raw-xmp.png"], b"tavelin: also: XMP (2 properties): see --details\n"),
            (["--messages-to", "messages.log", "xmp.png"], b""),  # not into the file
            (["--quiet", "--all", photo],
             b"tavelin: also: EXIF (6 tags), resolution: see --details\n"),
            # a text limit would count the values' texts: the chunks alone are named
            (["--text-limit", "1M", photo], b"tavelin: also: EXIF, resolution: see --details\n"),
            ([os.path.join(SAMPLES, "leaf.png")], b""),  # plain shows all it has
            # a chunk whose CRC fails is left out, and the hint says so
            (["damaged-gamma.png"], b"tavelin: also: 1 damaged chunk: see --details\n"),
            (["--json", photo], b""),
            (["--details", photo], b""),
            (["--soif", photo], b""),
        ]
        for arguments, hint in cases:
            piped = run(arguments)
            on_tty = run(arguments, stderr_tty=True)
            self.assertEqual(piped[2], b"", arguments)
            self.assertEqual(on_tty, (piped[0], piped[1], hint), arguments)
        with open(os.path.join(SCRATCH, "messages.log"), "rb") as log:
            self.assertEqual(log.read(), b"")

    def test_values_too_large_for_a_hint_are_counted_not_read(self):
        # An iTXt text that inflates to 256 MiB from a file of a few hundred KB, and
        # eXIf and caBX chunks of 2 MiB: plain text reads none of them, and the hint
        # names them without reading them whole, so the run on a terminal has the
        # memory and status of the run through a pipe.
        if b"tavelin" not in run(["--version"], address_space=200 << 20)[2]:
            self.skipTest("a sanitizer's build cannot start under an address-space limit")
        squeeze = zlib.compressobj(9)
        inflated = b"".join(squeeze.compress(b"a" * (1 << 20)) for _ in range(256))
        bomb = chunk(b"iTXt", b"Comment\0\1\0\0\0" + inflated + squeeze.flush())
        write("itxt-bomb.png", png(text(b"Title", b"x") + bomb))
        write("large-values.png", png(chunk(b"eXIf", b"MM\0*" + bytes(2 << 20))
                                      + chunk(b"caBX", bytes(2 << 20))))
        cases = [
            ("itxt-bomb.png", b"tavelin: also: 1 iTXt text: see --details\n"),
            ("large-values.png", b"tavelin: also: EXIF, content credentials: see --details\n"),
        ]
        for name, hint in cases:
            piped = run([name], address_space=200 << 20)
            on_tty = run([name], stderr_tty=True, address_space=200 << 20)
            self.assertEqual(piped[0], 0, piped)
            self.assertEqual(on_tty, (piped[0], piped[1], hint), name)

    def test_what_was_read_before_the_damage(self):
        cut_photo = b"read before the damage: 1 text, EXIF (6 tags), resolution"
        cases = [  # (arguments, the hint's list on a terminal, or None for no hint)
            (["cut-photo.png"], cut_photo),
            # the texts plain text did not show, iTXt among them; the XMP packet
            (["cut-texts.png"], b"read before the damage: 3 texts, XMP (2 properties), "
             b"1 damaged chunk"),
            (["--text-limit", "1M", "cut-photo.png"],
             b"read before the damage: 1 text, EXIF, resolution"),
            # its image data's CRC: the texts before it were read
            ([os.path.join(SAMPLES, "damaged.png")], b"read before the damage: 2 texts"),
            ([os.path.join(FIXTURES, "..", "pngsuite", "xs1n0g01.png")], None),  # no PNG
            (["--json", "cut-photo.png"], None),
        ]
        for arguments, listed in cases:
            with self.subTest(arguments=arguments):
                status, out, err = run(arguments)
                self.assertEqual(status, 1)
                self.assertNotIn(b"see --details", err)
                expected = err + (b"tavelin: " + listed + b": see --details\n"
                                  if listed else b"")
                self.assertEqual(run(arguments, stderr_tty=True), (1, out, expected))

    def test_every_fixture_reports_the_same_bytes_with_the_hint(self):
        folders = [FIXTURES, os.path.join(FIXTURES, "..", "credentials"),
                   os.path.join(FIXTURES, "..", "pngsuite"),
                   os.path.join(FIXTURES, "..", "hostile"), SAMPLES, SCRATCH,
                   os.path.join(SAMPLES, "..", "fuzz", "seeds")]
        images = sorted(os.path.join(folder, name) for folder in folders
                        for name in os.listdir(folder) if name.endswith(".png"))
        self.assertGreater(len(images), 40)
        for image in images:
            piped = run([image])
            status, out, err = run([image], stderr_tty=True)
            self.assertEqual((status, out), piped[:2], image)
            self.assertTrue(err.startswith(piped[2]), image)
            self.assertEqual(err.count(b"see --details"), len(err[len(piped[2]):].split(
                b"\n")) - 1, image)

    def test_standard_input_gets_the_hint_too(self):
        with open(os.path.join(SAMPLES, "photo.png"), "rb") as image:
            status, _, err = run([], stderr_tty=True, stdin=image)
        self.assertEqual((status, err),
                         (0, b"tavelin: also: EXIF (6 tags), resolution: see --details\n"))

    def test_a_corpus_run_closes_with_what_it_left_out(self):
        photo = os.path.join(SAMPLES, "photo.png")
        leaf = os.path.join(SAMPLES, "leaf.png")
        es256 = os.path.join(FIXTURES, "..", "credentials", "es256-v1.png")
        images = [photo, "xmp.png", leaf, es256, "damaged-gamma.png", "cut-photo.png",
                  "two-itxt.png", photo, "raw-xmp.png"]
        closing = (b"tavelin: also in 8 images: EXIF 3, XMP 2, content credentials 1, "
                   b"iTXt texts 2, resolution 3, damaged chunks 1: see --details\n")
        for jobs in ("1", "3"):
            arguments = ["--batch", "--jobs", jobs] + images
            status, out, err = run(arguments)
            # a summary forced onto a pipe has no closing line after it
            forced = run(["--batch", "--jobs", jobs, "--progress", "on"] + images)
            self.assertEqual(forced[:2], (status, out))
            self.assertTrue(forced[2].startswith(err), jobs)
            self.assertIn(b"tavelin: 9 images, 8 complete", forced[2])
            self.assertNotIn(b"see --details", forced[2])
            on_tty = run(arguments, stderr_tty=True)
            self.assertEqual(on_tty[:2], (1, out), jobs)
            lines = on_tty[2].split(b"\n")
            self.assertTrue(lines[-3].startswith(b"tavelin: 9 images, 8 complete, 1 "
                                                 b"incomplete, in "), on_tty[2])
            self.assertEqual(lines[-2] + b"\n", closing, jobs)
            self.assertNotIn(b"see --details", err)
        # Nothing left out: no line; other formats: none either.
        self.assertNotIn(b"also in", run(["--batch", leaf, leaf], stderr_tty=True)[2])
        self.assertNotIn(b"also in", run(["--batch", "--json", photo], stderr_tty=True)[2])


class Mistakes(unittest.TestCase):
    """Usage errors that say why, on a terminal; the usage line alone elsewhere."""

    @classmethod
    def setUpClass(cls):
        write("a.png", png(text(b"Title", b"x")))

    def test_the_mistakes(self):
        batch_line = (b"tavelin: --json after the files is an option: options go before "
                      b"the files, or `--' before them makes every later word a file "
                      b"name\n")
        cases = [  # (arguments, why on a terminal, through a pipe)
            (["a.png", "b.png", "c.png"],
             b"tavelin: 3 files given, but one is read: many images are read with "
             b"--batch or --files-from\n", b""),
            (["a.png", "--json"], b"tavelin: --json comes after FILE: options go before "
             b"FILE\n", b""),
            (["a.png", "-all"], b"tavelin: -all comes after FILE: options go before "
             b"FILE\n", b""),
            (["--", "a.png", "--json"],
             b"tavelin: 2 files given, but one is read: many images are read with "
             b"--batch or --files-from\n", b""),
            (["-"], b"tavelin: `-' names no input: without FILE the image is read from "
             b"standard input\n", b""),
            (["--all", "-", "a.png"], b"tavelin: `-' names no input: without FILE the "
             b"image is read from standard input\n", b""),
            (["--batch", "a.png", "--json"], batch_line, batch_line),
            (["--batch", "a.png", "-json", "a.png"],
             batch_line.replace(b"--json after", b"-json after"),
             batch_line.replace(b"--json after", b"-json after")),
            (["--bogus", "a.png", "b.png"], b"tavelin: invalid option -- bogus\n",
             b"tavelin: invalid option -- bogus\n"),
        ]
        for arguments, why, piped in cases:
            self.assertEqual(run(arguments, stderr_tty=True), (1, b"", why + USAGE), arguments)
            self.assertEqual(run(arguments), (1, b"", piped + USAGE), arguments)

    def test_dashes_make_an_option_name_a_file_in_a_batch(self):
        write("--json", png(text(b"Title", b"named like an option")))
        status, out, err = run(["--batch", "--", "a.png", "--json"])
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, banner(b"a.png") + b"Title: x\n" + banner(b"--json")
                         + b"Title: named like an option\n")


def details_of(out):
    """{(group, key): value} of one details block, and its name."""
    lines = out.split(b"\n")
    assert lines[0].startswith(b"======== "), out
    assert lines[-2:] == [b"", b""], out  # a blank line ends the block
    facts, group = {}, None
    for line in lines[1:-2]:
        if line.startswith(b"---- "):
            group = line[5:-5].decode()
            continue
        key, value = line.split(b" : " if b" : " in line else b": ", 1)
        try:
            shown = value.decode("utf-8")
        except UnicodeDecodeError:
            shown = value.decode("latin-1")
        facts.setdefault((group, key.rstrip().decode("latin-1")), shown)
    return lines[0][9:].decode(), facts


def first_number(value):
    return float(value.split()[0].rstrip(","))


def pair(value, index):
    return float(value.split(" (")[0].split(", ")[index])


def in_parentheses(value):
    return value.split(" (", 1)[1].rsplit(")", 1)[0]


def exact_decimal(value):
    """The number a details value shows: its decimal in parentheses when it has
    one, else its first word ("f/1.8", "4.25 mm", "72")."""
    if " (" in value:
        value = in_parentheses(value)
    return float(value.split()[0].split(",")[0].replace("f/", ""))


# What exiftool -n reads, and where the details view shows it: (exiftool tag,
# group, key, the value the details line gives exiftool's way).
EXIFTOOL_TABLE = [
    ("PNG:ImageWidth", "Image", "Width", int),
    ("PNG:ImageHeight", "Image", "Height", int),
    ("PNG:BitDepth", "Image", "Bit Depth", int),
    ("PNG:Interlace", "Image", "Interlaced", lambda v: {"no": 0, "yes": 1}[v]),
    ("PNG:SRGBRendering", "Colour", "sRGB Rendering Intent",
     lambda v: int(v.split("(")[1].split(")")[0])),
    ("PNG:Gamma", "Colour", "Gamma", lambda v: round(1 / first_number(v), 4)),
    ("PNG:WhitePointX", "Colour", "White Point", lambda v: pair(v, 0)),
    ("PNG:WhitePointY", "Colour", "White Point", lambda v: pair(v, 1)),
    ("PNG:RedX", "Colour", "Red", lambda v: pair(v, 0)),
    ("PNG:RedY", "Colour", "Red", lambda v: pair(v, 1)),
    ("PNG:GreenX", "Colour", "Green", lambda v: pair(v, 0)),
    ("PNG:GreenY", "Colour", "Green", lambda v: pair(v, 1)),
    ("PNG:BlueX", "Colour", "Blue", lambda v: pair(v, 0)),
    ("PNG:BlueY", "Colour", "Blue", lambda v: pair(v, 1)),
    ("PNG:ProfileName", "Colour", "ICC Profile", lambda v: v.split(" (compression")[0]),
    ("PNG:ColorPrimaries", "Colour", "Colour Code Points",
     lambda v: int(v.split("primaries ")[1].split(",")[0])),
    ("PNG:TransferCharacteristics", "Colour", "Colour Code Points",
     lambda v: int(v.split("transfer ")[1].split(",")[0])),
    ("PNG:MatrixCoefficients", "Colour", "Colour Code Points",
     lambda v: int(v.split("matrix ")[1].split(",")[0])),
    ("PNG:VideoFullRangeFlag", "Colour", "Colour Code Points",
     lambda v: int(v.split("full range ")[1].split()[0])),
    ("PNG:AnimationFrames", "Animation", "Frames", lambda v: int(first_number(v))),
    ("PNG:AnimationPlays", "Animation", "Plays", lambda v: int(first_number(v))),
    ("PNG:PixelsPerUnitX", "Physical Size", "Pixels Per Unit", lambda v: int(v.split()[0])),
    ("PNG:PixelsPerUnitY", "Physical Size", "Pixels Per Unit", lambda v: int(v.split()[2])),
    ("PNG:PixelUnits", "Physical Size", "Pixels Per Unit",
     lambda v: {"unknown": 0, "metre": 1}.get(v.split("unit: ")[1].split(")")[0])
     or int(v.split("invalid, ")[1].split(")")[0])),
    ("EXIF:Make", "EXIF: IFD0", "Make", str),
    ("EXIF:Model", "EXIF: IFD0", "Model", str),
    ("EXIF:Orientation", "EXIF: IFD0", "Orientation", lambda v: int(v.split()[0])),
    ("EXIF:FNumber", "EXIF: EXIF IFD", "FNumber", lambda v: float(v[2:])),
    ("EXIF:DateTimeOriginal", "EXIF: EXIF IFD", "DateTimeOriginal", str),
    ("EXIF:GPSLatitudeRef", "EXIF: GPS IFD", "GPSLatitudeRef", lambda v: v[0]),
    ("EXIF:GPSLatitude", "EXIF: GPS IFD", "GPSLatitude", lambda v: abs(exact_decimal(v))),
]


def exiftool(path):
    out = subprocess.run(["exiftool", "-j", "-n", "-G", "-PNG:all", "-EXIF:all", path],
                         stdout=subprocess.PIPE, check=True).stdout
    return json.loads(out)[0]


def same(expected, found):
    if isinstance(expected, float) or isinstance(found, float):
        return abs(float(expected) - float(found)) < 1e-6
    return expected == found


# The EXIF values of the details view against exiftool's display of the same
# tags (-j -G1), and its numbers (-j -n): (what exiftool writes, our group and
# key, exiftool's tag, how the two are held against each other). Each rational
# kind (whole, terminating, repeating, signed, APEX), each enumeration, GPS in
# both hemispheres, texts with their charset and the versions.
def number(ours, shown, value):
    return same(float(value), exact_decimal(ours))


def enumerated(ours, shown, value):
    """"6 (rotate 90 CW)": the stored number, then exiftool's word for it."""
    words = {"horizontal (normal)": "horizontal, normal"}
    return (int(ours.split()[0]) == value
            and in_parentheses(ours).lower() == words.get(shown.lower(), shown.lower()))


def as_shown(ours, shown, value):
    return ours == shown


def shown_first(ours, shown, value):
    """Our words start with exiftool's ("1/125 s (...)" for "1/125")."""
    return ours.startswith(str(shown))


def version(ours, shown, value):
    return ours == "%d.%s" % (int(shown[:2]), shown[2:])


def coordinate(ours, shown, value):
    """'2 deg 21' 7.92" W (-2.352200)': exiftool's degrees, minutes and seconds,
    the hemisphere, and the decimal degrees signed by it."""
    dms, hemisphere = ours.split(" (")[0].rsplit(" ", 1)
    decimal = exact_decimal(ours)
    sign = -1 if hemisphere in "SW" else 1
    return dms == shown and abs(decimal - sign * value) < 1e-6


def components(ours, shown, value):
    return ours == "%s (%s)" % (value, shown)


EXIF_DISPLAY_ROWS = [
    ("IFD0", "Orientation", "IFD0:Orientation", enumerated),
    ("IFD0", "XResolution", "IFD0:XResolution", number),
    ("IFD0", "ResolutionUnit", "IFD0:ResolutionUnit", enumerated),
    ("IFD0", "YCbCrPositioning", "IFD0:YCbCrPositioning", enumerated),
    ("IFD0", "Copyright", "IFD0:Copyright", as_shown),
    ("IFD0", "XPComment", "IFD0:XPComment", as_shown),
    ("EXIF IFD", "ExposureTime", "ExifIFD:ExposureTime", number),
    ("EXIF IFD", "FNumber", "ExifIFD:FNumber", number),
    ("EXIF IFD", "FocalLength", "ExifIFD:FocalLength", number),
    ("EXIF IFD", "FocalLengthIn35mmFilm", "ExifIFD:FocalLengthIn35mmFormat", as_shown),
    ("EXIF IFD", "ExposureBiasValue", "ExifIFD:ExposureCompensation", number),
    ("EXIF IFD", "ShutterSpeedValue", "ExifIFD:ShutterSpeedValue",
     lambda ours, shown, value: in_parentheses(ours).split(", ")[-1] == "%s s" % shown),
    ("EXIF IFD", "ApertureValue", "ExifIFD:ApertureValue",
     lambda ours, shown, value: in_parentheses(ours).split(", ")[-1] == "f/%.1f" % shown),
    ("EXIF IFD", "ExposureProgram", "ExifIFD:ExposureProgram", enumerated),
    ("EXIF IFD", "MeteringMode", "ExifIFD:MeteringMode", enumerated),
    ("EXIF IFD", "LightSource", "ExifIFD:LightSource", enumerated),
    ("EXIF IFD", "Flash", "ExifIFD:Flash", enumerated),
    ("EXIF IFD", "ColorSpace", "ExifIFD:ColorSpace", enumerated),
    ("EXIF IFD", "WhiteBalance", "ExifIFD:WhiteBalance", enumerated),
    ("EXIF IFD", "SceneCaptureType", "ExifIFD:SceneCaptureType", enumerated),
    ("EXIF IFD", "ExposureMode", "ExifIFD:ExposureMode", enumerated),
    ("EXIF IFD", "Contrast", "ExifIFD:Contrast", enumerated),
    ("EXIF IFD", "FileSource", "ExifIFD:FileSource", enumerated),
    ("EXIF IFD", "ComponentsConfiguration", "ExifIFD:ComponentsConfiguration", components),
    ("EXIF IFD", "ExifVersion", "ExifIFD:ExifVersion", version),
    ("EXIF IFD", "FlashpixVersion", "ExifIFD:FlashpixVersion", version),
    ("EXIF IFD", "UserComment", "ExifIFD:UserComment", as_shown),
    ("GPS IFD", "GPSLatitude", "GPS:GPSLatitude", coordinate),
    ("GPS IFD", "GPSLongitude", "GPS:GPSLongitude", coordinate),
    ("GPS IFD", "GPSAltitudeRef", "GPS:GPSAltitudeRef", enumerated),
    ("GPS IFD", "GPSAltitude", "GPS:GPSAltitude", as_shown),
    ("GPS IFD", "GPSTimeStamp", "GPS:GPSTimeStamp", shown_first),
]

# Two photos, one in each byte order, whose values between them take each
# rational kind, enumerations at both ends and both hemispheres.
EXIF_PHOTOS = [
    ("exif-mm.png", "MM", ["-ExposureTime=4/5", "-FNumber=1.8", "-FocalLength=4.25",
                           "-Orientation#=6", "-ResolutionUnit#=2", "-XResolution=72",
                           "-ExposureProgram#=3", "-MeteringMode#=5", "-Flash#=25",
                           "-ColorSpace#=1", "-WhiteBalance#=0", "-SceneCaptureType#=2",
                           "-YCbCrPositioning#=2", "-ExifVersion=0232",
                           "-FlashpixVersion=0100", "-UserComment=\u03a9mega at dusk",
                           "-GPSLatitude=48.858194", "-GPSLatitudeRef=N",
                           "-GPSLongitude=2.3522", "-GPSLongitudeRef=W",
                           "-GPSAltitude=35.5", "-GPSAltitudeRef#=1",
                           "-GPSTimeStamp=09:30:05", "-Copyright=(c) 2026 Jane",
                           "-XPComment=\u5199\u771f at dusk \U0001f305",
                           "-ExposureCompensation=-1/3", "-FocalLengthIn35mmFormat=26",
                           "-LightSource#=21", "-ComponentsConfiguration#=1 2 3 0",
                           "-FileSource#=3", "-ExposureMode#=2", "-Contrast#=1",
                           "-ApertureValue=1.8", "-ShutterSpeedValue=1/125"]),
    ("exif-ii.png", "II", ["-ExposureTime=1/3", "-FNumber=2.8", "-FocalLength=50",
                           "-Orientation#=1", "-ResolutionUnit#=3", "-XResolution=118.5",
                           "-ExposureProgram#=2", "-MeteringMode#=2", "-Flash#=16",
                           "-ColorSpace#=65535", "-WhiteBalance#=1", "-SceneCaptureType#=3",
                           "-YCbCrPositioning#=1", "-ExifVersion=0231",
                           "-UserComment=plain words", "-GPSLatitude=33.8688",
                           "-GPSLatitudeRef=S", "-GPSLongitude=151.2093",
                           "-GPSLongitudeRef=E", "-GPSAltitude=12", "-GPSAltitudeRef#=0",
                           "-ExposureCompensation=+2/3", "-LightSource#=255",
                           "-ExposureMode#=0", "-Contrast#=2", "-ShutterSpeedValue=2"]),
]


def exif_photo(name, byte_order, tags):
    path = write(name, png())
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-ExifByteOrder=" + byte_order]
                   + ["-EXIF:" + tag[1:] for tag in tags] + [path], check=True)
    return path


def exiftool_exif(path, numbers):
    out = subprocess.run(["exiftool", "-j", "-G1", "-EXIF:all"] + (["-n"] if numbers else [])
                         + [path], stdout=subprocess.PIPE, check=True).stdout
    return json.loads(out)[0]


class Messages(unittest.TestCase):
    """A message that names a file shows the name as a report on a terminal would:
    no byte of it reaches the terminal raw; through a pipe it is as given."""

    HOSTILE = b"a\x1b]0;TITLE\x07\x1b[2J\rz.png"
    SHOWN = b"a\\x1B]0;TITLE\\x07\\x1B[2J\\x0Dz.png"

    def test_every_message_that_names_a_file(self):
        truncated = os.path.basename(write("cut.png", png(text(b"Title", b"x"))[:40]))
        damaged = os.fsdecode(self.HOSTILE)  # the runs start in SCRATCH
        write(damaged, png(text(b"Title", b"x"))[:40])
        missing = os.fsdecode(self.HOSTILE) + ".missing"
        cases = [
            ([damaged], b"tavelin: libpng read error for " + self.SHOWN + b"\n"),
            ([missing], b"tavelin: Could not open input file " + self.SHOWN + b".missing - "),
            (["--batch", truncated, damaged], b"libpng read error for " + self.SHOWN + b"\n"),
            (["--files-from", missing], b"tavelin: Could not open list file " + self.SHOWN),
            (["--json", "--trust-anchors", missing, truncated],
             b"tavelin: cannot read the trust anchors in " + self.SHOWN + b".missing: "),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                status, _, err = run(args, stderr_tty=True)
                self.assertEqual(status, 1)
                self.assertIn(shown, err)
                self.assertNotIn(b"\x1b", err)
                self.assertNotIn(b"\x07", err)
                status, _, err = run(args)
                self.assertEqual(status, 1)
                self.assertIn(shown.replace(self.SHOWN, self.HOSTILE), err)


    def test_messages_to_a_file_leave_the_terminal_the_summary(self):
        damaged = os.fsdecode(self.HOSTILE)
        write(damaged, png(text(b"Title", b"x"))[:40])
        sound = os.path.basename(write("sound.png", png(text(b"Title", b"x"))))
        log = os.path.join(SCRATCH, "messages.log")
        for args in (["--batch", "--progress", "on", damaged, sound, damaged], [damaged]):
            with self.subTest(args=args):
                status, out, err = run(["--messages-to", log] + args, stderr_tty=True)
                self.assertEqual(status, 1)
                with open(log, "rb") as f:
                    logged = f.read()
                # The file gets the names as they are, and every line of them.
                self.assertIn(b"tavelin: libpng read error for " + self.HOSTILE + b"\n", logged)
                self.assertNotIn(b"libpng", err)
                if "--batch" in args:
                    self.assertEqual(logged.count(b"libpng read error"), 2)
                    self.assertIn(b"tavelin: 3 images, 1 complete, 2 incomplete", err)
                    self.assertIn(b"tavelin: the messages of 2 images are in " + os.fsencode(log)
                                  + b"\n", err)
        status, _, err = run(["--messages-to", os.path.join(SCRATCH, "no", "such"), sound])
        self.assertEqual(status, 1)
        self.assertIn(b"tavelin: Could not open messages file ", err)

class DetailsLayout(unittest.TestCase):
    """Each group's keys in one column, as wide as its widest key in the cells a
    terminal gives it (wide characters two, an escaped byte four) and one space,
    a key too long for the widest column on a line of its own, and an XMP packet
    shown once, parsed."""

    WIDE = "写真".encode("utf-8")  # four cells in six bytes

    def text_group(self, chunks, tty=False):
        """The Text group's lines, and the Image group's column."""
        status, out, _ = run(["--details", write("layout.png", png(chunks))], stdout_tty=tty)
        self.assertEqual(status, 0)
        lines = out.split(b"\n")
        start = lines.index(b"---- Text ----") + 1
        end = next(i for i in range(start, len(lines)) if not lines[i] or lines[i][:4] == b"----")
        image_column = lines[lines.index(b"---- Image ----") + 1].index(b": ")
        return lines[start:end], image_column

    def test_wide_and_long_keys(self):
        itxt = chunk(b"iTXt", b"Title\0\0\0ja\0" + self.WIDE + b"\0x")
        # (chunks, whether on a terminal, the Text group's lines)
        cases = [
            # "Title (ja, 写真)": 16 cells in 18 bytes; the key of 40 on its own line.
            (itxt + text(b"Note", b"n") + text(b"A" * 40, b"long"), False,
             [b"Title (ja, " + self.WIDE + b") : x", b"Note" + b" " * 13 + b": n", b"A" * 40,
              b" " * 17 + b": long"]),
            # 31 cells fit the widest column, 32 do not.
            (text(b"B" * 31, b"b") + text(b"Note", b"n"), False,
             [b"B" * 31 + b" : b", b"Note" + b" " * 28 + b": n"]),
            (text(b"C" * 32, b"c") + text(b"Note", b"n"), False,
             [b"C" * 32, b" " * 5 + b": c", b"Note : n"]),
            # On a terminal a control byte takes the four cells of its escape.
            (text(b"K\x1bY", b"k") + text(b"Note", b"n"), True,
             [b"K\\x1BY : k", b"Note" + b" " * 3 + b": n"]),
        ]
        for chunks, tty, expected in cases:
            with self.subTest(expected=expected[0]):
                lines, image_column = self.text_group(chunks, tty)
                self.assertEqual(lines, expected)
                # The Image group has its own column: after "Colour Type".
                self.assertEqual(image_column, len(b"Colour Type "))

    def test_an_xmp_packet_is_shown_once(self):
        xmp = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf='
               b'"http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
               b'xmlns:Iptc4xmpExt="http://iptc.org/std/Iptc4xmpExt/2008-02-29/" '
               b'Iptc4xmpExt:DigitalSourceType="http://cv.iptc.org/newscodes/'
               b'digitalsourcetype/trainedAlgorithmicMedia"/></rdf:RDF></x:xmpmeta>')
        path = write("xmp-once.png", png(chunk(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + xmp)))
        status, out, _ = run(["--details", path])
        self.assertEqual(status, 0)
        self.assertEqual(out.count(b"digitalsourcetype/trainedAlgorithmicMedia"), 0, out)
        self.assertIn(b"XML:com.adobe.xmp : XMP packet of %d bytes, shown parsed"
                      % len(xmp), out)
        self.assertIn(b"\nXMP Packet" + b" " * 20 + b": %d bytes in iTXt\n" % len(xmp)
                      + b"Iptc4xmpExt:DigitalSourceType : trainedAlgorithmicMedia\n", out)


class DetailsAgainstExiftool(unittest.TestCase):
    def images(self):
        write("texts.png", png(chunk(b"iTXt", b"Title\0\0\0fr\0Titre\0Port \xc3\xa0 l'aube")
                               + text(b"Comment", b"Caf\xe9"),
                               chunk(b"zTXt", b"Author\0\0" + zlib.compress(b"Tavelin"))))
        fixtures = sorted(os.path.join(FIXTURES, n) for n in os.listdir(FIXTURES)
                          if n.endswith(".png"))
        return fixtures + [os.path.join(SAMPLES, "photo.png"),
                           os.path.join(SAMPLES, "leaf.png"), os.path.join(SCRATCH, "texts.png")]

    def test_values_match_exiftool(self):
        rows_seen = set()
        # chunk-rules.png breaks the chunk rules on purpose, where exiftool takes
        # what the record leaves out (a gAMA of the wrong length, a second pHYs).
        for path in [p for p in self.images() if not p.endswith("/chunk-rules.png")]:
            status, out, err = run(["--details", path])
            json_status = run(["--json", path])[0]
            self.assertEqual(status, json_status, path)
            name, facts = details_of(out)
            self.assertEqual(name, path)
            read = exiftool(path)
            for tag, group, key, convert in EXIFTOOL_TABLE:
                if tag not in read:
                    continue
                self.assertIn((group, key), facts, (path, tag))
                shown = convert(facts[(group, key)])
                self.assertTrue(same(read[tag], shown), (path, tag, read[tag], shown))
                rows_seen.add(tag)
            texts = {k: v for (g, k), v in facts.items() if g.startswith("Text")}
            for key, value in texts.items():
                tag = "PNG:" + key.split(" (")[0]
                if " (" in key:  # an iTXt item: exiftool adds its language
                    tag += "-" + key.split(" (")[1].split(",")[0].rstrip(")")
                self.assertEqual(read.get(tag), value, (path, key))
        self.assertEqual(rows_seen, {row[0] for row in EXIFTOOL_TABLE},
                         "every row of the table met an image that has it")

    def test_exif_values_as_exiftool_shows_them(self):
        rows_seen = set()
        for name, order, tags in EXIF_PHOTOS:
            path = exif_photo(name, order, tags)
            status, out, _ = run(["--details", path])
            self.assertEqual(status, 0, out)
            _, facts = details_of(out)
            shown, numbers = exiftool_exif(path, False), exiftool_exif(path, True)
            for ifd, key, theirs, check in EXIF_DISPLAY_ROWS:
                if theirs not in shown:
                    continue
                ours = facts[("EXIF: " + ifd, key)]
                self.assertTrue(check(ours, shown[theirs], numbers[theirs]),
                                (name, key, ours, shown[theirs], numbers[theirs]))
                rows_seen.add(key)
        self.assertEqual(rows_seen, {row[1] for row in EXIF_DISPLAY_ROWS})

    def test_exif_texts_are_safe_on_a_terminal(self):
        path = exif_photo("exif-hostile.png", "MM", ["-Artist=Jane\x1b]0;t\x07\x1b[2J",
                                                     "-Copyright=\u00a9 Jos\u00e9"])
        status, out, _ = run(["--details", path], stdout_tty=True)
        self.assertEqual(status, 0)
        self.assertNotIn(b"\x1b", out)
        self.assertNotIn(b"\x07", out)
        _, facts = details_of(out)
        self.assertEqual(facts[("EXIF: IFD0", "Artist")], "Jane\\x1B]0;t\\x07\\x1B[2J")
        self.assertEqual(facts[("EXIF: IFD0", "Copyright")], "\u00a9 Jos\u00e9")
        status, out, _ = run(["--details", path])  # a pipe gets the bytes as stored
        self.assertIn(b"Jane\x1b]0;t\x07\x1b[2J\n", out)

    def test_every_json_field_has_its_lines(self):
        """What exiftool does not read (HDR, credentials, warnings, the EXIF block),
        against the JSON record of the same image."""
        for path in self.images():
            _, out, _ = run(["--details", path])
            _, facts = details_of(out)
            record = json.loads(run(["--json", path])[1])
            hdr = record.get("hdr", {})
            if "mastering_display" in hdr:
                m = hdr["mastering_display"]
                self.assertEqual(pair(facts[("HDR", "Mastering Red")], 0), m["red"][0])
                self.assertEqual(pair(facts[("HDR", "Mastering White Point")], 1),
                                 m["white"][1])
                self.assertEqual(first_number(facts[("HDR", "Mastering Max Luminance")]),
                                 m["max_luminance"])
                self.assertEqual(first_number(facts[("HDR", "Mastering Min Luminance")]),
                                 m["min_luminance"])
            if "content_light_level" in hdr:
                c = hdr["content_light_level"]
                self.assertEqual(first_number(facts[("HDR", "Max Content Light Level")]),
                                 c["max_content"])
                self.assertEqual(first_number(facts[("HDR", "Max Frame-Average Light")]),
                                 c["max_frame_average"])
            if "credentials" in record:
                count, size = facts[("Content Credentials", "caBX Chunks")].split(", ")
                self.assertEqual(int(count), record["credentials"]["count"])
                self.assertEqual(int(size.split()[0]), record["credentials"]["size"])
            if "exif" in record:
                block = [v for (g, k), v in facts.items() if k == "EXIF Block"]
                self.assertEqual(len(block), 1, path)
                self.assertTrue(block[0].startswith("%d bytes, %d tags" % (
                    record["exif"]["size"], len(record["exif"]["tags"]))), block)
                shown = {(g, k) for g, k in facts if g.startswith("EXIF")}
                for tag in record["exif"]["tags"]:
                    self.assertTrue(any(k == tag["tag"] for _, k in shown), (path, tag))
            warnings = [v for (g, k), v in facts.items() if g == "Warnings"]
            if "warnings" in record:  # facts keeps the first line of each key
                # each with its code and the chunk's offset after it
                detail = record["warning_details"][0]
                self.assertEqual(warnings, ["%s [%s, chunk at byte %d]" % (
                    record["warnings"][0], detail["code"], detail["offset"])], path)
                self.assertEqual(out.count(b"\nWarning "), len(record["warnings"]), path)
            else:
                self.assertEqual(warnings, [], path)
            self.assertEqual(("physical" in record),
                             ("Physical Size", "Pixels Per Unit") in facts, path)
            self.assertEqual(("animation" in record), ("Animation", "Frames") in facts,
                             path)

    def test_corpus_mode_is_the_single_blocks_in_order(self):
        images = self.images()
        single = b"".join(run(["--details", path])[1] for path in images)
        status, out, _ = run(["--batch", "--details", "--jobs", "4"] + images)
        self.assertEqual(out, single)
        self.assertEqual(status, 1 if any(run(["--json", p])[0] for p in images) else 0)

    def test_a_failed_image_says_so(self):
        status, out, err = run(["--details", os.path.join(SAMPLES, "damaged.png")])
        self.assertEqual(status, 1)
        self.assertIn(b"---- Error ----\nError : IDAT: CRC error\n", out)
        self.assertTrue(err.endswith(b"libpng read error for %s\n" % os.path.join(
            SAMPLES, "damaged.png").encode()))
        status, out, _ = run(["--details", "missing.png"])
        self.assertEqual((status, out.split(b"\n")[0]), (1, b"======== missing.png"))
        self.assertIn(b"Could not open input file - No such file or directory", out)


def main():
    global TAVELIN, FIXTURES, SAMPLES, SCRATCH
    TAVELIN, FIXTURES, SAMPLES = (os.path.abspath(path) for path in sys.argv[1:4])
    case = sys.argv[4]
    with tempfile.TemporaryDirectory() as scratch:
        SCRATCH = scratch
        program = unittest.main(argv=[sys.argv[0], case], exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
