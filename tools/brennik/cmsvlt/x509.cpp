// DER templates of certificates, CRLs, SignedData and TSTInfo, and the
// routines that decode, release, compare and print them.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "cmsvlt_internal.h"
#include "helvast.h"

namespace {

#define TPL(items, dec, cls, cons, tag, size) \
    {items, dec, cls, cons, tag, (uint32_t)(sizeof(items) / sizeof(CmsvltAsnItem)), (uint32_t)(size)}
#define PRIM(dec, cls, cons, tag, size) {nullptr, dec, cls, cons, tag, 0, (uint32_t)(size)}
#define M(tmpl, off) {&tmpl, 0, ASN_NONE, 0, (uint32_t)(off), 0}
#define MF(tmpl, off, flags) {&tmpl, 0, ASN_NONE, (uint16_t)(flags), (uint32_t)(off), 0}
#define MX(tmpl, tag, off, flags) {&tmpl, tag, ASN_EXPLICIT, (uint16_t)(flags), (uint32_t)(off), 0}
#define MI(tmpl, tag, off, flags) {&tmpl, tag, ASN_IMPLICIT, (uint16_t)(flags), (uint32_t)(off), 0}
#define ML(tmpl, max, flags) {&tmpl, 0, ASN_NONE, (uint16_t)(flags), 0, max}
#define MK(tmpl, aoid, off, flags) {&tmpl, aoid, ASN_NONE, (uint16_t)(flags), (uint32_t)(off), 0}

// Primitive templates.
const CmsvltAsnTemplate T_Octs = PRIM(CMSVLT_DEC_OCTET, -2, -2, 100, sizeof(CmsvltAsnOcts));
const CmsvltAsnTemplate T_IntOcts = PRIM(CMSVLT_DEC_OCTET, 0, 0, 2, sizeof(CmsvltAsnOcts));
const CmsvltAsnTemplate T_SeqOcts = PRIM(CMSVLT_DEC_OCTET, 0, 1, 16, sizeof(CmsvltAsnOcts));
const CmsvltAsnTemplate T_SetOcts = PRIM(CMSVLT_DEC_OCTET, 0, 1, 17, sizeof(CmsvltAsnOcts));
const CmsvltAsnTemplate T_OctetString = PRIM(CMSVLT_DEC_OCTET, 0, 0, 4, sizeof(CmsvltAsnOcts));
// UTCTime or GeneralizedTime: any universal primitive (checked when converted).
const CmsvltAsnTemplate T_Time = PRIM(CMSVLT_DEC_OCTET, 0, 0, 100, sizeof(CmsvltAsnOcts));
const CmsvltAsnTemplate T_Bits = PRIM(CMSVLT_DEC_BITS, 0, 0, 3, sizeof(CmsvltAsnOcts));
const CmsvltAsnTemplate T_Int = PRIM(CMSVLT_DEC_INT, 0, 0, 2, sizeof(int32_t));
const CmsvltAsnTemplate T_Enum = PRIM(CMSVLT_DEC_INT, 0, 0, 10, sizeof(int32_t));
const CmsvltAsnTemplate T_Bool = PRIM(CMSVLT_DEC_INT, 0, 0, 1, sizeof(int32_t));
const CmsvltAsnTemplate T_KeyUsage = PRIM(CMSVLT_DEC_BITSTOINT, 0, 0, 3, sizeof(int32_t));
const CmsvltAsnTemplate T_ExtKeyUsage = PRIM(CMSVLT_DEC_OIDTOEXKU, 0, 1, 16, sizeof(int32_t));

struct OidBundle {
    uint32_t count;
    uint32_t reserved;
    CmsvltAsnOcts e[10];
};
const CmsvltAsnItem I_OidBundle[] = {ML(T_Octs, 10, 0)};
const CmsvltAsnTemplate T_OidBundle = TPL(I_OidBundle, CMSVLT_DEC_SETOF, 0, 1, 16, sizeof(OidBundle));

const CmsvltAsnItem I_ExtEntry[] = {
    M(T_Octs, offsetof(CmsvltX509ExtensionEntry, oid)),
    MF(T_Bool, offsetof(CmsvltX509ExtensionEntry, critical), ASN_DEFAULT),
    M(T_Octs, offsetof(CmsvltX509ExtensionEntry, value)),
};
const CmsvltAsnTemplate T_ExtEntry = TPL(I_ExtEntry, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltX509ExtensionEntry));

