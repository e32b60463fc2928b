// Error table of the bounds-checked memory, string and format functions.
#include "helvast.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks result codes together with what the calls leave in the destination. Table rows each get a
// fresh Buf filled with 'x', so copied, cleared and untouched bytes can be told apart and a write
// past the capacity shows up. The capacity of 8 is the boundary under test: 8 raw bytes fit, but a
// string may have only 7 characters before its terminator.
constexpr size_t kCap = 8;

// Holds 12 bytes, of which the tests declare kCap as the capacity; the rest is a guard area.
struct Buf {
    char b[kCap + 4];
    Buf() { std::memset(b, 'x', sizeof(b)); }
    // Bytes past the declared capacity must never change.
    bool GuardIntact() const { return b[kCap] == 'x' && b[kCap + 1] == 'x'; }
    // Fits the memory functions, which clear the full capacity. The string functions reset only
    // the first character, so their tests compare with "" instead.
    bool Zeroed() const
    {
        for (size_t i = 0; i < kCap; ++i) {
            if (b[i] != 0) {
                return false;
            }
        }
        return true;
    }
};

TEST(HelvastMemory, MemcpyTable)
{
    const char src[] = "0123456789";
    struct Case {
        const char *name;
        bool nullDest;
        size_t destMax;
        bool nullSrc;
        size_t count;
        errno_t want;
        bool wantCleared;
    } cases[] = {
        {"fits", false, kCap, false, 4, EOK, false},
        {"exact", false, kCap, false, kCap, EOK, false},
        {"zero count", false, kCap, false, 0, EOK, false},
        {"count over dest", false, kCap, false, kCap + 1, ERANGE_AND_RESET, true},
        {"null src", false, kCap, true, 4, EINVAL_AND_RESET, true},
        {"null dest", true, kCap, false, 4, EINVAL, false},
        {"zero destMax", false, 0, false, 4, ERANGE, false},
        {"huge destMax", false, HELVAST_MEM_MAX_LEN + 1, false, 4, ERANGE, false},
    };
    for (const auto &c : cases) {
        Buf d;
        // The rows with destMax 0 or above the limit do not describe the real buffer, so they rely
        // on memcpy_s refusing them before it touches any byte.
        errno_t r = memcpy_s(c.nullDest ? nullptr : d.b, c.destMax, c.nullSrc ? nullptr : src, c.count);
        EXPECT_EQ(r, c.want) << c.name;
        EXPECT_TRUE(d.GuardIntact()) << c.name;
        // For failures that do not clear, only the code and the guard are checked, not the
        // content.
        if (c.wantCleared) {
            EXPECT_TRUE(d.Zeroed()) << c.name;
        } else if (c.want == EOK) {
            EXPECT_EQ(std::memcmp(d.b, src, c.count), 0) << c.name;
        }
    }
}

TEST(HelvastMemory, OverlapIsRefusedByMemcpyButNotMemmove)
{
    char b[16] = "abcdefghijklmno";
    // The source covers indexes 0 to 7 and the target 2 to 9, so they share 2 to 7.
    EXPECT_EQ(memcpy_s(b + 2, 10, b, 8), EOVERLAP_AND_RESET);
    EXPECT_EQ(b[2], 0);
    char m[16] = "abcdefghijklmno";
    EXPECT_EQ(memmove_s(m + 2, 10, m, 8), EOK);
    // The first two characters stay "ab" and the original "abcdefgh" follows, which shows that the
    // source was not overwritten before it was read.
    EXPECT_EQ(std::string(m, 10), "ababcdefgh");
}

TEST(HelvastMemory, MemsetTable)
{
    Buf d;
    EXPECT_EQ(memset_s(d.b, kCap, 0, kCap), EOK);
    EXPECT_TRUE(d.Zeroed());
    Buf e;
    // The short fill uses the requested value; as that is 0 here, Zeroed can check it.
    EXPECT_EQ(memset_s(e.b, kCap, 0, kCap + 1), ERANGE_AND_RESET);
    EXPECT_TRUE(e.Zeroed());
    EXPECT_TRUE(e.GuardIntact());
    EXPECT_EQ(memset_s(nullptr, kCap, 0, 1), EINVAL);
    EXPECT_EQ(memset_s(e.b, 0, 0, 0), ERANGE);
}

