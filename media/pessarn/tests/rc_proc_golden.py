#!/usr/bin/python3
"""The text of the proc entry "rc" for freshly created channels, formatted
with Python's % operator from the channels' attributes and the documented
defaults of each mode. Argument: a JSON list of channels
{"chn", "mode", "words" (user words 1..9), "gop" (gop mode and three words)}."""
import json
import sys

INNER = {1: 1, 2: 0, 3: 2, 4: 3, 5: 4, 6: 5, 7: 6}
NAMES = ["VBR", "CBR", "AVBR", "QVBR", "CVBR", "FIXQP", "QPMAP"]
GOPS = ["NormalP", "DualP", "SmartP", "AdvSmartP", "Bmode", "LowdelayB"]
MADI = [0, 0, 0, 0, 3, 3, 5, 5, 8, 8, 8, 15, 15, 20, 25, 25]
DET = [0, 0, 0, 0, 3, 3, 5, 5, 8, 8, 8, 15, 20, 20, 25, 25]
# min_qp, max_qp, min_i_qp, max_i_qp per inner mode 0..4
QPS = [(24, 51, 24, 51), (10, 51, 10, 51), (24, 51, 24, 51), (16, 51, 16, 51), (22, 47, 20, 47)]
# change_pos, min_still_percent, max_still_qp, min_still_psnr, motion, bit ul, bit ll, psnr ul, psnr ll,
# extra bit percent, long-term unit
REC = {0: [90, 100, 51, 0, 100, 125, 45, 30, 23, 5, 60], 2: [65, 25, 35, 0, 100, 125, 45, 30, 23, 5, 60],
       3: [90, 100, 51, 0, 100, 110, 45, 40, 23, 5, 60], 4: [100, 100, 51, 0, 100, 125, 45, 30, 23, 5, 60]}


def chan(c):
    m = c["mode"]
    ext = m if m < 10 else m - 10
    inner = INNER[ext]
    w = [0] + c["words"] + [0] * 9
    g = c["gop"] + [0, 0, 0]
    d = {"chn": c["chn"], "inner": inner, "payload": 96 if m < 10 else 265, "gop": w[1], "stat": w[2],
         "src": w[3], "dst": w[4], "gm": g[0]}
    if inner == 5:
        d.update(stat=1, src=w[2], dst=w[3], iqp=w[4], pqp=w[5], bqp=w[6])
    d["rate_k"] = w[5]
    if inner == 4:
        d.update(st=w[6], lt=w[7], ltmax=w[8], ltmin=w[9])
    if inner == 6:
        d["qpmap_mode"] = w[5] if d["payload"] == 265 else 0
    d["ip"] = {0: g[1], 1: g[3], 2: g[2], 3: g[2], 4: g[3], 5: g[3]}[g[0]]
    d["sp"] = g[1] if g[0] == 1 else 0
    d["spd"] = g[2] if g[0] == 1 else 0
    d["bg"] = g[1] if g[0] in (2, 3) else 0
    d["vid"] = g[3] if g[0] in (2, 3) else 0
    d["bn"] = g[1] if g[0] in (4, 5) else 0
    d["bd"] = g[2] if g[0] in (4, 5) else 0
    # Buffer model: rate and seconds by mode; level = size / 8.
    if inner == 1:
        r, s = w[5] * 1024, 5
    elif inner in (0, 2, 3):
        r, s = w[5] * 1024 // 2, min(d["stat"], 5)
    elif inner == 4:
        r, s = w[8] * 1024 // 2, min(d["stat"], 5)
    else:
        r, s = 0, 10
    d["level"] = r * s // 8
    if inner <= 4:
        d["qps"] = QPS[inner]
        d["row"], d["ffsqp"], d["dir"] = 1, -1, 8
        d["thr"] = MADI
        d["rec"] = REC.get(inner, [5] + [0] * 10)
    else:
        d["row"], d["ffsqp"], d["dir"] = 0, -1, 8
        d["thr"] = [0] * 8 + [255] * 8
    return d


