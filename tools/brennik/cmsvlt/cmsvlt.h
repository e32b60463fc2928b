// CMS signature verification component: detached CMS SignedData over RSA and
// RSASSA-PSS certificates with a mandatory RFC 3161 time stamp, X.509
// certificate paths with CRL revocation, CRL bundles and their comparison.
// Every operation returns a u32 result code (0 success, families in
// cmsvlt_errors.h).  Decoded objects never copy their DER: they point into the
// caller's buffer or into a buffer the verification context owns.
#ifndef CMSVLT_H
#define CMSVLT_H

#include <stdint.h>
#include <stdio.h>

#include "cmsvlt_errors.h"

// Sets out the types and calls that turn DER input into decoded certificates, CRLs, CMS messages
// and time stamp data, and that check these against a context. Templates built from item tables
// tell the decoder how to fill each structure. A CmsvltVrfCtx carries what the checks share, such
// as the store of certificates and CRLs and the time to verify at. The CRL calls turn input into
// bundles or update lists, which are compared in pairs and have their own free functions. Fixed
// array sizes bound lists, names, serials and keys throughout.
#define CMSVLT_MAX_INPUT_LEN 2000000U
// Sizes both CmsvltList.entries and CmsvltCrlBundle.infos. An update list applies it twice, once
// to its CRLs and once to its certificates.
#define CMSVLT_LIST_MAX 16
#define CMSVLT_CTX_STAMP 384U
#define CMSVLT_PARAM_SIZE 72U
#define CMSVLT_BUNDLE_STAMP 208U
// In bytes, so the largest RSA modulus that fits a CmsvltBigInt has 512 * 8 = 4096 bits.
#define CMSVLT_KEY_MAX 512U
#define CMSVLT_SIG_MAX 516U
// Exactly the 64 bytes of a SHA-512 digest, the longest of the three hashes that have an AOID
// here.
#define CMSVLT_DIGEST_MAX 64U
// Leaves room above the 20 octets that X.509 allows for a serial number. Longer serials do not fit
// the fixed arrays, so code that copies one must test the length first.
#define CMSVLT_SERIAL_MAX 32U
// Includes the terminating NUL, so at most 255 bytes of a name are kept.
#define CMSVLT_NAME_TEXT 256U

// ---- Containers ---------------------------------------------------------
struct CmsvltList {
    // Entries at indexes below count are in use. It must not pass CMSVLT_LIST_MAX, because the
    // array is inline and cannot grow.
    uint32_t count;
    void *entries[CMSVLT_LIST_MAX];
};
uint32_t CmsvltListAdd(CmsvltList *list, void *entry);
// The list does not record what its entries are, so the caller has to pass the matching release
// function. The CRL code uses InternalReleaseCert for certificates and InternalReleaseCrl for
// CRLs.
void CmsvltListFree(CmsvltList *list, void (*release)(void *));
uint32_t CmsvltListSort(CmsvltList *list, int (*cmp)(const void *, const void *));

// ---- DER decoder --------------------------------------------------------
struct CmsvltBuf {
    const uint8_t *data;
    uint32_t size;
    uint32_t pos;
};

// One DER element seen through its tag and a pointer to its octets. The octets are not owned and
// not NUL-terminated, so every use has to go by len and the buffer behind data has to outlive the
// view.
struct CmsvltAsnOcts {
    uint32_t len;
    uint32_t cls;
    uint32_t constructed;
    uint32_t tag;
    const uint8_t *data;
};

// Declared ahead because templates point to items and items point back to templates, which lets a
// nested structure be described by nested tables.
struct CmsvltAsnItem;
struct CmsvltAsnTemplate {
    const CmsvltAsnItem *items;
    uint32_t decoder;  // CMSVLT_DEC_*
    int32_t cls;       // -2 any
    int32_t constructed;
    int32_t tag;       // 100 any
    uint32_t count;
    uint32_t size;
};

// With a context tag [2] on INTEGER 5, explicit tagging wraps the whole element and gives A2 03 02
// 01 05, while implicit tagging replaces its tag and gives 82 01 05. The original type is lost in
// the implicit form and has to come from the template.
enum : uint16_t { ASN_NONE = 0, ASN_EXPLICIT = 1, ASN_IMPLICIT = 2 };
// Each flag is a bit of its own, so an item can combine them: ASN_OPTIONAL with ASN_DEFAULT is
// 0x11. The uint16_t base matches the width of CmsvltAsnItem.flags.
enum : uint16_t {
    ASN_OPTIONAL = 0x01,
    ASN_PEEK = 0x02,
    ASN_RAW = 0x04,
    ASN_DEFAULT = 0x10,
    ASN_NOSTORE = 0x20,
};

