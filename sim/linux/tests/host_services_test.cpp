// GPIO lines, the generic timer's counter and user-mode helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sim_wait.h"

#include <sim/arch_timer.h>
#include <sim/gpio.h>
#include <sim/random.h>
#include <sim/kernel.h>
#include <sim/umh.h>

#include <asm/arch_timer.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/jiffies.h>
#include <linux/gpio.h>
#include <linux/umh.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class HostServices : public ::testing::Test {
protected:
    void SetUp() override { sim_reset(); }
    void TearDown() override { sim_reset(); }
};

TEST_F(HostServices, GpioLines)
{
    struct Case {
        int line;
        bool valid;
    } cases[] = {{0, true}, {511, true}, {512, false}, {-1, false}};
    for (const Case &c : cases)
        EXPECT_EQ(gpio_is_valid(c.line), c.valid) << c.line;
    EXPECT_EQ(gpio_request(512, "x"), -EINVAL);

    ASSERT_EQ(gpio_request(300, "gpio-read"), 0);
    EXPECT_EQ(gpio_request(300, "other"), -EBUSY) << "one owner at a time";
    EXPECT_EQ(sim_gpio_owner(300), "gpio-read");
    EXPECT_EQ(gpio_get_value(300), 0);
    sim_gpio_drive(300, 1);
    EXPECT_EQ(gpio_get_value(300), 1) << "an input reads the driven level";
    gpio_free(300);
    EXPECT_EQ(sim_gpio_owner(300), "");
    EXPECT_EQ(gpio_request(300, "again"), 0);
    EXPECT_EQ(sim_gpio_requests(300), 3u);

    ASSERT_EQ(gpio_direction_output(7, 1), 0);
    EXPECT_EQ(sim_gpio_output(7), 1);
    sim_gpio_drive(7, 0);
    EXPECT_EQ(gpio_get_value(7), 1) << "an output reads what it drives";
    gpio_set_value(7, 0);
    EXPECT_EQ(sim_gpio_output(7), 0);
    ASSERT_EQ(gpio_direction_input(7), 0);
    EXPECT_EQ(sim_gpio_output(7), -1);
}

TEST_F(HostServices, GenericTimerRunsOnTheLayerClock)
{
    EXPECT_EQ(arch_timer_get_rate(), 100000000u);
    u64 c0 = arch_timer_read_counter();
    sim_time_advance_ms(10);
    EXPECT_EQ(arch_timer_read_counter() - c0, 1000000u) << "10 ms at 100 MHz, in virtual time";
    sim_arch_timer_set_rate(19200000);
    EXPECT_EQ(arch_timer_get_rate(), 19200000u);
    c0 = arch_timer_read_counter();
    sim_time_advance_ms(1000);
    EXPECT_NEAR((double)(arch_timer_read_counter() - c0), 19200000.0, 1.0);
}

