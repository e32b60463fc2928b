// Verification context, fixed lists and the public verification operations.
#include <stdlib.h>
#include <string.h>

#include "cmsvlt_internal.h"

// Builds and tears down the context that signature checks run on, and feeds it certificates, CRLs,
// signatures and content. A caller creates a context, adds certificates and CRLs from memory or
// files, then drives Begin, Update and Final itself or hands file paths to a Quick call. Decoded
// objects travel through temporary lists into the context's store, while DER buffers handed to the
// context stay in ownedBuffers until it is freed. Adding to a full or null list fails and leaves
// the entry with the caller. The Quick calls end by trimming the store back to its self-signed
// certificates.
uint32_t CmsvltListAdd(CmsvltList *list, void *entry)
{
    if (list == nullptr || entry == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (list->count >= CMSVLT_LIST_MAX) {
        return CMSVLT_ERR_LIST_FULL;
    }
    list->entries[list->count++] = entry;
    return CMSVLT_OK;
}

// Passes the entries to release and empties the list, which can then be filled again. The
// CmsvltList struct itself is not freed, as here it sits on the stack or inside another struct.
// The second loop bound keeps the walk inside the array even if count were too large.
void CmsvltListFree(CmsvltList *list, void (*release)(void *))
{
    if (list == nullptr || release == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < list->count && i < CMSVLT_LIST_MAX; i++) {
        release(list->entries[i]);
        list->entries[i] = nullptr;
    }
    list->count = 0;
}

// cmp receives two stored entries, not pointers to their slots as qsort would pass. A pass carries
// the smallest remaining entry to index pass: 3,1,2 becomes 1,3,2 after the first pass and 1,2,3
// after the second.
uint32_t CmsvltListSort(CmsvltList *list, int (*cmp)(const void *, const void *))
{
    if (list == nullptr || cmp == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    // Bubble sort from the end towards the front: equal entries keep their order.
    for (uint32_t pass = 0; pass + 1 < list->count; pass++) {
        bool swapped = false;
        // count is at least 2 here because pass + 1 < count held, so count - 1 cannot wrap around
        // on an empty list.
        for (uint32_t j = list->count - 1; j > pass; j--) {
            if (cmp(list->entries[j - 1], list->entries[j]) > 0) {
                void *t = list->entries[j - 1];
                list->entries[j - 1] = list->entries[j];
                list->entries[j] = t;
                swapped = true;
            }
        }
        if (!swapped) {
            break;
        }
    }
    return CMSVLT_OK;
}

// Separates a null context from one that is not usable. The stamp is written at the end of
// creation and cleared before the memory is released, so a half-built context does not pass.
uint32_t InternalCheckCtx(const CmsvltVrfCtx *ctx)
{
    if (ctx == nullptr) {
        return CMSVLT_ERR_NULL_CTX;
    }
    if (ctx->stamp != CMSVLT_CTX_STAMP || ctx->store == nullptr) {
        return CMSVLT_ERR_STAMP;
    }
    return CMSVLT_OK;
}

// On success the context owns buf and releases it with free() in CmsvltVrfCtxFree. On failure buf
// still belongs to the caller, who must release it.
uint32_t InternalOwnBuffer(CmsvltVrfCtx *ctx, void *buf)
{
    return CmsvltListAdd(&ctx->ownedBuffers, buf);
}

const char *CmsvltGetVersion(void) { return "Signature Verify VLT Library 21.0.1"; }

// *ctx is written only on success. A param whose size field differs from CMSVLT_PARAM_SIZE is
// refused before anything is allocated.
uint32_t CmsvltVerifyCreateCtx(CmsvltVrfCtx **ctx, const CmsvltVrfCtxParam *param)
{
    if (ctx == nullptr || param == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (param->size != CMSVLT_PARAM_SIZE) {
        return CMSVLT_ERR_STAMP;
    }
    CmsvltVrfCtx *c = nullptr;
    uint32_t ret = CmsvltMallocWith0((void **)&c, sizeof(*c));
    if (ret != CMSVLT_OK) {
        return ret;
    }
    ret = CmsvltPkiInit(c);
    if (ret != CMSVLT_OK) {
        free(c);
        return ret;
    }
    // Set only once CmsvltPkiInit has succeeded, because InternalCheckCtx takes the stamp as proof
    // of a finished context.
    c->stamp = CMSVLT_CTX_STAMP;
    c->usageType = 1;
    *ctx = c;
    return CMSVLT_OK;
}

uint32_t CmsvltVrfCtxFree(CmsvltVrfCtx *ctx)
{
    if (ctx == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    CmsvltPkiUninit(ctx);
    CmsvltListFree(&ctx->items, InternalFreeVerifyItem);
    // Goes after the store and the pending items, since decoded objects point into these buffers
    // and must be released first.
    CmsvltListFree(&ctx->ownedBuffers, free);
    ctx->stamp = 0;
    free(ctx);
    return CMSVLT_OK;
}

uint32_t CmsvltSetSignatureUsageType(CmsvltVrfCtx *ctx, uint32_t type)
{
    uint32_t ret = InternalCheckCtx(ctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (type != 1 && type != 2) {
        return CMSVLT_ERR_PARAM;
    }
    ctx->usageType = type;
    return CMSVLT_OK;
}

// Shared gate for calls that take a memory buffer. Empty input is a parameter error, and a length
// of exactly CMSVLT_MAX_INPUT_LEN is still accepted.
static uint32_t InternalCheckInput(const CmsvltVrfCtx *ctx, const void *data, uint32_t len)
{
    uint32_t ret = InternalCheckCtx(ctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (data == nullptr || len == 0) {
        return CMSVLT_ERR_PARAM;
    }
    if (len > CMSVLT_MAX_INPUT_LEN) {
        return CMSVLT_ERR_INPUT_TOO_LONG;
    }
    return CMSVLT_OK;
}

uint32_t CmsvltVerifyAddCert(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len)
{
    uint32_t ret = InternalCheckInput(ctx, data, len);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    CmsvltList certs;
    memset(&certs, 0, sizeof(certs));
    // With no CRL list given, the decoder frees any CRL it meets in the input.
    ret = CmsvltDecodeCertCrl(ctx, data, len, &certs, nullptr);
    // PEM decoding succeeds even when no block yields a certificate, so an empty list has to be
    // turned into an error here.
    if (ret == CMSVLT_OK && certs.count == 0) {
        ret = CMSVLT_ERR_GENERIC;
    }
    if (ret == CMSVLT_OK) {
        ret = InternalAddCertToStore(ctx, &certs, 1);
    }
    if (ret != CMSVLT_OK) {
        CMSVLT_ERR(ret, "Failed to add certificate.");
    }
    CmsvltListFree(&certs, InternalReleaseCert);
    return ret;
}

uint32_t CmsvltVerifyAddCertFile(CmsvltVrfCtx *ctx, const char *path)
{
    uint32_t ret = InternalCheckCtx(ctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ret = InternalReadFile(path, &data, &len);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // PEM and stream decodes keep their own DER copies; the file buffer goes.
    ret = CmsvltVerifyAddCert(ctx, data, len);
    free(data);
    return ret;
}

// The CRLs are required and the certificates found beside them are optional. Once the input check
// has passed, any failure is reported as CMSVLT_ERR_CRL_INPUT, so callers do not see the
// underlying code.
uint32_t CmsvltVerifyAddCrl(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len)
{
    uint32_t ret = InternalCheckInput(ctx, data, len);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    CmsvltList certs;
    CmsvltList crls;
    memset(&certs, 0, sizeof(certs));
    memset(&crls, 0, sizeof(crls));
    ret = CmsvltDecodeAndCheckCrl(ctx, data, len, &certs, &crls);
    if (ret != CMSVLT_OK) {
        ret = CMSVLT_ERR_CRL_INPUT;
    } else {
        ret = InternalAddCrlToStore(ctx, &crls);
        if (ret != CMSVLT_OK) {
            ret = CMSVLT_ERR_CRL_INPUT;
        } else if (certs.count > 0 && InternalAddCertToStore(ctx, &certs, 0) != CMSVLT_OK) {
            // ret stays CMSVLT_OK, because the CRLs are already stored at this point.
            CMSVLT_WARN(CMSVLT_OK, "Failed to add certificate into store.");
        }
    }
    if (ret != CMSVLT_OK) {
        CMSVLT_ERR(ret, "Failed to add crl.");
    }
    CmsvltListFree(&certs, InternalReleaseCert);
    CmsvltListFree(&crls, InternalReleaseCrl);
    return ret;
}

uint32_t CmsvltVerifyAddCrlFile(CmsvltVrfCtx *ctx, const char *path)
{
    uint32_t ret = InternalCheckCtx(ctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ret = InternalReadFile(path, &data, &len);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // PEM and stream decodes keep their own DER copies; the file buffer goes.
    ret = CmsvltVerifyAddCrl(ctx, data, len);
    free(data);
    return ret;
}

// Decodes the signature and lets InternalVerifyCms work on it, leaving pending items in ctx for
// Update and Final. A DER signature is parsed straight from sig without a copy; the Quick call
// below keeps its buffer until Final has returned.
uint32_t CmsvltVerifyDetachSignatureBegin(CmsvltVrfCtx *ctx, const uint8_t *sig, uint32_t len)
{
    uint32_t ret = InternalCheckInput(ctx, sig, len);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    CmsvltPkcs7Content *content = nullptr;
    ret = CmsvltDecodeSignature(ctx, sig, len, &content);
    if (ret != CMSVLT_OK) {
        return CMSVLT_ERR_SIG_DECODE;
    }
    // Items from earlier Begin calls lie below this mark and survive a failure here.
    uint32_t before = ctx->items.count;
    ret = InternalVerifyCms(ctx, content);
    if (ret != CMSVLT_OK) {
        // A failed Begin leaves no pending item of its own.
        while (ctx->items.count > before) {
            InternalFreeVerifyItem(ctx->items.entries[--ctx->items.count]);
            ctx->items.entries[ctx->items.count] = nullptr;
        }
        CMSVLT_ERR(ret, "Verify signature failed.");
    }
    CmsvltPkcs7FreeSigned(content);
    return ret;
}

// Streams the file into the pending items in pieces of at most 4096 bytes: with full reads, 10000
// bytes arrive as 4096, 4096 and 1808. An empty file causes no Update call and returns CMSVLT_OK.
static uint32_t InternalUpdateContent(CmsvltVrfCtx *ctx, const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        CMSVLT_ERR(CMSVLT_ERR_PARAM, "Empty file path.");
        return CMSVLT_ERR_PARAM;
    }
    FILE *fp = CmsvltFileOpen(path, "rb");
    if (fp == nullptr) {
        CMSVLT_ERR(CMSVLT_ERR_FILE_OPEN, "Can't open file '%s'.", path);
        return CMSVLT_ERR_FILE_OPEN;
    }
    uint8_t chunk[4096];
    uint32_t ret = CMSVLT_OK;
    for (;;) {
        uint64_t n = CmsvltFileRead(chunk, sizeof(chunk), fp);
        if (n == 0) {
            break;
        }
        ret = CmsvltVerifyDetachSignatureUpdate(ctx, chunk, (uint32_t)n);
        if (ret != CMSVLT_OK) {
            break;
        }
    }
    (void)CmsvltFileClose(fp);
    return ret;
}

// A nonzero all empties the certificate store; zero keeps the self-signed certificates only.
uint32_t CmsvltResetCert(CmsvltVrfCtx *ctx, int32_t all)
{
    if (ctx == nullptr || ctx->store == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    CmsvltList *certs = &ctx->store->certs;
    if (all != 0) {
        CmsvltListFree(certs, InternalReleaseCert);
        return CMSVLT_OK;
    }
    // Keep the roots, in their order; drop everything else.
    CmsvltList kept;
    memset(&kept, 0, sizeof(kept));
    for (uint32_t i = 0; i < certs->count; i++) {
        CmsvltX509Cert *c = (CmsvltX509Cert *)certs->entries[i];
        int32_t self = 0;
        uint32_t ret = CmsvltX509IsSelfSigned(c, &self);
        if (ret != CMSVLT_OK) {
            CMSVLT_ERR(ret, "Failed to check self sign for certificate.");
            return ret;
        }
        if (self == 1) {
            // No bounds check is needed, since kept never holds more entries than have been read
            // from certs.
            kept.entries[kept.count++] = c;
        } else {
            CmsvltX509FreeCert(c);
        }
        certs->entries[i] = nullptr;
    }
    *certs = kept;
    return CMSVLT_OK;
}

uint32_t CmsvltResetCrl(CmsvltVrfCtx *ctx)
{
    if (ctx == nullptr || ctx->store == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    CmsvltListFree(&ctx->store->crls, InternalReleaseCrl);
    return CMSVLT_OK;
}

// Runs Begin, Update and Final over two files. *result is zeroed first, so an early failure leaves
// it at 0. The clean-up below also runs when reading or verifying failed, and its own failure
// replaces the earlier return code.
uint32_t CmsvltVerifyDetachSignatureQuick(CmsvltVrfCtx *ctx, const char *contentPath, const char *sigPath,
                                          int32_t *result)
{
    uint32_t ret = InternalCheckCtx(ctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (contentPath == nullptr || sigPath == nullptr || result == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    *result = 0;
    uint8_t *sig = nullptr;
    uint32_t sigLen = 0;
    ret = InternalReadFile(sigPath, &sig, &sigLen);
    if (ret == CMSVLT_OK) {
        ret = CmsvltVerifyDetachSignatureBegin(ctx, sig, sigLen);
        if (ret == CMSVLT_OK) {
            ret = InternalUpdateContent(ctx, contentPath);
            if (ret == CMSVLT_OK) {
                ret = CmsvltVerifyDetachSignatureFinal(ctx, result);
            } else {
                // Final is not reached on this path, so the items are dropped here and cannot leak
                // into the next verification.
                CmsvltListFree(&ctx->items, InternalFreeVerifyItem);
            }
        }
    }
    // This also removes certificates the caller added earlier unless they are self-signed; they
    // must be added again before the next call.
    if (CmsvltResetCert(ctx, 0) != CMSVLT_OK) {
        CMSVLT_ERR(CMSVLT_ERR_RESET, "reset cert failed!");
        ret = CMSVLT_ERR_RESET;
    }
    // CRLs the caller loaded stay in place while this flag is zero. Once it is set, the whole CRL
    // list is emptied, the caller's entries included.
    if (ctx->crlsFromSignature != 0) {
        if (CmsvltResetCrl(ctx) != CMSVLT_OK) {
            CMSVLT_ERR(CMSVLT_ERR_RESET, "reset crl failed!");
            ret = CMSVLT_ERR_RESET;
        }
        ctx->crlsFromSignature = 0;
    }
    free(sig);
    return ret;
}

// Unlike the detached Quick call, this one empties the CRL store every time, so CRLs must be
// loaded again for each voucher.
uint32_t CmsvltVerifyVoucherSignatureQuickFile(CmsvltVrfCtx *ctx, const char *path, CmsvltVoucherContent **out)
{
    uint32_t ret = InternalCheckCtx(ctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (out == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ret = InternalReadFile(path, &data, &len);
    if (ret == CMSVLT_OK) {
        ret = CmsvltVerifyVoucherSignatureQuick(ctx, data, len, out);
    }
    if (CmsvltResetCert(ctx, 0) != CMSVLT_OK || CmsvltResetCrl(ctx) != CMSVLT_OK) {
        CMSVLT_ERR(CMSVLT_ERR_RESET, "reset failed!");
        // Only a successful verification has left content in *out; it is destroyed so that the
        // caller never gets content together with an error code.
        if (ret == CMSVLT_OK) {
            CmsvltDestoryVoucherContent(*out);
            *out = nullptr;
        }
        ret = CMSVLT_ERR_RESET;
    }
    ctx->crlsFromSignature = 0;
    free(data);
    return ret;
}
