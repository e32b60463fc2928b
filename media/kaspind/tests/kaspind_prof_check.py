#!/usr/bin/python3
"""Checks the media profiling texts and records against an independent
transcription of their layouts and line formats.

  kaspind_prof_check.py layout FILE
      FILE holds a 72-byte profile request (device 3, VF 5, flags 1, buffer
      0x1122334455667788, length 4096) followed by one 56-byte utilisation
      row (dvpp_id 1, engine_id 2, then 3 to 10 in field order).
  kaspind_prof_check.py util FILE HEADER
      FILE holds the report text, a NUL byte, then the expected rows, one a
      line: engine_type engine_id all_time all_frame all_utilization
      proc_time proc_frame proc_utilization last_time last_frame. HEADER 1
      when the report must start with the header line.
  kaspind_prof_check.py chan FILE ENGINE MODE FIRST
      FILE holds the text of a profile request (MODE prof) or the kernel
      log of a dump (MODE dump), a NUL byte, then the channel indexes that
      must be printed, in order. ENGINE is vdec, jpegd, venc, jpege or vpc;
      FIRST 1 when the title and column lines lead the text. The channels'
      fields hold the values of field_value() (the test fills them so).
Prints "ok" or the first difference (exit status 1).
"""
import re
import struct
import sys

UTIL_HEADER = ("time_stamp(s):time_stamp(ns) dvpp_id engine_type engine_id all_time all_frame all_utilization "
               "proc_time proc_frame proc_utilization last_time last_frame\n")
UTIL_LINE = "%ld:%09ld %u %u %u %llu %u %u %llu %u %u %u %u\n"


def c_format(fmt, args):
    # Python's % takes one length modifier at most and ignores it.
    return re.sub(r"%(-?\d*)(ll|l)([udsx])", r"%\1\3", fmt) % tuple(args)


def fail(msg):
    print(msg)
    sys.exit(1)


def check_layout(path):
    data = open(path, "rb").read()
    if len(data) != 72 + 56:
        fail("size %d" % len(data))
    dev, vf = struct.unpack_from("<II", data, 0)
    flags, = struct.unpack_from("<I", data, 20)
    buf, blen = struct.unpack_from("<QI", data, 24)
    if (dev, vf, flags, buf, blen) != (3, 5, 1, 0x1122334455667788, 4096):
        fail("request %r" % ((dev, vf, flags, hex(buf), blen),))
    row = struct.unpack_from("<8xIIQIIQIIII", data, 72)
    if row != (1, 2, 3, 4, 5, 6, 7, 8, 9, 10):
        fail("row %r" % (row,))
    print("ok")


def check_util(path, header):
    raw = open(path, "rb").read().decode()
    text, _, rows = raw.partition("\0")
    want = UTIL_HEADER if header == "1" else ""
    lines = text[len(want):].splitlines(True) if text.startswith(want) else []
    if not text.startswith(want):
        fail("header: %r" % text[:120])
    rows = [r.split() for r in rows.splitlines() if r.strip()]
    if len(lines) != len(rows):
        fail("%d lines, %d expected:\n%s" % (len(lines), len(rows), text))
    for got, row in zip(lines, rows):
        m = re.match(r"(\d+):(\d{9}) ", got)
        if not m:
            fail("time stamp of %r" % got)
        exp = c_format(UTIL_LINE, [int(m.group(1)), int(m.group(2)), 0] + [int(x) for x in row])
        if got != exp:
            fail("got  %r\nwant %r" % (got, exp))
    print("ok")


# ---------------------------------------------------------------- channel records
def dashes(name):
    return "-" * 54 + name + " PROFILING DATA" + "-" * 70 + "\n"


TITLE = {"vdec": dashes("VDEC"), "jpegd": dashes("JPEGD"), "venc": dashes("VENC"), "jpege": dashes("VENC"),
         "vpc": dashes("VPC")}

