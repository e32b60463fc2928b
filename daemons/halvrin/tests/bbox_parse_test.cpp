// The dump parsers on a store root: the text buffer and reader, the map
// tables, the interpreter's print and control items, the loop-buffer and
// list logs, the exception area with its per-core data, the application
// processor's area, the snapshot and chip diagnostics, and the kernel logs.
#include "bbox_parse_fixture.h"

// A namespace-scope object is constructed during static initialisation, so the isolation is
// normally in place before main starts the first test.
static isolate::Setup g_isolation;

using namespace bboxtest;
using namespace dumpbuild;

namespace {

// Pads a label to the 32 columns that the parsers put before the colon: "hex" gets 29 blanks. A
// label of 32 or more characters stays whole, and the size check keeps the unsigned subtraction
// from wrapping.
std::string Pad(const std::string &label) { return label + std::string(label.size() < 32 ? 32 - label.size() : 0, ' '); }
std::string Num(const std::string &label, const char *hex) { return Pad(label) + ": " + hex + "\n"; }

// ---------------------------------------------------------------- text buffer, reader, lookups

TEST(BboxDataModel, TextBufferBoundsAndFailures)
{
    // The accepted sizes run from above 0 up to 0x9FFFFF; both 0 and 0xA00000 are refused. A fresh
    // buffer offers its whole size as freeLen.
    BboxDataInfo info{};
    EXPECT_EQ(BboxDataInit(&info, 0xA00000), -1);
    EXPECT_EQ(BboxDataInit(&info, 0), -1);
    ASSERT_EQ(BboxDataInit(&info, 0x9FFFFF), 0);
    EXPECT_EQ(info.freeLen, 0x9FFFFFu);
    BboxDataFree(&info);
    EXPECT_EQ(info.buffer, nullptr);

    // With 150 bytes the first print of 100 characters leaves 50. The second needs 100 again and
    // must be refused as a whole: usedLen stays at 100 and no part of the new text appears.
    ASSERT_EQ(BboxDataInit(&info, 150), 0);
    std::string hundred(100, 'x');
    EXPECT_EQ(BboxDataPrint(&info, "%s", hundred.c_str()), 0);
    EXPECT_EQ(BboxDataPrint(&info, "%s", hundred.c_str()), -1);
    EXPECT_EQ(info.usedLen, 100u);
    EXPECT_EQ(info.freeLen, 50u);
    EXPECT_EQ(std::string(info.buffer), hundred) << "a refused print leaves the text as it was";
    EXPECT_EQ(BboxDataReset(&info), 0);
    EXPECT_EQ(info.usedLen, 0u);
    EXPECT_EQ(info.next, info.buffer);
    BboxDataFree(&info);
    // Freeing has set the buffer to null, which is how print and reset recognise a text buffer
    // that cannot be used. Both then return -1 instead of writing.
    EXPECT_EQ(BboxDataPrint(&info, "x"), -1) << "no buffer";
    EXPECT_EQ(BboxDataReset(&info), -1);
}

TEST(BboxDataModel, LittleEndianReader)
{
    const uint8_t bytes[8] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE};
    struct Case {
        uint32_t width;
        int result;
        uint64_t value;
    } cases[] = {{1, 0, 0x34}, {2, 0, 0x1234}, {3, -1, 0}, {4, 0, 0x56781234}, {8, 0, 0xDEF09ABC56781234ULL}, {0, -1, 0}};
    for (const Case &c : cases) {
        // The start value of 99 shows that a refused width still writes the output: for the widths
        // 3 and 0 the value must come back as 0. For width 2 the bytes 34 12 read as 0x1234.
        uint64_t v = 99;
        EXPECT_EQ(BboxDataGetValue(bytes, c.width, &v), c.result) << c.width;
        EXPECT_EQ(v, c.value) << c.width;
    }
}

