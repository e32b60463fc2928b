/*
 * Builds the simulated kernel a heartbeat test runs in and wraps the exports of the models around
 * it. The set-up creates the area first, then loads the black box before registering codes with
 * it. The heartbeat module itself is left to the test, which can prepare answers or failures
 * before calling load(). From there a test advances simulated time to make checks run and reads
 * back what the client and the black box recorded.
 */
#pragma once
// The heartbeat's board: the black-box area (blocks 2 to 5 take records),
// the black box with the heartbeat's exception codes registered, the TEE
// client and its trusted-application model. Include after gtest.
#include "kernel_fixture.h"

#include <cstring>
#include <string>

#include <hw/bbox_area.h>

#include "dulvarn.h"
#include "tee_client.h"
#include "wistorn.h"

#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>

namespace wistorn_test {

constexpr u64 kJiffyMs = 1000 / HZ;

class WistornTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        simtest::KernelTest::SetUp();
        bbox_ = hw_bbox_area_create();
        ASSERT_NE(nullptr, bbox_);
        for (unsigned i = 0; i < HW_BBOX_BLOCKS; i++)
            hw_bbox_set_block(bbox_, i, i >= 2, false);  // blocks 0 and 1 take no records
        ASSERT_EQ(0, sim_module_load("dulvarn"));
        // A registration record carries the code in its first four bytes and zeros after it. Here
        // a non-zero return means success, the reverse of the module loads.
        for (u32 code : {HSM_EXC_QUERY_FAILED_FIRST, HSM_EXC_QUERY_FAILED_LATER, HSM_EXC_UNHEALTHY}) {
            u8 rec[BBOX_EXCEPTION_RECORD_SIZE] = {};
            memcpy(rec, &code, sizeof(code));
            ASSERT_NE(0, SIM_EXPORT(bbox_register_exception)(rec));
        }
        // Read during set-up, so a derived fixture must clear the flag before it calls this
        // method.
        if (with_tee_) {
            ASSERT_EQ(0, sim_module_load("tee_client"));
        }
    }
    void TearDown() override
    {
        sim_set_current(nullptr);
        simtest::KernelTest::TearDown();
    }
    void load() { ASSERT_EQ(0, sim_module_load("wistorn")); }
    void advance_jiffies(u64 j) { sim_time_advance_ms(j * kJiffyMs); }
    // Runs the first check (1000 jiffies after load).
    void first_check() { advance_jiffies(HSM_FIRST_CHECK_JIFFIES); }
    // Lands on the next check only when the clock already stands on one, as it does after
    // first_check().
    void next_check() { advance_jiffies(HSM_CHECK_PERIOD_JIFFIES); }

    u32 invokes() { return SIM_EXPORT(tee_client_invoke_count)(); }
    tee_client_invoke_rec invoke(u32 i)
    {
        tee_client_invoke_rec r{};
        EXPECT_EQ(0, SIM_EXPORT(tee_client_invoke_get)(i, &r));
        return r;
    }
    tee_client_session_rec session(u32 i)
    {
        tee_client_session_rec r{};
        EXPECT_EQ(0, SIM_EXPORT(tee_client_session_get)(i, &r));
        return r;
    }
    u32 sessions() { return SIM_EXPORT(tee_client_session_count)(); }
    void answer(u32 cmd, TEEC_Result r, u32 origin, u32 value) { SIM_EXPORT(tee_client_set_answer)(cmd, r, origin, value); }
    int reports() { return SIM_EXPORT(dulvarn_test_report_count)(); }
    // The code is the 32-bit word at byte 4 of the report; memcpy avoids an unaligned read.
    u32 report_code(int i)
    {
        u8 rep[BBOX_REPORT_SIZE];
        EXPECT_EQ(0, SIM_EXPORT(dulvarn_test_report)(i, rep));
        u32 code;
        memcpy(&code, rep + 4, sizeof(code));
        return code;
    }
    int open_contexts() { return SIM_EXPORT(tee_client_open_contexts)(); }
    int open_sessions() { return SIM_EXPORT(tee_client_open_sessions)(); }

    bool with_tee_ = true;
    hw_regbank *bbox_ = nullptr;
};

}  // namespace wistorn_test
