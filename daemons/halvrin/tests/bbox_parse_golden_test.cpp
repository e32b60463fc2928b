// Golden outputs of one dump of every parsed data kind, byte for byte:
// through the dispatch into a dump directory, and through the whole
// exception processing of the store.
#include "bbox_golden_inputs.h"

using namespace bboxtest;

namespace {

class Golden : public Parse {};

TEST_F(Golden, EveryParsedKindThroughTheDispatch)
{
    for (const golden::Case &c : golden::Cases()) {
        std::string dump = dir_ + "-" + c.name;
        ASSERT_EQ(mkdir(dump.c_str(), 0700), 0);
        EXPECT_EQ(BboxProcessDeviceData(dump.c_str(), c.record.data()), 0) << c.name;
        golden::Check(c.name, dump);
    }
}

TEST_F(Golden, EveryParsedKindThroughTheExceptionProcessing)
{
    if (getenv("BBOX_GOLDEN_UPDATE") != nullptr) {
        GTEST_SKIP();
    }
    for (const golden::Case &c : golden::Cases()) {
        BboxExcptHead h;
        memcpy(&h, c.record.data(), sizeof(h));
        BboxExceptionProcess(0, c.record.data());
        std::string dump = Dump(Stamp(h.sec, h.nsec));
        EXPECT_EQ(ReadAll(dump + "/DONE"), "FILEDONE\n") << c.name;
        golden::Check(c.name, dump);
    }
}

// Kind 1: the core field of the exception id picks the map, 0xA8340000
// always the ATF's; a core field outside 1..36 writes nothing.
TEST_F(Golden, ModuleDataMapChoice)
{
    using namespace dumpbuild;
    Image kb = golden::AtfData();
    kb.U32(0, 0x20190326).Text(0x3000, "kbox line");
    struct Case {
        uint32_t exceptId;
        uint8_t reason;
        int result;
        const char *file;
    } cases[] = {{0xA8340000, 0x2C, 0, "bbox/atf.txt"},   {0xA8340000, 0x24, 0, "bbox/atf.txt"},
                 {ExceptId(12), 0x2C, 0, "bbox/lpm.txt"}, {ExceptId(33), 0x24, 0, "bbox/kbox.txt"},
                 {0x80000001, 0x24, -1, nullptr},         {ExceptId(37), 0x24, -1, nullptr}};
    for (const Case &c : cases) {
        std::string dump = dir_ + "-" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(dump.c_str(), 0700), 0);
        auto rec = golden::Record(1, 1, kb.b, c.exceptId, 2, c.reason);
        EXPECT_EQ(BboxProcessDeviceData(dump.c_str(), rec.data()), c.result) << std::hex << c.exceptId;
        if (c.file == nullptr) {
            EXPECT_TRUE(Tree(dump).empty());
        } else {
            EXPECT_TRUE(Exists(dump + "/" + c.file)) << c.file;
        }
    }
    // With the reason 0x2C core 12's alternative map (10) writes "start_steps".
    EXPECT_NE(ReadAll(dir_ + "-2/bbox/lpm.txt").find("start_steps:\n"), std::string::npos);
}

} // namespace
