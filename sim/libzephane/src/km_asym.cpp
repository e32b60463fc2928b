// Asymmetric commands of the key-management trusted application, for the
// elliptic-curve key specs (3 P-256, 4 P-384, 5 P-521) and SM2 (7). Public
// keys travel as LV(x) LV(y) (u32 big-endian lengths), private keys as the
// scalar d (SM2: the public key, then LV(d)), as the component lays them
// out. A private key leaves the TA only as a blob bound to the caller's
// protect key; every output starts with the first 8 bytes of the SHA-256 of
// the key in plain.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string.h>

#include <vector>

#include "km_ta_internal.h"

namespace zph {
namespace km {
namespace {

constexpr uint32_t kIn = TEEC_MEMREF_TEMP_INPUT;
constexpr uint32_t kOut = TEEC_MEMREF_TEMP_OUTPUT;
const char kAsym[] = "asym";

struct Curve {
  uint32_t spec;
  const char *name;  // group name for the library
  size_t coord;
  const EVP_MD *(*md)();
};

const Curve *CurveOf(uint32_t spec) {
  static const Curve kCurves[] = {{3, "P-256", 32, EVP_sha256},
                                  {4, "P-384", 48, EVP_sha384},
                                  {5, "P-521", 66, EVP_sha512},
                                  {7, "SM2", 32, EVP_sm3}};
  for (const Curve &c : kCurves) {
    if (c.spec == spec) return &c;
  }
  return nullptr;
}

uint32_t U32(const Bytes &b) {
  uint32_t v;
  memcpy(&v, b.p, 4);
  return v;
}

void PutLv(std::vector<uint8_t> *out, const uint8_t *p, size_t n) {
  uint32_t len = static_cast<uint32_t>(n);
  uint8_t be[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  out->insert(out->end(), be, be + 4);
  out->insert(out->end(), p, p + n);
}

// Reads LV items; false when one runs past the end.
bool GetLv(const uint8_t *p, size_t n, size_t *pos, Bytes *item) {
  if (n - *pos < 4) return false;
  uint32_t len = (uint32_t(p[*pos]) << 24) | (uint32_t(p[*pos + 1]) << 16) |
                 (uint32_t(p[*pos + 2]) << 8) | p[*pos + 3];
  if (len > n - *pos - 4) return false;
  *item = {p + *pos + 4, len};
  *pos += 4 + len;
  return true;
}

bool PubOf(const Curve &c, EVP_PKEY *k, std::vector<uint8_t> *pub) {
  uint8_t enc[1 + 2 * 66];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, enc, sizeof(enc),
                                      &n) != 1 ||
      n != 1 + 2 * c.coord) {
    return false;
  }
  pub->clear();
  PutLv(pub, enc + 1, c.coord);
  PutLv(pub, enc + 1 + c.coord, c.coord);
  return true;
}

bool PriOf(const Curve &c, EVP_PKEY *k, const std::vector<uint8_t> &pub, Secret *pri) {
  BIGNUM *d = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return false;
  std::vector<uint8_t> buf(c.coord);
  bool ok = BN_bn2binpad(d, buf.data(), static_cast<int>(c.coord)) == static_cast<int>(c.coord);
  BN_clear_free(d);
  std::vector<uint8_t> out;
  if (c.spec == 7) {
    out = pub;
    PutLv(&out, buf.data(), buf.size());
  } else {
    out = buf;
  }
  pri->Resize(out.size());
  memcpy(pri->data(), out.data(), out.size());
  OPENSSL_cleanse(buf.data(), buf.size());
  OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

// A key of the curve from the component's private-key layout.
EVP_PKEY *KeyFromPri(const Curve &c, const Bytes &pri) {
  Bytes d = pri;
  if (c.spec == 7) {
    size_t pos = 0;
    Bytes x, y;
    if (!GetLv(pri.p, pri.len, &pos, &x) || !GetLv(pri.p, pri.len, &pos, &y) ||
        !GetLv(pri.p, pri.len, &pos, &d)) {
      return nullptr;
    }
  }
  if (d.len == 0 || d.len > c.coord) return nullptr;
  BIGNUM *bn = BN_bin2bn(d.p, static_cast<int>(d.len), nullptr);
  EC_GROUP *g = EC_GROUP_new_by_curve_name(c.spec == 3   ? NID_X9_62_prime256v1
                                           : c.spec == 4 ? NID_secp384r1
                                           : c.spec == 5 ? NID_secp521r1
                                                         : NID_sm2);
  EC_POINT *q = g == nullptr ? nullptr : EC_POINT_new(g);
  uint8_t enc[1 + 2 * 66];
  size_t encLen = 0;
  bool ok = bn != nullptr && q != nullptr && EC_POINT_mul(g, q, bn, nullptr, nullptr, nullptr) == 1 &&
            (encLen = EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, enc, sizeof(enc),
                                         nullptr)) != 0;
  std::vector<uint8_t> dbuf(c.coord);
  ok = ok && BN_bn2binpad(bn, dbuf.data(), static_cast<int>(c.coord)) > 0;
  EVP_PKEY *k = nullptr;
  if (ok) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char *>(c.spec == 7 ? "SM2" : c.name), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, enc, encLen),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, dbuf.data(), dbuf.size()),
        OSSL_PARAM_construct_end()};
    // The parameter takes the big number in native byte order.
    std::vector<uint8_t> native(c.coord);
    BN_bn2nativepad(bn, native.data(), static_cast<int>(native.size()));
    params[2] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size());
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_from_name(nullptr, c.spec == 7 ? "SM2" : "EC", nullptr);
    if (pc == nullptr || EVP_PKEY_fromdata_init(pc) != 1 ||
        EVP_PKEY_fromdata(pc, &k, EVP_PKEY_KEYPAIR, params) != 1) {
      k = nullptr;
    }
    EVP_PKEY_CTX_free(pc);
    OPENSSL_cleanse(native.data(), native.size());
  }
  OPENSSL_cleanse(dbuf.data(), dbuf.size());
  EC_POINT_free(q);
  EC_GROUP_free(g);
  BN_clear_free(bn);
  return k;
}

