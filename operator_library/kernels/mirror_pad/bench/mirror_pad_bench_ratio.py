#!/usr/bin/python3
"""Runs tolvane_mirror_pad_bench case by case and, back to back with each
case, the same padding with numpy.pad(mode='reflect') (or autograd of
torch.nn.functional.pad(mode='reflect') for the gradient) on the same data
at one thread; prints peer time / kernel time (medians of at least five
repetitions) with the load average, and the kernel's speed as a fraction of
memcpy of the output bytes.

  mirror_pad_bench_ratio.py path/to/tolvane_mirror_pad_bench [--peer-first]

Use a build without sanitizers for meaningful figures.
"""
import functools
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bench"))
import ratio_driver  # noqa: E402

PAD = 3


def data(dims):
    n = int(np.prod(dims))
    return (np.arange(n) % 1000 * 0.5).astype(np.float32).reshape(dims)


def numpy_pad(dims, padded):
    x = data(dims)
    pads = tuple((PAD, PAD) if k in padded else (0, 0) for k in range(len(dims)))
    return lambda: np.pad(x, pads, mode="reflect")


def torch_grad(n, c):
    x = torch.zeros((1, n, c), dtype=torch.float32, requires_grad=True)
    g = torch.ones((1, n, c + 2 * PAD), dtype=torch.float32)

    def once():
        x.grad = None
        torch.nn.functional.pad(x, (PAD, PAD), mode="reflect").backward(g)

    return once


def main():
    args = ratio_driver.arguments(__doc__)
    binary = args.binary
    memcpy_cases = {
        "dim0": "BM_MemcpyOutputBytes/%d/1024/1" % (4096 + 2 * PAD),
        "last": "BM_MemcpyOutputBytes/4096/%d/1" % (1024 + 2 * PAD),
        "all": "BM_MemcpyOutputBytes/%d/%d/%d" % (64 + 2 * PAD, 64 + 2 * PAD, 256 + 2 * PAD),
    }

    def of_memcpy(key):
        # memcpy of the output bytes, timed right after the case's kernel
        # and peer.
        def text(mine, ref):
            ceiling = ratio_driver.kernel_seconds(binary, memcpy_cases[key], 1)
            return "  %.2f of memcpy (%.1f us)" % (ceiling / mine, ceiling * 1e6)
        return text

    cases = [
        ("MirrorPad [4096, 1024] dim 0", "BM_MirrorPadDim0/4096/1024", 1, "numpy.pad",
         functools.partial(numpy_pad, (4096, 1024), {0}), of_memcpy("dim0")),
        ("MirrorPad [4096, 1024] last dim", "BM_MirrorPadLastDim/4096/1024", 1, "numpy.pad",
         functools.partial(numpy_pad, (4096, 1024), {1}), of_memcpy("last")),
        ("MirrorPad [64, 64, 256] all dims", "BM_MirrorPadAllDims/64/64/256", 1, "numpy.pad",
         functools.partial(numpy_pad, (64, 64, 256), {0, 1, 2}), of_memcpy("all")),
    ]
    for n, c in [(256, 1024), (64, 16384)]:
        cases.append(("MirrorPad [%d, %d] dim 0" % (n, c), "BM_MirrorPadDim0/%d/%d" % (n, c), 1, "numpy.pad",
                      functools.partial(numpy_pad, (n, c), {0})))
        cases.append(("MirrorPad [%d, %d] last dim" % (n, c), "BM_MirrorPadLastDim/%d/%d" % (n, c), 1, "numpy.pad",
                      functools.partial(numpy_pad, (n, c), {1})))
    for n, c in [(256, 1024), (4096, 256), (64, 16384)]:
        cases.append(("MirrorPadGrad [%d, %d] last dim" % (n, c), "BM_MirrorPadGradLastDim/%d/%d" % (n, c), 1,
                      "autograd", functools.partial(torch_grad, n, c)))
    ratio_driver.run(binary, cases, torch.set_num_threads, args.peer_first)


if __name__ == "__main__":
    main()
