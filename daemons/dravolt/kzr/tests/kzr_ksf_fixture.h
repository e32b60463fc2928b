// Fixture of the key-store tests: a configured context with a mask, stores
// filled with keys, a deterministic random source, and the key list of an
// image with the plain keys for comparison.
#ifndef KZR_KSF_FIXTURE_H
#define KZR_KSF_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzr_ksf.h"
#include "kzr_tee_fixture.h"

namespace kzrtest {

// One key as a line "domain keyId type status hash plainkey" (hex).
std::vector<std::string> KeyList(KzrCtx *ctx, const KzrKsfMem *image);

// Random bytes from a counter: the same sequence after every reset.
void SeededRandomReset(uint32_t seed);
int SeededRandom(uint8_t *buf, uint32_t len);

// Runs tests/ksf_reader.py (KZR_KSF_READER) with args: its output, or
// "ERROR" when it fails.
std::string RunKsfReader(const std::vector<std::string> &args);

std::vector<uint8_t> ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes);

// The information of an asymmetric key (type 4 by default, status 1,
// created 2024-05-06, expiring 2034-05-06).
KzrOrselMkInfo AsymKeyInfo(uint32_t domainId, uint32_t keyId, uint16_t keyType = 4);

class KsfTest : public TeeTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Configuration with the given symmetric and digest algorithms.
  void Configure(uint32_t symAlg, uint32_t hashAlg);
  // Turns on the hardware root key (stand-in) with the given overhead.
  void EnableHardware(uint32_t overhead, bool softLevel);
  // Enclave mode with a session to the TA stand-in and the root-key array.
  void EnableEnclave();
  // A new image of the version with n registered keys of domain 0 and 1.
  KzrKsfMem *NewStore(uint16_t version, uint32_t n);
  // Adds a plain asymmetric key pair (type 4) of the domain to image's set.
  uint64_t AddAsymKey(KzrKsfMem *image, uint32_t domainId, uint32_t keyId);
  // Writes image to path; returns the code.
  uint64_t Write(const KzrKsfMem *image, const std::string &path);
  // Reads path into a new image (freed by the fixture); returns the code.
  uint64_t Read(const std::string &path, KzrKsfMem **out, uint32_t *firstAlg = nullptr);
  std::string Path(const std::string &name) const { return root->path() + "/" + name; }

  std::vector<KzrKsfMem *> images_;
  bool hw_ = false;
};

// A component started as master over a master and a backup file in the
// test's root (root-key derivations of 1000 iterations).
class StartedTest : public TeeTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs between the context's set-up and the start.
  virtual void BeforeStart() {}
  // Starts over a_ and b_ and clears the recorded notifications.
  virtual uint64_t Start();

  std::string a_, b_;
};

}  // namespace kzrtest

#endif  // KZR_KSF_FIXTURE_H