// Names.
const CmsvltAsnItem I_Ava[] = {M(T_Octs, offsetof(CmsvltX509Ava, type)), M(T_Octs, offsetof(CmsvltX509Ava, value))};
const CmsvltAsnTemplate T_Ava = TPL(I_Ava, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltX509Ava));
const CmsvltAsnItem I_Rdn[] = {ML(T_Ava, 10, 0)};
const CmsvltAsnTemplate T_Rdn = TPL(I_Rdn, CMSVLT_DEC_SETOF, 0, 1, 17, sizeof(CmsvltX509Rdn));
const CmsvltAsnItem I_Name[] = {ML(T_Rdn, 10, 0)};
const CmsvltAsnTemplate T_Name = TPL(I_Name, CMSVLT_DEC_SETOF, 0, 1, 16, sizeof(CmsvltX509Name));

// Algorithm identifiers.
const CmsvltAsnItem I_AlgIdSimple[] = {
    M(T_Octs, offsetof(CmsvltAlgIdSimple, algorithm)),
    MF(T_Octs, offsetof(CmsvltAlgIdSimple, parameters), ASN_OPTIONAL),
};
const CmsvltAsnTemplate T_AlgIdSimple = TPL(I_AlgIdSimple, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltAlgIdSimple));
const CmsvltAsnItem I_Mgf[] = {
    M(T_Octs, offsetof(CmsvltMgfAlgId, algorithm)),
    MF(T_AlgIdSimple, offsetof(CmsvltMgfAlgId, parameters), ASN_OPTIONAL),
};
const CmsvltAsnTemplate T_Mgf = TPL(I_Mgf, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltMgfAlgId));
const CmsvltAsnItem I_Pss[] = {
    MX(T_AlgIdSimple, 0, offsetof(CmsvltRsaPssParams, hashAlgorithm), 0),
    MX(T_Mgf, 1, offsetof(CmsvltRsaPssParams, maskGenAlgorithm), 0),
    MX(T_Int, 2, offsetof(CmsvltRsaPssParams, saltLength), ASN_OPTIONAL),
    MX(T_Int, 3, offsetof(CmsvltRsaPssParams, trailerField), ASN_OPTIONAL),
};
const CmsvltAsnTemplate T_Pss = TPL(I_Pss, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltRsaPssParams));
const CmsvltAsnItem I_AlgId[] = {
    M(T_Octs, offsetof(CmsvltX509AlgId, algorithm)),
    MF(T_Octs, offsetof(CmsvltX509AlgId, rawParameters), ASN_OPTIONAL | ASN_PEEK | ASN_RAW),
    MF(T_Pss, offsetof(CmsvltX509AlgId, pss), ASN_OPTIONAL),
    MF(T_Octs, offsetof(CmsvltX509AlgId, otherParameters), ASN_OPTIONAL),
};
const CmsvltAsnTemplate T_AlgId = TPL(I_AlgId, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltX509AlgId));

