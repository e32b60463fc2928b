#!/usr/bin/python3
"""Builds the JPEG test corpus of the decoder and a reference of each file's
headers.

  jpegd_corpus.py OUTDIR

Writes the pictures into OUTDIR and prints, for every file, lines of words
(see `emit`): its name, whether the parsers are to accept it, and the reference: frame
header, quantisation tables, Huffman tables with their canonical first codes
per length, restart interval, the scan header and the offset of the first
entropy-coded byte. The frame header of every file that djpeg reads is also
checked against djpeg's own trace, so the reference is not only this
script's reading of the file.
"""
import os
import re
import struct
import subprocess
import sys


def run(argv, data=None):
    return subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)


def source(outdir, w, h):
    path = os.path.join(outdir, "src_%dx%d.ppm" % (w, h))
    if not os.path.exists(path):
        # testsrc2 draws even sizes only: an odd picture is cut from a larger one.
        r = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=%dx%d:rate=1,format=rgb24,crop=%d:%d:0:0" % (w + w % 2, h + h % 2, w, h),
                 "-frames:v", "1", path])
        if r.returncode:
            raise SystemExit("ffmpeg: " + r.stderr.decode())
    return path


def cjpeg(outdir, name, w, h, args):
    out = os.path.join(outdir, name)
    r = run(["cjpeg"] + args + ["-outfile", out, source(outdir, w, h)])
    if r.returncode:
        raise SystemExit("cjpeg %s: %s" % (args, r.stderr.decode()))
    return out


def canonical(counts):
    code, first = 0, []
    for c in counts:
        first.append(code)
        code = (code + c) << 1
    return first


def parse(data):
    """Reference reading of a baseline file, segment by segment."""
    ref = {"dqt": {}, "dc": [], "ac": [], "dri": 0}
    i = 2
    assert data[:2] == b"\xff\xd8"
    while i < len(data):
        assert data[i] == 0xFF, "marker expected at %d" % i
        while data[i + 1] == 0xFF:
            i += 1
        m = data[i + 1]
        i += 2
        if m in (0xD8, 0x01) or 0xD0 <= m <= 0xD7:
            continue
        (length,) = struct.unpack(">H", data[i:i + 2])
        seg = data[i + 2:i + length]
        if m == 0xC0 or m == 0xC2:
            p, y, x, nf = seg[0], struct.unpack(">H", seg[1:3])[0], struct.unpack(">H", seg[3:5])[0], seg[5]
            comps = [{"id": seg[6 + 3 * k], "hv": seg[7 + 3 * k], "tq": seg[8 + 3 * k]} for k in range(nf)]
            ref["sof"] = {"type": m, "precision": p, "width": x, "height": y, "nf": nf, "comps": comps}
        elif m == 0xDB:
            k = 0
            while k + 65 <= len(seg):
                ref["dqt"][str(seg[k] & 15)] = list(seg[k + 1:k + 65])
                k += 65
        elif m == 0xC4:
            k = 0
            while k < len(seg):
                tc = seg[k]
                counts = list(seg[k + 1:k + 17])
                n = sum(counts)
                syms = list(seg[k + 17:k + 17 + n])
                tab = {"id": tc & 3, "counts": counts, "symbols": syms, "mincode": canonical(counts)}
                ref["ac" if tc >> 4 else "dc"].append(tab)
                k += 17 + n
        elif m == 0xDD:
            ref["dri"] = struct.unpack(">H", seg[0:2])[0]
        elif m == 0xDA:
            ns = seg[0]
            ref["sos"] = [{"cs": seg[1 + 2 * k], "td": seg[2 + 2 * k] >> 4, "ta": seg[2 + 2 * k] & 15}
                          for k in range(ns)]
            ref["hdr_len"] = i + length
            return ref
        i += length
    return ref


def djpeg_check(path, ref):
    r = run(["djpeg", "-verbose", "-verbose", "-outfile", os.devnull, path])
    trace = r.stderr.decode()
    m = re.search(r"Start Of Frame 0x(..): width=(\d+), height=(\d+), components=(\d+)", trace)
    assert m, trace
    sof = ref["sof"]
    assert int(m.group(1), 16) == sof["type"] and int(m.group(2)) == sof["width"], trace
    assert int(m.group(3)) == sof["height"] and int(m.group(4)) == sof["nf"], trace
    comps = re.findall(r"Component (\d+): (\d+)hx(\d+)v q=(\d+)", trace)
    for (cid, h, v, q), c in zip(comps, sof["comps"]):
        assert int(cid) == c["id"] and (int(h) << 4 | int(v)) == c["hv"] and int(q) == c["tq"], trace
    tables = re.findall(r"Define Huffman Table 0x(..)", trace)
    assert len(tables) == len(ref["dc"]) + len(ref["ac"]) or sof["type"] != 0xC0, trace
    m = re.search(r"Define Restart Interval (\d+)", trace)
    assert (int(m.group(1)) if m else 0) == ref["dri"], trace


ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,
          7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39,
          46, 53, 60, 61, 54, 47, 55, 62, 63]


