// The in-memory mask and the storage-root-key ciphers.
#include <openssl/crypto.h>
#include <string.h>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_rk.h"
#include "vbrn_arr.h"

namespace {

// A mask whose halves no longer give its check value is damaged.
bool MaskIntact(KzrCtx *ctx, const KzrMaskCode &m) {
  // The differences are OR-ed together over the full length, so one wrong byte anywhere leaves
  // diff non-zero. With a = 0x5A and b = 0x3C the check byte must be 0x66; any other value fails.
  uint8_t diff = 0;
  for (uint32_t i = 0; i < KZR_MASK_LEN; i++) {
    diff |= static_cast<uint8_t>((m.a[i] ^ m.b[i]) ^ m.check[i]);
  }
  if (diff != 0) KZR_LOG_ERR(ctx, "xor check failed");
  return diff == 0;
}

// Masking is a plain XOR with half a, so the same call masks and unmasks: 0x41 under mask byte
// 0x5A becomes 0x1B, and 0x1B under 0x5A is 0x41 again. Half b serves only the integrity check.
uint64_t ProtectDataByMask(KzrCtx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
                           uint32_t *outLen) {
  // On entry *outLen is the capacity of out, on success the number of bytes written. Null buffers
  // are accepted only together with a zero length.
  if (ctx == nullptr || (in == nullptr && len != 0) || (out == nullptr && len != 0) ||
      outLen == nullptr || *outLen < len) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  const KzrMaskCode &m = ctx->mask;
  // The mask is checked before the first byte is written, because a damaged mask would garble the
  // data, and with in == out the input would be lost.
  if (!MaskIntact(ctx, m)) return KZR_ERR_TEE_FUNC_MISSING;
  *outLen = len;
  for (uint32_t i = 0; i < len; i++) {
    // The mask repeats from the start of the buffer, so data must be unmasked from the same
    // starting offset at which it was masked. Each byte is read before it is written, which lets
    // in and out be the same buffer.
    out[i] = static_cast<uint8_t>(in[i] ^ m.a[i % KZR_MASK_LEN]);
  }
  return KZR_OK;
}

// Flips the masking state of each root key in the array. Nothing records which state an entry is
// in, so calls must alternate: a second protect without an unprotect between them strips the mask.
uint64_t MaskEntries(KzrCtx *ctx) {
  int32_t n = VbrnArrGetCount(ctx->hardRkArr);
  for (int32_t i = 0; i < n; i++) {
    HardRkMem *e = static_cast<HardRkMem *>(VbrnArrGetAt(ctx->hardRkArr, i));
    uint64_t ret = e == nullptr ? uint64_t{KZR_ERR_ARRAY} : ProtectDataSameBuf(ctx, e->srk, KZR_SRK_LEN);
    if (ret != KZR_OK) return ret;
  }
  return KZR_OK;
}

// One-shot cipher under the first bytes of the storage root key; the
// unmasked key lives in a local buffer that is cleared on every path.
uint64_t SrkCrypt(KzrCtx *ctx, bool enc, const KsfHardRk *rec, uint32_t alg, const uint8_t *in,
                  uint32_t inLen, const VbrnBuff *iv, uint8_t *out, uint32_t *outLen) {
  uint8_t key[KZR_SRK_LEN];
  uint32_t keyLen = 0;
  if (iv == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // A failure here falls through to the cleanse below instead of returning, since the buffer may
  // already hold part of the key.
  uint64_t ret = KzrGetRealKey(ctx, rec, alg, key, &keyLen);
  if (ret == KZR_OK) {
    ret = enc ? CacEncrypt(ctx->cacLibCtx, alg, key, keyLen, iv->data, iv->len, in, inLen, out,
                           outLen)
              : CacDecrypt(ctx->cacLibCtx, alg, key, keyLen, iv->data, iv->len, in, inLen, out,
                           outLen);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, enc ? "KzrEncBySrk CacEncrypt failed %lu" : "KzrDecBySrk CacDecrypt failed %lu",
                  (unsigned long)ret);
    }
  }
  OPENSSL_cleanse(key, sizeof(key));
  return ret;
}

}  // namespace

