#!/usr/bin/python3
"""Reference model of the rate control: a plain transcription of the
documented per-frame rules (frame-rate control, lost frames, GOP frame
types, the decisions of every mode, the re-encode and discard rules, the
readback and the register words, attribute changes and IDR requests) with
C integer semantics: truncating division, u32 wrap where the rules compute
in 32 bits, u64 sums.

Reads a JSON trace (argv[1]) and prints one line per frame with the values
the C++ harness prints for the same trace."""
import json
import math
import sys

M32 = 0xFFFFFFFF


def td(a, b):
    """C division (truncating toward zero); a zero divisor counts as 1."""
    if b == 0:
        b = 1
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def clamp(v, lo, hi):
    return lo if v < lo else (hi if v > hi else v)


def rep(spec):
    out = []
    for tok in spec.split(","):
        tok = tok.strip()
        if "(x" in tok:
            v, n = tok.split("(x")
            out += [int(v)] * int(n.rstrip(")"))
        else:
            out.append(int(tok))
    return out


LNX = [0] + [int(243.2 * math.log2(i / 32)) for i in range(1, 64)]
LNX[1], LNX[2], LNX[16] = -1216, -972, -243  # exact at powers of two
QP_TABLE = rep("15 (x5), 16, 18, 20, 21, 22, 23, 24, 25, 25, 26, 27, 28, 28, 29, 29, 30 (x3), 31, 31, 32, 32, 33 (x3), "
               "34 (x4), 35 (x3), 36 (x5), 37 (x4), 38 (x5), 39 (x6), 40 (x4), 41 (x7), 42 (x8), 43 (x8), 44 (x8), 45 (x4)")
SIZE_LV = [88, 200, 700, 1200, 2000, 4000, 8000, 16000, 20000, 20000, 20000, 20000]
SIZE_COST = [18, 17, 15, 14, 13, 12, 10, 8, 10, 10, 10, 10]
MAX_I_PROP_DQP = [10] * 14 + rep("9, 9, 8, 8, 7, 7, 6, 6, 5, 5, 5, 4, 4, 4, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1") + [0] * 7
PERCENT0 = rep("99 (x11), 95, 90, 85, 80, 75, 72, 69, 66, 64, 62, 60, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 47, "
               "46, 46, 45, 45, 44, 44, 43, 43, 43, 42, 42, 42, 41, 41, 41, 40, 40, 40, 39, 39, 39, 38, 38, 38, 37 (x7), "
               "36 (x7), 35 (x3), 34 (x5), 33 (x9), 32 (x10)")
PERCENT1 = [5, 5, 28, 40, 50, 57, 64, 70, 76, 81, 85, 89, 92, 95, 97, 99, 100]
QPOFF2 = [6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 22, 25, 28, 32, 36]
QPOFF3 = [14, 15, 16, 18, 20, 22, 25, 28, 32, 36, 40, 44, 50, 56, 64, 72]
MAX_RATE = [-38, -36, -34, -32, -30, -28, -26, -24] + list(range(-23, 0)) + [0, 0] + list(range(1, 25)) + \
    [26, 28, 30, 32, 34, 36, 38]
ADJ1 = rep("-2 (x8), -1 (x7), 0, 0, 1 (x7), 2 (x8)")
ADJ2 = rep("-2 (x8), -1 (x5), 0, 0, 1 (x9), 2 (x8)")
DELTA5 = [0] * 25 + rep("1, 1, 2, 3, 4, 6, 8, 8, 8, 9, 9, 9, 10, 10, 10, 12, 13, 14, 15, 16, 17, 18, 19, 12, 13, 14, 15, "
                        "16, 17, 18, 19") + [24] * 8
PSNR = [
    [0, 1000, 1301, 1477, 1620, 1699, 1778, 1845, 1903, 1954, 2000, 2041, 2079, 2114, 2146, 2176, 2204, 2230, 2255,
     2279, 2301],
    [2301, 2312, 2322, 2332, 2342, 2352, 2362, 2371, 2380, 2389, 2398, 2407, 2415, 2423, 2431, 2439, 2447, 2455, 2462,
     2470, 2477, 2484, 2491, 2498, 2505, 2512, 2519, 2525, 2531, 2537, 2544, 2550, 2556, 2562, 2568, 2574, 2580, 2585,
     2591, 2597, 2602, 0],
    [2602, 2613, 2623, 2633, 2643, 2653, 2663, 2672, 2681, 2690, 2699, 2708, 2716, 2724, 2732, 2710, 2748, 2756, 2763,
     2771, 2778, 2785, 2792],
    [2792, 2806, 2820, 2833, 2845, 2857, 2869, 2881, 2892, 2903],
    [2903, 2914, 2924, 2935, 2944, 2954, 2964, 2973, 2982, 2991, 3000],
    [3000, 3013, 3025, 3037, 3049, 3061, 3072, 3082, 3093, 3104],
    [3104, 3114, 3124, 3134, 3143, 3152, 3161, 3170, 3179, 3188, 3196, 3204],
    [3204, 3215, 3225, 3236, 3246, 3255, 3265, 3274, 3283, 3292, 3301],
    [3301, 3312, 3322, 3323, 3342, 3352, 3361, 3371, 3380, 3389, 3398],
    [3398, 3408, 3418, 3428, 3438, 3447, 3456, 3465, 3474, 3483, 3491, 3500],
    [3500, 3510, 3521, 3531, 3542, 3551, 3561, 3571, 3580, 3559, 3598],
    [3599, 3611, 3621, 3631, 3641, 3651, 3661, 3670, 3679, 3688, 3697],
    [3699, 3710, 3721, 3732, 3742, 3752, 3762, 3772, 3781, 3790, 3799],
    [3800, 3810, 3820, 3829, 3839, 3848, 3857, 3866, 3875, 3884, 3892, 3900],
]
PSNR_SEG = [(200, 0, 10), (400, 200, 5), (620, 400, 10), (800, 620, 20), (1000, 800, 20), (1270, 1000, 30),
            (1600, 1270, 30), (2000, 1600, 40), (2500, 2000, 50), (3160, 2500, 60), (3960, 3160, 80),
            (5000, 3960, 100), (6300, 5000, 130), (7950, 6300, 150)]
MINQP_TAB = [48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 38, 37, 37, 36, 36, 36, 35, 35, 35, 34, 33, 32, 32, 32, 30, 30,
             30, 29, 29, 29, 29, 29, 28, 28, 28, 28, 27, 27, 27, 27, 27, 26, 26, 26, 26, 26, 26, 25, 25, 25, 25, 25, 24,
             24, 24, 24, 23, 23, 23, 22, 22, 21, 21, 20, 20, 19, 19, 18, 18, 17, 17, 16, 16, 15, 15, 14, 14, 13, 13, 12,
             12, 11, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0]
MAXQP_TAB = [48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 38, 37, 37, 36, 36, 36, 35, 35, 35, 34, 34, 34, 33, 33, 33, 33,
             33, 32, 32, 32, 32, 32, 32, 32, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 30, 30, 30, 30, 30, 29, 29, 29, 28,
             28, 28, 27, 27, 27, 27, 26, 26, 26, 25, 25, 24, 24, 23, 23, 22, 22, 21, 21, 20, 20, 19, 18, 17, 16, 15, 14,
             13, 12, 11, 10, 10, 10, 10, 9, 9, 9, 9, 8, 7, 6, 5, 4, 3, 2, 1]
MADI = [0, 0, 0, 0, 3, 3, 5, 5, 8, 8, 8, 15, 15, 20, 25, 25]
DET_TAB = [0, 0, 0, 0, 3, 3, 5, 5, 8, 8, 8, 15, 20, 20, 25, 25]

VBR, CBR, AVBR, QVBR, CVBR, FIXQP, QPMAP = range(7)
INNER_OF = {1: CBR, 2: VBR, 3: AVBR, 4: QVBR, 5: CVBR, 6: FIXQP, 7: QPMAP}
NORMALP, DUALP, SMARTP, ADVSMARTP, BMODE, LOWDELAYB = range(6)
IDR, P, SKIP, PSKIP, B, BG, VI, P7, SP = 0, 1, 2, 3, 4, 5, 6, 7, 8
NOFRAME = 12
NOTHR = 0x7FFFFFFF

