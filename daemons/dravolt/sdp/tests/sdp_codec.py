#!/usr/bin/python3
"""Independent codec of the data-protection products.

Reads and writes one-shot cipher texts (versions 1 to 3), HMAC texts
(versions 1 and 2), streamed cipher texts, encrypted files, digests and
protected passwords from their byte layouts alone. Work keys are PBKDF2 of a
master key named by (domain, key id, key) triples; the master-key hash is
the first 8 bytes of SHA-256 of the key.

Usage: sdp_codec.py <keys.json> <command> [arguments]; byte strings are hex.
keys.json: {"kdf": 3076, "iter": 1, "salt": 0|16|32,
            "keys": [{"domain": d, "id": k, "key": "hex", "active": true}]}
Every command prints its result (hex or fields) or "ERROR <reason>" and
exits 0; a malformed command exits 2. "-" stands for no bytes, in arguments
and results.
"""
import hashlib
import json
import os
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, hmac as chmac, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


class Refused(Exception):
    pass


# ---- algorithms ---------------------------------------------------------------------

CIPHERS = {  # id: (family, mode, key length, IV length)
    5: ("AES", "CBC", 16, 16), 7: ("AES", "CBC", 32, 16),
    8: ("AES", "GCM", 16, 12), 9: ("AES", "GCM", 32, 12),
    10: ("SM4", "CBC", 16, 16), 11: ("SM4", "CTR", 16, 16),
}
DIGESTS = {0x404: hashes.SHA256, 0x405: hashes.SHA384, 0x406: hashes.SHA512, 0x407: hashes.SM3}
HMACS = {0x804: hashes.SHA256, 0x805: hashes.SHA384, 0x806: hashes.SHA512, 0x807: hashes.SM3}
KDFS = {0xC04: hashes.SHA256, 0xC05: hashes.SHA384, 0xC06: hashes.SHA512, 0xC07: hashes.SM3}
SHORT_TO_KDF = {0: 0xC04, 1: 0xC04, 2: 0xC05, 3: 0xC06, 4: 0xC07}
KDF_TO_SHORT = {0xC05: 2, 0xC06: 3, 0xC07: 4}


def pbkdf2(kdf, password, salt, iterations, length):
    if kdf not in KDFS:
        raise Refused("kdf")
    return PBKDF2HMAC(algorithm=KDFS[kdf](), length=length, salt=salt,
                      iterations=iterations).derive(password)


def hmac_of(alg, key, data):
    if alg not in HMACS:
        raise Refused("hmac alg")
    h = chmac.HMAC(key, HMACS[alg]())
    h.update(data)
    return h.finalize()


def mac_len(alg):
    return HMACS[alg]().digest_size


def digest_of(alg, data):
    h = hashes.Hash(DIGESTS[alg]())
    h.update(data)
    return h.finalize()


def cipher_obj(alg, key, iv):
    fam, mode, _, _ = CIPHERS[alg]
    algo = algorithms.AES(key) if fam == "AES" else algorithms.SM4(key)
    return Cipher(algo, modes.CBC(iv) if mode == "CBC" else modes.CTR(iv))


def encrypt(alg, key, iv, plain):
    """One-shot cipher text: CBC with PKCS#7 padding, CTR as is, GCM data then tag."""
    if alg not in CIPHERS:
        raise Refused("cipher")
    fam, mode, _, ivlen = CIPHERS[alg]
    if mode == "GCM":
        return AESGCM(key).encrypt(iv[:ivlen], plain, None)
    if mode == "CBC":
        p = padding.PKCS7(128).padder()
        plain = p.update(plain) + p.finalize()
    e = cipher_obj(alg, key, iv).encryptor()
    return e.update(plain) + e.finalize()


def decrypt(alg, key, iv, data):
    if alg not in CIPHERS:
        raise Refused("cipher")
    fam, mode, _, ivlen = CIPHERS[alg]
    if mode == "GCM":
        try:
            return AESGCM(key).decrypt(iv[:ivlen], data, None)
        except InvalidTag:
            raise Refused("tag")
    d = cipher_obj(alg, key, iv).decryptor()
    out = d.update(data) + d.finalize()
    if mode == "CBC":
        try:
            u = padding.PKCS7(128).unpadder()
            out = u.update(out) + u.finalize()
        except ValueError:
            raise Refused("padding")
    return out