def main():
    chans = sorted((chan(c) for c in json.loads(sys.argv[1])), key=lambda x: x["chn"])
    o = []
    p = o.append
    p("\n[RC] Version: [QmDVPP]\n\n")
    p("\n------BASE PARAMS 1------------------------------------------------------------\n")
    p("%7s%7s%8s%6s%12s%8s%8s%10s%8s%5s%5s%5s \n" % ("ChnId", "Gop", "StatTm", "ViFr", "TrgFr", "ProType", "RcMode",
                                                   "Br(kbps)", "FluLev", "IQp", "PQp", "BQp"))
    for d in chans:
        trg = "%d/%d" % (d["dst"] & 0xFFFF, d["dst"] >> 16) if d["dst"] > 0xFFFF else "%d" % d["dst"]
        head = (d["chn"], d["gop"], d["stat"], d["src"], trg, d["payload"], NAMES[d["inner"]])
        if d["inner"] == 1:
            p("%7d%7u%8u%6u%12s%8d%8s%10u%8u%5s%5s%5s\n" % (head + (d["rate_k"], 1, "N/A", "N/A", "N/A")))
        elif d["inner"] <= 4:
            p("%7d%7u%8u%6u%12s%8d%8s%10u%8s%5s%5s%5s\n" % (head + (d["rate_k"], "N/A", "N/A", "N/A", "N/A")))
        elif d["inner"] == 5:
            p("%7d%7u%8u%6u%12s%8d%8s%10s%8s%5u%5u%5u\n" % (head + ("N/A", "N/A", d["iqp"], d["pqp"], d["bqp"])))
        else:
            p("%7d%7u%8u%6u%12s%8d%8s%10s%8s%5s%5s%5s\n" % (head + ("N/A",) * 5))
    p("\n------BASE PARAMS 2------------------------------------------------------------\n")
    p("%7s%8s%8s%8s%8s%12s%12s%12s \n" % ("ChnId", "MinQp", "MaxQp", "VizAQp", "MaxIQp", "EnableIdr", "bQpMapEn",
                                          "QpMapMode"))
    for d in chans:
        if d["inner"] <= 4:
            p("%7d%8u%8u%8u%8u%12s%12s%12s\n" % ((d["chn"],) + d["qps"] + ("Y", "N", "N/A")))
        elif d["inner"] == 5:
            p("%7d%8s%8s%8s%8s%12s%12s%12s\n" % (d["chn"], "N/A", "N/A", "N/A", "N/A", "Y", "N/A", "N/A"))
        else:
            mode = ["MEANQP", "MINQP", "MAXQP"][d["qpmap_mode"]] if d["payload"] == 265 else "N/A"
            p("%7d%8d%8d%8d%8d%12s%12s%12s\n" % (d["chn"], 0, 51, 0, 51, "Y", "Y", mode))
    p("\n------BASE PARAMS 3------------------------------------------------------------\n")
    p("%7s%20s%20s%20s%20s \n" % ("ChnId", "LongTermStatTime", "ShortTermStatTime", "LongTermMaxBitrate",
                                  "LongTermMinBitrate"))
    for d in chans:
        if d["inner"] == 4:
            p("%7d%20d%20d%20d%20d\n" % (d["chn"], d["lt"], d["st"], d["ltmax"], d["ltmin"]))
    thr_rows = lambda t: "  [" + "".join(" %3u" % x for x in t) + "]\n"
    p("\n-----RUN COMM PARAM 1----------------------------------------------------------\n")
    p("%7s%12s%32s\n" % ("ChnId", "RowQpDelta", "ThrdI(16)"))
    for d in chans:
        p("%7d%12u" % (d["chn"], d["row"]) + thr_rows(d["thr"]))
    p("\n-----RUN COMM PARAM 2------------------------------------------------------------\n")
    p("%7s%17s%27s\n" % ("ChnId", "FirstFrmStartQP", "ThrdP(16)"))
    for d in chans:
        p("%7d%12d" % (d["chn"], d["ffsqp"]) + thr_rows(d["thr"]))
    p("\n-----RUN COMM PARAM 3----------------------------------------------------------\n")
    p("%7s%15s%32s\n" % ("ChnId", "DirectionThrd", "ThrdB(16)"))
    for d in chans:
        p("%7d%12u" % (d["chn"], d["dir"]) + thr_rows(d["thr"]))
    p("\n-----RUN COMM PARAM 4----------------------------------------------------------\n")
    p("%7s%8s%12s%12s%10s%12s%12s%12s%12s%12s%12s\n" % ("ChnId", "bLost", "LostThr", "LostFrmStr", "EncGap",
                                                       "RCPriority", "SprFrmMod", "SprIFrm", "SprPFrm", "SprBFrm",
                                                       "bClrStat"))
    for d in chans:
        p("%7d%8s%12u%12s%10u%12s%12s%12u%12u%12u%12u\n" % (d["chn"], "N", 0x5000000, "NORMAL", 0, "BITRATE", "None",
                                                            500000, 500000, 500000, 1))
    p("\n-----RUN COMM PARAM 5----------------------------------------------------------\n")
    p("%7s%25s%25s\n" % ("ChnId", "bDetectSceneChange", "bAdapInsertIFrame"))
    for d in chans:
        p("%7d%25s%25s\n" % (d["chn"], "Y", "N"))
    tab_rows = lambda t: "  [" + "".join(" %3d" % x for x in t) + "]\n"
    p("\n-----Foreground INFO 1----------------------------------------------------------\n")
    p("%7s%12s%15s%35s\n" % ("ChnId", "bThrdEn", "DirectionThrd", "ThrdP(16)"))
    for d in chans:
        p("%7d%12u%12u" % (d["chn"], 0, 8) + tab_rows(DET))
    p("\n-----Foreground INFO 2----------------------------------------------------------\n")
    p("%7s%12s%15s%35s\n" % ("ChnId", "ThreshGain", "ThreshOffset", "ThrdB(16)"))
    for d in chans:
        p("%7d%12u%12u" % (d["chn"], 8, 8) + tab_rows(DET))
    p("\n-----GOP MODE ATTR-------------------------------------------------------------\n")
    p("%7s%10s%10s%12s%10s%10s%10s%12s%10s\n" % ("ChnId", "GopMode", "IpQpDelta", "SPInterval", "SPQpDelta",
                                               "BFrmNum", "BQpDelta", "BgInterval", "ViQpDelta"))
    for d in chans:
        gm, n = d["gm"], "N/A"
        if gm == 0:
            p("%7d%10s%10d%12s%10s%10s%10s%12s%10s\n" % (d["chn"], GOPS[gm], d["ip"], n, n, n, n, n, n))
        elif gm == 1:
            p("%7d%10s%10d%12u%10d%10s%10s%12s%10s\n" % (d["chn"], GOPS[gm], d["ip"], d["sp"], d["spd"], n, n, n, n))
        elif gm in (2, 3):
            p("%7d%10s%10d%12s%10s%10s%10s%12u%10d\n" % (d["chn"], GOPS[gm], d["ip"], n, n, n, n, d["bg"], d["vid"]))
        else:
            p("%7d%10s%10d%12s%10s%10u%10d%12s%10s\n" % (d["chn"], GOPS[gm], d["ip"], n, n, d["bn"], d["bd"], n, n))
    p("\n-----RUN CBR PARAM ------------------------------------------------------------\n")
    p("%7s%10s%10s%8s%8s%8s%8s%15s\n" % ("ChnId", "MinIprop", "MaxIprop", "MaxQp", "MinQp", "MaxIQp", "VizAQp",
                                        "MaxReEncTimes"))
    for d in chans:
        if d["inner"] == 1:
            q = d["qps"]
            p("%7d%10u%10u%8u%8u%8u%8u%15d\n" % (d["chn"], 1, 100, q[1], q[0], q[3], q[2], 2))
    p("\n-----RUN VBR COMM PARAM ------------------------------------------------------------\n")
    p("%7s%8s%10s%10s%8s%8s%8s%8s%15s\n" % ("ChnId", "ChgPs", "MinIprop", "MaxIprop", "MaxQp", "MinQp", "MaxIQp",
                                           "VizAQp", "MaxReEncTimes"))
    for d in chans:
        if d["inner"] in (0, 2, 3, 4):
            q = d["qps"]
            p("%7d%8d%10u%10u%8u%8u%8u%8u%15d\n" % (d["chn"], d["rec"][0], 1, 100, q[1], q[0], q[3], q[2], 2))
    p("\n-----RUN AVBR PARAM ------------------------------------------------------------\n")
    p("%7s%15s%15s%15s%15s%15s\n" % ("ChnId", "MaxStillQP", "MotionSensi", "MinPercent", "MinStillPSNR",
                                     "MinQpDelta"))
    for d in chans:
        if d["inner"] == 2:
            r = d["rec"]
            p("%7d%15u%15u%15d%15u%15u\n" % (d["chn"], r[2], r[4], 0, r[3], 0))
    p("\n-----RUN QVBR PARAM ------------------------------------------------------------\n")
    p("%7s%15s%15s%18s%18s\n" % ("ChnId", "BitPercentLL", "BitPercentUL", "PsnrFluctuateLL", "PsnrFluctuateUL"))
    for d in chans:
        if d["inner"] == 3:
            r = d["rec"]
            p("%7d%15d%15d%18d%18d\n" % (d["chn"], r[6], r[5], r[8], r[7]))
    p("\n-----RUN CVBR PARAM ------------------------------------------------------------\n")
    p("%7s%15s%15s%20s%25s\n" % ("ChnId", "MinQpDelta", "MaxQpDelta", "ExBitPercent", "LongTermStatTimeUnit"))
    for d in chans:
        if d["inner"] == 4:
            r = d["rec"]
            p("%7d%15u%15u%15u%20u\n" % (d["chn"], 0, 0, r[9], r[10]))
    p("\n-----RUN INFO1-----------------------------------------------------------------\n")
    p("%7s%14s%8s%8s%12s%12s%10s%12s%10s%8s%8s\n" % ("ChnId", "InsBr(kbps)", "InsFr", "WatL", "CfgBt(kb)",
                                                    "RealBt(kb)", "IPRatio", "TarPercent", "StartQp", "MinQp",
                                                    "MaxQp"))
    for d in chans:
        wl = d["level"] // 1024
        if d["inner"] == 2:
            p("%7d%14u%8u%8d%12u%12u%10d%12d%10u%8u%8u\n" % (d["chn"], 0, 0, wl, 0, 0, 0, 0, 0, 0, 0))
        else:
            p("%7d%14u%8u%8d%12u%12u%10d%12s%10u%8u%8u\n" % (d["chn"], 0, 0, wl, 0, 0, 0, "N/A", 0, 0, 0))
    p("\n-----RC HierarchicalQp INFO-----------------------------------------------------\n")
    p("%7s%10s%12s%12s%12s%12s%12s%12s%12s%12s\n" % ("ChnId", "bEnable", "FrameNum[0]", "FrameNum[1]", "FrameNum[2]",
                                                   "FrameNum[3]", "QpDelta[0]", "QpDelta[1]", "QpDelta[2]",
                                                   "QpDelta[3]"))
    for d in chans:
        p("%7d%10s%12d%12d%12d%12d%12d%12d%12d%12d\n" % (d["chn"], "N", 1, 1, 0, 0, -2, -4, 0, 0))
    p("\n-----RC PERFORMANCE  INFO------------------------------------------------------\n")
    p("%7s%18s%18s%18s%18s%18s\n" % ("ChnId", "StaOfstaTim", "TotaOfstaTim", "StaOfEndTim", "TotaOfEndTim",
                                     "TotalTime"))
    for d in chans:
        p("%7d%18u%18u%18u%18u%18u\n" % (d["chn"], 0, 0, 0, 0, 0))
    sys.stdout.write("".join(o))


main()
