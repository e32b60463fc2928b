// Asymmetric commands of the key-management trusted application, for every
// key spec of the component: RSA (0 2048, 1 3072, 2 4096 bits, exponent
// 65537), the elliptic curves (3 P-256, 4 P-384, 5 P-521), Ed25519 (6) and
// SM2 (7). Keys travel as the component lays them out (LV = u32 big-endian
// length, then the bytes): RSA public n, private LV(n) LV(d), an imported
// RSA public key LV(n) LV(e); EC public LV(x) LV(y), private the scalar d
// (SM2: the public key, then LV(d)); Ed25519 the raw 32-byte keys. A private
// key leaves the TA only as a record under the caller's protect key (see
// WrapPri), or exported under that protect key (command 22); every output
// of commands 19 and 23 starts with the first 8 bytes of the SHA-256 of the
// key in plain.
//
// Wrapped key material (command 22 writes it, command 23 takes it): the
// protect key of tag 3 must be a master-key blob of 16, 24 or 32 bytes, the
// key-encryption key. The private key is encrypted with AES-256-GCM under a
// fresh 32-byte key K, and K is wrapped under the key-encryption key (AES key
// wrap, RFC 3394). The 202-byte exchange record holds: u16 1; u32 9 (the
// private key's cipher); u32 key spec; u32 0; LV-host(12) IV; LV-host(16)
// GCM tag; LV-host(40) wrapped K (lengths u32 host order, areas of 16, 32,
// 128 bytes). Its first 14 bytes are the GCM additional data.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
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

enum class Type { kRsa, kEc, kEd25519, kSm2 };

struct Curve {
  uint32_t spec;
  Type type;
  const char *name;  // group name for the library (EC), else the key type
  size_t coord;      // EC coordinate bytes; RSA modulus bits
  const EVP_MD *(*md)();
};

const Curve *CurveOf(uint32_t spec) {
  static const Curve kCurves[] = {{0, Type::kRsa, "RSA", 2048, EVP_sha256},
                                  {1, Type::kRsa, "RSA", 3072, EVP_sha384},
                                  {2, Type::kRsa, "RSA", 4096, EVP_sha512},
                                  {3, Type::kEc, "P-256", 32, EVP_sha256},
                                  {4, Type::kEc, "P-384", 48, EVP_sha384},
                                  {5, Type::kEc, "P-521", 66, EVP_sha512},
                                  {6, Type::kEd25519, "ED25519", 32, nullptr},
                                  {7, Type::kSm2, "SM2", 32, EVP_sm3}};
  for (const Curve &c : kCurves) {
    if (c.spec == spec) return &c;
  }
  return nullptr;
}

bool IsEc(const Curve &c) { return c.type == Type::kEc || c.type == Type::kSm2; }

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
  if (*pos > n || n - *pos < 4) return false;
  uint32_t len = (uint32_t(p[*pos]) << 24) | (uint32_t(p[*pos + 1]) << 16) |
                 (uint32_t(p[*pos + 2]) << 8) | p[*pos + 3];
  if (len > n - *pos - 4) return false;
  *item = {p + *pos + 4, len};
  *pos += 4 + len;
  return true;
}

std::vector<uint8_t> BnBytes(const BIGNUM *bn) {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

bool PubOf(const Curve &c, EVP_PKEY *k, std::vector<uint8_t> *pub) {
  pub->clear();
  if (c.type == Type::kRsa) {
    BIGNUM *n = nullptr;
    if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return false;
    *pub = BnBytes(n);
    BN_free(n);
    return true;
  }
  if (c.type == Type::kEd25519) {
    size_t n = 32;
    pub->resize(n);
    return EVP_PKEY_get_raw_public_key(k, pub->data(), &n) == 1 && n == 32;
  }
  uint8_t enc[1 + 2 * 66];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, enc, sizeof(enc),
                                      &n) != 1 ||
      n != 1 + 2 * c.coord) {
    return false;
  }
  PutLv(pub, enc + 1, c.coord);
  PutLv(pub, enc + 1 + c.coord, c.coord);
  return true;
}

