/*
 * Builds the surroundings the enclave tests run in and packs the multi-step key operations into
 * helpers. The temporary root is made before the component is set up and deleted after it is torn
 * down, so TORVEL_ROOT stays valid in between. OpenTee, CreateRk and CreateMk build on one another
 * in that order: the session lives in ctx, and the root key record in prim_, which the later
 * helpers read. AgreeBatchKey plays both sides of a key agreement by switching the enclave flag
 * between its steps.
 */
#include "kzr_tee_fixture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zephane/zephane.h"

namespace kzrtest {

// A const at namespace scope is local to its file by default; the extern declaration in the header
// gives this one external linkage. The leading slash lets it be appended straight to the root
// path.
const char kKmTaPath[] = "/var/7cb42146-18f2-40b4-a125-a83307a61c89.sec";

KzrCaTeeParam KmTaParam() {
  KzrCaTeeParam p;
  p.uuid = zph::kKmTaUuid;
  p.taPath = kKmTaPath;
  return p;
}

TempRoot::TempRoot() {
  // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
  char tmpl[] = "/tmp/kzr_tee_XXXXXX";
  char *d = mkdtemp(tmpl);
  path_ = d == nullptr ? std::string() : d;
  setenv("TORVEL_ROOT", path_.c_str(), 1);
  std::filesystem::create_directories(path_ + "/var");
  std::ofstream(path_ + kKmTaPath) << "key-management trusted application\n";
}

TempRoot::~TempRoot() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  unsetenv("TORVEL_ROOT");
}

std::string RunPython(const std::string &script, const std::vector<std::string> &args) {
  char path[] = "/tmp/kzr_py_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "ERROR";
  if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
    close(fd);
    unlink(path);
    return "ERROR";
  }
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + path;
  // The arguments are joined by spaces without quoting, so an empty one would vanish and shift
  // those after it.
  for (const std::string &a : args) cmd += " " + a;  // hex or decimal only
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  // The script file can go only after pclose, which waits for the interpreter to finish. A failed
  // popen gives -1 and so ends in "ERROR" like a script that exits with another status than 0.
  int rc = p == nullptr ? -1 : pclose(p);
  unlink(path);
  if (rc != 0) return "ERROR";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool Logged(const std::string &needle) {
  for (const std::string &t : LoggedTexts()) {
    if (t.find(needle) != std::string::npos) return true;
  }
  return false;
}

void SetProxyAlgConfig(KzrCtx *ctx) {
  ctx->algCfg = {CAC_ALG_AES256_GCM, CAC_ALG_PBKDF2_SHA256, CAC_ALG_HMAC_SHA256, CAC_ALG_SHA256,
                 1, 16};
}

SrkPrimitive DefaultPrimitive() {
  SrkPrimitive p;
  memset(&p, 0, sizeof(p));
  p.materialLen = 32;
  p.word932 = 256;
  return p;
}

void TeeTest::SetUp() {
  root = new TempRoot;
  SetUpKzr(true);
  ctx = GetKzrCtx();
  SetProxyAlgConfig(ctx);
  zph::ResetControls();
  VbrnAdvanceCallbacks adv = {KzrDefaultGenCipher, KzrDefaultParseCipher, KzrDefaultGetCipherConf,
                              KzrDefaultGetSrkCipherLen, nullptr};
  VbrnRegFuncAdvance(&adv);
  ASSERT_EQ(InitMaskCode(ctx), 0u);
}

void TeeTest::TearDown() {
  // Tests that never opened a session, or closed it themselves, have nothing to close; a second
  // KzrCaFinalTee reports 151.
  if (ctx->teeSession != nullptr) KzrCaFinalTee(ctx);
  zph::ResetControls();
  TearDownKzr();
  delete root;
}

void TeeTest::OpenTee() {
  PriKzrSysSetEnclave(ctx, 1);
  KzrCaTeeParam p = KmTaParam();
  ASSERT_EQ(CacEnvTeeInit(ctx, &p), 0u);
  ASSERT_EQ(ctx->teeOpen, 1u);
}

