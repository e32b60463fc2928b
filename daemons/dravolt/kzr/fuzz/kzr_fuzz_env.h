// Shared start of the fuzz programs over key stores and export files: files
// kept in memory behind the component's file callbacks (a written file is
// committed on close after a clean flush, as the host's crash-safe replace
// does), a deterministic random source, the fuzzer's own root-key material,
// and a configured context with its adapter, mask and default domains.
#ifndef KZR_FUZZ_ENV_H
#define KZR_FUZZ_ENV_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "cac_adapter.h"
#include "kzr_ctx.h"
#include "kzr_ksf.h"
#include "kzr_rk.h"

// The fuzzer's own root-key material, in place of a deployment's.
extern "C" uint32_t KzrGetRootKeyMaterial(uint8_t out[KZR_RK_MATERIAL_LEN]) {
  for (uint32_t i = 0; i < KZR_RK_MATERIAL_LEN; i++) out[i] = static_cast<uint8_t>(0x5A ^ (i * 7));
  return 1;
}

namespace kzrfuzz {

using Bytes = std::vector<uint8_t>;

inline std::map<std::string, Bytes> &Files() {
  static std::map<std::string, Bytes> files;
  return files;
}

struct MemFile {
  std::string name;
  Bytes data;
  size_t pos = 0;
  uint32_t mode = 0;
  bool clean = true;  // flushed after the last write
};

inline void *MemOpen(const char *path, uint32_t mode) {
  auto it = Files().find(path);
  if (mode != VBRN_FOPEN_WRITE && it == Files().end()) return nullptr;
  MemFile *f = new MemFile;
  f->name = path;
  f->mode = mode;
  if (mode != VBRN_FOPEN_WRITE) f->data = it->second;
  return f;
}
inline int MemClose(void *fp) {
  MemFile *f = static_cast<MemFile *>(fp);
  int ret = 0;
  if (f->mode != VBRN_FOPEN_READ) {
    if (f->clean) {
      Files()[f->name] = f->data;
    } else {
      ret = -1;
    }
  }
  delete f;
  return ret;
}
inline int MemRead(void *buf, uint32_t size, void *fp) {
  MemFile *f = static_cast<MemFile *>(fp);
  if (f->pos + size > f->data.size()) {
    f->pos = f->data.size();
    return 0;
  }
  memcpy(buf, f->data.data() + f->pos, size);
  f->pos += size;
  return 1;
}
inline int MemWrite(const void *buf, uint32_t size, void *fp) {
  MemFile *f = static_cast<MemFile *>(fp);
  if (f->mode == VBRN_FOPEN_READ) return 0;
  if (f->pos + size > f->data.size()) f->data.resize(f->pos + size);
  memcpy(f->data.data() + f->pos, buf, size);
  f->pos += size;
  f->clean = false;
  return 1;
}
inline int MemFlush(void *fp) {
  static_cast<MemFile *>(fp)->clean = true;
  return 0;
}
inline int MemRemove(const char *path) { return Files().erase(path) == 1 ? 0 : -1; }
inline int64_t MemTell(void *fp) { return static_cast<int64_t>(static_cast<MemFile *>(fp)->pos); }
inline int MemSeek(void *fp, int64_t offset, uint32_t origin) {
  MemFile *f = static_cast<MemFile *>(fp);
  int64_t base = origin == VBRN_SEEK_END   ? static_cast<int64_t>(f->data.size())
                 : origin == VBRN_SEEK_SET ? 0
                                           : static_cast<int64_t>(f->pos);
  if (base + offset < 0 || base + offset > static_cast<int64_t>(f->data.size())) return -1;
  f->pos = static_cast<size_t>(base + offset);
  return 0;
}
inline int MemEof(void *fp, int *isEof) {
  MemFile *f = static_cast<MemFile *>(fp);
  *isEof = f->pos >= f->data.size() ? 1 : 0;
  return 0;
}
inline int MemErrno(void *) { return 0; }
inline int MemExists(const char *path) { return Files().count(path) != 0 ? 1 : 0; }

inline uint64_t &RandState() {
  static uint64_t state = 1;
  return state;
}
inline int FuzzRandom(uint8_t *buf, uint32_t len) {
  for (uint32_t i = 0; i < len; i++) {
    RandState() = RandState() * 6364136223846793005ull + 1442695040888963407ull;
    buf[i] = static_cast<uint8_t>(RandState() >> 56);
  }
  return 1;
}
inline int FuzzGmTime(const time_t *t, struct tm *out) {
  return gmtime_r(t, out) != nullptr ? 1 : 0;
}

// The default context with in-memory files, the adapter, the mask, the
// default configuration and a root-key iteration count of 1.
inline KzrCtx *SetUpCtx() {
  KzrCtx *ctx = GetKzrCtx();
  VbrnFileCallbacks f = {MemOpen, MemClose, MemRead, MemWrite, MemFlush, MemRemove,
                         MemTell, MemSeek, MemEof, MemErrno, MemExists};
  ctx->cb.file = f;
  ctx->cb.rng.getRandomNum = FuzzRandom;
  ctx->cb.time.gmTime = FuzzGmTime;
  if (CacAdaptNewCtx(ctx) != 0 || InitMaskCode(ctx) != 0 || CfgDataInitEx(ctx, nullptr) != 0) {
    abort();
  }
  KzrRootKeyCfg rk = {3650, 1, {}};
  CfgSetRootKeyCfg(ctx, &rk);
  return ctx;
}

inline KzrKsfMem *NewImage(KzrCtx *ctx) {
  KzrKsfMem *m = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKsfMem)));
  if (m == nullptr) abort();
  memset(m, 0, sizeof(*m));
  return m;
}

