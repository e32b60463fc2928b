// Encrypted files: records {u32 tag, u32 length, value} holding the file
// header, the streamed header, the cipher text of each 4096-byte plain block
// and the tag or HMAC; their encryption and decryption through the stream
// steps, and the HMAC of a file. Files are reached only through the
// component's file callbacks.
#include "kzr_sys.h"
#include "vbrn_util.h"
#include "sdp_internal.h"

namespace {

constexpr uint32_t kPlainBlock = 4096;
// Largest stream header record that is accepted: the fixed version-2 part plus the longest
// extension. It sizes the header buffers on the stack.
constexpr uint32_t kBodHeaderMax = SDP_BOD_HEADER_V2_LEN + SDP_EXT_MAX;
const uint8_t kFileFlag[32] = {0x7f, 0x11, 0x3a, 0xbe, 0x84, 0x18, 0x20, 0x0d, 0xe0, 0x45, 0x2f,
                               0x61, 0x3d, 0x34, 0xd5, 0x16, 0x31, 0x99, 0x77, 0x74, 0x6f, 0xee,
                               0x6d, 0x76, 0xc8, 0x92, 0xc4, 0x73, 0xf0, 0x17, 0x96, 0x87};

// Decides whether stored file times may go to the time callback. Year 0, which DoSdpFileEnc stores
// when it has no times, fails here. Second 60 passes, as in a leap second.
bool ValidDateTime(const VbrnDateTime &t) {
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year == 0 || t.month < 1 || t.month > 12 || t.hour >= 24 || t.minute >= 60 ||
      t.second >= 61) {
    return false;
  }
  // Century years are leap years only when 400 divides them: February 2000 had 29 days, February
  // 1900 had 28.
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  const uint32_t days = kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
  return t.day >= 1 && t.day <= days;
}

// The open files and buffers of one run; closed and released on every path.
struct FileRun {
  KzrCtx *ctx;
  void *src = nullptr;
  void *dst = nullptr;
  uint8_t *plain = nullptr;
  uint32_t plainLen = 0;
  uint8_t *cipher = nullptr;
  uint32_t cipherLen = 0;
  explicit FileRun(KzrCtx *c) : ctx(c) {}
  ~FileRun() { Release(); }
  // Sets the pointers to null, so it can run again or after FinishDst without closing or freeing
  // twice. The plain text buffer is wiped before it is freed.
  void Release() {
    if (src != nullptr) VbrnFclose(ctx, src);
    if (dst != nullptr) VbrnFclose(ctx, dst);
    src = dst = nullptr;
    if (plain != nullptr) SDP_CLEAR_FREE(ctx, plain, plainLen);
    if (cipher != nullptr) SDP_FREE(ctx, cipher);
    plain = cipher = nullptr;
  }
  // Flushes and closes the destination; 17 when the flush fails.
  uint64_t FinishDst(uint64_t ret) {
    // An earlier error passes through unchanged and skips the flush, but the file is closed either
    // way.
    if (dst == nullptr) return ret;
    if (ret == KZR_OK && VbrnFflush(ctx, dst) != 0) {
      SDP_LOG_ERR(ctx, "SdpFileEncrypt VBRN_FFLUSH failed, errno %d err %lu", 0, (unsigned long)ret);
      ret = KZR_ERR_FILE_FLUSH;
    }
    VbrnFclose(ctx, dst);
    dst = nullptr;
    return ret;
  }
  // Both pointers are stored before the test, so when one allocation fails the destructor still
  // releases the other.
  bool Alloc(uint32_t p, uint32_t c) {
    plain = static_cast<uint8_t *>(SDP_ALLOC(ctx, p));
    cipher = static_cast<uint8_t *>(SDP_ALLOC(ctx, c));
    plainLen = plain != nullptr ? p : 0;
    cipherLen = cipher != nullptr ? c : 0;
    if (plain == nullptr || cipher == nullptr) {
      SDP_LOG_ERR(ctx, "Allocate Memory(size=%u) fail.", c);
      return false;
    }
    return true;
  }
};

}  // namespace