struct CmsvltAsnItem {
    const CmsvltAsnTemplate *tmpl;
    uint32_t ctxTag;  // context tag, or AOID inside a map
    uint16_t mode;
    uint16_t flags;
    uint32_t offset;
    uint64_t maxCount;
};

// The decoders are numbered from 0 to 7 without gaps, which makes CMSVLT_DEC_COUNT equal to 8.
// CMSVLT_DEC_NONE lies outside that range and must not be used as a table index. A new decoder
// belongs before CMSVLT_DEC_COUNT, or the count no longer covers it.
enum {
    CMSVLT_DEC_OCTET = 0,
    CMSVLT_DEC_BITS,
    CMSVLT_DEC_SEQ,
    CMSVLT_DEC_INT,
    CMSVLT_DEC_SETOF,
    CMSVLT_DEC_MAP,
    CMSVLT_DEC_BITSTOINT,
    CMSVLT_DEC_OIDTOEXKU,
    CMSVLT_DEC_COUNT,
    CMSVLT_DEC_NONE = 0xFF,
};

// The eight decoder functions declared below share this signature, so one table of pointers can
// hold them all.
typedef uint32_t (*CmsvltAsnDecoder)(CmsvltBuf *buf, void *dst, uint32_t *consumed, const CmsvltAsnItem *item);

uint32_t CmsvltBufInit(CmsvltBuf *buf, const uint8_t *data, uint32_t size);
uint32_t CmsvltBufGet(CmsvltBuf *buf, uint8_t *out);
uint32_t CmsvltBufSeek(CmsvltBuf *buf, int32_t delta, int32_t whence);
uint32_t CmsvltAsnDecode(const uint8_t *data, uint32_t len, const CmsvltAsnTemplate *tmpl, uint8_t options,
                         void **out, uint32_t *consumed);
uint32_t CmsvltDecodeOctet(CmsvltBuf *, void *, uint32_t *, const CmsvltAsnItem *);
uint32_t CmsvltDecodeBits(CmsvltBuf *, void *, uint32_t *, const CmsvltAsnItem *);
uint32_t CmsvltDecodeSeq(CmsvltBuf *, void *, uint32_t *, const CmsvltAsnItem *);
uint32_t CmsvltDecodeInt(CmsvltBuf *, void *, uint32_t *, const CmsvltAsnItem *);
uint32_t CmsvltDecodeSetof(CmsvltBuf *, void *, uint32_t *, const CmsvltAsnItem *);
uint32_t CmsvltDecodeMap(CmsvltBuf *, void *, uint32_t *, const CmsvltAsnItem *);
uint32_t CmsvltBitsToInt(CmsvltBuf *, void *, uint32_t *, const CmsvltAsnItem *);
uint32_t CmsvltOidToExku(CmsvltBuf *, void *, uint32_t *, const CmsvltAsnItem *);
const CmsvltAsnDecoder *CmsvltGetDecoderTable(void);

// ---- OIDs, times, base64 ------------------------------------------------
enum CmsvltAoid : uint32_t {
    AOID_UNKNOWN = 0,
    AOID_SHA256 = 43,
    AOID_SHA384 = 44,
    AOID_SHA512 = 45,
    AOID_RSA = 53,
    AOID_RSASSAPSS = 62,
    AOID_SHA256WITHRSAENCRYPTION = 63,
    AOID_SHA384WITHRSAENCRYPTION = 64,
    AOID_SHA512WITHRSAENCRYPTION = 65,
    AOID_AT_COMMONNAME = 161,
    AOID_AT_LOCALITYNAME = 162,
    AOID_AT_STATEORPROVINCENAME = 163,
    AOID_AT_ORGANIZATIONNAME = 164,
    AOID_AT_ORGANIZATIONALUNITNAME = 165,
    AOID_AT_COUNTRYNAME = 168,
    AOID_PKCS9_AT_EMAILADDRESS = 172,
    AOID_CE_KEYUSAGE = 176,
    AOID_CE_BASICCONSTRAINTS = 184,
    AOID_CE_EXTKEYUSAGE = 188,
    AOID_KP_CODESIGNING = 192,
    AOID_KP_TIMESTAMPING = 193,
    AOID_CE_ISSUINGDISTRIBUTIONPOINT = 202,
    AOID_CE_CRLNUMBER = 203,
    AOID_CE_CRLREASONS = 204,
    AOID_PKCS7_SIGNEDDATA = 264,
    AOID_PKCS7_TSTINFO = 265,
    AOID_CT_ANIMAJSONVOUCHER = 266,
    AOID_PKCS9_AT_MESSAGEDIGEST = 271,
    AODI_PKCS9_AT_CONTENTTYPE = 272,
    AOID_PKCS9_AT_TIMESTAMP_TOKEN = 307,
    AOID_VNR_KP_VOUCHERSIGNING = 372,
    AOID_VNR_KP_RELEASESIGNING = 373,
};

