// The key-store file: writer and reader of the three format versions, the
// running digests over the stored bytes, the write cache, extension blocks
// and the version-3 trailer.
#include <openssl/crypto.h>
#include <string.h>

#include <set>
#include <utility>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_default.h"
#include "kzr_ksf.h"
#include "kzr_ksf_io.h"
#include "kzr_rk.h"
#include "vbrn_util.h"

namespace kzrksf {

// WriteBody puts these bytes at the start of the file and ReadBody refuses a file that starts
// otherwise, so changing one of them makes existing stores unreadable. They are covered by the
// digest on both sides.
constexpr uint8_t kKsfFlag[KSF_FLAG_LEN] = {
    0x5F, 0x64, 0x97, 0x8D, 0x19, 0x4F, 0x89, 0xCF, 0xA8, 0x3F, 0x8E, 0xE1, 0xDB, 0x01, 0x3C, 0x0C,
    0x88, 0x42, 0x4A, 0x1C, 0xB7, 0xFC, 0xAD, 0x70, 0x4E, 0x45, 0x13, 0xA5, 0x14, 0x46, 0x71, 0x6C};

// Number of records between calls to VbrnDoEvents. With 1000 records the read loop and the write
// loop both call it twice, after 400 and after 800 records.
constexpr uint32_t kDoEventsEvery = 400;
// In a version-1 or version-2 record the cipher starts at offset 96 and the HMAC at 224, which
// leaves 128 bytes between them; with 32 bytes of HMAC the record ends at 256.
constexpr uint32_t kV12CipherMax = 128;
constexpr uint32_t kV12HmacLen = 32;

// Lengths and counts are stored big-endian whatever the host: 272 (0x00000110) becomes 00 00 01
// 10.
void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t GetBe32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// The first byte is the lowest: 01 02 00 00 00 00 00 00 gives 0x0201, or 513. The callers here use
// it to show the start of a digest or HMAC in the log.
uint64_t LeU64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

}  // namespace kzrksf

namespace {

using namespace kzrksf;

uint32_t GetU32(const uint8_t *p) {
  uint32_t v = 0;
  memcpy(&v, p, 4);
  return v;
}
void PutU32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

}  // namespace

namespace kzrksf {

// VbrnFwrite reports success as 1. The copy in written grows after a successful write, so it holds
// what went to the file, in file order, without the bytes still waiting in the cache.
static uint64_t FileWrite(KsfStream *s, const uint8_t *data, uint32_t len) {
  if (VbrnFwrite(s->ctx, data, len, s->fp) != 1) {
    KZR_LOG_ERR(s->ctx, "VBRN_FWRITE_MUST failed, errno %d", VbrnFerrno(s->ctx, s->fp));
    return KZR_ERR_FILE_WRITE;
  }
  if (s->written != nullptr) s->written->insert(s->written->end(), data, data + len);
  return KZR_OK;
}

// Writes through the cache: a piece that does not fit the free room first
// pushes the cached bytes out; a piece larger than the cache goes directly.
uint64_t KzrWriteKsfBuffer(KsfStream *s, const uint8_t *data, uint32_t len) {
  // With size 100 and fill 80, a 30-byte piece exceeds the 20 bytes left: the 80 go out and the
  // piece is cached, so fill is 30. A 150-byte piece also pushes the 80 out first, which keeps the
  // file order, and is then written directly.
  if (len == 0) return KZR_OK;
  if (s->cache == nullptr) return FileWrite(s, data, len);
  uint64_t ret = KZR_OK;
  if (len > s->size - s->fill && s->fill != 0) {
    if ((ret = FileWrite(s, s->cache, s->fill)) != KZR_OK) return ret;
    s->fill = 0;
  }
  if (len <= s->size - s->fill) {
    memcpy(s->cache + s->fill, data, len);
    s->fill += len;
    return KZR_OK;
  }
  return FileWrite(s, data, len);
}

// The digest takes the bytes when they are accepted, not when they reach the file, so it does not
// depend on the cache. A failed write leaves it as it was.
uint64_t WriteKsfData(KsfStream *s, const uint8_t *data, uint32_t len) {
  if (len == 0) return KZR_OK;
  uint64_t ret = KzrWriteKsfBuffer(s, data, len);
  return ret != KZR_OK ? ret : KzrDigestUpdateArr(s->ctx, &s->dig, data, len);
}

// Has to run after the last piece, because CloseStream frees the cache without writing it. fill is
// reset after a successful write, so a repeated call does not write the same bytes twice.
uint64_t KzrWriteBuffAndFlush(KsfStream *s) {
  if (s->cache != nullptr && s->fill != 0) {
    uint64_t ret = FileWrite(s, s->cache, s->fill);
    if (ret != KZR_OK) return ret;
    s->fill = 0;
  }
  if (VbrnFflush(s->ctx, s->fp) != 0) {
    KZR_LOG_ERR(s->ctx, "KzrWriteBuffAndFlush VBRN_FFLUSH failed, errno %d",
                VbrnFerrno(s->ctx, s->fp));
    return KZR_ERR_FILE_FLUSH;
  }
  return KZR_OK;
}

// Called directly for bytes that must bypass the digest: the flag and header, which are read
// before the digest algorithm is known, and the trailer, which holds the digest itself.
uint64_t ReadKsfDataWithoutDigest(KsfStream *s, uint8_t *buf, uint32_t len) {
  if (len == 0) return KZR_OK;
  if (VbrnFread(s->ctx, buf, len, s->fp) != 1) return KZR_ERR_KSF_SHORT_READ;
  if (s->capture != nullptr) s->capture->insert(s->capture->end(), buf, buf + len);
  return KZR_OK;
}

uint64_t ReadKsfData(KsfStream *s, uint8_t *buf, uint32_t len) {
  uint64_t ret = ReadKsfDataWithoutDigest(s, buf, len);
  return ret != KZR_OK ? ret : KzrDigestUpdateArr(s->ctx, &s->dig, buf, len);
}

// A u32 big-endian length (at most max) and that many bytes into a new buffer.
uint64_t ReadBuffLenInKsf(KsfStream *s, uint32_t max, uint8_t **out, uint32_t *outLen) {
  // The length is checked against max before the allocation, so a damaged length cannot ask for a
  // huge buffer. Length 0 gives a null pointer. If the length is unreadable or too large, *out and
  // *outLen are not written, so callers initialise them. The caller frees the buffer.
  uint8_t lenBytes[4];
  uint64_t ret = ReadKsfData(s, lenBytes, 4);
  if (ret != KZR_OK) return ret;
  uint32_t len = GetBe32(lenBytes);
  if (len > max) {
    KZR_LOG_ERR(s->ctx, "dataLen %u.", len);
    return KZR_ERR_KSF_FORMAT;
  }
  *out = nullptr;
  *outLen = 0;
  if (len == 0) return KZR_OK;
  uint8_t *buf = static_cast<uint8_t *>(KZR_MEM_ALLOC(s->ctx, len));
  if (buf == nullptr) return KZR_ERR_MALLOC;
  if ((ret = ReadKsfData(s, buf, len)) != KZR_OK) {
    KZR_MEM_CLEAR_FREE(s->ctx, buf, len);
    return ret;
  }
  *out = buf;
  *outLen = len;
  return KZR_OK;
}

// Counterpart of ReadBuffLenInKsf. Empty data is stored as four zero bytes, which the reader turns
// back into a null buffer of length 0.
uint64_t WriteLenBuf(KsfStream *s, const uint8_t *data, uint32_t len) {
  uint8_t lenBytes[4];
  PutBe32(lenBytes, len);
  uint64_t ret = WriteKsfData(s, lenBytes, 4);
  return ret != KZR_OK ? ret : WriteKsfData(s, data, len);
}

// ---- extension blocks --------------------------------------------------------------

uint64_t WriteLvWithOutHash(KsfStream *s, const uint8_t *data, uint32_t len) {
  uint8_t lenBytes[4];
  PutBe32(lenBytes, len);
  uint64_t ret = KzrWriteKsfBuffer(s, lenBytes, 4);
  return ret != KZR_OK ? ret : KzrWriteKsfBuffer(s, data, len);
}

uint64_t ReadLvWithoutDigest(KsfStream *s, uint8_t *buf, uint32_t *len) {
  uint8_t lenBytes[4];
  uint64_t ret = ReadKsfDataWithoutDigest(s, lenBytes, 4);
  if (ret != KZR_OK) return ret;
  uint32_t n = GetBe32(lenBytes);
  if (n == 0) return KZR_OK;
  // The length has to fit the format's limit as well as the room the caller states in *len, and it
  // is checked before buf is written.
  if (n > KSF_EXT_BUF_MAX || n > *len) {
    KZR_LOG_ERR(s->ctx, "value len is too large, actual %u", n);
    return KZR_ERR_LV_LEN;
  }
  if ((ret = ReadKsfDataWithoutDigest(s, buf, n)) != KZR_OK) return ret;
  *len = n;
  return KZR_OK;
}

uint64_t WriteExtSubs(KsfStream *s, uint8_t tag, const VbrnArr *arr) {
  uint8_t head[5];
  int32_t n = VbrnArrGetCount(arr);
  if (n == 0) return KZR_OK;
  // Null slots are skipped below and so must not be counted: ReadExtSubs reads exactly as many
  // sub-blocks as the count says. Three slots with one null give a count of 2.
  uint32_t present = 0;
  for (int32_t i = 0; i < n; i++) present += VbrnArrGetAt(arr, i) != nullptr ? 1 : 0;
  head[0] = tag;
  PutBe32(head + 1, present);
  uint64_t ret = WriteKsfData(s, head, sizeof(head));
  for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
    const KzrSubTlv *sub = static_cast<const KzrSubTlv *>(VbrnArrGetAt(arr, i));
    if (sub == nullptr) continue;
    head[0] = sub->tag;
    // A sub-block is a 5-byte head, the tag and the algorithm, followed by three fields with a
    // 4-byte length each. With 12 bytes of iv, 16 of tag data and 20 of value it takes 5 + 16 + 20
    // + 24 = 65 bytes.
    PutBe32(head + 1, sub->alg);
    ret = WriteKsfData(s, head, sizeof(head));
    if (ret == KZR_OK) ret = WriteLenBuf(s, sub->iv, sub->ivLen);
    if (ret == KZR_OK) ret = WriteLenBuf(s, sub->tagData, sub->tagLen);
    if (ret == KZR_OK) ret = WriteLenBuf(s, sub->value, sub->valueLen);
  }
  return ret;
}

