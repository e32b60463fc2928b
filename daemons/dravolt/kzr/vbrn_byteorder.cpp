// Byte order of the host and of stored records, key-store version
// predicates, slow-operation warnings, lifetimes and 3-byte numbers.
#include <string.h>

#include <initializer_list>

#include "kzr_ctx.h"
#include "vbrn_util.h"

namespace {

void SwapU16At(void *rec, size_t off) {
  uint8_t *p = static_cast<uint8_t *>(rec) + off;
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  v = VbrnConvertByteOrderShort(0, v);
  memcpy(p, &v, sizeof(v));
}

void SwapU32At(void *rec, size_t off) {
  uint8_t *p = static_cast<uint8_t *>(rec) + off;
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  v = VbrnConvertByteOrderLong(0, v);
  memcpy(p, &v, sizeof(v));
}

// A stored date-time converts its year only.
void SwapDateTimeAt(void *rec, size_t off) { SwapU16At(rec, off); }

void *At(void *rec, size_t off) { return static_cast<uint8_t *>(rec) + off; }

}  // namespace

extern "C" {

uint32_t VbrnIsBigEndianMode(void) {
  const uint16_t probe = 1;
  uint8_t first;
  memcpy(&first, &probe, 1);
  return first == 0 ? 1 : 0;
}

uint32_t VbrnConvertByteOrderLong(uint32_t, uint32_t value) {
  return VbrnIsBigEndianMode() ? value : __builtin_bswap32(value);
}

uint16_t VbrnConvertByteOrderShort(uint32_t, uint16_t value) {
  return VbrnIsBigEndianMode() ? value : __builtin_bswap16(value);
}

void VbrnCheckCpuEndianMode(void) {}

uint64_t VbrnByteArrToBigInt(const uint8_t *bytes, uint32_t len) {
  if (bytes == nullptr || len < 8) {
    return 0;
  }
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) {
    v = (v << 8) | bytes[i];
  }
  return v;
}

// ---- slow-operation warnings ------------------------------------------------------

void VbrnGetTimeTickStart(KzrCtx *ctx, uint64_t *start) {
  if (ctx != nullptr && start != nullptr) {
    *start = VbrnGetTimeTick(ctx);
  }
}