TEEC_Result PutHashed(TEEC_Parameter *p, const uint8_t *key, size_t keyLen, const uint8_t *body,
                      size_t bodyLen) {
  uint8_t h[32];
  SHA256(key, keyLen, h);
  std::vector<uint8_t> out(h, h + 8);
  out.insert(out.end(), body, body + bodyLen);
  return Put(p, out.data(), out.size());
}

// Outputs of commands 19 and 23: hash || public key, hash || private blob.
TEEC_Result PutPair(Session &s, const Bytes &prim, const Bytes &protect, const Curve &c,
                    EVP_PKEY *k, TEEC_Parameter *params) {
  std::vector<uint8_t> pub, blob;
  Secret pri;
  uint8_t srk[32];
  if (!PubOf(c, k, &pub) || !PriOf(c, k, pub, &pri)) return TEEC_ERROR_GENERIC;
  TEEC_Result r = SrkOf(s, prim.p, srk);
  if (r == TEEC_SUCCESS) r = Wrap(srk, kAsym, protect, pri.bytes(), &blob);
  OPENSSL_cleanse(srk, sizeof(srk));
  if (r == TEEC_SUCCESS) r = PutHashed(&params[1], pub.data(), pub.size(), pub.data(), pub.size());
  if (r == TEEC_SUCCESS) r = PutHashed(&params[2], pri.data(), pri.size(), blob.data(), blob.size());
  return r;
}