# ---- key store ----------------------------------------------------------------------

class Store:
    def __init__(self, cfg):
        self.kdf = cfg.get("kdf", 0xC04)
        self.iter = cfg.get("iter", 1)
        self.salt = cfg.get("salt", 0)
        self.keys = [(k["domain"], k["id"], bytes.fromhex(k["key"]), k.get("active", False))
                     for k in cfg["keys"]]

    @staticmethod
    def mk_hash(key):
        return hashlib.sha256(key).digest()[:8]

    def active(self, domain):
        for d, i, k, a in self.keys:
            if d == domain and a:
                return i, k
        raise Refused("no active key")

    def by_id(self, domain, key_id):
        for d, i, k, _ in self.keys:
            if d == domain and i == key_id:
                return k
        raise Refused("no key")

    def by_hash(self, domain, key_id, h):
        for d, i, k, _ in self.keys:
            if d == domain and i == key_id and self.mk_hash(k) == h:
                return k
        for d, i, k, _ in self.keys:  # the hash names the key within the domain
            if d == domain and self.mk_hash(k) == h:
                return k
        raise Refused("no key")

    def salt_len(self, cfg_flag, long_default):
        """Salt length of a new product: the configured one, or the default."""
        if cfg_flag and self.salt:
            return self.salt
        return long_default


# ---- extension areas ----------------------------------------------------------------

def tlv(tag, value):
    return struct.pack(">BI", tag, len(value)) + value


def walk(area, want):
    """The value of the wanted tag in an extension area, or b""."""
    if not 6 <= len(area) <= 512:
        raise Refused("area length")
    pos, found = 0, None
    while len(area) - pos >= 6:
        tag, n = struct.unpack_from(">BI", area, pos)
        if n > 64 or n > len(area) - pos - 5:
            raise Refused("entry length")
        if tag == want:
            if found is not None:
                raise Refused("duplicate")
            found = area[pos + 5:pos + 5 + n]
        pos += 5 + n
    if pos != len(area):
        raise Refused("leftover")
    return found or b""


def join_salt(fixed, area, tag):
    salt = fixed + (walk(area, tag) if area else b"")
    if len(salt) not in (8, 16, 32):
        raise Refused("salt length")
    return salt


def check_iter(it, v1=False):
    if v1 and it != 1:
        raise Refused("iter")
    if not 1 <= it <= 100000:
        raise Refused("iter")
    return it


# ---- one-shot versions 2 and 3 ------------------------------------------------------

def v2_header(version, hflag, domain, key_id, alg, h, salt8, iv, kdf, it, ext, clen):
    return (struct.pack(">IIIII", version, hflag, domain, key_id, alg) + h + salt8 +
            iv.ljust(16, b"\0") + bytes([kdf]) + it.to_bytes(3, "big") +
            struct.pack(">II", ext, clen))


def new_salt(store, fixed, cfg_flag):
    n = store.salt_len(cfg_flag, 8) if fixed == 8 else store.salt_len(cfg_flag, 16)
    s = os.urandom(n)
    rest = s[fixed:]
    return s, (tlv(1 if fixed == 8 else 2, rest) if rest else b"")


def encrypt_v23(store, version, domain, alg, hmac_alg, plain, cfg_flag=True):
    key_id, mk = store.active(domain)
    h = Store.mk_hash(mk)
    kdf_short = KDF_TO_SHORT.get(store.kdf, 1)
    _, _, klen, ivlen = CIPHERS[alg]
    salt, ext = new_salt(store, 8, cfg_flag)
    iv = os.urandom(ivlen)
    wk = pbkdf2(store.kdf, mk, salt, store.iter, klen)
    body = encrypt(alg, wk, iv, plain)
    out = v2_header(version, 1 if hmac_alg else 0, domain, key_id, alg, h, salt[:8], iv,
                    kdf_short, store.iter, len(ext), len(body)) + ext + body
    if hmac_alg:
        hsalt = os.urandom(store.salt_len(True, 8))
        hext = tlv(2, hsalt[8:]) if len(hsalt) > 8 else b""
        hk = pbkdf2(store.kdf, mk, hsalt, store.iter, 16 if version == 2 else 128)
        mac = hmac_of(hmac_alg, hk, plain)
        out += struct.pack(">I", hmac_alg) + hsalt[:8] + struct.pack(">II", len(hext), len(mac))
        out += hext + mac
    return out


