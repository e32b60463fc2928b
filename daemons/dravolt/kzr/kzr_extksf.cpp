// The extended section of a key-store file: the asymmetric key sets written
// behind the base data, each set's protect key and each private key as
// cipher text, and the section's own hash and HMAC over the whole file.
#include <openssl/crypto.h>
#include <string.h>

#include <set>
#include <tuple>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_default.h"
#include "kzr_ksf.h"
#include "kzr_ksf_io.h"
#include "kzr_rk.h"
#include "vbrn_util.h"

namespace kzrksf {
namespace {

constexpr uint32_t kHeaderLen = 45;
constexpr uint32_t kSetReserve = 18;
constexpr uint32_t kKeyBlockLen = 55;
constexpr uint32_t kTagLen = 16;
constexpr uint32_t kV3IvLen = 16;
constexpr uint32_t kDoEventsEvery = 400;
constexpr uint32_t kProtectCipherMax = KSF_EXT_BUF_MAX;

// Plain buffers that are cleared before they are freed.
struct Secret {
  KzrCtx *ctx;
  uint8_t *p = nullptr;
  uint32_t len = 0;
  explicit Secret(KzrCtx *c) : ctx(c) {}
  ~Secret() { Reset(); }
  bool Alloc(uint32_t n) {
    Reset();
    if (n == 0) return true;
    p = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, n));
    if (p == nullptr) return false;
    memset(p, 0, n);
    len = n;
    return true;
  }
  void Reset() {
    if (p != nullptr) KZR_MEM_CLEAR_FREE(ctx, p, len);
    p = nullptr;
    len = 0;
  }
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
};

bool IsV3(const KzrKsfRk *rk) { return rk->version == 3; }
// Keys of the trusted application are kept as its blobs in version-3 stores;
// a version-1 or version-2 store read in enclave mode (to be imported or
// converted) keeps software keys, masked like outside enclave mode.
bool TeeBlobs(KzrCtx *ctx, const KzrKsfRk *rk) { return ctx->isEnclave == 1 && rk->version == 3; }

// Key information to and from the stored order (identifiers, both u16
// fields and the years big-endian).
void CvtInfo(KzrOrselMkInfo *info) {
  info->domainId = __builtin_bswap32(info->domainId);
  info->keyId = __builtin_bswap32(info->keyId);
  info->reserved = __builtin_bswap16(info->reserved);
  info->keyType = __builtin_bswap16(info->keyType);
  info->createTime.year = __builtin_bswap16(info->createTime.year);
  info->expireTime.year = __builtin_bswap16(info->expireTime.year);
}

// A fresh IV (16 bytes for version 3, the algorithm's length otherwise), a
// zero tag of 16 bytes and a plain copy of the set's protect key.
uint64_t GetIvAndPlainKey(KzrCtx *ctx, const KzrKsfRk *rk, const OrselKsfMem *set, uint32_t alg,
                          Secret *iv, Secret *tag, Secret *plain) {
  uint32_t ivLen = IsV3(rk) ? kV3IvLen : CacSymmIvLen(alg);
  if (ivLen == 0 || !iv->Alloc(ivLen) || !tag->Alloc(kTagLen) || !plain->Alloc(set->keyLen)) {
    return ivLen == 0 ? uint64_t{KZR_ERR_PARAM} : uint64_t{KZR_ERR_MALLOC};
  }
  uint64_t ret = CacAdaptRandom(ctx, iv->p, ivLen);
  uint32_t plainLen = plain->len;
  if (ret == KZR_OK) ret = UnprotectData(ctx, set->key, set->keyLen, plain->p, &plainLen);
  if (ret == KZR_OK) plain->len = plainLen <= plain->len ? plainLen : plain->len;
  return ret;
}

uint64_t CalKsfHmac(KzrCtx *ctx, const KzrKsfRk *rk, const KzrKsfMem *image, const uint8_t *rmk,
                    uint32_t hmacAlg, uint8_t *buf, uint32_t hashLen, uint32_t *hmacLen) {
  if (IsV3(rk)) return KzrHardRkGetKsfHmac(ctx, &image->img, hmacAlg, buf, hashLen, hmacLen);
  return CacHmac(ctx->cacLibCtx, hmacAlg, rmk + 32, 32, buf, hashLen, buf + 64, hmacLen);
}

// ---- writer ---------------------------------------------------------------------------

// Moves a Secret's buffer into a field of a sealed secret.
void Take(Secret *s, uint8_t **p, uint32_t *len) {
  *p = s->p;
  *len = s->len;
  s->p = nullptr;
  s->len = 0;
}

