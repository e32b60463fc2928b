// Built-in default callbacks, integrity codes over buffer lists, and the
// symbol lookup through which the component reaches optional libraries.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include "cac_adapter.h"
#include "helvast.h"
#include "kzr_ctx.h"
#include "kzr_default.h"

namespace {

uint32_t LoadBe32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

extern "C" {

void *KzrDefaultMalloc(size_t size) { return size == 0 ? nullptr : malloc(size); }

void KzrDefaultFree(void *ptr) { free(ptr); }

int KzrDefaultMemCmp(const void *a, const void *b, size_t len) { return memcmp(a, b, len); }

uint64_t KzrDefaultGetCipherConf(void *conf) {
  if (conf == nullptr) {
    return KZR_ERR_PARAM;
  }
  VbrnCipherConf *c = static_cast<VbrnCipherConf *>(conf);
  memset(c, 0, sizeof(*c));
  c->materialLen = KZR_DEFAULT_MATERIAL_LEN;
  c->version = 0;
  return KZR_OK;
}

uint64_t KzrDefaultGetSrkCipherLen(uint32_t, uint32_t *cipherLen) {
  if (cipherLen == nullptr) {
    return KZR_ERR_PARAM;
  }
  *cipherLen = KZR_DEFAULT_SRK_CIPHER_LEN;
  return KZR_OK;
}

uint64_t KzrDefaultAppendU32(VbrnBuff *out, uint32_t *pos, uint32_t value) {
  if (out->len < *pos || out->len - *pos < 4) {
    return KZR_ERR_BUFF_SMALL;
  }
  uint8_t *p = out->data + *pos;
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
  *pos += 4;
  return KZR_OK;
}

uint64_t KzrDefaultGenCipher(const void *srkInfo, VbrnBuff *out) {
  if (srkInfo == nullptr || out == nullptr || out->data == nullptr) {
    return KZR_ERR_PARAM;
  }
  const SrkPrimitive *rec = static_cast<const SrkPrimitive *>(srkInfo);
  // The record holds at most 256 bytes of material; a larger count would read
  // past it.
  if (rec->materialLen > SRK_PRIMITIVE_MATERIAL_MAX) {
    return KZR_ERR_PARAM;
  }
  uint32_t pos = 0;
  uint64_t ret = KzrDefaultAppendU32(out, &pos, rec->version);
  if (ret == KZR_OK) {
    ret = KzrDefaultAppendU32(out, &pos, rec->materialLen);
  }
  if (ret != KZR_OK) {
    return ret;
  }
  if (out->len - pos < rec->materialLen) {
    return KZR_ERR_BUFF_SMALL;
  }
  if (rec->materialLen != 0) {
    memcpy(out->data + pos, rec->material, rec->materialLen);
  }
  return KZR_OK;
}

uint64_t KzrDefaultParseCipher(const VbrnBuff *in, void *srkInfo) {
  if (in == nullptr || srkInfo == nullptr || (in->data == nullptr && in->len != 0)) {
    return KZR_ERR_PARAM;
  }
  SrkPrimitive *rec = static_cast<SrkPrimitive *>(srkInfo);
  if (in->len < 4) {
    return KZR_ERR_INPUT_SHORT;
  }
  uint32_t version = LoadBe32(in->data);
  if (in->len < 8) {
    return KZR_ERR_INPUT_SHORT;
  }
  uint32_t materialLen = LoadBe32(in->data + 4);
  if (materialLen > SRK_PRIMITIVE_MATERIAL_MAX || in->len - 8 < materialLen) {
    return KZR_ERR_PARAM;
  }
  rec->version = version;
  rec->materialLen = materialLen;
  if (materialLen != 0) {
    memcpy(rec->material, in->data + 8, materialLen);
  }
  return KZR_OK;
}

uint32_t VbrnCreateHashCode(KzrCtx *ctx, uint32_t hashAlg, const VbrnBuff *items, uint32_t count,
                            VbrnBuff *out) {
  if (ctx == nullptr || (items == nullptr && count != 0) || out == nullptr) {
    return 0;
  }
  void *md = nullptr;
  uint64_t ret = CacDigestInit(ctx->cacLibCtx, &md, hashAlg);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacDigestInit failed %lu", static_cast<unsigned long>(ret));
    return 0;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (items[i].data == nullptr || items[i].len == 0) {
      continue;
    }
    if (CacDigestUpdate(ctx->cacLibCtx, md, items[i].data, items[i].len) != KZR_OK) {
      CacDigestReleaseCtx(ctx->cacLibCtx, &md);
      return 0;
    }
  }
  return CacDigestFinal(ctx->cacLibCtx, &md, out->data, &out->len) == KZR_OK ? 1 : 0;
}

uint64_t VbrnCheckIntegrity(KzrCtx *ctx, uint32_t hashAlg, const VbrnBuff *items, uint32_t count,
                            const uint8_t *expected, uint32_t expectedLen) {
  if (ctx == nullptr || expected == nullptr) {
    return KZR_ERR_PARAM;
  }
  // The buffer always holds a whole digest, so a shorter expected value is a
  // mismatch (103) rather than a failed digest.
  uint32_t cap = expectedLen > EVP_MAX_MD_SIZE ? expectedLen : EVP_MAX_MD_SIZE;
  uint8_t *buf = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, cap));
  if (buf == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate memory(len=%u) fail.", cap);
    return KZR_ERR_MALLOC;
  }
  VbrnBuff out = {buf, cap};
  uint64_t ret = KZR_OK;
  if (VbrnCreateHashCode(ctx, hashAlg, items, count, &out) != 1) {
    KZR_LOG_ERR(ctx, "Generate hash fail.");
    ret = KZR_ERR_DIGEST;
  } else if (out.len != expectedLen || CRYPTO_memcmp(buf, expected, expectedLen) != 0) {
    ret = KZR_ERR_DIGEST_MISMATCH;
  }
  KZR_MEM_FREE(ctx, buf);
  return ret;
}

