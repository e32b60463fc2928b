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

} // namespace