// Certificate.
const CmsvltAsnItem I_Validity[] = {
    M(T_Time, offsetof(CmsvltX509Validity, notBefore)),
    M(T_Time, offsetof(CmsvltX509Validity, notAfter)),
};
const CmsvltAsnTemplate T_Validity = TPL(I_Validity, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltX509Validity));
const CmsvltAsnItem I_RsaPubKey[] = {
    M(T_IntOcts, offsetof(CmsvltRsaPubKey, modulus)),
    M(T_IntOcts, offsetof(CmsvltRsaPubKey, exponent)),
};
const CmsvltAsnTemplate T_RsaPubKey = TPL(I_RsaPubKey, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltRsaPubKey));
const CmsvltAsnItem I_RsaPubKeyBits[] = {M(T_RsaPubKey, 0)};
const CmsvltAsnTemplate T_RsaPubKeyBits = TPL(I_RsaPubKeyBits, CMSVLT_DEC_SEQ, 0, 0, 3, sizeof(CmsvltRsaPubKey));
const CmsvltAsnItem I_Spki[] = {
    M(T_AlgId, offsetof(CmsvltX509Spki, algorithm)),
    M(T_RsaPubKeyBits, offsetof(CmsvltX509Spki, key)),
};
const CmsvltAsnTemplate T_Spki = TPL(I_Spki, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltX509Spki));
const CmsvltAsnItem I_Basic[] = {
    MF(T_Bool, offsetof(CmsvltX509BasicConstraints, cA), ASN_DEFAULT),
    MF(T_Octs, 0, ASN_OPTIONAL | ASN_NOSTORE),
};
const CmsvltAsnTemplate T_Basic = TPL(I_Basic, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltX509BasicConstraints));
const CmsvltAsnItem I_CertExt[] = {
    MK(T_Basic, AOID_CE_BASICCONSTRAINTS, offsetof(CmsvltX509Extensions, basicConstraints), 0),
    MK(T_KeyUsage, AOID_CE_KEYUSAGE, offsetof(CmsvltX509Extensions, keyUsage), 0),
    MK(T_ExtKeyUsage, AOID_CE_EXTKEYUSAGE, offsetof(CmsvltX509Extensions, extKeyUsage), 0),
};
const CmsvltAsnTemplate T_CertExt = TPL(I_CertExt, CMSVLT_DEC_MAP, 0, 1, 16, sizeof(CmsvltX509Extensions));
const CmsvltAsnItem I_TbsCert[] = {
    MX(T_Int, 0, 0, ASN_NOSTORE),
    M(T_IntOcts, offsetof(CmsvltX509TbsCert, serialNumber)),
    MF(T_SeqOcts, 0, ASN_NOSTORE),
    M(T_Name, offsetof(CmsvltX509TbsCert, issuer)),
    M(T_Validity, offsetof(CmsvltX509TbsCert, validity)),
    M(T_Name, offsetof(CmsvltX509TbsCert, subject)),
    M(T_Spki, offsetof(CmsvltX509TbsCert, spki)),
    MI(T_Bits, 1, 0, ASN_OPTIONAL | ASN_NOSTORE),
    MI(T_Bits, 2, 0, ASN_OPTIONAL | ASN_NOSTORE),
    MX(T_CertExt, 3, offsetof(CmsvltX509TbsCert, extensions), ASN_OPTIONAL),
};
const CmsvltAsnTemplate T_TbsCert = TPL(I_TbsCert, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltX509TbsCert));
const CmsvltAsnItem I_Cert[] = {
    MF(T_Octs, offsetof(CmsvltX509Cert, signedOcts), ASN_PEEK | ASN_RAW),
    M(T_TbsCert, offsetof(CmsvltX509Cert, tbs)),
    M(T_AlgId, offsetof(CmsvltX509Cert, signatureAlgorithm)),
    M(T_Bits, offsetof(CmsvltX509Cert, signatureValue)),
};
const CmsvltAsnTemplate T_Cert = TPL(I_Cert, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltX509Cert));

