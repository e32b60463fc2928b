// The security-module heartbeat over the TEE client's model of the trusted
// application: check timing and time fields, one exception per load into the
// black-box area and the black box, the exported queries with their
// parameters and refusals, and every context and session closed.
#include "wistorn_fixture.h"

namespace {

using wistorn_test::kJiffyMs;
using wistorn_test::WistornTest;

TEST_F(WistornTest, FirstCheckSendsNoTimeAndLaterChecksSendTheClock)
{
    load();
    // Stops at jiffy 999 to show nothing is sent early; the single jiffy after it must trigger the
    // check.
    advance_jiffies(HSM_FIRST_CHECK_JIFFIES - 1);
    EXPECT_EQ(0u, invokes());
    advance_jiffies(1);
    ASSERT_EQ(1u, invokes());
    tee_client_invoke_rec r = invoke(0);
    EXPECT_EQ(TEE_CLIENT_CMD_STATE, r.cmd);
    // Each hex digit types one parameter, lowest digit first: 2 is a value output, which brings
    // the status back, and the three 1s are value inputs.
    EXPECT_EQ(0x1112u, r.param_types);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(0u, r.values[i].a) << i;
        EXPECT_EQ(0u, r.values[i].b) << i;
    }
    // The heartbeat's session: login 7, a zero word, the worker's identity.
    ASSERT_EQ(1u, sessions());
    tee_client_session_rec s = session(0);
    EXPECT_EQ(7u, s.login);
    EXPECT_EQ(0x5500u, s.param_types);
    EXPECT_EQ(4u, s.p2_size);
    EXPECT_EQ(0u, s.p2[0] | s.p2[1] | s.p2[2] | s.p2[3]);
    EXPECT_STREQ("kernel_thread", s.p3);
    // The size counts the terminating zero, so it is 14 for 13 characters.
    EXPECT_EQ(sizeof("kernel_thread"), s.p3_size);

    advance_jiffies(HSM_CHECK_PERIOD_JIFFIES - 1);
    EXPECT_EQ(1u, invokes());
    advance_jiffies(1);
    ASSERT_EQ(2u, invokes());
    struct timespec64 now;
    ktime_get_real_ts64(&now);
    r = invoke(1);
    // The high word travels in a and the low word in b. The cast widens a before the shift, which
    // would otherwise overflow 32 bits.
    u64 sec = (u64)r.values[1].a << 32 | r.values[1].b;
    u64 usec = (u64)r.values[2].a << 32 | r.values[2].b;
    EXPECT_NE(0u, sec);
    // The clock is read after the check, so the second may have rolled over in between: a check at
    // second 9 still passes when now reads 10, but not when it reads 11.
    EXPECT_LE(sec, (u64)now.tv_sec);
    EXPECT_GE(sec + 1, (u64)now.tv_sec);
    EXPECT_LT(usec, 1000000u);
    EXPECT_EQ(1u, sessions());  // kept open between checks
    EXPECT_EQ(0, reports());
}

TEST_F(WistornTest, UnhealthyAnswerIsReportedOncePerLoad)
{
    answer(TEE_CLIENT_CMD_STATE, TEEC_SUCCESS, 0, 0x7E);
    load();
    first_check();
    // Fatal on failure, because the lines below read report 0.
    ASSERT_EQ(1, reports());
    EXPECT_EQ(HSM_EXC_UNHEALTHY, report_code(0));
    EXPECT_EQ(1u, sim_printk_count("Hsm exception code 0x7e."));
    // The record went to the first block that takes records and is free.
    hw_bbox_record rec = hw_bbox_record_get(bbox_, 2);
    EXPECT_EQ(HSM_EXC_UNHEALTHY, rec.code);
    // The record holds the code twice, and both copies must agree.
    EXPECT_EQ(HSM_EXC_UNHEALTHY, rec.code2);
    u8 rep[BBOX_REPORT_SIZE];
    ASSERT_EQ(0, SIM_EXPORT(dulvarn_test_report)(0, rep));
    u64 rep_sec;
    memcpy(&rep_sec, rep + 8, sizeof(rep_sec));
    // The 64-bit seconds at byte 8 of the report equal those in the record, so both accounts of
    // the exception carry the same time.
    EXPECT_EQ(rec.seconds, rep_sec);
    // Set-up marked block 0 as taking no records, so the search must have passed over it and left
    // it empty.
    EXPECT_EQ(0u, hw_bbox_record_get(bbox_, 0).code);

    for (int i = 0; i < 3; i++)
        next_check();
    // One first check and three later ones: the heartbeat goes on querying after its report and
    // only the reporting stops.
    EXPECT_EQ(4u, invokes());
    EXPECT_EQ(1, reports());
    EXPECT_EQ(1u, sim_printk_count("Hsm exception code 0x7e."));  // the next at the 1000th failure

    // A reload may report again.
    ASSERT_EQ(0, sim_module_unload("wistorn"));
    load();
    first_check();
    // The black box stayed loaded across the reload, so its count carries on from 1.
    EXPECT_EQ(2, reports());
}

