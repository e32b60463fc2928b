// The one channel through which every command reaches the key-management
// trusted application: TLV requests, the parameter layout of each command,
// the invoke step with its timing and fault code, and the result mapping.
#include <stdarg.h>
#include <string.h>

#include "kzr_ctx.h"
#include "kzr_default.h"
#include "kzr_tee.h"
#include "vbrn_util.h"

namespace {

using InvokeFn = TEEC_Result (*)(TEEC_Session *, uint32_t, TEEC_Operation *, uint32_t *);

constexpr uint32_t kIn = TEEC_MEMREF_TEMP_INPUT;
constexpr uint32_t kOut = TEEC_MEMREF_TEMP_OUTPUT;
constexpr uint32_t kInOut = TEEC_MEMREF_TEMP_INOUT;

// One memory reference of an operation: the caller's buffer, its type, and
// the capacity offered when it is an output.
struct Slot {
  VbrnBuff *buf;
  uint32_t type;
  uint32_t offered;
};

bool Given(const VbrnBuff *b) { return b != nullptr && b->data != nullptr; }

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool Refused(uint32_t id) {
  return id == 0 || id == 8 || id == 9 || (id >= 24 && id <= 50) || id > KZR_TA_CMD_MAX;
}

// The command's memory references in TEEC parameter order; false for an id
// without a layout.
bool Layout(uint32_t id, uint32_t subType, VbrnBuff *p0, VbrnBuff *p1, VbrnBuff *p2, VbrnBuff *p3,
            Slot *slots, uint32_t *count) {
  uint32_t n = 0;
  auto add = [&](VbrnBuff *b, uint32_t type, uint32_t offered) {
    slots[n++] = {b, type, offered};
  };
  auto cap = [](const VbrnBuff *b) { return b == nullptr ? 0u : b->len; };
  switch (id) {
    case 1: case 6: case 17:
      add(p0, kInOut, cap(p0));
      break;
    case 2: case 3: case 53:
      add(p0, kIn, 0);
      add(p2, kOut, cap(p2));
      if (Given(p3)) add(p3, kOut, cap(p3));
      break;
    case 4: case 10: case 15:
      add(p0, kIn, 0);
      add(p2, kOut, cap(p2));
      break;
    case 5: case 18: case 20: case 21: case 51: case 52: case 54: {
      add(p0, kIn, 0);
      add(p1, kIn, 0);
      if (Given(p2)) {
        uint32_t limit = id == 5 ? KZR_TA_HMAC_OUT_MAX : cap(p1) + KZR_TA_OUT_EXTRA;
        add(p2, kOut, Min(cap(p2), limit));
      }
      break;
    }
    case 7:
      break;
    case 11:
      add(p0, kIn, 0);
      add(p1, kIn, 0);
      add(p2, kOut, cap(p2));
      add(p3, kOut, cap(p3));
      break;
    case 12:
      add(p0, kIn, 0);
      add(p1, kIn, 0);
      add(p2, kOut, cap(p2));
      break;
    case 13: case 14:
      add(p0, kIn, 0);
      add(p1, kIn, 0);
      add(p2, kIn, 0);
      add(p3, kOut, cap(p3));
      break;
    case 16:
      add(p2, kOut, cap(p2));
      break;
    case 19: case 23:
      add(p0, kIn, 0);
      add(p2, kOut, cap(p2));
      add(p3, kOut, cap(p3));
      break;
    case 22:
      add(p0, kIn, 0);
      add(p1, kIn, 0);
      add(p2, kOut, cap(p2));
      add(p3, kInOut, cap(p3));
      break;
    case 55:
      add(p0, kIn, 0);
      add(nullptr, TEEC_NONE, 0);
      add(p2, kOut, cap(p2));
      if (subType == 5) add(p3, kIn, 0);
      if (subType == 4) add(p3, kOut, cap(p3));
      break;
    default:
      return false;
  }
  *count = n;
  return true;
}

uint64_t HandleCaInvokeCommand(KzrCtx *ctx, uint32_t id, TEEC_Operation *op) {
  InvokeFn invoke = reinterpret_cast<InvokeFn>(VbrnGetDlsym(nullptr, "TEEC_InvokeCommand"));
  if (invoke == nullptr) {
    KZR_LOG_ERR(ctx, "dlsym TEEC_InvokeCommand failed");
    return KZR_ERR_TEE_FUNC_MISSING;
  }
  if (ctx->teeSession == nullptr || ctx->teeOpen != 1) {
    KZR_LOG_ERR(ctx, "%s - %d, tee session is not open.", __func__, __LINE__);
    return KZR_ERR_PARAM;
  }
  uint64_t start = 0;
  uint32_t origin = 0;
  VbrnGetTimeTickStart(ctx, &start);
  TEEC_Result result = invoke(&ctx->teeSession->session, id, op, &origin);
  VbrnGetTimeTickEnd(ctx, start, KZR_OP_TA_COMMAND, "HandleCaInvokeCommand");
  KzrSetFaultCode(ctx, 1, result);
  if (result != TEEC_SUCCESS) {
    uint64_t code = KzrConvertGpToKzr(result);
    KZR_LOG_ERR(ctx, "Invoke failed, codes=0x%x, origin=0x%x", result, origin);
    KZR_LOG_ERR(ctx, "Invoke %u failed, ret=%lu", id, (unsigned long)code);
    return code;
  }
  return KZR_OK;
}

}  // namespace