TEEC_Result CreateAsym(Session &s, uint32_t cmd, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  std::vector<TagSpec> spec = {{6, 4}, {14, 4}, {15, 4}, {2, kPrimLen}, {3, kAny}};
  if (cmd == 23) {
    spec.push_back({16, kAny});
    spec.push_back({16, kAny});
    spec.push_back({18, 202});
  }
  if (types != TEEC_PARAM_TYPES(kIn, kOut, kOut, TEEC_NONE) ||
      ParseTlv(params[0], spec, &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  const Curve *c = CurveOf(U32(it[1]));
  if (c == nullptr) return TEEC_ERROR_NOT_SUPPORTED;
  EVP_PKEY *k = nullptr;
  if (cmd == 19) {
    k = c->spec == 7 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c->name);
  } else {
    // A zero exchange record carries the private key in plain; wrapped
    // import material needs the peer that wrapped it.
    for (size_t i = 0; i < 202; i++) {
      if (it[7].p[i] != 0) return TEEC_ERROR_NOT_SUPPORTED;
    }
    k = KeyFromPri(*c, it[6]);
    std::vector<uint8_t> pub;
    if (k == nullptr || !PubOf(*c, k, &pub) || pub.size() != it[5].len ||
        memcmp(pub.data(), it[5].p, pub.size()) != 0) {
      EVP_PKEY_free(k);
      return TEEC_ERROR_BAD_PARAMETERS;
    }
  }
  if (k == nullptr) return TEEC_ERROR_GENERIC;
  TEEC_Result r = PutPair(s, it[3], it[4], *c, k, params);
  EVP_PKEY_free(k);
  return r;
}

// The key of a command-20/21 request: its private blob under the protect key.
EVP_PKEY *OpenKey(Session &s, const std::vector<Bytes> &it, const Curve &c, TEEC_Result *r) {
  uint8_t srk[32];
  Secret pri;
  *r = SrkOf(s, it[2].p, srk);
  if (*r == TEEC_SUCCESS) *r = Unwrap(srk, kAsym, it[3], it[4], &pri);
  OPENSSL_cleanse(srk, sizeof(srk));
  if (*r != TEEC_SUCCESS) return nullptr;
  EVP_PKEY *k = KeyFromPri(c, pri.bytes());
  if (k == nullptr) *r = TEEC_ERROR_BAD_FORMAT;
  return k;
}

// DER ECDSA/SM2 signature to r || s of coord bytes each.
bool RawSignature(const uint8_t *der, size_t derLen, size_t coord, uint8_t *out) {
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(derLen));
  if (sig == nullptr) return false;
  const BIGNUM *r = ECDSA_SIG_get0_r(sig);
  const BIGNUM *sv = ECDSA_SIG_get0_s(sig);
  bool ok = BN_bn2binpad(r, out, static_cast<int>(coord)) > 0 &&
            BN_bn2binpad(sv, out + coord, static_cast<int>(coord)) > 0;
  ECDSA_SIG_free(sig);
  return ok;
}

std::vector<TagSpec> SignSpec() {
  return {{6, 4}, {14, 4}, {2, kPrimLen}, {3, kAny}, {16, kAny}, {16, kAny}};
}