TEST_F(WistornTest, HealthyAnswersAreNeverReported)
{
    // Both values count as healthy, while 0x7E in the test above does not. Each round reloads the
    // module, so neither starts from the state the other left.
    for (u32 status : {0x7Fu, 0xFFu}) {
        answer(TEE_CLIENT_CMD_STATE, TEEC_SUCCESS, 0, status);
        load();
        first_check();
        next_check();
        EXPECT_EQ(0, reports()) << status;
        ASSERT_EQ(0, sim_module_unload("wistorn"));
    }
}

TEST_F(WistornTest, FailedQueryCodeDependsOnEarlierHealth)
{
    struct Case {
        int healthy_checks;
        u32 code;
    } cases[] = {{0, HSM_EXC_QUERY_FAILED_FIRST}, {2, HSM_EXC_QUERY_FAILED_LATER}};
    for (const Case &c : cases) {
        SIM_EXPORT(tee_client_clear)();
        // The black box stays loaded through both cases and its reports add up. The count taken
        // before a case is therefore also the zero-based index of the report that case adds: 0 in
        // the first round, 1 in the second.
        int before = reports();
        answer(TEE_CLIENT_CMD_STATE, TEEC_SUCCESS, 0, 0xFF);
        // With no healthy checks wanted, the failure must replace the healthy answer before the
        // first check runs.
        if (c.healthy_checks == 0)
            answer(TEE_CLIENT_CMD_STATE, TEEC_ERROR_COMMUNICATION, TEEC_ORIGIN_COMMS, 0);
        load();
        first_check();
        // Starts at 1 because first_check() already used one healthy answer; for two healthy
        // checks the loop runs once.
        for (int i = 1; i < c.healthy_checks; i++)
            next_check();
        if (c.healthy_checks > 0) {
            answer(TEE_CLIENT_CMD_STATE, TEEC_ERROR_COMMUNICATION, TEEC_ORIGIN_COMMS, 0);
            next_check();
        }
        ASSERT_EQ(before + 1, reports()) << c.healthy_checks;
        EXPECT_EQ(c.code, report_code(before));
        // The two numbers are the client's result and its origin, as set in the answer.
        EXPECT_TRUE(sim_printk_contains("check state failed, 0xffff000e, 0x2."));
        next_check();
        EXPECT_EQ(before + 1, reports());
        ASSERT_EQ(0, sim_module_unload("wistorn"));
    }
}

TEST_F(WistornTest, NoFreeRecordReportsNothingButEndsTheHeartbeat)
{
    // Every block takes records but its record is busy, so the search finds nothing to write to.
    for (unsigned i = 0; i < HW_BBOX_BLOCKS; i++)
        hw_bbox_set_block(bbox_, i, true, true);
    answer(TEE_CLIENT_CMD_STATE, TEEC_SUCCESS, 0, 0x10);
    load();
    first_check();
    EXPECT_TRUE(sim_printk_contains("cant find exception block."));
    EXPECT_EQ(0, reports());
    // The state is final: a free record later changes nothing.
    hw_bbox_set_block(bbox_, 3, true, false);
    next_check();
    // Block 3 is free now and the answer is still unhealthy, so a heartbeat that searched again
    // would have reported here.
    EXPECT_EQ(0, reports());
    EXPECT_EQ(1u, sim_printk_count("cant find exception block."));
}

TEST_F(WistornTest, BlackBoxRefusalIsLogged)
{
    answer(TEE_CLIENT_CMD_STATE, TEEC_SUCCESS, 0, 0x10);
    load();
    // Makes one report fail. The message below shows -EIO, which is -5, as unsigned 32-bit hex:
    // 0xfffffffb.
    SIM_EXPORT(dulvarn_test_fail)(-EIO, 1);
    first_check();
    EXPECT_TRUE(sim_printk_contains("Bbox exception report failed, 0xfffffffb."));
    // The record in the area is filled even though the black box refused the report, so the
    // exception is not lost with it.
    EXPECT_EQ(HSM_EXC_UNHEALTHY, hw_bbox_record_get(bbox_, 2).code);
}

