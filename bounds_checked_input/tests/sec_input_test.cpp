// Tests of the scanf_s family: a differential table against glibc's scanf
// family, the cases where the family deliberately differs, and the engine's
// edge cases (overflow, float text, sets, streams, end of input, clearing).
#include "helvast.h"
#include "sec_input.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The runners hand glibc the slots ref.b[0] to ref.b[5] by name, so a change to this count also
// needs a change to those calls. A row in the tables can have at most this many destinations.
constexpr int kSlots = 6;
// The capacity handed to the family for a text slot is derived from this size. Table inputs must
// stay shorter than it, because a destination that is too small is one of the points where the
// family and glibc differ.
constexpr size_t kSlotBytes = 128;

// Destinations of one call, pre-filled with a pattern so that untouched bytes
// are compared too.
struct Slots {
    // The row size of 128 is a multiple of 16, so each slot starts on a 16-byte boundary and can
    // take any scalar the formats store, long double included.
    alignas(16) unsigned char b[kSlots][kSlotBytes];
    Slots() { std::memset(b, 0xA5, sizeof(b)); }
};

// kinds: one letter per destination: v value (pointer only), L long double,
// s char string (pointer and capacity), w wide string (pointer and capacity).
template <int I = 0, typename Fn, typename... A>
int CallOurs(Fn &&call, const char *kinds, Slots &s, A... a)
{
    // This ends the template recursion. Without it the compiler would go on instantiating deeper
    // levels, since the end of kinds is known only at run time.
    if constexpr (I >= kSlots) {
        return call(a...);
    } else {
        // The number and types of variadic arguments are fixed at compile time, while kinds is a
        // run-time string. Each level therefore adds the arguments for one letter and the call is
        // made at the level where the letters run out. For "sv" the call gets b[0], its capacity,
        // then b[1].
        if (kinds[I] == '\0') {
            return call(a...);
        }
        // The pointer goes through the ellipsis untyped, so only the format decides what is
        // written there. The letters must follow the order of the storing conversions; a
        // suppressed one such as %*d has no letter.
        void *p = s.b[I];
        if (kinds[I] == 's') {
            return CallOurs<I + 1>(call, kinds, s, a..., p, HELVAST_SCANF_CAP(kSlotBytes));
        }
        if (kinds[I] == 'w') {
            // The capacity of a wide slot counts wide characters, not bytes: with a 4-byte wchar_t
            // it is 128 / 4 = 32.
            return CallOurs<I + 1>(call, kinds, s, a..., p, HELVAST_SCANF_CAP(kSlotBytes / sizeof(wchar_t)));
        }
        return CallOurs<I + 1>(call, kinds, s, a..., p);
    }
}

// Compares the destinations; a long double has 6 padding bytes that a store
// may or may not write. With textOnly, char strings are compared up to their
// terminator: glibc's wide functions write a second zero byte after it.
void ExpectSameSlots(const Slots &ours, const Slots &ref, const char *kinds, const std::string &what,
                     bool textOnly = false)
{
    for (int i = 0; i < kSlots && kinds[i] != '\0'; ++i) {
        // An untouched slot holds only 0xA5 bytes, so no zero is found and the whole slot is
        // compared. The same happens after a %c field, which stores no terminator.
        const void *nul = std::memchr(ref.b[i], 0, kSlotBytes);
        if (textOnly && kinds[i] == 's' && nul != nullptr) {
            // The added 1 brings the terminator into the comparison: for "abc" four bytes must
            // match, so a missing or misplaced terminator still fails.
            size_t len = static_cast<size_t>(static_cast<const unsigned char *>(nul) - ref.b[i]) + 1;
            EXPECT_EQ(0, std::memcmp(ours.b[i], ref.b[i], len)) << what << " slot " << i;
        } else if (kinds[i] == 'L') {
            EXPECT_EQ(0, std::memcmp(ours.b[i], ref.b[i], 10)) << what << " slot " << i;
            // Bytes 10 to 15 are left out as padding, but from byte 16 on both sides must still
            // hold the fill pattern.
            EXPECT_EQ(0, std::memcmp(ours.b[i] + 16, ref.b[i] + 16, kSlotBytes - 16)) << what << " slot " << i;
        } else {
            // Comparing the whole slot also catches stores of the wrong size: after %hhd one byte
            // may differ from the pattern and the other 127 must still be 0xA5.
            EXPECT_EQ(0, std::memcmp(ours.b[i], ref.b[i], kSlotBytes)) << what << " slot " << i;
        }
    }
}

// Makes one wide character from each byte without decoding, so it suits ASCII formats and inputs
// only. Going through unsigned char keeps bytes from 0x80 up from being sign-extended into huge or
// negative wide values.
std::wstring Widen(const std::string &s)
{
    std::wstring w;
    for (unsigned char c : s) {
        w.push_back(static_cast<wchar_t>(c));
    }
    return w;
}

// The members are borrowed pointers, so the text behind them must outlive the case. kinds needs
// one letter for each destination the format can store to, in order, as described at CallOurs.
struct DiffCase {
    const char *format;
    const char *input;
    const char *kinds;
};