// The stored length is compared with room before any value byte is read, so it cannot carry the
// read past buf. rec->value points at buf itself, and the next read into that buffer overwrites
// it. On failure *error holds the reason and rec is unchanged.
bool VbrnReadTlv(KzrCtx *ctx, void *fp, uint8_t *buf, uint32_t room, VbrnTlv *rec,
                 uint32_t *error) {
  uint8_t head[8];
  *error = 0;
  if (VbrnFread(ctx, head, sizeof(head), fp) != 1) {
    *error = KZR_ERR_KSF_SHORT_READ;
    return false;
  }
  // Both fields are big-endian: 00 00 00 03 00 00 10 00 means tag 3 and length 4096. The results
  // can be ignored because offsets 0 and 4 lie within the 8 bytes.
  uint32_t tag = 0, len = 0;
  (void)SdpPeekU32(head, 8, 0, &tag);
  (void)SdpPeekU32(head, 8, 4, &len);
  if (len > room) {
    SDP_LOG_ERR(ctx, "Cannot write %u bytes to buffer(%u bytes).", len, room);
    *error = KZR_ERR_BUFF_SMALL;
    return false;
  }
  if (len != 0 && VbrnFread(ctx, buf, len, fp) != 1) {
    *error = KZR_ERR_KSF_SHORT_READ;
    return false;
  }
  rec->tag = tag;
  rec->len = len;
  rec->value = buf;
  return true;
}

// Nothing is taken back on failure. Part of a record may stay in the file, so the caller has to
// give up the whole file.
uint64_t VbrnWriteTlv(KzrCtx *ctx, void *fp, uint32_t tag, uint32_t len, const uint8_t *value) {
  uint32_t head[2] = {SdpCvt32(tag, SDP_CVT_TO_NET), SdpCvt32(len, SDP_CVT_TO_NET)};
  if (VbrnFwrite(ctx, head, sizeof(head), fp) != 1 ||
      (len != 0 && VbrnFwrite(ctx, value, len, fp) != 1)) {
    return KZR_ERR_FILE_WRITE;
  }
  return KZR_OK;
}

// Lets a crypto step and the write of its output be chained: an error from the step is returned
// and nothing is written. Empty output leaves no record at all, so a file may hold fewer tag 3
// records than there were updates.
static uint64_t CheckResultAndWriteTlv(KzrCtx *ctx, uint64_t result, void *fp, const uint8_t *v,
                                       uint32_t len, uint32_t tag) {
  if (result != KZR_OK) {
    SDP_LOG_ERR(ctx, "Operation fail %lu", (unsigned long)result);
    return result;
  }
  if (len == 0) return KZR_OK;
  uint64_t ret = VbrnWriteTlv(ctx, fp, tag, len, v);
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "VbrnWriteTlv()=%lu", (unsigned long)ret);
  return ret;
}

// Takes a record's head and value off the remaining length. The two tests in turn avoid adding
// first and second, a sum that could wrap for a large stored length. With 100 left and a head of
// 8, a value of 92 leaves 0 and one of 93 is refused. *remaining changes only on success.
uint64_t SdpSafeSubTwo(KzrCtx *ctx, uint32_t first, uint32_t second, uint32_t *remaining) {
  if (*remaining < first) {
    SDP_LOG_ERR(ctx, "incorrect  tlv remain %u first length is %u ", *remaining, first);
    return KZR_ERR_NOT_MKF;
  }
  if (*remaining - first < second) {
    SDP_LOG_ERR(ctx, "incorrect tlv remain %u second length is %u", *remaining - first, second);
    return KZR_ERR_NOT_MKF;
  }
  *remaining -= first + second;
  return KZR_OK;
}