def parse_v2(data):
    if len(data) < 64:
        raise Refused("short")
    f = struct.unpack_from(">IIIII", data, 0)
    version, hflag, domain, key_id, alg = f
    h, salt8, iv = data[20:28], data[28:36], data[36:52]
    kdf_short, it = data[52], int.from_bytes(data[53:56], "big")
    ext, clen = struct.unpack_from(">II", data, 56)
    if version not in (2, 3) or hflag > 1:
        raise Refused("header")
    if ext > 512 or 64 + ext > len(data) or 64 + ext + clen > len(data):
        raise Refused("lengths")
    return dict(version=version, hflag=hflag, domain=domain, key_id=key_id, alg=alg, hash=h,
                salt8=salt8, iv=iv, kdf_short=kdf_short, iter=it, ext=ext, clen=clen)


def decrypt_v23(store, data):
    p = parse_v2(data)
    if p["alg"] not in CIPHERS:
        raise Refused("cipher")
    salt = join_salt(p["salt8"], data[64:64 + p["ext"]], 1)
    it = check_iter(p["iter"] or 1)
    if p["kdf_short"] not in SHORT_TO_KDF:
        raise Refused("kdf")
    kdf = SHORT_TO_KDF[p["kdf_short"]]
    mk = store.by_hash(p["domain"], p["key_id"], p["hash"])
    _, _, klen, _ = CIPHERS[p["alg"]]
    wk = pbkdf2(kdf, mk, salt, it, klen)
    start = 64 + p["ext"]
    plain = decrypt(p["alg"], wk, p["iv"], data[start:start + p["clen"]])
    if p["hflag"]:
        block = data[start + p["clen"]:]
        if len(block) <= 20 or len(block) > 113:
            raise Refused("hmac block length")
        halg, = struct.unpack_from(">I", block, 0)
        hext, = struct.unpack_from(">I", block, 12)
        if halg not in HMACS or hext > 512 or 20 + hext + mac_len(halg) > len(block):
            raise Refused("hmac block")
        hsalt = join_salt(block[4:12], block[20:20 + hext], 2)
        hk = pbkdf2(kdf, mk, hsalt, it, 16 if p["version"] == 2 else 128)
        if hmac_of(halg, hk, plain) != block[20 + hext:20 + hext + mac_len(halg)]:
            raise Refused("hmac")
    return plain


# ---- version 1 ----------------------------------------------------------------------

def hmac_v1(store, domain, alg, data):
    key_id, mk = store.active(domain)
    salt = os.urandom(16)
    hk = pbkdf2(0xC04, mk, salt, 1, 128)
    return struct.pack(">IIIII", 1, domain, alg, key_id, 1) + salt + bytes(8) + \
        hmac_of(alg, hk, data)


def verify_hmac_v1(store, domain, data, text):
    if len(text) <= 44:
        raise Refused("short")
    version, dom, alg, key_id, it = struct.unpack_from(">IIIII", text, 0)
    if version != 1 or dom != domain or it != 1 or alg not in HMACS:
        raise Refused("header")
    if 44 + mac_len(alg) > len(text):
        raise Refused("short")
    mk = store.by_id(dom, key_id)
    hk = pbkdf2(0xC04, mk, text[20:36], 1, 128)
    if hmac_of(alg, hk, data) != text[44:44 + mac_len(alg)]:
        raise Refused("hmac")


def encrypt_v1(store, domain, alg, hmac_alg, plain):
    if CIPHERS[alg][1] == "GCM":
        raise Refused("gcm")
    key_id, mk = store.active(domain)
    _, _, klen, ivlen = CIPHERS[alg]
    salt, iv = os.urandom(16), os.urandom(ivlen)
    wk = pbkdf2(0xC04, mk, salt, 1, klen)
    body = encrypt(alg, wk, iv, plain)
    out = struct.pack(">IIIIII", 1, 1 if hmac_alg else 0, domain, alg, key_id, 1) + salt + \
        iv.ljust(16, b"\0") + struct.pack(">I", len(body)) + bytes(8) + body
    if hmac_alg:
        out += hmac_v1(store, domain, hmac_alg, plain)
    return out


