#!/usr/bin/python3
"""Runs tolvane_registered_bench and prints the hash-map kernels' keys per
second as a ratio of the std::unordered_map loops of the same program, and
Dropout2D's elements per second beside torch.nn.functional.dropout2d on the
same shape, timed here on one thread.

usage: compare_torch.py <path to tolvane_registered_bench>
"""
import json
import subprocess
import sys
import timeit

import torch


def main():
    out = subprocess.run([sys.argv[1], "--benchmark_format=json"], capture_output=True, check=True,
                         text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        name, arg = b["name"].split("/")[:2]
        rates[(name, int(arg))] = b["items_per_second"]
    for kernel, ref in (("BM_SearchCacheIdx", "BM_UnorderedMapFind"),
                        ("BM_CacheSwapHashmap", "BM_UnorderedMapInsertErase")):
        for (name, arg), rate in sorted(rates.items()):
            if name == kernel:
                print(f"{name}/{arg} rows: {rate:.3e} keys/s, {rate / rates[(ref, arg)]:.2f}x {ref}")
    torch.set_num_threads(1)
    for (name, channels), rate in sorted(rates.items()):
        if name != "BM_Dropout2D":
            continue
        x = torch.full((8, channels, 32, 32), 1.5)
        reps = 20
        secs = timeit.timeit(lambda: torch.nn.functional.dropout2d(x, p=0.5, training=True), number=reps) / reps
        torch_rate = x.numel() / secs
        print(f"{name}/{channels} channels: {rate:.3e} elements/s, {rate / torch_rate:.2f}x torch dropout2d")


if __name__ == "__main__":
    main()