// present is the header's flag and not a count. With 0 the file has no such block, so nothing is
// read and *out stays. Otherwise the old array is finalized first, and *out is left null if
// reading fails or the block lists no entries.
uint64_t ReadExtSubs(KsfStream *s, uint32_t present, uint8_t expectTag, VbrnArr **out) {
  KzrCtx *ctx = s->ctx;
  if (present == 0) return KZR_OK;
  VbrnArrFinalize(ctx, *out);
  *out = nullptr;
  uint8_t head[5];
  uint64_t ret = ReadKsfData(s, head, sizeof(head));
  if (ret != KZR_OK) return ret;
  if (head[0] != expectTag) {
    KZR_LOG_ERR(ctx, "extTag(%u) not match expectExtTag(%u).", head[0], expectTag);
    return KZR_ERR_EXT_TAG;
  }
  uint32_t n = GetBe32(head + 1);
  if (n > KSF_EXT_SUB_MAX) {
    KZR_LOG_ERR(ctx, "sub tlv num (%u) invalid, (MAX = %u).", n, KSF_EXT_SUB_MAX);
    return KZR_ERR_EXT_SUB_MANY;
  }
  if (n == 0) return KZR_OK;
  VbrnArr *arr = KzrNewSubArr(ctx);
  if (arr == nullptr) return KZR_ERR_MALLOC;
  for (uint32_t i = 0; i < n && ret == KZR_OK; i++) {
    KzrSubTlv sub = {};
    ret = ReadKsfData(s, head, sizeof(head));
    sub.tag = head[0];
    sub.alg = GetBe32(head + 1);
    if (ret == KZR_OK) ret = ReadBuffLenInKsf(s, KSF_EXT_BUF_MAX, &sub.iv, &sub.ivLen);
    if (ret == KZR_OK) ret = ReadBuffLenInKsf(s, KSF_EXT_BUF_MAX, &sub.tagData, &sub.tagLen);
    if (ret == KZR_OK) ret = ReadBuffLenInKsf(s, KSF_EXT_BUF_MAX, &sub.value, &sub.valueLen);
    if (ret == KZR_OK) ret = KzrAddSubTlv(ctx, arr, &sub);
    // These buffers are released after success and failure alike, so an array element must not
    // hold on to the pointers. sub starts zeroed on each pass, so fields that were not reached are
    // null here.
    KZR_MEM_CLEAR_FREE(ctx, sub.iv, sub.ivLen);
    KZR_MEM_CLEAR_FREE(ctx, sub.tagData, sub.tagLen);
    KZR_MEM_CLEAR_FREE(ctx, sub.value, sub.valueLen);
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "ReadSubArr failed %lu", ret);
    VbrnArrFinalize(ctx, arr);
    return ret;
  }
  *out = arr;
  return KZR_OK;
}

}  // namespace kzrksf

namespace {

// ---- records -------------------------------------------------------------------------

// The keyed contexts of one pass over a file's version-1 and version-2
// records: the record cipher on the root master key, the record HMAC on its
// second half, and SHA-256 for the keys read. Keying a context (the key
// schedule, the HMAC pads, the digest looked up) costs more than one
// record's own work, so each is keyed at the first record that needs it and
// restarted for every other one. They hold only what the pass's root master
// key buffer holds, and for no longer: they are freed, and cleansed by the
// library, when the pass ends.
struct RecordKeys {
  explicit RecordKeys(KzrCtx *c) : ctx(c) {}
  // The destructor frees the contexts, so a copied object would free them a second time.
  RecordKeys(const RecordKeys &) = delete;
  RecordKeys &operator=(const RecordKeys &) = delete;
  ~RecordKeys() {
    CacCipherFree(ctx->cacLibCtx, &cipher);
    CacHmacReleaseCtx(ctx->cacLibCtx, &mac);
    CacDigestReleaseCtx(ctx->cacLibCtx, &sha);
  }

  // The cipher of alg keyed with the first keyLen bytes of rmk, encrypting
  // when enc is 1 (a record naming another algorithm than the last, or the
  // other direction, gets a context of its own).
  uint64_t Cipher(uint32_t alg, uint32_t enc, const uint8_t *rmk, uint32_t keyLen, CacCtx **out) {
    // The algorithm and direction are compared, but not the key: one RecordKeys object must stay
    // with one root master key, or a context keyed with the earlier one would be used. cipherAlg
    // and cipherEnc change only after the new context has been made.
    if (cipher == nullptr || cipherAlg != alg || cipherEnc != enc) {
      CacCipherFree(ctx->cacLibCtx, &cipher);
      uint64_t ret = CacCipherKeep(ctx->cacLibCtx, &cipher, alg, enc, rmk, keyLen, 16);
      if (ret != KZR_OK) return ret;
      cipherAlg = alg;
      cipherEnc = enc;
    }
    *out = cipher;
    return KZR_OK;
  }

  // The HMAC of alg over the items, keyed with the MAC half of rmk.
  uint64_t Hmac(uint32_t alg, const uint8_t *rmk, const VbrnBuff *items, uint32_t n,
                uint8_t *out, uint32_t *outLen) {
    uint64_t ret = KZR_OK;
    // rmk must hold at least 64 bytes, because bytes 32 to 63 are the key. As in Cipher, a change
    // of key would go unnoticed; only another algorithm leads to a new context.
    if (mac == nullptr || macAlg != alg) {
      CacHmacReleaseCtx(ctx->cacLibCtx, &mac);
      ret = CacHmacInit(ctx->cacLibCtx, &mac, alg, rmk + 32, 32);
      if (ret != KZR_OK) {
        KZR_LOG_ERR(ctx, "CacHmacInit failed %lu", static_cast<unsigned long>(ret));
        return ret;
      }
      macAlg = alg;
    } else {
      ret = CacHmacRestart(ctx->cacLibCtx, mac);
    }
    for (uint32_t i = 0; i < n && ret == KZR_OK; i++) {
      ret = CacHmacUpdate(ctx->cacLibCtx, mac, items[i].data, items[i].len);
    }
    if (ret == KZR_OK) ret = CacHmacFinalKeep(ctx->cacLibCtx, mac, out, outLen);
    if (ret != KZR_OK) {
      // A context left in the middle of a message is not restarted.
      CacHmacReleaseCtx(ctx->cacLibCtx, &mac);
    }
    return ret;
  }

