#!/usr/bin/python3
"""Reports a corpus of PNG images with tavelin on a Dask cluster.

The path list is split into partitions; each partition runs as one task, in
which a worker runs

    tavelin --files-from - --null --json --status records --jobs T --text-limit SIZE

over the partition's paths (SIZE 64M unless told otherwise, or none: the corpus
is not trusted). With --status records tavelin ends with 0 once every record is
written, complete or not, so any other status means the run itself failed (a
write error, a list it could not read) and the task fails and is run again. The records are written to the output in list order, exactly one
JSON line per path:

- A task whose worker dies is run again by the scheduler on another worker.
- A partition's records are taken whole or not at all: the task checks that
  tavelin wrote one record per path, named after that path, in order, and
  fails otherwise, and a failed task is run again (--retries).
- A partition that still fails is split in two and each half run again, down
  to single paths; a single path that fails that way gets a record of its own
  with "complete":false and the reason, so no path is left without its line.

The images are read where the workers run: every path (and tavelin itself) must
be visible at the same place on every worker, as on a shared file system.
Relative paths are read from the driver's working directory, which must then
exist on the workers too.

The output file is written under a hidden temporary name beside it, made as
open() makes a file (mode 0666 less the umask), and renamed when the run ends.

Exit status: 0 when every record is complete, 1 when any is not, 2 when the run
could not be made (bad usage, no cluster, tavelin cannot be run on a worker),
128 + the signal's number when SIGINT or SIGTERM ended it (130, 143): the
temporary file is removed and the cluster closed then, as at any other end.
"""

import argparse
import errno
import logging
import math
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import uuid

PROGRAM = "dask_corpus"

# Bytes that tavelin writes into a JSON string as they are.
_PLAIN_NAME = re.compile(rb"[\x20-\x21\x23-\x5b\x5d-\x7f]*\Z")
_SHORT_ESCAPES = {0x22: b'\\"', 0x5C: b"\\\\", 0x0A: b"\\n", 0x0D: b"\\r", 0x09: b"\\t"}


def json_name(name):
    """NAME (bytes) as tavelin writes a file name in JSON: quoted, control
    characters escaped, valid UTF-8 kept, and each broken sequence (its
    longest start) as one U+FFFD, as Python's own decoder replaces it."""
    if _PLAIN_NAME.match(name):
        return b'"' + name + b'"'
    out = bytearray(b'"')
    for character in name.decode("utf-8", "replace"):
        code = ord(character)
        if code in _SHORT_ESCAPES:
            out += _SHORT_ESCAPES[code]
        elif code < 0x20:
            out += b"\\u00%02x" % code
        else:
            out += character.encode("utf-8")
    out.append(0x22)
    return bytes(out)


def json_text(text):
    """A message (str) as a JSON string."""
    return json_name(text.encode("utf-8", "replace"))


def failure_record(name, message):
    """The record of a path that no run of tavelin reported."""
    return (b'{"name":' + json_name(name) + b',"complete":false,"error":'
            + json_text(message) + b',"items":[]}\n')


def check_records(paths, output):
    """The number of complete records in OUTPUT, tavelin's JSON lines for PATHS;
    raises RuntimeError unless it holds exactly one record per path, in order.
    A record holds no raw newline and no quote outside its strings' escapes, so
    each line is one record, which starts with its path's name and its complete
    flag and ends with its closing brace."""
    lines = output.split(b"\n")
    if lines.pop() != b"":
        raise RuntimeError("tavelin's output does not end with a newline")
    if len(lines) != len(paths):
        raise RuntimeError(f"tavelin wrote {len(lines)} records for {len(paths)} paths")
    if _PLAIN_NAME.match(b"".join(paths)):  # the common case, at once
        starts = [b'{"name":"' + path + b'","complete":' for path in paths]
    else:
        starts = [b'{"name":' + json_name(path) + b',"complete":' for path in paths]
    if not all(map(bytes.startswith, lines, starts)):
        number = next(n for n, (line, start) in enumerate(zip(lines, starts))
                      if not line.startswith(start))
        raise RuntimeError(f"record {number + 1} of the partition is not the record of "
                           f"{os.fsdecode(paths[number])!r}")
    if output.count(b"}\n") != len(lines):
        raise RuntimeError("a record of the partition does not end with its closing brace")
    complete = output.count(b',"complete":true,')
    if complete + output.count(b',"complete":false,') != len(lines):
        raise RuntimeError("a record of the partition has no complete flag")
    return complete


