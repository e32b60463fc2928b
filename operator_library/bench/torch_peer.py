#!/usr/bin/python3
"""Seconds per call of PyTorch's counterpart of one benchmark case.

    torch_peer.py <case> <threads>

prints one number. The cases and their sizes match the benchmark programs
that call this script (tolvane_testing::PeerSeconds)."""
import sys

import torch

import ratio_driver


def seconds(fn, min_time=0.5):
    fn()
    return ratio_driver.mean_seconds(fn, min_time)


def case(name):
    if name.startswith("cast_f32_f16/"):
        n = int(name.split("/")[1])
        x = torch.ones(n, dtype=torch.float32)
        return lambda: x.to(torch.float16)
    if name.startswith("cast_i32_f32/"):
        n = int(name.split("/")[1])
        x = torch.ones(n, dtype=torch.int32)
        return lambda: x.to(torch.float32)
    if name.startswith("topk/"):
        _, rows, cols, k = name.split("/")
        g = torch.Generator().manual_seed(7)
        x = torch.rand(int(rows), int(cols), generator=g)
        return lambda: torch.topk(x, int(k), dim=1, sorted=True)
    raise SystemExit("unknown case " + name)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    torch.set_num_threads(int(sys.argv[2]))
    with torch.no_grad():
        print("%.9g" % seconds(case(sys.argv[1])))


if __name__ == "__main__":
    main()
