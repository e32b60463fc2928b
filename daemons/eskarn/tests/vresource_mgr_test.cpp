// The resource manager's event handling over recording hooks: commands,
// the status table, script failures, the pending list with cancellation,
// collections of at most eight, the read-retry policy and thread start-up.
#include "isolate.h"
#include "resmgr_threads.h"
#include "vresource_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Feeds hand-made events to the manager and compares what it asks of the system with tables of
// expected results. A test builds events with Ev, gives the manager the hooks of a Recorder, calls
// it on the test thread and reads back what was recorded. eskarn_resmgr_event_process may run
// scripts and then answers the event, lists it or drops it; AnswerPending later takes listed
// events in batches. Command text, list, retry policy and thread creation are also tested without
// a manager.
isolate::Setup g_setup;

using eskarn::Script;
using eskarn::VdevEvent;

// Fills the payload with distinct non-zero values, so a field that is lost or swapped shows up in
// a comparison. In command texts the masks appear in decimal: 0xF0 as 240 and 0x0F as 15.
VdevEvent Ev(uint32_t dev, uint32_t vf, uint32_t status, uint32_t fd = 9)
{
    VdevEvent e{};
    e.dev_id = dev;
    e.vfid = vf;
    e.status = status;
    e.fd = fd;
    e.aicpu_bitmap = 0xF0;
    e.datacpu_bitmap = 0x0F;
    e.reserved = 0x55;
    e.memnode = 0x3;
    e.mem_size = 1024;
    return e;
}

// Records what the manager asks of the system.
struct Recorder {
    std::vector<std::string> commands;
    std::vector<VdevEvent> answers;
    std::vector<std::vector<Fenwarr::AppInfo>> requests;
    std::vector<unsigned> pauses;
    int posts = 0;
    // Exit status of the shell for a command, by call order.
    std::function<int(const std::string &)> shellResult = [](const std::string &) { return 0; };

    // The hooks capture this, so the Recorder must stay in place and outlive the manager that
    // holds them; the tests declare it first. shellResult is looked up at each call.
    eskarn::Hooks Hooks()
    {
        eskarn::Hooks h;
        h.shell = [this](const char *c) {
            commands.push_back(c);
            return shellResult(c);
        };
        h.answer = [this](VdevEvent &e) {
            answers.push_back(e);
            return 0;
        };
        h.requestApps = [this](const std::vector<Fenwarr::AppInfo> &a) { requests.push_back(a); };
        h.pause = [this](unsigned ms) { pauses.push_back(ms); };
        h.post = [this] { ++posts; };
        return h;
    }
    // The script names of the commands run, e.g. "usermemory".
    std::vector<std::string> Scripts() const
    {
        std::vector<std::string> names;
        for (const std::string &c : commands) {
            // Both markers must be present; the prefix has 13 characters. In "cd /var && sudo
            // /var/resource_mgr_modify_dir.sh 1 35 0" the prefix starts at 21 and ".sh" at 44,
            // which leaves 10 characters, "modify_dir".
            size_t a = c.find("resource_mgr_");
            size_t b = c.find(".sh");
            names.push_back(c.substr(a + 13, b - a - 13));
        }
        return names;
    }
};

TEST(Commands, TextOfEachScript)
{
    VdevEvent e = Ev(35, 0, 0);
    struct Case {
        Script script;
        std::string root;
        std::string text;
    };
    // The row with a root shows that it goes in front of both the directory and the script path.
    // The Cpu row ends in two zeros although datacpu_bitmap is 15; of these rows only PfCpu
    // carries that mask.
    const Case cases[] = {
        {Script::Memory, "", "cd /var && sudo /var/resource_mgr_modify_usermemory.sh 35 0 1024"},
        {Script::Cpu, "", "cd /var && sudo /var/resource_mgr_modify_cpuset_cpus.sh 35 0 240 0 0"},
        {Script::Vnic, "", "cd /var && sudo /var/resource_mgr_set_default_ip.sh"},
        {Script::Directory, "", "cd /var && sudo /var/resource_mgr_modify_dir.sh 1 35 0"},
        {Script::PfCpu, "", "cd /var && sudo /var/resource_mgr_modify_pf_cpuset_cpus.sh 35 240 15"},
        {Script::Memory, "/tmp/r", "cd /tmp/r/var && sudo /tmp/r/var/resource_mgr_modify_usermemory.sh 35 0 1024"},
    };
    for (const Case &c : cases) {
        char buf[eskarn::kCommandSize];
        ASSERT_EQ(eskarn::BuildCommand(buf, sizeof(buf), c.script, e, c.root), 0) << c.text;
        EXPECT_EQ(std::string(buf), c.text);
    }
}