// Inputs and formats on which the family and glibc agree on the result, the
// stored values and (for streams) what is left unread.
const DiffCase kAgree[] = {
    // integers
    {"%d", "42", "v"},
    {"%d", "  -17", "v"},
    {"%d", "+5x", "v"},
    {"%d", "abc", "v"},
    {"%d", "", "v"},
    {"%d", "   ", "v"},
    {"%i", "0x1f", "v"},
    {"%i", "-0X1F", "v"},
    {"%i", "017", "v"},
    {"%i", "09", "v"},
    {"%i", "0", "v"},
    {"%o", "777", "v"},
    {"%o", "-10", "v"},
    {"%o", "78", "v"},
    {"%u", "4294967295", "v"},
    {"%u", "-1", "v"},
    {"%x", "ff", "v"},
    {"%x", "0XABc", "v"},
    {"%X", "-a", "v"},
    {"%x", "0g", "v"},
    {"%hd", "-1", "v"},
    {"%hhd", "300", "v"},
    {"%hhu", "255", "v"},
    {"%hu", "65536", "v"},
    {"%ld", "-9223372036854775808", "v"},
    {"%lld", "9223372036854775807", "v"},
    {"%llu", "18446744073709551615", "v"},
    {"%lx", "ffffffffffffffff", "v"},
    {"%jd", "-5", "v"},
    {"%zu", "7", "v"},
    {"%td", "-3", "v"},
    {"%3d%d", "12345", "vv"},
    {"%2x%x", "fff", "vv"},
    {"%1i%d", "012", "vv"},
    {"%d", "4294967297", "v"},
    {"%d", "-4294967297", "v"},
    {"%d", "2147483648", "v"},
    {"%d", "99999999999999999999", "v"},
    {"%d", "-99999999999999999999", "v"},
    {"%d,%d", "1,2", "vv"},
    {"%d , %d", "1 ,   2", "vv"},
    {"%d-%d", "1+2", "vv"},
    {"x%d", "y5", "v"},
    {"x%d", "", "v"},
    {"%d%%", "5%", "v"},
    {"%d %% %d", "5 % 6", "vv"},
    {"%d%d", "12", "vv"},
    {"%p", "1f", "v"},
    // floats
    {"%f", "3.25", "v"},
    {"%f", "-.5", "v"},
    {"%f", "0.1", "v"},
    {"%f", "16777217", "v"},
    {"%f", "1.0000000596046447755", "v"},  // rounds up only when rounded once
    {"%lf", "1e10", "v"},
    {"%lf", "1.5E-3", "v"},
    {"%le", "-0.0", "v"},
    {"%lg", "0.1", "v"},
    {"%g", "7", "v"},
    {"%Lf", "2.5", "L"},
    {"%Lf", "0.1", "L"},
    {"%4f", "12345", "v"},
    {"%f%f", "1.5.5", "vv"},
    {"%lf", "123456789012345678901234567890", "v"},
    {"%lf", "1e400", "v"},
    {"%lf", "1e-400", "v"},
    {"%f %f", "1 2", "vv"},
    {"%f", "x", "v"},
    {"%*f %f", "1.5 2.5", "v"},
    // strings and characters
    {"%s", "hello world", "s"},
    {"%s%s", "ab cd", "ss"},
    {"%3s%s", "abcdef", "ss"},
    {"%c", " x", "s"},
    {"%3c", "abcdef", "s"},
    {"%c%c", "ab", "ss"},
    {"%5c", "abc", "s"},
    {"%[a-z]", "abc123", "s"},
    {"%[^,],%s", "ab cd,ef", "ss"},
    {"%[]a]", "]a]b", "s"},
    {"%[^]x]", "abc]", "s"},
    {"%[a-]", "a-b", "s"},
    {"%[-a]", "-a-b", "s"},
    {"%2[0-9]%s", "12345", "ss"},
    {"%[a-cx-z]", "abxyzd", "s"},
    {"%ls", "abc", "w"},
    {"%lc", "a", "w"},
    {"%3lc", "abcd", "w"},
    {"%l[a-c]", "abcd", "w"},
    {"%*s %s", "a b", "s"},
    {"%*d %d", "1 2", "v"},
    {"%*[a-z]%d", "abc5", "v"},
    {"%*c%c", "ab", "s"},
    {"%[a]", "b", "s"},
    {"%s", "tab\there", "s"},
    // white space, literals and %n
    {" %d", "\n\t 5", "v"},
    {"%d\n", "5   ", "v"},
    {"a%db", "a5b", "v"},
    {"", "abc", ""},
    {"abc", "abd", ""},
    {"%d%n%d", "12 34", "vvv"},
    {"%s%n", "abc", "sv"},
    {"%d %n", "7   x", "vv"},
    {"%hhn%d", "5", "vv"},
    {"%d %s %c %f", "1 two 3 4.5", "vssv"},
};

// Runs one row through both implementations on separate, identically filled slots, then compares
// the result and the stored bytes. The checks do not abort, so one bad row does not hide the rows
// after it.
void RunNarrowString(const DiffCase &c)
{
    std::string what = std::string("sscanf \"") + c.format + "\" on \"" + c.input + "\"";
    Slots ours;
    Slots ref;
    int ro = CallOurs([&](auto... a) { return sscanf_s(c.input, c.format, a...); }, c.kinds, ours);
    // glibc gets plain pointers without capacities. Passing all six is harmless for shorter
    // formats, because scanf functions ignore arguments left over after the format ends.
    int rr = std::sscanf(c.input, c.format, ref.b[0], ref.b[1], ref.b[2], ref.b[3], ref.b[4], ref.b[5]);
    EXPECT_EQ(rr, ro) << what;
    ExpectSameSlots(ours, ref, c.kinds, what);
}

// The kinds letters carry over unchanged from the narrow run: in both builds %ls stores wide
// characters and %s stores char text, whatever the width of the input.
void RunWideString(const DiffCase &c)
{
    std::string what = std::string("swscanf \"") + c.format + "\" on \"" + c.input + "\"";
    std::wstring fmt = Widen(c.format);
    std::wstring in = Widen(c.input);
    Slots ours;
    Slots ref;
    int ro = CallOurs([&](auto... a) { return swscanf_s(in.c_str(), fmt.c_str(), a...); }, c.kinds, ours);
    int rr = std::swscanf(in.c_str(), fmt.c_str(), ref.b[0], ref.b[1], ref.b[2], ref.b[3], ref.b[4], ref.b[5]);
    EXPECT_EQ(rr, ro) << what;
    // The last argument limits char strings to their text and terminator, because of the extra
    // zero byte glibc's wide functions write.
    ExpectSameSlots(ours, ref, c.kinds, what, true);
}

// Returns a stream placed at its first byte, or null if no temporary file could be made. The
// caller owns it and must close it, which also removes the file.
FILE *FileWith(const std::string &bytes)
{
    FILE *f = std::tmpfile();
    if (f != nullptr) {
        // The length is passed explicitly so that zero bytes inside the data, as in the wide
        // streams below, are written too.
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        // A stream open for update needs a flush or a repositioning between writing and reading;
        // the rewind does this as well as going back to the start.
        std::rewind(f);
    }
    return f;
}

void RunNarrowStream(const DiffCase &c)
{
    std::string what = std::string("fscanf \"") + c.format + "\" on \"" + c.input + "\"";
    // Each implementation gets its own file with the same bytes, since a scan moves the position
    // of its stream.
    FILE *fo = FileWith(c.input);
    FILE *fr = FileWith(c.input);
    ASSERT_NE(fo, nullptr);
    ASSERT_NE(fr, nullptr);
    Slots ours;
    Slots ref;
    int ro = CallOurs([&](auto... a) { return fscanf_s(fo, c.format, a...); }, c.kinds, ours);
    int rr = std::fscanf(fr, c.format, ref.b[0], ref.b[1], ref.b[2], ref.b[3], ref.b[4], ref.b[5]);
    EXPECT_EQ(rr, ro) << what;
    ExpectSameSlots(ours, ref, c.kinds, what);
    // What the scan left behind is the same.
    EXPECT_EQ(std::ftell(fr), std::ftell(fo)) << what;
    // The position is asked for before a character is taken. For "%d" on "+5x" both streams must
    // stand at 2 and both must then deliver 'x'; a drained stream must give EOF on both sides.
    EXPECT_EQ(std::fgetc(fr), std::fgetc(fo)) << what;
    std::fclose(fo);
    std::fclose(fr);
}

TEST(Differential, NarrowStringsAgreeWithGlibc)
{
    for (const auto &c : kAgree) {
        RunNarrowString(c);
    }
}

TEST(Differential, WideStringsAgreeWithGlibc)
{
    for (const auto &c : kAgree) {
        RunWideString(c);
    }
}

TEST(Differential, StreamsAgreeWithGlibc)
{
    for (const auto &c : kAgree) {
        RunNarrowStream(c);
    }
}

