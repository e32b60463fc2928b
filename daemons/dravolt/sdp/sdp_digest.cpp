// Digests behind an SdpDigestHeader: one-shot and streamed, produced and
// verified. No key is involved.
#include "kzr_sys.h"
#include "sdp_internal.h"

namespace {

// State behind the opaque handle of a stream, living from an Init call to the Final or Free that
// releases it. ref tells the two kinds of stream apart: MultiSdpDigestVerifyInit fills it,
// MultiSdpDigestInit leaves it null, and MultiSdpDigestVerifyFinal refuses a handle without it.
struct SdpDigestCtx {
  void *md;
  uint8_t *ref;  // verification streams: the reference hash
  uint32_t refLen;
  // Kept in host byte order. MultiSdpDigestFinal fills in hashLen and converts on a copy, so this
  // one stays readable. A verifying stream stores its checked reference header here.
  SdpDigestHeader tmpl;  // producing streams: {1, algorithm, 0, 0}
};

// Turns the caller's parameter block into a checked algorithm id and writes *alg only on success.
// The size must match the struct exactly. Callers compute buffer lengths from CacDigestSize(*alg),
// so an id that is not a digest or has size 0 must not leave here.
uint64_t SdpCheckDigestParam(KzrCtx *ctx, const SdpDigestParam *param, uint32_t size,
                             uint32_t *alg) {
  if (param == nullptr || size != sizeof(SdpDigestParam)) {
    SDP_LOG_ERR(ctx, "[SDP] Input digest param is invalid.");
    return KZR_ERR_PARAM;
  }
  SdpDigestParam p;
  memcpy(&p, param, sizeof(p));
  if (p.version != 1) {
    SDP_LOG_ERR(ctx, "[SDP] SdpDigestInit input param version is invalid.");
    return KZR_ERR_PARAM;
  }
  if (p.algName == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] SdpDigestInit check input alg name failed.");
    return KZR_ERR_PARAM;
  }
  uint32_t a = 0;
  if (strcmp(p.algName, "VBRN_CONFIG_ALG") == 0) {
    // The 1 asks SdpGetConfigAlg for the configured hash. If no configuration is on, the 1 stays
    // and has to pass the same type and size check below as a named algorithm.
    a = 1;
    SdpGetConfigAlg(ctx, 3, &a);
  } else {
    a = CacGetHashAlgFromName(p.algName);
    if (a == 0) {
      SDP_LOG_ERR(ctx, "[SDP] SdpDigestInit check input alg name failed.");
      return KZR_ERR_SYMM_ALG;
    }
  }
  if (CacAlgIdToType(a) != CAC_ALG_TYPE_DIGEST || CacDigestSize(a) == 0) {
    SDP_LOG_ERR(ctx, "[SDP] AlgId (%u) is invalid.", a);
    return KZR_ERR_SYMM_ALG;
  }
  *alg = a;
  return KZR_OK;
}

// Also serves half-built contexts: NewDigestCtx zeroes the memory, so a member that was not yet
// set reads as null and is skipped. The members go before the struct that points to them. The
// caller's handle becomes null, so a second call does nothing.
void FreeDigestCtx(KzrCtx *ctx, void **handle) {
  if (handle == nullptr || *handle == nullptr) return;
  SdpDigestCtx *d = static_cast<SdpDigestCtx *>(*handle);
  if (d->md != nullptr) CacDigestReleaseCtx(ctx->cacLibCtx, &d->md);
  if (d->ref != nullptr) SDP_FREE(ctx, d->ref);
  SDP_FREE(ctx, d);
  *handle = nullptr;
}

SdpDigestCtx *NewDigestCtx(KzrCtx *ctx) {
  SdpDigestCtx *d = static_cast<SdpDigestCtx *>(SDP_ALLOC(ctx, sizeof(SdpDigestCtx)));
  if (d == nullptr) {
    SDP_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<unsigned>(sizeof(SdpDigestCtx)));
    return nullptr;
  }
  memset(d, 0, sizeof(*d));
  return d;
}

}  // namespace

