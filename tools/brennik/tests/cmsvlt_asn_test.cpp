// DER decoder, OID table, times and base64.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmsvlt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Picks the decode function by the template's decoder index and calls it with a hand-made item
// that has tag 0 and mode ASN_NONE. A test can thus run one decoder on a fragment without
// CmsvltAsnDecode. EXPECT is used because gtest's ASSERT macros need a void function.
uint32_t DecodeWith(const CmsvltAsnTemplate *t, const Bytes &in, void *dst, uint32_t *consumed,
                    uint16_t flags = 0)
{
    CmsvltBuf buf{};
    EXPECT_EQ(CmsvltBufInit(&buf, in.data(), (uint32_t)in.size()), 0u);
    CmsvltAsnItem item{t, 0, ASN_NONE, flags, 0, 0};
    return CmsvltGetDecoderTable()[t->decoder](&buf, dst, consumed, &item);
}

TEST(CmsvltAsn, LengthOctets)
{
    // A length octet below 0x80 is the length itself. Otherwise its low seven bits count the
    // length octets that follow, so 82 00 05 means two octets holding 5. The input cut off inside
    // the length octets has a code of its own, apart from lengths that are refused.
    struct {
        Bytes in;
        uint32_t code;
        uint32_t len;
    } cases[] = {
        {{0x04, 0x03, 1, 2, 3}, 0, 3},
        {{0x04, 0x82, 0x00, 0x05, 1, 2, 3, 4, 5}, 0, 5},  // non-minimal form accepted
        {{0x04, 0x80, 0x00, 0x00}, 0x88300101, 0},        // indefinite
        {{0x04, 0x85, 0, 0, 0, 0, 1, 9}, 0x88300101, 0},  // five length octets
        {{0x04, 0x05, 1, 2}, 0x88300101, 0},              // longer than the data
        {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 0x88300101, 0},
        {{0x04, 0x82, 0x01}, 0x88000201, 0},              // length octets cut off
        {{0x1F, 0x01, 0x00}, 0x88300001, 0},              // high tag number form
    };
    for (auto &c : cases) {
        CmsvltAsnOcts o{};
        uint32_t used = 0;
        EXPECT_EQ(DecodeWith(CmsvltGetCmsvltAsnOcts(), c.in, &o, &used), c.code);
        if (c.code == 0) {
            EXPECT_EQ(o.len, c.len);
            // The consumed count covers the header as well as the content: 04 03 01 02 03 gives
            // len 3 but used 5.
            EXPECT_EQ(used, (uint32_t)c.in.size());
        }
    }
}

