// Fuzz target over the key-store reader. Files live in memory behind the
// component's file callbacks. At start-up the library writes one store of
// each kind (version 1 and 2 in software, version 3 under the hardware
// stand-in, with and without extension blocks and asymmetric key sets); an
// input either patches one of them (first byte 0..3, then triples of
// big-endian u16 offset and xor byte) or is itself a whole file (first byte 4.., second byte: hardware
// root key present when odd). A store that reads must write back and read
// again to the same keys.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "hwkeymgr/hwkeymgr.h"
#include "kzr_fuzz_env.h"

using kzrfuzz::FuzzRandom;
using kzrfuzz::KeyList;
using kzrfuzz::NewImage;

namespace {

// ---- in-memory files ----------------------------------------------------------------

struct MemFile {
  std::vector<uint8_t> *data;
  size_t pos;
  bool write;
};
std::vector<uint8_t> g_files[2];  // 0 the input, 1 the rewrite

std::vector<uint8_t> *FileOf(const char *path) { return &g_files[path[0] == 'w' ? 1 : 0]; }

void *MemOpen(const char *path, uint32_t mode) {
  MemFile *f = new MemFile{FileOf(path), 0, mode == VBRN_FOPEN_WRITE};
  if (f->write) f->data->clear();
  return f;
}
int MemClose(void *fp) {
  delete static_cast<MemFile *>(fp);
  return 0;
}
int MemRead(void *buf, uint32_t size, void *fp) {
  MemFile *f = static_cast<MemFile *>(fp);
  if (f->pos + size > f->data->size()) return 0;
  memcpy(buf, f->data->data() + f->pos, size);
  f->pos += size;
  return 1;
}
int MemWrite(const void *buf, uint32_t size, void *fp) {
  MemFile *f = static_cast<MemFile *>(fp);
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  f->data->insert(f->data->end(), b, b + size);
  return 1;
}
int MemFlush(void *) { return 0; }
int64_t MemTell(void *fp) { return static_cast<int64_t>(static_cast<MemFile *>(fp)->pos); }
int MemSeek(void *fp, int64_t offset, uint32_t origin) {
  MemFile *f = static_cast<MemFile *>(fp);
  int64_t base = origin == VBRN_SEEK_END ? static_cast<int64_t>(f->data->size())
                 : origin == VBRN_SEEK_SET ? 0
                                           : static_cast<int64_t>(f->pos);
  if (base + offset < 0 || base + offset > static_cast<int64_t>(f->data->size())) return -1;
  f->pos = static_cast<size_t>(base + offset);
  return 0;
}
int MemErrno(void *) { return 0; }

std::vector<uint8_t> g_bases[4];

void MakeBase(KzrCtx *ctx, int index, uint16_t version, bool ext) {
  ctx->haveHw = version == 3 ? 1 : 0;
  KzrKsfMem *m = nullptr;
  uint64_t made = KzrNewKsfMem(ctx, version, &m);
  if (made != 0) {
    fprintf(stderr, "store set-up failed: %lu\n", static_cast<unsigned long>(made));
    abort();
  }
  KzrDomainCfg d = {};
  KzrKeyTypeCfg kt = {3, 32, 180, {}};
  for (uint32_t i = 0; i < 3; i++) {
    d.domainId = i % 2;
    uint8_t key[32];
    FuzzRandom(key, sizeof(key));
    uint64_t r = CreateMkItemEx(ctx, m, &d, &kt, key, 16 + 8 * i, i + 1, i == 0, nullptr);
    if (r != 0) {
      fprintf(stderr, "store set-up failed: %lu\n", static_cast<unsigned long>(r));
      abort();
    }
  }
  if (ext) {
    // Two asymmetric keys, one public only, and a set with sub-records.
    for (uint32_t i = 0; i < 2; i++) {
      KzrOrselMkInfo info = {};
      info.domainId = 2;
      info.keyId = i + 1;
      info.keyType = 4;
      info.createTime = {2024, 5, 6, 7, 8, 9, 1};
      info.expireTime = {2034, 5, 6, 7, 8, 9, 6};
      uint8_t pub[33], pri[24];
      FuzzRandom(pub, sizeof(pub));
      FuzzRandom(pri, sizeof(pri));
      KzrConstBuff p = {pub, sizeof(pub)}, q = {pri, i == 0 ? uint32_t{sizeof(pri)} : 0u};
      if (CreateMemAysmFromPlainKey(ctx, &info, &p, &q, m) != 0) abort();
    }
    OrselKsfMem *set = KzrGetOrselKsfMemByTag(m, KZR_ORSEL_ASYM_TAG);
    uint8_t sv[4] = {9, 8, 7, 6};
    KzrSubTlv ss = {5, 1, 0, nullptr, 4, sv, 4, sv};
    set->ftrExt = KzrNewSubArr(ctx);
    if (set->ftrExt == nullptr || KzrAddSubTlv(ctx, set->ftrExt, &ss) != 0) abort();
    m->hdrExt = KzrNewSubArr(ctx);
    uint8_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    KzrSubTlv s = {2, 9, 8, v, 4, v, 8, v};
    if (KzrAddSubTlv(ctx, m->hdrExt, &s) != 0) abort();
  }
  uint8_t work[KSF_RK_LEN];
  if (KsfWriteFile(ctx, m, "w", nullptr, work, nullptr, "fuzz") != 0) abort();
  g_bases[index] = g_files[1];
  FreeKsfSnapshot(ctx, m);
}

KzrCtx *Setup() {
  KzrCtx *ctx = kzrfuzz::SetUpCtx();
  // The input and the rewrite only, in place of the shared files by name.
  VbrnFileCallbacks f = {MemOpen, MemClose, MemRead, MemWrite, MemFlush, nullptr,
                         MemTell, MemSeek, nullptr, MemErrno, nullptr};
  ctx->cb.file = f;
  VbrnHardwareCallbacks hw = hwk::Callbacks();
  ctx->cb.hw = hw;
  KzrHardRkInitParam p = {};
  ctx->haveHw = 1;
  if (KzrHardRkInit(ctx, &p) != 0) abort();
  MakeBase(ctx, 0, 1, false);
  MakeBase(ctx, 1, 2, false);
  MakeBase(ctx, 2, 2, true);
  MakeBase(ctx, 3, 3, true);
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static KzrCtx *ctx = Setup();
  if (size < 2) return 0;
  if (data[0] < 4) {
    g_files[0] = g_bases[data[0]];
    ctx->haveHw = data[0] == 3 ? 1 : 0;
    for (size_t i = 1; i + 3 <= size; i += 3) {
      size_t off = (size_t{data[i]} << 8 | data[i + 1]) % g_files[0].size();
      g_files[0][off] ^= data[i + 2];
    }
  } else {
    ctx->haveHw = data[1] & 1;
    g_files[0].assign(data + 2, data + size);
  }
  KzrKsfMem *m = NewImage(ctx);
  if (ReadKsf(ctx, "r", "fuzz", m) == 0) {
    std::vector<std::string> keys = KeyList(ctx, m);
    uint8_t work[KSF_RK_LEN];
    if (KsfWriteFile(ctx, m, "w", nullptr, work, nullptr, "fuzz") != 0) abort();
    g_files[0] = g_files[1];
    KzrKsfMem *again = NewImage(ctx);
    if (ReadKsf(ctx, "r", "fuzz", again) != 0 || KeyList(ctx, again) != keys) abort();
    FreeKsfSnapshot(ctx, again);
  }
  FreeKsfSnapshot(ctx, m);
  return 0;
}
