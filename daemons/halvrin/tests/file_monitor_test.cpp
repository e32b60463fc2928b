// In-process tests of the file monitors' pieces (also under
// ThreadSanitizer): the event thread's passes and lists, adds and deletes
// racing its passes, the handshake check, the inotify walk, and the ageing
// of stack cores on dump directories laid out here.
#include "file_monitor.h"
#include "isolate.h"
#include "proc_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

static isolate::Setup g_isolation;

namespace {

using dtest::ReadText;
using dtest::WaitFor;

std::string R(const std::string &rel) { return isolate::Root() + rel; }

std::string OwnLog() { return ReadText(R("/var/log/npu/slog/ovrapin/ovrapinlog")); }

size_t Count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

class Events : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitLogPathMgr(); }
    void SetUp() override { ASSERT_EQ(EventThreadStart(), 0); }
    void TearDown() override { EventThreadStop(); }
};

std::atomic<int> g_fired[4];
// The pass in which each event first fired: on a loaded machine the four
// adds can land in different passes, so each count is judged from there.
std::atomic<int64_t> g_firstPass[4];
void Fire(uint64_t arg)
{
    int64_t none = -1;
    (void)g_firstPass[arg].compare_exchange_strong(none, static_cast<int64_t>(EventPassCount()));
    g_fired[arg].fetch_add(1);
}

TEST_F(Events, PeriodsUpToOnePassFireEveryPass)
{
    for (uint64_t i = 0; i < 4; ++i) {
        g_fired[i].store(0);
        g_firstPass[i].store(-1);
    }
    uint32_t periods[] = {0, 50, 100, 200};
    for (uint64_t i = 0; i < 4; ++i) {
        EventAttr a{kEventPeriodic, periods[i]};
        ASSERT_NE(EventAdd(Fire, i, &a), nullptr);
    }
    ASSERT_TRUE(WaitFor([] { return g_fired[0].load() >= 40 && g_fired[3].load() >= 1; }, 60000));
    EventThreadStop();  // freezes the counts
    const int every = g_fired[0].load();
    auto since = [every](int i) { return every - static_cast<int>(g_firstPass[i].load() - g_firstPass[0].load()); };
    EXPECT_EQ(g_fired[1].load(), since(1));
    EXPECT_EQ(g_fired[2].load(), since(2));
    EXPECT_NEAR(g_fired[3].load(), since(3) / 2, 1) << "200 ms: every second pass";
    ASSERT_EQ(EventThreadStart(), 0);
}

std::atomic<uint64_t> g_firedAtPass{0};
std::atomic<int> g_oneShots{0};
void OneShot(uint64_t) { g_firedAtPass.store(EventPassCount()); g_oneShots.fetch_add(1); }

TEST_F(Events, AOneShotFiresOnceAfterItsPassesAndIsGone)
{
    g_oneShots.store(0);
    EventAttr a{kEventDelayed, 60000};
    uint64_t before = EventPassCount();
    EventHandle h = EventAdd(OneShot, 0, &a);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitFor([] { return g_oneShots.load() == 1; }, 60000));
    // Added during a pass or between two: the 600th pass after it.
    uint64_t passes = g_firedAtPass.load() - before;
    EXPECT_GE(passes, 599u);
    EXPECT_LE(passes, 600u);
    uint64_t now = EventPassCount();
    ASSERT_TRUE(WaitFor([&] { return EventPassCount() > now + 20; }, 60000));
    EXPECT_EQ(g_oneShots.load(), 1);
    EXPECT_EQ(EventDelete(h), -1);
    EXPECT_NE(OwnLog().find("can not find handle to delete."), std::string::npos);
}

TEST_F(Events, RefusedAddsAndDeletes)
{
    EventAttr bad{3, 100};
    EXPECT_EQ(EventAdd(Fire, 0, &bad), nullptr);
    EXPECT_NE(OwnLog().find("invalid input, type = 3."), std::string::npos);
    EXPECT_EQ(EventAdd(nullptr, 0, &bad), nullptr);
    EXPECT_EQ(EventAdd(Fire, 0, nullptr), nullptr);
    EXPECT_EQ(EventDelete(nullptr), -1);
    EventAttr a{kEventOneShot, 100000};
    EventHandle h = EventAdd(Fire, 0, &a);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(EventDelete(h), 0);
}