  // The next fresh 16-byte vector of a record being sealed: vectors are
  // drawn from the random source a batch at a time, each used once.
  uint64_t NextIv(uint8_t *out) {
    // ivAt starts at kIvBatch, so the first call fills ivs: 64 * 16 = 1024 bytes serve 64 records,
    // and the 65th call draws again. If the random source fails, ivAt stays at the end, and the
    // next call draws again instead of reusing a vector.
    if (ivAt == kIvBatch) {
      uint64_t ret = CacAdaptRandom(ctx, ivs, sizeof(ivs));
      if (ret != KZR_OK) return ret;
      ivAt = 0;
    }
    memcpy(out, ivs + ivAt * 16, 16);
    OPENSSL_cleanse(ivs + ivAt * 16, 16);
    ivAt++;
    return KZR_OK;
  }

  // SHA-256 of data.
  uint64_t Sha256(const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen) {
    // A failure releases the context, so the next call begins with a new one. *outLen passes in
    // the room available in out.
    uint64_t ret = sha == nullptr ? CacDigestInit(ctx->cacLibCtx, &sha, CAC_ALG_SHA256)
                                  : CacDigestRestart(ctx->cacLibCtx, sha);
    if (ret == KZR_OK) ret = CacDigestUpdate(ctx->cacLibCtx, sha, data, len);
    if (ret == KZR_OK) ret = CacDigestFinalKeep(ctx->cacLibCtx, sha, out, outLen);
    if (ret != KZR_OK) CacDigestReleaseCtx(ctx->cacLibCtx, &sha);
    return ret;
  }

  static constexpr uint32_t kIvBatch = 64;
  KzrCtx *ctx;
  uint8_t ivs[kIvBatch * 16] = {};
  uint32_t ivAt = kIvBatch;
  CacCtx *cipher = nullptr;
  uint32_t cipherAlg = 0;
  uint32_t cipherEnc = 0;
  void *mac = nullptr;
  uint32_t macAlg = 0;
  void *sha = nullptr;
};

uint64_t RecordHmac(RecordKeys *keys, uint16_t version, uint8_t hmacCode, const uint8_t *rec,
                    const uint8_t *plain, uint32_t plainLen, const uint8_t *rmk, uint8_t *out) {
  // Covers the start of the record, the plain length at offset 92 and the plain key. Version 1
  // takes the first 72 bytes of the record, the other version the first 28. As the plain key is
  // part of it, the reader can check it only after decrypting.
  uint32_t alg = 0;
  if (CvtShortCodeToHmacAlg(hmacCode, &alg) != KZR_OK) return KZR_ERR_ALG_CODE;
  VbrnBuff items[4];
  uint32_t n = 0;
  if (version == 1) {
    items[n++] = {const_cast<uint8_t *>(rec), 72};
  } else {
    items[n++] = {const_cast<uint8_t *>(rec), 28};
  }
  items[n++] = {const_cast<uint8_t *>(rec + 92), 4};
  items[n++] = {const_cast<uint8_t *>(plain), plainLen};
  uint8_t mac[64];
  uint32_t macLen = sizeof(mac);
  uint64_t ret = keys->Hmac(alg, rmk, items, n, mac, &macLen);
  // The record has exactly 32 bytes for the HMAC, so an algorithm with another output size, such
  // as SHA-512 with 64 bytes, is refused and not cut short.
  if (ret == KZR_OK && macLen != kV12HmacLen) ret = KZR_ERR_ALG_CODE;
  if (ret == KZR_OK) memcpy(out, mac, kV12HmacLen);
  return ret;
}

// Builds the file form of one version-1 or version-2 record into rec (256).
uint64_t MakeV12Record(KzrCtx *ctx, RecordKeys *keys, const KzrKsfRk *rk, const KzrMemMk *mk,
                       const uint8_t *rmk, uint8_t *rec) {
  // Offsets in the record: key info 0, algorithm 28, vector 72, cipher length 88, plain length 92,
  // cipher 96, HMAC 224. Version 1 is written with AES-256-CBC whatever algorithm is configured.
  uint16_t version = rk->version;
  uint32_t alg = version == 1 ? CAC_ALG_AES256_CBC : CfgGetSymAlg(ctx);
  uint8_t plain[kV12CipherMax];
  uint32_t plainLen = sizeof(plain);
  memset(rec, 0, KSF_MK_LEN);
  uint64_t ret = UnprotectData(ctx, mk->key, mk->keyLen, plain, &plainLen);
  uint32_t rmkLen = 0;
  if (ret == KZR_OK) ret = KzrGetRMKeyByteLen(alg, &rmkLen);
  if (ret == KZR_OK) ret = keys->NextIv(rec + 72);
  if (ret == KZR_OK) {
    memcpy(rec, &mk->info, sizeof(KzrMkInfo));
    PutU32(rec + 28, alg);
    PutU32(rec + 92, plainLen);
    // Version 2 authenticates the stored (big-endian) form; version 1 the
    // record as held in memory.
    if (version != 1) CvtByteOrderForKsfMk(rec, VBRN_HOST_TO_NET, version);
    ret = RecordHmac(keys, version, rk->hmacCode, rec, plain, plainLen, rmk, rec + 224);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Create HMAC fail.");
  }
  if (ret == KZR_OK) {
    uint32_t cipherLen = kV12CipherMax;
    CacCtx *cipher = nullptr;
    ret = keys->Cipher(alg, 1, rmk, rmkLen, &cipher);
    if (ret == KZR_OK) {
      ret = CacCipherKeptMessage(ctx->cacLibCtx, cipher, rec + 72, 16, plain, plainLen, rec + 96,
                                 &cipherLen);
    }
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "CacEncrypt() fail. %lu", ret);
      ret = KZR_ERR_ENCRYPT;
    } else if (version == 1) {
      // Version 1 is converted only now, after its HMAC was made over the host-order form, and
      // with the cipher length already in place. Version 2 was converted before the HMAC, so its
      // cipher length has to be stored big-endian directly.
      PutU32(rec + 88, cipherLen);
      CvtByteOrderForKsfMk(rec, VBRN_HOST_TO_NET, version);
    } else {
      PutBe32(rec + 88, cipherLen);
    }
  }
  // Errors fall through to this line, so the plain key is wiped on failure too.
  OPENSSL_cleanse(plain, sizeof(plain));
  return ret;
}

// State of one read. No destructor releases the buffers in rec and rmk or wipes the plain
// materials in rk; KsfReadFileKeepingBytes does both after the body has been read.
struct ReadState {
  explicit ReadState(KzrCtx *ctx) : keys(ctx) {}
  KzrKsfRk rk;           // host order, plain materials
  VbrnBuff rec = {};     // record buffer
  VbrnBuff rmk = {};     // root master key
  uint32_t firstAlg = 0;
  // The domain and key ids read so far, so that a repeated id is refused
  // without a scan of the array per record (used when the image started
  // empty; otherwise the insertion scans).
  bool indexed = false;
  std::set<std::pair<uint32_t, uint32_t>> ids;
  RecordKeys keys;
};

