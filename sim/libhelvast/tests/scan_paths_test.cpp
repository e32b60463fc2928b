// sscanf_s reads a string input in place; fscanf_s reads the same text from a
// stream character by character. Both must give the same result, the same
// destination bytes (past the terminator too) and the same %n count, for
// fields cut by their width, by the input's end or by a short destination.
#include "helvast.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the same format and input through sscanf_s and fscanf_s and compares the two outcomes with
// each other, not with literal expected values. The tables feed ScanString or ScanFloat, whose
// stream flag picks the source, and StreamOf puts the input into a temporary file. Destinations
// are prefilled with 0x55, so a byte written by only one path shows as a difference. At 48 bytes,
// kDest leaves space behind the largest capacity in the table, 16, where stray writes become
// visible.
constexpr size_t kDest = 48;

struct Outcome {
    int ret = 0;
    int count = -7;  // %n, left alone when the scan ends before it
    std::vector<unsigned char> dest;
    bool operator==(const Outcome &o) const { return ret == o.ret && count == o.count && dest == o.dest; }
};

std::string Show(const Outcome &o)
{
    std::string s = "ret " + std::to_string(o.ret) + " n " + std::to_string(o.count) + " dest";
    // Exactly fits a space, two hex digits and the terminator.
    char hex[4];
    for (unsigned char c : o.dest) {
        std::snprintf(hex, sizeof hex, " %02x", c);
        s += hex;
    }
    return s;
}

// A stream holding `input`, positioned at its start.
FILE *StreamOf(const std::string &input)
{
    FILE *f = std::tmpfile();
    if (f != nullptr) {
        std::fwrite(input.data(), 1, input.size(), f);
        // Besides going back to the start, this is the repositioning that C requires between
        // writing to an update stream and reading from it.
        std::rewind(f);
    }
    return f;
}

struct StringCase {
    const char *format;  // one string directive, then %n
    const char *input;
    unsigned cap;
};

Outcome ScanString(const StringCase &c, bool stream)
{
    Outcome o;
    // The full buffer is filled and later compared, while the scan is told only c.cap.
    o.dest.assign(kDest, 0x55);
    char *d = reinterpret_cast<char *>(o.dest.data());
    if (!stream) {
        o.ret = sscanf_s(c.input, c.format, d, HELVAST_SCANF_CAP(c.cap), &o.count);
        return o;
    }
    FILE *f = StreamOf(c.input);
    EXPECT_NE(f, nullptr);
    o.ret = fscanf_s(f, c.format, d, HELVAST_SCANF_CAP(c.cap), &o.count);
    std::fclose(f);
    return o;
}

TEST(ScanPaths, StringFieldsReadInPlaceAsFromAStream)
{
    // Width and capacity limit a field separately. "hello" fits capacity 6 but not 5, as the
    // terminator needs an element, and "%5s" with capacity 5 fails for the same reason although
    // the width allows the text.
    const StringCase cases[] = {
        {"%s%n", "hello world", 16},       {"%s%n", "hello", 16},          {"%s%n", "hello", 6},
        {"%s%n", "hello", 5},              {"%s%n", "hello", 1},           {"%s%n", "   lead\tx", 16},
        {"%3s%n", "hello", 16},            {"%5s%n", "hello", 16},         {"%9s%n", "hello", 16},
        {"%5s%n", "hello", 5},             {"%4s%n", "hello", 3},          {"%*s%n", "skip it", 1},
        {"%s%n", "", 16},                  {"%s%n", "   ", 16},           {"%s%n", "a\vb", 16},
        {"%[a-c]%n", "abcabd", 16},        {"%[a-c]%n", "abcabc", 16},     {"%[^,]%n", "one,two", 16},
        {"%[^,]%n", "one,two", 3},         {"%2[a-z]%n", "xyz", 16},       {"%[a-z]%n", "123", 16},
        {"%*[a-z]%n", "abc1", 1},          {"%[a-z]%n", "abc", 4},         {"x%s%n", "xyz", 16},
        {"%s %n", "word  ", 16},           {"%s%n", "\xC3\xA9t\xC3\xA9 x", 16},
    };
    for (const StringCase &c : cases) {
        SCOPED_TRACE(std::string(c.format) + " on \"" + c.input + "\" cap " + std::to_string(c.cap));
        const Outcome inPlace = ScanString(c, false);
        const Outcome streamed = ScanString(c, true);
        EXPECT_TRUE(inPlace == streamed) << "string: " << Show(inPlace) << "\nstream: " << Show(streamed);
    }
}

// The input is a std::string because some rows build several hundred digits at run time.
struct FloatCase {
    const char *format;  // one float directive, then %n
    std::string input;
};

Outcome ScanFloat(const FloatCase &c, bool stream)
{
    Outcome o;
    o.dest.assign(sizeof(double), 0x55);
    double v = 0;
    // Gives v the 0x55 pattern, so a scan that assigns nothing leaves the same bytes on both
    // paths.
    std::memcpy(&v, o.dest.data(), sizeof v);
    if (!stream) {
        o.ret = sscanf_s(c.input.c_str(), c.format, &v, &o.count);
    } else {
        FILE *f = StreamOf(c.input);
        EXPECT_NE(f, nullptr);
        o.ret = fscanf_s(f, c.format, &v, &o.count);
        std::fclose(f);
    }
    // Comparing bytes is stricter than comparing doubles: 0.0 and -0.0 are equal as values but
    // differ here.
    std::memcpy(o.dest.data(), &v, sizeof v);
    return o;
}

TEST(ScanPaths, FloatFieldsReadInPlaceAsFromAStream)
{
    // The rows of 340 nines and 349 ones lie beyond the largest double, about 1.8e308. The 360
    // ones with "e-350" come back into range at about 1.1e9, although their digits alone would
    // overflow.
    const FloatCase cases[] = {
        {"%lf%n", "3.14159 rest"},  {"%lf%n", "-2.5e-3"},       {"%lf%n", "+.5x"},
        {"%lf%n", "1e"},            {"%lf%n", "1e+"},           {"%lf%n", "1E5"},
        {"%lf%n", "."},             {"%lf%n", "-"},             {"%lf%n", "-.e3"},
        {"%lf%n", ""},              {"%lf%n", "   7"},          {"%3lf%n", "1.2345"},
        {"%2lf%n", "-1"},           {"%1lf%n", "-1"},           {"%4lf%n", "1e-5"},
        {"%*lf%n", "2.5 x"},        {"%lf%n", "0x1p3"},         {"%lf%n", "inf"},
        {"%lf%n", "12.5e3.4"},      {"%lf%n", std::string(340, '9') + ".5"},
        {"%lf%n", std::string(349, '1')},                       {"%lf%n", std::string(360, '1') + "e-350"},
    };
    for (const FloatCase &c : cases) {
        // Only the first 24 characters are shown; the total length identifies the long rows.
        SCOPED_TRACE(std::string(c.format) + " on \"" + c.input.substr(0, 24) + "\" (" +
                     std::to_string(c.input.size()) + " chars)");
        const Outcome inPlace = ScanFloat(c, false);
        const Outcome streamed = ScanFloat(c, true);
        EXPECT_TRUE(inPlace == streamed) << "string: " << Show(inPlace) << "\nstream: " << Show(streamed);
    }
}

} // namespace