TEST_F(Events, StopFreesEveryListAndASecondStopOnlyLogs)
{
    EventHandle held[3];
    for (uint32_t t = 0; t < 3; ++t) {
        EventAttr a{t, 1000000};
        ASSERT_NE(held[t] = EventAdd(Fire, 0, &a), nullptr);
    }
    EventThreadStop();
    size_t lines = Count(OwnLog(), "event thread exit.");
    size_t warnings = Count(OwnLog(), "can not find handle to delete.");
    EventThreadStop();
    EXPECT_EQ(Count(OwnLog(), "event thread exit."), lines + 1);
    // The monitors release their handles after the stop freed them.
    for (EventHandle h : held) {
        EXPECT_EQ(EventDelete(h), 0);
    }
    EXPECT_EQ(Count(OwnLog(), "can not find handle to delete."), warnings);
    ASSERT_EQ(EventThreadStart(), 0);
}

std::atomic<int> g_busy{0};
void Busy(uint64_t) { g_busy.fetch_add(1); }

// Requests and session monitors add and delete events while the thread runs
// its passes; a periodic callback adds delayed events as the polls do.
void AddsDelayed(uint64_t)
{
    EventAttr a{kEventDelayed, 200};
    (void)EventAdd(Busy, 0, &a);
}

TEST_F(Events, AddsAndDeletesFromOtherThreadsRaceThePasses)
{
    EventAttr poll{kEventPeriodic, 100};
    EventHandle p = EventAdd(AddsDelayed, 0, &poll);
    ASSERT_NE(p, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> deleted{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                EventAttr a{static_cast<uint32_t>(i % 3), static_cast<uint32_t>(100 * (i % 5))};
                EventHandle h = EventAdd(Busy, static_cast<uint64_t>(t), &a);
                if (h != nullptr && a.type == kEventPeriodic && EventDelete(h) == 0) {
                    ++deleted;
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(deleted.load(), 4 * (200 / 3 + (200 % 3 > 1 ? 1 : 0)));
    EXPECT_EQ(EventDelete(p), 0);
    ASSERT_TRUE(WaitFor([] { return g_busy.load() > 0; }, 60000));
}

TEST_F(Events, StopDuringAPass)
{
    for (int round = 0; round < 20; ++round) {
        EventAttr a{kEventPeriodic, 0};
        ASSERT_NE(EventAdd(Busy, 0, &a), nullptr);
        int seen = g_busy.load();
        ASSERT_TRUE(WaitFor([&] { return g_busy.load() > seen; }, 60000));
        EventThreadStop();
        ASSERT_EQ(EventThreadStart(), 0);
    }
}

// ---------------------------------------------------------------- handshake and inotify walk

TEST(Handshake, OnlyADeviceOsIdThatStaysOneLevelIsTaken)
{
    struct Case {
        std::string msg;
        bool ok;
        std::string id;
    } cases[] = {
        {std::string("dev-os-3\0", 9), true, "dev-os-3"},
        {"dev-os-123", false, ""},                       // 10 bytes without a terminator: over 9 characters
        {std::string("dev-os-12\0zz", 12), true, "dev-os-12"},
        {"dev-os-", true, "dev-os-"},
        {"dev-os/3", false, ""},
        {"dev-os-/", false, ""},
        {"dev-os-a/", false, ""},
        {"host-3", false, ""},
        {std::string("\0dev-os-3", 9), false, ""},
        {"", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        std::string id;
        EXPECT_EQ(CheckDeviceOsId(c.msg.data(), static_cast<uint32_t>(c.msg.size()), &id), c.ok);
        if (c.ok) {
            EXPECT_EQ(id, c.id);
        }
    }
}

std::string Event(int wd, uint32_t mask, const std::string &name, uint32_t padded)
{
    struct inotify_event ev {};
    ev.wd = wd;
    ev.mask = mask;
    ev.len = padded;
    std::string s(reinterpret_cast<const char *>(&ev), sizeof(ev));
    std::string n = name;
    n.resize(padded, '\0');
    return s + n;
}

TEST(InotifyWalk, EventsAreReadWithinTheReadAndATruncatedOneEndsTheWalk)
{
    std::string buf = Event(1, IN_CREATE, "a", 16) + Event(2, IN_MOVED_TO, "", 0) +
                      Event(3, IN_CREATE, std::string(20, 'n'), 20) /* unterminated name */ +
                      Event(4, IN_CREATE, "cut", 64);
    buf.resize(buf.size() - 10);
    std::vector<NotifyEntry> got;
    WalkInotifyEvents(buf.data(), buf.size(), [&](const NotifyEntry &e) { got.push_back(e); });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "a");
    EXPECT_EQ(got[1].name, "");
    EXPECT_EQ(got[1].mask, static_cast<uint32_t>(IN_MOVED_TO));
    EXPECT_EQ(got[2].name, std::string(20, 'n'));
    got.clear();
    WalkInotifyEvents(buf.data(), 7, [&](const NotifyEntry &e) { got.push_back(e); });
    EXPECT_TRUE(got.empty());
}

// ---------------------------------------------------------------- stack-core ageing

void Core(const std::string &path, const std::string &content, mode_t mode)
{
    CreateLogDirRecursive(path.substr(0, path.rfind('/')).c_str());
    std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
    chmod(path.c_str(), mode);
}

// Waits for the wall clock to reach the next second, so change times differ.
void NextSecond()
{
    time_t t = time(nullptr);
    ASSERT_TRUE(WaitFor([&] { return time(nullptr) > t; }, 60000));
}

class Ageing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitLogPathMgr(); }
    void SetUp() override
    {
        isolate::RemoveTree(R("/var/log/npu/coredump"));
        dir_ = R("/var/log/npu/coredump/app/");
        CreateLogDirRecursive(dir_.c_str());
    }
    void TearDown() override { StackcoreMonitorUninit(); }
    std::string dir_;
};

TEST_F(Ageing, FiftyCompleteCoresAreKeptOldestChangeFirstTiesByName)
{
    // 53 complete cores; three of the earliest names get a later change
    // time, so the oldest by change time are the next three names.
    for (int i = 0; i < 53; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "stackcore.%02d", i);
        Core(dir_ + name, "core", 0440);
    }
    Core(dir_ + "stackcore.writing", "partial", 0640);  // not complete: neither aged nor counted
    Core(dir_ + "other.core", "x", 0440);
    NextSecond();
    for (const char *n : {"stackcore.00", "stackcore.01", "stackcore.02"}) {
        chmod((dir_ + n).c_str(), 0400);
        chmod((dir_ + n).c_str(), 0440);
    }
    ASSERT_EQ(StackcoreMonitorInit(nullptr), 0);
    ASSERT_EQ(StackcoreDirCount(), 2u) << "the coredump directory itself and app/";
    StackcoreAgeAll();
    for (const char *gone : {"stackcore.03", "stackcore.04", "stackcore.05"}) {
        EXPECT_FALSE(dtest::Exists(dir_ + gone)) << gone;
    }
    for (const char *kept : {"stackcore.00", "stackcore.02", "stackcore.06", "stackcore.52", "stackcore.writing",
                             "other.core"}) {
        EXPECT_TRUE(dtest::Exists(dir_ + kept)) << kept;
    }
    uint32_t app = 0;
    for (uint32_t i = 0; i < StackcoreDirCount(); ++i) {
        if (StackcoreListDir(i).size() == 50) {
            app = i + 1;
        }
    }
    EXPECT_NE(app, 0u);
    StackcoreAgeAll();
    EXPECT_EQ(StackcoreListDir(app - 1).size(), 50u);
}

TEST_F(Ageing, AnEmptyCoreIsKeptWhileItMayStillBeWritten)
{
    Core(dir_ + "stackcore.young", "", 0440);
    Core(dir_ + "stackcore.old", "", 0440);
    struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "stackcore.old").c_str(), old, 0), 0);
    ASSERT_EQ(StackcoreMonitorInit(nullptr), 0);
    StackcoreAgeAll();
    EXPECT_TRUE(dtest::Exists(dir_ + "stackcore.young"));
    EXPECT_FALSE(dtest::Exists(dir_ + "stackcore.old"));
}

TEST_F(Ageing, MoreThanSixtyFourDirectoriesFailTheInit)
{
    for (int i = 0; i < 70; ++i) {
        CreateLogDirRecursive(R("/var/log/npu/coredump/d" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(StackcoreMonitorInit(nullptr), -1);
    EXPECT_NE(OwnLog().find("init stackcore directory failed, invalid dirNum"), std::string::npos);
}

} // namespace