// The usages are single bits, so one integer can hold several: code signing with time stamping is
// 8 | 64 = 72. Test them with a bitwise and, not with equality.
#define CMSVLT_EKU_CODESIGNING 8
#define CMSVLT_EKU_TIMESTAMPING 64
#define CMSVLT_EKU_VOUCHERSIGNING 512
#define CMSVLT_EKU_RELEASESIGNING 1024
// Follows the first octet of the X.509 KeyUsage bit string, where bit 0 is the most significant.
// Bit 5, keyCertSign, is 0x80 >> 5 = 0x04, and bit 6, cRLSign, is 0x02.
#define CMSVLT_KU_DIGITALSIGNATURE 0x80
#define CMSVLT_KU_KEYCERTSIGN 0x04
#define CMSVLT_KU_CRLSIGN 0x02

struct CmsvltOidInfo {
    uint32_t aoid;
    CmsvltAsnOcts oid;
    const char *name;
};
const CmsvltOidInfo *GetCvbOIDTable(void);
uint32_t GetCvbOidCount(void);
const CmsvltAsnOcts *CmsvltFindOid(uint32_t aoid);
uint32_t CmsvltFindAoid(const CmsvltAsnOcts *oid);
int CmsvltCompareAsnOcts(const CmsvltAsnOcts *a, const CmsvltAsnOcts *b);
uint32_t CmsvltGetHashAoidFromSign(const CmsvltAsnOcts *alg);
uint32_t CmsvltGetEncAoidFromSign(const CmsvltAsnOcts *alg);

struct CmsvltDatetime {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
};
// Takes the element rather than bare text because X.509 times come in two forms that the tag tells
// apart: UTCTime with a two-digit year and GeneralizedTime with four digits.
uint32_t CmsvltConvertFromTime(const CmsvltAsnOcts *time, CmsvltDatetime *out);
// Despite its name, the input is the encoded time element and not a CmsvltDatetime. The CRL code
// orders CRLs by the resulting number and stores it as ctx->verifyTime.
uint32_t CmsvltConvertDatetimeToTime(const CmsvltAsnOcts *time, int64_t *out);
int64_t CmsvltMktime(const CmsvltDatetime *dt);
uint32_t CmsvltBase64Decode(const char *text, uint32_t len, uint8_t *out, uint32_t *size);

// ---- Decoded structures -------------------------------------------------
#define CMSVLT_LIST_OF(Name, Type, Max) \
    struct Name {                       \
        uint32_t count;                 \
        uint32_t reserved;              \
        Type e[Max];                    \
    }

struct CmsvltX509Ava {
    CmsvltAsnOcts type;
    CmsvltAsnOcts value;
};
CMSVLT_LIST_OF(CmsvltX509Rdn, CmsvltX509Ava, 10);
// The arrays are inline: with 8-byte pointers an attribute takes 48 bytes, an RDN 8 + 10 * 48 =
// 488 and a name 8 + 10 * 488 = 4888. Every structure that embeds a name grows by that much, so
// pass names by pointer.
CMSVLT_LIST_OF(CmsvltX509Name, CmsvltX509Rdn, 10);

