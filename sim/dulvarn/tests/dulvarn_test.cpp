// The black-box stand-in through its exports: registration and area,
// exceptions and reports, dump requests, failure injection.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_fixture.h"
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/kallsyms.h>

#include "dulvarn.h"

namespace {

// Plays the part of a black-box client: it registers a module and exceptions, and checks what
// comes back through the test calls. dump_cb stands for the module's dump, keeping the request in
// g_req and completing at once. Each test starts with the dulvarn module loaded by the fixture.
#define BB(fn) SIM_EXPORT(fn)

u8 g_req[BBOX_DUMP_REQUEST_SIZE];
// Completes before returning, so the completion can be read as soon as dulvarn_test_request_dump
// returns. Echoing the exception id and the tag lets the test tie the answer to its request.
void dump_cb(const void *request, bbox_dump_done_t done)
{
    memcpy(g_req, request, sizeof(g_req));
    u8 completion[BBOX_COMPLETION_SIZE] = {};
    memcpy(completion + 4, g_req + 4, 4);
    completion[8] = 10;
    completion[9] = g_req[9];
    done(completion);
}

class DulvarnTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_EQ(sim_module_load("dulvarn"), 0);
    }
};

TEST_F(DulvarnTest, RegistrationGivesRealAreaAndDumpRequestsComeBack)
{
    struct bbox_module_ops ops = {10, dump_cb, nullptr};
    struct bbox_module_result res = {};
    ASSERT_EQ(BB(bbox_register_module)(&ops, &res), 0);
    EXPECT_EQ(res.log_len, (u32)BBOX_AREA_SIZE);
    ASSERT_NE(res.log_addr, 0u);
    // Reserved memory the module maps as it would the device's.
    void __iomem *area = ioremap(res.log_addr, res.log_len);
    ASSERT_NE(area, nullptr);
    // Writing the full length shows that the whole area is backed, not just its start.
    memset_io(area, 0x5A, res.log_len);
    iounmap(area);
    EXPECT_EQ(BB(bbox_register_module)(&ops, &res), -EEXIST);
    EXPECT_TRUE(BB(dulvarn_test_registered)(10));

    ASSERT_EQ(BB(dulvarn_test_request_dump)(10, 0xA6145003, 7, 3), 0);
    u8 c[BBOX_COMPLETION_SIZE];
    ASSERT_EQ(BB(dulvarn_test_last_completion)(c), 0);
    u32 id;
    memcpy(&id, c + 4, 4);
    EXPECT_EQ(id, 0xA6145003u);
    EXPECT_EQ(c[9], 7);
    u32 core;
    memcpy(&core, g_req + 32, 4);
    EXPECT_EQ(core, 3u);
    // No module 11 is registered, so there is no callback to run.
    EXPECT_EQ(BB(dulvarn_test_request_dump)(11, 1, 0, 0), -ENOENT);

    EXPECT_EQ(BB(bbox_unregister_module)(10), 0);
    EXPECT_EQ(BB(bbox_unregister_module)(10), -ENOENT);
}

TEST_F(DulvarnTest, ReportsOnlyOfRegisteredExceptions)
{
    u8 exc[BBOX_EXCEPTION_RECORD_SIZE] = {};
    u32 id = 0xA6143003;
    memcpy(exc, &id, 4);
    u8 rep[BBOX_REPORT_SIZE] = {};
    memcpy(rep + 4, &id, 4);
    // Refused because the id is not registered yet. The count of 1 further down shows that this
    // attempt was not kept.
    EXPECT_EQ(BB(bbox_exception_report)(rep), -ENOENT);
    // Success is non-zero here, unlike in the other calls.
    EXPECT_NE(BB(bbox_register_exception)(exc), 0);
    EXPECT_EQ(BB(bbox_exception_report)(rep), 0);
    ASSERT_EQ(BB(dulvarn_test_report_count)(), 1);
    u8 back[BBOX_REPORT_SIZE];
    ASSERT_EQ(BB(dulvarn_test_report)(0, back), 0);
    EXPECT_EQ(memcmp(back, rep, sizeof(rep)), 0);
    EXPECT_EQ(BB(bbox_unregister_exception)(id), 0);
    EXPECT_EQ(BB(bbox_exception_report)(rep), -ENOENT);
}

TEST_F(DulvarnTest, InjectedFailures)
{
    struct bbox_module_ops ops = {10, dump_cb, nullptr};
    struct bbox_module_result res = {};
    u8 exc[BBOX_EXCEPTION_RECORD_SIZE] = {};
    // The two failures are spent across different functions: the module registration returns -EIO,
    // while the exception registration can only show its failure as 0.
    BB(dulvarn_test_fail)(-EIO, 2);
    EXPECT_EQ(BB(bbox_register_module)(&ops, &res), -EIO);
    EXPECT_EQ(BB(bbox_register_exception)(exc), 0);
    // Success with the same id also shows that the failed attempt left no registration behind.
    EXPECT_EQ(BB(bbox_register_module)(&ops, &res), 0) << "the injection is spent";
}

}  // namespace
