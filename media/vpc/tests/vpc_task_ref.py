#!/usr/bin/python3
"""Reference of the channel layer's configuration fill: the vpu_config
records a task record becomes, one per output, written from the record
layouts and the fill rules alone (not from the layer's code).

Usage: vpc_task_ref.py JOBS.json

The file holds one job or {"jobs": [job, ...]}. A job names the chip type ("chip"), the record's kind ("kind": "task"
for the 15864-byte ordinary record, "pyramid" for command 7, "batch" for
the 4144-byte batch record with its 10752-byte region record), the file of
the record's bytes ("record"), for a batch the file of the region record
("roi"), and the picture descriptors the record points to ("descs": a list
of [user address, 32 bytes in hex]). Device addresses are the process's
own addresses (the channel's SVA binding).

Output, one line per field: "<job> <output index> <field> <value>", numbers in
decimal, byte blocks in hex, for every field the fill sets. The test feeds
the registers the core ran with to vpc_ref.py only once the configuration
it was programmed from equals these lines field by field.
"""
import json
import struct
import sys

# Ordinary record (15864 bytes).
REC_FUNC, REC_COUNT, REC_SRC = 0x0, 0x14, 0x18
REC_DST, REC_CROP, REC_RESIZE1, REC_RESIZE2 = 0x20, 0x820, 0x1820, 0x1E20
REC_PASTE, REC_BORDER, REC_MAKE_BORDER, REC_PADDING = 0x2420, 0x2C20, 0x3820, 0x3824
REC_PYRAMID, REC_HIST_EN, REC_LUT_EN, REC_LUT, REC_CSC = 0x3840, 0x3960, 0x3970, 0x3974, 0x3DD8
# Batch record (4144 bytes) and its region record (10752 bytes).
BREC_FUNC, BREC_COUNT, BREC_SRC, BREC_DST, BREC_MAKE_BORDER = 0x0, 0x14, 0x18, 0x818, 0x1018
ROI_CROP, ROI_RESIZE, ROI_PASTE, ROI_BORDER = 0x0, 0x1000, 0x1600, 0x1E00
# Where the pyramid configuration names its first level's picture.
PYR_LEVEL1_ADDR = 112 + 8 * 1

IN_CODE = {0: 8, 1: 0, 2: 0, 3: 1, 4: 1, 5: 2, 6: 2, 7: 3, 8: 3, 9: 3, 10: 3, 11: 4, 12: 5, 13: 5,
           14: 6, 15: 6, 16: 6, 17: 6, 1000: 9, 1001: 9, 1002: 7}
OUT_CODE = {0: 6, 1: 4, 2: 4, 3: 5, 4: 5, 11: 0, 12: 1, 13: 1, 14: 2, 15: 2, 16: 2, 17: 2, 1002: 3}
ORDER = {1: 0, 2: 1, 3: 0, 4: 1, 5: 0, 6: 1, 7: 2, 8: 4, 9: 3, 10: 5, 11: 6, 12: 8, 13: 9, 14: 12,
         15: 13, 16: 10, 17: 11, 1000: 0, 1001: 1}
YUV_IN = {0, 1, 2, 3, 4, 8, 9}
YUV_OUT = {0, 4, 5, 6}


def u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def u16(b, off):
    return struct.unpack_from("<H", b, off)[0]


def u64(b, off):
    return struct.unpack_from("<Q", b, off)[0]


class Desc:
    def __init__(self, raw):
        (self.addr, self.size, self.w, self.h, self.ws, self.hs,
         self.fmt) = struct.unpack("<QIIIIII", raw)


def remap_interp(chip, interp):
    # Chip types above 1 take the OpenCV-compatible scaler modes.
    if chip > 1 and interp in (0, 1):
        return interp + 2
    return interp


def window_end(start, length, full):
    e = start + length
    if e + 1 < full - 1:
        return e + 1 if e % 2 == 0 else e + 2
    return full - 1


