// Request record bodies: text unpacking edge cases, pack/combine/unpack
// round trips and the packed query and detail-status layouts.
#include "felkirn_serialization.h"
#include "test_root.h"

#include <gtest/gtest.h>

namespace {

using namespace Felkirn;
using namespace Felkirn::Message;
using namespace Felkirn::Serialization;

// Checks both formats a request record body can have. Text bodies are fields ended by '#' with a
// count in front, fed in directly through Body or produced by packing entries into pieces and
// combining those into records. Packed bodies hold little-endian 32-bit counts and lengths
// followed by raw bytes. Both must fit the 3964 data bytes of one RequestMsg, so many cases sit
// exactly at that limit or one past it.
const std::string g_root = felkirn_test::Root();

// The copy is clamped to the data area, but dataSize keeps the full text length. A text that is
// too long therefore gives a record whose dataSize exceeds its data, not a shortened valid one.
RequestMsg Body(RequestType type, const std::string &text)
{
    RequestMsg m;
    InitRequestMsg(m, type);
    std::memcpy(m.data, text.data(), std::min(text.size(), kRequestDataMax));
    m.dataSize = text.size();
    return m;
}

std::string Rep(size_t n, char c = 'a') { return std::string(n, c); }

TEST(RequestMsgLayout, FixedOffsets)
{
    // 16 bytes ahead of data plus 3964 data bytes make 3980, which 8-byte alignment rounds up to
    // 3984. A change to any of these numbers changes the record layout shared by sender and
    // receiver.
    EXPECT_EQ(sizeof(RequestMsg), 3984u);
    EXPECT_EQ(offsetof(RequestMsg, dataSize), 8u);
    EXPECT_EQ(offsetof(RequestMsg, data), 16u);
}

struct StartCase {
    const char *name;
    std::string body;
    std::string sender;
    std::vector<std::string> apps;   // names read, in order
    const char *log;                 // expected log text, or nullptr
};

TEST(UnpackStart, EdgeCases)
{
    // Only two values follow the count of 1025. The count itself is refused, so the values need
    // not be present.
    std::string big1025 = "2#a#1025#x#y#b#0#0#";
    // An entry is a name, an argument count, the arguments and, unless the sender is "pessolm", a
    // dynamic block. With "owner" the body "2#a#0#b#1#x#" puts "b" where the block count belongs,
    // so not even "a" is kept. A bad entry ends the reading, and whole entries read before it stay
    // in the result.
    const StartCase cases[] = {
        {"spec example", "2#appA#1#-v#0#appB#0#1#2#1#LEVEL=3#", "owner", {"appA", "appB"}, nullptr},
        {"empty list", "0#", "owner", {}, nullptr},
        {"empty body", "", "owner", {}, nullptr},
        {"list of 2000", "2000#", "owner", {}, "big startAppListSize=2000"},
        {"pessolm has no dynamic block", "2#a#0#b#1#x#", "pessolm", {"a", "b"}, nullptr},
        {"other sender needs the block", "2#a#0#b#1#x#", "owner", {}, nullptr},
        // The entry with 1025 arguments ends the record's reading; the entry
        // before it stays.
        {"argc 1025 after a whole entry", "2#a#0#0#b#1025#x#", "owner", {"a"}, "argvSize=1025"},
        {"argc 1025 first", big1025, "owner", {}, "argvSize=1025"},
        {"dynamic block of 4", "1#a#0#4#", "owner", {}, "dynamicParaSize=4 invalid"},
        {"dynamic index 3", "1#a#0#1#3#1#x#", "owner", {}, "dynamicPara index=3 invalid"},
        {"dynamic 1025 values", "1#a#0#1#0#1025#", "owner", {}, "valueNum=1025 invalid"},
        // A body cut inside the second entry gives only the first.
        {"short body", "3#a#0#0#b#2#x#", "owner", {"a"}, nullptr},
        {"count above entries", "2#a#0#0#", "owner", {"a"}, nullptr},
    };
    felkirn_test::LogCapture logs;
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per row, so that a text logged for an earlier row cannot satisfy a later one.
        logs.Clear();
        RequestMsg m = Body(START_APP, c.body);
        std::vector<StartAppInfo> apps;
        FelkirnUnpackStartRequest(&m, apps, c.sender);
        std::vector<std::string> names;
        for (const auto &a : apps) {
            names.push_back(a.appName);
        }
        EXPECT_EQ(names, c.apps);
        // A nullptr only means that no text is looked for. It does not assert that nothing was
        // logged.
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.Has(c.log));
        }
    }
}

