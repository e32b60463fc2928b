#!/usr/bin/python3
"""Runs tolvane_image_detection_bench case by case and, back to back with
each case, the same work with the peer; prints peer time / kernel time
(medians of at least five repetitions) with the load average:

- CropAndResize "bilinear" against torchvision.ops.roi_align with
  sampling_ratio=1 (one bilinear sample per output), 256 boxes of 0.3 × 0.3
  of a 16-channel 128 × 128 image cropped to 14 × 14, at 1 and 8 threads;
- ResizeNearestNeighborV2 and ResizeBilinearV2 (half-pixel centres) against
  torch.nn.functional.interpolate ('nearest-exact', 'bilinear'), a 512²
  float32 image of 3 channels to 1024² (NCHW for torch, NHWC for the
  kernel), at 1 and 8 threads;
- NonMaxSuppressionV2 against torchvision.ops.nms, 1k and 20k boxes, one
  thread.

  image_detection_bench_ratio.py path/to/tolvane_image_detection_bench [--peer-first]

Use a release build (no sanitizers) for meaningful figures.
"""
import functools
import os
import sys

import torch
import torch.nn.functional as F
import torchvision

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bench"))
import ratio_driver  # noqa: E402


def roi_align():
    g = torch.Generator().manual_seed(7)
    x = (torch.arange(128 * 128 * 16) % 251 * 0.01).float().reshape(1, 128, 128, 16).permute(0, 3, 1, 2).contiguous()
    yx = torch.rand((256, 2), generator=g) * 0.7
    b = torch.cat([torch.zeros(256, 1), yx[:, 1:2], yx[:, 0:1], yx[:, 1:2] + 0.3, yx[:, 0:1] + 0.3], 1) * 127
    b[:, 0] = 0
    return lambda: torchvision.ops.roi_align(x, b, output_size=14, spatial_scale=1.0, sampling_ratio=1)


def interpolate(mode):
    # The kernel's image: element i of the NHWC buffer is (i % 251) * 0.01.
    x = (torch.arange(512 * 512 * 3) % 251 * 0.01).float().reshape(1, 512, 512, 3).permute(0, 3, 1, 2).contiguous()
    kw = {"align_corners": False} if mode == "bilinear" else {}
    return lambda: F.interpolate(x, size=(1024, 1024), mode=mode, **kw)


def nms(n):
    g = torch.Generator().manual_seed(11)
    yx = torch.rand((n, 2), generator=g) * 1000
    ext = torch.rand((n, 2), generator=g) * 55 + 5
    boxes = torch.cat([yx, yx + ext], 1)
    scores = torch.rand(n, generator=g)
    return lambda: torchvision.ops.nms(boxes, scores, 0.5)


def mpix(pixels):
    return lambda mine, ref: "  %.0f vs %.0f MPix/s" % (pixels / mine / 1e6, pixels / ref / 1e6)


def main():
    args = ratio_driver.arguments(__doc__)
    cases = []
    for threads in (1, 8):
        cases.append(("CropAndResize bilinear", "BM_CropAndResizeBilinear/real_time", threads, "roi_align",
                      roi_align))
    for threads in (1, 8):
        cases.append(("ResizeNearestNeighborV2 512^2x3 -> 1024^2", "BM_ResizeNearestNeighborV2/real_time", threads,
                      "interpolate", functools.partial(interpolate, "nearest-exact"), mpix(1024 * 1024)))
        cases.append(("ResizeBilinearV2 512^2x3 -> 1024^2", "BM_ResizeBilinearV2/real_time", threads,
                      "interpolate", functools.partial(interpolate, "bilinear"), mpix(1024 * 1024)))
    for n in (1000, 20000):
        cases.append(("NonMaxSuppressionV2 %dk boxes" % (n // 1000), "BM_NonMaxSuppressionV2/%d" % n, 1, "nms",
                      functools.partial(nms, n)))
    with torch.no_grad():
        ratio_driver.run(args.binary, cases, torch.set_num_threads, args.peer_first)


if __name__ == "__main__":
    main()