def run_partition(tavelin, options, directory, timeout, paths):
    """The task: tavelin over PATHS, with the further OPTIONS, on a worker.
    Returns ("records", output, complete) or ("unavailable", reason) when
    tavelin cannot be run there at all;
    raises RuntimeError when the run gave no valid set of records, which makes
    the scheduler run the task again."""
    host = socket.gethostname()
    cwd = None
    if directory is not None and any(not path.startswith(b"/") for path in paths):
        if not os.path.isdir(directory):
            return ("unavailable", f"the working directory {os.fsdecode(directory)} "
                                   f"is not there on {host}")
        cwd = directory
    program = shutil.which(tavelin)
    if program is None:
        return ("unavailable", f"cannot run {tavelin} on {host}: no such program")
    command = [program, "--files-from", "-", "--null", "--json", "--status", "records",
               *options]
    # A watchdog of its own, in the same process group: should this worker die,
    # its tavelin still ends, a little after the task's deadline.
    watchdog = shutil.which("timeout")
    if watchdog is not None:
        command = [watchdog, "-s", "KILL", f"{timeout + 10:g}", *command]
    # Files, not pipes: tavelin hands each record to the kernel in one write,
    # and a reader woken for every record would double the cost of small images.
    with tempfile.TemporaryFile() as names, tempfile.TemporaryFile() as records, \
            tempfile.TemporaryFile() as messages:
        names.write(b"\0".join(paths) + b"\0")
        names.seek(0)
        try:
            done = subprocess.Popen(command, stdin=names, stdout=records, stderr=messages,
                                    cwd=cwd, start_new_session=True)
        except OSError as error:
            return ("unavailable", f"cannot run {tavelin} on {host}: {error.strerror}")
        try:
            done.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(done.pid, signal.SIGKILL)
            done.wait()
            raise RuntimeError(f"tavelin did not finish within {timeout:g} s on {host}") from None
        finally:
            if done.returncode is None:  # the task itself was interrupted
                os.killpg(done.pid, signal.SIGKILL)
                done.wait()
        if done.returncode != 0:
            messages.seek(max(0, os.fstat(messages.fileno()).st_size - 4096))
            last = messages.read().strip().splitlines()[-1:] or [b"no message"]
            cause = (f"was killed by signal {-done.returncode}" if done.returncode < 0
                     else f"ended with status {done.returncode}")
            raise RuntimeError(f"tavelin {cause} on {host}: {os.fsdecode(last[0])}")
        records.seek(0)
        output = records.read()
    complete = check_records(paths, output)
    return ("records", output, complete)


# --- The driver ------------------------------------------------------------------

class RunAborted(Exception):
    """The run cannot go on: the message says why."""


class Progress:
    """One line on standard error, rewritten in place, when it is a terminal."""

    def __init__(self, enabled, total_partitions, started):
        self.enabled = enabled
        self.total = total_partitions
        self.started = started
        self.shown_at = 0.0

    def update(self, partitions_done, images_done, final=False):
        if not self.enabled:
            return
        now = time.monotonic()
        if not final and now - self.shown_at < 0.2:
            return
        self.shown_at = now
        rate = images_done / max(now - self.started, 1e-6)
        sys.stderr.write(f"\r{PROGRAM}: partitions {partitions_done}/{self.total}, "
                         f"{images_done} images, {rate:.0f} images/s\x1b[K")
        sys.stderr.flush()

    def clear(self):
        if self.enabled:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