VDEC_COLS_HEAD = ("TimeStamp(s:ns)  Pid  ChanId Type Width Height BitWidth B-Stream BitRate(kbps) RefNum "
                  "OutputPixelFormat MemoryUse(kb) SendFrameCnt Send(fps) DecodeFrameCnt Decode(fps) ErrorFrame "
                  "Render Interlaced FreeNode VfmwNode VpcNode VpcWorkingNode BusyNode ")
JPEGD_COLS_HEAD = ("TimeStamp(s:ns) Pid ChanId Width Height InPixelFormat OutPixelFormat UvSwap MemoryUse(kb) "
                   "SendFrmCnt Send(fps) DecFrmCnt Decode(fps) ErrFrame DecTime FreeNode VfmwNode BusyNode "
                   "MaxEvent(us) MinEvent(us) AveEvent(us) MaxTask(us) MinTask(us) AveTask(us) ")
VENC_COLS = ("TimeStamp(s:ns) ChnlId Type FrameNum MemoryUse(kb) FrameRate(fps) HardWareTime(us) "
             "EventTime(us,avg:min:max) IoctlTime(us,avg:min:max) SendTime(us,avg:min:max) Schedule(us,avg:min:max) "
             "PreEncode(us,avg:min:max) WriteReg(us,avg:min:max) Interrupt(us,avg:min:max) Notify(us,avg:min:max) "
             "GetStream(us,avg:min:max) RlsStream(us,avg:min:max) \n")
COLS = {
    ("vdec", "prof"): VDEC_COLS_HEAD + "MaxEvent(us) MinEvent(us) AveEvent(us) " + " ".join(
        g + "(us,Max Min Ave)" for g in ["VdecPushQueue", "VdecPopQueue", "VdecVpcProcess", "VdecGetImage",
                                         "ScdConfigTask", "ScdHardwareIsr", "ScdPostProcess", "VdhConfigTask",
                                         "VdhHardwareIsr", "VdhPostProcess", "SynProcessTask"]) + " AveIoctl(us)\n",
    ("vdec", "dump"): VDEC_COLS_HEAD + "SendEos SubmitComplete SubmitEos SubmitNotFull TandraGetFrame CallRelease "
                      "FullState FullCount FrameAdapteSuccess IsTandraProcess MaxEvent(us) MinEvent(us) "
                      "AveEvent(us) \n",
    ("jpegd", "prof"): JPEGD_COLS_HEAD + " ".join(
        g + "(us,Max Min Ave)" for g in ["JpegdPushQueue", "JpegdPopQueue", "JpegdParse", "JpegdGetParseTask",
                                         "JpegdConfigTask", "JpegdHardWare", "JpegdPostProcess",
                                         "JpegdGetImage"]) + " AveIoctl(us) \n",
    ("jpegd", "dump"): JPEGD_COLS_HEAD + "\n",
    ("venc", "prof"): VENC_COLS, ("venc", "dump"): VENC_COLS, ("jpege", "prof"): VENC_COLS,
    ("jpege", "dump"): VENC_COLS,
    ("vpc", "prof"): "TimeStamp(s:ns) ChnId InFmt In W*H   OutFmt  Out W*H     FuncType   HwCycle  Ioctl AddTask "
                     "GetTask ReceiInt HwBusy DoneEvt GetRes FrameRate SendFrameRate MaxEvent(us) MinEvent(us) "
                     "AveEvent(us) MaxTask(us) MinTask(us) AveTask(us)         AddTask(max min avg)             "
                     "     GetTask(max min avg)                 ReceiveInt(max min avg)              "
                     "HardWareBusy(max min avg)              ConfigReg(max min avg)      \n",
}
COLS[("vpc", "dump")] = COLS[("vpc", "prof")]

VDEC_FMT_HEAD = ("%lu:%09ld %5u %6u %6s %5u %5u %6u %9s %10u %8u %13s %15u %12llu %9u %13llu %10u %12llu %8u %9s "
                 "%7u %7u %8u %10u %11u")