struct Sealed {
  uint32_t alg = 0;
  uint8_t *iv = nullptr;
  uint32_t ivLen = 0;
  uint8_t *tag = nullptr;
  uint32_t tagLen = 0;
  uint8_t *cipher = nullptr;
  uint32_t cipherLen = 0;
  uint32_t cipherCap = 0;
  KzrCtx *ctx;
  explicit Sealed(KzrCtx *c) : ctx(c) {}
  ~Sealed() {
    KZR_MEM_CLEAR_FREE(ctx, iv, ivLen);
    KZR_MEM_CLEAR_FREE(ctx, tag, tagLen);
    KZR_MEM_CLEAR_FREE(ctx, cipher, cipherCap);
  }
  Sealed(const Sealed &) = delete;
  Sealed &operator=(const Sealed &) = delete;
  // Takes the algorithm, the cipher length and the IV and tag buffers.
  void Keep(uint32_t a, uint32_t len, Secret *ivBuf, Secret *tagBuf) {
    alg = a;
    cipherLen = len;
    Take(ivBuf, &iv, &ivLen);
    Take(tagBuf, &tag, &tagLen);
  }
  bool AllocCipher(uint32_t n) {
    cipher = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, n));
    if (cipher != nullptr) cipherCap = n;
    return cipher != nullptr;
  }
};

// Splits a trusted-application blob into the stored fields.
uint64_t SplitBlob(KzrCtx *ctx, const uint8_t *blob, uint32_t blobLen, Sealed *out) {
  if (blobLen < KZR_TEEMK_HEAD || !out->AllocCipher(blobLen - KZR_TEEMK_HEAD + 1)) {
    return blobLen < KZR_TEEMK_HEAD ? uint64_t{KZR_ERR_BUFF_SMALL} : uint64_t{KZR_ERR_MALLOC};
  }
  out->cipherLen = out->cipherCap;
  return ParseTeeMk(ctx, blob, blobLen, &out->alg, &out->iv, &out->ivLen, &out->tag, &out->tagLen,
                    out->cipher, &out->cipherLen);
}

uint64_t SealProtectKey(KzrCtx *ctx, const KzrKsfRk *rk, const KzrKsfMem *image,
                        const OrselKsfMem *set, const uint8_t *rmk, Sealed *out) {
  if (TeeBlobs(ctx, rk)) return SplitBlob(ctx, set->key, set->keyLen, out);
  bool hrk = IsV3(rk) && ctx->softLevelRk != 1;
  uint32_t alg = rk->version == 1 ? CAC_ALG_AES256_CBC : CfgGetSymAlg(ctx);
  Secret iv(ctx), tag(ctx), plain(ctx);
  uint64_t ret = GetIvAndPlainKey(ctx, rk, set, alg, &iv, &tag, &plain);
  if (ret == KZR_OK && !out->AllocCipher(kProtectCipherMax)) ret = KZR_ERR_MALLOC;
  uint32_t cipherLen = kProtectCipherMax;
  if (ret == KZR_OK && !IsV3(rk)) {
    uint32_t rmkLen = 0;
    ret = KzrGetRMKeyByteLen(alg, &rmkLen);
    if (ret == KZR_OK) {
      ret = CacEncryptWithTag(ctx, alg, rmk, rmkLen, iv.p, iv.len, plain.p, plain.len, out->cipher,
                              &cipherLen, tag.p, tag.len);
    }
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "CacEncryptWithTag fail. %lu", ret);
      ret = KZR_ERR_ENCRYPT;
    }
  } else if (ret == KZR_OK && hrk) {
    alg = 0;
    ret = KzrEncByHrk(ctx, &image->img.hardRk, plain.p, plain.len, out->cipher, &cipherLen);
  } else if (ret == KZR_OK) {
    VbrnBuff ivb = {iv.p, iv.len};
    ret = KzrEncBySrkWithTag(ctx, &image->img.hardRk, alg, &ivb, plain.p, plain.len, out->cipher,
                             &cipherLen, tag.p, tag.len);
  }
  if (ret == KZR_OK) out->Keep(alg, cipherLen, &iv, &tag);
  return ret;
}