// Adds a record read from the file, refusing a repeated domain and key id.
uint64_t AddReadMk(KzrCtx *ctx, ReadState *st, KzrKsfMem *image, KzrMemMk *mk,
                   uint32_t protectedFlag) {
  if (!st->indexed) return AddMkToArray(ctx, image, mk, protectedFlag);
  // The id goes into the set before the array is tried and is taken out again on failure, so the
  // two stay in step. Both parts must match for a repeat: (1, 5) and (2, 5) are different keys.
  if (!st->ids.insert({mk->info.domainId, mk->info.keyId}).second) {
    KZR_LOG_ERR(ctx, "The MK(Domain=%u, KeyId=%u) exist.", mk->info.domainId, mk->info.keyId);
    return KZR_ERR_MK_EXISTS_INS;
  }
  uint64_t ret = AddMkToArrayNoIdScan(ctx, image, mk, protectedFlag);
  if (ret != KZR_OK) st->ids.erase({mk->info.domainId, mk->info.keyId});
  return ret;
}

// On success the array owns mk; after a failure it is cleared and freed here. The checks that need
// no key object stand before the allocation, so they can return directly.
uint64_t MakeOneMemMk(KzrCtx *ctx, KsfStream *s, ReadState *st, KzrKsfMem *image) {
  uint16_t version = st->rk.version;
  uint8_t *rec = st->rec.data;
  uint32_t recLen = IsKsfV3(version) ? st->rec.len : KSF_MK_LEN;
  uint64_t ret = ReadKsfData(s, rec, recLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "ReadMkDataFromKsf fail.");
    return ret;
  }
  // The conversion below changes rec in place, but the version-2 HMAC was made over the stored
  // form, so those bytes are kept aside.
  uint8_t raw[KSF_MK_LEN];
  memcpy(raw, rec, sizeof(raw));
  CvtByteOrderForKsfMk(rec, VBRN_NET_TO_HOST, version);
  uint32_t cipherLen = GetU32(rec + 88);
  // A version-1 file from a big-endian writer holds the cipher length
  // big-endian.
  if (cipherLen > KSF_BLOB_MAX) cipherLen = Swap32(cipherLen);
  // A cipher length of 64 read the wrong way round is 0x40000000 (1073741824), and the swap turns
  // it back into 64. A value still too large here is wrong in both byte orders.
  if (cipherLen > KSF_BLOB_MAX) {
    KZR_LOG_ERR(ctx, "Get the cipherlen of Mk fail. %u", cipherLen);
    return KZR_ERR_KSF_FORMAT;
  }
  // The cipher must end inside the record. Versions 1 and 2 need the tighter limit below as well:
  // 150 bytes would end at 246, within 256 but across the HMAC at 224.
  if (96 + cipherLen > recLen) return KZR_ERR_BUFF_SMALL;
  uint32_t alg = GetU32(rec + 28);
  uint32_t hmacAlg = 0;
  if (CvtShortCodeToHmacAlg(st->rk.hmacCode, &hmacAlg) != KZR_OK) {
    KZR_LOG_ERR(ctx, "MakeOneMemMk not support hmac alg %hhu", st->rk.hmacCode);
    return KZR_ERR_ALG_CODE;
  }
  KzrMemMk *mk = static_cast<KzrMemMk *>(KZR_MEM_ALLOC(ctx, sizeof(KzrMemMk)));
  if (mk == nullptr) {
    KZR_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", static_cast<uint32_t>(sizeof(KzrMemMk)));
    return KZR_ERR_MALLOC;
  }
  memset(mk, 0, sizeof(*mk));
  uint32_t plainLen = sizeof(mk->key);
  if (IsKsfV1OrV2(version)) {
    if (cipherLen > kV12CipherMax) {
      KZR_LOG_ERR(ctx, "MK cipher len (%u) in ksf too long", cipherLen);
      ret = KZR_ERR_KSF_FORMAT;
    }
    // Algorithm 0 in a version-1 record is taken as AES-256-CBC, the cipher that MakeV12Record
    // uses for that version.
    if (version == 1 && alg == 0) alg = CAC_ALG_AES256_CBC;
    uint32_t rmkLen = 0;
    if (ret == KZR_OK && KzrGetRMKeyByteLen(alg, &rmkLen) != KZR_OK) ret = KZR_ERR_KSF_FORMAT;
    if (ret == KZR_OK) {
      CacCtx *cipher = nullptr;
      uint64_t r = st->keys.Cipher(alg, 0, st->rmk.data, rmkLen, &cipher);
      if (r == KZR_OK) {
        r = CacCipherKeptMessage(ctx->cacLibCtx, cipher, rec + 72, 16, rec + 96, cipherLen, mk->key,
                                 &plainLen);
      }
      if (r != KZR_OK) {
        KZR_LOG_ERR(ctx, "CacDecrypt() fail %lu", r);
        ret = KZR_ERR_KSF_FORMAT;
      }
    }
    if (ret == KZR_OK) {
      uint8_t mac[kV12HmacLen];
      // Has to mirror MakeV12Record: version 1 is authenticated in host order, version 2 as
      // stored. With the other form the HMAC would not match on a little-endian host, even for an
      // intact record.
      const uint8_t *form = version == 1 ? rec : raw;
      ret = RecordHmac(&st->keys, version, st->rk.hmacCode, form, mk->key, plainLen, st->rmk.data,
                       mac);
      if (ret == KZR_OK && CRYPTO_memcmp(mac, rec + 224, kV12HmacLen) != 0) {
        ret = KZR_ERR_HMAC_MISMATCH;
      }
      if (ret != KZR_OK) {
        KZR_LOG_ERR(ctx, "Hmac check of Mk (domain %u keyId %u) failed %lu", GetU32(rec),
                    GetU32(rec + 4), ret);
      }
    }
  } else if (ctx->isEnclave == 1) {
    // The trusted application holds the key: keep its wrapped form
    // {algorithm, vector, tag, cipher}; the hash comes from the application.
    uint32_t body = cipherLen;
    if (CacIsGcmAlg(alg)) {
      if (cipherLen > kV12CipherMax || cipherLen < CAC_GCM_TAG_LEN) {
        KZR_LOG_ERR(ctx, "MakeV3MemMkUseDefineRk mk->ciphertextLen %u is too long", cipherLen);
        ret = KZR_ERR_PARAM;
      } else {
        // The file has the tag behind the cipher; in memory it goes in front, at offset 20. With
        // 48 stored bytes and a 16-byte tag, body is 32 and the tag is read from record offset
        // 128. For other algorithms the tag field stays zero from the memset above.
        body = cipherLen - CAC_GCM_TAG_LEN;
        memcpy(mk->key + 20, rec + 96 + body, CAC_GCM_TAG_LEN);
      }
    } else if (cipherLen > kV12CipherMax) {
      KZR_LOG_ERR(ctx, "copy memory fail.");
      ret = KZR_ERR_BUFF_SMALL;
    }
    if (ret == KZR_OK) {
      memcpy(mk->key, &alg, 4);
      memcpy(mk->key + 4, rec + 72, 16);
      memcpy(mk->key + KZR_TEEMK_HEAD, rec + 96, body);
      memcpy(&mk->info, rec, sizeof(KzrMkInfo));
      // keyLen is the size of the wrapped form, not of the key itself. This branch returns without
      // a hash, which TeeBatchGetMkHash fills in once the records have been read.
      mk->keyLen = KZR_TEEMK_HEAD + body;
      if (st->firstAlg == 0) st->firstAlg = alg;
      ret = AddReadMk(ctx, st, image, mk, 1);
      if (ret != KZR_OK) KZR_LOG_ERR(ctx, "AddMkToArray() failed %lu", ret);
    }
    if (ret != KZR_OK) KZR_MEM_CLEAR_FREE(ctx, mk, sizeof(KzrMemMk));
    return ret;
  } else {
    VbrnBuff iv = {rec + 72, 16};
    // KzrDecBySrk works with the record's own algorithm and vector. The hardware root key is given
    // only the cipher, so those two fields play no part in that case.
    ret = ctx->softLevelRk == 1
              ? KzrDecBySrk(ctx, &image->img.hardRk, alg, rec + 96, cipherLen, &iv, mk->key,
                            &plainLen)
              : KzrDecByHrk(ctx, &image->img.hardRk, rec + 96, cipherLen, mk->key, &plainLen);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "MakeV3MemMk decrypt failed , %lu", ret);
  }
  if (ret == KZR_OK && (plainLen == 0 || plainLen > KZR_MK_CREATE_MAX)) ret = KZR_ERR_KSF_FORMAT;
  if (ret == KZR_OK) {
    memcpy(&mk->info, rec, sizeof(KzrMkInfo));
    mk->keyLen = plainLen;
    uint8_t digest[64];
    uint32_t dlen = sizeof(digest);
    if (st->keys.Sha256(mk->key, plainLen, digest, &dlen) != KZR_OK) {
      KZR_LOG_ERR(ctx, "CacDigest() failed.");
      ret = KZR_ERR_KSF_FORMAT;
    } else {
      memcpy(mk->hash, digest, KZR_MK_HASH_LEN);
    }
    if (st->firstAlg == 0) st->firstAlg = alg;
  }
  if (ret == KZR_OK) {
    // The last argument is 0 because the key is in plain here; the enclave branch passes 1 for its
    // wrapped form.
    ret = AddReadMk(ctx, st, image, mk, 0);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "AddMkToArray() failed %lu", ret);
  }
  // raw and rec hold the record as stored (its key sealed), as the file
  // does; the record buffer is cleared once, when the pass ends.
  if (ret != KZR_OK) KZR_MEM_CLEAR_FREE(ctx, mk, sizeof(KzrMemMk));
  return ret;
}