TEST_F(WistornTest, SessionOpenIsRetriedEveryPeriod)
{
    // Two opens fail, which uses up the first two checks; the third check opens the session and
    // sends its query in the same run.
    SIM_EXPORT(tee_client_fail_open)(TEEC_ERROR_ACCESS_DENIED, 2);
    load();
    first_check();
    next_check();
    EXPECT_EQ(0u, invokes());
    EXPECT_EQ(1u, sim_printk_count("open session failed, 0xffff0001."));  // 1 in 1000 logged
    EXPECT_EQ(0, open_contexts());  // each failed open finalised its context
    next_check();
    EXPECT_EQ(1u, invokes());
    // The client counts attempts, so two failed opens and one good one make 3.
    EXPECT_EQ(3u, sessions());
    EXPECT_EQ(0, reports());
}

TEST_F(WistornTest, ExportedQueriesCarryTheirParameters)
{
    load();
    sim_task_desc d;
    d.exe = "/usr/local/bin/dm_tool";
    d.uid = 1205;
    // Sessions opened from here on carry this task's executable path as their identity, where the
    // heartbeat's worker gives "kernel_thread".
    sim_set_current(sim_task_create(d));

    answer(TEE_CLIENT_CMD_ACCEL_CHECK, TEEC_SUCCESS, 0, 0x5A);
    u32 out = 0;
    EXPECT_EQ(0, SIM_EXPORT(hsm_accelerator_check)(1, &out, 4));
    EXPECT_EQ(0x5Au, out);
    // No time passes in this test, so no heartbeat check runs and the last recorded invoke belongs
    // to the query just made.
    tee_client_invoke_rec r = invoke(invokes() - 1);
    // The first parameter is a value passed both ways (3), holding the size in b; the second is a
    // value input (1), holding the device.
    EXPECT_EQ(0x13u, r.param_types);
    EXPECT_EQ(4u, r.values[0].b);
    EXPECT_EQ(1u, r.values[1].a);
    tee_client_session_rec s = session(sessions() - 1);
    EXPECT_STREQ("/usr/local/bin/dm_tool", s.p3);
    EXPECT_EQ(strlen("/usr/local/bin/dm_tool") + 1, s.p3_size);

    answer(TEE_CLIENT_CMD_ROOTKEY, TEEC_SUCCESS, 0, 3);
    EXPECT_EQ(0, SIM_EXPORT(check_rootkey_status)(0, 0x77, &out));
    EXPECT_EQ(3u, out);
    r = invoke(invokes() - 1);
    EXPECT_EQ(0x3u, r.param_types);
    EXPECT_EQ(0x77u, r.values[0].b);

    const u8 pg[16] = {0xF0, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    SIM_EXPORT(tee_client_set_pg_map)(pg, sizeof(pg));
    u64 map = 0;
    EXPECT_EQ(0, SIM_EXPORT(sec_read_pg_info)(1, 0x1122334455667788ULL, &map));
    // The map receives the first 8 of the 16 bytes in memory order, so the comparison is on bytes
    // and not on a number.
    EXPECT_EQ(0, memcmp(&map, pg, 8));
    r = invoke(invokes() - 1);
    EXPECT_EQ(TEE_CLIENT_CMD_PG_INFO, r.cmd);
    EXPECT_EQ(0x711u, r.param_types);
    EXPECT_EQ(1u, r.values[0].a);
    // The request is split low word first: a takes 0x55667788 and b takes 0x11223344. The time
    // fields of the state command go the other way round.
    EXPECT_EQ(0x55667788u, r.values[1].a);
    EXPECT_EQ(0x11223344u, r.values[1].b);
    EXPECT_EQ(8u, r.mem_size[2]);
    // The block variant copies as many bytes as the caller asks for, 12 here, where the plain
    // query is fixed at 8.
    u8 block[12] = {};
    EXPECT_EQ(0, SIM_EXPORT(sec_read_pg_info_block)(0, 5, block, sizeof(block)));
    EXPECT_EQ(0, memcmp(block, pg, sizeof(block)));

    EXPECT_EQ(0, SIM_EXPORT(hsm_notify_reset_action)(1));
    r = invoke(invokes() - 1);
    EXPECT_EQ(TEE_CLIENT_CMD_RESET_NOTIFY, r.cmd);
    EXPECT_EQ(0x1u, r.param_types);

    hsm_qmss_status st{};
    answer(TEE_CLIENT_CMD_STATE, TEEC_SUCCESS, 0, 0x7F);
    EXPECT_EQ(0, SIM_EXPORT(hsm_get_qmss_status)(1, &st));
    // A successful query gives state 2 with the value, although no heartbeat check has run yet.
    EXPECT_EQ(2u, st.state);
    EXPECT_EQ(0x7Fu, st.value);
    r = invoke(invokes() - 1);
    // The call for device 1 puts 1 in the fourth parameter, where the first heartbeat check sends
    // 0.
    EXPECT_EQ(1u, r.values[3].a);

    // Failing commands give the client's code; the status query reports
    // through the record.
    answer(TEE_CLIENT_CMD_PG_INFO, TEEC_ERROR_GENERIC, TEEC_ORIGIN_TEE, 0);
    EXPECT_EQ((int)TEEC_ERROR_GENERIC, SIM_EXPORT(sec_read_pg_info)(0, 0, &map));
    EXPECT_TRUE(sim_printk_contains("hsm pg info get failed, 0xffff0000, 0x3."));
    // A second message, without the origin: the full stop right after the code keeps the longer
    // one above from matching.
    EXPECT_TRUE(sim_printk_contains("hsm pg info get failed, 0xffff0000."));
    EXPECT_EQ((int)TEEC_ERROR_GENERIC, SIM_EXPORT(sec_read_pg_info_block)(0, 0, block, 4));
    EXPECT_TRUE(sim_printk_contains("hsm pg info block get failed, 0xffff0000."));
    answer(TEE_CLIENT_CMD_STATE, TEEC_ERROR_GENERIC, TEEC_ORIGIN_TEE, 0);
    // Returns 0 although the command failed, so a caller has to look at the record and not only at
    // the return value.
    EXPECT_EQ(0, SIM_EXPORT(hsm_get_qmss_status)(0, &st));
    EXPECT_EQ(0u, st.state);  // no healthy heartbeat answer yet
    EXPECT_EQ(0u, st.value);
    SIM_EXPORT(tee_client_fail_init)(TEEC_ERROR_OUT_OF_MEMORY, 1);
    EXPECT_EQ((int)TEEC_ERROR_OUT_OF_MEMORY, SIM_EXPORT(check_rootkey_status)(0, 0, &out));
    // Here the context is already initialised when the open fails, so this path has to finalise
    // it; the count of open contexts below would show a leak.
    SIM_EXPORT(tee_client_fail_open)(TEEC_ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ((int)TEEC_ERROR_ACCESS_DENIED, SIM_EXPORT(sec_read_pg_info)(0, 0, &map));
    EXPECT_TRUE(sim_printk_contains("init and open sess failed, 0xffff0001."));

    // Zero and not one, since the heartbeat has not opened its own session in this test.
    EXPECT_EQ(0, open_contexts());
    EXPECT_EQ(0, open_sessions());
}

TEST_F(WistornTest, BadArgumentsOpenNoSession)
{
    load();
    u32 out = 0;
    u64 map = 0;
    u8 buf[8];
    hsm_qmss_status st{};
    // The lambdas capture nothing, which lets them convert to plain function pointers; the locals
    // they need come in as arguments. Size 4097 is one above HSM_PG_BLOCK_MAX and is logged as
    // 0x1001.
    struct Case {
        const char *what;
        int (*call)(u32 *out, u64 *map, u8 *buf, hsm_qmss_status *st);
        const char *message;
    } cases[] = {
        {"block size 0", [](u32 *, u64 *, u8 *b, hsm_qmss_status *) { return SIM_EXPORT(sec_read_pg_info_block)(0, 0, b, 0); },
         "invalid params, 0x0."},
        {"block size 4097",
         [](u32 *, u64 *, u8 *b, hsm_qmss_status *) { return SIM_EXPORT(sec_read_pg_info_block)(0, 0, b, 4097); },
         "invalid params, 0x1001."},
        {"block null", [](u32 *, u64 *, u8 *, hsm_qmss_status *) { return SIM_EXPORT(sec_read_pg_info_block)(0, 0, nullptr, 8); },
         "invalid params, 0x8."},
        {"accelerator size 8", [](u32 *o, u64 *, u8 *, hsm_qmss_status *) { return SIM_EXPORT(hsm_accelerator_check)(0, o, 8); },
         "invalid params, 0x8."},
        {"accelerator null", [](u32 *, u64 *, u8 *, hsm_qmss_status *) { return SIM_EXPORT(hsm_accelerator_check)(0, nullptr, 4); },
         "invalid params, 0x4."},
        {"pg null", [](u32 *, u64 *, u8 *, hsm_qmss_status *) { return SIM_EXPORT(sec_read_pg_info)(0, 0, nullptr); },
         "null arg."},
        {"rootkey null", [](u32 *, u64 *, u8 *, hsm_qmss_status *) { return SIM_EXPORT(check_rootkey_status)(0, 0, nullptr); },
         "invalid params."},
        {"status null", [](u32 *, u64 *, u8 *, hsm_qmss_status *) { return SIM_EXPORT(hsm_get_qmss_status)(0, nullptr); },
         "invalid params."},
        {"device 2", [](u32 *, u64 *, u8 *, hsm_qmss_status *) { return SIM_EXPORT(hsm_notify_reset_action)(2); },
         "open Session failed, 0xffffffea."},
        {"status device 2", [](u32 *, u64 *, u8 *, hsm_qmss_status *s) { return SIM_EXPORT(hsm_get_qmss_status)(2, s); },
         "open session failed, 0xffffffea."},
    };
    for (const Case &c : cases) {
        // Several cases expect the same text, such as "invalid params, 0x8.", so a message left
        // from an earlier case would hide a missing one.
        sim_printk_clear();
        EXPECT_EQ(-EINVAL, c.call(&out, &map, buf, &st)) << c.what;
        EXPECT_TRUE(sim_printk_contains(c.message)) << c.what;
    }
    // Failed opens are counted too, so zero means the refusals came before the client was asked,
    // even for device 2, whose message speaks of opening a session.
    EXPECT_EQ(0u, sessions());
    EXPECT_EQ(0u, invokes());
    EXPECT_EQ(0, open_contexts());
}

TEST_F(WistornTest, UnloadClosesTheHeartbeatSessionAndReleasesTheClient)
{
    load();
    first_check();
    EXPECT_EQ(1, open_contexts());
    EXPECT_EQ(1, open_sessions());
    // The bound client stays loaded while the heartbeat may call it.
    EXPECT_EQ(-EWOULDBLOCK, sim_module_unload("tee_client"));
    ASSERT_EQ(0, sim_module_unload("wistorn"));
    EXPECT_TRUE(sim_printk_contains("[Heartbeat]:["));
    EXPECT_EQ(0, open_contexts());
    EXPECT_EQ(0, open_sessions());
    // The same unload that was refused above now succeeds, which shows that the heartbeat gave up
    // its hold on the client.
    EXPECT_EQ(0, sim_module_unload("tee_client"));
}

TEST_F(WistornTest, UnknownCallerCredentialsStillOpen)
{
    // Makes the lookup of this symbol yield null, and does so before the load. The session must
    // still open and the check go through.
    sim_kallsyms_add("get_task_cred", nullptr);
    load();
    first_check();
    EXPECT_TRUE(sim_printk_contains("Get symbol get_task_cred failed."));
    EXPECT_EQ(1u, invokes());
}

TEST_F(WistornTest, MissingBlackBoxAreaFailsTheLoad)
{
    // Takes away the area that set-up created, so the mapping at load fails and the module must
    // refuse to load.
    hw_regbank_destroy(bbox_);
    EXPECT_EQ(-ENOMEM, sim_module_load("wistorn"));
    EXPECT_TRUE(sim_printk_contains("ioremap bbox ddr failed."));
}

class WistornNoTeeTest : public WistornTest {
protected:
    void SetUp() override
    {
        // Must come before the base set-up, which decides by this flag whether to load the client.
        with_tee_ = false;
        WistornTest::SetUp();
    }
};

TEST_F(WistornNoTeeTest, UnboundClientFailsEveryCall)
{
    // Loading succeeds without the client, because its functions are looked up on first use and
    // not at load.
    load();
    first_check();
    EXPECT_TRUE(sim_printk_contains("Get symbol TEEK_InitializeContext failed."));
    EXPECT_TRUE(sim_printk_contains("open session failed, 0xffff0007."));
    // A session that cannot be opened is not a failed query, so it raises no exception.
    EXPECT_EQ(0, reports());
    u32 out;
    // The exported query returns the same code that the heartbeat logged for its own failed open.
    EXPECT_EQ((int)0xFFFF0007u, SIM_EXPORT(check_rootkey_status)(0, 0, &out));
}

}  // namespace