TEST(BboxDataModel, CoreMapLookups)
{
    mestivo::StartCapture(true);
    // The second number selects among a core's maps. For core 12 that is 3 for 0, 10 for 1 and 23
    // for 2, and the unknown selector 7 gives 10, the same as 1. Map 0 stands for no map, as for
    // the cores 5, 36 and 40.
    struct Case {
        uint32_t core, which, map;
    } cases[] = {{12, 0, 3}, {12, 1, 10}, {12, 2, 23}, {12, 7, 10}, {5, 0, 0},   {40, 0, 0},
                 {1, 0, 1},  {27, 2, 35}, {3, 1, 14},  {33, 0, 42}, {26, 1, 11}, {36, 0, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(BboxGetCoreMapId(c.core, c.which), c.map) << c.core << "/" << c.which;
    }
    // Cores 36 and 40 both give map 0, but just 40 is reported as an invalid parameter. The log
    // line is therefore what tells a core id out of range from a valid core that has no map.
    EXPECT_TRUE(Logged("Invalid parameter [coreid](40)."));
    EXPECT_FALSE(Logged("Invalid parameter [coreid](36)."));
    mestivo::StopCapture();
    EXPECT_EQ(BboxGetPlaintextMap(99), nullptr);
    EXPECT_EQ(BboxGetPlaintextFileName(99), nullptr);
    EXPECT_STREQ(BboxGetPlaintextFileName(66), "hdr.txt");
}

// ---------------------------------------------------------------- map tables

TEST(BboxMapTable, EveryRowHasItsItemCountAndFile)
{
    // The rows stand in table order, because the loop below compares position by position. Adding,
    // removing or moving a map, or changing its number of items, has to be repeated here.
    struct Row {
        uint32_t id, num;
        const char *fname;
    } rows[] = {{1, 1, "driver.txt"},      {6, 19, "teeos.txt"},      {3, 47, "lpm.txt"},
                {10, 1, "lpm.txt"},        {22, 64, "pmu.reg"},       {23, 7, "lpm.log"},
                {21, 31, "ddr_mntn.txt"},  {33, 1, "hsm.txt"},        {34, 1, "hsm.txt"},
                {35, 7, "hsm.log"},        {4, 1, "dvpp.txt"},        {2, 1, "ts.txt"},
                {14, 1, "ts.txt"},         {42, 1, "kbox.txt"},       {11, 44, "atf.txt"},
                {15, 1, "ts.log"},         {44, 15, "hdr.log"},       {45, 9, "hdr.log"},
                {48, 8, "hdr.log"},        {49, 27, "hdr.log"},       {58, 82, "hdr.log"},
                {60, 14, "hdr.log"},       {61, 10, "hdr_status.txt"}, {62, 10, "hdr_status.txt"},
                {63, 4, "hdr_status.txt"}, {64, 20, "hdr_status.txt"}, {65, 78, "hdr_status.txt"},
                {66, 4, "hdr.txt"},        {68, 28, "chip_dfx_full.txt"}, {67, 17, "chip_dfx_full.txt"},
                {73, 15, "chip_dfx_full.txt"}, {16, 3, "device_os.log"}, {17, 3, "device_os.log"},
                {18, 20, "device_fw.log"}, {19, 2, "event.log"},      {20, 2, "device_os.log"}};
    size_t n = 0;
    // The table ends at the row whose file name is null, not at a stored count. The assertion
    // inside the loop keeps a longer table from reading past rows, and the comparison after the
    // loop catches a shorter one.
    for (const BboxPlaintextMap *m = kBboxPlaintextMaps; m->fname != nullptr; m++, n++) {
        ASSERT_LT(n, std::size(rows));
        EXPECT_EQ(m->id, rows[n].id) << "table order at row " << n;
        EXPECT_EQ(m->num, rows[n].num) << "map " << m->id;
        EXPECT_STREQ(m->fname, rows[n].fname) << "map " << m->id;
    }
    EXPECT_EQ(n, std::size(rows));
    // These compare table addresses, not contents: maps 16 and 17 share one item table, while map
    // 20 has a table of its own although it writes the same file name.
    EXPECT_EQ(BboxGetPlaintextMap(16)->table, BboxGetPlaintextMap(17)->table);
    EXPECT_NE(BboxGetPlaintextMap(20)->table, BboxGetPlaintextMap(16)->table);
    // Checks the first nine entries of the core table in their stored order. The pointer simply
    // advances, so the table must hold at least nine entries.
    const BboxCoreMap *c = kBboxCoreTable;
    for (uint8_t id : {1, 12, 21, 27, 10, 3, 33, 26, 37}) {
        EXPECT_EQ((c++)->coreid, id);
    }
}

TEST(BboxMapTable, SpotValuesOfEveryMap)
{
    // Each spot names a map, an item index in it and the item's expected label, type, offset and
    // length. The index is checked against the map's count before the item is read.
    struct Spot {
        uint32_t map, index;
        const char *label;
        uint32_t type, offset, length;
    } spots[] = {
        {1, 0, "driver info", 0x3, 0x0, 0x20000},
        {6, 0, "tee log header", 0x1003, 0x1, 0x6},       {6, 8, "tee log info", 0x2301, 0x2DC, 0x1FD24},
        {6, 18, "log_str step", 0x2308, 0x40, 0x0},
        {3, 1, "", 0x2101, 0x65637865, 0x2},              {3, 6, "fault_regs_dfsr", 0x5, 0x1410, 0x4},
        {3, 45, "prog_regs_spsr", 0x5, 0x14AC, 0x4},      {3, 46, "log", 0x3, 0xDC80, 0x400},
        {10, 0, "start_steps", 0x3, 0x0, 0x800},
        {22, 28, "2E7H", 0x4, 0x1C, 0x1},                 {22, 35, "reserve", 0x4, 0x26, 0x1},
        {22, 44, "0x79", 0x4, 0x61, 0x2},                 {22, 63, "0x7E", 0x4, 0xA7, 0x1},
        {23, 3, "buf_write", 0x2202, 0x40, 0x4},          {23, 6, "lpm log info", 0x3, 0x80, 0x1FF80},
        {21, 4, "manufacteryId[0]", 0x5, 0x10, 0x4},      {21, 30, "freq", 0x5, 0x78, 0x4},
        {33, 0, "hsm info", 0x3, 0x0, 0x1000},            {34, 0, "hsm start info", 0x3, 0x0, 0x1000},
        {35, 5, "hsm log", 0x1004, 0x1, 0x1},             {4, 0, "dvpp info", 0x3, 0x0, 0x10000},
        {2, 0, "ts info", 0x3, 0x0, 0x1E6E00},            {14, 0, "ts start info", 0x3, 0x0, 0x19000},
        {42, 0, "os kbox info", 0x3, 0x3000, 0x4FD000},
        {11, 2, "x30", 0x4, 0x10, 0x8},                   {11, 41, "far_el3", 0x4, 0x148, 0x8},
        {11, 43, "bak log info", 0x3, 0x7A08, 0x77F8},    {15, 0, "ts log info", 0x3, 0x80, 0xFFF80},
        {44, 4, "is used", 0x2101, 0x1, 0xFF},            {44, 13, "hboot2 exc point", 0x5, 0x30, 0x4},
        {45, 8, "[DDR log]", 0x3, 0x400, 0xC00},          {48, 5, "HDR_BOOT_DDR", 0x2002, 0x3000, 0x1000},
        {48, 6, "table_index", 0x2003, 0x2D, 0x1},        {49, 25, "HDR_BOOT_AREA", 0x2002, 0x2D000, 0x7800},
        {58, 25, "error area count", 0x5, 0x70, 0x4},     {58, 81, "  reset number", 0x5, 0x118, 0x4},
        {60, 1, "", 0x2101, 0xEAEA2020, 0xFF},            {60, 12, "table_index", 0x2003, 0x31, 0x1},
        {61, 1, "", 0x2101, 0x76, 0xFF},                  {62, 1, "", 0x2101, 0x77, 0xFF},
        {63, 3, "table_index", 0x2003, 0x3E, 0x1},        {64, 17, "loop block", 0x2170, 0x3000, 0xC00},
        {64, 18, "block info", 0x2171, 0x80, 0x18},       {65, 72, "  exception", 0x2050, 0x74, 0x1},
        {65, 77, "table_index", 0x2003, 0x40, 0x1},       {66, 2, "HDR_STATUS", 0x2002, 0x70C00, 0x7C00},
        {68, 24, "TAVLINK0&1 FullInfo", 0x23, 0x1B464, 0x5490}, {68, 27, "MN FullInfo", 0x23, 0x22848, 0x20A0},
        {67, 9, "is used", 0x2101, 0x1, 0x7},             {67, 15, "CDR_FULL", 0x2002, 0xC800, 0x800000},
        {73, 8, "flag", 0x5, 0x30, 0x1},                  {73, 14, "table_index", 0x2003, 0x44, 0x1},
        {16, 2, "device_os.log.2", 0x3, 0x200050, 0xFFFB0}, {17, 1, "device_os.log.1", 0x3, 0x100050, 0xFFFB0},
        {18, 19, "device_fw.log.19", 0x3, 0x1300050, 0xFFFB0}, {19, 1, "run_event.log.1", 0x3, 0x100050, 0xFFFB0},
        {20, 0, "sec.log.0", 0x3, 0x50, 0xFFFB0},
    };
    // Collects the distinct map ids. The 36 expected at the end equals the number of rows in the
    // test above, so a map added there needs at least one spot here as well.
    std::set<uint32_t> seen;
    for (const Spot &s : spots) {
        const BboxPlaintextMap *m = BboxGetPlaintextMap(s.map);
        ASSERT_NE(m, nullptr) << s.map;
        ASSERT_LT(s.index, m->num) << s.map;
        const BboxPlaintextItem &it = m->table[s.index];
        EXPECT_STREQ(it.name, s.label) << s.map << "[" << s.index << "]";
        EXPECT_EQ(it.type, s.type) << s.map << "[" << s.index << "]";
        EXPECT_EQ(it.offset, s.offset) << s.map << "[" << s.index << "]";
        EXPECT_EQ(it.length, s.length) << s.map << "[" << s.index << "]";
        seen.insert(s.map);
    }
    EXPECT_EQ(seen.size(), 36u) << "every map is spot-checked";
}

// ---------------------------------------------------------------- interpreter

constexpr uint32_t kT = 900;  // ids of the test maps

// Expands to a bare braced list. It can therefore stand in an array initialiser, or behind the
// type name to build a temporary, as TestMaps does for its assignments.
#define ITEM(label, type, off, len) {label, type, off, len}

// One item for each print type, in the order of the text expected in PrintTypesFormatTheirFields.
// For type 0xA the length field is not a size but the fill character: 0x2D draws dashes, 0x2A
// asterisks, and 0 falls back to the equals sign. Type 7 prints nothing.
const BboxPlaintextItem kPrints[] = {
    ITEM("text", 2, 0, 8),        ITEM("block", 3, 8, 8),       ITEM("hex", 4, 0, 4),  ITEM("num", 5, 0, 2),
    ITEM("num20", 0x20, 0, 8),    ITEM("raw", 6, 0, 3),         ITEM("fixed", 8, 0, 0), ITEM("nl", 9, 0, 0),
    ITEM("dash", 0xA, 0, 0x2D),   ITEM("equals", 0xA, 0, 0x3D), ITEM("zero", 0xA, 0, 0), ITEM("quiet", 7, 0, 4),
    ITEM("regs", 0x23, 0, 0x14),  ITEM("long label of 16+", 0xA, 0, 0x2A),
};
const BboxPlaintextItem kEmptyText[] = {ITEM("none", 2, 16, 4), ITEM("zero len", 3, 0, 0)};
// The middle item asks for a 3-byte number, a width BboxDataGetValue refuses. The items around it
// show that the line before is kept and that the walk does not reach the one behind.
const BboxPlaintextItem kWidth3[] = {ITEM("first", 5, 0, 4), ITEM("bad", 5, 4, 3), ITEM("after", 5, 0, 4)};
// In a case item (0x2060) the offset field is the value to compare with, not a position: 1 picks
// "one" and 2 picks "two". Item 0x2061 is the default, and "tail" lies behind the group, so it is
// printed whichever label was chosen.
const BboxPlaintextItem kSwitch[] = {ITEM("mode", 0x2050, 0, 4), ITEM("one", 0x2060, 1, 0), ITEM("two", 0x2060, 2, 0),
                                     ITEM("other", 0x2061, 0, 0), ITEM("tail", 8, 0, 0)};
// Not const, because TestMaps fills the items 1 to 11. Its default stands at index 10, behind nine
// cases that a zero value does not match.
BboxPlaintextItem kFarDefault[12] = {ITEM("mode", 0x2050, 0, 4)};
// The condition's offset field is the value to compare with and its length is the number of items
// to skip when the condition fails. Here that is one item, "skipped"; "kept" is printed either
// way.
const BboxPlaintextItem kCondMasks[] = {ITEM("if", 0x2100, 0, 4), ITEM("below", 0x2102, 5, 1), ITEM("skipped", 8, 0, 0),
                                        ITEM("kept", 8, 0, 0)};
const BboxPlaintextItem kBadCtrl[] = {ITEM("if", 0x2100, 0, 4), ITEM("not a mask", 5, 0, 4)};
const BboxPlaintextItem kBadType[] = {ITEM("before", 8, 0, 0), ITEM("reserved", 0x3000, 0, 0)};
const BboxPlaintextItem kOutOfRange[] = {ITEM("far", 5, 0x40, 4)};
// Pairs of items, one pair for each level of the redirect chain; TestMaps fills them and copies
// them into the chain's tables.
BboxPlaintextItem kChain[12][2];
// Item 0x2002 sets a window by offset and length, and the 0x2003 item behind it redirects to the
// map named in its offset field, which then sees that window as its data.
const BboxPlaintextItem kWindow[] = {ITEM("inside", 0x2002, 4, 0x100), ITEM("", 0x2003, kT + 40, 0),
                                     ITEM("past", 0x2002, 0x40, 4), ITEM("", 0x2003, kT + 40, 0)};
const BboxPlaintextItem kWindowInner[] = {ITEM("w", 6, 0, 0x1000)};
// The info item gives the count's offset and the size of one block, the loop item the total. Four
// blocks of 0xC bytes make 0x30, so this head adds up and the parse fails later, on data of 0x20
// bytes. The 0x31 of kLoopBig already contradicts 4 * 12 = 48.
const BboxPlaintextItem kLoopShort[] = {ITEM("loop", 0x2170, 0, 0x30), ITEM("info", 0x2171, 4, 0xC),
                                        ITEM("elem", 0x2172, kT + 41, 0)};
const BboxPlaintextItem kLoopBig[] = {ITEM("loop", 0x2170, 0, 0x31), ITEM("info", 0x2171, 4, 0xC),
                                      ITEM("elem", 0x2172, kT + 41, 0)};
const BboxPlaintextItem kElem[] = {ITEM("e", 5, 0, 1)};

// Builds the maps that Interp installs. The rows point into static tables, so those stay valid
// after the return, but the vector itself must live as long as the parser may look maps up in it.
// Interp keeps it in maps_ for that reason.
std::vector<BboxPlaintextMap> TestMaps()
{
    static bool once = false;
    if (!once) {
        once = true;
        // All free places first become cases for the value 9; index 10 is then overwritten with
        // the default. Index 11 stays a case behind it.
        for (uint32_t k = 1; k < 12; k++) {
            kFarDefault[k] = ITEM("case", 0x2060, 9, 0);
        }
        kFarDefault[10] = ITEM("far", 0x2061, 0, 0);
        for (uint32_t k = 0; k < 12; k++) {
            snprintf(kChain[k][0].name, sizeof(kChain[k][0].name), "level %u", k);
            kChain[k][0].type = 8;
            // Levels 0 to 10 get a window of four bytes for the redirect that follows. The last
            // level has nowhere to go and gets a plain line feed item.
            kChain[k][1] = k + 1 < 12 ? BboxPlaintextItem ITEM("down", 0x2002, 0, 4) : BboxPlaintextItem ITEM("x", 9, 0, 0);
        }
    }
    std::vector<BboxPlaintextMap> maps = {
        {kT, std::size(kPrints), kPrints, "t.txt"},
        {kT + 1, std::size(kEmptyText), kEmptyText, "t.txt"},
        {kT + 2, std::size(kWidth3), kWidth3, "t.txt"},
        {kT + 3, std::size(kSwitch), kSwitch, "t.txt"},
        {kT + 4, std::size(kFarDefault), kFarDefault, "t.txt"},
        {kT + 5, std::size(kCondMasks), kCondMasks, "t.txt"},
        {kT + 6, std::size(kBadCtrl), kBadCtrl, "t.txt"},
        {kT + 7, std::size(kBadType), kBadType, "t.txt"},
        {kT + 8, std::size(kOutOfRange), kOutOfRange, "t.txt"},
        {kT + 9, std::size(kWindow), kWindow, "t.txt"},
        {kT + 40, std::size(kWindowInner), kWindowInner, "t.txt"},
        {kT + 41, std::size(kElem), kElem, "t.txt"},
        {kT + 42, std::size(kLoopShort), kLoopShort, "t.txt"},
        {kT + 43, std::size(kLoopBig), kLoopBig, "t.txt"},
    };
    // A chain of twelve maps, each redirecting to the next.
    static BboxPlaintextItem chain[12][3];
    // Map kT + 20 + k prints "level k", sets the window and redirects to kT + 21 + k. The last map
    // counts 2 items instead of 3, which leaves its redirect to the absent map kT + 32 outside the
    // walk.
    for (uint32_t k = 0; k < 12; k++) {
        chain[k][0] = kChain[k][0];
        chain[k][1] = kChain[k][1];
        chain[k][2] = BboxPlaintextItem ITEM("", 0x2003, kT + 21 + k, 0);
        maps.push_back({kT + 20 + k, k + 1 < 12 ? 3u : 2u, chain[k], "chain.txt"});
    }
    // The row with the null file name ends the list, the same end mark as in the built-in table.
    // It has to stay the last row.
    maps.push_back({0, 0, nullptr, nullptr});
    return maps;
}

class Interp : public Parse {
protected:
    void SetUp() override
    {
        Parse::SetUp();
        maps_ = TestMaps();
        // The parser is handed the vector's storage, so maps_ must not grow or be reassigned while
        // it is installed. Parse::TearDown removes the pointer again.
        BboxSetExtraPlaintextMaps(maps_.data());
    }
    std::vector<BboxPlaintextMap> maps_;
};

TEST_F(Interp, PrintTypesFormatTheirFields)
{
    Image im;
    // The explicit length of 8 keeps the zero byte inside the second text, which ends the printed
    // block after "line". The regs item shows that the bytes behind the zero are still in the
    // data.
    im.Text(0, "ABCDEFGH").Text(8, std::string("line\n\0zz", 8)).U32(16, 0x11223344).U32(20, 0);
    ASSERT_EQ(BboxParsePlaintext(dir_.c_str(), kT, im.data(), 24), 0);
    // The hex item prints bytes in memory order, 41424344, while the number items load them
    // little-endian, so the first two bytes become 0x4241. The regs item prints four words a row
    // behind a row index: 0x14 bytes are five words, hence a second row with one word. Titles are
    // 52 columns wide with the label cut to 15 characters: 20 + 4 + 28 for "dash", 20 + 15 + 17
    // for the long one.
    std::string want = "text: ABCDEFG\n"                      // the field's last byte is never text
                       "block:\nline\n"                        // already ends with a line feed
                       + Pad("hex") + ": 41424344\n" + Num("num", "0x4241") + Num("num20", "0x4847464544434241") +
                       "raw:\nABC\n" + "fixed\n" + "\n" + std::string(20, '-') + "dash" + std::string(28, '-') + "\n" +
                       std::string(20, '=') + "equals" + std::string(26, '=') + "\n" + std::string(20, '=') + "zero" +
                       std::string(28, '=') + "\n" + "regs:\n0x0 44434241 48474645 656e696c 7a7a000a\n0x1 11223344\n" +
                       std::string(20, '*') + "long label of 1" + std::string(17, '*') + "\n";
    EXPECT_EQ(File("t.txt"), want);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(im.data()), 8), "ABCDEFGH") << "the received data is unchanged";
}