def words(ref):
    """The core's table words of a baseline file, from its own tables: the
    quantisation words in natural order (a byte per component), the DC
    words (luma code and length, chroma code and length per category),
    the AC first-code and symbol-offset bytes per length and the AC
    symbols of the luma and chroma tables the first scan names."""
    sof, sos = ref["sof"], ref["sos"]
    tq = [c["tq"] for c in sof["comps"]] + [0, 0]
    qt = [0] * 64
    for i in range(64):
        qt[ZIGZAG[i]] = sum(ref["dqt"].get(str(tq[k]), [0] * 64)[i] << (8 * k) for k in range(3))

    def newest(tables, tid):
        for t in reversed(tables):
            if t["id"] == tid:
                return t
        return None
    sel = [sos[0], sos[1] if len(sos) > 1 else {"td": 0, "ta": 0}]
    dc = [0] * 12
    for s in (1, 0):
        t = newest(ref["dc"], sel[s]["td"])
        k = 0
        for length in range(1, 17):
            for i in range(t["counts"][length - 1]):
                code = (t["mincode"][length - 1] + i) & 0xFF
                dc[t["symbols"][k]] |= (length << 8) + code if s == 0 else (code << 12) + (length << 20)
                k += 1
    first, offset, syms = [], [], []
    for s in (0, 1):
        t = newest(ref["ac"], sel[s]["ta"])
        f, o, prev, valptr = [], [], 0, 0
        for length in range(16):
            f.append(t["mincode"][length] & 0xFF)
            if t["counts"][length]:
                prev = (valptr - t["mincode"][length]) & 0xFF
            o.append(prev)
            valptr += t["counts"][length]
        first.append(f)
        offset.append(o)
        syms.append(t["symbols"] + [0] * (176 - len(t["symbols"])))
    pack = lambda b, i: b[0][2 * i] | b[0][2 * i + 1] << 8 | b[1][2 * i] << 16 | b[1][2 * i + 1] << 24
    return qt + dc + [pack(first, i) for i in range(8)] + [pack(offset, i) for i in range(8)] + \
        [syms[0][i] + 256 * syms[1][i] for i in range(176)]


