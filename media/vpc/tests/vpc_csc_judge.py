#!/usr/bin/python3
"""Judges an NV12 -> packed RGB colour conversion of the picture processor.

Usage: vpc_csc_judge.py MODE W H NV12_FILE RGB_FILE [COEF_FILE]

RGB_FILE holds H rows of W * 3 bytes (R, G, B). Built-in modes are judged
against outside converters and print the PSNR in dB: modes 0 and 1 (BT.601
full and limited range) against OpenCV, modes 2 to 5 (BT.709, BT.2020, full
and limited range) against ffmpeg's scaler with in_color_matrix and
in_range (given the same picture with its chroma repeated over each 2 x 2
block, as the core repeats it, so the matrices are what is compared). Mode 100 (a user set, COEF_FILE: 12 little-endian int64, the
3 x 3 matrix row by row over (Y, U, V) then three offsets, all times 2^24)
is evaluated here with chroma repeated over its 2 x 2 block and
out = clamp((M x in + off + 2^23) >> 24); it prints the number of bytes
that differ.
"""
import subprocess
import sys

import numpy as np


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def main():
    mode, w, h = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    nv12 = np.fromfile(sys.argv[4], np.uint8)
    got = np.fromfile(sys.argv[5], np.uint8).reshape(h, w, 3)
    y = nv12[:w * h].reshape(h, w)
    uv = nv12[w * h:w * h * 3 // 2].reshape(h // 2, w // 2, 2)
    if mode == 100:
        c = np.fromfile(sys.argv[6], '<i8')
        u = uv[:, :, 0].repeat(2, 0).repeat(2, 1).astype(np.int64)
        v = uv[:, :, 1].repeat(2, 0).repeat(2, 1).astype(np.int64)
        yy = y.astype(np.int64)
        want = np.stack([np.clip((c[3 * k] * yy + c[3 * k + 1] * u + c[3 * k + 2] * v + c[9 + k] + (1 << 23)) >> 24,
                                 0, 255) for k in range(3)], axis=2).astype(np.uint8)
        print(int(np.count_nonzero(want != got)))
        return
    if mode in (0, 1):
        import cv2
        if mode == 1:
            want = cv2.cvtColor(nv12.reshape(h * 3 // 2, w), cv2.COLOR_YUV2RGB_NV12)
        else:
            cr = uv[:, :, 1].repeat(2, 0).repeat(2, 1)
            cb = uv[:, :, 0].repeat(2, 0).repeat(2, 1)
            want = cv2.cvtColor(np.dstack([y, cr, cb]), cv2.COLOR_YCrCb2RGB)
    else:
        matrix = {2: "bt709", 3: "bt709", 4: "bt2020", 5: "bt2020"}[mode]
        rng = "pc" if mode in (2, 4) else "tv"
        # The core repeats each chroma sample over its block; ffmpeg gets
        # the same 4:4:4 picture, so only the colour matrices are compared.
        u = uv[:, :, 0].repeat(2, 0).repeat(2, 1)
        v = uv[:, :, 1].repeat(2, 0).repeat(2, 1)
        yuv444 = np.concatenate([y.ravel(), u.ravel(), v.ravel()]).tobytes()
        r = subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv444p", "-s", "%dx%d" % (w, h),
                            "-i", "-", "-vf",
                            "scale=in_color_matrix=%s:in_range=%s:flags=accurate_rnd+full_chroma_int+bitexact" %
                            (matrix, rng), "-pix_fmt", "rgb24", "-f", "rawvideo", "-"], input=yuv444, capture_output=True,
                           check=True)
        want = np.frombuffer(r.stdout, np.uint8).reshape(h, w, 3)
    print("%.2f" % psnr(want, got))


if __name__ == "__main__":
    main()