TEST(UnpackStart, FieldsOfTheExample)
{
    // Read as 2 entries. appA has 1 argument "-v" and 0 dynamic blocks. appB has 0 arguments and 1
    // block, with index 2 and 1 value, "LEVEL=3".
    RequestMsg m = Body(START_APP, "2#appA#1#-v#0#appB#0#1#2#1#LEVEL=3#");
    std::vector<StartAppInfo> apps;
    FelkirnUnpackStartRequest(&m, apps, "owner");
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].argv, std::vector<std::string>{"-v"});
    EXPECT_TRUE(apps[0].dynamicPara.empty());
    EXPECT_TRUE(apps[1].argv.empty());
    EXPECT_EQ(apps[1].dynamicPara.at(2), std::vector<std::string>{"LEVEL=3"});
}

TEST(UnpackStart, RestartUsesItsOwnTexts)
{
    felkirn_test::LogCapture logs;
    RequestMsg m = Body(RESTART_APP, "2000#");
    // The entry already in the vector shows that a refused list leaves the caller's output as it
    // was.
    std::vector<RestartAppInfo> apps{{"keep", {}, {}}};
    FelkirnUnpackRestartRequest(&m, apps, "owner");
    EXPECT_EQ(apps.size(), 1u);  // unchanged
    EXPECT_TRUE(logs.Has("UnpackRestartRequest err: big restartAppListSize=2000"));
}

TEST(UnpackStart, OversizedRecordIsDropped)
{
    felkirn_test::LogCapture logs;
    RequestMsg m = Body(START_APP, "1#a#0#0#");
    // One byte past the limit. The body itself is valid, so only dataSize can cause the refusal.
    m.dataSize = 3965;
    std::vector<StartAppInfo> apps;
    FelkirnUnpackStartRequest(&m, apps, "owner");
    EXPECT_TRUE(apps.empty());
    EXPECT_TRUE(logs.Has("dataSize=3965 bytes beyond 3964"));
}

TEST(UnpackDynamicPara, Table)
{
    struct Case {
        std::string text;
        bool ok;
        std::map<int32_t, std::vector<std::string>> para;
    };
    // Index -1 is valid and 3 is not, and a count of 4 blocks is refused outright. The third row
    // reads as two blocks, each with index 1 and one value.
    const Case cases[] = {
        {"0#", true, {}},
        {"1#-1#1#x#", true, {{-1, {"x"}}}},
        {"2#1#1#a#1#1#b#", true, {{1, {"a", "b"}}}},  // an index twice collects both
        {"4#", false, {}},
        {"1#3#", false, {}},
        {"", true, {}},  // unreadable count is 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        std::map<int32_t, std::vector<std::string>> para;
        EXPECT_EQ(UnPackDynamicPara(in, para), c.ok);
        // The map is compared only on success, so what a failed call leaves in it is not pinned
        // down here.
        if (c.ok) {
            EXPECT_EQ(para, c.para);
        }
    }
}

