// The session when the TEE client library is not in the process: this
// program does not link libzephane.
#include <gtest/gtest.h>

#include <string>

#include "cac_env.h"
#include "kzr_tee.h"
#include "kzr_test_support.h"

using namespace kzrtest;

namespace {

TEST(NoTee, EverySessionStepReportsTheMissingFunction) {
  SetUpKzr();
  KzrCtx *ctx = GetKzrCtx();
  PriKzrSysSetEnclave(ctx, 1);
  KzrCaTeeParam p = {};
  p.taPath = "/var/7cb42146-18f2-40b4-a125-a83307a61c89.sec";
  EXPECT_EQ(CacEnvTeeInit(ctx, &p), 1u);
  EXPECT_EQ(ctx->teeSession, nullptr);
  uint8_t buf[8] = {};
  VbrnBuff b = {buf, 8};
  EXPECT_EQ(KzrInvokeCommandTa(ctx, 6, 0, &b, nullptr, nullptr, nullptr), 1u);
  // A session record whose close functions cannot be found stays.
  ctx->teeSession = static_cast<KzrCaTeeSession *>(KZR_MEM_ALLOC(ctx, sizeof(KzrCaTeeSession)));
  ctx->teeOpen = 1;
  EXPECT_EQ(CacEnvTeeUninit(ctx), 1u);
  EXPECT_NE(ctx->teeSession, nullptr);
  EXPECT_EQ(PriKzrSysGetIsEnclave(ctx), 1u);
  ctx->teeOpen = 0;
  EXPECT_EQ(CacEnvTeeUninit(ctx), 0u);
  EXPECT_EQ(ctx->teeSession, nullptr);
  auto logs = LoggedTexts();
  auto has = [&](const std::string &s) {
    for (const auto &t : logs) {
      if (t.find(s) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("dlsym TEEC_InitializeContext failed"));
  EXPECT_TRUE(has("TEE init failed 1."));
  EXPECT_TRUE(has("dlsym TEEC_InvokeCommand failed"));
  EXPECT_TRUE(has("Dlsym TEEC_CloseSession or TEEC_FinalizeContext failed"));
  EXPECT_TRUE(has("TEE destory failed 1."));
  TearDownKzr();
}

}  // namespace
