// The proc entry "rc" against a golden formatted by Python from the
// channels' attributes and the documented defaults: one channel per mode
// and payload, and the bare titles and headers with no channel.
#include <cstdio>

#include "rc_fixture.h"

using namespace rctest;

namespace {

// Runs the golden script through the shell and returns what it printed. The spec sits between
// single quotes on the command line, so it must not hold one itself; the JSON built here uses
// double quotes. If popen fails the result is empty, which a caller should test before comparing
// texts.
std::string run_golden(const std::string &spec)
{
    std::string cmd = std::string("/usr/bin/python3 ") + RC_PROC_GOLDEN + " '" + spec + "'";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

class PessarnProc : public RcTest {};

TEST_F(PessarnProc, NoChannelPrintsTitlesAndHeaders)
{
    std::string got = read_file("/proc/umap/rc");
    EXPECT_EQ(got, run_golden("[]"));
    EXPECT_NE(got.find("------BASE PARAMS 1"), std::string::npos);
}

TEST_F(PessarnProc, OneChannelPerModeEqualsTheGolden)
{
    struct Row {
        u32 chn, mode;
        std::vector<u32> words;
        rc_gop_attr gop;
    };
    // The last row creates channel 100 after 511, so creation order and channel order differ and a
    // listing in the wrong order shows up as a mismatch. Word 3 of the first row is 15 frames in 2
    // seconds, the fraction searched for at the end.
    const std::vector<Row> rows = {
        {0, 11, {30, 2, 30, frac(15, 2), 1500}, gop_attr(0, 3)},
        {3, 2, {60, 8, 25, 25, 4000}, gop_attr(1, 5, 2, 1)},
        {17, 13, {30, 4, 30, 30, 2500}, gop_attr(2, 60, 2, 3)},
        {40, 4, {25, 3, 30, 25, 800}, gop_attr(4, 2, 1, 2)},
        {256, 15, {30, 2, 30, 30, 2000, 10, 60, 1000, 100}, gop_attr(3, 90, -1, 2)},
        {300, 6, {10, 24, 24, 30, 31, 0}, gop_attr(5, 3, 2, 1)},
        {511, 17, {30, 2, 30, 30, 2}, gop_attr(0, 0)},
        {100, 7, {30, 2, 30, 30, 1}, gop_attr(0, 1)},
    };
    std::string spec = "[";
    for (const Row &r : rows) {
        ASSERT_EQ(create(r.chn, attr(r.mode, r.words), r.gop), 0u) << r.chn;
        // The spec holds just the opening bracket before the first row, so a size of 1 means no
        // comma is due.
        if (spec.size() > 1)
            spec += ",";
        spec += "{\"chn\":" + std::to_string(r.chn) + ",\"mode\":" + std::to_string(r.mode) + ",\"words\":[";
        for (size_t k = 0; k < r.words.size(); k++)
            spec += (k ? "," : "") + std::to_string(r.words[k]);
        spec += "],\"gop\":[" + std::to_string(r.gop.gop_mode);
        for (int k = 0; k < 3; k++)
            spec += "," + std::to_string(r.gop.w[k]);
        spec += "]}";
    }
    spec += "]";
    std::string got = read_file("/proc/umap/rc");
    std::string want = run_golden(spec);
    // Stops here when the script gave nothing, rather than reporting a long difference against an
    // empty text.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
    EXPECT_NE(got.find("        15/2"), std::string::npos) << "a fractional target prints frames/seconds";
}

}  // namespace
