#!/usr/bin/env python3
"""Runs every example of a document and compares what it writes, byte for byte,
with what the document shows.

Usage: doc_examples_check.py TAVELIN SOURCE_DIR DOCUMENT

An example is a block whose first line is a command after "$ "; the lines up to
the next "$ " line or the end of the block are its output: its standard output,
then its standard error (which is what a terminal shows of a single run, whose
messages follow its report). A command line that ends with a backslash goes on
in the next line. In Markdown the block is fenced (```); in a manual page it is
an .EX/.EE block, whose roff escapes are read as groff prints them. A "$ " line
anywhere else fails the check, so that no example is left unrun.

Each command runs under /bin/sh from SOURCE_DIR, with TAVELIN on PATH as
tavelin, ZadIrade.sum and ZadIrade.rdfsum, standard input empty and LC_ALL=C.
The sample images first get the modification time the documents show, as every
clone gives them a time of its own."""
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROMPT = "$ "
# 22 Dec 2026 09:30:05 UTC, the time the sample images store in their tIME chunks.
SAMPLE_TIME = 1797931805
PROGRAM_NAMES = ("tavelin", "ZadIrade.sum", "ZadIrade.rdfsum")

# The escapes an example may hold, as groff prints them in a nofill block.
ROFF_ESCAPES = {
    "\\-": "-", "\\e": "\\", "\\&": "", "\\(aq": "'", "\\(ga": "`", "\\(dq": '"',
    "\\(ha": "^", "\\(ti": "~", "\\fB": "", "\\fI": "", "\\fR": "", "\\fP": "",
}
ROFF_ESCAPE = re.compile(r"\\(\(..|f.|.)")


class DocumentError(Exception):
    pass


def roff_text(line, where):
    def decode(match):
        escape = match.group(0)
        if escape not in ROFF_ESCAPES:
            raise DocumentError(f"{where}: escape {escape} is not read by this check")
        return ROFF_ESCAPES[escape]

    return ROFF_ESCAPE.sub(decode, line)


def markdown_blocks(lines):
    """(line number, lines) of each fenced block; "$ " lines outside them fail."""
    blocks, block, indent, start = [], None, "", 0
    for number, line in enumerate(lines, 1):
        fence = re.match(r"^(\s*)```", line)
        if block is None:
            if fence:
                block, indent, start = [], fence.group(1), number + 1
            elif line.lstrip().startswith(PROMPT):
                raise DocumentError(f"line {number}: an example outside a fenced block")
        elif fence:
            blocks.append((start, block))
            block = None
        else:
            block.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
    if block is not None:
        raise DocumentError(f"line {start - 1}: a fenced block that is never closed")
    return blocks


def is_roff_prompt(line):
    return line.startswith((PROMPT, "\\&" + PROMPT))


def man_page_blocks(lines):
    """(line number, lines) of each .EX/.EE block, escapes decoded in the blocks
    that hold examples."""
    blocks, block, start = [], None, 0
    for number, line in enumerate(lines, 1):
        if block is None:
            if line.startswith(".EX"):
                block, start = [], number + 1
            elif is_roff_prompt(line):
                raise DocumentError(f"line {number}: an example outside an .EX block")
        elif line.startswith(".EE"):
            if block and is_roff_prompt(block[0]):
                block = [roff_text(text, f"line {start + index}")
                         for index, text in enumerate(block)]
            blocks.append((start, block))
            block = None
        elif line.startswith((".", "'")):
            raise DocumentError(f"line {number}: a request inside an .EX block")
        else:
            block.append(line)
    if block is not None:
        raise DocumentError(f"line {start - 1}: an .EX block that is never closed")
    return blocks


def examples(blocks):
    """(line number, command, expected output) of each example in the blocks."""
    found = []
    for start, block in blocks:
        if not block or not block[0].startswith(PROMPT):
            continue
        index = 0
        while index < len(block):
            number = start + index
            command = block[index][len(PROMPT):]
            index += 1
            while command.endswith("\\") and index < len(block):
                command = command[:-1] + "\n" + block[index]
                index += 1
            output = []
            while index < len(block) and not block[index].startswith(PROMPT):
                output.append(block[index])
                index += 1
            found.append((number, command, "".join(line + "\n" for line in output)))
    return found


def run(command, source_dir, bin_dir):
    environment = dict(os.environ, LC_ALL="C")
    environment["PATH"] = bin_dir + os.pathsep + environment.get("PATH", "/usr/bin:/bin")
    done = subprocess.run(["/bin/sh", "-c", command], cwd=source_dir, env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return (done.stdout + done.stderr).decode("utf-8", "surrogateescape")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    binary, source_dir, document = sys.argv[1:]
    path = os.path.join(source_dir, document)
    with open(path, encoding="utf-8") as source:
        lines = source.read().split("\n")
    try:
        blocks = man_page_blocks(lines) if path.endswith(".1") else markdown_blocks(lines)
        found = examples(blocks)
    except DocumentError as error:
        sys.exit(f"FAIL: {document}: {error}")
    if not found:
        sys.exit(f"FAIL: {document}: no example found (blocks that begin with '{PROMPT}')")

    failures = 0
    with tempfile.TemporaryDirectory() as bin_dir, tempfile.TemporaryDirectory() as tree:
        # The examples run in a copy of the tree whose samples carry the time the
        # documents show: the source tree's own files are left as they are.
        for name in os.listdir(source_dir):
            if name != "samples":
                os.symlink(os.path.join(os.path.abspath(source_dir), name),
                           os.path.join(tree, name))
        samples = os.path.join(tree, "samples")
        shutil.copytree(os.path.join(source_dir, "samples"), samples, symlinks=True)
        for name in os.listdir(samples):
            if os.path.isfile(os.path.join(samples, name)):
                os.utime(os.path.join(samples, name), (SAMPLE_TIME, SAMPLE_TIME))
        source_dir = tree
        for name in PROGRAM_NAMES:
            os.symlink(os.path.abspath(binary), os.path.join(bin_dir, name))
        for number, command, expected in found:
            actual = run(command, source_dir, bin_dir)
            where = f"{document}:{number}: {command}"
            if actual == expected:
                print(f"ok {where}")
                continue
            failures += 1
            print(f"FAIL {where}: the output differs from the document's", file=sys.stderr)
            sys.stderr.writelines(difflib.unified_diff(
                expected.splitlines(True), actual.splitlines(True),
                f"{document} (as shown)", "as written"))
    if failures:
        sys.exit(f"FAIL: {document}: examples that write other output than shown: {failures}")
    print(f"every example in {document} writes what it shows")


if __name__ == "__main__":
    main()
