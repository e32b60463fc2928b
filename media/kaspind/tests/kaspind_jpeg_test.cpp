// Tests of the JPEG cores' power sequences over the sub-controller and
// scheduler models: register order, already-set states, the borrowed
// sub-controller, id and port limits, poll time-outs, the all-cores
// power-up with its undo and index refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <hw/jpeg_subctrl.h>

#include "kaspind_jpeg.h"
#include "kaspind_services.h"
#include "media_fixture.h"
#include "ulvaris.h"

// Runs the JPEG power sequences against register models and checks both the register writes and
// the state left in the models. SetUp maps two sub-controllers and one scheduler and enters the
// sub-controllers in the device information that the module under test reads. A test then
// describes its cores with core(), creates the locks with locks() and calls the sequences through
// the function table or through the all-cores calls. The order matters: cores first, then locks,
// then power. Each bank logs its accesses, and writes() empties that log as it reads it.
struct dvpp_device_info *kjt_info(void);
void kjt_set_has_record(bool has);
u64 kjt_map(u64 phys, u32 size);
int kjt_register_comm(void);
void kjt_unregister_comm(void);
int kjt_locks_init(void);
void kjt_locks_destroy(void);
int kjt_subsys_init(void);
void kjt_subsys_exit(void);

namespace {

#define K(sym) SIM_EXPORT(sym)

constexpr u64 kSubctlPhys = 0x7C000000ull;  // + subsystem * 0x10000
constexpr u64 kSchePhys = 0x7D000000ull;

// info_ points at the module's own device information, so a test changes what the sequences see by
// writing to it directly.
class JpegTest : public mediatest::MediaTest {
protected:
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        gate_all(7);
        ASSERT_EQ(sim_module_load("kaspind_jpeg_tmod"), 0);
        loaded_.push_back("kaspind_jpeg_tmod");
        info_ = K(kjt_info)();
        for (u32 s = 0; s < 2; s++) {
            sub_.push_back(std::make_unique<hw_jpeg_subctrl>(kSubctlPhys + s * HW_JPEG_SUBCTRL_SIZE));
            sub_base_[s] = K(kjt_map)(kSubctlPhys + s * HW_JPEG_SUBCTRL_SIZE, HW_JPEG_SUBCTRL_SIZE);
            ASSERT_NE(sub_base_[s], 0u);
            // Both entries belong to chip 0 and differ only in subsystem and base, which is what a
            // core's sub-controller is looked up by.
            struct dvpp_module_info &e = info_->subctl_info.module_info[s];
            e.chip_id = 0;
            e.subsys_id = s;
            e.subctrl_base = sub_base_[s];
        }
        info_->subctl_info.module_num = 2;
        sche_ = std::make_unique<hw_jpeg_sche>(kSchePhys);
        sche_base_ = K(kjt_map)(kSchePhys, HW_JPEG_SCHE_SIZE);
        ASSERT_NE(sche_base_, 0u);
        // Comes last because the slots used by dup() to edown() exist only once the function table
        // is registered.
        ASSERT_EQ(K(kjt_register_comm)(), 0);
    }
    // The four power sequences through slots 6 to 9 of module id 68.
    int dup(u32 i) { return media_slot(QM_ID_DVPP_COMM, 8, (decltype(&jpegd_hal_subctrl_power_up)) nullptr)(i); }
    int ddown(u32 i) { return media_slot(QM_ID_DVPP_COMM, 9, (decltype(&jpegd_hal_subctrl_power_down)) nullptr)(i); }
    // Unlike the decoder calls, the encoder ones take the core's entry as well as its index, so a
    // test can pass a null entry or one beyond the limit.
    int eup(struct dvpp_module_info *m, u32 i)
    {
        return media_slot(QM_ID_DVPP_COMM, 6, (decltype(&jpege_hal_subctrl_power_up)) nullptr)(m, i);
    }
    int edown(struct dvpp_module_info *m, u32 i)
    {
        return media_slot(QM_ID_DVPP_COMM, 7, (decltype(&jpege_hal_subctrl_power_down)) nullptr)(m, i);
    }
    void TearDown() override
    {
        // The locks go while their module is still loaded, and the register models only after the
        // base teardown has unloaded the code that uses them.
        if (locks_)
            K(kjt_locks_destroy)();
        mediatest::MediaTest::TearDown();  // the banks go with the kernel's reset
        sub_.clear();
        sche_.reset();
        EXPECT_EQ(simtest::g_bugs, 0);
    }
    // Core `i` of a table: subsystem `s`, id in it, scheduler port.
    void core(struct dvpp_subsys_info &t, u32 i, u32 s, u32 id, u32 port)
    {
        // Both subsystems share the one scheduler, so ports have to differ between cores that are
        // up together.
        struct dvpp_module_info &e = t.module_info[i];
        e.chip_id = 0;
        e.subsys_id = s;
        e.idx_in_subsys = id;
        e.idx_in_sche = port;
        e.subctrl_base = sub_base_[s];
        e.sche_base = sche_base_;
        // The count only grows here; a test that reuses a table for another case sets it back to 0
        // itself.
        if (t.module_num <= i)
            t.module_num = i + 1;
    }
    // locks_ is set only after success, so TearDown never destroys locks that were not made.
    void locks()
    {
        ASSERT_EQ(K(kjt_locks_init)(), 0);
        locks_ = true;
    }
    // Writes to a bank since the last call, as "offset=value".
    static std::vector<std::string> writes(struct hw_regbank *b)
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < hw_regbank_log_count(b); i++) {
            struct hw_access a = hw_regbank_log_entry(b, i);
            if (a.write) {
                char buf[48];
                // The # flag adds no prefix to zero, which is why a cleared port is expected as
                // "0x34=0" and a set one as "0x34=0x1". The longest text is 37 characters plus the
                // terminator and fits the buffer.
                snprintf(buf, sizeof(buf), "%#llx=%#llx", (unsigned long long)a.offset, (unsigned long long)a.value);
                out.push_back(buf);
            }
        }
        hw_regbank_log_clear(b);
        return out;
    }
    using V = std::vector<std::string>;
    struct dvpp_device_info *info_ = nullptr;
    std::vector<std::unique_ptr<hw_jpeg_subctrl>> sub_;
    std::unique_ptr<hw_jpeg_sche> sche_;
    u64 sub_base_[2] = {};
    u64 sche_base_ = 0;
    bool locks_ = false;
};

