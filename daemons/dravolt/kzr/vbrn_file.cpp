// File utilities over the host's file callbacks: lengths, copying, preparing
// a pair for encryption, the size limits of file encryption and the
// seven-pass deletion.
#include <string.h>

#include "cac_adapter.h"
#include "kzr_ctx.h"
#include "vbrn_util.h"

namespace {

bool IsEmptyPath(const char *p) { return p == nullptr || p[0] == '\0'; }

// Overwrites len bytes from the start of the open file with the pass's
// pattern: 0x00, 0xFF, then fresh random bytes.
bool OverwritePass(KzrCtx *ctx, void *fp, uint32_t pass, int64_t len) {
  uint8_t *buf = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, VBRN_FILE_CHUNK));
  if (buf == nullptr) {
    KZR_LOG_ERR(ctx, "get memory failed when delete file");
    KZR_LOG_ERR(ctx, "ConverFile failed.");
    return false;
  }
  bool ok = true;
  if (pass == 0) {
    memset(buf, 0x00, VBRN_FILE_CHUNK);
  } else if (pass == 1) {
    memset(buf, 0xFF, VBRN_FILE_CHUNK);
  }
  int64_t done = 0;
  while (ok && done < len) {
    uint32_t chunk = len - done >= VBRN_FILE_CHUNK ? VBRN_FILE_CHUNK
                                                   : static_cast<uint32_t>(len - done);
    if (pass >= 2 && CacAdaptRandom(ctx, buf, chunk) != KZR_OK) {
      ok = false;
    } else if (VbrnFwrite(ctx, buf, chunk, fp) != 1) {
      ok = false;
    }
    done += chunk;
  }
  if (!ok) {
    KZR_LOG_ERR(ctx, "ConverFile failed.");
  }
  KZR_MEM_CLEAR_FREE(ctx, buf, VBRN_FILE_CHUNK);
  return ok;
}

}  // namespace