uint64_t GetCipherDataLen(KzrCtx *ctx, uint32_t version, uint32_t plainLen, uint32_t *len) {
  uint32_t hmacText = 0;
  uint64_t ret = SdpGetHmacLenInternal(ctx, version, &hmacText);
  if (ret != KZR_OK || len == nullptr) return KZR_ERR_PARAM;
  // The first two terms round up to whole 16-byte blocks and add a full one to an aligned length:
  // 4095 gives 4096, 4096 gives 4112. For version 1 a 4096-byte block needs 4112 + 68 + 16 = 4196
  // bytes plus hmacText. The 64-bit sum can be compared with UINT32_MAX before it is narrowed.
  const uint64_t n = uint64_t{plainLen & ~15u} + 16 + (version == 1 ? 68 : 72) + hmacText + 16;
  if (n > UINT32_MAX || n < plainLen) {
    SDP_LOG_ERR(ctx, "plaintextLen is too long, Inversion occurs after calculation.");
    return KZR_ERR_PARAM;
  }
  *len = static_cast<uint32_t>(n);
  return KZR_OK;
}

// Writes the records in the order 1, 2, any number of 3, then 4. *opened tells the caller whether
// a failure leaves a destination to remove, since nothing is removed here. The early returns rely
// on run's destructor to close files and free buffers.
uint64_t DoSdpFileEnc(KzrCtx *ctx, uint32_t version, uint32_t domain, uint32_t cipherAlg,
                      uint32_t hmacAlg, const char *src, const char *dst, SdpFileTimeCallback cb,
                      uint32_t *opened) {
  FileRun run(ctx);
  int64_t srcLen = 0;
  *opened = 0;
  uint64_t ret = VbrnReadWriteFilePrepare(ctx, src, dst, &run.src, &run.dst, &srcLen);
  if (ret != KZR_OK) return ret;
  // From here on a failure removes the destination.
  *opened = 1;
  ret = VbrnCheckEncDecFileLen(ctx, srcLen, 1);
  if (ret != KZR_OK) return ret;
  // Zeroed first, so that anything not set below goes into the file as zero and not as leftover
  // stack bytes.
  SdpCipherFileHeader fh = {};
  memcpy(fh.flag, kFileFlag, sizeof(kFileFlag));
  fh.version = version;
  fh.plainBlock = kPlainBlock;
  if (VbrnGetUtcDateTime(ctx, &fh.encTime) != 1) {
    SDP_LOG_ERR(ctx, "VBRN_GetUtcDateTime() fail.");
    return KZR_ERR_UTC_TIME;
  }
  ret = GetCipherDataLen(ctx, version, kPlainBlock, &fh.cipherBlock);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "SDP_GetCipherDataLen()=%lu", (unsigned long)ret);
    return ret;
  }
  // A callback result of 0 means there are no usable times. The zero years are refused by
  // ValidDateTime later, and decryption then skips its own callback.
  if (cb != nullptr && cb(src, &fh.srcTime1, &fh.srcTime2) == 0) {
    fh.srcTime1.year = 0;
    fh.srcTime2.year = 0;
  }
  // Saved before the conversion, because fh.cipherBlock is in network order afterwards and would
  // be a wrong allocation size on a little-endian host.
  const uint32_t cipherBlock = fh.cipherBlock;
  SdpCvtByteOrder4CipherFileHdr(&fh, SDP_CVT_TO_NET);
  ret = VbrnWriteTlv(ctx, run.dst, 1, sizeof(fh), reinterpret_cast<const uint8_t *>(&fh));
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "VBRN_WriteTlv()=%lu", (unsigned long)ret);
    return ret;
  }
  if (!run.Alloc(kPlainBlock, cipherBlock)) return KZR_ERR_MALLOC;
  uint8_t hdr[kBodHeaderMax] = {};
  uint32_t hdrLen = SDP_BOD_HEADER_V1_LEN;
  void *stream = nullptr;
  if (version == 1) {
    ret = MultiSdpEncryptInitV1(ctx, domain, cipherAlg, hmacAlg, &stream, hdr);
  } else {
    // Unlike the fixed version-1 header, this one grows with the configured salt length and with
    // the algorithms, so its length has to be asked for.
    ret = SdpGetEncBodCipherHeaderLenWithExtlen(ctx, cipherAlg, hmacAlg, &hdrLen);
    if (ret != KZR_OK) {
      SDP_LOG_ERR(ctx, "%s - %d, file encrypt check input len failed.", "PrepareForFileEncryptEx",
                  __LINE__);
    } else {
      ret = MultiSdpEncryptInitV2(ctx, domain, cipherAlg, hmacAlg, &stream, hdr, hdrLen);
    }
  }
  // An error from either init branch passes through here, so no header record is written and the
  // loop below does not start.
  ret = CheckResultAndWriteTlv(ctx, ret, run.dst, hdr, hdrLen, 2);
  uint64_t left = static_cast<uint64_t>(srcLen);
  while (ret == KZR_OK && left > 0) {
    // The last block may be short: 10000 bytes are read as 4096, 4096 and 1808. The cast is
    // reached only for values below 4096, so it loses nothing even when more than 4 GiB are left.
    const uint32_t n = left < kPlainBlock ? static_cast<uint32_t>(left) : kPlainBlock;
    if (VbrnFread(ctx, run.plain, n, run.src) != 1) {
      SDP_LOG_ERR(ctx, "Read plain file fail.");
      ret = KZR_ERR_KSF_SHORT_READ;
      break;
    }
    // Set afresh in each turn, since it carries the capacity in and the produced length out.
    uint32_t out = run.cipherLen;
    ret = MultiSdpEncryptUpdate(ctx, version, &stream, run.plain, n, run.cipher, &out);
    ret = CheckResultAndWriteTlv(ctx, ret, run.dst, run.cipher, out, 3);
    left -= n;
  }
  if (ret == KZR_OK) {
    uint8_t mac[SDP_MAC_MAX];
    uint32_t out = run.cipherLen, macLen = sizeof(mac);
    ret = MultiSdpEncryptFinal(ctx, version, &stream, run.cipher, &out, mac, &macLen);
    // Cipher text that the stream still held has to go out before the MAC, because FileDecrypt
    // stops reading records at tag 4.
    ret = CheckResultAndWriteTlv(ctx, ret, run.dst, run.cipher, out, 3);
    ret = CheckResultAndWriteTlv(ctx, ret, run.dst, mac, macLen, 4);
  }
  SdpFreeCipherCtx(ctx, &stream);
  // The flush inside makes a write that was still buffered and then failed show up as an error.
  return run.FinishDst(ret);
}

