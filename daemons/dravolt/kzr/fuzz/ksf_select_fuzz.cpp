// Fuzz target over start-up selection: the load of a key store from its
// master, backup and third backup copies, whose bytes come from the input.
// At start-up the library writes four stores (version 2 with update numbers
// 5 and 6, one of them with an extended part, and version 1 with 4).
// Input: one byte of settings (bit 0: third backup on; bit 1: agent role),
// then per copy a kind byte: 0 missing, 1 empty, 2..5 a store, then a
// patch count (low four bits) and that many triples of big-endian u16
// offset and xor byte; 6 raw, then a big-endian u16 length and the bytes.
//
// Each copy is first read on its own. The load must then pick a copy with
// the greatest update number among those that read and leave every copy of
// the set reading to the same keys; with no copy present it must create a
// store in every copy; with copies present of which none reads it must fail
// with 287 and change no file.
#include "kzr_fuzz_env.h"
#include "kzr_ksfsafe.h"

namespace {

using kzrfuzz::Bytes;
using kzrfuzz::Files;

const char *const kNames[KZR_KSF_COPY_MAX] = {"ks", "ks.bak", "ks.bak3"};
constexpr size_t kBaseCount = 4;
Bytes g_bases[kBaseCount];

void MakeBase(KzrCtx *ctx, size_t index, uint16_t version, uint32_t update, uint32_t keys,
              bool ext) {
  KzrKsfMem *m = nullptr;
  if (KzrNewKsfMem(ctx, version, &m) != 0) abort();
  KzrDomainCfg d = {};
  KzrKeyTypeCfg kt = {3, 32, 180, {}};
  for (uint32_t i = 0; i < keys; i++) {
    d.domainId = i % 2;
    uint8_t key[32];
    kzrfuzz::FuzzRandom(key, sizeof(key));
    if (CreateMkItemEx(ctx, m, &d, &kt, key, 16 + 8 * i, i + 1, i == 0, nullptr) != 0) abort();
  }
  if (ext) {
    KzrOrselMkInfo info = {};
    info.domainId = 2;
    info.keyId = 1;
    info.keyType = 4;
    info.createTime = {2024, 5, 6, 7, 8, 9, 1};
    info.expireTime = {2034, 5, 6, 7, 8, 9, 6};
    uint8_t pub[33], pri[24];
    kzrfuzz::FuzzRandom(pub, sizeof(pub));
    kzrfuzz::FuzzRandom(pri, sizeof(pri));
    KzrConstBuff p = {pub, sizeof(pub)}, q = {pri, sizeof(pri)};
    if (CreateMemAysmFromPlainKey(ctx, &info, &p, &q, m) != 0) abort();
  }
  m->updateNum = update;
  uint8_t work[KSF_RK_LEN];
  if (KsfWriteFile(ctx, m, "base", nullptr, work, nullptr, "fuzz") != 0) abort();
  g_bases[index] = Files()["base"];
  FreeKsfSnapshot(ctx, m);
}

KzrCtx *Setup() {
  KzrCtx *ctx = kzrfuzz::SetUpCtx();
  MakeBase(ctx, 0, 2, 5, 2, false);
  MakeBase(ctx, 1, 2, 6, 3, false);
  MakeBase(ctx, 2, 2, 6, 2, true);
  MakeBase(ctx, 3, 1, 4, 2, false);
  ctx->sys.ksfName[0] = kNames[0];
  ctx->sys.ksfName[1] = kNames[1];
  ctx->sys.ksfBackupName = kNames[2];
  return ctx;
}

// One copy from the input; false when the input has ended.
bool TakeCopy(const uint8_t **data, size_t *size, const char *name) {
  if (*size == 0) return false;
  uint8_t kind = (*data)[0] % 7;
  ++*data;
  --*size;
  if (kind == 0) return true;
  Bytes bytes;
  if (kind >= 2 && kind <= 5) {
    bytes = g_bases[kind - 2];
    size_t patches = *size == 0 ? 0 : ((*data)[0] & 15u);
    if (*size != 0) {
      ++*data;
      --*size;
    }
    size_t n = patches * 3 < *size ? patches * 3 : *size;
    kzrfuzz::Patch(&bytes, *data, n);
    *data += n;
    *size -= n;
  } else if (kind == 6 && *size >= 2) {
    size_t len = size_t{(*data)[0]} << 8 | (*data)[1];
    *data += 2;
    *size -= 2;
    if (len > *size) len = *size;
    bytes.assign(*data, *data + len);
    *data += len;
    *size -= len;
  }
  Files()[name] = bytes;
  return true;
}

struct CopyRead {
  bool present = false;
  bool ok = false;
  uint32_t update = 0;
  std::vector<std::string> keys;
};

CopyRead ReadOne(KzrCtx *ctx, const char *name) {
  CopyRead r;
  auto it = Files().find(name);
  r.present = it != Files().end() && !it->second.empty();
  if (!r.present) return r;
  KzrKsfMem *m = kzrfuzz::NewImage(ctx);
  if (KsfReadFile(ctx, name, "fuzz", m, nullptr, nullptr) == 0) {
    r.ok = true;
    r.update = m->updateNum;
    r.keys = kzrfuzz::KeyList(ctx, m);
  }
  FreeKsfSnapshot(ctx, m);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static KzrCtx *ctx = Setup();
  if (size < 1) return 0;
  ctx->sys.enableThirdBackup = data[0] & 1u;
  uint32_t role = (data[0] & 2u) != 0 ? 0 : 1;
  ++data;
  --size;
  Files().clear();
  for (const char *name : kNames) TakeCopy(&data, &size, name);
  const uint32_t count = ctx->sys.enableThirdBackup == 1 ? 3 : 2;

  std::map<std::string, Bytes> before = Files();
  CopyRead reads[KZR_KSF_COPY_MAX];
  bool present = false, readable = false;
  uint32_t best = 0;
  for (uint32_t i = 0; i < count; i++) {
    reads[i] = ReadOne(ctx, kNames[i]);
    present = present || reads[i].present;
    if (reads[i].ok && (!readable || reads[i].update > best)) best = reads[i].update;
    readable = readable || reads[i].ok;
  }

  uint64_t ret = ReadKsfSafety(ctx, role);
  KzrKsfMem *live = ctx->ksfMem;
  if (present && !readable) {
    // Nothing loads and nothing is touched.
    if (ret != KZR_ERR_NO_KSF_COPY || live != nullptr || Files() != before) abort();
    return 0;
  }
  if (live == nullptr) abort();
  // A version-1 store is loaded but refused to an agent.
  if (ret != 0 && !(ret == KZR_ERR_ROLE_TYPE && role == 0 && live->rk.version == 1)) abort();
  std::vector<std::string> keys = kzrfuzz::KeyList(ctx, live);
  if (readable) {
    bool fromBest = false;
    for (uint32_t i = 0; i < count; i++) {
      fromBest = fromBest || (reads[i].ok && reads[i].update == best && reads[i].keys == keys);
    }
    if (live->updateNum != best || !fromBest) abort();
  }
  // Every copy of the set now holds the loaded store; a third backup that
  // is off is left alone.
  for (uint32_t i = 0; i < count; i++) {
    CopyRead after = ReadOne(ctx, kNames[i]);
    if (!after.ok || after.update != live->updateNum || after.keys != keys) abort();
  }
  if (count == 2) {
    auto now = Files().find(kNames[2]), was = before.find(kNames[2]);
    bool same = (now == Files().end()) == (was == before.end()) &&
                (now == Files().end() || now->second == was->second);
    if (!same) abort();
  }
  ctx->ksfMem = FreeKsfSnapshot(ctx, ctx->ksfMem);
  ctx->ksfImage = nullptr;
  return 0;
}
