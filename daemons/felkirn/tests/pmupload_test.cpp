// The process upload server over a real pipe connection.
#include "felkirn_log.h"
#include "pmupload.h"
#include "sharepool.h"
#include "test_root.h"
#include "trelmo/trelmo_test.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace Felkirn;

const std::string g_root = felkirn_test::Root();

std::string SelfExe()
{
    char buf[PATH_MAX];
    return realpath("/proc/self/exe", buf) != nullptr ? buf : "";
}

std::vector<uint8_t> Request(const std::string &text, uint64_t claimedLen = UINT64_MAX, size_t size = 3968)
{
    std::vector<uint8_t> r(size, 0);
    uint64_t len = claimedLen == UINT64_MAX ? text.size() : claimedLen;
    std::memcpy(r.data(), &len, 8);
    std::memcpy(r.data() + 8, text.data(), std::min(text.size(), size > 8 ? size - 8 : 0));
    return r;
}

std::string Text(const std::string &name, const std::string &bin, int pid, const std::vector<std::string> &rw,
                 const std::vector<std::string> &alloc, int flag, uint64_t received)
{
    std::string t = name + "#" + bin + "#" + std::to_string(pid) + "#5#" + std::to_string(rw.size()) + "#";
    for (const auto &g : rw) {
        t += g + "#";
    }
    t += std::to_string(alloc.size()) + "#";
    for (const auto &g : alloc) {
        t += g + "#";
    }
    return t + std::to_string(flag) + "#" + std::to_string(received) + "#";
}

class PmuploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SetPmuploadHandler([](const PmUpload::LoadAppInfo &info, int) {
            std::lock_guard<std::mutex> l(mu_);
            seen_.push_back(info);
            return info.pidAppName != "refuse";
        });
        ASSERT_TRUE(CreatePmuploadServer("pmupload_t"));
    }
    static void TearDownTestSuite() { TrelmoDestroyServer(PmuploadServerFd()); }
    void SetUp() override
    {
        trelmo_test::Reset();
        SharepoolCfg &cfg = GetSharepoolCfg();
        cfg = SharepoolCfg();
        cfg.groupNames = {"G1", "G2", "DEFAULT_MEM_GROUP"};
        cfg.allGroupsWhiteLists = {SelfExe()};
        {
            std::lock_guard<std::mutex> l(mu_);
            seen_.clear();
        }
        TrelmoOpenAttr attr;
        attr.target = "pmupload_t";
        attr.onRequest = [](int, TrelmoRequest *) {};
        fd_ = TrelmoOpen(&attr);
        ASSERT_GT(fd_, 0);
    }
    void TearDown() override
    {
        if (TrelmoClosePipe(fd_) == 0) {
            // The server closes its end when it sees ours gone.
            felkirn_test::WaitFor([this] { return logs_.Has("CloseTrelmoFd TrelmoClosePipe success."); });
        }
    }

    // Sends one request and then a good one; the answers of both are
    // returned (an empty optional for none), the second proving the first
    // was handled.
    std::string Ask(const std::vector<uint8_t> &req, int *ret = nullptr)
    {
        TrelmoRequest r{0, const_cast<uint8_t *>(req.data()), static_cast<uint32_t>(req.size())};
        TrelmoResponse resp{};
        int rc = TrelmoTimedRPCSync(fd_, &r, &resp, 10000);
        if (ret != nullptr) {
            *ret = rc;
        }
        std::string out = rc == 0 ? std::string(reinterpret_cast<char *>(resp.data), resp.len) : "<none>";
        std::free(resp.data);
        if (rc == 0) {
            // The server journals its answer after sending it.
            ++answered_;
            felkirn_test::WaitFor([this] { return trelmo_test::Count("TrelmoSendResponse") >= answered_; });
        }
        return out;
    }
    // A request that gets no answer: the handling of a following request
    // shows it was seen, and only one answer went out.
    bool Unanswered(const std::vector<uint8_t> &req)
    {
        TrelmoRequest r{0, const_cast<uint8_t *>(req.data()), static_cast<uint32_t>(req.size())};
        if (TrelmoSendRequest(fd_, &r) != 0) {
            return false;
        }
        std::string good = Ask(Request(Text("p", SelfExe(), getpid(), {}, {}, 1, 3)));
        // Requests of one pipe are handled in order: an answer to the first
        // would have been journalled before the second's.
        return good == "1#1#0#0#" && trelmo_test::Count("TrelmoSendResponse") == answered_;
    }

    static std::mutex mu_;
    static std::vector<PmUpload::LoadAppInfo> seen_;
    int fd_ = -1;
    size_t answered_ = 0;
    felkirn_test::LogCapture logs_;
};