TEST(Commands, LargestNumbersFitAndLongRootIsRefused)
{
    VdevEvent e{};
    e.dev_id = e.vfid = UINT32_MAX;
    e.aicpu_bitmap = e.datacpu_bitmap = e.mem_size = UINT64_MAX;
    char buf[eskarn::kCommandSize];
    // The refusal comes first, so the second call also shows that the buffer can be used again
    // after one. PfCpu has to stay last, because the check below the loop reads the text its final
    // call left in buf.
    for (Script s : {Script::Memory, Script::Cpu, Script::Vnic, Script::Directory, Script::PfCpu}) {
        EXPECT_EQ(eskarn::BuildCommand(buf, sizeof(buf), s, e, std::string(120, 'r')), -1);
        EXPECT_EQ(eskarn::BuildCommand(buf, sizeof(buf), s, e, ""), 0);
    }
    EXPECT_EQ(std::string(buf), "cd /var && sudo /var/resource_mgr_modify_pf_cpuset_cpus.sh 4294967295 "
                                "18446744073709551615 18446744073709551615");
}

TEST(EventProcess, StatusTable)
{
    struct Case {
        uint32_t status;
        uint32_t vfid;
        std::vector<std::string> scripts;
        bool listed;
        bool answeredAtOnce;
    };
    // Statuses 3 and 4 with vfid 0 are answered without being listed. A row with both flags false,
    // such as status 3 with vfid 1, runs no script and leaves neither a post nor an answer.
    const Case cases[] = {
        {0, 0, {"modify_usermemory", "modify_cpuset_cpus", "set_default_ip"}, true, false},
        {0, 2, {}, true, false},
        {1, 0, {"modify_dir"}, true, false},
        {1, 3, {"modify_dir"}, true, false},
        {2, 0, {}, true, false},
        {2, 1, {}, true, false},
        {3, 0, {"modify_pf_cpuset_cpus"}, false, true},
        {4, 0, {"modify_pf_cpuset_cpus"}, false, true},
        {3, 1, {}, false, false},
        {5, 0, {}, false, false},
        {7, 0, {}, false, false},
    };
    for (const Case &c : cases) {
        Recorder rec;
        eskarn::ResMgr mgr(rec.Hooks(), "");
        VdevEvent e = Ev(35, c.vfid, c.status);
        mgr.eskarn_resmgr_event_process(e);
        std::string what = "status " + std::to_string(c.status) + " vfid " + std::to_string(c.vfid);
        EXPECT_EQ(rec.Scripts(), c.scripts) << what;
        EXPECT_EQ(mgr.List().Size(), c.listed ? 1u : 0u) << what;
        EXPECT_EQ(rec.posts, c.listed ? 1 : 0) << what;
        // Has to stop the test on a mismatch, because the comparison below reads answers[0].
        ASSERT_EQ(rec.answers.size(), c.answeredAtOnce ? 1u : 0u) << what;
        if (c.answeredAtOnce) {
            // The event as read, every field kept.
            EXPECT_EQ(std::memcmp(&rec.answers[0], &e, sizeof(e)), 0) << what;
        }
    }
}