FMT = {
    ("vdec", "prof"): VDEC_FMT_HEAD + ("%10u %12u %12u %13lu: %6lu: %6lu %13lu: %6lu: %6lu %13lu: %6lu: %6lu "
                                       "%13lu: %6lu: %6lu %13u: %6u: %6u %13u: %6u: %6u %15u: %6u: %6u "
                                       "%13u: %6u: %6u %13u: %6u: %6u %15u: %6u: %6u %13u: %6u: %6u %14u\n"),
    ("vdec", "dump"): "\n" + VDEC_FMT_HEAD + (" %10u %12u %12u %12u %12u %10u %10u %10u %15u %13d %10u %12u "
                                              "%12u\n"),
    ("jpegd", "dump"): ("%lu:%09ld %5u %4u %6u %6u %9s %15s %7u %10lu %11lu %11u %11u %10u %9u %7u %6u %8u %9u%11u "
                        "%12u %12u %11u %12u %12u\n"),
    ("venc", "prof"): ("%5lu:%09ld %4u %7s %4d %10ld %15u %15u %14u:%6u:%6u %11u:%6u:%6u %11u:%6u:%6u "
                       "%10u:%6u:%6u %10u:%6u:%6u %10u:%6u:%6u %11u:%6u:%6u %10u:%6u:%6u %10u:%6u:%6u "
                       "%10u:%6u:%6u \n"),
    ("vpc", "prof"): ("%lu:%9ld %4u %4u %5u*%5u %4u %5u*%5u %14s %8u %8u %10u %10u %10u %10u %10u %10u %10u %15u "
                      "%10u %12u %12u %10u %12u %12u %10u %12u %12u %10u %12u %12u %10u %12u %12u %10u %12u %12u "
                      "%10u %12u %12u\n"),
}
FMT[("jpegd", "prof")] = FMT[("jpegd", "dump")][:-1] + (
    "%13lu: %6lu: %6lu %13lu: %6lu: %6lu %13lu: %6lu: %6lu %13lu: %6lu: %6lu %13lu: %6lu: %6lu %13lu: %6lu: %6lu "
    "%13lu: %6lu: %6lu %16lu: %6lu: %6lu %14lu\n")
for k in ["venc", "jpege", "vpc"]:
    FMT[(k, "dump")] = FMT[(k if k != "jpege" else "venc", "prof")]
FMT[("jpege", "prof")] = FMT[("venc", "prof")]

PAYLOAD = {96: "H264", 265: "H265", 26: "JPEG", 1002: "MJPEG"}
PIXEL = {0: "YUV400", 1: "YUV420", 2: "YVU420", 3: "YUV422", 4: "YVU422", 5: "YUV444", 6: "YVU444",
         1000: "YUV440", 1001: "YVU440"}
JPEGD_FMT = {0: "YUV420", 1: "YUV422", 2: "YUV444", 3: "YUV440", 4: "YUV400"}
VPC_FUNC = ["resize", "crop", "cropResize", "CroResPaste", "cvtColor", "cvtColor420", "cvtColorV2", "makeBorder",
            "pyrDown", "mulPyrDown", "calHist", "equalHist", "CroResBorder", "bCroResPaste", "bCroResBorder",
            "roundview", "roundview", "resizeResize", "warpRemap"]


def field_value(c, k):
    """Field k (1-based position in its record's table, each array of a
    group counted) of channel c."""
    return c * 100 + k


# Coded fields the test fills from these lists by channel index.
VDEC_TYPES = [96, 265, 26, 1002, 5]
PIXEL_CODES = [0, 1, 2, 3, 4, 5, 6, 1000, 1001, 7]


