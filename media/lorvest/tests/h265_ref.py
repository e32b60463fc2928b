#!/usr/bin/python3
"""Independent writer of the encoder's H.265 parameter sets, and a reader of
`ffmpeg -bsf:v trace_headers` output.

  h265_ref.py selftest             checks the writer on fixed byte strings
  h265_ref.py ps key=value ...     prints VPS, SPS, PPS in hex, one a line
  h265_ref.py trace FILE.hevc      prints name=value of every traced element
  h265_ref.py idr QP               prints the IDR slice-header strings at QP
"""
import re
import subprocess
import sys


class Bits:
    """MSB-first bit string kept as a list of 0/1."""

    def __init__(self):
        self.b = []

    def u(self, n, v):
        for i in range(n - 1, -1, -1):
            self.b.append((v >> i) & 1)

    def ue(self, k):
        c = k + 1
        n = c.bit_length()
        self.u(n - 1, 0)
        self.u(n, c)

    def se(self, v):
        self.ue(2 * v - 1 if v > 0 else -2 * v)

    def trailing(self):
        self.b.append(1)
        while len(self.b) % 8:
            self.b.append(0)

    def bytes(self):
        out = bytearray()
        for i in range(0, len(self.b) - len(self.b) % 8, 8):
            v = 0
            for bit in self.b[i:i + 8]:
                v = v * 2 + bit
            out.append(v)
        return bytes(out)


def epb(payload):
    out, zeros = bytearray(), 0
    for b in payload:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def nal(kind, body):
    w = Bits()
    w.u(1, 0)
    w.u(6, kind)
    w.u(6, 0)
    w.u(3, 1)
    w.b += body.b
    w.trailing()
    return b"\0\0\0\1" + epb(w.bytes())


LEVELS = [(36864, 30), (122880, 60), (245760, 63), (552960, 90), (983040, 93),
          (2228224, 123), (8912896, 153), (35651584, 180)]


def level(samples):
    for bound, idc in LEVELS:
        if samples <= bound:
            return idc
    return 186


DEFAULTS = dict(w=1920, h=1080, profile=0, gop=0, ref=1, depth=1, range=0, gamut=1,
                cintra=0, smooth=0, pcm=0, pcmlf=0, tdepth=0, tmvp=0, cqpsw=1, cb=0, cr=0,
                tiles=1, tw0=0, tw1=0, copy=0, timing=0, tick=0, scale=0, pocdiff=0,
                aspect=0, idc=0, sarw=0, sarh=0, overscan=0, overapp=0, signal=0, fmt=5,
                full=0, restrict=0)


def ptl(w, c):
    idc = 1 if c["profile"] == 0 else 2
    w.u(2, 0)
    w.u(1, 0)
    w.u(5, idc)
    for i in range(32):
        w.u(1, 1 if i in (1, 2) else 0)
    w.u(4, 0b1011)
    w.u(44, 0)
    w.u(8, level(c["w"] * c["h"]))


def colour(c):
    p, t, m = {0: (5, 6, 5), 1: (1, 1, 1), 2: (9, 15, 9)}.get(c["gamut"], (2, 2, 2))
    t = {2: 16, 4: 18}.get(c["range"], t)
    return p, t, m


def timing(w, c, vps):
    w.u(32, c["tick"])
    w.u(32, c["scale"])
    w.u(1, 1)
    w.ue(c["pocdiff"])
    if vps:
        w.ue(0)
    else:
        w.u(1, 0)


def vps(c):
    w = Bits()
    w.u(4, 0); w.u(2, 3); w.u(6, 0); w.u(3, 0); w.u(1, 1); w.u(16, 0xFFFF)
    ptl(w, c)
    w.u(1, 1); w.ue(c["ref"]); w.ue(1 if c["gop"] == 4 else 0); w.ue(0)
    w.u(6, 0); w.ue(0)
    w.u(1, 1 if c["timing"] else 0)
    if c["timing"]:
        timing(w, c, True)
    w.u(1, 0)
    return nal(32, w)