TEST(UnpackOthers, TermBaseExecAndStartupCfg)
{
    felkirn_test::LogCapture logs;
    // The full text takes 5 + 1999 * 2 = 4003 bytes, which is more than a record holds. The first
    // 3960 bytes used below contain 1977 whole names and a last "a" without its '#'.
    std::string many = "1999#";
    for (int i = 0; i < 1999; ++i) {
        many += "a#";
    }
    // A count larger than the names present is not an error. "3#x#y#" yields the two that are
    // there.
    struct TermCase {
        std::string body;
        size_t n;
    } terms[] = {{"2#x#y#", 2}, {"", 0}, {"2000#", 0}, {"3#x#y#", 2}};
    for (const auto &c : terms) {
        RequestMsg m = Body(TERM_APP, c.body);
        std::vector<TermAppInfo> apps;
        FelkirnUnpackTermRequest(&m, apps);
        EXPECT_EQ(apps.size(), c.n) << c.body;
    }
    // 1999 names do not fit one record as text; the limit itself is the
    // count, so a short body is read as far as it goes.
    RequestMsg big = Body(TERM_APP, many.substr(0, 3960));
    std::vector<TermAppInfo> bigApps;
    FelkirnUnpackTermRequest(&big, bigApps);
    // The capture covers the whole test. The 2000 text comes from the table above, and the missing
    // 1999 text shows that 1999 is still an accepted count.
    EXPECT_FALSE(logs.Has("big AppListSize=1999"));
    EXPECT_TRUE(logs.Has("big AppListSize=2000"));

    BaseServiceStateInfo st;
    RequestMsg b = Body(BASESERVICE_STATE_REPORT, "1#2#");
    FelkirnUnpackedBaseServiceStateRequest(&b, st);
    EXPECT_EQ(st.state, 2u);
    RequestMsg e = Body(BASESERVICE_STATE_REPORT, "");
    // The preset 9 proves that an empty body writes 0 to the state and does not leave the old
    // value.
    st.state = 9;
    FelkirnUnpackedBaseServiceStateRequest(&e, st);
    EXPECT_EQ(st.state, 0u);

    AppExecInfo ex;
    // A leading 1, then name, pid, gid and state in that order.
    RequestMsg x = Body(APP_EXECUTION_REPORT, "1#app#12#34#1#");
    FelkirnUnpackedAppExecInfoRequest(&x, ex);
    EXPECT_EQ(ex.appName, "app");
    EXPECT_EQ(ex.pid, 12u);
    EXPECT_EQ(ex.gid, 34u);
    EXPECT_EQ(ex.state, 1u);

    // The body is a leading 1, the path, a count, then keys and values in turn. The path is read
    // before the count is judged, so a count of 102400 drops the match data but keeps the path. In
    // the last row "b" has no value and is left out.
    struct CfgCase {
        std::string body;
        std::string path;
        std::map<std::string, std::string> match;
    } cfgs[] = {
        {"1#/p.yaml#2#k#v1#k#v2#", "/p.yaml", {{"k", "v1"}}},  // first value of a key wins
        {"1#/p.yaml#0#", "/p.yaml", {}},
        {"1#/p.yaml#102400#k#v#", "/p.yaml", {}},
        {"1#/p.yaml#3#a#1#b#", "/p.yaml", {{"a", "1"}}},       // only whole pairs
    };
    for (const auto &c : cfgs) {
        // A new object per row keeps pairs from an earlier row out of the comparison.
        StartupCfgInfo info;
        RequestMsg m = Body(LOAD_STARTUP_CFG, c.body);
        FelkirnUnpackMatchDataAndPathRequest(&m, info);
        EXPECT_EQ(info.path, c.path) << c.body;
        EXPECT_EQ(info.matchData, c.match) << c.body;
    }
}

// Packs to "<name>#<pid>#2#3#0#". The last field is not set here and comes out as 0.
AppStateInfo State(const std::string &name, uint32_t pid = 1)
{
    AppStateInfo s;
    s.appName = name;
    s.pid = pid;
    s.gid = 2;
    s.stateType = 3;
    return s;
}

// An entry text of exactly n bytes ("<name>#1#2#3#0#" is name + 9).
AppStateInfo StateOfLen(size_t n, char c = 'a') { return State(Rep(n - 9, c)); }

