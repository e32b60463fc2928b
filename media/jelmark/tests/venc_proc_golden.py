#!/usr/bin/env python3
"""The encoder's proc text and black-box dump, formatted from the state given
as JSON on standard input ({"what": "proc" | "dfx", ...})."""
import json
import sys

d = json.load(sys.stdin)
o = []
p = o.append
chs = d.get("chns", [])
GOP = ["NormalP", "DualP", "SmartP", "AdvSmartP", "Bmode", "LowdelayB"]


def yn(v):
    return "Y" if v else "N"


def pix(f):
    if f in (2, 20):
        return "YVU420"
    if f in (4, 21):
        return "YVU422"
    if f in (6, 22):
        return "YVU444"
    if f == 0:
        return "YUV400"
    return "NA"


def proc():
    p("\n[VENC] Version: [QmDVPP]\n\n")
    p("-----MODULE PARAM" + "-" * 62 + "\n")
    p("%18s\n" % "VencMaxChnNum")
    p("%18u\n" % (d["devs"] * 256))
    p("\n")
    p(" %10s%8s%18s%18s\n" % ("DEVICE_ID", "VF_ID", "VencBufferCache", "FrameBufRecycle"))
    for dev in range(d["devs"]):
        for vf in range(9):
            mp = d["mod_param"][dev][vf]
            p(" %10u%8u%18u%18u\n" % (dev, vf, mp[0], mp[1]))
    p("\n")
    p("\n-----VENC CHN ATTR 1" + "-" * 59 + "\n")
    p("%8s%8s%8s%6s%9s%12s%12s%12s%10s%10s%6s\n" % ("ID", "Width", "Height", "Type", "ByFrame", "Sequence",
                                                    "LeftBytes", "LeftFrm", "CurPacks", "GopMode", "Prio"))
    for c in chs:
        p("%8d%8u%8u%6d%9s%12u%12u%12u%10u%10s%6d\n" % (c["id"], c["w"], c["h"], c["type"], yn(c["by_frame"]),
                                                        c["seq"], c["left_bytes"], c["left_frm"], c["cur_packs"],
                                                        GOP[c["gop"]], c["prio"]))
    p("\n")
    p("-----VENC CHN ATTR 2" + "-" * 59 + "\n")
    p("%8s%8s%8s%8s%12s%8s%8s%18s\n" % ("ID", "VeStr", "SrcFr", "TarFr", "Timeref", "PixFmt", "PicAddr",
                                        "WakeUpFrmCnt"))
    for c in chs:
        p("%8d%8s%8d%8d%12u%8s  0x%8x%12u\n" % (c["id"], yn(c["started"]), c["src_fr"], c["dst_fr"], c["timeref"],
                                                pix(c["pixfmt"]), c["pic_addr"], c["wakeup"]))
    p("\n")
    p("-----VENC JPEGE ATTR " + "-" * 59 + "\n")
    p("%8s%10s%10s%15s%15s%15s%15s\n" % ("ID", "RcvMode", "MpfCnt", "Mpf0Width", "Mpf0Height", "Mpf1Width",
                                         "Mpf1Height"))
    for c in chs:
        if c["type"] == 26:  # JPEG channels only; "mpf": [count, w0, h0, w1, h1]
            p("%8d%10s%10d%15d%15d%15d%15d\n" % tuple([c["id"], ("Single", "Multi")[c.get("rcv_mode", 0)]] +
                                                     c.get("mpf", [0] * 5)))
    p("\n\n")
    p("-----VENC CHN RECEIVE STAT" + "-" * 53 + "\n")
    p("%8s%12s%12s%12s%12s%18s\n" % ("ID", "Start", "StartEx", "RecvLeft", "EncLeft", "JpegEncodeMode"))
    for c in chs:
        mode = ("ALL", "SNAP")[c.get("jpeg_mode", 0)] if c["type"] == 26 else "NA"
        p("%8d%12d%12d%12u%12u%18s\n" % (c["id"], c["recv"], c["snap"], c["recv_left"], c["enc_left"], mode))
    p("\n")
    p("-----VENC VPSS QUERY" + "-" * 59 + "\n")
    p("%8s%12s%12s%12s%12s%12s%12s%12s%12s%12s\n" % ("ID", "Query", "QueryOk", "QueryFR", "Invld", "Full", "VbFail",
                                                     "QueryFail", "InfoErr", "Stop"))
    for c in chs:
        p("%8d%12u%12u%12u%12u%12u%12u%12u%12u%12u\n" % (c["id"], 0, 0, c["frc_drop"], 0, 0, 0, 0, 0, 0))
    p("\n")
    p("-----VENC SEND1" + "-" * 64 + "\n")
    p("%8s%12s%12s%12s%12s%12s%12s%12s%12s%12s%12s\n" % ("ID", "VpssSnd", "VInfErr", "OthrSnd", "OInfErr", "Send",
                                                         "Stop", "Full", "CropErr", "DrectSnd", "SizeErr"))
    for c in chs:
        p(("%8d" + "%12u" * 10 + "\n") % tuple([c["id"], 0, 0] + c["send"]))
    p("\n")
    p("-----VENC SEND2" + "-" * 64 + "\n")
    p("%8s%12s%12s%12s%12s%12s%12s%12s%12s%12s\n" % ("ID", "SendVgs", "StartOk", "StartFail", "IntOk", "IntFail",
                                                     "SrcAdd", "SrcSub", "DestAdd", "DestSub"))
    for c in chs:
        p(("%8d" + "%12u" * 9 + "\n") % tuple([c["id"]] + [0] * 9))
    p("\n")
    p("-----VENC PIC QUEUE STATE" + "-" * 54 + "\n")
    p("%8s%8s%8s%8s%8s\n" % ("ID", "Free", "Busy", "Vgs", "BFrame"))
    for c in chs:
        p("%8d%8d%8d%8d%8d\n" % (c["id"], c["pic_free"], c["pic_busy"], 6 - c["pic_free"] - c["pic_busy"], 0))
    p("\n")
    p("-----VENC DCF/MPF QUEUE STATE" + "-" * 54 + "\n")
    p("%8s%12s%12s%12s%12s%12s%12s\n" % ("ID", "ThumbFree", "ThumbBusy", "Mpf0Free", "Mpf0Busy", "Mpf1Free",
                                         "Mpf1Busy"))
    for c in chs:
        p("%8d%12d%12d%12d%12d%12d%12d\n" % (c["id"], 0, 0, 0, 0, 0, 0))
    p("\n")
    p("-----VENC CHNL INFO" + "-" * 60 + "\n")
    p("%8s%12s%12s%12s%12s%12s%12s%12s%12s%12s%12s%12s\n" % ("ID", "Inq", "InqOk", "Start", "StartOk", "Config",
                                                             "VencInt", "ChaResLost", "OverLoad", "RingSkip",
                                                             "RcSkip", "LargeCycle"))
    for c in chs:
        i = c["info"]
        p("%8d%12u%12u%12u%12u%12u%12u%12d%12d%12u%12u%12u \n" % (c["id"], i[0], i[1], i[2], i[3], i[4], i[5],
                                                                  c.get("res_lost", 0), 0, i[6], i[7], 0))
    p("\n")
    p("-----VENC CROP INFO" + "-" * 60 + "\n")
    p("%8s%8s%8s%8s%8s%8s\n" % ("ID", "CropEn", "StartX", "StartY", "Width", "Height"))
    for c in chs:
        p("%8d%8s%8d%8d%8u%8u\n" % (c["id"], "N", 0, 0, 0, 0))
    p("\n")
    p("\n-----ROI INFO" + "-" * 66 + "\n")
    p("%7s%10s%10s%10s%10s%6s%10s%10s%10s%10s \n" % ("ID", "Type", "Index", "bRoiEn", "bAbsQp", "Qp", "Width",
                                                     "Height", "StartX", "StartY"))
    for c in chs:
        for r in c.get("roi", []):  # [set name, index, absolute, qp, width, height, x, y]
            p("%7u%10s%10u%10s%10s%6d%10u%10u%10d%10d\n" % (c["id"], r[0], r[1], "Y", yn(r[2]), r[3], r[4], r[5],
                                                             r[6], r[7]))
    p("\n")
    p("\n-----VENC STREAM STATE" + "-" * 57 + "\n")
    p("%8s%12s%12s%12s%12s%12s%12s%12s%12s\n" % ("ID", "FreeCnt", "BusyCnt", "UserCnt", "UserGet", "UserRls",
                                                 "GetTimes", "Interval", "FrameRate"))
    for c in chs:
        p(("%8d" + "%12u" * 8 + "\n") % tuple([c["id"]] + c["stream"]))
    p("\n")
    p("\n-----VENC PTS STATE" + "-" * 57 + "\n")
    p("%8s%15s %12s \n" % ("ID", "RcvFirstFrmPts", "RcvFrmPts"))
    for c in chs:
        p("%8d  %12u  %12u\n" % (c["id"], c["pts"][0], c["pts"][1]))
    p("\n----VENC FAULT INFO" + "-" * 52 + "\n")
    p("%10s%20s%15s%15s%20s%20s\n" % ("VPU_ID", "FaultName", "FaultStatus", "SumCnt", "CntBeforeRecover",
                                      "NewestTimeStamp(ms)"))
    for f in d["faults"]:
        p("%10u%20s%15u%15u%20u%20u\n" % tuple(f))
    p("\n-----VENC EVENT TIME" + "-" * 57 + "\n")
    p("%8s%15s%15s%15s\n" % ("ID", "MaxEvent(us)", "MinEvent(us)", "AveEvent(us)"))
    for c in chs:
        p("%8d%15u%15u%15u\n" % tuple([c["id"]] + c["event"]))
    p("\n")
    p("----VENC TASK COST TIME" + "-" * 55 + "\n")
    p("%8s%12s%12s%12s\n" % ("ID", "MaxTask(us)", "MinTask(us)", "AveTask(us)"))
    for c in chs:
        p("%8d%12u%12u%12u \n" % tuple([c["id"]] + c["task"]))
    p("\n")
    p("----VENC ABNORMAL TASKS(threshold = %u us, max 10000000 us, min 1 us)" % d["threshold"] + "-" * 19 + "\n")
    p("%8s%8s%8s%8s%8s%6s%10s%12s%12s%12s%12s%12s%12s%12s%12s%12s\n" % (
        "ID", "PID", "VF_ID", "Width", "Height", "Type", "BufSize", "TotalTime", "IoctlTime", "SendTime", "Schedule",
        "PreEncode", "WriteReg", "HardWare", "IntProc", "ReEncodeCnt"))
    for a in d["abnormal"]:
        w = list(a[:15]) + [a[15] - 2 ** 32 if a[15] >= 2 ** 31 else a[15]]
        p(("%8u" * 5 + "%6u%10u" + "%12u" * 8 + "%12d\n") % tuple(w))
    p("\n----VENC KEY POINT COST TIME(us)" + "-" * 52 + "\n")
    p("%8s%10s%12s%12s%12s%12s%12s%12s%12s%12s%12s\n" % ("ID", "DataType", "IoctlTime", "SendTime", "Schedule",
                                                         "PreEncode", "WriteReg", "HardWare", "IntProc", "GetStream",
                                                         "RlsStream"))
    for c in chs:
        for name in ("avg", "min", "max"):
            p("%8d%10s" % (c["id"], name) + "".join("%12u" % v for v in c["kp"][name]) + "\n")
    p("\n-----VENC HOST MPI STATE" + "-" * 51 + "\n")
    p("%8s%15s%15s%15s%15s\n" % ("ID", "SendTimerSetup", "SendTimerkill", "SendTimerRun", "SendTimeout"))
    for c in chs:
        p("%8d%15u%15u%15u%15u\n" % tuple([c["id"]] + c["mpi"]))
    p("\n")
    p("\n-----Detail Venc Chn Id Info" + "-" * 51 + "\n")
    p("%8s%15s%15s%15s\n" % ("ID", "UserChnId", "VFID", "Pid"))
    for c in chs:
        p("%8d%15d%15u%15u\n" % (c["id"], c["user"], c["vf"], c["pid"]))
    p("\n")
    if d["map"] != 2 ** 64 - 1:
        p("\n-----venc set core enable map 0x%x " % d["map"] + "-" * 42 + "\n")
    p("\n-----Detail Venc Stream Copy Info" + "-" * 51 + "\n")
    p("%8s%15s%15s\n" % ("ID", "StreamCopyEn", "CopyInterval"))
    for c in chs:
        p("%8d%15d%15u\n" % tuple([c["id"]] + c.get("copy", [0, 0])))
    p("\n")


def dfx():
    p("-" * 41 + "venc chnl info" + "-" * 43 + "\n")
    p("chnl_id type vf_id pid total_mem last_task(width height format vpu_id input_addr       output_addr)\n")
    for r in d["used"]:
        p("%4u %7d %3u %6u %6u %17u %6u %4d %5u %14x %16x\n" % tuple(r))
    p("----------jpege abnormal task info---------\nchnl_id    output_addr   output_size\n")
    for r in d["jpege"]:
        p("%4u %19x %9u\n" % tuple(r))


proc() if d["what"] == "proc" else dfx()
sys.stdout.write("".join(o))