TEST_F(JpegTest, DecoderPowerUpAndDownInOrder)
{
    // Id 3 gives clock bit 1 << 3 = 0x8 and the three reset bits 7 << 12 = 0x7000; port 5 is the
    // register at 0x34.
    core(info_->jpegd_info, 0, 0, 3, 5);
    locks();
    writes(sub_[0]->bank());
    writes(sche_->bank());
    ASSERT_EQ(dup(0), 0);
    // The clock is switched on before the reset is released; the power-down below asserts the
    // reset first and stops the clock last.
    EXPECT_EQ(writes(sub_[0]->bank()), (V{"0x518=0x8", "0xc14=0x7000"}));
    EXPECT_EQ(writes(sche_->bank()), V{"0x34=0"});
    EXPECT_EQ(sub_[0]->clock_status(), 0x8u);
    // Already up: no register access at all.
    ASSERT_EQ(dup(0), 0);
    EXPECT_EQ(hw_regbank_log_count(sub_[0]->bank()), 0u);
    EXPECT_EQ(hw_regbank_log_count(sche_->bank()), 0u);
    ASSERT_EQ(ddown(0), 0);
    // A port value of 1 takes the core off the scheduler, 0 puts it on.
    EXPECT_EQ(writes(sche_->bank()), V{"0x34=0x1"});
    EXPECT_EQ(writes(sub_[0]->bank()), (V{"0xc10=0x7000", "0x51c=0x8"}));
    EXPECT_EQ(sub_[0]->clock_status(), 0u);
    EXPECT_EQ(sub_[0]->reset_status(), 0x7000u);
}

