#!/usr/bin/python3
"""The cluster driver (scale/dask_corpus.py) on real Dask schedulers and workers.

Each case starts its own scheduler and workers on 127.0.0.1 (or lets the driver
start a local cluster), runs the driver over a corpus made of the test images,
and compares its output line for line with one local run of

    tavelin --files-from - --null --json --jobs 1

over the same list. Every process a case starts gets a marker in its
environment, which its descendants inherit; at the end, whatever happened, each
one is stopped by its PID, and so is every process still carrying the marker
(tavelin runs of a worker that was killed, a local cluster's workers).

Usage: cluster_test.py CASE SOURCE_DIR TAVELIN
Cases: real-cluster, worker-loss, bad-input, partial-output, local-cluster.
"""

import glob
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

PYTHON = "/usr/bin/python3"
DASK = "/usr/bin/dask"
MARKER = "TAVELIN_CLUSTER_TEST"
# Each case ends by itself within this many seconds (CTest's TIMEOUT is longer).
DEADLINES = {"real-cluster": 150, "worker-loss": 200, "bad-input": 200,
             "partial-output": 150, "local-cluster": 200}
SUMMARY = re.compile(rb"dask_corpus: (\d+) images, (\d+) complete, (\d+) failed, [\d.]+ s")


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
    def start(self, argv, log, cwd=None, stderr=None, stdin=subprocess.DEVNULL, env=None):
        """Starts ARGV with its output in the log file LOG (in the case's directory)."""
        out = open(os.path.join(self.tmp, log), "wb")
        process = subprocess.Popen(argv, cwd=cwd or self.tmp, env=dict(self.env, **(env or {})),
                                   stdin=stdin,
                                   stdout=out, stderr=stderr if stderr is not None else out,
                                   start_new_session=True)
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


