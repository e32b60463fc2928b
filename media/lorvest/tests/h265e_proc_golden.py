#!/usr/bin/env python3
"""The expected text of the H.265 encoder's proc entry, from a JSON record of
the values it shows (read on stdin), written with Python's % formatting.

Record: {"devices": n, "mod": [[one_pack, vb_source, power_save, viza,
qp_hstgrm, max_ud] per device x 9 VFs ...], "chns": [{...}, ...]} with the
channel fields named as below.
"""
import json
import sys

GOP = ["NormalP", "DualP", "SmartP", "AdvSmartP", "Bmode", "LowdelayB"]
PROFILE = ["mp", "main10"]
YN = ["N", "Y"]
OPMODE = ["AUTO", "MANUAL"]
SCENE = ["Scene_0", "Scene_1", "Scene_2"]


def title(name, width):
    line = "-----" + name
    return line + "-" * (width - len(line)) + "\n"


def yn(v):
    return YN[v] if v in (0, 1) else ""


def cost(v):
    return 8 - v if 1 <= v <= 7 else v


def render(rec):
    out = ["\n[H265E] Version: [QmDVPP]\n\n", title("MODULE PARAM", 79)]
    out.append(" %10s %8s %12s %18s %18s %18s%18s%18s\n" % (
        "DEVICE_ID", "VF_ID", "OnePack", "H265eVBSource", "PowerSaveEn", "VizaBufMode", "bQpHstgrmEn",
        "MaxUserDataLen"))
    for d in range(rec["devices"]):
        for v in range(9):
            m = rec["mod"][(d if d < 2 else 0) * 9 + (v if d < 2 else 0)]
            out.append(" %10u %8u %12u %18d %18u %18u%18d%18u\n" % (d, v, m[0], m[1], m[2], m[3], m[4], m[5]))
    chns = rec["chns"]
    out.append(title("CHN ATTR", 79))
    out.append("%7s%10s%10s%10s%10s%10s%8s%10s%10s%10s%12s\n" % (
        "ID", "MaxWidth", "MaxHeight", "Width", "Height", "Profile", "C2GEn", "BufSize", "ByFrame", "GopMode",
        "MaxStrCnt"))
    for c in chns:
        out.append("%7d%10u%10u%10u%10u%10s%8s%10u%10s%10s%12u\n" % (
            c["id"], c["max_w"], c["max_h"], c["w"], c["h"], PROFILE[c["profile"]], yn(c["c2g"]), c["buf_size"],
            yn(c["by_frame"]), GOP[c["gop_mode"]], c["max_str"]))
    out.append("\n")
    out.append(title("PICTURE INFO", 79))
    out.append("%7s%14s%14s%12s%12s%12s%12s%12s%12s%12s%12s\n" % (
        "ID", "EncStart", "EncSucceed", "Lost", "Disc", "Pskip", "Recode", "MaxRecode", "RlsStr", "UnrdStr", "Cycle"))
    for c in chns:
        out.append("%7d%14d%14d%12d%12d%12d%12d%12d%12d%12d%12u\n" % tuple([c["id"]] + c["counters"]))
    out.append("\n")
    out.append(title("STREAM BUFFER", 79))
    out.append("%7s%12s%12s%12s%12s%12s%12s%15s\n" % (
        "ID", "RdTail", "RdHead", "WrTail", "WrHead", "DataLen", "BufFree", "H265MemCnt"))
    for c in chns:
        for rt, rh, wt, wh, length, reserve in c["rings"]:
            data = wt - rh + (length if wt < rh else 0)
            free = rt - wh - reserve if rt > wh else length - wh + rt - reserve
            out.append(" %6d0x%10x0x%10x0x%10x0x%10x%12d%12d%15d\n" % (c["id"], rt, rh, wt, wh, data, free,
                                                                       c["mem"]))
        out.append("\n")
    out.append(title("RefParam INFO", 79))
    out.append("%7s%12s%12s%12s%18s%18s%18s\n" % ("ID", "EnPred", "Base", "Enhance", "UsedFrame", "MaxUsedFrame",
                                                 "RcnRefShareBuf"))
    for c in chns:
        out.append("%7d%12s%12u%12u%18d%18d%18s\n" % (c["id"], yn(c["en_pred"]), c["base"], c["enhance"], c["used"],
                                                      c["peak"], "N"))
    out.append("\n")
    out.append(title("ROIBG INFO", 81))
    out.append("%7s%10s%10s\n" % ("ID", "BgSrcFr", "BgTarFr"))
    for c in chns:
        out.append("%7d%10d%10d\n" % (c["id"], -1, -1))
    out.append("\n")
    out.append(title("Syntax INFO1", 79))
    out.append("%7s%10s%10s%10s%15s%15s%15s%10s\n" % (
        "ID", "SlcspltEn", "Slcmode", "Slcsize", "IntraRefresh", "RefreshMode", "RefreshNum", "QpOfIDR"))
    for c in chns:
        split, ir = c["split"], c["ir"]
        mode = "column" if ir[1] == 1 else "row"
        if not split[0] and not ir[0]:
            out.append("%7d%10s%10s%10s%15s%15s%15s%10s\n" % (c["id"], "N", "N/A", "N/A", "N", "N/A", "N/A", "N/A"))
        elif split[0] and not ir[0]:
            out.append("%7d%10s%10u%10u%15s%15s%15s%10s\n" % (c["id"], "Y", split[1], split[2], "N", "N/A", "N/A",
                                                              "N/A"))
        elif not split[0]:
            out.append("%7d%10s%10s%10s%15s%15s%15u%10u\n" % (c["id"], "N", "N/A", "N/A", "Y", mode, ir[2], ir[3]))
        else:
            out.append("%7d%10s%10u%10u%15s%15s%15u%10u\n" % (c["id"], "Y", split[1], split[2], "Y", mode, ir[2],
                                                              ir[3]))
    out.append("\n")
    out.append(title("Syntax INFO2", 79))
    out.append("%7s%10s%8s%8s%10s%10s%12s\n" % ("ID", "DblkEn", "Tc", "Beta", "Saoluma", "Saochroma", "EntrpyFlag"))
    for c in chns:
        out.append("%7d%10d%7d%8d%10d%10d%12d\n" % (c["id"], 1, 0, 0, 1, 1, 0))
    out.append("\n")
    out.append(title("Syntax INFO3", 79))
    out.append("%7s%12s%12s%12s%12s\n" % ("ID", "TimInfFlag", "NumInTick", "TimeScal", "DiffOne"))
    for c in chns:
        t = c["timing"]
        if t[0] == 1:
            out.append("%7d%12s%12u%12u%12u\n" % (c["id"], "Y", t[1], t[2], t[3]))
        else:
            out.append("%7d%12s%12s%12s%12s\n" % (c["id"], yn(t[0]), "N/A", "N/A", "N/A"))
    out.append("\n")
    out.append(title("Pu INFO", 79))
    out.append("%7s%12s%15s%15s%15s%15s\n" % ("ID", "ConsIntra", "IntraSmoothing", "SearchWindow", "Hor", "Ver"))
    for c in chns:
        out.append("%7d%12u%15u%15s%15u%15u\n" % (c["id"], 0, 0, "AUTO", 0, 0))
    out.append("\n")
    out.append(title("Trans INFO", 79))
    out.append("%7s%12s%12s\n" % ("ID", "CbQpOffset", "CrQpOffset"))
    for c in chns:
        out.append("%7d%12d%12d\n" % (c["id"], 0, 0))
    out.append("\n")
    out.append(title("Foreground && Scene INFO", 91))
    out.append("%7s%20s%20s%10s\n" % ("ID", "ForegroundSkipCoef", "BackgroundSkipCoef", "SceneMode"))
    for c in chns:
        out.append("%7d%20u%20u%10s\n" % (c["id"], 8, 8, SCENE[c["scene"]]))
    out.append("\n")
    out.append(title("CuPrediction", 84))
    out.append("%7s%10s%12s%12s%12s%12s%12s%12s%12s%12s\n" % (
        "ID", "PredMode", "Inter8Cost", "Inter16Cost", "Inter32Cost", "Inter64Cost", "Intra4Cost", "Intra8Cost",
        "Intra16Cost", "Intra32Cost"))
    for c in chns:
        # pred_mode, intra32, intra16, intra8, intra4, inter64, inter32, inter16, inter8
        p = c["pred"]
        out.append("%7d%10s%12u%12u%12u%12u%12u%12u%12u%12u\n" % (
            c["id"], OPMODE[p[0]], cost(p[8]), cost(p[7]), cost(p[6]), cost(p[5]), cost(p[4]), cost(p[3]),
            cost(p[2]), cost(p[1])))
    out.append("\n")
    out.append(title("SkipBias", 80))
    out.append("%7s%15s%10s%10s%20s%20s\n" % ("ID", "SkipBiasEn", "Gain", "Offset", "ForegroundCost",
                                              "BackgroundCost"))
    for c in chns:
        out.append("%7d%15s%10u%10u%20u%20u\n" % (c["id"], "N", 8, 8, 0, 0))
    out.append("\n")
    return "".join(out)


if __name__ == "__main__":
    sys.stdout.write(render(json.load(sys.stdin)))