struct CmsvltAlgIdSimple {
    CmsvltAsnOcts algorithm;
    CmsvltAsnOcts parameters;
};
// The parameters are an algorithm identifier themselves, since MGF1 has to name the hash it is
// built on.
struct CmsvltMgfAlgId {
    CmsvltAsnOcts algorithm;
    CmsvltAlgIdSimple parameters;
};
// DER leaves out fields that have their default value. For RSASSA-PSS an absent salt length means
// 20 and an absent trailer field means 1, so absence is not the same as zero.
struct CmsvltRsaPssParams {
    CmsvltAlgIdSimple hashAlgorithm;
    CmsvltMgfAlgId maskGenAlgorithm;
    int32_t saltLength;
    int32_t trailerField;
};
struct CmsvltX509AlgId {
    CmsvltAsnOcts algorithm;
    CmsvltAsnOcts rawParameters;
    CmsvltRsaPssParams pss;
    CmsvltAsnOcts otherParameters;
};
struct CmsvltX509ExtensionEntry {
    CmsvltAsnOcts oid;
    int32_t critical;
    CmsvltAsnOcts value;
};
struct CmsvltX509Validity {
    CmsvltAsnOcts notBefore;
    CmsvltAsnOcts notAfter;
};
struct CmsvltRsaPubKey {
    CmsvltAsnOcts modulus;
    CmsvltAsnOcts exponent;
};
struct CmsvltX509Spki {
    CmsvltX509AlgId algorithm;
    CmsvltRsaPubKey key;
};
struct CmsvltX509BasicConstraints {
    int32_t cA;
};
// The two usage fields are bit masks, to be tested with the CMSVLT_KU_ and CMSVLT_EKU_ constants
// respectively.
struct CmsvltX509Extensions {
    CmsvltX509BasicConstraints basicConstraints;
    int32_t keyUsage;
    int32_t extKeyUsage;
};
struct CmsvltX509TbsCert {
    // Kept as octets because a serial can be longer than any built-in integer type. Equality is
    // therefore a matter of both length and bytes.
    CmsvltAsnOcts serialNumber;
    CmsvltX509Name issuer;
    CmsvltX509Validity validity;
    CmsvltX509Name subject;
    CmsvltX509Spki spki;
    CmsvltX509Extensions extensions;
};
struct CmsvltX509Cert {
    // The exact encoded octets that the signature covers. Verification has to hash these and not a
    // fresh encoding of the decoded fields, as one differing byte changes the digest.
    CmsvltAsnOcts signedOcts;
    CmsvltX509TbsCert tbs;
    CmsvltX509AlgId signatureAlgorithm;
    CmsvltAsnOcts signatureValue;
    // Set after decoding.
    CmsvltX509Cert *issuer;
    // Borrowed, not owned. Update list entries copy this pointer, so the bytes may have to live
    // longer than the certificate object itself.
    const uint8_t *der;
    uint32_t derLen;
    int32_t refCount;
};

struct CmsvltCrlEntry {
    CmsvltAsnOcts userCertificate;
    CmsvltAsnOcts revocationDate;
    int32_t reason;
};
// The bound of 20 also limits what the CRL code allocates for revoked serials: at 36 bytes each,
// at most 720 bytes for one CRL.
CMSVLT_LIST_OF(CmsvltCrlEntryList, CmsvltCrlEntry, 20);
struct X509IssuingDistPoint {
    CmsvltAsnOcts distributionPoint;
    int32_t onlyContainsUserCerts;
    int32_t onlyContainsCACerts;
    CmsvltAsnOcts onlySomeReasons;
    int32_t indirectCRL;
    int32_t onlyContainsAttributeCerts;
};
struct CmsvltCrlExtensions {
    X509IssuingDistPoint idp;
    // Merging update lists reads this together with thisUpdate. Both have to point the same way,
    // or the merge is refused.
    int32_t crlNumber;
};
struct CmsvltX509TbsCrl {
    int32_t version;
    CmsvltX509Name issuer;
    CmsvltAsnOcts thisUpdate;
    // InternalGetCrlInfo converts this as well as thisUpdate and gives up on the CRL if either
    // conversion fails.
    CmsvltAsnOcts nextUpdate;
    CmsvltCrlEntryList revoked;
    CmsvltCrlExtensions extensions;
};
struct CmsvltX509Crl {
    CmsvltAsnOcts signedOcts;
    CmsvltX509TbsCrl tbs;
    CmsvltX509AlgId signatureAlgorithm;
    CmsvltAsnOcts signatureValue;
    const uint8_t *der;
    uint32_t derLen;
    int32_t refCount;
};

