// The upgrade tool as a process over the scripted device-management model,
// each test under its own file-system root.
#include <gtest/gtest.h>

#include "proc_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plenwick/plenwick_ctl.h"

namespace {

std::string Slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Spit(const std::string &p, const std::string &content)
{
    std::ofstream(p, std::ios::binary) << content;
}

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// "<module> <level> root YYYY-MM-DD hh:mm:ss 127.0.0.1 Firmware <text>"
bool IsLogLine(const std::string &l)
{
    std::istringstream in(l);
    std::string module, level, user, date, time, addr, tag;
    in >> module >> level >> user >> date >> time >> addr >> tag;
    auto shaped = [](const std::string &t, const char *shape) {
        if (t.size() != std::string(shape).size()) return false;
        for (size_t i = 0; i < t.size(); i++) {
            if (shape[i] == '9' ? !isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
        }
        return true;
    };
    return (module == "UPGRADE" || module == "INQUIRE") &&
           (level == "MAJOR" || level == "MINOR" || level == "SUGGESTION") && user == "root" &&
           shaped(date, "9999-99-99") && shaped(time, "99:99:99") && addr == "127.0.0.1" && tag == "Firmware";
}

const double kUnit = QUESMIR_SHORT_UNIT_US / 1e6;

class QuesmirTest : public ::testing::Test {
public:
    std::string root;
    std::string out;   // standard output and error of the last run
    double elapsed = 0;

    void SetUp() override
    {
        std::string tmpl = std::string(TEST_ROOT_BASE) + "/qsmXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        ASSERT_EQ(mkdir((root + "/proc").c_str(), 0755), 0);
        Spit(root + "/proc/cmdline", "console=ttyS0 dpclk=100\n");
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + root).c_str()), 0); }

    void Model(const std::string &text) { ASSERT_TRUE(plenwick::CtlWriteModel(root, text)); }
    plenwick::CtlState State() const { return plenwick::CtlReadState(root); }
    std::string Log() const { return Slurp(root + "/var/log/quesmir/upgrade.log"); }
    std::string Path(const std::string &rel) const { return root + "/" + rel; }

    // Runs the tool; its exit status, or -1 when it did not exit.
    int Run(const std::vector<std::string> &args, const char *tool = QUESMIR_SHORT_TOOL, uid_t uid = 0)
    {
        std::string outFile = root + "/terminal.txt";
        double start = Now();
        int status = dtest::RunTool(tool, "quesmir", args, root, outFile, uid);
        elapsed = Now() - start;
        out = Slurp(outFile);
        return status;
    }
};

const char kThreeDevices[] =
    "device 0 boot 3 version 1.0.0\ncomponent 0 5 k0\ncomponent 0 10 a0\ncomponent 0 20 s0\n"
    "device 1 boot 4 version 1.0.1\ncomponent 1 5 k1\n"
    "device 2 boot 5 version 1.0.2\ncomponent 2 5 k2\n";

struct LineCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // texts the output must hold
};