TEST_F(Interp, EmptyTextsSayNoInformation)
{
    // The text field at 16 holds just zero bytes and the second item has length 0. Both are
    // reported as empty, and neither counts as a failure of the parse.
    Image im(20);
    ASSERT_EQ(BboxParsePlaintext(dir_.c_str(), kT + 1, im.data(), 20), 0);
    EXPECT_EQ(File("t.txt"), "none: no available information.\nzero len: no available information.\n");
}

TEST_F(Interp, FailingItemEndsTheWalkAndKeepsEarlierLines)
{
    // Offsets, lengths and item types in the expected log lines are partly decimal: type 12288 is
    // 0x3000 and offset 64 is 0x40. The column kept holds what the items before the failing one
    // have already written.
    struct Case {
        uint32_t map;
        size_t len;
        const char *kept;
        const char *logged;
    } cases[] = {
        {kT + 2, 16, "first", "save [t.txt], item[1][bad], type[5] failed."},
        {kT + 6, 16, "", "invalid ctrl item type[0x5]."},
        {kT + 7, 16, "before", "save [t.txt], item[1][reserved], type[12288] failed."},
        {kT + 8, 16, "", "output item: offset[64], count[1], out of range: length(16) count(1)"},
        {kT + 4, 16, "", "invalid ctrl item type[0x2061], num[12]."},
        {kT + 42, 0x20, "", "check item[ELEM_CTRL_LOOP_BLOCK] failed."},
        {kT + 43, 0x40, "", "invalid ctrl item, block[4 * 12], but block size[49]."},
    };
    for (const Case &c : cases) {
        mestivo::StartCapture(true);
        // Removes the file of the round before, so the text read back belongs to this map alone.
        // An empty kept matches at position 0 of any text, so for those rows it is the result and
        // the log line that decide.
        unlink((dir_ + "/t.txt").c_str());
        Image im(c.len);
        EXPECT_EQ(BboxParsePlaintext(dir_.c_str(), c.map, im.data(), c.len), -1) << c.map;
        EXPECT_EQ(File("t.txt").find(c.kept), 0u) << c.map;
        EXPECT_TRUE(Logged(c.logged)) << c.map << ": " << c.logged;
    }
}

TEST_F(Interp, SwitchPicksTheCaseOrTheDefault)
{
    // The value 2 is tried first, so it must pass over the case for 1. The value 7 matches neither
    // case and takes the default. The mode line shows the chosen label in place of a number.
    for (auto [value, label] : {std::pair<uint32_t, const char *>{2, "two"}, {1, "one"}, {7, "other"}}) {
        unlink((dir_ + "/t.txt").c_str());
        Image im;
        im.U32(0, value);
        ASSERT_EQ(BboxParsePlaintext(dir_.c_str(), kT + 3, im.data(), 4), 0);
        EXPECT_EQ(File("t.txt"), Pad("mode") + ": " + label + "\ntail\n") << value;
    }
}

TEST_F(Interp, ConditionMaskSkipsItems)
{
    // Mask 2: the walk goes on only while the value is below 5.
    for (auto [value, want] : {std::pair<uint32_t, std::string>{3, "skipped\nkept\n"}, {5, "kept\n"}, {9, "kept\n"}}) {
        unlink((dir_ + "/t.txt").c_str());
        Image im;
        // The condition prints its own value whether it holds or not. 3 is below 5 and both items
        // follow; 5 is not below 5, so the one item behind the condition is skipped, and 9 is
        // treated alike.
        im.U32(0, value);
        ASSERT_EQ(BboxParsePlaintext(dir_.c_str(), kT + 5, im.data(), 4), 0);
        char num[16];
        snprintf(num, sizeof(num), "0x%x", value);
        EXPECT_EQ(File("t.txt"), Num("below", num) + want) << value;
    }
}

