// Callback registration, wrappers, the lock table and the memory helpers.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "kzr_test_support.h"

using namespace kzrtest;

namespace {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetKzrCtx(); }
  void TearDown() override { TearDownKzr(); }
  static VbrnCallbackTable FullTable() {
    VbrnCallbackTable t;
    KzrHostOptions opt = {};
    KzrHostFillTable(&t, &opt);
    return t;
  }
};

void SetSlot(VbrnCallbackTable *t, int i, void *v) { reinterpret_cast<void **>(t)[i] = v; }

// Hardware slots filled with a harmless non-null marker (never called).
void FillHw(VbrnCallbackTable *t) {
  for (int i = 29; i <= 40; i++) SetSlot(t, i, reinterpret_cast<void *>(&FillHw));
}

TEST_F(PlatformTest, RegistrationRules) {
  struct Case {
    const char *name;
    std::function<void(VbrnCallbackTable *)> edit;
    uint64_t result;
    // Groups expected installed afterwards (by the first slot they hold).
    bool fileInstalled, rngInstalled, timeInstalled;
  };
  const Case cases[] = {
      {"full table", [](VbrnCallbackTable *) {}, 0, true, true, true},
      {"memory all empty keeps built-ins", [](VbrnCallbackTable *t) { t->mem = {}; }, 0, true, true, true},
      {"one memory slot empty", [](VbrnCallbackTable *t) { t->mem = {KzrDefaultMalloc, nullptr, KzrDefaultMemCmp}; }, 151, false, false, false},
      {"two memory slots empty", [](VbrnCallbackTable *t) { t->mem = {KzrDefaultMalloc, nullptr, nullptr}; }, 151, false, false, false},
      {"file slot empty", [](VbrnCallbackTable *t) { t->file.exists = nullptr; }, 151, false, false, false},
      {"basic slot empty", [](VbrnCallbackTable *t) { t->basic.notify = nullptr; }, 151, true, false, false},
      {"thread lock slot empty", [](VbrnCallbackTable *t) { t->threadLock.unlock = nullptr; }, 151, true, false, false},
      {"process lock slot empty", [](VbrnCallbackTable *t) { t->procLock.create = nullptr; }, 151, true, false, false},
      {"random empty, entropy pair set", [](VbrnCallbackTable *t) { t->rng.getRandomNum = nullptr; }, 0, true, true, true},
      {"random set, entropy empty", [](VbrnCallbackTable *t) { t->rng = {KzrHostGetRandom, nullptr, nullptr}; }, 0, true, true, true},
      {"random and one entropy slot empty", [](VbrnCallbackTable *t) { t->rng.cleanupEntropy = nullptr; }, 151, true, false, false},
      {"time slot empty", [](VbrnCallbackTable *t) { t->time.gmTime = nullptr; }, 151, true, true, false},
      {"all twelve hardware slots", [](VbrnCallbackTable *t) { FillHw(t); }, 0, true, true, true},
      {"one hardware slot empty", [](VbrnCallbackTable *t) { FillHw(t); t->hw.decrypt = nullptr; }, 151, true, true, true},
      {"eleven hardware slots empty", [](VbrnCallbackTable *t) { FillHw(t); for (int i = 30; i <= 40; i++) SetSlot(t, i, nullptr); }, 151, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetKzrCtx();
    VbrnCallbackTable t = FullTable();
    c.edit(&t);
    EXPECT_EQ(VbrnRegFuncEx(&t), c.result);
    KzrCtx *ctx = GetKzrCtx();
    EXPECT_EQ(ctx->cbRegistered, c.result == 0 ? 1u : 0u);
    EXPECT_EQ(ctx->cb.file.open != nullptr, c.fileInstalled);
    EXPECT_EQ(ctx->cb.rng.getEntropy == t.rng.getEntropy && ctx->cb.rng.getRandomNum == t.rng.getRandomNum &&
                  (ctx->cb.rng.getEntropy != nullptr || ctx->cb.rng.getRandomNum != nullptr),
              c.rngInstalled);
    EXPECT_EQ(ctx->cb.time.gmTime != nullptr, c.timeInstalled);
    if (c.result == 0 && t.mem.alloc == nullptr) {
      EXPECT_EQ(ctx->cb.mem.alloc, &KzrDefaultMalloc);
    }
  }
  EXPECT_EQ(VbrnRegFuncEx(nullptr), 151u);
}

TEST_F(PlatformTest, EmptyHardwareTableMakesEveryWrapperReturnOne) {
  VbrnCallbackTable t = FullTable();
  FillHw(&t);
  ASSERT_EQ(VbrnRegFuncEx(&t), 0u);
  VbrnCallbackTable empty = FullTable();
  ASSERT_EQ(VbrnRegFuncEx(&empty), 0u);  // an all-empty hardware table clears them
  KzrCtx *ctx = GetKzrCtx();
  uint32_t len = 0;
  uint8_t *buf = nullptr;
  void *key = nullptr;
  VbrnHwDataBlock blk = {};
  const int results[] = {
      VbrnHwGetEncExtraData(ctx, &buf, &len), VbrnHwGetDecExtraData(ctx, &buf, &len),
      VbrnHwGetPersistentDataLen(ctx, &len),  VbrnHwInitKeyMgr(ctx, nullptr, 0),
      VbrnHwNewRootKey(ctx, buf, &len, &key), VbrnHwLoadRootkey(ctx, buf, 0, &key),
      VbrnHwGetCipherLen(ctx, 1, &len),       VbrnHwEncData(ctx, key, buf, 0, &blk),
      VbrnHwDecData(ctx, key, buf, 0, &blk),  VbrnHwUnloadKey(ctx, key),
      VbrnHwRemoveKey(ctx, key),              VbrnHwUninitKeyMgr(ctx),
      VbrnKzrHwEncData(ctx, key, buf, 0, buf, &len), VbrnKzrHwDecData(ctx, key, buf, 0, buf, &len)};
  for (int r : results) EXPECT_EQ(r, 1);
}

TEST_F(PlatformTest, RegistrationLogsSuccess) {
  VbrnCallbackTable t = FullTable();
  KzrHostOptions opt = {};
  opt.record = 1;
  KzrHostFillTable(&t, &opt);
  KzrHostRecordClear();
  ASSERT_EQ(VbrnRegFuncEx(&t), 0u);
  auto texts = LoggedTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "VbrnRegFuncEx success");
  KzrHostOptions off = {};
  KzrHostFillTable(&t, &off);
}