TEST_F(QuesmirTest, CommandLine)
{
    Model(kThreeDevices);
    std::string usage = "Usage:\tquesmir [OPTIONS]\n\tExample:\n\tquesmir --viza_devices\n";
    const std::vector<LineCase> cases = {
        {"no arguments", {}, 1, {"Lack parameters, argc(1).\n"}},
        {"help", {"--help"}, 0, {usage, "  --help               Help.\n"}},
        {"help with an argument", {"--help", "x"}, 1, {"Illegal number of parameter!\n" + usage}},
        {"device list", {"--viza_devices"}, 0, {"{\"viza_devices\":0, 1, 2 }\n"}},
        {"device list with an argument", {"--viza_devices", "0"}, 1, {"Illegal number of parameter!\n"}},
        {"unknown first word", {"--version"}, 1, {"Unknown argument.\n"}},
        {"missing index", {"--device_index"}, 1, {"Invalid input: null arg\n"}},
        {"leading zero", {"--device_index", "01", "--status"}, 1, {"Invalid deviceId.\n"}},
        {"negative other than -1", {"--device_index", "-2", "--status"}, 1, {"Invalid deviceId.\n"}},
        {"nine digits", {"--device_index", "123456789", "--status"}, 1,
         {"input device string should be less than 8 digits.\n"}},
        {"eight digits are looked up", {"--device_index", "12345678", "--status"}, 1,
         {"DeviceId(12345678) is out of range.\n"}},
        {"index not listed", {"--device_index", "3", "--status"}, 1, {"DeviceId(3) is out of range.\n"}},
        {"missing operation", {"--device_index", "0"}, 1, {"Invalid input: null arg.\n"}},
        {"unknown operation", {"--device_index", "1", "--frob"}, 1, {"Unknown argument, deviceId(1)\n"}},
        {"operation with an argument", {"--device_index", "0", "--status", "x"}, 1,
         {"Illegal number of parameter!\n" + usage}},
        {"unknown component", {"--device_index", "0", "--component", "bogus", "--version"}, 1,
         {"No such component(bogus).\n"}},
        {"component without operation", {"--device_index", "0", "--component", "kernel"}, 1,
         {"Invalid input: null arg.\n"}},
        {"component, unknown word", {"--device_index", "0", "--component", "kernel", "--frob"}, 1,
         {"Unknown argument. (device_id=0)\n"}},
        {"async without path", {"--device_index", "0", "--component", "kernel", "--async", "x"}, 1,
         {"Unknown argument after '--async'.\n"}},
        {"path missing", {"--device_index", "0", "--component", "kernel", "--path"}, 1,
         {"Invalid input: null argument.\n"}},
        {"status of one device", {"--device_index", "1", "--status"}, 0, {"\t{\"device\": 1, \"idle\"}\n"}},
        {"system version", {"--device_index", "2", "--system_version"}, 0,
         {"Get system version(1.0.2) succeed, deviceId(2)\n", "\t{\"device_id\":2, \"version\":1.0.2}\n"}},
        {"components", {"--device_index", "0", "--components"}, 0,
         {"\t{\"device_id\":0, \"components\":kernel,aicpu,RO_SysDrv}\n"}},
        {"all versions but aicpu", {"--device_index", "0", "--component", "-1", "--version"}, 0,
         {"\t{\"device_id\":0, \"component\":kernel, \"version\":k0}\n",
          "\t{\"device_id\":0, \"component\":RO_SysDrv, \"version\":1.0.0}\n"}},
        {"version of -9", {"--device_index", "0", "--component", "-9", "--version"}, 1,
         {"No corresponding component in deviceId(0), componentType(4294967287).\n"}},
        {"component the device lacks", {"--device_index", "1", "--component", "aicpu", "--version"}, 1,
         {"No corresponding component in deviceId(1), componentType(10).\n"}},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.args), c.status) << out;
        for (const std::string &l : c.lines) {
            EXPECT_TRUE(Has(out, l)) << "missing [" << l << "] in\n" << out;
        }
    }
    Run({"--device_index", "0", "--component", "-1", "--version"});
    EXPECT_FALSE(Has(out, "aicpu")) << out;

    // 65 devices: every operation needing the list refuses.
    std::string many;
    for (int i = 0; i < 65; i++) many += "device " + std::to_string(i) + "\n";
    Model(many);
    for (const auto &args : std::vector<std::vector<std::string>>{{"--viza_devices"},
                                                                   {"--device_index", "3", "--status"},
                                                                   {"--device_index", "-1", "--status"}}) {
        EXPECT_EQ(Run(args), 1) << out;
        EXPECT_TRUE(Has(out, "Get wrong devices, count(65).\n")) << out;
    }
}