TEST(HelvastString, CopyAndConcatTable)
{
    struct Case {
        const char *name;
        const char *initial;  // destination content before the call, or null for a copy
        const char *src;
        size_t count;         // SIZE_MAX: the unbounded function
        errno_t want;
        const char *result;   // expected content when want == EOK, or "" when cleared
    } cases[] = {
        {"strcpy fits", nullptr, "abc", SIZE_MAX, EOK, "abc"},
        {"strcpy exact", nullptr, "abcdefg", SIZE_MAX, EOK, "abcdefg"},
        {"strcpy too long", nullptr, "abcdefgh", SIZE_MAX, ERANGE_AND_RESET, ""},
        {"strcpy null src", nullptr, nullptr, SIZE_MAX, EINVAL_AND_RESET, ""},
        {"strncpy cut by count", nullptr, "abcdefghij", 3, EOK, "abc"},
        {"strncpy count fits source", nullptr, "ab", 6, EOK, "ab"},
        {"strncpy count at cap", nullptr, "abcdefghij", kCap, ERANGE_AND_RESET, ""},
        {"strcat fits", "ab", "cde", SIZE_MAX, EOK, "abcde"},
        {"strcat exact", "abc", "defg", SIZE_MAX, EOK, "abcdefg"},
        {"strcat too long", "abcd", "efgh", SIZE_MAX, ERANGE_AND_RESET, ""},
        {"strncat cut", "ab", "cdefghij", 2, EOK, "abcd"},
        {"strncat too long", "abcde", "fghij", 4, ERANGE_AND_RESET, ""},
    };
    for (const auto &c : cases) {
        Buf d;
        errno_t r;
        if (c.initial == nullptr) {
            // SIZE_MAX only selects the unbounded function and is never passed on; as a real count
            // it would exceed the string limit and be refused.
            r = c.count == SIZE_MAX ? strcpy_s(d.b, kCap, c.src) : strncpy_s(d.b, kCap, c.src, c.count);
        } else {
            // The 'x' fill has no terminator, so a concatenation row needs a proper string in
            // place first.
            std::strcpy(d.b, c.initial);
            r = c.count == SIZE_MAX ? strcat_s(d.b, kCap, c.src) : strncat_s(d.b, kCap, c.src, c.count);
        }
        EXPECT_EQ(r, c.want) << c.name;
        EXPECT_STREQ(d.b, c.result) << c.name;
        EXPECT_TRUE(d.GuardIntact()) << c.name;
    }
    EXPECT_EQ(strcpy_s(nullptr, kCap, "a"), EINVAL);
    // Can stay uninitialised, since a capacity of 0 is refused before the array is read or
    // written.
    char one[1];
    EXPECT_EQ(strcpy_s(one, 0, "a"), ERANGE);
}

TEST(HelvastString, UnterminatedDestinationIsRefusedByConcat)
{
    // All four bytes are text, so the length search reaches the capacity without finding a
    // terminator.
    char d[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(strcat_s(d, sizeof(d), "x"), EINVAL_AND_RESET);
    EXPECT_EQ(d[0], '\0');
}

TEST(HelvastFormat, Table)
{
    Buf d;
    EXPECT_EQ(sprintf_s(d.b, kCap, "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(d.b, "12-ab");
    // Eight characters need nine bytes. The buffer still held "12-ab", so the empty result proves
    // that it was reset.
    EXPECT_EQ(sprintf_s(d.b, kCap, "%s", "abcdefgh"), -1);
    EXPECT_STREQ(d.b, "");
    EXPECT_TRUE(d.GuardIntact());
    // Truncation asked for by count keeps the cut text.
    EXPECT_EQ(snprintf_s(d.b, kCap, 3, "%s", "abcdef"), -1);
    EXPECT_STREQ(d.b, "abc");
    EXPECT_EQ(snprintf_s(d.b, kCap, 3, "%s", "ab"), 2);
    EXPECT_STREQ(d.b, "ab");
    // A count at or above the capacity behaves like sprintf_s.
    EXPECT_EQ(snprintf_s(d.b, kCap, kCap, "%s", "abcdefgh"), -1);
    EXPECT_STREQ(d.b, "");
    // Seven characters and the terminator fill the capacity exactly.
    EXPECT_EQ(snprintf_s(d.b, kCap, kCap, "%s", "abcdefg"), 7);
    EXPECT_EQ(sprintf_s(nullptr, kCap, "x"), -1);
    EXPECT_TRUE(d.GuardIntact());
}

} // namespace
