// Fuzz target over the master-key export file reader. At start-up the
// library exports three keys in both versions. The first byte of an input
// chooses what the reader gets:
//   0, 1  the version-1 or version-2 export with the input's patches
//         (triples of big-endian u16 offset and xor byte);
//   2     a file written here around the input's plain 176-byte records
//         (bit 2 of the first byte: version 1, else 2) with both HMACs
//         correct, so that the record checks behind them are reached;
//   3     the rest of the input as the whole file.
// Whatever the reader takes must export and read again to the same keys;
// whatever it refuses must leave the target image without a master key.
#include "kzr_fuzz_env.h"
#include "kzr_mkf.h"
#include "vbrn_util.h"

namespace {

using kzrfuzz::Bytes;
using kzrfuzz::Files;

const uint8_t kPwd[] = {'f', 'u', 'z', 'z', '-', 'p', 'a', 's', 's'};
constexpr uint32_t kPwdLen = sizeof(kPwd);
// Iteration counts the harness lets through: the reader takes counts up to
// MKF_ITER_MAX, which would only slow the fuzzer down.
constexpr uint32_t kIterCap = 1000;
constexpr size_t kBuiltMax = 8;

Bytes g_bases[2];

uint64_t Import(KzrCtx *ctx, const char *name, KzrKsfMem *into) {
  return MkfImportMks(ctx, name, kPwd, kPwdLen, into);
}

void MakeBases(KzrCtx *ctx) {
  KzrKsfMem *m = kzrfuzz::NewImage(ctx);
  for (uint32_t i = 0; i < 3; i++) {
    KzrMkInfo info = {i % 2, i + 1, 3, static_cast<uint8_t>(i == 0), 0,
                      {2024, 5, 6, 7, 8, 9, 1}, {2034, 5, 6, 7, 8, 9, 6}};
    uint8_t key[32];
    kzrfuzz::FuzzRandom(key, sizeof(key));
    if (CreateMemMkFromInfoAndPlainKey(ctx, &info, key, 16 + 8 * i, m) != 0) abort();
  }
  for (uint16_t v : {1, 2}) {
    if (MkfExportMks(ctx, m->mkArr, v, "base", kPwd, kPwdLen, 1) != 0) abort();
    g_bases[v - 1] = Files()["base"];
  }
  FreeKsfSnapshot(ctx, m);
}

// A file around plain records (as stored: version 2 big-endian), written
// with the library's primitives so that both HMACs check.
Bytes BuildFile(KzrCtx *ctx, uint16_t version, const uint8_t *records, size_t size) {
  KzrMkfHeader h;
  memset(&h, 0, sizeof(h));
  h.version = version;
  h.version2 = version == 2 ? 2 : 1;
  h.cipherAlg = MKF_CIPHER_ALG;
  h.iter1 = h.iter2 = 1;
  h.hmacAlg = MKF_HMAC_ALG;
  kzrfuzz::FuzzRandom(h.salt1, sizeof(h.salt1));
  kzrfuzz::FuzzRandom(h.iv, sizeof(h.iv));
  kzrfuzz::FuzzRandom(h.salt2, sizeof(h.salt2));
  size_t n = size / MKF_MK_LEN;
  if (n > kBuiltMax) n = kBuiltMax;
  h.recordLen = MKF_MK_LEN + 16;
  h.count = static_cast<uint32_t>(n);
  uint8_t enc[MKF_KEY_LEN], mac[MKF_KEY_LEN];
  if (DeriveKey(ctx, reinterpret_cast<const uint8_t *>(&h), kPwd, kPwdLen, enc, sizeof(enc), mac,
                sizeof(mac)) != 0) {
    abort();
  }
  KzrMkfHeaderWithHmac stored;
  stored.hdr = h;
  CvtByteOrderForMkfHdr(&stored.hdr, VBRN_HOST_TO_NET);
  uint32_t macLen = MKF_HMAC_LEN;
  const KzrMkfHeader *form = version == 2 ? &stored.hdr : &h;
  if (CacHmac(ctx->cacLibCtx, MKF_HMAC_ALG, mac, sizeof(mac),
              reinterpret_cast<const uint8_t *>(form), MKF_HEADER_LEN, stored.hmac,
              &macLen) != 0) {
    abort();
  }
  Bytes body;
  for (size_t i = 0; i < n; i++) {
    uint8_t out[MKF_RECORD_LEN_MAX];
    uint32_t outLen = sizeof(out);
    if (CacEncrypt(ctx->cacLibCtx, MKF_CIPHER_ALG, enc, sizeof(enc), h.iv, sizeof(h.iv),
                   records + i * MKF_MK_LEN, MKF_MK_LEN, out, &outLen) != 0 ||
        outLen != h.recordLen) {
      abort();
    }
    body.insert(body.end(), out, out + outLen);
  }
  uint8_t tail[MKF_HMAC_LEN];
  macLen = sizeof(tail);
  if (CacHmac(ctx->cacLibCtx, MKF_HMAC_ALG, mac, sizeof(mac), body.data(),
              static_cast<uint32_t>(body.size()), tail, &macLen) != 0) {
    abort();
  }
  Bytes file(KzrGetMkfFlag(), KzrGetMkfFlag() + MKF_FLAG_LEN);
  const uint8_t *s = reinterpret_cast<const uint8_t *>(&stored);
  file.insert(file.end(), s, s + sizeof(stored));
  file.insert(file.end(), body.begin(), body.end());
  file.insert(file.end(), tail, tail + sizeof(tail));
  return file;
}

uint32_t Be32(const Bytes &b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 |
         b[off + 3];
}

bool SlowIterations(const Bytes &file) {
  if (file.size() < MKF_DATA_OFFSET) return false;
  for (size_t off : {size_t{MKF_FLAG_LEN + 8}, size_t{MKF_FLAG_LEN + 64}}) {
    uint32_t iter = Be32(file, off);
    if (iter > kIterCap && iter <= MKF_ITER_MAX) return true;
  }
  return false;
}

KzrCtx *Setup() {
  KzrCtx *ctx = kzrfuzz::SetUpCtx();
  MakeBases(ctx);
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static KzrCtx *ctx = Setup();
  if (size < 1) return 0;
  Bytes file;
  switch (data[0] % 4) {
    case 0:
    case 1:
      file = g_bases[data[0] % 2];
      kzrfuzz::Patch(&file, data + 1, size - 1);
      break;
    case 2:
      file = BuildFile(ctx, (data[0] & 4) != 0 ? 1 : 2, data + 1, size - 1);
      break;
    default:
      file.assign(data + 1, data + size);
      break;
  }
  if (SlowIterations(file)) return 0;
  Files()["in"] = file;
  KzrKsfMem *m = kzrfuzz::NewImage(ctx);
  if (Import(ctx, "in", m) != 0) {
    if (VbrnArrGetCount(m->mkArr) != 0) abort();
  } else if (VbrnArrGetCount(m->mkArr) > 0) {
    std::vector<std::string> keys = kzrfuzz::KeyList(ctx, m);
    if (MkfExportMks(ctx, m->mkArr, 2, "out", kPwd, kPwdLen, 1) != 0) abort();
    KzrKsfMem *again = kzrfuzz::NewImage(ctx);
    if (Import(ctx, "out", again) != 0 || kzrfuzz::KeyList(ctx, again) != keys) abort();
    FreeKsfSnapshot(ctx, again);
  }
  FreeKsfSnapshot(ctx, m);
  return 0;
}
