#!/usr/bin/python3
"""Judges an output of the picture processor against OpenCV.

Usage: quorlin_opencv_test.py KIND SRC W H OUT OW OH [ARGS...]
SRC and OUT are raw pictures (gray, rgb24 or nv12 by KIND). Prints "ok" or
what differs; the exit status is 0 when the output is as OpenCV has it.
"""
import sys

import cv2
import numpy as np


def gray(path, w, h):
    return np.fromfile(path, np.uint8, w * h).reshape(h, w)


def rgb(path, w, h):
    return np.fromfile(path, np.uint8, w * h * 3).reshape(h, w, 3)


def nv12(path, w, h):
    b = np.fromfile(path, np.uint8, w * h * 3 // 2)
    y = b[:w * h].reshape(h, w)
    uv = b[w * h:].reshape(h // 2, w // 2, 2)
    return y, uv


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def main():
    kind, src, w, h, out, ow, oh = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:5]), sys.argv[5], *map(
        int, sys.argv[6:8])
    args = [int(a) for a in sys.argv[8:]]
    ok, why = True, ""
    if kind in ("nearest", "bilinear", "bilinear2", "crop", "const", "lut", "pyrdown"):
        s = gray(src, w, h)
        if kind == "nearest":
            want = cv2.resize(s, (ow, oh), interpolation=cv2.INTER_NEAREST)
        elif kind == "bilinear":
            want = cv2.resize(s, (ow, oh), interpolation=cv2.INTER_LINEAR)
        elif kind == "bilinear2":
            mid = cv2.resize(s, (args[0], args[1]), interpolation=cv2.INTER_LINEAR)
            want = cv2.resize(mid, (ow, oh), interpolation=cv2.INTER_LINEAR)
        elif kind == "crop":
            l, t = args
            want = s[t:t + oh, l:l + ow]
        elif kind == "const":
            t, b, l, r, v = args
            want = cv2.copyMakeBorder(s, t, b, l, r, cv2.BORDER_CONSTANT, value=v)
        elif kind == "lut":
            want = cv2.LUT(s, np.array([255 - i for i in range(256)], np.uint8))
        else:
            levels, cur, want = args[0], s, []
            for _ in range(1, levels):
                cur = cv2.pyrDown(cur)
                want.append(cur)
            got = np.fromfile(out, np.uint8)
            pos = 0
            for lv in want:
                lh, lw = lv.shape
                stride = (lw + 15) // 16 * 16
                g = got[pos:pos + stride * lh].reshape(lh, stride)[:, :lw]
                if not np.array_equal(g, lv):
                    ok, why = False, "level %dx%d differs in %d" % (lw, lh, int(np.sum(g != lv)))
                pos += stride * lh
            print("ok" if ok else why)
            sys.exit(0 if ok else 1)
        got = gray(out, ow, oh)
        tol = {"bilinear": 1, "bilinear2": 2}.get(kind, 0)
        d = int(np.max(np.abs(got.astype(int) - want.astype(int))))
        ok = d <= tol
        why = "max difference %d" % d
    elif kind == "replicate":
        s = rgb(src, w, h)
        t, b, l, r = args
        want = cv2.copyMakeBorder(s, t, b, l, r, cv2.BORDER_REPLICATE)
        got = rgb(out, ow, oh)
        ok = np.array_equal(got, want)
        why = "%d bytes differ" % int(np.sum(got != want))
    elif kind == "rgb_bilinear":
        s = rgb(src, w, h)
        want = cv2.resize(s, (ow, oh), interpolation=cv2.INTER_LINEAR)
        got = rgb(out, ow, oh)
        d = int(np.max(np.abs(got.astype(int) - want.astype(int))))
        ok, why = d <= 1, "max difference %d" % d
    elif kind == "hist":
        s = gray(src, w, h)
        want = cv2.calcHist([s], [0], None, [256], [0, 256]).ravel().astype(np.uint32)
        got = np.fromfile(out, '<u4', 768)[:256]
        ok, why = np.array_equal(got, want), "bins differ"
    elif kind == "nv12_to_rgb":
        y, uv = nv12(src, w, h)
        u = cv2.resize(uv[:, :, 0], (w, h), interpolation=cv2.INTER_NEAREST)
        v = cv2.resize(uv[:, :, 1], (w, h), interpolation=cv2.INTER_NEAREST)
        want = cv2.cvtColor(np.dstack([y, v, u]), cv2.COLOR_YCrCb2RGB)
        got = rgb(out, ow, oh)
        p = psnr(got, want)
        ok, why = p >= 40, "PSNR %.1f dB" % p
    elif kind == "rgb_to_nv12":
        s = rgb(src, w, h)
        ycc = cv2.cvtColor(s, cv2.COLOR_RGB2YCrCb)
        gy, guv = nv12(out, ow, oh)
        py = psnr(gy, ycc[:, :, 0])
        cb = cv2.resize(ycc[:, :, 2], (ow // 2, oh // 2), interpolation=cv2.INTER_AREA)
        cr = cv2.resize(ycc[:, :, 1], (ow // 2, oh // 2), interpolation=cv2.INTER_AREA)
        pu, pv = psnr(guv[:, :, 0], cb), psnr(guv[:, :, 1], cr)
        ok, why = min(py, pu, pv) >= 40, "PSNR %.1f %.1f %.1f dB" % (py, pu, pv)
    elif kind == "nv12_scale":
        # Chroma is scaled at its own sampling: against the chroma planes
        # resized on their own (args: the least chroma PSNR, 40 dB by
        # default).
        y, uv = nv12(src, w, h)
        gy, guv = nv12(out, ow, oh)
        wy = cv2.resize(y, (ow, oh), interpolation=cv2.INTER_LINEAR)
        wuv = cv2.resize(uv, (ow // 2, oh // 2), interpolation=cv2.INTER_LINEAR)
        d = int(np.max(np.abs(gy.astype(int) - wy.astype(int))))
        p = psnr(guv, wuv)
        least = args[0] if args else 40
        ok, why = d <= 1 and p >= least, "luma max difference %d, chroma PSNR %.1f dB" % (d, p)
        print(why)
    else:
        ok, why = False, "unknown kind " + kind
    print("ok" if ok else why)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