def common(cfg, hist_en, lut_en, pyramid, cmdlist):
    cfg.update(reserved=0, read_type=1, qfbc_top=0, chroma_pass=0, pad_top=0, pad_bottom=0,
               pad_left=0, pad_right=0, paste_x=0, paste_y=0, pyramid=pyramid, cmdlist=cmdlist,
               hist_en=hist_en, lut_en=lut_en)


def ordinary(cfg, func, src, dst, crop, r1, r2, paste, border, make_border, padding, lut, alpha):
    top, left, w, h = crop
    cfg["in_format"] = IN_CODE.get(src.fmt, 0)
    cfg["in_order"] = ORDER.get(src.fmt, 0)
    cfg["out_format"] = OUT_CODE.get(dst.fmt, 0)
    cfg["out_order"] = ORDER.get(dst.fmt, 0)
    cfg.update(src_w=src.w, src_h=src.h, src_ws=src.ws, src_hs=src.hs,
               dst_w=dst.w, dst_h=dst.h, dst_ws=dst.ws, dst_hs=dst.hs,
               in_addr=src.addr, out_addr=dst.addr)
    # Plane starts reach the ports in 16-byte steps: the fetch x start is
    # rounded to 16 pixels on every chip.
    cfg["fetch_x0"] = 0 if left <= 2 else (left - 2) // 16 * 16
    cfg["fetch_x1"] = window_end(left, w, src.w)
    cfg["fetch_y0"] = 0 if top <= 2 else (top - 2) // 2 * 2
    cfg["fetch_y1"] = window_end(top, h, src.h)
    cfg.update(crop_x0=left, crop_x1=left + w - 1, crop_y0=top, crop_y1=top + h - 1)
    cfg["interp"] = r1[2]
    cfg["paste_x"], cfg["paste_y"] = paste
    if make_border:
        btype, bword, bvalue = border
        cfg.update(pad_mode=btype, pad_word=bword, pad_value=bvalue, pad_top=paste[1],
                   pad_bottom=dst.h - paste[1] - r1[1], pad_left=paste[0],
                   pad_right=dst.w - paste[0] - r1[0], paste_x=0, paste_y=0)
    else:
        (cfg["pad_top"], cfg["pad_bottom"], cfg["pad_left"], cfg["pad_right"], cfg["pad_mode"],
         cfg["pad_word"], cfg["pad_value"]) = padding
    inc, outc = cfg["in_format"], cfg["out_format"]
    if func in (10, 11):
        f = src.fmt
        mode = (5 if f == 0 else 4 if f <= 4 else 0 if f <= 6 else 4 if f <= 10 else 0 if f == 11
                else 1 if f <= 13 else 2 if f <= 17 else 4)
        cfg["pipe_mode"], cfg["chroma_pass"] = mode, 1
    elif func == 5:
        cfg["pipe_mode"], cfg["chroma_pass"] = 4, 1
    elif inc in YUV_IN and outc in YUV_OUT:
        cfg["pipe_mode"] = 0
        cfg["chroma_pass"] = 1 if (w, h) == (r1[0], r1[1]) else 0
    elif inc == 6 and outc == 2:
        cfg["pipe_mode"] = 2
    else:
        cfg["pipe_mode"] = 1
    if cfg["lut_en"]:
        cfg["lut"] = lut
    second = r2 if func == 17 else r1
    cfg.update(prepad_w=w, prepad_h=h, bil0_in_w=w, bil0_in_h=h, alpha=alpha,
               bil0_out_w=r1[0], bil0_out_h=r1[1], bil1_out_w=second[0], bil1_out_h=second[1],
               ch1_crop_in_w=second[0], ch1_crop_in_h=second[1], ch1_crop_out_w=second[0],
               ch1_crop_out_h=second[1], postpad_in_w=second[0], postpad_in_h=second[1],
               out_w=second[0] + cfg["pad_left"] + cfg["pad_right"],
               out_h=second[1] + cfg["pad_top"] + cfg["pad_bottom"])


