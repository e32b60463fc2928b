// PKI store of a verification context: certificates and CRLs, certification
// paths up to a self-signed root, and the CRL that governs each certificate.
#include <stdlib.h>
#include <string.h>

#include "cmsvlt_internal.h"

// Holds the certificates and CRLs of a context and decides whether a certificate is valid at
// ctx->verifyTime. CmsvltPkiInit must come first, then the add functions fill the store, then
// paths can be verified. The walk checks dates and revocation, then moves to the issuer until a
// self-signed certificate or an accepted direct CRL ends it. Revocation needs a CRL whose signer
// is verified by the same walk, so the two call each other, with ctx->depth limiting the nesting.
// Issuer links that were proven by signature are cached in cert->issuer.
#define CMSVLT_MAX_DEPTH 10

namespace {

struct CrlCandidate {
    uint32_t score;
    CmsvltX509Crl *crl;
};

// Unlike CmsvltCompareAsnOcts, two null buffers with the same nonzero length do not count as
// equal.
bool SameOcts(const CmsvltAsnOcts *a, const CmsvltAsnOcts *b)
{
    return a->len == b->len && (a->len == 0 || (a->data != nullptr && b->data != nullptr &&
                                                  memcmp(a->data, b->data, a->len) == 0));
}

// Issuer test of certificate a against candidate b.
uint32_t InternalCheckIssuer(CmsvltX509Cert *a, CmsvltX509Cert *b)
{
    // A link found earlier is final: any other candidate is refused without a new signature check.
    // The tests after it run from cheap to costly, with the RSA operation last.
    if (a->issuer != nullptr && a->issuer != b) {
        return CMSVLT_ERR_ISSUER_MISMATCH;
    }
    uint32_t ret = CmsvltCompareX509Name(&a->tbs.issuer, &b->tbs.subject);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if ((b->tbs.extensions.keyUsage & CMSVLT_KU_KEYCERTSIGN) == 0) {
        return CMSVLT_ERR_KEY_USAGE;
    }
    int32_t ok = 0;
    ret = CmsvltX509PubKeyVerify(&a->signedOcts, &a->signatureValue, b, &a->signatureAlgorithm, &ok);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (ok != 1) {
        return CMSVLT_ERR_ISSUER_MISMATCH;
    }
    // Stored only after name, key usage and signature all fit, since later calls rely on this
    // pointer.
    a->issuer = b;
    return CMSVLT_OK;
}

// Returns the first CA in store order that passes, or null. The pointer is borrowed from the
// store.
CmsvltX509Cert *InternalFindIssuer(CmsvltVrfCtx *ctx, CmsvltX509Cert *cert)
{
    CmsvltList *certs = &ctx->store->certs;
    for (uint32_t i = 0; i < certs->count; i++) {
        CmsvltX509Cert *c = (CmsvltX509Cert *)certs->entries[i];
        if (c->tbs.extensions.basicConstraints.cA == 1 && InternalCheckIssuer(cert, c) == CMSVLT_OK) {
            return c;
        }
    }
    return nullptr;
}

// Name first, then the right to sign CRLs, then the signature. Any failure of the signature step,
// even a bad parameter, is reported as CMSVLT_ERR_CRL_VERIFY.
uint32_t InternalCheckCrlSigner(const CmsvltX509Crl *crl, const CmsvltX509Cert *s)
{
    uint32_t ret = CmsvltCompareX509Name(&crl->tbs.issuer, &s->tbs.subject);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if ((s->tbs.extensions.keyUsage & CMSVLT_KU_CRLSIGN) == 0) {
        return CMSVLT_ERR_KEY_USAGE;
    }
    int32_t ok = 0;
    ret = CmsvltX509PubKeyVerify(&crl->signedOcts, &crl->signatureValue, s, &crl->signatureAlgorithm, &ok);
    if (ret != CMSVLT_OK || ok != 1) {
        return CMSVLT_ERR_CRL_VERIFY;
    }
    return CMSVLT_OK;
}

// Follows issuer links upwards and returns the self-signed certificate at the top, or null. It
// checks neither dates nor revocation; that is left to CmsvltPkiVerifyCert.
CmsvltX509Cert *InternalFindCertRoot(CmsvltVrfCtx *ctx, CmsvltX509Cert *cert, int32_t depth)
{
    for (; cert != nullptr; depth++) {
        // Starting from 0, depths 0 to 10 are allowed, so a root at most ten links above the start
        // is found. This also ends the loop if certificates should sign each other in a circle.
        if (depth < 0 || depth > CMSVLT_MAX_DEPTH) {
            CMSVLT_ERR(CMSVLT_ERR_PATH_DEEP, "find path too deep.");
            return nullptr;
        }
        int32_t self = 0;
        if (CmsvltX509IsSelfSigned(cert, &self) != CMSVLT_OK) {
            return nullptr;
        }
        if (self == 1) {
            return cert;
        }
        cert = InternalFindIssuer(ctx, cert);
    }
    return nullptr;
}

bool CrlListsSerial(const CmsvltX509Crl *crl, const CmsvltAsnOcts *serial)
{
    for (uint32_t i = 0; i < crl->tbs.revoked.count; i++) {
        if (SameOcts(&crl->tbs.revoked.e[i].userCertificate, serial)) {
            return true;
        }
    }
    return false;
}

// Rates how well a CRL fits the certificate; 0 means unusable. The bits are 0x80 for listing the
// serial, 0x40 for not yet expired, 0x20 for the same issuer name and 0x10 for an indirect CRL. A
// current direct CRL that does not list the serial gets 0x60, an expired one that does gets 0xA0
// and is therefore tried first.
uint32_t InternalCrlGetScore(CmsvltVrfCtx *ctx, CmsvltX509Crl *crl, CmsvltX509Cert *cert, CmsvltX509Cert *root)
{
    if (cert->tbs.issuer.count == 0) {
        return 0;
    }
    bool sameName = CmsvltCompareX509Name(&crl->tbs.issuer, &cert->tbs.issuer) == CMSVLT_OK;
    bool indirect = crl->tbs.extensions.idp.indirectCRL == 1;
    if (!sameName && !indirect) {
        return 0;
    }
    CmsvltX509Cert *signer = InternalFindCrlSigner(ctx, crl);
    // The CRL signer must lead to the very same root object as the certificate. Comparing pointers
    // is enough because CmsvltPkiStoreAddCert refuses duplicates.
    if (signer == nullptr || InternalFindCertRoot(ctx, signer, 0) != root) {
        return 0;
    }
    uint32_t score = (sameName ? 0x20U : 0U) | (indirect ? 0x10U : 0U);
    if (CrlListsSerial(crl, &cert->tbs.serialNumber)) {
        score |= 0x80;
    }
    int64_t next = 0;
    // A CRL without a readable nextUpdate is not used, since its currency can't be judged.
    if (CmsvltConvertDatetimeToTime(&crl->tbs.nextUpdate, &next) != CMSVLT_OK) {
        return 0;
    }
    if (next < ctx->verifyTime) {
        CMSVLT_WARN(CMSVLT_WARN_CRL_EXPIRED, "Found an expired CRL, it most likely cause NO CRL error.");
        // An expired CRL can still prove that a certificate was revoked, but its silence proves
        // nothing, so it is kept only when it lists the serial.
        if ((score & 0x80) == 0) {
            return 0;
        }
    } else {
        score |= 0x40;
    }
    return score;
}

// Casts its arguments straight to candidates, so the sort has to pass the list entries themselves,
// not pointers to their slots as plain qsort would.
int CompareCandidates(const void *a, const void *b)
{
    // Highest score first.
    uint32_t sa = ((const CrlCandidate *)a)->score;
    uint32_t sb = ((const CrlCandidate *)b)->score;
    return (sa < sb) ? 1 : (sa > sb) ? -1 : 0;
}

// Scores each CRL in the store, sorts the usable ones and takes the first whose signer passes full
// verification. *best stays null on failure, and ctx->lastCrlResult records the outcome. The
// candidates are small records owned by this call; the CRLs they point to belong to the store.
uint32_t InternalFindBestCrlOfCert(CmsvltVrfCtx *ctx, CmsvltX509Cert *cert, int32_t tsMode, CmsvltX509Crl **best)
{
    *best = nullptr;
    CmsvltX509Cert *root = InternalFindCertRoot(ctx, cert, 0);
    if (root == nullptr) {
        ctx->lastCrlResult = (int32_t)CMSVLT_ERR_NO_ISSUER;
        return CMSVLT_ERR_NO_ISSUER;
    }
    CmsvltList candidates;
    memset(&candidates, 0, sizeof(candidates));
    uint32_t ret = CMSVLT_OK;
    CmsvltList *crls = &ctx->store->crls;
    for (uint32_t i = 0; i < crls->count; i++) {
        CmsvltX509Crl *crl = (CmsvltX509Crl *)crls->entries[i];
        uint32_t score = InternalCrlGetScore(ctx, crl, cert, root);
        if (score == 0) {
            continue;
        }
        CrlCandidate *c = nullptr;
        ret = CmsvltMalloc((void **)&c, sizeof(*c));
        if (ret != CMSVLT_OK) {
            break;
        }
        c->score = score;
        c->crl = crl;
        ret = CmsvltListAdd(&candidates, c);
        // A record that did not get into the list would be missed by the final CmsvltListFree, so
        // it is freed here.
        if (ret != CMSVLT_OK) {
            free(c);
            break;
        }
    }
    if (ret == CMSVLT_OK) {
        (void)CmsvltListSort(&candidates, CompareCandidates);
        if (candidates.count == 0) {
            CMSVLT_ERR(CMSVLT_ERR_NO_CRL, "Can't find CRL for certificate.");
            ret = CMSVLT_ERR_NO_CRL;
        } else {
            uint32_t last = CMSVLT_OK;
            for (uint32_t i = 0; i < candidates.count && *best == nullptr; i++) {
                CrlCandidate *c = (CrlCandidate *)candidates.entries[i];
                CmsvltX509Cert *signer = InternalFindCrlSigner(ctx, c->crl);
                if (signer == nullptr) {
                    continue;
                }
                int32_t ok = 0;
                // Recursion into path verification. The 0 keeps ctx->depth running, so a chain of
                // CRL signers that need CRLs of their own ends with CMSVLT_ERR_PATH_DEEP instead
                // of exhausting the stack.
                last = CmsvltPkiVerifyCert(ctx, signer, 0, tsMode, &ok);
                if (last == CMSVLT_OK && ok == 1) {
                    *best = c->crl;
                }
            }
            if (*best == nullptr) {
                CMSVLT_ERR(CMSVLT_ERR_CRL_VERIFY, "Verify CRL failed.");
                // Reports the error of the last signer tried, or a general one if no candidate had
                // a signer to try.
                ret = (last != CMSVLT_OK) ? last : CMSVLT_ERR_CRL_VERIFY;
            }
        }
    }
    CmsvltListFree(&candidates, free);
    ctx->lastCrlResult = (int32_t)ret;
    return ret;
}

// Being listed is not enough to be revoked; the reason and the date decide. An entry that is not
// yet in effect is passed over and the scan goes on.
uint32_t InternalCheckCrlOfCert(CmsvltVrfCtx *ctx, CmsvltX509Cert *cert, int32_t tsMode, CmsvltX509Crl **out)
{
    CmsvltX509Crl *crl = nullptr;
    uint32_t ret = InternalFindBestCrlOfCert(ctx, cert, tsMode, &crl);
    if (crl == nullptr) {
        return (ret != CMSVLT_OK) ? ret : (uint32_t)ctx->lastCrlResult;
    }
    for (uint32_t i = 0; i < crl->tbs.revoked.count; i++) {
        const CmsvltCrlEntry *e = &crl->tbs.revoked.e[i];
        if (!SameOcts(&e->userCertificate, &cert->tbs.serialNumber)) {
            continue;
        }
        bool revoked;
        // For CA certificates and in time-stamp mode, only reasons 3, 4 and 5 (affiliation
        // changed, superseded, cessation of operation) count from the revocation date on. Any
        // other reason, such as key compromise, revokes at once: with verifyTime 1000 and a
        // revocation at 2000, reason 4 passes and reason 1 fails.
        if (tsMode != 0 || cert->tbs.extensions.basicConstraints.cA == 1) {
            revoked = !(e->reason == 3 || e->reason == 4 || e->reason == 5);
            if (!revoked) {
                int64_t when = 0;
                ret = CmsvltConvertDatetimeToTime(&e->revocationDate, &when);
                if (ret != CMSVLT_OK) {
                    return ret;
                }
                revoked = ctx->verifyTime >= when;
            }
        } else {
            // For other certificates the date alone decides, so a signature stamped before the
            // revocation stays valid whatever the reason.
            int64_t when = 0;
            ret = CmsvltConvertDatetimeToTime(&e->revocationDate, &when);
            if (ret != CMSVLT_OK) {
                return ret;
            }
            revoked = ctx->verifyTime >= when;
        }
        if (revoked) {
            CMSVLT_ERR(CMSVLT_ERR_CERT_REVOKED, "The certificate was revoked.\r\n");
            return CMSVLT_ERR_CERT_REVOKED;
        }
    }
    *out = crl;
    return CMSVLT_OK;
}

// Performs one step of the walk. It either sets *done or hands back the issuer in *next; on an
// error neither may be used.
uint32_t InternalVerifyCertificate(CmsvltVrfCtx *ctx, CmsvltX509Cert *cert, int32_t tsMode, CmsvltX509Cert **next,
                                   bool *done)
{
    int64_t notBefore = 0;
    int64_t notAfter = 0;
    uint32_t ret = CmsvltConvertDatetimeToTime(&cert->tbs.validity.notBefore, &notBefore);
    if (ret == CMSVLT_OK) {
        ret = CmsvltConvertDatetimeToTime(&cert->tbs.validity.notAfter, &notAfter);
    }
    // Both ends of the validity period are inclusive.
    if (ret == CMSVLT_OK && ctx->verifyTime < notBefore) {
        ret = CMSVLT_ERR_NOT_YET_VALID;
    } else if (ret == CMSVLT_OK && ctx->verifyTime > notAfter) {
        ret = CMSVLT_ERR_EXPIRED;
    }
    if (ret != CMSVLT_OK) {
        CMSVLT_WARN(ret, "Check date for certificate failed, verify may fail.");
        return ret;
    }
    int32_t self = 0;
    ret = CmsvltX509IsSelfSigned(cert, &self);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // A self-signed certificate ends the path after its date check and needs no CRL.
    if (self == 1) {
        *done = true;
        return CMSVLT_OK;
    }
    CmsvltX509Crl *crl = nullptr;
    ret = InternalCheckCrlOfCert(ctx, cert, tsMode, &crl);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (crl->tbs.extensions.idp.indirectCRL != 1) {
        *done = true;  // the CRL signer's verified path stands for the issuer chain
    }
    // Runs even when *done is already set: the issuer must exist and its key must allow the
    // signature algorithm in either case. The walk then simply ignores *next.
    CmsvltX509Cert *issuer = InternalFindIssuer(ctx, cert);
    if (issuer == nullptr) {
        CMSVLT_ERR(CMSVLT_ERR_NO_ISSUER, "Can't find issuer of certificate.");
        return CMSVLT_ERR_NO_ISSUER;
    }
    ret = CmsvltCheckAlgoPara(&issuer->tbs.spki.algorithm, &cert->signatureAlgorithm);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    *next = issuer;
    return CMSVLT_OK;
}

}  // namespace

