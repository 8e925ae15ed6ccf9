#!/usr/bin/python3
"""Long corpus runs as operators meet them: the exit status of --status records
under a harness that fails on any other, the walk of --recursive against find's,
the progress line and summary on a terminal (and nothing without one), and the
corpus mode's default text limit.

Usage: corpus_operations_check.py TAVELIN SOURCE_DIR CASE
CASE: status, walk, progress, text-limit or signals. Prints one line per check; exits 1
when any failed."""

import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

TAVELIN, SOURCE, CASE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
LEAF = os.path.join(SOURCE, "samples", "leaf.png")
DAMAGED = os.path.join(SOURCE, "samples", "damaged.png")
ANIMATED = os.path.join(SOURCE, "samples", "animated.png")
FAILURES = []
WORK = [None]  # the case's directory


def check(ok, what, detail=""):
    print(("ok: " if ok else "FAIL: ") + what + ("" if ok or not detail else f"\n  {detail}"))
    if not ok:
        FAILURES.append(what)


def run(arguments, stdin=b"", cwd=None, stdout=subprocess.PIPE, prefix=()):
    done = subprocess.run([*prefix, TAVELIN, *arguments], input=stdin, cwd=cwd,
                          stdout=stdout, stderr=subprocess.PIPE, timeout=120, check=False)
    return done.returncode, done.stdout, done.stderr


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def text_image(path, size):
    """A 1x1 grey PNG whose zTXt text is SIZE bytes: small on disk whatever SIZE."""
    header = struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)
    with open(path, "wb") as image:
        image.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                    + chunk(b"zTXt", b"Comment\0\0" + zlib.compress(b"x" * size, 9))
                    + chunk(b"IDAT", zlib.compress(b"\0\0")) + chunk(b"IEND", b""))


class PipeFailed(Exception):
    pass


def piped(arguments, names, cwd):
    """What a streaming engine's pipe makes of a run: its records, or a failure of
    the whole task when the status is not 0."""
    status, out, err = run(arguments, b"".join(n + b"\0" for n in names), cwd)
    if status != 0:
        raise PipeFailed(f"status {status}: {err[-300:]!r}")
    return out


# --- the exit status ------------------------------------------------------------

def status_case(tmp):
    with open(LEAF, "rb") as leaf:
        data = leaf.read()
    with open(os.path.join(tmp, "truncated.png"), "wb") as out:
        out.write(data[:200])
    with open(os.path.join(tmp, "notes.png"), "wb") as out:
        out.write(b"plain text\n")
    os.mkdir(os.path.join(tmp, "folder.png"))
    os.mkfifo(os.path.join(tmp, "fifo.png"))
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(os.path.join(tmp, "socket.png"))
    sound = os.fsencode(LEAF)
    # (what, names, records expected complete)
    table = [
        ("sound images only", [sound, sound], 2),
        ("a missing name", [sound, b"missing.png", sound], 2),
        ("a damaged image (CRC error)", [os.fsencode(DAMAGED), sound], 1),
        ("a truncated image", [b"truncated.png"], 0),
        ("no PNG at all", [b"notes.png", sound], 1),
        ("a directory", [b"folder.png"], 0),
        ("a FIFO no one writes", [b"fifo.png", sound], 1),
        ("a socket", [b"socket.png"], 0),
        ("a character device", [b"/dev/null"], 0),
    ]
    for what, names, complete in table:
        for format_options in (["--json"], ["--soif"]):
            common = ["--files-from", "-", "--null", *format_options]
            label = f"{what}, {format_options[0]}"
            try:
                out = piped([*common, "--status", "records"], names, tmp)
                if format_options == ["--json"]:
                    lines = out.splitlines()
                    got = sum(1 for line in lines if b'"complete":true' in line)
                    check(len(lines) == len(names) and got == complete,
                          f"{label}: --status records passes the pipe, one record each",
                          f"{len(lines)} records, {got} complete")
                else:
                    _, plain, _ = run(common, b"".join(n + b"\0" for n in names), tmp)
                    check(out == plain and plain.count(b"@FILE {") >= complete,
                          f"{label}: --status records passes the pipe, the same reports")
            except PipeFailed as failure:
                check(False, f"{label}: --status records passes the pipe", str(failure))
            status, _, _ = run(common, b"".join(n + b"\0" for n in names), tmp)
            wanted = 0 if complete == len(names) else 1
            check(status == wanted, f"{label}: without the option the status is {wanted}",
                  f"status {status}")
            status, _, _ = run([*common, "--status", "complete"],
                               b"".join(n + b"\0" for n in names), tmp)
            check(status == wanted, f"{label}: --status complete is the default")
    listening.close()

    # What --status records still fails: usage errors, write errors, lists.
    failing = [
        ("an unknown mode", ["--status", "all", "--batch", LEAF], "invalid status mode"),
        ("a usage error beside it", ["--status", "records", "--jobs", "0", "--batch", LEAF],
         "invalid number of jobs"),
        ("a list that cannot be opened",
         ["--status", "records", "--files-from", os.path.join(tmp, "no-such.list")],
         "Could not open list file"),
        ("a list that cannot be read",
         ["--status", "records", "--files-from", os.path.join(tmp, "folder.png")],
         "cannot read"),
    ]
    for what, arguments, message in failing:
        status, _, err = run(arguments, cwd=tmp)
        check(status == 1 and message.encode() in err, f"--status records: {what} gives 1",
              f"status {status}, {err[-200:]!r}")
    with open("/dev/full", "wb") as full:
        status, _, err = run(["--status", "records", "--json", "--batch", LEAF, "missing"],
                             stdout=full)
    check(status == 1 and b"write error" in err, "--status records: a write error gives 1",
          f"status {status}, {err[-200:]!r}")


