#!/usr/bin/python3
"""Runs tolvane_image_detection_bench and, in the same invocation, times the
same work with the peer, then prints kernel speed / peer speed:

- CropAndResize "bilinear" against torchvision.ops.roi_align with
  sampling_ratio=1 (one bilinear sample per output), 256 boxes of 0.3 × 0.3
  of a 16-channel 128 × 128 image cropped to 14 × 14, at the same thread
  count (POLLEX_THREADS for the kernel, torch.set_num_threads for torch);
- ResizeBilinearV2 and ResizeNearestNeighborV2 against
  torch.nn.functional.interpolate ('bilinear', 'nearest-exact'),
  512² → 768² float32 with 3 channels, one thread, in MPix/s;
- NonMaxSuppressionV2 against torchvision.ops.nms, 1k and 20k boxes, one
  thread.

  image_detection_bench_ratio.py path/to/tolvane_image_detection_bench [threads]

Use a release build (no sanitizers) for meaningful figures.
"""
import json
import os
import subprocess
import sys
import time

import torch
import torch.nn.functional as F
import torchvision


def best_time(fn, reps=20):
    fn()
    best = float("inf")
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def kernel_times(path, threads):
    env = dict(os.environ, POLLEX_THREADS=str(threads))
    out = subprocess.run([path, "--benchmark_format=json", "--benchmark_min_time=0.3"], check=True,
                         capture_output=True, text=True, env=env).stdout
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {b["name"].replace("/real_time", ""): b["real_time"] * unit[b["time_unit"]] for b in json.loads(out)["benchmarks"]}


def roi_align_time(threads):
    torch.set_num_threads(threads)
    g = torch.Generator().manual_seed(7)
    x = (torch.arange(128 * 128 * 16) % 251 * 0.01).float().reshape(1, 128, 128, 16).permute(0, 3, 1, 2).contiguous()
    yx = torch.rand((256, 2), generator=g) * 0.7
    b = torch.cat([torch.zeros(256, 1), yx[:, 1:2], yx[:, 0:1], yx[:, 1:2] + 0.3, yx[:, 0:1] + 0.3], 1) * 127
    b[:, 0] = 0
    return best_time(lambda: torchvision.ops.roi_align(x, b, output_size=14, spatial_scale=1.0, sampling_ratio=1))


def interpolate_time(mode):
    torch.set_num_threads(1)
    x = (torch.arange(512 * 512 * 3) % 251 * 0.01).float().reshape(1, 3, 512, 512)
    kw = {"align_corners": False} if mode == "bilinear" else {}
    return best_time(lambda: F.interpolate(x, size=(768, 768), mode=mode, **kw))


def nms_time(n):
    torch.set_num_threads(1)
    g = torch.Generator().manual_seed(11)
    yx = torch.rand((n, 2), generator=g) * 1000
    ext = torch.rand((n, 2), generator=g) * 55 + 5
    boxes = torch.cat([yx, yx + ext], 1)
    scores = torch.rand(n, generator=g)
    return best_time(lambda: torchvision.ops.nms(boxes, scores, 0.5))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    threads = int(sys.argv[2]) if len(sys.argv) == 3 else 1
    k = kernel_times(sys.argv[1], threads)
    rows = [
        (f"CropAndResize bilinear ({threads} thr)", k["BM_CropAndResizeBilinear"], roi_align_time(threads),
         "roi_align", None),
        ("ResizeBilinearV2 (1 thr)", k["BM_ResizeBilinearV2"], interpolate_time("bilinear"), "interpolate",
         768 * 768),
        ("ResizeNearestNeighborV2 (1 thr)", k["BM_ResizeNearestNeighborV2"], interpolate_time("nearest-exact"),
         "interpolate", 768 * 768),
        ("NonMaxSuppressionV2 1k (1 thr)", k["BM_NonMaxSuppressionV2/1000"], nms_time(1000), "nms", None),
        ("NonMaxSuppressionV2 20k (1 thr)", k["BM_NonMaxSuppressionV2/20000"], nms_time(20000), "nms", None),
    ]
    for name, t, ref, peer, pixels in rows:
        extra = f"  {pixels / t / 1e6:7.1f} vs {pixels / ref / 1e6:7.1f} MPix/s" if pixels else ""
        print(f"{name:34s} kernel {t * 1e6:10.1f} us  {peer} {ref * 1e6:10.1f} us  "
              f"speed vs {peer} {ref / t:5.2f}x{extra}")


if __name__ == "__main__":
    main()
