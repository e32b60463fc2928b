// Application records from manifests and the dynamic start parameters.
#include "app_info.h"
#include "manifest_util.h"
#include "process_state.h"
#include "sys_env.h"
#include "test_root.h"

#include <gtest/gtest.h>

namespace {

using namespace Felkirn;
using felkirn_test::Manifest;

const std::string g_root = felkirn_test::Root();

TEST(AppRecord, RealTimeDerivation)
{
    struct Case {
        const char *prio, *type;
        const char *cores;
        bool delay;
        uint32_t policy;
        int32_t rtPrio;
        bool rtSet;
        bool logsChar;
    } cases[] = {
        {"99", "SCHED_RR", "[1]", false, 4, 99, true, false},
        {"5", "SCHED_FIFO", "[1]", false, 3, 5, true, false},
        {"100", "SCHED_FIFO", "[1]", false, 5, -1, false, false},
        {"0", "SCHED_FIFO", "[1]", false, 5, -1, false, false},
        {"12a", "SCHED_FIFO", "[1]", false, 5, -1, false, true},
        {"5", "SCHED_OTHER", "[1]", false, 5, -1, false, false},
        {"true", "", "[1]", false, 5, -1, true, false},
        {"false", "SCHED_RR", "[1]", false, 5, -1, false, false},
        {"", "", "[255, 2, 3]", true, 3, 99, false, false},
        {"20", "SCHED_RR", "[255]", false, 3, 99, true, false},
    };
    for (const Case &c : cases) {
        felkirn_test::LogCapture log;
        std::string yaml = std::string("name: a\nbin_path: /bin/true\nset_rt_prio: \"") + c.prio +
                           "\"\nset_rt_type: \"" + c.type + "\"\ncore_affinity: " + c.cores +
                           "\ndelay_core_affinity: " + (c.delay ? "true" : "false") + "\n";
        App::GeneralAppInfo app("a", Manifest(yaml), "owner");
        EXPECT_EQ(app.schedPolicy_, c.policy) << yaml;
        EXPECT_EQ(app.rtPrio_, c.rtPrio) << yaml;
        EXPECT_EQ(app.isRtSet_, c.rtSet) << yaml;
        EXPECT_EQ(log.Has("set_rt_prio has invalid char="), c.logsChar) << yaml;
        if (std::string(c.cores).find("255") != std::string::npos) {
            EXPECT_TRUE(app.coreAffinity_.empty());
            EXPECT_FALSE(app.isDelayCoreAffinity_);
        }
    }
}

TEST(AppRecord, GeneralAndBaseFields)
{
    SetHomeEnv("/home/svc");
    ApplicationManifest m = Manifest(
        "name: svc\nbin_path: /bin/svc\narguments: [a, b]\nenvs: {K: V}\nuid: 5\ngid: 6\nrestart: on-failure\n"
        "is_reporting: true\ndepends: [x, y]\nstartup_entry_path: /e\nforce_term: true\nnice: 3\n"
        "startup_priority: 2\ndelay_core_affinity: true\n");
    App::GeneralAppInfo g("given", m, "pessolm");
    EXPECT_EQ(g.appName_, "given");
    EXPECT_EQ(g.ownerName_, "pessolm");
    EXPECT_EQ(g.homeEnv_, "/home/svc");
    EXPECT_FALSE(g.isReporting_);
    EXPECT_EQ(g.nice_, 3);
    EXPECT_TRUE(g.forceTerm_);
    EXPECT_FALSE(g.isDelayCoreAffinity_);  // no core list
    EXPECT_EQ(g.processState_, INITSTATE);
    EXPECT_EQ(g.reportStateType_, INVALID_INTERMEDIATE_STATE);
    App::BaseAppInfo b(m);
    EXPECT_EQ(b.appName_, "svc");
    EXPECT_EQ(b.ownerName_, "");
    EXPECT_TRUE(b.isReporting_);
    EXPECT_EQ(b.dependList_, (std::set<std::string>{"x", "y"}));
    EXPECT_EQ(b.startupEntryPath_, "/e");
    EXPECT_EQ(b.arguments_, (std::vector<std::string>{"a", "b"}));
    SetHomeEnv("");
}

TEST(AppRecord, UpdateKeepsStateAndRestartPolicy)
{
    App::GeneralAppInfo app("a", Manifest("name: a\nbin_path: /bin/a\nrestart: on-failure\nuid: 1\n"), "o");
    app.restart_ = "no";
    app.pid_ = 77;
    app.processState_ = RUNNING;
    app.Update(Manifest("name: a\nbin_path: /bin/b\nrestart: on-forever\nuid: 2\nset_rt_prio: \"7\"\n"
                        "set_rt_type: SCHED_FIFO\ncore_affinity: [1, 2]\ndelay_core_affinity: true\n"));
    EXPECT_EQ(app.restart_, "no");
    EXPECT_EQ(app.pid_, 77);
    EXPECT_EQ(app.processState_, RUNNING);
    EXPECT_EQ(app.execPath_, "/bin/b");
    EXPECT_EQ(app.uid_, 2u);
    EXPECT_EQ(app.rtPrio_, 7);
    EXPECT_TRUE(app.isDelayCoreAffinity_);
    EXPECT_TRUE(app.IsRunning());
}

TEST(AppRecord, StartOrderPutsSelfReportingServicesLast)
{
    std::vector<ApplicationManifest> list = {Manifest("name: r\nbin_path: /x\nis_reporting: true\n"),
                                             Manifest("name: q\nbin_path: /x\n")};
    EXPECT_TRUE(App::StartOrderBefore(list, "q", "r"));
    EXPECT_FALSE(App::StartOrderBefore(list, "r", "q"));
    EXPECT_FALSE(App::StartOrderBefore(list, "q", "none"));
    EXPECT_FALSE(App::StartOrderBefore(list, "none", "r"));
}

const char *kDynamic =
    "name: d\nbin_path: \"{{/opt/*/bin}}\"\narguments: [\"{{*}}\"]\nvfid_pattern: \"{{[0-9x]*}}\"\n"
    "dynamic_para: true\nenvs: {FIXED: one, MODE: \"{{fast|slow}}\", LEVEL: \"{{[0-9]}}\"}\n";

TEST(DynamicPara, WithoutTheSwitchNothingChanges)
{
    std::string yaml = kDynamic;
    yaml.replace(yaml.find("dynamic_para: true"), 18, "dynamic_para: false");
    App::GeneralAppInfo app("d", Manifest(yaml), "o");
    EXPECT_FALSE(app.dynamicExecPath_.first || app.dynamicArgs_.first || app.dynamicEnvs_.first ||
                 app.dynamicVfId_.first);
    EXPECT_TRUE(App::UpdateDynamicPara(app, {{0, {"/other"}}, {2, {"x"}}}, {"z"}));
    EXPECT_EQ(app.execPath_, "{{/opt/*/bin}}");
}

TEST(DynamicPara, Updates)
{
    struct Case {
        std::map<int32_t, std::vector<std::string>> paras;
        bool ok;
        const char *log;
        std::string execPath;
        int32_t vfId;
        std::map<std::string, std::string> envs;
    } cases[] = {
        {{{0, {"/opt/a/bin"}}, {1, {"12"}}, {2, {"LEVEL=3"}}},
         true, "UpdateEnv dynamic appName=d, env=FIXED=one LEVEL=3 ", "/opt/a/bin", 12,
         {{"FIXED", "one"}, {"LEVEL", "3"}}},
        {{{0, {"/opt/a/bin"}}, {1, {"x1"}}}, true, "UpdateVfId dynamic appName=d, vfId=-1", "/opt/a/bin", -1,
         {{"FIXED", "one"}}},
        {{{0, {"/opt/a/bin"}}}, true, "dynamic vfid vector size invalid, use default value", "/opt/a/bin", -1,
         {{"FIXED", "one"}}},
        {{{0, {"/opt/a/bin"}}, {2, {"NEW=1", "LEVEL=2", "LEVEL=4"}}},
         true, "dynamic env key not in yaml cfg, NEW=1, ignore it", "/opt/a/bin", -1,
         {{"FIXED", "one"}, {"LEVEL", "4"}}},
    };
    for (const Case &c : cases) {
        felkirn_test::LogCapture log;
        App::GeneralAppInfo app("d", Manifest(kDynamic), "o");
        EXPECT_EQ(App::UpdateDynamicPara(app, c.paras, {"arg1", "arg2"}), c.ok);
        EXPECT_TRUE(log.Has(c.log)) << c.log;
        EXPECT_EQ(app.execPath_, c.execPath);
        EXPECT_EQ(app.vfId_, c.vfId);
        EXPECT_EQ(app.envs_, c.envs);
        EXPECT_EQ(app.arguments_, (std::vector<std::string>{"arg1", "arg2"}));
    }
}

TEST(DynamicPara, RefusedRequestLeavesTheRecordAsItWas)
{
    struct Case {
        std::map<int32_t, std::vector<std::string>> paras;
        const char *log;
    } cases[] = {
        {{{0, {"/opt/a/bin", "/opt/b/bin"}}}, "FELKIRN : dynamic execPath vector size invalid, 2"},
        {{{0, {""}}}, "FELKIRN : dynamic execPath invalid, is empty"},
        {{{0, {"/usr/bin"}}}, "dynamic execPath invalid, pattern={{/opt/*/bin}}, execPath=/usr/bin"},
        {{{0, {"/opt/a/bin"}}, {1, {"y"}}}, "dynamic vfid invalid, pattern={{[0-9x]*}}, vfid=y"},
        {{{0, {"/opt/a/bin"}}, {2, {"LEVEL="}}}, "dynamic env invalid, LEVEL="},
        {{{0, {"/opt/a/bin"}}, {2, {"=3"}}}, "dynamic env invalid, =3"},
        {{{0, {"/opt/a/bin"}}, {2, {"LEVEL"}}}, "dynamic env invalid, LEVEL"},
        {{{0, {"/opt/a/bin"}}, {2, {"LEVEL=3", "MODE=medium"}}},
         "dynamic env value invalid, key=MODE, pattern={{fast|slow}}, env=MODE=medium"},
    };
    for (const Case &c : cases) {
        felkirn_test::LogCapture log;
        App::GeneralAppInfo app("d", Manifest(kDynamic), "o");
        App::GeneralAppInfo before = app;
        EXPECT_FALSE(App::UpdateDynamicPara(app, c.paras, {"new"}));
        EXPECT_TRUE(log.Has(c.log)) << c.log;
        EXPECT_EQ(app.execPath_, before.execPath_);
        EXPECT_EQ(app.arguments_, before.arguments_);
        EXPECT_EQ(app.envs_, before.envs_);
        EXPECT_EQ(app.vfId_, before.vfId_);
    }
}

TEST(DynamicPara, VfIdValues)
{
    struct Case {
        const char *text;
        int32_t v;
    } cases[] = {{"", 0}, {"12", 12}, {"x1", -1}, {"1x", -1}, {"2147483647", 2147483647}, {"2147483648", -1}};
    for (const Case &c : cases) {
        EXPECT_EQ(App::VfIdValue(c.text), c.v) << c.text;
    }
}

TEST(RestartLimit, FiveInTheWindowThenNo)
{
    App::BaseAppInfo app(Manifest("name: b\nbin_path: /x\nrestart: on-failure\n"));
    const uint64_t ms = 1000000ULL;
    uint64_t t0 = 1000 * ms;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(CheckRestartLimit(app, t0 + static_cast<uint64_t>(i) * ms));
    }
    felkirn_test::LogCapture log;
    EXPECT_FALSE(CheckRestartLimit(app, t0 + 60000 * ms));
    EXPECT_TRUE(log.Has("FELKIRN : Process=b has restart 5 times in recent 60000 ms."));
    EXPECT_EQ(app.restart_, "no");
    EXPECT_FALSE(CheckRestartLimit(app, t0 + 600000 * ms));
    // A reload keeps the policy the limit set.
    App::GeneralAppInfo g("g", Manifest("name: g\nbin_path: /x\nrestart: on-failure\n"), "o");
    g.restart_ = "no";
    g.Update(Manifest("name: g\nbin_path: /x\nrestart: on-failure\n"));
    EXPECT_EQ(g.restart_, "no");
}