def emit(f):
    """file NAME PATH ACCEPT (2 both parses and the preparation accept it, 1 the
    picture-info parse only, 0 neither) / sof TYPE W H NF / comp ID HV TQ / dqt T V*64 /
    dc|ac ID COUNT*16 MINCODE*16 SYMBOLS... / dri RI / sos CS TD TA / hdr N /
    words QT*64 DC*12 ACMIN*8 ACOFF*8 ACSYM*176 (files with tables the core
    takes) / end"""
    ref = f["ref"]
    out = ["file %s %s %d" % (f["name"], f["path"], f["accept"])]
    sof = ref.get("sof")
    if sof:
        out.append("sof %d %d %d %d" % (sof["type"], sof["width"], sof["height"], sof["nf"]))
        out += ["comp %d %d %d" % (c["id"], c["hv"], c["tq"]) for c in sof["comps"]]
    for t, v in sorted(ref["dqt"].items()):
        out.append("dqt %s %s" % (t, " ".join(map(str, v))))
    for kind in ("dc", "ac"):
        for tab in ref[kind]:
            out.append("%s %d %s %s %s" % (kind, tab["id"], " ".join(map(str, tab["counts"])),
                                           " ".join(map(str, tab["mincode"])), " ".join(map(str, tab["symbols"]))))
    out.append("dri %d" % ref["dri"])
    for s in ref.get("sos", []):
        out.append("sos %d %d %d" % (s["cs"], s["td"], s["ta"]))
    out.append("hdr %d" % ref.get("hdr_len", 0))
    if f["accept"] == 2 and ref["dc"]:
        out.append("words " + " ".join(map(str, words(ref))))
    out.append("end")
    print("\n".join(out))


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    files = []

    def add(name, path, accept, check=True):
        data = open(path, "rb").read()
        ref = parse(data)
        if check:
            djpeg_check(path, ref)
        files.append({"name": name, "path": path, "accept": accept, "ref": ref})

    for w, h in ((101, 75), (64, 48), (33, 35)):
        tag = "%dx%d" % (w, h)
        for samp in ("2x2,1x1,1x1", "2x1,1x1,1x1", "1x1,1x1,1x1", "1x2,1x1,1x1"):
            name = "s%s_%s.jpg" % (samp.split(",")[0], tag)
            add(name, cjpeg(outdir, name, w, h, ["-sample", samp]), 2)
        add("grey_%s.jpg" % tag, cjpeg(outdir, "grey_%s.jpg" % tag, w, h, ["-grayscale"]), 2)
        add("restart_%s.jpg" % tag, cjpeg(outdir, "restart_%s.jpg" % tag, w, h, ["-restart", "1B"]), 2)
        add("opt_%s.jpg" % tag, cjpeg(outdir, "opt_%s.jpg" % tag, w, h, ["-optimize"]), 2)
        add("prog_%s.jpg" % tag, cjpeg(outdir, "prog_%s.jpg" % tag, w, h, ["-progressive"]), 0)
        add("arith_%s.jpg" % tag, cjpeg(outdir, "arith_%s.jpg" % tag, w, h, ["-arithmetic"]), 0, check=False)
    # An Exif-style thumbnail: a whole small JPEG (with its own SOI, tables,
    # scan and EOI) inside an APP1 segment in front of the main picture.
    thumb = open(os.path.join(outdir, "s2x2_33x35.jpg"), "rb").read()
    main_path = os.path.join(outdir, "s2x2_101x75.jpg")
    main_pic = open(main_path, "rb").read()
    body = b"Exif\0\0" + thumb
    app1 = b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body
    thumbed = os.path.join(outdir, "thumb_101x75.jpg")
    open(thumbed, "wb").write(main_pic[:2] + app1 + main_pic[2:])
    add("thumb_101x75.jpg", thumbed, 2)
    # ImageMagick's pictures of the same source in its three usual samplings.
    for samp, tag in (("2x2", "420"), ("2x1", "422"), ("1x1", "444")):
        out = os.path.join(outdir, "im_%s_101x75.jpg" % tag)
        r = run(["convert", source(outdir, 101, 75), "-sampling-factor", samp, "-quality", "85", out])
        if r.returncode:
            raise SystemExit("convert: " + r.stderr.decode())
        add("im_%s_101x75.jpg" % tag, out, 2)
    # exiftool: a thumbnail written into the Exif block by the tool, and the
    # picture with every orientation value.
    def exiftool(name, args, src):
        out = os.path.join(outdir, name)
        if os.path.exists(out):
            os.unlink(out)
        r = run(["exiftool", "-q", "-n"] + args + ["-o", out, src])
        if r.returncode:
            raise SystemExit("exiftool %s: %s" % (args, r.stderr.decode()))
        return out
    add("exif_thumb_101x75.jpg", exiftool("exif_thumb_101x75.jpg",
        ["-ThumbnailImage<=" + os.path.join(outdir, "s2x2_33x35.jpg")], main_path), 2)
    for o in range(1, 9):
        name = "orient%d_101x75.jpg" % o
        add(name, exiftool(name, ["-Orientation=%d" % o], main_path), 2)
    # Non-interleaved scans written by jpegtran: one component per scan,
    # which the core's single-scan programming refuses.
    base = os.path.join(outdir, "s2x2_101x75.jpg")
    scans = os.path.join(outdir, "scans.txt")
    open(scans, "w").write("0;\n1;\n2;\n")
    out = os.path.join(outdir, "tran_scans.jpg")
    r = run(["jpegtran", "-scans", scans, "-outfile", out, base])
    if r.returncode == 0:
        add("tran_scans.jpg", out, 1, check=False)
    # Motion-JPEG frames from ffmpeg, at an even size and at an odd one
    # (ffmpeg keeps 4:2:2's width even: 100 x 75, and 4:4:4 101 x 75).
    # Without their Huffman tables the decoder falls back to the default
    # ones. ffmpeg's 4:2:2 samples luma 2x2 and chroma 1x2 and its 4:4:4
    # every component 1x2: the ratios of 4:2:2 and 4:4:4, decoded as those.
    for pix, tag, crop in (("yuvj420p", "", None), ("yuvj422p", "", None), ("yuvj444p", "", None),
                           ("yuvj422p", "_odd", "101:75"), ("yuvj444p", "_odd", "101:75")):
        mj = os.path.join(outdir, "mjpeg_%s%s.jpg" % (pix, tag))
        size = "102x76" if crop else "96x64"
        crop_args = ["-vf", "format=%s,crop=%s:0:0" % (pix, crop)] if crop else []
        r = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=%s:rate=1" % size] + crop_args +
                ["-frames:v", "1", "-c:v", "mjpeg", "-pix_fmt", pix, "-huffman", "default", "-f", "mjpeg", mj])
        if r.returncode:
            raise SystemExit("ffmpeg: " + r.stderr.decode())
        data = open(mj, "rb").read()
        out, i = bytearray(data[:2]), 2
        while i < len(data):
            m = data[i + 1]
            (length,) = struct.unpack(">H", data[i + 2:i + 4])
            if m == 0xDA:
                out += data[i:]
                break
            if m != 0xC4:
                out += data[i:i + 2 + length]
            i += 2 + length
        nodht = os.path.join(outdir, "mjpeg_%s%s_nodht.jpg" % (pix, tag))
        open(nodht, "wb").write(bytes(out))
        add("mjpeg_%s%s_nodht.jpg" % (pix, tag), nodht, 2, check=False)
    for f in files:
        emit(f)


if __name__ == "__main__":
    main()
