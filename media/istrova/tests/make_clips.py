#!/usr/bin/python3
"""Makes a test clip and splits it into access units.

make_clips.py CODEC FRAMES OUT [SIZE]: encodes FRAMES frames (of SIZE, default 320x240) of ffmpeg's testsrc2
pattern with CODEC (h264 or h265: access unit delimiters, B-frames, 4
reference frames; h264_baseline, h264_main, h264_high, h264_mbaff: H.264
profiles and tools, below; h265_pq, h265_hlg, h265_10: 10-bit H.265 with and
without a BT.2020 colour description; h265_pq8: 8-bit H.265 with the PQ
colour description) as an Annex B stream and writes OUT: for each access
unit a little-endian u32 length followed by the unit's bytes. A unit
begins at an access unit delimiter and runs to the next one.
"""
import struct
import subprocess
import sys


# H.264 clips of other profiles and tools (the codec names of this script,
# all split as "h264"): baseline (CAVLC, no B-frames); main (CABAC, 3
# B-frames); high with 5 references, weighted P and a B-pyramid; MBAFF
# interlaced coding (top field first).
H264_PROFILES = {
    "h264_baseline": ["-profile:v", "baseline", "-refs", "2", "-x264-params", "aud=1"],
    "h264_main": ["-profile:v", "main", "-bf", "3", "-refs", "3", "-x264-params", "aud=1:cabac=1"],
    "h264_high": ["-profile:v", "high", "-bf", "3", "-refs", "5", "-x264-params",
                  "aud=1:weightp=2:b-pyramid=normal"],
    "h264_mbaff": ["-flags", "+ildct+ilme", "-bf", "2", "-refs", "4", "-x264-params", "aud=1:interlaced=1:tff=1"],
}
# 10-bit H.265 clips with a colour description (the codec names of this
# script, all split as "h265").
TEN_BIT = {
    "h265_pq": "colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc",
    "h265_hlg": "colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc",
    "h265_10": "",
}
# 8-bit clips with a colour description.
EIGHT_BIT = {
    "h265_pq8": "colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc",
}


def encode(codec, frames, size):
    common = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
              "testsrc2=size=%s:rate=30" % size, "-frames:v", str(frames)]
    if codec == "h264":
        enc = ["-c:v", "libx264", "-bf", "2", "-refs", "4", "-x264-params", "aud=1", "-f", "h264", "-"]
    elif codec in H264_PROFILES:
        enc = ["-c:v", "libx264"] + H264_PROFILES[codec] + ["-f", "h264", "-"]
    elif codec == "h265":
        enc = ["-c:v", "libx265", "-x265-params", "aud=1:bframes=3:ref=4:log-level=error", "-f", "hevc", "-"]
    elif codec in TEN_BIT or codec in EIGHT_BIT:
        pix, params = ("yuv420p10le", TEN_BIT[codec]) if codec in TEN_BIT else ("yuv420p", EIGHT_BIT[codec])
        enc = ["-pix_fmt", pix, "-c:v", "libx265", "-x265-params",
               "aud=1:bframes=3:ref=4:log-level=error:" + params, "-f", "hevc", "-"]
    else:
        raise SystemExit("unknown codec " + codec)
    return subprocess.run(common + enc, check=True, stdout=subprocess.PIPE).stdout


def nal_starts(data):
    """Offsets of the start codes (00 00 01, or 00 00 00 01) and the NAL header byte."""
    out = []
    i = 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            return out
        start = j - 1 if j > 0 and data[j - 1] == 0 else j
        out.append((start, j + 3))
        i = j + 3


def split(codec, data):
    units = []
    cur = None
    for start, hdr in nal_starts(data):
        if hdr >= len(data):
            break
        b = data[hdr]
        aud = (b & 0x1F) == 9 if codec.startswith("h264") else ((b >> 1) & 0x3F) == 35
        if aud:
            if cur is not None:
                units.append(data[cur:start])
            cur = start
    if cur is not None:
        units.append(data[cur:])
    return units


def main():
    codec, frames, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    size = sys.argv[4] if len(sys.argv) > 4 else "320x240"
    units = split(codec, encode(codec, frames, size))
    with open(out, "wb") as f:
        for u in units:
            f.write(struct.pack("<I", len(u)))
            f.write(u)
    print(len(units))


if __name__ == "__main__":
    main()