TEST(RestartLimit, WindowBoundaryIs60001Ms)
{
    const uint64_t ms = 1000000ULL;
    struct Case {
        uint64_t sixthAfterNs;
        bool ok;
    } cases[] = {{60001 * ms - 1, false}, {60001 * ms, true}};
    for (const Case &c : cases) {
        App::BaseAppInfo app(Manifest("name: b\nbin_path: /x\nrestart: on-failure\n"));
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(CheckRestartLimit(app, 7 + static_cast<uint64_t>(i)));
        }
        EXPECT_EQ(CheckRestartLimit(app, 7 + c.sixthAfterNs), c.ok) << c.sixthAfterNs;
        EXPECT_EQ(app.restart_, c.ok ? "on-failure" : "no");
    }
}

TEST(RestartLimit, SpreadRestartsSlideTheWindow)
{
    App::BaseAppInfo app(Manifest("name: b\nbin_path: /x\nrestart: on-failure\n"));
    const uint64_t ms = 1000000ULL;
    for (int i = 0; i < 12; ++i) {
        EXPECT_TRUE(CheckRestartLimit(app, static_cast<uint64_t>(i) * 15001 * ms)) << i;
        EXPECT_LE(app.restartTimes_.size(), 5u);
    }
    EXPECT_TRUE(CheckRestartLimit(app, 12 * 15001 * ms + 60001 * ms));
    struct Case {
        const char *policy;
        bool ok;
    } cases[] = {{"on-forever", true}, {"on-until-succeed", false}, {"no", false}, {"other", false}};
    for (const Case &c : cases) {
        App::BaseAppInfo b(Manifest(std::string("name: b\nbin_path: /x\nrestart: ") + c.policy + "\n"));
        EXPECT_EQ(CheckRestartLimit(b, 5), c.ok) << c.policy;
        EXPECT_TRUE(b.restartTimes_.empty());
    }
}