def sps(c):
    aw, ah = (c["w"] + 15) // 16 * 16, (c["h"] + 15) // 16 * 16
    w = Bits()
    w.u(4, 0); w.u(3, 0); w.u(1, 1)
    ptl(w, c)
    w.ue(0); w.ue(1); w.ue(aw); w.ue(ah)
    crop = aw != c["w"] or ah != c["h"]
    w.u(1, int(crop))
    if crop:
        w.ue(0); w.ue((aw - c["w"]) // 2); w.ue(0); w.ue((ah - c["h"]) // 2)
    d = 2 if c["depth"] == 2 else 0
    w.ue(d); w.ue(d); w.ue(12)
    w.u(1, 1); w.ue(c["ref"]); w.ue(1 if c["gop"] == 4 else 0); w.ue(0)
    w.ue(0); w.ue(3); w.ue(0); w.ue(3)
    w.ue(1 if c["tdepth"] else 0); w.ue(0)
    w.u(1, 0); w.u(1, 0); w.u(1, 1)
    w.u(1, c["pcm"])
    if c["pcm"]:
        pd = 9 if c["profile"] == 1 else 7
        w.u(4, pd); w.u(4, pd); w.ue(0); w.ue(0); w.u(1, c["pcmlf"])
    if c["copy"] == 2:
        w.ue(2)
        w.ue(1); w.ue(0); w.ue(0); w.u(1, 1)
        w.u(1, 0); w.ue(1); w.ue(0); w.ue(1); w.u(1, 1)
    else:
        w.ue(0)
    w.u(1, 1); w.ue(0); w.u(1, c["tmvp"]); w.u(1, c["smooth"])
    vui = c["timing"] or c["restrict"] or c["aspect"] or c["signal"]
    w.u(1, int(bool(vui)))
    if vui:
        w.u(1, c["aspect"])
        if c["aspect"]:
            w.u(8, c["idc"])
            if c["idc"] == 255:
                w.u(16, c["sarw"]); w.u(16, c["sarh"])
        w.u(1, c["overscan"])
        if c["overscan"]:
            w.u(1, c["overapp"])
        w.u(1, c["signal"])
        if c["signal"]:
            w.u(3, c["fmt"]); w.u(1, c["full"]); w.u(1, 1)
            for v in colour(c):
                w.u(8, v)
        w.u(5, 0)
        w.u(1, c["timing"])
        if c["timing"]:
            timing(w, c, False)
        w.u(1, c["restrict"])
        if c["restrict"]:
            w.u(3, 7); w.ue(0); w.ue(0); w.ue(0); w.ue(9); w.ue(8)
    w.u(1, 0)
    return nal(33, w)


def pps(c):
    w = Bits()
    w.ue(0); w.ue(0); w.u(1, 0); w.u(1, 1 if c["gop"] == 3 else 0); w.u(3, 0)
    w.u(1, 0); w.u(1, 1); w.ue(0); w.ue(0); w.se(0)
    w.u(1, c["cintra"]); w.u(1, 0); w.u(1, 1); w.ue(2)
    w.se(c["cb"]); w.se(c["cr"]); w.u(1, 1 if c["cqpsw"] == 0 else 0)
    w.u(3, 0)
    t = c["tiles"]
    w.u(1, int(t > 1)); w.u(1, 0)
    if t > 1:
        w.ue(t - 1); w.ue(0); w.u(1, 0)
        for i in range(t - 1):
            w.ue(c["tw%d" % i] // 64 - 1)
        w.u(1, 0)
    w.u(1, 1); w.u(1, 1); w.u(1, 1); w.u(1, 0); w.se(0); w.se(0)
    w.u(1, 0); w.u(1, 1 if c["gop"] == 4 else 0); w.ue(0); w.u(1, 1); w.u(1, 0)
    return nal(34, w)


def idr_strings(qp, sao=(1, 1), ext=0):
    """The two slice-header strings of an IDR picture with the filter on."""
    first = Bits()
    first.u(1, 0)
    first.ue(0)
    w = Bits()
    w.ue(2)
    w.u(1, sao[0]); w.u(1, sao[1])
    w.se(qp - 26)
    w.u(1, 1); w.u(1, 0); w.se(0); w.se(0)
    w.u(1, 1)
    w.ue(1); w.u(8, ext)
    return "".join(map(str, first.b)), "".join(map(str, w.b))


def selftest():
    def bits(f):
        w = Bits()
        f(w)
        return "".join(map(str, w.b))
    assert [bits(lambda w, k=k: w.ue(k)) for k in range(4)] == ["1", "010", "011", "00100"]
    assert [bits(lambda w, v=v: w.se(v)) for v in (1, -1, 0)] == ["010", "011", "1"]
    assert bits(lambda w: w.u(40, 0x12345678)) == "0" * 8 + format(0x12345678, "032b")
    w = Bits(); w.u(8, 0xAB); w.trailing(); assert w.bytes() == b"\xab\x80"
    w = Bits(); w.u(3, 5); w.trailing(); assert w.bytes() == b"\xb0"
    for src, want in [("000000", "00000300"), ("000004", "000004"),
                      ("000003000001", "0000030300000301"), ("00000000", "0000030000")]:
        assert epb(bytes.fromhex(src)).hex() == want, src
    c = dict(DEFAULTS)
    assert vps(c).hex().upper() == "000000014001" "0C01FFFF016000000300B0000003000003007BAC09"
    assert pps(c).hex().upper() == "0000000144" "01C0F2F03B34"
    assert idr_strings(32) == ("01", "0111100011001011101000000000")
    print("ok")


def trace(path):
    r = subprocess.run(["ffmpeg", "-v", "trace", "-nostdin", "-i", path, "-c", "copy", "-bsf:v",
                        "trace_headers", "-f", "null", "-"], capture_output=True, text=True)
    # Lines look like: [trace_headers @ 0x..] 123  pic_width_in_luma_samples   0000...  = 1920
    pat = re.compile(r"\[trace_headers[^\]]*\]\s+\d+\s+(\S+)\s+[01]+\s+=\s+(-?\d+)")
    for line in r.stderr.splitlines():
        m = pat.search(line)
        if m:
            print("%s=%s" % (m.group(1), m.group(2)))
    return r.returncode


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if sys.argv[1] == "selftest":
        selftest()
        return 0
    if sys.argv[1] == "idr":
        print(" ".join(idr_strings(int(sys.argv[2]))))
        return 0
    if sys.argv[1] == "trace":
        return trace(sys.argv[2])
    if sys.argv[1] == "ps":
        c = dict(DEFAULTS)
        for kv in sys.argv[2:]:
            k, v = kv.split("=")
            if k not in c:
                raise SystemExit("unknown key " + k)
            c[k] = int(v, 0)
        for f in (vps, sps, pps):
            print(f(c).hex().upper())
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
