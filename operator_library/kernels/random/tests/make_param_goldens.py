#!/usr/bin/python3
"""Writes param_goldens.txt: Gamma and Poisson outputs transcribed from the
methods over numpy's MT19937 raw output, elementary functions from the
platform's libm (the ones the library calls).

Each line: kernel seed count param-values(comma) hex-of-output.
The requested shape is [count]; every parameter tensor is [count] too.
Run once; the output is committed.
"""
import ctypes
import ctypes.util
import os

import numpy as np

libm = ctypes.CDLL(ctypes.util.find_library("m"))
F = np.float32
for name, t, n in [("logf", ctypes.c_float, 1), ("sqrtf", ctypes.c_float, 1), ("powf", ctypes.c_float, 2),
                   ("fmaf", ctypes.c_float, 3), ("log", ctypes.c_double, 1), ("exp", ctypes.c_double, 1),
                   ("sqrt", ctypes.c_double, 1), ("lgamma", ctypes.c_double, 1), ("fma", ctypes.c_double, 3),
                   ("round", ctypes.c_double, 1)]:
    fn = getattr(libm, name)
    fn.restype = t
    fn.argtypes = [t] * n


class Engine:
    def __init__(self, seed):
        self.bg = np.random.RandomState(seed % 2**32)._bit_generator

    def __call__(self):
        return int(self.bg.random_raw())


def cfloat(e):
    r = F(F(e()) + F(0.0)) * F(2.0**-32)
    return np.nextafter(F(1), F(0)) if r >= 1 else F(r)


def cdouble(e):
    g1 = e()
    g2 = e()
    r = (float(g1) + float(g2) * 2.0**32) * 2.0**-64
    return np.nextafter(1.0, 0.0) if r >= 1 else r


class Normal:
    def __init__(self, single):
        self.single = single
        self.saved = None

    def __call__(self, e):
        if self.saved is not None:
            v, self.saved = self.saved, None
            return v
        while True:
            if self.single:
                x = F(libm.fmaf(2, float(cfloat(e)), -1))
                y = F(libm.fmaf(2, float(cfloat(e)), -1))
                r2 = F(libm.fmaf(float(x), float(x), float(F(y * y))))
            else:
                x = libm.fma(2, cdouble(e), -1)
                y = libm.fma(2, cdouble(e), -1)
                r2 = libm.fma(x, x, y * y)
            if r2 > 1 or r2 == 0:
                continue
            if self.single:
                m = F(libm.sqrtf(float(F(F(F(libm.logf(float(r2))) * F(-2)) / r2))))
                self.saved = F(x * m)
                return F(y * m)
            m = libm.sqrt((libm.log(r2) * -2.0) / r2)
            self.saved = x * m
            return y * m


def gamma(e, alpha, beta):
    alpha, beta = F(alpha), F(beta)
    a = F(alpha + F(1)) if alpha < 1 else alpha
    a1 = F(a - F(0.33333334))
    a2 = F(F(1) / F(libm.sqrtf(float(F(F(a - F(0.33333334)) * F(9))))))
    normal = Normal(True)
    while True:
        while True:
            n = normal(e)
            v = F(libm.fmaf(float(a2), float(n), 1.0))
            if not v <= 0:
                break
        v = F(F(v * v) * v)
        u = cfloat(e)
        nd = float(n)
        q = ((nd * 0.331) * nd) * nd
        if float(u) <= libm.fma(-nd, q, 1.0):
            break
        s = ((1.0 - float(v)) + float(F(libm.logf(float(v))))) * float(a1)
        rhs = libm.fma(nd, nd * 0.5, s)
        if not float(F(libm.logf(float(u)))) > rhs:
            break
    if alpha == a:
        return F(F(a1 * v) * beta)
    while True:
        u2 = cfloat(e)
        if u2 != 0:
            break
    return F(F(F(a1 * F(libm.powf(float(u2), float(F(F(1) / alpha))))) * v) * beta)


def poisson(e, mean):
    mu = float(F(mean))
    if not mu >= 12:
        limit = libm.exp(-mu)
        p, k = 1.0, 0
        while True:
            p = p * cdouble(e)
            k += 1
            if not p > limit:
                break
        return k - 1
    qp = 0.7853981633974483
    m = float(np.floor(mu))
    lam = libm.log(mu)
    lfm = libm.lgamma(m + 1.0)
    sm = libm.sqrt(m)
    dx = libm.sqrt(2.0 * m * libm.log((32.0 * m) / qp))
    mn = min(m, dx)
    d = libm.round(mn) if mn > 6 else 6.0
    cx = 2.0 * m + d
    scx = libm.sqrt(cx * 0.5)
    ic = 1.0 / cx
    c2b = libm.sqrt(cx * qp) * libm.exp(ic)
    cb = ((cx + cx) * libm.exp((-(d * ic)) * (1.0 + d / 2.0))) / d
    c1 = sm * 1.2533141373155003
    c2 = c2b + c1
    c3 = c2 + 1.0
    c4 = c3 + 1.0
    c5 = c4 + 1.0129030479320018
    c = cb + c5
    t = 2.0 * (2.0 * m + d)
    normal = Normal(False)
    while True:
        u = c * cdouble(e)
        g = libm.log(1.0 - cdouble(e))
        if u <= c1:
            n = normal(e)
            y = libm.fma(-abs(n), sm, -1.0)
            x = float(np.floor(y))
            if x < -m:
                continue
            w = -(n * n) * 0.5
        elif u <= c2:
            n = abs(normal(e))
            y = libm.fma(scx, n, 1.0)
            x = float(np.ceil(y))
            if x > d:
                continue
            w = ((2.0 - y) * y) * ic
        elif u <= c3:
            x, w = -1.0, 0.0
        elif u <= c4:
            x, w = 0.0, 0.0
        elif u <= c5:
            x, w = 1.0, 0.0
        else:
            y = (-(libm.log(1.0 - cdouble(e)) * t)) / d + d
            x = float(np.ceil(y))
            w = -(d * ic) * libm.fma(y, 0.5, 1.0)
        if libm.fma(-lam, x, w + g) > lfm - libm.lgamma(x + m + 1.0) or x + m >= 2147483647.5:
            continue
        return int(x + m + 0.4999999999999999)


CASES = [
    ("Gamma", 7, [(0.5, 1.0), (1.0, 2.0), (2.5, 0.5), (0.1, 1.0), (9.0, 3.0), (1.5, 1.0)] * 20),
    ("Gamma", 12345, [(3.0, 1.0)] * 50 + [(0.7, 2.0)] * 50),
    ("Poisson", 9, [0.5, 3.0, 11.99, 12.0, 40.0, 1000.0, -1.0, 0.0] * 15),
    ("Poisson", 31337, [12.5] * 40 + [250000.0] * 40 + [5.5] * 40),
]


def main():
    lines = []
    for kernel, seed, params in CASES:
        e = Engine(seed)
        if kernel == "Gamma":
            vals = np.array([gamma(e, a, b) for a, b in params], dtype="<f4")
            text = ",".join(f"{a!r}:{b!r}" for a, b in params)
        else:
            vals = np.array([poisson(e, mu) for mu in params], dtype="<i4")
            text = ",".join(repr(mu) for mu in params)
        lines.append(f"{kernel} {seed} {len(params)} {text} {vals.tobytes().hex()}")
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "param_goldens.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
