// Signer verification: the main detached signature, its mandatory RFC 3161
// time stamp, JSON vouchers, and the RSA verification glue shared with the
// certificate path code.
#include <stdlib.h>
#include <string.h>

#include "cmsvlt_internal.h"

// Verifies CMS signatures with RSA, from the signer's certificate path down to the content digest.
// Each signer needs an RFC 3161 time stamp, and its time becomes ctx->verifyTime before any path
// is checked. For a detached signature, InternalVerifyCms checks all that can be checked without
// the content and queues items in ctx->items; the update call then feeds them the content and the
// final call compares and frees them. Vouchers carry their content and are settled in one call.
// The certificate and CRL code reaches RSA through CmsvltX509PubKeyVerify.
struct CmsvltVerifyItem {
    // Set when the signer has signed attributes: the content is hashed and compared with expected.
    // Exactly one of md and verify is in use for a queued item.
    CmsvltMdCtx *md;
    uint32_t digest;
    uint8_t expected[CMSVLT_DIGEST_MAX];
    uint32_t expectedLen;
    // Set when there are no signed attributes: the signature covers the content directly, and the
    // copy in signature is checked at the end.
    CmsvltCryptoVerifyCtx *verify;
    uint8_t signature[CMSVLT_SIG_MAX];
    uint32_t signatureLen;
};

