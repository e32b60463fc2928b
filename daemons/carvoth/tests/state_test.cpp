// The state callback in process, over an owner that loaded its YAML but
// runs nothing: which states register, report, unregister or fail.
#include "isolate.h"
#include "sensor_journal.h"

#include "carvoth.h"

#include <gtest/gtest.h>
#include <mestivo/capture.h>

namespace {

// Feeds one Carvoth object a fixed sequence of app states and, after each, compares the return
// value and the sensor journal with a table. The steps build on each other through that object and
// the journal, so reordering them or inserting one changes what the later rows must expect. The
// log is checked once at the end.
isolate::Setup g_setup;

std::string R(const std::string &p) { return isolate::Root() + p; }

bool Logged(const std::string &part)
{
    for (const mestivo::CapturedLine &l : mestivo::CapturedLines()) {
        if (l.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(CarvothStates, EachStateOfTheCallback)
{
    // The three apps differ only in their sensor node: "a" has a usable type, "zero" has type 0,
    // and "bare" has no sensor_node at all.
    ctest::WriteFile(R("/etc/startup.yaml"), "apps:\n"
                                             "  - name: a\n    path: /bin/true\n"
                                             "    sensor_node:\n      node_type: 0x617\n      report_scope: 1\n"
                                             "  - name: zero\n    path: /bin/true\n"
                                             "    sensor_node:\n      node_type: 0\n      report_scope: 1\n"
                                             "  - name: bare\n    path: /bin/true\n");
    Felkirn::StartupCfg cfg;
    cfg.yamlPath = "/etc/startup.yaml";
    // Stands before the gate override and the capture, so a failed load returns from the test with
    // neither of them set.
    ASSERT_EQ(Felkirn::FelkirnGrpOwner::GetInstance().LoadStartupCfg(cfg), 0);
    mestivo::SetGateOverride([](int, int) { return 1; });
    mestivo::StartCapture(true);
    Felkirn::Carvoth c;
    using S = Felkirn::AppReportState;
    struct Step {
        const char *app;
        S state;
        bool result;
        std::vector<ctest::Update> events;  // of node "a" afterwards
        int registered;                      // registrations of "a" afterwards
    } steps[] = {
        {"a", S::SWITCH_OFF, true, {}, 0},             // nothing at all
        {"a", static_cast<S>(9), true, {}, 1},         // as a switch-on: registered, event 0 unchanged
        {"a", S::ABNORMAL_EXIT, true, {{0, 1}}, 1},    // sensor type 0x27: no fault flag
        {"a", S::HEART_BEAT_RECOVERY, true, {{0, 1}, {0, 0}}, 1},
        {"a", S::HEART_BEAT_LOST, false, {{0, 1}, {0, 0}, {0, 1}}, 1},  // the owner runs nothing to restart
        {"a", S::ACTIVELY_EXIT, true, {{0, 1}, {0, 0}, {0, 1}}, 1},
        {"a", S::ACTIVELY_EXIT, true, {{0, 1}, {0, 0}, {0, 1}}, 1},     // no node left: true
        {"a", S::SWITCH_ON, true, {{0, 1}, {0, 0}, {0, 1}}, 2},
        {"zero", S::ABNORMAL_EXIT, false, {{0, 1}, {0, 0}, {0, 1}}, 2},  // configured with type 0
        {"bare", S::HEART_BEAT_LOST, false, {{0, 1}, {0, 0}, {0, 1}}, 2},
        {"ghost", S::SWITCH_ON, false, {{0, 1}, {0, 0}, {0, 1}}, 2},
    };
    int n = 0;
    for (const Step &s : steps) {
        // The pid grows with the step, which ties a log line to its row: step 0 logs pid 100 and
        // step 1, the state outside the enum, pid 101.
        EXPECT_EQ(c.OnAppStateChange(s.app, 100 + n, s.state), s.result) << "step " << n;
        ctest::SensorJournal j = ctest::ReadSensorJournal(isolate::Root());
        // The journal is read from its start each time, so the expected lists hold the events of
        // all steps so far, not just the latest.
        EXPECT_EQ(j.updates["a"], s.events) << "step " << n;
        EXPECT_EQ(j.registered["a"], s.registered) << "step " << n;
        ++n;
    }
    EXPECT_TRUE(Logged("[carvoth:"));
    EXPECT_TRUE(Logged("Receive app state change. (name=a,pid=101,state=unknown)"));
    EXPECT_TRUE(Logged("Receive app state change. (name=a,pid=100,state=SWITCH_OFF)"));
    EXPECT_TRUE(Logged("Restart app failed when in heartbeat lost state. (app=a)"));
    EXPECT_TRUE(Logged("RegAppSensorNode, nodeType=0. (appName=zero)"));
    EXPECT_TRUE(Logged("RegAppSensorNode, app yaml not config. (appName=bare)"));
    // Uses count because operator[] would create the entry it is looking for.
    EXPECT_EQ(ctest::ReadSensorJournal(isolate::Root()).registered.count("zero"), 0u);
    c.Exit();
    // The first ACTIVELY_EXIT released the first registration, the second found none, and Exit
    // releases the one made by SWITCH_ON: two in all.
    EXPECT_EQ(ctest::ReadSensorJournal(isolate::Root()).unregistered["a"], 2);
    mestivo::StopCapture();
    mestivo::SetGateOverride(nullptr);
}

} // namespace