// The on-forever restart delay: a table of (run length, earlier delay) to
// (delay, delay kept for the next failure).
TEST(RestartBackoff, DelayFollowsTheRunLengths)
{
    constexpr uint64_t kMs = 1000 * 1000;
    struct Case {
        const char *name;
        uint64_t ranMs;
        uint32_t before;
        uint32_t base, cap;
        uint32_t delay, after;
    } cases[] = {
        {"first quick failure", 50, 0, 100, 10000, 100, 100},
        {"next quick failure doubles", 50, 100, 100, 10000, 200, 200},
        {"up to the cap", 50, 8000, 100, 10000, 10000, 10000},
        {"stays at the cap", 9999, 10000, 100, 10000, 10000, 10000},
        {"after 10 s immediate, level kept", 10000, 800, 100, 10000, 0, 800},
        {"a run of 60 s forgets", 60000, 10000, 100, 10000, 0, 0},
        {"base 0 never delays", 1, 400, 0, 10000, 0, 0},
        {"cap below base is the base", 1, 0, 300, 100, 300, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        App::BaseAppInfo app(Manifest("name: svc\nbin_path: /bin/true\nrestart: on-forever\n"));
        app.startTime_ = 1000 * kMs;
        app.restartBackoffMs_ = c.before;
        EXPECT_EQ(RestartDelayMs(app, app.startTime_ + c.ranMs * kMs, c.base, c.cap), c.delay);
        EXPECT_EQ(app.restartBackoffMs_, c.after);
    }
}

} // namespace