class Corpus:
    """The run over the partitions: at most WINDOW partitions past the first one
    not yet written are in the cluster; done ones wait for those before them."""

    def __init__(self, client, paths, args, directory, progress, out):
        self.client = client
        self.paths = paths
        self.args = args
        self.directory = directory
        self.progress = progress
        self.out = out
        self.options = tavelin_options(args)
        self.size = args.partition_size
        self.partitions = (len(paths) + self.size - 1) // self.size
        self.run_id = uuid.uuid4().hex[:12]
        self.pieces = {}      # partition -> {start: output} of its done pieces
        self.remaining = {}   # partition -> paths of it not yet done
        self.written = 0      # partitions written
        self.submitted = 0    # partitions given to the cluster
        self.images_written = 0
        self.complete = 0
        self.tasks = 0
        self.in_flight = {}   # task key -> (partition, start, end)

    def submit_piece(self, queue, partition, start, end):
        """Paths START to END of the list, which belong to PARTITION, as one task."""
        self.tasks += 1
        future = self.client.submit(
            run_partition, self.args.tavelin, self.options, self.directory,
            self.args.partition_timeout, self.paths[start:end],
            key=f"tavelin-{self.run_id}-{partition}-{start}-{end}-{self.tasks}",
            retries=self.args.retries, pure=False)
        self.in_flight[future.key] = (partition, start, end)
        queue.add(future)

    def fill(self, queue):
        while (self.submitted < self.partitions
               and self.submitted < self.written + self.args.window):
            partition = self.submitted
            start = partition * self.size
            end = min(start + self.size, len(self.paths))
            self.pieces[partition] = {}
            self.remaining[partition] = end - start
            self.submit_piece(queue, partition, start, end)
            self.submitted += 1

    def piece_done(self, partition, start, end, output, complete):
        self.pieces[partition][start] = output
        self.remaining[partition] -= end - start
        self.complete += complete
        while self.written < self.partitions and self.remaining.get(self.written) == 0:
            pieces = self.pieces.pop(self.written)
            del self.remaining[self.written]
            for piece_start in sorted(pieces):
                self.out.write(pieces[piece_start])
            self.images_written += (min((self.written + 1) * self.size, len(self.paths))
                                    - self.written * self.size)
            self.written += 1
        self.progress.update(self.written, self.images_written)

    def piece_failed(self, queue, partition, start, end, error):
        """A piece whose every run failed: its halves are run on their own, and a
        single path gets the record of its failure."""
        if end - start > 1:
            middle = (start + end) // 2
            self.submit_piece(queue, partition, start, middle)
            self.submit_piece(queue, partition, middle, end)
            return
        reason = str(error) or type(error).__name__
        message = f"not reported: every run of it on the cluster failed ({reason})"
        print(f"{PROGRAM}: {os.fsdecode(self.paths[start])}: {message}", file=sys.stderr)
        self.piece_done(partition, start, end, failure_record(self.paths[start], message), 0)

    def run(self):
        from distributed import as_completed
        from distributed.utils import CancelledError

        # Results are gathered in the client's event loop as tasks finish, many
        # at a time, not one call per task.
        queue = as_completed(with_results=True, raise_errors=False)
        self.fill(queue)
        for future, result in queue:
            partition, start, end = self.in_flight.pop(future.key)
            status = future.status
            future.release()
            if status == "cancelled" or isinstance(result, CancelledError):
                raise RunAborted("the cluster dropped the run (was the scheduler stopped?)")
            if status == "error":  # the task's own error, or KilledWorker
                self.piece_failed(queue, partition, start, end, result[1])
            elif result[0] == "unavailable":
                raise RunAborted(result[1])
            else:
                self.piece_done(partition, start, end, result[1], result[2])
            # A failed piece can be the last one before the window: it moves on
            # then too.
            self.fill(queue)
        if self.written != self.partitions:
            raise RunAborted(f"the run ended with {self.partitions - self.written} "
                             f"partitions not written")
        self.progress.update(self.written, self.images_written, final=True)


