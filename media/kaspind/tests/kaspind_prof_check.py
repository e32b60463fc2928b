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


def main():
    mode = sys.argv[1]
    if mode == "layout":
        check_layout(sys.argv[2])
    elif mode == "util":
        check_util(sys.argv[2], sys.argv[3])
    else:
        fail("unknown mode " + mode)


if __name__ == "__main__":
    main()