// Reads the count in front of the first '#' of each record, which is the number of entries
// combined into it. std::stoul throws on a body without a leading number, so a malformed record
// fails the test.
std::vector<size_t> RecordEntryCounts(const std::list<RequestMsg> &msgs)
{
    std::vector<size_t> counts;
    for (const RequestMsg &m : msgs) {
        std::string body(reinterpret_cast<const char *>(m.data), m.dataSize);
        counts.push_back(std::stoul(body.substr(0, body.find('#'))));
    }
    return counts;
}

TEST(Combine, GroupingTable)
{
    struct Case {
        const char *name;
        std::vector<size_t> lengths;
        std::vector<size_t> records;  // entries per record
        bool allFit;
    };
    // One record takes up to 3955 bytes of entry text, which leaves 9 of the 3964 bytes for the
    // count prefix. 1977 + 1978 = 3955 share a record, while 1978 + 1978 = 3956 need two. Packing
    // is more lenient: 3959 passes it and is dropped only when combining.
    const Case cases[] = {
        {"one entry", {20}, {1}, true},
        {"three of 2000", {2000, 2000, 2000}, {1, 1, 1}, true},
        {"1977 and 1978 share", {1977, 1978}, {2}, true},
        {"two of 1978 do not", {1978, 1978}, {1, 1}, true},
        {"3955 fits alone", {3955}, {1}, true},
        {"3956 is dropped", {3956}, {}, false},
        {"short ones kept, long dropped", {3959, 30, 40}, {2}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AppStateInfo> states;
        char ch = 'a';
        for (size_t l : c.lengths) {
            // Each entry gets its own letter, so entries of equal length still differ.
            states.push_back(StateOfLen(l, ch++));
        }
        std::vector<Piece> pieces;
        ASSERT_TRUE(FelkirnPackAppStateRequest(states, pieces));
        std::list<RequestMsg> msgs;
        // The result is false as soon as one entry is dropped, but records for the remaining
        // entries are still produced. A caller must not read false as "nothing to send".
        EXPECT_EQ(FelkirnCombinePiecesMsg(APP_STATE_REPORT, pieces, msgs), c.allFit);
        EXPECT_EQ(RecordEntryCounts(msgs), c.records);
        for (const RequestMsg &m : msgs) {
            EXPECT_EQ(m.requestType, APP_STATE_REPORT);
            EXPECT_LE(m.dataSize, kRequestDataMax);
        }
    }
}

TEST(Combine, EmptyAndOversizedInput)
{
    felkirn_test::LogCapture logs;
    std::vector<Piece> none;
    std::list<RequestMsg> msgs;
    // Having nothing to combine counts as a failure, not as an empty success.
    EXPECT_FALSE(FelkirnCombinePiecesMsg(APP_STATE_REPORT, none, msgs));
    EXPECT_TRUE(logs.Has("CombinePiecesMsg failed: packedRequest is empty!!"));

    // Packing refuses an entry of 3960 bytes, one more than the longest the grouping table gets
    // through it.
    std::vector<AppStateInfo> states{State("ok"), StateOfLen(3960)};
    std::vector<Piece> pieces;
    EXPECT_FALSE(FelkirnPackAppStateRequest(states, pieces));
    EXPECT_EQ(pieces.size(), 1u);  // the earlier piece stays
    EXPECT_TRUE(logs.Has("size=3960 bytes beyond the PM_PIPE_BUF_MAX!!"));

    // Both lengths pass the packing limit but exceed 3955, so neither gets into a record.
    std::vector<Piece> two{{3957, Rep(3957)}, {3958, Rep(3958)}};
    // Needed for the count below. The packing error logged above contains the same words and would
    // be counted as a third match.
    logs.Clear();
    EXPECT_FALSE(FelkirnCombinePiecesMsg(APP_STATE_REPORT, two, msgs));
    EXPECT_EQ(logs.Count("bytes beyond the PM_PIPE_BUF_MAX!"), 2u);  // each dropped entry named
}

TEST(Combine, RoundTripInLengthOrder)
{
    // Given out of order on purpose. Combining sorts by entry length, and among the two of equal
    // length "b2" comes out before "bb" although it was added later.
    std::vector<AppStateInfo> states{State("ccc", 3), State("a", 1), State("bb", 2), State("b2", 4)};
    std::vector<Piece> pieces;
    ASSERT_TRUE(FelkirnPackAppStateRequest(states, pieces));
    std::list<RequestMsg> msgs;
    ASSERT_TRUE(FelkirnCombinePiecesMsg(APP_STATE_REPORT, pieces, msgs));
    ASSERT_EQ(msgs.size(), 1u);
    const RequestMsg &m = msgs.front();
    std::string body(reinterpret_cast<const char *>(m.data), m.dataSize);
    EXPECT_EQ(body, "4#a#1#2#3#0#b2#4#2#3#0#bb#2#2#3#0#ccc#3#2#3#0#");
    // The bytes after dataSize must be zero, so no leftover memory travels with the record.
    for (size_t i = m.dataSize; i < kRequestDataMax; ++i) {
        ASSERT_EQ(m.data[i], 0) << i;
    }
    // A term-style reader takes the names back in the same order.
    std::istringstream in(body);
    // Extracting n stops at the first '#', which sep then consumes, leaving the stream at the
    // first name.
    uint32_t n;
    char sep;
    in >> n >> sep;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < n; ++i) {
        // An entry has five fields. All of them must be read to reach the next entry, though only
        // the name is kept.
        std::string f[5];
        for (auto &x : f) {
            std::getline(in, x, '#');
        }
        names.push_back(f[0]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b2", "bb", "ccc"}));
}

TEST(Combine, SingleEntryBody)
{
    // The size is given by hand and must equal the text length, here 12. The text does not end in
    // '#', and it is copied unchanged behind "1#".
    std::vector<Piece> pieces{{12, "x#1#2#3#0#ab"}};
    std::list<RequestMsg> msgs;
    FelkirnCombinePiecesMsg(APP_STATE_REPORT, pieces, msgs);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(msgs.front().data), msgs.front().dataSize),
              "1#x#1#2#3#0#ab");
}