TEST_F(Interp, IsUsedConditionOfMap44)
{
    // The fifth item of map 44 demands the value 1 and otherwise skips 0xFF items. The map has
    // just 15, so a value of 0 ends the output right after the "is used" line, while the parse
    // still succeeds.
    for (uint32_t used : {0u, 1u}) {
        unlink((dir_ + "/hdr.log").c_str());
        Image im(0x2C00);
        im.U32(0, 0x1234).U32(0xC, used).U32(0x10, 0xE1).Text(0x480, "bios says hi");
        ASSERT_EQ(BboxParsePlaintext(dir_.c_str(), 44, im.data(), im.size()), 0);
        std::string head = Num("magic", "0x1234") + Num("version", "0x0") + Num("module id", "0x0");
        if (used == 0) {
            EXPECT_EQ(File("hdr.log"), head + Num("is used", "0x0"));
        } else {
            std::string out = File("hdr.log");
            EXPECT_EQ(out.find(head + Num("is used", "0x1") + Num("err code", "0xe1")), 0u);
            EXPECT_NE(out.find("[BIOS info]:\nbios says hi\n"), std::string::npos);
        }
    }
}

TEST_F(Interp, RedirectChainStopsAtTheDepthLimit)
{
    Image im(8);
    ASSERT_EQ(BboxParsePlaintext(dir_.c_str(), kT + 20, im.data(), 8), 0);
    std::string out = File("chain.txt");
    // Level k is printed by map 920 + k. Ten maps run, the levels 0 to 9, and the redirect of map
    // 929 to map 930 is the one that is refused. Hitting the limit is logged and ignored, so the
    // result stays 0.
    EXPECT_EQ(Count(out, "level "), 10u);
    EXPECT_NE(out.find("level 9\n"), std::string::npos);
    EXPECT_EQ(out.find("level 10"), std::string::npos);
    EXPECT_TRUE(Logged("exceed max table redirection depth, ignore redirection to table[930]"));
    // The counter is back at zero: a new parse walks the whole depth again.
    unlink((dir_ + "/chain.txt").c_str());
    ASSERT_EQ(BboxParsePlaintext(dir_.c_str(), kT + 20, im.data(), 8), 0);
    EXPECT_EQ(Count(File("chain.txt"), "level "), 10u);
}

TEST_F(Interp, RedirectWindowsAreCutAtTheOutermostData)
{
    Image im;
    // The inner map asks for 0x1000 bytes. The first window starts at 4 in 16 bytes of data, so 12
    // bytes are left for it and the output begins at the character "4".
    im.Text(0, "0123456789abcdef");
    ASSERT_EQ(BboxParsePlaintext(dir_.c_str(), kT + 9, im.data(), 16), 0);
    // The first window reaches past the data and is cut; the second starts
    // past it and is skipped.
    EXPECT_EQ(File("t.txt"), "w:\n456789abcdef\n");
}

TEST_F(Interp, Map60IsSilentWithoutItsMagic)
{
    Image im(0x400);
    // One bit away from the expected magic. The mismatch skips the rest of the map before anything
    // is printed, so not even an empty hdr.log appears, yet the parse returns 0.
    im.U32(0, 0xEAEA2021);
    ASSERT_EQ(BboxParsePlaintext(dir_.c_str(), 60, im.data(), im.size()), 0);
    EXPECT_FALSE(Has("hdr.log"));
    im.U32(0, 0xEAEA2020).U32(8, 3);
    ASSERT_EQ(BboxParsePlaintext(dir_.c_str(), 60, im.data(), im.size()), 0);
    EXPECT_EQ(File("hdr.log").find(std::string(20, '=') + "head info" + std::string(23, '=') + "\n" +
                                   Num("magic", "0xeaea2020") + Num("version", "0x0") + Num("reset count", "0x3")),
              0u);
}

TEST_F(Interp, Map65NamesAreaTypesAndExceptionFlags)
{
    Image im(0x400);
    im.U32(0, 0x48445253).U32(0x38, 0x4849).U32(0x3C, 0x5752).U8(0x44, 1).U32(0x48, 0x1111).U32(0x4C, 0x9).U8(0x54, 2);
    ASSERT_EQ(BboxParsePlaintext(dir_.c_str(), 65, im.data(), im.size()), 0);
    // The two texts are searched as one string, so area 2 must follow area 1 directly, with just
    // the blank line that ends each area between them. The type, status and exception codes appear
    // as names, without their numbers.
    std::string out = File("hdr_status.txt");
    std::string area1 = "[area 1 control info]\n" + Num("  reset num", "0x0") + Pad("  type") + ": history\n" +
                        Pad("  rw status") + ": wait read\n" + Pad("  exception") + ": true\n\n";
    std::string area2 = "[area 2 control info]\n" + Num("  reset num", "0x0") + Pad("  type") + ": unused\n" +
                        Pad("  rw status") + ": init\n" + Pad("  exception") + ": false\n\n";
    EXPECT_NE(out.find(area1 + area2), std::string::npos) << out;
    EXPECT_NE(out.find(Pad("  type") + ": current\n" + Pad("  rw status") + ": writing\n"), std::string::npos);
}

TEST_F(Interp, Map64RepeatsMap63OverEveryBlock)
{
    // Five areas of 0xC00 bytes, 128 blocks of 24 bytes each; every block
    // carries the boot block's mark at byte 4.
    Image im(0x3C00);
    // 128 blocks of 24 bytes fill an area's 0xC00 bytes exactly, and five areas fill the image up
    // to 0x3C00. The block number is stored in the byte behind the mark so that single blocks can
    // be found in the output.
    for (uint32_t a = 0; a < 5; a++) {
        for (uint32_t b = 0; b < 128; b++) {
            im.U8(0xC00 * a + 24 * b + 4, 0x76).U8(0xC00 * a + 24 * b + 5, b);
        }
    }
    ASSERT_EQ(BboxParsePlaintext(dir_.c_str(), 64, im.data(), im.size()), 0);
    std::string out = File("hdr_status.txt");
    // 5 * 128 = 640 blocks are printed, each with one magic line. Block 127, that is 0x7f, occurs
    // once in each area and therefore five times.
    EXPECT_EQ(Count(out, Pad("magic")), 640u);
    EXPECT_EQ(Count(out, Num("block id", "0x7f")), 5u);
    EXPECT_EQ(Count(out, "area "), 5u);
    // One byte short: the last element of the last area does not fit.
    unlink((dir_ + "/hdr_status.txt").c_str());
    // The missing byte belongs to block 640, so 639 complete blocks are printed before the parse
    // fails. Earlier output is kept here just as it is for a failing item.
    EXPECT_EQ(BboxParsePlaintext(dir_.c_str(), 64, im.data(), im.size() - 1), -1);
    EXPECT_EQ(Count(File("hdr_status.txt"), Pad("magic")), 639u);
}

// ---------------------------------------------------------------- loop buffers and list logs

class LoopLog : public Interp {
protected:
    // The lpm log of core 12 (map 23) into "log/lpm.log".
    std::string Lpm(const Image &im, int expect = 0)
    {
        // Tests call this helper repeatedly on one dump directory, so the old log is removed first
        // and the returned text is that of this call alone.
        unlink((dir_ + "/log/lpm.log").c_str());
        EXPECT_EQ(BboxParseToLogDir(dir_.c_str(), 23, im.data(), im.size()), expect);
        return File("log/lpm.log");
    }
};

// The alphabet repeats with a period of 26, so the slices the tests cut start with different
// letters: position 0 is A, 0x40 is M and 0x80 is Y. Output taken from the wrong place therefore
// shows in the comparison.
std::string Data256()
{
    std::string d;
    for (int i = 0; i < 0x100; i++) {
        d += static_cast<char>('A' + i % 26);
    }
    return d;
}

TEST_F(LoopLog, CharacterLogInTimeOrder)
{
    std::string d = Data256();
    std::string head = Num("log level", "0x3") + "lpm log info:\n";
    Image im = BuildCharLoop(0x10, 0x40, 0x20000, d);
    im.Fit(0x20000);
    // Not wrapped: read 0x10 .. write 0x40.
    EXPECT_EQ(Lpm(im), head + d.substr(0x10, 0x30));
    // Read at or past write: the first write bytes.
    im.U32(0, 0x40).U32(0x40, 0x20);
    // The read position is at 0 in the head and the write position at 0x40. With read 0x40 and
    // write 0x20 the log is still not marked as wrapped, so the 0x20 bytes up to the write
    // position are printed and nothing from behind it.
    EXPECT_EQ(Lpm(im), head + d.substr(0, 0x20));
    // The data item's 0x1FF80 bytes do not fit a buffer length of 0x180.
    im.U32(4, 0x180);
    EXPECT_NE(Lpm(im, -1).find("bad loop buffer head info:\n"), std::string::npos);
    // The data item starts at 0x80 and is 0x1FF80 long, so it ends at 0x20000, far beyond the
    // stated buffer of 0x180. The message gives these as the decimal numbers 128, 130944 and 384.
    EXPECT_TRUE(Logged("log offset 128 len 130944 out of buffer length 384."));
}