// End of input at every position of a multi-field line.
TEST(Differential, EndOfInputAtEveryPosition)
{
    // These lines are cut at each length, so input can end inside a sign, prefix, exponent, set or
    // fixed-width field as well as between fields.
    const DiffCase lines[] = {
        {"%d %s %c %lf %x", "12 ab z 3.5e2 ff", "vssvv"},
        {"%i,%[^,],%u%n", "017,a b,77", "vsvv"},
        {"%hd%3c%ld", "5abc -9", "vsv"},
    };
    for (const auto &line : lines) {
        std::string full = line.input;
        // The bounds are inclusive: n = 0 gives empty input and n = full.size() the complete line.
        // The first line has 16 characters and so gives 17 prefixes, each run through the three
        // runners.
        for (size_t n = 0; n <= full.size(); ++n) {
            std::string prefix = full.substr(0, n);
            // The case keeps only the pointer from prefix.c_str(), so prefix has to stay alive and
            // unchanged until the three runs are done.
            DiffCase c{line.format, prefix.c_str(), line.kinds};
            RunNarrowString(c);
            RunWideString(c);
            RunNarrowStream(c);
        }
    }
}

// ---------------------------------------------------------------------------
// Deliberate differences from glibc.

struct StringCapCase {
    const char *format;
    const char *input;
    unsigned cap;
    int ret;
    const char *stored;  // expected text at the destination
};

// The capacity includes the terminator: "abcd" needs 5, so with 4 the field fails, is not counted
// and leaves an empty string, while "abc" fits exactly. In the last row the width stops the field
// at 3 characters, so capacity 4 is enough although the input is longer.
TEST(Differences, TooSmallDestinationIsClearedAndEndsTheScan)
{
    const StringCapCase cases[] = {
        {"%s", "abcd", 4, 0, ""},
        {"%s", "abc", 4, 1, "abc"},
        {"%s", "ab cd", 1, 0, ""},
        {"%[a-z]", "abcdef", 3, 0, ""},
        {"%[a-z]", "ab1", 3, 1, "ab"},
        {"%s", "a", 0, 0, "#"},           // capacity 0: destination untouched
        {"%s", "a", 0x80000000u, 0, "#"},  // above the limit
        {"%3s", "abcdef", 4, 1, "abc"},
    };
    for (const auto &c : cases) {
        char dest[16];
        std::memset(dest, '#', sizeof(dest));
        dest[15] = '\0';
        // With the terminator at index 1 an unwritten buffer reads as "#". The expected text "#"
        // therefore means that nothing was stored, and "" means that the first character was
        // cleared.
        dest[1] = '\0';
        EXPECT_EQ(c.ret, sscanf_s(c.input, c.format, dest, c.cap)) << c.format << " " << c.input << " " << c.cap;
        EXPECT_STREQ(c.stored, dest) << c.format << " " << c.input << " " << c.cap;
    }
}

