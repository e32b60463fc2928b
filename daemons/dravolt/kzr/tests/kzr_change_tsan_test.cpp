// Concurrency of the public operations on one context: keys are created and
// activated by some threads while others read keys and take work keys. Each
// reader sees a whole store, before or after a change, with an active key.
// The key-store process lock is a process-local mutex, or the host's lock
// file that several processes can share.
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kzr_api.h"
#include "kzr_ksf_fixture.h"
#include "kzr_sys.h"

namespace kzrtest {
namespace {

constexpr int kWriters = 2;
constexpr int kReaders = 4;
constexpr int kCreatesPerWriter = 4;

class ChangeTsanTest : public StartedTest, public ::testing::WithParamInterface<bool> {
 protected:
  void BeforeStart() override {
    if (!GetParam()) return;
    lockFile_ = root->path() + "/ks.lock";
    KzrHostOptions opt = {};
    opt.seededEntropy = 1;
    opt.entropySeed = 42;
    opt.record = 1;
    opt.procLockPath = lockFile_.c_str();
    // The lock table of the set-up was made by the other callbacks: the
    // start makes it again with these.
    VbrnFinalizeLock(ctx);
    ASSERT_EQ(KzrHostRegister(&opt), 0u);
  }
  std::string lockFile_;
};

TEST_P(ChangeTsanTest, CreateActivateReadAndDeliverFromSeveralThreads) {
  std::atomic<int> writersLeft{kWriters};
  std::vector<int> writerFailures(kWriters, 0), readerFailures(kReaders, 0), reads(kReaders, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kCreatesPerWriter; i++) {
        uint32_t id = 0;
        if (KzrCreateMkEx(0, &id) != 0 || KzrActivateMk(0, id) != 0) writerFailures[w]++;
      }
      writersLeft--;
    });
  }
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      // At least a few rounds, and on until every writer is done.
      for (int i = 0; i < 3 || writersLeft.load() > 0; i++) {
        uint8_t key[KZR_MK_KEY_MAX], salt[16], hash[8];
        uint32_t len = sizeof(key), cfg[6], keyId = 0, used = 0;
        KzrMkInfo info;
        if (KzrGetMkCount() < 1) readerFailures[r]++;
        if (KzrGetActiveMk(0, &info, key, &len) != 0 || info.status != 1) readerFailures[r]++;
        KzrTypePref pref = {1, {3}};
        KzrWkPbkdf2 p = {salt, sizeof(salt), 0};
        len = sizeof(key);
        if (GetWkByActiveMk(ctx, 0, &pref, CAC_ALG_AES256_GCM, 1, key, &len, cfg, &p) != 0) {
          readerFailures[r]++;
        }
        len = sizeof(key);
        if (GetWkByActiveMkWithHash(ctx, 0, CAC_ALG_AES256_GCM, salt, sizeof(salt), 0, key, &len,
                                    &keyId, hash, sizeof(hash), cfg, &used) != 0) {
          readerFailures[r]++;
        } else {
          KzrWkDerive d = {CAC_ALG_AES256_GCM, CAC_ALG_PBKDF2_SHA256, 1, salt, used};
          len = sizeof(key);
          if (GetWkByMkIDHash(ctx, 0, keyId, hash, 8, &d, key, &len) != 0) readerFailures[r]++;
        }
        memset(key, 0, sizeof(key));
        reads[r]++;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (int w = 0; w < kWriters; w++) EXPECT_EQ(writerFailures[w], 0) << w;
  for (int r = 0; r < kReaders; r++) {
    EXPECT_EQ(readerFailures[r], 0) << r;
    EXPECT_GE(reads[r], 3) << r;
  }
  EXPECT_EQ(KzrGetMkCountByDomain(0), 1 + kWriters * kCreatesPerWriter);
  // One active key of the domain, and the files hold what memory holds.
  int active = 0;
  for (int32_t i = 0; i < KzrGetMkCount(); i++) {
    KzrMkInfo info;
    ASSERT_EQ(KzrGetMk(i, &info), 0u);
    if (info.domainId == 0 && info.status == 1) active++;
  }
  EXPECT_EQ(active, 1);
  uint32_t mem = 0, file = 0;
  ASSERT_EQ(KzrGetUpdateNumFromMem(&mem), 0u);
  ASSERT_EQ(KzrGetUpdateNumFromFile(a_.c_str(), &file), 0u);
  EXPECT_EQ(mem, file);
}

INSTANTIATE_TEST_SUITE_P(ProcessLock, ChangeTsanTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? std::string("LockFile") : std::string("Mutex");
                         });

}  // namespace
}  // namespace kzrtest