// The first record: the file header, checked; the remaining length is
// taken down by it.
static uint64_t ReadFileHeaderEnsurePlainLen(KzrCtx *ctx, void *fp, uint32_t *remaining,
                                             SdpCipherFileHeader *fh) {
  // Exactly as large as the header, so a longer record already fails in VbrnReadTlv and the length
  // test below catches a shorter one.
  uint8_t buf[SDP_FILE_HEADER_LEN];
  VbrnTlv rec;
  uint32_t err = 0;
  if (!VbrnReadTlv(ctx, fp, buf, sizeof(buf), &rec, &err)) return err;
  if (rec.tag != 1 || rec.len != SDP_FILE_HEADER_LEN) {
    SDP_LOG_ERR(ctx, "file is not expected encrpt file for TLV's tag is not SDP_CFT_FILE_HDR.");
    return KZR_ERR_NOT_MKF;
  }
  memcpy(fh, buf, sizeof(*fh));
  SdpCvtByteOrder4CipherFileHdr(fh, SDP_CVT_TO_HOST);
  if (SdpSecureCmp(fh->flag, kFileFlag, sizeof(kFileFlag)) != 0) {
    SDP_LOG_ERR(ctx, "The format of the encrypted file is incorrect.");
    return KZR_ERR_NOT_MKF;
  }
  // Code after this call tells the layouts apart by testing for version 1 alone, so other values
  // have to end here.
  if (fh->version != 1 && fh->version != 2) {
    SDP_LOG_ERR(ctx, "The version of the encrypted file is incorrect.");
    return SDP_ERR_VERSION;
  }
  return SdpSafeSubTwo(ctx, 8, rec.len, remaining);
}