# --- the walk -------------------------------------------------------------------

def component_order(path):
    """Depth first, each directory's names in byte order: the walk's order."""
    return path.split(b"/")


def find_names(root, every_file=False):
    """The sorted names that find gives for the walk (it runs in the test's
    directory, as the walk does)."""
    test = [] if every_file else ["(", "-iname", "*.png", "-o", "-iname", "*.apng", ")"]
    done = subprocess.run(["find", root, "-type", "f", *test, "-print0"], cwd=WORK[0],
                          stdout=subprocess.PIPE, check=True)
    return sorted(done.stdout.split(b"\0")[:-1], key=component_order)


def build_tree(tmp):
    root = os.path.join(tmp, "tree")
    for directory in ("a/b/c", "b", "empty", "mixed"):
        os.makedirs(os.path.join(root, directory))
    copies = {
        "a/x.png": LEAF, "a/b/Y.PNG": LEAF, "a/b/c/deep.ApNg": ANIMATED, "b/z.png": LEAF,
        "b.png": DAMAGED, "mixed/Leaf.Png": LEAF,
        "mixed/picture.png.bak": LEAF, "mixed/.png": LEAF,
    }
    for name, source in copies.items():
        shutil.copyfile(source, os.path.join(root, name))
    with open(os.path.join(root, "notes.png"), "wb") as out:
        out.write(b"plain text named as an image\n")
    with open(os.path.join(root, "mixed", "readme.txt"), "wb") as out:
        out.write(b"plain text named as such\n")
    # Names with a newline and with invalid UTF-8.
    for name in (b"new\nline.png", b"bad\xff\xfe.png"):
        shutil.copyfile(LEAF, os.path.join(os.fsencode(root), b"mixed", name))
    # Links below the root are not followed: to a file, to a directory, a loop.
    os.symlink("../a/x.png", os.path.join(root, "b", "link-to-file.png"))
    os.symlink("a", os.path.join(root, "link-to-directory"))
    os.symlink("..", os.path.join(root, "a", "b", "loop"))
    os.mkfifo(os.path.join(root, "mixed", "fifo.png"))
    return root


