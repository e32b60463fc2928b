#!/usr/bin/python3
"""The text of /proc/umap/jpege for the channel values given as JSON
(argv[1]), written with Python's % formatting from the entry's formats."""
import json
import sys

v = json.loads(sys.argv[1])
yn = lambda b: "Y" if b else "N"
fmt_names = ["YUV__400", "YUV420SP", "YVU420SP", "YUV422SP", "YVU422SP", "YUV444SP", "YVU444SP",
             "YUYV_422", "UYVY_422", "YVYU_422", "VYUY_422"]
o = []
o.append("\n[JPEGE] Version: [QmDVPP]\n\n")
o.append("\n-----MODULE PARAM------------------------------------------------------------\n")
o.append("%10s%8s%15s%20s%20s%20s\n" % ("DEVICE_ID", "VF_ID", "OnePack", "JpegeVizaBufMode",
                                        "JpegClearStreamBuf", "JpegeDeringMode"))
for d in range(v["devices"]):
    for vf in range(9):
        o.append("%10u%8u%15u%20u%20u%20u\n" % (d, vf, 1, 0, 1, 0))
o.append("\n-----ATTRIBUTE1--------------------------------------------------------------\n")
o.append("%-4s%8s%10s%10s%12s%8s%8s%12s%12s%8s%8s%10s%8s%8s\n" % (
    "ID", "bMjpeg", "PicType", "MaxWidth", "MaxHeight", "Width", "Height", "BufSize", "ZeroCopy", "ByFrm",
    "MCU", "Qfactor", "C2GEn", "DcfEn"))
chans = v["channels"]
for c in chans:
    o.append("%-4d%8s%10s%10u%12u%8u%8u%12u%12s%8s%8u%10u%8s%8s\n" % (
        c["id"], yn(c["mjpeg"]), fmt_names[c["fmt"]], c["max_w"], c["max_h"], c["w"], c["h"], c["buf_size"],
        yn(c["zero_copy"]), yn(0), 0, c["quality"], yn(0), yn(0)))
o.append("\n-----STATUS1-----------------------------------------------------------------\n")
o.append("%2s\t%9s\t%9s\t%9s\t%9s\t%15s\t\n" % ("ID", "BufLen", "FreeLen", "StrmCnt", "MaxStrm", "JPEGEMemCnt"))
for c in chans:
    o.append("%2d\t%9u\t%9u\t%9d\t%9u\t%15d\t\n" % (c["id"], c["buf_len"], c["free"], 0, 200, c["mem"]))
o.append("\n-----STATUS2-------------------------------------------------------------------\n")
o.append("%-6s%-10s%-12s%-13s%-11s%-12s%-10s%-13s%-13s\n" % (
    "ID", "PicRec", "PicCoded", "PicDroped", "PicDisc", "NoStmCnt", "RcFail", "PicRecode", "UnrdStr"))
for c in chans:
    o.append("%-6d%-10u%-12u%-13u%-11u%-12u%-10u%-13u%-13d\n" % (
        c["id"], c["pictures"], c["pictures"], 0, 0, 0, 0, 0, 0))
o.append("\n-----STREAM BUFFER-------------------------------------------------------------\n")
o.append("%-4s%-20s%-12s%-12s%-12s%-12s%-12s%-12s%-12s\n" % (
    "ID", "Base", "RdTail", "RdHead", "WrTail", "WrHead", "BufLen", "DataLen", "BufFree"))
for c in chans:
    if not c["zero_copy"]:
        p = c["pos"]
        o.append("%-4d0x%-20x%-12u%-12u%-12u%-12u%-12u%-12d%-12d\n" % (
            c["id"], c["base"], p, p, p, p, c["buf_len"], 0, c["free"]))
o.append("\n")
o.append("\n-----RUN INFO----------------------------------------------------------------\n")
o.append("%-6s\t%10s\t%10s\t%10s\t%10s\t%10s\t%10s\t%14s\t\n" % (
    "ID", "DCFSize", "MpfExOffset", "SrcSize", "Mpf0Size", "Mpf1Size", "MpfCnt", "JpegQueueIdx"))
for c in chans:
    o.append("%-6d\t%10u\t%10u\t%10u\t%10u\t%10u\t%10u\t%14d\t\n" % (c["id"], 0, 0, c["src_size"], 0, 0, 0, 0))
o.append("\n-----COST TIME-----------------------------------------------------------------\n")
o.append("%2s\t%9s\t%9s\t%9s\t%9s\t\n" % ("ID", "MaxTask(us)", "MinTask(us)", "AveTask(us)", "Cycle(us)"))
for c in chans:
    o.append("%2d\t%9u\t%9u\t%9u\t%9u\t\n" % (c["id"], 0, 0, 0, c["cycle_us"]))
sys.stdout.write("".join(o))