TEEC_Result Sign(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (types != TEEC_PARAM_TYPES(kIn, kIn, kOut, TEEC_NONE) ||
      ParseTlv(params[0], SignSpec(), &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  const Curve *c = CurveOf(U32(it[1]));
  if (c == nullptr) return TEEC_ERROR_NOT_SUPPORTED;
  // The private blob is the first tag-16 item; the protect key tag 3.
  std::vector<Bytes> keyItems = {it[0], it[1], it[2], it[3], it[4]};
  TEEC_Result r;
  EVP_PKEY *k = OpenKey(s, keyItems, *c, &r);
  if (k == nullptr) return r;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pc = nullptr;
  uint8_t der[160];
  size_t derLen = sizeof(der);
  const uint8_t *data = static_cast<const uint8_t *>(params[1].tmpref.buffer);
  static const uint8_t kEmpty[1] = {0};
  bool ok = md != nullptr && EVP_DigestSignInit(md, &pc, c->md(), nullptr, k) == 1 &&
            EVP_DigestSign(md, der, &derLen, data == nullptr ? kEmpty : data,
                           params[1].tmpref.size) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  uint8_t raw[2 * 66];
  if (!ok || !RawSignature(der, derLen, c->coord, raw)) return TEEC_ERROR_GENERIC;
  return Put(&params[2], raw, 2 * c->coord);
}

void DerLen(std::vector<uint8_t> *out, size_t n) {
  if (n < 128) {
    out->push_back(uint8_t(n));
  } else if (n < 256) {
    out->push_back(0x81);
    out->push_back(uint8_t(n));
  } else {
    out->push_back(0x82);
    out->push_back(uint8_t(n >> 8));
    out->push_back(uint8_t(n));
  }
}

void DerItem(std::vector<uint8_t> *out, uint8_t tag, const uint8_t *p, size_t n) {
  out->push_back(tag);
  DerLen(out, n);
  out->insert(out->end(), p, p + n);
}

void DerInteger(std::vector<uint8_t> *out, const uint8_t *p, size_t n) {
  while (n > 1 && p[0] == 0) {
    ++p;
    --n;
  }
  std::vector<uint8_t> v;
  if (p[0] & 0x80) v.push_back(0);
  v.insert(v.end(), p, p + n);
  DerItem(out, 0x02, v.data(), v.size());
}

// SM2 cipher text from the TA layout 04 x y C3 C2 to its DER form.
bool Sm2Der(const Bytes &in, std::vector<uint8_t> *der) {
  if (in.len < 1 + 64 + 32 || in.p[0] != 4) return false;
  std::vector<uint8_t> body;
  DerInteger(&body, in.p + 1, 32);
  DerInteger(&body, in.p + 33, 32);
  DerItem(&body, 0x04, in.p + 65, 32);
  DerItem(&body, 0x04, in.p + 97, in.len - 97);
  der->clear();
  DerItem(der, 0x30, body.data(), body.size());
  return true;
}

TEEC_Result Decrypt(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (types != TEEC_PARAM_TYPES(kIn, kIn, kOut, TEEC_NONE) ||
      ParseTlv(params[0], SignSpec(), &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  const Curve *c = CurveOf(U32(it[1]));
  if (c == nullptr || c->spec != 7) return TEEC_ERROR_NOT_SUPPORTED;
  std::vector<uint8_t> der;
  Bytes in = {static_cast<const uint8_t *>(params[1].tmpref.buffer), params[1].tmpref.size};
  if (in.p == nullptr || !Sm2Der(in, &der)) return TEEC_ERROR_BAD_PARAMETERS;
  std::vector<Bytes> keyItems = {it[0], it[1], it[2], it[3], it[4]};
  TEEC_Result r;
  EVP_PKEY *k = OpenKey(s, keyItems, *c, &r);
  if (k == nullptr) return r;
  EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(k, nullptr);
  Secret plain;
  plain.Resize(der.size());
  size_t n = plain.size();
  bool ok = pc != nullptr && EVP_PKEY_decrypt_init(pc) == 1 &&
            EVP_PKEY_decrypt(pc, plain.data(), &n, der.data(), der.size()) == 1;
  EVP_PKEY_CTX_free(pc);
  EVP_PKEY_free(k);
  if (!ok) return TEEC_ERROR_BAD_FORMAT;
  return Put(&params[2], plain.data(), n);
}

// Command 18: data becomes an asymmetric blob bound to the protect key of tag 13.
TEEC_Result EncryptAsymKey(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (types != TEEC_PARAM_TYPES(kIn, kIn, kOut, TEEC_NONE) ||
      ParseTlv(params[0], {{6, 4}, {2, kPrimLen}, {13, kAny}}, &it) != TEEC_SUCCESS ||
      params[1].tmpref.size == 0) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  uint8_t srk[32];
  std::vector<uint8_t> blob;
  TEEC_Result r = SrkOf(s, it[1].p, srk);
  if (r == TEEC_SUCCESS) {
    r = Wrap(srk, kAsym, it[2],
             {static_cast<const uint8_t *>(params[1].tmpref.buffer), params[1].tmpref.size}, &blob);
  }
  OPENSSL_cleanse(srk, sizeof(srk));
  if (r == TEEC_SUCCESS) r = Put(&params[2], blob.data(), blob.size());
  return r;
}

}  // namespace

TEEC_Result AsymInvoke(Session &s, uint32_t cmd, uint32_t types, TEEC_Parameter *params) {
  switch (cmd) {
    case 18: return EncryptAsymKey(s, types, params);
    case 19: case 23: return CreateAsym(s, cmd, types, params);
    case 20: return Sign(s, types, params);
    case 21: return Decrypt(s, types, params);
    default: return TEEC_ERROR_NOT_SUPPORTED;
  }
}

}  // namespace km
}  // namespace zph
