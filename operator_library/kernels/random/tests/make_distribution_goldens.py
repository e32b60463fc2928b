#!/usr/bin/python3
"""Writes distribution_goldens.txt: outputs of the shape-filled generators,
transcribed independently from the methods over numpy's MT19937 raw output.

Each line: kernel seed seed2 lower upper count hex-of-little-endian-values.
Elementary single-precision functions (logf, sqrtf, fmaf) are those of the
platform's libm, the same the library calls; the arithmetic is numpy float32.
Run once; the output is committed.
"""
import ctypes
import ctypes.util
import numpy as np

libm = ctypes.CDLL(ctypes.util.find_library("m"))
for name in ("logf", "sqrtf"):
    getattr(libm, name).restype = ctypes.c_float
    getattr(libm, name).argtypes = [ctypes.c_float]
libm.fmaf.restype = ctypes.c_float
libm.fmaf.argtypes = [ctypes.c_float] * 3

F = np.float32


def logf(x):
    return F(libm.logf(float(x)))


def sqrtf(x):
    return F(libm.sqrtf(float(x)))


def fmaf(a, b, c):
    return F(libm.fmaf(float(a), float(b), float(c)))


class Engine:
    """std::mt19937 seeded with a 32-bit value (numpy's legacy seeding is the
    same init_genrand)."""

    def __init__(self, seed):
        self.bg = np.random.RandomState(seed % 2**32)._bit_generator

    def __call__(self):
        return int(self.bg.random_raw())


def canonical_float(eng):
    r = F(eng()) + F(0.0)
    r = F(r * F(2.0**-32))
    if r >= F(1.0):
        r = np.nextafter(F(1.0), F(0.0))
    return r


def polar_first(eng):
    while True:
        u1 = canonical_float(eng)
        u2 = canonical_float(eng)
        x = fmaf(2, u1, -1)
        y = fmaf(2, u2, -1)
        r2 = fmaf(x, x, F(y * y))
        if r2 > 1 or r2 == 0:
            continue
        m = sqrtf(F(F(logf(r2) * F(-2.0)) / r2))
        return F(y * m)


def laplace(eng):
    u1 = canonical_float(eng)
    e = logf(F(F(1.0) - u1))
    u2 = canonical_float(eng)
    return e if u2 < F(0.5) else F(-e)


def bounded(eng, a, b):
    k = (b - a) + 1
    scale = (2**32 - 1) // k
    limit = k * scale
    while True:
        g = eng()
        if g < limit:
            return a + g // scale


def get_seed(seed, seed2):
    if seed2 != 0:
        return seed2 % 2**64
    return seed % 2**64


CASES = [
    ("StandardNormal", 7, 0, 0, 0, 300),
    ("StandardNormal", 0, 12345, 0, 0, 64),
    ("StandardNormal", 2**32 + 1, 0, 0, 0, 17),
    ("StandardLaplace", 42, 0, 0, 0, 300),
    ("StandardLaplace", 3, -1, 0, 0, 40),
    ("UniformReal", 1, 0, 0, 0, 500),
    ("UniformReal", 0, 987654321, 0, 0, 33),
    ("UniformInt", 5, 0, -5, -2, 200),
    ("UniformInt", 11, 0, 0, 1000, 300),
    ("UniformInt", 0, 77, -2**31, 2**31 - 1, 100),
    ("UniformInt", 9, 0, 3, 4, 10),
]


def main():
    lines = []
    for kernel, seed, seed2, lo, hi, count in CASES:
        eng = Engine(get_seed(seed, seed2))
        if kernel == "StandardNormal":
            vals = np.array([polar_first(eng) for _ in range(count)], dtype="<f4")
        elif kernel == "StandardLaplace":
            vals = np.array([laplace(eng) for _ in range(count)], dtype="<f4")
        elif kernel == "UniformReal":
            vals = np.array([canonical_float(eng) for _ in range(count)], dtype="<f4")
        else:
            vals = np.array([bounded(eng, lo, hi - 1) for _ in range(count)], dtype="<i4")
        lines.append(f"{kernel} {seed} {seed2} {lo} {hi} {count} {vals.tobytes().hex()}")
    with open("distribution_goldens.txt", "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