TEST_F(QuesmirTest, UsageAndLogLines)
{
    Model(kThreeDevices);
    ASSERT_EQ(Run({"--help"}), 0);
    std::ostringstream expect;
    expect << "Usage:\tquesmir [OPTIONS]\n\tExample:\n\tquesmir --viza_devices\n"
           << "\tquesmir --device_index <dev_id> --system_version\n";
    EXPECT_EQ(out.substr(0, expect.str().size()), expect.str());
    EXPECT_EQ(Count(out, "\n"), 32u) << out;
    EXPECT_TRUE(Has(out, "\tquesmir --device_index <dev_id> --user_cert --path <user cert path> \n"));

    std::string log = Log();
    std::istringstream in(log);
    std::string l;
    int n = 0;
    while (std::getline(in, l)) {
        EXPECT_TRUE(IsLogLine(l)) << l;
        n++;
    }
    EXPECT_EQ(n, 2) << log;
    EXPECT_TRUE(Has(log, "UPGRADE MINOR root ")) << log;
    EXPECT_TRUE(Has(log, " 127.0.0.1 Firmware Firmware Upgrade init succeed\n")) << log;
    EXPECT_TRUE(Has(log, "INQUIRE SUGGESTION root ")) << log;
    EXPECT_TRUE(Has(log, " Firmware get help info succeed.\n")) << log;

    struct stat st;
    ASSERT_EQ(stat(Path("var/log/quesmir/upgrade.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat(Path("var/log/quesmir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    // A live log near its limit becomes the read-only previous log.
    Spit(Path("var/log/quesmir/upgrade.log"), std::string(0x500000 - 40, 'x'));
    ASSERT_EQ(Run({"--viza_devices"}), 0);
    ASSERT_EQ(stat(Path("var/log/quesmir/upgrade.log.old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0440u);
    EXPECT_EQ(st.st_size, 0x500000 - 40);
    ASSERT_EQ(stat(Path("var/log/quesmir/upgrade.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(Has(Log(), "get viza devices info succeed.")) << Log();
}

TEST_F(QuesmirTest, WeakExportsResolve)
{
    std::string cmd = std::string(NM_TOOL) + " -D --defined-only " + QUESMIR_TOOL + " > " + root + "/nm.txt";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string syms = Slurp(root + "/nm.txt");
    for (const char *s : {"dms_get_spod_info", "dms_get_spod_item", "dms_parse_sdid", "dms_get_spod_ping_info",
                          "SerdesQualityInfo"}) {
        EXPECT_TRUE(Has(syms, std::string(" W ") + s + "\n")) << s << "\n" << syms;
    }
}

TEST_F(QuesmirTest, NonRootRefusedAfterStartUp)
{
    // The root must let another user make the log directory.
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
    unlink(Path("proc/cmdline").c_str());
    Model(kThreeDevices);
    EXPECT_EQ(Run({"--viza_devices"}, QUESMIR_SHORT_TOOL, 65534), 255) << out;
    EXPECT_TRUE(Has(out, "Open file error. (file=" + root + "/proc/cmdline; fd=-1; clock_id=100)\n")) << out;
    EXPECT_TRUE(Has(out, "Operating upgrade, but user invalid(")) << out;
    EXPECT_TRUE(Has(out, "Only root has the authentication to upgrade.\n")) << out;
    EXPECT_FALSE(Has(out, "viza_devices")) << out;
    struct stat st;
    ASSERT_EQ(stat(Path("var/log/quesmir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(State().Calls("dsmi_get_device_count", -1), 0u);
}

TEST_F(QuesmirTest, EmptyCmdlineIsReportedAndIgnored)
{
    Model(kThreeDevices);
    Spit(Path("proc/cmdline"), "");
    EXPECT_EQ(Run({"--viza_devices"}), 0);
    EXPECT_TRUE(Has(out, "Read file error. (file=" + root + "/proc/cmdline; length=0; valid_range=[0, 4095]; "
                         "clock_id=100)\n")) << out;
}

struct UpgradeCase {
    const char *name;
    const char *script;  // model lines added to the three devices
    std::vector<std::string> args;  // after "--device_index"; "FW" is the firmware path
    int status;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    std::vector<std::string> logged;
    std::vector<unsigned> starts;  // upgrade starts per device 0, 1, 2
};

TEST_F(QuesmirTest, UpgradeScenarios)
{
    Spit(Path("fw.bin"), "9.9.9\nimage bytes\n");
    const std::string fw = Path("fw.bin");
    const std::vector<UpgradeCase> cases = {
        {"one device upgrades", "state 0 1:40 7:90 0:100\n", {"0", "--component", "kernel", "--path", "FW"}, 0,
         {"\t{\"device\": 0, \"upgrading\", \"schedule\": 40%}\n", "\t{\"device\": 0, \"synchronizing\"}\n",
          "\t{\"device\": 0, \"succeed\"}\n"},
         {"failed"},
         {"Upgrade firmware succeed, deviceId(0), componentType(5), file(" + fw + ")\n",
          "Upgrading, DeviceId(0), status(upgrading), schedule(40%).\n",
          "Upgrade succeed, DeviceId(0), status(idle).\n"},
         {1, 0, 0}},
        {"rollback interception ends after one attempt", "state 0 4:30\n",
         {"0", "--component", "kernel", "--path", "FW"}, 1,
         {"{\"device_id\": 0, \"schedule\": 30%, \"status\": failed,crankback_intercept}\n",
          "\t{\"device\": 0, \"failed\"}\n"},
         {"time "},
         {"Upgrade failed, deviceId(0), componentType(5)\n"},
         {1, 0, 0}},
        {"failed state uses the three attempts", "state 0 3:10 3:20 3:30\n",
         {"0", "--component", "kernel", "--path", "FW"}, 1,
         {"{\"device_id\": 0, \"schedule\": 10%, \"status\": failed, time 1}\n",
          "{\"device_id\": 0, \"schedule\": 20%, \"status\": failed, time 2}\n",
          "{\"device_id\": 0, \"schedule\": 30%, \"status\": failed, time 3}\n", "\t{\"device\": 0, \"failed\"}\n"},
         {},
         {},
         {3, 0, 0}},
        {"not supported state upgrades nothing", "state 0 2:0\n", {"0", "--component", "kernel", "--path", "FW"},
         1, {"\t{\"device\": 0, \"not support\"}\n"}, {"succeed\"}", "\"failed\"}"}, {}, {1, 0, 0}},
        {"virtual machine", "start 0 -18\n", {"0", "--component", "kernel", "--path", "FW"}, 2, {}, {"succeed"},
         {"Upgrade firmware failed, VM not support for deviceId(0), componentType(5),"
          "                   file(" + fw + "), result(-18)\n"},
         {1, 0, 0}},
        {"failed starts", "start 0 -5 -5 -5\n", {"0", "--component", "kernel", "--path", "FW"}, 1,
         {"\t{\"device\": 0, \"failed\"}\n"}, {},
         {"Upgrade firmware failed, deviceId(0), componentType(5), file(" + fw + "), result(-5)\n"},
         {3, 0, 0}},
        {"asynchronous", "", {"1", "--component", "kernel", "--async", "--path", "FW"}, 0,
         {"\t{\"device\": 1, \"succeed\"}\n"}, {},
         {"Async upgrade succeed, deviceId(1), componentType(5).\n"}, {0, 1, 0}},
        {"asynchronous, all devices, second refuses", "start 1 -5\n",
         {"-1", "--component", "kernel", "--async", "--path", "FW"}, 1,
         {"\t{\"device\": 0, \"succeed\"}\n", "\t{\"device\": 1, \"failed\"}\n"}, {"\"device\": 2"}, {},
         {1, 1, 0}},
        {"missing firmware file", "", {"0", "--component", "kernel", "--path", "/nonexistent/fw"}, 1,
         {"\t{\"device\": 0, \"failed\"}\n"}, {}, {}, {3, 0, 0}},
        {"vm refusal on the second of three", "start 1 -18\n", {"-1", "--component", "kernel", "--path", "FW"}, 2,
         {}, {"succeed\"}"},
         {"SyncUpgrade start.\n\n", "Repeat upgrade failed, vm not supported, type(5), file(" + fw + ")\n"},
         {1, 1, 0}},
        {"all devices, one keeps failing", "state 1 3:5 3:6 3:7\n",
         {"-1", "--component", "kernel", "--path", "FW"}, 1,
         // The poll reads the failed state, the wait reads it once more.
         {"{\"device_id\": 1, \"schedule\": 6%, \"status\": failed, time 1}\n",
          "{\"device_id\": 1, \"schedule\": 7%, \"status\": failed, time 3}\n", "\t{\"device\": 0, \"succeed\"}\n",
          "\t{\"device\": 1, \"failed\"}\n", "\t{\"device\": 2, \"succeed\"}\n"},
         {},
         {"Sync upgrade failed, type(5), file(" + fw + ")\n"},
         {1, 3, 1}},
    };
    for (const UpgradeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Model(std::string(kThreeDevices) + c.script);
        std::vector<std::string> args = {"--device_index"};
        for (const std::string &a : c.args) args.push_back(a == "FW" ? fw : a);
        EXPECT_EQ(Run(args), c.status) << out;
        for (const std::string &l : c.lines) EXPECT_TRUE(Has(out, l)) << "missing [" << l << "] in\n" << out;
        for (const std::string &l : c.absent) EXPECT_FALSE(Has(out, l)) << "unexpected [" << l << "] in\n" << out;
        std::string log = Log();
        for (const std::string &l : c.logged) EXPECT_TRUE(Has(log, l)) << "not logged [" << l << "]\n" << log;
        plenwick::CtlState st = State();
        for (int d = 0; d < 3; d++) {
            EXPECT_EQ(st.Calls("dsmi_upgrade_start", d), c.starts[static_cast<size_t>(d)]) << "device " << d;
        }
        unlink(Path("var/log/quesmir/upgrade.log").c_str());
    }
}

// A device that stays "upgrading" (or synchronizing) is given up at the end
// of the wait: reported as failed and never started again.
TEST_F(QuesmirTest, AStuckUpgradeEndsAtTheLimit)
{
    Spit(Path("fw.bin"), "6.0\n");
    const std::string limit = "limit(" + std::to_string(QUESMIR_SHORT_LIMIT_S) + " s)";
    struct Case {
        const char *name;
        std::string script;
        std::string device;
        std::vector<std::string> lines;
        std::string logged;
        std::vector<unsigned> starts;
    } cases[] = {
        {"one device upgrading", "state 0 1:50\n", "0",
         {"{\"device_id\": 0, \"schedule\": 50%, \"status\": timeout, time 1}\n", "\t{\"device\": 0, \"failed\"}\n"},
         "Upgrade wait timeout, deviceId(0), schedule(50%), " + limit + "\n", {1, 0, 0}},
        {"one device synchronizing", "state 0 7:80\n", "0",
         {"{\"device_id\": 0, \"schedule\": 80%, \"status\": timeout, time 1}\n", "\t{\"device\": 0, \"failed\"}\n"},
         "Upgrade wait timeout, deviceId(0), schedule(80%), " + limit + "\n", {1, 0, 0}},
        {"all devices, one stuck", "state 1 1:30\n", "-1",
         {"{\"device_id\": 1, \"schedule\": 30%, \"status\": timeout, time 1}\n", "\t{\"device\": 0, \"succeed\"}\n",
          "\t{\"device\": 1, \"failed\"}\n", "\t{\"device\": 2, \"succeed\"}\n"},
         "Upgrade wait timeout, deviceId(1), schedule(30%), " + limit + "\n", {1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model(std::string(kThreeDevices) + c.script);
        EXPECT_EQ(Run({"--device_index", c.device, "--component", "kernel", "--path", Path("fw.bin")}), 1) << out;
        for (const std::string &l : c.lines) EXPECT_TRUE(Has(out, l)) << "missing [" << l << "] in\n" << out;
        EXPECT_EQ(Count(out, "status\": timeout"), 1u) << out;
        EXPECT_TRUE(Has(Log(), c.logged)) << Log();
        plenwick::CtlState st = State();
        for (int d = 0; d < 3; d++) {
            EXPECT_EQ(st.Calls("dsmi_upgrade_start", d), c.starts[static_cast<size_t>(d)]) << "device " << d;
        }
        unlink(Path("var/log/quesmir/upgrade.log").c_str());
    }
}

TEST_F(QuesmirTest, UpgradeInstallsTheNewVersion)
{
    Model(kThreeDevices);
    Spit(Path("fw.bin"), "2.5.0\n");
    ASSERT_EQ(Run({"--device_index", "0", "--component", "kernel", "--path", Path("fw.bin")}), 0) << out;
    ASSERT_EQ(Run({"--device_index", "0", "--component", "kernel", "--version"}), 0) << out;
    EXPECT_TRUE(Has(out, "\t{\"device_id\":0, \"component\":kernel, \"version\":2.5.0}\n")) << out;
    EXPECT_EQ(State().ComponentVersion(0, 10), "a0");
}

TEST_F(QuesmirTest, AllComponentsWithResetSkipTheComponentQuery)
{
    Model(kThreeDevices);
    Spit(Path("fw.bin"), "3.0\n");
    ASSERT_EQ(Run({"--device_index", "0", "--component", "-9", "--path", Path("fw.bin")}), 0) << out;
    plenwick::CtlState st = State();
    EXPECT_EQ(st.Calls("dsmi_get_component_count", 0), 0u);
    EXPECT_EQ(st.Calls("dsmi_get_component_list", 0), 0u);
    ASSERT_FALSE(st.Journal().empty());
    EXPECT_EQ(st.Journal().back(), "upgrade 0 -9 " + Path("fw.bin"));
    EXPECT_EQ(st.ComponentVersion(0, 5), "3.0");
    EXPECT_EQ(st.ComponentVersion(0, 10), "3.0");
}

TEST_F(QuesmirTest, BusyDeviceWaitsTenSecondsBeforeTheNextAttempt)
{
    Spit(Path("fw.bin"), "1\n");
    std::vector<std::string> args = {"--device_index", "0", "--component", "kernel", "--path", Path("fw.bin")};
    Model(std::string(kThreeDevices) + "start 0 -19\n");
    ASSERT_EQ(Run(args), 0) << out;
    EXPECT_GE(elapsed, 10 * kUnit);
    EXPECT_EQ(State().Calls("dsmi_upgrade_start", 0), 2u);
    // In the second attempt -19 is logged instead of waited for.
    Model(std::string(kThreeDevices) + "start 0 -5 -19 -5\n");
    ASSERT_EQ(Run(args), 1) << out;
    EXPECT_TRUE(Has(Log(), "result(-19)")) << Log();
}

TEST_F(QuesmirTest, ThreeGoodDevicesTakeThreeCycles)
{
    Model(kThreeDevices);
    Spit(Path("fw.bin"), "4.0\n");
    ASSERT_EQ(Run({"--device_index", "-1", "--component", "kernel", "--path", Path("fw.bin")}), 0) << out;
    // One poll pass in the first cycle, then per later cycle one wait per
    // device plus one.
    EXPECT_GE(elapsed, (1 + 4 + 4) * kUnit);
    plenwick::CtlState st = State();
    for (int d = 0; d < 3; d++) {
        SCOPED_TRACE(d);
        EXPECT_EQ(st.Calls("dsmi_upgrade_start", d), 1u);
        EXPECT_EQ(st.Calls("dsmi_upgrade_get_state", d), 1u);
        EXPECT_EQ(st.ComponentVersion(d, 5), "4.0");
        EXPECT_TRUE(Has(out, "\t{\"device\": " + std::to_string(d) + ", \"succeed\"}\n")) << out;
    }
    EXPECT_TRUE(Has(Log(), "Sync upgrade succeed, type(5), file(" + Path("fw.bin") + ")\n"));
    EXPECT_TRUE(Has(Log(), "SyncUpgrade end.\n\n"));
}

// With the real wait unit: four progress lines five seconds apart.
TEST_F(QuesmirTest, ProgressLinesFiveSecondsApartWithTheRealUnit)
{
    Model(std::string(kThreeDevices) + "state 0 1:10 1:30 1:60 1:90 0:100\n");
    Spit(Path("fw.bin"), "5.0\n");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        setenv("TORVEL_ROOT", root.c_str(), 1);
        execl(QUESMIR_TOOL, "quesmir", "--device_index", "0", "--component", "kernel", "--path",
              Path("fw.bin").c_str(), (char *)nullptr);
        _exit(98);
    }
    close(pipefd[1]);
    std::vector<std::pair<double, std::string>> lines;
    std::string partial;
    char buf[512];
    for (;;) {
        ssize_t n = read(pipefd[0], buf, sizeof(buf));
        if (n <= 0) break;
        double t = Now();
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            lines.emplace_back(t, partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<double> progress;
    for (const auto &l : lines) {
        if (Has(l.second, "\"upgrading\", \"schedule\"")) progress.push_back(l.first);
    }
    ASSERT_EQ(progress.size(), 4u);
    for (size_t i = 1; i < progress.size(); i++) {
        EXPECT_GE(progress[i] - progress[i - 1], 4.9) << i;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().second, "\t{\"device\": 0, \"succeed\"}");
    EXPECT_GE(lines.back().first - progress.back(), 4.9);
}

TEST_F(QuesmirTest, HotResetAndItsFlagOnlyForAllDevices)
{
    Model(kThreeDevices);
    EXPECT_EQ(Run({"--device_index", "0", "--hot_reset"}), 1);
    EXPECT_TRUE(Has(out, "deviceId(0) not support.\n")) << out;
    EXPECT_EQ(Run({"--device_index", "0", "--hot_reset_flag"}), 1);
    EXPECT_TRUE(Has(out, "deviceId(0) not support.\n")) << out;
    EXPECT_TRUE(State().Journal().empty());

    EXPECT_EQ(Run({"--device_index", "-1", "--hot_reset"}), 0);
    EXPECT_TRUE(Has(out, "Device[-1] hot reset success.\n")) << out;
    EXPECT_EQ(Run({"--device_index", "-1", "--hot_reset_flag"}), 0);
    EXPECT_TRUE(Has(out, "Set device hot reset flag success.\n")) << out;
    EXPECT_TRUE(Has(Log(), "set hot reset flag succeed.\n"));
    EXPECT_EQ(State().Journal(), (std::vector<std::string>{"hot_reset 255", "hot_reset_flag all"}));

    Model(std::string(kThreeDevices) + "fail dsmi_hot_reset_soc * -1\nfail dms_power_set_all_device * -1\n");
    EXPECT_EQ(Run({"--device_index", "-1", "--hot_reset"}), 1);
    EXPECT_TRUE(Has(out, "Hot reset device failed, deviceId(-1).\n")) << out;
    EXPECT_EQ(Run({"--device_index", "-1", "--hot_reset_flag"}), 1);
    EXPECT_TRUE(Has(out, "Set device hot reset flag failed.\n")) << out;
}

TEST_F(QuesmirTest, AllDeviceQueries)
{
    struct Case {
        const char *name;
        const char *script;
        std::vector<std::string> args;
        int status;
        std::string expect;  // a run of output lines
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"boot status, second fails", "fail dsmi_get_device_boot_status 1 -7\n", {"--boot_status"}, 256 - 7,
         "{\n\t{\"device_id\":0 boot status:3}\nGet device_id:1 boot status failed.\n", {"\n}\n", "device_id\":2"}},
        {"boot status, all answer", "", {"--boot_status"}, 0,
         "{\n\t{\"device_id\":0 boot status:3}\n\t{\"device_id\":1 boot status:4}\n\t{\"device_id\":2 boot "
         "status:5}\n}\n",
         {}},
        {"system versions, one fails", "fail dsmi_get_version 1 -3\n", {"--system_version"}, 1,
         "Can not get system version.\nGet system version failed.\n", {}},
        {"system versions", "", {"--system_version"}, 0, "\t{\"device_id\":2, \"version\":1.0.2}\n}\n", {}},
        {"components, one fails", "fail dsmi_get_component_count 2 -3\n", {"--components"}, 1,
         "Get component count failed, deviceId(2).\nGet components failed.\n}\n", {}},
        {"status, one fails", "fail dsmi_upgrade_get_state 0 -3\n", {"--status"}, 1,
         "{\nGet upgrade state failed, deviceId(0).\n\t{\"device\": 1, \"idle\"}\n", {}},
        {"component versions, one fails", "fail dsmi_upgrade_get_component_static_version 1 -3\n",
         {"--component", "kernel", "--version"}, 1,
         "Get component version failed for deviceId(1), componentType(5).\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model(std::string(kThreeDevices) + c.script);
        std::vector<std::string> args = {"--device_index", "-1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(Run(args), c.status) << out;
        EXPECT_TRUE(Has(out, c.expect)) << "missing [" << c.expect << "] in\n" << out;
        for (const std::string &a : c.absent) EXPECT_FALSE(Has(out, a)) << a << "\n" << out;
    }
}

TEST_F(QuesmirTest, PhysicalMachineFlag)
{
    Model(kThreeDevices);
    ASSERT_EQ(mkdir(Path("etc/varnok").c_str(), 0755), 0);
    struct Case {
        const char *name;
        const char *flags;
        unsigned container;
        const char *dev;
        int status;
        const char *expect;
    };
    const std::vector<Case> cases = {
        {"physical", "0 0x5A6B7C8D\n", 0, "0", 0, "\t{\"device_id\":0 phy mach}\n"},
        {"container", "0 0x5A6B7C8D\n", 1, "0", 2, "\t{\"device_id\":0 not a phy mach}\n"},
        {"other flag", "0 7\n", 0, "0", 2, "\t{\"device_id\":0 not a phy mach}\n"},
        {"query fails", "0 fail -3\n", 0, "0", 1, "Get device_id:0 host_flag failed.\n"},
        // The last device decides, even after an earlier failure.
        {"last device decides", "0 fail -3\n1 7\n2 0x5A6B7C8D\n", 0, "-1", 0,
         "{\nGet device_id:0 host_flag failed.\n\t{\"device_id\":1 not a phy mach}\n\t{\"device_id\":2 phy "
         "mach}\n}\n"},
        {"last device fails", "0 0x5A6B7C8D\n2 fail -3\n", 0, "-1", 1, "Get device_id:1 host_flag failed.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model(std::string(kThreeDevices) + "container " + std::to_string(c.container) + "\n");
        Spit(Path("etc/varnok/host_phy_mach"), c.flags);
        EXPECT_EQ(Run({"--device_index", c.dev, "--phymachflag"}), c.status) << out;
        EXPECT_TRUE(Has(out, c.expect)) << out;
    }
}

// A signed user-certificate file: an 8 KiB header with the code length at
// 0x45C, then the code.
std::string CertFile(size_t size, uint32_t code_len)
{
    std::string f(size, '\0');
    for (size_t i = 0x2000; i < size; i++) f[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    if (size >= 0x460) {
        for (int b = 0; b < 4; b++) f[0x45C + b] = static_cast<char>((code_len >> (8 * b)) & 0xFF);
    }
    return f;
}

TEST_F(QuesmirTest, UserCertificate)
{
    Model(kThreeDevices);
    struct Case {
        const char *name;
        size_t size;
        uint32_t code_len;
        int status;
        const char *expect;
    };
    const std::vector<Case> cases = {
        {"header only", 0x2000, 0x100, 1, "File size[0x2000] not valid.\n"},
        {"code of 256", 0x2101, 256, 1, "Code size[0x100] not valid.\n"},
        {"code beyond the file", 0x2101, 0x102, 1, "Code size[0x102] not valid.\n"},
        {"empty file", 0, 0, 1, "File size[0] is out of range.\n"},
        {"too large", 0x100001, 0x200, 1, "File size[1048577] is out of range.\n"},
        {"code of 257", 0x2101, 257, 0, "Device[1] set user certificate info success.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Spit(Path("cert.bin"), CertFile(c.size, c.code_len));
        EXPECT_EQ(Run({"--device_index", "1", "--user_cert", "--path", Path("cert.bin")}), c.status) << out;
        EXPECT_TRUE(Has(out, c.expect)) << out;
        if (c.status != 0) {
            EXPECT_TRUE(Has(out, "Set user certificate info fail.\n")) << out;
            EXPECT_TRUE(State().Config(1, "ccpu_usr_cert_hash").empty());
        }
    }
    // The stored item is the SHA-256 of the code bytes, then 992 zeros.
    std::string cert = CertFile(0x2101, 257);
    Spit(Path("code.bin"), cert.substr(0x2000, 257));
    std::string cmd = std::string(OPENSSL_CLI) + " dgst -sha256 -binary " + Path("code.bin") + " > " + Path("dgst");
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string digest = Slurp(Path("dgst"));
    ASSERT_EQ(digest.size(), 32u);
    std::vector<uint8_t> item = State().Config(1, "ccpu_usr_cert_hash");
    ASSERT_EQ(item.size(), 1024u);
    EXPECT_EQ(std::string(item.begin(), item.begin() + 32), digest);
    EXPECT_EQ(std::vector<uint8_t>(item.begin() + 32, item.end()), std::vector<uint8_t>(992, 0));
    EXPECT_TRUE(Has(Log(), "Set user cfg, device_index[1], size=0x20.\n")) << Log();

    // All devices: set on each in order; a refusal stops the loop.
    Model(std::string(kThreeDevices) + "fail dsmi_set_user_config 1 -4\n");
    Spit(Path("cert.bin"), cert);
    EXPECT_EQ(Run({"--device_index", "-1", "--user_cert", "--path", Path("cert.bin")}), 1) << out;
    EXPECT_TRUE(Has(out, "Device[0] set user certificate info success.\nDevice[1] set user certificate hash fail, "
                         "ret=-4\nSet one device user cert fail.\n")) << out;
    EXPECT_EQ(State().Config(0, "ccpu_usr_cert_hash").size(), 1024u);
    EXPECT_TRUE(State().Config(2, "ccpu_usr_cert_hash").empty());

    const std::vector<LineCase> refusals = {
        {"no path word", {"--device_index", "0", "--user_cert"}, 1, {"Invalid input: null arg."}},
        {"other word", {"--device_index", "0", "--user_cert", "--file", "x"}, 1, {"User cert argument not valid.\n"}},
        {"no file", {"--device_index", "0", "--user_cert", "--path"}, 1, {"Invalid input: null arg."}},
        {"missing file", {"--device_index", "0", "--user_cert", "--path", "/nonexistent/c"}, 1,
         {"Realpath fail.\n", "Read file and alloc memory failed, ret=1.\n"}},
    };
    for (const LineCase &c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.args), c.status) << out;
        for (const std::string &l : c.lines) EXPECT_TRUE(Has(out, l)) << out;
    }
}

TEST_F(QuesmirTest, CompatibilityListFromVersionInfo)
{
    Model(kThreeDevices);
    const std::string info = "usr/local/Torvel/firmware/version.info";
    EXPECT_EQ(Run({"--device_index", "0", "--set_compat_list"}), 1);
    EXPECT_TRUE(Has(out, "Fopen file[/usr/local/Torvel/firmware/version.info] failed.\n")) << out;

    ASSERT_EQ(system(("mkdir -p " + Path("usr/local/Torvel/firmware")).c_str()), 0);
    struct Case {
        const char *name;
        const char *content;
        int status;
        const char *value;  // stored item, nullptr when nothing is stored
        const char *expect;
    };
    const std::vector<Case> cases = {
        {"plain line", "Version=7.0\ncompatible_version_drv=[7.0],[6.4]\n", 0, "[7.0],[6.4]\n",
         "Set device_id:0 driver compatible list of firmware succeed\n"},
        {"field after other text, first = after it", "x=1 compatible_version_drv a=b\n", 0, "b\n", nullptr},
        {"no line end at the end of the file", "compatible_version_drv=1.0", 0, "1.0", nullptr},
        {"line end right after =", "compatible_version_drv=\nother=1\n", 1, nullptr,
         "Do not find field: compatible_version_drv\n"},
        {"no =", "compatible_version_drv 1.0\n", 1, nullptr, "Do not find field: compatible_version_drv\n"},
        {"no field", "Version=7.0\n", 1, nullptr,
         "Failed to search for field(compatible_version_drv) in the version.info file.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model(kThreeDevices);
        Spit(Path(info), c.content);
        EXPECT_EQ(Run({"--device_index", "0", "--set_compat_list"}), c.status) << out;
        if (c.expect != nullptr) {
            EXPECT_TRUE(Has(out, c.expect)) << out;
        }
        std::vector<uint8_t> item = State().Config(0, "compatible_version_drv");
        EXPECT_EQ(std::string(item.begin(), item.end()), c.value != nullptr ? c.value : "");
    }
    // All devices: a failing device does not stop the others.
    Model(std::string(kThreeDevices) + "fail dsmi_set_user_config 1 -4\n");
    Spit(Path(info), "compatible_version_drv=9\n");
    EXPECT_EQ(Run({"--device_index", "-1", "--set_compat_list"}), 1) << out;
    EXPECT_TRUE(Has(out, "{\nSet device_id:0 driver compatible list of firmware succeed\nSet device_id:1 driver "
                         "compatible list of firmware failed\nSet device_id:2 driver compatible list of firmware "
                         "succeed\n}\n")) << out;
    EXPECT_TRUE(Has(Log(), "device[1] set drv_compatible_list of firmware fail, ret=-4\n\n")) << Log();
}

} // namespace
