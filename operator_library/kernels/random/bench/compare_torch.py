#!/usr/bin/python3
"""Runs tolvane_random_bench and times torch.rand, torch.randn and
torch.bernoulli of the same sizes on one CPU thread, then prints each
kernel's samples per second as a ratio to the raw engine loop and to torch.

usage: compare_torch.py <path to tolvane_random_bench>
"""
import json
import subprocess
import sys
import timeit

import torch


def main():
    out = subprocess.run([sys.argv[1], "--benchmark_format=json"], capture_output=True, check=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        name, size = b["name"].split("/")[:2]
        rates[(name, int(size))] = b["items_per_second"]
    torch.set_num_threads(1)
    torch_of = {
        "BM_StandardNormal": lambda n: torch.randn(n),
        "BM_UniformReal": lambda n: torch.rand(n),
        "BM_DropoutGenMask": lambda n, p=torch.full((1,), 0.5): torch.bernoulli(p.expand(n)),
        "BM_DropoutGenMaskV3": lambda n, p=torch.full((1,), 0.5): torch.bernoulli(p.expand(n)),
    }
    for (name, size), rate in sorted(rates.items()):
        if name == "BM_RawEngine":
            continue
        fn = torch_of[name]
        reps = 20
        secs = timeit.timeit(lambda: fn(size), number=reps) / reps
        torch_rate = size / secs
        raw = rates.get(("BM_RawEngine", size), float("nan"))
        print(f"{name}/{size}: {rate:.3e}/s  vs raw engine {rate / raw:.2f}x  vs torch {rate / torch_rate:.2f}x")


if __name__ == "__main__":
    main()