std::mutex PmuploadTest::mu_;
std::vector<PmUpload::LoadAppInfo> PmuploadTest::seen_;

TEST_F(PmuploadTest, RequestSizesAndTextLength)
{
    std::string text = Text("app", SelfExe(), getpid(), {}, {}, 0, 0);
    EXPECT_TRUE(Unanswered(Request(text, UINT64_MAX, 3967)));
    EXPECT_TRUE(Unanswered(Request(text, UINT64_MAX, 3969)));
    EXPECT_TRUE(logs_.Has("PmHandleRequest: req size=3967 bytes, req msg size=3968 bytes"));
    EXPECT_TRUE(Unanswered(Request(text, 3961)));
    EXPECT_TRUE(logs_.Has("PmHandleRequest failed: request size=3961 bytes > 3960"));
    // 3960 is read: the text runs to the end of the area.
    std::string padded = text + std::string(3960 - text.size(), 'z');
    EXPECT_EQ(Ask(Request(padded, 3960)), "1#1#3#G1#G2#DEFAULT_MEM_GROUP#0#");
}

TEST_F(PmuploadTest, DecodedFieldsReachTheHandler)
{
    std::string answer = Ask(Request(Text("app", SelfExe(), getpid(), {"G1", "G2"}, {"G3"}, 0, 1)));
    EXPECT_EQ(answer, "1#1#2#G2#DEFAULT_MEM_GROUP#0#");
    std::lock_guard<std::mutex> l(mu_);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].pidAppName, "app");
    EXPECT_EQ(seen_[0].binPath, SelfExe());
    EXPECT_EQ(seen_[0].pid, getpid());
    EXPECT_EQ(seen_[0].gid, 5u);
    EXPECT_EQ(seen_[0].rwGroups, (std::vector<std::string>{"G1", "G2"}));
    EXPECT_EQ(seen_[0].allocGroups, std::vector<std::string>{"G3"});
    EXPECT_FALSE(seen_[0].skipRegister);
    EXPECT_EQ(seen_[0].receivedMemGroupsNum, 1u);
}

TEST_F(PmuploadTest, GroupCountLimit)
{
    std::vector<std::string> many(1025, "g");
    EXPECT_TRUE(Unanswered(Request(Text("a", SelfExe(), getpid(), many, {}, 0, 0).substr(0, 3960))));
    EXPECT_TRUE(logs_.Has("UnPackInfoRequest: rwGroupsSize=1025 is bigger than 1024"));
    EXPECT_TRUE(Unanswered(Request(Text("a", SelfExe(), getpid(), {}, many, 0, 0).substr(0, 3960))));
    EXPECT_TRUE(logs_.Has("UnPackInfoRequest: allocGroupsSize=1025 is bigger than 1024"));
    // 1024 names are read (the text is cut by the area: names past it read
    // empty, which the count allows).
    many.resize(1024);
    EXPECT_NE(Ask(Request(Text("a", SelfExe(), getpid(), many, {}, 0, 0).substr(0, 3960))), "<none>");
}