uint64_t SealPrivateKey(KzrCtx *ctx, const KzrKsfRk *rk, const OrselKsfMem *set,
                        const MemOrselKey *key, Sealed *out) {
  if (TeeBlobs(ctx, rk)) return SplitBlob(ctx, key->pair.pri.data, key->pair.pri.len, out);
  uint32_t alg = rk->version == 1 ? CAC_ALG_AES256_CBC : CfgGetSymAlg(ctx);
  Secret iv(ctx), tag(ctx), protect(ctx), plain(ctx);
  uint64_t ret = GetIvAndPlainKey(ctx, rk, set, alg, &iv, &tag, &protect);
  uint32_t keyLen = CacSymmKeyLen(alg);
  if (ret == KZR_OK && (keyLen == 0 || keyLen > protect.len)) {
    KZR_LOG_ERR(ctx, "invalid param algId:%u, keyLen%u", alg, keyLen);
    ret = KZR_ERR_PARAM;
  }
  uint32_t plainLen = key->pair.pri.len;
  if (ret == KZR_OK && !plain.Alloc(plainLen)) ret = KZR_ERR_MALLOC;
  if (ret == KZR_OK) ret = UnprotectData(ctx, key->pair.pri.data, key->pair.pri.len, plain.p, &plainLen);
  uint32_t cap = plainLen + 32;
  if (ret == KZR_OK && !out->AllocCipher(cap)) ret = KZR_ERR_MALLOC;
  uint32_t cipherLen = cap;
  if (ret == KZR_OK) {
    ret = CacEncryptWithTag(ctx, alg, protect.p, keyLen, iv.p, iv.len, plain.p, plainLen,
                            out->cipher, &cipherLen, tag.p, tag.len);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "CacEncryptWithTag fail. %lu", ret);
  }
  if (ret == KZR_OK) out->Keep(alg, cipherLen, &iv, &tag);
  return ret;
}

uint64_t WriteU8(KsfStream *s, uint8_t v) { return WriteKsfData(s, &v, 1); }
uint64_t WriteU32(KsfStream *s, uint32_t v) {
  uint8_t b[4];
  PutBe32(b, v);
  return WriteKsfData(s, b, 4);
}

uint64_t WriteOneKey(KzrCtx *ctx, KsfStream *s, const KzrKsfRk *rk, const OrselKsfMem *set,
                     const MemOrselKey *key) {
  Sealed pri(ctx);
  bool hasPri = key->pair.pri.data != nullptr && key->pair.pri.len != 0;
  uint64_t ret = hasPri ? SealPrivateKey(ctx, rk, set, key, &pri) : uint64_t{KZR_OK};
  if (ret != KZR_OK) return ret;
  uint8_t block[kKeyBlockLen] = {};
  block[0] = set->tag;
  KzrOrselMkInfo info = key->info;
  CvtInfo(&info);
  memcpy(block + 1, &info, sizeof(info));
  PutBe32(block + 31, hasPri ? pri.alg : 0);
  block[35] = VbrnArrGetCount(key->subs) > 0 ? 1 : 0;
  ret = WriteKsfData(s, block, sizeof(block));
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "write tirsel key header failed.");
  if (ret == KZR_OK) ret = WriteLenBuf(s, pri.iv, pri.ivLen);
  if (ret == KZR_OK) ret = WriteLenBuf(s, pri.tag, pri.tagLen);
  if (ret == KZR_OK) ret = WriteExtSubs(s, 5, key->subs);
  static const uint8_t kZeroHash[KZR_MK_HASH_LEN] = {};
  if (ret == KZR_OK) ret = WriteKsfData(s, key->pair.pub.hash, KZR_MK_HASH_LEN);
  if (ret == KZR_OK) ret = WriteLenBuf(s, key->pair.pub.data, key->pair.pub.len);
  if (ret == KZR_OK) ret = WriteKsfData(s, hasPri ? key->pair.pri.hash : kZeroHash, KZR_MK_HASH_LEN);
  if (ret == KZR_OK) ret = WriteLenBuf(s, pri.cipher, pri.cipherLen);
  return ret;
}

