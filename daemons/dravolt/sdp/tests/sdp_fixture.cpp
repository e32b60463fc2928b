/*
 * Runs a key-management component around one test and supplies byte helpers for checking its
 * products. SetUp fixes the paths under the test root; Start then calls Init, registers and
 * activates one key, and writes the key list that Codec hands to an external Python process.
 * Configure may follow at any time: on a started component it finalizes, runs Init again over the
 * same files and rewrites the list. The started_ flag ties these together, since Start stops
 * without it and TearDown finalizes only with it.
 */
#include "sdp_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

#include "kzr_api.h"
#include "kzr_sys.h"
#include "zephane/zephane.h"

namespace sdptest {

// Empty input becomes "-", so it still fills a place in a space-separated codec command; Unhex
// turns "-" back into no bytes.
std::string Hex(const Bytes &b) { return b.empty() ? "-" : kzrtest::ToHex(b.data(), b.size()); }

Bytes Unhex(const std::string &s) { return s == "-" ? Bytes() : kzrtest::FromHex(s.c_str()); }

Bytes RandomBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  b.reserve(n + 1);  // data() is a real pointer also for no bytes
  // The added constant keeps seed 0 from giving state 0, which the shifts below could never leave.
  // The same seed repeats the same bytes.
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<uint8_t>(x >> 7);
  }
  return b;
}

const uint8_t *P(const Bytes &b) {
  static const uint8_t kNone[1] = {0};
  return b.empty() ? kNone : b.data();
}

// The caller guarantees that off + 3 lies inside b. Bytes 00 00 02 01 give 513.
uint32_t Be32(const Bytes &b, size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         b[off + 3];
}

void SdpTest::SetUp() {
  TeeTest::SetUp();
  ctx->defaultRkCfg.rmkIter = 1000;
  a_ = root->path() + "/ks";
  b_ = root->path() + "/ks.bak";
  keysPath_ = root->path() + "/keys.json";
  // These pointers refer into a_ and b_, so neither string may change afterwards. The third entry
  // stays null.
  files_[0] = a_.c_str();
  files_[1] = b_.c_str();
  CacCryptoUnInit(ctx);
}

void SdpTest::TearDown() {
  // A failed test shows what the component logged last.
  if (HasFailure()) {
    std::vector<std::string> lines = kzrtest::LoggedTexts();
    size_t from = lines.size() > 30 ? lines.size() - 30 : 0;
    for (size_t i = from; i < lines.size(); i++) fprintf(stderr, "log: %s\n", lines[i].c_str());
  }
  if (started_) FinalizeKzr(ctx, 1, 1, 0);
  TeeTest::TearDown();
}

void SdpTest::Init() {
  // The store's configuration goes through the initialisation record, as a
  // caller's does: symmetric, KDF, HMAC and digest ids (0: the defaults),
  // work-key iterations, salt length, 16 bytes not read.
  uint32_t alg[10] = {0, cfg_.kdf, 0, 0, cfg_.iter, cfg_.saltLen};
  KzrInitParam p;
  memset(&p, 0, sizeof(p));
  p.role = 1;
  p.ksfNames = files_;
  p.algConfig = reinterpret_cast<const uint8_t *>(alg);
  if (mode_ == Mode::kEnclave) {
    p.teeFlag = 1;
    p.blockLen = 24;
    p.teeParam = kzrtest::KmTaParam();
  }
  // A failed assertion leaves only this method, so the caller has to look at started_ to learn of
  // it.
  ASSERT_EQ(VbrnInitializeKzr(&p), 0u);
  started_ = true;
}

void SdpTest::Start(Mode mode) {
  mode_ = mode;
  Init();
  if (!started_) return;
  key_ = RandomBytes(32, 77);
  kzrtest::NoteSecret(key_.data(), key_.size());
  if (mode == Mode::kSoftware) {
    domain_ = 1;
    ASSERT_EQ(KzrRegisterMkEx(domain_, keyId_, key_.data(), uint32_t(key_.size())), 0u);
  } else {
    domain_ = 10;
    KzrDomainCfg d = {};
    d.domainId = domain_;
    d.domainKeyFrom = 1;
    ASSERT_EQ(KzrAddDomainEx(&d), 0u);
    KzrKeyTypeCfg kt = {3, 32, 365, {}};
    ASSERT_EQ(KzrAddDomainKeyTypeEx(domain_, &kt), 0u);
    Bytes wrapped, protect;
    // In this mode the component is given the key wrapped; key_ keeps the plain bytes for the
    // codec's list.
    ASSERT_TRUE(zph::KmWrapGroupKey(key_.data(), key_.size(), 200, 100, &wrapped, &protect));
    VbrnBuff k = {wrapped.data(), uint32_t(wrapped.size())};
    VbrnBuff pr = {protect.data(), uint32_t(protect.size())};
    ASSERT_EQ(KzrRegisterCipherMk(domain_, keyId_, &k, &pr), 0u);
  }
  ASSERT_EQ(KzrActivateMk(domain_, keyId_), 0u);
  WriteKeys();
}

void SdpTest::Configure(const StoreCfg &cfg) {
  cfg_ = cfg;
  if (started_) {
    // A new configuration is a new initialisation over the same store.
    ASSERT_EQ(FinalizeKzr(ctx, 1, 1, 0), 0u);
    // Cleared before Init, so that a failed restart does not make TearDown finalize a second time.
    started_ = false;
    Init();
  }
  WriteKeys();
}

void SdpTest::WriteKeys() {
  std::ofstream f(keysPath_);
  f << "{\"kdf\": " << cfg_.kdf << ", \"iter\": " << cfg_.iter << ", \"salt\": " << cfg_.saltLen
    << ", \"keys\": [{\"domain\": " << domain_ << ", \"id\": " << keyId_ << ", \"key\": \""
    << Hex(key_) << "\", \"active\": true}]}\n";
}

std::vector<std::string> SdpTest::Codec(const std::vector<std::string> &cmds) {
  // The inner block closes the batch file, which flushes it before the codec opens it.
  const std::string batch = root->path() + "/codec_batch.txt";
  {
    std::ofstream f(batch);
    for (const std::string &c : cmds) f << c << "\n";
  }
  std::string cmd = std::string("/usr/bin/python3 ") + SDP_CODEC + " " + keysPath_ + " batch " +
                    batch;
  FILE *p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  std::string line;
  int c;
  while (p != nullptr && (c = fgetc(p)) != EOF) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  int rc = p == nullptr ? -1 : pclose(p);
  EXPECT_EQ(rc, 0) << "codec failed";
  EXPECT_EQ(out.size(), cmds.size());
  // Padding keeps one result for each command even after a failure, so Codec1 can index element 0.
  out.resize(cmds.size(), "ERROR codec");
  return out;
}

}  // namespace sdptest
