// Oscillator calibration in virtual time: the frequency formula against
// Python's exact integers, acceptance within 1 % of nominal, the queries
// before and after, device-down, container callers, and a module end while
// a calibration sleeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devproc_fixture.h"
#include "sim_wait.h"

#include <sim/arch_timer.h>

namespace {

using devproc_test::ProcFixture;

// Python's exact integer arithmetic for the formula.
u64 py_fd(u64 c1, u64 c2, u64 t1, u64 t2, u64 t3, u64 t4, u64 fh)
{
    // Each end of the interval has two host stamps, so the divisor is the difference of two sums
    // and thus twice the interval; the factor 2 above the line cancels that. With counts 0 to
    // 1000000000, stamps 0, 0, 192000000, 192000000 and a host rate of 19200000, it gives
    // 1000000000 * 19200000 * 2 / 384000000 = 100000000.
    char cmd[512];
    // Differences are taken modulo 2^64 as in C, a zero divisor gives 0 and a quotient that is too
    // large is capped at 2^64 - 1. The doubled percent signs are for snprintf; Python sees single
    // ones.
    snprintf(cmd, sizeof(cmd),
             "/usr/bin/python3 -c 'c1,c2,t1,t2,t3,t4,fh=%llu,%llu,%llu,%llu,%llu,%llu,%llu\n"
             "d=((t3+t4)-(t1+t2))%%2**64\nprint(0 if d==0 else min(((c2-c1)%%2**64)*fh*2//d, 2**64-1))'",
             (unsigned long long)c1, (unsigned long long)c2, (unsigned long long)t1, (unsigned long long)t2,
             (unsigned long long)t3, (unsigned long long)t4, (unsigned long long)fh);
    FILE *p = popen(cmd, "r");
    EXPECT_NE(nullptr, p);
    unsigned long long v = 0;
    // If Python cannot be started or prints no number, the expectation records it and 0 is
    // returned, so a missing interpreter shows up as a test failure.
    if (p) {
        EXPECT_EQ(1, fscanf(p, "%llu", &v));
        pclose(p);
    }
    return v;
}

// Every ring line containing `needle`, oldest first.
std::vector<std::string> ring_lines(const std::string &needle)
{
    std::vector<std::string> out;
    u32 n = GSYM(tamsolt_line_count)();
    for (u32 i = 0; i < n; i++) {
        tamsolt_line line{};
        // The line count and the lines are read in separate calls, so a line that can no longer be
        // fetched is skipped.
        if (GSYM(tamsolt_line_get)(i, &line) == 0 && strstr(line.text, needle.c_str()))
            out.push_back(line.text);
    }
    return out;
}

// Returns the decimal number right after the first occurrence of key, stopping at the first
// character that is no digit. The key must include its "=". A missing key is reported as a failure
// and read as 0.
u64 field(const std::string &line, const char *key)
{
    size_t at = line.find(key);
    EXPECT_NE(std::string::npos, at) << key << " in " << line;
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + strlen(key)));
}

