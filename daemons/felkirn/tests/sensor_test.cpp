// Sensor node reporting against the HAL's journal in the state tree.
#include "felkirn_log.h"
#include "sensor_reporter.h"
#include "test_root.h"

#include <gtest/gtest.h>

namespace {

using namespace Felkirn;

// Drives SensorNodeEventReporter and judges it from outside, through the journal lines the HAL
// leaves in the state tree and through captured log text. The fixture removes the journal and the
// failure files and lists three devices before each test, so journal counts start at zero and "one
// call per device" means three lines. Counts within a test are cumulative, and later assertions
// build on earlier ones.
const std::string g_root = felkirn_test::Root();

std::string JournalPath() { return g_root + "/var/lib/varnok/sensor/journal"; }

// The match is anchored at the start of the line, so "register" does not also pick up "unregister"
// lines. The default empty prefix returns the whole journal, in file order.
std::vector<std::string> Journal(const std::string &prefix = "")
{
    std::vector<std::string> out;
    for (const std::string &l : felkirn_test::Lines(felkirn_test::ReadFile(JournalPath()))) {
        if (l.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

// Writes one "i i" line per device, so Devices(2) gives "0 0" and "1 1".
void Devices(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += std::to_string(i) + " " + std::to_string(i) + "\n";
    }
    felkirn_test::WriteFile("/etc/varnok/devices", text);
}

// Makes one HAL operation on one device return 9, the value the tests then look for as ret=9.
// Other devices and other operations keep working.
void FailOn(int dev, const std::string &op)
{
    felkirn_test::WriteFile("/var/lib/varnok/sensor/fail/dev" + std::to_string(dev), op + " 9\n");
}

class SensorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The result is ignored because the journal may not exist yet. The rm below can be
        // asserted, since rm -rf also succeeds on a missing directory.
        unlink(JournalPath().c_str());
        std::string cmd = "rm -rf " + g_root + "/var/lib/varnok/sensor/fail";
        ASSERT_EQ(system(cmd.c_str()), 0);
        Devices(3);
    }
    // The braces follow the field order of SensorNodeInfo (name, type, sensor, scope), which
    // differs from the parameter order here. The default scope -1 reaches all listed devices,
    // while scope 1 reaches device 0 only.
    SensorNodeInfo Node(const std::string &name, int32_t scope = -1, uint16_t type = 0x602, uint8_t sensor = 0x27)
    {
        return {name, type, sensor, scope};
    }
    felkirn_test::LogCapture logs_;
};

TEST_F(SensorTest, EventsOnlyOnChange)
{
    SensorNodeEventReporter r;
    ASSERT_TRUE(r.RegisterSensorNode(Node("pessolm")));
    EXPECT_EQ(Journal("register").size(), 3u);
    // A newly registered node counts as being at event 0, so reporting 0 first is no change and
    // makes no HAL call.
    r.ReportEvent(Node("pessolm"), 0);
    EXPECT_EQ(Journal("update").size(), 0u);
    r.ReportEvent(Node("pessolm"), 1);
    EXPECT_EQ(Journal("update").size(), 3u);
    r.ReportEvent(Node("pessolm"), 1);
    EXPECT_EQ(Journal("update").size(), 3u);
    r.ReportEvent(Node("pessolm"), 0);
    std::vector<std::string> u = Journal("update");
    // Two changes on three devices give 6 lines. Indexes 3 to 5 are the second change, in device
    // order 0, 1, 2. The size is asserted first because the indexing below depends on it.
    ASSERT_EQ(u.size(), 6u);
    EXPECT_NE(u[3].find("update dev=0"), std::string::npos);
    EXPECT_NE(u[5].find("update dev=2"), std::string::npos);
    EXPECT_NE(u[5].find("fault=0 event=0 ret=0"), std::string::npos);
    // An event for a name that was never registered is dropped before it reaches the HAL.
    r.ReportEvent(Node("unknown"), 1);
    EXPECT_EQ(Journal("update").size(), 6u);
}

TEST_F(SensorTest, FailedDeviceGetsNoHandle)
{
    // One failing device out of three does not fail the registration. It is logged, and the node
    // keeps the two handles it did get.
    FailOn(1, "register");
    SensorNodeEventReporter r;
    ASSERT_TRUE(r.RegisterSensorNode(Node("carvoth")));
    EXPECT_TRUE(logs_.Has("SensorNodeEventReporter RegisterSensorNode for carvoth failed. (ret=9)"));
    EXPECT_TRUE(logs_.Has("RegisterSensorNode for carvoth success, nodeType=0x602, sensorType=0x27, reportIds size=2"));
    r.ReportEvent(Node("carvoth"), 1);
    std::vector<std::string> u = Journal("update");
    ASSERT_EQ(u.size(), 2u);
    // The second update goes to device 2, which shows that device 1 was skipped.
    EXPECT_NE(u[1].find("dev=2"), std::string::npos);
    // Registering again makes no HAL call.
    ASSERT_TRUE(r.RegisterSensorNode(Node("carvoth")));
    // The count stays at 3, so the device that failed is not retried either.
    EXPECT_EQ(Journal("register").size(), 3u);
}

TEST_F(SensorTest, NameScopeAndDeviceCount)
{
    SensorNodeEventReporter r;
    // A name of 20 characters is refused and 19 is accepted. The refusal comes before any HAL
    // call, hence the empty journal.
    EXPECT_FALSE(r.RegisterSensorNode(Node(std::string(20, 'n'))));
    EXPECT_TRUE(logs_.Has("Copy sensor node name for nnnnnnnnnnnnnnnnnnnn failed."));
    EXPECT_EQ(Journal().size(), 0u);
    EXPECT_TRUE(r.RegisterSensorNode(Node(std::string(19, 'n'))));
    EXPECT_TRUE(r.RegisterSensorNode(Node("one", 1)));
    EXPECT_EQ(Journal("register dev=0 name=one").size(), 1u);
    // Three lines from the 19-character name plus one from "one", whose scope 1 covers device 0
    // only.
    EXPECT_EQ(Journal("register").size(), 4u);
    EXPECT_EQ(r.GetDeviceList(0), (std::set<uint32_t>{0, 1, 2}));
    EXPECT_EQ(r.GetDeviceList(1), (std::set<uint32_t>{0}));

    struct Case {
        SensorNodeEventReporter::DevNumFn fn;
        std::set<uint32_t> devs;
        const char *log;
    };
    // A count of 128 is accepted and 129 is not. A bad count or a nonzero return falls back to
    // device 0 alone, even if the count itself looks usable, as with 2 and return 5. An empty devs
    // marks a row that is checked by size only.
    const Case cases[] = {
        {[](uint32_t *n) { *n = 129; return 0; }, {0}, "GetDeviceNum fail. drvRet=0, devNum=129"},
        {[](uint32_t *n) { *n = 2; return 5; }, {0}, "GetDeviceNum fail. drvRet=5, devNum=2"},
        {[](uint32_t *n) { *n = 128; return 0; }, {}, "GetDeviceNum success. devNum=128"},
        {[](uint32_t *n) { *n = 0; return 0; }, {}, "GetDeviceNum success. devNum=0"},
    };
    for (const Case &c : cases) {
        SensorNodeEventReporter fresh;
        fresh.SetDevNumSource(c.fn);
        std::set<uint32_t> devs = fresh.GetDeviceList(-1);
        if (!c.devs.empty()) {
            EXPECT_EQ(devs, c.devs);
        } else {
            EXPECT_EQ(devs.size(), std::string(c.log).find("128") != std::string::npos ? 128u : 0u);
        }
        // The capture is not cleared between rows. This works because the four texts differ, so
        // none can be matched by another row's log.
        EXPECT_TRUE(logs_.Has(c.log)) << c.log;
    }
}

TEST_F(SensorTest, FaultFlagAndUpdateFailures)
{
    SensorNodeEventReporter r;
    // Both nodes share type 0x617 and differ in sensor type. 0xD0 is reported with fault=1 and
    // 0x27 with fault=0. Scope 1 keeps it to one update per event.
    ASSERT_TRUE(r.RegisterSensorNode(Node("hw", 1, 0x617, 0xD0)));
    ASSERT_TRUE(r.RegisterSensorNode(Node("sw", 1, 0x617, 0x27)));
    FailOn(0, "update");
    r.ReportEvent(Node("hw"), 1);
    r.ReportEvent(Node("sw"), 2);
    std::vector<std::string> u = Journal("update");
    ASSERT_EQ(u.size(), 2u);
    EXPECT_NE(u[0].find("fault=1 event=1 ret=9"), std::string::npos);
    EXPECT_NE(u[1].find("fault=0 event=2 ret=9"), std::string::npos);
    EXPECT_TRUE(logs_.Has("ReportEvent failed.(nodeName=hw,id=0,fault=1,event=1,ret=9)"));
    // A failure does not undo the last event.
    r.ReportEvent(Node("hw"), 1);
    EXPECT_EQ(Journal("update").size(), 2u);
}

TEST_F(SensorTest, UnregisterDropsTheNodeWhateverTheHalSays)
{
    SensorNodeEventReporter r;
    // Unregistering an unknown name succeeds and makes no HAL call, as the count of 3 below shows.
    EXPECT_TRUE(r.UnregisterSensorNode(Node("never")));
    ASSERT_TRUE(r.RegisterSensorNode(Node("a")));
    ASSERT_TRUE(r.RegisterSensorNode(Node("b")));
    FailOn(1, "unregister");
    // The result is false because device 1 returned 9, yet all three devices are tried and the
    // node is gone afterwards, so the event below produces no update.
    EXPECT_FALSE(r.UnregisterSensorNode(Node("a")));
    EXPECT_TRUE(logs_.Has("UnregisterSensorNode for a failed. (id=1,ret=9)"));
    EXPECT_EQ(Journal("unregister").size(), 3u);
    r.ReportEvent(Node("a"), 1);
    EXPECT_EQ(Journal("update").size(), 0u);
    // Only "b" is left, adding three calls to reach 6. Device 1 still fails, so the result is
    // false again, but the next call finds nothing to do.
    EXPECT_FALSE(r.UnregisterAllSensorNodes());
    EXPECT_EQ(Journal("unregister").size(), 6u);
    EXPECT_TRUE(r.UnregisterAllSensorNodes());  // nothing left
}

TEST_F(SensorTest, BuiltinNodesAndEventEntry)
{
    Devices(1);
    SensorNodeEventReporter &r = SensorNodeEventReporter::GetInstance();
    r.Init();
    std::vector<std::string> reg = Journal("register");
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_NE(reg[0].find("name=pessolm nodeType=0x602 sensorType=0x27"), std::string::npos);
    EXPECT_NE(reg[1].find("name=carvoth nodeType=0x603 sensorType=0x27"), std::string::npos);
    OnSensorEvent("carvoth", 123, 0, 0, 1);
    OnSensorEvent("someapp", 124, 0, 0, 1);
    EXPECT_EQ(Journal("update").size(), 1u);
    // The instance outlives this test, so its nodes are removed here instead of staying registered
    // for whatever runs next in the process.
    EXPECT_TRUE(r.UnregisterAllSensorNodes());
}

} // namespace
