// Speed of writing and reading version-2 key stores (AES-256-GCM records,
// HMAC-SHA-256, SHA-256 running digest, PBKDF2 at the default iteration
// count) against the same cryptographic work done with direct EVP calls:
// one PBKDF2, one GCM encryption (or decryption) and one HMAC per record,
// and SHA-256 over the file's bytes. ratio = library time / direct time.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "cac_adapter.h"
#include "isolate.h"
#include "kzr_bench_ctx.h"
#include "kzr_bench_timing.h"
#include "kzr_ctx.h"
#include "kzr_host.h"
#include "kzr_ksf.h"
#include "kzr_rk.h"

namespace {

// Built once and shared by the write and read benchmarks, so the setup of callbacks, locks and
// mask stays out of their timings.
KzrCtx *Ctx() {
  static KzrCtx *ctx = [] {
    return BenchRecordCtx();
  }();
  return ctx;
}

std::string Dir() {
  static std::string d = [] {
    std::string made = isolate::ProgramTempDir("/tmp/kzr_ksf_bench_");
    // An empty name would turn the paths below into files such as /w1 in the root directory, so
    // the program stops instead.
    if (made.empty()) abort();
    return made;
  }();
  return d;
}

// Creates a store with n records on first use and reuses it afterwards, which keeps record
// creation out of the timed loops. The reference m points into the map, so KzrNewKsfMem stores its
// result there directly, and map references stay valid when other sizes are added.
KzrKsfMem *Store(uint32_t n) {
  static std::map<uint32_t, KzrKsfMem *> stores;
  KzrKsfMem *&m = stores[n];
  if (m != nullptr) return m;
  KzrCtx *ctx = Ctx();
  KzrNewKsfMem(ctx, 2, &m);
  KzrDomainCfg d = {};
  KzrKeyTypeCfg kt = {3, 32, 180, {}};
  for (uint32_t i = 0; i < n; i++) CreateMkItemEx(ctx, m, &d, &kt, nullptr, 0, i + 1, 1, nullptr);
  return m;
}

// The direct EVP work of one store of n records.
void DirectWork(uint32_t n, bool enc) {
  static const EVP_CIPHER *gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_MD *sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  uint8_t pwd[32] = {1}, salt[32] = {2}, rmk[64], iv[16] = {3}, key[32] = {4}, out[64], tag[16];
  // The 64 derived bytes serve as two keys: the first 32 encrypt the records and the last 32 key
  // the HMAC. SHA-256 yields 32 bytes per block, so this costs 2 * 10000 iterations, once per
  // store whatever the value of n.
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pwd), 32, salt, 32, 10000, sha, 64, rmk);
  // Stands in for the file's bytes: 256 in front plus 256 per record, so 1000 records give 256256
  // bytes.
  std::vector<uint8_t> file(32 + 224 + size_t{n} * 256, 0x5A);
  for (uint32_t i = 0; i < n; i++) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int l = 0, f = 0;
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
    EVP_CipherInit_ex(c, gcm, nullptr, nullptr, nullptr, enc ? 1 : 0);
    EVP_CipherInit_ex(c, nullptr, nullptr, rmk, iv, enc ? 1 : 0);
    EVP_CipherUpdate(c, out, &l, key, 32);
    if (!enc) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag);
    EVP_CipherFinal_ex(c, out + l, &f);
    if (enc) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(c);
    unsigned int ml = 0;
    // Record i starts at 256 + 256 * i and 64 bytes of it are authenticated, so the last read
    // stays inside the buffer.
    HMAC(sha, rmk + 32, 32, file.data() + 256 + size_t{i} * 256, 64, out, &ml);
  }
  unsigned int dl = 0;
  EVP_Digest(file.data(), file.size(), out, &dl, sha, nullptr);
  benchmark::DoNotOptimize(out);
}

void BM_KsfWrite(benchmark::State &state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  KzrKsfMem *m = Store(n);
  std::string path = Dir() + "/w" + std::to_string(n);
  uint8_t work[KSF_RK_LEN], digest[64];
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // All iterations write to the same path, so from the second one on a file of that name already
    // exists.
    uint64_t r = KsfWriteFile(Ctx(), m, path.c_str(), nullptr, work, digest, "bench");
    benchmark::DoNotOptimize(r);
  }
  double libNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                     .count() / double(state.iterations());
  // DirectWork touches no file, so the ratio includes the library's file access as well as its
  // overhead around the cryptography.
  double directNs = NsPerCall(state.iterations(), [&] { DirectWork(n, true); });
  state.counters["ratio"] = libNs / directNs;
}

void BM_KsfRead(benchmark::State &state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  KzrKsfMem *m = Store(n);
  std::string path = Dir() + "/r" + std::to_string(n);
  uint8_t work[KSF_RK_LEN], digest[64];
  // Written once before the clock starts. The timed loop then reads this same file again and
  // again.
  KsfWriteFile(Ctx(), m, path.c_str(), nullptr, work, digest, "bench");
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The image comes from the context's allocator and is cleared so that reading starts from an
    // empty state. FreeKsfSnapshot releases it within the same iteration, so images do not pile
    // up, and both steps count towards the library time.
    KzrKsfMem *img = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(Ctx(), sizeof(KzrKsfMem)));
    memset(img, 0, sizeof(*img));
    uint64_t r = ReadKsf(Ctx(), path.c_str(), "bench", img);
    benchmark::DoNotOptimize(r);
    FreeKsfSnapshot(Ctx(), img);
  }
  double libNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                     .count() / double(state.iterations());
  double directNs = NsPerCall(state.iterations(), [&] { DirectWork(n, false); });
  state.counters["ratio"] = libNs / directNs;
}

// With one record the fixed PBKDF2 cost dominates both sides. The larger stores show the cost per
// record.
BENCHMARK(BM_KsfWrite)->Arg(1)->Arg(1000)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsfRead)->Arg(1)->Arg(1000)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