// Reads the two blobs in the order in which WriteBody stores them. KzrHardRkLoad makes its own
// copy of hr, so hr still owns its buffers afterwards: they go to the image on success and are
// freed here on failure.
uint64_t ReadHardSection(KzrCtx *ctx, KsfStream *s, KzrKsfMem *image) {
  KsfHardRk hr = {};
  uint64_t ret = ReadBuffLenInKsf(s, KSF_BLOB_MAX, &hr.persistent, &hr.persistentLen);
  if (ret == KZR_OK) ret = ReadBuffLenInKsf(s, KSF_BLOB_MAX, &hr.cipher, &hr.cipherLen);
  SrkPrimitive *prim = nullptr;
  if (ret == KZR_OK && ctx->isEnclave == 1) {
    // The second blob is the sealed storage-root-key primitive.
    prim = static_cast<SrkPrimitive *>(KZR_MEM_ALLOC(ctx, sizeof(SrkPrimitive)));
    if (prim == nullptr) {
      ret = KZR_ERR_MALLOC;
    } else {
      memset(prim, 0, sizeof(*prim));
      VbrnBuff in = {hr.cipher, hr.cipherLen};
      // The primitive is parsed and checked before the load, so one that cannot be used adds no
      // user to the key array.
      if (hr.cipher == nullptr || VbrnParseCipher(ctx, &in, prim) != KZR_OK ||
          CheckRkPrimitive(ctx, prim) != KZR_OK) {
        KZR_LOG_ERR(ctx, "Check srkPrimitive failed");
        ret = KZR_ERR_PARAM;
      }
    }
  }
  if (ret == KZR_OK) {
    hr.kind = 1;
    ret = KzrHardRkLoad(ctx, &hr);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "KzrHardRkLoad failed %lu", ret);
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "LoadHwRootKey failed %lu.", ret);
    KZR_MEM_CLEAR_FREE(ctx, hr.persistent, hr.persistentLen);
    KZR_MEM_CLEAR_FREE(ctx, hr.cipher, hr.cipherLen);
    KZR_MEM_CLEAR_FREE(ctx, prim, sizeof(SrkPrimitive));
    return ret;
  }
  image->img.hardRk = hr;
  if (prim != nullptr) {
    KZR_MEM_CLEAR_FREE(ctx, image->img.primitive, sizeof(SrkPrimitive));
    image->img.primitive = prim;
    image->img.enclaveRead = 1;
  }
  return KZR_OK;
}

uint64_t ReadBody(KzrCtx *ctx, KsfStream *s, ReadState *st, const char *caller, KzrKsfMem *image,
                  uint32_t *firstAlg, uint32_t *extVerified) {
  uint8_t flag[KSF_FLAG_LEN];
  uint8_t raw[KSF_RK_LEN];
  if (ReadKsfDataWithoutDigest(s, flag, sizeof(flag)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Read File fail.");
    return KZR_ERR_KSF_SHORT_READ;
  }
  if (memcmp(flag, kKsfFlag, sizeof(flag)) != 0) {
    KZR_LOG_ERR(ctx, "The file is not KSF format.");
    return KZR_ERR_KSF_FORMAT;
  }
  if (ReadKsfDataWithoutDigest(s, raw, sizeof(raw)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Read File fail.");
    return KZR_ERR_KSF_SHORT_READ;
  }
  KzrKsfRk &rk = st->rk;
  memcpy(&rk, raw, sizeof(rk));
  uint64_t ret = KzrCheckInternalDegistAlgIsSupport(ctx, &rk);
  if (ret != KZR_OK) return ret;
  // With an extended section two digests run side by side: the first ends with the base data, the
  // second goes on. hashCode had to be read before either could start, so the flag and header are
  // added below, in file order.
  s->dig.count = rk.extFlag == 1 ? 2 : 1;
  if ((ret = KzrDigestInitWithShortCode(ctx, &s->dig, rk.hashCode)) != KZR_OK) return ret;
  if ((ret = KzrDigestUpdateArr(ctx, &s->dig, flag, sizeof(flag))) != KZR_OK) return ret;
  if ((ret = KzrDigestUpdateArr(ctx, &s->dig, raw, sizeof(raw))) != KZR_OK) return ret;
  // The version comes from the raw bytes, because the conversion itself needs it: 00 03 gives 3 on
  // a host of either byte order.
  uint16_t version = static_cast<uint16_t>((raw[0] << 8) | raw[1]);
  if (!IsValidKsfVersion(version)) {
    KZR_LOG_ERR(ctx, "KSF version %hu is not correct.", version);
    return KZR_ERR_KSF_VERSION;
  }
  CvtByteOrderForKsfRk(&rk, VBRN_NET_TO_HOST, version);
  if ((ret = KzrCheckRk(ctx, &rk, version)) != KZR_OK) return ret;
  // Must stay the same condition as in WriteBody. Files of versions 1 and 2 have this section only
  // if haveHw was 1 when they were written, so they need the same setting when read.
  if (IsKsfV3(version) || ctx->haveHw == 1) {
    if ((ret = ReadHardSection(ctx, s, image)) != KZR_OK) return ret;
  }
  // The image's copy is protected straight away, while rk, which refers to st->rk, keeps the
  // materials in plain for deriving the root master key.
  image->rk = rk;
  image->updateNum = rk.updateNum;
  image->shareUpdateNum = rk.shareUpdateNum;
  if ((ret = KzrProtectRkMaterials(ctx, &image->rk)) != KZR_OK) return ret;
  ret = AllocMkRecordAndDeriveRmk(ctx, &rk, &st->rec, &st->rmk);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "AllocMkRecordAndDeriveRmk() failed %lu", ret);
    return ret;
  }
  if ((ret = ReadExtSubs(s, rk.hdrExtFlag == 1, KSF_HDR_EXT_TAG, &image->hdrExt)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "read ksf header ext subs failed %lu", ret);
    return ret;
  }
  for (uint32_t i = 0; i < rk.mkNum; i++) {
    if (i != 0 && i % kDoEventsEvery == 0) VbrnDoEvents(ctx);
    if ((ret = MakeOneMemMk(ctx, s, st, image)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "ReadMkFromKsf failed %lu, excepted count %u actually read %u.", ret,
                  rk.mkNum, i);
      // The caller gets this one code whatever went wrong with the record; the original code
      // appears only in the log.
      return KZR_ERR_KSF_MK_READ;
    }
  }
  if (IsKsfV3(version) && ctx->isEnclave == 1 && (ret = TeeBatchGetMkHash(ctx, image)) != KZR_OK) {
    return ret;
  }
  if ((ret = ReadExtSubs(s, rk.ftrExtFlag == 1, KSF_FTR_EXT_TAG, &image->ftrExt)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "read ksf footer ext subs failed %lu", ret);
    return ret;
  }
  uint8_t block[KSF_V3_TRAILER_LEN] = {};
  // dlen passes in the room and comes back as the digest length. block starts zeroed, so a 32-byte
  // digest leaves bytes 32 to 63 as zeros, in fileDigest as well.
  uint32_t dlen = 64;
  if ((ret = KzrDigestFinalOne(ctx, &s->dig, 0, block, &dlen)) != KZR_OK) return ret;
  memcpy(image->fileDigest, block, 64);
  if (IsKsfV3(version)) {
    uint8_t stored[KSF_V3_TRAILER_LEN];
    // The trailer holds the digest from offset 0 and the HMAC from offset 64. The writer adds it
    // after the base digest is finished, so it is read without digest.
    if (ReadKsfDataWithoutDigest(s, stored, sizeof(stored)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "read ksf hmac failed in v3");
      return KZR_ERR_KSF_SHORT_READ;
    }
    uint32_t hmacAlg = 0;
    if (CvtShortCodeToHmacAlg(rk.hmacCode, &hmacAlg) != KZR_OK) {
      KZR_LOG_ERR(ctx, "KzrHardRkGetKsfHmac not support hmac alg %hhu", rk.hmacCode);
      return KZR_ERR_ALG_CODE;
    }
    uint32_t hlen = 64;
    ret = KzrHardRkGetKsfHmac(ctx, &image->img, hmacAlg, block, dlen, &hlen);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "KzrHardRkGetKsfHmac fail %lu", ret);
      return ret;
    }
    // Comparing the digest separately lets the log tell a digest mismatch from an HMAC mismatch.
    // CheckKsfHashAndHmac then repeats this test and adds the HMAC.
    if (CRYPTO_memcmp(block, stored, dlen) != 0) {
      KZR_LOG_ERR(ctx, "ksf hash not match %llx %llx",
                  static_cast<unsigned long long>(LeU64(stored)),
                  static_cast<unsigned long long>(LeU64(block)));
      return KZR_ERR_DIGEST_MISMATCH;
    }
    if ((ret = CheckKsfHashAndHmac(block, dlen, stored, hlen)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "ksf hmac not match %llx %llx",
                  static_cast<unsigned long long>(LeU64(stored + 64)),
                  static_cast<unsigned long long>(LeU64(block + 64)));
      return ret;
    }
  }
  if (firstAlg != nullptr) *firstAlg = st->firstAlg;
  KZR_LOG(ctx, VBRN_LOG_INFO, "%s read ksf at %llx with update counter %u", caller,
          static_cast<unsigned long long>(LeU64(image->fileDigest)), image->updateNum);
  if (extVerified != nullptr) *extVerified = 0;
  // The second running digest, which has seen the base data, goes on
  // over the extended section.
  s->dig.firstUpdate = 1;
  return KzrReadExtKsf(ctx, s, &rk, st->rmk.data, image, nullptr, caller, extVerified);
}