uint64_t WriteOneSet(KzrCtx *ctx, KsfStream *s, const KzrKsfRk *rk, const KzrKsfMem *image,
                     const OrselKsfMem *set, const uint8_t *rmk) {
  Sealed pk(ctx);
  uint64_t ret = SealProtectKey(ctx, rk, image, set, rmk, &pk);
  if (ret != KZR_OK) return ret;
  int32_t n = VbrnArrGetCount(set->keys);
  uint32_t present = 0;
  for (int32_t i = 0; i < n; i++) present += VbrnArrGetAt(set->keys, i) != nullptr ? 1 : 0;
  uint8_t reserve[kSetReserve] = {};
  ret = WriteU8(s, set->tag);
  if (ret == KZR_OK) ret = WriteU32(s, present);
  if (ret == KZR_OK) ret = WriteU8(s, set->tag2);
  if (ret == KZR_OK) ret = WriteLenBuf(s, pk.cipher, pk.cipherLen);
  if (ret == KZR_OK) ret = WriteU32(s, pk.alg);
  if (ret == KZR_OK) ret = WriteLenBuf(s, pk.iv, pk.ivLen);
  if (ret == KZR_OK) ret = WriteLenBuf(s, pk.tag, pk.tagLen);
  if (ret == KZR_OK) ret = WriteU8(s, VbrnArrGetCount(set->hdrExt) > 0 ? 1 : 0);
  if (ret == KZR_OK) ret = WriteU8(s, VbrnArrGetCount(set->ftrExt) > 0 ? 1 : 0);
  if (ret == KZR_OK) ret = WriteKsfData(s, reserve, sizeof(reserve));
  if (ret == KZR_OK) ret = WriteExtSubs(s, 2, set->hdrExt);
  for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
    const MemOrselKey *k = static_cast<const MemOrselKey *>(VbrnArrGetAt(set->keys, i));
    if (k == nullptr) {
      KZR_LOG(ctx, VBRN_LOG_WARN, "orsel key %d of set %hhu is missing", i, set->tag);
      continue;
    }
    ret = WriteOneKey(ctx, s, rk, set, k);
    if (i != 0 && i % kDoEventsEvery == 0) VbrnDoEvents(ctx);
  }
  if (ret == KZR_OK) ret = WriteExtSubs(s, 3, set->ftrExt);
  return ret;
}

// ---- reader ---------------------------------------------------------------------------

uint64_t ReadU8(KsfStream *s, uint8_t *v, const char *what) {
  uint64_t ret = ReadKsfData(s, v, 1);
  if (ret != KZR_OK) KZR_LOG_ERR(s->ctx, "%s", what);
  return ret;
}
uint64_t ReadU32(KsfStream *s, uint32_t *v, const char *what) {
  uint8_t b[4];
  uint64_t ret = ReadKsfData(s, b, 4);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(s->ctx, "%s", what);
    return ret;
  }
  *v = GetBe32(b);
  return KZR_OK;
}

// One LV read into a buffer owned by the holder.
struct Lv {
  KzrCtx *ctx;
  uint8_t *p = nullptr;
  uint32_t len = 0;
  explicit Lv(KzrCtx *c) : ctx(c) {}
  ~Lv() { KZR_MEM_CLEAR_FREE(ctx, p, len); }
  Lv(const Lv &) = delete;
  Lv &operator=(const Lv &) = delete;
  uint64_t Read(KsfStream *s, uint32_t max) { return ReadBuffLenInKsf(s, max, &p, &len); }
};

// What the reader has taken in so far: the repeated ids and public-key
// hashes are refused from these indexes instead of scans of the set.
struct SeenKeys {
  std::set<std::pair<uint32_t, uint32_t>> ids;
  std::set<std::tuple<uint32_t, bool, uint64_t>> hashes;
};

uint64_t OpenProtectKey(KzrCtx *ctx, const KzrKsfRk *rk, const KzrKsfMem *image, const uint8_t *rmk,
                        uint32_t alg, const Lv &iv, const Lv &tag, const Lv &cipher,
                        OrselKsfMem *set) {
  uint32_t bufLen = TeeBlobs(ctx, rk) ? cipher.len + KZR_TEEMK_HEAD : cipher.len + 32;
  set->key = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, bufLen));
  if (set->key == nullptr) return KZR_ERR_MALLOC;
  memset(set->key, 0, bufLen);
  set->keyLen = bufLen;
  uint64_t ret = KZR_OK;
  uint32_t outLen = bufLen;
  if (TeeBlobs(ctx, rk)) {
    ret = FillTeeMk(ctx, cipher.p, cipher.len, alg, iv.p, iv.len, tag.p, tag.len, set->key, &outLen);
  } else if (!IsV3(rk)) {
    uint32_t a = rk->version == 1 ? CAC_ALG_AES256_CBC : alg;
    uint32_t rmkLen = 0;
    ret = KzrGetRMKeyByteLen(a, &rmkLen);
    if (ret == KZR_OK) {
      ret = CacDecryptWithTag(ctx, a, rmk, rmkLen, iv.p, iv.len, tag.p, tag.len, cipher.p,
                              cipher.len, set->key, &outLen);
    }
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "CacDecryptWithTag protect key fail %lu", ret);
      ret = KZR_ERR_KSF_FORMAT;
    }
  } else if (ctx->softLevelRk != 1) {
    ret = KzrDecByHrk(ctx, &image->img.hardRk, cipher.p, cipher.len, set->key, &outLen);
  } else {
    VbrnBuff ivb = {iv.p, iv.len};
    ret = KzrDecBySrkWithTag(ctx, &image->img.hardRk, alg, &ivb, tag.p, tag.len, cipher.p,
                             cipher.len, set->key, &outLen);
  }
  if (ret == KZR_OK && (outLen == 0 || outLen > bufLen)) ret = KZR_ERR_KSF_FORMAT;
  if (ret == KZR_OK && outLen < bufLen) {
    // Keep a buffer of exactly the key's length.
    uint8_t *exact = static_cast<uint8_t *>(VbrnBuffClone(ctx, set->key, outLen, "", __LINE__));
    KZR_MEM_CLEAR_FREE(ctx, set->key, bufLen);
    set->key = exact;
    set->keyLen = exact == nullptr ? 0 : outLen;
    if (exact == nullptr) ret = KZR_ERR_MALLOC;
  }
  if (ret == KZR_OK && !TeeBlobs(ctx, rk)) ret = ProtectDataSameBuf(ctx, set->key, set->keyLen);
  return ret;
}

