// Registration of a wrapped group master key (KzrRegisterCipherMk) in
// enclave mode through the trusted-application stand-in: the key is
// registered as kind 5, activated, kept across a restart, and its work key
// (command 4) equals PBKDF2 of the plain group key computed in Python; the
// length limits and the refusals give their codes.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kzr_api.h"
#include "kzr_ksf_fixture.h"
#include "kzr_sys.h"
#include "zephane/zephane.h"

namespace kzrtest {
namespace {

constexpr uint32_t kDomain = 10;
constexpr uint32_t kKeyId = 10;
constexpr uint32_t kWkIter = 1000;
const uint8_t kSalt[16] = {0x53, 0x61, 0x6c, 0x74, 0x20, 0x6f, 0x66, 0x20,
                           0x74, 0x68, 0x65, 0x20, 0x74, 0x65, 0x73, 0x74};

const char kPbkdf2Py[] = R"(import hashlib, sys
pw, salt = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
print(hashlib.pbkdf2_hmac("sha256", pw, salt, int(sys.argv[3]), int(sys.argv[4])).hex())
)";

class CipherMkTest : public TeeTest {
 protected:
  void SetUp() override {
    TeeTest::SetUp();
    ctx->defaultRkCfg.rmkIter = 1000;
    a_ = root->path() + "/ks";
    b_ = root->path() + "/ks.bak";
    files_[0] = a_.c_str();
    files_[1] = b_.c_str();
    CacCryptoUnInit(ctx);
  }
  void TearDown() override {
    FinalizeKzr(ctx, 1, 1, 0);
    TeeTest::TearDown();
  }
  KzrInitParam Record(bool enclave, bool files) const {
    KzrInitParam p;
    memset(&p, 0, sizeof(p));
    p.role = 1;
    p.ksfNames = files_;
    p.ksfMode = files ? 0 : 1;
    if (enclave) {
      p.teeFlag = 1;
      p.blockLen = 24;
      p.teeParam = KmTaParam();
    }
    return p;
  }
  // Starts and adds the group's domain, which takes registered keys.
  void Start(bool enclave, bool files = true) {
    KzrInitParam p = Record(enclave, files);
    ASSERT_EQ(VbrnInitializeKzr(&p), 0u);
    KzrDomainCfg d = {};
    d.domainId = kDomain;
    d.domainKeyFrom = 1;
    ASSERT_EQ(KzrAddDomainEx(&d), 0u);
    KzrKeyTypeCfg kt = {3, 32, 365, {}};
    ASSERT_EQ(KzrAddDomainKeyTypeEx(kDomain, &kt), 0u);
  }
  // A group key of keyLen bytes wrapped for this device.
  void Wrap(uint32_t keyLen, size_t wrappedLen, size_t protectLen) {
    plain_.assign(keyLen, 0);
    for (uint32_t i = 0; i < keyLen; i++) plain_[i] = static_cast<uint8_t>(0xA5 ^ (i * 29 + 7));
    NoteSecret(plain_.data(), plain_.size());
    ASSERT_TRUE(zph::KmWrapGroupKey(plain_.data(), plain_.size(), wrappedLen, protectLen,
                                    &wrapped_, &protect_));
  }
  uint64_t Register(uint32_t keyId) {
    VbrnBuff key = {wrapped_.data(), static_cast<uint32_t>(wrapped_.size())};
    VbrnBuff protect = {protect_.data(), static_cast<uint32_t>(protect_.size())};
    return KzrRegisterCipherMk(kDomain, keyId, &key, &protect);
  }
  // The work key of the key through the trusted application (command 4).
  std::vector<uint8_t> WorkKey(uint32_t keyId, uint32_t len) {
    std::vector<uint8_t> wk(len, 0);
    KzrWkDerive d = {CAC_ALG_AES256_GCM, CAC_ALG_PBKDF2_SHA256, kWkIter, kSalt, sizeof(kSalt)};
    uint32_t got = len;
    EXPECT_EQ(GetWkByMkDetail(ctx, kDomain, keyId, &d, wk.data(), &got), 0u);
    wk.resize(got);
    NoteSecret(wk.data(), wk.size());
    return wk;
  }
  std::string PyWorkKey(uint32_t len) {
    return RunPython(kPbkdf2Py, {ToHex(plain_.data(), plain_.size()), ToHex(kSalt, sizeof(kSalt)),
                                 std::to_string(kWkIter), std::to_string(len)});
  }
  uint32_t Status(uint32_t keyId) {
    uint8_t st = 0xFF;
    EXPECT_EQ(KzrGetMkStatus(kDomain, keyId, &st), 0u);
    return st;
  }
  std::string a_, b_;
  const char *files_[3] = {};
  std::vector<uint8_t> plain_, wrapped_, protect_;
};

TEST_F(CipherMkTest, AWrappedGroupKeyIsRegisteredActivatedAndDerivesItsWorkKey) {
  Start(true);
  Wrap(32, 200, 100);
  ASSERT_EQ(Register(kKeyId), 0u);
  EXPECT_EQ(Status(kKeyId), 2u);  // registered, to be activated
  ASSERT_EQ(KzrActivateMk(kDomain, kKeyId), 0u);
  EXPECT_EQ(Status(kKeyId), 1u);
  zph::ResetControls();
  std::vector<uint8_t> wk = WorkKey(kKeyId, 32);
  ASSERT_EQ(wk.size(), 32u);
  const std::string py = PyWorkKey(32);
  EXPECT_EQ(ToHex(wk.data(), wk.size()), py);
  bool viaCommand4 = false;
  for (const zph::CallRecord &c : zph::CallLog()) viaCommand4 |= c.cmd == 4;
  EXPECT_TRUE(viaCommand4);
  // The key store keeps it: a new start derives the same work key.
  ASSERT_EQ(VbrnFinalizeEx(), 0u);
  KzrInitParam p = Record(true, true);
  ASSERT_EQ(VbrnInitializeKzr(&p), 0u);
  EXPECT_EQ(Status(kKeyId), 1u);
  EXPECT_EQ(ToHex(WorkKey(kKeyId, 32).data(), 32), py);
}

TEST_F(CipherMkTest, LengthLimitsAndRefusals) {
  Start(true);
  struct Case {
    const char *name;
    uint32_t keyLen;
    size_t wrappedLen, protectLen;
    uint64_t ret;
  };
  const Case cases[] = {
      {"200-byte key with a 100-byte second part", 32, 200, 100, 0},
      {"the largest: 232 and 136 bytes, a 112-byte group key", 112, 232, 136, 0},
      {"the smallest second part", 1, 21, 36, 0},
      {"233-byte key", 32, 233, 100, KZR_ERR_KEY_LEN_CFG},
      {"137-byte second part", 32, 200, 137, KZR_ERR_KEY_LEN_CFG},
  };
  uint32_t keyId = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The stand-in wraps at most 232 and 136 bytes: longer ones are the
    // largest it makes with zero bytes added.
    Wrap(c.keyLen, c.wrappedLen > 232 ? 232 : c.wrappedLen,
         c.protectLen > 136 ? 136 : c.protectLen);
    wrapped_.resize(c.wrappedLen, 0);
    protect_.resize(c.protectLen, 0);
    const int32_t before = KzrGetMkCount();
    EXPECT_EQ(Register(++keyId), c.ret);
    EXPECT_EQ(KzrGetMkCount(), before + (c.ret == 0 ? 1 : 0));
    if (c.ret == 0) {
      ASSERT_EQ(KzrActivateMk(kDomain, keyId), 0u);
      EXPECT_EQ(ToHex(WorkKey(keyId, 32).data(), 32), PyWorkKey(32));
    }
  }
  // A second registration of a key id the domain holds: 259, nothing
  // changes.
  Wrap(32, 200, 100);
  ASSERT_EQ(Register(kKeyId), 0u);
  const uint32_t update = ctx->ksfMem->updateNum;
  EXPECT_EQ(Register(kKeyId), uint64_t{KZR_ERR_MK_EXISTS_REG});
  EXPECT_EQ(ctx->ksfMem->updateNum, update);
  // Missing records: 151.
  VbrnBuff key = {wrapped_.data(), static_cast<uint32_t>(wrapped_.size())};
  VbrnBuff protect = {protect_.data(), static_cast<uint32_t>(protect_.size())};
  VbrnBuff none = {nullptr, 100};
  EXPECT_EQ(KzrRegisterCipherMk(kDomain, 300, nullptr, &protect), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(KzrRegisterCipherMk(kDomain, 300, &key, nullptr), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(KzrRegisterCipherMk(kDomain, 300, &none, &protect), uint64_t{KZR_ERR_PARAM});
  EXPECT_EQ(KzrRegisterCipherMk(kDomain, 300, &key, &none), uint64_t{KZR_ERR_PARAM});
  // A wrapped key that was altered, or wrapped on another device (the open
  // session keeps the secret it started with), does not verify in the
  // trusted application and is not registered.
  const int32_t count = KzrGetMkCount();
  wrapped_[30] ^= 1;
  EXPECT_EQ(Register(301), uint64_t{TEEC_ERROR_SECURITY});
  wrapped_[30] ^= 1;
  ASSERT_TRUE(zph::KmSwapDeviceSecret());
  Wrap(32, 200, 100);
  EXPECT_EQ(Register(302), uint64_t{TEEC_ERROR_SECURITY});
  EXPECT_EQ(KzrGetMkCount(), count);
}

TEST_F(CipherMkTest, OnlyEnclaveModeWithKeyStoreFiles) {
  Wrap(32, 200, 100);
  Start(false);
  EXPECT_EQ(Register(kKeyId), uint64_t{KZR_ERR_NOT_SUPPORTED_MODE});
  ASSERT_EQ(VbrnFinalizeEx(), 0u);
  // Enclave mode does not start without key-store files; a running one
  // whose files were taken away refuses the registration the same way.
  KzrInitParam noFiles = Record(true, false);
  noFiles.role = 0;
  EXPECT_EQ(VbrnInitializeKzr(&noFiles), uint64_t{KZR_ERR_NO_KSF_FILES});
  Start(true);
  ctx->ksfMode = 1;
  EXPECT_EQ(Register(kKeyId), uint64_t{KZR_ERR_NO_KSF_FILES});
  ctx->ksfMode = 0;
  EXPECT_EQ(Register(kKeyId), 0u);
}

}  // namespace
}  // namespace kzrtest