def decrypt_v1(store, domain, data):
    if len(data) < 68:
        raise Refused("short")
    version, hflag, dom, alg, key_id, it = struct.unpack_from(">IIIIII", data, 0)
    n, = struct.unpack_from(">I", data, 56)
    if version != 1 or dom != domain or hflag > 1 or it != 1 or alg not in CIPHERS:
        raise Refused("header")
    if n == 0 or 68 + n > len(data):
        raise Refused("length")
    mk = store.by_id(dom, key_id)
    wk = pbkdf2(0xC04, mk, data[24:40], 1, CIPHERS[alg][2])
    plain = decrypt(alg, wk, data[40:56], data[68:68 + n])
    if hflag:
        verify_hmac_v1(store, domain, plain, data[68 + n:])
    return plain


# ---- HMAC texts version 2 -----------------------------------------------------------

def hmac_header_v2(store, domain, alg):
    key_id, mk = store.active(domain)
    salt = os.urandom(store.salt_len(True, 16))
    ext = tlv(2, salt[16:]) if len(salt) > 16 else b""
    head = struct.pack(">IIIIII", 2, domain, alg, key_id, store.iter, store.kdf) + salt[:16] + \
        Store.mk_hash(mk) + struct.pack(">I", len(ext)) + bytes(18) + ext
    hk = pbkdf2(store.kdf, mk, salt, store.iter, 128)
    return head, hk


def hmac_v2(store, domain, alg, data):
    head, hk = hmac_header_v2(store, domain, alg)
    return head + hmac_of(alg, hk, data)


def hmac_key_v2(store, head):
    """The HMAC algorithm and key of a version-2 header with its extension."""
    if len(head) < 70:
        raise Refused("short")
    version, domain, alg, key_id, it, kdf = struct.unpack_from(">IIIIII", head, 0)
    ext, = struct.unpack_from(">I", head, 48)
    if version != 2 or not 1 <= it <= 100000 or kdf not in KDFS or alg not in HMACS:
        raise Refused("header")
    if ext > 512 or 70 + ext > len(head):
        raise Refused("lengths")
    salt = join_salt(head[24:40], head[70:70 + ext], 2)
    mk = store.by_hash(domain, key_id, head[40:48])
    return alg, pbkdf2(kdf, mk, salt, it, 128), 70 + ext


def verify_hmac_v2(store, data, text):
    alg, hk, total = hmac_key_v2(store, text)
    if total + mac_len(alg) > len(text):
        raise Refused("short")
    if hmac_of(alg, hk, data) != text[total:total + mac_len(alg)]:
        raise Refused("hmac")


# ---- digests and passwords ----------------------------------------------------------

def digest(alg, data):
    d = digest_of(alg, data)
    return struct.pack(">IIII", 1, alg, len(d), 0) + d


def verify_digest(data, text):
    if len(text) < 16:
        raise Refused("short")
    version, alg, n, ext = struct.unpack_from(">IIII", text, 0)
    if version != 1 or ext > 512 or alg not in DIGESTS or n != DIGESTS[alg]().digest_size:
        raise Refused("header")
    if len(text) != 16 + ext + n:
        raise Refused("length")
    if digest_of(alg, data) != text[16 + ext:]:
        raise Refused("digest")


def protect_pwd(store, version, alg, it, pwd, total):
    if version == 1:
        salt = os.urandom(16)
        n = total - 40
        return struct.pack(">III", 1, alg, it) + salt + struct.pack(">I", n) + bytes(8) + \
            pbkdf2(alg, pwd, salt, it, n)
    salt = os.urandom(store.salt or 16)
    ext = tlv(4, salt[16:]) if len(salt) > 16 else b""
    n = total - 60 - len(ext)
    return struct.pack(">III", 2, alg, it) + salt[:16] + struct.pack(">II", n, len(ext)) + \
        bytes(24) + ext + pbkdf2(alg, pwd, salt, it, n)


