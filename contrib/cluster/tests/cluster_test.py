#!/usr/bin/python3
"""The cluster driver (contrib/cluster/dask_corpus.py) on real Dask schedulers and workers.

Each case starts its own scheduler and workers on 127.0.0.1 (or lets the driver
start a local cluster), runs the driver over a corpus made of the test images,
and compares its output line for line with one local run of

    tavelin --files-from - --null --json --jobs 1

over the same list. Every process a case starts gets a marker in its
environment, which its descendants inherit; at the end, whatever happened, each
one is stopped by its PID, and so is every process still carrying the marker
(tavelin runs of a worker that was killed, a local cluster's workers).

The option cases run the driver on its own local cluster, and one
(usage) against no cluster at all: only a port on 127.0.0.1 that counts the
connections made to it.

Usage: cluster_test.py CASE SOURCE_DIR TAVELIN
Cases: real-cluster, worker-loss, bad-input, partial-output, local-cluster,
usage, text-limit, signals.
"""

import glob
import json
import os
import pty
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib

# The chunk builder of the main tests, in tests/support/ of the same tree.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "support"))
from png_chunks import chunk  # noqa: E402

PYTHON = "/usr/bin/python3"
DASK = "/usr/bin/dask"
MARKER = "TAVELIN_CLUSTER_TEST"
# Each case ends by itself within this many seconds (CTest's TIMEOUT is longer).
DEADLINES = {"real-cluster": 150, "worker-loss": 200, "bad-input": 200,
             "partial-output": 150, "local-cluster": 200, "usage": 150,
             "text-limit": 150, "signals": 150}
SUMMARY = re.compile(rb"dask_corpus: (\d+) images, (\d+) complete, (\d+) incomplete, [\d.]+ s")


class DeadlinePassed(Exception):
    pass


class Case:
    """One case's processes, files and verdicts."""

    def __init__(self, name, source, tavelin):
        self.name = name
        self.source = source
        self.tavelin = tavelin
        self.tmp = tempfile.mkdtemp(prefix=f"tavelin-{name}-")
        self.token = uuid.uuid4().hex
        self.env = dict(os.environ, **{MARKER: self.token})
        self.env.pop("DASK_SCHEDULER_ADDRESS", None)
        self.processes = []
        self.failures = 0
        self.checks = 0

    # --- verdicts -------------------------------------------------------------
    def check(self, condition, what, detail=""):
        self.checks += 1
        if condition:
            print(f"ok: {what}")
        else:
            self.failures += 1
            print(f"FAIL: {what}" + (f"\n  {detail}" if detail else ""))
        sys.stdout.flush()
        return condition

    # --- processes ------------------------------------------------------------
    def start(self, argv, log, cwd=None, stderr=None, stdin=subprocess.DEVNULL, env=None,
              umask=-1):
        """Starts ARGV with its output in the log file LOG (in the case's directory)."""
        out = open(os.path.join(self.tmp, log), "wb")
        process = subprocess.Popen(argv, cwd=cwd or self.tmp, env=dict(self.env, **(env or {})),
                                   stdin=stdin,
                                   stdout=out, stderr=stderr if stderr is not None else out,
                                   start_new_session=True, umask=umask)
        out.close()
        self.processes.append(process)
        return process

    def stop(self, process, first=signal.SIGTERM):
        if process.poll() is None:
            try:
                os.kill(process.pid, first)
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                process.wait(timeout=10)
            except ProcessLookupError:
                pass

    def marked_processes(self):
        """The PIDs of the processes, other than this one, whose environment holds
        this case's marker."""
        wanted = f"{MARKER}={self.token}".encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as environ:
                    if wanted in environ.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def check_no_tavelin_left(self, within):
        """Checks that no run of tavelin of this case is left once the driver is
        done, waiting up to WITHIN seconds for runs that are ending."""
        def left():
            names = []
            for pid in self.marked_processes():
                try:
                    with open(f"/proc/{pid}/comm") as comm:
                        names.append((pid, comm.read().strip()))
                except OSError:
                    pass
            return [(pid, name) for pid, name in names
                    if name in ("tavelin", "timeout") or name.startswith("tavelin-")]
        end = time.monotonic() + within
        while left() and time.monotonic() < end:
            time.sleep(0.1)
        remaining = left()
        self.check(not remaining, "no run of tavelin left behind", str(remaining))

    def clean_up(self):
        for process in reversed(self.processes):
            try:
                self.stop(process)
            except Exception as error:  # go on with the others
                print(f"note: stopping {process.pid}: {error}")
        for _ in range(3):
            left = self.marked_processes()
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.2)
        for process in self.processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def log(self, name):
        try:
            with open(os.path.join(self.tmp, name), "rb") as log:
                return log.read()
        except OSError:
            return b""


# --- the cluster ------------------------------------------------------------------