// The length of a 0x1003 or 0x1004 item is the number of items that belong to it: five head fields
// and one data item here. An item added to a group must raise that number. The data length item
// has length 0 and carries its value, 0x100, in the offset field.
const BboxPlaintextItem kWrapLog[] = {
    ITEM("head", 0x1003, 1, 5),       ITEM("read", 0x2201, 0, 4),  ITEM("write", 0x2202, 4, 4),
    ITEM("len", 0x2203, 8, 4),        ITEM("wrap", 0x2205, 12, 4), ITEM("data len", 0x2204, 0x100, 0),
    ITEM("log", 0x1004, 1, 1),        ITEM("data", 3, 0x10, 0x200),
};
// The head has no item for the write position. The log names the bitmap 5, with two bits set for
// the two fields that are present, and the parse is refused before any data is printed.
const BboxPlaintextItem kNoWrite[] = {ITEM("head", 0x1003, 1, 2), ITEM("read", 0x2201, 0, 4), ITEM("len", 0x2203, 8, 4),
                                      ITEM("log", 0x1004, 1, 1), ITEM("data", 3, 0x10, 0x100)};
// The last item lies outside the log's groups. It shows that the walk resumes behind the data item
// instead of ending with the log.
const BboxPlaintextItem kAfterLog[] = {ITEM("head", 0x1003, 1, 3), ITEM("read", 0x2201, 0, 4), ITEM("write", 0x2202, 4, 4),
                                       ITEM("len", 0x2203, 8, 4),  ITEM("log", 0x1004, 1, 1),   ITEM("data", 3, 0x10, 0x20),
                                       ITEM("after", 8, 0, 0)};

TEST_F(LoopLog, WrappedLogsAndBadHeads)
{
    static const BboxPlaintextMap maps[] = {{kT + 50, std::size(kWrapLog), kWrapLog, "w.log"},
                                            {kT + 51, std::size(kNoWrite), kNoWrite, "w.log"},
                                            {kT + 52, std::size(kAfterLog), kAfterLog, "w.log"},
                                            {0, 0, nullptr, nullptr}};
    BboxSetExtraPlaintextMaps(maps);
    std::string d = Data256();
    // In the wrapped rows the older text comes first. With read 0 the output starts at the write
    // position 0x40, runs to the end and continues from 0 to 0x40. With read 0x80, ahead of write,
    // it starts at 0x80 and leaves out 0x40 to 0x80. Write 0x101 is one past the data length of
    // 0x100 and is refused.
    struct Case {
        uint32_t map;
        uint32_t read, write, wrap;
        int result;
        std::string out;
        const char *logged;
    } cases[] = {
        {kT + 50, 0, 0x40, 1, 0, "data:\n" + d.substr(0x40) + d.substr(0, 0x40), nullptr},
        {kT + 50, 0x80, 0x40, 1, 0, "data:\n" + d.substr(0x80) + d.substr(0, 0x40), nullptr},
        {kT + 50, 0, 0x101, 0, -1, "", "log read_ptr 0, write_ptr 257 out of data length 256."},
        {kT + 51, 0, 0x40, 0, -1,
         "bad loop buffer head info:\n  readPtr:  0x0\n  writePtr: 0x0\n  bufLen:   0x110\n  dataLen:  0x0\n"
         "  rollback: 0\n  bitMap:   0x5\n  totalLen: 0x110\n",
         "loopbuffer header bitmap[5] check failed."},
        {kT + 52, 0, 0x8, 0, 0, "data:\n" + d.substr(0, 8) + "after\n", nullptr},
    };
    for (const Case &c : cases) {
        mestivo::StartCapture(true);
        unlink((dir_ + "/w.log").c_str());
        Image im;
        // All maps read the same layout: read at 0, write at 4, buffer length at 8, wrap flag at
        // 12 and the text from 0x10. The buffer length 0x110 is this 0x10 byte head plus 0x100
        // bytes of text.
        im.U32(0, c.read).U32(4, c.write).U32(8, 0x110).U32(12, c.wrap).Text(0x10, d);
        EXPECT_EQ(BboxParsePlaintext(dir_.c_str(), c.map, im.data(), im.size()), c.result) << c.map << "/" << c.write;
        std::string out = File("w.log");
        if (c.result == 0) {
            EXPECT_EQ(out, c.out);
        } else {
            // A refused head is dumped field by field into the output file as well as logged. The
            // row that gives the whole dump checks it in full; the other leaves out empty, so this
            // prefix is its check on the file.
            EXPECT_NE(out.find("bad loop buffer head info:\n  readPtr:  0x"), std::string::npos) << out;
            EXPECT_NE(out.find(c.out), std::string::npos) << out;
            EXPECT_TRUE(Logged(c.logged)) << c.logged;
        }
    }
}

// The teeos log of core 21 (map 6): a loop-buffer head and a list of records.
TEST_F(LoopLog, ListLogRecords)
{
    // Each record gives its magic, its text, the text length and the space reserved for the text.
    // The second record has another magic and is passed over without ending the list. The third is
    // cut at 6 characters, which also drops its line feed, so "third" follows "second" on the same
    // line.
    auto recs = ListRecords({{0x5A5A, "first\n", 6, 0x40},
                             {0x1234, "wrong magic\n", 12, 0x40},
                             {0x5A5A, "second, cut by its length", 6, 0x40},
                             {0x5A5A, "third\n", 6, 0x40}});
    Image im = BuildTeeLog(static_cast<uint32_t>(recs.size()), 0, static_cast<uint32_t>(recs.size()), recs);
    ASSERT_EQ(BboxParseToBboxDir(dir_.c_str(), 6, im.data(), im.size()), 0);
    std::string out = File("bbox/teeos.txt");
    EXPECT_EQ(out, Num("log level", "0x2") + "version info:\ntee 1.0\n" + "tee log info:\n" + "first\nsecondthird\n");
}

TEST_F(LoopLog, ListLogTextsAreBoundedByTheData)
{
    // The last record's text has no terminator and a length reaching past
    // the data: it is refused, nothing is read past the data.
    Image recs;
    recs.b = ListRecords({{0x5A5A, "ok\n", 3, 0x40}});
    // The second record starts at 0x80, behind 0x40 bytes of head and 0x40 of text. The cut in the
    // next line leaves it 0x48 bytes, its head and 8 bytes of text, although its length field at
    // 0x28 claims 0x7FFF.
    recs.U16(0x80 + 0x20, 0x5A5A).U16(0x80 + 0x28, 0x7FFF).U16(0x80 + 0x2A, 0x40);
    recs.b.resize(0x80 + 0x48, 'Z');
    std::vector<uint8_t> exact(recs.b);
    Image im = BuildTeeLog(static_cast<uint32_t>(exact.size()), 0, static_cast<uint32_t>(exact.size()), exact);
    // The dump ends right after the records.
    im.b.resize(0x2DC + exact.size());
    // The last record could not be read: the list fails after the first
    // record's text.
    EXPECT_EQ(BboxParseToBboxDir(dir_.c_str(), 6, im.data(), im.size()), -1);
    // These are the same numbers in decimal: 72 bytes are left, the text starts at 64, and the
    // two-byte length field at 40 holds 32767. As 64 + 32767 lies beyond 72, the text is refused.
    EXPECT_TRUE(Logged("listlog get strLen failed, len 72, start 64, offset 40, size 2, val 32767."));
    EXPECT_NE(File("bbox/teeos.txt").find("tee log info:\nok\n"), std::string::npos);
}

// With length 0 the head fields carry their values in the offset field, so read is 0, write 0x40
// and the length 0x80. The step of 0 is the fault under test: it and the text offset 4 come back
// in the logged refusal as headStep 0x0 and strPtr 0x4.
const BboxPlaintextItem kZeroStep[] = {
    ITEM("head", 0x1003, 1, 3),     ITEM("read", 0x2201, 0, 0),      ITEM("write", 0x2202, 0x40, 0),
    ITEM("len", 0x2203, 0x80, 0),   ITEM("list", 0x1005, 1, 7),      ITEM("records", 0x2301, 0, 0x80),
    ITEM("magic", 0x2302, 1, 0),    ITEM("magic at", 0x2303, 0, 1),  ITEM("step", 0x2308, 0, 0),
    ITEM("text", 0x2304, 4, 0),     ITEM("len at", 0x2305, 2, 1),    ITEM("buf at", 0x2306, 3, 1),
};

TEST_F(LoopLog, ListLogWithoutStepIsRefused)
{
    static const BboxPlaintextMap maps[] = {{kT + 60, std::size(kZeroStep), kZeroStep, "l.log"}, {0, 0, nullptr, nullptr}};
    BboxSetExtraPlaintextMaps(maps);
    Image im(0x80);
    EXPECT_EQ(BboxParsePlaintext(dir_.c_str(), kT + 60, im.data(), im.size()), -1);
    EXPECT_TRUE(Logged("Invalid listLog header: strPtr 0x4, headStep 0x0, totalLen 0x80."));
    EXPECT_TRUE(Logged("parse log function return failed."));
}

// ---------------------------------------------------------------- exception area

class Rdr_ : public Parse {};

