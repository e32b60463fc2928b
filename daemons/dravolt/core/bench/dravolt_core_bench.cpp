// dravolt_core beside the plain library calls on the same data:
// Encrypt/Decrypt beside EVP AES-GCM, a PSK decryption cycle beside one EVP
// decryption of the same cipher text, the erase of a 2 MiB store beside
// seven pwrite + fsync passes, and a log line beside open, append, close.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kzr_sys.h"
#include "proxy_crypto.h"
#include "proxy_file.h"
#include "proxy_kzr.h"
#include "proxy_log.h"
#include "proxy_paths.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Times the project's encryption, PSK, erase and log calls against plain OpenSSL or system calls.
// Both sides run in turn inside each iteration, their times are summed apart, and the quotient is
// the "ratio" counter: 2 means twice as slow as the plain calls. The framework's own time covers
// both sides and any setup in the loop, so the ratio is the figure to read. Benchmarks that touch
// files call TheRoot first, which creates a temporary tree, points TORVEL_ROOT at it and starts
// the log.
struct Root {
  Root() {
    char tmpl[] = "/tmp/dravolt_bench_XXXXXX";
    path = mkdtemp(tmpl);
    setenv("TORVEL_ROOT", path.c_str(), 1);
    std::filesystem::create_directories(path + "/var/log/npu/slog/run");
    std::filesystem::create_directories(path + "/home/KtoLumUser");
    std::ofstream(path + PROXY_KM_TA_PATH) << "ta\n";
    InitLog(2, 3, (path + "/var/log/npu/slog/run").c_str());
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};
// Built on the first call and destroyed at process exit, so all benchmarks share one tree and it
// is removed after the last.
Root &TheRoot() {
  static Root r;
  return r;
}

// Seconds from the monotonic clock, so a change of the wall clock cannot distort a difference.
double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// EVP AES-256-GCM with a 16-byte IV, as the library would be called directly.
bool EvpGcm(int enc, const Bytes &key, const Bytes &iv, const uint8_t *in, int len, uint8_t *out,
            uint8_t *tag) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0, f = 0;
  // The cipher is set first and key and IV later, because the 16-byte IV length must be in place
  // before the IV is read; GCM's default is 12.
  bool ok = EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
            EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), iv.data(), enc) == 1 &&
            EVP_CipherUpdate(c, out, &n, in, len) == 1;
  // Decryption needs the expected tag before the final call, which verifies it. Encryption can
  // fetch its tag only after that call.
  if (ok && enc == 0) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(c, out + n, &f) == 1;
  if (ok && enc == 1) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

void BM_EncryptDecrypt(benchmark::State &state) {
  const int len = static_cast<int>(state.range(0));
  // The 16 extra bytes hold the tag behind the cipher text: 64 plain bytes need 80.
  Bytes key(32, 7), iv(16, 9), plain(len, 3), ct(len + 16), back(len), ref(len + 16);
  ProxyBytes k = {key.data(), 32}, v = {iv.data(), 16}, p = {plain.data(), uint32_t(len)};
  double ours = 0, evp = 0;
  for (auto _ : state) {
    double t0 = Now();
    // Rebuilt in each round with the full capacity, because Decrypt stores the length it produced
    // in its output.
    ProxyBytes o = {ct.data(), uint32_t(len + 16)}, b = {back.data(), uint32_t(len)};
    if (Encrypt(2, &p, &o, &k, &v) != 0 || Decrypt(2, &o, &b, &k, &v) != 0) {
      state.SkipWithError("proxy crypto failed");
    }
    double t1 = Now();
    if (!EvpGcm(1, key, iv, plain.data(), len, ref.data(), ref.data() + len) ||
        !EvpGcm(0, key, iv, ref.data(), len, back.data(), ref.data() + len)) {
      state.SkipWithError("evp failed");
    }
    double t2 = Now();
    ours += t1 - t0;
    evp += t2 - t1;
  }
  state.counters["ratio"] = evp > 0 ? ours / evp : 0;
}
BENCHMARK(BM_EncryptDecrypt)->Arg(64)->Arg(4096);