// Lowest byte first, built by shifts so that the result does not depend on the host's byte order.
// U32(258) gives 2, 1, 0, 0.
std::vector<uint8_t> U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

TEST(Packed, QueryAndDetailBytes)
{
    RequestMsg q;
    ASSERT_TRUE(EncodeQueryAppState({"ab", "c"}, q));
    std::vector<uint8_t> want;
    // Count, then length and bytes for each name: 4 + (4 + 2) + (4 + 1) = 15 bytes, with no
    // terminator or padding.
    for (auto part : {U32(2), U32(2), std::vector<uint8_t>{'a', 'b'}, U32(1), std::vector<uint8_t>{'c'}}) {
        want.insert(want.end(), part.begin(), part.end());
    }
    ASSERT_EQ(q.dataSize, want.size());
    EXPECT_EQ(std::vector<uint8_t>(q.data, q.data + q.dataSize), want);
    // The type is compared as a plain number, so renumbering the enum breaks this test and not
    // just the peers that read the record.
    EXPECT_EQ(q.requestType, 9u);

    RequestMsg d;
    // The map orders its keys, so "a" is written first although "b" is listed first. Each name is
    // followed by its 32-bit status, giving 4 + 2 * (4 + 1 + 4) = 22 bytes.
    ASSERT_TRUE(EncodeAppDetailStatus({{"b", 7}, {"a", 1}}, d));
    want.clear();
    for (auto part : {U32(2), U32(1), std::vector<uint8_t>{'a'}, U32(1), U32(1), std::vector<uint8_t>{'b'}, U32(7)}) {
        want.insert(want.end(), part.begin(), part.end());
    }
    EXPECT_EQ(std::vector<uint8_t>(d.data, d.data + d.dataSize), want);
    EXPECT_EQ(d.requestType, 10u);
}