// The least an exception area needs for its cores to be found: the area of core 2, the application
// processor, at 0x40000000. The other areas are placed by their distance from this address. Its
// length 0x828 is 2088 bytes, the shortest that BboxApAreaParse accepts.
Rdr BaseRdr()
{
    Rdr r;
    r.areas.push_back({0x40000000, 0x828, 2, {}});
    return r;
}

TEST_F(Rdr_, EventsOldestFirstAcrossTheWrap)
{
    Rdr r = BaseRdr();
    r.eventNum = 60;
    r.eventNext = 7;
    for (uint32_t k = 0; k < 50; k++) {
        r.events.push_back({1, 0, 0x100 + k, 0x24, 2, 0, "ts" + std::to_string(k)});
    }
    Image im = BuildRdr(r);
    ASSERT_EQ(BboxParseRdrArea(im.data(), im.size(), dir_.c_str()), 0);
    std::vector<std::string> codes;
    for (const std::string &l : Lines(File("bbox/bbox_info.txt"))) {
        if (l.rfind("system exception code[", 0) == 0) {
            // The line's opening text up to the bracket is 22 characters long, and the code behind
            // it has ten, such as 0x00000107.
            codes.push_back(l.substr(22, 10));
        }
    }
    ASSERT_EQ(codes.size(), 50u);
    EXPECT_EQ(codes.front(), "0x00000107");
    EXPECT_EQ(codes[42], "0x00000131");
    EXPECT_EQ(codes[43], "0x00000100");
    EXPECT_EQ(codes.back(), "0x00000106");
}

TEST_F(Rdr_, RefusedAreasWriteNothing)
{
    Rdr r = BaseRdr();
    // Each row breaks one thing: a wrong magic with a sufficient length, then the right magic with
    // a length one byte short. 0x1828 is the 0x1000 bytes before the areas plus the application
    // processor's 0x828. The refusal comes before the bbox directory is created.
    struct Case {
        uint32_t magic;
        size_t size;
        const char *logged;
    } cases[] = {{0xDEAD8D8C, 0x1828, "magic(0xdead8d8c) and version(0x10002) is wrong"},
                 {0xDEAD8D8D, 0x1827, "invalid param, length[6183]."}};
    for (const Case &c : cases) {
        r.magic = c.magic;
        Image im = BuildRdr(r);
        EXPECT_EQ(BboxParseRdrArea(im.data(), c.size, dir_.c_str()), -1);
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
        EXPECT_FALSE(Has("bbox"));
    }
}

TEST_F(Rdr_, CoreAreasArePlacedByTheirAddress)
{
    Rdr r = BaseRdr();
    std::string kbox = "crash record\n";
    Image kb = BuildKbox(kbox);
    uint64_t ap = 0x40000000;
    // Core 33 at 0x1000 past the AP; core 26 whose area would run past the
    // end; core 1 at an address whose distance cannot be added safely.
    r.areas.push_back({ap + 0x1000, static_cast<uint32_t>(kb.size()), 33, kb.b});
    r.areas.push_back({ap + 0x1000 + kb.size(), 0x100000, 26, {}});
    r.areas.push_back({UINT64_MAX - 8, 0x10, 1, {}});
    // Core 12 lies below the application processor's address, so its distance would be negative.
    // Like the two areas before it, it is passed over without failing the parse, and core 33 is
    // still written.
    r.areas.push_back({ap - 0x1000, 0x10, 12, {}});
    Image im = BuildRdr(r);
    ASSERT_EQ(BboxParseRdrArea(im.data(), im.size(), dir_.c_str()), 0);
    EXPECT_EQ(File("bbox/kbox.txt"), "os kbox info:\n" + kbox);
    EXPECT_FALSE(Has("bbox/atf.txt"));
    EXPECT_FALSE(Has("bbox/driver.txt"));
    EXPECT_FALSE(Has("bbox/lpm.txt"));
    std::string info = File("bbox/bbox_info.txt");
    EXPECT_NE(info.find("\narea info:\n==================================================\n"), std::string::npos);
    // An area whose data is refused still has its line in the area table; core 26 is listed here
    // although no atf.txt was written. The offset column shows 0xffffffff in place of the address.
    EXPECT_NE(info.find("ATF            \t offset:0xffffffff\t length:0x100000\n"), std::string::npos) << info;
}

TEST_F(Rdr_, NoApAreaStopsAfterTheHeader)
{
    Rdr r;
    // Without an area for core 2 there is no base to place core 33 from, so its data is not looked
    // for. The header text and the os directory have been created by then, and the result is still
    // 0.
    r.areas.push_back({0x1000, 0x10, 33, {}});
    Image im = BuildRdr(r);
    ASSERT_EQ(BboxParseRdrArea(im.data(), im.size(), dir_.c_str()), 0);
    EXPECT_TRUE(Logged("no get ap ddr addr."));
    EXPECT_TRUE(Has("bbox/bbox_info.txt"));
    EXPECT_TRUE(Has("bbox/os/"));
}

TEST_F(Rdr_, CoreHeadsAndBlockWalks)
{
    // An id of 0 asks for the core's regular exception id; a case that needs an odd id passes its
    // own. Kind 2 marks the blocks that go to the core's alternative map.
    auto blk = [](uint32_t core, const std::string &text, uint32_t id = 0, uint16_t kind = 0) {
        return CoreBlock{1700000000, 5, id ? id : ExceptId(core), kind, Bytes(text)};
    };
    // Nine blocks are more than the six that a head of this version gives output for, so the first
    // two cases can count where the walk stops.
    std::vector<CoreBlock> nine;
    for (int k = 0; k < 9; k++) {
        nine.push_back(blk(10, "dvpp " + std::to_string(k) + "\n"));
    }
    // The file name and the needle say which map was chosen, the count how many blocks reached it.
    // In the version 1.1 cases a block of kind 2 is printed through the alternative map without a
    // title, even with an id that names no core. A zero count checks that a text is absent.
    struct Case {
        const char *name;
        uint32_t core;
        Image data;
        const char *file;
        size_t count;  // occurrences of needle
        const char *needle;
    } cases[] = {
        {"1.2 count 9 gives 6", 10, BuildCoreHead(0x56312E32, nine, 9), "dvpp.txt", 6, "dvpp info:\ndvpp "},
        {"1.2 titles", 10, BuildCoreHead(0x56312E32, nine, 9), "dvpp.txt", 6, ", time: 20231114221320-000000005\n"},
        {"1.2 invalid id skipped", 10, BuildCoreHead(0x56312E32, {blk(10, "a\n", 0x40000001), blk(10, "b\n")}),
         "dvpp.txt", 1, "dvpp info:\nb\n"},
        {"1.1 kind 2 id 0 alternative", 12, BuildCoreHead(0x56312E31, {blk(12, "alt text\n", 0x1, 2)}), "lpm.txt", 1,
         "start_steps:\nalt text\n"},
        {"1.1 kind 2 no title", 12, BuildCoreHead(0x56312E31, {blk(12, "alt text", 0x1, 2)}), "lpm.txt", 0, "block id"},
        {"single in 1.1", 3, BuildCoreHead(0xBABA0514, {blk(3, "ts text")}), "ts.txt", 1,
         "block id: 0, exception id: 0x80060001"},
        {"single in 1.2", 1, BuildCoreHead(0xBABA0514, {blk(1, "drv\n")}, -1, 0x200, true), "driver.txt", 1,
         "driver info:\ndrv\n"},
        {"no head 1.2", 21, Image(0x300), "teeos.txt", 1, "bad loop buffer head info"},
        {"no head core 12", 12, BuildKbox("x", 0x12345678), "lpm.txt", 1, "start_steps:\n"},
    };
    for (Case &c : cases) {
        // The case's index in the array names its directory, c0, c1 and so on, so cases writing
        // the same file, such as dvpp.txt, do not mix their output.
        std::string sub = std::string("c") + std::to_string(&c - cases);
        char path[kBboxPathMax];
        ASSERT_EQ(BboxCreateSubDir(path, sizeof(path), dir_.c_str(), sub.c_str()), 0);
        BboxParseCoreData(path, c.core, c.data.data(), c.data.size());
        EXPECT_EQ(Count(File(sub + "/" + c.file), c.needle), c.count) << c.name << "\n" << File(sub + "/" + c.file);
    }
}

TEST_F(Rdr_, CrashBoxCores)
{
    Image good = BuildKbox("kbox text");
    Image bad = BuildKbox("kbox text", 0x20190327);
    // A wrong magic means there is no crash record to parse, which is a success without output.
    // This runs before the good record for core 33, since that one creates kbox.txt.
    EXPECT_EQ(BboxParseCoreData(dir_.c_str(), 33, bad.data(), bad.size()), 0);
    EXPECT_FALSE(Has("kbox.txt"));
    // For these cores a good record gets as far as the map lookup and fails there, because map 43
    // is not in the table. A bad magic ends the work earlier, so the same cores then return 0.
    for (uint32_t core : {32u, 34u, 35u}) {
        EXPECT_EQ(BboxParseCoreData(dir_.c_str(), core, good.data(), good.size()), -1) << core;
        EXPECT_EQ(BboxParseCoreData(dir_.c_str(), core, bad.data(), bad.size()), 0) << core;
    }
    EXPECT_TRUE(Logged("invalid type 43 for plaintext map."));
    EXPECT_TRUE(Logged("zqv-core kbox magic[0x20190327] invalid, do not parse"));
    EXPECT_EQ(BboxParseCoreData(dir_.c_str(), 33, good.data(), good.size()), 0);
    EXPECT_EQ(File("kbox.txt"), "os kbox info:\nkbox text\n");
    // Core 2 and the unknown core 40, logged as 0x28, are skipped with result 0, so a caller going
    // through many cores is not stopped by them. A length of 0 is an error even for a core that
    // can be parsed.
    EXPECT_EQ(BboxParseCoreData(dir_.c_str(), 2, good.data(), good.size()), 0);
    EXPECT_EQ(BboxParseCoreData(dir_.c_str(), 40, good.data(), good.size()), 0);
    EXPECT_TRUE(Logged("unknown coreid[0x28]."));
    EXPECT_EQ(BboxParseCoreData(dir_.c_str(), 33, good.data(), 0), -1);
}

