#!/usr/bin/python3
"""Reports a corpus of PNG images with tavelin on a Dask cluster.

The path list is split into partitions; each partition runs as one task, in
which a worker runs

    tavelin --files-from - --null --json --jobs T

over the partition's paths. The records are written to the output in list
order, exactly one JSON line per path:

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

Exit status: 0 when every record is complete, 1 when any is not, 2 when the run
could not be made (bad usage, no cluster, tavelin cannot be run on a worker).
"""

import argparse
import logging
import os
import re
import shutil
import signal
import socket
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


def run_partition(tavelin, jobs, directory, timeout, paths):
    """The task: tavelin over PATHS, on a worker. Returns ("records", output,
    complete) or ("unavailable", reason) when tavelin cannot be run there at all;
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
    command = [program, "--files-from", "-", "--null", "--json", "--jobs", str(jobs)]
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
        if done.returncode not in (0, 1):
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
            run_partition, self.args.tavelin, self.args.jobs, self.directory,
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
    """The regular files named *.png (any case) under DIRECTORY, in the byte order
    of their paths; symbolic links are not followed."""
    found = []
    for root, _, files in os.walk(os.fsencode(directory), onerror=_walk_error):
        for name in files:
            if name.lower().endswith(b".png"):
                path = os.path.join(root, name)
                if not os.path.islink(path) and os.path.isfile(path):
                    found.append(path)
    found.sort()
    return found


def _walk_error(error):
    print(f"{PROGRAM}: cannot read {error.filename}: {error.strerror}", file=sys.stderr)


def default_tavelin():
    built = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "tavelin")
    return os.path.normpath(built) if os.access(built, os.X_OK) else "tavelin"


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Report a corpus of PNG images with tavelin on a Dask cluster: "
                    "one JSON line per path, in list order.",
        epilog="The paths, and tavelin, must be visible at the same place on every "
               "worker (a shared file system). Exit status: 0 when every record is "
               "complete, 1 when any is not, 2 when the run could not be made.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="the scheduler to use, as tcp://HOST:PORT")
    where.add_argument("--workers", type=int, metavar="N",
                       help="start a local cluster of N worker processes (the default, "
                            "with as many as there are processors)")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--list", metavar="FILE",
                        help="the image paths, one per line ('-': standard input)")
    source.add_argument("--walk", metavar="DIR",
                        help="every regular file named *.png under DIR")
    parser.add_argument("--null", action="store_true",
                        help="the list's paths end with a NUL byte, not a newline")
    parser.add_argument("--output", "-o", required=True, metavar="FILE",
                        help="where the records go ('-': standard output); a file "
                             "is written under a temporary name and renamed at the end")
    parser.add_argument("--partition-size", type=int, default=1000, metavar="N",
                        help="paths per task (default 1000)")
    parser.add_argument("--jobs", type=int, default=1, metavar="T",
                        help="tavelin's --jobs in each task (default 1)")
    parser.add_argument("--tavelin", default=default_tavelin(), metavar="PATH",
                        help="the tavelin program on the workers (default: this "
                             "tree's build/tavelin, else tavelin on the workers' PATH)")
    parser.add_argument("--retries", type=int, default=2, metavar="R",
                        help="runs again of a task that failed (default 2); a task "
                             "whose worker died is run again by the scheduler as well")
    parser.add_argument("--partition-timeout", type=float, default=600, metavar="S",
                        help="seconds one run of tavelin may take (default 600)")
    parser.add_argument("--window", type=int, default=0, metavar="W",
                        help="partitions in the cluster at once (default: 4 per "
                             "worker thread, at least 16)")
    parser.add_argument("--worker-wait", type=float, default=120, metavar="S",
                        help="seconds to wait for a first worker at the scheduler "
                             "(default 120)")
    parser.add_argument("--quiet", "-q", action="store_true",
                        help="no progress line")
    args = parser.parse_args(argv)
    for name in ("partition_size", "jobs", "workers"):
        value = getattr(args, name)
        if value is not None and value < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    if args.retries < 0 or args.window < 0 or args.partition_timeout <= 0:
        parser.error("--retries and --window cannot be negative, --partition-timeout "
                     "must be positive")
    return args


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


def main(argv=None):
    args = parse_arguments(argv)
    started = time.monotonic()
    try:
        if args.list is not None:
            separator = b"\0" if args.null else b"\n"
            if args.list == "-":
                paths = read_list(sys.stdin.buffer, separator)
            else:
                with open(args.list, "rb") as source:
                    paths = read_list(source, separator)
        else:
            if not os.path.isdir(args.walk):
                raise RunAborted(f"{args.walk} is not a directory")
            paths = walk(args.walk)
    except OSError as error:
        print(f"{PROGRAM}: cannot read {error.filename}: {error.strerror}", file=sys.stderr)
        return 2
    except RunAborted as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 2

    if args.output == "-":
        out, temporary = sys.stdout.buffer, None
    else:
        directory = os.path.dirname(os.path.abspath(args.output))
        try:
            handle, temporary = tempfile.mkstemp(
                prefix=f".{os.path.basename(args.output)}.", suffix=".partial", dir=directory)
        except OSError as error:
            print(f"{PROGRAM}: cannot write in {directory}: {error.strerror}", file=sys.stderr)
            return 2
        out = os.fdopen(handle, "wb", buffering=1 << 20)

    progress = Progress(not args.quiet and sys.stderr.isatty(), 0, started)
    client = cluster = None
    status = 2
    try:
        client, cluster = open_cluster(args)
        if not args.window:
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
        print(f"{PROGRAM}: {len(paths)} images, {corpus.complete} complete, {failed} failed, "
              f"{elapsed:.2f} s ({ready - started:.2f} s to reach the cluster)",
              file=sys.stderr)
        status = 0 if failed == 0 else 1
    except RunAborted as error:
        progress.clear()
        print(f"{PROGRAM}: {error}", file=sys.stderr)
    except KeyboardInterrupt:
        progress.clear()
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        status = 130
    except OSError as error:
        progress.clear()
        print(f"{PROGRAM}: {error}", file=sys.stderr)
    finally:
        if temporary is not None:
            out.close()
            os.unlink(temporary)
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
