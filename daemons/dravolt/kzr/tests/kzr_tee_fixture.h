// Fixture of the enclave tests: a private TORVEL_ROOT holding the
// key-management TA file, the default context in enclave mode with a session
// to the TA stand-in, and a runner for the Python references.
#ifndef KZR_TEE_FIXTURE_H
#define KZR_TEE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cac_env.h"
#include "kzr_rk.h"
#include "kzr_tee.h"
#include "kzr_test_support.h"

namespace kzrtest {

using Bytes = std::vector<uint8_t>;

extern const char kKmTaPath[];  // "/var/7cb42146-18f2-40b4-a125-a83307a61c89.sec"
KzrCaTeeParam KmTaParam();

// A fresh directory as TORVEL_ROOT, with the TA file in place.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Runs /usr/bin/python3 on script with args; returns stdout without the
// trailing newline, or "ERROR" when the script fails.
std::string RunPython(const std::string &script, const std::vector<std::string> &args);

// True when a captured line of the component contains needle.
bool Logged(const std::string &needle);

// Sets the algorithm configuration the proxy uses (9, 0xC04, 0x804, 0x404).
void SetProxyAlgConfig(KzrCtx *ctx);
// A default-configuration primitive record (version 0, 32 bytes of material).
SrkPrimitive DefaultPrimitive();

class TeeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens the session in enclave mode; asserts success.
  void OpenTee();
  // Root key in the TA into prim_.
  void CreateRk();
  // A master key blob of keyLen bytes and its hash.
  void CreateMk(uint32_t keyLen, Bytes *blob, Bytes *hash);
  // The plain key of a blob (command 3, mode 4).
  Bytes ExportPlain(const Bytes &blob);
  // A batch key agreed by the application as master (its share-key blob in
  // share_, under the primitive of ctx->ksfImage) with an agent in
  // software: rec over the blob (AES-256-GCM, PBKDF2-SHA256 of one
  // iteration, the 16 IV bytes counting up from ivFirst) and, in batchKey
  // when given, the key as the software agent derives it. Leaves the
  // context in enclave mode.
  void AgreeBatchKey(uint8_t ivFirst, KzrCaEnvSkRec *rec, Bytes *batchKey);

  KzrCtx *ctx = nullptr;
  TempRoot *root = nullptr;
  SrkPrimitive prim_{};
  uint8_t share_[200] = {};
  uint32_t shareLen_ = 0;
};

}  // namespace kzrtest

#endif  // KZR_TEE_FIXTURE_H
