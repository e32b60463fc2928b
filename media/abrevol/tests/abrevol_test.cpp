// The session agent over the channel-driver and event-scheduler stand-ins:
// events checked field by field with Python's struct, the proc text with
// Python's %-formatting, and notifications racing opens and closes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include <linux/errno.h>
#include <linux/kallsyms.h>

#include "dvpp_hdc_agent.h"
#include "marlusk.h"
#include "tressok.h"

namespace {

#define SY(fn) SIM_EXPORT(fn)

// Runs a Python program with the hex text as its argument: its output.
std::string python(const std::string &program, const std::string &arg = "")
{
    // One file per call: test programs run in parallel.
    static std::atomic<int> seq{0};
    std::string path = testing::TempDir() + "abrevol_check_" + std::to_string(getpid()) + "_" +
                       std::to_string(seq++) + ".py";
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return "cannot write the script";
    fputs(program.c_str(), f);
    fclose(f);
    std::string cmd = std::string("/usr/bin/python3 ") + path + " '" + arg + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "cannot run python";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    pclose(p);
    remove(path.c_str());
    return out;
}
std::string hex(const void *data, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        u8 b = ((const u8 *)data)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// The event and its message as Python reads them at the record's offsets.
const char *kParseEvent = R"(import struct, sys
b = bytes.fromhex(sys.argv[1])
ev, msg = b[:96], b[96:]
pid, zero = struct.unpack_from('<II', ev, 8)
event_id, sub = struct.unpack_from('<II', ev, 20)
mlen, = struct.unpack_from('<I', ev, 32)
rest = sum(ev[i] for i in list(range(0, 8)) + list(range(16, 20)) + list(range(28, 32)) + list(range(36, 40)) + list(range(48, 96)))
dev, vf, peer, local, t1, t2 = struct.unpack_from('<IIIIQQ', msg, 0)
print(pid, zero, event_id, sub, mlen, rest, dev, vf, peer, local, t1, t2)
)";

class AbrevolTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_EQ(sim_module_load("tressok"), 0);
        ASSERT_EQ(sim_module_load("marlusk"), 0);
        ASSERT_EQ(sim_module_load("abrevol"), 0);
        notify_ = SY(tressok_test_notify);
        now_ = SY(tressok_test_notify_now);
        take_ = SY(marlusk_test_take);
    }
    struct task_struct *process(pid_t pid)
    {
        sim_task_desc d;
        d.pid = pid;
        d.comm = "app";
        return sim_task_create(d);
    }
    // Opens the device as the process.
    struct file *open_as(struct task_struct *t)
    {
        sim_set_current(t);
        struct file *f = sim_open("/dev/dvpp_hdc", O_RDWR);
        sim_set_current(nullptr);
        return f;
    }
    void close_as(struct task_struct *t, struct file *f)
    {
        sim_set_current(t);
        sim_close(f);
        sim_set_current(nullptr);
    }
    std::string proc()
    {
        std::string s;
        EXPECT_EQ(sim_read_file("/proc/dvpp_hdc", &s), 0);
        return s;
    }
    // The proc text Python's %-formatting gives for the totals and rows.
    std::string expected_proc(long long total, long long missed, const std::string &rows)
    {
        return python("import sys\n"
                      "total, missed = " + std::to_string(total) + ", " + std::to_string(missed) + "\n"
                      "rows = [" + rows + "]\n"
                      "sys.stdout.write('DVPP_HDC_NOTIFY: %d(%d)\\n' % (total, missed))\n"
                      "sys.stdout.write('%-10s %-15s %-15s %-15s %-15s %-15s\\n' % ('PID', 'Connect', 'DataIn', "
                      "'InvalidDataIn', 'Close', 'SubmitErr'))\n"
                      "for r in rows: sys.stdout.write('%-10d %-15d %-15d %-15d %-15d %-15d\\n' % r)\n");
    }
    std::string take_parsed(int pid)
    {
        u8 buf[96 + 32];
        u32 dev = 0;
        int n = take_(pid, buf, &dev, buf + 96, 32);
        if (n != 32)
            return "no event (" + std::to_string(n) + ")";
        return python(kParseEvent, hex(buf, sizeof(buf)));
    }
    decltype(&tressok_test_notify) notify_ = nullptr;
    decltype(&tressok_test_notify_now) now_ = nullptr;
    decltype(&marlusk_test_take) take_ = nullptr;
};