// Runs the records behind the stream header through the decryption stream. Plain text is written
// block by block, before MultiSdpDecryptFinal has been given the MAC, so the destination counts
// only after KZR_OK. MultiSdpFileDecryptV2 removes it in the other cases.
static uint64_t FileDecrypt(KzrCtx *ctx, FileRun *run, uint32_t domain, const uint8_t *hdr,
                            uint32_t hdrLen, uint32_t *remaining, const SdpExpect *exp) {
  void *stream = nullptr;
  uint64_t ret = MultiSdpDecryptInitV2(ctx, domain, &stream, hdr, hdrLen, exp);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "SDP_DecryptInit()=%lu", (unsigned long)ret);
    return ret;
  }
  const uint8_t *mac = nullptr;
  uint32_t macLen = 0;
  while (ret == KZR_OK && *remaining > 0) {
    VbrnTlv rec;
    uint32_t err = 0;
    if (!VbrnReadTlv(ctx, run->src, run->cipher, run->cipherLen, &rec, &err)) {
      ret = err;
      break;
    }
    // Each record is charged against the length of the file, 8 bytes for its head plus its value.
    // Without a MAC record the loop ends when the records add up to exactly that length.
    ret = SdpSafeSubTwo(ctx, 8, rec.len, remaining);
    if (ret != KZR_OK) break;
    if (rec.tag == 3) {
      uint32_t out = run->plainLen;
      ret = rec.len == 0 ? uint64_t{KZR_OK}
                         : MultiSdpDecryptUpdate(ctx, 2, &stream, rec.value, rec.len, run->plain,
                                                 &out);
      if (ret == KZR_OK && rec.len != 0 && out != 0 &&
          VbrnFwrite(ctx, run->plain, out, run->dst) != 1) {
        SDP_LOG_ERR(ctx, "Write plain file  fail.");
        ret = KZR_ERR_FILE_WRITE;
      }
    } else if (rec.tag == 4) {
      // mac points into run->cipher, so another record must not be read before Final has used it.
      // If the file has no tag 4 record, Final receives a null pointer and length 0.
      mac = rec.value;
      macLen = rec.len;
      break;
    } else {
      SDP_LOG_ERR(ctx, "Unexpected TLV's Tag(%u) in the enc file", rec.tag);
      ret = KZR_ERR_NOT_MKF;
    }
  }
  if (ret == KZR_OK) {
    // Takes the plain text the stream held back to the end. It is wiped below whether or not Final
    // and the write succeeded.
    uint8_t last[32];
    uint32_t out = sizeof(last);
    ret = MultiSdpDecryptFinal(ctx, 2, &stream, mac, macLen, last, &out);
    if (ret == KZR_OK && out != 0 && VbrnFwrite(ctx, last, out, run->dst) != 1) {
      SDP_LOG_ERR(ctx, "Write plain file  fail.");
      ret = KZR_ERR_FILE_WRITE;
    }
    OPENSSL_cleanse(last, sizeof(last));
  }
  SdpFreeCipherCtx(ctx, &stream);
  return ret;
}