TEST(EventProcess, ScriptFailures)
{
    struct Case {
        const char *name;
        std::function<int(const std::string &)> result;
        std::vector<std::string> scripts;
        size_t pauses;
    };
    // Builds a shell that fails the first "times" commands containing the script name, or all of
    // them when times is negative. std::function copies the lambda, so the count sits behind a
    // shared_ptr. With ("usermemory", 2) the first two matches see 0 and 1 and return 1; the third
    // sees 2 and returns 0.
    auto failing = [](const char *script, int times) {
        auto count = std::make_shared<int>(0);
        return [=](const std::string &c) {
            return c.find(script) != std::string::npos && (times < 0 || (*count)++ < times) ? 1 : 0;
        };
    };
    // The memory script is repeated until it succeeds, with one pause after each failure. A
    // failing cpu script is not repeated and keeps the vnic script from running.
    const Case cases[] = {
        {"memory fails twice", failing("usermemory", 2),
         {"modify_usermemory", "modify_usermemory", "modify_usermemory", "modify_cpuset_cpus", "set_default_ip"}, 2},
        {"cpu fails", failing("modify_cpuset", -1), {"modify_usermemory", "modify_cpuset_cpus"}, 0},
        {"vnic fails", failing("default_ip", -1), {"modify_usermemory", "modify_cpuset_cpus", "set_default_ip"}, 0},
    };
    for (const Case &c : cases) {
        Recorder rec;
        rec.shellResult = c.result;
        eskarn::ResMgr mgr(rec.Hooks(), "");
        VdevEvent e = Ev(35, 0, 0);
        mgr.eskarn_resmgr_event_process(e);
        EXPECT_EQ(rec.Scripts(), c.scripts) << c.name;
        EXPECT_EQ(rec.pauses.size(), c.pauses) << c.name;
        EXPECT_EQ(mgr.List().Size(), 1u) << c.name << ": a failed script does not stop the event";
    }

    // The memory script keeps failing: 500 attempts 10 ms apart, then the
    // last shell result ends the sequence.
    Recorder rec;
    int calls = 0;
    // Attempt 500 returns 7 and the earlier ones 1, so the 7 expected below must be the last
    // result. Exactly 500 commands also show that neither the cpu nor the vnic script ran
    // afterwards.
    rec.shellResult = [&](const std::string &) { return ++calls == 500 ? 7 : 1; };
    eskarn::ResMgr mgr(rec.Hooks(), "");
    EXPECT_EQ(mgr.eskarn_resmgr_config_cgroups(Ev(35, 0, 0)), 7);
    EXPECT_EQ(rec.commands.size(), 500u);
    // Parentheses make this 499 elements of value 10: pauses fall between attempts and none
    // follows the last.
    EXPECT_EQ(rec.pauses, std::vector<unsigned>(499, 10));
}

TEST(PendingList, Cancellation)
{
    struct Case {
        const char *name;
        std::vector<VdevEvent> events;
        std::vector<uint32_t> answered;  // statuses, in order
        std::vector<int> operations;     // of the requested apps, one per event requested
    };
    // A start (0) and a stop (1) of the same device and vfid cancel each other: both become status
    // 5 and are still answered, but request no apps. In the second row the third event finds the
    // first two already cancelled, so it stays 0 and makes the one request. The event with vfid 1
    // is answered without a request, hence two statuses but one operation.
    const Case cases[] = {
        {"start then stop cancel", {Ev(35, 0, 0), Ev(35, 0, 1)}, {5, 5}, {}},
        {"start, stop, start keeps the last start", {Ev(35, 0, 0), Ev(35, 0, 1), Ev(35, 0, 0)}, {5, 5, 0}, {0}},
        {"stop, start, stop, start", {Ev(35, 0, 1), Ev(35, 0, 0), Ev(35, 0, 1), Ev(35, 0, 0)}, {5, 5, 5, 5}, {}},
        {"same status does not cancel", {Ev(35, 0, 2), Ev(35, 0, 2)}, {2, 2}, {1, 1}},
        {"other vfid does not cancel", {Ev(35, 0, 0), Ev(35, 1, 1)}, {0, 1}, {0}},
        {"other device does not cancel", {Ev(35, 0, 0), Ev(36, 0, 1)}, {0, 1}, {0, 1}},
    };
    for (const Case &c : cases) {
        eskarn::VdevEventList list;
        for (const VdevEvent &e : c.events) {
            list.AddVdevEvent(e);
        }
        VdevEvent out[eskarn::kCollectMax];
        std::vector<Fenwarr::AppInfo> apps;
        size_t n = list.CollectVdevEvents(out, eskarn::kCollectMax, apps);
        std::vector<uint32_t> statuses;
        for (size_t i = 0; i < n; ++i) {
            statuses.push_back(out[i].status);
        }
        EXPECT_EQ(statuses, c.answered) << c.name;
        std::vector<int> ops;
        // One event adds four app entries with the same operation, so the first of each four
        // stands for the event.
        for (size_t i = 0; i < apps.size(); i += 4) {
            ops.push_back(apps[i].operation);
        }
        EXPECT_EQ(ops, c.operations) << c.name;
    }
}

