#!/usr/bin/python3
"""Shared part of the ratio drivers of the kernel areas' benchmarks.

A driver names its cases: each is one Google Benchmark of the area's program
and the peer's call on the same data (numpy, torch or torchvision), both at
the case's thread count. The sharder works on POLLEX_THREADS workers plus the
calling thread, so a case of n threads runs the program with n - 1 workers
(the pool cannot be empty: a case of one thread runs it with one worker).

Both sides of a case run on the same CPUs: the n CPUs, of those the driver
may use, idle longest over a short look just before the case. Both sides run
in processes of their own, one process per timed repetition, and never at
the same time: the kernel's program, then the driver itself started again
for the peer's call alone (it builds only that case's data). So neither side
is timed beside the other's thread pool, which spins for a while after its
last work, and each starts with its own pool and data as a program of its
own would.

For each case the two sides run back to back, one repetition of each in turn
(the kernel's first, or with --peer-first the peer's), so that a change in
the machine's state (another guest's load on a shared host) falls on both
alike; both are timed as the median of the repetitions, and the line printed
gives the ratio peer time / kernel time (above 1: the kernel is faster) with
the machine's load average read before and after the case. Before each timed
repetition the driver pauses, untimed, for PAUSE seconds.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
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


def idlest_cpus(n):
    """The n CPUs that a case of n threads runs on: of those this process may
    use, the ones idle longest over a short look (and, among equals, since
    boot), so that on a loaded machine the case does not share busy CPUs when
    idler ones are there."""
    allowed = sorted(os.sched_getaffinity(0))
    if n >= len(allowed):
        return set(allowed)
    try:
        first = idle_times()
        time.sleep(0.2)
        second = idle_times()
        order = sorted(allowed, key=lambda c: (second.get(c, 0) - first.get(c, 0), second.get(c, 0)), reverse=True)
    except (OSError, ValueError, IndexError):
        order = list(reversed(allowed))
    return set(order[:n])


def pinned(cpus):
    """A preexec_fn holding the child on cpus (None: where it may run)."""
    if cpus is None:
        return None
    return lambda: os.sched_setaffinity(0, cpus)


def kernel_seconds(binary, name, threads, repetitions=REPETITIONS, cpus=None):
    """Median seconds per iteration of the benchmark `name` of `binary` on
    `threads` threads (the caller and threads - 1 sharder workers), held on
    `cpus` (by default the idlest CPUs chosen now)."""
    env = dict(os.environ, POLLEX_THREADS=str(max(1, threads - 1)))
    cpus = idlest_cpus(threads) if cpus is None else cpus
    out = subprocess.run([binary, "--benchmark_filter=^%s$" % name,
                          "--benchmark_repetitions=%d" % repetitions, "--benchmark_min_time=%g" % MIN_TIME,
                          "--benchmark_format=json"],
                         check=True, capture_output=True, text=True, env=env, preexec_fn=pinned(cpus)).stdout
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


def peer_seconds(fn, repetitions=REPETITIONS):
    """Median over repetitions of the mean seconds per call of fn, after one
    untimed call, in this process."""
    fn()
    return statistics.median(mean_seconds(fn) for _ in range(repetitions))


def peer_process_seconds(index, threads, cpus):
    """One timed repetition of case `index`'s peer, in a new process of the
    running driver held on cpus."""
    import __main__
    env = dict(os.environ, RATIO_PEER_CASE=str(index), RATIO_PEER_THREADS=str(threads))
    out = subprocess.run([sys.executable, os.path.abspath(__main__.__file__)] + sys.argv[1:],
                         check=True, capture_output=True, text=True, env=env, preexec_fn=pinned(cpus)).stdout
    return float(out.split()[-1])


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def arguments(doc):
    """The command line of a driver: the benchmark program, and which side
    of each case runs first (--peer-first; the kernel's by default)."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", help="the area's benchmark program")
    parser.add_argument("--peer-first", action="store_true",
                        help="time the peer before the kernel in each repetition")
    parser.add_argument("--threads", type=int, action="append", metavar="N",
                        help="run only the cases of N threads (may be given more than once)")
    args = parser.parse_args()
    global _only_threads
    _only_threads = set(args.threads) if args.threads else None
    return args


_only_threads = None  # set by arguments(): the thread counts to run, or None for all


def run(binary, cases, set_threads=None, peer_first=False):
    """cases: (label, benchmark name, threads, peer name, peer factory,
    optional extra text given kernel and peer seconds). The peer factory
    builds the case's data and returns the call to time; it runs only in the
    process that times that peer. set_threads(n) sets the peer's thread count
    before its timing. peer_first: each repetition times the peer before the
    kernel."""
    child = os.environ.get("RATIO_PEER_CASE")
    if child is not None:
        # Started again by run() below to time one repetition of one peer.
        _, _, threads, _, factory, *_ = cases[int(child)]
        if set_threads is not None:
            set_threads(int(os.environ["RATIO_PEER_THREADS"]))
        print("%.9g" % peer_seconds(factory(), repetitions=1))
        return
    print("ratio = peer time / kernel time, medians of %d repetitions, %s first, each side in a process of its own"
          " on the same CPUs, %g ms pause before each; load average before -> after each case"
          % (REPETITIONS, "peer" if peer_first else "kernel", PAUSE * 1e3))
    for index, (label, name, threads, peer, factory, *extra) in enumerate(cases):
        if _only_threads is not None and threads not in _only_threads:
            continue
        before = load()
        cpus = idlest_cpus(threads)
        mines = []
        refs = []

        def time_kernel():
            time.sleep(PAUSE)
            mines.append(kernel_seconds(binary, name, threads, repetitions=1, cpus=cpus))

        def time_peer():
            time.sleep(PAUSE)
            refs.append(peer_process_seconds(index, threads, cpus))

        for _ in range(REPETITIONS):
            for side in ((time_peer, time_kernel) if peer_first else (time_kernel, time_peer)):
                side()
        mine = statistics.median(mines)
        ref = statistics.median(refs)
        text = extra[0](mine, ref) if extra and extra[0] else ""
        print("%-44s %2d thr  kernel %10.1f us  %-10s %10.1f us  ratio %5.2f  load %s -> %s%s"
              % (label, threads, mine * 1e6, peer, ref * 1e6, ref / mine, before, load(), text), flush=True)
