// Speed of the running component's key store beside the plain work it
// stands on, measured in the same run:
// - start-up of a 4096-key store kept in a master, a backup and a third
//   backup (initialisation, best-copy selection: every record of the first
//   copy read and checked, the others read and compared with it) beside
//   reading the same three files' bytes ("ratio"), and beside
//   the same cryptography and file steps done directly with OpenSSL EVP
//   ("evp_ratio"): read the three copies, SHA-256 each, then AES-256-GCM
//   decrypt, HMAC-SHA-256 and SHA-256 of every record of one copy;
// - one change written to all three copies (WriteKsfSafety: the master
//   committed first, then each copy replaced) beside writing the same bytes
//   to three files with an fsync each ("ratio"), and beside the direct EVP
//   work ("evp_ratio"): encrypt the changed record, SHA-256 of the image, and
//   for each copy write a temporary file, fsync, rename and fsync the
//   directory; and beside that work with every record sealed anew under a
//   fresh vector, as the key-store writer seals them ("evp_reseal_ratio");
// - work-key delivery from a store of 1 and of 4096 keys, on 1 and 8
//   threads (GetWkByActiveMk and the caller's PBKDF2 derivation with the
//   returned salt and iteration count) beside RAND_priv_bytes for the salt,
//   PKCS5_PBKDF2_HMAC over the key and a copy.
// ratio = component time / direct time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <string>
#include <vector>

#include "cac_adapter.h"
#include "isolate.h"
#include "cac_env.h"
#include "kzr_api.h"
#include "kzr_bench_timing.h"
#include "kzr_ctx.h"
#include "kzr_host.h"
#include "kzr_ksfsafe.h"
#include "kzr_ksm.h"
#include "kzr_sys.h"

namespace {

constexpr uint32_t kBigStore = 4096;
constexpr uint32_t kOptions[2] = {1, 0};  // third backup on, keep files on a failed start

struct Files {
  std::string dir;
  std::string names[3];
  const char *ptrs[3];
};

Files &Set() {
  static Files f = [] {
    Files s;
    s.dir = isolate::ProgramTempDir("/tmp/kzr_store_bench_");
    if (s.dir.empty()) abort();
    const char *base[3] = {"/ks", "/ks.bak", "/ks.bak3"};
    for (int i = 0; i < 3; i++) {
      s.names[i] = s.dir + base[i];
      s.ptrs[i] = s.names[i].c_str();
    }
    return s;
  }();
  return f;
}

void RegisterHost() {
  static bool done = [] {
    KzrHostOptions opt = {};
    opt.withRandom = 1;
    KzrHostRegister(&opt);
    return true;
  }();
  (void)done;
}

uint64_t Start() {
  RegisterHost();
  return VbrnInitializeEx(1, Set().ptrs, nullptr, kOptions);
}

// The domain of the first active key of the running store.
uint32_t ActiveDomain() {
  for (int32_t i = 0; i < KzrGetMkCount(); i++) {
    KzrMkInfo info;
    if (KzrGetMk(i, &info) == 0 && info.status == 1) return info.domainId;
  }
  return 0;
}

// Replaces the running store by one of n keys of type 3 in the domain of
// its active key, the first of them active, and writes it to every copy.
void InstallStore(uint32_t n) {
  KzrCtx *ctx = GetKzrCtx();
  KzrDomainCfg d = {};
  d.domainId = ActiveDomain();
  KzrKsfMem *m = nullptr;
  if (KzrNewKsfMem(ctx, ctx->ksfMem->rk.version, &m) != 0) abort();
  KzrKeyTypeCfg kt = {3, 32, 180, {}};
  ctx->ksfImage = &m->img;
  for (uint32_t i = 0; i < n; i++) {
    if (CreateMkItemEx(ctx, m, &d, &kt, nullptr, 0, i + 1, i == 0 ? 1 : 0, nullptr) != 0) abort();
  }
  KsmSetKeystore(ctx, m);
  if (WriteKsfSafety(ctx, 1, nullptr, ctx->ksfMem, "bench") != 0) abort();
}

std::atomic<uint32_t> g_running{0};
std::atomic<uint32_t> g_domain{0};

// A running component over a store of n keys; the files hold it too.
void RunWith(uint32_t n) {
  if (g_running.load() == n) return;
  if (g_running.load() != 0) VbrnFinalizeEx();
  for (const std::string &p : Set().names) unlink(p.c_str());
  if (Start() != 0) abort();
  InstallStore(n);
  g_domain.store(ActiveDomain());
  g_running.store(n);
}

std::vector<uint8_t> FileBytes(const std::string &path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t r = read(fd, out.data() + got, out.size() - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
  }
  close(fd);
  return out;
}

// ---- the direct EVP peer ---------------------------------------------------------------------

// A store of the same shape made and checked with OpenSSL EVP alone: each
// 256-byte record holds a 16-byte vector, a 32-byte key sealed with
// AES-256-GCM (and its tag) and an HMAC-SHA-256 over the record and key.
struct EvpStore {
  static constexpr size_t kRec = 256;
  uint8_t encKey[32], macKey[32];
  std::vector<uint8_t> image;
  std::string names[3];