// Unlike %s, a %c field needs no room for a terminator, so width 3 is satisfied by capacity 3.
TEST(Differences, CharacterFieldNeedsItsWidthInCapacity)
{
    char dest[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(1, sscanf_s("abcdef", "%3c", dest, 3u));
    EXPECT_EQ(0, std::memcmp(dest, "abc#", 4));  // no terminator
    std::memset(dest, '#', sizeof(dest));
    EXPECT_EQ(0, sscanf_s("abcdef", "%3c", dest, 2u));
    EXPECT_EQ('\0', dest[0]);
    // This element lies beyond the stated capacity of 2, so even the failing call must leave it
    // alone.
    EXPECT_EQ('#', dest[2]);
}

// "abcdef" needs 7 characters and has 4, which ends the scan. The earlier 7 is still counted and
// stored, and b keeps its starting value because the third conversion is never reached.
TEST(Differences, FieldsBeforeAnOverflowStayStored)
{
    int a = 0;
    char s[4];
    int b = -1;
    EXPECT_EQ(1, sscanf_s("7 abcdef 9", "%d %s %d", &a, s, 4u, &b));
    EXPECT_EQ(7, a);
    EXPECT_STREQ("", s);
    EXPECT_EQ(-1, b);
}

struct ValueCase {
    const char *format;
    const char *input;
    int ret;
    uint64_t value;  // first destination, compared as unsigned of the stored size
    const char *rest;  // what a following %s reads, or "" for nothing
};

TEST(Differences, ConversionsThatGlibcReadsOtherwise)
{
    const ValueCase cases[] = {
        // %p skips no prefix
        {"%p%s", "0x1F", 2, 0, "x1F"},
        // no infinity, not-a-number or hexadecimal floats
        {"%lf%s", "0x1p3", 2, 0, "x1p3"},
        // a width of 0 ends the scan
        {"%0d%s", "12", 0, 0xA5A5A5A5A5A5A5A5ull, ""},
        // widths up to the limit are accepted
        {"%214748369d%s", "5 x", 2, 5, "x"},
    };
    for (const auto &c : cases) {
        // The fill pattern shows how many bytes a conversion stored and whether it stored at all,
        // which a zero start would hide for the rows whose result is 0.
        uint64_t v = 0xA5A5A5A5A5A5A5A5ull;
        char rest[16] = "";
        int r = sscanf_s(c.input, c.format, &v, rest, 16u);
        EXPECT_EQ(c.ret, r) << c.format << " on " << c.input;
        // The stored bytes are read back according to the conversion, picked by searching the
        // format text. A new row with another conversion falls into the last branch, which expects
        // a 4-byte store.
        if (std::strstr(c.format, "lf") != nullptr) {
            double d;
            std::memcpy(&d, &v, sizeof(d));
            EXPECT_EQ(static_cast<double>(c.value), d) << c.format;
        } else if (std::strstr(c.format, "%p") != nullptr) {
            EXPECT_EQ(c.value, v) << c.format;
        } else {
            // After a successful %d only the low four bytes are new and the upper four still hold
            // the pattern, so the value is cut to 32 bits. If nothing was converted, all eight
            // bytes must still be the pattern.
            EXPECT_EQ(c.value, c.ret > 0 ? static_cast<uint32_t>(v) : v) << c.format;
        }
        EXPECT_STREQ(c.rest, rest) << c.format;
    }
}

TEST(Differences, InputThatEndsInsideAFieldIsEndOfInput)
{
    // glibc reports a matching failure (0) or takes the bare zero; the family
    // reports end of input when the field ran into it before any conversion.
    struct Case {
        const char *format;
        const char *input;
        int ret;
    } cases[] = {
        {"%d", "-", -1}, {"%hd", "+", -1}, {"%i", "0x", -1}, {"%x", "0X", -1}, {"%lf", "-", -1},
        {"%d %x", "5 0x", 1},
    };
    for (const auto &c : cases) {
        uint64_t v[2] = {7, 7};
        EXPECT_EQ(c.ret, sscanf_s(c.input, c.format, &v[0], &v[1])) << c.format << " on " << c.input;
        // The second destination must keep its 7 in each row. In the last one, 5 goes to the first
        // destination and "0x" then runs into the end, so the count stays 1 and nothing more is
        // stored.
        EXPECT_EQ(7u, v[1]) << c.format;
    }
}

TEST(Differences, FloatWordsAreMatchingFailures)
{
    // The words fail on their first letter with input still unread, which gives 0. A lone sign or
    // point is consumed before the end is met, which gives -1. In both cases f must keep its 9.
    for (const char *in : {"inf", "nan", "INFINITY", "+", ".", "-", "e5"}) {
        float f = 9.0f;
        char rest[8] = "";
        int r = sscanf_s(in, "%f", &f, rest, 8u);
        // "+", "." and "-" are consumed and the input ends: -1.
        bool consumedAll = std::strlen(in) == 1 && std::strchr("+.-", in[0]) != nullptr;
        EXPECT_EQ(consumedAll ? -1 : 0, r) << in;
        EXPECT_EQ(9.0f, f) << in;
    }
}

// A result of -2 stands for a format error or a null destination, apart from -1 for end of input.
// It replaces the count, so a caller that gets -2 cannot tell from the result that earlier fields
// were stored.
TEST(Differences, FormatErrorsAndNullDestinations)
{
    struct Case {
        const char *format;
        const char *input;
        int ret;
        int first;
    } cases[] = {
        {"%d%y%d", "1y2", 2, 1},       // an unknown conversion matches its letter
        {"%d%y", "1z", -2, 1},          // ...and a mismatch is a format error
        {"%d%2147483690d", "1 2", -2, 1},  // width above the limit
        {"%d%{", "1{", 1, 1},           // a literal { conversion ends the scan
        {"%d%", "1%", -2, 1},           // a format that ends inside a directive
        {"%d%5", "1 5", -2, 1},
        {"%d%2147483690d", "1", 1, 1},  // ...unless the input had ended
    };
    for (const auto &c : cases) {
        int a = -1;
        int b = -1;
        EXPECT_EQ(c.ret, sscanf_s(c.input, c.format, &a, &b)) << c.format << " on " << c.input;
        // The first field is stored even when the call returns -2: values written before the error
        // are not rolled back.
        EXPECT_EQ(c.first, a) << c.format;
    }
    int a = 0;
    // The null destination is noticed at the second field, after the first was stored, and text is
    // still left in the input. The last call of this test shows the other order: the input runs
    // out before the null pointer matters, and the count 1 is returned.
    EXPECT_EQ(-2, sscanf_s("1 2 x", "%d %d", &a, static_cast<int *>(nullptr)));
    EXPECT_EQ(1, a);
    EXPECT_EQ(-2, sscanf_s("1 ab x", "%d %s", &a, static_cast<char *>(nullptr), 4u));
    EXPECT_EQ(-2, sscanf_s("1 2.5 x", "%d %lf", &a, static_cast<double *>(nullptr)));
    EXPECT_EQ(1, sscanf_s("1", "%d %d", &a, static_cast<int *>(nullptr)));  // input ended first
}

// A null input or format gives -1, the same value as end of input, while a null destination gives
// -2.
TEST(Differences, NullBufferOrFormat)
{
    int a = 0;
    EXPECT_EQ(-1, sscanf_s(nullptr, "%d", &a));
    EXPECT_EQ(-1, sscanf_s("1", nullptr, &a));
    EXPECT_EQ(-1, swscanf_s(nullptr, L"%d", &a));
    EXPECT_EQ(-1, fscanf_s(nullptr, "%d", &a));
    EXPECT_EQ(-1, fwscanf_s(nullptr, L"%d", &a));
}

// ---------------------------------------------------------------------------
// The capacity argument is an unsigned int on both sides of the call.

TEST(Capacity, IsOneDocumentedType)
{
    // An argument passed through an ellipsis is not converted to the type the callee reads, so
    // both sides must agree on it exactly. A bare sizeof would pass a size_t; the second assertion
    // pins the macro's result to unsigned int.
    static_assert(std::is_same_v<helvast_scanf_cap_t, unsigned int>);
    static_assert(std::is_same_v<decltype(HELVAST_SCANF_CAP(sizeof(int))), unsigned int>);
    struct Case {
        bool wide;
        unsigned cap;
        int ret;
    } cases[] = {
        {false, 0x7FFFFFFFu, 1}, {false, 0x80000000u, 0}, {false, 0xFFFFFFFFu, 0}, {false, 0u, 0},
        {true, 0x1FFFFFFFu, 1},  {true, 0x20000000u, 0},  {true, 0u, 0},
    };
    // The limits in the rows match in bytes when wchar_t has 4 of them: 0x1FFFFFFF wide characters
    // are 0x7FFFFFFC bytes, just under the narrow limit, and 0x20000000 are 0x80000000, just over
    // it.
    for (const auto &c : cases) {
        // The arrays are much smaller than the capacities claimed for them. This works because
        // "ab" and its terminator take only three elements.
        char n[8] = "#";
        wchar_t w[8] = L"#";
        int r = c.wide ? sscanf_s("ab", "%ls", w, c.cap) : sscanf_s("ab", "%s", n, c.cap);
        EXPECT_EQ(c.ret, r) << c.wide << " " << c.cap;
        if (c.ret == 1) {
            if (c.wide) {
                EXPECT_STREQ(L"ab", w);
            } else {
                EXPECT_STREQ("ab", n);
            }
        }
    }
    // Capacities after other arguments are still read in their place.
    char a[4];
    char b[4];
    int x = 0;
    // Each %s takes two arguments and %d takes one, so the list is pointer, capacity, pointer,
    // pointer, capacity. If a capacity were skipped or read in the wrong size, the arguments after
    // it would be misread.
    EXPECT_EQ(3, sscanf_s("ab 5 cd", "%s %d %s", a, HELVAST_SCANF_CAP(sizeof a), &x, b, HELVAST_SCANF_CAP(sizeof b)));
    EXPECT_STREQ("ab", a);
    EXPECT_EQ(5, x);
    EXPECT_STREQ("cd", b);
}

// ---------------------------------------------------------------------------
// Integer limits by size class.

TEST(Numbers, OverflowAndTruncationBySizeClass)
{
    // The rows expect a value to be limited to 64 bits first and then cut to the stored size. For
    // %d, 99999999999999999999 becomes 0x7FFFFFFFFFFFFFFF and stores 0xFFFFFFFF, while the
    // negative one becomes 0x8000000000000000 and stores 0. Without overflow only the cut applies:
    // 300 is 0x12C, so %hhd stores 0x2C = 44.
    struct Case {
        const char *format;
        const char *input;
        // The expected bytes read as an unsigned number, so -2 in four bytes is 0xFFFFFFFE. For
        // %llu, 18446744073709551619 must give all ones and not wrap round to 3.
        uint64_t stored;
        size_t bytes;
    } cases[] = {
        {"%hhd", "300", 44, 1},
        {"%hhd", "-129", 0x7F, 1},
        {"%hd", "-1", 0xFFFF, 2},
        {"%hd", "99999999999999999999", 0xFFFF, 2},
        {"%hd", "-99999999999999999999", 0, 2},
        {"%hu", "-99999999999999999999", 0xFFFF, 2},
        {"%d", "99999999999999999999", 0xFFFFFFFF, 4},
        {"%d", "-99999999999999999999", 0, 4},
        {"%d", "9223372036854775808", 0xFFFFFFFF, 4},
        {"%d", "-9223372036854775808", 0, 4},
        {"%d", "-9223372036854775809", 0, 4},
        {"%d", "4294967297", 1, 4},
        {"%u", "-1", 0xFFFFFFFF, 4},
        {"%u", "-4294967296", 0, 4},
        {"%u", "-4294967297", 0xFFFFFFFF, 4},
        {"%u", "18446744073709551616", 0xFFFFFFFF, 4},
        {"%x", "1ffffffff", 0xFFFFFFFF, 4},
        {"%x", "10000000000000000", 0xFFFFFFFF, 4},
        {"%o", "2000000000000000000000", 0xFFFFFFFF, 4},
        {"%lld", "9223372036854775807", 0x7FFFFFFFFFFFFFFF, 8},
        {"%lld", "9223372036854775808", 0x7FFFFFFFFFFFFFFF, 8},
        {"%lld", "-9223372036854775808", 0x8000000000000000, 8},
        {"%lld", "-9223372036854775809", 0x8000000000000000, 8},
        {"%llu", "18446744073709551615", 0xFFFFFFFFFFFFFFFF, 8},
        {"%llu", "18446744073709551616", 0xFFFFFFFFFFFFFFFF, 8},
        {"%llu", "18446744073709551619", 0xFFFFFFFFFFFFFFFF, 8},
        {"%llu", "-1", 0xFFFFFFFFFFFFFFFF, 8},
        {"%llx", "ffffffffffffffff", 0xFFFFFFFFFFFFFFFF, 8},
        {"%llx", "1ffffffffffffffff", 0xFFFFFFFFFFFFFFFF, 8},
        {"%llo", "1777777777777777777777", 0xFFFFFFFFFFFFFFFF, 8},
        {"%llo", "3777777777777777777777", 0xFFFFFFFFFFFFFFFF, 8},
        {"%I64d", "-2", 0xFFFFFFFFFFFFFFFE, 8},
        {"%I32d", "-2", 0xFFFFFFFE, 4},
        {"%Id", "-2", 0xFFFFFFFFFFFFFFFE, 8},
        {"%I", "-2", 0xFFFFFFFFFFFFFFFE, 8},
        {"%lhd", "-2", 0xFFFFFFFFFFFFFFFE, 8},  // the 64-bit flag stays
        {"%p", "ffffffffffffffff", 0xFFFFFFFFFFFFFFFF, 8},
    };
    for (const auto &c : cases) {
        unsigned char dest[16];
        std::memset(dest, 0xA5, sizeof(dest));
        EXPECT_EQ(1, sscanf_s(c.input, c.format, dest)) << c.format << " " << c.input;
        uint64_t got = 0;
        // Only the bytes of the size class are copied into a zeroed integer, which on a
        // little-endian machine gives the stored value without sign extension.
        std::memcpy(&got, dest, c.bytes);
        EXPECT_EQ(c.stored, got) << c.format << " " << c.input;
        // This is the first byte after the value. The largest class has 8 bytes and dest has 16,
        // so the index stays inside the array.
        EXPECT_EQ(0xA5, dest[c.bytes]) << c.format << " wrote past its size";

        // The wide build converts the same way.
        std::memset(dest, 0xA5, sizeof(dest));
        std::wstring wf = Widen(c.format);
        std::wstring wi = Widen(c.input);
        EXPECT_EQ(1, swscanf_s(wi.c_str(), wf.c_str(), dest)) << c.format;
        got = 0;
        std::memcpy(&got, dest, c.bytes);
        EXPECT_EQ(c.stored, got) << "wide " << c.format << " " << c.input;
    }
}

TEST(Numbers, PrefixesAndDigitRules)
{
    struct Case {
        const char *format;
        const char *input;
        int ret;
        unsigned value;
        // Holds what %n stores. It stays at -1 when the number fails, because the scan then ends
        // before %n is reached.
        int consumed;
    } cases[] = {
        {"%x%n", "0xg", 0, 0xA5A5A5A5, -1},  // prefix without digits
        {"%i%n", "0z", 1, 0, 1},             // the zero is an octal digit
        {"%i%n", "08", 1, 0, 1},
        {"%2x%n", "0x5", 0, 0xA5A5A5A5, -1},  // the width ends after the prefix
        {"%1x%n", "0x5", 1, 0, 1},            // the width ends after the zero
        {"%p%n", "0x1F", 1, 0, 1},
        {"%2d%n", "-12", 1, 0xFFFFFFFF, 2},   // the sign takes one unit of width
        {"%o%n", "-7", 1, 0xFFFFFFF9, 2},
    };
    // The prefix rows differ in where the width ends: with %2x, "0x" uses up both units and no
    // digit is left, so the field fails; with %1x only the zero is taken, which is a complete
    // number with one character consumed.
    for (const auto &c : cases) {
        // Two elements give 8 bytes, which %p needs. The other conversions store four bytes and
        // touch only the first element.
        uint32_t v[2] = {0xA5A5A5A5, 0xA5A5A5A5};
        int n = -1;
        bool isP = std::strncmp(c.format, "%p", 2) == 0;
        int r = isP ? sscanf_s(c.input, c.format, v, &n) : sscanf_s(c.input, c.format, &v[0], &n);
        EXPECT_EQ(c.ret, r) << c.format << " " << c.input;
        EXPECT_EQ(c.value, v[0]) << c.format << " " << c.input;
        EXPECT_EQ(c.consumed, n) << c.format << " " << c.input;
    }
}

TEST(Numbers, FloatPrecisionsAndLongTexts)
{
    float f = 0;
    double d = 0;
    long double ld = 0;
    EXPECT_EQ(1, sscanf_s("-.5", "%f", &f));
    // Exact comparison is right here, because 0.5 has an exact binary form. The 0.1L check below
    // asks for the very value the compiler gives the same decimal text.
    EXPECT_EQ(-0.5f, f);
    EXPECT_EQ(1, sscanf_s("-.5", "%lf", &d));
    EXPECT_EQ(-0.5, d);
    EXPECT_EQ(1, sscanf_s("0.1", "%Lf", &ld));
    EXPECT_EQ(0.1L, ld);
    EXPECT_EQ(1, sscanf_s("1e", "%lf", &d));  // the converter reads the 1
    EXPECT_EQ(1.0, d);

    // Texts far beyond the stack area move to the heap.
    for (size_t len : {349u, 350u, 351u, 700u, 5000u}) {
        // The exponent undoes the leading zeros, so the value is 1.25 at any length: with len = 2
        // the text would be 0.00125e3. Both the digits and the exponent must survive the growth of
        // the text buffer for this to hold.
        std::string text = "0." + std::string(len, '0') + "125e" + std::to_string(len + 1);
        EXPECT_EQ(1, sscanf_s(text.c_str(), "%lf", &d)) << len;
        EXPECT_EQ(1.25, d) << len;
        std::wstring wt = Widen(text);
        // Without this reset the value left by the narrow call would satisfy the next comparison
        // even if the wide call stored nothing.
        d = 0;
        EXPECT_EQ(1, swscanf_s(wt.c_str(), L"%lf", &d)) << len;
        EXPECT_EQ(1.25, d) << len;
        FILE *file = FileWith(text + " 7");
        int after = 0;
        d = 0;
        // The number after the long text shows that the stream scan stopped exactly at the end of
        // the float and lost nothing that followed.
        EXPECT_EQ(2, fscanf_s(file, "%lf %d", &d, &after)) << len;
        EXPECT_EQ(1.25, d);
        EXPECT_EQ(7, after);
        std::fclose(file);
    }
}

// ---------------------------------------------------------------------------
// %[ sets.

TEST(Sets, RangesNegationAndHyphens)
{
    // The rows pin how '-' and ']' are read. A ']' right after '[' or '[^' is a member. In z-a the
    // order is reversed, so 'z', '-' and 'a' count as three single characters and "z-a-b" stops at
    // 'b'. In a-c-e the second '-' follows a finished range and is literal, as is 'e'.
    struct Case {
        const char *format;
        const char *input;
        int ret;
        const char *stored;
    } cases[] = {
        {"%[^]x]", "ab]c", 1, "ab"},
        {"%[^]x]", "abxc", 1, "ab"},
        {"%[z-a]", "z-a-b", 1, "z-a-"},
        {"%[a-a]", "aab", 1, "aa"},
        {"%[a-c-e]", "abc-eq", 1, "abc-e"},
        {"%[a-cd]", "dcba", 1, "dcba"},
        {"%[^a-c]", "xyzb", 1, "xyz"},
        {"%[^ ]", "ab cd", 1, "ab"},
        {"%[]]", "]]x", 1, "]]"},
        {"%[^\n]", "line one\nline two", 1, "line one"},
        {"%[0-9]", "abc", 0, "#"},
        {"%[abc", "abc", 0, ""},  // the set is not closed: terminator written
    };
    for (const auto &c : cases) {
        char dest[16] = "#";
        // A set that matches nothing leaves the destination alone, so "#" remains, whereas the set
        // without a closing bracket leaves an empty string. Both return 0.
        EXPECT_EQ(c.ret, sscanf_s(c.input, c.format, dest, 16u)) << c.format;
        EXPECT_STREQ(c.stored, dest) << c.format << " on " << c.input;
    }
}

TEST(Sets, WideSetsAndCharactersBeyondTheTable)
{
    wchar_t w[8] = L"#";
    // Both characters lie inside the range and 'x' lies outside it, so the field stops after two.
    EXPECT_EQ(1, swscanf_s(L"\u4e2d\u6587x", L"%l[\u4e00-\u9fff]", w, 8u));
    EXPECT_STREQ(L"\u4e2d\u6587", w);
    // Characters from 0x10000 never belong to a set, inverted or not.
    std::wcscpy(w, L"#");
    EXPECT_EQ(0, swscanf_s(L"\U0001F600a", L"%l[^a]", w, 8u));
    EXPECT_STREQ(L"#", w);
    // The character beyond the table ends a field that has already begun, so this call succeeds
    // with "b". At the start of a field, as in the call before, it makes the field fail.
    EXPECT_EQ(1, swscanf_s(L"b\U0001F600", L"%l[^a]", w, 8u));
    EXPECT_STREQ(L"b", w);
    EXPECT_EQ(0, swscanf_s(L"\U0001F600", L"%l[\U0001F5FF-\U0001F601]", w, 8u));
    // A range into the beyond-table area stops at its end.
    EXPECT_EQ(1, swscanf_s(L"\uffff\U0001F600", L"%l[\ufff0-\U0001F601]", w, 8u));
    EXPECT_STREQ(L"\uffff", w);
    // Sets of two calls do not leak into each other.
    EXPECT_EQ(2, swscanf_s(L"ab", L"%l[a]%l[b]", w, 8u, w + 4, 4u));
    EXPECT_STREQ(L"a", w);
    EXPECT_STREQ(L"b", w + 4);
}

// ---------------------------------------------------------------------------
// Multibyte conversion between the builds.

class Utf8Locale : public ::testing::Test {
protected:
    // Saves the current locale and switches to UTF-8, since the multibyte conversions checked
    // below depend on the process locale.
    void SetUp() override
    {
        // A null second argument only queries the locale. The name is copied into a string because
        // a later setlocale call may overwrite the text the pointer refers to.
        old_ = std::setlocale(LC_ALL, nullptr);
        if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
            // Skipping here keeps the test body from running, but TearDown still runs and sets the
            // saved locale again.
            GTEST_SKIP() << "no C.UTF-8 locale";
        }
    }
    // The locale belongs to the whole process, so leaving it changed would affect the tests that
    // run afterwards.
    void TearDown() override { std::setlocale(LC_ALL, old_.c_str()); }
    std::string old_;
};