// Every key of an image: each master key as its information followed by
// the plain key, then each asymmetric key as its information, its set's tag,
// the public and the plain private key.
inline std::vector<std::string> KeyList(KzrCtx *ctx, const KzrKsfMem *m) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < VbrnArrGetCount(m->mkArr); i++) {
    const KzrMemMk *k = static_cast<const KzrMemMk *>(VbrnArrGetAt(m->mkArr, i));
    uint8_t plain[KZR_MK_KEY_MAX];
    uint32_t len = sizeof(plain);
    if (k->keyLen > KZR_MK_CREATE_MAX || UnprotectData(ctx, k->key, k->keyLen, plain, &len) != 0) {
      abort();
    }
    out.emplace_back(reinterpret_cast<const char *>(&k->info), sizeof(KzrMkInfo));
    out.back().append(reinterpret_cast<const char *>(plain), len);
  }
  for (int32_t s = 0; s < VbrnArrGetCount(m->asymSets); s++) {
    const OrselKsfMem *set = static_cast<const OrselKsfMem *>(VbrnArrGetAt(m->asymSets, s));
    for (int32_t i = 0; i < VbrnArrGetCount(set->keys); i++) {
      const MemOrselKey *k = static_cast<const MemOrselKey *>(VbrnArrGetAt(set->keys, i));
      std::vector<uint8_t> pri(k->pair.pri.len);
      uint32_t len = k->pair.pri.len;
      if (len != 0 && UnprotectData(ctx, k->pair.pri.data, len, pri.data(), &len) != 0) abort();
      out.emplace_back(reinterpret_cast<const char *>(&k->info), sizeof(KzrOrselMkInfo));
      out.back().push_back(static_cast<char>(set->tag));
      out.back().append(reinterpret_cast<const char *>(k->pair.pub.data), k->pair.pub.len);
      out.back().append(reinterpret_cast<const char *>(pri.data()), len);
    }
  }
  return out;
}

// Applies the patches of an input to bytes: triples of a big-endian u16
// offset (modulo the size) and an xor byte.
inline void Patch(Bytes *bytes, const uint8_t *data, size_t size) {
  if (bytes->empty()) return;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    size_t off = (size_t{data[i]} << 8 | data[i + 1]) % bytes->size();
    (*bytes)[off] ^= data[i + 2];
  }
}

}  // namespace kzrfuzz

#endif  // KZR_FUZZ_ENV_H