void TeeTest::CreateRk() {
  // Each call overwrites prim_ with a new root key. A test that still needs blobs made under the
  // old one copies prim_ first.
  prim_ = DefaultPrimitive();
  ASSERT_EQ(CacEnvCreateRk(ctx, reinterpret_cast<uint8_t *>(&prim_)), 0u);
}

void TeeTest::CreateMk(uint32_t keyLen, Bytes *blob, Bytes *hash) {
  // Both vectors start at the capacities offered and are cut to the lengths reported: a 32-byte
  // key leaves a blob of 36 + 32 = 68 bytes.
  blob->assign(164, 0);
  hash->assign(32, 0);
  CacRkParam rk;
  CacInitRkParam(&rk, reinterpret_cast<uint8_t *>(&prim_));
  CacMkParam mk = {};
  CacInitAllMkParam(&mk, CAC_ALG_AES256_GCM, blob->data(), 164, hash->data(), 32);
  ASSERT_EQ(CacEnvCreateMk(ctx, keyLen, &rk, &mk), 0u);
  blob->resize(mk.keyLen);
  hash->resize(mk.hashLen);
}

Bytes TeeTest::ExportPlain(const Bytes &blob) {
  Bytes plain(128, 0);
  uint32_t len = 128;
  EXPECT_EQ(KzrCaEnvUnprotectData(ctx, reinterpret_cast<uint8_t *>(&prim_), blob.data(),
                                  uint32_t(blob.size()), plain.data(), &len),
            0u);
  plain.resize(len);
  NoteSecret(plain.data(), plain.size());
  return plain;
}

void TeeTest::AgreeBatchKey(uint8_t ivFirst, KzrCaEnvSkRec *rec, Bytes *batchKey) {
  PriKzrSysSetEnclave(ctx, 1);
  uint8_t mpub[200];
  uint32_t mpubLen = sizeof(mpub);
  shareLen_ = sizeof(share_);
  ASSERT_EQ(CacEnvMasterDhGenKeypair(ctx, nullptr, 6147, nullptr, nullptr, mpub, &mpubLen), 0u);
  DhFuns dh = {};
  // The flag picks who does the work: 0 sends the agent's steps to software through dh, 1 returns
  // to the TA, where the master's key pair is waiting for apub.
  PriKzrSysSetEnclave(ctx, 0);
  ASSERT_EQ(CacEnvDhSymbolSupport(ctx, &dh), 0u);
  uint8_t apri[200], apub[200], secret[200];
  uint32_t apriLen = sizeof(apri), apubLen = sizeof(apub), secretLen = sizeof(secret);
  ASSERT_EQ(CacEnvAgentDhShareKeyDerive(ctx, &dh, 6147, apri, &apriLen, mpub, mpubLen, apub,
                                        &apubLen, secret, &secretLen),
            0u);
  NoteSecret(secret, secretLen);
  PriKzrSysSetEnclave(ctx, 1);
  ASSERT_EQ(CacEnvMasterDhShareKeyDerive(ctx, nullptr, 6147, nullptr, 0, apub, apubLen, share_,
                                         &shareLen_),
            0u);
  *rec = {};
  rec->alg = CAC_ALG_AES256_GCM;
  rec->word2 = CAC_ALG_PBKDF2_SHA256;
  rec->word3 = 1;
  rec->keyLen = 32;
  rec->ivLen = 16;
  for (int i = 0; i < 16; i++) rec->iv[i] = uint8_t(ivFirst + i);
  // The record only borrows share_, so the next agreement in the same test changes what an earlier
  // record points to.
  rec->blob = share_;
  rec->blobLen = shareLen_;
  if (batchKey == nullptr) return;
  batchKey->assign(32, 0);
  // The IV doubles as the PBKDF2 salt, with one iteration.
  CacSaltParam salt = {rec->iv, 16, 1};
  ASSERT_EQ(CacPbkdf2(ctx->cacLibCtx, CAC_ALG_PBKDF2_SHA256, secret, secretLen, &salt, 32,
                      batchKey->data()),
            0u);
}

}  // namespace kzrtest