  static void Seal(EVP_CIPHER_CTX *c, const uint8_t *key, uint8_t *rec, const uint8_t *plain) {
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, rec);
    EVP_EncryptUpdate(c, rec + 96, &n, plain, 32);
    EVP_EncryptFinal_ex(c, rec + 96 + n, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, rec + 128);
  }
  // HMAC-SHA-256 over the record's first 224 bytes and the key, on a MAC
  // context the caller keeps (fetched once, keyed anew each time).
  static void Mac(EVP_MAC_CTX *m, const uint8_t *key, const uint8_t *rec, const uint8_t *plain, uint8_t *out) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    size_t len = 0;
    EVP_MAC_init(m, key, 32, params);
    EVP_MAC_update(m, rec, 224);
    EVP_MAC_update(m, plain, 32);
    EVP_MAC_final(m, out, &len, 32);
  }
  static EVP_MAC *Hmac() {
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
  }

  explicit EvpStore(size_t records) : image(records * kRec) {
    RAND_bytes(encKey, sizeof(encKey));
    RAND_bytes(macKey, sizeof(macKey));
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX *m = EVP_MAC_CTX_new(Hmac());
    for (size_t i = 0; i < records; i++) {
      uint8_t *rec = image.data() + i * kRec, plain[32];
      RAND_bytes(rec, 16);
      RAND_bytes(plain, sizeof(plain));
      Seal(c, encKey, rec, plain);
      Mac(m, macKey, rec, plain, rec + 224);
    }
    EVP_MAC_CTX_free(m);
    EVP_CIPHER_CTX_free(c);
    for (int i = 0; i < 3; i++) {
      names[i] = Set().dir + "/evp" + std::to_string(i);
      WriteCopy(names[i]);
    }
  }

  // The image into a temporary file, synced, renamed over path, and the
  // directory synced.
  void WriteCopy(const std::string &path) const {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    for (size_t done = 0; done < image.size();) {
      ssize_t w = write(fd, image.data() + done, image.size() - done);
      if (w <= 0) abort();
      done += static_cast<size_t>(w);
    }
    fsync(fd);
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) abort();
    int dir = open(Set().dir.c_str(), O_RDONLY | O_DIRECTORY);
    fsync(dir);
    close(dir);
  }

  // Start-up: every copy read and hashed, every record of the first opened,
  // authenticated and its key hashed. False when a record does not check.
  bool Load() const {
    uint8_t digest[32];
    std::vector<uint8_t> first;
    for (int i = 0; i < 3; i++) {
      std::vector<uint8_t> b = FileBytes(names[i]);
      EVP_Digest(b.data(), b.size(), digest, nullptr, EVP_sha256(), nullptr);
      benchmark::DoNotOptimize(digest);
      if (i == 0) first.swap(b);
    }
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX *hm = EVP_MAC_CTX_new(Hmac());
    bool ok = true;
    for (size_t at = 0; ok && at + kRec <= first.size(); at += kRec) {
      const uint8_t *rec = first.data() + at;
      uint8_t plain[48], mac[32];
      int n = 0, m = 0;
      EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, encKey, rec);
      EVP_DecryptUpdate(c, plain, &n, rec + 96, 32);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(rec + 128));
      ok = EVP_DecryptFinal_ex(c, plain + n, &m) == 1;
      Mac(hm, macKey, rec, plain, mac);
      ok = ok && CRYPTO_memcmp(mac, rec + 224, 32) == 0;
      EVP_Digest(plain, 32, digest, nullptr, EVP_sha256(), nullptr);
      benchmark::DoNotOptimize(digest);
    }
    EVP_MAC_CTX_free(hm);
    EVP_CIPHER_CTX_free(c);
    return ok;
  }

  // One change: a record sealed anew, the image hashed, every copy replaced.
  void Change() {
    uint8_t plain[32], digest[32];
    RAND_bytes(plain, sizeof(plain));
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Seal(c, encKey, image.data(), plain);
    EVP_CIPHER_CTX_free(c);
    EVP_MAC_CTX *m = EVP_MAC_CTX_new(Hmac());
    Mac(m, macKey, image.data(), plain, image.data() + 224);
    EVP_MAC_CTX_free(m);
    EVP_Digest(image.data(), image.size(), digest, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
    for (const std::string &n : names) WriteCopy(n);
  }

  // One change as the key-store writer makes it: every record sealed anew
  // under a fresh vector (not only the changed one), then as Change.
  void ChangeResealingAll() {
    const size_t records = image.size() / kRec;
    std::vector<uint8_t> ivs(records * 16);
    RAND_bytes(ivs.data(), int(ivs.size()));
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX *m = EVP_MAC_CTX_new(Hmac());
    uint8_t plain[32], digest[32];
    RAND_bytes(plain, sizeof(plain));
    for (size_t i = 0; i < records; i++) {
      uint8_t *rec = image.data() + i * kRec;
      memcpy(rec, ivs.data() + i * 16, 16);
      Seal(c, encKey, rec, plain);
      Mac(m, macKey, rec, plain, rec + 224);
    }
    EVP_MAC_CTX_free(m);
    EVP_CIPHER_CTX_free(c);
    OPENSSL_cleanse(plain, sizeof(plain));
    EVP_Digest(image.data(), image.size(), digest, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
    for (const std::string &n : names) WriteCopy(n);
  }
};

EvpStore &Evp() {
  static EvpStore s(kBigStore);
  return s;
}

// ---- start-up and one change ---------------------------------------------------------------

void BM_StartUpFromThreeCopies(benchmark::State &state) {
  RunWith(kBigStore);
  VbrnFinalizeEx();
  double libNs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t r = Start();
    libNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    if (r != 0 || KzrGetMkCount() != int32_t{kBigStore}) {
      state.SkipWithError("start-up failed");
      break;
    }
    state.PauseTiming();
    VbrnFinalizeEx();
    state.ResumeTiming();
  }
  size_t bytes = 0;
  double directNs = NsPerCall(state.iterations(), [&] {
    for (const std::string &p : Set().names) {
      std::vector<uint8_t> b = FileBytes(p);
      bytes += b.size();
      benchmark::DoNotOptimize(b.data());
    }
  });
  libNs /= double(state.iterations());
  bool evpOk = true;
  double evpNs = NsPerCall(state.iterations(), [&] { evpOk = Evp().Load() && evpOk; });
  if (!evpOk) state.SkipWithError("the direct peer's records did not check");
  state.counters["file_bytes"] = double(bytes) / double(state.iterations()) / 3;
  state.counters["ratio"] = libNs / directNs;
  state.counters["evp_ratio"] = libNs / evpNs;
  // The next benchmark starts the component again.
  Start();
}

