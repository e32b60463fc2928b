#!/usr/bin/python3
"""Host-agent peer of the proxy, written from the protocol alone.

It speaks to a device's proxy over the HDC channels of the device model,
on their sockets (no library of the build is loaded), frames messages into packets with the 16-byte header, codes TLV messages
as the libnortam README lays them out, runs TLS through Python's ssl
MemoryBIO, and does the exchange's cryptography with python3-cryptography
and the data-protection codec (sdp_codec.py).

Usage: agent.py --state FILE [--record FILE] <command> [options]
Commands print one JSON object on stdout. The state file keeps what a
registration returned, per device, and the group's keys.
"""
import argparse
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import time

from cryptography.hazmat.primitives import hashes, hmac as chmac
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sdp", "tests"))
import sdp_codec  # noqa: E402

SERVICE = 14
HEADER = 16
DIGESTS = {0: hashes.SHA256, 1: hashes.SHA384, 2: hashes.SHA512}
TOKEN_LEN = {0: 32, 1: 48, 2: 64}
KEY_LEN = {0: 16, 1: 24, 2: 32}


class Closed(Exception):
    """The proxy closed the session (or nothing arrived in time)."""


# ---- recording ----------------------------------------------------------------------

class Recorder:
    def __init__(self, path):
        self.path = path
        self.items = []

    def add(self, direction, kind, dev, data):
        self.items.append({"dir": direction, "kind": kind, "dev": dev, "hex": bytes(data).hex()})

    def save(self):
        if self.path:
            with open(self.path, "a") as f:
                for it in self.items:
                    f.write(json.dumps(it) + "\n")


# ---- TLV ----------------------------------------------------------------------------

def tlv_encode(mtype, items):
    """items: list of (name, int or bytes)."""
    out = struct.pack("<I", mtype)
    for name, value in items:
        n = name.encode()
        if isinstance(value, int):
            out += struct.pack("<H", len(n)) + n + struct.pack("<BI", 1, 4) + struct.pack("<i", value)
        else:
            out += struct.pack("<H", len(n)) + n + struct.pack("<BI", 2, len(value)) + bytes(value)
    return out


def tlv_decode(data):
    if len(data) < 4:
        raise ValueError("short message")
    mtype = struct.unpack_from("<I", data, 0)[0]
    pos = 4
    items = {}
    while pos < len(data):
        (nlen,) = struct.unpack_from("<H", data, pos)
        pos += 2
        name = data[pos:pos + nlen].decode()
        pos += nlen
        kind, vlen = struct.unpack_from("<BI", data, pos)
        pos += 5
        value = data[pos:pos + vlen]
        if len(value) != vlen:
            raise ValueError("truncated item")
        pos += vlen
        items[name] = struct.unpack("<i", value)[0] if kind == 1 else bytes(value)
    return mtype, items


# ---- HDC host end -------------------------------------------------------------------
#
# The host end of the device model's HDC channels, spoken on its sockets
# directly: a device's server for a service listens on the stream socket
# "<root>/var/lib/varnok/hdc/dev<N>/svc<service>"; a session opens with a
# hello {u32 magic "HCDH", i32 pid, i32 run environment, i32 VF id, i32
# device id}, and every HAL buffer then travels as one frame {u32 length,
# u16 index, u16 count} + bytes, in the byte order of the machine. The agent
# sends one buffer per HAL message and takes the first of a received one.
# Nothing of the target's build is loaded, so the same agent drives a
# device model built for another processor.

HELLO_MAGIC = 0x48444348
RUN_ENV_PHYSICAL = 1
SEGMENT_DEFAULT = 524288
IN_FLIGHT_S = 5.0  # the longest a message under way may take to arrive whole
FRAME = struct.Struct("=IHH")
HELLO = struct.Struct("=Iiiii")
MAX_FRAME = 16 << 20


def model_root():
    r = os.environ.get("TORVEL_ROOT") or "/"
    return r.rstrip("/")


def hdc_path(rel):
    return model_root() + "/var/lib/varnok/hdc/" + rel