// Two-byte names: 396 entries need 4 + 396 * 10 = 3964 bytes, one more does
// not fit the record.
std::map<std::string, uint32_t> TwoByteNames(size_t n)
{
    // Names count through two letters, for example 27 gives "Bb" and 396 gives "Pg". They stay
    // distinct, so the map really holds n entries.
    std::map<std::string, uint32_t> m;
    for (size_t i = 0; i < n; ++i) {
        m[std::string{static_cast<char>('A' + i / 26), static_cast<char>('a' + i % 26)}] = static_cast<uint32_t>(i);
    }
    return m;
}

TEST(Packed, DetailLimit)
{
    RequestMsg d;
    std::map<std::string, uint32_t> fit = TwoByteNames(396);
    ASSERT_TRUE(EncodeAppDetailStatus(fit, d));
    EXPECT_EQ(d.dataSize, 3964u);
    std::map<std::string, uint32_t> back;
    ASSERT_TRUE(DecodeAppDetailStatus(d, back));
    EXPECT_EQ(back, fit);
    // One entry too many makes the whole encoding fail. The map is not cut down to what fits.
    EXPECT_FALSE(EncodeAppDetailStatus(TwoByteNames(397), d));
}

TEST(Packed, QueryDecodeTable)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint64_t dataSize;
        bool ok;
        std::vector<std::string> names;
    };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> v;
        for (auto &p : parts) {
            v.insert(v.end(), p.begin(), p.end());
        }
        return v;
    };
    // dataSize is set apart from the bytes, so a row can claim less than is there. "name past
    // dataSize" needs 4 + 4 + 3 = 11 bytes but declares 10, although the third letter is in the
    // buffer. In "length past dataSize" the first name ends at byte 9, leaving 2 of the 4 bytes of
    // the next length.
    const Case cases[] = {
        {"count 0 in 4 bytes", U32(0), 4, true, {}},
        {"short of the count", U32(0), 3, false, {}},
        {"count beyond the bytes", U32(1), 4, false, {}},
        {"one name", cat({U32(1), U32(2), {'h', 'i'}}), 10, true, {"hi"}},
        {"empty name", cat({U32(1), U32(0)}), 8, true, {""}},
        {"name past dataSize", cat({U32(1), U32(3), {'h', 'i', 'x'}}), 10, false, {}},
        {"length past dataSize", cat({U32(2), U32(1), {'a'}, {0, 0}}), 11, false, {}},
        {"dataSize past the record", U32(0), 3965, false, {}},
    };
    felkirn_test::LogCapture logs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logs.Clear();
        RequestMsg m;
        InitRequestMsg(m, QUERY_APP_STATE);
        std::memcpy(m.data, c.bytes.data(), c.bytes.size());
        m.dataSize = c.dataSize;
        // The old element must disappear in every row, so the decoder empties its output on
        // failure too.
        std::vector<std::string> names{"stale"};
        EXPECT_EQ(DecodeQueryAppState(m, names), c.ok);
        EXPECT_EQ(names, c.names);
        // The failure text must appear exactly when decoding fails, so a successful row that logs
        // it is an error as well.
        EXPECT_EQ(logs.Has("FELKIRN: DeserializeMessage QUERY_APP_STATE fail."), !c.ok);
    }
}

TEST(Packed, QueryRoundTrip)
{
    // The empty name in the middle must survive, and the order is that of the vector, unlike the
    // key order of the detail status.
    std::vector<std::string> names{"one", "", "three"};
    RequestMsg m;
    ASSERT_TRUE(EncodeQueryAppState(names, m));
    std::vector<std::string> back;
    ASSERT_TRUE(DecodeQueryAppState(m, back));
    EXPECT_EQ(back, names);
}

} // namespace