uint64_t Tick() { return 7; }
uint64_t Gen(const void *, VbrnBuff *) { return 0; }

TEST_F(PlatformTest, AdvanceRegistrationRules) {
  KzrCtx *ctx = GetKzrCtx();
  VbrnAdvanceCallbacks all = {Gen, KzrDefaultParseCipher, KzrDefaultGetCipherConf,
                              KzrDefaultGetSrkCipherLen, Tick};
  VbrnAdvanceCallbacks two = all;
  two.cipherConf = nullptr;
  two.srkCipherLen = nullptr;
  EXPECT_EQ(VbrnRegFuncAdvance(&two), 151u);
  EXPECT_EQ(ctx->adv.timeTick, nullptr);  // nothing changed
  EXPECT_EQ(VbrnRegFuncAdvance(&all), 0u);
  EXPECT_EQ(VbrnGetTimeTick(ctx), 7u);
  VbrnAdvanceCallbacks tickOnly = {nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(VbrnRegFuncAdvance(&tickOnly), 0u);
  EXPECT_EQ(ctx->adv.genCipher, &Gen);       // the four stay
  EXPECT_EQ(VbrnGetTimeTick(ctx), 0u);       // an empty tick clears it
  EXPECT_EQ(VbrnRegFuncAdvance(nullptr), 151u);
}

TEST_F(PlatformTest, EmptySlotWrappersNeverCall) {
  KzrCtx *ctx = GetKzrCtx();
  memset(&ctx->cb, 0, sizeof(ctx->cb));
  int eof = 0;
  uint32_t exists = 7;
  void *slot = nullptr;
  uint8_t b[4];
  uint8_t *pb = nullptr;
  time_t now = 0;
  struct tm tmv;
  int dummy = 0;
  EXPECT_EQ(VbrnMalloc(ctx, 4), nullptr);
  EXPECT_EQ(VbrnMemCmp(ctx, b, b, 4), -1);
  EXPECT_EQ(VbrnFopen(ctx, "/x", 0), nullptr);
  EXPECT_EQ(VbrnFclose(ctx, &dummy), -1);
  EXPECT_EQ(VbrnFread(ctx, b, 4, &dummy), 0);
  EXPECT_EQ(VbrnFwrite(ctx, b, 4, &dummy), 0);
  EXPECT_EQ(VbrnFflush(ctx, &dummy), -1);
  EXPECT_EQ(VbrnFflush(ctx, nullptr), 0);
  EXPECT_EQ(VbrnFremove(ctx, "/x"), -1);
  EXPECT_EQ(VbrnFtell(ctx, &dummy), -1);
  EXPECT_EQ(VbrnFseek(ctx, &dummy, 0, 0), -1);
  EXPECT_EQ(VbrnFeof(ctx, &dummy, &eof), -1);
  EXPECT_EQ(VbrnFerrno(ctx, &dummy), -1);
  EXPECT_EQ(VbrnFileCheck(ctx, "/x", &exists), 1);
  EXPECT_EQ(VbrnCreateThreadLock(ctx, &slot), 1);
  EXPECT_EQ(VbrnCreateProcLock(ctx, &slot), 1);
  EXPECT_EQ(VbrnThreadLock(ctx, &dummy), 0);
  EXPECT_EQ(VbrnProcUnlock(ctx, &dummy), 0);
  EXPECT_EQ(VbrnGetRandomNumber(ctx, b, 4), 0);
  EXPECT_EQ(VbrnGetEntropy(ctx, &pb, 4), 0);
  EXPECT_EQ(VbrnIsRngSupplied(ctx), 0);
  EXPECT_EQ(VbrnGmTime(ctx, &now, &tmv), 0);
  EXPECT_EQ(VbrnGenCipher(ctx, nullptr, nullptr), 1u);
  EXPECT_EQ(VbrnParseCipher(ctx, nullptr, nullptr), 1u);
  EXPECT_EQ(VbrnsetCipherConf(ctx, nullptr), 1u);
  EXPECT_EQ(VbrnGetSrkCipherLen(ctx, 1, nullptr), 1u);
  EXPECT_EQ(VbrnGetTimeTick(ctx), 0u);
  VbrnFree(ctx, b);  // must not reach a missing free
  VbrnNotify(ctx, 3, b, 4);
  VbrnDoEvents(ctx);
  VbrnWriteLog(ctx, 0, "T", "", 1, "x");
  VbrnCleanupEntropy(ctx, b, 4);
}

// Lock callbacks that count live locks and fail the nth creation.
int g_live = 0;
int g_creates = 0;
int g_failAt = 0;
int CountingCreate(void **slot) {
  if (++g_creates == g_failAt) return 0;
  if (KzrHostLockCreate(slot) == 0) return 0;
  g_live++;
  return 1;
}
void CountingDestroy(void *lock) {
  g_live--;
  KzrHostLockDestroy(lock);
}

TEST_F(PlatformTest, LockCreationFailureAtEachLockUnwinds) {
  VbrnCallbackTable t = FullTable();
  t.threadLock.create = t.procLock.create = CountingCreate;
  t.threadLock.destroy = t.procLock.destroy = CountingDestroy;
  ASSERT_EQ(VbrnRegFuncEx(&t), 0u);
  KzrCtx *ctx = GetKzrCtx();
  for (int fail = 1; fail <= 5; fail++) {
    SCOPED_TRACE(fail);
    g_live = g_creates = 0;
    g_failAt = fail;
    EXPECT_EQ(VbrnInitializeLock(ctx), 1);
    EXPECT_EQ(GetLockStatus(ctx), 0u);
    EXPECT_EQ(g_live, 0);
    for (void *l : ctx->threadLocks) EXPECT_EQ(l, nullptr);
    EXPECT_EQ(ctx->procLocks[0], nullptr);
    EXPECT_EQ(VbrnThreadLockById(ctx, 0), -1);
  }
  g_live = g_creates = 0;
  g_failAt = 0;
  ASSERT_EQ(VbrnInitializeLock(ctx), 0);
  EXPECT_EQ(g_live, 5);
  EXPECT_EQ(VbrnInitializeLock(ctx), 0);  // second call creates nothing
  EXPECT_EQ(g_creates, 5);
  EXPECT_EQ(VbrnThreadLockById(ctx, 3), 0);
  EXPECT_EQ(VbrnThreadUnlockById(ctx, 3), 0);
  EXPECT_EQ(VbrnThreadLockById(ctx, 4), -1);
  EXPECT_EQ(VbrnProcLockById(ctx, 0), 0);
  EXPECT_EQ(VbrnProcUnlockById(ctx, 0), 0);
  EXPECT_EQ(VbrnProcLockById(ctx, 1), -1);
  VbrnFinalizeLock(ctx);
  EXPECT_EQ(g_live, 0);
  EXPECT_EQ(GetLockStatus(ctx), 0u);
}

TEST_F(PlatformTest, MemoryHelpers) {
  KzrCtx *ctx = GetKzrCtx();
  ctx->cb.mem = ScanAllocCallbacks();
  ScanAllocReset();
  size_t live = ScanAllocLive();
  EXPECT_EQ(VbrnMemAlloc(ctx, 0, "", 1), nullptr);
  EXPECT_EQ(ScanAllocLive(), live);  // the allocator was not called
  uint8_t *z = static_cast<uint8_t *>(VbrnMemAlloc(ctx, 64, "", 1));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(z[i], 0);
  VbrnMemFree(ctx, z, "", 1);
  EXPECT_EQ(VbrnStringClone(ctx, "", "", 1), nullptr);
  EXPECT_EQ(VbrnStringClone(ctx, nullptr, "", 1), nullptr);
  char *s = VbrnStringClone(ctx, "abc", "", 1);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  VbrnMemFree(ctx, s, "", 1);
  EXPECT_EQ(VbrnBuffClone(ctx, nullptr, 4, "", 1), nullptr);
  EXPECT_EQ(VbrnBuffClone(ctx, "ab", 0, "", 1), nullptr);

  // Cleared copies leave no key bytes behind; a plain free does.
  const uint8_t key[16] = {0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x5A};
  ScanAllocRegister(key, sizeof(key));
  void *c1 = VbrnBuffClone(ctx, key, sizeof(key), "", 1);
  VbrnMemClearFree(ctx, c1, sizeof(key), "", 1);
  EXPECT_EQ(ScanAllocHits(), 0u);
  void *c2 = VbrnBuffClone(ctx, key, sizeof(key), "", 1);
  VbrnMemFree(ctx, c2, "", 1);
  EXPECT_EQ(ScanAllocHits(), 1u);
  EXPECT_EQ(ScanAllocLive(), live);
}

TEST_F(PlatformTest, CopyDestCapacity) {
  SetUpKzr();
  KzrCtx *ctx = GetKzrCtx();
  ctx->cb.time.gmTime = FixedGmTime;
  uint8_t src[16] = {1, 2, 3};
  uint8_t dst[16];
  uint32_t len = 16;
  EXPECT_EQ(CopyDest(ctx, src, 16, dst, &len), 0u);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(memcmp(src, dst, 16), 0);
  len = 15;
  EXPECT_EQ(CopyDest(ctx, src, 16, dst, &len), 152u);
  EXPECT_EQ(len, 15u);
  auto texts = LoggedTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "16 bytes cipher-buff needed, but only 15 provided.");
}

TEST(ResultCodes, TableHasTextsAndUnknownIsNull) {
  EXPECT_STREQ(KzrResultText(0), "success");
  EXPECT_STREQ(KzrResultText(152), "output buffer too small");
  EXPECT_EQ(KzrResultText(3), nullptr);
  EXPECT_EQ(KZR_ERR_SYNC_KEY_LONG, 2018);
}

}  // namespace
