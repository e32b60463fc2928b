// Kernel record parsing and the level mapping of forwarded records.
#include "kmsg_forward.h"
#include "mestivo/capture.h"
#include "mestivo/dlog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(KmsgParse, RecordsTable)
{
    struct Case {
        const char *record;
        bool kept;
        unsigned prio;
        const char *text;
    } cases[] = {
        {"6,100,1500000,-;hello", true, 6, "[1.500000] hello"},
        {"14,1,0,-;facility one", true, 14, "[0.000000] facility one"},
        {"3,1,12,c;a\\x41b", true, 3, "[0.000012] aAb"},
        {"3,1,12,-;cut escape \\x4", true, 3, "[0.000012] cut escape \\x4"},
        {"3,1,12,-;escape at end \\x", true, 3, "[0.000012] escape at end \\x"},
        {"3,1,12,-;line\n continued", true, 3, "[0.000012] line\n continued"},
        {"6,1,5,-", true, 6, "[0.000005] "},
        {"65536,1,1,-;too big priority", false, 0, ""},
        {"6,1,99999999999999999999999,-;micros overflow", false, 0, ""},
        // Bytes of 0x80 and above, raw or escaped, pass through unchanged
        // whatever the sign of char on the target.
        {"4,2,7,-;caf\xc3\xa9 \\xe9\\xFF", true, 4, "[0.000007] caf\xc3\xa9 \xe9\xff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        KmsgRecord rec;
        bool kept = ParseKmsgRecord(c.record, std::strlen(c.record), &rec);
        EXPECT_EQ(kept, c.kept);
        if (kept) {
            EXPECT_EQ(rec.priority, c.prio);
            EXPECT_STREQ(rec.text, c.text);
        }
    }
}

TEST(KmsgParse, UnescapeDigitsAndLetters)
{
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {{"\\x41", "A"}, {"\\x7a\\x5A", "zZ"}, {"\\xzz", std::string(1, static_cast<char>((16 * 35 + 35) & 0xFF))},
                 {"plain", "plain"}, {"\\x", "\\x"}, {"\\y41", "\\y41"}};
    for (const Case &c : cases) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%s", c.in);
        UnescapeKmsgText(buf);
        EXPECT_EQ(std::string(buf), c.out) << c.in;
    }
}

TEST(KmsgForward, LevelMapping)
{
    struct Case {
        unsigned prio;
        int module;
        int level;
        bool gated;  // CheckLogLevel asked first
    } cases[] = {{0, 0x10017, DLOG_ERROR, false}, {3, 0x10017, DLOG_ERROR, false}, {4, 0x10017, DLOG_WARN, true},
                 {5, 0x1000017, DLOG_INFO, true}, {13, 0x1000017, DLOG_INFO, true}, {14, 0x10017, DLOG_INFO, true},
                 {7, 0x10017, DLOG_DEBUG, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prio);
        mestivo::StartCapture();
        mestivo::SetGateOverride([](int, int) { return 1; });
        mestivo::ResetGateCalls();
        KmsgRecord rec{};
        rec.priority = static_cast<uint16_t>(c.prio);
        std::snprintf(rec.text, sizeof(rec.text), "[0.000001] x");
        ForwardKmsgRecord(&rec);
        auto lines = mestivo::CapturedLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].moduleId, c.module);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].format, "[%s:%d]%s");
        EXPECT_EQ(mestivo::GateCalls() > 0, c.gated);
        // With the gate closed only the unconditional errors pass.
        mestivo::ClearCapture();
        mestivo::SetGateOverride([](int, int) { return 0; });
        ForwardKmsgRecord(&rec);
        EXPECT_EQ(mestivo::CapturedLines().size(), c.gated ? 0u : 1u);
        mestivo::SetGateOverride(nullptr);
        mestivo::StopCapture();
    }
}

} // namespace
