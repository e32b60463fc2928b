// Speed of the data-protection interface beside libcrypto called directly on
// the same data in the same run: one-shot encryption and decryption
// (AES-256-GCM, and AES-256-CBC with the version-3 HMAC block) at 32 B,
// 1 KiB and 64 KiB on 1 and 8 threads, a 1 MiB stream, and a 16 MiB file.
// The peer of a one-shot encryption draws salt and IV with RAND_priv_bytes,
// derives the key with PKCS5_PBKDF2_HMAC from the same master key, runs EVP
// with the tag (and HMAC for version 3). Every result carries ratio = peer
// time / sdp time (1 is the peer's speed, 0.67 a third slower). The one-shot
// forms run with the host's random service ("service" 1) and without it
// (0, the library generator, as in the proxy).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "kzr_api.h"
#include "kzr_bench_timing.h"
#include "kzr_ctx.h"
#include "kzr_host.h"
#include "kzr_sys.h"
#include "sdp.h"

namespace {

constexpr uint32_t kDomain = 1;
uint8_t g_mk[32];
std::string g_dir;

// Starts the component once per setting of the host's random service (with
// it, or with the library generator as the proxy runs), each over a key
// store of its own; threads of one benchmark start it together.
void Start(bool withRandom = true) {
  static std::mutex m;
  static int current = -1;
  std::lock_guard<std::mutex> g(m);
  if (current == (withRandom ? 1 : 0)) return;
  if (g_dir.empty()) {
    char t[] = "/tmp/sdp_bench_XXXXXX";
    g_dir = mkdtemp(t);
  }
  if (current != -1) (void)VbrnFinalizeEx();
  current = withRandom ? 1 : 0;
  // A new store at every start: the key is registered in it once.
  static int starts = 0;
  static std::string a, b;
  a = g_dir + "/ks" + std::to_string(starts++);
  b = a + ".bak";
  static const char *names[3];
  names[0] = a.c_str();
  names[1] = b.c_str();
  KzrHostOptions opt = {};
  opt.withRandom = withRandom ? 1 : 0;
  KzrHostRegister(&opt);
  // AES-256-GCM, PBKDF2-SHA256, HMAC-SHA256, SHA-256, one iteration, a
  // 16-byte salt: the store's configuration through the initialisation.
  static const uint32_t alg[10] = {9, 0xC04, 0x804, 0x404, 1, 16};
  KzrInitParam p;
  memset(&p, 0, sizeof(p));
  p.role = 1;
  p.ksfNames = names;
  p.algConfig = reinterpret_cast<const uint8_t *>(alg);
  if (VbrnInitializeKzr(&p) != 0) abort();
  for (int i = 0; i < 32; i++) g_mk[i] = uint8_t(i * 11 + 3);
  if (KzrRegisterMkEx(kDomain, 100, g_mk, 32) != 0 || KzrActivateMk(kDomain, 100) != 0) abort();
}

// The direct peer of a one-shot product: salt and IV, PBKDF2 of the master
// key, EVP with the tag; with hmac also the HMAC key and the HMAC.
void Direct(bool gcm, bool hmac, bool enc, const std::vector<uint8_t> &in, std::vector<uint8_t> *out) {
  // A decryption reads its salt and IV from the product: only encryption
  // draws them.
  uint8_t salt[16] = {}, iv[16] = {}, key[32], hk[128];
  if (enc) {
    RAND_priv_bytes(salt, sizeof(salt));
    RAND_priv_bytes(iv, sizeof(iv));
  }
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(g_mk), 32, salt, 16, 1, EVP_sha256(), 32, key);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc(), nullptr, key, iv, enc ? 1 : 0);
  int n = 0, f = 0;
  out->resize(in.size() + 32);
  EVP_CipherUpdate(c, out->data(), &n, in.data(), int(in.size()));
  if (gcm && !enc) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, iv);
  EVP_CipherFinal_ex(c, out->data() + n, &f);
  if (gcm && enc) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out->data() + n + f);
  EVP_CIPHER_CTX_free(c);
  if (hmac) {
    if (enc) RAND_priv_bytes(salt, 8);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(g_mk), 32, salt, 16, 1, EVP_sha256(), 128, hk);
    uint8_t mac[64];
    unsigned ml = 0;
    HMAC(EVP_sha256(), hk, 128, enc ? in.data() : out->data(), in.size(), mac, &ml);
  }
}