TEST_F(Utf8Locale, NarrowInputToWideDestination)
{
    wchar_t w[8] = L"#";
    // The field is 6 bytes long, of 1, 2 and 3 bytes per character, and becomes three wide
    // characters. The space ends it.
    EXPECT_EQ(1, sscanf_s("a\xc3\xa9\xe4\xb8\xad b", "%ls", w, 8u));
    EXPECT_STREQ(L"a\u00e9\u4e2d", w);
    // A sequence that is never accepted stores a question mark.
    EXPECT_EQ(1, sscanf_s("\xff" "a", "%lc", w, 8u));
    EXPECT_EQ(L'?', w[0]);
    // The capacity counts wide characters.
    EXPECT_EQ(0, sscanf_s("\xc3\xa9\xc3\xa9", "%ls", w, 2u));
    // The four input bytes are two characters, which need 3 wide elements with the terminator.
    // Capacity 2 is too small, so the destination is cleared with a wide zero.
    EXPECT_EQ(L'\0', w[0]);
}

TEST_F(Utf8Locale, WideInputToNarrowDestination)
{
    char s[8] = "#";
    EXPECT_EQ(1, swscanf_s(L"a\u00e9 b", L"%s", s, 8u));
    EXPECT_STREQ("a\xc3\xa9", s);
    // The capacity counts bytes of the multibyte form.
    EXPECT_EQ(0, swscanf_s(L"\u4e2d\u4e2d", L"%s", s, 6u));
    EXPECT_STREQ("", s);
    // Each character takes 3 bytes in UTF-8, so two of them and the terminator need 3 + 3 + 1 = 7.
    // This is the smallest capacity that works; the call before fails with 6.
    EXPECT_EQ(1, swscanf_s(L"\u4e2d\u4e2d", L"%s", s, 7u));
    EXPECT_STREQ("\xe4\xb8\xad\xe4\xb8\xad", s);
}

