// A master sending key batches while other threads of its process create,
// activate and read keys, all through the public interface.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzr_api.h"
#include "kzr_ksf_fixture.h"
#include "kzr_sync_batch.h"
#include "kzr_sys.h"

namespace kzrtest {
namespace {

// Write callback for the batch sender. A stream socket may accept only part of a buffer, so the
// loop advances until len bytes are gone. It returns 1 for success and 0 for failure, the reverse
// of the calls below, where 0 is success. A length of 0 writes nothing and succeeds.
uint32_t FdSend(void *param, const uint8_t *buf, uint32_t len) {
  int fd = *static_cast<int *>(param);
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n <= 0) return 0;
    buf += n;
    len -= static_cast<uint32_t>(n);
  }
  return 1;
}

class SyncTsanTest : public TeeTest {
 protected:
  void SetUp() override {
    TeeTest::SetUp();
    ctx->defaultRkCfg.rmkIter = 1000;
    ks_[0] = root->path() + "/ks";
    ks_[1] = root->path() + "/ks.bak";
    // The list ends with a null pointer. Its entries borrow the characters of ks_, so they hold
    // only as long as those strings stay unchanged.
    const char *names[3] = {ks_[0].c_str(), ks_[1].c_str(), nullptr};
    CacCryptoUnInit(ctx);
    ASSERT_EQ(VbrnInitializeEx(1, names, nullptr, nullptr), 0u);
    ASSERT_EQ(KzrSetPlainSyncAllowed(1), 0u);
  }
  void TearDown() override {
    VbrnFinalizeEx();
    TeeTest::TearDown();
  }
  std::string ks_[2];
};

TEST_F(SyncTsanTest, MasterSendsWhileOtherThreadsCreateActivateAndReadKeys) {
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  // Discards what the sender writes. Without a reader the socket buffer would fill and FdSend
  // would block for good.
  std::thread drain([&] {
    uint8_t buf[4096];
    while (read(fd[1], buf, sizeof(buf)) > 0) {
    }
  });
  // Taken before the adder starts, so the final count must be exactly 20 higher.
  const int32_t before = KzrGetMkCountByDomain(0);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; t++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        KzrMkInfo info;
        uint8_t key[KZR_MK_KEY_MAX];
        uint32_t len = sizeof(key);
        if (KzrGetMkCount() < 1) failures++;
        // len is set anew on each pass because the call gets it by pointer.
        if (KzrGetActiveMk(0, &info, key, &len) != 0) failures++;
        if (KzrGetMk(0, &info) != 0) failures++;
      }
    });
  }
  std::thread adder([&] {
    for (uint32_t i = 0; i < 20; i++) {
      uint32_t id = 0;
      if (KzrCreateMkEx(0, &id) != 0 || KzrActivateMk(0, id) != 0) failures++;
    }
  });
  uint32_t all = KZR_ALL_DOMAINS;
  KzrBatchDomainList list = {1, &all};
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(KzrMasterBatchSendMk(&list, &fd[0], FdSend), 0u) << i;
  }
  // Order matters here: the readers run until the last key is added, closing fd[0] gives drain its
  // end of file, and fd[1] is closed only once no thread reads it.
  adder.join();
  done = true;
  for (auto &t : readers) t.join();
  close(fd[0]);
  drain.join();
  close(fd[1]);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(KzrGetMkCountByDomain(0), before + 20);
}

}  // namespace
}  // namespace kzrtest