void BM_ChangeWrittenToAllCopies(benchmark::State &state) {
  RunWith(kBigStore);
  KzrCtx *ctx = GetKzrCtx();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint64_t r = WriteKsfSafety(ctx, 1, nullptr, ctx->ksfMem, "bench");
    if (r != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  double libNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                     .count() / double(state.iterations());
  const std::vector<uint8_t> bytes = FileBytes(Set().names[0]);
  const std::string plain[3] = {Set().dir + "/p0", Set().dir + "/p1", Set().dir + "/p2"};
  double directNs = NsPerCall(state.iterations(), [&] {
    for (const std::string &p : plain) {
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) abort();
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) abort();
        done += static_cast<size_t>(w);
      }
      fsync(fd);
      close(fd);
    }
  });
  double evpNs = NsPerCall(state.iterations(), [&] { Evp().Change(); });
  double resealNs = NsPerCall(state.iterations(), [&] { Evp().ChangeResealingAll(); });
  state.counters["file_bytes"] = double(bytes.size());
  state.counters["ratio"] = libNs / directNs;
  state.counters["evp_ratio"] = libNs / evpNs;
  state.counters["evp_reseal_ratio"] = libNs / resealNs;
}

BENCHMARK(BM_StartUpFromThreeCopies)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChangeWrittenToAllCopies)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- work-key delivery ---------------------------------------------------------------------