TEST_F(JpegTest, BorrowedSubControllerOnChipTypeZero)
{
    // Core 2 of subsystem 1 sits behind subsystem 0's sub-controller.
    core(info_->jpegd_info, 0, 1, 2, 0);
    locks();
    writes(sub_[1]->bank());
    ASSERT_EQ(dup(0), 0);
    // Clock bit 2 appears in subsystem 0's bank although the core is described in subsystem 1.
    EXPECT_EQ(sub_[0]->clock_status(), 0x4u);
    EXPECT_TRUE(writes(sub_[1]->bank()).empty());
    // Needed before the failing attempt: a core that is already up returns 0 at once without
    // looking up its sub-controller.
    ASSERT_EQ(ddown(0), 0);
    // Without a subsystem-0 entry the power-up fails.
    info_->subctl_info.module_info[0].subsys_id = 5;
    sim_printk_clear();
    EXPECT_EQ(dup(0), -1);
    EXPECT_TRUE(sim_printk_contains("get real subctl addr fail"));
    EXPECT_TRUE(sim_printk_contains("get subctl 2 address fail"));
    EXPECT_TRUE(sim_printk_contains("dvpp subctrl jpegd_0 power up failed!"));
}

class JpegChip2Test : public JpegTest {
protected:
    // Set in the constructor because the base SetUp already loads the stack with it.
    JpegChip2Test() { chip_info_ = SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 2); }
};

// Uses the same core as the borrowed case, so only the chip type accounts for the clock bit moving
// to subsystem 1's own bank.
TEST_F(JpegChip2Test, OwnSubControllerOnOtherChips)
{
    core(info_->jpegd_info, 0, 1, 2, 0);
    locks();
    ASSERT_EQ(dup(0), 0);
    EXPECT_EQ(sub_[1]->clock_status(), 0x4u);
    EXPECT_EQ(sub_[0]->clock_status(), 0u);
}