void SetSecret(Secret *pri, std::vector<uint8_t> *out) {
  pri->Resize(out->size());
  if (!out->empty()) memcpy(pri->data(), out->data(), out->size());
  OPENSSL_cleanse(out->data(), out->size());
}

bool PriOf(const Curve &c, EVP_PKEY *k, const std::vector<uint8_t> &pub, Secret *pri) {
  std::vector<uint8_t> out;
  if (c.type == Type::kEd25519) {
    size_t n = 32;
    out.resize(n);
    bool ok = EVP_PKEY_get_raw_private_key(k, out.data(), &n) == 1 && n == 32;
    SetSecret(pri, &out);
    return ok;
  }
  BIGNUM *d = nullptr;
  if (EVP_PKEY_get_bn_param(k, c.type == Type::kRsa ? OSSL_PKEY_PARAM_RSA_D
                                                    : OSSL_PKEY_PARAM_PRIV_KEY,
                            &d) != 1) {
    return false;
  }
  bool ok = true;
  if (c.type == Type::kRsa) {
    std::vector<uint8_t> db(static_cast<size_t>(BN_num_bytes(d)));
    BN_bn2bin(d, db.data());
    PutLv(&out, pub.data(), pub.size());
    PutLv(&out, db.data(), db.size());
    OPENSSL_cleanse(db.data(), db.size());
  } else {
    std::vector<uint8_t> buf(c.coord);
    ok = BN_bn2binpad(d, buf.data(), static_cast<int>(c.coord)) == static_cast<int>(c.coord);
    if (c.type == Type::kSm2) out = pub;
    if (c.type == Type::kSm2) {
      PutLv(&out, buf.data(), buf.size());
    } else {
      out.insert(out.end(), buf.begin(), buf.end());
    }
    OPENSSL_cleanse(buf.data(), buf.size());
  }
  BN_clear_free(d);
  SetSecret(pri, &out);
  return ok;
}

// An RSA key from n, e 65537 and, when given, d.
EVP_PKEY *RsaKey(const Bytes &n, const Bytes *d) {
  static const uint8_t kE[3] = {1, 0, 1};
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  BIGNUM *bn = BN_bin2bn(n.p, static_cast<int>(n.len), nullptr);
  BIGNUM *be = BN_bin2bn(kE, 3, nullptr);
  BIGNUM *bd = d == nullptr ? nullptr : BN_secure_new();
  if (bd != nullptr && BN_bin2bn(d->p, static_cast<int>(d->len), bd) == nullptr) {
    BN_clear_free(bd);
    bd = nullptr;
  }
  OSSL_PARAM *params = nullptr;
  EVP_PKEY *k = nullptr;
  EVP_PKEY_CTX *pc = nullptr;
  bool ok = bld != nullptr && bn != nullptr && be != nullptr && (d == nullptr || bd != nullptr) &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
            (bd == nullptr || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bd) == 1) &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (pc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
            EVP_PKEY_fromdata_init(pc) == 1 &&
            EVP_PKEY_fromdata(pc, &k, d == nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR,
                              params) == 1;
  if (!ok) k = nullptr;
  EVP_PKEY_CTX_free(pc);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  BN_clear_free(bd);
  return k;
}

// An RSA private key LV(n) LV(d) whose modulus has the key kind's bit length.
EVP_PKEY *RsaFromPri(const Curve &c, const Bytes &pri) {
  size_t pos = 0;
  Bytes n, d;
  if (!GetLv(pri.p, pri.len, &pos, &n) || !GetLv(pri.p, pri.len, &pos, &d) || n.len == 0 ||
      d.len == 0 || n.len * 8 != c.coord || (n.p[0] & 0x80) == 0) {
    return nullptr;
  }
  return RsaKey(n, &d);
}