// CRL.
const CmsvltAsnItem I_EntryExt[] = {MK(T_Enum, AOID_CE_CRLREASONS, 0, 0)};
const CmsvltAsnTemplate T_EntryExt = TPL(I_EntryExt, CMSVLT_DEC_MAP, 0, 1, 16, sizeof(int32_t));
const CmsvltAsnItem I_CrlEntry[] = {
    M(T_IntOcts, offsetof(CmsvltCrlEntry, userCertificate)),
    M(T_Time, offsetof(CmsvltCrlEntry, revocationDate)),
    MF(T_EntryExt, offsetof(CmsvltCrlEntry, reason), ASN_OPTIONAL),
};
const CmsvltAsnTemplate T_CrlEntry = TPL(I_CrlEntry, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltCrlEntry));
const CmsvltAsnItem I_CrlEntryList[] = {ML(T_CrlEntry, 20, 0)};
const CmsvltAsnTemplate T_CrlEntryList = TPL(I_CrlEntryList, CMSVLT_DEC_SETOF, 0, 1, 16, sizeof(CmsvltCrlEntryList));
const CmsvltAsnItem I_Idp[] = {
    MI(T_Octs, 0, offsetof(X509IssuingDistPoint, distributionPoint), ASN_OPTIONAL),
    MI(T_Bool, 1, offsetof(X509IssuingDistPoint, onlyContainsUserCerts), ASN_OPTIONAL),
    MI(T_Bool, 2, offsetof(X509IssuingDistPoint, onlyContainsCACerts), ASN_OPTIONAL),
    MI(T_Bits, 3, offsetof(X509IssuingDistPoint, onlySomeReasons), ASN_OPTIONAL),
    MI(T_Bool, 4, offsetof(X509IssuingDistPoint, indirectCRL), ASN_OPTIONAL),
    MI(T_Bool, 5, offsetof(X509IssuingDistPoint, onlyContainsAttributeCerts), ASN_OPTIONAL),
};
const CmsvltAsnTemplate T_Idp = TPL(I_Idp, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(X509IssuingDistPoint));
const CmsvltAsnItem I_CrlExt[] = {
    MK(T_Idp, AOID_CE_ISSUINGDISTRIBUTIONPOINT, offsetof(CmsvltCrlExtensions, idp), 0),
    MK(T_Int, AOID_CE_CRLNUMBER, offsetof(CmsvltCrlExtensions, crlNumber), 0),
};
const CmsvltAsnTemplate T_CrlExt = TPL(I_CrlExt, CMSVLT_DEC_MAP, 0, 1, 16, sizeof(CmsvltCrlExtensions));
const CmsvltAsnItem I_TbsCrl[] = {
    M(T_Int, offsetof(CmsvltX509TbsCrl, version)),
    MF(T_SeqOcts, 0, ASN_NOSTORE),
    M(T_Name, offsetof(CmsvltX509TbsCrl, issuer)),
    M(T_Time, offsetof(CmsvltX509TbsCrl, thisUpdate)),
    M(T_Time, offsetof(CmsvltX509TbsCrl, nextUpdate)),
    MF(T_CrlEntryList, offsetof(CmsvltX509TbsCrl, revoked), ASN_OPTIONAL),
    MX(T_CrlExt, 0, offsetof(CmsvltX509TbsCrl, extensions), ASN_OPTIONAL),
};
const CmsvltAsnTemplate T_TbsCrl = TPL(I_TbsCrl, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltX509TbsCrl));
const CmsvltAsnItem I_Crl[] = {
    MF(T_Octs, offsetof(CmsvltX509Crl, signedOcts), ASN_PEEK | ASN_RAW),
    M(T_TbsCrl, offsetof(CmsvltX509Crl, tbs)),
    M(T_AlgId, offsetof(CmsvltX509Crl, signatureAlgorithm)),
    M(T_Bits, offsetof(CmsvltX509Crl, signatureValue)),
};
const CmsvltAsnTemplate T_Crl = TPL(I_Crl, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltX509Crl));

// SignedData.
const CmsvltAsnItem I_Encap[] = {
    M(T_Octs, offsetof(CmsvltPkcs7EncapContent, eContentType)),
    MF(T_Octs, offsetof(CmsvltPkcs7EncapContent, eContent), ASN_OPTIONAL),
};
const CmsvltAsnTemplate T_Encap = TPL(I_Encap, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltPkcs7EncapContent));
const CmsvltAsnItem I_RawList[] = {ML(T_Octs, 5, ASN_RAW)};
const CmsvltAsnTemplate T_RawList = TPL(I_RawList, CMSVLT_DEC_SETOF, 0, 1, 16, sizeof(CmsvltRawList));
const CmsvltAsnItem I_DigestAlgs[] = {ML(T_AlgIdSimple, 1, 0)};
const CmsvltAsnTemplate T_DigestAlgs = TPL(I_DigestAlgs, CMSVLT_DEC_SETOF, 0, 1, 17, sizeof(CmsvltAlgIdList));
const CmsvltAsnItem I_IssuerSerial[] = {
    M(T_Name, offsetof(CmsvltPkcs7IssuerSerial, issuer)),
    M(T_IntOcts, offsetof(CmsvltPkcs7IssuerSerial, serialNumber)),
};
const CmsvltAsnTemplate T_IssuerSerial = TPL(I_IssuerSerial, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltPkcs7IssuerSerial));
const CmsvltAsnItem I_SignedAttrs[] = {
    MK(T_Octs, AODI_PKCS9_AT_CONTENTTYPE, offsetof(CmsvltPkcs7SignedAttrs, contentType), 0),
    MK(T_Octs, AOID_PKCS9_AT_MESSAGEDIGEST, offsetof(CmsvltPkcs7SignedAttrs, messageDigest), 0),
};
const CmsvltAsnTemplate T_SignedAttrs = TPL(I_SignedAttrs, CMSVLT_DEC_MAP, 0, 1, 17, sizeof(CmsvltPkcs7SignedAttrs));
const CmsvltAsnItem I_UnsignedAttrs[] = {
    MK(T_Octs, AOID_PKCS9_AT_TIMESTAMP_TOKEN, offsetof(CmsvltPkcs7UnsignedAttrs, timeStampToken), ASN_RAW),
};
const CmsvltAsnTemplate T_UnsignedAttrs =
    TPL(I_UnsignedAttrs, CMSVLT_DEC_MAP, 0, 1, 17, sizeof(CmsvltPkcs7UnsignedAttrs));
