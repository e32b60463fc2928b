// Internal steps of the asymmetric adapter shared between its units: key
// objects from key buffers, their extraction, and the point helpers.
#ifndef CAC_ASYM_INTERNAL_H
#define CAC_ASYM_INTERNAL_H

#include "cac_asym_funs.h"

// Big-endian u32 at p.
inline uint32_t CacReadBe32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// RSA public buffer (n) and private buffer (LV(n) LV(d)) of two numbers.
uint64_t FillRsaRawByBn(KzrCtx *ctx, VbrnBuff *pub, VbrnBuff *pri, const BIGNUM *n,
                        const BIGNUM *d);
// RSA key object; consumes n, e and d (d may be null) on every path.
uint64_t CreateRsaKey(KzrCtx *ctx, BIGNUM *n, BIGNUM *e, BIGNUM *d, EVP_PKEY **key);
uint64_t CreateRsaPkeyFromPriBuff(KzrCtx *ctx, const CacConstBuf *pri, EVP_PKEY **key);
uint64_t CreateRsaPkeyFromPubBuff(KzrCtx *ctx, const uint8_t *n, uint32_t nLen, EVP_PKEY **key);
// EC or SM2 key object with a private scalar; borrows the numbers. x and y
// are pushed only when both are given.
uint64_t CreateEVPkeyFromParts(KzrCtx *ctx, int nid, const BIGNUM *x, const BIGNUM *y,
                               const BIGNUM *d, EVP_PKEY **key);
uint64_t CreateSm2PkeyFromPriBuff(KzrCtx *ctx, const CacConstBuf *pri, EVP_PKEY **key);
uint64_t CreateEccPkeyFromPubBuff(KzrCtx *ctx, int nid, const CacConstBuf *pub, EVP_PKEY **key);
uint64_t CreateEccEvpKeyFromPub(KzrCtx *ctx, int nid, const CacConstBuf *x, const CacConstBuf *y,
                                EVP_PKEY **key);
// Allocates the uncompressed point 04 x y, coordinates left-padded to size;
// release it with KZR_MEM_FREE.
uint64_t ComposeCipherHeaderWithPad(KzrCtx *ctx, uint32_t size, VbrnBuff *point,
                                    const CacConstBuf *x, const CacConstBuf *y);
uint64_t BuildEcPubKeyParams(KzrCtx *ctx, int nid, const uint8_t *point, uint32_t pointLen,
                             OSSL_PARAM **params);
uint64_t GetRsaRawParts(KzrCtx *ctx, EVP_PKEY *key, VbrnBuff *pub, VbrnBuff *pri);
uint64_t GetEcPubParts(KzrCtx *ctx, int nid, EVP_PKEY *key, VbrnBuff *pub);
// The private buffer of an EC key; for SM2 pub (its public buffer) comes first.
uint64_t GetEcPriParts(KzrCtx *ctx, int nid, EVP_PKEY *key, const VbrnBuff *pub, VbrnBuff *pri);
uint64_t GetEcPubByPoint(KzrCtx *ctx, int nid, const BIGNUM *x, const BIGNUM *y, VbrnBuff *pub);

#endif  // CAC_ASYM_INTERNAL_H
