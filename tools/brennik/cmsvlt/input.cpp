// PEM and DER input: certificate/CRL buffers (revocation-list files) and
// signatures.  Decoded objects point into DER buffers the context owns.
#include <stdlib.h>
#include <string.h>

#include "cmsvlt_internal.h"
#include "helvast.h"

namespace {

// Turns PEM or DER bytes into certificate, CRL and signature objects. Input that starts with
// "-----BEGIN" is copied with a terminating NUL and taken apart block by block, and everything
// else is parsed as DER. Certificates and CRLs point into DER memory, so each successful decode
// hands its buffer to the context through InternalOwnBuffer, and a failed hand-over releases the
// objects before the buffer. The PEM path skips damaged blocks, while the stream path undoes its
// additions when it fails.
const char kBegin[] = "-----BEGIN";
const char kEnd[] = "-----END";
const char kCertBegin[] = "-----BEGIN CERTIFICATE-----";
const char kCertEnd[] = "-----END CERTIFICATE-----";
const char kCrlBegin[] = "-----BEGIN X509 CRL-----";
const char kCrlEnd[] = "-----END X509 CRL-----";
const char kCmsBegin[] = "-----BEGIN CMS-----";
const char kCmsEnd[] = "-----END CMS-----";
const char kP7Begin[] = "-----BEGIN PKCS7-----";
const char kP7End[] = "-----END PKCS7-----";
// Shorter input is refused with CMSVLT_ERR_PEM before its format is looked at, so DER callers see
// that code too.
const uint32_t kMinInput = 38;
// Largest undecodable tail, in bytes, that the stream decoder tolerates after the last object.
const uint32_t kStreamSlack = 32;

// Checking the length first keeps memcmp inside data, which need not be NUL-terminated.
bool StartsWith(const uint8_t *data, uint32_t len, const char *prefix)
{
    size_t n = strlen(prefix);
    return len >= n && memcmp(data, prefix, n) == 0;
}

// The PEM code searches with strstr and therefore needs the terminator. len is widened before
// adding 1, since 0xFFFFFFFF + 1 would wrap to 0 in 32 bits. The caller frees the copy.
uint8_t *CopyWithNul(const uint8_t *data, uint32_t len)
{
    uint8_t *copy = nullptr;
    if (CmsvltMalloc((void **)&copy, (uint64_t)len + 1) != CMSVLT_OK) {
        return nullptr;
    }
    memcpy(copy, data, len);
    copy[len] = 0;
    return copy;
}

// Decodes one PEM block: base64 between its marker and its END marker.
uint32_t InternalPemDecodeObject(CmsvltVrfCtx *ctx, const char *block, const char *blockEnd, bool cert,
                                 void **object)
{
    const char *begin = cert ? kCertBegin : kCrlBegin;
    const char *end = cert ? kCertEnd : kCrlEnd;
    size_t blen = strlen(begin);
    // Compares the complete marker, while the caller has matched only the start of the label. A
    // "CERTIFICATE REQUEST" block gets this far and is turned away here.
    if (strncmp(block, begin, blen) != 0) {
        return CMSVLT_ERR_PEM;
    }
    // A certificate marker is followed by one line-break character.
    const char *text = block + blen + (cert ? 1 : 0);
    // blockEnd is the closing dashes of the first END marker after block. A match beyond it
    // belongs to a later block, so this block lacks its own. For a certificate the text starts 28
    // characters in, 27 for the marker and one for the line break; for a CRL it starts at 24.
    const char *stop = strstr(block, end);
    if (stop == nullptr || stop > blockEnd || stop < text) {
        CMSVLT_ERR(CMSVLT_ERR_PEM, "PEM end marker missing.");
        return CMSVLT_ERR_PEM;
    }
    if (stop == text) {
        return CMSVLT_ERR_PEM;
    }
    uint8_t *der = nullptr;
    uint32_t derLen = 0;
    uint32_t ret = InternalBase64Decode(text, (uint32_t)(stop - text), &der, &derLen);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    uint32_t used = 0;
    if (cert) {
        ret = CmsvltX509DecodeCert(der, derLen, (CmsvltX509Cert **)object, &used);
    } else {
        ret = CmsvltX509DecodeCrl(der, derLen, (CmsvltX509Crl **)object, &used);
    }
    if (ret != CMSVLT_OK) {
        free(der);
        return ret;
    }
    // From here the context keeps der alive for the object. If it cannot take the buffer, the
    // object is released first because it points into der.
    ret = InternalOwnBuffer(ctx, der);
    if (ret != CMSVLT_OK) {
        if (cert) {
            CmsvltX509FreeCert((CmsvltX509Cert *)*object);
        } else {
            CmsvltX509FreeCrl((CmsvltX509Crl *)*object);
        }
        *object = nullptr;
        free(der);
        return ret;
    }
    return CMSVLT_OK;
}

// Takes ownership of obj in every case: it ends up in the list or is freed. A null list means the
// caller does not want this kind. A full list drops the object without an error, unlike in the
// stream decoder.
void PlaceObject(CmsvltList *list, void *obj, bool cert)
{
    if (list != nullptr && CmsvltListAdd(list, obj) == CMSVLT_OK) {
        return;
    }
    if (cert) {
        CmsvltX509FreeCert((CmsvltX509Cert *)obj);
    } else {
        CmsvltX509FreeCrl((CmsvltX509Crl *)obj);
    }
}

// Walks the blocks in order and skips text between them as well as other block types. CMSVLT_OK
// means the end was reached, not that something was decoded, so callers check the list counts. A
// block without an END marker stops the walk with an error, and objects placed before it stay in
// the lists for the caller to release.
uint32_t InternalDecodePemCertCrl(CmsvltVrfCtx *ctx, const char *text, uint32_t len, CmsvltList *certs,
                                  CmsvltList *crls)
{
    if (text == nullptr || len == 0) {
        return CMSVLT_ERR_PARAM;
    }
    const char *p = text;
    for (;;) {
        const char *block = strstr(p, kBegin);
        if (block == nullptr) {
            return CMSVLT_OK;
        }
        const char *endMark = strstr(block, kEnd);
        if (endMark == nullptr) {
            return CMSVLT_ERR_PEM;
        }
        // Skips the 8 characters of "-----END", so the search finds the closing dashes and not the
        // leading ones.
        const char *close = strstr(endMark + 8, "-----");
        if (close == nullptr) {
            return CMSVLT_ERR_PEM;
        }
        // Moves past the five closing dashes, so each round starts further on and the loop ends.
        p = close + 5;
        const char *kind = block + strlen(kBegin) + 1;  // after "-----BEGIN "
        bool isCert = strncmp(kind, "CERTIFICATE", 11) == 0;
        bool isCrl = strncmp(kind, "X509 CRL", 8) == 0;
        if (!isCert && !isCrl) {
            continue;
        }
        void *obj = nullptr;
        uint32_t ret = InternalPemDecodeObject(ctx, block, close, isCert, &obj);
        if (ret != CMSVLT_OK) {
            CMSVLT_ERR_CODE(ret);
            continue;  // a damaged block is passed over
        }
        PlaceObject(isCert ? certs : crls, obj, isCert);
    }
}

// Expects the marker at the very start of text and accepts the CMS or PKCS7 label, each only with
// its own END marker. Just this one block is decoded.
uint32_t CmsvltPemDecodeCms(CmsvltVrfCtx *ctx, const char *text, uint32_t len, CmsvltPkcs7Content **out)
{
    const char *endMarker;
    const char *body;
    if (strncmp(text, kCmsBegin, strlen(kCmsBegin)) == 0) {
        body = text + strlen(kCmsBegin);
        endMarker = kCmsEnd;
    } else if (strncmp(text, kP7Begin, strlen(kP7Begin)) == 0) {
        body = text + strlen(kP7Begin);
        endMarker = kP7End;
    } else {
        return CMSVLT_ERR_PEM;
    }
    const char *stop = strstr(body, endMarker);
    if (stop == nullptr || stop == body || (uint32_t)(stop - text) > len) {
        CMSVLT_ERR(CMSVLT_ERR_PEM, "PEM end marker missing.");
        return CMSVLT_ERR_PEM;
    }
    uint8_t *der = nullptr;
    uint32_t derLen = 0;
    uint32_t ret = InternalBase64Decode(body, (uint32_t)(stop - body), &der, &derLen);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    uint32_t used = 0;
    ret = CmsvltPkcs7DecodeSigned(der, derLen, out, &used);
    if (ret == CMSVLT_OK) {
        ret = InternalOwnBuffer(ctx, der);
        if (ret != CMSVLT_OK) {
            // The content must go before der is freed below, since it was decoded from that
            // buffer.
            CmsvltPkcs7FreeSigned(*out);
            *out = nullptr;
        }
    }
    if (ret != CMSVLT_OK) {
        free(der);
    }
    return ret;
}

}  // namespace