def walk_case(tmp):
    root = build_tree(tmp)
    status, out, err = run(["--json", "-r", "tree"], cwd=tmp)
    names = [line.split(b'"name":"', 1)[1].split(b'"', 1)[0] for line in out.splitlines()]
    wanted = [b"tree/a/b/Y.PNG", b"tree/a/b/c/deep.ApNg", b"tree/a/x.png", b"tree/b/z.png",
              b"tree/b.png", b"tree/mixed/.png", b"tree/mixed/Leaf.Png",
              b"tree/mixed/bad\xef\xbf\xbd\xef\xbf\xbd.png", b"tree/mixed/new\\nline.png",
              b"tree/notes.png"]
    check(names == wanted, "-r: depth first, names in byte order, links not followed, "
          "*.png and *.apng in any case", repr(names))
    check(status == 1, "-r: status 1 with incomplete images among them", f"status {status}")
    check(run(["-r", "tree", "--json"], cwd=tmp) == (status, out, err),
          "-r DIR takes the options after DIR")

    formats = [[], ["--all"], ["--quiet"], ["--soif"], ["--html"], ["--xrdf"], ["--json"]]
    for options in formats:
        for walk_options, every in (([], False), (["--all-files"], True)):
            expected = find_names("tree", every)
            walked = run([*options, *walk_options, "--recursive", "tree"], cwd=tmp)
            again = run([*options, *walk_options, "--recursive", "tree"], cwd=tmp)
            fed = run(["--files-from", "-", "--null", *options],
                      b"".join(n + b"\0" for n in expected), tmp)
            label = " ".join(options + walk_options) or "plain text"
            check(walked == fed, f"{label}: -r writes what the sorted find list does, "
                  "both streams and the status",
                  f"status {walked[0]} / {fed[0]}; stderr {walked[2][-200:]!r} / "
                  f"{fed[2][-200:]!r}")
            check(walked == again, f"{label}: two walks give the same bytes")
    status, out, _ = run(["--json", "--all-files", "-r", "tree"], cwd=tmp)
    check(b'"name":"tree/mixed/readme.txt","complete":false' in out
          and b'"error_code":"not_png"' in out and b"fifo.png" not in out,
          "--all-files: a file of another kind gets its not_png record; a FIFO none")

    # Several roots, a root that is a file and one that is missing: in order.
    status, out, err = run(["--json", "-r", "tree/b", LEAF, "tree/none"], cwd=tmp)
    names = [line.split(b'"name":"', 1)[1].split(b'"', 1)[0] for line in out.splitlines()]
    check(names == [b"tree/b/z.png", os.fsencode(LEAF), b"tree/none"],
          "-r: roots in order; a file named is read, a missing one gets its record",
          repr(names))
    status, _, err = run(["-r", "tree", "--files-from", "-"], cwd=tmp)
    check(status == 1 and b"--recursive" in err, "-r with --files-from: a usage error")

    unreadable_directory(tmp, root)
    one_file_system(tmp, root)
    deep_tree(tmp)


def deep_tree(tmp):
    """A chain of 1,100 directories, an image at the bottom and images and
    subdirectories beside the chain on the way down: under a limit of 64
    descriptors the walk still finds every image, in the order of find's list."""
    levels = 1100
    path = os.path.join(tmp, "deep")
    os.mkdir(path)
    for level in range(levels):
        if level % 100 == 7:
            shutil.copyfile(LEAF, os.path.join(path, f"beside-{level}.png"))
            os.mkdir(os.path.join(path, f"e-{level}"))
            shutil.copyfile(LEAF, os.path.join(path, f"e-{level}", "in.png"))
        path = os.path.join(path, "d")
        os.mkdir(path)
    shutil.copyfile(LEAF, os.path.join(path, "bottom.png"))
    expected = find_names("deep")
    check(len(expected) == 1 + 2 * 11 and any(n.endswith(b"/bottom.png") for n in expected),
          "the deep tree as find lists it", repr(len(expected)))
    fed = run(["--json", "--files-from", "-", "--null"],
              b"".join(n + b"\0" for n in expected), tmp)
    for jobs in ("1", "4"):
        walked = run(["--json", "--jobs", jobs, "-r", "deep"], cwd=tmp,
                     prefix=("prlimit", "--nofile=64"))
        check(walked == fed and walked[0] == 0 and walked[2] == b"",
              f"-r --jobs {jobs} under 64 descriptors: every image of a tree 1,100 "
              "directories deep, as the sorted find list gives them",
              f"status {walked[0]}, {walked[1].count(b'{')} records; {walked[2][-200:]!r}")
    # Deeper than Python's own walks go (their recursion limit): rm takes it.
    subprocess.run(["rm", "-rf", os.path.join(tmp, "deep")], check=True)