EVP_PKEY *EcFromPri(const Curve &c, const Bytes &pri) {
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
  EVP_PKEY *k = nullptr;
  if (ok) {
    // The parameter takes the big number in native byte order.
    std::vector<uint8_t> native(c.coord);
    BN_bn2nativepad(bn, native.data(), static_cast<int>(native.size()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char *>(c.name), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, enc, encLen),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_from_name(nullptr, c.spec == 7 ? "SM2" : "EC", nullptr);
    if (pc == nullptr || EVP_PKEY_fromdata_init(pc) != 1 ||
        EVP_PKEY_fromdata(pc, &k, EVP_PKEY_KEYPAIR, params) != 1) {
      k = nullptr;
    }
    EVP_PKEY_CTX_free(pc);
    OPENSSL_cleanse(native.data(), native.size());
  }
  EC_POINT_free(q);
  EC_GROUP_free(g);
  BN_clear_free(bn);
  return k;
}

// A key of the given kind from the component's private-key layout.
EVP_PKEY *KeyFromPri(const Curve &c, const Bytes &pri) {
  switch (c.type) {
    case Type::kRsa: return RsaFromPri(c, pri);
    case Type::kEd25519:
      return pri.len == 32 ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, pri.p, 32)
                           : nullptr;
    default: return EcFromPri(c, pri);
  }
}

EVP_PKEY *Generate(const Curve &c) {
  switch (c.type) {
    case Type::kRsa: return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", c.coord);
    case Type::kEd25519: return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    case Type::kSm2: return EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    default: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.name);
  }
}

Bytes WithoutLeadingZeros(Bytes b) {
  while (b.len > 0 && b.p[0] == 0) b = {b.p + 1, b.len - 1};
  return b;
}

bool SameNumber(Bytes a, Bytes b) {
  a = WithoutLeadingZeros(a);
  b = WithoutLeadingZeros(b);
  return a.len == b.len && (a.len == 0 || memcmp(a.p, b.p, a.len) == 0);
}

// The public key offered with an import must be the private key's: for RSA
// it comes as LV(n) LV(e) and e must be 65537, the only exponent a key
// buffer can stand for; an EC or SM2 key comes as LV(x) LV(y), and a
// coordinate may come without its leading zero bytes (the application's
// key buffers hold them at their own length), so coordinates are compared
// as numbers.
bool ImportPubMatches(const Curve &c, EVP_PKEY *k, const Bytes &offered) {
  std::vector<uint8_t> pub;
  if (!PubOf(c, k, &pub)) return false;
  if (c.type == Type::kEd25519) {
    return pub.size() == offered.len && memcmp(pub.data(), offered.p, pub.size()) == 0;
  }
  size_t pos = 0;
  Bytes a, b;
  if (!GetLv(offered.p, offered.len, &pos, &a) || !GetLv(offered.p, offered.len, &pos, &b)) {
    return false;
  }
  if (c.type != Type::kRsa) {
    size_t at = 0;
    Bytes x, y;
    return pos == offered.len && a.len <= c.coord && b.len <= c.coord &&
           GetLv(pub.data(), pub.size(), &at, &x) && GetLv(pub.data(), pub.size(), &at, &y) &&
           SameNumber(a, x) && SameNumber(b, y);
  }
  static const uint8_t kE[3] = {1, 0, 1};
  return SameNumber(a, {pub.data(), pub.size()}) && SameNumber(b, {kE, 3});
}

// ---- wrapped key material -------------------------------------------------------

constexpr size_t kExLen = 202;
constexpr size_t kExAad = 14;
constexpr size_t kExIvLen = 18 - 4;   // offset of the first area's length
constexpr size_t kExTagLen = 34;      // offset of the second area's length
constexpr size_t kExWrapLen = 70;     // offset of the wrapped key's length
constexpr size_t kGcmIv = 12;
constexpr size_t kGcmTag = 16;
constexpr size_t kWrapKey = 32;
constexpr uint16_t kExVersion = 1;

void PutU32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t GetU32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The key-encryption key: the plain key of the protect-key blob.
TEEC_Result OpenKek(const uint8_t srk[32], const Bytes &protect, Secret *kek) {
  TEEC_Result r = Unwrap(srk, "mk", {}, protect, kek);
  if (r != TEEC_SUCCESS) return r;
  size_t n = kek->size();
  return n == 16 || n == 24 || n == 32 ? TEEC_SUCCESS : TEEC_ERROR_BAD_PARAMETERS;
}

const EVP_CIPHER *KeyWrapOf(size_t kekLen) {
  return kekLen == 16 ? EVP_aes_128_wrap() : kekLen == 24 ? EVP_aes_192_wrap() : EVP_aes_256_wrap();
}

