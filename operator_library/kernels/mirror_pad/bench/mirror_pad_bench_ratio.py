#!/usr/bin/python3
"""Runs tolvane_mirror_pad_bench and, in the same invocation, times the same
shapes with numpy.pad(mode='reflect') and with autograd of
torch.nn.functional.pad(mode='reflect') at one thread, then prints
kernel throughput / reference throughput per shape.

  mirror_pad_bench_ratio.py path/to/tolvane_mirror_pad_bench

Use a build without sanitizers for meaningful figures.
"""
import json
import subprocess
import sys
import time

import numpy as np
import torch

PAD = 3
SHAPES = [(256, 1024), (4096, 256), (64, 16384)]


def best_time(fn, reps=30):
    fn()
    best = float("inf")
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def numpy_pad(n, c, axis):
    x = (np.arange(n * c) % 1000 * 0.5).astype(np.float32).reshape(n, c)
    pads = ((PAD, PAD), (0, 0)) if axis == 0 else ((0, 0), (PAD, PAD))
    return best_time(lambda: np.pad(x, pads, mode="reflect"))


def torch_grad(n, c):
    x = torch.zeros((1, n, c), dtype=torch.float32, requires_grad=True)
    g = torch.ones((1, n, c + 2 * PAD), dtype=torch.float32)

    def once():
        x.grad = None
        torch.nn.functional.pad(x, (PAD, PAD), mode="reflect").backward(g)

    return best_time(once)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    torch.set_num_threads(1)
    out = subprocess.run([sys.argv[1], "--benchmark_format=json", "--benchmark_min_time=0.2"],
                         check=True, capture_output=True, text=True).stdout
    kernel = {b["name"]: b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
              for b in json.loads(out)["benchmarks"]}
    for n, c in SHAPES:
        shape = f"{n}/{c}"
        ceiling = kernel[f"BM_MemcpyOutputBytes/{shape}"]
        for name, ref, what in ((f"BM_MirrorPadDim0/{shape}", numpy_pad(n, c, 0), "numpy.pad"),
                                (f"BM_MirrorPadLastDim/{shape}", numpy_pad(n, c, 1), "numpy.pad"),
                                (f"BM_MirrorPadGradLastDim/{shape}", torch_grad(n, c), "torch autograd")):
            t = kernel[name]
            print(f"{name:34s} kernel {t * 1e6:9.1f} us  {what} {ref * 1e6:9.1f} us  "
                  f"speed vs {what} {ref / t:5.2f}x  vs memcpy {ceiling / t:5.2f}")


if __name__ == "__main__":
    main()