def unreadable_directory(tmp, root):
    locked = os.path.join(root, "a", "locked")
    os.mkdir(locked)
    shutil.copyfile(LEAF, os.path.join(locked, "hidden.png"))
    os.chmod(locked, 0)
    prefix = ()
    if os.geteuid() == 0:
        # Root reads every directory: the walk runs as nobody, for whom the
        # directory is unreadable as it is for any other user.
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            print("skipped: the unreadable directory (root, and no setpriv to drop it)")
            os.chmod(locked, 0o755)
            return
        prefix = (setpriv, "--reuid=65534", "--regid=65534", "--clear-groups")
        for directory in (tmp, root):
            os.chmod(directory, 0o755)
    for options in (["--json"], ["--json", "--status", "records"], []):
        status, out, err = run([*options, "-r", "tree"], cwd=tmp, prefix=prefix)
        merged = subprocess.run([*prefix, TAVELIN, "--json", "--jobs", "3", *options[1:],
                                 "-r", "tree"], cwd=tmp, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, check=False).stdout
        message = b"tavelin: Could not read directory tree/a/locked - Permission denied\n"
        before = merged.find(b'"name":"tree/a/b/c/deep.ApNg"')
        after = merged.find(b'"name":"tree/a/x.png"')
        at = merged.find(message)
        check(status == 1 and err.count(message) == 1 and b"hidden.png" not in out
              and before < at < after and b"tree/mixed/Leaf.Png" in out,
              f"{' '.join(options) or 'plain text'}: an unreadable directory gets its "
              "message in walk order, status 1, and the walk goes on",
              f"status {status}, {merged[-400:]!r}")
    os.chmod(locked, 0o755)
    shutil.rmtree(locked)


def one_file_system(tmp, root):
    mount_point = os.path.join(root, "a", "mounted")
    os.mkdir(mount_point)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount_point],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             check=False).returncode == 0
    if not mounted:
        print("skipped: --one-file-system (no file system can be mounted here)")
        os.rmdir(mount_point)
        return
    try:
        shutil.copyfile(LEAF, os.path.join(mount_point, "elsewhere.png"))
        _, out, _ = run(["--json", "-r", "tree"], cwd=tmp)
        _, kept, _ = run(["--json", "--one-file-system", "-r", "tree"], cwd=tmp)
        check(b"tree/a/mounted/elsewhere.png" in out
              and b"elsewhere.png" not in kept and b"tree/a/x.png" in kept,
              "--one-file-system: a file system mounted below is left out, the rest kept")
    finally:
        subprocess.run(["umount", mount_point], check=False)
        os.rmdir(mount_point)


# --- progress -------------------------------------------------------------------

PROGRESS = re.compile(rb"tavelin: (\d+)(/\d+)? images, \d+/s, (\d+) incomplete, \d+:\d\d")
SUMMARY = re.compile(rb"tavelin: (\d+) images, (\d+) complete, (\d+) incomplete, in "
                     rb"\d+\.\d\d s\Z")


def on_terminal(arguments, cwd, stdin=None, columns=0, prefix=()):
    """Runs tavelin with standard error on a pseudo-terminal (COLUMNS wide when
    given), standard output to a file: its status, what the terminal got, and the
    output."""
    master, slave = pty.openpty()
    if columns:
        import fcntl
        import termios
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen([*prefix, TAVELIN, *arguments], cwd=cwd, stdout=out,
                                   stderr=slave, stdin=stdin if stdin is not None else
                                   subprocess.DEVNULL)
        os.close(slave)
        shown = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                piece = os.read(master, 65536)
            except OSError:  # the other end closed
                break
            if not piece:
                break
            shown += piece
        status = process.wait(timeout=60)
        os.close(master)
        out.seek(0)
        return status, shown, out.read()


def screen_lines(shown):
    """The lines a terminal keeps of SHOWN: a carriage return goes back to the
    line's start, ESC [ K erases to its end."""
    lines, line, at = [], bytearray(), 0
    for token in re.findall(rb"\r\n|\n|\r|\x1b\[K|[^\r\n\x1b]+|\x1b", shown):
        if token in (b"\n", b"\r\n"):
            lines.append(bytes(line))
            line, at = bytearray(), 0
        elif token == b"\r":
            at = 0
        elif token == b"\x1b[K":
            del line[at:]
        else:
            line[at:at + len(token)] = token
            at += len(token)
    if line:
        lines.append(bytes(line))
    return lines


