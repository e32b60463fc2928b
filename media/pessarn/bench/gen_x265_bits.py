#!/usr/bin/python3
"""Builds the closed-loop table of the rate-control bench: the size of every
frame of three 352 x 288, 30 fps, 240-frame clips (lavfi testsrc2,
mandelbrot and the still smptebars) encoded by libx265 through ffmpeg at
each constant QP 0 to 51 (GOP 30, P frames only), and libx265's own
average-rate and constrained-rate results at 200, 400 and 800 kbit/s on
the same clips. Writes the table to the path given (default
x265_bits.txt beside this script)."""
import os
import subprocess
import sys

CLIPS = ["testsrc2", "mandelbrot", "smptebars"]
FRAMES = 240
BASE = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi"]
X265 = "keyint=30:min-keyint=30:bframes=0:scenecut=0:log-level=0"


def encode(clip, extra_args, params, out):
    src = "%s=size=352x288:rate=30" % clip
    cmd = BASE + ["-i", src, "-frames:v", str(FRAMES), "-c:v", "libx265", "-preset", "ultrafast"] + extra_args + \
        ["-x265-params", params, "-f", "hevc", "-y", out]
    subprocess.run(cmd, check=True)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=size", "-of", "csv=p=0", out],
                           check=True, capture_output=True, text=True).stdout.split()
    return [int(x) for x in probe]


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "x265_bits.txt")
    tmp = "/tmp/rc_x265_%d.hevc" % os.getpid()
    lines = ["# clip qp bytes of frames 0..239 (libx265 ultrafast, constant QP, GOP 30, no B frames)"]
    for clip in CLIPS:
        for qp in range(52):
            sizes = encode(clip, [], "qp=%d:%s" % (qp, X265), tmp)
            lines.append("%s %d %s" % (clip, qp, " ".join(str(s) for s in sizes)))
    lines.append("# clip mode target-kbps achieved-kbps (libx265's own rate control)")
    for clip in CLIPS:
        for kbps in (200, 400, 800):
            for mode, args in (("abr", ["-b:v", "%dk" % kbps]),
                               ("cbr", ["-b:v", "%dk" % kbps, "-maxrate", "%dk" % kbps, "-bufsize", "%dk" % kbps])):
                params = X265 + ":bitrate=%d" % kbps
                if mode == "cbr":
                    params += ":vbv-maxrate=%d:vbv-bufsize=%d" % (kbps, kbps)
                sizes = encode(clip, args, params, tmp)
                achieved = sum(sizes) * 8 * 30 // (len(sizes) * 1024)
                lines.append("rate %s %s %d %d" % (clip, mode, kbps, achieved))
    os.unlink(tmp)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


main()
