#!/usr/bin/python3
"""Shared part of the ratio drivers of the kernel areas' benchmarks.

A driver names its cases: each is one Google Benchmark of the area's program
and the peer's call on the same data (numpy, torch or torchvision), both at
the case's thread count. The sharder works on POLLEX_THREADS workers plus the
calling thread, so a case of n threads runs the program with n - 1 workers;
the pool cannot be empty, so a case of one thread runs the program with one
worker on a single CPU, and the peer on that same CPU, which gives both one
CPU of work at a time (the CPU idle longest just before the case).
For each case the kernel benchmark and the peer run back to back, one
repetition of each in turn (the kernel's first, or with --peer-first the
peer's), so that a change in the machine's state (another guest's load on a
shared host) falls on both alike; both are timed as the median of at least
five repetitions, and the line printed gives the ratio peer time / kernel
time (above 1: the kernel is faster) with the machine's load average read
before and after the case.

Before each timed repetition of either side the driver pauses, untimed, for
PAUSE seconds: the other side's thread pool (the peer's in this process, the
kernel program's until it has exited) spins for a while after its last
work, and a side timed while the other's pool still spins shares its CPUs
with it, which depends only on which side ran last.
"""
import argparse
import json
import os
import statistics
import subprocess
import time

REPETITIONS = 5
MIN_TIME = 0.2  # seconds per repetition
PAUSE = 0.05  # seconds, untimed, before each timed repetition of either side


def idle_times():
    """Idle jiffies of each CPU, from /proc/stat."""
    idle = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                idle[int(name[3:])] = int(fields[3]) + int(fields[4])  # idle + iowait
    return idle


def single_cpu():
    """The CPU that a one-thread case runs on: of those this process may use,
    the one idle longest over a short look (and, among equals, since boot),
    so that on a loaded machine the case does not share a busy CPU when an
    idler one is there."""
    allowed = os.sched_getaffinity(0)
    try:
        first = idle_times()
        time.sleep(0.2)
        second = idle_times()
        return max(allowed, key=lambda c: (second.get(c, 0) - first.get(c, 0), second.get(c, 0)))
    except (OSError, ValueError, IndexError):
        return max(allowed)


def kernel_seconds(binary, name, threads, repetitions=REPETITIONS, cpu=None):
    """Median seconds per iteration of the benchmark `name` of `binary` on
    `threads` threads (the caller and threads - 1 sharder workers); a
    one-thread run is held on `cpu` (by default one chosen now)."""
    env = dict(os.environ, POLLEX_THREADS=str(max(1, threads - 1)))
    pin = None
    if threads == 1:
        cpu = single_cpu() if cpu is None else cpu
        pin = lambda: os.sched_setaffinity(0, {cpu})  # noqa: E731
    out = subprocess.run([binary, "--benchmark_filter=^%s$" % name,
                          "--benchmark_repetitions=%d" % repetitions, "--benchmark_min_time=%g" % MIN_TIME,
                          "--benchmark_format=json"],
                         check=True, capture_output=True, text=True, env=env, preexec_fn=pin).stdout
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") != "aggregate"]
    if not runs:
        raise SystemExit("benchmark %s did not run" % name)
    for b in runs:
        if b.get("error_occurred"):
            raise SystemExit("benchmark %s failed: %s" % (name, b.get("error_message")))
    return statistics.median(b["real_time"] * unit[b["time_unit"]] for b in runs)


def mean_seconds(fn, min_time=MIN_TIME):
    """Mean seconds per call of fn over at least min_time and three calls."""
    n = 0
    start = time.perf_counter()
    while True:
        fn()
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_time and n >= 3:
            return elapsed / n


def peer_seconds(fn, repetitions=REPETITIONS, cpu=None):
    """Median over repetitions of the mean seconds per call of fn, held on
    `cpu` when one is given."""
    allowed = os.sched_getaffinity(0)
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})
    try:
        fn()
        return statistics.median(mean_seconds(fn) for _ in range(repetitions))
    finally:
        os.sched_setaffinity(0, allowed)


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def arguments(doc):
    """The command line of a driver: the benchmark program, and which side
    of each case runs first (--peer-first; the kernel's by default)."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", help="the area's benchmark program")
    parser.add_argument("--peer-first", action="store_true",
                        help="time the peer before the kernel in each repetition")
    return parser.parse_args()


def run(binary, cases, set_threads=None, peer_first=False):
    """cases: (label, benchmark name, threads, peer name, peer callable,
    optional extra text given kernel and peer seconds). set_threads(n) sets
    the peer's thread count before its timing. peer_first: each repetition
    times the peer before the kernel."""
    print("ratio = peer time / kernel time, medians of %d repetitions, %s first, %g ms pause before each side;"
          " load average before -> after each case" % (REPETITIONS, "peer" if peer_first else "kernel", PAUSE * 1e3))
    for label, name, threads, peer, fn, *extra in cases:
        before = load()
        # A one-thread case: kernel and peer on the same CPU.
        cpu = single_cpu() if threads == 1 else None
        if set_threads is not None:
            set_threads(threads)
        mines = []
        refs = []

        def time_kernel():
            time.sleep(PAUSE)
            mines.append(kernel_seconds(binary, name, threads, repetitions=1, cpu=cpu))

        def time_peer():
            time.sleep(PAUSE)
            refs.append(peer_seconds(fn, repetitions=1, cpu=cpu))

        for _ in range(REPETITIONS):
            for side in ((time_peer, time_kernel) if peer_first else (time_kernel, time_peer)):
                side()
        mine = statistics.median(mines)
        ref = statistics.median(refs)
        text = extra[0](mine, ref) if extra and extra[0] else ""
        print("%-44s %2d thr  kernel %10.1f us  %-10s %10.1f us  ratio %5.2f  load %s -> %s%s"
              % (label, threads, mine * 1e6, peer, ref * 1e6, ref / mine, before, load(), text), flush=True)