const CmsvltAsnItem I_SignerInfo[] = {
    M(T_Int, offsetof(CmsvltPkcs7SignerInfo, version)),
    M(T_IssuerSerial, offsetof(CmsvltPkcs7SignerInfo, sid)),
    M(T_AlgIdSimple, offsetof(CmsvltPkcs7SignerInfo, digestAlgorithm)),
    MI(T_SetOcts, 0, offsetof(CmsvltPkcs7SignerInfo, rawSignedAttrs), ASN_OPTIONAL | ASN_PEEK | ASN_RAW),
    MI(T_SignedAttrs, 0, offsetof(CmsvltPkcs7SignerInfo, signedAttrs), ASN_OPTIONAL),
    M(T_AlgId, offsetof(CmsvltPkcs7SignerInfo, signatureAlgorithm)),
    M(T_OctetString, offsetof(CmsvltPkcs7SignerInfo, signature)),
    MI(T_UnsignedAttrs, 1, offsetof(CmsvltPkcs7SignerInfo, unsignedAttrs), ASN_OPTIONAL),
};
const CmsvltAsnTemplate T_SignerInfo = TPL(I_SignerInfo, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltPkcs7SignerInfo));
const CmsvltAsnItem I_Signers[] = {ML(T_SignerInfo, 1, 0)};
const CmsvltAsnTemplate T_Signers = TPL(I_Signers, CMSVLT_DEC_SETOF, 0, 1, 17, sizeof(CmsvltSignerList));
const CmsvltAsnItem I_SignedData[] = {
    MF(T_Int, offsetof(CmsvltPkcs7SignedData, version), ASN_OPTIONAL),
    M(T_DigestAlgs, offsetof(CmsvltPkcs7SignedData, digestAlgorithms)),
    M(T_Encap, offsetof(CmsvltPkcs7SignedData, encapContentInfo)),
    MI(T_RawList, 0, offsetof(CmsvltPkcs7SignedData, rawCerts), ASN_OPTIONAL),
    MI(T_RawList, 1, offsetof(CmsvltPkcs7SignedData, rawCrls), ASN_OPTIONAL),
    M(T_Signers, offsetof(CmsvltPkcs7SignedData, signerInfos)),
};
const CmsvltAsnTemplate T_SignedData = TPL(I_SignedData, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltPkcs7SignedData));
const CmsvltAsnItem I_Content[] = {
    M(T_Octs, offsetof(CmsvltPkcs7Content, contentType)),
    MX(T_SignedData, 0, offsetof(CmsvltPkcs7Content, signedData), 0),
};
const CmsvltAsnTemplate T_Content = TPL(I_Content, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltPkcs7Content));

// TSTInfo.
const CmsvltAsnItem I_Imprint[] = {
    M(T_AlgIdSimple, offsetof(CmsvltTstMessageImprint, hashAlgorithm)),
    M(T_OctetString, offsetof(CmsvltTstMessageImprint, hashedMessage)),
};
const CmsvltAsnTemplate T_Imprint = TPL(I_Imprint, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltTstMessageImprint));
const CmsvltAsnItem I_TstInfo[] = {
    MF(T_Int, 0, ASN_NOSTORE),
    MF(T_Octs, 0, ASN_NOSTORE),
    M(T_Imprint, offsetof(CmsvltTimestampInfo, messageImprint)),
    MF(T_IntOcts, 0, ASN_NOSTORE),
    M(T_Time, offsetof(CmsvltTimestampInfo, genTime)),
    MF(T_SeqOcts, 0, ASN_OPTIONAL | ASN_NOSTORE),
    MF(T_Bool, 0, ASN_OPTIONAL | ASN_NOSTORE),
    MF(T_IntOcts, 0, ASN_OPTIONAL | ASN_NOSTORE),
    MI(T_SeqOcts, 0, 0, ASN_OPTIONAL | ASN_NOSTORE),
    MI(T_SeqOcts, 1, 0, ASN_OPTIONAL | ASN_NOSTORE),
};
const CmsvltAsnTemplate T_TstInfo = TPL(I_TstInfo, CMSVLT_DEC_SEQ, 0, 1, 16, sizeof(CmsvltTimestampInfo));

