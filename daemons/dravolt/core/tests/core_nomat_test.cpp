// A build without root-key material: the PSK store refuses clearly, the
// transient TA store still works.
#include <filesystem>

#include "core_fixture.h"
#include "kzr_sys.h"
#include "proxy_kzr.h"
#include "proxy_log.h"
#include "zephane/zephane.h"

namespace coretest {
namespace {

class NoMaterialTest : public CoreTest {
 protected:
  void TearDown() override {
    (void)VbrnFinalizeEx();
    CoreTest::TearDown();
  }
};

TEST_F(NoMaterialTest, PskOperationsAreRefusedTheTaStoreWorks) {
  Bytes psk(48, 0x41), cipher(80, 0x42), img(300, 0x43);
  ProxyBytes p = {psk.data(), 48}, c = {nullptr, 0}, ct = {cipher.data(), 80};
  ProxyBytes image = {img.data(), 300};
  EXPECT_EQ(PskKzrInit(&image), PROXY_NO_RK_MATERIAL);
  EXPECT_EQ(EncryptPsk(nullptr, &p, &c), PROXY_NO_RK_MATERIAL);
  EXPECT_EQ(c.data, nullptr);
  uint8_t out[PROXY_PSK_CAPACITY];
  uint32_t len = sizeof(out);
  EXPECT_EQ(DecryptPsk(nullptr, &ct, out, &len), PROXY_NO_RK_MATERIAL);
  std::string home = root->path() + "/home/KtoLumUser";
  EXPECT_TRUE(ListDir(home).empty()) << "no file is touched";
  size_t refusals = 0;
  for (const std::string &l : RunLines()) {
    if (l.find("[ERROR] [DRAVOLT] [PSK key store refused: this build has no root-key material") !=
        std::string::npos) {
      refusals++;
    }
  }
  EXPECT_EQ(refusals, 3u) << "one line per refused operation";
  // The TA stand-in is in this program (its device secret is made below the root).
  EXPECT_FALSE(zph::KmSecretPath().empty());
  ASSERT_EQ(DeviceKzrInit(nullptr), 0u);
  KzrFinalize();
  EXPECT_EQ(EraseDeviceKsf(), 0);
  EXPECT_TRUE(ListDir(home).empty());
}

}  // namespace
}  // namespace coretest
