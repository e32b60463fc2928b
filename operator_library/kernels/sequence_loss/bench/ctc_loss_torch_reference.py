#!/usr/bin/python3
"""Times torch.nn.functional.ctc_loss forward and backward on the batch of
ctc_loss_bench.cc (same fill, blank = last class, float32, reduction='none',
gradient with respect to the raw scores through log_softmax).

  ctc_loss_torch_reference.py [threads] [bench.json]

threads: torch's intra-op threads, to match the sharder's pool
(POLLEX_THREADS workers plus the calling thread). With the JSON output of the benchmark program
(--benchmark_format=json), prints kernel time / torch time per shape.
"""
import json
import sys
import time

import numpy as np
import torch

SHAPES = [(50, 16, 20, 10), (200, 32, 40, 40)]


def batch(T, B, C, L):
    scores = (np.sin(0.37 * np.arange(T * B * C)) * 3.0).astype(np.float32).reshape(T, B, C)
    targets = np.array([[(e * 7 + i * 3) % (C - 1) for i in range(L)] for e in range(B)], dtype=np.int64)
    return scores, targets


def time_torch(T, B, C, L, reps=20):
    scores, targets = batch(T, B, C, L)
    x = torch.tensor(scores, requires_grad=True)
    tg = torch.tensor(targets)
    il = torch.full((B,), T, dtype=torch.long)
    tl = torch.full((B,), L, dtype=torch.long)

    def once():
        x.grad = None
        loss = torch.nn.functional.ctc_loss(torch.log_softmax(x, 2), tg, il, tl, blank=C - 1, reduction='none')
        loss.sum().backward()

    once()
    start = time.perf_counter()
    for _ in range(reps):
        once()
    return (time.perf_counter() - start) / reps * 1e3


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    torch.set_num_threads(threads)
    kernel = {}
    if len(sys.argv) > 2:
        with open(sys.argv[2]) as f:
            for b in json.load(f)["benchmarks"]:
                kernel[b["name"]] = b["real_time"]
    for shape in SHAPES:
        ms = time_torch(*shape)
        name = "BM_CtcLossForwardBackward/" + "/".join(str(v) for v in shape)
        line = "%s torch %.3f ms" % (name, ms)
        if name in kernel:
            line += " kernel %.3f ms ratio %.2f" % (kernel[name], kernel[name] / ms)
        print(line)


if __name__ == "__main__":
    main()