def read_list(source, separator):
    """The paths of a list (bytes): one per line or NUL-terminated; empty ones
    are skipped, as tavelin skips them."""
    data = source.read()
    return [path for path in data.split(separator) if path]


def walk(directory):
    """The regular files named *.png or *.apng (any case) under DIRECTORY, as
    tavelin -r takes them, in the byte order
    of their paths; symbolic links are not followed, and FIFOs, sockets and
    devices are left out (one lstat each tells them all apart)."""
    found = []
    for root, _, files in os.walk(os.fsencode(directory), onerror=_walk_error):
        for name in files:
            if name.lower().endswith((b".png", b".apng")):
                path = os.path.join(root, name)
                try:
                    regular = stat.S_ISREG(os.lstat(path).st_mode)
                except OSError:  # gone since the directory was read
                    regular = False
                if regular:
                    found.append(path)
    found.sort()
    return found


def _walk_error(error):
    print(f"{PROGRAM}: cannot read {error.filename}: {error.strerror}", file=sys.stderr)


def default_tavelin():
    built = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build",
                         "tavelin")
    return os.path.normpath(built) if os.access(built, os.X_OK) else "tavelin"


# --- Options -----------------------------------------------------------------------
# Every number is checked here, so that a value that tavelin, a timer or the
# cluster would refuse is a usage error (status 2) before any cluster starts,
# not a failure of every path.

DEFAULT_TEXT_LIMIT = "64M"
_WHOLE = re.compile(r"[0-9]+\Z")
_SIZE = re.compile(r"([0-9]+)([KMG]?)\Z")
_UNIT_SHIFTS = {"": 0, "K": 10, "M": 20, "G": 30}
# tavelin reads --jobs and --text-limit into 64 bits; Dask sends a task's
# retries as a 64-bit number, and no partition is worth more runs than this.
_MOST_JOBS = (1 << 64) - 1
_MOST_RETRIES = 1000


def whole_number(least, most=None):
    """An argparse type: a decimal whole number from LEAST up to MOST."""
    def parse(word):
        if not _WHOLE.match(word):
            raise argparse.ArgumentTypeError(f"not a whole number: {word!r}")
        value = int(word)
        if value < least:
            raise argparse.ArgumentTypeError(f"must be at least {least}, not {word}")
        if most is not None and value > most:
            raise argparse.ArgumentTypeError(f"must be at most {most}, not {word}")
        return value
    return parse


def seconds(word):
    """An argparse type: a finite number of seconds above 0."""
    try:
        value = float(word)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {word!r}") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(
            f"must be a finite number of seconds above 0, not {word!r}")
    return value


def text_limit(word):
    """An argparse type: a SIZE as tavelin's --text-limit takes it (a whole number
    of bytes above 0, or with K, M or G for 2^10, 2^20, 2^30, in 64 bits), kept
    as written; or "none" (None), for no limit."""
    if word == "none":
        return None
    match = _SIZE.match(word)
    if not match or not 0 < int(match[1]) << _UNIT_SHIFTS[match[2]] < 1 << 64:
        raise argparse.ArgumentTypeError(
            f"not a size: {word!r} (bytes above 0, or a number with K, M or G; or none)")
    return word


