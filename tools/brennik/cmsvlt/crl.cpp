// CRL information, bundle comparison and CRL update lists.
#include <stdlib.h>
#include <string.h>

#include "cmsvlt_internal.h"

namespace {

// Turns decoded CRLs into two comparable forms and works out which of two sets is newer. A bundle
// holds copied facts for each CRL and is ranked as a whole, while an update list holds entries for
// CRLs and certificates and is merged entry by entry. Paths that check CRLs fill the context's
// store first, since finding and verifying a signer goes through the context. That check
// overwrites ctx->verifyTime, so two such calls must not share a context at the same time. Results
// are handed out only on success, and the caller frees them.
void CopyName(const CmsvltX509Name *name, char *out)
{
    char *text = nullptr;
    int32_t len = 0;
    out[0] = '\0';
    if (CmsvltConvertFromX509Name(name, &text, &len) != CMSVLT_OK) {
        return;
    }
    // Clamps the length to the buffer: -1 becomes 0, 40 stays 40 and 300 becomes 255, which leaves
    // the last byte for the terminator.
    size_t n = (len < 0) ? 0 : ((size_t)len >= CMSVLT_NAME_TEXT ? CMSVLT_NAME_TEXT - 1 : (size_t)len);
    memcpy(out, text, n);
    out[n] = '\0';
    free(text);
}

// Fills in the signer's part of info and relies on info->thisUpdate being set already. An unknown
// or unverified signer is no error here: the function returns CMSVLT_OK and authored stays 0.
uint32_t CmsvltGetCrlIsAuthored(CmsvltVrfCtx *ctx, CmsvltX509Crl *crl, CmsvltCrlInfo *info)
{
    CmsvltX509Cert *signer = InternalFindCrlSigner(ctx, crl);
    if (signer == nullptr) {
        return CMSVLT_OK;
    }
    // The signer is judged as of the day the CRL was issued, not as of now, so a later expiry of
    // its certificate does not count against the CRL.
    ctx->verifyTime = info->thisUpdate;
    int32_t ok = 0;
    if (CmsvltPkiVerifyCert(ctx, signer, 1, 1, &ok) == CMSVLT_OK && ok == 1) {
        info->authored = 1;
    }
    int32_t self = 0;
    uint32_t ret = CmsvltX509IsSelfSigned(signer, &self);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // Only a self-signed signer contributes revoked serials. These lists are later matched against
    // signer and certificate serials, so serials from CRLs of other issuers stay out of them.
    if (self == 1 && crl->tbs.revoked.count > 0) {
        uint32_t n = crl->tbs.revoked.count;
        CmsvltRevokedSerial *serials = nullptr;
        ret = CmsvltMallocWith0((void **)&serials, sizeof(CmsvltRevokedSerial) * n);
        if (ret != CMSVLT_OK) {
            return ret;
        }
        uint32_t k = 0;
        for (uint32_t i = 0; i < n; i++) {
            const CmsvltAsnOcts *s = &crl->tbs.revoked.e[i].userCertificate;
            // Serials that are empty or longer than the array are skipped. The separate index k
            // keeps the rest packed: if the second of three is too long, the first and third land
            // at 0 and 1 and revokedCount is 2.
            if (s->len >= 1 && s->len <= CMSVLT_SERIAL_MAX) {
                memcpy(serials[k].serial, s->data, s->len);
                serials[k].len = s->len;
                k++;
            }
        }
        info->revoked = serials;
        info->revokedCount = k;
    }
    const CmsvltAsnOcts *sn = &signer->tbs.serialNumber;
    // A serial that is too long leaves signerSerialLen at 0. Since recorded serials have at least
    // one byte, such a signer matches no revocation.
    if (sn->len <= CMSVLT_SERIAL_MAX) {
        if (sn->len > 0) memcpy(info->signerSerial, sn->data, sn->len);
        info->signerSerialLen = sn->len;
    }
    return CMSVLT_OK;
}

bool SerialRevoked(const CmsvltRevokedSerial *list, uint64_t count, const uint8_t *serial, uint32_t len)
{
    for (uint64_t i = 0; list != nullptr && i < count; i++) {
        // The length is compared first, so memcmp runs only over bytes that both serials have.
        // Serials with different leading zero bytes count as different.
        if (list[i].len == len && memcmp(list[i].serial, serial, len) == 0) {
            return true;
        }
    }
    return false;
}

// Ranks two bundles by the issuers they have in common and writes 0, 1, 2 or 3 to r. Issuers found
// on one side only do not influence the outcome here.
uint32_t CmsvltCompareBundleIntercrossCrl(const CmsvltCrlBundle *a, const CmsvltCrlBundle *b, int32_t *r)
{
    for (uint32_t i = 0; i < a->count; i++) {
        // Every info on both sides must exist and be authored before any date is looked at. The
        // later helpers use infos[i] without a null test and depend on this pass.
        if (a->infos[i] == nullptr || a->infos[i]->authored != 1) return CMSVLT_ERR_CRL_UNTRUSTED;
    }
    for (uint32_t i = 0; i < b->count; i++) {
        if (b->infos[i] == nullptr || b->infos[i]->authored != 1) return CMSVLT_ERR_CRL_UNTRUSTED;
    }
    *r = 0;
    for (uint32_t i = 0; i < a->count && *r != 3; i++) {
        const CmsvltCrlInfo *ia = a->infos[i];
        for (uint32_t j = 0; j < b->count; j++) {
            const CmsvltCrlInfo *ib = b->infos[j];
            if (strcmp(ia->issuer, ib->issuer) != 0) {
                continue;
            }
            // 1 means a's CRL is newer and 2 means b's is. Suppose a is newer for issuer X and b
            // for issuer Y: r first becomes 1, then 2 disagrees with it and r becomes 3, which
            // ends the outer loop. Equal dates give 0 and leave r as it was.
            int32_t v = (ia->thisUpdate > ib->thisUpdate) ? 1 : (ia->thisUpdate < ib->thisUpdate) ? 2 : 0;
            if (v != 0) {
                if (*r == 0) {
                    *r = v;
                } else if (*r != v) {
                    *r = 3;
                }
            }
            // Only the first CRL of this issuer in b is looked at. That is enough because
            // CmsvltCrlCompare goes on to refuse bundles that name an issuer twice.
            break;
        }
    }
    return CMSVLT_OK;
}

// Must run after CmsvltCompareBundleIntercrossCrl, which has ruled out null infos.
bool CmsvltFindBundleDuplicateCrlIssuer(const CmsvltCrlBundle *b)
{
    for (uint32_t i = 0; i < b->count; i++) {
        for (uint32_t j = i + 1; j < b->count; j++) {
            if (strcmp(b->infos[i]->issuer, b->infos[j]->issuer) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Makes sure the newer bundle has not silently dropped an issuer. Each issuer of the older one
// must appear in the newer one, or its CRL signer must be revoked there. Expects r to be 1 or 2,
// as any other value would be taken as b being newer.
uint32_t CmsvltCheckBundleCompareResult(const CmsvltCrlBundle *a, const CmsvltCrlBundle *b, int32_t r)
{
    const CmsvltCrlBundle *n = (r == 1) ? a : b;
    const CmsvltCrlBundle *o = (r == 1) ? b : a;
    const CmsvltCrlInfo *rootCrl = nullptr;
    for (uint32_t i = 0; i < n->count; i++) {
        // Revoked serials are recorded only for self-signed signers, so a nonzero count marks a
        // root's CRL. The first one found is used.
        if (n->infos[i]->revokedCount > 0) {
            rootCrl = n->infos[i];
            break;
        }
    }
    for (uint32_t i = 0; i < o->count; i++) {
        bool found = false;
        for (uint32_t j = 0; j < n->count && !found; j++) {
            found = strcmp(o->infos[i]->issuer, n->infos[j]->issuer) == 0;
        }
        // A missing issuer is acceptable when the root has revoked the certificate that signed its
        // CRL. Without a root CRL in the newer bundle there is no such excuse.
        if (!found && rootCrl != nullptr) {
            found = SerialRevoked(rootCrl->revoked, rootCrl->revokedCount, o->infos[i]->signerSerial,
                                  o->infos[i]->signerSerialLen);
        }
        if (!found) {
            CMSVLT_ERR(CMSVLT_ERR_CRL_ISSUER_MISSING, "An issuer of the older crl is missing from the newer one.");
            return CMSVLT_ERR_CRL_ISSUER_MISSING;
        }
    }
    return CMSVLT_OK;
}

uint32_t CmsvltSetCrlAddrInfo(const CmsvltX509Crl *crl, CmsvltCrlAddrInfo *e)
{
    e->type = 1;
    // Only the pointer is taken over, so the entry stays usable for as long as the DER buffer does
    // and not for as long as the crl object does.
    e->der = crl->der;
    e->derLen = crl->derLen;
    e->crlNumber = crl->tbs.extensions.crlNumber;
    uint32_t ret = CmsvltConvertDatetimeToTime(&crl->tbs.thisUpdate, &e->thisUpdate);
    if (ret != CMSVLT_OK) {
        CMSVLT_ERR(ret, "convert crl thisUpdate failed.");
        return ret;
    }
    CopyName(&crl->tbs.issuer, e->name);
    return CMSVLT_OK;
}

// Looks through all the slots without stopping at an empty one, as SerialRevoked returns false for
// a null list.
bool RevokedBySlots(const CmsvltCrlUpdateList *l, const CmsvltCrlAddrInfo *e)
{
    for (uint32_t s = 0; s < CMSVLT_REVOKE_SLOTS; s++) {
        if (SerialRevoked(l->slots[s].serials, l->slots[s].count, e->serial, e->serialLen)) {
            return true;
        }
    }
    return false;
}

uint32_t CopyEntry(const CmsvltCrlAddrInfo *e, CmsvltCrlAddrInfo **out)
{
    uint32_t ret = CmsvltMalloc((void **)out, sizeof(CmsvltCrlAddrInfo));
    if (ret == CMSVLT_OK) {
        **out = *e;
    }
    return ret;
}

// Appends a copy of e and keeps count and certCount in step. With ref given, an entry whose serial
// ref revokes is left out and the call still returns CMSVLT_OK, so success does not mean that the
// list grew.
uint32_t CmsvltAddCertCrlToUpdateList(CmsvltCrlUpdateList *list, const CmsvltCrlAddrInfo *e,
                                      const CmsvltCrlUpdateList *ref)
{
    // Each type has its own limit of 16 inside the total of 32. With count 20 and certCount 16, a
    // further certificate is refused while a CRL still fits, as there are only 4.
    uint32_t ofType = (e->type == 2) ? list->certCount : list->count - list->certCount;
    if (list->count >= CMSVLT_UPDATE_LIST_MAX || ofType >= CMSVLT_LIST_MAX) {
        return CMSVLT_ERR_CRL_UNTRUSTED;
    }
    if (ref != nullptr && RevokedBySlots(ref, e)) {
        return CMSVLT_OK;
    }
    CmsvltCrlAddrInfo *copy = nullptr;
    uint32_t ret = CopyEntry(e, &copy);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // The list now owns the copy, and CmsvltCrlUpdateListFree releases it.
    list->entries[list->count++] = copy;
    if (e->type == 2) {
        list->certCount++;
    }
    return CMSVLT_OK;
}

uint32_t CmsvltCopyRevokeList(CmsvltCrlUpdateList *list, const CmsvltCrlInfo *info)
{
    // Returns before a slot is used, so CRLs without recorded serials do not count against the
    // five slots.
    if (info->revokedCount == 0) {
        return CMSVLT_OK;
    }
    for (uint32_t s = 0; s < CMSVLT_REVOKE_SLOTS; s++) {
        // A slot is free as long as serials is null, which requires the list to start out zeroed.
        if (list->slots[s].serials != nullptr) {
            continue;
        }
        uint32_t ret = CmsvltMalloc((void **)&list->slots[s].serials, sizeof(CmsvltRevokedSerial) * info->revokedCount);
        if (ret != CMSVLT_OK) {
            return ret;
        }
        memcpy(list->slots[s].serials, info->revoked, sizeof(CmsvltRevokedSerial) * info->revokedCount);
        list->slots[s].count = info->revokedCount;
        return CMSVLT_OK;
    }
    // Every slot is taken: refuse rather than overflow.
    CMSVLT_ERR(CMSVLT_ERR_CRL_UNTRUSTED, "too many crls with revoked serials.");
    return CMSVLT_ERR_CRL_UNTRUSTED;
}

uint32_t InternalAddCrlsToUpdateList(CmsvltVrfCtx *ctx, const CmsvltDecodeCrlParam *p, CmsvltList *certs,
                                     CmsvltList *crls, CmsvltCrlUpdateList *list)
{
    // The store has to hold the CRLs and certificates before the loop, because InternalGetCrlInfo
    // finds and verifies each signer through the context.
    if (p->withCrlCheck != 0) {
        if (InternalAddCrlToStore(ctx, crls) != CMSVLT_OK || InternalAddCertToStore(ctx, certs, 0) != CMSVLT_OK) {
            return CMSVLT_ERR_CRL_INPUT;
        }
    }
    for (uint32_t i = 0; i < crls->count; i++) {
        CmsvltX509Crl *crl = (CmsvltX509Crl *)crls->entries[i];
        if (list->count - list->certCount >= CMSVLT_LIST_MAX) {
            return CMSVLT_ERR_PARAM;
        }
        CmsvltCrlAddrInfo e;
        // Clears the fields that are not set on every path. Without the CRL check, serialLen stays
        // 0 and the entry cannot match a revoked serial.
        memset(&e, 0, sizeof(e));
        uint32_t ret = CmsvltSetCrlAddrInfo(crl, &e);
        if (ret != CMSVLT_OK) {
            return ret;
        }
        if (p->withCrlCheck != 0) {
            CmsvltCrlInfo *info = nullptr;
            // A CRL whose information cannot be built is left out and the loop goes on, whereas
            // one that was read but is not authored fails the whole call.
            if (InternalGetCrlInfo(ctx, crl, &info) != CMSVLT_OK) {
                continue;
            }
            if (info->authored != 1) {
                CmsvltCrlInfoFree(info);
                return CMSVLT_ERR_CRL_UNTRUSTED;
            }
            memcpy(e.serial, info->signerSerial, info->signerSerialLen);
            e.serialLen = info->signerSerialLen;
            // Copies the serials into a slot of the list, so info can be freed right afterwards
            // whatever the result.
            ret = CmsvltCopyRevokeList(list, info);
            CmsvltCrlInfoFree(info);
            if (ret != CMSVLT_OK) {
                return ret;
            }
        }
        ret = CmsvltAddCertCrlToUpdateList(list, &e, nullptr);
        if (ret != CMSVLT_OK) {
            return ret;
        }
    }
    return CMSVLT_OK;
}

uint32_t CmsvltAddCertsToUpdateList(CmsvltList *certs, CmsvltCrlUpdateList *list)
{
    for (uint32_t i = 0; i < certs->count; i++) {
        const CmsvltX509Cert *c = (const CmsvltX509Cert *)certs->entries[i];
        if (list->certCount >= CMSVLT_LIST_MAX) {
            return CMSVLT_ERR_PARAM;
        }
        CmsvltCrlAddrInfo e;
        memset(&e, 0, sizeof(e));
        e.type = 2;
        e.der = c->der;
        e.derLen = c->derLen;
        CopyName(&c->tbs.subject, e.name);
        // Has to come before the copy, since e.serial is a fixed array. Unlike an overlong signer
        // serial, this ends the call with an error.
        if (c->tbs.serialNumber.len > CMSVLT_SERIAL_MAX) {
            return CMSVLT_ERR_COPY;
        }
        memcpy(e.serial, c->tbs.serialNumber.data, c->tbs.serialNumber.len);
        e.serialLen = c->tbs.serialNumber.len;
        uint32_t ret = CmsvltAddCertCrlToUpdateList(list, &e, nullptr);
        if (ret != CMSVLT_OK) {
            return ret;
        }
    }
    return CMSVLT_OK;
}

// For CRLs this means the same issuer and for certificates the same subject. Certificates with
// equal subjects can still differ in their DER, so callers that need identity compare the bytes
// too.
bool SameEntryKey(const CmsvltCrlAddrInfo *a, const CmsvltCrlAddrInfo *b)
{
    return a->type == b->type && strcmp(a->name, b->name) == 0;
}

// Merges a into r, which must already hold b's entries minus those revoked by a. Entries that only
// a has are added, and for shared keys the newer or different one from a replaces b's copy.
uint32_t CmsvltCrlListCompare(const CmsvltCrlUpdateList *a, const CmsvltCrlUpdateList *b, CmsvltCrlUpdateList *r)
{
    for (uint32_t i = 0; i < a->count; i++) {
        const CmsvltCrlAddrInfo *ea = a->entries[i];
        // A revocation on either side is enough to keep a's entry out of the result.
        if (RevokedBySlots(a, ea) || RevokedBySlots(b, ea)) {
            continue;
        }
        const CmsvltCrlAddrInfo *eb = nullptr;
        for (uint32_t j = 0; j < b->count && eb == nullptr; j++) {
            if (SameEntryKey(ea, b->entries[j])) {
                eb = b->entries[j];
            }
        }
        if (eb == nullptr) {
            uint32_t ret = CmsvltAddCertCrlToUpdateList(r, ea, nullptr);
            if (ret != CMSVLT_OK) return ret;
            continue;
        }
        bool takeA;
        if (ea->type == 1) {
            // Number and date must agree. Number 7 with a later date beats number 6 with an
            // earlier one, and full equality keeps b's entry. Number 7 with an earlier date than
            // number 6, or an equal number with another date, fails the merge.
            if (ea->crlNumber > eb->crlNumber && ea->thisUpdate > eb->thisUpdate) {
                takeA = true;
            } else if ((ea->crlNumber < eb->crlNumber && ea->thisUpdate < eb->thisUpdate) ||
                       (ea->crlNumber == eb->crlNumber && ea->thisUpdate == eb->thisUpdate)) {
                takeA = false;
            } else {
                CMSVLT_ERR(CMSVLT_ERR_CRL_UNTRUSTED, "CRL number and time disagree.");
                return CMSVLT_ERR_CRL_UNTRUSTED;
            }
        } else {
            // Certificates have no number or date to compare, so any difference in the DER makes
            // a's certificate win and identical bytes keep b's. The length test keeps memcmp
            // inside both buffers.
            takeA = ea->derLen != eb->derLen || memcmp(ea->der, eb->der, ea->derLen) != 0;
        }
        if (!takeA) {
            continue;
        }
        // Replace b's copy in r; when r left b out (revoked), a is not added either.
        for (uint32_t k = 0; k < r->count; k++) {
            // The key alone could hit another certificate with the same subject, so the DER bytes
            // have to match b's entry as well.
            if (SameEntryKey(r->entries[k], eb) && r->entries[k]->derLen == eb->derLen &&
                memcmp(r->entries[k]->der, eb->der, eb->derLen) == 0) {
                *r->entries[k] = *ea;
                break;
            }
        }
    }
    return CMSVLT_OK;
}

}  // namespace

void CmsvltCrlInfoFree(CmsvltCrlInfo *info)
{
    if (info == nullptr) {
        return;
    }
    free(info->revoked);
    free(info);
}

// Builds an info that owns copies of all it holds, so it can outlive the crl. On success the
// caller must release it with CmsvltCrlInfoFree. Success does not mean that the CRL is authored.
uint32_t InternalGetCrlInfo(CmsvltVrfCtx *ctx, CmsvltX509Crl *crl, CmsvltCrlInfo **out)
{
    CmsvltCrlInfo *info = nullptr;
    uint32_t ret = CmsvltMallocWith0((void **)&info, sizeof(*info));
    if (ret != CMSVLT_OK) {
        return ret;
    }
    CopyName(&crl->tbs.issuer, info->issuer);
    // The times come before the signer check because that check uses thisUpdate as the moment of
    // verification.
    ret = CmsvltConvertDatetimeToTime(&crl->tbs.thisUpdate, &info->thisUpdate);
    if (ret == CMSVLT_OK) {
        ret = CmsvltConvertDatetimeToTime(&crl->tbs.nextUpdate, &info->nextUpdate);
    }
    if (ret != CMSVLT_OK) {
        CMSVLT_ERR(ret, "convert crl time failed.");
        CmsvltCrlInfoFree(info);
        return ret;
    }
    ret = CmsvltGetCrlIsAuthored(ctx, crl, info);
    if (ret != CMSVLT_OK) {
        CmsvltCrlInfoFree(info);
        return ret;
    }
    *out = info;
    return CMSVLT_OK;
}

uint32_t CmsvltDecodeCrl(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len, CmsvltCrlBundle **bundle)
{
    uint32_t ret = InternalCheckCtx(ctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (data == nullptr || len == 0 || bundle == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (len > CMSVLT_MAX_INPUT_LEN) {
        return CMSVLT_ERR_INPUT_TOO_LONG;
    }
    (void)CmsvltResetCrl(ctx);
    CmsvltList certs;
    CmsvltList crls;
    // Zeroed lists let the cleanup at the end run on every path, even when decoding fails before
    // anything is added.
    memset(&certs, 0, sizeof(certs));
    memset(&crls, 0, sizeof(crls));
    ret = CmsvltDecodeAndCheckCrl(ctx, data, len, &certs, &crls);
    if (ret == CMSVLT_OK &&
        (InternalAddCrlToStore(ctx, &crls) != CMSVLT_OK || InternalAddCertToStore(ctx, &certs, 0) != CMSVLT_OK)) {
        CMSVLT_ERR(CMSVLT_ERR_CRL_INPUT, "Failed to add crls and certificates into store.");
        ret = CMSVLT_ERR_CRL_INPUT;
    }
    CmsvltCrlBundle *b = nullptr;
    if (ret == CMSVLT_OK && CmsvltMallocWith0((void **)&b, sizeof(*b)) != CMSVLT_OK) {
        ret = CMSVLT_ERR_CRL_INPUT;
    }
    if (ret == CMSVLT_OK) {
        b->stamp = CMSVLT_BUNDLE_STAMP;
        // CRLs whose information cannot be built are skipped, so the bundle can hold fewer infos
        // than the input had CRLs, or none. CmsvltCrlCompare rejects an empty bundle.
        for (uint32_t i = 0; i < crls.count && b->count < CMSVLT_LIST_MAX; i++) {
            CmsvltCrlInfo *info = nullptr;
            if (InternalGetCrlInfo(ctx, (CmsvltX509Crl *)crls.entries[i], &info) == CMSVLT_OK) {
                b->infos[b->count++] = info;
            }
        }
        *bundle = b;
    }
    // Reached on success and on failure alike. The bundle holds only copies, so it does not depend
    // on these objects.
    CmsvltListFree(&certs, InternalReleaseCert);
    CmsvltListFree(&crls, InternalReleaseCrl);
    return ret;
}

uint32_t CmsvltDecodeCrlFile(CmsvltVrfCtx *ctx, const char *path, CmsvltCrlBundle **bundle)
{
    uint32_t ret = InternalCheckCtx(ctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // Tested here so that no file is read in vain, as CmsvltDecodeCrl would notice a null bundle
    // only after the read.
    if (bundle == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ret = InternalReadFile(path, &data, &len);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    ret = CmsvltDecodeCrl(ctx, data, len, bundle);
    free(data);
    return ret;
}

// Checks run from trust to order to completeness: all CRLs authored, no issuer twice, dates
// compared, then the older side's issuers looked for in the newer one. *result gets its final
// value only when all of that has passed.
uint32_t CmsvltCrlCompare(CmsvltVrfCtx *ctx, const CmsvltCrlBundle *a, const CmsvltCrlBundle *b, int32_t *result)
{
    uint32_t ret = InternalCheckCtx(ctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (a == nullptr || b == nullptr || result == nullptr) {
        CMSVLT_ERR(CMSVLT_ERR_PARAM, "input crl bundle is null.");
        return CMSVLT_ERR_PARAM;
    }
    *result = 3;
    if (a->count == 0 || b->count == 0 || a->count > CMSVLT_LIST_MAX || b->count > CMSVLT_LIST_MAX) {
        CMSVLT_ERR(CMSVLT_ERR_CRL_EMPTY, "crl bundle is empty.");
        return CMSVLT_ERR_CRL_EMPTY;
    }
    int32_t r = 0;
    ret = CmsvltCompareBundleIntercrossCrl(a, b, &r);
    if (ret != CMSVLT_OK) {
        CMSVLT_ERR(ret, "crl not authored by a trusted chain.");
        return ret;
    }
    if (CmsvltFindBundleDuplicateCrlIssuer(a) || CmsvltFindBundleDuplicateCrlIssuer(b)) {
        CMSVLT_ERR(CMSVLT_ERR_CRL_ISSUER_TWICE, "two crls of one issuer in a bundle.");
        return CMSVLT_ERR_CRL_ISSUER_TWICE;
    }
    // Mixed dates are a valid answer and not an error, so the call succeeds with 3.
    if (r == 3) {
        *result = 3;
        return CMSVLT_OK;
    }
    if (r == 0) {
        // When no shared issuer decides, the bundle with more CRLs counts as newer: 3 in a against
        // 2 in b gives 1. The check below then still requires that b's issuers are covered by a.
        r = (b->count < a->count) ? 1 : (a->count < b->count) ? 2 : 0;
    }
    if (r != 0) {
        ret = CmsvltCheckBundleCompareResult(a, b, r);
        if (ret != CMSVLT_OK) {
            return ret;
        }
    }
    *result = r;
    return CMSVLT_OK;
}

uint32_t CmsvltCrlFree(CmsvltVrfCtx *ctx, CmsvltCrlBundle *bundle)
{
    // A count above the array size would make the loop read past infos, so such a bundle is
    // refused and nothing is freed.
    if (ctx == nullptr || bundle == nullptr || bundle->count > CMSVLT_LIST_MAX) {
        return CMSVLT_ERR_PARAM;
    }
    for (uint32_t i = 0; i < bundle->count; i++) {
        CmsvltCrlInfoFree(bundle->infos[i]);
    }
    free(bundle);
    return CMSVLT_OK;
}

uint32_t CmsvltDecodeCrlToList(CmsvltVrfCtx *ctx, const CmsvltDecodeCrlParam *param, CmsvltCrlUpdateList **out)
{
    uint32_t ret = InternalCheckCtx(ctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // Certificates may be requested only together with the CRL check, since without it nothing has
    // been put into the store or verified.
    if (param == nullptr || out == nullptr || param->data == nullptr || param->len == 0 ||
        (param->withCrlCheck == 0 && param->withCerts != 0)) {
        return CMSVLT_ERR_PARAM;
    }
    if (param->len > CMSVLT_MAX_INPUT_LEN) {
        return CMSVLT_ERR_INPUT_TOO_LONG;
    }
    (void)CmsvltResetCrl(ctx);
    CmsvltList certs;
    CmsvltList crls;
    memset(&certs, 0, sizeof(certs));
    memset(&crls, 0, sizeof(crls));
    ret = CmsvltDecodeAndCheckCrl(ctx, param->data, param->len, &certs, &crls);
    CmsvltCrlUpdateList *list = nullptr;
    if (ret == CMSVLT_OK && CmsvltMallocWith0((void **)&list, sizeof(*list)) != CMSVLT_OK) {
        ret = CMSVLT_ERR_CRL_INPUT;
    }
    if (ret == CMSVLT_OK) {
        ret = InternalAddCrlsToUpdateList(ctx, param, &certs, &crls, list);
    }
    if (ret == CMSVLT_OK && param->withCerts != 0) {
        ret = CmsvltAddCertsToUpdateList(&certs, list);
    }
    // The caller gets either a complete list or nothing, and *out is left untouched on failure. A
    // partly filled list can go through the normal free function because its counters match its
    // entries at every step.
    if (ret == CMSVLT_OK) {
        *out = list;
    } else if (list != nullptr) {
        (void)CmsvltCrlUpdateListFree(list);
    }
    // Releases the decoded objects while the entries keep their der pointers, so what matters for
    // the list is the life of the underlying buffer.
    CmsvltListFree(&certs, InternalReleaseCert);
    CmsvltListFree(&crls, InternalReleaseCrl);
    return ret;
}

// Tests what the merge depends on: at least one entry, a count within the array, known types and
// no duplicates. It follows each entry pointer below count without a null test.
uint32_t CmsvltCheckCrlUpdateList(const CmsvltCrlUpdateList *list)
{
    if (list == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (list->count == 0) {
        CMSVLT_ERR(CMSVLT_ERR_CRL_EMPTY, "crl update list is empty.");
        return CMSVLT_ERR_CRL_EMPTY;
    }
    if (list->count > CMSVLT_UPDATE_LIST_MAX) {
        return CMSVLT_ERR_PARAM;
    }
    for (uint32_t i = 0; i < list->count; i++) {
        const CmsvltCrlAddrInfo *e = list->entries[i];
        if (e->type != 1 && e->type != 2) {
            return CMSVLT_ERR_PARAM;
        }
        for (uint32_t j = i + 1; j < list->count; j++) {
            const CmsvltCrlAddrInfo *f = list->entries[j];
            if (!SameEntryKey(e, f)) continue;
            // Two CRLs of one issuer are refused whatever they contain, because the merge could
            // not tell which one to pair. Certificates may share a subject as long as their DER
            // differs.
            if (e->type == 1 || (e->derLen == f->derLen && memcmp(e->der, f->der, e->derLen) == 0)) {
                return CMSVLT_ERR_CRL_ISSUER_TWICE;
            }
        }
    }
    return CMSVLT_OK;
}

// Produces the merged list rather than a verdict. The result owns its entries, but their der
// pointers are shared with a and b, so those buffers must outlive it. Its own revocation slots
// stay empty.
uint32_t CmsvltCrlUpdateListCompare(CmsvltVrfCtx *ctx, const CmsvltCrlUpdateList *a, const CmsvltCrlUpdateList *b,
                                    CmsvltCrlUpdateList **out)
{
    if (ctx == nullptr || a == nullptr || b == nullptr || out == nullptr) {
        CMSVLT_ERR(CMSVLT_ERR_PARAM, "input para is null.");
        return CMSVLT_ERR_PARAM;
    }
    uint32_t ret = CmsvltCheckCrlUpdateList(a);
    if (ret == CMSVLT_OK) {
        ret = CmsvltCheckCrlUpdateList(b);
    }
    if (ret != CMSVLT_OK) {
        return ret;
    }
    CmsvltCrlUpdateList *r = nullptr;
    ret = CmsvltMallocWith0((void **)&r, sizeof(*r));
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // Starts from b and leaves out what a's slots revoke. This has to precede
    // CmsvltCrlListCompare, which replaces b's entries inside r and, where b's entry is absent,
    // does not put a's in its place.
    for (uint32_t i = 0; i < b->count && ret == CMSVLT_OK; i++) {
        ret = CmsvltAddCertCrlToUpdateList(r, b->entries[i], a);
    }
    if (ret == CMSVLT_OK) {
        ret = CmsvltCrlListCompare(a, b, r);
    }
    if (ret != CMSVLT_OK) {
        (void)CmsvltCrlUpdateListFree(r);
        return ret;
    }
    *out = r;
    return CMSVLT_OK;
}

uint32_t CmsvltCrlUpdateListFree(CmsvltCrlUpdateList *list)
{
    // The difference is unsigned, so a certCount above count is caught as well: 2 - 3 wraps to
    // 4294967295, which is more than 16. A refused list is not freed.
    if (list == nullptr || list->certCount > CMSVLT_LIST_MAX || list->count > CMSVLT_UPDATE_LIST_MAX ||
        list->count - list->certCount > CMSVLT_LIST_MAX) {
        return CMSVLT_ERR_PARAM;
    }
    for (uint32_t i = 0; i < list->count; i++) {
        free(list->entries[i]);
    }
    for (uint32_t s = 0; s < CMSVLT_REVOKE_SLOTS; s++) {
        // Unused slots hold null, which free() accepts.
        free(list->slots[s].serials);
    }
    free(list);
    return CMSVLT_OK;
}