// AES key wrap (enc) or unwrap of in under kek; false when the integrity
// check of an unwrap fails.
bool KeyWrap(const Secret &kek, bool enc, const Bytes &in, std::vector<uint8_t> *out) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  out->assign(in.len + 8, 0);
  int n = 0, m = 0;
  bool ok = c != nullptr;
  if (ok) EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  ok = ok && EVP_CipherInit_ex(c, KeyWrapOf(kek.size()), nullptr, kek.data(), nullptr, enc) == 1 &&
       EVP_CipherUpdate(c, out->data(), &n, in.p, static_cast<int>(in.len)) == 1 &&
       EVP_CipherFinal_ex(c, out->data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  if (ok) out->resize(static_cast<size_t>(n + m));
  return ok;
}

// AES-256-GCM of the private key under k with the record head as additional
// data; the cipher text is as long as the plain text.
bool Gcm(bool enc, const uint8_t *k, const uint8_t *iv, const uint8_t *aad, uint8_t *tag,
         const Bytes &in, uint8_t *out) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = c != nullptr &&
            EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kGcmIv, nullptr) == 1 &&
            EVP_CipherInit_ex(c, nullptr, nullptr, k, iv, enc) == 1 &&
            EVP_CipherUpdate(c, nullptr, &n, aad, kExAad) == 1 &&
            (enc || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kGcmTag, tag) == 1) &&
            EVP_CipherUpdate(c, out, &n, in.p, static_cast<int>(in.len)) == 1 &&
            EVP_CipherFinal_ex(c, out + n, &n) == 1 &&
            (!enc || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kGcmTag, tag) == 1);
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// Private key to wrapped material: cipher text and a filled exchange record.
TEEC_Result WrapMaterial(const Secret &kek, uint32_t spec, const Secret &pri,
                         std::vector<uint8_t> *cipher, uint8_t ex[kExLen]) {
  uint8_t k[kWrapKey];
  memset(ex, 0, kExLen);
  uint16_t version = kExVersion;
  memcpy(ex, &version, 2);
  PutU32(ex + 2, kBlobAlg);
  PutU32(ex + 6, spec);
  PutU32(ex + kExIvLen, kGcmIv);
  PutU32(ex + kExTagLen, kGcmTag);
  std::vector<uint8_t> wrapped;
  cipher->assign(pri.size(), 0);
  bool ok = RAND_priv_bytes(k, sizeof(k)) == 1 && RAND_bytes(ex + kExIvLen + 4, kGcmIv) == 1 &&
            Gcm(true, k, ex + kExIvLen + 4, ex, ex + kExTagLen + 4, pri.bytes(), cipher->data()) &&
            KeyWrap(kek, true, {k, sizeof(k)}, &wrapped) && wrapped.size() <= 128;
  OPENSSL_cleanse(k, sizeof(k));
  if (!ok) return TEEC_ERROR_GENERIC;
  PutU32(ex + kExWrapLen, static_cast<uint32_t>(wrapped.size()));
  memcpy(ex + kExWrapLen + 4, wrapped.data(), wrapped.size());
  return TEEC_SUCCESS;
}