# Mode-part words of the parameter record: (user word, field, report only).
_COMMON_QP = ["max_qp", "min_qp", "max_i_qp", "min_i_qp"]
WORDS = {
    1: [(53, "min_i_prop", 1), (54, "max_i_prop", 0), (55, "max_qp", 0), (56, "min_qp", 0), (57, "max_i_qp", 0),
        (58, "min_i_qp", 0), (59, "max_reencode", 0), (60, "qp_map_en", 0)],
    2: [(53, "change_pos", 0), (54, "min_i_prop", 1), (55, "max_i_prop", 0), (56, "max_reencode", 0),
        (57, "qp_map_en", 1), (58, "max_qp", 0), (59, "min_qp", 0), (60, "max_i_qp", 0), (61, "min_i_qp", 0)],
    12: [(53, "change_pos", 0), (54, "min_i_prop", 1), (55, "max_i_prop", 0), (56, "max_reencode", 0),
         (57, "max_qp", 0), (58, "min_qp", 0), (59, "max_i_qp", 0), (60, "min_i_qp", 0), (61, "qp_map_en", 1),
         (62, "qpmap_mode", 1)],
    3: [(53, "change_pos", 0), (54, "min_i_prop", 1), (55, "max_i_prop", 0), (56, "max_reencode", 0),
        (57, "qp_map_en", 0), (58, "min_still_percent", 0), (59, "max_still_qp", 0), (60, "min_still_psnr", 0),
        (61, "max_qp", 0), (62, "min_qp", 0), (63, "max_i_qp", 0), (64, "min_i_qp", 0), (65, "min_qp_delta", 0),
        (66, "motion_sensitivity", 0)],
    13: [(53, "change_pos", 0), (54, "min_i_prop", 1), (55, "max_i_prop", 0), (56, "max_reencode", 0),
         (57, "min_still_percent", 0), (58, "max_still_qp", 0), (59, "min_still_psnr", 0), (60, "max_qp", 0),
         (61, "min_qp", 0), (62, "max_i_qp", 0), (63, "min_i_qp", 0), (64, "min_qp_delta", 0),
         (65, "motion_sensitivity", 0), (66, "qp_map_en", 0), (67, "qpmap_mode", 0)],
    4: [(53, "min_i_prop", 1), (54, "max_i_prop", 0), (55, "max_reencode", 0), (56, "qp_map_en", 1),
        (57, "max_qp", 0), (58, "min_qp", 0), (59, "max_i_qp", 0), (60, "min_i_qp", 0), (61, "bit_ul", 0),
        (62, "bit_ll", 0), (63, "psnr_ul", 0), (64, "psnr_ll", 0)],
    14: [(53, "min_i_prop", 1), (54, "max_i_prop", 0), (55, "max_reencode", 0), (56, "qp_map_en", 1),
         (58, "max_qp", 0), (59, "min_qp", 0), (60, "max_i_qp", 0), (61, "min_i_qp", 0), (62, "bit_ul", 0),
         (63, "bit_ll", 0), (64, "psnr_ul", 0), (65, "psnr_ll", 0)],
    5: [(53, "min_i_prop", 1), (54, "max_i_prop", 0), (55, "max_reencode", 0), (56, "qp_map_en", 0),
        (57, "max_qp", 0), (58, "min_qp", 0), (59, "max_i_qp", 0), (60, "min_i_qp", 0), (61, "min_qp_delta", 0),
        (62, "max_qp_delta", 0), (63, "extra_bit", 0), (64, "lt_unit", 0)],
    15: [(53, "min_i_prop", 1), (54, "max_i_prop", 0), (55, "max_reencode", 0), (56, "qp_map_en", 0),
         (57, "qpmap_mode", 0), (58, "max_qp", 0), (59, "min_qp", 0), (60, "max_i_qp", 0), (61, "min_i_qp", 0),
         (62, "min_qp_delta", 0), (63, "max_qp_delta", 0), (64, "extra_bit", 0), (65, "lt_unit", 0)],
}
WORDS[11] = WORDS[1] + [(61, "qpmap_mode", 0)]


class Ring:
    """A statistics ring that starts full of `value`; the oldest entry drops
    when a full ring takes another."""

    def __init__(self, n, value=0):
        self.n = max(n, 0)
        self.v = [value] * self.n

    def put(self, x):
        if self.n:
            self.v = self.v[1:] + [x]

    def sum(self):
        return sum(self.v)