const uint8_t kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

}  // namespace

const CmsvltAsnTemplate *CmsvltGetCmsvltX509Cert(void) { return &T_Cert; }
const CmsvltAsnTemplate *CmsvltGetCmsvltX509Crl(void) { return &T_Crl; }
const CmsvltAsnTemplate *CmsvltGetCmsvltPkcs7Content(void) { return &T_Content; }
const CmsvltAsnTemplate *CmsvltGetCmsvltTimestampInfo(void) { return &T_TstInfo; }
const CmsvltAsnTemplate *CmsvltGetCmsvltX509BasicConstraints(void) { return &T_Basic; }
const CmsvltAsnTemplate *CmsvltGetX509IssuingDistPoint(void) { return &T_Idp; }
const CmsvltAsnTemplate *CmsvltGetCmsvltX509ExtensionEntry(void) { return &T_ExtEntry; }
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnOcts(void) { return &T_Octs; }
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnEnum(void) { return &T_Enum; }
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnBits(void) { return &T_Bits; }
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnOidBundle(void) { return &T_OidBundle; }
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnInt(void) { return &T_Int; }
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnBool(void) { return &T_Bool; }
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnIntOcts(void) { return &T_IntOcts; }
const CmsvltAsnTemplate *CmsvltGetCmsvltX509Extensions(void) { return &T_CertExt; }

