// Concurrency of the component over the host's mutexes: random requests
// from several threads and the lock table guarding shared data.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include "cac_asym.h"
#include "cac_asym_funs.h"
#include "kzr_test_support.h"

using namespace kzrtest;

namespace {

constexpr int kThreads = 8;

class TsanTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpKzr(); }
  void TearDown() override { TearDownKzr(); }
};

TEST_F(TsanTest, RandomRequestsFromEightThreads) {
  KzrCtx *ctx = GetKzrCtx();
  CacSetRandSeedCounter(0);
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::vector<uint8_t>> last(kThreads, std::vector<uint8_t>(32));
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        if (CacAdaptRandom(ctx, last[t].data(), 32) != 0) failures[t]++;
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << t;
  EXPECT_EQ(CacGetRandSeedCounter(), uint32_t(kThreads * 200));
  for (int t = 1; t < kThreads; t++) EXPECT_NE(last[t], last[0]);
}

TEST_F(TsanTest, LockTableGuardsSharedData) {
  KzrCtx *ctx = GetKzrCtx();
  ASSERT_EQ(GetLockStatus(ctx), 1u);
  // Plain counters: only the locks keep the increments from racing.
  long counters[KZR_THREAD_LOCK_NUM] = {};
  long procCounter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        uint32_t id = uint32_t(t + i) % KZR_THREAD_LOCK_NUM;
        ASSERT_EQ(VbrnThreadLockById(ctx, id), 0);
        counters[id]++;
        ASSERT_EQ(VbrnThreadUnlockById(ctx, id), 0);
        // Several locks in the fixed order 0, 1, 3, released in the same order.
        VbrnThreadLockById(ctx, 0);
        VbrnThreadLockById(ctx, 1);
        VbrnThreadLockById(ctx, 3);
        counters[0]++;
        counters[1]++;
        counters[3]++;
        VbrnThreadUnlockById(ctx, 0);
        VbrnThreadUnlockById(ctx, 1);
        VbrnThreadUnlockById(ctx, 3);
        ASSERT_EQ(VbrnProcLockById(ctx, 0), 0);
        procCounter++;
        ASSERT_EQ(VbrnProcUnlockById(ctx, 0), 0);
      }
    });
  }
  for (auto &th : threads) th.join();
  long total = 0;
  for (long c : counters) total += c;
  EXPECT_EQ(total, long(kThreads) * 500 * 4);
  EXPECT_EQ(procCounter, long(kThreads) * 500);
}

// The asymmetric function table is read without a lock by every signing
// thread while initialisation binds it again.
TEST_F(TsanTest, AsymmetricTableReadWhileRebound) {
  KzrCtx *ctx = GetKzrCtx();
  CacAsymSymbolSupport(GetAsymFuns());
  std::vector<uint8_t> pub(72), pri(32);
  VbrnBuff pb = {pub.data(), 72}, qb = {pri.data(), 32};
  ASSERT_EQ(CacCreateAsymKeyPair(ctx, CAC_KEYSPEC_P256, &pb, &qb), 0u);
  CacConstBuf pubIn = {pub.data(), pb.len}, priIn = {pri.data(), qb.len};
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      uint8_t data[16] = {uint8_t(t)};
      CacConstBuf d = {data, sizeof(data)};
      for (int i = 0; i < 20; i++) {
        uint8_t sig[72];
        VbrnBuff s = {sig, sizeof(sig)};
        CacConstBuf sc = {sig, 0};
        if (CacAsymSign(ctx, CAC_KEYSPEC_P256, CAC_ALG_ECDSA_SHA256, &priIn, &d, &s) != 0) {
          failures[t]++;
          continue;
        }
        sc.len = s.len;
        if (CacAsymVerify(ctx, CAC_KEYSPEC_P256, CAC_ALG_ECDSA_SHA256, &pubIn, &d, &sc) != 0) {
          failures[t]++;
        }
      }
    });
  }
  for (int i = 0; i < 50; i++) CacAsymSymbolSupport(GetAsymFuns());
  for (auto &th : threads) th.join();
  for (int t = 0; t < 4; t++) EXPECT_EQ(failures[t], 0) << t;
  ResetAsymFuns();
}

}  // namespace