void VbrnGetTimeTickEnd(KzrCtx *ctx, uint64_t start, uint32_t opClass, const char *name) {
  if (ctx == nullptr) {
    return;
  }
  uint64_t end = VbrnGetTimeTick(ctx);
  if (end == 0 || opClass >= KZR_OP_CLASS_NUM || ctx->opTimeLimit[opClass] == 0) {
    return;
  }
  if (end < start) {
    KZR_LOG_ERR(ctx, "endTime earlier than the startTime, startTime=%llu endTime=%llu",
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    return;
  }
  uint64_t elapsed = end - start;
  if (elapsed > ctx->opTimeLimit[opClass]) {
    KZR_LOG(ctx, VBRN_LOG_WARN, "%s opIndex=%u take time=%llu timeLimit=%u",
            name != nullptr ? name : "", opClass, static_cast<unsigned long long>(elapsed),
            ctx->opTimeLimit[opClass]);
  }
}

uint32_t VbrnCheckPerConf(const VbrnPerfConfig *conf) {
  return conf != nullptr && conf->syncLimit <= KZR_OP_LIMIT_MAX &&
                 conf->ksfWriteLimit <= KZR_OP_LIMIT_MAX && conf->class2Limit <= KZR_OP_LIMIT_MAX &&
                 conf->taLimit <= KZR_OP_LIMIT_MAX
             ? 1
             : 0;
}

uint64_t VbrnSetPerConf(const VbrnPerfConfig *conf) {
  if (VbrnCheckPerConf(conf) != 1) {
    return KZR_ERR_PARAM;
  }
  KzrCtx *ctx = GetKzrCtx();
  ctx->opTimeLimit[KZR_OP_SYNC_IO] = conf->syncLimit;
  ctx->opTimeLimit[KZR_OP_KSF_WRITE] = conf->ksfWriteLimit;
  ctx->opTimeLimit[KZR_OP_UNUSED] = conf->class2Limit;
  ctx->opTimeLimit[KZR_OP_TA_COMMAND] = conf->taLimit;
  return KZR_OK;
}

// ---- key-store versions ------------------------------------------------------------

uint32_t IsValidKsfVersion(uint16_t v) { return v >= 1 && v <= 3; }
uint32_t IsKsfV1(uint16_t v) { return v == 1; }
uint32_t IsKsfV2(uint16_t v) { return v == 2; }
uint32_t IsKsfV3(uint16_t v) { return v == 3; }
uint32_t IsKsfV1AndNotV2(uint16_t v) { return v == 1; }
uint32_t IsKsfV1OrV2(uint16_t v) { return v == 1 || v == 2; }
uint32_t IsKsfV1OrV2orV3(uint16_t v) { return v >= 1 && v <= 3; }
uint32_t IsKsfV2OrV3(uint16_t v) { return v == 2 || v == 3; }
uint32_t IsSupportSyncMk(uint16_t v) { return v != 1; }
uint32_t CalcByNetWorkOrder(uint16_t v) { return v != 1; }

// ---- record byte order ---------------------------------------------------------------

void CvtByteOrderForMkInfo(void *rec, uint32_t) {
  if (rec == nullptr) return;
  SwapU32At(rec, 0);
  SwapU32At(rec, 4);
  SwapU16At(rec, 8);
  SwapDateTimeAt(rec, 12);
  SwapDateTimeAt(rec, 20);
}

void CvtByteOrderForKsfMk(void *rec, uint32_t direction, uint16_t version) {
  if (rec == nullptr) return;
  SwapU32At(rec, 92);
  if (IsKsfV2OrV3(version)) {
    SwapU32At(rec, 28);
  }
  if (version != 1) {
    SwapU32At(rec, 88);
  }
  CvtByteOrderForMkInfo(rec, direction);
}

void CvtByteOrderForSyncMk(void *rec, uint32_t direction) {
  if (rec == nullptr) return;
  CvtByteOrderForMkInfo(rec, direction);
  SwapU32At(rec, 28);
}

void CvtByteOrderForOrselMkInfo(void *rec, uint32_t) {
  if (rec == nullptr) return;
  SwapU32At(rec, 0);
  SwapU32At(rec, 4);
  SwapU16At(rec, 10);
  SwapU16At(rec, 8);
  SwapDateTimeAt(rec, 14);
  SwapDateTimeAt(rec, 22);
}

void CvtByteOrderForSyncEncMk(void *rec, uint32_t direction) {
  if (rec == nullptr) return;
  SwapU32At(rec, 32);
  CvtByteOrderForOrselMkInfo(At(rec, 36), direction);
  SwapU32At(rec, 67);
  SwapU32At(rec, 71);
}

void VbrnCvtByteOrderForSyncMkHeader(void *rec, uint32_t) {
  if (rec == nullptr) return;
  SwapU16At(rec, 0);
  SwapU16At(rec, 2);
  SwapU32At(rec, 4);
  SwapU32At(rec, 8);
}

void VbrnCvtByteOrderForSyncDhPub(void *rec, uint32_t) {
  if (rec == nullptr) return;
  SwapU32At(rec, 164);
}

void VbrnCvtByteOrderForDhSupport(void *rec, uint32_t) {
  if (rec == nullptr) return;
  SwapU32At(rec, 0);
}

void CvtByteOrderForMkfHdr(void *rec, uint32_t) {
  if (rec == nullptr) return;
  SwapU16At(rec, 0);
  SwapU16At(rec, 2);
  for (size_t off : {4, 8, 60, 64, 84, 88}) {
    SwapU32At(rec, off);
  }
}

void CvtByteOrderForMkParamHeader(void *rec, uint32_t) {
  if (rec == nullptr) return;
  for (size_t off : {0, 4, 8, 44, 48}) {
    SwapU32At(rec, off);
  }
}

void CvtByteOrderForMkfMk(void *rec, uint32_t direction) {
  if (rec == nullptr) return;
  CvtByteOrderForMkInfo(rec, direction);
  SwapU32At(rec, 44);
}

// ---- lifetimes and 3-byte numbers ------------------------------------------------------

uint64_t SetLifeTime(KzrCtx *ctx, uint32_t days, VbrnDateTime *create, VbrnDateTime *expire) {
  if (days < 1) {
    KZR_LOG_ERR(ctx, "lifeDays(%u) too big.", days);
    return KZR_ERR_PARAM;
  }
  if (create == nullptr || expire == nullptr) {
    return KZR_ERR_PARAM;
  }
  if (VbrnGetUtcDateTime(ctx, create) != 1) {
    return KZR_ERR_UTC_TIME;
  }
  return VbrnDateTimeAddDay(create, days, expire) == 1 ? KZR_OK : 1;
}

uint64_t TransStrToUint(KzrCtx *ctx, const uint8_t *field, uint32_t len, uint32_t *out) {
  if (field == nullptr || out == nullptr || len == 0) {
    return KZR_ERR_PARAM;
  }
  if (len > sizeof(uint32_t)) {
    KZR_LOG_ERR(ctx, "copy memory fail.");
    return KZR_ERR_MEMCPY;
  }
  uint32_t v = 0;
  for (uint32_t i = 0; i < len; i++) {
    v = (v << 8) | field[i];
  }
  *out = v;
  return KZR_OK;
}

uint64_t TransUintToStr(KzrCtx *ctx, uint32_t value, uint8_t *field, uint32_t len) {
  if (field == nullptr || len == 0) {
    return KZR_ERR_PARAM;
  }
  if (len > sizeof(uint32_t)) {
    KZR_LOG_ERR(ctx, "copy memory fail.");
    return KZR_ERR_MEMCPY;
  }
  // A value that does not fit would be written as a different number.
  if (len < sizeof(uint32_t) && (value >> (8 * len)) != 0) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  memset(field, 0, len);
  for (uint32_t i = 0; i < len; i++) {
    field[len - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return KZR_OK;
}

}  // extern "C"