TEST_F(Rdr_, SnapshotAndChipDiagnosticsLengths)
{
    // The buffer is as large as the longest length passed below, so each length is backed by real
    // memory whether or not the parser accepts it.
    std::vector<uint8_t> big(0x500001);
    EXPECT_EQ(BboxParseSnapshot(big.data(), 0x7FFFF, dir_.c_str()), -1);
    EXPECT_TRUE(Logged("data len invalid, now is 524287, at least 524288 bytes."));
    // One byte more than 0x80000 is refused as well, so the minimum named in the log is at the
    // same time the largest length accepted here. The directories are checked before the accepted
    // call, which creates snapshot.
    EXPECT_EQ(BboxParseSnapshot(big.data(), 0x80001, dir_.c_str()), -1);
    EXPECT_EQ(BboxParseChipDfx(big.data(), 0x500001, dir_.c_str()), -1);
    EXPECT_TRUE(Logged("data len invalid, 5242881 bytes, out of range[1 - 5242880]."));
    EXPECT_FALSE(Has("snapshot"));
    EXPECT_FALSE(Has("mntn"));
    EXPECT_EQ(BboxParseSnapshot(big.data(), 0x80000, dir_.c_str()), 0);
    EXPECT_TRUE(Has("snapshot/"));
    EXPECT_FALSE(Has("snapshot/hdr.txt")) << "all zero: no magic, nothing printed";
}

TEST_F(Rdr_, OfferedEntryPoints)
{
    Image kb = BuildKbox("offered");
    EXPECT_EQ(BboxParseCoreDataToBboxDir(33, kb.data(), kb.size(), dir_.c_str()), 0);
    EXPECT_EQ(File("bbox/kbox.txt"), "os kbox info:\noffered\n");
    // The last item of map 22 is one byte at 0xA7, so 0xA8 bytes are the shortest data that holds
    // the whole map.
    Image pmu(0xA8);
    pmu.U8(0, 7);
    EXPECT_EQ(BboxParseMntnSmall(22, pmu.data(), pmu.size(), dir_.c_str()), 0);
    EXPECT_EQ(File("mntn/pmu.reg").find(Num("cpuid", "0x7") + Pad("2CCH") + ": 00\n"), 0u);
    // The length is far beyond the 0xA8 bytes behind the pointer. The call must refuse it by its
    // value, before reading the data.
    EXPECT_EQ(BboxParseMntnSmall(22, pmu.data(), 49153, dir_.c_str()), -1);
    Image slog(0x60);
    // The first log of these maps has its text at 0x50. The image ends at 0x60, so the item's
    // large length is cut to the 16 bytes that are there.
    slog.Text(0x50, "slog line\n");
    // Data holding only the first log of each map: it is written, the next
    // item lies past the data and fails the map.
    for (auto [map, sub] : {std::pair<uint32_t, const char *>{16, "run"}, {18, "debug"}, {20, "security"}}) {
        EXPECT_EQ(BboxParseSlogFile(map, slog.data(), slog.size(), dir_.c_str()), -1) << map;
        std::string f = std::string("log/slog/") + sub + "/" + BboxGetPlaintextFileName(map);
        // The text must be found at exactly the length of the item's label, which means the file
        // begins with the label and nothing stands before it.
        EXPECT_EQ(File(f).find(":\nslog line\n"), std::string(BboxGetPlaintextMap(map)->table[0].name).size()) << map;
    }
    EXPECT_EQ(BboxParseSlogFile(21, slog.data(), slog.size(), dir_.c_str()), -1);
    EXPECT_TRUE(Logged("invalid slog log file type 21."));

    Rdr r = BaseRdr();
    r.areas.push_back({0x40001000, 4, 33, Bytes("abcd")});
    r.areas.push_back({0x40000000, 4, 2, {}});
    Image cur = BuildRdr(r);
    // Marks the application processor's area, which starts at 4096. The output starts out zeroed,
    // so if that area were copied the mark would show at out[4096]. Core 33 lies 0x1000 past the
    // base address and must land at 4096 + 0x1000.
    cur.U32(4096, 0xAAAAAAAA);
    std::vector<uint8_t> out(cur.size(), 0);
    ASSERT_EQ(BboxRdrMergeAreas(cur.data(), out.data(), out.size()), 0);
    EXPECT_EQ(std::string(out.begin() + 4096 + 0x1000, out.begin() + 4096 + 0x1004), "abcd");
    EXPECT_EQ(out[4096], 0) << "the AP's area is not merged";
    // With no areas at all there is no base address to compute offsets from, so the merge is
    // refused.
    Rdr none;
    Image noAp = BuildRdr(none);
    EXPECT_EQ(BboxRdrMergeAreas(noAp.data(), out.data(), out.size()), -1);
    EXPECT_TRUE(Logged("ap addr error, NULL."));
}

// ---------------------------------------------------------------- application processor's area

class ApArea : public Parse {};

TEST_F(ApArea, LengthsAndMagics)
{
    Ap a;
    Image im = BuildAp(a);
    // One byte below the smallest accepted length. The same image passes further down with 2088
    // bytes.
    BboxApAreaParse(im.data(), 2087, dir_.c_str());
    EXPECT_TRUE(Logged("Invalid parameter [len](2087)."));
    EXPECT_FALSE(Has("os_info.txt"));
    // Each round spoils a single field: the magic, the end magic, then the device count with 5.
    // Any one of them must stop the parse before os_info.txt is written.
    for (int bad = 0; bad < 3; bad++) {
        Ap b;
        (bad == 0 ? b.magic : bad == 1 ? b.endMagic : b.devices) = bad == 2 ? 5 : 1;
        Image bi = BuildAp(b);
        BboxApAreaParse(bi.data(), bi.size(), dir_.c_str());
        EXPECT_FALSE(Has("os_info.txt")) << bad;
    }
    EXPECT_TRUE(Logged("data is invalid. magic(0x19283746) version(0x2) end magic(0x1f2e3d4c) deviceNum(5)"));
    BboxApAreaParse(im.data(), 2088, dir_.c_str());
    EXPECT_EQ(File("os_info.txt"),
              "basic info:\n==================================================\nversion\t\t0x2\ndevice num\t0x1\n"
              "cpu num\t\t0x8\n\ncurrent info:\n==================================================\ndevice id\t0x0\n"
              "excep id\t0x80040001\nexcep type\t0x1\ncore id\t\t0x2\n"
              "\nlog info (UTC time):\n==================================================\nevent flag\t1\nlog num\t\t0\n"
              "\nregister: \t0\n==================================================\n");
    EXPECT_TRUE(Has("regs/"));
    EXPECT_FALSE(Has("regs/reset_regs.txt"));
}

TEST_F(ApArea, EventRingAndRegisterBlocks)
{
    Ap a;
    // Twelve events in ten slots with slot 3 next: the ring has wrapped and the oldest event is in
    // slot 3, so the order is 3 to 9 and then 0 to 2.
    a.eventNum = 12;
    a.eventNext = 3;
    for (uint32_t k = 0; k < 10; k++) {
        a.events.push_back({0, 0xA0 + k, 0x24, 2, "t" + std::to_string(k)});
    }
    a.size = 0x1000;
    a.blocksPerDevice = 4;
    a.covered = 0xF00;
    a.blocks = {{"pmu0", 4, a.base + 0x900},  // qualifies
                {"pmu1", 0x700, a.base + 0x900},  // reaches exactly the area's end
                {"pmu2", 0, a.base + 0x980},  // size 0: the prefix alone
                {"cpu0", 4, a.base + 0x900}};  // not a pmu block
    Image im = BuildAp(a);
    // Stored little-endian, the bytes in memory are aa bb cc dd, and the register dump prints them
    // in that order.
    im.U32(0x900, 0xDDCCBBAA);
    BboxApAreaParse(im.data(), im.size(), dir_.c_str());
    std::string os = File("os_info.txt");
    std::vector<std::string> order;
    for (const std::string &l : Lines(os)) {
        if (l.rfind("system exception code[0x000000A", 0) == 0) {
            // The codes run from 0xA0 to 0xA9, so the last hex digit, 31 characters into the line,
            // is the number of the slot.
            order.push_back(l.substr(31, 1));
            EXPECT_NE(l.find("ModuleName[AP], ExceptionReason["), std::string::npos) << l;
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"3", "4", "5", "6", "7", "8", "9", "0", "1", "2"}));
    // The block pmu1 is listed here although its registers are not dumped: 0x900 + 0x700 is
    // 0x1000, and a block touching the area's end does not qualify. Its base address is shown as
    // 0xffffffff.
    EXPECT_NE(os.find("reg_name\tpmu1\nreg_size\t0x700\nreg_base\t0xffffffff\n"), std::string::npos);
    EXPECT_EQ(File("regs/reset_regs.txt"), "pmu-0[4]: aabbccdd\npmu-0[0]: ");
}