class Helpers : public HostServices {
protected:
    void SetUp() override
    {
        HostServices::SetUp();
        root_ = std::filesystem::temp_directory_path() / ("umh_" + std::to_string(getpid()));
        std::filesystem::create_directories(root_ / "usr/bin");
        setenv("TORVEL_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("TORVEL_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        HostServices::TearDown();
    }
    // A shell script at `rel` under the root.
    void script(const std::string &rel, const std::string &body, bool exec = true)
    {
        std::ofstream f(root_ / rel);
        f << "#!/bin/sh\n" << body << "\n";
        f.close();
        chmod((root_ / rel).c_str(), exec ? 0755 : 0644);
    }
    std::string read(const std::string &rel)
    {
        std::ifstream f(root_ / rel);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::filesystem::path root_;
};

TEST_F(Helpers, RecordedAndRunUnderTheRoot)
{
    std::string out = (root_ / "out").string();
    script("usr/bin/helper.sh", "echo \"$1 $2 $HELPER\" > " + out + "; exit 3");
    char a0[] = "/usr/bin/helper.sh", a1[] = "dev", a2[] = "7", e0[] = "HELPER=on";
    char *argv[] = {a0, a1, a2, nullptr};
    char *envp[] = {e0, nullptr};
    // Waiting for the end answers the wait status.
    EXPECT_EQ(call_usermodehelper("/usr/bin/helper.sh", argv, envp, UMH_WAIT_PROC), 3 << 8);
    EXPECT_EQ(read("out"), "dev 7 on\n");

    // Waiting for the exec only: the program may still be running.
    std::string flag = (root_ / "flag").string();
    script("usr/bin/slow.sh", "touch " + flag);
    char s0[] = "/usr/bin/slow.sh";
    char *sargv[] = {s0, nullptr};
    EXPECT_EQ(call_usermodehelper("/usr/bin/slow.sh", sargv, envp, UMH_WAIT_EXEC), 0);
    EXPECT_TRUE(simtest::wait_until([&] { return std::filesystem::exists(flag); }, "the slow helper's flag file"));

    struct Case {
        const char *path;
        int wait;
        int ret;
    } cases[] = {
        {"/usr/bin/missing.sh", UMH_WAIT_EXEC, -ENOENT},
        {"usr/bin/helper.sh", UMH_WAIT_EXEC, -ENOENT},
        {"", UMH_WAIT_EXEC, -EINVAL},
        {"/usr/bin/helper.sh", 3, -EINVAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(call_usermodehelper(c.path, argv, envp, c.wait), c.ret) << c.path;
    script("usr/bin/plain.sh", "true", false);
    EXPECT_EQ(call_usermodehelper("/usr/bin/plain.sh", argv, envp, UMH_WAIT_EXEC), -EACCES);

    auto calls = sim_umh_calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[0].path, "/usr/bin/helper.sh");
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/bin/helper.sh", "dev", "7"}));
    EXPECT_EQ(calls[0].envp, (std::vector<std::string>{"HELPER=on"}));
    EXPECT_EQ(calls[0].wait, UMH_WAIT_PROC);
    EXPECT_EQ(calls[2].result, -ENOENT);
    // Without a root nothing runs, and the call is still recorded.
    unsetenv("TORVEL_ROOT");
    EXPECT_EQ(call_usermodehelper("/usr/bin/helper.sh", argv, envp, UMH_NO_WAIT), -ENOENT);
    EXPECT_EQ(sim_umh_calls().size(), 8u);
    sim_reset();
    EXPECT_TRUE(sim_umh_calls().empty());
}

// "/dev/random" read from the kernel in each of its modes.
TEST_F(HostServices, RandomDevice)
{
    struct Case {
        sim_random_mode mode;
        unsigned arg;
        ssize_t first;  // the first read's answer for 32 bytes
        unsigned ms;    // time the first read takes
    } cases[] = {
        {SIM_RANDOM_FAST, 0, 32, 0},
        {SIM_RANDOM_SLOW, 40, 8, 40},
        {SIM_RANDOM_EAGAIN, 2, -EAGAIN, 0},
        {SIM_RANDOM_RESTARTSYS, 1, -ERESTARTSYS, 0},
        {SIM_RANDOM_EMPTY, 1, 0, 0},
    };
    for (const Case &c : cases) {
        struct file *f = filp_open("/dev/random", O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(f));
        sim_random_set_mode(c.mode, c.arg);
        unsigned char buf[32] = {};
        loff_t pos = 0;
        unsigned long t0 = jiffies;
        EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), c.first) << c.mode;
        EXPECT_EQ(jiffies_to_msecs(jiffies - t0), c.ms) << c.mode;
        // Reading on fills the buffer in every mode.
        size_t got = c.first > 0 ? (size_t)c.first : 0;
        for (int i = 0; i < 16 && got < sizeof(buf); i++) {
            pos = 0;
            ssize_t n = kernel_read(f, buf + got, sizeof(buf) - got, &pos);
            if (n > 0)
                got += (size_t)n;
        }
        EXPECT_EQ(got, sizeof(buf)) << c.mode;
        filp_close(f, nullptr);
    }
    EXPECT_GE(sim_random_reads(), 4u + 3u + 2u + 1u);
}

}  // namespace