struct CmsvltPkcs7EncapContent {
    CmsvltAsnOcts eContentType;
    // A detached CMS signature carries no content here, so the signed data has to be supplied
    // separately.
    CmsvltAsnOcts eContent;
};
CMSVLT_LIST_OF(CmsvltRawList, CmsvltAsnOcts, 5);
CMSVLT_LIST_OF(CmsvltAlgIdList, CmsvltAlgIdSimple, 1);
// A serial number is unique only within one issuer, so both fields are needed to pick the signer's
// certificate.
struct CmsvltPkcs7IssuerSerial {
    CmsvltX509Name issuer;
    CmsvltAsnOcts serialNumber;
};
struct CmsvltPkcs7SignedAttrs {
    CmsvltAsnOcts contentType;
    // Ties the content to the signature. The signature covers the attributes, and this digest has
    // to equal the hash of the content, so both checks are needed.
    CmsvltAsnOcts messageDigest;
};
struct CmsvltPkcs7UnsignedAttrs {
    // An RFC 3161 token is a CMS SignedData in its own right, whose content is the structure that
    // CmsvltTimestampInfo describes.
    CmsvltAsnOcts timeStampToken;
};
struct CmsvltPkcs7SignerInfo {
    int32_t version;
    CmsvltPkcs7IssuerSerial sid;
    CmsvltAlgIdSimple digestAlgorithm;
    // CMS computes the signature over these attributes under the SET tag 0x31, although the
    // message carries them under the [0] tag 0xA0. The raw octets are needed for that, as the
    // decoded fields cannot reproduce them.
    CmsvltAsnOcts rawSignedAttrs;
    CmsvltPkcs7SignedAttrs signedAttrs;
    CmsvltX509AlgId signatureAlgorithm;
    CmsvltAsnOcts signature;
    CmsvltPkcs7UnsignedAttrs unsignedAttrs;
};
// There is room for one signer only, so a message with several signers cannot be represented.
CMSVLT_LIST_OF(CmsvltSignerList, CmsvltPkcs7SignerInfo, 1);
struct CmsvltPkcs7SignedData {
    int32_t version;
    CmsvltAlgIdList digestAlgorithms;
    CmsvltPkcs7EncapContent encapContentInfo;
    // Holds 5 elements against the 16 of certs, which makes this the tighter limit on embedded
    // certificates.
    CmsvltRawList rawCerts;
    CmsvltList certs;
    CmsvltRawList rawCrls;
    CmsvltList crls;
    CmsvltSignerList signerInfos;
};
struct CmsvltPkcs7Content {
    CmsvltAsnOcts contentType;
    CmsvltPkcs7SignedData signedData;
};
// For a signature time stamp the hashed message is the digest of the signer's signature value, not
// of the signed content. This is what binds the token to one signature.
struct CmsvltTstMessageImprint {
    CmsvltAlgIdSimple hashAlgorithm;
    CmsvltAsnOcts hashedMessage;
};
struct CmsvltTimestampInfo {
    CmsvltTstMessageImprint messageImprint;
    CmsvltAsnOcts genTime;
};