extern "C" {

uint32_t KzrConvertGpToKzr(uint32_t r) {
  switch (r) {
    case TEEC_ERROR_GENERIC: return KZR_ERR_TA_GENERIC;
    case TEEC_ERROR_ACCESS_DENIED: return KZR_ERR_TA_ACCESS_DENIED;
    case TEEC_ERROR_ACCESS_CONFLICT: return KZR_ERR_TA_CONFLICT;
    case TEEC_ERROR_BAD_FORMAT: return KZR_ERR_TA_BAD_FORMAT;
    case TEEC_ERROR_BAD_PARAMETERS: return KZR_ERR_TA_BAD_PARAMS;
    case TEEC_ERROR_ITEM_NOT_FOUND: return KZR_ERR_TA_NOT_FOUND;
    case TEEC_ERROR_NOT_SUPPORTED: return KZR_ERR_NOT_SUPPORTED_MODE;
    case TEEC_ERROR_SHORT_BUFFER: return KZR_ERR_TA_SHORT_BUFFER;
    case 13: return KZR_ERR_TA_RESULT13;
    default: return r;
  }
}

void KzrSetFaultCode(KzrCtx *ctx, uint32_t kind, uint32_t code) {
  if (ctx == nullptr || kind != 1) {
    return;
  }
  ctx->faultCode = (code == 3 || code == 0xFFFFABABu) ? KZR_ERR_TA_UNREACHABLE : 0;
}

uint32_t KzrReadFaultCode(KzrCtx *ctx) { return ctx == nullptr ? 0 : ctx->faultCode; }

uint64_t KzrConvertParamsToTlv(KzrCtx *ctx, const uint8_t *tags, uint32_t count,
                               const VbrnBuff *const *items, uint8_t **out, uint32_t *outLen) {
  if (tags == nullptr || items == nullptr || out == nullptr || outLen == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    const VbrnBuff *it = items[i];
    total += 5u + (it == nullptr || it->data == nullptr ? 0u : it->len);
  }
  uint64_t ret = KZR_OK;
  uint8_t *msg = nullptr;
  uint32_t pos = 0;
  if (total > UINT32_MAX) {
    ret = KZR_ERR_PARAM;
  } else if ((msg = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, static_cast<uint32_t>(total)))) ==
             nullptr) {
    KZR_LOG_ERR(ctx, "buff malloc failed");
    ret = KZR_ERR_MALLOC;
  }
  for (uint32_t i = 0; ret == KZR_OK && i < count; i++) {
    const VbrnBuff *it = items[i];
    if (total - pos < 5) {
      KZR_LOG_ERR(ctx, "FillSdpTlv check param failed");
      ret = KZR_ERR_PARAM;
      break;
    }
    uint32_t len = 0;
    if (it != nullptr && ((it->data == nullptr) != (it->len == 0))) {
      KZR_LOG_ERR(ctx, "tlv element param check failed %u", i);
      ret = KZR_ERR_PARAM;
      break;
    }
    if (it != nullptr && it->data != nullptr) len = it->len;
    msg[pos] = tags[i];
    memcpy(msg + pos + 1, &len, 4);
    pos += 5;
    if (len != 0) {
      memcpy(msg + pos, it->data, len);
      pos += len;
    }
  }
  if (ret == KZR_OK && pos != total) {
    ret = KZR_ERR_TLV_LEN;
    KZR_LOG_ERR(ctx, "%s - %d, tlv len not match, ret:%lu.", __func__, __LINE__,
                (unsigned long)ret);
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "%s - %d, FillTlv failed, ret:%lu.", __func__, __LINE__, (unsigned long)ret);
    // A request can carry plain keys: it is cleared before release.
    KZR_MEM_CLEAR_FREE(ctx, msg, static_cast<uint32_t>(total));
    return ret;
  }
  *out = msg;
  *outLen = pos;
  return KZR_OK;
}

