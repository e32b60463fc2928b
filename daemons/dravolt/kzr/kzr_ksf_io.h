// The stream of one key-store file read or write, shared by the base file
// and the extended section behind it: the open file, the running digests,
// the optional write cache, and the length-value and sub-record routines.
#ifndef KZR_KSF_IO_H
#define KZR_KSF_IO_H

#include <stdint.h>

#include <vector>

#include "kzr_ksf.h"

namespace kzrksf {

struct KsfStream {
  KzrCtx *ctx = nullptr;
  void *fp = nullptr;
  KzrDigestArr dig = {};
  uint8_t *cache = nullptr;
  uint32_t fill = 0;
  uint32_t size = 0;
  // When set, every byte read is appended to it.
  std::vector<uint8_t> *capture = nullptr;
  // When set, every byte written to the file is appended to it.
  std::vector<uint8_t> *written = nullptr;
};

void PutBe32(uint8_t *p, uint32_t v);
uint32_t GetBe32(const uint8_t *p);
uint64_t LeU64(const uint8_t *p);

// Writes through the cache (outside the digests).
uint64_t KzrWriteKsfBuffer(KsfStream *s, const uint8_t *data, uint32_t len);
// Writes through the cache and feeds the running digests.
uint64_t WriteKsfData(KsfStream *s, const uint8_t *data, uint32_t len);
uint64_t KzrWriteBuffAndFlush(KsfStream *s);
uint64_t ReadKsfDataWithoutDigest(KsfStream *s, uint8_t *buf, uint32_t len);
uint64_t ReadKsfData(KsfStream *s, uint8_t *buf, uint32_t len);
// A u32 big-endian length (at most max, else 255) and that many bytes into
// a new buffer, both digested.
uint64_t ReadBuffLenInKsf(KsfStream *s, uint32_t max, uint8_t **out, uint32_t *outLen);
// WriteLv: length and bytes through the digests; WriteLvWithOutHash outside.
uint64_t WriteLenBuf(KsfStream *s, const uint8_t *data, uint32_t len);
uint64_t WriteLvWithOutHash(KsfStream *s, const uint8_t *data, uint32_t len);
// Reads a length outside the digests; 0 reads nothing and leaves *len;
// above 512 or above the capacity *len: 2000.
uint64_t ReadLvWithoutDigest(KsfStream *s, uint8_t *buf, uint32_t *len);
// One sub-record list; nothing is written for an empty list.
uint64_t WriteExtSubs(KsfStream *s, uint8_t tag, const VbrnArr *arr);
// Reads a list when present is 1; a count of 0 leaves *out null.
uint64_t ReadExtSubs(KsfStream *s, uint32_t present, uint8_t expectTag, VbrnArr **out);

// The extended section behind the base data: written when the root-key
// record's extension flag is 1, read and verified likewise. rk is in host
// order with plain materials; rmk is the 64-byte root master key of
// versions 1 and 2 (null for version 3).
uint64_t KzrWriteExtKsf(KzrCtx *ctx, KsfStream *s, const KzrKsfMem *image, const KzrKsfRk *rk,
                        const uint8_t *rmk, const char *name);
uint64_t KzrReadExtKsf(KzrCtx *ctx, KsfStream *s, const KzrKsfRk *rk, const uint8_t *rmk,
                       KzrKsfMem *image, uint32_t *algOut, const char *name, uint32_t *readFlag);

}  // namespace kzrksf

#endif  // KZR_KSF_IO_H