// Gives the room that MultiSdpDigest and MultiSdpDigestFinal need for the same parameters. A
// 32-byte digest behind the 16-byte header gives 48.
uint64_t MultiSdpGetDigestSize(KzrCtx *ctx, const SdpDigestParam *param, uint32_t paramSize,
                               uint32_t *size) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (size == nullptr) return KZR_ERR_PARAM;
  uint32_t alg = 0;
  ret = SdpCheckDigestParam(ctx, param, paramSize, &alg);
  if (ret != KZR_OK) return ret;
  *size = CacDigestSize(alg) + SDP_DIGEST_HEADER_LEN;
  return KZR_OK;
}

// *outLen is the capacity on entry and the number of bytes written on success. The hash is placed
// first, behind the room left for the header, because the header needs the length that CacDigest
// reports. A null data pointer is refused even when dataLen is 0.
uint64_t MultiSdpDigest(KzrCtx *ctx, const SdpDigestParam *param, uint32_t paramSize,
                        const uint8_t *data, uint32_t dataLen, uint8_t *out, uint32_t *outLen) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (data == nullptr || out == nullptr || outLen == nullptr || *outLen < SDP_DIGEST_HEADER_LEN) {
    SDP_LOG_ERR(ctx, "[SDP] MultiSdpDigest input param is invalid.");
    return KZR_ERR_PARAM;
  }
  uint32_t alg = 0;
  ret = SdpCheckDigestParam(ctx, param, paramSize, &alg);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Check digest param failed %lu.", (unsigned long)ret);
    return ret;
  }
  // Cannot wrap, since a capacity below the header length was refused above. A capacity of 48
  // leaves 32 bytes for the hash.
  uint32_t hashLen = *outLen - SDP_DIGEST_HEADER_LEN;
  ret = CacDigest(ctx->cacLibCtx, alg, data, dataLen, out + SDP_DIGEST_HEADER_LEN, &hashLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] MultiSdpDigest calls the cryptographic library function failed.");
    return ret;
  }
  // After the conversion h.hashLen is in network order, so the total length below is taken from
  // the local hashLen instead.
  SdpDigestHeader h = {1, alg, hashLen, 0};
  SdpCvtDigestHeaderByteOrder(&h, SDP_CVT_TO_NET);
  memcpy(out, &h, sizeof(h));
  *outLen = hashLen + SDP_DIGEST_HEADER_LEN;
  return KZR_OK;
}

// Hashes the data again with the algorithm named in the stored header and compares the results.
// SdpCheckDigestHeader has already shown that digestLen is exactly header, extension and hash
// together, which keeps the read of the stored hash inside the buffer.
uint64_t MultiSdpDigestVerify(KzrCtx *ctx, const uint8_t *data, uint32_t dataLen,
                              const uint8_t *digest, uint32_t digestLen) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (digest == nullptr || digestLen < SDP_DIGEST_HEADER_LEN || data == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] MultiSdpDigestVerify input param is invalid.");
    return KZR_ERR_PARAM;
  }
  SdpDigestHeader h;
  ret = SdpCheckDigestHeader(ctx, &h, digest, digestLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Check digest verify hash header failed %lu.", (unsigned long)ret);
    return ret;
  }
  uint8_t calc[SDP_MAC_MAX];
  uint32_t calcLen = sizeof(calc);
  ret = CacDigest(ctx->cacLibCtx, h.alg, data, dataLen, calc, &calcLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx,
                "[SDP] MultiSdpDigestVerify calls the cryptographic library function failed.");
    return ret;
  }
  // The extension stands between header and hash and is stepped over unread. With extLen 10 the
  // hash begins at 16 + 10 = 26.
  const uint8_t *stored = digest + SDP_DIGEST_HEADER_LEN + h.extLen;
  // The lengths are compared first because SdpSecureCmp takes a single length for both buffers.
  if (calcLen != h.hashLen || SdpSecureCmp(calc, stored, calcLen) != 0) {
    SDP_LOG_ERR(ctx, "MultiSdpDigestVerify input hash is diffrent from calculate hash.");
    return KZR_ERR_DIGEST_MISMATCH;
  }
  return KZR_OK;
}