// ---------------------------------------------------------------------------
// Streams.

std::string WideBytes(const std::wstring &w)
{
    // Gives the characters as they lie in memory, in the byte order of the machine and without a
    // terminator. ASCII characters contain zero bytes in this form, so the length has to be
    // passed.
    return std::string(reinterpret_cast<const char *>(w.data()), w.size() * sizeof(wchar_t));
}

TEST(Streams, NarrowByteOrderMarkIsSkippedAndCounted)
{
    struct Case {
        std::string bytes;
        // A 0 here also marks the row in which no number can be read; the checks below derive the
        // expected result from it.
        int value;
        long position;
    } cases[] = {
        {"12 34", 12, 2},
        {"\xEF\xBB\xBF" "12 34", 12, 5},
        {"\xEF\xBB" "12", 0, 0},  // not a mark: it stays and fails the field
    };
    for (const auto &c : cases) {
        FILE *f = FileWith(c.bytes);
        int v = 0;
        int r = fscanf_s(f, "%d", &v);
        EXPECT_EQ(c.value == 0 ? 0 : 1, r);
        EXPECT_EQ(c.value, v);
        // The position counts the mark: 3 bytes and the two digits give 5. The space that ended
        // the number is not consumed.
        EXPECT_EQ(c.position, std::ftell(f));
        if (c.value != 0) {
            // The next scan continues after what was consumed.
            EXPECT_EQ(1, fscanf_s(f, "%d", &v));
            EXPECT_EQ(34, v);
        }
        std::fclose(f);
    }
}