// The component's delivery of the active key and the caller's derivation
// beside the direct work, interleaved in every iteration so that both see
// the same load from the other threads.
void BM_WorkKeyDelivery(benchmark::State &state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  if (state.thread_index() == 0) RunWith(n);
  while (g_running.load() != n) {
  }
  KzrCtx *ctx = GetKzrCtx();
  const EVP_MD *sha = EVP_sha256();
  const uint32_t domain = g_domain.load();
  KzrTypePref pref = {1, {3}};
  uint8_t direct[KZR_MK_KEY_MAX];
  RAND_priv_bytes(direct, 32);
  double libNs = 0, directNs = 0;
  for (auto _ : state) {
    uint8_t key[KZR_MK_KEY_MAX], salt[32], wk[32];
    uint32_t keyLen = sizeof(key), cfg[6];
    KzrWkPbkdf2 p = {salt, sizeof(salt), 0};
    auto t0 = std::chrono::steady_clock::now();
    uint64_t r = GetWkByActiveMk(ctx, domain, &pref, CAC_ALG_AES256_GCM, 0, key, &keyLen, cfg, &p);
    if (r == 0) {
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(key), int(keyLen), salt, int(p.saltLen),
                        int(p.iter), sha, sizeof(wk), wk);
    }
    auto t1 = std::chrono::steady_clock::now();
    if (r != 0) {
      state.SkipWithError("delivery failed");
      break;
    }
    uint8_t dsalt[32], dwk[32], out[32];
    RAND_priv_bytes(dsalt, int(p.saltLen));
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(direct), int(keyLen), dsalt, int(p.saltLen),
                      int(p.iter), sha, sizeof(dwk), dwk);
    memcpy(out, dwk, sizeof(out));
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(wk);
    benchmark::DoNotOptimize(out);
    OPENSSL_cleanse(key, sizeof(key));
    libNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    directNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double iters = double(state.iterations());
  state.counters["lib_ns"] = benchmark::Counter(libNs / iters, benchmark::Counter::kAvgThreads);
  state.counters["direct_ns"] = benchmark::Counter(directNs / iters, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(libNs / directNs, benchmark::Counter::kAvgThreads);
  state.counters["iter"] = benchmark::Counter(CfgGetWorkkeyIter(ctx), benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_WorkKeyDelivery)->Arg(1)->Arg(kBigStore)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