// Returns the first match in store order, borrowed from the store, or null. Scoring and the later
// verification both use it, so they see the same signer.
CmsvltX509Cert *InternalFindCrlSigner(CmsvltVrfCtx *ctx, const CmsvltX509Crl *crl)
{
    CmsvltList *certs = &ctx->store->certs;
    for (uint32_t i = 0; i < certs->count; i++) {
        CmsvltX509Cert *c = (CmsvltX509Cert *)certs->entries[i];
        if (InternalCheckCrlSigner(crl, c) == CMSVLT_OK) {
            return c;
        }
    }
    return nullptr;
}

// The zeroed memory gives two empty lists. Call it once per context, as it overwrites ctx->store.
uint32_t CmsvltPkiInit(CmsvltVrfCtx *ctx)
{
    if (ctx == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    return CmsvltMallocWith0((void **)&ctx->store, sizeof(CmsvltPkiStore));
}

// Clearing the pointer makes a second call harmless.
void CmsvltPkiUninit(CmsvltVrfCtx *ctx)
{
    if (ctx == nullptr || ctx->store == nullptr) {
        return;
    }
    CmsvltListFree(&ctx->store->certs, InternalReleaseCert);
    CmsvltListFree(&ctx->store->crls, InternalReleaseCrl);
    free(ctx->store);
    ctx->store = nullptr;
}

// Shares ownership: the store takes its own reference, so the caller still has to release the one
// it holds.
uint32_t CmsvltPkiStoreAddCert(CmsvltVrfCtx *ctx, CmsvltX509Cert *cert)
{
    if (ctx == nullptr || cert == nullptr || ctx->store == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    CmsvltList *certs = &ctx->store->certs;
    for (uint32_t i = 0; i < certs->count; i++) {
        CmsvltX509Cert *c = (CmsvltX509Cert *)certs->entries[i];
        // An equal signature over equal content is a plain duplicate, which bulk loading
        // tolerates. An equal signature over different content is a conflict and stops it.
        if (SameOcts(&c->signatureValue, &cert->signatureValue)) {
            return SameOcts(&c->signedOcts, &cert->signedOcts) ? CMSVLT_ERR_CERT_DUP : CMSVLT_ERR_CERT_CONFLICT;
        }
    }
    uint32_t ret = CmsvltListAdd(certs, cert);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // Raised only after the insertion worked, so a failed add leaves the caller's count as it was.
    cert->refCount++;
    return CMSVLT_OK;
}

uint32_t CmsvltPkiStoreAddCrl(CmsvltVrfCtx *ctx, CmsvltX509Crl *crl)
{
    if (ctx == nullptr || crl == nullptr || ctx->store == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    CmsvltList *crls = &ctx->store->crls;
    for (uint32_t i = 0; i < crls->count; i++) {
        if (SameOcts(&((CmsvltX509Crl *)crls->entries[i])->signatureValue, &crl->signatureValue)) {
            return CMSVLT_ERR_CRL_DUP;
        }
    }
    uint32_t ret = CmsvltListAdd(crls, crl);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    crl->refCount++;
    return CMSVLT_OK;
}

// Adds a whole list and skips duplicates. An empty list is an error here, unlike in
// InternalAddCrlToStore, so callers test the count first. Certificates added before a failure stay
// in the store.
uint32_t InternalAddCertToStore(CmsvltVrfCtx *ctx, CmsvltList *certs, int32_t allowRoots)
{
    if (certs == nullptr || certs->count == 0) {
        return CMSVLT_ERR_GENERIC;
    }
    for (uint32_t i = 0; i < certs->count; i++) {
        CmsvltX509Cert *cert = (CmsvltX509Cert *)certs->entries[i];
        // A self-signed certificate in the store ends a path successfully, so one that arrives
        // inside a signature must be left out. Otherwise a message could bring along its own root.
        if (allowRoots == 0) {
            int32_t self = 0;
            uint32_t ret = CmsvltX509IsSelfSigned(cert, &self);
            if (ret != CMSVLT_OK) {
                CMSVLT_ERR(ret, "Failed to check self sign for certificate.");
                return ret;
            }
            if (self == 1) {
                CMSVLT_WARN(CMSVLT_OK, "There is a root certificate, which is not allowed when add crl or cms.");
                continue;
            }
        }
        uint32_t ret = CmsvltPkiStoreAddCert(ctx, cert);
        if (ret != CMSVLT_OK && ret != CMSVLT_ERR_CERT_DUP) {
            CMSVLT_ERR(ret, "Failed to add certificate into PKI context.");
            return ret;
        }
    }
    return CMSVLT_OK;
}

uint32_t InternalAddCrlToStore(CmsvltVrfCtx *ctx, CmsvltList *crls)
{
    if (crls == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    for (uint32_t i = 0; i < crls->count; i++) {
        uint32_t ret = CmsvltPkiStoreAddCrl(ctx, (CmsvltX509Crl *)crls->entries[i]);
        if (ret != CMSVLT_OK && ret != CMSVLT_ERR_CRL_DUP) {
            CMSVLT_ERR(ret, "Failed to add crl into PKI context.");
            return ret;
        }
    }
    return CMSVLT_OK;
}

// Either output may be null, but not both. The lists are the store's own, not copies: they must
// not be freed and end with CmsvltPkiUninit.
uint32_t CmsvltGetCertAndCrlList(CmsvltVrfCtx *ctx, CmsvltList **certs, CmsvltList **crls)
{
    if (ctx == nullptr || ctx->store == nullptr || (certs == nullptr && crls == nullptr)) {
        CMSVLT_ERR(CMSVLT_ERR_PARAM, "no list asked for.");
        return CMSVLT_ERR_PARAM;
    }
    if (certs != nullptr) *certs = &ctx->store->certs;
    if (crls != nullptr) *crls = &ctx->store->crls;
    return CMSVLT_OK;
}

CmsvltX509Cert *CmsvltPkiFindCertByIssuerSn(CmsvltVrfCtx *ctx, const CmsvltX509Name *issuer,
                                            const CmsvltAsnOcts *serial)
{
    if (ctx == nullptr || ctx->store == nullptr || issuer == nullptr || serial == nullptr || issuer->count == 0 ||
        serial->len == 0) {
        return nullptr;
    }
    CmsvltList *certs = &ctx->store->certs;
    for (uint32_t i = 0; i < certs->count; i++) {
        CmsvltX509Cert *c = (CmsvltX509Cert *)certs->entries[i];
        if (CmsvltCompareX509Name(&c->tbs.issuer, issuer) == CMSVLT_OK && SameOcts(&c->tbs.serialNumber, serial)) {
            return c;
        }
    }
    return nullptr;
}

// Equal names alone do not decide; the signature must also verify with the certificate's own key.
// A certificate with equal names but another signing key gives CMSVLT_OK with *result 0, so
// callers have to look at both values.
uint32_t CmsvltX509IsSelfSigned(CmsvltX509Cert *cert, int32_t *result)
{
    if (cert == nullptr || result == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    *result = 0;
    // A positive answer is cached as a link to itself, which spares later calls the RSA operation.
    if (cert->issuer == cert) {
        *result = 1;
        return CMSVLT_OK;
    }
    if (CmsvltCompareX509Name(&cert->tbs.subject, &cert->tbs.issuer) != CMSVLT_OK) {
        return CMSVLT_OK;
    }
    int32_t ok = 0;
    uint32_t ret = CmsvltX509PubKeyVerify(&cert->signedOcts, &cert->signatureValue, cert, &cert->signatureAlgorithm, &ok);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    ret = CmsvltCheckAlgoPara(&cert->tbs.spki.algorithm, &cert->signatureAlgorithm);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (ok == 1) {
        *result = 1;
        cert->issuer = cert;
    }
    return CMSVLT_OK;
}

uint32_t CmsvltPkiVerifyCert(CmsvltVrfCtx *ctx, CmsvltX509Cert *cert, int32_t resetDepth, int32_t tsMode,
                             int32_t *result)
{
    if (ctx == nullptr || cert == nullptr || result == nullptr || ctx->store == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    *result = 0;
    // Outside callers reset the count; the nested call for a CRL signer must not, or the limit
    // would never be reached.
    if (resetDepth != 0) {
        ctx->depth = 0;
    }
    if (ctx->depth > CMSVLT_MAX_DEPTH) {
        CMSVLT_ERR(CMSVLT_ERR_PATH_DEEP, "The path of certificate is too deep.");
        return CMSVLT_ERR_PATH_DEEP;
    }
    ctx->depth++;
    uint32_t ret = CMSVLT_OK;
    bool done = false;
    // The walk is bounded as well: a chain never has more links than the store.
    for (uint32_t steps = 0; !done; steps++) {
        if (steps > CMSVLT_LIST_MAX) {
            ret = CMSVLT_ERR_PATH_DEEP;
            break;
        }
        CmsvltX509Cert *next = nullptr;
        ret = InternalVerifyCertificate(ctx, cert, tsMode, &next, &done);
        if (ret != CMSVLT_OK) {
            break;
        }
        if (!done) {
            cert = next;
        }
    }
    if (ret == CMSVLT_OK) {
        *result = 1;
    }
    // Matches the increment above on every way out of the loop, so sibling CRL signers do not use
    // up each other's depth.
    ctx->depth--;
    return ret;
}

// Links certificates that no path has touched yet. The first one with a matching subject has to
// verify the signature, or the call fails with CMSVLT_ERR_PATH. A certificate whose issuer is not
// in the store is left unlinked, without an error.
uint32_t CmsvltPkiVerifyCertList(CmsvltVrfCtx *ctx)
{
    if (ctx == nullptr || ctx->store == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    CmsvltList *certs = &ctx->store->certs;
    for (uint32_t i = 0; i < certs->count; i++) {
        CmsvltX509Cert *c = (CmsvltX509Cert *)certs->entries[i];
        if (c->issuer != nullptr) {
            continue;
        }
        for (uint32_t j = 0; j < certs->count; j++) {
            CmsvltX509Cert *cand = (CmsvltX509Cert *)certs->entries[j];
            if (CmsvltCompareX509Name(&cand->tbs.subject, &c->tbs.issuer) != CMSVLT_OK) {
                continue;
            }
            int32_t ok = 0;
            uint32_t ret = CmsvltX509PubKeyVerify(&c->signedOcts, &c->signatureValue, cand, &c->signatureAlgorithm, &ok);
            if (ret != CMSVLT_OK || ok != 1) {
                CMSVLT_ERR(CMSVLT_ERR_PATH, "Verify certificate with its issuer failed.");
                return CMSVLT_ERR_PATH;
            }
            c->issuer = cand;
            break;
        }
    }
    return CMSVLT_OK;
}