TEST_F(JpegTest, FailedStepsLeaveTheStateDown)
{
    // The limits follow from the register layout: each id takes four bits of the reset register,
    // so id 8 would start at bit 32, while the clock register has one bit per id and ends at 31.
    // clock_stays_on is true wherever the clock write was made before the failing step, even if
    // the polled status never showed it.
    struct Case {
        const char *name;
        u32 id, port;
        int clk_delay, rst_delay, sche_delay;
        bool clock_stays_on;
        std::vector<const char *> lines;
    } cases[] = {
        {"reset id past 7", 8, 0, 0, 0, 0, true, {"jpegd_id 8 error", "dvpp subctrl jpegd reset failed!"}},
        {"clock id past 31", 32, 0, 0, 0, 0, false, {"jpegd_id 32 error", "dvpp subctrl jpegd clock set failed!"}},
        {"port past 31", 1, 32, 0, 0, 0, true, {"port 32 error", "dvpp sche jpegd set failed!"}},
        {"clock never follows", 1, 0, HW_JPEG_NEVER, 0, 0, true,
         {"jpegd_id 1 dvpp jpegd set clock timeout!", "dvpp subctrl jpegd clock set failed!"}},
        {"port never follows", 1, 0, 0, 0, HW_JPEG_NEVER, true,
         {"port 0 set dvpp sche jpegd timeout!", "dvpp sche jpegd set failed!"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        info_->jpegd_info.module_num = 0;
        core(info_->jpegd_info, 0, 0, c.id, c.port);
        locks();
        // This has to happen while the scheduler delay is still 0. Without the 1 the port would
        // already read 0, and the case where it never follows would pass its poll at once.
        if (c.port < 32) {
            // A powered-down core's port reads 1, as its power-down left it.
            hw_regbank_access_write(sche_->bank(), HW_JPEG_SCHE_PORT(c.port), 1, 4);
            hw_regbank_access_read(sche_->bank(), HW_JPEG_SCHE_PORT(c.port), 4);
        }
        sub_[0]->set_clock_delay(c.clk_delay);
        sub_[0]->set_reset_delay(c.rst_delay);
        sche_->set_delay(c.sche_delay);
        sim_printk_clear();
        EXPECT_EQ(dup(0), -1);
        for (const char *l : c.lines)
            EXPECT_TRUE(sim_printk_contains(l)) << l;
        EXPECT_TRUE(sim_printk_contains("dvpp subctrl jpegd_0 power up failed!"));
        // Id 32 has no clock bit, and shifting a 32-bit value by 32 is undefined.
        if (c.id < 32) {
            EXPECT_EQ((sub_[0]->clock_status() >> c.id) & 1, c.clock_stays_on ? 1u : 0u);
        }
        // The state stayed down: a power-down has nothing to do.
        sub_[0]->set_clock_delay(0);
        // The delays are removed so that a power-down which did touch the registers would show up
        // as writes and not as a time-out.
        sche_->set_delay(0);
        writes(sub_[0]->bank());
        EXPECT_EQ(ddown(0), 0);
        EXPECT_TRUE(writes(sub_[0]->bank()).empty());
        // Clean the clock bit for the next case.
        if (c.id < 32)
            hw_regbank_access_write(sub_[0]->bank(), HW_JPEG_CLK_DIS, 1ull << c.id, 4);
        // locks() creates them anew for the next case.
        K(kjt_locks_destroy)();
        locks_ = false;
    }
}

TEST_F(JpegTest, SlowStatusIsWaitedFor)
{
    core(info_->jpegd_info, 0, 0, 1, 2);
    locks();
    // All three delays stay within the 100 reads a poll makes; 99 is the largest that still
    // passes.
    sub_[0]->set_clock_delay(50);
    sub_[0]->set_reset_delay(99);
    sche_->set_delay(10);
    EXPECT_EQ(dup(0), 0);
    // A reset that shows only after the 100th read is a time-out.
    sub_[0]->set_reset_delay(100);
    sim_printk_clear();
    // The port is switched off first and succeeds with its delay of 10, so the time-out comes from
    // the reset step.
    EXPECT_EQ(ddown(0), -1);
    EXPECT_TRUE(sim_printk_contains("jpegd_id 1 set dvpp jpegd reset timeout!"));
    EXPECT_TRUE(sim_printk_contains("dvpp subctrl reset failed!"));
}

// The all-cores power-up takes decoders first, then encoders, and on a failure powers down the
// cores that came up. The core that failed is not among them, so its clock stays on.
TEST_F(JpegTest, AllCoresUpAndTheUndoOfAFailedEncoder)
{
    core(info_->jpegd_info, 0, 0, 0, 0);
    core(info_->jpegd_info, 1, 0, 1, 1);
    core(info_->jpege_info, 0, 0, 2, 2);
    // On chip type 0 id 4 of subsystem 1 still uses its own sub-controller, so its clock bit 1 <<
    // 4 = 0x10 lands in the second bank.
    core(info_->jpege_info, 1, 1, 4, 3);
    info_->jpege_info.module_info[1].sche_base = 0;  // encoder core 1 cannot be taken off its port
    locks();
    sim_printk_clear();
    EXPECT_EQ(K(kjt_subsys_init)(), -1);
    EXPECT_TRUE(sim_printk_contains("jpege set port 3 sch_base_addr is NULL"));
    EXPECT_TRUE(sim_printk_contains("dvpp_4 jpege disable failed!"));
    EXPECT_TRUE(sim_printk_contains("jpege_1_hal_subctrl_power_up failed!"));
    EXPECT_TRUE(sim_printk_contains("dvpp_2 subctrl jpege_0 power down success!"));
    EXPECT_EQ(sub_[0]->clock_status(), 0u);  // decoders and encoder 0 powered down
    EXPECT_EQ(sub_[1]->clock_status(), 0x10u);  // encoder 1's clock step took effect
    EXPECT_EQ(sche_->port(0), 1u);
    EXPECT_EQ(sche_->port(1), 1u);
    EXPECT_EQ(sche_->port(2), 1u);

    info_->jpege_info.module_info[1].sche_base = sche_base_;
    // The failed attempt left this clock on, so it is cleared by hand and the 0x10 seen below
    // comes from the new power-up.
    hw_regbank_access_write(sub_[1]->bank(), HW_JPEG_CLK_DIS, 0x10, 4);
    EXPECT_EQ(K(kjt_subsys_init)(), 0);
    // 0x7 is decoders 0 and 1 plus encoder 0 with id 2.
    EXPECT_EQ(sub_[0]->clock_status(), 0x7u);
    EXPECT_EQ(sub_[1]->clock_status(), 0x10u);
    // The unload powers everything down through slot 1 of the registry.
    K(kjt_unregister_comm)();
    sim_printk_clear();
    // Without the registered table the exit cannot get the device information and leaves the
    // clocks as they are; after registering again the same call turns them off.
    K(kjt_subsys_exit)();
    EXPECT_TRUE(sim_printk_contains("dvpp_comm_get_device_info is null!"));
    EXPECT_EQ(sub_[0]->clock_status(), 0x7u);
    ASSERT_EQ(K(kjt_register_comm)(), 0);
    K(kjt_subsys_exit)();
    EXPECT_EQ(sub_[0]->clock_status(), 0u);
    EXPECT_EQ(sub_[1]->clock_status(), 0u);
}

TEST_F(JpegTest, IndexesOutsideTheDescribedCoresAreRefused)
{
    core(info_->jpegd_info, 0, 0, 0, 0);
    core(info_->jpege_info, 0, 0, 1, 1);
    // Seventeen encoders described: the state table has room for 16.
    for (u32 i = 1; i < 17; i++)
        core(info_->jpege_info, i, 1, i % 8, i);
    locks();
    struct dvpp_module_info *e16 = &info_->jpege_info.module_info[16];
    // Only decoder 0 is described, so index 1 is already out of range.
    EXPECT_EQ(dup(1), -1);
    EXPECT_EQ(dup(112), -1);
    // Entry 16 is described and passed correctly; it is refused because of the state table's size,
    // not the core count.
    EXPECT_EQ(eup(e16, 16), -1);
    EXPECT_TRUE(sim_printk_contains("jpege index 16 is out of range [0, 16)"));
    sim_printk_clear();
    EXPECT_EQ(eup(nullptr, 0), -1);
    EXPECT_TRUE(sim_printk_contains("jpege subctl power up param is null!"));
    EXPECT_EQ(edown(nullptr, 0), -1);
    EXPECT_TRUE(sim_printk_contains("jpege subctl power down param is null!"));
    // With the device record gone even a described core is refused; it is restored for the lock
    // test below.
    K(kjt_set_has_record)(false);
    EXPECT_EQ(dup(0), -1);
    EXPECT_EQ(K(kjt_subsys_init)(), -1);
    K(kjt_set_has_record)(true);
    // Lock creation failing at the second decoder lock destroys the first.
    K(kjt_locks_destroy)();
    // Destroyed by hand above, and the next creation is meant to fail, so TearDown must leave the
    // locks alone.
    locks_ = false;
    core(info_->jpegd_info, 1, 0, 1, 1);
    sim_printk_clear();
    // Two allocations succeed, which puts the failure on decoder 1's lock.
    sim_fail_alloc_after(2);
    EXPECT_NE(K(kjt_locks_init)(), 0);
    sim_fail_alloc_clear();
    EXPECT_TRUE(sim_printk_contains("jpegd_subctrl osal_spin_lock_init failed, jpegd id:1 ret:"));
    // Core 0 is described and its lock had been made, but it was destroyed again when the creation
    // failed, so the power-up is refused.
    EXPECT_EQ(dup(0), -1);
}

}  // namespace