def wrapped_screen(shown, columns):
    """The rows a terminal COLUMNS wide shows after SHOWN, as xterm keeps them: a
    character past the last column goes to the next row's start, a carriage
    return to the row's start, ESC [ A one row up, ESC [ K erases to the row's
    end."""
    rows, row, at, pending = [bytearray()], 0, 0, False
    for token in re.findall(rb"\r|\n|\x1b\[K|\x1b\[A|[^\r\n\x1b]|\x1b", shown):
        if token == b"\n":
            row, at, pending = row + 1, 0, False
        elif token == b"\r":
            at, pending = 0, False
        elif token == b"\x1b[K":
            del rows[row][at:]
            pending = False
        elif token == b"\x1b[A":
            row, pending = max(row - 1, 0), False
        else:
            if pending:
                row, at, pending = row + 1, 0, False
            while len(rows) <= row:
                rows.append(bytearray())
            line = rows[row]
            line[at:at + 1] = token
            at += 1
            pending = at == columns
            if pending:
                at = columns - 1
        while len(rows) <= row:
            rows.append(bytearray())
    return [bytes(r) for r in rows if r]


def progress_case(tmp):
    walk_ahead_case(tmp)
    # Images whose texts take a while to inflate, and one that fails, so that the
    # run lasts long enough for the line to be drawn a few times.
    tree = os.path.join(tmp, "slow")
    os.mkdir(tree)
    count = 24
    for n in range(count):
        text_image(os.path.join(tree, f"text-{n:02}.png"), 8 << 20)
    shutil.copyfile(DAMAGED, os.path.join(tree, "text-10-damaged.png"))
    images = count + 1
    messages = [b"libpng error: IDAT: CRC error",
                b"tavelin: libpng read error for slow/text-10-damaged.png"]

    listing = os.path.join(tmp, "slow.list")
    with open(listing, "wb") as names:
        names.write(b"".join(os.fsencode(os.path.relpath(os.path.join(tree, n), tmp)) + b"\n"
                             for n in sorted(os.listdir(tree))))
    runs = [("-r", ["--json", "--jobs", "1", "-r", "slow"]),
            ("a regular list", ["--json", "--jobs", "1", "--files-from", "slow.list"])]
    for what, arguments in runs:
        status, shown, out = on_terminal(arguments, tmp)
        drawn = PROGRESS.findall(shown)
        lines = screen_lines(shown)
        check(status == 1 and out.count(b"\n") == images, f"{what}: the run as without a "
              "terminal", f"status {status}")
        check(len(drawn) >= 2 and all(total == b"/%d" % images for _, total, _ in drawn)
              and all(int(done) <= images for done, _, _ in drawn),
              f"{what}: progress lines drawn, with the total",
              repr(shown[:400]))
        check(any(int(bad) == 1 for _, _, bad in drawn) or
              all(int(done) <= 11 for done, _, _ in drawn),
              f"{what}: the line counts the incomplete image once it is written",
              repr(drawn))
        check(lines[:-1] == messages and SUMMARY.match(lines[-1])
              and SUMMARY.match(lines[-1]).groups() ==
              (b"%d" % images, b"%d" % (images - 1), b"1"),
              f"{what}: the messages on lines of their own, the line erased, one summary",
              repr(lines))
        intervals = shown.count(b"\r" + b"tavelin: ")
        check(intervals >= 2, f"{what}: redrawn in place ({intervals} times)")

    # On a terminal narrower than the line, the line wraps and is erased over
    # every row it took: only the messages and the summary are left.
    columns = 20
    status, shown, out = on_terminal(runs[1][1], tmp, columns=columns)
    rows = wrapped_screen(shown, columns)
    final = [*messages, screen_lines(shown)[-1]]
    wanted = [line[i:i + columns] for line in final for i in range(0, len(line), columns)]
    check(len(PROGRESS.findall(shown)) >= 2 and rows == wanted,
          f"a terminal {columns} columns wide: the wrapped line erased over all its rows",
          repr(rows[:12]))

    # A list from a pipe has no total while it is read.
    reader, writer = os.pipe()
    feeder = subprocess.Popen(["cat", listing], stdout=writer)
    os.close(writer)
    status, shown, out = on_terminal(["--json", "--jobs", "1", "--files-from", "-"], tmp,
                                     stdin=reader)
    os.close(reader)
    feeder.wait()
    drawn = PROGRESS.findall(shown)
    check(len(drawn) >= 1 and all(total == b"" for _, total, _ in drawn)
          and SUMMARY.search(screen_lines(shown)[-1]),
          "a list from a pipe: progress without a total, then the summary", repr(shown[:300]))

    # No terminal: nothing is added; --progress forces either way.
    quiet = run(["--json", "--jobs", "1", "-r", "slow"], cwd=tmp)
    check(quiet[2] == b"\n".join(messages) + b"\n",
          "no terminal: standard error holds the messages alone", repr(quiet[2][-300:]))
    forced = run(["--json", "--progress", "on", "-r", "slow"], cwd=tmp)
    check(forced[1] == quiet[1] and SUMMARY.search(forced[2].rstrip(b"\n").split(b"\n")[-1]),
          "--progress on: the summary without a terminal", repr(forced[2][-300:]))
    status, shown, _ = on_terminal(["--json", "--progress", "off", "-r", "slow"], tmp)
    check(screen_lines(shown) == messages and b"\x1b" not in shown,
          "--progress off: nothing added on a terminal", repr(shown[-300:]))
    status, shown, _ = on_terminal(["--json", LEAF], tmp)
    check(status == 0 and shown == b"", "a single run adds nothing on a terminal",
          repr(shown))


