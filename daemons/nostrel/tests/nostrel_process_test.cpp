// nostrel run as a process over the core stand-in: option table, exit
// statuses, log lines, and the INIT exchange through the exported classes.
#include "isolate.h"
#include "dlog_sink.h"
#include "proc_helpers.h"
#include "tsd_message.pb.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

namespace {

isolate::Setup g_setup;

std::string StateDir() { return isolate::Root() + "/var/lib/nostrel"; }
std::string Journal() { return dtest::ReadText(StateDir() + "/journal"); }

class Nostrel : public ::testing::Test {
protected:
    void SetUp() override
    {
        isolate::RemoveTree(StateDir());
        sink_.Clear();
    }
    void Script(const std::string &text)
    {
        dtest::RunTool("/bin/mkdir", "mkdir", {"-p", StateDir()}, isolate::Root(), "/dev/null");
        std::ofstream(StateDir() + "/script") << text;
    }
    // Runs nostrel; with wait false it is stopped with SIGTERM once serving.
    int Run(const std::vector<std::string> &args, bool serve)
    {
        pid_t pid = dtest::Spawn(NOSTREL_BIN, args);
        if (serve) {
            EXPECT_TRUE(dtest::WaitFor([] { return Journal().find("JoinProcess\n") != std::string::npos; }, 60000));
            kill(pid, SIGTERM);
        }
        return dtest::Reap(pid);
    }
    dtest::DlogSink sink_{isolate::Root()};
};

TEST_F(Nostrel, OptionsTable)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> journal;  // lines expected in order
        std::vector<std::string> logs;     // log parts expected
    };
    const Case cases[] = {
        {{}, 0, {"SetLogLevel", "Start 0", "JoinProcess", "Destroy"},
         {"unknown input parameter [" NOSTREL_BIN "] of function ParseArgs, ignore",
          "[Nostrel] vDeviceId[0], schedPolicy[0], qsEnable[1]", "[Nostrel] Main Process exit"}},
        {{"--vfId=32"}, 0, {"vfFlag 1", "vDeviceId 32", "Start 0"}, {"vDeviceId[32]"}},
        {{"--vfId=63", "--schedPolicy=-1"}, 0, {"vDeviceId 63", "schedPolicy 4294967295"},
         {"schedPolicy[4294967295]"}},
        {{"--qsEnable=0", "--qsEnable=1"}, 0, {"qsEnable 0", "qsEnable 1"}, {"qsEnable[1]"}},
        {{"--vfId=31"}, 255, {"error ParseVfId"}, {"VfId param[31] invalided, not in [32, 64]",
                                                   "param vDeviceId --vfId=31 failed", "Parse args failed"}},
        {{"--vfId=64"}, 255, {}, {"VfId param[64] invalided, not in [32, 64]"}},
        {{"--vfId=4x"}, 255, {}, {"Parse vDeviceId failed, param is 4x"}},
        {{"--schedPolicy=1", "--vfId=70"}, 255, {"schedPolicy 1", "error ParseVfId"}, {}},
        {{"--schedPolicy=12a"}, 255, {}, {"Parse schedPolicy failed, param is 12a",
                                          "param schedPolicy --schedPolicy=12a failed"}},
        {{"--qsEnable=12 "}, 255, {}, {"Parse qsEnable failed, param is 12 "}},
        {{"--qsEnable="}, 255, {}, {"Parse qsEnable failed, param is "}},
        {{"--vfId:40"}, 0, {"Start 0"}, {"unknown input parameter [--vfId:40] of function ParseArgs, ignore"}},
        // Values past 32 bits are refused, not taken modulo 2^32.
        {{"--vfId=4294967328"}, 255, {}, {"Parse vDeviceId failed, param is 4294967328"}},
        {{"--qsEnable=4294967297"}, 255, {}, {"Parse qsEnable failed, param is 4294967297"}},
        {{"--schedPolicy=2147483648"}, 255, {}, {"Parse schedPolicy failed, param is 2147483648"}},
        {{"--schedPolicy=-2147483649"}, 255, {}, {"Parse schedPolicy failed, param is -2147483649"}},
        {{"--schedPolicy=2147483647"}, 0, {"schedPolicy 2147483647"}, {"schedPolicy[2147483647]"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        SetUp();
        EXPECT_EQ(Run(c.args, c.status == 0), c.status);
        std::string j = Journal();
        size_t at = 0;
        for (const std::string &line : c.journal) {
            size_t p = j.find(line, at);
            EXPECT_NE(p, std::string::npos) << line << "\n" << j;
            at = p == std::string::npos ? at : p;
        }
        if (c.status != 0) {
            EXPECT_EQ(j.find("Start"), std::string::npos) << j;
        }
        for (const std::string &part : c.logs) {
            EXPECT_TRUE(sink_.WaitHas(part, 60000)) << part << "\n" << sink_.All();
        }
    }
}

TEST_F(Nostrel, RunLogLinesCarryThePrefix)
{
    EXPECT_EQ(Run({}, true), 0);
    ASSERT_TRUE(sink_.WaitHas("[Nostrel] Main Process exit"));
    bool sawRun = false;
    for (const dtest::LogLine &l : sink_.Lines()) {
        if (l.text.find("[main:") != std::string::npos && l.text.find("[ParseArgs][tid:") != std::string::npos) {
            EXPECT_TRUE(l.runLog);
            EXPECT_NE(l.text.find("Begin to parse args."), std::string::npos);
            sawRun = true;
        }
    }
    EXPECT_TRUE(sawRun) << sink_.All();
}

TEST_F(Nostrel, FailedStartIsAFailedRun)
{
    Script("start -1\n");
    EXPECT_EQ(Run({}, false), 255);
    std::string j = Journal();
    EXPECT_NE(j.find("Start -1\nerror main main:"), std::string::npos) << j;
    EXPECT_NE(j.find("Destroy"), std::string::npos);
    EXPECT_EQ(j.find("JoinProcess"), std::string::npos);
    EXPECT_TRUE(sink_.WaitHas("[Nostrel] Start Failed"));
    EXPECT_TRUE(sink_.WaitHas("[Nostrel] Main Process exit"));
}

bool WriteFrame(int fd, const std::string &b)
{
    uint32_t n = static_cast<uint32_t>(b.size());
    std::string out(reinterpret_cast<const char *>(&n), 4);
    out += b;
    return write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

TEST_F(Nostrel, CoreAnswersInitThroughTheExportedClasses)
{
    Script("init_result 7\n");
    pid_t pid = dtest::Spawn(NOSTREL_BIN, {"--vfId=40"});
    ASSERT_TRUE(dtest::WaitFor([] { return Journal().find("JoinProcess\n") != std::string::npos; }, 60000));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", (StateDir() + "/hdc.sock").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    tsd::HDCMessage init;
    init.set_type(tsd::HDCMessage::INIT);
    init.set_device_id(40);
    init.mutable_init_req()->set_pid(1234);
    ASSERT_TRUE(WriteFrame(fd, init.SerializeAsString()));
    uint32_t n = 0;
    ASSERT_EQ(read(fd, &n, 4), 4);
    std::string body(n, '\0');
    ASSERT_EQ(read(fd, body.data(), n), static_cast<ssize_t>(n));
    tsd::HDCMessage rsp;
    ASSERT_TRUE(rsp.ParseFromString(body));
    EXPECT_EQ(rsp.type(), tsd::HDCMessage::INIT_RSP);
    EXPECT_EQ(rsp.init_rsp().init_result(), 7u);
    EXPECT_EQ(rsp.device_id(), 40u);
    EXPECT_NE(Journal().find("recv INIT pid=1234 device=40"), std::string::npos);
    // The client still holds its connection: SIGTERM ends the core all the same.
    kill(pid, SIGTERM);
    int st = 0;
    bool ended = dtest::WaitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 30000);
    if (!ended) {
        dtest::Stop(pid, SIGKILL);
    }
    close(fd);
    ASSERT_TRUE(ended) << Journal();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_NE(Journal().find("JoinProcess end\nDestroy"), std::string::npos) << Journal();
}

} // namespace