uint64_t MultiSdpFileDecryptV2(KzrCtx *ctx, uint32_t domain, const char *src, const char *dst,
                               SdpFileTimeCallback cb, const SdpExpect *exp) {
  uint64_t ret;
  // Declared outside the block because the file times are needed after run is gone. It is zeroed
  // because fh.version is read below even when reading the header failed.
  SdpCipherFileHeader fh = {};
  {
    // The inner block makes run close both files and wipe its buffers before the destination is
    // removed or handed to the callback.
    FileRun run(ctx);
    int64_t srcLen = 0;
    ret = VbrnReadWriteFilePrepare(ctx, src, dst, &run.src, &run.dst, &srcLen);
    // A failed prepare returns without removing dst; from here on each failure goes through
    // VbrnFremove at the end.
    if (ret != KZR_OK) return ret;
    ret = VbrnCheckEncDecFileLen(ctx, srcLen, 0);
    uint32_t remaining = static_cast<uint32_t>(srcLen);
    if (ret == KZR_OK) ret = ReadFileHeaderEnsurePlainLen(ctx, run.src, &remaining, &fh);
    if (ret == KZR_OK && fh.plainBlock != kPlainBlock) {
      SDP_LOG_ERR(ctx, "invalid cipher file header plainbuff exceed max %u", fh.plainBlock);
      ret = KZR_ERR_NOT_MKF;
    }
    uint32_t cipherBlock = 0;
    // The buffer size is worked out again from the version; the cipherBlock stored in the file is
    // not used for it.
    if (ret == KZR_OK) ret = GetCipherDataLen(ctx, fh.version, kPlainBlock, &cipherBlock);
    // The plain buffer gets 16 bytes more than the largest cipher record, because block decryption
    // in a stream can return a block held over from the previous call along with the new ones.
    if (ret == KZR_OK && !run.Alloc(cipherBlock + 16, cipherBlock)) ret = KZR_ERR_MALLOC;
    uint8_t hdr[kBodHeaderMax];
    VbrnTlv rec = {};
    uint32_t err = 0;
    // Version 1 has a fixed header length, so a longer record is refused while it is being read.
    const uint32_t room = fh.version == 1 ? SDP_BOD_HEADER_V1_LEN : kBodHeaderMax;
    if (ret == KZR_OK && !VbrnReadTlv(ctx, run.src, hdr, room, &rec, &err)) ret = err;
    if (ret == KZR_OK && rec.tag != 2) {
      SDP_LOG_ERR(ctx, "the file is not expected encrypt file for TLV's tag not is SDP_CFT_CIPHER_HDR.");
      ret = KZR_ERR_NOT_MKF;
    }
    if (ret == KZR_OK) ret = SdpSafeSubTwo(ctx, 8, rec.len, &remaining);
    if (ret == KZR_OK) {
      if (fh.version == 1) KZR_LOG(ctx, VBRN_LOG_INFO, "SdpFileDecrypt version is %u", fh.version);
      ret = FileDecrypt(ctx, &run, domain, hdr, rec.len, &remaining, exp);
    }
    ret = run.FinishDst(ret);
  }
  if (ret != KZR_OK) {
    VbrnFremove(ctx, dst);
    return ret;
  }
  // Called after the file is closed, so no later write changes the times again. Both times must be
  // valid. The result of the callback is ignored: times that could not be set do not turn a good
  // decryption into a failure.
  if (cb != nullptr && ValidDateTime(fh.srcTime1) && ValidDateTime(fh.srcTime2)) {
    (void)cb(dst, &fh.srcTime1, &fh.srcTime2);
  }
  return KZR_OK;
}

uint64_t MultiSdpFileDecryptV1(KzrCtx *ctx, uint32_t domain, const char *src, const char *dst,
                               SdpFileTimeCallback cb, const SdpExpect *exp) {
  // The version-2 reader takes both versions; a version-1 entry refuses others.
  void *fp = VbrnFopen(ctx, src, VBRN_FOPEN_READ);
  if (fp == nullptr) {
    SDP_LOG_ERR(ctx, "Cannot read file");
    return KZR_ERR_FILE_READ;
  }
  SdpCipherFileHeader fh = {};
  // The file length is not asked for here. The largest value merely lets the subtraction for the
  // header pass; MultiSdpFileDecryptV2 counts again from the real length.
  uint32_t remaining = UINT32_MAX;
  uint64_t ret = ReadFileHeaderEnsurePlainLen(ctx, fp, &remaining, &fh);
  // Closed at once, since MultiSdpFileDecryptV2 opens the source itself and reads from its start.
  // A refused version leaves the destination untouched.
  VbrnFclose(ctx, fp);
  if (ret == KZR_OK && fh.version != 1) {
    SDP_LOG_ERR(ctx, "[SDP] Fileheader invalid with unexpected version %u.", fh.version);
    ret = SDP_ERR_VERSION;
  }
  if (ret != KZR_OK) return ret;
  return MultiSdpFileDecryptV2(ctx, domain, src, dst, cb, exp);
}