TEST(Streams, WideByteOrderMarksAreSkippedAndCounted)
{
    struct Case {
        std::string mark;
    } cases[] = {{""}, {"\xFF\xFE"}, {"\xFE\xFF"}};
    for (const auto &c : cases) {
        // The text after either mark is in the machine's own byte order, and both rows expect the
        // same numbers. A mark is thus skipped but does not cause the units after it to be
        // swapped.
        FILE *f = FileWith(c.mark + WideBytes(L"12 34"));
        int v = 0;
        EXPECT_EQ(1, fwscanf_s(f, L"%d", &v)) << c.mark.size();
        EXPECT_EQ(12, v);
        // With a 2-byte mark and 4-byte characters the position after "12" is 2 + 2 * 4 = 10,
        // which is not a multiple of the character size.
        EXPECT_EQ(static_cast<long>(c.mark.size() + 2 * sizeof(wchar_t)), std::ftell(f));
        EXPECT_EQ(1, fwscanf_s(f, L"%d", &v));
        EXPECT_EQ(34, v);
        std::fclose(f);
    }
}

TEST(Streams, PipeIsReadCharacterByCharacter)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(7, write(fds[1], "5 6 abc", 7));
    // Closing the write end lets the reader see the end of input after the 7 bytes. With it open,
    // the last scan would wait for more data.
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    ASSERT_NE(f, nullptr);
    int a = 0;
    EXPECT_EQ(1, fscanf_s(f, "%d", &a));
    EXPECT_EQ(5, a);
    // A pipe cannot be repositioned, so characters read too far could not be given back by
    // seeking. Finding the space here shows that the scan stopped right after the 5.
    EXPECT_EQ(' ', std::fgetc(f));
    char s[8];
    EXPECT_EQ(2, fscanf_s(f, "%d %s", &a, s, 8u));
    EXPECT_EQ(6, a);
    EXPECT_STREQ("abc", s);
    EXPECT_EQ(-1, fscanf_s(f, "%d", &a));
    std::fclose(f);
}

TEST(Streams, LongStreamsUseSeveralLoads)
{
    // A narrow field across the 1024-byte loads, then a number after it.
    std::string big(1500, 'a');
    FILE *f = FileWith(big + " 42 rest");
    std::vector<char> s(2000);
    int v = 0;
    EXPECT_EQ(2, fscanf_s(f, "%s %d", s.data(), 2000u, &v));
    EXPECT_EQ(big, std::string(s.data()));
    EXPECT_EQ(42, v);
    // The position is 1500 letters, one space and two digits, so data loaded beyond the number has
    // been given back to the stream.
    EXPECT_EQ(1503L, std::ftell(f));
    std::fclose(f);

    // Wide units split across loads, with and without a mark.
    for (std::string mark : {std::string(), std::string("\xFF\xFE")}) {
        // With 4-byte characters the field takes 1200 bytes, more than one 1024-byte load. The
        // 2-byte mark moves the characters off multiples of 4 in the file, so a character can
        // begin in one load and end in the next.
        std::wstring wbig(300, L'b');
        FILE *wf = FileWith(mark + WideBytes(wbig + L" 42 rest"));
        std::vector<wchar_t> ws(400);
        v = 0;
        EXPECT_EQ(2, fwscanf_s(wf, L"%ls %d", ws.data(), 400u, &v));
        EXPECT_EQ(wbig, std::wstring(ws.data()));
        EXPECT_EQ(42, v);
        // The 303 characters are the 300 letters, the space and the two digits of 42.
        EXPECT_EQ(static_cast<long>(mark.size() + 303 * sizeof(wchar_t)), std::ftell(wf));
        std::fclose(wf);
    }

    // Many numbers read by one call.
    std::string nums;
    for (int i = 0; i < 300; ++i) {
        nums += std::to_string(1000 + i) + " ";
    }
    f = FileWith(nums);
    int sum = 0;
    // Each number is read by a call of its own, so each call has to leave the stream exactly where
    // the next one must start. The text is 300 * 5 = 1500 bytes long and so exceeds a single load.
    for (int i = 0; i < 300; ++i) {
        int x = 0;
        // A failure stops the test at once, because the position of the stream would be uncertain
        // for the remaining numbers.
        ASSERT_EQ(1, fscanf_s(f, "%d", &x)) << i;
        sum += x;
    }
    // The numbers are 1000 to 1299, so the sum is 300000 + 44850 = 344850. A number that was
    // skipped, split or read twice would change it.
    EXPECT_EQ(300 * 1000 + 299 * 300 / 2, sum);
    std::fclose(f);
}

TEST(Streams, StandardInputIsReadCharacterByCharacter)
{
    FILE *saved = stdin;
    FILE *narrow = FileWith("5 abc rest");
    // glibc lets stdin be assigned like a variable, so scanf_s can be tested on a file. The saved
    // stream has to be put back before the test ends.
    stdin = narrow;
    int a = 0;
    char s[8];
    EXPECT_EQ(2, scanf_s("%d %s", &a, s, 8u));
    EXPECT_EQ(5, a);
    EXPECT_STREQ("abc", s);
    EXPECT_EQ(' ', std::fgetc(stdin));  // nothing read ahead

    // A stream written wide, so it can be read wide.
    FILE *wide = std::tmpfile();
    ASSERT_NE(wide, nullptr);
    // The first operation on a stream fixes whether it is byte or wide oriented, and rewinding
    // does not reset that. FileWith writes bytes, so its streams could not be used for the wide
    // reads here.
    std::fputws(L"7 xyz", wide);
    std::rewind(wide);
    stdin = wide;
    wchar_t w[8];
    EXPECT_EQ(2, wscanf_s(L"%d %ls", &a, w, 8u));
    EXPECT_EQ(7, a);
    EXPECT_STREQ(L"xyz", w);
    EXPECT_EQ(-1, wscanf_s(L"%d", &a));
    // stdin is restored before the files are closed, so it never refers to a closed stream.
    stdin = saved;
    std::fclose(narrow);
    std::fclose(wide);
}

