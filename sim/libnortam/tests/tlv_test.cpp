// TLV coding: the documented byte layout, strict parsing of every malformed
// buffer, absent items and allocation failures.
#include "nortam/tlv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

std::vector<uint8_t> Serialize(uint32_t type, TlvList *list)
{
    uint8_t *out = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(TlvSerialization(&out, type, &n, list), TLV_OK);
    std::vector<uint8_t> v(out, out + n);
    free(out);
    return v;
}

// Type 0x16, "ab" = int -2, "k" = bytes 01 02 03.
const std::vector<uint8_t> kSample = {0x16, 0, 0, 0, 2, 0, 'a', 'b', 1, 4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,
                                      1, 0, 'k', 2, 3, 0, 0, 0, 1, 2, 3};

TEST(Tlv, LayoutAndRoundTrip)
{
    TlvList *l = InitTlvBaseList();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(SetInt2Tlv(7, "ab", l), TLV_OK);
    const uint8_t k[] = {1, 2, 3};
    ASSERT_EQ(SetData2Tlv(k, 3, "k", l), TLV_OK);
    ASSERT_EQ(SetInt2Tlv(-2, "ab", l), TLV_OK);  // replaces, keeps the order
    EXPECT_EQ(Serialize(0x16, l), kSample);
    FreeList(l);

    TlvList *back = nullptr;
    ASSERT_EQ(TlvDeserialization(kSample.data(), static_cast<uint32_t>(kSample.size()), &back), TLV_OK);
    int32_t v = 0;
    EXPECT_EQ(GetIntFromTlv(&v, "ab", back), TLV_OK);
    EXPECT_EQ(v, -2);
    uint8_t *d = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(GetDataAndLenFromTlv(&d, &n, "k", back), TLV_OK);
    EXPECT_EQ(std::vector<uint8_t>(d, d + n), std::vector<uint8_t>({1, 2, 3}));
    free(d);
    EXPECT_EQ(GetIntFromTlv(&v, "k", back), TLV_ERR_KIND);
    EXPECT_EQ(GetDataAndLenFromTlv(&d, &n, "ab", back), TLV_ERR_KIND);
    EXPECT_EQ(GetIntFromTlv(&v, "missing", back), TLV_ERR_ABSENT);
    EXPECT_EQ(GetDataAndLenFromTlv(&d, &n, "a", back), TLV_ERR_ABSENT);
    EXPECT_EQ(Serialize(0x16, back), kSample);
    FreeList(back);

    EXPECT_EQ(GetTagFromBuf(kSample.data(), 4), 0x16u);
    EXPECT_EQ(GetTagFromBuf(kSample.data(), 3), TLV_TAG_INVALID);
    const uint8_t bare[] = {0x29, 0, 0, 0};
    ASSERT_EQ(TlvDeserialization(bare, 4, &back), TLV_OK);
    FreeList(back);
}

TEST(Tlv, StrictParsing)
{
    TlvList *l = reinterpret_cast<TlvList *>(&l);
    // Every cut of the sample but at an item boundary is refused.
    for (size_t cut = 0; cut < kSample.size(); ++cut) {
        int r = TlvDeserialization(kSample.data(), static_cast<uint32_t>(cut), &l);
        bool boundary = cut == 4 || cut == 17;
        EXPECT_EQ(r, boundary ? TLV_OK : TLV_ERR_FORMAT) << cut;
        EXPECT_EQ(l != nullptr, boundary);
        FreeList(l);
    }
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"trailing byte", {0x16, 0, 0, 0, 1, 0, 'k', 2, 0, 0, 0, 0, 9}},
        {"empty name", {0x16, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}},
        {"zero in name", {0x16, 0, 0, 0, 2, 0, 'a', 0, 2, 0, 0, 0, 0}},
        {"duplicate name", {0x16, 0, 0, 0, 1, 0, 'k', 2, 0, 0, 0, 0, 1, 0, 'k', 2, 0, 0, 0, 0}},
        {"integer of 3 bytes", {0x16, 0, 0, 0, 1, 0, 'k', 1, 3, 0, 0, 0, 1, 2, 3}},
        {"unknown kind", {0x16, 0, 0, 0, 1, 0, 'k', 3, 0, 0, 0, 0}},
        {"value past the end", {0x16, 0, 0, 0, 1, 0, 'k', 2, 0xFF, 0xFF, 0xFF, 0xFF, 1}},
        {"name past the end", {0x16, 0, 0, 0, 0xFF, 0xFF, 'k'}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TlvDeserialization(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &l), TLV_ERR_FORMAT)
            << c.name;
        EXPECT_EQ(l, nullptr) << c.name;
    }
}

TEST(Tlv, RefusedArguments)
{
    TlvList *l = InitTlvBaseList();
    EXPECT_EQ(SetInt2Tlv(1, "", l), TLV_ERR_PARAM);
    EXPECT_EQ(SetInt2Tlv(1, nullptr, l), TLV_ERR_PARAM);
    EXPECT_EQ(SetData2Tlv(nullptr, 1, "x", l), TLV_ERR_PARAM);
    EXPECT_EQ(SetData2Tlv(nullptr, 0, "x", l), TLV_OK);
    uint8_t *d = reinterpret_cast<uint8_t *>(&d);
    uint32_t n = 9;
    EXPECT_EQ(GetDataAndLenFromTlv(&d, &n, "x", l), TLV_OK);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SetInt2Tlv(1, "x", nullptr), TLV_ERR_PARAM);
    FreeList(l);
}

// Each allocation of a build-and-parse sequence fails in turn: the call
// that meets it reports it and nothing leaks (LeakSanitizer).
TEST(Tlv, AllocationFailures)
{
    for (uint32_t nth = 1; nth <= 8; ++nth) {
        SCOPED_TRACE(nth);
        NortamSimFailAllocation(nth);
        bool failed = false;
        TlvList *l = InitTlvBaseList();
        const uint8_t k[] = {1, 2, 3};
        uint8_t *out = nullptr;
        uint32_t n = 0;
        TlvList *back = nullptr;
        uint8_t *d = nullptr;
        if (l == nullptr || SetInt2Tlv(5, "i", l) != TLV_OK || SetData2Tlv(k, 3, "k", l) != TLV_OK ||
            TlvSerialization(&out, 3, &n, l) != TLV_OK || TlvDeserialization(out, n, &back) != TLV_OK ||
            GetDataAndLenFromTlv(&d, &n, "k", back) != TLV_OK) {
            failed = true;
        }
        EXPECT_TRUE(failed);
        free(d);
        free(out);
        FreeList(back);
        FreeList(l);
        NortamSimFailAllocation(0);
    }
}

} // namespace