def tavelin_options(args):
    """The options of each run of tavelin after --files-from - --null --json."""
    options = ["--jobs", str(args.jobs)]
    options += ["--text-limit", args.text_limit if args.text_limit is not None else "none"]
    return tuple(options)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Report a corpus of PNG images with tavelin on a Dask cluster: "
                    "one JSON line per path, in list order.",
        epilog="The paths, and tavelin, must be visible at the same place on every "
               "worker (a shared file system). Exit status: 0 when every record is "
               "complete, 1 when any is not, 2 when the run could not be made, "
               "128 + the signal's number when SIGINT or SIGTERM ended it.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="the scheduler to use, as tcp://HOST:PORT")
    where.add_argument("--workers", type=whole_number(1), metavar="N",
                       help="start a local cluster of N worker processes (the default, "
                            "with as many as there are processors)")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--list", metavar="FILE",
                        help="the image paths, one per line ('-': standard input)")
    source.add_argument("--walk", metavar="DIR",
                        help="every regular file named *.png or *.apng under DIR")
    parser.add_argument("--null", action="store_true",
                        help="the list's paths end with a NUL byte, not a newline")
    parser.add_argument("--output", "-o", required=True, metavar="FILE",
                        help="where the records go ('-': standard output); a file "
                             "is written under a temporary name and renamed at the end")
    parser.add_argument("--partition-size", type=whole_number(1), default=1000, metavar="N",
                        help="paths per task (default 1000)")
    parser.add_argument("--jobs", type=whole_number(1, _MOST_JOBS), default=1, metavar="T",
                        help="tavelin's --jobs in each task (default 1)")
    parser.add_argument("--text-limit", type=text_limit, default=DEFAULT_TEXT_LIMIT,
                        metavar="SIZE",
                        help="tavelin's --text-limit in each task: the most text one "
                             f"image may store (default {DEFAULT_TEXT_LIMIT}; 'none' for "
                             "no limit)")
    parser.add_argument("--tavelin", default=default_tavelin(), metavar="PATH",
                        help="the tavelin program on the workers (default: this "
                             "tree's build/tavelin, else tavelin on the workers' PATH)")
    parser.add_argument("--retries", type=whole_number(0, _MOST_RETRIES), default=2,
                        metavar="R",
                        help="runs again of a task that failed (default 2, at most "
                             f"{_MOST_RETRIES}); a task whose worker died is run again "
                             "by the scheduler as well")
    parser.add_argument("--partition-timeout", type=seconds, default=600, metavar="S",
                        help="seconds one run of tavelin may take (default 600)")
    parser.add_argument("--window", type=whole_number(1), metavar="W",
                        help="partitions in the cluster at once (default: 4 per "
                             "worker thread, at least 16)")
    parser.add_argument("--worker-wait", type=seconds, default=120, metavar="S",
                        help="seconds to wait for a first worker at the scheduler "
                             "(default 120)")
    parser.add_argument("--quiet", "-q", action="store_true",
                        help="no progress line")
    return parser.parse_args(argv)


# --- Signals ------------------------------------------------------------------------