// Wrapped material back to the private key; BAD_PARAMETERS for a record of
// another layout, SECURITY when the material does not open.
TEEC_Result UnwrapMaterial(const Secret &kek, uint32_t spec, const uint8_t *ex,
                           const Bytes &cipher, Secret *pri) {
  uint16_t version;
  memcpy(&version, ex, 2);
  uint32_t wrapLen = GetU32(ex + kExWrapLen);
  if (version != kExVersion || GetU32(ex + 2) != kBlobAlg || GetU32(ex + 6) != spec ||
      GetU32(ex + kExIvLen) != kGcmIv || GetU32(ex + kExTagLen) != kGcmTag || wrapLen < 16 ||
      wrapLen > 128 || cipher.len == 0) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  std::vector<uint8_t> k;
  uint8_t tag[kGcmTag];
  memcpy(tag, ex + kExTagLen + 4, kGcmTag);
  pri->Resize(cipher.len);
  bool ok = KeyWrap(kek, false, {ex + kExWrapLen + 4, wrapLen}, &k) && k.size() == kWrapKey &&
            Gcm(false, k.data(), ex + kExIvLen + 4, ex, tag, cipher, pri->data());
  OPENSSL_cleanse(k.data(), k.size());
  if (!ok) pri->Resize(0);
  return ok ? TEEC_SUCCESS : TEEC_ERROR_SECURITY;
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
// `given`: the public key an import offered, already checked against the
// private key; the pair keeps it as it came (an EC coordinate may come
// without its leading zero bytes).
TEEC_Result PutPair(Session &s, const Bytes &prim, const Bytes &protect, const Curve &c,
                    EVP_PKEY *k, TEEC_Parameter *params, const Bytes *given = nullptr) {
  std::vector<uint8_t> pub, blob;
  Secret pri;
  uint8_t srk[32];
  if (!PubOf(c, k, &pub)) return TEEC_ERROR_GENERIC;
  if (given != nullptr) pub.assign(given->p, given->p + given->len);
  if (!PriOf(c, k, pub, &pri)) return TEEC_ERROR_GENERIC;
  TEEC_Result r = SrkOf(s, prim.p, srk);
  if (r == TEEC_SUCCESS) r = WrapPri(srk, protect, 0, pri.bytes(), &blob);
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
    spec.push_back({18, kExLen});
  }
  if (types != TEEC_PARAM_TYPES(kIn, kOut, kOut, TEEC_NONE) ||
      ParseTlv(params[0], spec, &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  const Curve *c = CurveOf(U32(it[1]));
  if (c == nullptr) return TEEC_ERROR_NOT_SUPPORTED;
  EVP_PKEY *k = nullptr;
  if (cmd == 19) {
    k = Generate(*c);
    if (k == nullptr) return TEEC_ERROR_GENERIC;
  } else {
    // A zero exchange record carries the private key in plain; otherwise
    // the private key is wrapped material under the protect key.
    bool plain = true;
    for (size_t i = 0; i < kExLen; i++) plain = plain && it[7].p[i] == 0;
    Secret opened;
    Bytes pri = it[6];
    if (!plain) {
      uint8_t srk[32];
      Secret kek;
      TEEC_Result r = SrkOf(s, it[3].p, srk);
      if (r == TEEC_SUCCESS) r = OpenKek(srk, it[4], &kek);
      OPENSSL_cleanse(srk, sizeof(srk));
      if (r == TEEC_SUCCESS) r = UnwrapMaterial(kek, c->spec, it[7].p, it[6], &opened);
      if (r != TEEC_SUCCESS) return r;
      pri = opened.bytes();
    }
    // The pair must belong together; for wrapped material this is the only
    // place where the private key can be checked.
    k = KeyFromPri(*c, pri);
    if (k == nullptr || !ImportPubMatches(*c, k, it[5])) {
      EVP_PKEY_free(k);
      return TEEC_ERROR_BAD_PARAMETERS;
    }
  }
  bool ec = cmd == 23 && c->type != Type::kRsa && c->type != Type::kEd25519;
  TEEC_Result r = PutPair(s, it[3], it[4], *c, k, params, ec ? &it[5] : nullptr);
  EVP_PKEY_free(k);
  return r;
}

// Command 22: the private-key blob of p1 (bound to the protect key of tag 3)
// leaves as wrapped material under that protect key: cipher text in p2, the
// exchange record in p3.
TEEC_Result ExportAsym(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (types != TEEC_PARAM_TYPES(kIn, kIn, kOut, TEEC_MEMREF_TEMP_INOUT) ||
      ParseTlv(params[0], {{6, 4}, {14, 4}, {15, 4}, {2, kPrimLen}, {3, kAny}}, &it) !=
          TEEC_SUCCESS ||
      params[1].tmpref.buffer == nullptr || params[3].tmpref.buffer == nullptr ||
      params[3].tmpref.size != kExLen) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  const Curve *c = CurveOf(U32(it[1]));
  if (c == nullptr) return TEEC_ERROR_NOT_SUPPORTED;
  uint8_t srk[32];
  Secret kek, pri;
  Bytes blob = {static_cast<const uint8_t *>(params[1].tmpref.buffer), params[1].tmpref.size};
  TEEC_Result r = SrkOf(s, it[3].p, srk);
  if (r == TEEC_SUCCESS) r = OpenKek(srk, it[4], &kek);
  if (r == TEEC_SUCCESS) r = UnwrapPri(srk, it[4], blob, &pri);
  OPENSSL_cleanse(srk, sizeof(srk));
  if (r != TEEC_SUCCESS) return r;
  EVP_PKEY *k = KeyFromPri(*c, pri.bytes());
  if (k == nullptr) return TEEC_ERROR_BAD_FORMAT;
  EVP_PKEY_free(k);
  std::vector<uint8_t> cipher;
  uint8_t ex[kExLen];
  r = WrapMaterial(kek, c->spec, pri, &cipher, ex);
  if (r == TEEC_SUCCESS) r = Put(&params[2], cipher.data(), cipher.size());
  if (r == TEEC_SUCCESS) memcpy(params[3].tmpref.buffer, ex, kExLen);
  return r;
}

// The key of a command-20/21 request: its private blob under the protect key.
EVP_PKEY *OpenKey(Session &s, const std::vector<Bytes> &it, const Curve &c, TEEC_Result *r) {
  uint8_t srk[32];
  Secret pri;
  *r = SrkOf(s, it[2].p, srk);
  if (*r == TEEC_SUCCESS) *r = UnwrapPri(srk, it[3], it[4], &pri);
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

// The RSA padding and digest of a signature (5121..5126) or decryption
// (4097..4099) algorithm id; false for another id.
bool RsaParams(uint32_t alg, bool sign, int *pad, const EVP_MD **md) {
  static const struct {
    uint32_t alg;
    int pad;
    const EVP_MD *(*md)();
  } kAlgs[] = {{5121, RSA_PKCS1_PSS_PADDING, EVP_sha256}, {5122, RSA_PKCS1_PSS_PADDING, EVP_sha384},
               {5123, RSA_PKCS1_PSS_PADDING, EVP_sha512}, {5124, RSA_PKCS1_PADDING, EVP_sha256},
               {5125, RSA_PKCS1_PADDING, EVP_sha384},     {5126, RSA_PKCS1_PADDING, EVP_sha512},
               {4097, RSA_PKCS1_OAEP_PADDING, EVP_sha256}, {4098, RSA_PKCS1_OAEP_PADDING, EVP_sha384},
               {4099, RSA_PKCS1_OAEP_PADDING, EVP_sha512}};
  for (const auto &a : kAlgs) {
    if (a.alg == alg && (a.pad != RSA_PKCS1_OAEP_PADDING) == sign) {
      *pad = a.pad;
      *md = a.md();
      return true;
    }
  }
  return false;
}

TEEC_Result Sign(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (types != TEEC_PARAM_TYPES(kIn, kIn, kOut, TEEC_NONE) ||
      ParseTlv(params[0], SignSpec(), &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  const Curve *c = CurveOf(U32(it[1]));
  if (c == nullptr) return TEEC_ERROR_NOT_SUPPORTED;
  int pad = 0;
  const EVP_MD *mdType = c->md == nullptr ? nullptr : c->md();
  if (c->type == Type::kRsa && !RsaParams(U32(it[0]), true, &pad, &mdType)) {
    return TEEC_ERROR_NOT_SUPPORTED;
  }
  // The private blob is the first tag-16 item; the protect key tag 3.
  std::vector<Bytes> keyItems = {it[0], it[1], it[2], it[3], it[4]};
  TEEC_Result r;
  EVP_PKEY *k = OpenKey(s, keyItems, *c, &r);
  if (k == nullptr) return r;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pc = nullptr;
  std::vector<uint8_t> sig(EVP_PKEY_get_size(k) > 0 ? size_t(EVP_PKEY_get_size(k)) : 0);
  size_t sigLen = sig.size();
  const uint8_t *data = static_cast<const uint8_t *>(params[1].tmpref.buffer);
  static const uint8_t kEmpty[1] = {0};
  bool ok;
  if (IsEc(*c)) {
    // The digest of the data is signed as it is (for SM2 without the
    // identity prefix), as the component's software signs and verifies.
    uint8_t dg[EVP_MAX_MD_SIZE];
    unsigned int dgLen = 0;
    pc = EVP_PKEY_CTX_new(k, nullptr);
    ok = EVP_Digest(data == nullptr ? kEmpty : data, params[1].tmpref.size, dg, &dgLen, mdType,
                    nullptr) == 1 &&
         pc != nullptr && EVP_PKEY_sign_init(pc) == 1 &&
         EVP_PKEY_sign(pc, sig.data(), &sigLen, dg, dgLen) == 1;
    EVP_PKEY_CTX_free(pc);
  } else {
    ok = md != nullptr && EVP_DigestSignInit(md, &pc, mdType, nullptr, k) == 1 &&
         (c->type != Type::kRsa || EVP_PKEY_CTX_set_rsa_padding(pc, pad) == 1) &&
         EVP_DigestSign(md, sig.data(), &sigLen, data == nullptr ? kEmpty : data,
                        params[1].tmpref.size) == 1;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  if (!ok) return TEEC_ERROR_GENERIC;
  // RSA and Ed25519 signatures go out as they are, EC and SM2 as r || s.
  if (!IsEc(*c)) return Put(&params[2], sig.data(), sigLen);
  uint8_t raw[2 * 66];
  if (!RawSignature(sig.data(), sigLen, c->coord, raw)) return TEEC_ERROR_GENERIC;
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

// Command 21: SM2 cipher texts come in the TA layout 04 x y C3 C2, RSA-OAEP
// cipher texts as they are.
TEEC_Result Decrypt(Session &s, uint32_t types, TEEC_Parameter *params) {
  std::vector<Bytes> it;
  if (types != TEEC_PARAM_TYPES(kIn, kIn, kOut, TEEC_NONE) ||
      ParseTlv(params[0], SignSpec(), &it) != TEEC_SUCCESS) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  const Curve *c = CurveOf(U32(it[1]));
  int pad = 0;
  const EVP_MD *oaep = nullptr;
  if (c == nullptr || (c->type != Type::kSm2 && c->type != Type::kRsa) ||
      (c->type == Type::kRsa && !RsaParams(U32(it[0]), false, &pad, &oaep))) {
    return TEEC_ERROR_NOT_SUPPORTED;
  }
  std::vector<uint8_t> der;
  Bytes in = {static_cast<const uint8_t *>(params[1].tmpref.buffer), params[1].tmpref.size};
  if (in.p == nullptr) return TEEC_ERROR_BAD_PARAMETERS;
  if (c->type == Type::kSm2) {
    if (!Sm2Der(in, &der)) return TEEC_ERROR_BAD_PARAMETERS;
  } else {
    der.assign(in.p, in.p + in.len);
  }
  std::vector<Bytes> keyItems = {it[0], it[1], it[2], it[3], it[4]};
  TEEC_Result r;
  EVP_PKEY *k = OpenKey(s, keyItems, *c, &r);
  if (k == nullptr) return r;
  EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(k, nullptr);
  Secret plain;
  plain.Resize(der.size());
  size_t n = plain.size();
  bool ok = pc != nullptr && EVP_PKEY_decrypt_init(pc) == 1 &&
            (c->type != Type::kRsa || (EVP_PKEY_CTX_set_rsa_padding(pc, pad) == 1 &&
                                       EVP_PKEY_CTX_set_rsa_oaep_md(pc, oaep) == 1 &&
                                       EVP_PKEY_CTX_set_rsa_mgf1_md(pc, oaep) == 1)) &&
            EVP_PKEY_decrypt(pc, plain.data(), &n, der.data(), der.size()) == 1;
  EVP_PKEY_CTX_free(pc);
  EVP_PKEY_free(k);
  if (!ok) return TEEC_ERROR_BAD_FORMAT;
  return Put(&params[2], plain.data(), n);
}

// Command 18: data becomes a private-key record under the protect key of tag 13.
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
    r = WrapPri(srk, it[2], U32(it[0]),
                {static_cast<const uint8_t *>(params[1].tmpref.buffer), params[1].tmpref.size},
                &blob);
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
    case 22: return ExportAsym(s, types, params);
    default: return TEEC_ERROR_NOT_SUPPORTED;
  }
}

}  // namespace km
}  // namespace zph