// Reads DER certificates and CRLs laid end to end, in any mix, by trying a certificate at each
// position and then a CRL. One private copy of the input backs all the objects, so the caller may
// free data afterwards.
uint32_t CmsvltDecodeStreamCertCrl(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len, CmsvltList *certs,
                                   CmsvltList *crls)
{
    if (ctx == nullptr || data == nullptr || len == 0) {
        return CMSVLT_ERR_PARAM;
    }
    uint8_t *copy = nullptr;
    uint32_t ret = CmsvltMalloc((void **)&copy, len);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (memcpy_s(copy, len, data, len) != EOK) {
        CMSVLT_ERR(CMSVLT_ERR_COPY, "copy input failed.");
        free(copy);
        return CMSVLT_ERR_COPY;
    }
    // Objects placed in the caller's lists point into the copy: on failure
    // they are released before the copy goes.
    uint32_t certsBefore = (certs != nullptr) ? certs->count : 0;
    uint32_t crlsBefore = (crls != nullptr) ? crls->count : 0;
    uint32_t pos = 0;
    uint32_t last = CMSVLT_OK;
    while (pos < len) {
        uint32_t used = 0;
        CmsvltX509Cert *cert = nullptr;
        last = CmsvltX509DecodeCert(copy + pos, len - pos, &cert, &used);
        if (last == CMSVLT_OK) {
            if (certs == nullptr) {
                // An unwanted certificate is still decoded, because its length is needed to find
                // the next object.
                CmsvltX509FreeCert(cert);
            } else if ((last = CmsvltListAdd(certs, cert)) != CMSVLT_OK) {
                CMSVLT_ERR(last, "certificate list is full.");
                CmsvltX509FreeCert(cert);
                break;
            }
            pos += used;
            continue;
        }
        CmsvltX509Crl *crl = nullptr;
        // Replaces the error from the certificate attempt, so last is CMSVLT_OK again when the
        // bytes are a CRL.
        last = CmsvltX509DecodeCrl(copy + pos, len - pos, &crl, &used);
        if (last != CMSVLT_OK) {
            break;
        }
        if (crls == nullptr) {
            CmsvltX509FreeCrl(crl);
        } else if ((last = CmsvltListAdd(crls, crl)) != CMSVLT_OK) {
            CMSVLT_ERR(last, "crl list is full.");
            CmsvltX509FreeCrl(crl);
            break;
        }
        pos += used;
    }
    // A short tail that decodes as neither type is accepted: after a 500-byte certificate, a
    // 532-byte input leaves 32 bytes and passes, while 533 bytes fail. A full list is excluded, or
    // an object that found no room near the end would pass for such a tail.
    bool ok = (last == CMSVLT_OK) || (last != CMSVLT_ERR_LIST_FULL && len - pos <= kStreamSlack);
    if (ok) {
        ret = InternalOwnBuffer(ctx, copy);
        if (ret == CMSVLT_OK) {
            return CMSVLT_OK;
        }
    } else {
        ret = last;
    }
    if (certs != nullptr) {
        // Stops at the count found on entry, so certificates the caller already had in the list
        // are kept.
        while (certs->count > certsBefore) {
            CmsvltX509FreeCert((CmsvltX509Cert *)certs->entries[--certs->count]);
        }
    }
    if (crls != nullptr) {
        while (crls->count > crlsBefore) {
            CmsvltX509FreeCrl((CmsvltX509Crl *)crls->entries[--crls->count]);
        }
    }
    free(copy);
    CMSVLT_ERR_CODE(ret);
    return ret;
}