extern "C" {

uint32_t VbrnCheckStatus(KzrCtx *ctx, const char *path) {
  uint32_t exists = 0;
  if (ctx == nullptr || VbrnFileCheck(ctx, path, &exists) != 0) {
    return 0;
  }
  return exists != 0 ? 1 : 0;
}

uint32_t VbrnGetFileLen(KzrCtx *ctx, void *fp, int64_t *len) {
  if (ctx == nullptr || fp == nullptr || len == nullptr) {
    return 0;
  }
  bool endOk = VbrnFseek(ctx, fp, 0, VBRN_SEEK_END) == 0;
  int64_t pos = endOk ? VbrnFtell(ctx, fp) : -1;
  bool startOk = VbrnFseek(ctx, fp, 0, VBRN_SEEK_SET) == 0;
  if (!startOk) {
    KZR_LOG_ERR(ctx, "VbrnGetFileLen VBRN_FSEEK failed");
    return 0;
  }
  if (!endOk || pos < 0) {
    return 0;
  }
  *len = pos;
  return 1;
}

uint32_t VbrnGetRestFileLen(KzrCtx *ctx, void *fp, int64_t *len) {
  if (ctx == nullptr || fp == nullptr || len == nullptr) {
    return 0;
  }
  int64_t cur = VbrnFtell(ctx, fp);
  if (cur < 0) {
    return 0;
  }
  if (VbrnFseek(ctx, fp, 0, VBRN_SEEK_END) != 0) {
    KZR_LOG_ERR(ctx, "VbrnGetRestFileLen VBRN_FSEEK to end failed");
    if (VbrnFseek(ctx, fp, cur, VBRN_SEEK_SET) != 0) {
      KZR_LOG_ERR(ctx, "VbrnGetRestFileLen VBRN_FSEEK failed");
    }
    return 0;
  }
  int64_t end = VbrnFtell(ctx, fp);
  int64_t rest = end - cur;
  if (VbrnFseek(ctx, fp, cur, VBRN_SEEK_SET) != 0) {
    KZR_LOG_ERR(ctx, "VbrnGetRestFileLen VBRN_FSEEK failed");
    return 0;
  }
  if (end < 0 || rest < 0) {
    return 0;
  }
  *len = rest;
  return 1;
}

uint64_t VbrnReadWriteFilePrepare(KzrCtx *ctx, const char *src, const char *dst, void **srcFp,
                                  void **dstFp, int64_t *srcLen) {
  if (ctx == nullptr || IsEmptyPath(src) || IsEmptyPath(dst) || srcFp == nullptr ||
      dstFp == nullptr || srcLen == nullptr) {
    return KZR_ERR_PARAM;
  }
  void *in = VbrnFopen(ctx, src, VBRN_FOPEN_READ);
  void *out = VbrnFopen(ctx, dst, VBRN_FOPEN_WRITE);
  uint64_t ret = KZR_OK;
  int64_t len = 0;
  if (in == nullptr) {
    KZR_LOG_ERR(ctx, "Cannot read file");
    ret = KZR_ERR_FILE_READ;
  } else if (out == nullptr) {
    KZR_LOG_ERR(ctx, "Cannot write file");
    ret = KZR_ERR_FILE_WRITE;
  } else if (VbrnGetFileLen(ctx, in, &len) != 1) {
    KZR_LOG_ERR(ctx, "Cannot acess file");
    ret = KZR_ERR_FILE_READ;
  }
  if (ret != KZR_OK) {
    if (in != nullptr) VbrnFclose(ctx, in);
    if (out != nullptr) VbrnFclose(ctx, out);
    *srcFp = nullptr;
    *dstFp = nullptr;
    return ret;
  }
  *srcFp = in;
  *dstFp = out;
  *srcLen = len;
  return KZR_OK;
}

uint32_t VbrnCopyFile(KzrCtx *ctx, const char *src, const char *dst) {
  if (ctx == nullptr || src == nullptr || dst == nullptr) {
    return 0;
  }
  void *in = nullptr;
  void *out = nullptr;
  int64_t len = 0;
  uint64_t prep = VbrnReadWriteFilePrepare(ctx, src, dst, &in, &out, &len);
  if (prep != KZR_OK || len < VBRN_COPY_FILE_MIN_LEN) {
    KZR_LOG_ERR(ctx, "VbrnCopyFile fail %lu %ld", static_cast<unsigned long>(prep),
                static_cast<long>(len));
    if (in != nullptr) VbrnFclose(ctx, in);
    if (out != nullptr) VbrnFclose(ctx, out);
    return 0;
  }
  uint8_t *buf = static_cast<uint8_t *>(KZR_MEM_ALLOC(ctx, VBRN_FILE_CHUNK));
  bool ok = buf != nullptr;
  if (!ok) {
    KZR_LOG_ERR(ctx, "%s", "get memory failed in VbrnCopyFile");
  }
  int64_t done = 0;
  int lastWrite = 1;
  while (ok && done < len) {
    uint32_t chunk = len - done >= VBRN_FILE_CHUNK ? VBRN_FILE_CHUNK
                                                   : static_cast<uint32_t>(len - done);
    if (VbrnFread(ctx, buf, chunk, in) != 1) {
      KZR_LOG_ERR(ctx, "copy read fail, %d.", VbrnFerrno(ctx, in));
      ok = false;
    } else if ((lastWrite = VbrnFwrite(ctx, buf, chunk, out)) != 1) {
      KZR_LOG_ERR(ctx, "copy write fail, %d.", VbrnFerrno(ctx, out));
      ok = false;
    }
    done += chunk;
  }
  if (ok && VbrnFflush(ctx, out) != 0) {
    KZR_LOG_ERR(ctx, "VbrnCopyFile VBRN_FFLUSH failed, errno %d err %d", VbrnFerrno(ctx, out),
                lastWrite);
    ok = false;
  }
  VbrnFclose(ctx, in);
  // A destination whose close fails was not committed.
  if (VbrnFclose(ctx, out) != 0) {
    ok = false;
  }
  KZR_MEM_CLEAR_FREE(ctx, buf, VBRN_FILE_CHUNK);
  return ok ? 1 : 0;
}

uint32_t VbrnWriteFileFromMem(KzrCtx *ctx, const char *dst, const uint8_t *data, uint32_t len) {
  if (ctx == nullptr || IsEmptyPath(dst) || data == nullptr || len < VBRN_COPY_FILE_MIN_LEN) {
    KZR_LOG_ERR(ctx, "VbrnWriteFileFromMem fail %u", len);
    return 0;
  }
  void *out = VbrnFopen(ctx, dst, VBRN_FOPEN_WRITE);
  if (out == nullptr) {
    KZR_LOG_ERR(ctx, "Cannot write file");
    return 0;
  }
  bool ok = true;
  if (VbrnFwrite(ctx, data, len, out) != 1) {
    KZR_LOG_ERR(ctx, "write from memory fail, %d.", VbrnFerrno(ctx, out));
    ok = false;
  } else if (VbrnFflush(ctx, out) != 0) {
    KZR_LOG_ERR(ctx, "VbrnWriteFileFromMem VBRN_FFLUSH failed, errno %d", VbrnFerrno(ctx, out));
    ok = false;
  }
  // A failed write or flush leaves the destination uncommitted at close;
  // a close that fails did not commit it.
  if (VbrnFclose(ctx, out) != 0) ok = false;
  return ok ? 1 : 0;
}

uint64_t VbrnCheckEncDecFileLen(KzrCtx *ctx, int64_t len, uint32_t encrypting) {
  if (encrypting != 0 && len > VBRN_ENC_FILE_MAX_LEN) {
    KZR_LOG_ERR(ctx, "encryptFile len is too max, fileLen: %ld", static_cast<long>(len));
    return KZR_ERR_FILE_TOO_LONG;
  }
  if (encrypting == 0 && len > VBRN_DEC_FILE_MAX_LEN) {
    KZR_LOG_ERR(ctx, "decryptFile len is too max, fileLen: %ld", static_cast<long>(len));
    return KZR_ERR_FILE_TOO_LONG;
  }
  return KZR_OK;
}

uint32_t VbrnDeleteFileSafe(KzrCtx *ctx, const char *path, int64_t maxLen) {
  if (ctx == nullptr || VbrnCheckStatus(ctx, path) != 1) {
    return 0;
  }
  for (uint32_t pass = 0; pass < VBRN_DELETE_PASSES; pass++) {
    void *fp = VbrnFopen(ctx, path, VBRN_FOPEN_RDWR);
    if (fp == nullptr) {
      KZR_LOG_ERR(ctx, "Open need delete file fail.");
      return 0;
    }
    int64_t len = 0;
    if (VbrnGetFileLen(ctx, fp, &len) != 1) {
      KZR_LOG_ERR(ctx, "VbrnGetFileLen fail.");
      VbrnFclose(ctx, fp);
      return 0;
    }
    if (maxLen != 0 && len > maxLen) {
      KZR_LOG(ctx, VBRN_LOG_WARN, "File is too big,  fileLen:%ld, max limit fileLen:%ld",
              static_cast<long>(len), static_cast<long>(maxLen));
      len = maxLen;
    }
    bool ok = OverwritePass(ctx, fp, pass, len);
    VbrnFclose(ctx, fp);
    if (!ok) {
      return 0;
    }
  }
  return VbrnFremove(ctx, path) == 0 ? 1 : 0;
}

}  // extern "C"
