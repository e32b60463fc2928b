// Speed of synchronising 4096 master keys, plain and encrypted: the
// master's batch written through a socketpair (a thread takes it) and the
// agent's reception of it, against a raw transfer of the same byte count
// through a socketpair with SHA-256 over it, in the same run.
// ratio = synchronisation time / raw transfer time.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string.h>

#include <thread>
#include <vector>

#include "cac_adapter.h"
#include "kzr_bench_ctx.h"
#include "kzr_bench_timing.h"
#include "kzr_ctx.h"
#include "kzr_host.h"
#include "kzr_ksm.h"
#include "kzr_rk.h"
#include "kzr_sync_batch.h"

namespace {

// One key store, built on first use and shared by the plain and encrypted runs, is sent into a
// socketpair while a reader thread gathers the bytes in memory. Once that thread has been joined,
// the same context receives the gathered bytes through a memory cursor, so sending and receiving
// run one after the other. The raw transfer takes the same pipe and reader, which leaves the
// synchronisation work as the difference between the two times.
constexpr uint32_t kKeys = 4096;

KzrCtx *Ctx() {
  static KzrCtx *ctx = [] {
    KzrCtx *c = BenchRecordCtx();
    CfgSetMkMaxCount(c, kKeys);
    KzrKsfMem *m = nullptr;
    KzrNewKsfMem(c, 2, &m);
    KzrDomainCfg d = {};
    KzrKeyTypeCfg kt = {3, 32, 180, {}};
    for (uint32_t i = 0; i < kKeys; i++) {
      CreateMkItemEx(c, m, &d, &kt, nullptr, 0, i + 1, i == 0 ? 1 : 0, nullptr);
    }
    KsmSetKeystore(c, m);
    c->state = KZR_STATE_RUNNING;
    c->plainSyncAllowed = 1;
    return c;
  }();
  return ctx;
}

struct Pipe {
  int fd[2];
  std::vector<uint8_t> got;
  std::thread reader;
  Pipe() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
    // The reader must run while the sender writes: a socket buffer is finite, and a blocking write
    // of a large batch would stall with nobody draining it.
    reader = std::thread([this] {
      uint8_t buf[65536];
      ssize_t n;
      while ((n = read(fd[1], buf, sizeof(buf))) > 0) got.insert(got.end(), buf, buf + n);
    });
  }
  // Closing the write end comes first because it gives the reader its end of file; joining before
  // that would wait forever. After the join, got can be read without a lock.
  void Finish() {
    close(fd[0]);
    reader.join();
    close(fd[1]);
  }
};

uint32_t PipeSend(void *param, const uint8_t *buf, uint32_t len) {
  int fd = *static_cast<int *>(param);
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n <= 0) return 0;
    buf += n;
    len -= uint32_t(n);
  }
  return 1;
}

struct Mem {
  const std::vector<uint8_t> *data;
  size_t pos;
};
uint32_t MemRecv(void *param, uint8_t *buf, uint32_t len) {
  Mem *m = static_cast<Mem *>(param);
  // pos never passes the size, so the subtraction cannot wrap. A request longer than the remainder
  // fails and consumes nothing.
  if (m->data->size() - m->pos < len) return 0;
  memcpy(buf, m->data->data() + m->pos, len);
  m->pos += len;
  return 1;
}

// One synchronisation; the bytes that passed.
size_t SyncOnce(uint32_t mode, const KzrSyncShare *share) {
  KzrCtx *ctx = Ctx();
  Pipe p;
  uint32_t all = KZR_ALL_DOMAINS;
  KzrDomainList domains = {1, &all};
  uint64_t ret = MemMasterSendBatchMk(ctx, &domains, &p.fd[0], PipeSend, mode, share, 0);
  p.Finish();
  Mem m = {&p.got, 0};
  KzrSyncDomainResult entries[4] = {};
  KzrSyncInfo info = {0, 4, 0, entries};
  if (ret == 0) {
    ret = MemAgentRecvMkByDomain(ctx, KZR_SYNC_RECV_BATCH, 0x404, &info, &m, MemRecv, mode, share,
                                 nullptr);
  }
  if (ret != 0) abort();
  return p.got.size();
}

void RawOnce(size_t bytes) {
  std::vector<uint8_t> data(bytes, 0x5A);
  Pipe p;
  PipeSend(&p.fd[0], data.data(), uint32_t(data.size()));
  p.Finish();
  uint8_t d[32];
  SHA256(p.got.data(), p.got.size(), d);
  benchmark::DoNotOptimize(d);
}

void BM_Sync(benchmark::State &state, uint32_t mode) {
  KzrSyncShare share = {};
  share.cipherAlg = 9;
  share.kdfAlg = 3076;
  share.secretLen = 32;
  memset(share.secret, 0x61, 32);
  // This untimed run builds the store before timing starts and yields the byte count for the raw
  // transfer.
  size_t bytes = SyncOnce(mode, &share);
  double syncNs = 0, rawNs = 0;
  for (auto _ : state) {
    // Both sides run in the same iteration, so a change in machine load touches both.
    syncNs += NsPerCall(1, [&] { SyncOnce(mode, &share); });
    rawNs += NsPerCall(1, [&] { RawOnce(bytes); });
  }
  state.counters["bytes"] = double(bytes);
  state.counters["ratio"] = rawNs > 0 ? syncNs / rawNs : 0;
}

BENCHMARK_CAPTURE(BM_Sync, plain, KZR_SYNC_MODE_PLAIN)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sync, encrypted, KZR_SYNC_MODE_ENCRYPTED)->Unit(benchmark::kMillisecond);

}  // namespace
