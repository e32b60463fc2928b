// The secret-free log check every test program runs at the end of each
// test: lines that hold a noted secret raw, in part or as hex of either
// case are found, through both log paths of the component; lengths, ids,
// hashes and ordinary words of a password are not.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cac_adapter.h"
#include "kzr_ksf.h"
#include "kzr_test_support.h"

namespace kzrtest {
namespace {

class LogScanTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpKzr(true); }
  void TearDown() override {
    // The lines of a deliberate leak are the point of these tests, not a
    // leak of the component.
    SecretLogReset();
    TearDownKzr();
  }
};

std::string Upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(LogScanTest, LinesHoldingASecretAreFoundAndOthersAreNot) {
  KzrCtx *ctx = GetKzrCtx();
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(0x80 + i * 37);
  const std::string pwd = "password-of-the-test-2";
  const std::string hex = ToHex(key.data(), key.size());
  const std::string rawKey(key.begin(), key.end());
  struct Case {
    const char *name;
    std::string text;
    bool cac;  // through the adapter's log path
    bool leak;
  };
  const Case cases[] = {
      {"whole key as lower hex", "key " + hex, false, true},
      {"whole key as upper hex", "key " + Upper(hex), false, true},
      {"8 key bytes as hex in the middle of a line", "x" + hex.substr(10, 16) + "y", false, true},
      {"whole key raw", "key [" + rawKey + "]", false, true},
      {"16 key bytes raw", "key [" + rawKey.substr(4, 16) + "]", false, true},
      {"password raw", "pwd " + pwd, false, true},
      {"password as hex", "pwd " + ToHex(reinterpret_cast<const uint8_t *>(pwd.data()), 8), false,
       true},
      {"key through the adapter", "cac " + hex, true, true},
      {"7 key bytes as hex", "part " + hex.substr(0, 14), false, false},
      {"a word of the password", "Wrong password, code 105.", false, false},
      {"length and id", "key 32 bytes, id 7, hash 0011223344556677", false, false},
      {"zero bytes", "iv 00000000000000000000000000000000", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SecretLogReset();
    NoteSecret(key.data(), key.size());
    NoteSecret(reinterpret_cast<const uint8_t *>(pwd.data()), pwd.size());
    NoteSecret(key.data(), 4);  // too short to be searched
    // A secret starting with zero bytes: runs of few values are not searched.
    std::vector<uint8_t> zeroHead(16, 0);
    zeroHead.insert(zeroHead.end(), key.begin(), key.begin() + 4);
    NoteSecret(zeroHead.data(), zeroHead.size());
    if (c.cac) {
      CAC_LOG(ctx->cacLibCtx, VBRN_LOG_INFO, "%s", c.text.c_str());
    } else {
      KZR_LOG(ctx, VBRN_LOG_INFO, "%s", c.text.c_str());
    }
    std::vector<std::string> found = SecretLogFindings();
    EXPECT_EQ(found.size(), c.leak ? 1u : 0u);
    if (c.leak) EXPECT_NONFATAL_FAILURE(ExpectNoSecretLogged(), "a log line holds a secret");
  }
}

// The root-key material of the build is searched for in every test without
// being noted.
TEST_F(LogScanTest, TheRootKeyMaterialIsAlwaysSearched) {
  uint8_t material[KZR_RK_MATERIAL_LEN];
  if (KzrGetRootKeyMaterial(material) != 1) GTEST_SKIP() << "built without material";
  KZR_LOG(GetKzrCtx(), VBRN_LOG_INFO, "m %s", ToHex(material, sizeof(material)).c_str());
  memset(material, 0, sizeof(material));
  EXPECT_EQ(SecretLogFindings().size(), 1u);
}

}  // namespace
}  // namespace kzrtest