def pyramid(cfg, src, block):
    cfg["pyramid_blk"] = block
    cfg["in_format"] = IN_CODE.get(src.fmt, 0)
    cfg.update(out_format=6, pipe_mode=5, in_addr=src.addr, out_addr=u64(block, PYR_LEVEL1_ADDR),
               src_w=src.w, src_h=src.h, src_ws=src.ws, src_hs=src.hs,
               fetch_x0=0, fetch_x1=src.w - 1, fetch_y0=0, fetch_y1=src.h - 1,
               crop_x0=0, crop_x1=src.w - 1, crop_y0=0, crop_y1=src.h - 1)
    for k in ("prepad", "bil0_in", "bil0_out", "bil1_out"):
        cfg[k + "_w"], cfg[k + "_h"] = src.w, src.h
    cfg["pyr_size"] = [[src.w, src.h]] * 4


def fill(job):
    chip = job["chip"]
    rec = open(job["record"], "rb").read()
    descs = {int(a): Desc(bytes.fromhex(h)) for a, h in job["descs"]}
    out = []
    if job["kind"] == "batch":
        roi = open(job["roi"], "rb").read()
        func, count, make_border = u32(rec, BREC_FUNC), u32(rec, BREC_COUNT), u32(rec, BREC_MAKE_BORDER)
        for g in range(count):
            cfg = {}
            common(cfg, 0, 0, 0, 1)
            crop = struct.unpack_from("<IIII", roi, ROI_CROP + 16 * g)
            rw, rh, interp = struct.unpack_from("<HHH", roi, ROI_RESIZE + 6 * g)
            r1 = (rw, rh, remap_interp(chip, interp))
            border = struct.unpack_from("<III", roi, ROI_BORDER + 12 * g) if make_border else (0, 0, 0)
            ordinary(cfg, func, descs[u64(rec, BREC_SRC + 8 * g)], descs[u64(rec, BREC_DST + 8 * g)], crop, r1,
                     r1, struct.unpack_from("<II", roi, ROI_PASTE + 8 * g), border, make_border,
                     (0,) * 7, b"", 0)
            out.append(cfg)
        return out
    func, count = u32(rec, REC_FUNC), u32(rec, REC_COUNT)
    hist_en, lut_en = u32(rec, REC_HIST_EN), u32(rec, REC_LUT_EN)
    src = descs[u64(rec, REC_SRC)]
    if job["kind"] == "pyramid":
        cfg = {}
        common(cfg, 0, 0, 1, 0)
        pyramid(cfg, src, rec[REC_PYRAMID:REC_PYRAMID + 256])
        return [cfg]
    padding = struct.unpack_from("<7I", rec, REC_PADDING)
    lut = rec[REC_LUT:REC_LUT + 768]
    alpha = u32(rec, REC_CSC)
    for i in range(count):
        cfg = {}
        common(cfg, hist_en, lut_en, 0, 1 if count > 1 else 0)
        rw, rh, interp = struct.unpack_from("<HHH", rec, REC_RESIZE1 + 6 * i)
        r1 = (rw, rh, remap_interp(chip, interp))
        r2w, r2h, _ = struct.unpack_from("<HHH", rec, REC_RESIZE2 + 6 * i)
        ordinary(cfg, func, src, descs[u64(rec, REC_DST + 8 * i)],
                 struct.unpack_from("<IIII", rec, REC_CROP + 16 * i), r1, (r2w, r2h, r1[2]),
                 struct.unpack_from("<II", rec, REC_PASTE + 8 * i),
                 struct.unpack_from("<III", rec, REC_BORDER + 12 * i), u32(rec, REC_MAKE_BORDER),
                 padding, lut, alpha)
        out.append(cfg)
    return out


def main():
    spec = json.load(open(sys.argv[1]))
    for j, job in enumerate(spec["jobs"] if "jobs" in spec else [spec]):
        for i, cfg in enumerate(fill(job)):
            for k in sorted(cfg):
                v = cfg[k]
                if isinstance(v, (bytes, bytearray)):
                    v = v.hex()
                elif isinstance(v, list):
                    v = ",".join("%dx%d" % (a, b) for a, b in v)
                print(j, i, k, v)


if __name__ == "__main__":
    main()