TEST(Streams, ScanStartingMidFile)
{
    // The letter x is not a hexadecimal digit, so the last escape ends before "xx". The mark takes
    // 3 bytes and the letters 2, which puts the space at offset 5.
    FILE *f = FileWith("\xEF\xBB\xBFxx 12");
    ASSERT_EQ(0, std::fseek(f, 5, SEEK_SET));  // past "xx": no mark check here
    int v = 0;
    EXPECT_EQ(1, fscanf_s(f, "%d", &v));
    EXPECT_EQ(12, v);
    // The number reaches the end of the file, so nothing may be left to read after it.
    EXPECT_EQ(EOF, std::fgetc(f));
    std::fclose(f);
}

// ---------------------------------------------------------------------------
// Engine edge cases and clearing after a failure.

TEST(Engine, ResultRules)
{
    int a = -1;
    int b = -1;
    char c[4] = "#";
    struct Case {
        const char *format;
        const char *input;
        int ret;
    } cases[] = {
        {"", "", 0},
        {"", "1", 0},
        {"%d", "", -1},
        {"%*d", "5", 0},
        {"%*d%d", "5", 0},
        {"%d %n", "1", 1},
    };
    // Suppressed fields and %n do not add to the result. In "%*d%d" on "5" the first field has
    // already succeeded when the input ends, so the result is 0 and not -1.
    for (const auto &cs : cases) {
        EXPECT_EQ(cs.ret, sscanf_s(cs.input, cs.format, &a, &b)) << cs.format << " on " << cs.input;
    }
    // %c reads one character without skipping white space.
    EXPECT_EQ(1, sscanf_s(" x", "%c", c, 4u));
    EXPECT_EQ(' ', c[0]);
    // %n after two fields does not change the result.
    int n = 0;
    EXPECT_EQ(2, sscanf_s("12 34 rest", "%d %d%n", &a, &b, &n));
    // The two numbers and the space between them are 5 characters; the rest of the input is not
    // counted.
    EXPECT_EQ(5, n);
    // %% after white space, an unknown conversion letter.
    EXPECT_EQ(1, sscanf_s("  %5", "%%%d", &a));
    EXPECT_EQ(5, a);
}

TEST(Engine, ArgumentListIsNotAdvanced)
{
    // The engine works on a copy: the same list can be used twice.
    struct Helper {
        static int Twice(const char *in, const char *fmt, ...)
        {
            va_list ap;
            va_start(ap, fmt);
            SecInputSource src{};
            src.mode = SEC_INPUT_STRING;
            src.base = in;
            src.cursor = in;
            // The count covers the text without its terminator, so the end of the string is found
            // from the count.
            src.count = std::strlen(in);
            int r1 = SecInputS(&src, fmt, &ap);
            // The cursor and the count are put back together so that the second scan sees the same
            // text as the first. They must always describe the same remaining input.
            src.cursor = in;
            src.count = std::strlen(in);
            int r2 = SecInputS(&src, fmt, &ap);
            // Reading the first argument here, after two scans, still gives the address of v. Had
            // a scan advanced the caller's list, this would fetch whatever follows.
            int *first = va_arg(ap, int *);
            va_end(ap);
            return (r1 == 1 && r2 == 1 && first != nullptr) ? *first : -1;
        }
    };
    int v = 0;
    EXPECT_EQ(9, Helper::Twice("9", "%d", &v));
}

// Turns plain arguments into the va_list pointer that the clearing function takes, so the table
// can call it directly without a scan.
void Clear(const char *buffer, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    SecClearDestBuf(buffer, format, &ap);
    va_end(ap);
}

void ClearW(const wchar_t *buffer, const wchar_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    SecClearDestBufW(buffer, format, &ap);
    va_end(ap);
}

// The rows show when the first destination is cleared: for %s whatever the buffer holds, but for
// %c and a closed set only if the buffer is empty. A capacity of 0, a suppressed or numeric
// conversion, or a malformed directive leaves it alone.
TEST(Engine, ClearDestBufRules)
{
    struct Case {
        const char *buffer;
        const char *format;
        unsigned cap;
        bool cleared;
    } cases[] = {
        {"abc", "%s", 4, true},
        {"abc", "x %5s", 4, true},
        {"abc", "%s", 0, false},
        {"abc", "%c", 4, false},
        {"", "%c", 4, true},
        {"", "%[a-z]", 4, true},
        {"abc", "%[a-z]", 4, false},
        {"", "%[a-z", 4, false},  // set not closed
        {"", "%*s", 4, false},
        {"", "%d", 4, false},
        {"", "%{", 4, false},
        {"", "no directive", 4, false},
        {"", "%99999999999s", 4, false},  // width over the limit
    };
    for (const auto &c : cases) {
        char dest[4] = "zz";
        Clear(c.buffer, c.format, dest, c.cap);
        // Only the first character is examined. It becomes zero when the destination is cleared
        // and keeps its 'z' otherwise.
        EXPECT_EQ(c.cleared ? '\0' : 'z', dest[0]) << c.format << " on \"" << c.buffer << "\"";
    }
    // Wide destinations get a wide terminator.
    wchar_t w[4] = L"zz";
    Clear("abc", "%ls", w, 4u);
    EXPECT_EQ(L'\0', w[0]);
    std::wcscpy(w, L"zz");
    // In a wide format %S names a wide destination here, while the %s below names a char one. The
    // size of the terminator has to follow the destination and not the format's own character
    // type.
    ClearW(L"abc", L"%S", w, 4u);
    EXPECT_EQ(L'\0', w[0]);
    char n[4] = "zz";
    ClearW(L"abc", L"%s", n, 4u);
    EXPECT_EQ('\0', n[0]);
}

// Checks the clearing through the public calls, where it follows a result of -1. Code that ignores
// the result then finds an empty string instead of old content.
TEST(Engine, PublicFunctionsClearTheFirstDestinationOnFailure)
{
    char s[8] = "zz";
    EXPECT_EQ(-1, sscanf_s("", "%s", s, 8u));
    EXPECT_STREQ("", s);
    std::strcpy(s, "zz");
    // The literal x matches and the input then ends at %c, which gives -1. The buffer itself held
    // a character, so the rule for %c does not clear.
    EXPECT_EQ(-1, sscanf_s("x", "x%c", s, 8u));
    EXPECT_EQ('z', s[0]);  // the buffer was not empty
    wchar_t w[8] = L"zz";
    EXPECT_EQ(-1, swscanf_s(L"", L"%ls", w, 8u));
    EXPECT_EQ(L'\0', w[0]);
    // For a stream the empty file takes the place of the empty string, and the %c destination is
    // cleared in the same way.
    FILE *f = FileWith("");
    std::strcpy(s, "zz");
    EXPECT_EQ(-1, fscanf_s(f, "%c", s, 8u));
    EXPECT_EQ('\0', s[0]);
    std::fclose(f);
}

} // namespace