def verify_pwd(pwd, prot):
    if len(prot) < 4:
        raise Refused("short")
    version, = struct.unpack_from(">I", prot, 0)
    if version == 1:
        if len(prot) < 40:
            raise Refused("short")
        _, alg, it = struct.unpack_from(">III", prot, 0)
        n, = struct.unpack_from(">I", prot, 28)
        hdr, salt = 40, prot[12:28]
    else:
        if len(prot) < 60:
            raise Refused("short")
        version, alg, it = struct.unpack_from(">III", prot, 0)
        n, ext = struct.unpack_from(">II", prot, 28)
        if ext > 512 or len(prot) < 60 + ext:
            raise Refused("short")
        hdr = 60 + ext
        if version != 2:
            raise Refused("version")
        salt = join_salt(prot[12:28], prot[60:60 + ext], 4)
    if n == 0 or hdr + n > len(prot) or not 1 <= it <= 100000 or alg not in KDFS:
        raise Refused("header")
    if pbkdf2(alg, pwd, salt, it, n) != prot[hdr:hdr + n]:
        raise Refused("password")


# ---- streams and files ----------------------------------------------------------------

def stream_body(alg, wk, iv, plain):
    """The cipher bytes of a stream and its tag (GCM) or None."""
    if CIPHERS[alg][1] == "GCM":
        out = AESGCM(wk).encrypt(iv[:12], plain, None)
        return out[:-16], out[-16:]
    return encrypt(alg, wk, iv, plain), None


def encrypt_stream(store, version, domain, alg, hmac_alg, plain):
    """Streamed header, cipher bytes and MAC (tag, HMAC of the plain text or none)."""
    key_id, mk = store.active(domain)
    _, mode, klen, ivlen = CIPHERS[alg]
    iv = os.urandom(ivlen)
    with_hmac = hmac_alg != 0 and mode != "GCM"
    if version == 1:
        salt = os.urandom(16)
        wk = pbkdf2(0xC04, mk, salt, 1, klen)
        head = struct.pack(">IIIIII", 1, 1 if hmac_alg else 0, domain, alg, key_id, 1) + salt + \
            iv.ljust(16, b"\0") + struct.pack(">I", 0) + bytes(8)
        hpart, hk = bytes(44), None
        if with_hmac:
            hsalt = os.urandom(16)
            hk = pbkdf2(0xC04, mk, hsalt, 1, 128)
            hpart = struct.pack(">IIIII", 1, domain, hmac_alg, key_id, 1) + hsalt + bytes(8)
        head += hpart
    else:
        salt = os.urandom(store.salt_len(True, 8))
        ext = tlv(1, salt[8:]) if len(salt) > 8 else b""
        wk = pbkdf2(store.kdf, mk, salt, store.iter, klen)
        cpart = v2_header(2, 1 if hmac_alg else 0, domain, key_id, alg, Store.mk_hash(mk),
                          salt[:8], iv, KDF_TO_SHORT.get(store.kdf, 1), store.iter, 0, 0)
        hpart, hk = bytes(70), None
        if with_hmac:
            hsalt = os.urandom(store.salt_len(True, 16))
            ext += tlv(2, hsalt[16:]) if len(hsalt) > 16 else b""
            hk = pbkdf2(store.kdf, mk, hsalt, store.iter, 128)
            hpart = struct.pack(">IIIIII", 2, domain, hmac_alg, key_id, store.iter, store.kdf) + \
                hsalt[:16] + Store.mk_hash(mk) + bytes(4) + bytes(18)
        head = cpart + bytes(8) + hpart + struct.pack(">I", len(ext)) + bytes(12) + ext
    body, tag = stream_body(alg, wk, iv, plain)
    mac = tag if tag is not None else (hmac_of(hmac_alg, hk, plain) if with_hmac else b"")
    return head, body, mac