def vdec_args(c, dump):
    v = lambda k: field_value(c, k)
    args = [c if c else 0, c, PAYLOAD.get(VDEC_TYPES[c % 5], "NULL"), v(3), v(4), v(5),
            {0: "No", 1: "Yes"}.get(c % 3, "NA"), v(7), v(8), PIXEL.get(PIXEL_CODES[c % 10], "OTHERS"), v(10),
            v(11), v(12), v(13), v(14), v(15), v(16),
            "Yes" if 1 <= c % 6 <= 3 else ("No" if c % 6 == 4 else "NA"), v(17), v(18), v(19), v(20), v(21)]
    args[0] = v(1)
    if dump:
        return args + [v(k) for k in range(28, 37)] + [1 if c % 3 == 1 else 0, v(24), v(25), v(26)]
    drv = [v(59 + g * 3 + j) for g in range(4) for j in (0, 1, 2)]
    fw = [v(38 + g * 3 + j) for g in range(7) for j in (1, 0, 2)]
    return args + [v(24), v(25), v(26)] + drv + fw + [v(71)]


def jpegd_args(c, dump):
    v = lambda k: field_value(c, k)
    args = [v(1), c, v(2), v(3), JPEGD_FMT.get(c % 6, "NA"), PIXEL.get(PIXEL_CODES[c % 10], "OTHERS"), v(16),
            v(6), v(7), v(8), v(9), v(10), v(11), v(12), v(13), v(14), v(15)] + [v(k) for k in range(18, 24)]
    if dump:
        return args
    order = [5, 6, 0, 1, 2, 3, 4, 7]  # push, pop, parse, get parse task, config, hardware, post, get image
    return args + [v(25 + g * 3 + j) for g in order for j in (0, 1, 2)] + [v(49)]


def venc_type(c):
    return 26 if c % 2 else (96 if c % 4 == 0 else 265)


def venc_args(c, dump):
    v = lambda k: field_value(c, k)
    args = [c, PAYLOAD.get(venc_type(c), "NULL"), v(4), v(1), v(3), v(2), v(9), v(8), v(7)]
    for s in range(1, 10):
        args += [v(80 + s), v(60 + s), v(40 + s)]
    return args


def vpc_args(c, dump):
    v = lambda k: field_value(c, k)
    ft = c % 21
    args = [c, (c + 1) % 256, v(2), v(3), (c + 4) % 256, v(5), v(6), VPC_FUNC[ft] if ft < 19 else "unknown", v(8),
            v(40)] + [v(k) for k in range(9, 17)] + [v(k) for k in range(18, 24)]
    return args + [v(24 + g * 3 + j) for g in range(5) for j in (0, 1, 2)]


ARGS = {"vdec": vdec_args, "jpegd": jpegd_args, "venc": venc_args, "jpege": venc_args, "vpc": vpc_args}
TS = re.compile(r"\d+:[ \d]{8}\d")


def check_chan(path, engine, mode, first):
    raw = open(path, "rb").read().decode()
    text, _, chans = raw.partition("\0")
    chans = [int(x) for x in chans.split()]
    lines = [c_format(FMT[(engine, mode)], [0, 0] + ARGS[engine](c, mode == "dump")) for c in chans]
    if mode == "prof":
        want = (TITLE[engine] + COLS[(engine, mode)] if first == "1" else "") + "".join(lines)
        if TS.sub("T", text) != TS.sub("T", want):
            got_l = TS.sub("T", text).splitlines()
            want_l = TS.sub("T", want).splitlines()
            for i, (g, w) in enumerate(zip(got_l, want_l)):
                if g != w:
                    fail("line %d\ngot  %r\nwant %r" % (i, g, w))
            fail("%d lines, %d expected" % (len(got_l), len(want_l)))
        if not text.startswith(want[:0]) or (chans and not TS.search(text)):
            fail("time stamp")
        print("ok")
        return
    log = TS.sub("T", text)
    for part in [TITLE[engine], COLS[(engine, mode)]] + lines:
        if TS.sub("T", part.strip("\n")) not in log:
            fail("missing %r" % part)
    print("ok")


def main():
    mode = sys.argv[1]
    if mode == "layout":
        check_layout(sys.argv[2])
    elif mode == "util":
        check_util(sys.argv[2], sys.argv[3])
    elif mode == "chan":
        check_chan(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        fail("unknown mode " + mode)


if __name__ == "__main__":
    main()
