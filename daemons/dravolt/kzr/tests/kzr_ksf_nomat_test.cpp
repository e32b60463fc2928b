// A build without root-key material: software key stores are refused, never
// opened; version-3 stores, protected by the hardware root key, work.
#include <string.h>

#include <unistd.h>

#include "kzr_ksf.h"
#include "kzr_ksf_fixture.h"
#include "kzr_sys.h"

namespace kzrtest {
namespace {

TEST_F(KsfTest, SoftwareStoresAreRefusedWithoutMaterial) {
  uint8_t probe[KZR_RK_MATERIAL_LEN];
  EXPECT_EQ(KzrGetRootKeyMaterial(probe), 0u);
  for (uint16_t version : {1, 2}) {
    KzrKsfMem *m = NewStore(version, 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Write(m, Path("soft")), uint64_t{KZR_ERR_RK_MATERIAL}) << version;
    uint8_t out[KZR_RMK_LEN];
    VbrnBuff rmk = {out, sizeof(out)};
    EXPECT_EQ(KzrMakeRmk(ctx, &m->rk, &rmk), 0u);
    EXPECT_TRUE(Logged("root-key material is not configured"));
  }
  // A software store written elsewhere is not opened either.
  std::vector<uint8_t> material(32, 0x11);
  WriteFileBytes(Path("m.bin"), material);
  ASSERT_NE(RunKsfReader({"build-v1", Path("py1"), "--material", Path("m.bin"),
                                       "--keys", "2"}),
            "ERROR");
  KzrKsfMem *back = nullptr;
  EXPECT_EQ(Read(Path("py1"), &back), uint64_t{KZR_ERR_RK_MATERIAL});
  EXPECT_EQ(VbrnArrGetCount(back->mkArr), 0);
}

TEST_F(KsfTest, Version3StoresNeedNoMaterial) {
  EnableHardware(28, false);
  KzrKsfMem *m = NewStore(3, 3);
  ASSERT_EQ(Write(m, Path("v3")), 0u);
  KzrKsfMem *back = nullptr;
  ASSERT_EQ(Read(Path("v3"), &back), 0u);
  EXPECT_EQ(KeyList(ctx, back), KeyList(ctx, m));
}

// A software start is refused with its own code before any file is
// touched; a start that needs no material (no key-store files) runs.
TEST_F(KsfTest, SoftwareStartIsRefusedWithoutMaterial) {
  const std::string a = Path("ks"), b = Path("ks.bak");
  const char *names[3] = {a.c_str(), b.c_str(), nullptr};
  FaultFs fs;
  EXPECT_EQ(VbrnInitializeEx(1, names, nullptr, nullptr), uint64_t{KZR_ERR_INIT_NO_RK_MATERIAL});
  EXPECT_TRUE(Logged("Software key stores need a configured root-key material."));
  EXPECT_EQ(ctx->state, 0u);
  EXPECT_TRUE(fs.Steps().empty());
  EXPECT_NE(access(a.c_str(), F_OK), 0);
  EXPECT_NE(access(b.c_str(), F_OK), 0);
  KzrSysInitParam p = {};
  p.ksfNames = names;
  p.ksfMode = 1;  // an agent without key-store files
  ASSERT_EQ(InitializeKzr(ctx, &p), 0u);
  EXPECT_EQ(ctx->state, uint32_t{KZR_STATE_RUNNING});
  EXPECT_EQ(VbrnFinalizeEx(), 0u);
  ASSERT_EQ(VbrnInitializeLock(ctx), 0);
}

}  // namespace
}  // namespace kzrtest