def decrypt_stream(store, domain, head, body, mac):
    if len(head) < 4:
        raise Refused("short")
    version, = struct.unpack_from(">I", head, 0)
    if version == 1:
        if len(head) < 112:
            raise Refused("short")
        _, hflag, dom, alg, key_id, it = struct.unpack_from(">IIIIII", head, 0)
        clen, = struct.unpack_from(">I", head, 56)
        if dom != domain or hflag > 1 or it != 1 or alg not in CIPHERS or clen != 0:
            raise Refused("header")
        mk = store.by_id(dom, key_id)
        wk = pbkdf2(0xC04, mk, head[24:40], 1, CIPHERS[alg][2])
        iv, hk, halg = head[40:56], None, 0
        if hflag and CIPHERS[alg][1] != "GCM":
            hv, hdom, halg, hkid, hit = struct.unpack_from(">IIIII", head, 68)
            if hv != 1 or hdom != domain or hit != 1 or halg not in HMACS:
                raise Refused("hmac header")
            hk = pbkdf2(0xC04, store.by_id(hdom, hkid), head[88:104], 1, 128)
    elif version == 2:
        if len(head) < 158:
            raise Refused("short")
        p = parse_v2(head[:64] + bytes(0))
        ext, = struct.unpack_from(">I", head, 142)
        if ext > 512 or 158 + ext != len(head) or p["clen"] != 0 or p["ext"] != 0:
            raise Refused("lengths")
        alg, it = p["alg"], check_iter(p["iter"] or 1)
        if alg not in CIPHERS or p["kdf_short"] not in SHORT_TO_KDF:
            raise Refused("header")
        area = head[158:]
        salt = join_salt(p["salt8"], area, 1)
        mk = store.by_hash(p["domain"], p["key_id"], p["hash"])
        wk = pbkdf2(SHORT_TO_KDF[p["kdf_short"]], mk, salt, it, CIPHERS[alg][2])
        iv, hk, halg = p["iv"], None, 0
        if p["hflag"] and CIPHERS[alg][1] != "GCM":
            attr = head[72:142]
            attr = attr[:48] + struct.pack(">I", ext) + attr[52:] + area
            halg, hk, _ = hmac_key_v2(store, attr)
    else:
        raise Refused("version")
    if CIPHERS[alg][1] == "GCM":
        if len(mac) != 16:
            raise Refused("tag length")
        return decrypt(alg, wk, iv, body + mac)
    plain = decrypt(alg, wk, iv, body)
    if hk is not None and hmac_of(halg, hk, plain) != mac:
        raise Refused("hmac")
    return plain


FILE_FLAG = bytes.fromhex("7f113abe8418200de0452f613d34d516319977746fee6d76c892c473f0179687")


def file_records(data):
    pos, out = 0, []
    while pos < len(data):
        if len(data) - pos < 8:
            raise Refused("record head")
        tag, n = struct.unpack_from(">II", data, pos)
        if n > len(data) - pos - 8:
            raise Refused("record length")
        out.append((tag, data[pos + 8:pos + 8 + n]))
        pos += 8 + n
    return out