def wait_for(condition, what, timeout, interval=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


class Cluster:
    """A scheduler and workers on 127.0.0.1, each its own `dask` process (the
    workers without a nanny, so that a worker's PID is the process that runs its
    tasks)."""

    def __init__(self, case):
        self.case = case
        self.scheduler_file = os.path.join(case.tmp, "scheduler.json")
        self.scheduler = case.start(
            [DASK, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--dashboard-address", "127.0.0.1:0", "--scheduler-file", self.scheduler_file,
             "--idle-timeout", "600"], "scheduler.log")
        self.address = wait_for(self._address, "the scheduler's address", 60)
        self.workers = {}

    def _address(self):
        if self.scheduler.poll() is not None:
            raise AssertionError("the scheduler ended: "
                                 + self.case.log("scheduler.log")[-2000:].decode(errors="replace"))
        try:
            with open(self.scheduler_file) as info:
                return json.load(info)["address"]
        except (OSError, ValueError, KeyError):
            return None

    def start_worker(self, name):
        workdir = os.path.join(self.case.tmp, name)
        os.makedirs(workdir, exist_ok=True)
        # Started away from the source tree: relative paths resolve only through
        # the directory that the driver hands to each task.
        worker = self.case.start(
            [DASK, "worker", "--scheduler-file", self.scheduler_file, "--name", name,
             "--nthreads", "1", "--no-nanny", "--no-dashboard", "--dashboard-address",
             "127.0.0.1:0", "--host", "127.0.0.1", "--local-directory", workdir,
             "--memory-limit", "0", "--death-timeout", "60"], f"{name}.log", cwd=workdir,
            env={"TAVELIN_TEST_WORKER": name})
        self.workers[name] = worker
        return worker

    def registered(self):
        """The names of the workers that the scheduler knows now."""
        from distributed import Client

        with Client(self.address, timeout="30s") as client:
            return {info.get("name") for info in client.scheduler_info()["workers"].values()}

    def wait_for_workers(self, names, timeout=90):
        def joined():
            for name in names:
                if self.workers[name].poll() is not None:
                    raise AssertionError(f"worker {name} ended: " + self.case.log(
                        f"{name}.log")[-2000:].decode(errors="replace"))
            return set(names) <= self.registered()
        wait_for(joined, f"workers {', '.join(names)}", timeout, interval=0.2)


def start_cluster(case, count=3):
    cluster = Cluster(case)
    names = [f"worker-{n}" for n in range(1, count + 1)]
    for name in names:
        cluster.start_worker(name)
    cluster.wait_for_workers(names)
    return cluster


def descendants(pid):
    """(pid, command name, state) of each process below PID."""
    table = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as info:
                text = info.read()
        except OSError:
            continue
        comm = text[text.index(b"(") + 1:text.rindex(b")")]
        fields = text[text.rindex(b")") + 2:].split()
        table.append((int(entry), int(fields[1]), comm.decode(errors="replace"),
                      fields[0].decode()))
    below, found = {pid}, []
    grew = True
    while grew:
        grew = False
        for child, parent, comm, state in table:
            if parent in below and child not in below:
                below.add(child)
                found.append((child, comm, state))
                grew = True
    return found


# --- corpus, reference, driver --------------------------------------------------------

def test_images(source):
    """The test images, relative to the source tree: sound ones and damaged ones."""
    names = sorted(glob.glob("tests/fixtures/pngsuite/*.png", root_dir=source))
    names += sorted(glob.glob("tests/fixtures/hostile/*.png", root_dir=source))
    names.append("samples/leaf.png")
    return names


def repeated_corpus(source, count):
    """COUNT paths cycling through the test images, relative in even rounds and
    absolute in odd ones."""
    images = test_images(source)
    paths = []
    for n in range(count):
        name = images[n % len(images)]
        paths.append(name if (n // len(images)) % 2 == 0 else os.path.join(source, name))
    return [os.fsencode(path) for path in paths]


def write_list(case, paths, name="paths.list"):
    path = os.path.join(case.tmp, name)
    with open(path, "wb") as listing:
        listing.write(b"".join(p + b"\0" for p in paths))
    return path


def reference(case, paths, options=()):
    """The JSON lines of one local tavelin run over PATHS, from the source tree."""
    done = subprocess.run([case.tavelin, "--files-from", "-", "--null", "--json", "--jobs", "1",
                           *options],
                          input=b"".join(p + b"\0" for p in paths), cwd=case.source,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60,
                          check=False)
    if done.returncode not in (0, 1):
        raise AssertionError(f"the reference run ended with status {done.returncode}")
    return done.stdout.splitlines(keepends=True)


def record_name(line):
    try:
        return json.loads(line)["name"]
    except (ValueError, KeyError, TypeError):
        return None


def compare(case, got, expected, what):
    """Checks that GOT (lines) equals EXPECTED line for line; says what differs."""
    if got == expected:
        return case.check(True, f"{what}: {len(got)} lines, identical to the local run")
    got_names = [record_name(line) for line in got]
    expected_names = [record_name(line) for line in expected]
    first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                 min(len(got), len(expected)))
    missing = len(expected_names) - sum(min(got_names.count(n), expected_names.count(n))
                                        for n in set(expected_names))
    doubled = sum(max(0, got_names.count(n) - expected_names.count(n)) for n in set(got_names))
    return case.check(False, f"{what}: identical to the local run",
                      f"{len(got)} lines for {len(expected)} expected, first difference at "
                      f"line {first + 1}, {missing} records missing, {doubled} extra")


def driver_command(case, *arguments):
    return [PYTHON, os.path.join(case.source, "contrib", "cluster", "dask_corpus.py"), *arguments]


def start_driver(case, *arguments, log="driver.log", stderr=None, umask=-1):
    """Starts the driver, with the case's tavelin unless ARGUMENTS name one (its
    default, the source tree's build/tavelin, may be another build)."""
    if "--tavelin" not in arguments:
        arguments += ("--tavelin", case.tavelin)
    return case.start(driver_command(case, *arguments), log, cwd=case.source, stderr=stderr,
                      umask=umask)


def finish(case, process, timeout):
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the driver did not finish within {timeout} s") from None


def read_output(path):
    """The lines of the output file PATH; none when it is not there."""
    try:
        with open(path, "rb") as out:
            return out.read().splitlines(keepends=True)
    except FileNotFoundError:
        return []


def check_summary(case, text, images, complete):
    found = SUMMARY.findall(text)
    case.check(found == [(b"%d" % images, b"%d" % complete, b"%d" % (images - complete))],
               f"one summary line: {images} images, {complete} complete, "
               f"{images - complete} incomplete", text[-600:].decode(errors="replace"))


def complete_count(lines):
    return sum(1 for line in lines if json.loads(line)["complete"])


def logging_tavelin(case, name="tavelin-logged", delay=0):
    """A tavelin that first logs the name of the worker that ran it (from the
    environment that the worker's processes inherit) and, with DELAY, waits
    that long first, as on storage with latency."""
    path = os.path.join(case.tmp, name)
    log = os.path.join(case.tmp, f"{name}.runs")
    pause = f"sleep {delay}\n" if delay else ""
    with open(path, "w") as script:
        script.write(f"#!/bin/sh\necho \"$TAVELIN_TEST_WORKER $$\" >> '{log}'\n{pause}"
                     f"exec '{case.tavelin}' \"$@\"\n")
    os.chmod(path, 0o755)
    return path, log


def runs_by_worker(log_path):
    """How many runs of tavelin each worker made, by its name."""
    counts = {}
    try:
        with open(log_path) as log:
            for line in log:
                worker = line.split()[0]
                counts[worker] = counts.get(worker, 0) + 1
    except OSError:
        pass
    return counts


# --- the cases ----------------------------------------------------------------------

def real_cluster(case):
    """Three workers, 3,000 paths in 120 partitions: the records of the local run."""
    cluster = start_cluster(case)
    paths = repeated_corpus(case.source, 3000)
    expected = reference(case, paths)
    tavelin, runs = logging_tavelin(case)
    out = os.path.join(case.tmp, "records.jsonl")
    driver = start_driver(case, "--scheduler", cluster.address, "--list",
                          write_list(case, paths), "--null", "--output", out,
                          "--partition-size", "25", "--tavelin", tavelin, "--quiet")
    status = finish(case, driver, 120)
    complete = complete_count(expected)
    case.check(0 < complete < len(paths), f"the corpus holds sound and damaged images "
               f"({complete} of {len(paths)} complete)")
    case.check(status == 1, "exit status 1 (some records incomplete)", f"status {status}")
    check_summary(case, case.log("driver.log"), len(paths), complete)
    compare(case, read_output(out), expected, "records")
    counts = runs_by_worker(runs)
    case.check(set(counts) == set(cluster.workers) and all(counts.values()),
               "each of the three workers ran partitions", f"runs by worker: {counts}")
    case.check(sum(counts.values()) >= 120, "at least one run per partition",
               f"{sum(counts.values())} runs")


def worker_loss(case):
    """One worker killed with SIGKILL while it runs a partition, a second killed
    the same way and started again: the records are still those of the local run."""
    cluster = start_cluster(case)
    paths = repeated_corpus(case.source, 3000)
    expected = reference(case, paths)
    partitions = 150
    tavelin, runs = logging_tavelin(case, delay=0.1)
    wrapper = os.path.basename(tavelin)[:15]  # the kernel's command name
    out = os.path.join(case.tmp, "records.jsonl")
    driver = start_driver(case, "--scheduler", cluster.address, "--list",
                          write_list(case, paths), "--null", "--output", out,
                          "--partition-size", str(len(paths) // partitions),
                          "--tavelin", tavelin, "--quiet")

    def kill_in_flight(name):
        """Waits until worker NAME runs a partition (its tavelin is still in its
        pause, so the task cannot end now), then kills it with SIGKILL."""
        worker = cluster.workers[name]

        def running():
            if driver.poll() is not None:
                raise AssertionError("the driver ended before the worker could be killed")
            return [pid for pid, comm, state in descendants(worker.pid)
                    if comm == wrapper and state != "Z"]
        in_flight = wait_for(running, f"{name} to take a partition", 60, interval=0.002)
        os.kill(worker.pid, signal.SIGKILL)
        worker.wait(timeout=10)
        case.check(worker.returncode == -signal.SIGKILL,
                   f"{name} (PID {worker.pid}) killed with SIGKILL while running a partition "
                   f"(tavelin run {in_flight[0]})")

    # Mid-run: partitions have been done and written before the first kill.
    wait_for(lambda: sum(runs_by_worker(runs).values()) >= 15, "15 partitions to run", 60)
    kill_in_flight("worker-1")
    time.sleep(0.3)
    kill_in_flight("worker-2")
    cluster.start_worker("worker-2-again")
    case.check(driver.poll() is None, "the driver was still running after both kills")
    status = finish(case, driver, 150)
    case.check(status == 1, "exit status 1 (some records incomplete)", f"status {status}")
    check_summary(case, case.log("driver.log"), len(paths), complete_count(expected))
    compare(case, read_output(out), expected, "records after losing two workers")
    counts = runs_by_worker(runs)
    case.check(counts.get("worker-1", 0) >= 1 and counts.get("worker-2", 0) >= 1,
               "the killed workers had taken partitions", f"runs by worker: {counts}")
    case.check(counts.get("worker-2-again", 0) >= 1,
               f"the worker started again took partitions ({counts.get('worker-2-again', 0)})",
               f"runs by worker: {counts}")
    case.check(sum(counts.values()) >= partitions + 2,
               f"the two partitions in flight on the killed workers ran again "
               f"({sum(counts.values())} runs for {partitions} partitions)")
    case.check_no_tavelin_left(within=15)


def stalling_tavelin(case, stalled):
    """A tavelin for which the path STALLED stands on storage that stopped
    answering: a run given it never ends. It reads the list through
    /proc/self/fd/0, which opens the file anew, so tavelin still reads it whole."""
    path = os.path.join(case.tmp, "tavelin-stalling")
    with open(path, "w") as script:
        script.write(f"#!/bin/sh\nif grep -qzxF -- '{os.fsdecode(stalled)}' /proc/self/fd/0; "
                     f"then exec sleep 600; fi\nexec '{case.tavelin}' \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def line_at(lines, number):
    """Line NUMBER of LINES, parsed (an empty record when there is none)."""
    try:
        return json.loads(lines[number])
    except (IndexError, ValueError):
        return {}


def bad_input(case):
    """A path whose run never ends: given up after --partition-timeout, alone,
    with a record of its own. Then missing paths, damaged PNGs, and names that
    are not regular files (a FIFO that no one writes, a socket, a device,
    directories), among sound images: one incomplete record each, at once,
    well within the partition timeout, the others as the local run."""
    cluster = start_cluster(case)
    tmp = case.tmp.encode()
    with open(os.path.join(case.source, "samples", "leaf.png"), "rb") as leaf:
        data = leaf.read()

    # A run that hangs: halved down to the one path, and only that path lost.
    # With a window of two partitions, its partition is the only one left in
    # flight when it is given up.
    stalled = tmp + b"/stalled.png"
    with open(stalled, "wb") as copy:
        copy.write(data)
    paths = repeated_corpus(case.source, 60)
    paths.insert(21, stalled)
    expected = reference(case, [path for path in paths if path != stalled])
    out = os.path.join(case.tmp, "stalled.jsonl")
    driver = start_driver(case, "--scheduler", cluster.address, "--list",
                          write_list(case, paths, "stalled.list"), "--null", "--output", out,
                          "--partition-size", "8", "--partition-timeout", "2",
                          "--retries", "0", "--window", "2", "--quiet",
                          "--tavelin", stalling_tavelin(case, stalled), log="driver-stalled.log")
    status = finish(case, driver, 90)
    got = read_output(out)
    record = line_at(got, 21)
    case.check(record.get("name") == os.fsdecode(stalled) and record.get("complete") is False
               and "did not finish within 2 s" in record.get("error", ""),
               "the stalled path's record says that its run did not finish", str(record)[:300])
    compare(case, got[:21] + got[22:], expected, "the records beside the stalled path")
    case.check(status == 1, "exit status 1", f"status {status}")
    case.check_no_tavelin_left(within=3)

    truncated = tmp + b"/truncated.png"
    with open(truncated, "wb") as damaged:
        damaged.write(data[:len(data) // 2])
    not_png = tmp + b"/notes.png"
    with open(not_png, "wb") as text:
        text.write(b"plain text, not an image\n")
    empty = tmp + b"/empty.png"
    open(empty, "wb").close()
    directory = tmp + b"/images.png"
    os.mkdir(directory)
    fifo = tmp + b"/fifo.png"
    os.mkfifo(fifo)
    sock = tmp + b"/socket.png"
    with socket.socket(socket.AF_UNIX) as listening:
        listening.bind(sock)
    # Sound images whose names JSON escapes, or holds invalid UTF-8 in: their
    # records are tavelin's own, as the others.
    odd = [tmp + b"/" + name for name in (b'a"quote.png', b"back\\slash.png",
                                         b"new\nline.png", b"tab\there.png",
                                         b"caf\xc3\xa9.png", b"cut\xe2\x82.png",
                                         b"\x01control.png", b"del\x7f.png")]
    for name in odd:
        with open(name, "wb") as copy:
            copy.write(data)
    not_regular = [b"tests/fixtures", directory, fifo, sock, b"/dev/null"]
    bad = [b"/opt/indexer/missing/leaf-1.png", truncated, b"tests/fixtures", not_png,
           b"no/such/dir/leaf.png", empty, directory, fifo, sock, b"/dev/null",
           b"/opt/indexer/missing/leaf-2.png", b"/opt/indexer/missing/\xff\xfe.png"]
    paths = repeated_corpus(case.source, 600)
    for n, path in enumerate(bad):  # spread over the partitions
        paths.insert(37 + n * 47, path)
    for n, path in enumerate(odd):
        paths.insert(11 + n * 71, path)
    position = {path: n for n, path in enumerate(paths) if path in bad}
    # The local run is made without the FIFO: a tavelin that opened it would
    # wait for a writer for ever.
    expected = reference(case, [path for path in paths if path != fifo])
    out = os.path.join(case.tmp, "records.jsonl")
    timeout, bound = 60, 20
    started = time.monotonic()
    driver = start_driver(case, "--scheduler", cluster.address, "--list",
                          write_list(case, paths), "--null", "--output", out,
                          "--partition-size", "8", "--partition-timeout", str(timeout),
                          "--quiet")
    try:
        status = driver.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        status = None
        case.stop(driver)
    case.check(status is not None, f"the run ended within {bound} s, well within the "
               f"partition timeout of {timeout} s", f"{time.monotonic() - started:.1f} s")
    got = read_output(out)
    case.check(len(got) == len(paths), f"one line per path ({len(paths)})", f"{len(got)} lines")
    for path in bad:
        record = line_at(got, position[path])
        case.check(record.get("complete") is False and bool(record.get("error")),
                   f"{os.fsdecode(path)!r}: an incomplete record with an error text",
                   str(record)[:300])
        if path in not_regular:
            case.check("not a regular file" in record.get("error", "").lower(),
                       f"{os.fsdecode(path)!r}: tavelin's record says it is not a regular file",
                       str(record)[:300])
    case.check(line_at(got, position[fifo]).get("name") == os.fsdecode(fifo),
               "the FIFO's record names it")
    compare(case, [line for n, line in enumerate(got) if n != position[fifo]], expected,
            "every other record")
    case.check(status == 1, "exit status 1", f"status {status}")
    check_summary(case, case.log("driver.log"), len(paths), complete_count(expected))
    case.check_no_tavelin_left(within=3)


def partial_output(case):
    """Runs whose output is not one record per path in order (a record missing,
    one doubled, two swapped, another path's record, a run killed after writing
    its records, a run that wrote them all and ended with status 1, as after a
    write error under --status records): none is taken, each partition's records are taken whole from a
    run that gave them all."""
    cluster = start_cluster(case)
    paths = repeated_corpus(case.source, 1200)
    expected = reference(case, paths)
    faults = os.path.join(case.tmp, "faults")
    os.mkdir(faults)
    log = os.path.join(case.tmp, "runs")
    tavelin = os.path.join(case.tmp, "tavelin-faulty")
    with open(tavelin, "w") as script:
        script.write(f"""#!/bin/sh
# The first six runs go wrong, one way each; the others are tavelin's own.
echo "$TAVELIN_TEST_WORKER $$" >> '{log}'
fault=
for n in 1 2 3 4 5 6; do
  if mkdir '{faults}'/$n 2>/dev/null; then fault=$n; break; fi
done
[ -n "$fault" ] || exec '{case.tavelin}' "$@"
out='{faults}'/$fault/records
'{case.tavelin}' "$@" > "$out"
status=$?
case $fault in
1) head -n -1 "$out" ;;
2) head -n 1 "$out"; cat "$out" ;;
3) sed -n 2p "$out"; sed -n 1p "$out"; sed 1,2d "$out" ;;
4) sed '1s|^{{"name":"[^"]*"|{{"name":"/opt/indexer/other.png"|' "$out" ;;
5) cat "$out"; kill -KILL $$ ;;
6) cat "$out"; exit 1 ;;
esac
exit $status
""")
    os.chmod(tavelin, 0o755)
    out = os.path.join(case.tmp, "records.jsonl")
    driver = start_driver(case, "--scheduler", cluster.address, "--list",
                          write_list(case, paths), "--null", "--output", out,
                          "--partition-size", "20", "--tavelin", tavelin, "--quiet")
    status = finish(case, driver, 120)
    made = sorted(os.listdir(faults))
    case.check(made == ["1", "2", "3", "4", "5", "6"], "the six faulty runs happened",
               str(made))
    compare(case, read_output(out), expected, "records")
    with open(log) as runs:
        count = sum(1 for _ in runs)
    case.check(count >= 60 + 6, "each faulty run was followed by another run of its partition",
               f"{count} runs for 60 partitions")
    case.check(status == 1, "exit status 1", f"status {status}")
    check_summary(case, case.log("driver.log"), len(paths), complete_count(expected))


def read_terminal(master, sink):
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        sink.append(data)


def run_on_terminal(case, *arguments, timeout=90):
    """Runs the driver with standard error on a pseudo-terminal: its status and
    what it wrote there."""
    master, slave = pty.openpty()
    written = []
    reader = threading.Thread(target=read_terminal, args=(master, written), daemon=True)
    reader.start()
    try:
        driver = start_driver(case, *arguments, log="driver-terminal.out", stderr=slave)
    finally:
        os.close(slave)
    status = finish(case, driver, timeout)
    reader.join(timeout=30)
    os.close(master)
    return status, b"".join(written)


def local_cluster(case):
    """The driver's own local cluster over a walked directory: the records of its
    regular files named *.png in the order of the paths' bytes, status 0 when
    all are complete, the progress line on a terminal alone and not with
    --quiet, status 2 when tavelin cannot run."""
    tree = os.path.join(case.tmp, "tree")
    sound = [name for name in test_images(case.source)
             if os.path.basename(name)[0] in "bcsz" or name.endswith("leaf.png")]
    n = 0
    for subdir in ("b", "a/deep", "a", "c d"):
        os.makedirs(os.path.join(tree, subdir), exist_ok=True)
        for name in sound:
            target = os.path.join(tree, subdir, f"{n:03d}-{os.path.basename(name)}")
            shutil.copyfile(os.path.join(case.source, name), target)
            n += 1
    shutil.copyfile(os.path.join(case.source, "samples", "leaf.png"),
                    os.path.join(tree, "a", "LEAF.PNG"))
    with open(os.path.join(tree, "a", "notes.txt"), "w") as notes:
        notes.write("not an image\n")
    os.symlink(os.path.join(case.source, "samples", "leaf.png"),
               os.path.join(tree, "b", "link.png"))
    # Not regular files: not listed (a run given the FIFO would wait for ever).
    os.mkfifo(os.path.join(tree, "a", "pipe.png"))
    with socket.socket(socket.AF_UNIX) as listening:
        listening.bind(os.path.join(tree, "c d", "socket.png"))
    paths = sorted(os.fsencode(os.path.join(root, name))
                   for root, _, files in os.walk(tree) for name in files
                   if name.lower().endswith(".png")
                   and stat.S_ISREG(os.lstat(os.path.join(root, name)).st_mode))
    expected = reference(case, paths)
    case.check(complete_count(expected) == len(paths), f"the tree holds {len(paths)} sound images")
    partitions = (len(paths) + 2) // 3
    out = os.path.join(case.tmp, "records.jsonl")
    common = ("--workers", "2", "--walk", tree, "--partition-size", "3")

    status, shown = run_on_terminal(case, *common, "--output", out)
    case.check(status == 0, "exit status 0 when every record is complete", f"status {status}")
    compare(case, read_output(out), expected, "records of the walked tree")
    case.check(b"\rdask_corpus: partitions %d/%d, " % (partitions, partitions) in shown
               and b" images/s" in shown,
               "a progress line on the terminal, up to the last partition",
               shown[-600:].decode(errors="replace"))
    check_summary(case, shown, len(paths), len(paths))

    os.unlink(out)
    status, shown = run_on_terminal(case, *common, "--output", out, "--quiet")
    case.check(status == 0 and os.path.exists(out), "--quiet: the run is made")
    case.check(b"partitions" not in shown, "--quiet: no progress line on the terminal",
               shown[-600:].decode(errors="replace"))
    check_summary(case, shown, len(paths), len(paths))

    os.unlink(out)
    driver = start_driver(case, *common, "--output", "-", log="driver-stdout.jsonl",
                          stderr=subprocess.PIPE)
    _, messages = driver.communicate(timeout=90)
    case.check(driver.returncode == 0, "records to standard output: status 0")
    compare(case, read_output(os.path.join(case.tmp, "driver-stdout.jsonl")), expected,
            "records on standard output")
    case.check(b"partitions" not in messages and b"\r" not in messages,
               "standard error not a terminal: no progress line", messages.decode(errors="replace"))
    check_summary(case, messages, len(paths), len(paths))

    listing = os.listdir(case.tmp)
    driver = start_driver(case, *common, "--output", out, "--tavelin",
                          "/opt/indexer/bin/tavelin", log="driver-missing.log")
    status = finish(case, driver, 90)
    case.check(status == 2, "a tavelin that cannot be run: status 2", f"status {status}")
    case.check(b"cannot run /opt/indexer/bin/tavelin" in case.log("driver-missing.log"),
               "the message names the program that cannot be run",
               case.log("driver-missing.log")[-600:].decode(errors="replace"))
    case.check(sorted(os.listdir(case.tmp)) == sorted(listing + ["driver-missing.log"]),
               "no output file, not even a partial one, when the run is not made")


# --- the options ------------------------------------------------------------------------

class Listener:
    """A port on 127.0.0.1 that takes connections and says nothing: where a driver
    that got past its options would look for its scheduler. Counts the
    connections made to it."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.address = "tcp://127.0.0.1:%d" % self.socket.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.connections.append(connection)

    def close(self):
        self.socket.close()
        for connection in self.connections:
            connection.close()


# Values each option refuses. Every one is a usage error: status 2 before any
# cluster is reached, not a run whose every path fails.
BAD_NUMBERS = [
    ("--partition-timeout", ["nan", "NaN", "inf", "-inf", "1e400", "0", "-0.0", "-1", "", "10s"]),
    ("--worker-wait", ["nan", "inf", "0", "-5"]),
    ("--partition-size", ["0", "-1", "2.5", "1e3", "nan", "+4"]),
    ("--jobs", ["0", "nan", "-1", "18446744073709551616"]),
    ("--workers", ["0", "-2", "nan", "1.0"]),
    ("--window", ["0", "-1", "inf"]),
    ("--retries", ["-1", "nan", "1.5", "1001"]),
    ("--text-limit", ["0", "0K", "-1", "1.5M", "64k", "64T", "nan", "", "none ",
                      "18446744073709551616", "17179869184G"]),
]
# Values at their option's edge that the driver takes: with them it goes on to
# its scheduler.
EDGE_NUMBERS = [("--retries", "0"), ("--partition-size", "1"), ("--window", "1"),
                ("--partition-timeout", "0.5"), ("--worker-wait", "1e-3"),
                ("--jobs", "18446744073709551615"), ("--text-limit", "none"),
                ("--text-limit", "1"), ("--text-limit", "17179869183G"),
                ("--text-limit", "18446744073709551615")]


def usage(case):
    """Bad numbers for every numeric option are usage errors that name the
    option, with status 2, before the driver looks for a cluster and with no
    file left; the values at each option's edge are taken (and SIGTERM, while
    the driver waits for the scheduler, still leaves no file). The driver takes
    the SIZEs and job counts that tavelin takes, and no others."""
    listener = Listener()
    outputs = os.path.join(case.tmp, "outputs")
    os.mkdir(outputs)
    listing = write_list(case, [b"samples/leaf.png"])
    common = ("--list", listing, "--null", "--output", os.path.join(outputs, "records.jsonl"),
              "--quiet")
    try:
        for option, values in BAD_NUMBERS:
            # --workers and --scheduler exclude each other: without --scheduler
            # the driver would start a local cluster.
            where = () if option == "--workers" else ("--scheduler", listener.address)
            for value in values:
                before = len(listener.connections)
                driver = start_driver(case, *where, *common, option, value, log="driver-bad.log")
                try:  # a usage error is a matter of a second; anything else is stopped
                    status = driver.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    case.stop(driver)
                    status = "none: still running after 10 s"
                messages = case.log("driver-bad.log")
                case.check(status == 2 and b"usage: dask_corpus" in messages
                           and option.encode() in messages.split(b"error:")[-1]
                           and len(listener.connections) == before and not os.listdir(outputs),
                           f"{option} {value!r}: a usage error naming the option, status 2, "
                           f"no cluster reached, no file",
                           f"status {status}, {len(listener.connections) - before} connections, "
                           f"files {os.listdir(outputs)}: "
                           + messages[-300:].decode(errors="replace"))
                for name in os.listdir(outputs):
                    os.unlink(os.path.join(outputs, name))
        for option, value in EDGE_NUMBERS:
            before = len(listener.connections)
            driver = start_driver(case, "--scheduler", listener.address, *common, option, value,
                                  log="driver-edge.log")
            try:
                wait_for(lambda: len(listener.connections) > before or driver.poll() is not None,
                         "the driver to reach its scheduler or end", 60)
            except AssertionError:
                pass
            case.check(len(listener.connections) > before and driver.poll() is None,
                       f"{option} {value!r}: taken, the driver goes on to its scheduler",
                       case.log("driver-edge.log")[-300:].decode(errors="replace"))
            case.stop(driver)
            case.check(driver.returncode == 128 + signal.SIGTERM and not os.listdir(outputs),
                       f"{option} {value!r}: SIGTERM while it waits for its scheduler: "
                       f"status 143, no file left",
                       f"status {driver.returncode}, files {os.listdir(outputs)}")
    finally:
        listener.close()
    # tavelin's own reading of the same values.
    for option, values in BAD_NUMBERS + [(option, [value]) for option, value in EDGE_NUMBERS]:
        if option not in ("--jobs", "--text-limit"):
            continue
        for value in values:
            if value == "none":
                continue  # the driver's own word for leaving the option out
            done = subprocess.run([case.tavelin, "--files-from", "-", "--null", "--json",
                                   option, value], input=b"samples/leaf.png\0", cwd=case.source,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=30, check=False)
            taken = (option, value) in EDGE_NUMBERS
            # Taken: the image's record written (complete or not); refused: none.
            case.check((record_name(done.stdout) == "samples/leaf.png") == taken,
                       f"tavelin {option} {value!r}: {'taken' if taken else 'refused'} as by "
                       f"the driver", done.stderr[-300:].decode(errors="replace"))


def text_image(path, text):
    """A 1x1 grey PNG whose zTXt chunk holds TEXT (bytes), compressed: small on
    disk whatever the size of the text."""
    header = (1).to_bytes(4, "big") * 2 + bytes([8, 0, 0, 0, 0])
    with open(path, "wb") as image:
        image.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                    + chunk(b"zTXt", b"Comment\0\0" + zlib.compress(text, 9))
                    + chunk(b"IDAT", zlib.compress(b"\0\0")) + chunk(b"IEND", b""))


def arguments_tavelin(case):
    """A tavelin that first logs its arguments, one run a line."""
    path = os.path.join(case.tmp, "tavelin-arguments")
    log = os.path.join(case.tmp, "tavelin-arguments.runs")
    with open(path, "w") as script:
        script.write(f"#!/bin/sh\necho \"$*\" >> '{log}'\nexec '{case.tavelin}' \"$@\"\n")
    os.chmod(path, 0o755)
    return path, log


def text_limit(case):
    """--text-limit reaches every run of tavelin: an image with more text than the
    limit gets tavelin's incomplete record with the text-limit error, sound ones
    and those within the limit their complete records; the limit is 64M when
    none is given, and none with 'none'. Each run is made under another umask:
    the output file's mode is 0666 less it."""
    chatty = os.path.join(case.tmp, "chatty.png")
    flood = os.path.join(case.tmp, "flood.png")
    texts = {chatty: 200 << 10, flood: (64 << 20) + 1}  # flood.png: 65 KB on disk
    for image, size in texts.items():
        text_image(image, b"x" * size)
    sound = [name for name in test_images(case.source)
             if "/pngsuite/" in name and not os.path.basename(name).startswith("x")]
    sound.append("samples/leaf.png")
    tavelin, runs = arguments_tavelin(case)
    out = os.path.join(case.tmp, "records.jsonl")
    # (driver options, tavelin's limit in each run, umask, output mode,
    #  {image: size in the error} for those over the limit)
    table = [
        (("--text-limit", "64K"), "64K", 0o022, 0o644, {chatty: 65536, flood: 65536}),
        ((), "64M", 0o077, 0o600, {flood: 64 << 20}),
        (("--text-limit", "none"), "none", 0o027, 0o640, {}),
    ]
    for options, limit, umask, mode, limited in table:
        what = " ".join(options) or "no --text-limit"
        paths = [os.fsencode(name) for name in sound]
        paths[3:3] = [os.fsencode(chatty)]
        paths[-1:-1] = [os.fsencode(flood)]
        expected = reference(case, paths, ("--text-limit", limit))
        if os.path.exists(runs):
            os.unlink(runs)
        driver = start_driver(case, "--workers", "2", "--list", write_list(case, paths),
                              "--null", "--output", out, "--partition-size", "3",
                              "--tavelin", tavelin, "--quiet", *options, umask=umask)
        status = finish(case, driver, 90)
        got = read_output(out)
        compare(case, got, expected, f"{what}: records")
        records = {record.get("name"): record for record in map(json.loads, got)}
        for image in (chatty, flood):
            record = records.get(image, {})
            if image in limited:
                case.check(record.get("complete") is False and record.get("error") ==
                           f"zTXt: more text than --text-limit allows ({limited[image]} bytes)",
                           f"{what}: {os.path.basename(image)} over the limit, tavelin's error",
                           str(record)[:300])
            else:
                case.check(record.get("complete") is True
                           and [len(item.get("value", "")) for item in record.get("items", [])]
                           == [texts[image]],
                           f"{what}: {os.path.basename(image)} complete, its text whole",
                           str(record)[:300])
        case.check(records.get("samples/leaf.png", {}).get("complete") is True,
                   f"{what}: a sound image complete")
        wanted_status = 0 if complete_count(expected) == len(paths) else 1
        case.check(status == wanted_status and wanted_status == (1 if limited else 0),
                   f"{what}: exit status {wanted_status}", f"status {status}")
        arguments = []
        if os.path.exists(runs):
            with open(runs) as log:
                arguments = log.read().splitlines()
        # --status records: a run's status says whether it wrote every record.
        wanted = "--text-limit " + limit
        case.check(len(arguments) >= (len(paths) + 2) // 3
                   and all(wanted in line and "--status records" in line
                           for line in arguments),
                   f"{what}: every run of tavelin given {wanted} and --status records",
                   "\n".join(arguments[:5]))
        found = os.stat(out).st_mode & 0o7777 if os.path.exists(out) else None
        case.check(found == mode, f"umask {umask:03o}: the output's mode is {mode:04o}",
                   "no output" if found is None else f"{found:04o}")
        if found is not None:
            os.unlink(out)


def signals(case):
    """SIGINT, and SIGTERM the same way, while the driver's local cluster runs
    partitions: the temporary output removed and no other file left, the
    cluster's processes ended, status 128 + the signal's number."""
    tavelin, runs = logging_tavelin(case, delay=0.2)
    paths = repeated_corpus(case.source, 400)
    listing = write_list(case, paths)
    for signum in (signal.SIGINT, signal.SIGTERM):
        name = signal.Signals(signum).name
        outputs = os.path.join(case.tmp, f"outputs-{name}")
        os.mkdir(outputs)
        driver = start_driver(case, "--workers", "2", "--list", listing, "--null",
                              "--output", os.path.join(outputs, "records.jsonl"),
                              "--partition-size", "5", "--tavelin", tavelin, "--quiet",
                              log=f"driver-{name}.log")
        done = sum(runs_by_worker(runs).values())
        wait_for(lambda: sum(runs_by_worker(runs).values()) >= done + 6
                 or driver.poll() is not None, "six partitions to run", 60)
        partial = glob.glob(os.path.join(outputs, ".records.jsonl.*.partial"))
        case.check(driver.poll() is None and len(partial) == 1,
                   f"{name}: sent mid-run, the temporary output there", str(partial))
        driver.send_signal(signum)
        status = finish(case, driver, 60)
        case.check(status == 128 + signum, f"{name}: exit status {128 + signum}",
                   f"status {status}")
        case.check(f"dask_corpus: interrupted by {name}".encode()
                   in case.log(f"driver-{name}.log"), f"{name}: the message names it",
                   case.log(f"driver-{name}.log")[-600:].decode(errors="replace"))
        left = os.listdir(outputs)
        case.check(not left, f"{name}: no file left, not even the temporary one", str(left))
        end = time.monotonic() + 20
        while case.marked_processes() and time.monotonic() < end:
            time.sleep(0.1)
        case.check(not case.marked_processes(), f"{name}: every process of the run ended",
                   str(case.marked_processes()))


CASES = {"real-cluster": real_cluster, "worker-loss": worker_loss, "bad-input": bad_input,
         "partial-output": partial_output, "local-cluster": local_cluster, "usage": usage,
         "text-limit": text_limit, "signals": signals}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    name, source, tavelin = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    try:
        import distributed  # noqa: F401
    except ImportError:
        print("FAIL: python3-distributed is not installed (make check-cluster installs it)")
        return 1
    if not os.access(DASK, os.X_OK):
        print(f"FAIL: {DASK} is missing (python3-distributed)")
        return 1
    case = Case(name, source, tavelin)

    def deadline(signum, frame):
        raise DeadlinePassed(f"{name} passed its deadline of {DEADLINES[name]} s")

    def stopped(signum, frame):
        raise DeadlinePassed(f"{name} was stopped by signal {signum}")

    signal.signal(signal.SIGALRM, deadline)
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGINT, stopped)
    signal.alarm(DEADLINES[name])
    started = time.monotonic()
    try:
        CASES[name](case)
    except (AssertionError, DeadlinePassed, subprocess.TimeoutExpired) as error:
        case.check(False, f"{name} ran to its end", str(error))
    finally:
        signal.alarm(0)
        failures = case.failures
        for log in sorted(os.listdir(case.tmp)) if failures else []:
            if log.endswith(".log"):
                print(f"--- {log} (last lines)")
                print(case.log(log)[-1500:].decode(errors="replace"))
        case.clean_up()
    left = case.marked_processes()
    case.check(not left, "no process of the case is left", str(left))
    print(f"{name} took {time.monotonic() - started:.1f} s")
    print(f"{name}: {case.checks - case.failures} passed, {case.failures} failed")
    return 1 if case.failures else 0


if __name__ == "__main__":
    sys.exit(main())