// On success the caller owns *handle and ends it with MultiSdpDigestFinal or MultiSdpDigestFree.
// The old value of *handle is overwritten without being looked at, so a stream still open in that
// variable must be ended first.
uint64_t MultiSdpDigestInit(KzrCtx *ctx, void **handle, const SdpDigestParam *param,
                            uint32_t paramSize) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (handle == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] Input digest ctx is invalid.");
    return KZR_ERR_PARAM;
  }
  uint32_t alg = 0;
  ret = SdpCheckDigestParam(ctx, param, paramSize, &alg);
  if (ret != KZR_OK) return ret;
  SdpDigestCtx *d = NewDigestCtx(ctx);
  if (d == nullptr) return KZR_ERR_MALLOC;
  ret = CacDigestInit(ctx->cacLibCtx, &d->md, alg);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] MultiSdpDigestInit calls the cryptographic library function failed.");
    // FreeDigestCtx wants the address of a void pointer, and d has another type.
    void *v = d;
    FreeDigestCtx(ctx, &v);
    return ret;
  }
  d->tmpl = SdpDigestHeader{1, alg, 0, 0};
  *handle = d;
  return KZR_OK;
}

// Common body of both update calls, which differ only in their messages. A failed update keeps the
// context, unlike a final, so the caller still has to end the stream.
static uint64_t DigestUpdate(KzrCtx *ctx, void **handle, const uint8_t *data, uint32_t len,
                             const char *badArgs, const char *libFail) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (handle == nullptr || *handle == nullptr || data == nullptr) {
    SDP_LOG_ERR(ctx, "%s", badArgs);
    return KZR_ERR_PARAM;
  }
  SdpDigestCtx *d = static_cast<SdpDigestCtx *>(*handle);
  ret = CacDigestUpdate(ctx->cacLibCtx, d->md, data, len);
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "%s", libFail);
  return ret;
}

uint64_t MultiSdpDigestUpdate(KzrCtx *ctx, void **handle, const uint8_t *data, uint32_t len) {
  return DigestUpdate(ctx, handle, data, len, "[SDP] SdpDigestUpdate input param is invalid.",
                      "[SDP] MultiSdpDigestUpdate calls the cryptographic library function failed.");
}

// Once the handle has passed the first check, the context is freed whatever the outcome. A buffer
// that is too small therefore costs the whole stream and there is no second try; the size can be
// asked beforehand with MultiSdpGetDigestSize.
uint64_t MultiSdpDigestFinal(KzrCtx *ctx, void **handle, uint8_t *out, uint32_t *outLen) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (handle == nullptr || *handle == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] SdpDigestFinal input param is invalid.");
    return KZR_ERR_PARAM;
  }
  SdpDigestCtx *d = static_cast<SdpDigestCtx *>(*handle);
  const uint32_t need = CacDigestSize(d->tmpl.alg) + SDP_DIGEST_HEADER_LEN;
  if (out == nullptr || outLen == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] SdpDigestFinal input param is invalid.");
    ret = KZR_ERR_PARAM;
  } else if (*outLen < need) {
    SDP_LOG_ERR(ctx, "[SDP] Input hash len %u is not enough.", *outLen);
    ret = KZR_ERR_BUFF_SMALL;
  } else {
    uint32_t hashLen = *outLen - SDP_DIGEST_HEADER_LEN;
    ret = CacDigestFinal(ctx->cacLibCtx, &d->md, out + SDP_DIGEST_HEADER_LEN, &hashLen);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "[SDP] MultiSdpDigestFinal calls the cryptographic library function failed.");
    } else {
      SdpDigestHeader h = d->tmpl;
      h.hashLen = hashLen;
      SdpCvtDigestHeaderByteOrder(&h, SDP_CVT_TO_NET);
      memcpy(out, &h, sizeof(h));
      *outLen = hashLen + SDP_DIGEST_HEADER_LEN;
    }
  }
  FreeDigestCtx(ctx, handle);
  return ret;
}