void BM_PskDecryptCycle(benchmark::State &state) {
  TheRoot();
  Bytes psk(64, 'p');
  // Starts empty, so EncryptPsk supplies the buffer, which SecureFreeBytes releases after the
  // loop.
  ProxyBytes p = {psk.data(), 64}, c = {nullptr, 0};
  if (EncryptPsk(nullptr, &p, &c) != 0) {
    state.SkipWithError("no PSK store (root-key material)");
    return;
  }
  Bytes key(32, 1), iv(16, 2), evpOut(c.length);
  Bytes tag(16, 0);
  double ours = 0, evp = 0;
  for (auto _ : state) {
    uint8_t out[PROXY_PSK_CAPACITY];
    // Capacity on entry and result length on return, so it is set again for each call.
    uint32_t len = sizeof(out);
    double t0 = Now();
    if (DecryptPsk(nullptr, &c, out, &len) != 0) state.SkipWithError("decrypt failed");
    double t1 = Now();
    // One EVP decryption over the same cipher text (the tag does not
    // match; the work is the same).
    EvpGcm(0, key, iv, c.data, static_cast<int>(c.length), evpOut.data(), tag.data());
    double t2 = Now();
    ours += t1 - t0;
    evp += t2 - t1;
  }
  SecureFreeBytes(&c);
  state.counters["ratio"] = evp > 0 ? ours / evp : 0;
}
BENCHMARK(BM_PskDecryptCycle)->Iterations(50);

void BM_Erase2MiB(benchmark::State &state) {
  std::string f = TheRoot().path + "/home/KtoLumUser/erase.ksf";
  Bytes data(2 << 20, 0x5A), block(4096, 0);
  double ours = 0, plain = 0;
  for (auto _ : state) {
    // Filling the file happens before the clock is read, here and for the plain side, so only the
    // erasing is timed.
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<char *>(data.data()), data.size());
    double t0 = Now();
    if (SecureEraseFile(f.c_str(), PROXY_KSF_MAX_SIZE) != 0) state.SkipWithError("erase failed");
    double t1 = Now();
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<char *>(data.data()), data.size());
    double t2 = Now();
    int fd = open(f.c_str(), O_WRONLY);
    // Each pass makes 512 writes of 4096 bytes, 3584 over the seven passes. The fsync per pass
    // forces every one of them out instead of letting the page cache merge them.
    for (int pass = 0; pass < 7; pass++) {
      for (size_t off = 0; off < data.size(); off += block.size()) {
        if (pwrite(fd, block.data(), block.size(), static_cast<off_t>(off)) < 0) break;
      }
      fsync(fd);
    }
    close(fd);
    unlink(f.c_str());
    double t3 = Now();
    ours += t1 - t0;
    plain += t3 - t2;
  }
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
}
// A fixed count keeps the framework from repeating these slow synced writes until its minimum time
// is reached.
BENCHMARK(BM_Erase2MiB)->Iterations(5);

void BM_LogLine(benchmark::State &state) {
  // Asking for the root here also makes sure InitLog has run before the first LogMsg.
  std::string other = TheRoot().path + "/var/log/npu/slog/run/plain.log";
  const char line[] = "[2026-01-01-00:00:00] [ERROR] [DRAVOLT] [a line of the run log]\n";
  double ours = 0, plain = 0;
  for (auto _ : state) {
    double t0 = Now();
    LogMsg(PROXY_LOG_ERROR, "a line of the run log");
    double t1 = Now();
    int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The size less one leaves out the terminating zero byte.
    if (write(fd, line, sizeof(line) - 1) < 0) state.SkipWithError("write failed");
    close(fd);
    double t2 = Now();
    ours += t1 - t0;
    plain += t2 - t1;
  }
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
}
BENCHMARK(BM_LogLine);

}  // namespace

BENCHMARK_MAIN();
