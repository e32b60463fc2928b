// A hardware key manager in software, behind the component's twelve
// hardware callbacks. Root keys are random, sealed into their persistent data
// (AES-256-GCM) under the manager's own secret, which it keeps under
// TORVEL_ROOT. Data is encrypted under a loaded root key with AES-256-GCM
// when the configured overhead leaves room for IV and tag (28 bytes or
// more, the rest zero filled) and with AES-256-CTR plus a truncated HMAC tag
// otherwise, so cipher length = plain length + overhead for every overhead.
#ifndef HWKEYMGR_HWKEYMGR_H
#define HWKEYMGR_HWKEYMGR_H

#include <stdint.h>

#include <string>

#include "kzr_ctx.h"

namespace hwk {

enum class Call {
  kGetEncExtra, kGetDecExtra, kGetPersistentLen, kInit, kNewRootKey, kLoadRootKey,
  kGetCipherLen, kEncrypt, kDecrypt, kUnload, kRemove, kUninit, kCount
};

// The twelve callbacks in slot order (29 to 40).
VbrnHardwareCallbacks Callbacks();

constexpr uint32_t kPersistentLen = 64;
constexpr uint32_t kDefaultOverhead = 28;
void SetOverhead(uint32_t overhead);
uint32_t Overhead();

// Every later call of c returns result (without doing anything); 0 clears.
void FailCall(Call c, int result);
struct Counts {
  uint32_t news, loads, unloads, removes, live, encrypts, decrypts;
};
Counts GetCounts();
// Clears failures, counts and the overhead; the secret file stays.
void Reset();
// $TORVEL_ROOT/var/hwkeymgr/manager.secret
std::string SecretPath();
// A new manager secret: persistent data sealed before cannot be loaded.
bool SwapSecret();

// For tests that check stores independently: the 32-byte root key sealed in
// persistent data under the manager's secret (the manager must be
// initialised). With it, data under the key opens as described in the
// README, the storage root key of a key store included. false when the
// data does not unseal.
bool TestRootKeyOf(const uint8_t *persistent, uint32_t len, uint8_t out[32]);

}  // namespace hwk

#endif  // HWKEYMGR_HWKEYMGR_H
