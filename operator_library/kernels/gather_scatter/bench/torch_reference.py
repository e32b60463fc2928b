#!/usr/bin/python3
"""Runs tolvane_gather_scatter_bench case by case at 1 and 8 threads and,
back to back with each case, torch.gather or torch.nn.functional.embedding on
the same data at the same thread count; prints torch time / kernel time
(medians of at least five repetitions) with the load average.

    torch_reference.py path/to/tolvane_gather_scatter_bench [--peer-first]

- GatherD of a float32 [rows, cols] tensor along dim 1 with an int64 index
  of the same shape, index (i * 7919) % cols: 256 x 16384, 4096 x 1024 and
  1024 x 1024;
- EmbeddingLookup of `ids` float32 rows of `width` from a table of 100000
  rows, ids (i * 104729) % 100000: 65536 x 64 and 8192 x 512, also on
  every CPU the driver may use.
"""
import functools
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bench"))
import ratio_driver  # noqa: E402


def gather(rows, cols):
    x = torch.full((rows, cols), 1.5)
    idx = (torch.arange(rows * cols) * 7919 % cols).reshape(rows, cols)
    return lambda: torch.gather(x, 1, idx)


def embedding(ids, width):
    table = torch.full((100000, width), 0.25)
    idv = torch.arange(ids) * 104729 % 100000
    return lambda: torch.nn.functional.embedding(idv, table)


def main():
    args = ratio_driver.arguments(__doc__)
    cases = []
    # EmbeddingLookup also on every CPU this process may use.
    every = len(os.sched_getaffinity(0))
    for threads in sorted({1, 8, every}):
        if threads in (1, 8):
            for rows, cols in [(256, 16384), (4096, 1024), (1024, 1024)]:
                cases.append(("GatherD %d x %d" % (rows, cols), "BM_GatherD/%d/%d/real_time" % (rows, cols), threads,
                              "gather", functools.partial(gather, rows, cols)))
        for ids, width in [(65536, 64), (8192, 512)]:
            cases.append(("EmbeddingLookup %d x %d" % (ids, width), "BM_EmbeddingLookup/%d/%d/real_time" % (ids, width),
                          threads, "embedding", functools.partial(embedding, ids, width)))
    with torch.no_grad():
        ratio_driver.run(args.binary, cases, torch.set_num_threads, args.peer_first)


if __name__ == "__main__":
    main()
