// Object identifier table, algorithm mapping, ASN.1 times and base64.
#include <stdlib.h>
#include <string.h>

#include "cmsvlt_internal.h"

namespace {

// Translates between DER object identifiers and AOID numbers, and turns ASN.1 times and base64
// text into plain values. One static table drives the lookups in both directions, and the digest
// and key type helpers build on the same lookup, so an identifier without a row ends as
// AOID_UNKNOWN there. Times go from checked digits to a broken-down date and then to seconds since
// 1970. Base64 takes two passes: the first checks the layout and sizes the output, the second
// writes the bytes.
const uint8_t kUnknown[] = {0xFF};
const uint8_t kSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const uint8_t kSha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
const uint8_t kSha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
const uint8_t kRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const uint8_t kRsaPss[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
const uint8_t kSha256Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const uint8_t kSha384Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
const uint8_t kSha512Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};
const uint8_t kCn[] = {0x55, 0x04, 0x03};
const uint8_t kL[] = {0x55, 0x04, 0x07};
const uint8_t kSt[] = {0x55, 0x04, 0x08};
const uint8_t kO[] = {0x55, 0x04, 0x0A};
const uint8_t kOu[] = {0x55, 0x04, 0x0B};
const uint8_t kC[] = {0x55, 0x04, 0x06};
const uint8_t kEmail[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
const uint8_t kKeyUsage[] = {0x55, 0x1D, 0x0F};
const uint8_t kBasic[] = {0x55, 0x1D, 0x13};
const uint8_t kExtKeyUsage[] = {0x55, 0x1D, 0x25};
const uint8_t kCodeSign[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x03};
const uint8_t kTimeStamp[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x08};
const uint8_t kIdp[] = {0x55, 0x1D, 0x1C};
const uint8_t kCrlNumber[] = {0x55, 0x1D, 0x14};
const uint8_t kCrlReason[] = {0x55, 0x1D, 0x15};
const uint8_t kSignedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const uint8_t kTstInfo[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};
const uint8_t kJsonVoucher[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x28};
const uint8_t kMessageDigest[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
const uint8_t kContentType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
const uint8_t kTsToken[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};
// Key purposes of the firmware signing authority: 2.25.<uuid>.1 and .2, an arc
// under the UUID-based OID root that needs no registration.
const uint8_t kVoucherSign[] = {0x69, 0xFE, 0x8C, 0xC5, 0xD4, 0xD3, 0xA4, 0xF2, 0xB0, 0xBB,
                                0x8E, 0x93, 0xD4, 0xB6, 0xED, 0x85, 0xA7, 0x89, 0x63, 0x01};
const uint8_t kReleaseSign[] = {0x69, 0xFE, 0x8C, 0xC5, 0xD4, 0xD3, 0xA4, 0xF2, 0xB0, 0xBB,
                                0x8E, 0x93, 0xD4, 0xB6, 0xED, 0x85, 0xA7, 0x89, 0x63, 0x02};

// Needs a real array for octs, because sizeof on a pointer would give the wrong length. The 6 is
// the ASN.1 tag of OBJECT IDENTIFIER; the octets themselves hold neither tag nor length.
#define OID_ENTRY(aoid, octs) {aoid, {sizeof(octs), 0, 0, 6, octs}, #aoid}

// Both lookups scan from the top and stop at the first hit, so an AOID or octet string listed
// twice would hide the later row. Otherwise the order is free.
const CmsvltOidInfo g_cvbOIDTable[] = {
    OID_ENTRY(AOID_UNKNOWN, kUnknown),
    OID_ENTRY(AOID_SHA256, kSha256),
    OID_ENTRY(AOID_SHA384, kSha384),
    OID_ENTRY(AOID_SHA512, kSha512),
    OID_ENTRY(AOID_RSA, kRsa),
    OID_ENTRY(AOID_RSASSAPSS, kRsaPss),
    OID_ENTRY(AOID_SHA256WITHRSAENCRYPTION, kSha256Rsa),
    OID_ENTRY(AOID_SHA384WITHRSAENCRYPTION, kSha384Rsa),
    OID_ENTRY(AOID_SHA512WITHRSAENCRYPTION, kSha512Rsa),
    OID_ENTRY(AOID_AT_COMMONNAME, kCn),
    OID_ENTRY(AOID_AT_LOCALITYNAME, kL),
    OID_ENTRY(AOID_AT_STATEORPROVINCENAME, kSt),
    OID_ENTRY(AOID_AT_ORGANIZATIONNAME, kO),
    OID_ENTRY(AOID_AT_ORGANIZATIONALUNITNAME, kOu),
    OID_ENTRY(AOID_AT_COUNTRYNAME, kC),
    OID_ENTRY(AOID_PKCS9_AT_EMAILADDRESS, kEmail),
    OID_ENTRY(AOID_CE_KEYUSAGE, kKeyUsage),
    OID_ENTRY(AOID_CE_BASICCONSTRAINTS, kBasic),
    OID_ENTRY(AOID_CE_EXTKEYUSAGE, kExtKeyUsage),
    OID_ENTRY(AOID_KP_CODESIGNING, kCodeSign),
    OID_ENTRY(AOID_KP_TIMESTAMPING, kTimeStamp),
    OID_ENTRY(AOID_CE_ISSUINGDISTRIBUTIONPOINT, kIdp),
    OID_ENTRY(AOID_CE_CRLNUMBER, kCrlNumber),
    OID_ENTRY(AOID_CE_CRLREASONS, kCrlReason),
    OID_ENTRY(AOID_PKCS7_SIGNEDDATA, kSignedData),
    OID_ENTRY(AOID_PKCS7_TSTINFO, kTstInfo),
    OID_ENTRY(AOID_CT_ANIMAJSONVOUCHER, kJsonVoucher),
    OID_ENTRY(AOID_PKCS9_AT_MESSAGEDIGEST, kMessageDigest),
    OID_ENTRY(AODI_PKCS9_AT_CONTENTTYPE, kContentType),
    OID_ENTRY(AOID_PKCS9_AT_TIMESTAMP_TOKEN, kTsToken),
    OID_ENTRY(AOID_VNR_KP_VOUCHERSIGNING, kVoucherSign),
    OID_ENTRY(AOID_VNR_KP_RELEASESIGNING, kReleaseSign),
};
const uint32_t g_cvbOidCount = sizeof(g_cvbOIDTable) / sizeof(g_cvbOIDTable[0]);
// Adding or removing a row breaks the build until this number is changed with it.
static_assert(sizeof(g_cvbOIDTable) / sizeof(g_cvbOIDTable[0]) == 32, "OID table has 32 entries");

bool IsB64Space(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// Gives -1 for anything outside the alphabet, '=' included, so the caller has to handle padding
// before it gets here.
int B64Value(uint8_t c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Checks the layout and computes the decoded size without writing bytes. With line breaks left
// out, n characters carry n * 6 bits, and each '=' takes one byte off: "QUI=" has n = 4 and one
// pad, so (24 + 7) / 8 - 1 = 2. Text of nothing but white space succeeds with size 0.
uint32_t InternalB64GetDecLen(const char *text, uint32_t len, uint32_t *trimmed, uint32_t *outLen)
{
    uint32_t end = len;
    while (end > 0 && IsB64Space(text[end - 1])) {
        end--;
    }
    uint32_t n = 0;
    uint32_t pads = 0;
    for (uint32_t i = 0; i < end; i++) {
        uint8_t c = (uint8_t)text[i];
        if (c == '\r' && i + 1 < end && text[i + 1] == '\n') {
            i++;
            continue;
        }
        if (c == '\n') {
            continue;
        }
        // Padding may stand only in the last two places of the trimmed text: "QQ==" passes, "Q==="
        // fails at its first '='. Other characters outside the alphabet, such as '*', get through
        // here and are refused in the decoding pass.
        if (c == ' ' || c >= 0x80 || (c == '=' && i + 2 < end)) {
            return CMSVLT_ERR_BASE64;
        }
        if (c == '=') {
            pads++;
        }
        n++;
    }
    if (n % 4 != 0) {
        CMSVLT_ERR(CMSVLT_ERR_BASE64, "base64 text length is not a multiple of 4.");
        return CMSVLT_ERR_BASE64;
    }
    *trimmed = end;
    *outLen = (n * 6 + 7) / 8 - pads;
    return CMSVLT_OK;
}

}  // namespace

const CmsvltOidInfo *GetCvbOIDTable(void) { return g_cvbOIDTable; }
uint32_t GetCvbOidCount(void) { return g_cvbOidCount; }

// Zero means equal. Tag and class are not compared, and the -1 for null or differing lengths
// carries no order, so the result is fit for equality tests but not for sorting.
int CmsvltCompareAsnOcts(const CmsvltAsnOcts *a, const CmsvltAsnOcts *b)
{
    if (a == nullptr || b == nullptr) {
        return -1;
    }
    if (a == b) {
        return 0;
    }
    if (a->len != b->len) {
        return -1;
    }
    if (a->data == b->data || a->len == 0) {
        return 0;
    }
    if (a->data == nullptr || b->data == nullptr) {
        return -1;
    }
    return memcmp(a->data, b->data, a->len);
}

// Returns a pointer into the static table, which the caller must not free, or null for an AOID
// without a row.
const CmsvltAsnOcts *CmsvltFindOid(uint32_t aoid)
{
    for (uint32_t i = 0; i < g_cvbOidCount; i++) {
        if (g_cvbOIDTable[i].aoid == aoid) {
            return &g_cvbOIDTable[i].oid;
        }
    }
    return nullptr;
}

uint32_t CmsvltFindAoid(const CmsvltAsnOcts *oid)
{
    if (oid == nullptr || oid->len == 0 || oid->data == nullptr) {
        return AOID_UNKNOWN;
    }
    for (uint32_t i = 0; i < g_cvbOidCount; i++) {
        if (CmsvltCompareAsnOcts(&g_cvbOIDTable[i].oid, oid) == 0) {
            return g_cvbOIDTable[i].aoid;
        }
    }
    return AOID_UNKNOWN;
}

// Accepts a bare digest identifier as well as a combined one, so SHA-256 and SHA-256 with RSA both
// give AOID_SHA256. RSASSA-PSS and plain RSA give AOID_UNKNOWN, as their identifiers name no
// digest.
uint32_t CmsvltGetHashAoidFromSign(const CmsvltAsnOcts *alg)
{
    switch (CmsvltFindAoid(alg)) {
        case AOID_SHA256:
        case AOID_SHA256WITHRSAENCRYPTION:
            return AOID_SHA256;
        case AOID_SHA384:
        case AOID_SHA384WITHRSAENCRYPTION:
            return AOID_SHA384;
        case AOID_SHA512:
        case AOID_SHA512WITHRSAENCRYPTION:
            return AOID_SHA512;
        default:
            return AOID_UNKNOWN;
    }
}

uint32_t CmsvltGetEncAoidFromSign(const CmsvltAsnOcts *alg)
{
    switch (CmsvltFindAoid(alg)) {
        case AOID_RSA:
        case AOID_SHA256WITHRSAENCRYPTION:
        case AOID_SHA384WITHRSAENCRYPTION:
        case AOID_SHA512WITHRSAENCRYPTION:
            return AOID_RSA;
        case AOID_RSASSAPSS:
            return AOID_RSASSAPSS;
        default:
            return AOID_UNKNOWN;
    }
}

// Accepts just the two DER forms that end in 'Z' and carry seconds: tag 23 (UTCTime) with 13
// characters and tag 24 (GeneralizedTime) with 15. Offsets and fractions of a second are refused.
uint32_t CmsvltConvertFromTime(const CmsvltAsnOcts *time, CmsvltDatetime *out)
{
    if (time == nullptr || out == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    if (time->data == nullptr || time->len == 0) {
        CMSVLT_ERR(CMSVLT_ERR_PARAM, "time has no data.");
        return CMSVLT_ERR_PARAM;
    }
    uint32_t yearDigits;
    if (time->tag == 23 && time->len == 13) {
        yearDigits = 2;
    } else if (time->tag == 24 && time->len == 15) {
        yearDigits = 4;
    } else {
        return CMSVLT_ERR_TIME;
    }
    const uint8_t *p = time->data;
    // Every position but the last must be a digit and the zone must be UTC.
    for (uint32_t i = 0; i + 1 < time->len; i++) {
        if (p[i] < '0' || p[i] > '9') {
            return CMSVLT_ERR_TIME;
        }
    }
    if (p[time->len - 1] != 'Z') {
        return CMSVLT_ERR_TIME;
    }
    auto two = [&](uint32_t at) { return (uint32_t)((p[at] - '0') * 10 + (p[at + 1] - '0')); };
    uint32_t year;
    if (yearDigits == 2) {
        // Two-digit years split at 50, as X.509 prescribes: 49 becomes 2049 and 50 becomes 1950.
        uint32_t yy = two(0);
        year = (yy > 49) ? 1900 + yy : 2000 + yy;
    } else {
        year = two(0) * 100 + two(2);
    }
    out->year = (uint16_t)year;
    out->month = (uint8_t)two(yearDigits);
    out->day = (uint8_t)two(yearDigits + 2);
    out->hour = (uint8_t)two(yearDigits + 4);
    out->minute = (uint8_t)two(yearDigits + 6);
    out->second = (uint8_t)two(yearDigits + 8);
    return CMSVLT_OK;
}

// Treats the fields as UTC, with no local time zone involved. Null gives 0, which is also the
// value of 1 January 1970, so callers must rule out null themselves.
int64_t CmsvltMktime(const CmsvltDatetime *dt)
{
    if (dt == nullptr) {
        return 0;
    }
    int64_t year = dt->year;
    if (year <= 1900) {
        year += 1900;
    }
    int64_t mon = dt->month;
    // Counts the year from March, so that the leap day falls at its end: March becomes month 1,
    // while January and February become 11 and 12 of the year before.
    if (mon <= 2) {
        mon += 10;
        year -= 1;
    } else {
        mon -= 2;
    }
    // 367 * mon / 12 adds up the uneven month lengths, and 719499 moves day 0 to the epoch. For 1
    // January 1970, year is 1969 and mon is 11: 718685 + 492 - 19 + 4 + 336 + 1 - 719499 = 0.
    int64_t days = 365 * year + year / 4 - year / 100 + year / 400 + 367 * mon / 12 + dt->day - 719499;
    return ((days * 24 + dt->hour) * 60 + dt->minute) * 60 + dt->second;
}

uint32_t CmsvltConvertDatetimeToTime(const CmsvltAsnOcts *time, int64_t *out)
{
    if (time == nullptr || out == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    CmsvltDatetime dt;
    uint32_t ret = CmsvltConvertFromTime(time, &dt);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    *out = CmsvltMktime(&dt);
    return CMSVLT_OK;
}

// On input *size is the capacity of out, on output the number of bytes.
uint32_t CmsvltBase64Decode(const char *text, uint32_t len, uint8_t *out, uint32_t *size)
{
    if (text == nullptr || len == 0 || size == nullptr) {
        return CMSVLT_ERR_PARAM;
    }
    uint32_t end = 0;
    uint32_t need = 0;
    uint32_t ret = InternalB64GetDecLen(text, len, &end, &need);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    // A null or short buffer turns the call into a size query: nothing is decoded, yet the result
    // is CMSVLT_OK. A caller that passes a buffer must therefore check that *size did not grow
    // beyond its capacity.
    if (out == nullptr || *size < need) {
        *size = need;
        return CMSVLT_OK;
    }
    if (end < 4) {
        return CMSVLT_ERR_BASE64;
    }
    uint32_t i = 0;
    uint32_t w = 0;
    bool done = false;
    while (!done && i < end) {
        int v[4];
        uint32_t got = 0;
        while (got < 4) {
            while (i < end && (text[i] == '\r' || text[i] == '\n')) {
                i++;
            }
            if (i >= end) {
                break;
            }
            uint8_t c = (uint8_t)text[i++];
            // -2 marks padding, which is legal only as the third or fourth character of a group;
            // earlier in the group '=' falls through to B64Value and fails.
            if (c == '=' && got >= 2) {
                v[got++] = -2;
                continue;
            }
            int x = B64Value(c);
            if (x < 0) {
                return CMSVLT_ERR_BASE64;
            }
            v[got++] = x;
        }
        if (got == 0) {
            break;
        }
        if (got != 4) {
            return CMSVLT_ERR_BASE64;
        }
        // Refuses a group like "QQ=A", which the length pass lets through.
        if (v[2] == -2 && v[3] != -2) {
            return CMSVLT_ERR_BASE64;
        }
        // Four characters give three bytes, less one for each pad: "QQ==" yields 1, "QUI=" yields
        // 2.
        uint32_t nOut = (v[2] == -2) ? 1 : (v[3] == -2) ? 2 : 3;
        if (w + nOut > need) {
            return CMSVLT_ERR_BASE64;
        }
        uint32_t q = ((uint32_t)v[0] << 18) | ((uint32_t)v[1] << 12) | ((uint32_t)(v[2] < 0 ? 0 : v[2]) << 6) |
                     (uint32_t)(v[3] < 0 ? 0 : v[3]);
        out[w++] = (uint8_t)(q >> 16);
        if (nOut > 1) out[w++] = (uint8_t)(q >> 8);
        if (nOut > 2) out[w++] = (uint8_t)q;
        if (nOut < 3) {
            done = true;
        }
    }
    *size = w;
    return CMSVLT_OK;
}

// Asks for the size first, then decodes into a buffer of just that size. On success the caller
// owns *out and releases it with free; on failure neither output is touched.
uint32_t InternalBase64Decode(const char *text, uint32_t len, uint8_t **out, uint32_t *outLen)
{
    uint32_t size = 0;
    uint32_t ret = CmsvltBase64Decode(text, len, nullptr, &size);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    if (size == 0) {
        return CMSVLT_ERR_PEM;
    }
    uint8_t *buf = nullptr;
    ret = CmsvltMalloc((void **)&buf, size);
    if (ret != CMSVLT_OK) {
        return ret;
    }
    ret = CmsvltBase64Decode(text, len, buf, &size);
    if (ret != CMSVLT_OK) {
        free(buf);
        return ret;
    }
    *out = buf;
    *outLen = size;
    return CMSVLT_OK;
}