// Drives the calibrations through virtual time. Tests set the devices' true and nominal rates and
// the host timer's rate, let the 10 s sleep pass, and read the outcome from the log and from the
// queries.
class Osc : public ProcFixture {
protected:
    uint64_t osc_freq_hz(int i) override { return dev_hz_[i]; }
    void prepare(int i) override
    {
        // A nominal rate of 0 means that none is published for the device; otherwise its 8 bytes
        // go to offset 0x18 of the ready area.
        if (nominal_[i])
            hw_accel_ready_set(acc[i], 0x18, &nominal_[i], 8);
        sim_arch_timer_set_rate(host_hz_);
    }
    // Lets the calibrations of device-up finish: 10 s and a little more.
    void finish(size_t runs_before)
    {
        // Pending work has to run before the clock moves, so that the calibrations take their
        // first readings and go to sleep. If time were advanced first, their 10 s would only begin
        // afterwards.
        sim_run_pending();
        sim_time_advance_ms(10001);
        // Despite its name, runs_before is the number of finished calibrations to wait for: 2
        // after the start of both devices, 1 after a single restart. The loop is bounded by real
        // time, since the work runs on other threads.
        for (simtest::deadline d; d.running() && ring_lines("Final osc frequency.").size() < runs_before;) {
            sim_run_pending();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(ring_lines("Final osc frequency.").size(), runs_before);
    }
    // A new device-up of device d at host rate `rate`, run to its end.
    void recalibrate(u32 d, u32 rate)
    {
        // The log is emptied first, so that finish(1) below counts only this run's end and not one
        // left over from an earlier calibration.
        GSYM(tamsolt_clear)();
        sim_arch_timer_set_rate(rate);
        ASSERT_EQ(0, GSYM(dms_notifyer_call)(16, (void *)snap(d).record));
        finish(1);
    }
    // The input buffer holds 8 bytes although 4 are expected, so that tests can pass a longer
    // length without reading past it. The value comes back in kHz.
    int host_feature(u64 *out, u32 in_len = 4, u32 out_len = 8)
    {
        u8 in[8] = {};
        return request(0x45, 0x17, in, in_len, out, out_len);
    }
    // The logical device id fills the first 4 bytes of the input. It is interpreted for the
    // calling task t, which matters for containers; without t the test process asks.
    int dev_feature(u32 logic_id, u64 *out, u32 in_len = 4, u32 out_len = 8, struct task_struct *t = nullptr)
    {
        u8 in[8] = {};
        std::memcpy(in, &logic_id, 4);
        return request(0x45, 0x18, in, in_len, out, out_len, t);
    }
    uint64_t dev_hz_[kDevs] = {100000000, 2000000000};
    uint64_t nominal_[kDevs] = {0, 0};
    u32 host_hz_ = 100000000;
};

TEST_F(Osc, TheFormulaKeeps128BitsAndMatchesPython)
{
    struct Case {
        u64 c1, c2, t1, t2, t3, t4, fh;
    } cases[] = {
        // 2 GHz counter, 1 GHz host counter, 10 s: the product needs 66 bits.
        {1000, 20000001000ULL, 500, 510, 10000000500ULL, 10000000512ULL, 1000000000},
        {0, 1000000000, 0, 0, 192000000, 192000000, 19200000},
        {7, 7, 100, 100, 100, 100, 25000000},            // zero divisor
        {~0ULL - 10, 989999990, 5, 5, 100000005, 100000005, 10000000},  // counter wrap
        {123456789, 1123456789, 1, 3, 250000001, 250000003, 25000000},
    };
    // The 66-bit case shows why plain 64-bit arithmetic is not enough: 20000000000 * 1000000000 *
    // 2 = 4 * 10^19 exceeds 2^64, while the quotient 1999999999 fits easily. In the wrap case the
    // counter difference is 989999990 + 11 = 990000001, and the result is 99000000.
    for (const auto &k : cases)
        EXPECT_EQ(py_fd(k.c1, k.c2, k.t1, k.t2, k.t3, k.t4, k.fh),
                  GSYM(gproc_osc_calc)(k.c1, k.c2, k.t1, k.t2, k.t3, k.t4, k.fh))
            << k.c2 << "/" << k.fh;
}

TEST_F(Osc, BeforeCalibrationTheQueriesAskToWait)
{
    u64 v = 0;
    EXPECT_EQ(-EAGAIN, GSYM(gproc_host_osc_freq)(&v));
    // No virtual time has passed, so the calibrations cannot have ended. The host value answers
    // -EAGAIN and the device value -EBUSY, and the feature requests pass both codes on unchanged.
    EXPECT_EQ(-EAGAIN, host_feature(&v));
    EXPECT_EQ(-EBUSY, GSYM(gproc_device_osc_freq)(0, &v));
    EXPECT_EQ(-EBUSY, dev_feature(0, &v));
    EXPECT_TRUE(gornesh_test::ring_contains("device is not ready. (phy_id=0)"));
    EXPECT_EQ(-EINVAL, GSYM(gproc_host_osc_freq)(nullptr));
    EXPECT_EQ(-EINVAL, GSYM(gproc_device_osc_freq)(64, &v));
    EXPECT_EQ(-EINVAL, GSYM(gproc_device_osc_freq)(0, nullptr));
}

TEST_F(Osc, RealisticPairsAgreeWithPythonAndEndInKilohertz)
{
    // Lets the two calibrations from device-up end first. One still running would write its lines
    // into the log that the loop below reads.
    finish(2);
    // Device 0 counts at 100 MHz, device 1 at 2 GHz; host counters from
    // 19.2 MHz to 1 GHz.
    for (u32 rate : {19200000u, 25000000u, 50000000u, 1000000000u}) {
        for (u32 d = 0; d < kDevs; d++) {
            recalibrate(d, rate);
            // The log holds both the raw readings and the result of a run. Feeding those same
            // readings to Python checks the module's arithmetic itself, free of timing jitter. The
            // last matching line belongs to the run just made.
            std::string info = ring_lines("Device info. (devid=" + std::to_string(d)).back();
            std::string calc = ring_lines("Calculate osc frequency. (dev_id=" + std::to_string(d)).back();
            u64 fd = field(calc, "device_osc_freq=");
            EXPECT_EQ(py_fd(field(info, "dev_t1="), field(info, "dev_t2="), field(info, "tick_1="),
                            field(info, "tick_2="), field(info, "tick_3="), field(info, "tick_4="), rate),
                      fd)
                << rate << "/" << d;
            EXPECT_EQ((u64)rate, field(calc, "host_osc_freq="));
            u64 got = 0;
            ASSERT_EQ(0, GSYM(gproc_device_osc_freq)(d, &got));
            // The division by 1000 truncates, so the comparison uses the same integer division and
            // not a rounded value.
            EXPECT_EQ(fd / 1000, got);
            ASSERT_EQ(0, dev_feature(d, &got));
            EXPECT_EQ(fd / 1000, got);
            // Compares with the model's true rate as well, within 1 %: for device 1 that is
            // 2000000 kHz plus or minus 20000.
            EXPECT_NEAR((double)dev_hz_[d] / 1000, (double)got, (double)dev_hz_[d] / 1000 / 100);
            ASSERT_EQ(0, host_feature(&got));
            EXPECT_EQ((u64)rate / 1000, got);
        }
    }
}

TEST_F(Osc, TheHostFeatureChecksItsLengthsOnly)
{
    finish(2);
    u64 v = 0;
    EXPECT_EQ(0, host_feature(&v));
    EXPECT_EQ(100000u, v);
    // Input must be exactly 4 bytes and output exactly 8. Longer lengths are refused just like
    // shorter ones, for both features.
    struct Case {
        u32 in_len, out_len;
    } bad[] = {{3, 8}, {8, 8}, {0, 8}, {4, 4}, {4, 16}};
    for (const auto &k : bad) {
        EXPECT_EQ(-EINVAL, host_feature(&v, k.in_len, k.out_len)) << k.in_len << "/" << k.out_len;
        EXPECT_EQ(-EINVAL, dev_feature(0, &v, k.in_len, k.out_len)) << k.in_len << "/" << k.out_len;
    }
    EXPECT_EQ(-EINVAL, dev_feature(64, &v));
    EXPECT_EQ(-EINVAL, dev_feature(5, &v)) << "no such device";
}

TEST_F(Osc, DeviceDownFallsBackToTheNextDevice)
{
    finish(2);
    // Gives device 1 a host value that differs from device 0's (50000 against 100000 kHz), so the
    // answer tells which device it was taken from.
    recalibrate(1, 50000000);
    u64 v = 0;
    ASSERT_EQ(0, host_feature(&v));
    EXPECT_EQ(100000u, v) << "device 0 first";
    // Notification 32 takes device 0 down. Its host value must then no longer be used, and the
    // query moves on to device 1; the device's own measured frequency is kept.
    ASSERT_EQ(0, GSYM(dms_notifyer_call)(32, (void *)snap(0).record));
    ASSERT_EQ(0, host_feature(&v));
    EXPECT_EQ(50000u, v);
    ASSERT_EQ(0, GSYM(gproc_device_osc_freq)(0, &v)) << "the device value stays";
    EXPECT_EQ(100000u, v);
}

class OscNominal : public Osc {
protected:
    // Set in the constructor because the fixture's SetUp already prepares the devices with these
    // values; a change in the test body would come too late.
    OscNominal()
    {
        // Exactly 1 % below nominal, and a little further.
        dev_hz_[0] = 99000000;
        nominal_[0] = 100000000;
        dev_hz_[1] = 98999999;
        nominal_[1] = 100000000;
    }
};

TEST_F(OscNominal, OnePercentIsAcceptedAndFurtherIsRejected)
{
    finish(2);
    u64 v = 0;
    // 100000000 - 99000000 is exactly 1 % of nominal, so the measured value is kept: 99000 kHz.
    ASSERT_EQ(0, GSYM(gproc_device_osc_freq)(0, &v));
    EXPECT_EQ(99000u, v);
    // One hertz further off, the measurement is thrown away and the nominal rate is reported
    // instead, 100000000 / 1000 = 100000.
    ASSERT_EQ(0, GSYM(gproc_device_osc_freq)(1, &v));
    EXPECT_EQ(100000u, v) << "rejected: nominal / 1000";
    ASSERT_EQ(0, host_feature(&v));
    EXPECT_EQ(100000u, v) << "device 0's host value";
    ASSERT_EQ(0, GSYM(dms_notifyer_call)(32, (void *)snap(0).record));
    // With device 0 down only device 1 is left. Its rejected calibration stored an all-ones host
    // value, printed as 18446744073709551615, and the query turns that into -EOPNOTSUPP instead of
    // dividing it to kHz.
    EXPECT_EQ(-EOPNOTSUPP, host_feature(&v));
    EXPECT_TRUE(gornesh_test::ring_contains("Final osc frequency. (devid=1; host_osc_freq=18446744073709551615"));
}

TEST_F(Osc, AContainerAsksByItsLogicalId)
{
    finish(2);
    // Container 5 holds only physical device 1, which is therefore its logical device 0.
    struct task_struct *t = proc(container(5, {1}));
    u64 v = 0, phys = 0;
    ASSERT_EQ(0, GSYM(gproc_device_osc_freq)(1, &phys));
    EXPECT_EQ(0, dev_feature(0, &v, 4, 8, t));
    EXPECT_EQ(phys, v);
}

TEST_F(Osc, ADeviceGoneDuringTheSleepKeepsKilohertz)
{
    // Device 0 leaves while both calibrations sleep: its record is gone
    // when the nominal frequency is read.
    sim_run_pending();
    // Pending work ran before this, so device 0 disappears after its first reading and before its
    // second.
    ASSERT_EQ(0, remove(0));
    sim_time_advance_ms(10001);
    for (simtest::deadline d; d.running() && ring_lines("Final osc frequency. (devid=1").empty();) {
        sim_run_pending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The two calibrations end in no fixed order, so each gets its own wait: device 1 by its final
    // line, device 0 by its failed read of the nominal frequency.
    for (simtest::deadline d; d.running() && !gornesh_test::ring_contains("Get device nominal osc freq fail. (dev_id=0");) {
        sim_run_pending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(gornesh_test::ring_contains("Device is not initialized. (dev_id=0)"));
    u64 v = 0;
    ASSERT_EQ(0, GSYM(gproc_host_osc_freq)(&v));
    EXPECT_EQ(100000u, v) << "kHz, not Hz";
    EXPECT_EQ(-EBUSY, GSYM(gproc_device_osc_freq)(0, &v)) << "its counter could not be read the second time";
    ASSERT_EQ(0, GSYM(gproc_device_osc_freq)(1, &v));
    EXPECT_EQ(2000000u, v);
}

TEST_F(Osc, FourCalibrationsAndAnUnloadDuringTheSleep)
{
    // Restarts stop the sleeping tasks; the unload stops the last ones.
    for (u32 d = 0; d < kDevs; d++)
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(0, GSYM(dms_notifyer_call)(16, (void *)snap(d).record));
    // Lets the last restarts reach their sleep. Then 5 s pass, half of the interval, so no
    // calibration can have finished when the module is unloaded.
    sim_run_pending();
    sim_time_advance_ms(5000);
    EXPECT_TRUE(ring_lines("Final osc frequency.").empty());
    ASSERT_EQ(0, sim_module_unload(module_name()));
    loaded = false;
    // Nothing of the module runs on: time passes without a calibration end.
    sim_time_advance_ms(20000);
    // 25 s in all have passed by now, well beyond the 10 s, so a task that had survived the unload
    // would have written its final line.
    EXPECT_TRUE(ring_lines("Final osc frequency.").empty());
}

}  // namespace