uint64_t WriteBody(KzrCtx *ctx, KsfStream *s, const KzrKsfMem *image, KzrKsfRk *rk,
                   const VbrnBuff *rec, const VbrnBuff *rmk, uint8_t *digestOut,
                   const char *caller) {
  uint16_t version = rk->version;
  // The stored form of the record; the header hash is already in place.
  KzrKsfRk fileRk = *rk;
  // Only the copy is converted: rk stays in host order for the tests below and for the caller. The
  // copy can hold plain materials, so it is wiped once it has been written.
  CvtByteOrderForKsfRk(&fileRk, VBRN_HOST_TO_NET, version);
  s->dig.count = rk->extFlag == 1 ? 2 : 1;
  uint64_t ret = KzrDigestInitWithShortCode(ctx, &s->dig, rk->hashCode);
  if (ret == KZR_OK && (ret = WriteKsfData(s, kKsfFlag, KSF_FLAG_LEN)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Write flag fail %lu", ret);
  }
  if (ret == KZR_OK &&
      (ret = WriteKsfData(s, reinterpret_cast<uint8_t *>(&fileRk), KSF_RK_LEN)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Write Rk fail %lu", ret);
  }
  OPENSSL_cleanse(&fileRk, sizeof(fileRk));
  if (ret == KZR_OK && (IsKsfV3(version) || ctx->haveHw == 1)) {
    ret = WriteLenBuf(s, image->img.hardRk.persistent, image->img.hardRk.persistentLen);
    if (ret == KZR_OK) ret = WriteLenBuf(s, image->img.hardRk.cipher, image->img.hardRk.cipherLen);
    if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Write HardRk fail %lu", ret);
  }
  if (ret == KZR_OK && rk->hdrExtFlag == 1 &&
      (ret = WriteExtSubs(s, KSF_HDR_EXT_TAG, image->hdrExt)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Write ksf header ext fail %lu", ret);
  }
  int32_t n = VbrnArrGetCount(image->mkArr);
  RecordKeys keys(ctx);
  for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
    const KzrMemMk *mk = static_cast<const KzrMemMk *>(VbrnArrGetAt(image->mkArr, i));
    uint32_t recLen = rec->len;
    // The header's mkNum was taken from the array count, so a null slot cannot be skipped: the
    // file would hold fewer records than it announces.
    if (mk == nullptr) {
      ret = KZR_ERR_ARRAY;
    } else if (IsKsfV3(version)) {
      // The buffer is reused from record to record and written at full length, so clearing it
      // keeps the previous record's bytes out of an unused tail.
      memset(rec->data, 0, rec->len);
      memcpy(rec->data, &mk->info, sizeof(KzrMkInfo));
      ret = ctx->isEnclave == 1
                ? MakeV3UserDefineSrkKsfMk(ctx, rec->data, mk, &recLen)
                : MakeV3HardKsfMk(ctx, rec->data, mk, &recLen, &image->img.hardRk);
      // Every version-3 record is exactly the record length of the header.
      if (ret == KZR_OK && recLen > rec->len) ret = KZR_ERR_V3_MK_LEN;
    } else {
      ret = MakeV12Record(ctx, &keys, rk, mk, rmk->data, rec->data);
    }
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "make mk fail %lu", ret);
    } else if ((ret = WriteKsfData(s, rec->data, rec->len)) != KZR_OK) {
      KZR_LOG_ERR(ctx, "Write mk fail %lu", ret);
    }
    if (i != 0 && (i + 1) % kDoEventsEvery == 0) VbrnDoEvents(ctx);
  }
  if (ret == KZR_OK && rk->ftrExtFlag == 1 &&
      (ret = WriteExtSubs(s, KSF_FTR_EXT_TAG, image->ftrExt)) != KZR_OK) {
    KZR_LOG_ERR(ctx, "Write ksf footer ext fail %lu", ret);
  }
  uint8_t block[KSF_V3_TRAILER_LEN] = {};
  uint32_t dlen = 64;
  if (ret == KZR_OK) ret = KzrDigestFinalOne(ctx, &s->dig, 0, block, &dlen);
  // digestOut needs 64 bytes. It is filled before the trailer and the flush, so it describes a
  // stored file only if the whole write succeeds.
  if (ret == KZR_OK && digestOut != nullptr) memcpy(digestOut, block, 64);
  if (ret == KZR_OK && IsKsfV3(version)) {
    uint32_t hmacAlg = 0, hlen = 64;
    ret = CvtShortCodeToHmacAlg(rk->hmacCode, &hmacAlg);
    // Fills block from offset 64. The trailer then goes out without entering the second running
    // digest, which matches how ReadBody reads it.
    if (ret == KZR_OK) ret = KzrHardRkGetKsfHmac(ctx, &image->img, hmacAlg, block, dlen, &hlen);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "KzrHardRkGetKsfHmac fail %lu", ret);
    } else if ((ret = KzrWriteKsfBuffer(s, block, sizeof(block))) != KZR_OK) {
      KZR_LOG_ERR(ctx, "WriteV3KsfHmacAndFlushKsf KzrWriteKsfBuffer fail %lu", ret);
    }
  }
  if (ret == KZR_OK) ret = KzrWriteBuffAndFlush(s);
  if (ret == KZR_OK) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "%s write ksf at %llx with updateCount %u", caller,
            static_cast<unsigned long long>(LeU64(block)), rk->updateNum);
  }
  return ret;
}