def local_devices():
    """Local ids of the devices the model lists ([0] without its file)."""
    try:
        with open(model_root() + "/etc/varnok/devices") as f:
            lines = f.readlines()
    except OSError:
        return [0]
    ids = []
    for line in lines:
        parts = line.split()
        if parts and parts[0].isdigit() and int(parts[0]) < 1024:
            ids.append(int(parts[0]))
    return ids[:64]


def max_segment():
    """The largest HAL buffer: the smallest segment set for a listed device."""
    segs = {}
    try:
        with open(hdc_path("settings")) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "segment":
                    try:
                        dev, size = int(parts[1]), int(parts[2])
                    except ValueError:
                        continue
                    if 0 < size <= 0xFFFFFFFF:
                        segs[dev] = size
    except OSError:
        pass
    if all(v == SEGMENT_DEFAULT for v in segs.values()):
        return SEGMENT_DEFAULT
    devs = local_devices()
    return min(segs.get(d, SEGMENT_DEFAULT) for d in devs) if devs else SEGMENT_DEFAULT


def connect_unix(path):
    """A stream socket connected to path; a path too long for a socket
    address is reached through its directory's descriptor."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        if len(path.encode()) < 108:
            s.connect(path)
        else:
            d, name = os.path.split(path)
            fd = os.open(d, os.O_PATH | os.O_DIRECTORY)
            try:
                s.connect("/proc/self/fd/%d/%s" % (fd, name))
            finally:
                os.close(fd)
    except OSError:
        s.close()
        raise
    return s


class Hdc:
    def __init__(self):
        self.seg = None

    def segment(self):
        if self.seg is None:
            self.seg = max_segment()
        return self.seg


class Session:
    """One HDC session to a device's proxy; messages are framed in packets."""

    def __init__(self, hdc, dev, rec, timeout_ms, header_flips=None):
        self.hdc, self.dev, self.rec, self.timeout_ms = hdc, dev, rec, timeout_ms
        # {message number on this session (1 = first): header field 0..3}:
        # the low bit of that field of the message's first packet is flipped.
        self.header_flips = header_flips or {}
        self.sent = 0
        try:
            self.s = connect_unix(hdc_path("dev%d/svc%d" % (dev, SERVICE)))
            self.s.sendall(HELLO.pack(HELLO_MAGIC, os.getpid(), RUN_ENV_PHYSICAL, 0, dev))
        except OSError:
            raise RuntimeError("connect to device %d failed" % dev)

    def close(self):
        if self.s:
            self.s.close()
            self.s = None

    def send_packet(self, pkt):
        if self.s is None or len(pkt) == 0 or len(pkt) > self.hdc.segment():
            raise Closed()
        try:
            self.s.sendall(FRAME.pack(len(pkt), 0, 1) + bytes(pkt))
        except OSError:
            raise Closed()
        self.rec.add("out", "pkt", self.dev, pkt)

    def packets(self, data):
        payload = self.hdc.segment() - HEADER
        count = max(1, (len(data) + payload - 1) // payload)
        out = []
        for i in range(count):
            part = data[i * payload:(i + 1) * payload]
            out.append(struct.pack("<IIII", len(data), 1 if i == 0 else 0, count, i * payload) + part)
        return out

    def send(self, data, cut_after=None):
        """Sends a message; cut_after=n sends only its first n packets."""
        self.rec.add("out", "msg", self.dev, data)
        self.sent += 1
        for i, p in enumerate(self.packets(bytes(data))):
            if cut_after is not None and i >= cut_after:
                break
            field = self.header_flips.get(self.sent)
            if i == 0 and field is not None:
                p = bytearray(p)
                p[4 * field] ^= 1
                p = bytes(p)
            self.send_packet(p)

    def read_exact(self, n, deadline):
        out = bytearray()
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Closed()
            self.s.settimeout(left)
            try:
                chunk = self.s.recv(n - len(out))
            except (socket.timeout, OSError):
                raise Closed()
            if not chunk:
                raise Closed()
            out += chunk
        return bytes(out)

    def recv_buffer(self):
        """The first buffer of the next HAL message, within the time-out (the
        message once begun has at least IN_FLIGHT_S to arrive whole)."""
        if self.s is None:
            raise Closed()
        start = time.monotonic()
        self.s.settimeout(self.timeout_ms / 1000.0)
        try:
            first = self.s.recv(1, socket.MSG_PEEK)
        except (socket.timeout, OSError):
            raise Closed()
        if not first:
            raise Closed()
        deadline = start + max(self.timeout_ms / 1000.0, IN_FLIGHT_S)
        bufs = []
        while True:
            length, index, count = FRAME.unpack(self.read_exact(FRAME.size, deadline))
            if length > MAX_FRAME or count == 0 or index != len(bufs):
                raise Closed()
            bufs.append(self.read_exact(length, deadline))
            if index + 1 == count:
                return bufs[0]

    def recv(self):
        data = b""
        total = None
        count = None
        n = 0
        while True:
            pkt = self.recv_buffer()
            self.rec.add("in", "pkt", self.dev, pkt)
            if len(pkt) < HEADER:
                raise RuntimeError("malformed reply packets")
            t, first, c, off = struct.unpack_from("<IIII", pkt, 0)
            if total is None:
                total, count = t, c
            if off != len(data) or t != total or c != count or first != (1 if n == 0 else 0):
                raise RuntimeError("malformed reply packets")
            data += pkt[HEADER:]
            n += 1
            if n == count:
                break
        self.rec.add("in", "msg", self.dev, data)
        return data


# ---- the exchanges ------------------------------------------------------------------

def pbkdf2(alg, password, salt, iterations, length):
    return PBKDF2HMAC(algorithm=DIGESTS[alg](), length=length, salt=salt, iterations=iterations).derive(password)


def hmac_of(alg, key, data):
    h = chmac.HMAC(key, DIGESTS[alg]())
    h.update(data)
    return h.finalize()


def tokens_and_key(psk, client_rand, server_rand, iters, derive_alg, enc_alg, hmac_alg):
    salt = bytes(a ^ b for a, b in zip(client_rand[:16], server_rand[:16]))
    password = psk.split(b"\0", 1)[0]
    s = pbkdf2(derive_alg, password, salt, iters, 32)
    ct = hmac_of(hmac_alg, s, client_rand)
    st = hmac_of(hmac_alg, s, server_rand)
    block = pbkdf2(derive_alg, s, salt, iters, KEY_LEN[enc_alg] + 16)
    return s, ct, st, block


def group_store(mk):
    return sdp_codec.Store({"kdf": 0xC04, "iter": 1, "salt": 0,
                            "keys": [{"domain": 10, "id": 10, "key": mk.hex(), "active": True}]})


class Agent:
    def __init__(self, args):
        self.args = args
        self.rec = Recorder(args.record)
        self.hdc = Hdc()
        self.state = {}
        if args.state and os.path.exists(args.state):
            with open(args.state) as f:
                self.state = json.load(f)

    def save(self, changed):
        # Agents run at once share the state file: it is replaced whole,
        # and only by a command that changed it.
        if self.args.state and changed:
            tmp = "%s.%d" % (self.args.state, os.getpid())
            with open(tmp, "w") as f:
                json.dump(self.state, f)
            os.replace(tmp, self.args.state)
        self.rec.save()

    def session(self, dev, header_flips=None):
        return Session(self.hdc, dev, self.rec, self.args.timeout_ms, header_flips)

    def group(self):
        g = self.state.setdefault("group", {})
        if "mk" not in g:
            g["mk"] = os.urandom(32).hex()
            # A printable PSK: the exchange uses it up to its first zero byte.
            g["psk"] = os.urandom(32).hex().encode().hex()
        return bytes.fromhex(g["mk"]), bytes.fromhex(g["psk"])

    # -- TLS relay --
    def tls(self, s, suites):
        a = self.args
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.load_verify_locations(a.server_ca)
        ctx.load_cert_chain(a.cert, a.key)
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = ctx.wrap_bio(inc, out, server_hostname=a.server_name)
        first = True
        rounds = 0
        while True:
            done = False
            try:
                obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                pass
            data = out.read()
            if not data:
                break
            items = [("cipher_suites", suites.encode())] if first else []
            items.append(("hand_shake_msg", data))
            s.send(tlv_encode(15, items))
            first = False
            rounds += 1
            reply = s.recv()
            inc.write(reply)
            if done:
                break
        return obj, inc, out, rounds

    def cmd_register(self):
        a = self.args
        mk, psk = self.group()
        s = self.session(a.dev)
        try:
            obj, inc, out, rounds = self.tls(s, a.suites)
            inner = tlv_encode(3, [("psk", psk), ("pskCipherHash", hashlib.sha256(psk).digest()), ("mk", mk)])
            obj.write(inner)
            items = [("tlsBuf", out.read())]
            ksf = self.state.get("ksf")
            if ksf and not a.no_ksf:
                items.append(("ksf", bytes.fromhex(ksf)))
            s.send(tlv_encode(3, items))
            mtype, resp = tlv_decode(s.recv())
        except Closed:
            return {"closed": True}
        finally:
            s.close()
        result = {"type": mtype, "resultCode": resp.get("resultCode"), "rounds": rounds,
                  "items": list(resp.keys())}
        if resp.get("resultCode") == 0:
            self.state.setdefault("devices", {})[str(a.dev)] = {
                "mk_cipher_text": resp["mk_cipher_text"].hex(), "mk_hmac": resp["mk_hmac"].hex(),
                "psk_cipher_text": resp["psk_cipher_text"].hex(),
                "psk_cipher_hash": resp["psk_cipher_hash"].hex()}
            self.state["ksf"] = resp["ksf"].hex()
            result["pskHashEchoed"] = resp["psk_cipher_hash"] == hashlib.sha256(psk).digest()
        return result

    def cmd_result(self):
        a = self.args
        s = self.session(a.dev)
        try:
            obj, inc, out, rounds = self.tls(s, a.suites)
            s.send(struct.pack("<I", 19) + tlv_encode(a.inner_tag, [("result", a.result)]))
            inc.write(s.recv())
            mtype, items = tlv_decode(obj.read(65536))
        except Closed:
            return {"closed": True}
        finally:
            s.close()
        return {"tag": mtype, "code": items.get("resultCode"), "rounds": rounds}

    # -- challenge --
    def challenge(self, dev, chal, mk_dev=None):
        d = self.state["devices"][str(mk_dev if mk_dev is not None else dev)]
        s = self.session(dev)
        try:
            s.send(tlv_encode(0x29, [("challenBuf", chal), ("mkCipherText", bytes.fromhex(d["mk_cipher_text"])),
                                     ("mkHmac", bytes.fromhex(d["mk_hmac"]))]))
            mtype, items = tlv_decode(s.recv())
        finally:
            s.close()
        return mtype, items["respBuf"]

    def cmd_challenge(self):
        a = self.args
        mk, _ = self.group()
        chal = bytes.fromhex(a.chal) if a.chal else os.urandom(32)
        try:
            mtype, resp = self.challenge(a.dev, chal, a.mk_dev)
        except Closed:
            return {"closed": True}
        plain = sdp_codec.decrypt_v23(group_store(mk), resp)
        return {"type": mtype, "answer": plain.hex(), "devId": struct.unpack_from("<I", plain, 32)[0]}

    # -- authentication and work-key delivery --
    @staticmethod
    def response(out, enc, plain, iv):
        out["responseIv"] = enc[:16].hex()
        out["requestIv"] = iv.hex()
        mtype, resp = tlv_decode(plain)
        out["wkType"] = mtype
        out["wkCode"] = resp.get("resultCode")
        if "respWkInfo" in resp:
            out["workKey"] = resp["respWkInfo"].hex()

    def cmd_workkey(self):
        a = self.args
        mk, psk = self.group()
        d = self.state["devices"][str(a.dev)]
        negot = struct.pack("<IIII", a.iter, a.derive_alg, a.enc_alg, a.hmac_alg) + os.urandom(20)
        negot = (negot + b"\0" * 64)[:a.negot_len]
        client_rand = os.urandom(a.client_rand_len)
        old = None
        if a.replay_exchange:
            with open(a.replay_exchange) as f:
                old = json.load(f)
            client_rand = bytes.fromhex(old["clientRand"])
        saved = {"clientRand": client_rand.hex()}
        msg1 = [("mkCipherText", bytes.fromhex(d["mk_cipher_text"])), ("mkHmac", bytes.fromhex(d["mk_hmac"])),
                ("negotInfo", negot), ("clientRandNum", client_rand),
                ("pskCipherText", bytes.fromhex(d["psk_cipher_text"])),
                ("ksfOfPsk", bytes.fromhex(a.ksf_of_psk) if a.ksf_of_psk else bytes.fromhex(self.state["ksf"]))]
        msg1 = flip_items(msg1, a.flip1)
        out = {}
        s = self.session(a.dev, {int(m): int(f) for m, f in (x.split(":") for x in a.flip_header)})
        try:
            m1 = tlv_encode(0x16, msg1) if old is None else bytes.fromhex(old["msg1"])
            saved["msg1"] = m1.hex()
            s.send(m1)
            mtype, auth = tlv_decode(s.recv())
            out["authType"] = mtype
            out["authCode"] = auth.get("resultCode")
            out["authItems"] = list(auth.keys())
            if auth.get("resultCode") != 0:
                return out
            sr = auth["serverRandNum"]
            secret, ct, st, block = tokens_and_key(psk, client_rand, sr, a.iter, a.derive_alg, a.enc_alg,
                                                   a.hmac_alg)
            out["serverTokenOk"] = auth["serverToken"] == st
            out["serverToken"] = auth["serverToken"].hex()
            if not out["serverTokenOk"]:
                # The proxy does not know this PSK or these numbers: go no further.
                return out
            out["secret"] = secret.hex()
            out["keyBlock"] = block.hex()
            out["clientRand"] = client_rand.hex()
            out["serverRand"] = sr.hex()
            keylen = KEY_LEN[a.enc_alg]
            key, iv = block[:keylen], block[keylen:]
            wk = bytes.fromhex(a.wk)
            req_wk = sdp_codec.encrypt_v23(group_store(mk), 2, 10, a.wk_cipher, 0, wk, False)
            token = flip(ct) if a.bad_token else ct
            inner = tlv_encode(a.inner_type, flip_items([("clientToken", token), ("reqWkInfo", req_wk)], a.flip3))
            m3 = tlv_encode(0, flip_items([("encReqMsg", AESGCM(key).encrypt(iv, inner, None))], a.flip3))
            if old is not None:
                m3 = bytes.fromhex(old["msg3"])
            saved["msg3"] = m3.hex()
            s.send(m3)
            nxt = s.recv()
            early = open_response(key, nxt)
            if early is not None:
                # The request failed: the proxy answered without a challenge.
                self.response(out, nxt, early, iv)
                return out
            mtype, chal_items = tlv_decode(nxt)
            out["challengeType"] = mtype
            chal = chal_items["challenBuf"]
            if a.mark:
                open(a.mark, "w").close()
            if a.silent_ms:
                time.sleep(a.silent_ms / 1000.0)
            if a.hold_until:
                deadline = time.monotonic() + 120
                while not os.path.exists(a.hold_until) and time.monotonic() < deadline:
                    time.sleep(0.02)
            if a.vanish_at_challenge:
                s.close()
                return out
            answers = b""
            peers = [int(p) for p in a.peers.split(",")] if a.peers else []
            for p in peers:
                _, resp = self.challenge(p, chal if not a.stale_challenge else os.urandom(32))
                if a.answer_cipher is not None:
                    g = group_store(mk)
                    resp = sdp_codec.encrypt_v23(g, 2, 10, a.answer_cipher, 0, sdp_codec.decrypt_v23(g, resp), False)
                answers += resp
            if a.old_answers:
                with open(a.old_answers) as f:
                    answers = bytes.fromhex(json.load(f)["answers"])
            saved["answers"] = answers.hex()
            num = len(peers) if a.device_num is None else a.device_num
            items = [("deviceNum", num)]
            if num > 0:
                items.append(("respBuf", answers))
            items = flip_items(items, a.flip5)
            try:
                s.send(tlv_encode(0, items))
            except Closed:
                pass  # a proxy that timed out has answered already
            enc = s.recv()
            plain = open_response(key, enc)
            if plain is None:
                raise RuntimeError("the work-key response does not open")
            self.response(out, enc, plain, iv)
        except Closed:
            out["closed"] = True
        finally:
            s.close()
            if a.save_exchange:
                with open(a.save_exchange, "w") as f:
                    json.dump(saved, f)
        return out


def open_response(key, enc):
    """The plain text of a work-key response (IV, cipher text, tag), or None."""
    if len(enc) <= 32:
        return None
    try:
        return AESGCM(key).decrypt(enc[:16], enc[16:], None)
    except Exception:
        return None


def flip(b, at=-1):
    b = bytearray(b)
    if b:
        b[at] ^= 1
    return bytes(b)


def flip_items(items, spec):
    """spec "name" or "name:offset": the low bit of that byte of the item
    (the last byte by default; an integer item has its value's low bit
    flipped) is flipped; other items are kept."""
    if not spec:
        return items
    name, _, at = spec.partition(":")
    out = []
    for n, v in items:
        if n == name:
            v = v ^ 1 if isinstance(v, int) else flip(v, int(at) if at else -1)
        out.append((n, v))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--state")
    ap.add_argument("--record")
    ap.add_argument("--timeout-ms", type=int, default=60000)
    ap.add_argument("--server-ca")
    ap.add_argument("--server-name", default="ssl-ta")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--suites", default="TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256")
    ap.add_argument("command", choices=["register", "result", "challenge", "workkey"])
    ap.add_argument("--dev", type=int, default=0)
    ap.add_argument("--no-ksf", action="store_true")
    ap.add_argument("--result", type=int, default=0)
    ap.add_argument("--inner-tag", type=int, default=7)
    ap.add_argument("--chal")
    ap.add_argument("--mk-dev", type=int)
    ap.add_argument("--peers", default="")
    ap.add_argument("--wk", default="00112233445566778899aabbccddeeff")
    ap.add_argument("--wk-cipher", type=int, default=9, help="cipher of the work key's text")
    ap.add_argument("--answer-cipher", type=int, help="the peers' answers made again under this cipher")
    ap.add_argument("--iter", type=int, default=10000)
    ap.add_argument("--derive-alg", type=int, default=0)
    ap.add_argument("--enc-alg", type=int, default=2)
    ap.add_argument("--hmac-alg", type=int, default=0)
    ap.add_argument("--negot-len", type=int, default=36)
    ap.add_argument("--client-rand-len", type=int, default=16)
    ap.add_argument("--inner-type", type=int, default=0)
    ap.add_argument("--bad-token", action="store_true")
    ap.add_argument("--device-num", type=int)
    ap.add_argument("--stale-challenge", action="store_true")
    ap.add_argument("--silent-ms", type=int, default=0)
    ap.add_argument("--vanish-at-challenge", action="store_true")
    ap.add_argument("--flip1", help="item of the authentication request, NAME or NAME:OFFSET")
    ap.add_argument("--mark", help="a file made once the challenge arrived")
    ap.add_argument("--hold-until", help="after the challenge, wait (120 s at most) until this file exists")
    ap.add_argument("--ksf-of-psk")
    ap.add_argument("--flip3", help="item of the work-key request (encReqMsg, clientToken, reqWkInfo)")
    ap.add_argument("--flip5", help="item of the challenge answers (deviceNum, respBuf)")
    ap.add_argument("--flip-header", action="append", default=[],
                    help="MSG:FIELD, the low bit of a header field of message MSG's first packet")
    ap.add_argument("--save-exchange", help="file that keeps this exchange's messages 1, 3 and answers")
    ap.add_argument("--replay-exchange", help="send messages 1 and 3 of a saved exchange")
    ap.add_argument("--old-answers", help="send the challenge answers of a saved exchange")
    args = ap.parse_args()
    agent = Agent(args)
    before = json.dumps(agent.state, sort_keys=True)
    result = getattr(agent, "cmd_" + args.command)()
    agent.save(json.dumps(agent.state, sort_keys=True) != before)
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