// ---------------------------------------------------------------- kernel logs

class Klog : public Parse {
protected:
    std::string KernelLog() { return File("log/kernel.log"); }
};

TEST_F(Klog, LegacyRecords)
{
    // Longer than one line can hold, so the case that uses it must come out cut to 1007
    // characters: 1022 less the 15 of the time prefix.
    std::string t2000(2000, 'k');
    // The flag raw marks logs that cannot be walked: they are copied unchanged to kernel_log.bin
    // and kernel.log stays empty, with result 0 in both outcomes. The record head takes 16 bytes,
    // so a record of length 32 has room for 16 characters of text; a text length of 17 contradicts
    // it. Times are in nanoseconds and printed to the microsecond: 5000007000 becomes 5.000007.
    struct Case {
        const char *name;
        Image log;
        std::string want;
        bool raw;
    } cases[] = {
        {"two records", BuildLegacyKlog({{5000007000ULL, "hello"}, {12345678901ULL, "world\n"}}, 0x100),
         "[    5.000007] hello\n[   12.345678] world\n\n", false},
        {"length 32 text 16", BuildLegacyKlog({{1000, std::string(16, 'a'), 32, 16}}, 0x100),
         "[    0.000001] " + std::string(16, 'a') + "\n", false},
        {"length 32 text 17", BuildLegacyKlog({{1000, std::string(16, 'a'), 32, 17}}, 0x100), "", true},
        {"start equals end", BuildLegacyKlog({{1000, "x"}}, 0x100, 0, 0), "", true},
        {"no magic", BuildLegacyKlog({{1000, "x"}}, 0x100, 0, -1, 1), "", true},
        {"empty texts", BuildLegacyKlog({{1000, "", 16, 0}, {2000, std::string("\0zz", 3)}, {3000, "c"}}, 0x100),
         "[    0.000003] c\n", false},
        {"long text", BuildLegacyKlog({{0, t2000}}, 0x1000), "[    0.000000] " + t2000.substr(0, 1022 - 15) + "\n",
         false},
        {"zero first record", BuildLegacyKlog({{0, "a", 0, 1}}, 0x100, 0, 0x40), "", true},
    };
    for (Case &c : cases) {
        unlink((dir_ + "/log/kernel.log").c_str());
        // Both outputs are removed, because each case checks whether the raw copy exists, and one
        // left by an earlier case would count as its own.
        unlink((dir_ + "/log/kernel_log.bin").c_str());
        EXPECT_EQ(BboxParseKernelLog(c.log.data(), c.log.size(), dir_.c_str()), 0) << c.name;
        EXPECT_EQ(KernelLog(), c.want) << c.name;
        EXPECT_EQ(Has("log/kernel_log.bin"), c.raw) << c.name;
        if (c.raw) {
            EXPECT_EQ(File("log/kernel_log.bin"), c.log.str()) << c.name;
        }
    }
    EXPECT_EQ(Lines(KernelLog()).size(), 0u);
}

TEST_F(Klog, LegacyWalkWrapsAtZero)
{
    // Start at the second record; a zero-length record sends the walk back
    // to the first one, which ends at the end offset.
    // The newest record sits at 0; the walk starts at 0x20, meets the zero
    // record at 0x50 and ends where the newest one ends (0x18).
    Image im = BuildLegacyKlog({{3000, "newest"}}, 0x100, 0x20, 0x18);
    Image tail = BuildLegacyKlog({{1000, "oldest"}, {2000, "middle"}, {0, "", 0, 0}}, 0xE0);
    // A six-character text needs 16 + 6 bytes, rounded up to 0x18. The 0x40 bytes copied are
    // therefore the two records, 0x30 together, and the zero record behind them. They land at 0x20
    // in the ring, which begins at 0x3000 in the image.
    im.Bytes(0x3000 + 0x20, std::vector<uint8_t>(tail.b.begin() + 0x3000, tail.b.begin() + 0x3000 + 0x40));
    ASSERT_EQ(BboxParseKernelLog(im.data(), im.size(), dir_.c_str()), 0);
    EXPECT_EQ(KernelLog(), "[    0.000001] oldest\n[    0.000002] middle\n[    0.000003] newest\n");
}

TEST_F(Klog, LengthAndRefusals)
{
    // The legacy ring begins at 0x3000, so data of exactly that length holds no byte of it. The
    // call is refused before the log directory is created.
    Image im(0x3000);
    EXPECT_EQ(BboxParseKernelLog(im.data(), 0x3000, dir_.c_str()), -1);
    EXPECT_TRUE(Logged("Invalid parameter [len](12288)."));
    EXPECT_FALSE(Has("log"));
}

TEST_F(Klog, RingRecords)
{
    // The time follows from the sequence number, one second each plus 7 microseconds, so the
    // printed time tells which record a line came from. The second field is kept 100 apart from
    // the sequence number, so mixing up the two would show.
    auto rec = [](uint32_t state, uint64_t seq, uint64_t begin, const std::string &text) {
        return RingRecord{state, seq + 100, seq, seq * 1000000000ULL + 7000, text, begin};
    };
    // Records in state 2 are printed; those in the states 0, 1 and 3 are passed over. The wrapped
    // block begins at 0x30 and ends at 0x50 in a text ring of 64 bytes, so it crosses the ring's
    // end at 0x40. A record whose begin equals its end carries no text and gives no line. A ring
    // with nothing to print leaves no raw copy either.
    struct Case {
        const char *name;
        Ring ring;
        std::string want;
        bool raw;
    } cases[] = {
        {"finalized in order",
         {3, 10, 2, 0, {{0, rec(2, 0, 0, "boot")}, {1, rec(2, 1, 0x10, "second")}, {2, rec(1, 2, 0x20, "open")}}},
         "[    0.000007] boot\n[    1.000007] second\n", false},
        {"reusable skipped, tail past the reserved",
         {3, 10, 3, 0, {{0, rec(0, 0, 0, "r")}, {1, rec(3, 1, 0x10, "old")}, {2, rec(2, 2, 0x20, "kept")}}},
         "[    2.000007] kept\n", false},
        {"wrapped block", {3, 6, 1, 0, {{0, {2, 100, 0, 7000, "wrapped!", 0x30, 0x50}}, {1, rec(2, 1, 0x50, "next")}}},
         "[    0.000007] wrapped!\n[    1.000007] next\n", false},
        {"data-less records", {3, 10, 2, 0, {{0, {2, 100, 0, 7000, "", 3, 3}}, {1, {2, 101, 1, 8000, "", 5, 5}},
                                             {2, rec(2, 2, 0, "after")}}},
         "[    2.000007] after\n", false},
        {"nothing usable", {3, 10, 1, 0, {{0, rec(0, 0, 0, "a")}, {1, rec(3, 1, 0x10, "b")}}}, "", false},
        {"rings larger than the copy", {20, 10, 0, 0, {}}, "", true},
    };
    for (Case &c : cases) {
        unlink((dir_ + "/log/kernel.log").c_str());
        unlink((dir_ + "/log/kernel_log.bin").c_str());
        Image im = BuildRing(c.ring);
        // The head describes rings far larger than the 0x4000 bytes kept here. The parser cannot
        // follow them inside the data and has to fall back to the raw copy.
        if (c.raw) {
            im.b.resize(0x4000);
        }
        EXPECT_EQ(BboxParseKernelLog(im.data(), im.size(), dir_.c_str()), 0) << c.name;
        EXPECT_EQ(KernelLog(), c.want) << c.name;
        EXPECT_EQ(Has("log/kernel_log.bin"), c.raw) << c.name;
    }
    EXPECT_TRUE(Logged("Prink in using, kernel log incorrect, try export again."));
}

TEST_F(Klog, LineFormat)
{
    // Seconds are padded to five columns but never cut, so 123456 widens the prefix. The text ends
    // at its length or at a zero byte, whichever comes first. The longest line is 15 characters of
    // prefix, 1007 of text and the line feed, 1023 in total, and the returned value is the length
    // of the line written.
    struct Case {
        uint64_t usec;
        std::string text;
        uint32_t len;
        std::string want;
    } cases[] = {
        {5000007, "abc", 3, "[    5.000007] abc\n"},
        {123456789012ULL, "abc", 2, "[123456.789012] ab\n"},
        {0, std::string("a\0b", 3), 3, "[    0.000000] a\n"},
        {1, std::string(2000, 'z'), 2000, "[    0.000001] " + std::string(1022 - 15, 'z') + "\n"},
    };
    for (const Case &c : cases) {
        unlink((dir_ + "/log/kernel.log").c_str());
        EXPECT_EQ(BboxSaveKlogLine(c.text.data(), c.len, c.usec, dir_.c_str()), static_cast<int>(c.want.size()));
        EXPECT_EQ(KernelLog(), c.want);
        EXPECT_LE(c.want.size(), 1023u);
    }
}

} // namespace