TEST_F(PmuploadTest, RefusedHandlerAndForgedCaller)
{
    EXPECT_EQ(Ask(Request(Text("refuse", SelfExe(), getpid(), {}, {}, 0, 0))), "0#1#3#G1#G2#DEFAULT_MEM_GROUP#0#");
    // Another process's pid, or a program that pid does not run: refused
    // without calling the handler, and no white-listing.
    size_t before = seen_.size();
    EXPECT_EQ(Ask(Request(Text("forged", SelfExe(), 1, {}, {}, 0, 0))), "0#0#3#G1#G2#DEFAULT_MEM_GROUP#0#");
    EXPECT_EQ(Ask(Request(Text("forged", "/usr/bin/other", getpid(), {}, {}, 0, 0))),
              "0#0#3#G1#G2#DEFAULT_MEM_GROUP#0#");
    EXPECT_EQ(Ask(Request(Text("forged", SelfExe(), 999999999, {}, {}, 0, 0))), "0#0#3#G1#G2#DEFAULT_MEM_GROUP#0#");
    EXPECT_EQ(seen_.size(), before);
    EXPECT_TRUE(logs_.Has("PmHandleRequest refused: pid=1"));
}

TEST_F(PmuploadTest, PagingOfGroupNames)
{
    std::string longName(3936, 'L');
    GetSharepoolCfg().groupNames = {"G1", "G2", longName};
    GetSharepoolCfg().allGroupsWhiteLists.clear();
    EXPECT_EQ(Ask(Request(Text("p", SelfExe(), getpid(), {}, {}, 0, 0))), "1#0#2#G1#G2#1#");
    EXPECT_EQ(Ask(Request(Text("p", SelfExe(), getpid(), {}, {}, 1, 2))), "1#0#1#" + longName + "#0#");
    EXPECT_EQ(Ask(Request(Text("p", SelfExe(), getpid(), {}, {}, 1, 3))), "1#0#0#0#");
    EXPECT_EQ(Ask(Request(Text("p", SelfExe(), getpid(), {}, {}, 1, 4))), "");
    EXPECT_TRUE(logs_.Has("sharepool mem group size=3 is invalid, should be at [4, 1024]"));
}

TEST(PackResponse, Table)
{
    struct Case {
        const char *name;
        std::vector<std::string> names;
        uint64_t received;
        bool ok;
        std::string answer;
    };
    std::string n3941(3941, 'x');
    std::string n3942(3942, 'y');
    const Case cases[] = {
        {"all fit", {"A", "B"}, 0, true, "1#0#2#A#B#0#"},
        {"all received", {"A", "B", "C"}, 3, true, "1#0#0#0#"},
        {"received beyond", {"A", "B", "C"}, 4, false, ""},
        {"3941 bytes fit alone", {n3941}, 0, true, "1#0#1#" + n3941 + "#0#"},
        // A name that can never fit would keep the client asking for ever.
        {"3942 bytes never fit", {n3942}, 0, false, ""},
        {"too many names", std::vector<std::string>(1025, "g"), 0, false, ""},
        {"none", {}, 0, true, "1#0#0#0#"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer;
        EXPECT_EQ(PackResponseToPmupload(true, false, c.names, c.received, answer), c.ok);
        EXPECT_EQ(answer, c.answer);
        EXPECT_LT(answer.size(), 3960u);
    }
}

TEST_F(PmuploadTest, BrokenConnectionIsClosed)
{
    int before = static_cast<int>(trelmo_test::Count("TrelmoClosePipe"));
    ASSERT_EQ(TrelmoClosePipe(fd_), 0);
    ASSERT_TRUE(felkirn_test::WaitFor([&] { return logs_.Has("CloseTrelmoFd TrelmoClosePipe success."); }));
    EXPECT_TRUE(logs_.Has("PmHandleRequest: req is nullptr, connection is broken"));
    EXPECT_GE(static_cast<int>(trelmo_test::Count("TrelmoClosePipe")), before + 2);
    logs_.Clear();
    CloseTrelmoFd(-1);
    EXPECT_TRUE(logs_.Has("CloseTrelmoFd begin. fd=-1"));
    EXPECT_FALSE(logs_.Has("TrelmoClosePipe"));
    fd_ = TrelmoOpen(nullptr);  // TearDown closes nothing
}

} // namespace