void MultiSdpDigestFree(KzrCtx *ctx, void **handle) {
  if (KzrCheckKzrCtx(ctx) != KZR_OK) return;
  FreeDigestCtx(ctx, handle);
}

// Checks the stored digest before any data arrives and keeps a copy of its hash, so the caller's
// digest buffer is no longer needed after the return. *handle is set only when everything has
// succeeded.
uint64_t MultiSdpDigestVerifyInit(KzrCtx *ctx, void **handle, const uint8_t *digest,
                                  uint32_t digestLen) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (digest == nullptr || digestLen < SDP_DIGEST_HEADER_LEN || handle == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] SdpDigestVerifyInit input hash param is invalid.");
    return KZR_ERR_PARAM;
  }
  SdpDigestHeader h;
  ret = SdpCheckDigestHeader(ctx, &h, digest, digestLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "[SDP] Check digest verify init hash header failed %lu.", (unsigned long)ret);
    return ret;
  }
  SdpDigestCtx *d = NewDigestCtx(ctx);
  if (d == nullptr) return KZR_ERR_MALLOC;
  void *v = d;
  ret = CacDigestInit(ctx->cacLibCtx, &d->md, h.alg);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx,
                "[SDP] MultiSdpDigestVerifyInit calls the cryptographic library function failed.");
    FreeDigestCtx(ctx, &v);
    return ret;
  }
  d->ref = static_cast<uint8_t *>(SDP_ALLOC(ctx, h.hashLen));
  if (d->ref == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] Init digest verify ctx failed %lu.", (unsigned long)KZR_ERR_MALLOC);
    FreeDigestCtx(ctx, &v);
    return KZR_ERR_MALLOC;
  }
  memcpy(d->ref, digest + SDP_DIGEST_HEADER_LEN + h.extLen, h.hashLen);
  d->refLen = h.hashLen;
  d->tmpl = h;
  *handle = d;
  return KZR_OK;
}

uint64_t MultiSdpDigestVerifyUpdate(KzrCtx *ctx, void **handle, const uint8_t *data,
                                    uint32_t len) {
  return DigestUpdate(ctx, handle, data, len,
                      "[SDP] SdpDigestVerifyUpdate input param is invalid.",
                      "[SDP] MultiSdpDigestVerifyUpdate calls the cryptographic library function failed");
}

// Ends the stream on success and on mismatch alike. A producing stream handed in by mistake has no
// reference hash; it is refused and freed too, so its handle is gone afterwards.
uint64_t MultiSdpDigestVerifyFinal(KzrCtx *ctx, void **handle) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (handle == nullptr || *handle == nullptr ||
      static_cast<SdpDigestCtx *>(*handle)->ref == nullptr) {
    SDP_LOG_ERR(ctx, "[SDP] SdpDigestFinal input param is invalid.");
    if (handle != nullptr) FreeDigestCtx(ctx, handle);
    return KZR_ERR_PARAM;
  }
  SdpDigestCtx *d = static_cast<SdpDigestCtx *>(*handle);
  uint8_t calc[SDP_MAC_MAX];
  uint32_t calcLen = sizeof(calc);
  ret = CacDigestFinal(ctx->cacLibCtx, &d->md, calc, &calcLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx,
                "[SDP] MultiSdpDigestVerifyFinal calls the cryptographic library function failed.");
  } else if (calcLen != d->refLen || SdpSecureCmp(calc, d->ref, calcLen) != 0) {
    SDP_LOG_ERR(ctx, "SdpDigestVerifyInit input hash is diffrent from calculate hash by update date.");
    ret = KZR_ERR_DIGEST_MISMATCH;
  }
  FreeDigestCtx(ctx, handle);
  return ret;
}