class Chan:
    def __init__(self, ev):
        self.mode = ev["mode"]
        self.set_attr_words(ev["mode"], ev["words"], ev["gop"])
        self.width, self.height = ev["w"], ev["h"]
        self.word8 = ev.get("word8", 1)
        self.size_blocks()
        self.p = self.default_params()
        self.sf_mode, self.sf_thr = 0, [500000, 500000, 500000]
        self.sf_prio = 1
        self.stream_copy = 0
        self.scene = 0
        self.det_reset()
        self.bm_init()
        self.dec_init()
        self.frame_reset()
        self.latch()
        self.idr_req = 0
        self.instant = 0
        self.insert = 0
        self.seq_none = True
        self.mb = 0
        self.rb = {}
        a = self.a
        self.part1 = 8 * a["stat"] * a["src"]
        self.part2 = 8 * (a["bg"] if a["gm"] in (SMARTP, ADVSMARTP) else a["gop"])
        self.buf_alloc = (self.part1 + self.part2 + 4095) // 4096 * 4096

    # ------------------------------------------------------------ attribute
    def set_attr_words(self, mode, words, gop):
        w = [0] + list(words) + [0] * 9
        self.ext = mode
        self.payload = 96 if mode <= 7 else 265
        self.inner = INNER_OF[mode if mode <= 7 else mode - 10]
        a = {"gop": w[1], "stat": w[2], "src": w[3], "dst": w[4], "rate": 0, "w16": 0, "w17": 0, "ltmax": 0,
             "ltmin": 0, "maxk": 0}
        if self.inner == CBR:
            a.update(rate=w[5] << 10, w16=1, w17=w[5])
        elif self.inner in (VBR, AVBR, QVBR):
            a.update(rate=w[5] << 10, maxk=w[5])
        elif self.inner == CVBR:
            a.update(rate=w[5] << 10, maxk=w[5], w16=w[6], w17=w[7], ltmax=w[8] << 10, ltmin=w[9] << 10)
        elif self.inner == FIXQP:
            a.update(stat=1, src=w[2], dst=w[3], rate=w[4], w16=w[5], w17=w[6])
        else:
            a.update(rate=0 if self.payload == 96 else w[5])
        gm = gop[0]
        g = list(gop[1:]) + [0, 0, 0]
        a.update(gm=gm, ip=0, bn=0, bd=0, sp=0, spd=0, bg=0, vid=0)
        if gm == NORMALP:
            a["ip"] = g[0]
        elif gm == DUALP:
            a.update(sp=g[0], spd=g[1], ip=g[2])
        elif gm in (SMARTP, ADVSMARTP):
            a.update(bg=g[0], ip=g[1], vid=g[2])
        else:
            a.update(bn=g[0], bd=g[1], ip=g[2])
        self.a = a

    def size_blocks(self):
        w, h = self.width, self.height
        if self.payload == 265:
            self.blocks = ((w + 63) // 64) * ((h + 63) // 64)
            self.rows = (h + 63) // 64
        else:
            self.blocks = ((w + 15) // 16) * ((h + 15) // 16)
            self.rows = (h + 15) // 16
        self.blk8 = ((w + 7) // 8) * ((h + 7) // 8)

    def default_params(self):
        p = {"direction": 8, "row": 1, "ffsqp": -1, "min_qp_delta": 0, "max_qp_delta": 0, "scene": 1, "ins_idr": 0,
             "pb": 0, "qp_map_en": 0, "qpmap_mode": 0, "max_reencode": 2, "min_i_prop": 1, "max_i_prop": 100,
             "thr": [list(MADI), list(MADI), list(MADI)]}
        if self.inner in (FIXQP, QPMAP):
            p.update(row=0, thr=[[0] * 8 + [255] * 8 for _ in range(3)])
            for k in ("min_qp", "max_qp", "min_i_qp", "max_i_qp", "change_pos"):
                p[k] = 0
            return p
        qps = {VBR: (24, 51, 24, 51), CBR: (10, 51, 10, 51), AVBR: (24, 51, 24, 51), QVBR: (16, 51, 16, 51),
               CVBR: (22, 47, 20, 47)}[self.inner]
        p.update(min_qp=qps[0], max_qp=qps[1], min_i_qp=qps[2], max_i_qp=qps[3])
        p["pb"] = 1 if self.inner in (AVBR, CVBR) else 0
        rec = {AVBR: [65, 25, 35, 0, 100, 125, 45, 30, 23, 5, 60], QVBR: [90, 100, 51, 0, 100, 110, 45, 40, 23, 5, 60],
               CVBR: [100, 100, 51, 0, 100, 125, 45, 30, 23, 5, 60]}.get(
            self.inner, [90, 100, 51, 0, 100, 125, 45, 30, 23, 5, 60])
        if self.inner == CBR:
            p["change_pos"] = 5
            rec = None
        if rec:
            for k, v in zip(["change_pos", "min_still_percent", "max_still_qp", "min_still_psnr",
                             "motion_sensitivity", "bit_ul", "bit_ll", "psnr_ul", "psnr_ll", "extra_bit", "lt_unit"],
                            rec):
                p[k] = v
        return p

    def set_param_words(self, words):
        """The parameter set of slot 11 from the defaults record with words
        changed."""
        for w, v in words:
            if w == 48:
                self.p["direction"] = v
            elif w == 49:
                self.p["row"] = v
            elif w == 50:
                self.p["ffsqp"] = v - (1 << 32) if v >= 1 << 31 else v
            elif w == 51:
                self.p["scene"] = v
            elif w == 52:
                self.p["ins_idr"] = v
            elif w < 48:
                self.p["thr"][w // 16][w % 16] = v & 0xFF
            else:
                for uw, field, report in WORDS.get(self.ext, []):
                    if uw == w and not report:
                        old = self.p.get(field)
                        self.p[field] = v
                        if field == "change_pos" and self.inner in (VBR, AVBR) and old != v:
                            self.dec_reset()
                        if field == "lt_unit" and self.inner == CVBR and old != v:
                            self.bm_init()
        h264 = self.ext <= 7
        self.p["min_qp_delta"] = self.p["min_qp_delta"] if self.inner in (AVBR, CVBR) else 0
        self.p["max_qp_delta"] = self.p["max_qp_delta"] if self.inner == CVBR else 0
        self.p["pb"] = 0
        if self.inner == CBR:
            self.p["change_pos"] = 5
        elif self.inner == VBR:
            self.p.update(min_still_percent=5, max_still_qp=self.p["max_i_qp"], min_still_psnr=0,
                          motion_sensitivity=100, bit_ul=180, bit_ll=30, psnr_ul=40, psnr_ll=18)
        elif self.inner == AVBR:
            self.p["pb"] = 1 if (h264 or self.p["min_still_psnr"] != 100) else 0
            self.p.update(bit_ul=180, bit_ll=30, psnr_ul=40, psnr_ll=18)
        elif self.inner == QVBR:
            self.p.update(change_pos=100, min_still_percent=5, max_still_qp=self.p["max_i_qp"], min_still_psnr=0,
                          motion_sensitivity=100)
        elif self.inner == CVBR:
            self.p["pb"] = 2
            self.p.update(change_pos=100, min_still_percent=5, max_still_qp=self.p["max_i_qp"], min_still_psnr=0,
                          motion_sensitivity=100, bit_ul=180, bit_ll=30, psnr_ul=40, psnr_ll=18)
        if h264 and self.inner in (CBR, AVBR, CVBR):
            self.p["qpmap_mode"] = 0

    def det_reset(self):
        self.det = [dict(flag1=1, flag4=1, byte0=0) for _ in range(4)]

    # ------------------------------------------------------------ buffer model
    def dst_fs(self):
        d = self.a["dst"]
        return (d & 0xFFFF, d >> 16) if d > 0xFFFF else (d, 1)

    def frc_init(self):
        f, s = self.dst_fs()
        self.frc_in = self.a["src"] * s
        self.frc_out = f
        self.frc_acc = (self.frc_in - self.frc_out) & M32
        self.enc_cnt = 0
        self.in_cnt = 0

    def bm_values(self):
        a, i = self.a, self.inner
        if i == CBR:
            r, s = a["rate"], self.p["change_pos"]
        elif i in (VBR, AVBR, QVBR):
            r, s = a["rate"] // 2, min(a["stat"], 5)
        elif i == CVBR:
            r, s = a["ltmax"] // 2, min(a["stat"], 5)
        elif i == QPMAP:
            r, s = 0, a["stat"]
        else:
            r, s = 0, 10
        self.F = a["src"]
        self.frc_init()
        self.R_bm = r
        self.drain = r // self.F
        self.size = r * s
        self.level = self.size // 8
        self.init_level = self.level
        self.n = -(-self.frc_in // max(self.frc_out, 1))

    def bm_init(self):
        self.bm_values()
        self.frames = Ring(min(self.F, 240), 0)
        cvbr = self.inner == CVBR
        self.bits = Ring(self.a["stat"] * self.F, 0 if cvbr else self.R_bm // self.F)
        if cvbr:
            self.cvbr_frames = 0
            self.unit_acc = 0
            self.minqp_acc = 0
            self.minqp_adj = 0
            self.lt = Ring(self.a["w17"], 0)
            self.st = Ring(self.F * self.a["w16"], 8 * self.a["w16"])

    def bm_update(self, b):
        self.frames.put(1 if b > 0 else 0)
        self.bits.put(b)
        self.level = max(0, min(self.level + b, self.size) - self.drain)

    def bm_zero(self):
        self.bm_update(0)
        if self.inner == CVBR:
            self.st.put(0)

    def take_back(self):
        self.frc_acc = (self.frc_acc + self.frc_in - self.frc_out) & M32
        self.enc_cnt = (self.enc_cnt - 1) & M32
        self.in_cnt = (self.in_cnt - 1) & M32

    # ------------------------------------------------------------ decision state
    def dec_init(self):
        if self.payload not in (96, 265):
            return
        vf = self.inner in (VBR, AVBR, QVBR, CVBR)
        self.d = dict(first=2, r_bg=320, r_vi=32, r_i=160, r_p=16, r_sp=9 if vf else 8, r_b=9 if vf else 8, acc=0,
                      reenc_qp=0, reenc_cnt=0, i_avg=0, vi_avg=0, last_target=0, sf_thr=NOTHR, y=0, m=0,
                      ilimit=0, ipr=0, tp=0, minp=0)
        self.h = {k: [0] * n for k, n in (("p", 5), ("sp", 5), ("b", 5), ("bg", 2), ("vi", 2), ("i", 2))}
        self.hidx = {k: 0 for k in self.h}
        self.mv = dict(ib=[0, 0], pb=[0] * 8, iq=[-1, -1], s1=[0] * 8, s2=[0] * 8, s3=[0] * 8, s4=[0] * 8)
        self.dec_reset()
        if vf:
            self.d.update(still=255, ratio=1024, qp_pct=256)
            self.qi, self.qp_hist = [-1, -1], [-1] * 8

    def hsum(self, k):
        return sum(self.h[k])

    def dec_reset(self):
        if self.inner not in (VBR, CBR, AVBR, QVBR, CVBR):
            return
        a, d = self.a, self.d
        L = a["bg"] if a["gm"] in (SMARTP, ADVSMARTP) else a["gop"]
        d["L"] = L
        if self.inner == CBR:
            rate = a["rate"]
        else:
            base = a["ltmax"] if self.inner == CVBR else a["rate"]
            rate = self.p["change_pos"] * (base // 1024) // 100 * 1024
            d["V"] = rate
        f, s = self.dst_fs()
        d["G"] = td(rate * L * s, f)
        d["reenc_cnt"] = 0
        d["init_level"] = self.size // 8
        d["ilimit"] = 0
        self.gop_ring = [0] * L
        self.gop_idx = 0
        for k in ("r_bg", "r_vi", "r_i", "r_p", "r_sp", "r_b"):
            if d[k] == 0:
                d[k] = 16
            if d[k] > 160000:
                d[k] = 160000
        self.size_init()
        if self.inner != CBR:
            self.mv["ib"] = [10 * self.h["b"][0]] * 2
            self.mv["iq"] = [-1, -1]
            self.mv["pb"] = [self.h["p"][0]] * 8
            d["still"] = 100
            d["meas"] = d["G"]
            d["est"] = d["G"]
            d["m"] = td(d["meas"] * f, L * s)

    def size_init(self):
        a, d = self.a, self.d
        G, L, gop = d["G"], d["L"], a["gop"]
        wh = self.width * self.height
        gm = a["gm"]
        if gm == NORMALP:
            W = 16 if L < 2 else d["r_i"] + 16 * (L - 1)
        elif gm == DUALP:
            p = (gop - 1) - td(gop - 1, a["sp"]) if a["sp"] else gop - 1
            W = 16 if L < 2 else d["r_i"] + 16 * p + d["r_sp"] * (L - p - 1)
        elif gm in (SMARTP, ADVSMARTP):
            K = td(a["bg"], gop)
            if gm == SMARTP and K > 0:
                K -= 1
            W = d["r_vi"] * K + 16 * (L - K) + d["r_bg"]
        elif gm == BMODE:
            p = td(gop - 1, a["bn"])
            W = 16 if L < 2 else d["r_i"] + 16 * p + d["r_b"] * (L - p - 1)
        else:
            return
        P = td(16 * G, W)
        self.h["p"] = [P] * 5
        if gm == DUALP:
            self.h["sp"] = [min(P * d["r_sp"] // 16, wh)] * 5
        if gm in (SMARTP, ADVSMARTP):
            self.h["vi"] = [min(P * d["r_vi"] // 16, wh)] * 2
            self.h["i"] = list(self.h["vi"])
            self.h["bg"] = [min(P * d["r_bg"] // 16, wh)] * 2
        else:
            self.h["i"] = [min(P * d["r_i"] // 16, wh)] * 2
        if gm == BMODE:
            self.h["b"] = [min(P * d["r_b"] // 16, wh)] * 5
        self.hidx = {k: 0 for k in self.h}

    def frame_reset(self):
        self.state = 0
        self.index = 0
        self.bgc = 0
        self.bg_active = 0
        self.seq_none = True
        self.ftype = NOFRAME
        self.prev = NOFRAME
        self.last_bits = 0
        self.target = self.sqp = self.maxqp = self.minqp = 0

    def latch(self):
        self.lat = dict(bn=self.a["bn"], sp=self.a["sp"], bg=self.a["bg"], gop=self.a["gop"])

    # ------------------------------------------------------------ slot 3
    def start(self, ev):
        w, h = self.width, self.height
        self.mb = (((w + 15) // 16) * ((h + 15) // 16)) & 0xFFFFFF
        seq = ev["seq"] & M32
        lost = 0
        if not self.insert and not self.seq_none:
            dd = (seq - self.last_seq) & M32
            if dd >= 2:
                lost = min(dd // 2 - 1, 960)
        self.last_seq = seq
        self.seq_none = False
        for k in range(lost):
            if k < 2 * self.n:
                self.bm_zero()
            else:
                self.frames.put(0)
        hit = False
        for _ in range(lost):
            self.frc_acc = (self.frc_acc + self.frc_out) & M32
            if self.frc_acc >= self.frc_in:
                self.frc_acc = (self.frc_acc - self.frc_in) & M32
                self.enc_cnt = (self.enc_cnt + 1) & M32
                hit = True
        if hit:
            self.frc_acc = (self.frc_acc + self.frc_in) & M32
        self.frc_acc = (self.frc_acc + self.frc_out) & M32
        self.in_cnt = (self.in_cnt + 1) & M32
        if self.frc_acc < self.frc_in:
            self.bm_zero()
            return SKIP
        self.frc_acc = (self.frc_acc - self.frc_in) & M32
        self.enc_cnt = (self.enc_cnt + 1) & M32
        gm = self.a["gm"]
        gop = self.lat["gop"] or 1
        no_b = False
        if self.idr_req and self.state != 3:
            if gm == BMODE:
                i = self.index
                if i % (self.lat["bn"] + 1) == 1 and i != gop - 1:
                    self.index = 0
                elif i != 0:
                    self.index = gop - 1
                    no_b = True
            elif gm not in (SMARTP, ADVSMARTP):
                self.index = 0
        if ev.get("prev", self.prev_in) != B and self.word8 == 1 and self.state in (2, 3):
            self.index = 0
            self.bgc = 0
        i = self.index
        if gm in (SMARTP, ADVSMARTP):
            c = self.bgc
            q = c % gop
            if self.bg_active:
                return P7 if q > 0 else VI
            if gm == ADVSMARTP:
                return IDR if q == 0 else (P if q == 1 else P7)
            if c == 0:
                return BG
            if q == 0:
                return VI
            return P if c == 1 else P7
        if gm == BMODE and i != gop - 1 and not no_b and i % (self.lat["bn"] + 1) != 0:
            self.index = i + 1
            return B
        if i == 0:
            return IDR
        if gm == DUALP:
            s = self.lat["sp"]
            if s > 0:
                return SP if i % s == 0 else (P if i % s == 1 else P7)
            return P if i % gop <= 1 else P7
        return P

    # ------------------------------------------------------------ slot 4
    def decide(self, ftype, fparam):
        t = ftype
        self.ftype = P if t == P7 else t
        if t in (IDR, BG):
            self.latch()
            if t == BG and self.a["gm"] == ADVSMARTP:
                self.bg_active = 1
        idr_out = self.idr_req
        self.latched = self.idr_req
        if fparam.get("own"):
            o = fparam["own"]
            self.target, self.sqp, self.maxqp, self.minqp = o
            self.pbw = 0
        else:
            i = self.inner
            if i == FIXQP:
                q = self.a["rate"] if self.ftype in (IDR, BG) else (self.a["w17"] if self.ftype == B else self.a["w16"])
                self.target, self.sqp, self.maxqp, self.minqp = 0, q, q, q
            elif i == QPMAP:
                self.target, self.sqp, self.maxqp, self.minqp = 0, fparam.get("qp", 0), 51, 0
            else:
                {CBR: self.cbr, VBR: self.vbr, AVBR: self.avbr, QVBR: self.qvbr, CVBR: self.cvbr}[i]()
            self.pbw = self.p["pb"] if self.ftype not in (IDR, BG, VI) else 0
        self.state = 1
        return idr_out

    def is_i(self, t=None):
        return (self.ftype if t is None else t) in (IDR, BG)

    def type_offset(self, t):
        a = self.a
        return {IDR: a["ip"], BG: a["ip"], B: a["bd"], VI: a["vid"], SP: a["spd"]}.get(t, 0)

    def reenc_pass(self):
        if self.state != 3:
            return False
        self.sqp = clamp(self.d["reenc_qp"], self.minqp, self.maxqp)
        return True

    def first_i(self, bits):
        if bits == 0:
            return
        M = self.mb
        cost = 21000
        for g in range(12):
            if M < SIZE_LV[g]:
                cost = SIZE_COST[g] * 2100
                break
        idx = min(max(td(M * cost // 10 - 300, bits), 4), 95)
        self.d["acc"] = clamp(64 * (QP_TABLE[idx] + self.a["ip"]), 0, 10368)

    def first(self):
        d = self.d
        if d["first"] != 2:
            return False
        d["first"] = 0
        T = min(10 * self.h["p"][0], M32)
        if self.p["ffsqp"] == -1:
            self.first_i(T)
        else:
            d["acc"] = clamp(64 * (self.p["ffsqp"] + self.a["ip"]), 0, 10368)
        thr = self.sf_thr[0] if self.sf_mode else 0x7FFFFFF
        d["sf_thr"] = thr
        if thr < T and self.sf_prio == 2:
            T = thr - thr // 16
        self.target = T
        d["last_target"] = T
        q = td(d["acc"], 64)
        self.sqp = clamp(q - self.a["ip"], self.p["min_i_qp"], self.p["max_i_qp"])
        self.maxqp, self.minqp = self.p["max_i_qp"], self.p["min_i_qp"]
        d["i_avg"] = d["vi_avg"] = q
        return True

    def stat_update(self):
        d, b, t = self.d, self.last_bits, self.prev
        key = {IDR: "i", P: "p", B: "b", BG: "bg", VI: "vi", SP: "sp"}.get(t)
        if key is None:
            return
        n = len(self.h[key])
        self.h[key][self.hidx[key]] = b
        self.hidx[key] = (self.hidx[key] + 1) % n
        ps = self.hsum("p")
        if key == "i":
            d["r_i"] = td(40 * self.hsum("i"), ps)
        elif key == "p":
            d["r_p"] = 16
        elif key == "b":
            d["r_b"] = td(16 * self.hsum("b"), ps)
        elif key == "bg":
            d["r_bg"] = td(40 * self.hsum("bg"), ps)
        elif key == "vi":
            d["r_vi"] = td(40 * self.hsum("vi"), ps)
        else:
            d["r_sp"] = td(16 * self.hsum("sp"), ps)

    def alloc(self, G, t):
        a, d = self.a, self.d
        gop, gm = a["gop"], a["gm"]
        ps = self.hsum("p")
        if gm == NORMALP or (gm == ADVSMARTP and not self.bg_active):
            d["r_i"] = clamp(td(40 * self.hsum("i"), ps), 16, 16000)
            d["ipr"] = d["r_i"]
            W = d["r_i"] + 16 * (gop - 1)
            T = td(G * d["r_i"], W) if self.is_i(t) else td(16 * G, W)
        elif gm == DUALP:
            d["r_i"] = clamp(td(40 * self.hsum("i"), ps), 16, 16000)
            d["r_sp"] = clamp(td(16 * self.hsum("sp"), ps), 2, 64)
            d["ipr"] = d["r_i"]
            s = td(gop - 1, a["sp"]) if a["sp"] else 0
            p = gop - 1 - s
            W = d["r_i"] + 16 * p + d["r_sp"] * s
            T = td(16 * G, W) if t == P else (td(G * d["r_i"], W) if t == IDR else td(G * d["r_sp"], W))
        elif gm in (SMARTP, ADVSMARTP):
            bg = a["bg"]
            K = td(bg, gop)
            if gm == SMARTP and K > 0:
                K -= 1
            d["r_bg"] = clamp(td(40 * self.hsum("bg"), ps), 16, 16000)
            d["r_vi"] = clamp(td(40 * self.hsum("vi"), ps), 16, 160)
            d["r_i"] = td(40 * self.hsum("i"), ps)
            d["ipr"] = d["r_bg"] if gm == ADVSMARTP else d["r_i"]
            W = d["r_bg"] + 16 * (bg - K) + d["r_vi"] * K
            T = td(G * d["r_bg"], W) if t == BG else (td(G * d["r_vi"], W) if t == VI else td(16 * G, W))
        elif gm == BMODE:
            d["r_i"] = clamp(td(40 * self.hsum("i"), ps), 16, 16000)
            d["r_b"] = clamp(td(16 * self.hsum("b"), ps), 2, 16)
            d["ipr"] = d["r_i"]
            p = td(gop - 1, a["bn"])
            W = d["r_i"] + 16 * p + d["r_b"] * (gop - p - 1)
            T = td(G * d["r_i"], W) if self.is_i(t) else (td(G * d["r_b"], W) if t == B else td(16 * G, W))
        else:
            T = 0
        d["sf_thr"] = NOTHR
        if self.sf_mode:
            thr = self.sf_thr[0] if self.is_i(t) else self.sf_thr[1]
            d["sf_thr"] = NOTHR if thr >= 1 << 31 else thr
        if T > d["sf_thr"] and self.sf_prio == 2:
            T = d["sf_thr"] - d["sf_thr"] // 16
        return min(T, M32)

    def ilimit(self):
        d = self.d
        b, mp, L = self.last_bits, self.p["max_i_prop"], d["L"]
        E = td(16 * mp * d["G"], 16 * mp + 16 * (L - 1))
        if b > E or d["ilimit"] > 0:
            d["ilimit"] += clamp(td(8 * (b - E), td(E + 32, 32)), -256, 256)
            d["ilimit"] = clamp(d["ilimit"], 0, 64 * MAX_I_PROP_DQP[clamp(d["i_avg"], 0, 51)])

    def frame_qp(self, A, adaptive, adj=0):
        d, p, t = self.d, self.p, self.ftype
        mn, mni = max(p["min_qp"] + adj, 0), max(p["min_i_qp"] + adj, 0)
        if self.is_i():
            d["i_avg"] = td(d["i_avg"] + td(A + d["ilimit"], 64), 2)
            self.sqp = clamp(d["i_avg"] - self.a["ip"], mni, p["max_i_qp"])
            self.maxqp, self.minqp = p["max_i_qp"], mni
            return
        if t == VI:
            d["vi_avg"] = td(td(A, 64) + d["vi_avg"], 2)
            q = d["vi_avg"] - self.a["vid"]
            if adaptive:
                q = clamp(q, mni, p["max_i_qp"])
        else:
            q = td(A, 64) - self.type_offset(t)
        self.sqp = clamp(q, mn, p["max_qp"])
        self.maxqp, self.minqp = p["max_qp"], mn

    def common_start(self, movement):
        if self.reenc_pass() or self.first():
            return False
        self.stat_update()
        if movement:
            self.movement()
        if self.is_i(self.prev):
            self.ilimit()
        return True

    def bits_rate(self):
        return (self.bits.sum() & M32) // self.a["stat"]

    def cbr(self):
        if not self.common_start(False):
            return
        d = self.d
        T = self.alloc(d["G"], self.ftype)
        r, t = self.last_bits, d["last_target"]
        f = 0
        if self.prev != PSKIP:
            f = -td(5 * (t - r), td(t + 8, 8)) if r < t else td(8 * (r - t), td(t + 8, 8))
            f = clamp(f, -128, 256)
        R = self.a["rate"]
        c, y, u = self.bits_rate(), d["y"], R // 32
        D = LNX[min(td(c, u), 63)] - LNX[min(td(y, u), 63)]
        tr = 0
        if c > y and y > R - R // 16:
            tr = clamp(6 * D, -128, 256)
        elif c < y and y < R + R // 16:
            tr = clamp(4 * D, -128, 256)
        dev = clamp(td(c - R, R // 16), -32, 32)
        il = d["init_level"]
        e = clamp(td(4 * (self.level - il), il), -16, 16)
        d["acc"] = clamp(d["acc"] + f + tr + dev + e, 0, 10368)
        d["reenc_cnt"] = 0
        d["last_target"] = T
        self.target = T
        d["y"] = c
        self.frame_qp(d["acc"], False)

    def vbr(self):
        if not self.common_start(False):
            return
        d = self.d
        T = self.alloc(d["G"], self.ftype)
        r, t = self.last_bits, d["last_target"]
        f = 0
        if self.prev != PSKIP:
            f = -td(t - r, td(t + 32, 32)) if r < t else td(2 * (r - t), td(t + 32, 32))
            f = clamp(f, -128, 256)
        R, V = self.a["rate"], d["V"]
        c, y, u = self.bits_rate(), d["y"], R // 32
        D = 3 * (LNX[min(td(c, u), 63)] - LNX[min(td(y, u), 63)])
        tr = 0
        if c > V and c > y:
            tr = clamp(2 * D, -128, 256)
        elif c < y < V:
            tr = clamp(D, -128, 256)
        dev = clamp(td(c - V, R // 32), -16, 32)
        if d["ipr"] > 640:
            f, tr = clamp(f, -16, 32), clamp(tr, -16, 32)
        d["acc"] = clamp(d["acc"] + f + tr + dev, 0, 10368)
        d["reenc_cnt"] = 0
        d["last_target"] = T
        self.target = T
        d["y"] = c
        self.frame_qp(d["acc"], False)

    # ------------------------------------------------------------ adaptive modes
    def movement(self):
        mv = self.mv
        if self.is_i(self.prev):
            mv["ib"] = [self.last_bits] + mv["ib"][:1]
            mv["iq"] = [self.rb.get("avg", 0)] + mv["iq"][:1]
        elif self.prev == P:
            mv["pb"] = [self.last_bits] + mv["pb"][:7]
            for k in range(4):
                key = "s%d" % (k + 1)
                mv[key] = [self.rb.get("stat", [0] * 4)[k]] + mv[key][:7]

    def adapt_fterm(self, pc):
        if self.prev == PSKIP:
            return 0
        r, t = self.last_bits, self.d["last_target"]
        if r < t:
            f = -td(t - r, td(t + 32, 32))
        else:
            f = td(pc * td(r - t, td(t + 64, 4)), 16)
        ipr = self.d["ipr"]
        fd = 10 if ipr < 160 else (ipr // 16 if ipr <= 3215 else 200)
        f = td(f, max(fd // 10, 1))
        return clamp(f, -128, 256)

    @staticmethod
    def sgn(x):
        return (x > 0) - (x < 0)

    def gsign(self, s, G, mul):
        return self.sgn(td(td(s - G, 1024) * mul, max(G // 1024, 1)))

    def motion(self):
        d, p, mv = self.d, self.p, self.mv
        wts = []
        for q in mv["iq"]:
            if q < 0:
                wts.append(32)
            else:
                idx = q + 8 - self.rb.get("avg", 0)
                wts.append(14 if idx < 0 else QPOFF3[min(idx, 15)])
        hh = (wts[0] * mv["ib"][0] + wts[1] * mv["ib"][1]) // 32
        P_ = sum(mv["pb"])
        if hh == 0 or P_ == 0:
            n = 255
        else:
            h2 = 64 * hh // P_
            n = 253 if h2 <= 15 else (PERCENT0[h2 // 16] * 256 // 100 if h2 <= 1599 else 81)
        msp = p["min_still_percent"]
        z = td(td((100 - msp) * n + (msp - 30) * 256, 2), 35)
        a_, o_ = mv["s1"], mv["s2"]
        if sum(a_) - max(a_) == min(a_):
            A = 256
        else:
            ta = sum(a_) - max(a_) - min(a_)
            to = sum(o_) - max(o_) - min(o_)
            ci = 15 if d["acc"] >= 2432 else td(d["acc"], 64) - 22
            G = td(to * QPOFF2[max(ci, 0)], ta)
            A = PERCENT1[clamp(G, 1, 16)] * 256 // 100
        J, K = sum(mv["s4"]), sum(mv["s3"])
        if K < 256:
            Mp = 256
        else:
            Mv = clamp(td(20 * J, K // 256), 5, 100)
            Mp = Mv * 256 // 100
        sens, mp = p["motion_sensitivity"], msp
        res = td(td(td(sens * ((100 - mp) * A + (mp - 30) * 256 + 6400), 95) +
                    td((100 - sens) * ((100 - mp) * Mp + (mp - 30) * 256 + 6400), 95), 100) + z + 1, 2)
        return clamp(res, 0, 0xFFFF)

    def avbr(self):
        if not self.common_start(True):
            return
        d, p = self.d, self.p
        prev = d["still"]
        w = max(self.motion(), prev - 2)
        d["still"] = min(prev + 1, 255) if (d["acc"] >= 64 * p["max_still_qp"] and w < prev) else w
        G2 = d["G"] * w // 256
        T = self.alloc(G2, self.ftype)
        d["tp"] = 100 * w // 256
        d["minp"] = p["min_still_percent"]
        f = self.adapt_fterm(100 * w // 256)
        R, V = self.a["rate"], d["V"]
        Vp = w * (V // 256)
        m, y, u = d["m"], d["y"], R // 32
        D = 3 * (LNX[min(td(m, u), 63)] - LNX[min(td(y, u), 63)])
        tr = 0
        if m > y and m > Vp:
            tr = clamp(td(2 * D, 4), -128, 256)
        elif y < Vp and m < y:
            tr = clamp(td(D, 4), -128, 256)
        s1 = self.gsign(d["meas"], G2, 16)
        s2 = self.gsign(d["est"], G2, 32)
        if d["ipr"] > 640:
            tr, f = clamp(tr, -16, 32), clamp(f, -16, 32)
        tot = tr + f + s1 + s2
        acc = d["acc"]
        if m <= R and tot >= 1 and acc >= 64 * p["max_still_qp"]:
            acc += 250 + tot - f
        else:
            acc += tot
        d["acc"] = clamp(acc, 0, 10368)
        d["reenc_cnt"] = 0
        d["last_target"] = T
        self.target = T
        d["y"] = m
        self.frame_qp(d["acc"], True)
        self.sqp = max(self.sqp, min(self.maxqp, self.minqp + p["min_qp_delta"]))

    def psnr(self, K):
        for n, (hi, lo, step) in enumerate(PSNR_SEG):
            if K <= hi:
                return PSNR[n][(K - lo) // step]
        return 3900

    def quality(self):
        p = self.p
        ll, ul = p["bit_ll"], p["bit_ul"]
        pct = lambda v: v * 256 // 100
        band = lambda v, lo: max(min(v, 99), lo)
        if self.payload == 96:
            f, dI = sum(self.qp_hist), self.qi[0] + self.qi[1]
            if f == 0 or dI == 0:
                return 255
            h = td(f, 512)
            h -= 3 if p["min_qp"] < 21 else (2 if p["min_qp"] <= 24 else 0)
            if h < 25:
                return pct(ll)
            up, dn = MAXQP_TAB[clamp(p["psnr_ll"], 0, 99)], MINQP_TAB[clamp(p["psnr_ul"], 0, 99)]
            if h > up:
                k = ul - (2 if h > up + 4 else 5 if h > up + 3 else 12 if h > up + 2 else 15)
                k = clamp(k, 99, max(ul, 99))
            else:
                k = 99 if h > dn else 0
            table = {dn: (47, 92), dn - 1: (42, 85), dn - 3: (38, 75), dn - 4: (30, 63), dn - 5: (12, 55)}
            if h in table:
                return pct(band(ll + table[h][0], table[h][1]))
            if h == dn - 2 or h < dn - 5:
                return 130
            return pct(k)
        if any(v <= 0 for v in self.qp_hist) or self.qi[0] + self.qi[1] == 0:
            return 255
        A = td(sum(self.qp_hist), 8)
        A -= 500 if p["min_qp"] < 21 else (300 if p["min_qp"] <= 24 else 0)
        if A <= 2000:
            return pct(ul)
        Bq, U = 100 * p["psnr_ll"], 100 * p["psnr_ul"]
        if A > Bq:
            D = 253
        else:
            k = ul - (15 if A > Bq - 100 else 12 if A > Bq - 200 else 10 if A > Bq - 300 else 8 if A > Bq - 400
                      else 5 if A > Bq - 500 else 3)
            D = pct(clamp(k, 99, max(ul, 99)))
        if A < U:
            return D
        for lim, add, lo in ((100, 42, 90), (200, 38, 80), (300, 32, 70), (400, 25, 60), (500, 18, 50)):
            if A < U + lim:
                return pct(band(ll + add, lo))
        return pct(ll + 10)

    def qvbr(self):
        if self.reenc_pass() or self.first():
            return
        d, p = self.d, self.p
        self.stat_update()
        dd, dn = self.rb.get("dsum", 0), self.rb.get("dcnt", 0)
        K = ((dd * 3540 + 64) // 128 + dd * 1798320) // (dn + 1)
        l = self.psnr(K)
        qv = d["acc"] if self.payload == 96 else l
        if self.is_i(self.prev):
            self.qi = [qv] + self.qi[:1]
            self.ilimit()
        elif self.prev == P:
            self.qp_hist = [qv] + self.qp_hist[:7]
        q = self.quality()
        L = d["qp_pct"]
        qq = clamp(q, L - 3, L + 6)
        V, m = d["V"], d["m"]
        if qq <= 254:
            Bf = V * 7 // 8 >= m
            if p["min_qp"] > 23:
                if d["acc"] <= 1919 or qq - 3 > 254:
                    qq -= 3
                else:
                    qq += 6 if Bf else 3
            elif d["acc"] > 1919:
                qq += 9 if Bf else 6
        if abs(L - qq) > 19:
            qq = L - 6 if qq < L else L + 10
        d["qp_pct"] = max(qq, 100)
        G2 = d["G"] * max(qq, 0) // 256
        T = self.alloc(G2, self.ftype)
        d["tp"] = 100 * max(qq, 0) // 256
        f = 0
        if self.prev != PSKIP:
            r, t = self.last_bits, d["last_target"]
            f = -td(t - r, td(t + 32, 32)) if r < t else td(2 * (r - t), td(t + 32, 32))
            f = clamp(f, -128, 256)
        R = self.a["rate"]
        Ip = td(qq * (V // 1024), 256) * 1024
        y, u = d["y"], R // 32
        D = LNX[min(td(m, u), 63)] - LNX[min(td(y, u), 63)]
        tr = 0
        if m > Ip and m > y:
            tr = clamp(td(6 * D, 4), -128, 256)
        elif m < y < Ip:
            tr = clamp(td(3 * D, 4), -128, 256)
        dev = clamp(td(m - Ip, R // 16), -4, 8)
        sg = self.gsign(d["meas"], G2, 16)
        if d["ipr"] > 640:
            tr, f = clamp(tr, -16, 32), clamp(f, -16, 32)
        d["acc"] = clamp(d["acc"] + tr + f + dev + sg, 0, 10368)
        d["reenc_cnt"] = 0
        d["last_target"] = T
        self.target = T
        d["y"] = m
        self.frame_qp(d["acc"], True)

    def cvbr(self):
        if not self.common_start(True):
            return
        d, p, a = self.d, self.p, self.a
        S = d["ratio"] // 4
        G2 = d["G"] * S // 256
        ltr = S * ((a["ltmax"] + 255) // 256) if S > 256 else a["ltmax"]
        T = self.alloc(G2, self.ftype)
        d["tp"] = 100 * S // 256
        f = self.adapt_fterm(min(d["tp"], 120))
        R, V = a["rate"], d["V"]
        Vp = S * (V // 256)
        m, y, u = d["m"], d["y"], ltr // 32
        D = LNX[min(td(m, u), 63)] - LNX[min(td(y, u), 63)]
        tr = clamp(td(6 * D, 4), -128, 256) if (max(Vp, y) < m or m < y < Vp) else 0
        s1 = self.gsign(d["meas"], G2, 16)
        s2 = self.gsign(d["est"], G2, 32)
        bias = 0 if R < 32 else DELTA5[min(td(m, R // 32), 63)]
        if d["ipr"] > 640:
            tr, f = clamp(tr, -16, 32), clamp(f, -16, 32)
        d["acc"] = clamp(d["acc"] + tr + f + s1 + s2 + bias, 0, 10368)
        d["reenc_cnt"] = 0
        d["last_target"] = T
        self.target = T
        d["y"] = m
        self.frame_qp(d["acc"], True, self.minqp_adj)
        mx, mn, mqd = self.maxqp, self.minqp, p["max_qp_delta"]
        q = max(self.sqp, min(mx, mn + p["min_qp_delta"]))
        cap = mx - mqd if (mqd < mx and mn < mx - mqd) else mn
        self.sqp = min(q, cap)

    def statics(self, bits):
        d, a = self.d, self.a
        L = len(self.gop_ring)
        if L:
            if self.ftype == VI and self.prev == BG:
                self.gop_ring[(self.gop_idx - 1) % L] += bits
            else:
                self.gop_ring[self.gop_idx] = bits
                self.gop_idx = (self.gop_idx + 1) % L
            d["meas"] = sum(self.gop_ring)
        ln = L or 1
        d["est"] = sum(self.mv["pb"]) // 8 * (ln - 1) + (self.mv["ib"][0] + self.mv["ib"][1]) // 2
        f, s = self.dst_fs()
        d["m"] = td(d["meas"] * f, ln * s)
        if self.inner != CVBR:
            return
        f = f or 1
        U = self.p["lt_unit"]
        if U * f < s:
            U = -(-s // f)
        Bn = max(U * f // s, 1)
        Tn = a["w17"]
        mx = a["rate"]
        E = td(1024 * (mx - mx // 8), a["ltmax"])
        self.cvbr_frames += 1
        if self.prev != PSKIP:
            self.unit_acc += bits
        if self.cvbr_frames % Bn == 0:
            self.lt.put(self.unit_acc // 1024)
            self.unit_acc = 0
        ltk = a["ltmax"] >> 10
        el = self.cvbr_frames * s // f
        full = el >= Tn * U
        if full:
            el = Tn * U
        Dm = ltk * el
        used = self.lt.sum() + self.unit_acc // 1024
        sst = a["w16"]
        if sst == 0 or self.cvbr_frames % sst == 0:
            Q = 100 * used // max(Dm, 1)
            if Q < 40:
                Rr, Ss = -60, -30
            elif Q > 160:
                Rr, Ss = 60, 30
            else:
                Rr = Q - 100
                Ss = td(Rr, 2)
            prev = d["ratio"]
            r = prev - (Ss + td(Rr, 8) if used * 100 > Dm * (100 + self.p["extra_bit"]) else Ss)
            q32 = a["ltmax"] // 32
            r -= MAX_RATE[min(d["m"] // q32, 63) if q32 else 0]
            r = clamp(r, 768, max(E, 1024))
            d["ratio"] = clamp(r, prev - 16, prev + 16)
        ltmin = a["ltmin"] >> 10
        if ltmin and self.cvbr_frames > 1000:
            Fm = Dm if full else ltmin * el
            sm = 0
            if Fm >= 16:
                sm += ADJ1[clamp(16 * used // Fm, 0, 31)]
            if ltmin >= 16:
                sm += ADJ2[min((d["m"] // 1024) // max(a["ltmin"] // 16384, 1), 31)]
            self.minqp_acc = clamp(self.minqp_acc + sm, -7680, 0)
            self.minqp_adj = td(self.minqp_acc, 512) if sm < 0 else 0
        else:
            self.minqp_acc = 0
            self.minqp_adj = 0

    # ------------------------------------------------------------ slots 6, 8
    def read(self, ev):
        h265 = self.payload == 265
        bytes_ = ev.get("bytes", 0)
        s = ev.get("stat", [0, 0, 0, 0])
        stats = [s[0], s[1], s[2] & 0x1FFFFFF, s[3] & 0x1FFFFFF]
        t = ev.get("tex", [0, 0, 0, 0])
        if h265:
            tex = [t[0] & 0xFFFF, t[1] & 0x1FFFF, t[2] & 0x7FFFF, t[3] & 0x7FFFF]
        else:
            tex = [0, (t[1] >> 2) & 0x7FFF, t[2] & 0x7FFFF, (t[3] & 0x7FFFF) * 4]
        self.rb = {"bits": 8 * bytes_ * (2 if (h265 and self.stream_copy) else 1), "stat": stats,
                   "dsum": ev.get("dsum", 0) & 0x7FFF if h265 else 0, "dcnt": ev.get("dcnt", 0) if h265 else 0,
                   "tex": tex}
        div = self.blk8 if h265 else self.mb
        self.rb["avg"] = td(ev.get("qpsum", 0) & 0x3FFFFFF, div)

    def reenc_rule(self, ov, buf):
        d, p = self.d, self.p
        if self.payload not in (96, 265) or self.inner not in (CBR, VBR, AVBR, QVBR, CVBR):
            return False
        if d["reenc_cnt"] >= p["max_reencode"]:
            return False
        if ov >= 100:
            t = self.target
            t = t * 100 // (ov + 10) if t < 8 * buf else buf * 720 // 100
            self.target = min(t, M32)
            d["last_target"] = self.target
            self.first_i(self.target)
            q = td(d["acc"], 64)
            if q > self.sqp:
                d["reenc_qp"] = q
                if self.is_i():
                    d["i_avg"] = q
            d["reenc_cnt"] += 1
            return True
        b = min(self.rb["bits"], M32)
        big = 2 * b > 3 * self.target if self.is_i() else b > 3 * self.target
        st = self.a["stat"]
        cur = self.bits.sum()
        nxt = cur - (self.bits.v[0] if self.bits.n else 0) + b
        if self.bits.n == 0:
            return False
        c, v = cur // st, nxt // st
        R = self.a["rate"]
        base = 64 * self.sqp if self.is_i() else d["acc"]
        if self.inner == CBR:
            if self.state == 3 and b >= d["sf_thr"] and self.sf_prio == 2:
                return self.super_req(b)
            step = R // 20
            if not big or not v - c > step or (R - 2 * step <= v <= R + 2 * step):
                return False
            lv = max(0, min(self.level + b, self.size) - self.drain)
            t = self.target
            M = -td(4 * (t - b), td(b + 8, 8)) if t > b else td(4 * (b - t), td(t + 8, 8))
            rate = clamp(td(96 * (v - R), R), -32, 32)
            il = d["init_level"]
            lvl = clamp(td(32 * (lv - il), il), -32, 32)
            u = R // 32
            tr = 3 * (LNX[min(td(v, u), 63)] - LNX[min(td(c, u), 63)])
            if R < c < v:
                tr = max(min(2 * tr, 256), -192)
            else:
                tr = max(min(tr, 256), -192) if self.is_i() else 0
            cand = clamp(tr + clamp(M, -128, 256) + rate + lvl + base, 64 * self.minqp, 64 * self.maxqp)
            return self.final(cand)
        low = min(self.minqp + p["min_qp_delta"], 51)
        high = 0 if p["max_qp_delta"] >= self.maxqp else self.maxqp - p["max_qp_delta"]
        high = max(high, low)
        if self.ftype == P and p["scene"]:
            tx = self.rb["tex"]
            sc = 6400 * tx[0] + 1600 * tx[1] + 400 * tx[2] + 100 * tx[3]
            if sc > 90 * (self.height // 4) * (self.width // 4):
                if p["ins_idr"] and self.a["gm"] != BMODE:
                    self.index = 0
                    d["reenc_qp"] = clamp(d["i_avg"], low, high)
                    d["i_avg"] = d["reenc_qp"]
                else:
                    q = td(self.sqp + d["i_avg"] - 4 + (8 if 6 * self.target < b else 0), 2)
                    d["reenc_qp"] = clamp(q, low, high)
                d["reenc_cnt"] = p["max_reencode"]
                return True
        if self.state == 3 and b >= d["sf_thr"] and self.sf_prio == 2:
            return self.super_req(b)
        V = d["V"]
        if not (v - c > R // 20) or not (v > R - R // 8) or not big:
            return False
        t = self.target
        ft = -td(t - b, td(b + 32, 32)) if t > b else td(b - t, td(t + 32, 32))
        rate = clamp(td(96 * (c - V), V), -32, 32)
        u = R // 32
        tr = 0
        if c > V and c > v:
            tr = max(min(6 * (LNX[min(td(c, u), 63)] - LNX[min(td(v, u), 63)]), 256), -192)
        cand = clamp(tr + clamp(ft, -128, 256) + rate + base, 64 * low, 64 * high)
        return self.final(cand)

    def super_req(self, b):
        d = self.d
        x = td(4 * (b - d["sf_thr"]), self.target or 1) * 160
        x = 640 if x >= 609 else (128 if x < 97 else x)
        return self.final(clamp(x + 64 * self.sqp, 64 * self.minqp, 64 * self.maxqp))

    def final(self, cand):
        d = self.d
        if td(cand, 64) > self.sqp:
            d["reenc_qp"] = td(cand, 64)
            d["reenc_cnt"] += 1
            if self.is_i():
                d["i_avg"] = td(cand, 64)
            else:
                d["acc"] = clamp(cand, 0, 10368)
            return True
        return False

    def discard(self):
        self.state = 2
        self.bm_zero()
        return 1

    def end(self, ev):
        b = min(self.rb["bits"], M32)
        if ev.get("lost"):
            self.state = 1
            self.take_back()
            return 2, 0
        self.state = 1
        es = ev.get("es", 0xFF)
        ov, buf = ev.get("ov", 0), ev.get("buf", 1 << 20)
        gm = self.a["gm"]
        disc = self.d["reenc_cnt"] >= self.p["max_reencode"] and ov > 99
        if es != 0xFF:
            if gm == ADVSMARTP and self.ftype == BG and es & 4:
                if not es & 8 or es & 2:
                    return -1, 0
            elif gm == ADVSMARTP and self.ftype == BG:
                if disc:
                    return self.discard(), 0
                self.take_back()
                return 2, 0
            else:
                return self.discard(), 0
        if disc:
            return self.discard(), 0
        if self.ftype != PSKIP and self.reenc_rule(ov, buf):
            self.state = 3
            self.take_back()
            return 2, 0
        return self.accept(b, ev.get("extra", 0))

    def accept(self, b, extra):
        gm, t = self.a["gm"], self.ftype
        new_gop = 0
        if self.inner in (AVBR, CVBR):
            self.statics(b)
        if gm == ADVSMARTP and t == BG:
            self.bits.put(b)
            self.level = min(self.level + b, self.size)
        elif gm == ADVSMARTP and t == VI and self.prev == BG:
            self.frames.put(1 if b > 0 else 0)
            if self.bits.n:
                self.bits.v[-1] += b
            self.level = max(0, min(self.level + b, self.size) - self.drain)
        else:
            self.bm_update(b)
        if self.inner == CVBR:
            self.st.put(b)
        if extra == 1:
            self.index += 1
        self.prev = t
        if t != B:
            self.index += 1
            if self.index >= self.lat["gop"]:
                self.index = 0
        smart = gm in (SMARTP, ADVSMARTP)
        if self.latched and (t == IDR or (smart and t == BG)):
            self.idr_req = 0
        if smart:
            if not (gm == ADVSMARTP and t == BG):
                self.bgc += 1
            if self.bgc >= self.lat["bg"] or (gm == ADVSMARTP and not self.bg_active and self.bgc >= self.lat["gop"]):
                self.bgc, new_gop, self.bg_active = 0, 1, 0
            if self.idr_req:
                self.bgc, new_gop, self.bg_active = 0, 1, 0
                if self.instant:
                    self.frc_init()
                    self.seq_none = True
        if t != PSKIP:
            self.last_bits = b
        return 0, new_gop

    # ------------------------------------------------------------ register words
    def regs(self, req):
        t = self.ftype
        kind = 0 if t in (IDR, BG) else (2 if t == B else 1)
        det = self.det[0 if kind == 0 else (1 if kind == 2 else 2)]
        sq, mx, mn = (req, req, req) if req <= 51 else (self.sqp, self.maxqp, self.minqp)
        h265 = self.payload == 265
        w15 = 1 | (det["flag1"] << 1)
        w15 |= (1 << 2 | 1 << 15) if not h265 else det["byte0"] << 18
        if h265 and self.scene == 1:
            for k in (0, 1):
                self.det[k].update(flag1=0, flag4=1, byte0=0)
        w20 = mn | mx << 8 | (0 if h265 else 1 << 16)
        thr = self.p["thr"][kind]
        w24 = [thr[4 * k] | thr[4 * k + 1] << 8 | thr[4 * k + 2] << 16 | thr[4 * k + 3] << 24 for k in range(4)]
        return [w15, self.target, sq << 10 | 1 << 19, w20, (self.p["row"] & 0xF) | ((self.target // self.rows) &
                                                                               0x1FFFFFF) << 6,
                (self.target // self.blocks) & 0xFFFF] + w24


def main():
    trace = json.load(open(sys.argv[1]))
    ch = None
    out = []
    for ev in trace:
        k = ev["ev"]
        if k == "create":
            ch = Chan(ev)
            ch.prev_in = NOFRAME
        elif k == "param":
            ch.set_param_words(ev["words"])
        elif k == "idr":
            ch.instant = 0
            ch.idr_req = 1
            if ev["instant"]:
                ch.frc_init()
                ch.seq_none = True
                ch.instant = 1
        elif k == "copy":
            ch.stream_copy = ev["on"]
        elif k == "sf":
            ch.sf_mode, ch.sf_thr, ch.sf_prio = ev["mode"], ev["thr"], ev["prio"]
        elif k == "attr":
            change_attr(ch, ev)
        elif k == "frame":
            t = ch.start(ev)
            if t == SKIP:
                out.append("skip frc=%d enc=%d level=%d" % (ch.frc_acc, ch.enc_cnt, ch.level))
                continue
            ch.prev_in_next = t
            idr = ch.decide(t, ev.get("fparam", {}))
            words = ch.regs(ev.get("req", 0xFF))
            ch.read(ev)
            verdict, ng = ch.end(ev)
            ch.prev_in = t
            d = getattr(ch, "d", {})
            out.append("type=%d tgt=%d sqp=%d max=%d min=%d idr=%d pb=%d v=%d ng=%d acc=%d lvl=%d frc=%d enc=%d "
                       "st=%d idx=%d bg=%d ratio=%s regs=%s" % (
                           t, ch.target, ch.sqp, ch.maxqp, ch.minqp, idr, ch.pbw, verdict, ng, d.get("acc", 0),
                           ch.level, ch.frc_acc, ch.enc_cnt, ch.state, ch.index, ch.bgc,
                           ",".join(str(d.get(x, 0)) for x in ("r_i", "r_b", "r_sp", "r_bg", "r_vi", "ipr", "ratio",
                                                                 "tp")),
                           ",".join("%x" % w for w in words)))
    sys.stdout.write("\n".join(out) + "\n")


def change_attr(ch, ev):
    old = dict(ch.a)
    old_inner, old_gm = ch.inner, ch.a["gm"]
    ch.set_attr_words(ev["mode"], ev["words"], ev["gop"])
    n = ch.a
    size_changed = ev["w"] != ch.width or ev["h"] != ch.height
    need1 = 8 * n["stat"] * n["src"]
    need2 = 8 * (n["bg"] if n["gm"] in (SMARTP, ADVSMARTP) else n["gop"])
    p1, p2 = max(ch.part1, need1), max(ch.part2, need2)
    total = (p1 + p2 + 4095) // 4096 * 4096
    adopted = total > ch.buf_alloc
    ch.part1, ch.part2, ch.buf_alloc = p1, p2, max(total, ch.buf_alloc)
    if size_changed or ch.inner != old_inner or ev.get("force") == 1:
        ch.p = ch.default_params()
        ch.bm_init()
        ch.dec_init()
        ch.frame_reset()
        ch.sf_mode, ch.sf_thr, ch.sf_prio = 0, [500000] * 3, 1
        ch.det_reset()
        ch.idr_req = 1
        ch.width, ch.height = ev["w"], ev["h"]
        ch.size_blocks()
        return
    cls = 0
    gm = n["gm"]
    if (gm == DUALP and n["sp"] != old["sp"]) or (gm in (SMARTP, ADVSMARTP) and n["bg"] != old["bg"]) or \
            (gm in (BMODE, LOWDELAYB) and n["bn"] != old["bn"]):
        cls = 2
    elif any(n[x] != old[x] for x in ("gop", "stat", "src", "dst")):
        cls = 2
    elif ch.inner in (VBR, CBR, AVBR, QVBR) and n["rate"] != old["rate"]:
        cls = 2
    elif ch.inner == CVBR and any(n[x] != old[x] for x in ("w16", "w17", "ltmax", "ltmin")):
        cls = 2
    if cls == 2:
        if n["gop"] != old["gop"] and old_gm in (SMARTP, ADVSMARTP):
            ch.idr_req = 1
        ch.sf_mode, ch.sf_thr, ch.sf_prio = 0, [500000] * 3, 1
        ch.bm_init()
        ch.dec_init()
    elif adopted:
        ch.bm_init()


main()