uint32_t CmsvltX509DecodeCert(const uint8_t *data, uint32_t len, CmsvltX509Cert **out, uint32_t *consumed)
{
    if (data == nullptr || len == 0 || out == nullptr || consumed == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    void *obj = nullptr;
    uint32_t ret = CmsvltAsnDecode(data, len, &T_Cert, 0, &obj, consumed);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    CmsvltX509Cert *cert = (CmsvltX509Cert *)obj;
    cert->der = data;
    cert->derLen = *consumed;
    cert->refCount = 1;
    *out = cert;
    return CMSVLT_OK;
}

uint32_t CmsvltX509DecodeCrl(const uint8_t *data, uint32_t len, CmsvltX509Crl **out, uint32_t *consumed)
{
    if (data == nullptr || len == 0 || out == nullptr || consumed == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    void *obj = nullptr;
    uint32_t ret = CmsvltAsnDecode(data, len, &T_Crl, 0, &obj, consumed);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    CmsvltX509Crl *crl = (CmsvltX509Crl *)obj;
    crl->der = data;
    crl->derLen = *consumed;
    crl->refCount = 1;
    *out = crl;
    return CMSVLT_OK;
}

void CmsvltX509FreeCert(CmsvltX509Cert *cert)
{
    if (cert == nullptr) {
        return;
    }
    if (--cert->refCount <= 0) {
        free(cert);
    }
}

void CmsvltX509FreeCrl(CmsvltX509Crl *crl)
{
    if (crl == nullptr) {
        return;
    }
    if (--crl->refCount <= 0) {
        free(crl);
    }
}

void InternalReleaseCert(void *p) { CmsvltX509FreeCert((CmsvltX509Cert *)p); }
void InternalReleaseCrl(void *p) { CmsvltX509FreeCrl((CmsvltX509Crl *)p); }

static uint32_t InternalCheckOIDAndVersion(const CmsvltPkcs7Content *c)
{
    CmsvltAsnOcts sdOid = {sizeof(kSignedDataOid), 0, 0, 6, kSignedDataOid};
    if (CmsvltCompareAsnOcts(&c->contentType, &sdOid) != 0) {
        CMSVLT_ERR(CMSVLT_ERR_SIGNED_DATA, "SignedData's OID error!");
        return CMSVLT_ERR_SIGNED_DATA;
    }
    const CmsvltPkcs7SignedData *sd = &c->signedData;
    if (sd->version != 1 && sd->version != 3) {
        CMSVLT_ERR(CMSVLT_ERR_SIGNED_DATA, "SignedData version error.");
        return CMSVLT_ERR_SIGNED_DATA;
    }
    for (uint32_t i = 0; i < sd->signerInfos.count; i++) {
        if (sd->signerInfos.e[i].version != 1 && sd->signerInfos.e[i].version != 3) {
            CMSVLT_ERR(CMSVLT_ERR_SIGNED_DATA, "signerInfos version error.");
            return CMSVLT_ERR_SIGNED_DATA;
        }
    }
    return CMSVLT_OK;
}

static uint32_t InternalDecodeEmbedded(CmsvltPkcs7SignedData *sd, bool certs)
{
    const CmsvltRawList *raw = certs ? &sd->rawCerts : &sd->rawCrls;
    for (uint32_t i = 0; i < raw->count; i++) {
        const CmsvltAsnOcts *o = &raw->e[i];
        if (o->cls != 0 || o->constructed != 1 || o->tag != 16 || o->data == nullptr) {
            return CMSVLT_ERR_NOT_SEQUENCE;
        }
        uint32_t used = 0;
        if (certs) {
            CmsvltX509Cert *cert = nullptr;
            if (CmsvltX509DecodeCert(o->data, o->len, &cert, &used) != CMSVLT_OK) {
                CMSVLT_ERR(CMSVLT_ERR_SIGNED_DATA, "Can't decode cert in cms file");
                return CMSVLT_ERR_SIGNED_DATA;
            }
            if (CmsvltListAdd(&sd->certs, cert) != CMSVLT_OK) {
                CMSVLT_ERR(CMSVLT_ERR_SIGNED_DATA, "Can't add cert to certs' list");
                CmsvltX509FreeCert(cert);
                return CMSVLT_ERR_SIGNED_DATA;
            }
        } else {
            CmsvltX509Crl *crl = nullptr;
            if (CmsvltX509DecodeCrl(o->data, o->len, &crl, &used) != CMSVLT_OK) {
                CMSVLT_ERR(CMSVLT_ERR_SIGNED_DATA, "Can't decode crl in cms file");
                return CMSVLT_ERR_SIGNED_DATA;
            }
            if (CmsvltListAdd(&sd->crls, crl) != CMSVLT_OK) {
                CMSVLT_ERR(CMSVLT_ERR_SIGNED_DATA, "Can't add crl to certs' list");
                CmsvltX509FreeCrl(crl);
                return CMSVLT_ERR_SIGNED_DATA;
            }
        }
    }
    return CMSVLT_OK;
}

uint32_t CmsvltPkcs7DecodeSigned(const uint8_t *data, uint32_t len, CmsvltPkcs7Content **out, uint32_t *consumed)
{
    if (data == nullptr || len == 0 || out == nullptr || consumed == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    void *obj = nullptr;
    if (CmsvltAsnDecode(data, len, &T_Content, 0, &obj, consumed) != CMSVLT_OK) {
        return CMSVLT_ERR_SIGNED_DATA;
    }
    CmsvltPkcs7Content *c = (CmsvltPkcs7Content *)obj;
    uint32_t ret = InternalCheckOIDAndVersion(c);
    if (ret == CMSVLT_OK) {
        ret = InternalDecodeEmbedded(&c->signedData, true);
    }
    if (ret == CMSVLT_OK) {
        ret = InternalDecodeEmbedded(&c->signedData, false);
    }
    if (ret != CMSVLT_OK) {
        CmsvltPkcs7FreeSigned(c);
        return ret;
    }
    *out = c;
    return CMSVLT_OK;
}

void CmsvltPkcs7FreeSigned(CmsvltPkcs7Content *c)
{
    if (c == nullptr) {
        return;
    }
    CmsvltListFree(&c->signedData.certs, InternalReleaseCert);
    CmsvltListFree(&c->signedData.crls, InternalReleaseCrl);
    free(c);
}

uint32_t CmsvltCompareX509Name(const CmsvltX509Name *a, const CmsvltX509Name *b)
{
    if (a == nullptr || b == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (a->count != b->count) {
        return CMSVLT_ERR_GENERIC;
    }
    for (uint32_t i = 0; i < a->count; i++) {
        const CmsvltX509Rdn *ra = &a->e[i];
        const CmsvltX509Rdn *rb = &b->e[i];
        if (ra->count == 0 || rb->count == 0) {
            if (ra->count != rb->count) {
                return CMSVLT_ERR_GENERIC;
            }
            continue;
        }
        if (CmsvltCompareAsnOcts(&ra->e[0].type, &rb->e[0].type) != 0 ||
            CmsvltCompareAsnOcts(&ra->e[0].value, &rb->e[0].value) != 0) {
            return CMSVLT_ERR_GENERIC;
        }
    }
    return CMSVLT_OK;
}

uint32_t CmsvltConvertFromX509Name(const CmsvltX509Name *name, char **text, int32_t *len)
{
    if (name == nullptr || text == nullptr || len == nullptr) {
        return CMSVLT_ERR_GENERIC;
    }
    char *out = nullptr;
    uint32_t ret = CmsvltMallocWith0((void **)&out, CMSVLT_NAME_TEXT);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    size_t used = 0;
    for (uint32_t i = 0; i < name->count; i++) {
        const CmsvltX509Rdn *rdn = &name->e[i];
        for (uint32_t j = 0; j < rdn->count; j++) {
            const CmsvltX509Ava *ava = &rdn->e[j];
            uint32_t aoid = CmsvltFindAoid(&ava->type);
            if (aoid == AOID_UNKNOWN) {
                free(out);
                return CMSVLT_ERR_NOT_SEQUENCE;
            }
            const char *prefix = "X=";
            switch (aoid) {
                case AOID_AT_COMMONNAME: prefix = "CN="; break;
                case AOID_AT_LOCALITYNAME: prefix = "L="; break;
                case AOID_AT_STATEORPROVINCENAME: prefix = "S="; break;
                case AOID_AT_ORGANIZATIONNAME: prefix = "O="; break;
                case AOID_AT_ORGANIZATIONALUNITNAME: prefix = "OU="; break;
                case AOID_AT_COUNTRYNAME: prefix = "C="; break;
                case AOID_PKCS9_AT_EMAILADDRESS: prefix = "E="; break;
                default: break;
            }
            char attr[128] = {0};
            size_t plen = strlen(prefix);
            size_t vlen = ava->value.len;
            if (vlen >= sizeof(attr) - plen) {
                vlen = sizeof(attr) - 1 - plen;
                CMSVLT_WARN(CMSVLT_WARN_NAME_CUT, "attribute name too long, which is invalid.");
            }
            memcpy(attr, prefix, plen);
            if (vlen > 0 && ava->value.data != nullptr) {
                memcpy(attr + plen, ava->value.data, vlen);
            }
            size_t alen = plen + vlen;
            if (used + alen + 1 > CMSVLT_NAME_TEXT - 1) {
                break;  // the rest of this RDN does not fit; try the next one
            }
            if (used > 0) {
                out[used++] = ',';
            }
            memcpy(out + used, attr, alen);
            used += alen;
        }
    }
    *text = out;
    *len = (int32_t)used;
    return CMSVLT_OK;
}

uint32_t CmsvltX509ExtractPublicKey(const CmsvltX509Cert *cert, CmsvltBigInt *exponent, CmsvltBigInt *modulus)
{
    if (cert == nullptr || exponent == nullptr || modulus == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    const CmsvltRsaPubKey *k = &cert->tbs.spki.key;
    if (k->exponent.len > CMSVLT_KEY_MAX || k->modulus.len > CMSVLT_KEY_MAX) {
        CMSVLT_ERR(CMSVLT_ERR_CERT_CONFLICT, "public key too long.");
        return CMSVLT_ERR_CERT_CONFLICT;
    }
    exponent->len = k->exponent.len;
    if (k->exponent.len > 0) memcpy(exponent->data, k->exponent.data, k->exponent.len);
    modulus->len = k->modulus.len;
    if (k->modulus.len > 0) memcpy(modulus->data, k->modulus.data, k->modulus.len);
    return CMSVLT_OK;
}