uint64_t OpenPrivateKey(KzrCtx *ctx, const KzrKsfRk *rk, const OrselKsfMem *set, uint32_t alg,
                        const Lv &iv, const Lv &tag, const Lv &cipher, MemOrselKey *key) {
  if (iv.len == 0) {
    KZR_LOG_ERR(ctx, "ksfTirselKey iv is null.");
    return KZR_ERR_NO_KSF_COPY;
  }
  uint32_t bufLen = cipher.len + KZR_TEEMK_HEAD;
  if (TeeBlobs(ctx, rk)) {
    key->pair.pri.data = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, bufLen));
    if (key->pair.pri.data == nullptr) return KZR_ERR_MALLOC;
    key->pair.pri.len = bufLen;
    return FillTeeMk(ctx, cipher.p, cipher.len, alg, iv.p, iv.len, tag.p, tag.len,
                     key->pair.pri.data, &key->pair.pri.len);
  }
  uint32_t a = rk->version == 1 ? CAC_ALG_AES256_CBC : alg;
  uint32_t keyLen = CacSymmKeyLen(a);
  if (keyLen == 0 || keyLen > set->keyLen) {
    KZR_LOG_ERR(ctx, "invalid param algId:%u, keyLen%u", a, keyLen);
    return KZR_ERR_PARAM;
  }
  Secret protect(ctx), plain(ctx);
  if (!protect.Alloc(set->keyLen) || !plain.Alloc(bufLen)) return KZR_ERR_MALLOC;
  uint32_t pl = protect.len;
  uint64_t ret = UnprotectData(ctx, set->key, set->keyLen, protect.p, &pl);
  uint32_t outLen = plain.len;
  if (ret == KZR_OK) {
    ret = CacDecryptWithTag(ctx, a, protect.p, keyLen, iv.p, iv.len, tag.p, tag.len, cipher.p,
                            cipher.len, plain.p, &outLen);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "CacDecryptWithTag fail %lu", ret);
      ret = KZR_ERR_KSF_FORMAT;
    }
  }
  if (ret == KZR_OK && (outLen == 0 || outLen > KZR_ORSEL_PRI_MAX)) ret = KZR_ERR_KSF_FORMAT;
  if (ret == KZR_OK) {
    key->pair.pri.data = static_cast<uint8_t *>(VbrnBuffClone(ctx, plain.p, outLen, "", __LINE__));
    if (key->pair.pri.data == nullptr) return KZR_ERR_MALLOC;
    key->pair.pri.len = outLen;
  }
  return ret;
}