// Copies the version-1 stream header out just as stored, without changing its byte order. out must
// have room for SDP_BOD_HEADER_V1_LEN bytes and is written only when all checks have passed.
uint64_t ReadBodHeaderFromCipherFile(KzrCtx *ctx, const char *path, uint8_t *out) {
  if (path == nullptr || out == nullptr) return KZR_ERR_PARAM;
  void *fp = VbrnFopen(ctx, path, VBRN_FOPEN_READ);
  if (fp == nullptr) {
    SDP_LOG_ERR(ctx, "Cannot read file");
    return KZR_ERR_FILE_READ;
  }
  int64_t len = 0;
  uint64_t ret = KZR_OK;
  if (VbrnGetFileLen(ctx, fp, &len) != 1) {
    SDP_LOG_ERR(ctx, "Cannot acess file");
    ret = KZR_ERR_FILE_READ;
  }
  SdpCipherFileHeader fh;
  // Capped, because a plain cast would drop the upper bits: a file of 4294967396 bytes would look
  // like one of 100.
  uint32_t remaining = len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len);
  if (ret == KZR_OK) ret = ReadFileHeaderEnsurePlainLen(ctx, fp, &remaining, &fh);
  uint8_t hdr[SDP_BOD_HEADER_V1_LEN];
  VbrnTlv rec = {};
  uint32_t err = 0;
  if (ret == KZR_OK && !VbrnReadTlv(ctx, fp, hdr, sizeof(hdr), &rec, &err)) ret = err;
  if (ret == KZR_OK && (rec.tag != 2 || rec.len != SDP_BOD_HEADER_V1_LEN)) ret = KZR_ERR_NOT_MKF;
  if (ret == KZR_OK) memcpy(out, hdr, sizeof(hdr));
  VbrnFclose(ctx, fp);
  return ret;
}

// ---- file HMAC ---------------------------------------------------------------------------

uint64_t SdpFileHmacInternal(KzrCtx *ctx, uint32_t domain, const char *path, const uint8_t *attr1,
                             const uint8_t *attr2, uint32_t attr2Len, uint8_t *out,
                             uint32_t *outLen) {
  // attr1 is a version-1 header and wins if both are given. It comes without a length and must
  // hold SDP_HMAC_HEADER_LEN bytes. attr2 is a version-2 header whose length includes its
  // extension. *outLen is the capacity on entry.
  if (path == nullptr || out == nullptr || outLen == nullptr ||
      (attr1 == nullptr && (attr2 == nullptr || attr2Len < SDP_HMAC_HEADER_V2_LEN))) {
    SDP_LOG_ERR(ctx, "SdpFileHmac check parameter invalid.");
    return KZR_ERR_PARAM;
  }
  void *fp = VbrnFopen(ctx, path, VBRN_FOPEN_READ);
  if (fp == nullptr) return KZR_ERR_FILE_READ;
  int64_t len = 0;
  uint64_t ret = KZR_OK;
  if (VbrnGetFileLen(ctx, fp, &len) != 1) {
    SDP_LOG_ERR(ctx, "Cannot access the file");
    ret = KZR_ERR_FILE_READ;
  }
  if (ret == KZR_OK) ret = VbrnCheckEncDecFileLen(ctx, len, 1);
  // Allocated only if all went well so far. From here on errors are carried in ret to the shared
  // cleanup at the end, and the steps between are skipped.
  uint8_t *buf = ret == KZR_OK ? static_cast<uint8_t *>(SDP_ALLOC(ctx, kPlainBlock)) : nullptr;
  if (ret == KZR_OK && buf == nullptr) ret = KZR_ERR_MALLOC;
  const uint8_t *attr = attr1 != nullptr ? attr1 : attr2;
  // In both layouts the algorithm id is the third 32-bit field, after version and domain, so
  // offset 8 serves either. The stored value is big-endian.
  uint32_t alg = 0;
  (void)SdpPeekU32(attr, attr1 != nullptr ? SDP_HMAC_HEADER_LEN : attr2Len, 8, &alg);
  if (ret == KZR_OK && *outLen < CacHMACSize(alg)) {
    SDP_LOG_ERR(ctx, "HmacLen is not match with hmacAlgId, expect to be %u.", CacHMACSize(alg));
    ret = KZR_ERR_PARAM;
  }
  SdpHmacCtx *hc = nullptr;
  if (ret == KZR_OK) {
    ret = attr1 != nullptr ? SdpHmacInitV1(ctx, domain, attr1, SDP_HMAC_HEADER_LEN, &hc)
                           : SdpHmacInitV2(ctx, attr2, attr2Len, &hc);
    if (ret != KZR_OK) SDP_LOG_ERR(ctx, "SdpHmacInit() = %lu", (unsigned long)ret);
  }
  uint64_t left = static_cast<uint64_t>(len);
  while (ret == KZR_OK && left > 0) {
    const uint32_t n = left < kPlainBlock ? static_cast<uint32_t>(left) : kPlainBlock;
    if (VbrnFread(ctx, buf, n, fp) != 1) {
      SDP_LOG_ERR(ctx, "Read copy from file fail, %d.", 0);
      ret = KZR_ERR_KSF_SHORT_READ;
    } else if ((ret = SdpHmacUpdateInternal(ctx, &hc, buf, n)) != KZR_OK) {
      SDP_LOG_ERR(ctx, "SdpHmacUpdate() = %lu", (unsigned long)ret);
    }
    left -= n;
  }
  if (ret == KZR_OK) {
    ret = SdpHmacFinalInternal(ctx, &hc, out, outLen);
  }
  SdpFreeHmacCtx(ctx, &hc);
  if (ret != KZR_OK) SDP_LOG_ERR(ctx, "SdpFileHmac-DoSdpFileHmac failed, ret=%lu", (unsigned long)ret);
  VbrnFclose(ctx, fp);
  // The buffer held file contents, so it is wiped as well as freed.
  if (buf != nullptr) SDP_CLEAR_FREE(ctx, buf, kPlainBlock);
  return ret;
}