namespace {

// Copies INTEGER octets (sign octet already stripped) into a key buffer.
uint32_t InternalGetBigIntFromOcts(const CmsvltAsnOcts *o, CmsvltBigInt *out)
{
    // The length comes from the certificate, so it is tested before the copy into the fixed
    // buffer.
    if (o->len > CMSVLT_KEY_MAX) {
        CMSVLT_ERR(CMSVLT_ERR_PARAM, "Unsupported key length %d", (int)(o->len * 8));
        return CMSVLT_ERR_PARAM;
    }
    out->len = o->len;
    if (o->len > 0 && o->data != nullptr) {
        memcpy(out->data, o->data, o->len);
    }
    return CMSVLT_OK;
}

bool SameAlg(const CmsvltAlgIdSimple *a, const CmsvltAlgIdSimple *b)
{
    return CmsvltCompareAsnOcts(&a->algorithm, &b->algorithm) == 0 &&
           CmsvltCompareAsnOcts(&a->parameters, &b->parameters) == 0;
}

// CMS lists the digest algorithms in front of the content; a signer whose algorithm and parameters
// are not both in that list is refused.
uint32_t InternalCheckDigestAlg(const CmsvltPkcs7SignedData *sd, const CmsvltPkcs7SignerInfo *si)
{
    for (uint32_t i = 0; i < sd->digestAlgorithms.count; i++) {
        if (SameAlg(&sd->digestAlgorithms.e[i], &si->digestAlgorithm)) {
            return CMSVLT_OK;
        }
    }
    CMSVLT_ERR(CMSVLT_ERR_SIG_INVALID, "signer's digest algorithm is not listed in the SignedData.");
    return CMSVLT_ERR_SIG_INVALID;
}

// Moves embedded certificates and CRLs into the store, which takes its own references, so they
// outlive the decoded message. Self-signed certificates are skipped because of the 0 argument.
uint32_t InternalAddSignedDataCertsCrls(CmsvltVrfCtx *ctx, CmsvltPkcs7SignedData *sd)
{
    uint32_t ret;
    // Needed because InternalAddCertToStore treats an empty list as an error, while a message
    // without certificates is fine.
    if (sd->certs.count > 0) {
        ret = InternalAddCertToStore(ctx, &sd->certs, 0);
        if (ret != CMSVLT_OK) {
            return ret;
        }
    }
    if (sd->crls.count > 0) {
        ctx->crlsFromSignature = 1;
        ret = InternalAddCrlToStore(ctx, &sd->crls);
        if (ret != CMSVLT_OK) {
            return ret;
        }
    }
    return CMSVLT_OK;
}

// Fills info for a CMS signer. The digest is taken from the signer's digestAlgorithm and not from
// the signature algorithm, which may be plain RSA and name none. info only points to e and n, so
// they must live as long as it is used.
uint32_t InternalInitVerifyInfo(const CmsvltPkcs7SignerInfo *si, const CmsvltX509Cert *cert, CmsvltVerifyInfo *info,
                                CmsvltBigInt *e, CmsvltBigInt *n)
{
    uint32_t keyType = CmsvltGetEncAoidFromSign(&si->signatureAlgorithm.algorithm);
    if (keyType == AOID_UNKNOWN) {
        return CMSVLT_ERR_SIG_ALG;
    }
    uint32_t ret = CmsvltVerifyInfoInit(keyType, &si->signatureAlgorithm, info);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    info->digest = CmsvltGetHashAoidFromSign(&si->digestAlgorithm.algorithm);
    if (info->digest == AOID_UNKNOWN) {
        return CMSVLT_ERR_SIG_ALG;
    }
    ret = CmsvltX509ExtractPublicKey(cert, e, n);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    info->exponent = e;
    info->modulus = n;
    return CMSVLT_OK;
}

// Signature over the DER of the signed attributes, re-tagged as a SET.
uint32_t CmsvltPkcs7DetachedSignatureVerify(const CmsvltPkcs7SignerInfo *si, const CmsvltX509Cert *cert,
                                            int32_t *result)
{
    if (si == nullptr || cert == nullptr || result == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    *result = 0;
    const CmsvltAsnOcts *raw = &si->rawSignedAttrs;
    // At least a tag and a length octet are needed, as the first one is replaced below.
    if (raw->data == nullptr || raw->len < 2) {
        return CMSVLT_ERR_SIGNED_DATA;
    }
    CmsvltVerifyInfo info = {nullptr, nullptr, 0, 0, 0, 20, 1};
    CmsvltBigInt e;
    CmsvltBigInt n;
    uint32_t ret = InternalInitVerifyInfo(si, cert, &info, &e, &n);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    CmsvltCryptoVerifyCtx *vctx = nullptr;
    ret = CmsvltCryptoVerifyCreateCtx(&vctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // In the message the attributes carry a context-specific tag, but CMS computes the signature
    // over them with the SET tag. For class 0, constructed 1 and tag 17 this gives 0x20 | 0x11 =
    // 0x31.
    uint8_t setTag = (uint8_t)((raw->cls << 6) | (raw->constructed << 5) | raw->tag);
    ret = CmsvltCryptoVerifyInit(vctx, &info);
    if (ret == CMSVLT_OK) {
        ret = CmsvltCryptoVerifyUpdate(vctx, &setTag, 1);
    }
    if (ret == CMSVLT_OK) {
        // Length and content octets are the same under both tags, so the rest is hashed unchanged
        // from the second octet on.
        ret = CmsvltCryptoVerifyUpdate(vctx, raw->data + 1, raw->len - 1);
    }
    if (ret == CMSVLT_OK) {
        ret = CmsvltCryptoVerifyFinal(vctx, si->signature.data, si->signature.len, result);
    }
    if (ret != CMSVLT_OK) {
        CMSVLT_ERR(ret, "Failed to init verify context.");
    }
    CmsvltCryptoVerifyDestroyCtx(vctx);
    return ret;
}

// Binds the signed contentType attribute to the type stated in the message. Two empty values would
// compare as equal, so an empty one is refused separately.
uint32_t InternalCheckContrnType(const CmsvltPkcs7SignedData *sd, const CmsvltPkcs7SignerInfo *si)
{
    if (CmsvltCompareAsnOcts(&si->signedAttrs.contentType, &sd->encapContentInfo.eContentType) != 0 ||
        si->signedAttrs.contentType.len == 0) {
        CMSVLT_ERR(CMSVLT_ERR_SIG_INVALID, "eContentType is not Uniform.");
        return CMSVLT_ERR_SIG_INVALID;
    }
    return CMSVLT_OK;
}

// Notes which digest to compute and the value the signer vouches for. The length check protects
// the fixed buffer in the item.
uint32_t InternalGetDigestFromSignerInfo(const CmsvltPkcs7SignerInfo *si, CmsvltVerifyItem *item)
{
    item->digest = CmsvltGetHashAoidFromSign(&si->digestAlgorithm.algorithm);
    if (item->digest == AOID_UNKNOWN) {
        return CMSVLT_ERR_DIGEST_ALG;
    }
    const CmsvltAsnOcts *md = &si->signedAttrs.messageDigest;
    if (md->len > CMSVLT_DIGEST_MAX) {
        return CMSVLT_ERR_COPY;
    }
    item->expectedLen = md->len;
    if (md->len > 0) {
        memcpy(item->expected, md->data, md->len);
    }
    return CMSVLT_OK;
}

// Both the digitalSignature bit and the wanted extended key usage must be present before the path
// is walked. The path starts with a fresh depth count, and the time-stamping usage switches on the
// stricter revocation rule.
uint32_t InternalVerifyIssuerCert(CmsvltVrfCtx *ctx, CmsvltX509Cert *cert, uint32_t ekuBit)
{
    if ((cert->tbs.extensions.keyUsage & CMSVLT_KU_DIGITALSIGNATURE) == 0 ||
        ((uint32_t)cert->tbs.extensions.extKeyUsage & ekuBit) == 0) {
        CMSVLT_ERR(CMSVLT_ERR_KEY_USAGE, "key usage of the signer certificate does not allow the use.");
        return CMSVLT_ERR_KEY_USAGE;
    }
    int32_t ok = 0;
    uint32_t ret = CmsvltPkiVerifyCert(ctx, cert, 1, (ekuBit == CMSVLT_EKU_TIMESTAMPING) ? 1 : 0, &ok);
    if (ret != CMSVLT_OK) {
        CMSVLT_ERR(ret, "Verify signer certificate path failed.");
        return ret;
    }
    return (ok == 1) ? CMSVLT_OK : CMSVLT_ERR_PATH;
}

// Two links tie the content to the key: the signature covers the attributes, and the messageDigest
// attribute covers the content. Both have to hold. kind only selects the error code for a digest
// mismatch or missing content.
uint32_t InternalVerifyAttributeSign(const CmsvltPkcs7SignerInfo *si, const CmsvltX509Cert *cert,
                                     const CmsvltAsnOcts *content, int32_t kind)
{
    int32_t ok = 0;
    uint32_t ret = CmsvltPkcs7DetachedSignatureVerify(si, cert, &ok);
    if (ret != CMSVLT_OK || ok != 1) {
        CMSVLT_ERR(CMSVLT_ERR_SIG_INVALID, "signed attributes' signature invalid.");
        return CMSVLT_ERR_SIG_INVALID;
    }
    CmsvltVerifyItem item;
    memset(&item, 0, sizeof(item));
    ret = InternalGetDigestFromSignerInfo(si, &item);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    uint8_t digest[CMSVLT_DIGEST_MAX];
    uint32_t dlen = 0;
    if (content->data == nullptr || content->len == 0) {
        return (kind == 0) ? CMSVLT_ERR_TS_DIGEST : CMSVLT_ERR_VOUCHER_DIGEST;
    }
    ret = InternalHashContent(content->data, content->len, item.digest, digest, &dlen);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // The length is compared first, so a shortened messageDigest can't pass on a matching prefix.
    if (dlen != item.expectedLen || memcmp(digest, item.expected, dlen) != 0) {
        uint32_t code = (kind == 0) ? CMSVLT_ERR_TS_DIGEST : CMSVLT_ERR_VOUCHER_DIGEST;
        CMSVLT_ERR(code, "content digest differs from the signed message digest.");
        return code;
    }
    return CMSVLT_OK;
}

// kind 0: time-stamp signer; kind 1: voucher signer.
uint32_t InternalVerifySignerInfo(CmsvltVrfCtx *ctx, const CmsvltPkcs7SignedData *sd, const CmsvltPkcs7SignerInfo *si,
                                  const CmsvltAsnOcts *content, int32_t kind)
{
    CmsvltX509Cert *cert = CmsvltPkiFindCertByIssuerSn(ctx, &si->sid.issuer, &si->sid.serialNumber);
    if (cert == nullptr) {
        CMSVLT_ERR(CMSVLT_ERR_TS_SIGNER, "Can't find the signer certificate.");
        return CMSVLT_ERR_TS_SIGNER;
    }
    uint32_t ret = InternalVerifyIssuerCert(ctx, cert, (kind == 0) ? CMSVLT_EKU_TIMESTAMPING : CMSVLT_EKU_VOUCHERSIGNING);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    ret = CmsvltCheckAlgoPara(&cert->tbs.spki.algorithm, &si->signatureAlgorithm);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // Signed attributes are mandatory here, unlike for the main signature, where a signer may sign
    // the content directly.
    if (si->rawSignedAttrs.data == nullptr || si->signedAttrs.messageDigest.data == nullptr) {
        CMSVLT_ERR(CMSVLT_ERR_SIGNED_DATA, "signed attributes missing.");
        return CMSVLT_ERR_SIGNED_DATA;
    }
    ret = InternalVerifyAttributeSign(si, cert, content, kind);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    return InternalCheckContrnType(sd, si);
}

// Checks that the token belongs to this signature and takes over its time. The decoded structure
// is released on each return after the decoding.
uint32_t InternalVerifyTstInfo(CmsvltVrfCtx *ctx, const CmsvltAsnOcts *tstDer, const CmsvltPkcs7SignerInfo *stamped,
                               const CmsvltPkcs7Content *token)
{
    void *obj = nullptr;
    uint32_t used = 0;
    if (tstDer->data == nullptr || tstDer->len == 0) {
        return CMSVLT_ERR_TS_CONTENT;
    }
    uint32_t ret = CmsvltAsnDecode(tstDer->data, tstDer->len, CmsvltGetCmsvltTimestampInfo(), 0, &obj, &used);
    if (ret != CMSVLT_OK) {
        CMSVLT_ERR(ret, "Decode TSTInfo failed.");
        return ret;
    }
    CmsvltTimestampInfo *tst = (CmsvltTimestampInfo *)obj;
    if (CmsvltFindAoid(&token->signedData.encapContentInfo.eContentType) != AOID_PKCS7_TSTINFO) {
        CMSVLT_ERR(CMSVLT_ERR_TS_CONTENT, "the timestamp eContentType not TSTInfo.");
        free(tst);
        return CMSVLT_ERR_TS_CONTENT;
    }
    uint32_t hash = CmsvltGetHashAoidFromSign(&tst->messageImprint.hashAlgorithm.algorithm);
    // Repeats the supported set explicitly, so a digest added to the table later is not accepted
    // for time stamps without a change here.
    if (hash != AOID_SHA256 && hash != AOID_SHA384 && hash != AOID_SHA512) {
        CMSVLT_ERR(CMSVLT_ERR_TS_HASH, "the timestamp hash algorithm is not supported.");
        free(tst);
        return CMSVLT_ERR_TS_HASH;
    }
    uint8_t digest[CMSVLT_DIGEST_MAX];
    uint32_t dlen = 0;
    if (stamped->signature.data == nullptr || stamped->signature.len == 0) {
        free(tst);
        return CMSVLT_ERR_TS_IMPRINT;
    }
    // The imprint covers the signature value of the stamped signer, not the content. This proves
    // that the signature existed at genTime.
    ret = InternalHashContent(stamped->signature.data, stamped->signature.len, hash, digest, &dlen);
    if (ret == CMSVLT_OK && (dlen != tst->messageImprint.hashedMessage.len ||
                             memcmp(digest, tst->messageImprint.hashedMessage.data, dlen) != 0)) {
        CMSVLT_ERR(CMSVLT_ERR_TS_IMPRINT, "the timestamp not match with target cms.");
        ret = CMSVLT_ERR_TS_IMPRINT;
    }
    if (ret == CMSVLT_OK) {
        int64_t genTime = 0;
        ret = CmsvltConvertDatetimeToTime(&tst->genTime, &genTime);
        if (ret == CMSVLT_OK) {
            // From here on all date and CRL checks use this time. The token's own signer is
            // verified only afterwards, so the value may be relied on only once
            // InternalVerifyTimeStamp has returned CMSVLT_OK.
            ctx->verifyTime = genTime;
        } else {
            CMSVLT_ERR(ret, "the timestamp genTime is invalid.");
        }
    }
    free(tst);
    return ret;
}

// Runs in a fixed order: TSTInfo first, because it sets the time for the path checks, then the
// token's certificates and CRLs go into the store, and then its signers are looked up there.
uint32_t InternalVerifyTimeStamp(CmsvltVrfCtx *ctx, const CmsvltPkcs7SignerInfo *si)
{
    CmsvltPkcs7Content *token = nullptr;
    uint32_t used = 0;
    const CmsvltAsnOcts *raw = &si->unsignedAttrs.timeStampToken;
    uint32_t ret = CmsvltPkcs7DecodeSigned(raw->data, raw->len, &token, &used);
    if (ret != CMSVLT_OK) {
        CMSVLT_ERR(ret, "Decode time stamp token failed.");
        return ret;
    }
    CmsvltPkcs7SignedData *tsd = &token->signedData;
    CmsvltAsnOcts tstDer;
    memset(&tstDer, 0, sizeof(tstDer));
    const CmsvltAsnOcts *ec = &tsd->encapContentInfo.eContent;
    if (ec->data == nullptr || ec->len == 0) {
        ret = CMSVLT_ERR_TS_CONTENT;
    } else {
        CmsvltBuf b = {ec->data, ec->len, 0};
        CmsvltAsnItem item = {CmsvltGetCmsvltAsnOcts(), 0, ASN_NONE, 0, 0, 0};
        uint32_t got = 0;
        // Unwraps the OCTET STRING; both the digest of the token and the TSTInfo decoder work on
        // the inner octets.
        ret = CmsvltDecodeOctet(&b, &tstDer, &got, &item);
    }
    if (ret == CMSVLT_OK) {
        ret = InternalVerifyTstInfo(ctx, &tstDer, si, token);
    }
    if (ret == CMSVLT_OK) {
        ret = InternalAddSignedDataCertsCrls(ctx, tsd);
    }
    // Without this test a token with no signer would skip the loop and pass unchecked.
    if (ret == CMSVLT_OK && tsd->signerInfos.count == 0) {
        CMSVLT_ERR(CMSVLT_ERR_TS_NO_SIGNER, "the time stamp token has no signer.");
        ret = CMSVLT_ERR_TS_NO_SIGNER;
    }
    // Each signer of the token must pass; the first failure ends the loop and is returned.
    for (uint32_t i = 0; ret == CMSVLT_OK && i < tsd->signerInfos.count; i++) {
        const CmsvltPkcs7SignerInfo *tsi = &tsd->signerInfos.e[i];
        ret = InternalCheckDigestAlg(tsd, tsi);
        if (ret == CMSVLT_OK) {
            ret = InternalVerifySignerInfo(ctx, tsd, tsi, &tstDer, 0);
        }
    }
    // Reached on success and failure alike. Certificates taken into the store survive through
    // their own reference.
    CmsvltPkcs7FreeSigned(token);
    return ret;
}

// Queues a content hash for a signer with signed attributes.
uint32_t InternalAddSignerInfoToVerifyProcess(CmsvltVrfCtx *ctx, const CmsvltPkcs7SignerInfo *si)
{
    CmsvltVerifyItem *item = nullptr;
    uint32_t ret = CmsvltMallocWith0((void **)&item, sizeof(*item));
    if (ret != CMSVLT_OK) {
        return ret;
    }
    ret = InternalGetDigestFromSignerInfo(si, item);
    if (ret != CMSVLT_OK) {
        free(item);
        return ret;
    }
    for (uint32_t i = 0; i < ctx->items.count; i++) {
        CmsvltVerifyItem *old = (CmsvltVerifyItem *)ctx->items.entries[i];
        // All signers cover the same content, so one hash per algorithm is enough. Two SHA-256
        // signers share an item if they expect the same digest; if they expect different ones, at
        // least one must fail, and the conflict is reported at once.
        if (old->md != nullptr && old->digest == item->digest) {
            bool same = old->expectedLen == item->expectedLen &&
                        memcmp(old->expected, item->expected, item->expectedLen) == 0;
            free(item);
            return same ? CMSVLT_OK : CMSVLT_ERR_DIGEST_CONFLICT;
        }
    }
    ret = CmsvltMdCreateCtx(&item->md);
    if (ret == CMSVLT_OK) {
        ret = CmsvltMdInit(item->md, item->digest);
    }
    if (ret == CMSVLT_OK) {
        ret = CmsvltListAdd(&ctx->items, item);
    }
    // The item is not in the list at this point, so it has to be released here, with whatever
    // parts were already created.
    if (ret != CMSVLT_OK) {
        InternalFreeVerifyItem(item);
    }
    return ret;
}

// Queues a signer without signed attributes, whose signature covers the content itself. The RSA
// check has to wait until the whole content has been fed in.
uint32_t InternalCreateVerifyHandle(CmsvltVrfCtx *ctx, const CmsvltPkcs7SignerInfo *si, const CmsvltX509Cert *cert)
{
    CmsvltVerifyInfo info = {nullptr, nullptr, 0, 0, 0, 20, 1};
    CmsvltBigInt e;
    CmsvltBigInt n;
    uint32_t ret = InternalInitVerifyInfo(si, cert, &info, &e, &n);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // Keeps the copy below within the fixed buffer and refuses an empty signature early.
    if (si->signature.len > CMSVLT_SIG_MAX || si->signature.len == 0) {
        return CMSVLT_ERR_VERIFY_SETUP;
    }
    CmsvltVerifyItem *item = nullptr;
    ret = CmsvltMallocWith0((void **)&item, sizeof(*item));
    if (ret != CMSVLT_OK) {
        return ret;
    }
    ret = CmsvltCryptoVerifyCreateCtx(&item->verify);
    if (ret == CMSVLT_OK) {
        ret = CmsvltCryptoVerifyInit(item->verify, &info);
    }
    if (ret == CMSVLT_OK) {
        // Copied because the final call comes later, when the decoded message may be gone.
        memcpy(item->signature, si->signature.data, si->signature.len);
        item->signatureLen = si->signature.len;
        ret = CmsvltListAdd(&ctx->items, item);
    }
    if (ret != CMSVLT_OK) {
        InternalFreeVerifyItem(item);
    }
    return ret;
}

}  // namespace

// Serves as the free function for ctx->items and for half-built items. That works because items
// start zeroed, so a part that was not created is null.
void InternalFreeVerifyItem(void *p)
{
    CmsvltVerifyItem *item = (CmsvltVerifyItem *)p;
    if (item == nullptr) {
        return;
    }
    if (item->md != nullptr) {
        CmsvltMdDestoryCtx(item->md);
    }
    if (item->verify != nullptr) {
        CmsvltCryptoVerifyDestroyCtx(item->verify);
    }
    free(item);
}

// Sets the key type and padding parameters only; digest, exponent and modulus are left to the
// caller.
uint32_t CmsvltVerifyInfoInit(uint32_t keyType, const CmsvltX509AlgId *sigAlg, CmsvltVerifyInfo *info)
{
    if (sigAlg == nullptr || info == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    info->keyType = keyType;
    if (keyType == AOID_RSASSAPSS) {
        // This is the digest of the mask generation function, kept apart from the content digest.
        // If it is not in the table, the signature is refused.
        info->pssDigest = CmsvltGetHashAoidFromSign(&sigAlg->pss.maskGenAlgorithm.parameters.algorithm);
        if (info->pssDigest == AOID_UNKNOWN) {
            return CMSVLT_ERR_SIG_ALG;
        }
        // A zero is replaced by the RFC 4055 default, 20 for the salt and 1 for the trailer.
        info->pssSaltLen = (sigAlg->pss.saltLength == 0) ? 20 : sigAlg->pss.saltLength;
        info->pssTrailer = (sigAlg->pss.trailerField == 0) ? 1 : sigAlg->pss.trailerField;
    } else {
        info->pssDigest = 0;
        info->pssSaltLen = -1;
        info->pssTrailer = -1;
    }
    return CMSVLT_OK;
}

// Counterpart of InternalInitVerifyInfo for certificates and CRLs. These have no separate digest
// field, so the digest comes from the signature algorithm or, for PSS, from its parameters. Plain
// RSA as signature algorithm gets a key type but no digest and fails with CMSVLT_ERR_SIG_ALG.
uint32_t InternalGetCertVerifyInfo(const CmsvltX509Cert *issuer, const CmsvltX509AlgId *sigAlg,
                                   CmsvltVerifyInfo *info, CmsvltBigInt *exponent, CmsvltBigInt *modulus)
{
    uint32_t keyType = CmsvltGetEncAoidFromSign(&sigAlg->algorithm);
    if (keyType == AOID_UNKNOWN) {
        CMSVLT_ERR(CMSVLT_ERR_SIG_ALG, "unsupported signature algorithm.");
        return CMSVLT_ERR_SIG_ALG;
    }
    uint32_t ret = CmsvltVerifyInfoInit(keyType, sigAlg, info);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    info->digest = (keyType == AOID_RSASSAPSS) ? CmsvltGetHashAoidFromSign(&sigAlg->pss.hashAlgorithm.algorithm)
                                               : CmsvltGetHashAoidFromSign(&sigAlg->algorithm);
    if (info->digest == AOID_UNKNOWN) {
        CMSVLT_ERR(CMSVLT_ERR_SIG_ALG, "unsupported signature digest.");
        return CMSVLT_ERR_SIG_ALG;
    }
    ret = InternalGetBigIntFromOcts(&issuer->tbs.spki.key.exponent, exponent);
    if (ret == CMSVLT_OK) {
        ret = InternalGetBigIntFromOcts(&issuer->tbs.spki.key.modulus, modulus);
    }
    if (ret != CMSVLT_OK) {
        return ret;
    }
    info->exponent = exponent;
    info->modulus = modulus;
    return CMSVLT_OK;
}

// One-shot form of init, update and final. The context is destroyed on each path once it exists.
uint32_t CmsvltCryptoVerifyQuick(const CmsvltAsnOcts *signedOcts, const CmsvltAsnOcts *sig,
                                 const CmsvltVerifyInfo *info, int32_t *result)
{
    CmsvltCryptoVerifyCtx *vctx = nullptr;
    uint32_t ret = CmsvltCryptoVerifyCreateCtx(&vctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    ret = CmsvltCryptoVerifyInit(vctx, info);
    if (ret == CMSVLT_OK) {
        ret = CmsvltCryptoVerifyUpdate(vctx, signedOcts->data, signedOcts->len);
    }
    if (ret == CMSVLT_OK) {
        ret = CmsvltCryptoVerifyFinal(vctx, sig->data, sig->len, result);
    }
    CmsvltCryptoVerifyDestroyCtx(vctx);
    return ret;
}

// Takes only the public key from issuer and checks neither names nor usage, so callers must do
// that. Passing a certificate as its own issuer is the self-signed test. Callers must see both
// CMSVLT_OK and *result 1.
uint32_t CmsvltX509PubKeyVerify(const CmsvltAsnOcts *signedOcts, const CmsvltAsnOcts *sigValue,
                                const CmsvltX509Cert *issuer, const CmsvltX509AlgId *sigAlg, int32_t *result)
{
    if (signedOcts == nullptr || sigValue == nullptr || issuer == nullptr || sigAlg == nullptr || result == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    *result = 0;
    if (signedOcts->data == nullptr || signedOcts->len == 0 || sigValue->data == nullptr || sigValue->len == 0) {
        return CMSVLT_ERR_PARAM;
    }
    CmsvltVerifyInfo info = {nullptr, nullptr, 0, 0, 0, 20, 1};
    CmsvltBigInt e;
    CmsvltBigInt n;
    uint32_t ret = InternalGetCertVerifyInfo(issuer, sigAlg, &info, &e, &n);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    return CmsvltCryptoVerifyQuick(signedOcts, sigValue, &info, result);
}

// Asks whether the key allows this signature algorithm. A plain RSA key, or a PSS key without
// parameters, sets no limits here.
uint32_t CmsvltCheckAlgoPara(const CmsvltX509AlgId *keyAlg, const CmsvltX509AlgId *sigAlg)
{
    if (keyAlg == nullptr || sigAlg == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    uint32_t keyType = CmsvltGetEncAoidFromSign(&keyAlg->algorithm);
    if (keyType == AOID_UNKNOWN) {
        CMSVLT_ERR(CMSVLT_ERR_SIG_ALG, "unknown key algorithm.");
        return CMSVLT_ERR_SIG_ALG;
    }
    if (keyType == AOID_RSASSAPSS && keyAlg->rawParameters.len != 0) {
        const CmsvltRsaPssParams *k = &keyAlg->pss;
        const CmsvltRsaPssParams *s = &sigAlg->pss;
        // A PSS key with parameters limits its signatures: same digest, same mask digest, same
        // trailer and at least its salt length. With 32 in the key, a signature salt of 20 is
        // refused and one of 64 passes.
        if (CmsvltCompareAsnOcts(&k->hashAlgorithm.algorithm, &s->hashAlgorithm.algorithm) != 0 ||
            CmsvltCompareAsnOcts(&k->maskGenAlgorithm.parameters.algorithm,
                                 &s->maskGenAlgorithm.parameters.algorithm) != 0 ||
            s->saltLength < k->saltLength || s->trailerField != k->trailerField ||
            k->hashAlgorithm.algorithm.len == 0) {
            CMSVLT_ERR(CMSVLT_ERR_PSS_PARAMS, "RSASSA-PSS parameters do not match the key.");
            return CMSVLT_ERR_PSS_PARAMS;
        }
    }
    return CMSVLT_OK;
}

// Does everything that is possible before the content arrives. A signer leaves either a hash or a
// pending RSA check in ctx->items, and the verdict falls in CmsvltVerifyDetachSignatureFinal.
// CMSVLT_OK here therefore does not yet mean that the signature fits the content.
uint32_t InternalVerifyCms(CmsvltVrfCtx *ctx, CmsvltPkcs7Content *content)
{
    CmsvltPkcs7SignedData *sd = &content->signedData;
    uint32_t ret = InternalAddSignedDataCertsCrls(ctx, sd);
    if (ret != CMSVLT_OK) {
        CMSVLT_ERR(ret, "Add certificates and crls of the signature failed.");
        return ret;
    }
    for (uint32_t i = 0; i < sd->signerInfos.count; i++) {
        const CmsvltPkcs7SignerInfo *si = &sd->signerInfos.e[i];
        ret = InternalCheckDigestAlg(sd, si);
        if (ret != CMSVLT_OK) {
            return ret;
        }
        // Must come before the path check below: it sets ctx->verifyTime, so the signer's
        // certificate is judged at the time of signing and may have expired since.
        ret = InternalVerifyTimeStamp(ctx, si);
        if (ret != CMSVLT_OK) {
            CMSVLT_ERR(ret, "Verify time stamp failed.");
            return ret;
        }
        CmsvltX509Cert *cert = CmsvltPkiFindCertByIssuerSn(ctx, &si->sid.issuer, &si->sid.serialNumber);
        if (cert == nullptr) {
            CMSVLT_ERR(CMSVLT_ERR_SIGNER_CERT, "Can't find the signer certificate.");
            return CMSVLT_ERR_SIGNER_CERT;
        }
        // Usage type 2 demands the release signing purpose, any other value the ordinary code
        // signing purpose.
        ret = InternalVerifyIssuerCert(ctx, cert,
                                       (ctx->usageType == 2) ? CMSVLT_EKU_RELEASESIGNING : CMSVLT_EKU_CODESIGNING);
        if (ret != CMSVLT_OK) {
            return ret;
        }
        ret = CmsvltCheckAlgoPara(&cert->tbs.spki.algorithm, &si->signatureAlgorithm);
        if (ret != CMSVLT_OK) {
            return ret;
        }
        // The messageDigest attribute decides the route: with it the signature is checked now and
        // only a hash remains, without it the signature itself has to wait for the content.
        if (si->signedAttrs.messageDigest.data != nullptr) {
            if (si->rawSignedAttrs.data == nullptr) {
                CMSVLT_ERR(CMSVLT_ERR_SIGNED_DATA, "signed attributes missing.");
                return CMSVLT_ERR_SIGNED_DATA;
            }
            int32_t ok = 0;
            ret = CmsvltPkcs7DetachedSignatureVerify(si, cert, &ok);
            if (ret != CMSVLT_OK || ok != 1) {
                CMSVLT_ERR(CMSVLT_ERR_SIG_INVALID, "signed attributes' signature invalid.");
                return CMSVLT_ERR_SIG_INVALID;
            }
            ret = InternalCheckContrnType(sd, si);
            if (ret == CMSVLT_OK) {
                ret = InternalAddSignerInfoToVerifyProcess(ctx, si);
            }
        } else {
            ret = InternalCreateVerifyHandle(ctx, si, cert);
        }
        if (ret != CMSVLT_OK) {
            CMSVLT_ERR(ret, "Prepare content verification failed.");
            return ret;
        }
    }
    // Runs last, when the certificates from the message and from its time stamps are all in the
    // store.
    return CmsvltPkiVerifyCertList(ctx);
}

// May be called repeatedly, with the content split at will; the pieces must come in order.
uint32_t CmsvltVerifyDetachSignatureUpdate(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len)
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
    if (ctx->items.count == 0) {
        CMSVLT_ERR(CMSVLT_ERR_NOT_PENDING, "No verification is pending.");
        return CMSVLT_ERR_NOT_PENDING;
    }
    // Each item gets the same piece. If one fails, those before it have already taken the data, so
    // the call can't simply be repeated with the same piece.
    for (uint32_t i = 0; i < ctx->items.count; i++) {
        CmsvltVerifyItem *item = (CmsvltVerifyItem *)ctx->items.entries[i];
        if (item->md != nullptr) {
            ret = CmsvltMdUpdate(item->md, data, len);
        } else if (item->verify != nullptr) {
            ret = CmsvltCryptoVerifyUpdate(item->verify, data, len);
        } else {
            ret = CMSVLT_ERR_NOT_PENDING;
        }
        if (ret != CMSVLT_OK) {
            return ret;
        }
    }
    return CMSVLT_OK;
}

// CMSVLT_OK only says that the check was carried out; the answer is in *result, where 0 stands for
// a mismatch.
uint32_t CmsvltVerifyDetachSignatureFinal(CmsvltVrfCtx *ctx, int32_t *result)
{
    uint32_t ret = InternalCheckCtx(ctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (result == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    *result = 0;
    if (ctx->items.count == 0) {
        CMSVLT_ERR(CMSVLT_ERR_NOT_PENDING, "No verification is pending.");
        return CMSVLT_ERR_NOT_PENDING;
    }
    int32_t verdict = 1;
    for (uint32_t i = 0; i < ctx->items.count && ret == CMSVLT_OK; i++) {
        CmsvltVerifyItem *item = (CmsvltVerifyItem *)ctx->items.entries[i];
        if (item->md != nullptr) {
            uint8_t digest[CMSVLT_DIGEST_MAX];
            uint32_t dlen = 0;
            uint32_t cap = CMSVLT_DIGEST_MAX;
            ret = CmsvltMdFinal(item->md, digest, &dlen, &cap);
            if (ret == CMSVLT_OK && (dlen != item->expectedLen || memcmp(digest, item->expected, dlen) != 0)) {
                // One mismatch settles the verdict for all signers. Leaving the loop here also
                // keeps a later item from setting it back to 1.
                verdict = 0;
                break;
            }
        } else if (item->verify != nullptr) {
            int32_t ok = 0;
            ret = CmsvltCryptoVerifyFinal(item->verify, item->signature, item->signatureLen, &ok);
            verdict = ok;
            if (ok != 1) {
                break;
            }
        } else {
            ret = CMSVLT_ERR_NOT_PENDING;
        }
    }
    // The items are used up whatever the outcome, so another final call reports
    // CMSVLT_ERR_NOT_PENDING.
    CmsvltListFree(&ctx->items, InternalFreeVerifyItem);
    if (ret != CMSVLT_OK) {
        CMSVLT_ERR(ret, "Verify Signature Content failed.");
        return ret;
    }
    *result = verdict;
    return CMSVLT_OK;
}

// Verifies each signer of a voucher together with its time stamp. On success *voucher holds the
// unwrapped content, which the caller has to copy before it frees the message.
static uint32_t InternalVerifyVoucherSignature(CmsvltVrfCtx *ctx, CmsvltPkcs7Content *content, CmsvltAsnOcts *voucher)
{
    CmsvltPkcs7SignedData *sd = &content->signedData;
    if (CmsvltFindAoid(&sd->encapContentInfo.eContentType) != AOID_CT_ANIMAJSONVOUCHER) {
        CMSVLT_ERR(CMSVLT_ERR_VOUCHER_TYPE, "the voucher eContentType is not JSON.");
        return CMSVLT_ERR_VOUCHER_TYPE;
    }
    uint32_t ret = InternalAddSignedDataCertsCrls(ctx, sd);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // The loop below would otherwise accept a voucher that nobody signed.
    if (sd->signerInfos.count == 0) {
        CMSVLT_ERR(CMSVLT_ERR_TS_NO_SIGNER, "the voucher has no signer.");
        return CMSVLT_ERR_TS_NO_SIGNER;
    }
    for (uint32_t i = 0; i < sd->signerInfos.count; i++) {
        const CmsvltPkcs7SignerInfo *si = &sd->signerInfos.e[i];
        ret = InternalCheckDigestAlg(sd, si);
        if (ret == CMSVLT_OK) {
            // Each signer has its own time stamp, so ctx->verifyTime changes with each round and
            // must be set before this signer's path is checked.
            ret = InternalVerifyTimeStamp(ctx, si);
        }
        if (ret != CMSVLT_OK) {
            return ret;
        }
        const CmsvltAsnOcts *ec = &sd->encapContentInfo.eContent;
        if (ec->data == nullptr || ec->len == 0) {
            CMSVLT_ERR(CMSVLT_ERR_VOUCHER_EMPTY, "the voucher carries no content.");
            return CMSVLT_ERR_VOUCHER_EMPTY;
        }
        CmsvltBuf b = {ec->data, ec->len, 0};
        CmsvltAsnItem item = {CmsvltGetCmsvltAsnOcts(), 0, ASN_NONE, 0, 0, 0};
        uint32_t got = 0;
        ret = CmsvltDecodeOctet(&b, voucher, &got, &item);
        if (ret == CMSVLT_OK && voucher->len == 0) {
            ret = CMSVLT_ERR_VOUCHER_EMPTY;
        }
        if (ret == CMSVLT_OK) {
            ret = InternalVerifySignerInfo(ctx, sd, si, voucher, 1);
        }
        if (ret != CMSVLT_OK) {
            return ret;
        }
    }
    return CMSVLT_OK;
}

// Decodes, verifies and returns the content in one call. *out is written only on success; the
// caller then owns it and releases it with CmsvltDestoryVoucherContent.
uint32_t CmsvltVerifyVoucherSignatureQuick(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len,
                                           CmsvltVoucherContent **out)
{
    uint32_t ret = InternalCheckCtx(ctx);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (data == nullptr || len == 0 || out == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (len > CMSVLT_MAX_INPUT_LEN) {
        return CMSVLT_ERR_INPUT_TOO_LONG;
    }
    CmsvltPkcs7Content *content = nullptr;
    ret = CmsvltDecodeSignature(ctx, data, len, &content);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    CmsvltAsnOcts voucher;
    memset(&voucher, 0, sizeof(voucher));
    ret = InternalVerifyVoucherSignature(ctx, content, &voucher);
    CmsvltVoucherContent *vc = nullptr;
    if (ret == CMSVLT_OK) {
        ret = CmsvltMallocWith0((void **)&vc, sizeof(*vc));
    }
    if (ret == CMSVLT_OK) {
        const CmsvltAsnOcts *ct = &content->signedData.encapContentInfo.eContentType;
        ret = CmsvltMalloc((void **)&vc->contentType, ct->len);
        if (ret == CMSVLT_OK) {
            // Type and content are copied, because the decoded message is freed before the return.
            memcpy(vc->contentType, ct->data, ct->len);
            vc->contentTypeLen = ct->len;
            ret = CmsvltMalloc((void **)&vc->content, voucher.len);
        }
        if (ret == CMSVLT_OK) {
            memcpy(vc->content, voucher.data, voucher.len);
            vc->contentLen = voucher.len;
            *out = vc;
        } else {
            // Copes with a half-filled structure: the zeroed allocation left the missing pointers
            // null, and free ignores those.
            CmsvltDestoryVoucherContent(vc);
        }
    }
    CmsvltPkcs7FreeSigned(content);
    return ret;
}

void CmsvltDestoryVoucherContent(CmsvltVoucherContent *content)
{
    if (content == nullptr) {
        return;
    }
    free(content->contentType);
    free(content->content);
    free(content);
}