TEST_F(AbrevolTest, ConnectForAProcessWithoutContextStillSubmits)
{
    notify_(15, TRESSOK_CONNECT, 1, 2, 3000, 4000);
    SY(tressok_test_flush)();
    // Parsed after the notifier's frame is gone: the scheduler's copy.
    EXPECT_EQ(take_parsed(4000), "4000 0 21 128 32 0 1 2 3000 4000 0 0\n");
    EXPECT_EQ(proc(), expected_proc(1, 1, ""));
    EXPECT_TRUE(sim_printk_contains("pid not register to dvpp agent, pid = 4000, type = 0"));
    EXPECT_TRUE(sim_printk_contains(
        "[torvel][QmDvpp][A10] [HdcAgent]:dvpp_hdc_sessoin_connect_notify [Line]:"));
    EXPECT_TRUE(sim_printk_contains("hdc session connect notify: dev_id=1, vfid=2, peer_pid=3000, local_pid=4000"));
}

TEST_F(AbrevolTest, OpenTwiceCloseTwice)
{
    struct task_struct *t = process(700);
    struct file *a = open_as(t), *b = open_as(t);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(sim_printk_contains("dvpp agent add duplicated pid = 700"));
    notify_(15, TRESSOK_CLOSE, 0, 0, 1, 700);
    SY(tressok_test_flush)();
    EXPECT_EQ(take_parsed(700), "700 0 21 129 32 0 0 0 1 700 0 0\n");
    close_as(t, a);
    EXPECT_EQ(proc(), expected_proc(1, 0, "(700, 0, 0, 0, 1, 0)"));
    EXPECT_FALSE(sim_printk_contains("hdc agent del pid"));
    close_as(t, b);
    EXPECT_TRUE(sim_printk_contains("hdc agent del pid, pid = 700, connect = 0, datain = 0, invalid_data_in = 0, "
                                    "close = 1, submit_err = 0"));
    EXPECT_EQ(proc(), expected_proc(1, 0, ""));
    sim_task_destroy(t);
}

TEST_F(AbrevolTest, DataInWithOldDataSubmitsNothing)
{
    struct task_struct *t = process(800);
    struct file *f = open_as(t);
    ASSERT_NE(f, nullptr);
    SY(tressok_test_set_rx_status)(5, 1);
    notify_(15, TRESSOK_DATA_IN, 3, 1, 5, 800);
    SY(tressok_test_flush)();
    EXPECT_EQ(SY(marlusk_test_count)(800), 0);
    SY(tressok_test_set_rx_status)(5, 0);
    sim_time_advance_ms(7);
    notify_(15, TRESSOK_DATA_IN, 3, 1, 5, 800);
    SY(tressok_test_flush)();
    u8 buf[96 + 32];
    u32 dev = 0;
    ASSERT_EQ(take_(800, buf, &dev, buf + 96, 32), 32);
    EXPECT_EQ(dev, 3u);
    std::string parsed = python(kParseEvent, hex(buf, sizeof(buf)));
    unsigned pid, zero, id, sub, len, rest, d, vf, peer, local;
    unsigned long long t1, t2;
    ASSERT_EQ(sscanf(parsed.c_str(), "%u %u %u %u %u %u %u %u %u %u %llu %llu", &pid, &zero, &id, &sub, &len, &rest,
                     &d, &vf, &peer, &local, &t1, &t2),
              12)
        << parsed;
    EXPECT_EQ(sub, 130u);
    EXPECT_EQ(peer, 0u) << "no peer in a data-in message";
    EXPECT_EQ(local, 800u);
    EXPECT_GT(t1, 0u);
    EXPECT_LE(t1, t2);
    EXPECT_EQ(proc(), expected_proc(2, 0, "(800, 0, 1, 1, 0, 0)"));
    close_as(t, f);
    sim_task_destroy(t);
}