class Stopped(BaseException):
    """SIGINT or SIGTERM arrived. A BaseException, as KeyboardInterrupt is, so that
    no handler of ordinary errors on the way takes it for one."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum
        self.name = signal.Signals(signum).name


def _stop(signum, frame):
    raise Stopped(signum)


def catch_stop_signals():
    """SIGINT and SIGTERM (what timeout, service managers and batch schedulers
    send) end the run the same way: the temporary output is removed, the
    cluster closed, and the status is 128 + the signal's number. A signal that
    the driver was started with ignored stays ignored, as Python leaves SIGINT."""
    for number in (signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, _stop)


# --- The run ------------------------------------------------------------------------

def create_partial(output):
    """A new file beside OUTPUT under a hidden name of its own, made as open()
    makes one (mode 0666 less the umask, the directory's default ACL): its
    descriptor and its name."""
    directory = os.path.dirname(os.path.abspath(output))
    prefix = os.path.join(directory, f".{os.path.basename(output)}.")
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    for _ in range(100):
        name = f"{prefix}{uuid.uuid4().hex[:8]}.partial"
        try:
            return os.open(name, flags, 0o666), name
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary name", name)


def close_quietly(out):
    """Closes OUT, whose buffer no one will read any more."""
    try:
        out.close()
    except OSError:
        pass


def read_paths(args):
    if args.list is not None:
        separator = b"\0" if args.null else b"\n"
        if args.list == "-":
            return read_list(sys.stdin.buffer, separator)
        with open(args.list, "rb") as source:
            return read_list(source, separator)
    if not os.path.isdir(args.walk):
        raise RunAborted(f"{args.walk} is not a directory")
    return walk(args.walk)


def open_cluster(args):
    """The client, and the local cluster when one was started."""
    from distributed import Client, LocalCluster

    if args.scheduler:
        try:
            client = Client(args.scheduler, timeout="30s")
        except OSError as error:
            raise RunAborted(f"cannot reach the scheduler at {args.scheduler}: {error}") from None
        try:
            client.wait_for_workers(1, timeout=args.worker_wait)
        except TimeoutError:
            client.close()
            raise RunAborted(f"no worker joined the scheduler at {args.scheduler} within "
                             f"{args.worker_wait:g} s") from None
        return client, None
    workers = args.workers or os.cpu_count() or 1
    # Everything listens on the loopback interface alone, diagnostics included.
    # The cluster's own log is silenced: the records and the summary tell what
    # happened, and its workers, shut down with the scheduler, can log a
    # heartbeat that went unanswered.
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address="127.0.0.1:0",
                           worker_dashboard_address="127.0.0.1:0",
                           silence_logs=logging.CRITICAL)
    return Client(cluster), cluster


def run(args):
    started = time.monotonic()
    try:
        paths = read_paths(args)
    except OSError as error:
        print(f"{PROGRAM}: cannot read {error.filename}: {error.strerror}", file=sys.stderr)
        return 2
    except RunAborted as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 2

    progress = Progress(not args.quiet and sys.stderr.isatty(), 0, started)
    client = cluster = None
    out, temporary = sys.stdout.buffer, None
    status = 2
    try:
        if args.output != "-":
            try:
                handle, temporary = create_partial(args.output)
            except OSError as error:
                directory = os.path.dirname(os.path.abspath(args.output))
                raise RunAborted(f"cannot write in {directory}: {error.strerror}") from None
            out = os.fdopen(handle, "wb", buffering=1 << 20)
        client, cluster = open_cluster(args)
        if args.window is None:
            threads = sum(client.nthreads().values())
            args.window = max(16, 4 * threads)
        corpus = Corpus(client, paths, args, os.fsencode(os.getcwd()), progress, out)
        progress.total = corpus.partitions
        ready = time.monotonic()
        corpus.run()
        out.flush()
        if temporary is not None:
            out.close()
            os.replace(temporary, args.output)
            temporary = None
        elapsed = time.monotonic() - started
        progress.clear()
        failed = len(paths) - corpus.complete
        print(f"{PROGRAM}: {len(paths)} images, {corpus.complete} complete, {failed} incomplete, "
              f"{elapsed:.2f} s ({ready - started:.2f} s to reach the cluster)",
              file=sys.stderr)
        status = 0 if failed == 0 else 1
    except RunAborted as error:
        progress.clear()
        print(f"{PROGRAM}: {error}", file=sys.stderr)
    except Stopped as stop:
        progress.clear()
        print(f"{PROGRAM}: interrupted by {stop.name}", file=sys.stderr)
        status = 128 + stop.signum
    except OSError as error:
        progress.clear()
        print(f"{PROGRAM}: {error}", file=sys.stderr)
    finally:
        if temporary is not None:
            # The name first: nothing after it can leave the file behind.
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
        if out is not sys.stdout.buffer:
            close_quietly(out)
        shut_down(client, cluster)
    return status


def shut_down(client, cluster):
    """Closes the client and the local cluster once the records are out. A timeout
    while they close (a worker slow to answer its last heartbeat) changes nothing
    written, and the event loop would log it as "Future exception was never
    retrieved" after the summary: the teardown's own log is silenced, as the
    cluster's is while it runs."""
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    for part in (client, cluster):
        if part is None:
            continue
        try:
            part.close()
        except (TimeoutError, OSError):
            pass


def main(argv=None):
    args = parse_arguments(argv)
    catch_stop_signals()
    try:
        return run(args)
    except Stopped as stop:  # before the run began, or again while it ended
        print(f"{PROGRAM}: interrupted by {stop.name}", file=sys.stderr)
        return 128 + stop.signum


if __name__ == "__main__":
    sys.exit(main())