// Returns the close result: for a written file the host's close may be the
// commit of a crash-safe replace, and a failed commit is a failed write.
int CloseStream(KzrCtx *ctx, KsfStream *s) {
  // Bytes still in the cache are dropped here, so they must have been flushed before. The pointers
  // are set to null, so a further call would not close the file again.
  KzrDigestReleaseArr(ctx, &s->dig);
  if (s->cache != nullptr) KZR_MEM_CLEAR_FREE(ctx, s->cache, s->size);
  int closed = s->fp != nullptr ? VbrnFclose(ctx, s->fp) : 0;
  s->cache = nullptr;
  s->fp = nullptr;
  return closed;
}

}  // namespace

extern "C" {

const uint8_t *KsfGetksfFlag(void) { return kKsfFlag; }

uint64_t KsfSetWriteCache(KzrCtx *ctx, uint32_t size) {
  // 0 turns the cache off. The value is used when the next store file is opened for writing; a
  // stream already open keeps its own buffer and size.
  if (size != 0 && (size < KSF_WRITE_CACHE_MIN || size > KSF_WRITE_CACHE_MAX)) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  ctx->writeCacheSize = size;
  return KZR_OK;
}

uint64_t CheckKsfHashAndHmac(const uint8_t *computed, uint32_t digestLen, const uint8_t *stored,
                             uint32_t hmacLen) {
  // The lengths are limited to the 64-byte halves of the trailer, and both buffers need at least
  // 64 + hmacLen bytes. If both halves differ, the digest error is the one returned.
  if (digestLen > 64 || hmacLen > 64) return KZR_ERR_PARAM;
  if (CRYPTO_memcmp(computed, stored, digestLen) != 0) return KZR_ERR_DIGEST_MISMATCH;
  if (CRYPTO_memcmp(computed + 64, stored + 64, hmacLen) != 0) return KZR_ERR_HMAC_MISMATCH;
  return KZR_OK;
}

uint64_t KsfWriteFile(KzrCtx *ctx, const KzrKsfMem *image, const char *fileName,
                      const KzrKsfRk *srcRk, uint8_t *rkWork, uint8_t *digestOut,
                      const char *caller) {
  return KsfWriteFileKeepingBytes(ctx, image, fileName, srcRk, rkWork, digestOut, caller, nullptr);
}

}  // extern "C"

uint64_t KsfWriteFileKeepingBytes(KzrCtx *ctx, const KzrKsfMem *image, const char *fileName,
                                  const KzrKsfRk *srcRk, uint8_t *rkWork, uint8_t *digestOut,
                                  const char *caller, std::vector<uint8_t> *bytes) {
  if (bytes != nullptr) bytes->clear();
  if (image == nullptr || fileName == nullptr || rkWork == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // Materials in srcRk are used as they are, so the caller has to pass them in plain. The image
  // keeps its own header protected, so that one is unprotected here, in the local copy.
  KzrKsfRk rk = srcRk != nullptr ? *srcRk : image->rk;
  uint64_t ret = srcRk != nullptr ? uint64_t{KZR_OK} : KzrUnprotectRkMaterials(ctx, &rk);
  uint16_t version = rk.version;
  // These fields are set anew on each write, whatever srcRk holds: counts from the image,
  // algorithms from the configuration. A store therefore takes on newly configured algorithms with
  // its next write.
  rk.mkNum = static_cast<uint32_t>(VbrnArrGetCount(image->mkArr));
  rk.updateNum = image->updateNum;
  rk.shareUpdateNum = image->shareUpdateNum;
  rk.hashCode = CvtHashAlgToShortCode(CfgGetHashAlg(ctx));
  rk.hmacCode = CvtHmacAlgToShortCode(CfgGetHmacAlg(ctx));
  rk.kdfCode = CvtKdfAlgToShortCode(CfgGetKdfAlg(ctx));
  rk.zero171 = 0;
  rk.extFlag = GetHashCtxNum(image) == 2 ? 1 : 0;
  rk.hdrExtFlag = VbrnArrGetCount(image->hdrExt) > 0 ? 1 : 0;
  rk.ftrExtFlag = VbrnArrGetCount(image->ftrExt) > 0 ? 1 : 0;
  if (ctx->isEnclave == 1 && ctx->userSrk == 0) rk.teeFlag = 1;
  if (ret == KZR_OK && !IsValidKsfVersion(version)) ret = KZR_ERR_KSF_MK_VERSION;
  if (ret == KZR_OK && IsKsfV3(version)) ret = KzrGetMKRecordLen(ctx, &rk.mkRecordLen);
  uint32_t alg = 0;
  if (ret == KZR_OK && CvtShortCodeToHashAlg(rk.hashCode, &alg) != KZR_OK) ret = KZR_ERR_ALG_CODE;
  if (ret == KZR_OK) {
    // Versions 2 and 3 hash the stored big-endian form, version 1 the
    // record as held in memory.
    KzrKsfRk form = rk;
    if (version != 1) CvtByteOrderForKsfRk(&form, VBRN_HOST_TO_NET, version);
    VbrnBuff item = {reinterpret_cast<uint8_t *>(&form), offsetof(KzrKsfRk, hash)};
    VbrnBuff out = {rk.hash, sizeof(rk.hash)};
    uint8_t digest[64];
    out.data = digest;
    out.len = sizeof(digest);
    // The digest goes into a 64-byte buffer first, so an algorithm whose output is not exactly the
    // size of rk.hash is refused and cannot write past that field.
    if (VbrnCreateHashCode(ctx, alg, &item, 1, &out) != 1 || out.len != sizeof(rk.hash)) {
      KZR_LOG_ERR(ctx, "VbrnCreateHashCode() fail");
      ret = KZR_ERR_DIGEST;
    } else {
      memcpy(rk.hash, digest, sizeof(rk.hash));
    }
    OPENSSL_cleanse(&form, sizeof(form));
  }
  VbrnBuff rec = {}, rmk = {};
  if (ret == KZR_OK) ret = AllocMkRecordAndDeriveRmk(ctx, &rk, &rec, &rmk);
  KsfStream s;
  s.ctx = ctx;
  if (bytes != nullptr) {
    bytes->reserve(KSF_FLAG_LEN + KSF_RK_LEN + size_t{rk.mkNum} * (rec.len != 0 ? rec.len : KSF_MK_LEN) +
                   KSF_V3_TRAILER_LEN);
    s.written = bytes;
  }
  // The file is opened once the header hash and the root master key are ready, so a failure up to
  // that point does not touch an existing store.
  if (ret == KZR_OK && (s.fp = VbrnFopen(ctx, fileName, VBRN_FOPEN_WRITE)) == nullptr) {
    KZR_LOG_ERR(ctx, "Open file fail");
    ret = KZR_ERR_FILE_READ;
  }
  if (ret == KZR_OK && ctx->writeCacheSize != 0) {
    s.cache = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, ctx->writeCacheSize));
    if (s.cache == nullptr) {
      KZR_LOG(ctx, VBRN_LOG_WARN,
              "enable writeCache but malloc failed, will directly written to the file.");
    } else {
      s.size = ctx->writeCacheSize;
    }
  }
  if (ret == KZR_OK) ret = WriteBody(ctx, &s, image, &rk, &rec, &rmk, digestOut, caller);
  if (ret == KZR_OK) {
    s.dig.firstUpdate = 1;
    ret = KzrWriteExtKsf(ctx, &s, image, &rk, rmk.data, caller);
  }
  // The stream is closed after a failure too, but the close result counts only if the steps before
  // it succeeded, so the first error is the one reported.
  if (CloseStream(ctx, &s) != 0 && ret == KZR_OK) {
    KZR_LOG_ERR(ctx, "Close ksf file failed, the file was not replaced");
    ret = KZR_ERR_FILE_WRITE;
  }
  // The root master key of a store just written is kept for its next
  // writes (versions 1 and 2; version 3 has none).
  if (ret == KZR_OK && !IsKsfV3(version)) KzrKeepRmk(ctx, &rk, &rmk);
  if (ret != KZR_OK && bytes != nullptr) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    bytes->clear();
  }
  // rkWork needs room for a whole KzrKsfRk. It is filled after failures as well, apart from the
  // parameter check, and can hold plain root materials, so the caller has to wipe it.
  memcpy(rkWork, &rk, sizeof(rk));
  OPENSSL_cleanse(&rk, sizeof(rk));
  KZR_MEM_CLEAR_FREE(ctx, rec.data, rec.len);
  KZR_MEM_CLEAR_FREE(ctx, rmk.data, rmk.len);
  return ret;
}