uint64_t VbrnCreateHmacCode(KzrCtx *ctx, uint32_t hmacAlg, const VbrnBuff *items, uint32_t count,
                            const VbrnBuff *key, VbrnBuff *out) {
  if (ctx == nullptr || (items == nullptr && count != 0) || key == nullptr || out == nullptr) {
    return KZR_ERR_PARAM;
  }
  void *mac = nullptr;
  uint64_t ret = CacHmacInit(ctx->cacLibCtx, &mac, hmacAlg, key->data, key->len);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacHmacInit failed %lu", static_cast<unsigned long>(ret));
    return ret;
  }
  for (uint32_t i = 0; i < count; i++) {
    ret = CacHmacUpdate(ctx->cacLibCtx, mac, items[i].data, items[i].len);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "CacHmacUpdate failed %lu", static_cast<unsigned long>(ret));
      CacHmacReleaseCtx(ctx->cacLibCtx, &mac);
      return ret;
    }
  }
  return CacHmacFinal(ctx->cacLibCtx, &mac, out->data, &out->len);
}

uint64_t VbrnCheckHmacCode(KzrCtx *ctx, uint32_t hmacAlg, const VbrnBuff *items, uint32_t count,
                           const VbrnBuff *key, const VbrnBuff *expected) {
  if (ctx == nullptr || items == nullptr || count == 0 || key == nullptr || expected == nullptr) {
    KZR_LOG_ERR(ctx, "VbrnCheckHmacCode firstly check parameter invalid.");
    return KZR_ERR_PARAM;
  }
  if (expected->data == nullptr || expected->len == 0) {
    KZR_LOG_ERR(ctx, "VbrnCheckHmacCode secondly check parameter invalid.");
    return KZR_ERR_PARAM;
  }
  uint8_t *buf = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, expected->len));
  if (buf == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", expected->len);
    return KZR_ERR_MALLOC;
  }
  VbrnBuff out = {buf, expected->len};
  uint64_t ret = VbrnCreateHmacCode(ctx, hmacAlg, items, count, key, &out);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "Above function return %lu", static_cast<unsigned long>(ret));
  } else if (CRYPTO_memcmp(expected->data, buf, out.len) != 0) {
    ret = KZR_ERR_HMAC_MISMATCH;
  }
  KZR_MEM_FREE(ctx, buf);
  return ret;
}

void *VbrnGetDlsym(void *handle, const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  return dlsym(handle != nullptr ? handle : RTLD_DEFAULT, name);
}

}  // extern "C"
