// Hosting of trusted applications in libzephane, and the controls tests use
// to steer it: forced results and output lengths per command, a log of every
// call, fixed answer bytes, and the key-management TA's device secret.
#ifndef ZEPHANE_ZEPHANE_H
#define ZEPHANE_ZEPHANE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tee_client_api.h"

namespace zph {

// A trusted application: opened per session, commands run on its state.
struct TaOps {
  TEEC_UUID uuid;
  const char *name;
  TEEC_Result (*open)(void **state);
  // params[i].tmpref.size of an output holds the capacity on entry; the TA
  // sets it to the produced (or, with TEEC_ERROR_SHORT_BUFFER, the needed) size.
  TEEC_Result (*invoke)(void *state, uint32_t cmd, uint32_t paramTypes, TEEC_Parameter *params);
  void (*close)(void *state);
};

// Adds or replaces the TA of ops.uuid.
void RegisterTa(const TaOps &ops);
// A TA whose opening needs the operation's parameters (as the open session
// call passes them) registers this in addition: it is called instead of
// TaOps::open. params is null when the caller passed no operation.
typedef TEEC_Result (*TaOpenWithParams)(void **state, uint32_t paramTypes, TEEC_Parameter *params);
void RegisterTaOpenWithParams(const TEEC_UUID &uuid, TaOpenWithParams open);
bool SameUuid(const TEEC_UUID &a, const TEEC_UUID &b);

// One TLV element of a first input parameter, as the call log shows it.
struct TlvItem {
  uint8_t tag;
  uint32_t len;
};

struct CallRecord {
  uint32_t cmd = 0;           // command id; kOpenCmd for a session opening
  uint32_t started = 0;
  uint32_t paramTypes = 0;
  size_t sizes[4] = {};       // memory-reference sizes as offered
  std::vector<TlvItem> tags;  // parsed from parameter 0 when it is an input
  TEEC_Result result = 0;
};
constexpr uint32_t kOpenCmd = 0xFFFFFFFFu;

std::vector<CallRecord> CallLog();
void ClearCallLog();

// Every open or invoke of cmd (kOpenCmd for the opening) returns result
// without reaching the TA; 0 clears.
void ForceResult(uint32_t cmd, TEEC_Result result);
// After the TA ran, output parameter `param` of cmd reports `len`.
void ForceOutputLen(uint32_t cmd, int param, size_t len);
// cmd does not reach the TA: its outputs, in parameter order, are filled
// from bytes (each up to its capacity, sizes reported as filled), and result
// is returned.
void SetAnswer(uint32_t cmd, const std::vector<uint8_t> &bytes, TEEC_Result result);
// As ForceResult and SetAnswer, for the command of one TA only (the
// commands of other TAs with the same id run as usual). An answer with
// result 0 and no bytes, or a forced result of 0, clears.
void ForceTaResult(const TEEC_UUID &uuid, uint32_t cmd, TEEC_Result result);
void SetTaAnswer(const TEEC_UUID &uuid, uint32_t cmd, const std::vector<uint8_t> &bytes, TEEC_Result result);
// Clears every forced result, length and answer, and the call log.
void ResetControls();

// ---- the key-management trusted application --------------------------------

extern const TEEC_UUID kKmTaUuid;  // 7cb42146-18f2-40b4-a125-a83307a61c89
// Where the device secret lives: $TORVEL_ROOT/var/zephane/km_device.secret.
std::string KmSecretPath();
// Replaces the device secret with a fresh one, as if the store had moved to
// another device. Sessions opened later use it.
bool KmSwapDeviceSecret();
// Wraps a group master key (1..112 bytes) for this device as a peer that
// registers it does: a wrapped key of wrappedLen bytes (20 + keyLen..232)
// and its protection record of protectLen bytes (36..136), the rest of both
// zero filled. The TA opens them at registration (command 3, mode 5).
bool KmWrapGroupKey(const uint8_t *key, size_t keyLen, size_t wrappedLen, size_t protectLen,
                    std::vector<uint8_t> *wrapped, std::vector<uint8_t> *protect);

// The wrap of a master key (1..112 bytes) as the registering peer hands it
// to KzrRegisterCipherMk: the wrapped key without fill (20 + keyLen bytes)
// and its 36-byte protection record, made as KmWrapGroupKey makes them.
bool WrapMkForRegistration(const uint8_t *key, size_t keyLen, std::vector<uint8_t> *wrapped,
                           std::vector<uint8_t> *protect);

}  // namespace zph

#endif  // ZEPHANE_ZEPHANE_H