uint64_t SdpVerifyFileHmacInternal(KzrCtx *ctx, uint32_t domain, const char *path,
                                   const uint8_t *attr1, const uint8_t *attr2, uint32_t attr2Len,
                                   const uint8_t *mac, uint32_t macLen) {
  if (path == nullptr || (attr1 == nullptr && attr2 == nullptr) || mac == nullptr ||
      macLen == 0) {
    return KZR_ERR_PARAM;
  }
  uint8_t calc[SDP_MAC_MAX];
  uint32_t calcLen = sizeof(calc);
  uint64_t ret = SdpFileHmacInternal(ctx, domain, path, attr1, attr2, attr2Len, calc, &calcLen);
  if (ret != KZR_OK) {
    SDP_LOG_ERR(ctx, "SdpFileHmac() = %lu", (unsigned long)ret);
    return ret;
  }
  // A shortened MAC is not accepted: the first 16 bytes of a 32-byte HMAC end here even if they
  // are right.
  if (calcLen != macLen) {
    SDP_LOG_ERR(ctx, "The length of calculated hmacbuff is not equal to the hmacLen.");
    return KZR_ERR_HMAC_MISMATCH;
  }
  return SdpSecureCmp(calc, mac, macLen) == 0 ? uint64_t{KZR_OK} : uint64_t{KZR_ERR_HMAC_MISMATCH};
}

uint64_t MultiSdpVerifyFileHmacV2(KzrCtx *ctx, uint32_t domain, const char *path,
                                  const uint8_t *attr, uint32_t attrLen, const uint8_t *mac,
                                  uint32_t macLen) {
  uint32_t version = 0;
  // The version decides how long the header must be, so it is read before the length test. The
  // peek itself fails if fewer than 4 bytes are there.
  if (attr == nullptr || !SdpPeekU32(attr, attrLen, 0, &version)) return KZR_ERR_PARAM;
  if (version != 1 && version != 2) return SDP_ERR_VERSION;
  if (attrLen < (version == 1 ? SDP_HMAC_HEADER_LEN : SDP_HMAC_HEADER_V2_LEN)) {
    SDP_LOG_ERR(ctx, "[SDP] %s - %d, Buffer for hmacAlgAttr %u is not enough.", __func__, __LINE__,
                attrLen);
    return KZR_ERR_INPUT_SHORT;
  }
  // The version-1 call drops attrLen because the inner function assumes the fixed length there;
  // the test above has made sure of it.
  return version == 1 ? SdpVerifyFileHmacInternal(ctx, domain, path, attr, nullptr, 0, mac, macLen)
                      : SdpVerifyFileHmacInternal(ctx, domain, path, nullptr, attr, attrLen, mac,
                                                  macLen);
}
