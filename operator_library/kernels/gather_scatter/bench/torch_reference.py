#!/usr/bin/python3
"""Times torch.gather and torch.nn.functional.embedding on the sizes of
gather_scatter_bench.cc, single-threaded and on all threads, and prints the
library's throughput as a ratio of torch's.

    POLLEX_THREADS=1 tolvane_gather_scatter_bench --benchmark_out=one.json --benchmark_out_format=json
    tolvane_gather_scatter_bench --benchmark_out=all.json --benchmark_out_format=json
    torch_reference.py one.json all.json
"""
import json
import os
import sys
import time

import torch


def rate(fn, items, repeat=20):
    fn()
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    return items * repeat / (time.perf_counter() - start)


def torch_rates():
    rates = {}
    for rows, cols in [(1024, 1024), (256, 16384)]:
        x = torch.full((rows, cols), 1.5)
        idx = (torch.arange(rows * cols) * 7919 % cols).reshape(rows, cols)
        rates["BM_GatherD/%d/%d" % (rows, cols)] = rate(lambda: torch.gather(x, 1, idx), rows * cols)
    for ids, width in [(65536, 64), (8192, 512)]:
        table = torch.full((100000, width), 0.25)
        idv = torch.arange(ids) * 104729 % 100000
        rates["BM_EmbeddingLookup/%d/%d" % (ids, width)] = rate(
            lambda: torch.nn.functional.embedding(idv, table), ids)
    return rates


def ours(path):
    with open(path) as f:
        data = json.load(f)
    return {b["name"].split("/real_time")[0]: b["items_per_second"] for b in data["benchmarks"]
            if "items_per_second" in b}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    for label, path, threads in [("single thread", sys.argv[1], 1), ("all threads", sys.argv[2], None)]:
        torch.set_num_threads(threads or os.cpu_count() or 1)
        ref = torch_rates()
        mine = ours(path)
        print(label)
        for name, r in ref.items():
            if name in mine:
                print("  %-32s %.2f x torch" % (name, mine[name] / r))


if __name__ == "__main__":
    main()