TEST(CmsvltAsn, IntegersAndBooleans)
{
    // Integers are sign-extended from the first content octet, so FF 00 becomes 0xFFFFFF00, which
    // is -256. An INTEGER without content decodes to 0, and five octets are refused because the
    // target is an int32_t. For BOOLEAN only FF counts as true: 01 decodes without error to 0.
    struct {
        const CmsvltAsnTemplate *t;
        Bytes in;
        uint32_t code;
        int32_t value;
    } cases[] = {
        {CmsvltGetCmsvltAsnInt(), {0x02, 0x01, 0x05}, 0, 5},
        {CmsvltGetCmsvltAsnInt(), {0x02, 0x01, 0xFF}, 0, -1},
        {CmsvltGetCmsvltAsnInt(), {0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}, 0, 0x7FFFFFFF},
        {CmsvltGetCmsvltAsnInt(), {0x02, 0x02, 0xFF, 0x00}, 0, -256},
        {CmsvltGetCmsvltAsnInt(), {0x02, 0x05, 0, 0, 0, 0, 1}, 0x88300601, 0},
        {CmsvltGetCmsvltAsnInt(), {0x02, 0x00}, 0, 0},
        {CmsvltGetCmsvltAsnInt(), {0x0A, 0x01, 0x01}, 0x88300001, 0},
        {CmsvltGetCmsvltAsnEnum(), {0x0A, 0x01, 0x04}, 0, 4},
        {CmsvltGetCmsvltAsnBool(), {0x01, 0x01, 0x01}, 0, 0},
        {CmsvltGetCmsvltAsnBool(), {0x01, 0x01, 0xFF}, 0, 1},
        {CmsvltGetCmsvltAsnBool(), {0x01, 0x02, 0xFF, 0xFF}, 0x88300801, 0},
    };
    for (auto &c : cases) {
        // No row expects 12345, so a decoder that reports success without storing a value fails
        // even in the rows that expect 0.
        int32_t v = 12345;
        uint32_t used = 0;
        EXPECT_EQ(DecodeWith(c.t, c.in, &v, &used), c.code);
        if (c.code == 0) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(CmsvltAsn, IntegerOctetsDropOnlyTheUniversalSignOctet)
{
    // At most one leading zero goes, and only if another octet follows it: 00 FF becomes FF, 00 00
    // becomes 00, and a lone 00 stays. The 0x82 in the last two rows is the context class 0x80
    // plus tag number 2.
    struct {
        const CmsvltAsnTemplate *t;
        uint16_t mode;
        Bytes in;
        Bytes content;
    } cases[] = {
        {CmsvltGetCmsvltAsnIntOcts(), ASN_NONE, {0x02, 0x02, 0x00, 0xFF}, {0xFF}},
        {CmsvltGetCmsvltAsnIntOcts(), ASN_NONE, {0x02, 0x02, 0x00, 0x00}, {0x00}},
        {CmsvltGetCmsvltAsnIntOcts(), ASN_NONE, {0x02, 0x01, 0x00}, {0x00}},
        // A context-specific [2] primitive is not an INTEGER: its octets stay whole.
        {CmsvltGetCmsvltAsnOcts(), ASN_NONE, {0x82, 0x02, 0x00, 0x41}, {0x00, 0x41}},
        {CmsvltGetCmsvltAsnOcts(), ASN_IMPLICIT, {0x82, 0x02, 0x00, 0x41}, {0x00, 0x41}},
    };
    for (auto &c : cases) {
        CmsvltBuf buf{};
        ASSERT_EQ(CmsvltBufInit(&buf, c.in.data(), (uint32_t)c.in.size()), 0u);
        // Each row gets tag number 2, which is what the implicit row's 0x82 has to match. The
        // decoder is called directly here, since DecodeWith fixes both the tag and the mode.
        CmsvltAsnItem item{c.t, 2, c.mode, 0, 0, 0};
        CmsvltAsnOcts o{};
        uint32_t used = 0;
        ASSERT_EQ(CmsvltDecodeOctet(&buf, &o, &used, &item), 0u);
        EXPECT_EQ(Bytes(o.data, o.data + o.len), c.content);
    }
}

struct TwoInts {
    int32_t a;
    int32_t b;
};
// The offsets tie the items to the members of TwoInts. The second item is optional and explicitly
// tagged [0], so on the wire its INTEGER sits inside an A0 wrapper.
const CmsvltAsnItem kTwoIntsItems[] = {
    {CmsvltGetCmsvltAsnInt(), 0, ASN_NONE, 0, offsetof(TwoInts, a), 0},
    {CmsvltGetCmsvltAsnInt(), 0, ASN_EXPLICIT, ASN_OPTIONAL, offsetof(TwoInts, b), 0},
};
// 16 is the universal tag number of SEQUENCE, which with the constructed bit 0x20 gives the octet
// 0x30. The 2 is the number of items and has to follow the length of kTwoIntsItems.
const CmsvltAsnTemplate kTwoInts = {kTwoIntsItems, CMSVLT_DEC_SEQ, 0, 1, 16, 2, sizeof(TwoInts)};

struct IntList {
    uint32_t count;
    uint32_t reserved;
    int32_t e[10];
};
// The last value is the element limit and must not exceed the size of IntList::e. The offset is 0
// although e begins after two 32-bit words, so the list decoder itself places the elements behind
// that head.
const CmsvltAsnItem kIntListItems[] = {{CmsvltGetCmsvltAsnInt(), 0, ASN_NONE, 0, 0, 10}};
const CmsvltAsnTemplate kIntList = {kIntListItems, CMSVLT_DEC_SETOF, 0, 1, 16, 1, sizeof(IntList)};

TEST(CmsvltAsn, SequencesAndLists)
{
    // In the third row the bare 02 does not match the [0] wrapper, so the optional member counts
    // as absent and the INTEGER is left over. Surplus content and a missing mandatory member share
    // one code.
    struct {
        Bytes in;
        uint32_t code;
    } seqs[] = {
        {{0x30, 0x03, 0x02, 0x01, 0x07}, 0},                                   // optional member absent
        {{0x30, 0x08, 0x02, 0x01, 0x07, 0xA0, 0x03, 0x02, 0x01, 0x09}, 0},      // explicit [0]
        {{0x30, 0x06, 0x02, 0x01, 0x07, 0x02, 0x01, 0x09}, 0x88300401},         // extra element
        {{0x30, 0x00}, 0x88300401},                                            // mandatory member missing
        {{0x31, 0x03, 0x02, 0x01, 0x07}, 0x88300001},                          // SET where a SEQUENCE is due
    };
    for (auto &c : seqs) {
        TwoInts v{};
        uint32_t used = 0;
        EXPECT_EQ(DecodeWith(&kTwoInts, c.in, &v, &used), c.code);
    }
    // Encodes the integers 0 to n-1 in three octets each. Prefilling with 0x02 already sets the
    // tags, so the loop writes only lengths and values. For n = 10 the content is 30 octets. The
    // single length octet holds for n up to 42, since 3 * 43 = 129 would need the long form.
    auto intList = [](int n) {
        Bytes out(2 + 3 * (size_t)n, 0x02);
        out[0] = 0x30;
        out[1] = (uint8_t)(3 * n);
        for (int i = 0; i < n; i++) {
            out[3 + 3 * i] = 0x01;
            out[4 + 3 * i] = (uint8_t)i;
        }
        return out;
    };
    Bytes ten = intList(10);
    Bytes eleven = intList(11);
    IntList l{};
    uint32_t used = 0;
    EXPECT_EQ(DecodeWith(&kIntList, ten, &l, &used), 0u);
    EXPECT_EQ(l.count, 10u);
    EXPECT_EQ(l.e[9], 9);
    // One element beyond the limit of 10 is refused with a code of its own, not cut down to the
    // first ten.
    EXPECT_EQ(DecodeWith(&kIntList, eleven, &l, &used), 0x88300701u);
}

TEST(CmsvltAsn, ExtensionMapsAndCriticality)
{
    // extensions: SEQUENCE OF { OID, [critical], OCTET STRING }
    const Bytes basicCa = {0x30, 0x0F, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF,
                           0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF};
    const Bytes unknownPlain = {0x30, 0x0A, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x04, 0x03, 0x02, 0x01, 0x00};
    const Bytes unknownCritical = {0x30, 0x0D, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x01, 0x01, 0xFF,
                                   0x04, 0x03, 0x02, 0x01, 0x00};
    // CRL number is in the OID table but not a certificate extension.
    const Bytes crlNumberCritical = {0x30, 0x0D, 0x06, 0x03, 0x55, 0x1D, 0x14, 0x01, 0x01, 0xFF,
                                     0x04, 0x03, 0x02, 0x01, 0x05};
    const Bytes emptyValue = {0x30, 0x07, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x04, 0x00};
    // Both octets start as 0x30, then the second is overwritten with the content length once that
    // is known. The short form limits the content to 127 octets; the longest row here has 15 + 17
    // = 32.
    auto seqOf = [](std::initializer_list<Bytes> items) {
        Bytes out(2, 0x30);
        for (const Bytes &b : items) {
            for (uint8_t x : b) out.push_back(x);
        }
        out[1] = (uint8_t)(out.size() - 2);
        return out;
    };
    // An extension the map does not know is passed over when plain and refused when critical, even
    // if a good one follows it. An empty value is refused although that extension is not marked
    // critical.
    struct {
        Bytes in;
        uint32_t code;
        int32_t ca;
    } cases[] = {
        {seqOf({basicCa}), 0, 1},
        {seqOf({unknownPlain, basicCa}), 0, 1},
        {seqOf({unknownCritical, basicCa}), 0x88300702, 0},
        {seqOf({crlNumberCritical}), 0x88300702, 0},
        {seqOf({emptyValue}), 0x88300701, 0},
    };
    for (auto &c : cases) {
        CmsvltX509Extensions ext{};
        uint32_t used = 0;
        EXPECT_EQ(DecodeWith(CmsvltGetCmsvltX509Extensions(), c.in, &ext, &used), c.code);
        if (c.code == 0) {
            EXPECT_EQ(ext.basicConstraints.cA, c.ca);
        }
    }
}

TEST(CmsvltAsn, TopLevelDecodeIgnoresTrailingData)
{
    Bytes in = {0x30, 0x03, 0x02, 0x01, 0x07, 0xDE, 0xAD};
    void *obj = nullptr;
    uint32_t used = 0;
    ASSERT_EQ(CmsvltAsnDecode(in.data(), (uint32_t)in.size(), &kTwoInts, 0, &obj, &used), 0u);
    // Two header octets and three of content make 5, so the trailing DE AD is left to the caller
    // and is no error.
    EXPECT_EQ(used, 5u);
    // The top-level decode allocates the object, and the caller releases it with free.
    free(obj);
    // A changed copy is used because kTwoInts is const and shared with the other tests.
    CmsvltAsnTemplate none = kTwoInts;
    none.decoder = CMSVLT_DEC_NONE;
    EXPECT_EQ(CmsvltAsnDecode(in.data(), (uint32_t)in.size(), &none, 0, &obj, &used), 0x88300000u);
    EXPECT_EQ(CmsvltAsnDecode(in.data(), 0, &kTwoInts, 0, &obj, &used), 0x88100001u);
}

TEST(CmsvltAsn, BufferCursor)
{
    uint8_t d[4] = {1, 2, 3, 4};
    CmsvltBuf b{};
    EXPECT_EQ(CmsvltBufInit(&b, d, 0), 0x88100001u);
    ASSERT_EQ(CmsvltBufInit(&b, d, 4), 0u);
    // Position 4 is one past the last octet: seeking there is allowed, reading there is not. Mode
    // 1 counts from the cursor, so the next seeks aim at 4 + 1 = 5 and 4 - 5 = -1, both outside
    // the buffer. Mode 0 does not, or -1 would land on 3.
    EXPECT_EQ(CmsvltBufSeek(&b, 4, 1), 0u);
    uint8_t x = 0;
    EXPECT_EQ(CmsvltBufGet(&b, &x), 0x88000201u);
    EXPECT_EQ(CmsvltBufSeek(&b, 1, 1), 0xFFFFFFFFu);
    EXPECT_EQ(CmsvltBufSeek(&b, -5, 1), 0xFFFFFFFFu);
    EXPECT_EQ(CmsvltBufSeek(&b, -1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(CmsvltBufSeek(nullptr, 0, 1), 0x88100001u);
}

TEST(CmsvltTime, ConversionTable)
{
    // UTCTime (tag 23) has 13 characters and a two-digit year: 49 means 2049 and 50 means 1950,
    // hence the negative seconds. GeneralizedTime (tag 24) has 15. The row for 1 March 2000 counts
    // the leap day of that year: 11017 days * 86400 = 951868800.
    struct {
        uint32_t tag;
        const char *text;
        uint32_t code;
        int64_t seconds;
    } cases[] = {
        {23, "491231235959Z", 0, 2524607999},
        {23, "500101000000Z", 0, -631152000},
        {24, "20000301000000Z", 0, 951868800},
        {24, "19700101000000Z", 0, 0},
        {23, "700101000000Z", 0, 0},
        {23, "49123123595", 0x88000301, 0},            // short
        {23, "491231235959ZZZ", 0x88000301, 0},        // 15 characters as UTCTime
        {24, "2000030100000Z", 0x88000301, 0},         // 14 characters
        {24, "20000301000000+", 0x88000301, 0},        // no zone
        {23, "4912312359a9Z", 0x88000301, 0},          // a non-digit
        {24, "2000-301000000Z", 0x88000301, 0},
        {4, "491231235959Z", 0x88000301, 0},           // not a time type
    };
    for (auto &c : cases) {
        CmsvltAsnOcts t{(uint32_t)strlen(c.text), 0, 0, c.tag, (const uint8_t *)c.text};
        // Starting at -1 shows that the two epoch rows really store their 0.
        int64_t s = -1;
        EXPECT_EQ(CmsvltConvertDatetimeToTime(&t, &s), c.code) << c.text;
        if (c.code == 0) {
            EXPECT_EQ(s, c.seconds) << c.text;
        }
    }
    CmsvltDatetime epoch{1970, 1, 1, 0, 0, 0};
    EXPECT_EQ(CmsvltMktime(&epoch), 0);
    // A null pointer gives the same 0 as the epoch, so the return value alone does not tell them
    // apart.
    EXPECT_EQ(CmsvltMktime(nullptr), 0);
}

TEST(CmsvltBase64, DecodeTable)
{
    // Line breaks and trailing blanks are skipped, but a blank inside a group is refused, as are
    // padding before the end and a length that is no multiple of four. In the last row the hex
    // escape ends at u, which is no hex digit, so the text holds the single octet C3.
    struct {
        const char *text;
        uint32_t code;
        const char *out;
    } cases[] = {
        {"TWFu", 0, "Man"},
        {"TWE=", 0, "Ma"},
        {"TQ==", 0, "M"},
        {"TWFu\r\nTWFu", 0, "ManMan"},
        {"TWFu\nTWFu\n", 0, "ManMan"},
        {"TWFu  \n", 0, "Man"},
        {"T=QA", 0x88000302, nullptr},
        {"TWF", 0x88000302, nullptr},
        {"TW u", 0x88000302, nullptr},
        {"TW*u", 0x88000302, nullptr},
        {"TW\xC3u", 0x88000302, nullptr},
    };
    for (auto &c : cases) {
        uint32_t size = 0;
        uint32_t len = (uint32_t)strlen(c.text);
        // The first call has no output buffer and only asks for the size; the second decodes and
        // sets size to the octets written. Input refused by the first call is not decoded again.
        uint32_t ret = CmsvltBase64Decode(c.text, len, nullptr, &size);
        uint8_t out[16] = {0};
        if (ret == 0) {
            ASSERT_LE(size, sizeof(out));
            ret = CmsvltBase64Decode(c.text, len, out, &size);
        }
        EXPECT_EQ(ret, c.code) << c.text;
        if (c.code == 0) {
            EXPECT_EQ(std::string((char *)out, size), c.out) << c.text;
        }
    }
    uint32_t size = 0;
    EXPECT_EQ(CmsvltBase64Decode("", 0, nullptr, &size), 0x88100001u);
}

TEST(CmsvltOid, TableLookups)
{
    EXPECT_EQ(GetCvbOidCount(), 32u);
    const uint8_t cn[] = {0x55, 0x04, 0x03};
    const uint8_t sn[] = {0x55, 0x04, 0x04};
    CmsvltAsnOcts a{3, 0, 0, 6, cn};
    CmsvltAsnOcts b{3, 0, 0, 6, sn};
    EXPECT_EQ(CmsvltFindAoid(&a), 161u);
    EXPECT_EQ(CmsvltFindAoid(&b), 0u);
    EXPECT_EQ(CmsvltFindAoid(nullptr), 0u);
    // A combined signature algorithm splits into hash and key algorithm. 0 marks a part the OID
    // does not name: RSASSA-PSS has its hash in the parameters, and a bare hash has no key
    // algorithm.
    struct {
        uint32_t alg;
        uint32_t hash;
        uint32_t enc;
    } maps[] = {
        {AOID_SHA256WITHRSAENCRYPTION, AOID_SHA256, AOID_RSA}, {AOID_SHA384WITHRSAENCRYPTION, AOID_SHA384, AOID_RSA},
        {AOID_SHA512WITHRSAENCRYPTION, AOID_SHA512, AOID_RSA}, {AOID_RSASSAPSS, 0, AOID_RSASSAPSS},
        {AOID_RSA, 0, AOID_RSA},                               {AOID_SHA384, AOID_SHA384, 0},
        {AOID_AT_COMMONNAME, 0, 0},
    };
    for (auto &m : maps) {
        const CmsvltAsnOcts *oid = CmsvltFindOid(m.alg);
        ASSERT_NE(oid, nullptr);
        EXPECT_EQ(CmsvltFindAoid(oid), m.alg);
        EXPECT_EQ(CmsvltGetHashAoidFromSign(oid), m.hash) << m.alg;
        EXPECT_EQ(CmsvltGetEncAoidFromSign(oid), m.enc) << m.alg;
    }
    EXPECT_EQ(CmsvltCompareAsnOcts(&a, nullptr), -1);
    // These two octets are a prefix of a, so comparing only the common part would call them equal;
    // the length has to decide.
    CmsvltAsnOcts shorter{2, 0, 0, 6, cn};
    EXPECT_EQ(CmsvltCompareAsnOcts(&a, &shorter), -1);
}

}  // namespace