def reference(case, paths):
    """The JSON lines of one local tavelin run over PATHS, from the source tree."""
    done = subprocess.run([case.tavelin, "--files-from", "-", "--null", "--json", "--jobs", "1"],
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
    return [PYTHON, os.path.join(case.source, "scale", "dask_corpus.py"), *arguments]


def start_driver(case, *arguments, log="driver.log", stderr=None):
    return case.start(driver_command(case, *arguments), log, cwd=case.source, stderr=stderr)


def finish(case, process, timeout):
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the driver did not finish within {timeout} s") from None


def read_output(path):
    with open(path, "rb") as out:
        return out.read().splitlines(keepends=True)


def check_summary(case, text, images, complete):
    found = SUMMARY.findall(text)
    case.check(found == [(b"%d" % images, b"%d" % complete, b"%d" % (images - complete))],
               f"one summary line: {images} images, {complete} complete, "
               f"{images - complete} failed", text[-600:].decode(errors="replace"))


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


def bad_input(case):
    """Missing paths, damaged PNGs, directories and a FIFO that never opens,
    among sound images: one incomplete record each, the others as the local run.
    With a window of two partitions, the FIFO's is the only one left in flight
    when it is given up."""
    cluster = start_cluster(case)
    tmp = case.tmp.encode()
    truncated = tmp + b"/truncated.png"
    with open(os.path.join(case.source, "samples", "leaf.png"), "rb") as leaf:
        data = leaf.read()
    with open(truncated, "wb") as damaged:
        damaged.write(data[:len(data) // 2])
    not_png = tmp + b"/notes.png"
    with open(not_png, "wb") as text:
        text.write(b"plain text, not an image\n")
    empty = tmp + b"/empty.png"
    open(empty, "wb").close()
    directory = tmp + b"/images.png"
    os.mkdir(directory)
    fifo = tmp + b"/stalled.png"
    os.mkfifo(fifo)
    # Sound images whose names JSON escapes, or holds invalid UTF-8 in: their
    # records are tavelin's own, as the others.
    odd = [tmp + b"/" + name for name in (b'a"quote.png', b"back\\slash.png",
                                         b"new\nline.png", b"tab\there.png",
                                         b"caf\xc3\xa9.png", b"cut\xe2\x82.png",
                                         b"\x01control.png", b"del\x7f.png")]
    for name in odd:
        with open(name, "wb") as copy:
            copy.write(data)
    bad = [b"/opt/indexer/missing/leaf-1.png", truncated, b"tests/fixtures", not_png,
           b"no/such/dir/leaf.png", empty, directory, fifo,
           b"/opt/indexer/missing/leaf-2.png", b"/opt/indexer/missing/\xff\xfe.png"]
    paths = repeated_corpus(case.source, 600)
    for n, path in enumerate(bad):  # spread over the partitions
        paths.insert(37 + n * 59, path)
    for n, path in enumerate(odd):
        paths.insert(11 + n * 71, path)
    position = {path: n for n, path in enumerate(paths) if path in bad}
    without_fifo = [path for path in paths if path != fifo]
    expected = reference(case, without_fifo)
    out = os.path.join(case.tmp, "records.jsonl")
    driver = start_driver(case, "--scheduler", cluster.address, "--list",
                          write_list(case, paths), "--null", "--output", out,
                          "--partition-size", "8", "--partition-timeout", "2",
                          "--retries", "0", "--window", "2", "--quiet")
    status = finish(case, driver, 150)
    got = read_output(out)
    case.check(len(got) == len(paths), f"one line per path ({len(paths)})", f"{len(got)} lines")
    for path in bad:
        line = got[position[path]] if position[path] < len(got) else b"{}"
        try:
            record = json.loads(line)
        except ValueError:
            record = {}
        case.check(record.get("complete") is False and bool(record.get("error")),
                   f"{os.fsdecode(path)!r}: an incomplete record with an error text",
                   line.decode(errors="replace")[:300])
    fifo_line = got[position[fifo]] if position[fifo] < len(got) else b""
    case.check(b"did not finish within 2 s" in fifo_line,
               "the FIFO's record says that its run did not finish",
               fifo_line.decode(errors="replace")[:300])
    case.check(record_name(fifo_line) == os.fsdecode(fifo), "the FIFO's record names it")
    compare(case, [line for n, line in enumerate(got) if n != position[fifo]], expected,
            "every other record")
    case.check(status == 1, "exit status 1", f"status {status}")
    check_summary(case, case.log("driver.log"), len(paths), complete_count(expected))
    case.check_no_tavelin_left(within=3)


def partial_output(case):
    """Runs whose output is not one record per path in order (a record missing,
    one doubled, two swapped, another path's record, a run killed after writing
    its records): none is taken, each partition's records are taken whole from a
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
# The first five runs go wrong, one way each; the others are tavelin's own.
echo "$TAVELIN_TEST_WORKER $$" >> '{log}'
fault=
for n in 1 2 3 4 5; do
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
    case.check(made == ["1", "2", "3", "4", "5"], "the five faulty runs happened", str(made))
    compare(case, read_output(out), expected, "records")
    with open(log) as runs:
        count = sum(1 for _ in runs)
    case.check(count >= 60 + 5, "each faulty run was followed by another run of its partition",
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
    """The driver's own local cluster over a walked directory: the records in the
    order of the paths' bytes, status 0 when all are complete, the progress line
    on a terminal alone and not with --quiet, status 2 when tavelin cannot run."""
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
    paths = sorted(os.fsencode(os.path.join(root, name))
                   for root, _, files in os.walk(tree) for name in files
                   if name.lower().endswith(".png")
                   and not os.path.islink(os.path.join(root, name)))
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


CASES = {"real-cluster": real_cluster, "worker-loss": worker_loss, "bad-input": bad_input,
         "partial-output": partial_output, "local-cluster": local_cluster}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    name, source, tavelin = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    try:
        import distributed  # noqa: F401
    except ImportError:
        print("FAIL: python3-distributed is not installed (scripts/ensure-deps installs it)")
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
