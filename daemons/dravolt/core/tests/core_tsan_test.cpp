// Concurrency: threads log across rotations, draw random numbers and run
// key-store cycles under one mutex, as the proxy's session threads do.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "kzr_sys.h"
#include "proxy_crypto.h"
#include "proxy_kzr.h"
#include "proxy_log.h"
#include "zephane/zephane.h"

namespace coretest {
namespace {

// Fixture for the threaded run. Logging and random numbers are used without a lock, while store
// cycles share one mutex; the log files are read back after the threads end.
class TsanTest : public CoreTest {
 protected:
  void TearDown() override {
    (void)VbrnFinalizeEx();
    CoreTest::TearDown();
  }
};

TEST_F(TsanTest, LogRandomAndStoreCycles) {
  g_maxLogSize = 8 * 1024;
  // Files must be small enough to rotate often and numerous enough to keep everything, because the
  // final count needs each of the 1200 lines.
  g_maxLogFileNum = 20;
  std::mutex storeLock;  // serialises every use of the component
  std::atomic<int> failures{0};
  constexpr int kThreads = 4, kLines = 300, kCycles = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      uint8_t buf[32];
      for (int i = 0; i < kLines; i++) {
        LogMsg(PROXY_LOG_ERROR, "thread %d line %d", t, i);
        if (GetRandomNum(buf, sizeof(buf)) != 0) failures++;
        if (i % (kLines / kCycles) == 0) {
          // Held from opening to erasing, as all threads use the same store files and the same key
          // id.
          std::lock_guard<std::mutex> g(storeLock);
          Bytes mk(32, static_cast<uint8_t>(t + 1)), w, p;
          if (DeviceKzrInit(nullptr) != 0) {
            failures++;
            continue;
          }
          if (!zph::WrapMkForRegistration(mk.data(), mk.size(), &w, &p)) failures++;
          ProxyBytes wr = {w.data(), static_cast<uint32_t>(w.size())};
          ProxyBytes pr = {p.data(), static_cast<uint32_t>(p.size())};
          if (RegisterMkCipherText(&wr, &pr, PROXY_GROUP_DOMAIN, 10) != 0) failures++;
          KzrFinalize();
          if (EraseDeviceKsf() != 0) failures++;
        }
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> seen;
  for (const std::string &n : ListDir(root->LogDir())) {
    if (n.rfind("dravolt_run", 0) != 0) continue;
    for (const std::string &l : Lines(ReadText(root->LogDir() + "/" + n))) {
      // A line torn or mixed by concurrent writers fails here.
      ASSERT_TRUE(IsLogLine(l)) << l;
      size_t at = l.find("[thread ");
      // Thread and line number make each entry unique; lines from other sources are skipped. A
      // lost line leaves the set short of 1200.
      if (at != std::string::npos) seen.insert(l.substr(at));
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace coretest
