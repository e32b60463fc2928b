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
the same time: the kernel's program, then a child forked from the driver for
the peer's call alone (the driver itself has made no peer call, so the child
builds only that case's data and starts the peer's thread pool fresh). So
neither side is timed beside the other's thread pool, which spins for a while
after its last work, and each starts with its own pool and data as a program
of its own would. A forked child skips the peer library's import, which
makes a repetition cheap enough to take many.

For each case the two sides run back to back, one repetition of each in turn
(the kernel's first, or with --peer-first the peer's), so that a change in
the machine's state (another guest's load on a shared host) falls on both
alike; both are timed as the median of the repetitions (RATIO_REPETITIONS,
15 by default: on a virtual machine one fresh process can run a memory-bound
call at twice the time of the next, steady within each, from where its data
lands, so a median over few processes moves from run to run), and the line
printed gives the ratio peer time / kernel time (above 1: the kernel is
faster) with the machine's load average read before and after the case.
Before each timed repetition the driver pauses, untimed, for PAUSE seconds.
With --each the driver also prints every repetition's time of both sides.
"""
import argparse
import json
import os
import statistics
import subprocess
import time

REPETITIONS = int(os.environ.get("RATIO_REPETITIONS", "15"))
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


def peer_process_seconds(factory, set_threads, threads, cpus):
    """One timed repetition of a peer, in a child forked from the driver and
    held on cpus: it sets the peer's thread count, builds the case's data
    with factory() and times the call that returns."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            if cpus is not None:
                os.sched_setaffinity(0, cpus)
            if set_threads is not None:
                set_threads(threads)
            os.write(write_end, b"%.9g" % peer_seconds(factory(), repetitions=1))
            code = 0
        except BaseException:
            import traceback
            traceback.print_exc()
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        out = f.read()
    _, status = os.waitpid(pid, 0)
    if status != 0 or not out:
        raise SystemExit("the peer's repetition failed (child status %d)" % status)
    return float(out)


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def arguments(doc):
    """The command line of a driver: the benchmark program, and which side
    of each case runs first (--peer-first; the kernel's by default)."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", help="the area's benchmark program")
    parser.add_argument("--peer-first", action="store_true",
                        help="time the peer before the kernel in each repetition")
    parser.add_argument("--each", action="store_true",
                        help="also print the time of every repetition of both sides")
    parser.add_argument("--threads", type=int, action="append", metavar="N",
                        help="run only the cases of N threads (may be given more than once)")
    args = parser.parse_args()
    global _only_threads, _each
    _only_threads = set(args.threads) if args.threads else None
    _each = args.each
    return args


_only_threads = None  # set by arguments(): the thread counts to run, or None for all
_each = False  # set by arguments(): print every repetition's time


def run(binary, cases, set_threads=None, peer_first=False):
    """cases: (label, benchmark name, threads, peer name, peer factory,
    optional extra text given kernel and peer seconds). The peer factory
    builds the case's data and returns the call to time; it runs only in the
    child that times one repetition of that peer. set_threads(n) sets the peer's thread count
    before its timing. peer_first: each repetition times the peer before the
    kernel."""
    print("ratio = peer time / kernel time, medians of %d repetitions, %s first, each side in a process of its own"
          " on the same CPUs, %g ms pause before each; load average before -> after each case"
          % (REPETITIONS, "peer" if peer_first else "kernel", PAUSE * 1e3))
    for label, name, threads, peer, factory, *extra in cases:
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
            refs.append(peer_process_seconds(factory, set_threads, threads, cpus))

        for _ in range(REPETITIONS):
            for side in ((time_peer, time_kernel) if peer_first else (time_kernel, time_peer)):
                side()
        mine = statistics.median(mines)
        ref = statistics.median(refs)
        text = extra[0](mine, ref) if extra and extra[0] else ""
        print("%-44s %2d thr  kernel %10.1f us  %-10s %10.1f us  ratio %5.2f  load %s -> %s%s"
              % (label, threads, mine * 1e6, peer, ref * 1e6, ref / mine, before, load(), text), flush=True)
        if _each:
            print("    kernel us: %s" % " ".join("%.1f" % (t * 1e6) for t in mines))
            print("    %-9s us: %s" % (peer, " ".join("%.1f" % (t * 1e6) for t in refs)))
            print("    median of the ratios of repetitions taken back to back: %.2f"
                  % statistics.median(r / m for m, r in zip(mines, refs)), flush=True)