uint64_t ReadOneKey(KzrCtx *ctx, KsfStream *s, const KzrKsfRk *rk, KzrKsfMem *image,
                    OrselKsfMem *set, SeenKeys *seen, uint32_t *algOut) {
  uint8_t block[kKeyBlockLen];
  uint64_t ret = ReadKsfData(s, block, sizeof(block));
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "read tirsel key header failed.");
    return ret;
  }
  if (block[0] != set->tag) {
    KZR_LOG_ERR(ctx, "check tirsel key tag invaild");
    return KZR_ERR_EXT_KEY_TAG;
  }
  uint32_t alg = GetBe32(block + 31);
  Lv iv(ctx), tag(ctx), pub(ctx), pri(ctx);
  uint8_t pubHash[KZR_MK_HASH_LEN], priHash[KZR_MK_HASH_LEN];
  MemOrselKey *key = static_cast<MemOrselKey *>(KZR_MEM_ALLOC(ctx, sizeof(MemOrselKey)));
  if (key == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<uint32_t>(sizeof(MemOrselKey)));
    return KZR_ERR_MALLOC;
  }
  memset(key, 0, sizeof(*key));
  memcpy(&key->info, block + 1, sizeof(key->info));
  CvtInfo(&key->info);
  ret = iv.Read(s, KSF_EXT_BUF_MAX);
  if (ret == KZR_OK) ret = tag.Read(s, KSF_EXT_BUF_MAX);
  if (ret == KZR_OK) ret = ReadExtSubs(s, block[35] == 1, 5, &key->subs);
  if (ret == KZR_OK && (ret = ReadKsfData(s, pubHash, sizeof(pubHash))) != KZR_OK) {
    KZR_LOG_ERR(ctx, "read public key hash failed.");
  }
  if (ret == KZR_OK) ret = pub.Read(s, KZR_ORSEL_PUB_MAX);
  if (ret == KZR_OK && (ret = ReadKsfData(s, priHash, sizeof(priHash))) != KZR_OK) {
    KZR_LOG_ERR(ctx, "read private key hash failed.");
  }
  if (ret == KZR_OK) ret = pri.Read(s, KZR_ORSEL_PRI_CIPHER_MAX);
  if (ret == KZR_OK && pub.len != 0) {
    memcpy(key->pair.pub.hash, pubHash, sizeof(pubHash));
    key->pair.pub.data = pub.p;
    key->pair.pub.len = pub.len;
    pub.p = nullptr;
    pub.len = 0;
  }
  if (ret == KZR_OK && pri.len != 0) {
    memcpy(key->pair.pri.hash, priHash, sizeof(priHash));
    ret = OpenPrivateKey(ctx, rk, set, alg, iv, tag, pri, key);
  }
  if (ret == KZR_OK && algOut != nullptr) *algOut = alg;
  if (ret == KZR_OK) {
    bool byPub = key->pair.pub.len != 0;
    uint64_t h = 0;
    memcpy(&h, byPub ? key->pair.pub.hash : key->pair.pri.hash, sizeof(h));
    if (!seen->ids.insert({key->info.domainId, key->info.keyId}).second ||
        !seen->hashes.insert(std::make_tuple(key->info.domainId, byPub, h)).second) {
      KZR_LOG_ERR(ctx, "The orselKey(Domain=%u, KeyId=%u) exist.", key->info.domainId,
                  key->info.keyId);
      ret = KZR_ERR_ORSEL_EXISTS;
    }
  }
  if (ret == KZR_OK) {
    ret = AddOrselKeyToArrayNoScan(ctx, image, set, key, TeeBlobs(ctx, rk) ? 1 : 0);
  }
  if (ret != KZR_OK) FreeMemOrselKey(ctx, key, sizeof(*key));
  return ret;
}

uint64_t ReadOneSet(KzrCtx *ctx, KsfStream *s, const KzrKsfRk *rk, const uint8_t *rmk,
                    KzrKsfMem *image, uint32_t *algOut) {
  uint8_t setTag = 0, protectTag = 0, hdrExt = 0, ftrExt = 0;
  uint32_t keyNum = 0, alg = 0;
  uint8_t reserve[kSetReserve];
  Lv protect(ctx), iv(ctx), tag(ctx);
  uint64_t ret = ReadU8(s, &setTag, "read tirselKsfTag failed.");
  if (ret == KZR_OK) ret = ReadU32(s, &keyNum, "read keyNum failed.");
  if (ret == KZR_OK && keyNum > GetMkCountMax(ctx)) {
    KZR_LOG_ERR(ctx, "tirsel key num (%u) invalid, (MAX = %d).", keyNum,
                static_cast<int>(GetMkCountMax(ctx)));
    return KZR_ERR_KEY_COUNT;
  }
  if (ret == KZR_OK) ret = ReadU8(s, &protectTag, "read protectKeyTag failed.");
  if (ret == KZR_OK) ret = protect.Read(s, KSF_EXT_BUF_MAX);
  if (ret == KZR_OK) ret = ReadU32(s, &alg, "read cipherAlgId failed.");
  if (ret == KZR_OK) ret = iv.Read(s, KSF_EXT_BUF_MAX);
  if (ret == KZR_OK) ret = tag.Read(s, KSF_EXT_BUF_MAX);
  if (ret == KZR_OK) ret = ReadU8(s, &hdrExt, "read tirsel ksf header ext failed.");
  if (ret == KZR_OK) ret = ReadU8(s, &ftrExt, "read tirsel ksf footer ext failed.");
  if (ret == KZR_OK && (ret = ReadKsfData(s, reserve, sizeof(reserve))) != KZR_OK) {
    KZR_LOG_ERR(ctx, "read reserve failed.");
  }
  if (ret != KZR_OK) return ret;
  if (iv.len == 0) {
    KZR_LOG_ERR(ctx, "tirselKsf ivLen is 0");
    return KZR_ERR_NO_KSF_COPY;
  }
  if (protect.len == 0) {
    KZR_LOG_ERR(ctx, "tirselKsf protectKeyLen is 0");
    return KZR_ERR_NO_KSF_COPY;
  }
  OrselKsfMem *set = static_cast<OrselKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(OrselKsfMem)));
  if (set == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<uint32_t>(sizeof(OrselKsfMem)));
    return KZR_ERR_MALLOC;
  }
  memset(set, 0, sizeof(*set));
  set->tag = setTag;
  set->tag2 = protectTag;
  ret = OpenProtectKey(ctx, rk, image, rmk, alg, iv, tag, protect, set);
  if (ret == KZR_OK) ret = AddOrselKsfMemToArray(ctx, image, set);
  if (ret != KZR_OK) {
    FreeOrselKsfMem(ctx, set, sizeof(*set));
    return ret;
  }
  // The set belongs to the image from here on.
  if ((ret = ReadExtSubs(s, hdrExt == 1, 2, &set->hdrExt)) != KZR_OK) return ret;
  SeenKeys seen;
  for (uint32_t i = 0; i < keyNum; i++) {
    if ((ret = ReadOneKey(ctx, s, rk, image, set, &seen, algOut)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "ReadAsymKeyArr failed %lu, excepted count %u actually read %u.", ret,
                  keyNum, i);
      return KZR_ERR_KSF_MK_READ;
    }
    if (i != 0 && i % kDoEventsEvery == 0) VbrnDoEvents(ctx);
  }
  return ReadExtSubs(s, ftrExt == 1, 3, &set->ftrExt);
}

}  // namespace