# Names the walk holds ahead of the readers: its names' bytes bound it first for
# names this long (each name and its NUL).
WALK_AHEAD_NAME_BYTES = 8 << 20
LONG_NAME = 240


def walk_ahead_case(tmp):
    """The total of -r on the progress line once the walk has ended, which it does
    ahead of the readers for a tree that fits its look-ahead; a larger tree's walk
    is held by the readers, and its total comes once they have caught up. Slow
    images first and last keep the line drawn at both ends."""
    slow = os.path.join(tmp, "slow-image.png")
    text_image(slow, 8 << 20)
    # Links to a copy of the case's own: a file takes only so many links.
    leaf = os.path.join(tmp, "leaf-image.png")
    shutil.copyfile(LEAF, leaf)
    fits = 6000  # more than the readers' window and a walk paced by them take
    held = WALK_AHEAD_NAME_BYTES // (LONG_NAME + 1) + 2000
    for name, count, length in (("fits", fits, 12), ("held", held, LONG_NAME)):
        tree = os.path.join(tmp, name)
        os.mkdir(tree)
        for n in range(12):
            os.link(slow, os.path.join(tree, f"0-slow-{n:02}.png"))
            os.link(slow, os.path.join(tree, f"z-slow-{n:02}.png"))
        below = os.path.join(tree, "m")
        os.mkdir(below)
        for n in range(count):
            os.link(leaf, os.path.join(below, f"{n:07}".ljust(length - 4, "x") + ".png"))
        total = count + 24
        status, shown, out = on_terminal(["--jobs", "1", "--quiet", "-r", name], tmp)
        drawn = PROGRESS.findall(shown)
        summary = SUMMARY.match(screen_lines(shown)[-1]) if shown else None
        check(status == 0 and summary and summary.group(1) == b"%d" % total,
              f"{name}: every image read, one summary", repr(shown[-200:]))
        totals = [t for _, t, _ in drawn]
        if name == "fits":
            check(len(drawn) >= 2 and all(t == b"/%d" % total for t in totals),
                  f"{name}: the total on every line, the walk done ahead of the readers",
                  repr(drawn[:4]))
            # Under an address-space limit the images get the room: a few
            # thousand names ahead, then the walk waits for the readers. A
            # sanitizer's build cannot start under one.
            limit = ("prlimit", "--as=%d" % (1 << 30))
            if b"tavelin" in run(["--version"], prefix=limit)[2]:
                status, shown, _ = on_terminal(["--jobs", "1", "--quiet", "-r", name], tmp,
                                               prefix=limit)
                drawn = PROGRESS.findall(shown)
                check(status == 0 and len(drawn) >= 2 and drawn[0][1] == b""
                      and drawn[-1][1] == b"/%d" % total,
                      f"{name} under an address-space limit: the walk held by the readers",
                      repr(drawn[:2] + drawn[-2:]))
            else:
                print("skip: the walk under an address-space limit (the build needs more)")
        else:
            check(len(drawn) >= 2 and totals[0] == b"" and totals[-1] == b"/%d" % total
                  and all(t in (b"", b"/%d" % total) for t in totals),
                  f"{name}: no total while the walk is held by its look-ahead, then the "
                  f"total once it has ended", repr(drawn[:3] + drawn[-3:]))
        shutil.rmtree(tree)


# --- signals ---------------------------------------------------------------------