def encrypt_file(store, version, domain, alg, hmac_alg, plain):
    head, body, mac = encrypt_stream(store, version, domain, alg, hmac_alg, plain)
    hmac_text = 44 + 64 if version == 1 else 70 + (store.salt - 16 + 5 if store.salt > 16 else 0) + 64
    cblock = 4096 + 16 + (68 if version == 1 else 72) + hmac_text + 16
    fh = FILE_FLAG + struct.pack(">III", version, 4096, cblock) + \
        struct.pack(">HBBBBBB", 2024, 5, 6, 7, 8, 9, 1) + bytes(16) + bytes(16)
    out = struct.pack(">II", 1, len(fh)) + fh + struct.pack(">II", 2, len(head)) + head
    # The body in records of the blocks' cipher bytes, as a stream of 4096-byte
    # updates gives them, then the final bytes.
    if CIPHERS[alg][1] in ("GCM", "CTR"):
        pieces = [body[i:i + 4096] for i in range(0, len(plain), 4096)]
    else:
        pieces, done = [], 0
        for i in range(0, len(plain), 4096):
            upto = ((i + 4096 if i + 4096 <= len(plain) else len(plain)) // 16) * 16
            pieces.append(body[done:upto])
            done = upto
        pieces.append(body[done:])
    for piece in pieces:
        if piece:
            out += struct.pack(">II", 3, len(piece)) + piece
    if mac:
        out += struct.pack(">II", 4, len(mac)) + mac
    return out


def decrypt_file(store, domain, data):
    recs = file_records(data)
    if len(recs) < 2 or recs[0][0] != 1 or recs[1][0] != 2 or len(recs[0][1]) != 84:
        raise Refused("records")
    fh = recs[0][1]
    if fh[:32] != FILE_FLAG:
        raise Refused("flag")
    version, block, _ = struct.unpack_from(">III", fh, 32)
    if version not in (1, 2) or block != 4096:
        raise Refused("file header")
    body, mac = b"", b""
    for tag, value in recs[2:]:
        if tag == 3:
            body += value
        elif tag == 4:
            mac = value
            break
        else:
            raise Refused("tag")
    return decrypt_stream(store, domain, recs[1][1], body, mac)


# ---- command line -------------------------------------------------------------------

def run(store, cmd, a):
    """One command: its printed result."""
    def x(h):
        return b"" if h == "-" else bytes.fromhex(h)
    try:
        if cmd == "encrypt":  # version domain cipher hmac(0 none) cfg(0/1) plain
            out = encrypt_v23(store, int(a[0]), int(a[1]), int(a[2]), int(a[3]), x(a[5]),
                              a[4] == "1")
        elif cmd == "decrypt":  # domain cipher
            data = x(a[1])
            ver = struct.unpack_from(">I", data, 0)[0] if len(data) >= 4 else 0
            out = decrypt_v1(store, int(a[0]), data) if ver == 1 else decrypt_v23(store, data)
        elif cmd == "encrypt1":  # domain cipher hmac plain
            out = encrypt_v1(store, int(a[0]), int(a[1]), int(a[2]), x(a[3]))
        elif cmd == "hmac":  # version domain alg data
            out = (hmac_v1 if a[0] == "1" else hmac_v2)(store, int(a[1]), int(a[2]), x(a[3]))
        elif cmd == "verify-hmac":  # domain text data
            text = x(a[1])
            if text[:4] == b"\0\0\0\1":
                verify_hmac_v1(store, int(a[0]), x(a[2]), text)
            else:
                verify_hmac_v2(store, x(a[2]), text)
            return "OK"
        elif cmd == "digest":  # alg data
            out = digest(int(a[0]), x(a[1]))
        elif cmd == "verify-digest":  # text data
            verify_digest(x(a[1]), x(a[0]))
            return "OK"
        elif cmd == "protect-pwd":  # version alg iter total pwd
            out = protect_pwd(store, int(a[0]), int(a[1]), int(a[2]), x(a[4]), int(a[3]))
        elif cmd == "verify-pwd":  # protected pwd
            verify_pwd(x(a[1]), x(a[0]))
            return "OK"
        elif cmd == "encrypt-stream":  # version domain cipher hmac plain
            head, body, mac = encrypt_stream(store, int(a[0]), int(a[1]), int(a[2]), int(a[3]),
                                             x(a[4]))
            return " ".join(v.hex() or "-" for v in (head, body, mac))
        elif cmd == "decrypt-stream":  # domain header body mac
            out = decrypt_stream(store, int(a[0]), x(a[1]), x(a[2]), x(a[3]))
        elif cmd == "encrypt-file":  # version domain cipher hmac source destination
            with open(a[4], "rb") as f:
                data = encrypt_file(store, int(a[0]), int(a[1]), int(a[2]), int(a[3]), f.read())
            with open(a[5], "wb") as f:
                f.write(data)
            return "OK"
        elif cmd == "decrypt-file":  # domain source destination
            with open(a[1], "rb") as f:
                plain = decrypt_file(store, int(a[0]), f.read())
            with open(a[2], "wb") as f:
                f.write(plain)
            return "OK"
        elif cmd == "work-key":  # cipher text: key salt iter iv body-offset body-length
            data = x(a[0])
            p = parse_v2(data)
            salt = join_salt(p["salt8"], data[64:64 + p["ext"]], 1)
            mk = store.by_hash(p["domain"], p["key_id"], p["hash"])
            wk = pbkdf2(SHORT_TO_KDF[p["kdf_short"]], mk, salt, p["iter"] or 1,
                        CIPHERS[p["alg"]][2])
            return " ".join([wk.hex(), salt.hex(), str(p["iter"] or 1),
                             p["iv"][:CIPHERS[p["alg"]][3]].hex(), str(64 + p["ext"]),
                             str(p["clen"])])
        else:
            raise ValueError(cmd)
    except Refused as e:
        return "ERROR " + str(e)
    return out.hex() or "-"


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    store = Store(json.load(open(argv[1])))
    if argv[2] == "batch":  # a file of commands, one a line; one result a line
        with open(argv[3]) as f:
            for line in f:
                words = line.split()
                if words:
                    print(run(store, words[0], words[1:]))
        return 0
    print(run(store, argv[2], argv[3:]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