void KzrSetBuffArray(const VbrnBuff **array, uint32_t count, ...) {
  va_list ap;
  va_start(ap, count);
  for (uint32_t i = 0; i < count; i++) {
    array[i] = va_arg(ap, const VbrnBuff *);
  }
  va_end(ap);
}

uint64_t KzrInvokeCommandTa(KzrCtx *ctx, uint32_t id, uint32_t subType, VbrnBuff *p0, VbrnBuff *p1,
                            VbrnBuff *p2, VbrnBuff *p3) {
  Slot slots[4] = {};
  uint32_t count = 0;
  if (Refused(id) || !Layout(id, subType, p0, p1, p2, p3, slots, &count)) {
    return KZR_ERR_TEE_FUNC_MISSING;
  }
  if (id == 5 || id == 18 || id == 20 || id == 21 || id == 51 || id == 52 || id == 54) {
    uint32_t limit = id == 52 ? KZR_TA_INPUT_MAX_52 : KZR_TA_INPUT_MAX;
    if (p1 != nullptr && p1->len > limit) {
      KZR_LOG_ERR(ctx, "CommonInvokeCommand inBuff is too big:%u", p1->len);
      return KZR_ERR_TA_INPUT_BIG;
    }
  }
  TEEC_Operation op;
  memset(&op, 0, sizeof(op));
  op.started = 1;
  uint32_t types[4] = {TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_NONE};
  for (uint32_t i = 0; i < count; i++) {
    types[i] = slots[i].type;
    if (slots[i].type == TEEC_NONE) continue;
    VbrnBuff *b = slots[i].buf;
    op.params[i].tmpref.buffer = b == nullptr ? nullptr : b->data;
    op.params[i].tmpref.size = b == nullptr ? 0 : (slots[i].type == kIn ? b->len : slots[i].offered);
  }
  op.paramTypes = TEEC_PARAM_TYPES(types[0], types[1], types[2], types[3]);
  uint64_t ret = HandleCaInvokeCommand(ctx, id, &op);
  if (ret != KZR_OK) {
    return ret;
  }
  // A reply may not claim more than the buffer it was given.
  for (uint32_t i = 0; i < count; i++) {
    if ((slots[i].type == kOut || slots[i].type == kInOut) && slots[i].buf != nullptr &&
        op.params[i].tmpref.size > slots[i].offered) {
      KZR_LOG_ERR(ctx, "Invoke %u reply size %zu over %u offered", id, op.params[i].tmpref.size,
                  slots[i].offered);
      return KZR_ERR_TLV_LEN;
    }
  }
  for (uint32_t i = 0; i < count; i++) {
    if ((slots[i].type == kOut || slots[i].type == kInOut) && slots[i].buf != nullptr) {
      slots[i].buf->len = static_cast<uint32_t>(op.params[i].tmpref.size);
    }
  }
  return KZR_OK;
}

}  // extern "C"