uint64_t KzrWriteExtKsf(KzrCtx *ctx, KsfStream *s, const KzrKsfMem *image, const KzrKsfRk *rk,
                        const uint8_t *rmk, const char *name) {
  if (rk->extFlag != 1) return KZR_OK;
  uint64_t ret = WriteKsfData(s, KsfGetksfFlag(), KSF_FLAG_LEN);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "write ext ksf flag fail %lu", ret);
    return ret;
  }
  int32_t n = VbrnArrGetCount(image->asymSets);
  uint32_t written = 0;
  for (int32_t i = 0; i < n; i++) {
    const OrselKsfMem *set = static_cast<const OrselKsfMem *>(VbrnArrGetAt(image->asymSets, i));
    if (set != nullptr && VbrnArrGetCount(set->keys) > 0) written++;
  }
  uint8_t header[kHeaderLen] = {};
  header[0] = 1;
  PutBe32(header + 1, written);
  if ((ret = WriteKsfData(s, header, sizeof(header))) != KZR_OK) {
    KZR_LOG_ERR(ctx, "write KzrExtKsfHeader failed.");
    KZR_LOG_ERR(ctx, "WriteKsfExtHeader failed ret = %lu", ret);
    return ret;
  }
  for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
    const OrselKsfMem *set = static_cast<const OrselKsfMem *>(VbrnArrGetAt(image->asymSets, i));
    if (set == nullptr || VbrnArrGetCount(set->keys) == 0) continue;
    ret = WriteOneSet(ctx, s, rk, image, set, rmk);
    if (i != 0 && i % kDoEventsEvery == 0) VbrnDoEvents(ctx);
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "WriteTirselKsfs failed ret = %lu", ret);
    return ret;
  }
  uint8_t buf[128] = {};
  uint32_t hashLen = 64, hmacLen = 64, hmacAlg = 0;
  if ((ret = KzrDigestFinalOne(ctx, &s->dig, s->dig.firstUpdate, buf, &hashLen)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrWriteExtKsf CacDigestFinal failed ret = %lu", ret);
    return ret;
  }
  ret = CvtShortCodeToHmacAlg(rk->hmacCode, &hmacAlg);
  if (ret == KZR_OK) ret = CalKsfHmac(ctx, rk, image, rmk, hmacAlg, buf, hashLen, &hmacLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CheckKsfHmac cal ksf hmac failed ret %lu", ret);
    return ret;
  }
  ret = WriteLvWithOutHash(s, buf, hashLen);
  if (ret == KZR_OK) ret = WriteLvWithOutHash(s, buf + 64, hmacLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "write ksf hash failed ret %lu", ret);
    return ret;
  }
  if ((ret = KzrWriteBuffAndFlush(s)) != KZR_OK) return ret;
  KZR_LOG(ctx, VBRN_LOG_INFO, "%s write ext ksf at %llx with updateCount %u", name,
          static_cast<unsigned long long>(LeU64(buf)), image->updateNum);
  return KZR_OK;
}