extern "C" {

uint64_t KsfReadFile(KzrCtx *ctx, const char *fileName, const char *caller, KzrKsfMem *image,
                     uint32_t *firstAlg, uint32_t *extVerified) {
  return KsfReadFileKeepingBytes(ctx, fileName, caller, image, firstAlg, extVerified, nullptr);
}

uint64_t ReadKsf(KzrCtx *ctx, const char *fileName, const char *caller, KzrKsfMem *image) {
  return KsfReadFile(ctx, fileName, caller, image, nullptr, nullptr);
}


uint64_t TeeBatchGetMkHash(KzrCtx *ctx, KzrKsfMem *image) {
  // A batch is a 4-byte count, then a 4-byte length and the wrapped bytes for each key. 4 + 100 *
  // 168 = 16804 bytes leave room for 164 bytes per key when the batch is full.
  constexpr uint32_t kBatchMax = 100;
  constexpr uint32_t kBatchBytes = 4 + kBatchMax * 168;
  int32_t n = VbrnArrGetCount(image->mkArr);
  uint8_t *batch = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, kBatchBytes));
  if (batch == nullptr) return KZR_ERR_MALLOC;
  uint64_t ret = KZR_OK;
  int32_t first = 0;
  uint32_t pos = 4, count = 0;
  for (int32_t i = 0; i < n && ret == KZR_OK; i++) {
    const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(image->mkArr, i));
    if (m == nullptr || m->keyLen > kBatchBytes - pos - 4) {
      ret = m == nullptr ? uint64_t{KZR_ERR_ARRAY} : uint64_t{KZR_ERR_MEMCPY};
      break;
    }
    memcpy(batch + pos, &m->keyLen, 4);
    memcpy(batch + pos + 4, m->key, m->keyLen);
    pos += 4 + m->keyLen;
    count++;
    // Keys are collected until the batch is full or the last one is in. With 250 keys the code
    // below runs at i = 99, 199 and 249, for 100, 100 and 50 keys.
    if (count < kBatchMax && i + 1 < n) continue;
    memcpy(batch, &count, 4);
    uint8_t hashes[kBatchMax * KZR_MK_HASH_LEN];
    VbrnBuff in = {batch, pos}, out = {hashes, count * KZR_MK_HASH_LEN};
    ret = CacBatchGetMkHash(ctx, reinterpret_cast<const uint8_t *>(image->img.primitive), &in,
                            image->img.enclaveRead, &out);
    // A shorter answer is refused, because the loop below reads one hash for each key in the
    // batch.
    if (ret == KZR_OK && out.len < count * KZR_MK_HASH_LEN) {
      KZR_LOG_ERR(ctx, "Calculate MkHash out hashlen is %u invalid.", out.len);
      ret = KZR_ERR_BUFF_SMALL;
    }
    for (uint32_t j = 0; ret == KZR_OK && j < count; j++) {
      // Hashes belong to keys by position, first being the array index of the batch's first key:
      // in the second batch j = 5 is key 105. The array must not be changed or sorted between
      // packing and this loop.
      KzrMemMk *k = static_cast<KzrMemMk *>(VbrnArrGetAt(image->mkArr, first + static_cast<int32_t>(j)));
      memcpy(k->hash, hashes + j * KZR_MK_HASH_LEN, KZR_MK_HASH_LEN);
    }
    OPENSSL_cleanse(batch, pos);
    first = i + 1;
    pos = 4;
    count = 0;
  }
  KZR_MEM_CLEAR_FREE(ctx, batch, kBatchBytes);
  return ret;
}

uint64_t KzrNewKsfMem(KzrCtx *ctx, uint16_t version, KzrKsfMem **out) {
  KzrKsfMem *m = static_cast<KzrKsfMem *>(KZR_MEM_ALLOC(ctx, sizeof(KzrKsfMem)));
  if (m == nullptr) return KZR_ERR_MALLOC;
  // Zeroed so that FreeKsfSnapshot can be given a half-built image when a later step fails. *out
  // is set only on success.
  memset(m, 0, sizeof(*m));
  uint64_t ret = KzrCreateRootKey(nullptr, version, ctx, &m->rk, m);
  if (ret == KZR_OK) ret = KzrProtectRkMaterials(ctx, &m->rk);
  if (ret == KZR_OK && (m->mkArr = KzrNewMkArr(ctx, 1)) == nullptr) ret = KZR_ERR_MALLOC;
  if (ret != KZR_OK) {
    FreeKsfSnapshot(ctx, m);
    return ret;
  }
  *out = m;
  return KZR_OK;
}

}  // extern "C"

uint64_t KsfReadFileKeepingBytes(KzrCtx *ctx, const char *fileName, const char *caller,
                                 KzrKsfMem *image, uint32_t *firstAlg, uint32_t *extVerified,
                                 std::vector<uint8_t> *bytes) {
  if (fileName == nullptr || image == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  if (bytes != nullptr) bytes->clear();
  KsfStream s;
  s.ctx = ctx;
  s.capture = bytes;
  if ((s.fp = VbrnFopen(ctx, fileName, VBRN_FOPEN_READ)) == nullptr) {
    KZR_LOG_ERR(ctx, "Open KSF failed.");
    return KZR_ERR_FILE_READ;
  }
  ReadState st(ctx);
  memset(&st.rk, 0, sizeof(st.rk));
  st.indexed = VbrnArrGetCount(image->mkArr) == 0;
  // Marks the image for the length of ReadBody only; it is reset below whether or not the read
  // succeeds.
  image->srkUpdateFlag = 1;
  uint64_t ret = ReadBody(ctx, &s, &st, caller == nullptr ? "" : caller, image, firstAlg,
                          extVerified);
  image->srkUpdateFlag = 0;
  // The bytes stand for the file only when they are all of it.
  uint8_t more = 0;
  // Getting one more byte means that the file goes on after the part that was parsed, so the
  // captured bytes are dropped. The read still counts as successful; an empty vector tells the
  // caller that it has no full copy.
  if (bytes != nullptr && (ret != KZR_OK || VbrnFread(ctx, &more, 1, s.fp) == 1)) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    bytes->clear();
  }
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "read from ksf failed %lu", ret);
  CloseStream(ctx, &s);
  OPENSSL_cleanse(&st.rk, sizeof(st.rk));
  // Both buffers start out empty and may have been filled before a failure, so they are released
  // on both outcomes. After a failure the image can hold part of the file, and the caller should
  // not use it as a store.
  KZR_MEM_CLEAR_FREE(ctx, st.rec.data, st.rec.len);
  KZR_MEM_CLEAR_FREE(ctx, st.rmk.data, st.rmk.len);
  return ret;
}


uint32_t KsfReadWholeFile(KzrCtx *ctx, const char *fileName, std::vector<uint8_t> *bytes) {
  bytes->clear();
  void *fp = fileName == nullptr ? nullptr : VbrnFopen(ctx, fileName, VBRN_FOPEN_READ);
  if (fp == nullptr) return 0;
  int64_t len = 0;
  uint8_t more = 0;
  // VbrnFread takes a 32-bit size, so longer files are refused. An empty file counts as unreadable
  // as well.
  bool ok = VbrnGetFileLen(ctx, fp, &len) == 1 && len > 0 && len <= int64_t{UINT32_MAX};
  if (ok) {
    bytes->resize(static_cast<size_t>(len));
    // The extra one-byte read has to fail: if it succeeds, the file is longer than the length
    // reported and the copy is not the whole file.
    ok = VbrnFread(ctx, bytes->data(), static_cast<uint32_t>(len), fp) == 1 &&
         VbrnFread(ctx, &more, 1, fp) != 1;
  }
  VbrnFclose(ctx, fp);
  if (!ok) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    bytes->clear();
  }
  return ok ? 1 : 0;
}
