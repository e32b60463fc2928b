// A build without root-key material: software key stores are refused, never
// opened; version-3 stores, protected by the hardware root key, work.
#include <string.h>

#include "kzr_ksf.h"
#include "kzr_ksf_fixture.h"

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

}  // namespace
}  // namespace kzrtest