// range(0): bytes; range(1): 1 with the host's random service, 0 without.
void BM_OneShot(benchmark::State &state, bool gcm, bool enc) {
  Start(state.range(1) != 0);
  const size_t n = size_t(state.range(0));
  std::vector<uint8_t> plain(n, 0x5A), ct(n + 400), out(n + 64);
  uint32_t cl = uint32_t(ct.size());
  const uint32_t alg = gcm ? 9 : 7;
  if ((gcm ? SdpEncryptEx(kDomain, alg, plain.data(), uint32_t(n), ct.data(), &cl)
           : SdpEncryptWithHmacV3(kDomain, alg, 0x804, plain.data(), uint32_t(n), ct.data(), &cl)) != 0) {
    state.SkipWithError("encryption failed");
    return;
  }
  ct.resize(cl);
  auto sdp = [&] {
    std::vector<uint8_t> o(n + 400);
    uint32_t ol = uint32_t(o.size());
    uint64_t r;
    if (enc) {
      r = gcm ? SdpEncryptEx(kDomain, alg, plain.data(), uint32_t(n), o.data(), &ol)
              : SdpEncryptWithHmacV3(kDomain, alg, 0x804, plain.data(), uint32_t(n), o.data(), &ol);
    } else {
      r = SdpDecryptEx(kDomain, ct.data(), cl, o.data(), &ol);
    }
    benchmark::DoNotOptimize(r);
  };
  const std::vector<uint8_t> &peerIn = enc ? plain : ct;
  auto peer = [&] {
    std::vector<uint8_t> o;
    Direct(gcm, !gcm, enc, peerIn, &o);
    benchmark::DoNotOptimize(o.data());
  };
  const int64_t iters = n >= 65536 ? 20 : 200;
  double sdpNs = 0, peerNs = 0;
  for (auto _ : state) {
    sdpNs += NsPerCall(iters, sdp);
    peerNs += NsPerCall(iters, peer);
  }
  state.counters["ratio"] = benchmark::Counter(peerNs / sdpNs, benchmark::Counter::kAvgThreads);
  state.SetBytesProcessed(int64_t(state.iterations()) * iters * int64_t(n));
}

void BM_Stream(benchmark::State &state) {
  Start();
  const size_t n = 1 << 20;
  std::vector<uint8_t> plain(n, 0x33), piece(4096 + 32);
  auto sdp = [&] {
    void *h = nullptr;
    uint8_t hdr[200], last[32], mac[64];
    uint32_t hl = sizeof(hdr), ll = sizeof(last), ml = sizeof(mac);
    SdpEncryptInitParam p = {kDomain, 9, 0};
    SdpBuff b = {hdr, &hl};
    if (SdpEncryptInitV3(&p, &h, &b) != 0) abort();
    for (size_t at = 0; at < n; at += 4096) {
      uint32_t pl = uint32_t(piece.size());
      SdpEncryptUpdateEx(&h, plain.data() + at, 4096, piece.data(), &pl);
    }
    SdpEncryptFinalEx(&h, last, &ll, mac, &ml);
  };
  auto peer = [&] {
    std::vector<uint8_t> o;
    uint8_t key[32], iv[16], salt[16], tag[16];
    RAND_priv_bytes(salt, 16);
    RAND_priv_bytes(iv, 16);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(g_mk), 32, salt, 16, 1, EVP_sha256(), 32, key);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    int m = 0;
    for (size_t at = 0; at < n; at += 4096) EVP_EncryptUpdate(c, piece.data(), &m, plain.data() + at, 4096);
    EVP_EncryptFinal_ex(c, piece.data(), &m);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(c);
  };
  double sdpNs = 0, peerNs = 0;
  for (auto _ : state) {
    sdpNs += NsPerCall(4, sdp);
    peerNs += NsPerCall(4, peer);
  }
  state.counters["ratio"] = peerNs / sdpNs;
}

void BM_File(benchmark::State &state) {
  Start();
  const size_t n = 16 << 20;
  const std::string src = g_dir + "/big", dst = g_dir + "/big.enc", raw = g_dir + "/big.raw";
  {
    std::vector<uint8_t> data(n, 0x44);
    FILE *f = fopen(src.c_str(), "wb");
    fwrite(data.data(), 1, n, f);
    fclose(f);
  }
  auto sdp = [&] {
    if (SdpFileEncryptEx(kDomain, 9, 0, src.c_str(), dst.c_str(), nullptr) != 0) abort();
  };
  auto peer = [&] {
    uint8_t key[32], iv[16], salt[16], tag[16], in[4096], out[4096 + 32];
    RAND_priv_bytes(salt, 16);
    RAND_priv_bytes(iv, 16);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(g_mk), 32, salt, 16, 1, EVP_sha256(), 32, key);
    FILE *fi = fopen(src.c_str(), "rb"), *fo = fopen(raw.c_str(), "wb");
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    size_t r;
    int m = 0;
    while ((r = fread(in, 1, sizeof(in), fi)) > 0) {
      EVP_EncryptUpdate(c, out, &m, in, int(r));
      fwrite(out, 1, size_t(m), fo);
    }
    EVP_EncryptFinal_ex(c, out, &m);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
    fwrite(tag, 1, 16, fo);
    fflush(fo);
    fsync(fileno(fo));
    fclose(fo);
    fclose(fi);
    EVP_CIPHER_CTX_free(c);
  };
  double sdpNs = 0, peerNs = 0;
  for (auto _ : state) {
    sdpNs += NsPerCall(1, sdp);
    peerNs += NsPerCall(1, peer);
  }
  state.counters["ratio"] = peerNs / sdpNs;
}

}  // namespace

#define SDP_ONE_SHOT(name, gcm, enc)                                                       \
  BENCHMARK_CAPTURE(BM_OneShot, name, gcm, enc)                                            \
      ->ArgNames({"bytes", "service"})                                                     \
      ->ArgsProduct({{32, 1024, 65536}, {1, 0}})                                           \
      ->Threads(1)                                                                         \
      ->Threads(8)                                                                         \
      ->UseRealTime()
SDP_ONE_SHOT(EncryptGcm, true, true);
SDP_ONE_SHOT(DecryptGcm, true, false);
SDP_ONE_SHOT(EncryptCbcHmacV3, false, true);
SDP_ONE_SHOT(DecryptCbcHmacV3, false, false);
BENCHMARK(BM_Stream)->Iterations(3)->UseRealTime();
BENCHMARK(BM_File)->Iterations(2)->UseRealTime();