TEST_F(AbrevolTest, PidsSharingAChainKeepTheirOwnCounters)
{
    struct task_struct *a = process(100), *b = process(100 + DVPP_HDC_HASH_SIZE);
    struct file *fa = open_as(a), *fb = open_as(b);
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    now_(15, TRESSOK_CONNECT, 0, 0, 1, 100);
    now_(15, TRESSOK_CLOSE, 0, 0, 1, 100 + DVPP_HDC_HASH_SIZE);
    now_(15, TRESSOK_CLOSE, 0, 0, 1, 100 + DVPP_HDC_HASH_SIZE);
    // Newest first.
    EXPECT_EQ(proc(), expected_proc(3, 0, "(12421, 0, 0, 0, 2, 0), (100, 1, 0, 0, 0, 0)"));
    close_as(a, fa);
    EXPECT_EQ(proc(), expected_proc(3, 0, "(12421, 0, 0, 0, 2, 0)"));
    close_as(b, fb);
    sim_task_destroy(a);
    sim_task_destroy(b);
}

TEST_F(AbrevolTest, SubmitFailureIsCountedAndLogged)
{
    struct task_struct *t = process(900);
    struct file *f = open_as(t);
    SY(marlusk_test_fail)(-EAGAIN, 2);
    now_(15, TRESSOK_CONNECT, 1, 0, 2, 900);
    now_(15, TRESSOK_DATA_IN, 1, 0, 9, 900);
    EXPECT_TRUE(sim_printk_contains("sched_submit_event fail, ret = -11, dev_id = 1, local_pid = 900"));
    EXPECT_TRUE(sim_printk_contains("sched_submit_event fail, ret = -11, dev_id = 1, local_pid = 900 session_fd = 9"));
    EXPECT_EQ(proc(), expected_proc(2, 0, "(900, 1, 1, 0, 0, 2)"));
    close_as(t, f);
    sim_task_destroy(t);
}

TEST_F(AbrevolTest, LoadFailsWhenTheNotifiersCannotRegister)
{
    ASSERT_EQ(sim_module_unload("abrevol"), 0);
    EXPECT_TRUE(sim_printk_contains("abrevol module exit"));
    EXPECT_FALSE(SY(tressok_test_registered)(15));
    SY(tressok_test_fail)(-EBUSY, 1);
    EXPECT_EQ(sim_module_load("abrevol"), -EBUSY);
    EXPECT_FALSE(sim_path_exists("/proc/dvpp_hdc"));
    EXPECT_FALSE(sim_path_exists("/dev/dvpp_hdc"));
    EXPECT_EQ(sim_module_load("abrevol"), 0);
    EXPECT_TRUE(SY(tressok_test_registered)(15));
}

TEST_F(AbrevolTest, NotificationsRaceOpensAndClosesOfSeveralProcesses)
{
    constexpr int kProcs = 4, kRounds = 30, kNotifiers = 3;
    std::vector<struct task_struct *> tasks;
    for (int i = 0; i < kProcs; i++)
        tasks.push_back(process(2000 + i));
    std::atomic<bool> stop{false};
    sim_time_hold(false);
    std::vector<std::thread> threads;
    for (int n = 0; n < kNotifiers; n++)
        threads.emplace_back([&, n] {
            int i = 0;
            while (!stop.load()) {
                u32 pid = 2000 + (u32)(i++ % kProcs);
                now_(15, (n + i) % 3, 0, 0, 1, pid);
                std::string s;
                if (i % 16 == 0)
                    sim_read_file("/proc/dvpp_hdc", &s);
            }
        });
    for (int p = 0; p < kProcs; p++)
        threads.emplace_back([&, p] {
            sim_set_current(tasks[p]);
            for (int r = 0; r < kRounds; r++) {
                struct file *f = sim_open("/dev/dvpp_hdc", O_RDWR);
                if (f)
                    sim_close(f);
            }
            sim_set_current(nullptr);
        });
    for (int i = kNotifiers; i < (int)threads.size(); i++)
        threads[i].join();
    stop = true;
    for (int i = 0; i < kNotifiers; i++)
        threads[i].join();
    sim_time_hold(true);
    EXPECT_EQ(proc().find("\n2000"), std::string::npos) << "every context went with its last close";
    EXPECT_EQ(simtest::g_bugs.load(), 0);
    for (auto *t : tasks)
        sim_task_destroy(t);
}

}  // namespace