uint64_t KzrReadExtKsf(KzrCtx *ctx, KsfStream *s, const KzrKsfRk *rk, const uint8_t *rmk,
                       KzrKsfMem *image, uint32_t *algOut, const char *name, uint32_t *readFlag) {
  // Only a file that announces the section needs its remaining length, so
  // stores without asymmetric keys read on hosts without tell and seek.
  if (rk->extFlag != 1) return KZR_OK;
  int64_t rest = 0;
  if (VbrnGetRestFileLen(ctx, s->fp, &rest) != 1) {
    KZR_LOG_ERR(ctx, "VbrnGetRestFileLen failed");
    return KZR_ERR_TEE_FUNC_MISSING;
  }
  if (rest == 0) {
    // The flag says asymmetric keys follow: a file that ends here lost them
    // and is refused, so that another copy is chosen.
    KZR_LOG_ERR(ctx, "ksf announces an extended part but ends after the base data");
    return KZR_ERR_KSF_FORMAT;
  }
  uint8_t flag[KSF_FLAG_LEN];
  uint64_t ret = ReadKsfData(s, flag, sizeof(flag));
  if (ret != KZR_OK) return ret;
  if (memcmp(flag, KsfGetksfFlag(), sizeof(flag)) != 0) {
    KZR_LOG_ERR(ctx, "The file is not ext ksf format.");
    return KZR_ERR_KSF_FORMAT;
  }
  uint8_t header[kHeaderLen];
  if ((ret = ReadKsfData(s, header, sizeof(header))) != KZR_OK) {
    KZR_LOG_ERR(ctx, "ReadExtKsfHeader failed ret = %lu", ret);
    return ret;
  }
  if (header[0] != 1) {
    KZR_LOG_ERR(ctx, "extKsf head tag invaild(tag = %hhu) ret ", header[0]);
    return KZR_ERR_EXT_HEAD_TAG;
  }
  uint32_t sets = GetBe32(header + 1);
  if (sets > KZR_ORSEL_SET_MAX) {
    KZR_LOG_ERR(ctx, "ext ksf num (%u) invalid, (MAX = %u).", sets, KZR_ORSEL_SET_MAX);
    return KZR_ERR_EXT_KSF_MANY;
  }
  for (uint32_t i = 0; i < sets; i++) {
    if ((ret = ReadOneSet(ctx, s, rk, rmk, image, algOut)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "ReadTirselKsf failed ret = %lu", ret);
      return ret;
    }
    if (i != 0 && i % kDoEventsEvery == 0) VbrnDoEvents(ctx);
  }
  uint8_t computed[128] = {}, stored[128] = {};
  uint32_t hashLen = 64, hmacLen = 64, hmacAlg = 0;
  if ((ret = KzrDigestFinalOne(ctx, &s->dig, s->dig.firstUpdate, computed, &hashLen)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrReadExtKsf CacDigestFinal failed ret = %lu", ret);
    return ret;
  }
  memcpy(image->extDigest, computed, sizeof(image->extDigest));
  if (CvtShortCodeToHmacAlg(rk->hmacCode, &hmacAlg) != KZR_OK) return KZR_ERR_ALG_CODE;
  uint32_t storedHashLen = 64, storedHmacLen = 64;
  ret = ReadLvWithoutDigest(s, stored, &storedHashLen);
  if (ret == KZR_OK) ret = ReadLvWithoutDigest(s, stored + 64, &storedHmacLen);
  if (ret != KZR_OK) return ret;
  if ((ret = CalKsfHmac(ctx, rk, image, rmk, hmacAlg, computed, hashLen, &hmacLen)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrReadExtKsf CheckKsfHmac failed ret = %lu", ret);
    return ret;
  }
  if (storedHashLen != hashLen) {
    KZR_LOG_ERR(ctx, "asym ksf hash not match");
    return KZR_ERR_DIGEST_MISMATCH;
  }
  if (storedHmacLen != hmacLen) {
    KZR_LOG_ERR(ctx, "asym ksf hmac not match");
    return KZR_ERR_HMAC_MISMATCH;
  }
  if ((ret = CheckKsfHashAndHmac(computed, hashLen, stored, hmacLen)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrReadExtKsf CheckKsfHmac failed ret = %lu", ret);
    return ret;
  }
  if (readFlag != nullptr) *readFlag = 1;
  KZR_LOG(ctx, VBRN_LOG_INFO, "%s read extksf at %llx with update counter %u", name,
          static_cast<unsigned long long>(LeU64(computed)), image->updateNum);
  return KZR_OK;
}

}  // namespace kzrksf