extern "C" {

// Must run before anything is masked. Drawing a new mask while data is still masked under the old
// one makes that data unreadable, unless the old mask was saved and is passed to the remask
// functions.
uint64_t InitMaskCode(KzrCtx *ctx) {
  uint8_t block[2 * KZR_MASK_LEN];
  if (CacAdaptRandom(ctx, block, sizeof(block)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Other os get random number failed");
    OPENSSL_cleanse(block, sizeof(block));
    return KZR_ERR_TEE_FUNC_MISSING;
  }
  memcpy(ctx->mask.a, block, KZR_MASK_LEN);
  memcpy(ctx->mask.b, block + KZR_MASK_LEN, KZR_MASK_LEN);
  for (uint32_t i = 0; i < KZR_MASK_LEN; i++) {
    ctx->mask.check[i] = static_cast<uint8_t>(ctx->mask.a[i] ^ ctx->mask.b[i]);
  }
  OPENSSL_cleanse(block, sizeof(block));
  return KZR_OK;
}

// OPENSSL_cleanse is used because a memset of memory that is not read again may be optimised away.
// Unmask whatever is still needed first.
void UninitMaskCode(KzrCtx *ctx) { OPENSSL_cleanse(&ctx->mask, sizeof(ctx->mask)); }

uint64_t ProtectData(KzrCtx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
                     uint32_t *outLen) {
  return ProtectDataByMask(ctx, in, len, out, outLen);
}

uint64_t UnprotectData(KzrCtx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
                       uint32_t *outLen) {
  return ProtectDataByMask(ctx, in, len, out, outLen);
}

// The output is as long as the input, so a local length satisfies the capacity check and the
// caller has nothing to read back.
uint64_t ProtectDataSameBuf(KzrCtx *ctx, uint8_t *buf, uint32_t len) {
  uint32_t outLen = len;
  return ProtectDataByMask(ctx, buf, len, buf, &outLen);
}

uint64_t UnprotectDataSameBuf(KzrCtx *ctx, uint8_t *buf, uint32_t len) {
  uint32_t outLen = len;
  return ProtectDataByMask(ctx, buf, len, buf, &outLen);
}

// Moves data from an old mask to the one now in the context, which must already be installed. Both
// masks go into one expression, so the plain byte is not stored in buf: 0x1B with old 0x5A and new
// 0x0F becomes 0x4E, which is 0x41 under 0x0F.
uint64_t RemaskDataSameBuf(KzrCtx *ctx, const KzrMaskCode *from, uint8_t *buf, uint32_t len) {
  if (ctx == nullptr || from == nullptr || (buf == nullptr && len != 0)) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // Both masks are verified before buf changes, so a damaged one leaves the data still readable
  // under the old mask.
  if (!MaskIntact(ctx, *from) || !MaskIntact(ctx, ctx->mask)) return KZR_ERR_TEE_FUNC_MISSING;
  for (uint32_t i = 0; i < len; i++) {
    buf[i] = static_cast<uint8_t>(buf[i] ^ from->a[i % KZR_MASK_LEN] ^ ctx->mask.a[i % KZR_MASK_LEN]);
  }
  return KZR_OK;
}

uint64_t KzrRemaskDataForMaskedKey(KzrCtx *ctx, const KzrMaskCode *from) {
  int32_t n = VbrnArrGetCount(ctx->hardRkArr);
  for (int32_t i = 0; i < n; i++) {
    HardRkMem *e = static_cast<HardRkMem *>(VbrnArrGetAt(ctx->hardRkArr, i));
    uint64_t ret = e == nullptr ? uint64_t{KZR_ERR_ARRAY} : RemaskDataSameBuf(ctx, from, e->srk, KZR_SRK_LEN);
    if (ret != KZR_OK) return ret;
  }
  return KZR_OK;
}

uint64_t KzrProtectDataForMaskedKey(KzrCtx *ctx) { return MaskEntries(ctx); }

uint64_t KzrUnprotectDataForMaskedKey(KzrCtx *ctx) { return MaskEntries(ctx); }

// ---- storage-root-key ciphers ----------------------------------------------------

uint64_t KzrGetRealKey(KzrCtx *ctx, const KsfHardRk *rec, uint32_t alg, uint8_t *key,
                       uint32_t *keyLen) {
  if (key == nullptr || keyLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // The length comes from the algorithm, not from the record. Callers in this document pass a
  // KZR_SRK_LEN buffer and hand only its first keyLen bytes to the cipher.
  uint64_t ret = KzrGetRMKeyByteLen(alg, keyLen);
  if (ret == KZR_OK) {
    ret = GetAllKey(ctx, rec, key);
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrGetRealKey failed %lu", (unsigned long)ret);
  }
  return ret;
}

uint64_t KzrEncBySrk(KzrCtx *ctx, const KsfHardRk *rec, uint32_t alg, const uint8_t *plain,
                     uint32_t plainLen, const VbrnBuff *iv, uint8_t *cipher, uint32_t *cipherLen) {
  return SrkCrypt(ctx, true, rec, alg, plain, plainLen, iv, cipher, cipherLen);
}

uint64_t KzrDecBySrk(KzrCtx *ctx, const KsfHardRk *rec, uint32_t alg, const uint8_t *cipher,
                     uint32_t cipherLen, const VbrnBuff *iv, uint8_t *plain, uint32_t *plainLen) {
  return SrkCrypt(ctx, false, rec, alg, cipher, cipherLen, iv, plain, plainLen);
}

// The storage-root-key ciphers with an authentication tag (the tag stays
// as given for algorithms that make none).
namespace {
// One body serves both directions, so tag is writable: encryption fills it, decryption takes it as
// input. As in SrkCrypt, the key buffer is cleared whether or not the cipher succeeds.
uint64_t SrkCryptWithTag(KzrCtx *ctx, bool enc, const KsfHardRk *rec, uint32_t alg,
                         const VbrnBuff *iv, const uint8_t *in, uint32_t inLen, uint8_t *out,
                         uint32_t *outLen, uint8_t *tag, uint32_t tagLen) {
  if (iv == nullptr || outLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint8_t key[KZR_SRK_LEN];
  uint32_t keyLen = 0;
  uint64_t ret = KzrGetRealKey(ctx, rec, alg, key, &keyLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrGetRealKey failed %lu", ret);
  } else {
    ret = enc ? CacEncryptWithTag(ctx, alg, key, keyLen, iv->data, iv->len, in, inLen, out,
                                  outLen, tag, tagLen)
              : CacDecryptWithTag(ctx, alg, key, keyLen, iv->data, iv->len, tag, tagLen, in,
                                  inLen, out, outLen);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, enc ? "KzrEncBySrk CacEncryptWithTag failed %lu"
                           : "KzrDecBySrk CacDecryptWithTag failed %lu",
                  ret);
    }
  }
  OPENSSL_cleanse(key, sizeof(key));
  return ret;
}
}  // namespace

uint64_t KzrEncBySrkWithTag(KzrCtx *ctx, const KsfHardRk *rec, uint32_t alg, const VbrnBuff *iv,
                            const uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                            uint32_t *cipherLen, uint8_t *tag, uint32_t tagLen) {
  return SrkCryptWithTag(ctx, true, rec, alg, iv, plain, plainLen, cipher, cipherLen, tag, tagLen);
}

uint64_t KzrDecBySrkWithTag(KzrCtx *ctx, const KsfHardRk *rec, uint32_t alg, const VbrnBuff *iv,
                            const uint8_t *tag, uint32_t tagLen, const uint8_t *cipher,
                            uint32_t cipherLen, uint8_t *plain, uint32_t *plainLen) {
  // The cast only fits the shared signature; with enc false the tag is passed on as an input to
  // CacDecryptWithTag.
  return SrkCryptWithTag(ctx, false, rec, alg, iv, cipher, cipherLen, plain, plainLen,
                         const_cast<uint8_t *>(tag), tagLen);
}

}  // extern "C"