// Picks the decoder by the first bytes alone. PEM text with a blank or a comment ahead of its
// first marker is therefore treated as DER. Either list may be null to discard that kind of
// object.
uint32_t CmsvltDecodeCertCrl(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len, CmsvltList *certs,
                             CmsvltList *crls)
{
    if (ctx == nullptr || data == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (len < kMinInput) {
        return CMSVLT_ERR_PEM;
    }
    if (StartsWith(data, len, kBegin)) {
        uint8_t *copy = CopyWithNul(data, len);
        if (copy == nullptr) {
            return CMSVLT_ERR_MALLOC;
        }
        uint32_t ret = InternalDecodePemCertCrl(ctx, (const char *)copy, len, certs, crls);
        // The text copy can go at once, because the decoded objects point into separate base64
        // output buffers.
        free(copy);
        return ret;
    }
    return CmsvltDecodeStreamCertCrl(ctx, data, len, certs, crls);
}

// Adds the demand for at least one CRL, which catches PEM input that holds only certificates. On
// failure the lists may still contain objects, and the caller releases them.
uint32_t CmsvltDecodeAndCheckCrl(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len, CmsvltList *certs,
                                 CmsvltList *crls)
{
    uint32_t ret = CmsvltDecodeCertCrl(ctx, data, len, certs, crls);
    if (ret != CMSVLT_OK || crls == nullptr || crls->count == 0) {
        CMSVLT_ERR(CMSVLT_ERR_CRL_INPUT, "Decode CRL failed or crlList is empty");
        return CMSVLT_ERR_CRL_INPUT;
    }
    return CMSVLT_OK;
}

// *out is written only on success, and the caller then releases it with CmsvltPkcs7FreeSigned. For
// PEM the context owns the decoded DER; for raw DER no copy is made, so data must outlive the
// content.
uint32_t CmsvltDecodeSignature(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len, CmsvltPkcs7Content **out)
{
    if (ctx == nullptr || data == nullptr || out == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (len < kMinInput) {
        return CMSVLT_ERR_PEM;
    }
    CmsvltPkcs7Content *content = nullptr;
    uint32_t ret;
    if (StartsWith(data, len, kBegin)) {
        uint8_t *copy = CopyWithNul(data, len);
        if (copy == nullptr) {
            return CMSVLT_ERR_MALLOC;
        }
        ret = CmsvltPemDecodeCms(ctx, (const char *)copy, len, &content);
        free(copy);
    } else {
        uint32_t used = 0;
        ret = CmsvltPkcs7DecodeSigned(data, len, &content, &used);
    }
    if (content == nullptr || ret != CMSVLT_OK) {
        // A decoder may report an error and still have set content, so it is released before the
        // common error code is returned.
        if (content != nullptr) {
            CmsvltPkcs7FreeSigned(content);
        }
        CMSVLT_ERR(CMSVLT_ERR_SIG_DECODE, "Decode signature failed.");
        return CMSVLT_ERR_SIG_DECODE;
    }
    *out = content;
    return CMSVLT_OK;
}