def signal_case(tmp):
    """SIGTERM, SIGINT and SIGHUP at random points of long batches: each run ends
    with status 128 + the signal (or 0 when it had finished), and what it wrote is
    a start of the whole run's output that ends at a record's end, through a pipe
    that cuts writes at its own size."""
    import random
    import signal
    names = os.path.join(tmp, "names.list")
    with open(names, "wb") as listing:
        listing.write((os.fsencode(LEAF) + b"\n") * 100000)
    arguments = [TAVELIN, "--json", "--jobs", "4", "--files-from", names]
    whole = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           check=False)
    check(whole.returncode == 0 and whole.stdout.count(b"\n") == 100000,
          "the batch without a signal", f"status {whole.returncode}")
    chooser = random.Random(int(os.environ.get("TAVELIN_SIGNAL_SEED", "7")))
    ended = 0
    for run_number in range(30):
        number = chooser.choice([signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
        process = subprocess.Popen(arguments, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        time.sleep(chooser.uniform(0.0, 0.3))
        process.send_signal(number)
        out, err = process.communicate(timeout=60)
        status = process.returncode
        ended += status == 128 + number
        label = f"run {run_number}, signal {number}"
        # A signal before the batch starts (a slow start, as under a sanitizer)
        # ends the process as it would any other, before anything is written.
        check(status in (128 + number, 0) or (status == -number and out == b""),
              f"{label}: status 128 + signal", f"status {status}")
        check(out == whole.stdout[:len(out)] and (out == b"" or out.endswith(b"\n")),
              f"{label}: the records written are the batch's first, each whole",
              f"{len(out)} bytes, ending {out[-80:]!r}")
        check(err == b"", f"{label}: nothing on standard error", repr(err[-200:]))
    check(ended >= 20, f"most runs ended by their signal ({ended} of 30)")


# --- the default text limit -----------------------------------------------------

def text_limit_case(tmp):
    bomb = os.path.join(tmp, "bomb.png")
    text_image(bomb, (64 << 20) + 1)  # about 65 KB on disk
    check(os.path.getsize(bomb) < 200 << 10, "the bomb is small on disk")
    within = os.path.join(tmp, "within.png")
    text_image(within, 63 << 20)
    limited = (b'"complete":false', b'"error":"zTXt: more text than --text-limit allows '
               b'(67108864 bytes)"', b'"error_code":"text_limit"')
    # (what, arguments, the bomb's record complete)
    table = [
        ("a batch: 64 MiB by default", ["--json", "--batch", bomb], False),
        ("a list: 64 MiB by default", ["--json", "--files-from", "-"], False),
        ("-r: 64 MiB by default", ["--json", "--all-files", "-r", tmp], False),
        ("--text-limit none lifts it", ["--json", "--text-limit", "none", "--batch", bomb],
         True),
        ("a larger --text-limit overrides it",
         ["--json", "--text-limit", "65M", "--batch", bomb], True),
        ("a single run has no default", ["--json", bomb], True),
    ]
    for what, arguments, complete in table:
        status, out, _ = run(arguments, os.fsencode(bomb) + b"\n")
        record = next((line for line in out.splitlines() if b"bomb.png" in line), b"")
        if complete:
            check(record.count(b"x") >= (64 << 20) + 1 and b'"complete":true' in record,
                  f"{what}: the bomb's text whole", record[:200])
        else:
            check(all(part in record for part in limited), f"{what}: the bomb stopped",
                  record[:300])
    status, out, _ = run(["--json", "--batch", within])
    check(status == 0 and b'"complete":true' in out, "a batch: a text of 63 MiB is within the default")
    status, out, _ = run(["--json", "--text-limit", "1K", "--batch", within])
    check(status == 1 and b'(1024 bytes)' in out, "a smaller --text-limit overrides it")
    status, _, err = run(["--text-limit", "nothing", "--batch", within])
    check(status == 1 and b"invalid text limit" in err, "--text-limit takes no other word")


def main():
    cases = {"status": status_case, "walk": walk_case, "progress": progress_case,
             "text-limit": text_limit_case, "signals": signal_case}
    tmp = tempfile.mkdtemp(prefix="tavelin-operations-")
    WORK[0] = tmp
    try:
        cases[CASE](tmp)
    finally:
        for path, directories, _ in os.walk(tmp):
            for directory in directories:
                try:
                    os.chmod(os.path.join(path, directory), 0o755)
                except OSError:
                    pass
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{CASE}: {len(FAILURES)} failed")
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