TEST(PendingList, NineEventsAnsweredInTwoCollections)
{
    Recorder rec;
    eskarn::ResMgr mgr(rec.Hooks(), "");
    // Nine is one more than a collection holds. The descriptors 101 to 109 let the check below
    // match each answer to its event and show that the order is kept.
    for (uint32_t dev = 1; dev <= 9; ++dev) {
        VdevEvent e = Ev(dev, 0, 2, 100 + dev);
        mgr.eskarn_resmgr_event_process(e);
    }
    EXPECT_EQ(rec.posts, 9);
    EXPECT_EQ(mgr.AnswerPending(), 8u);
    EXPECT_EQ(mgr.AnswerPending(), 1u);
    EXPECT_EQ(mgr.AnswerPending(), 0u);
    ASSERT_EQ(rec.answers.size(), 9u);
    ASSERT_EQ(rec.requests.size(), 2u);
    EXPECT_EQ(rec.requests[0].size(), 32u);
    EXPECT_EQ(rec.requests[1].size(), 4u);
    for (uint32_t i = 0; i < 9; ++i) {
        const VdevEvent &a = rec.answers[i];
        EXPECT_EQ(a.dev_id, i + 1);
        EXPECT_EQ(a.fd, 101 + i);
        EXPECT_EQ(a.status, 2u);
        // Only the identity and the descriptor go back.
        EXPECT_EQ(a.aicpu_bitmap | a.datacpu_bitmap | a.reserved | a.memnode | a.mem_size, 0u);
    }
}

TEST(PendingList, AppInfosOfOneDevice)
{
    for (uint32_t status : {0u, 1u, 2u}) {
        std::vector<Fenwarr::AppInfo> apps;
        eskarn::AppendAppInfos(Ev(35, 0, status), apps);
        ASSERT_EQ(apps.size(), 4u);
        const std::pair<const char *, int> want[] = {
            {"quastel_35", 1}, {"trelvid_35", 0}, {"ovrapinmgr_35", 1}, {"Nostrel@35", 0}};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(apps[i].type, 0);
            EXPECT_EQ(apps[i].name, want[i].first);
            EXPECT_EQ(apps[i].mode, want[i].second);
            EXPECT_EQ(apps[i].operation, status == 0 ? 0 : 1);
            EXPECT_TRUE(apps[i].args.empty());
            EXPECT_TRUE(apps[i].extra.empty());
        }
    }
    // No request for other virtual functions or when nothing is pending.
    Recorder rec;
    eskarn::ResMgr mgr(rec.Hooks(), "");
    // An event with vfid 2 is listed and answered but adds no apps, and the request hook is then
    // not called at all, not even with an empty vector.
    VdevEvent e = Ev(35, 2, 0);
    mgr.eskarn_resmgr_event_process(e);
    EXPECT_EQ(mgr.AnswerPending(), 1u);
    EXPECT_EQ(mgr.AnswerPending(), 0u);
    EXPECT_TRUE(rec.requests.empty());
    EXPECT_EQ(rec.answers.size(), 1u);
}

TEST(ReadRetry, PausesGrowAndLogsAreSparse)
{
    struct Case {
        unsigned failure;
        unsigned pause;
        bool logged;
    };
    // The pause doubles from 10 ms up to a cap of 1000: failure 7 gives 10 * 64 = 640, failure 8
    // would give 1280. Logged failures are 200 apart: 1, 201, 401. Rows must be in rising order,
    // because n and the retry state carry over from row to row.
    const Case cases[] = {{1, 10, true},    {2, 20, false},   {3, 40, false},   {7, 640, false},
                          {8, 1000, false}, {200, 1000, false}, {201, 1000, true}, {401, 1000, true}};
    eskarn::ReadRetry retry;
    unsigned n = 0;
    for (const Case &c : cases) {
        unsigned pause = 0;
        bool log = false;
        while (n < c.failure) {
            pause = retry.Fail(log);
            ++n;
        }
        EXPECT_EQ(pause, c.pause) << c.failure;
        EXPECT_EQ(log, c.logged) << c.failure;
    }
    retry.Reset();
    bool log = false;
    EXPECT_EQ(retry.Fail(log), 10u);
    EXPECT_TRUE(log);

    for (int err : {EBADF, ENODEV}) {
        EXPECT_TRUE(eskarn::ReadRetry::RefusedForGood(err)) << err;
    }
    for (int err : {EINTR, EAGAIN, EIO, ETIMEDOUT}) {
        EXPECT_FALSE(eskarn::ReadRetry::RefusedForGood(err)) << err;
    }
}

