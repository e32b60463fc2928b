// Fixture of the data-protection tests: a started key-management component
// in software mode (key-store files, a registered key of domain 1) or in
// enclave mode over the trusted-application stand-in (a wrapped group key
// registered in domain 10), the store's configuration, and the independent
// codec sdp_codec.py run over batches of commands.
#ifndef SDP_FIXTURE_H
#define SDP_FIXTURE_H

#include <string>
#include <vector>

#include "kzr_ksf_fixture.h"
#include "sdp_internal.h"

namespace sdptest {

using kzrtest::Bytes;

enum class Mode { kSoftware, kEnclave };

struct StoreCfg {
  uint32_t kdf;
  uint32_t iter;
  uint32_t saltLen;
};

std::string Hex(const Bytes &b);
Bytes Unhex(const std::string &s);
Bytes RandomBytes(size_t n, uint32_t seed);
uint32_t Be32(const Bytes &b, size_t off);
// A real pointer for the bytes, also when there are none.
const uint8_t *P(const Bytes &b);

class SdpTest : public kzrtest::TeeTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the component in the mode with one active key of kDomain.
  void Start(Mode mode);
  // The store's configuration for new products: the component is started
  // again with it.
  void Configure(const StoreCfg &cfg);
  // Starts the component over the store files with the configuration.
  void Init();
  // Runs the codec over the commands; one result a line.
  std::vector<std::string> Codec(const std::vector<std::string> &cmds);
  std::string Codec1(const std::string &cmd) { return Codec({cmd})[0]; }
  // Writes the key list for the codec.
  void WriteKeys();

  Mode mode_ = Mode::kSoftware;
  uint32_t domain_ = 1;
  uint32_t keyId_ = 100;
  Bytes key_;
  StoreCfg cfg_ = {CAC_ALG_PBKDF2_SHA256, 1, 0};
  std::string a_, b_, keysPath_;
  const char *files_[3] = {};
  bool started_ = false;
};

}  // namespace sdptest

#endif  // SDP_FIXTURE_H