// Template getters.
const CmsvltAsnTemplate *CmsvltGetCmsvltX509Cert(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltX509Crl(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltPkcs7Content(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltTimestampInfo(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltX509BasicConstraints(void);
const CmsvltAsnTemplate *CmsvltGetX509IssuingDistPoint(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltX509ExtensionEntry(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnOcts(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnEnum(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnBits(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnOidBundle(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnInt(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnBool(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltAsnIntOcts(void);
const CmsvltAsnTemplate *CmsvltGetCmsvltX509Extensions(void);

uint32_t CmsvltX509DecodeCert(const uint8_t *data, uint32_t len, CmsvltX509Cert **out, uint32_t *consumed);
uint32_t CmsvltX509DecodeCrl(const uint8_t *data, uint32_t len, CmsvltX509Crl **out, uint32_t *consumed);
void CmsvltX509FreeCert(CmsvltX509Cert *cert);
void CmsvltX509FreeCrl(CmsvltX509Crl *crl);
uint32_t CmsvltPkcs7DecodeSigned(const uint8_t *data, uint32_t len, CmsvltPkcs7Content **out, uint32_t *consumed);
void CmsvltPkcs7FreeSigned(CmsvltPkcs7Content *sd);
uint32_t CmsvltCompareX509Name(const CmsvltX509Name *a, const CmsvltX509Name *b);
// On success the caller owns *text and releases it with free(). The length is signed and reported
// apart, and CopyName relies on it rather than on a terminator.
uint32_t CmsvltConvertFromX509Name(const CmsvltX509Name *name, char **text, int32_t *len);
struct CmsvltBigInt {
    uint32_t len;
    uint8_t data[CMSVLT_KEY_MAX];
};
uint32_t CmsvltX509ExtractPublicKey(const CmsvltX509Cert *cert, CmsvltBigInt *exponent, CmsvltBigInt *modulus);

// ---- Verification context -----------------------------------------------
struct CmsvltVrfCtxParam {
    uint64_t size;
    uint8_t reserved[64];
};
struct CmsvltPkiStore {
    CmsvltList certs;
    CmsvltList crls;
};
struct CmsvltVrfCtx {
    uint64_t stamp;
    // Decoded objects can point into these buffers, so none of them may be released while such an
    // object is still in use.
    CmsvltList ownedBuffers;
    CmsvltPkiStore *store;
    CmsvltList items;
    int32_t crlsFromSignature;
    // Building CRL information overwrites this with the CRL's thisUpdate, so set it again before
    // verifying anything else for another moment.
    int64_t verifyTime;
    int32_t lastCrlResult;
    int32_t depth;
    uint32_t usageType;
};

struct CmsvltVoucherContent {
    uint8_t *contentType;
    uint32_t contentTypeLen;
    uint8_t *content;
    uint32_t contentLen;
};

const char *CmsvltGetVersion(void);
uint32_t CmsvltVerifyCreateCtx(CmsvltVrfCtx **ctx, const CmsvltVrfCtxParam *param);
uint32_t CmsvltVrfCtxFree(CmsvltVrfCtx *ctx);
uint32_t CmsvltSetSignatureUsageType(CmsvltVrfCtx *ctx, uint32_t type);
uint32_t CmsvltVerifyAddCert(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len);
uint32_t CmsvltVerifyAddCertFile(CmsvltVrfCtx *ctx, const char *path);
uint32_t CmsvltVerifyAddCrl(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len);
uint32_t CmsvltVerifyAddCrlFile(CmsvltVrfCtx *ctx, const char *path);
// The signature comes first and the signed content follows through Update in pieces of any number,
// because a detached signature has no content of its own. Final then gives the verdict through
// result.
uint32_t CmsvltVerifyDetachSignatureBegin(CmsvltVrfCtx *ctx, const uint8_t *sig, uint32_t len);
uint32_t CmsvltVerifyDetachSignatureUpdate(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len);
uint32_t CmsvltVerifyDetachSignatureFinal(CmsvltVrfCtx *ctx, int32_t *result);
uint32_t CmsvltVerifyDetachSignatureQuick(CmsvltVrfCtx *ctx, const char *contentPath, const char *sigPath,
                                          int32_t *result);
uint32_t CmsvltVerifyVoucherSignatureQuick(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len,
                                           CmsvltVoucherContent **out);
uint32_t CmsvltVerifyVoucherSignatureQuickFile(CmsvltVrfCtx *ctx, const char *path, CmsvltVoucherContent **out);
void CmsvltDestoryVoucherContent(CmsvltVoucherContent *content);
uint32_t CmsvltResetCert(CmsvltVrfCtx *ctx, int32_t all);
uint32_t CmsvltResetCrl(CmsvltVrfCtx *ctx);

// ---- PKI store ------------------------------------------------------------
uint32_t CmsvltPkiInit(CmsvltVrfCtx *ctx);
void CmsvltPkiUninit(CmsvltVrfCtx *ctx);
uint32_t CmsvltPkiStoreAddCert(CmsvltVrfCtx *ctx, CmsvltX509Cert *cert);
uint32_t CmsvltPkiStoreAddCrl(CmsvltVrfCtx *ctx, CmsvltX509Crl *crl);
uint32_t CmsvltGetCertAndCrlList(CmsvltVrfCtx *ctx, CmsvltList **certs, CmsvltList **crls);
CmsvltX509Cert *CmsvltPkiFindCertByIssuerSn(CmsvltVrfCtx *ctx, const CmsvltX509Name *issuer,
                                            const CmsvltAsnOcts *serial);
uint32_t CmsvltX509IsSelfSigned(CmsvltX509Cert *cert, int32_t *result);
// The return code tells whether the check could run, and *result tells how it ended. A certificate
// counts as verified only with CMSVLT_OK and *result equal to 1, which is how the CRL code tests
// it.
uint32_t CmsvltPkiVerifyCert(CmsvltVrfCtx *ctx, CmsvltX509Cert *cert, int32_t resetDepth, int32_t tsMode,
                             int32_t *result);
uint32_t CmsvltPkiVerifyCertList(CmsvltVrfCtx *ctx);

// ---- CRL bundles ----------------------------------------------------------
struct CmsvltRevokedSerial {
    uint8_t serial[CMSVLT_SERIAL_MAX];
    uint32_t len;
};
struct CmsvltCrlInfo {
    // Becomes 1 only when the signer was found and its certificate verified as of thisUpdate. A
    // CRL that fails this still gets an info object, so callers have to look at the flag.
    int32_t authored;
    int64_t thisUpdate;
    int64_t nextUpdate;
    char issuer[CMSVLT_NAME_TEXT];
    uint8_t signerSerial[CMSVLT_SERIAL_MAX];
    // Stays 0 when no signer was found or its serial exceeds CMSVLT_SERIAL_MAX.
    uint32_t signerSerialLen;
    // Owned by the info and filled only for CRLs whose signer is self-signed.
    CmsvltRevokedSerial *revoked;
    uint32_t revokedCount;
};
struct CmsvltCrlBundle {
    uint64_t stamp;
    CmsvltCrlInfo *infos[CMSVLT_LIST_MAX];
    uint32_t count;
};
struct CmsvltCrlAddrInfo {
    uint8_t type;  // 1 CRL, 2 certificate
    // Borrowed from the decoded object. Freeing an update list leaves these bytes alone, so their
    // buffer has to outlive every list that refers to them.
    const uint8_t *der;
    uint32_t derLen;
    int64_t thisUpdate;
    int32_t crlNumber;
    uint8_t serial[CMSVLT_SERIAL_MAX];
    // Stays 0 for CRLs decoded without withCrlCheck, and such an entry matches no revoked serial.
    uint32_t serialLen;
    // The issuer for a CRL and the subject for a certificate. Together with type it is the key by
    // which entries of two lists are paired.
    char name[CMSVLT_NAME_TEXT];
};
#define CMSVLT_UPDATE_LIST_MAX 32
// Each CRL with recorded serials takes one slot, and a sixth makes the decoding fail.
#define CMSVLT_REVOKE_SLOTS 5
struct CmsvltRevokeSlot {
    CmsvltRevokedSerial *serials;
    uint64_t count;
};
struct CmsvltCrlUpdateList {
    uint32_t count;
    // The number of CRLs is not stored but is count - certCount: with count 5 and certCount 2
    // there are 3. Both counters have to be updated together.
    uint32_t certCount;
    CmsvltCrlAddrInfo *entries[CMSVLT_UPDATE_LIST_MAX];
    CmsvltRevokeSlot slots[CMSVLT_REVOKE_SLOTS];
};
struct CmsvltDecodeCrlParam {
    const uint8_t *data;
    uint32_t len;
    uint32_t withCrlCheck;
    // Requires withCrlCheck. Asking for certificates alone is refused as a parameter error.
    uint32_t withCerts;
};

uint32_t CmsvltDecodeCrl(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len, CmsvltCrlBundle **bundle);
uint32_t CmsvltDecodeCrlFile(CmsvltVrfCtx *ctx, const char *path, CmsvltCrlBundle **bundle);
// Sets *result to 0 when neither side is newer, 1 when a is newer, 2 when b is newer and 3 when
// they cannot be ranked. Failures after the pointer checks leave 3 there too, so read the return
// code first.
uint32_t CmsvltCrlCompare(CmsvltVrfCtx *ctx, const CmsvltCrlBundle *a, const CmsvltCrlBundle *b, int32_t *result);
uint32_t CmsvltCrlFree(CmsvltVrfCtx *ctx, CmsvltCrlBundle *bundle);
void CmsvltCrlInfoFree(CmsvltCrlInfo *info);
uint32_t InternalGetCrlInfo(CmsvltVrfCtx *ctx, CmsvltX509Crl *crl, CmsvltCrlInfo **out);
uint32_t CmsvltDecodeCrlToList(CmsvltVrfCtx *ctx, const CmsvltDecodeCrlParam *param, CmsvltCrlUpdateList **out);
uint32_t CmsvltCrlUpdateListCompare(CmsvltVrfCtx *ctx, const CmsvltCrlUpdateList *a, const CmsvltCrlUpdateList *b,
                                    CmsvltCrlUpdateList **out);
uint32_t CmsvltCheckCrlUpdateList(const CmsvltCrlUpdateList *list);
uint32_t CmsvltCrlUpdateListFree(CmsvltCrlUpdateList *list);

// ---- PEM / DER input ------------------------------------------------------
uint32_t CmsvltDecodeCertCrl(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len, CmsvltList *certs,
                             CmsvltList *crls);
uint32_t CmsvltDecodeStreamCertCrl(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len, CmsvltList *certs,
                                   CmsvltList *crls);
uint32_t CmsvltDecodeAndCheckCrl(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len, CmsvltList *certs,
                                 CmsvltList *crls);
uint32_t CmsvltDecodeSignature(CmsvltVrfCtx *ctx, const uint8_t *data, uint32_t len, CmsvltPkcs7Content **out);

// ---- Platform adaptation --------------------------------------------------
uint32_t CmsvltMalloc(void **out, uint64_t size);
uint32_t CmsvltMallocWith0(void **out, uint64_t size);
void CmsvltFree(void *p);
void CmsvltFreeWithNullCheck(void *p);
int CmsvltMemCmp(const void *a, const void *b, uint64_t n);
int CmsvltStrNCmp(const char *a, const char *b, uint64_t n);
const char *CmsvltStrStr(const char *text, const char *pattern);
const char *CmsvltStrChr(const char *text, int32_t c);
uint64_t CmsvltStrlen(const char *text);
int CmsvltStrCmp(const char *a, const char *b);
FILE *CmsvltFileOpen(const char *path, const char *mode);
uint64_t CmsvltFileRead(void *buf, uint64_t len, FILE *fp);
int CmsvltFileClose(FILE *fp);
uint64_t CmsvltFileGetSize(FILE *fp);
// The format attribute counts from 1: fmt is the sixth parameter and its arguments start at the
// seventh. An implementation has to cope with a null fmt, because CMSVLT_ERR_CODE passes nullptr.
void CmsvltLogCallback(int32_t level, const char *tag, int32_t line, const char *func, uint32_t code,
                       const char *fmt, ...) __attribute__((format(printf, 6, 7)));
void CmsvltLogPrint(int32_t level, const char *tag, int32_t line, const char *func, uint32_t code,
                    const char *msg);

struct CmsvltMdCtx;
struct CmsvltCryptoVerifyCtx;
// Points to the key numbers without owning them, so the two CmsvltBigInt objects must live until
// verification is finished.
struct CmsvltVerifyInfo {
    const CmsvltBigInt *modulus;
    const CmsvltBigInt *exponent;
    uint32_t digest;
    uint32_t keyType;
    uint32_t pssDigest;
    int32_t pssSaltLen;
    int32_t pssTrailer;
};
uint32_t CmsvltMdCreateCtx(CmsvltMdCtx **ctx);
uint32_t CmsvltMdInit(CmsvltMdCtx *ctx, uint32_t aoid);
uint32_t CmsvltMdUpdate(CmsvltMdCtx *ctx, const uint8_t *data, uint32_t len);
uint32_t CmsvltMdFinal(CmsvltMdCtx *ctx, uint8_t *out, uint32_t *len, const uint32_t *cap);
void CmsvltMdDestoryCtx(CmsvltMdCtx *ctx);
uint32_t CmsvltCryptoVerifyCreateCtx(CmsvltCryptoVerifyCtx **ctx);
uint32_t CmsvltCryptoVerifyInit(CmsvltCryptoVerifyCtx *ctx, const CmsvltVerifyInfo *info);
uint32_t CmsvltCryptoVerifyUpdate(CmsvltCryptoVerifyCtx *ctx, const uint8_t *data, uint32_t len);
uint32_t CmsvltCryptoVerifyFinal(CmsvltCryptoVerifyCtx *ctx, const uint8_t *sig, uint32_t len, int32_t *result);
void CmsvltCryptoVerifyDestroyCtx(CmsvltCryptoVerifyCtx *ctx);

// ---- Signer verification glue ---------------------------------------------
uint32_t CmsvltVerifyInfoInit(uint32_t keyType, const CmsvltX509AlgId *sigAlg, CmsvltVerifyInfo *info);
uint32_t CmsvltCheckAlgoPara(const CmsvltX509AlgId *keyAlg, const CmsvltX509AlgId *sigAlg);
uint32_t CmsvltX509PubKeyVerify(const CmsvltAsnOcts *signedOcts, const CmsvltAsnOcts *sigValue,
                                const CmsvltX509Cert *issuer, const CmsvltX509AlgId *sigAlg, int32_t *result);

#endif