// Atomic because the started threads add to it concurrently, and global so that a detached thread
// running late still has valid storage to write to.
std::atomic<int> g_ran{0};
void *Mark(void *)
{
    g_ran.fetch_add(1);
    return nullptr;
}

TEST(Threads, RefusedAttributes)
{
    struct Case {
        const char *name;
        eskarn::ThreadAttr attr;
        int result;
    };
    // Applies one setter to otherwise default attributes. The threads are detached because nothing
    // here joins them.
    auto with = [](auto set) {
        eskarn::ThreadAttr a;
        a.detachFlag = 1;
        set(a);
        return a;
    };
    // A priority counts only when its switch is set: 500 without priFlag is accepted. 0x1FFFF is
    // 131071 bytes, one below the 128 KiB that pass.
    const Case cases[] = {
        {"priority 0", with([](auto &a) { a.priFlag = 1; a.priority = 0; }), -2},
        {"priority 100", with([](auto &a) { a.priFlag = 1; a.priority = 100; }), -2},
        {"policy 7", with([](auto &a) { a.policyFlag = 1; a.policy = 7; }), -2},
        {"small stack", with([](auto &a) { a.stackFlag = 1; a.stackSize = 0x1FFFF; }), -2},
        {"priority without switch", with([](auto &a) { a.priority = 500; }), 0},
        {"128 KiB stack", with([](auto &a) { a.stackFlag = 1; a.stackSize = 0x20000; }), 0},
        {"default policy", with([](auto &a) { a.policyFlag = 1; a.policy = SCHED_OTHER; }), 0},
    };
    int started = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(eskarn::CreateThread(c.attr, Mark, nullptr), c.result) << c.name;
        started += c.result == 0 ? 1 : 0;
    }
    // Detached threads cannot be joined, so their counter is polled until the three accepted ones
    // have run or 60 s have passed.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_ran.load() < started && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(g_ran.load(), started);
}

TEST(Threads, StartUpNeedsTheAnswerThreadAndOneEventThread)
{
    struct Case {
        const char *name;
        std::vector<int> failing;  // creation indexes (0 answer thread, 1..8 event threads)
        int result;
    };
    // One event thread out of eight is enough for 0; in the third row only index 8 is created.
    // Losing the answer thread gives -2 even though the event threads start.
    const Case cases[] = {
        {"all created", {}, 0},
        {"last event thread fails", {8}, 0},
        {"seven event threads fail", {1, 2, 3, 4, 5, 6, 7}, 0},
        {"every event thread fails", {1, 2, 3, 4, 5, 6, 7, 8}, -1},
        {"answer thread fails", {0}, -2},
    };
    for (const Case &c : cases) {
        int index = 0;
        std::vector<const void *> fns;
        auto create = [&](const eskarn::ThreadAttr &attr, void *(*fn)(void *), void *) {
            EXPECT_EQ(attr.detachFlag, 1);
            EXPECT_EQ(attr.stackFlag, 1);
            EXPECT_EQ(attr.stackSize, 0x20000u);
            fns.push_back(reinterpret_cast<const void *>(fn));
            // The search gets the current index and index then advances, so during creation 0 the
            // test for 1 below is true: a failed answer thread returns -2, a failed event thread
            // -1.
            bool fail = std::find(c.failing.begin(), c.failing.end(), index++) != c.failing.end();
            errno = EAGAIN;
            return fail ? (index == 1 ? -2 : -1) : 0;
        };
        EXPECT_EQ(eskarn::eskarn_event_process_thread(create), c.result) << c.name;
        ASSERT_EQ(fns.size(), 9u) << c.name << ": every creation is tried";
        EXPECT_EQ(fns[0], reinterpret_cast<const void *>(eskarn::VdevAnswerThread));
        EXPECT_EQ(fns[1], reinterpret_cast<const void *>(eskarn::eskarn_resmgr_get_event_thread_func));
    }
}

} // namespace
