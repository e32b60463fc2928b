// Tests of the safety-fault manager's subsystem level over the
// fault-management stand-in: what each chip type registers, the records
// byte for byte, the failures and what they leave behind, safety
// interrupts raised from the subsystem-controller models, the sensor scan
// and the converge table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <hw/regbank.h>

#include "kaspind_script.h"
#include "dfm.h"
#include "dfm_hwirq.h"
#include "kaspind_safety_cases.h"
#include "kaspind_safety.h"
#include "kaspind_services.h"
#include "media_fixture.h"
#include "ulvaris.h"

// Each test fills the device record with subsystem entries backed by register models, picks a chip
// type and registers the manager, then compares the records, log lines and counters with literal
// expectations. The device record, failure switches and counters live in the test module and are
// reached through its exported symbols, so they keep their values between the cases of a loop.
// Loops that register again therefore unregister or reset the switches after each case, and drop
// the register models before new ones are placed at the same addresses.
struct dvpp_device_info *kst_info(void);
// With false the manager gets a null device record, while kst_info still returns the real one, so
// a test can go on filling it.
void kst_set_has_record(bool has);
void kst_set_config_ret(int ret);
// Counts only limiters set up with the module id, instance and log-point number the test module
// expects, so wrong arguments show up as a missing instance.
int kst_limiter_count(void);
int kst_config_count(void);
void kfree(const void *p);  // the kernel layer's allocator

namespace {

#define K(sym) SIM_EXPORT(sym)

constexpr u64 kSubctlPhys = 0x7E000000ull;  // + subsystem * 0x10000

// Owns the loaded test module and the register models. The order in SetUp matters: kst_info is
// exported by the test module, so info_ can be fetched only after that module has loaded.
class SafetyTest : public mediatest::MediaTest {
protected:
    SafetyTest() { pre_modules_ = {"dfm", "dfm_hwirq"}; }
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        gate_all(7);
        ASSERT_EQ(sim_module_load("kaspind_safety_tmod"), 0);
        loaded_.push_back("kaspind_safety_tmod");
        info_ = K(kst_info)();
    }
    void TearDown() override
    {
        mediatest::MediaTest::TearDown();  // the banks go with the kernel's reset
        // Checked after the base teardown, so that bugs raised while it runs are counted too.
        EXPECT_EQ(simtest::g_bugs, 0);
    }
    // Subsystem controller entries k = 0..n-1 on chip `chip`, subsystem id
    // k (or `ids`), each with a register model at its physical base.
    void subsystems(u32 n, u32 chip = 0, std::vector<u32> ids = {})
    {
        // The count is stored unclamped, so that a test can announce nine subsystems; the loop and
        // the model limit below keep the array and the models within bounds.
        info_->subctl_info.module_num = n;
        for (u32 k = 0; k < n && k < DVPP_MODULE_MAX; k++) {
            struct dvpp_module_info &e = info_->subctl_info.module_info[k];
            e.chip_id = chip;
            // Only the id follows the list; the register base follows the index. With ids {0, 1,
            // 5}, entry 2 has id 5 but its registers stay at 0x7E020000.
            e.subsys_id = k < ids.size() ? ids[k] : k;
            e.reg_phys[0] = kSubctlPhys + (u64)k * 0x10000;
            if (k < 8) {
                banks_.push_back(hw_regbank_create("subctl", e.reg_phys[0], 0x10000));
                // A failed assertion leaves only this helper, not the calling test.
                ASSERT_NE(banks_.back(), nullptr);
            }
        }
    }
    // The chip type has to be set before registering, because registration decides by it what to
    // watch.
    int reg(u32 chip_type)
    {
        K(ulvaris_test_set_chip_type)(chip_type);
        return K(dvpp_register_safetyfault_mgr)();
    }
    // Joins the records of every subsystem in a fixed order (node, three sensors, two hardware
    // records, interrupt descriptor) and passes them to the Python reference with one
    // index:chip:id:base argument per subsystem. Entry 2 on chip 1 with id 5 becomes
    // "2:1:5:2114060288". The exit status is not checked here; the caller compares the output with
    // "ok".
    std::string check_records(u32 chip_type)
    {
        std::vector<u8> blob;
        std::string args;
        for (u32 k = 0; k < K(dvpp_safety_subsys_num)(); k++) {
            auto add = [&](const u8 *p, size_t n) { blob.insert(blob.end(), p, p + n); };
            add(K(dvpp_safety_dms_node)(k), DVPP_DMS_NODE_SIZE);
            for (u32 s = 0; s < 3; s++)
                add(K(dvpp_safety_sensor_rec)(k, s), DVPP_SENSOR_REC_SIZE);
            add(K(dvpp_safety_hwinfo)(k, 0), DVPP_SAFETY_HWINFO_SIZE);
            add(K(dvpp_safety_hwinfo)(k, 1), DVPP_SAFETY_HWINFO_SIZE);
            add(K(dvpp_safety_irq_desc)(k), DVPP_SAFETY_DESC_SIZE);
            const struct dvpp_module_info &e = info_->subctl_info.module_info[k];
            args += " " + std::to_string(k) + ":" + std::to_string(e.chip_id) + ":" + std::to_string(e.subsys_id) +
                    ":" + std::to_string(e.reg_phys[0]);
        }
        // The file must outlive the command: it is unlinked when this object goes, which is after
        // the return value has been built.
        KaspindTempBytes file(blob.data(), blob.size());
        return kaspind_run_command(std::string("/usr/bin/python3 ") + KASPIND_SAFETY_CHECK + " " + file.path() + " " +
                                   std::to_string(chip_type) + args);
    }
    template <typename T> static T at(const u8 *rec, size_t off)
    {
        // Copied bytewise, since a field at a raw byte offset need not be aligned for its type.
        T v;
        memcpy(&v, rec + off, sizeof(v));
        return v;
    }
    struct dvpp_device_info *info_ = nullptr;
    // Needed before subsystems() runs again in the same test, as it creates models at the same
    // bases. With no models it does nothing.
    void drop_banks()
    {
        for (hw_regbank *b : banks_)
            hw_regbank_destroy(b);
        banks_.clear();
    }
    std::vector<hw_regbank *> banks_;
};

TEST_F(SafetyTest, ChipTypeChoosesWhatIsWatched)
{
    struct Case {
        u32 chip_type;
        u32 enabled;
        u32 island;
        u32 kinds[4];
        // Node sets expected in the framework. Chip types 4 and 6 are enabled but register none,
        // while their limiter and block level are still set up.
        int sets;
    } cases[] = {
        {1, 0, 0, {0, 0, 0, 0}, 0}, {2, 1, 1, {1, 1, 1, 0}, 1}, {3, 1, 1, {1, 1, 1, 1}, 1},
        {4, 1, 0, {1, 1, 0, 1}, 0}, {6, 1, 0, {1, 1, 0, 1}, 0}, {7, 0, 0, {0, 0, 0, 0}, 0},
    };
    subsystems(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chip_type);
        // Types that watch nothing, 1 and 7, also return 0, so success alone does not mean the
        // manager is enabled.
        ASSERT_EQ(reg(c.chip_type), 0);
        EXPECT_EQ(K(dvpp_safety_is_enabled)(), c.enabled);
        EXPECT_EQ(K(dvpp_is_send_safetyisland)(), c.island);
        for (u32 i = 0; i < 4 && c.enabled; i++)
            EXPECT_EQ(K(dvpp_sub_node_is_enabled)(i), c.kinds[i]) << i;
        EXPECT_EQ(K(dfm_test_registered_sets)(), c.sets);
        EXPECT_EQ(K(kst_limiter_count)(), (int)c.enabled);
        EXPECT_EQ(K(kst_config_count)(), (int)c.enabled);
        K(dvpp_unregister_safetyfault_mgr)();
        EXPECT_EQ(K(dfm_test_registered_sets)(), 0);
        EXPECT_EQ(K(kst_limiter_count)(), 0);
        EXPECT_EQ(K(kst_config_count)(), 0);
        // A second unregistration finds nothing to undo.
        K(dvpp_unregister_safetyfault_mgr)();
        EXPECT_EQ(K(dvpp_safety_is_enabled)(), 0u);
    }
}

TEST_F(SafetyTest, RecordsByteForByte)
{
    for (u32 chip_type : {2u, 3u}) {
        SCOPED_TRACE(chip_type);
        // The last id differs from its index, so a record that mixes up the two cannot pass.
        subsystems(3, 1, {0, 1, 5});
        ASSERT_EQ(reg(chip_type), 0);
        ASSERT_EQ(K(dvpp_safety_subsys_num)(), 3u);
        EXPECT_EQ(check_records(chip_type), "ok\n");
        for (u32 k = 0; k < 3; k++) {
            const u8 *node = K(dvpp_safety_dms_node)(k);
            // Offset 120 of the node record points to its operation table: slot 0 is the init
            // callback, and slots 2 to 16 must be empty.
            void **ops = at<void **>(node, 120);
            EXPECT_EQ(ops[0], (void *)K(dvpp_safety_ops_init));
            for (int s = 2; s < 17; s++)
                EXPECT_EQ(ops[s], nullptr);
            EXPECT_EQ(at<void *>(K(dvpp_safety_sensor_rec)(k, 1), 88), (void *)K(dvpp_safety_sensor_event_scan));
            const u8 *d = K(dvpp_safety_irq_desc)(k);
            EXPECT_EQ(at<void *>(d, 24), (void *)K(dvpp_sub_sys_safety_irq_handler));
            EXPECT_EQ(at<const u8 *>(d, 64), K(dvpp_safety_hwinfo)(k, 0));
            // The two hardware records lie back to back, so the descriptor's single pointer
            // reaches both.
            EXPECT_EQ(K(dvpp_safety_hwinfo)(k, 1), K(dvpp_safety_hwinfo)(k, 0) + DVPP_SAFETY_HWINFO_SIZE);
            const u32 *dump = at<const u32 *>(K(dvpp_safety_hwinfo)(k, 0), 48);
            EXPECT_EQ(std::vector<u32>(dump, dump + 6),
                      (std::vector<u32>{0x2c00, 0x2c04, 0x2c08, 0x2c0c, 0x2c14, 0xf200}));
        }
        // Rows are chip types 2 and 3, columns are entries 0 and 2. The names carry the subsystem
        // id, hence sub5 for entry 2.
        const char *want[2][2] = {{"int_ras_safety_dvpp_sub0", "int_ras_safety_dvpp_sub5"},
                                  {"int_cpu_safety_dvpp0_sub", "int_cpu_safety_dvpp_sub5"}};
        EXPECT_STREQ(at<const char *>(K(dvpp_safety_irq_desc)(0), 8), want[chip_type - 2][0]);
        EXPECT_STREQ(at<const char *>(K(dvpp_safety_irq_desc)(2), 8), want[chip_type - 2][1]);
        // The framework's fault nodes carry the chip, the node record, the
        // converge callback and the three sensors.
        struct dvpp_dfm_node_set *set = K(dvpp_safety_subsys_set)();
        ASSERT_EQ(set->node_num, 3u);
        // Framework nodes are 264 bytes apart, so this is the third one, for entry 2.
        const u8 *fn = (const u8 *)set->nodes + 2 * 264;
        EXPECT_EQ(at<u32>(fn, 0), 1u);
        EXPECT_EQ(at<const u8 *>(fn, 16), K(dvpp_safety_dms_node)(2));
        EXPECT_EQ(at<void *>(fn, 48), (void *)K(dvpp_safety_converge));
        const u8 *slots = at<const u8 *>(fn, 256);
        ASSERT_NE(slots, nullptr);
        // Sensor slots are 152 bytes apart; this one must hold a copy of sensor 1's record.
        EXPECT_EQ(memcmp(slots + 152, K(dvpp_safety_sensor_rec)(2, 1), DVPP_SENSOR_REC_SIZE), 0);
        K(dvpp_unregister_safetyfault_mgr)();
        drop_banks();
    }
}

// Every failure returns its code and leaves nothing registered: no node
// set, no interrupt, no block level, no rate-limiter instance.
TEST_F(SafetyTest, FailedRegistrationLeavesNothing)
{
    struct Case {
        const char *name;
        u32 n;
        std::vector<u32> ids;
        bool no_info;
        int dfm_fail;
        int config_ret;
        // Errors of the device data and the node set come back as -14, even when the injected
        // error is -ENOMEM; the block level's own code, here -12, is passed through unchanged.
        int want;
        const char *line;
    } cases[] = {
        {"nine subsystems", 9, {}, false, 0, 0, -14, "input invalid subsys num[9]!"},
        {"subsystem id 8", 2, {0, 8}, false, 0, 0, -14, "node_id:1 or subsys_id:8 is invalid, it should be in [0, 8)"},
        {"no device info", 1, {}, true, 0, 0, -14, "Get dvpp device info error!"},
        {"node set init", 2, {}, false, 1, 0, -14, "init dvpp subsys's dfm data failed"},
        {"block level", 2, {}, false, 0, -12, -12, "dvpp safetyfault config init failed!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        drop_banks();
        subsystems(c.n, 0, c.ids);
        K(kst_set_has_record)(!c.no_info);
        K(kst_set_config_ret)(c.config_ret);
        if (c.dfm_fail)
            K(dfm_test_fail_next)(-ENOMEM, c.dfm_fail);
        sim_printk_clear();
        EXPECT_EQ(reg(2), c.want);
        EXPECT_TRUE(sim_printk_contains(c.line));
        EXPECT_EQ(K(dfm_test_registered_sets)(), 0);
        EXPECT_EQ(K(kst_limiter_count)(), 0);
        EXPECT_EQ(K(kst_config_count)(), 0);
        EXPECT_EQ(K(dvpp_safety_is_enabled)(), 0u);
        // With no descriptor left registered, raising the interrupt finds no handler.
        EXPECT_EQ(K(dfm_test_raise_safety_irq)(0, 0, nullptr, 0), -ENOENT);
        K(kst_set_has_record)(true);
        K(kst_set_config_ret)(0);
        // Cancels an injected failure that the case did not use up, so it cannot hit the next one.
        K(dfm_test_fail_next)(0, 0);
    }
}

// A fault latched in subsystem 1's controller reaches node 1 under the
// sensor of its node, and the interrupt record's clear-write lands.
TEST_F(SafetyTest, SafetyInterruptFromTheModels)
{
    subsystems(2, 0);
    ASSERT_EQ(reg(2), 0);
    hw_regbank_poke32(banks_[1], 0x2c00, 0x20);
    u32 entries = 0;
    // Runs the whole path: the status registers of the descriptor's hardware records are read from
    // the model, and the resulting entries go to the manager's handler.
    ASSERT_EQ(K(dfm_hwirq_raise)(0, 1, K(dvpp_safety_irq_desc)(1), &entries), 0);
    EXPECT_EQ(entries, 2u);  // 0x2c00 under the interrupt mask and unmasked in the error record
    EXPECT_EQ(hw_regbank_peek32(banks_[1], 0x2c0c), ~0x1323u);
    EXPECT_EQ(hw_regbank_peek32(banks_[0], 0x2c0c), 0u);
    u32 found = 0;
    // The scan argument holds the node index from bit 16 up and the sensor type below it, so node
    // 1 with sensor 192 is 0x100c0. Node 0 must stay at zero events.
    EXPECT_EQ(K(dvpp_safety_sensor_event_scan)((1ull << 16) | 192, &found), 0);
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(K(dvpp_safety_sensor_event_scan)((0ull << 16) | 192, &found), 0);
    EXPECT_EQ(found, 0u);
    // Nothing latched: no status entries, no events.
    hw_regbank_poke32(banks_[1], 0x2c00, 0);
    ASSERT_EQ(K(dfm_hwirq_raise)(0, 1, K(dvpp_safety_irq_desc)(1), &entries), 0);
    EXPECT_EQ(entries, 0u);
}

TEST_F(SafetyTest, HandlerRefusalsAndForeignBase)
{
    subsystems(1);
    ASSERT_EQ(reg(2), 0);
    kaspind_safety_cases::expect_null_refusals(K(dvpp_sub_sys_safety_irq_handler), nullptr);
    kaspind_safety_cases::Fault fault = {0, 0, nullptr};
    // Starts nonzero, so the zero expected later proves that the handler wrote it.
    u32 count = 7;
    void *list = nullptr;
    u8 entry[40] = {};
    // A base that belongs to no subsystem is logged and skipped.
    u64 foreign = 0x12340000ull;
    // A status entry carries the register base at offset 16, which the handler uses to find the
    // node.
    memcpy(entry + 16, &foreign, 8);
    fault.entries = entry;
    fault.num = 1;
    sim_printk_clear();
    EXPECT_EQ(K(dvpp_sub_sys_safety_irq_handler)(&fault, &count, &list), 0);
    EXPECT_TRUE(sim_printk_contains("base addr is not belong to dvpp subsystem"));
    EXPECT_TRUE(sim_printk_contains("get node id failed, base_addr"));
    EXPECT_EQ(count, 0u);
    // The list is handed out even when no event was put in it.
    ASSERT_NE(list, nullptr);
    kfree(list);  // the framework owns the list the handler allocated
}

TEST_F(SafetyTest, ScanConvergeAndNodeKinds)
{
    subsystems(2);
    ASSERT_EQ(reg(3), 0);
    u32 out = 0;
    struct {
        u64 priv;
        bool out;
        const char *line;
    } scans[] = {
        {(0ull << 16) | 198, true, "invalid sensor type. (sensor_type=198, priv=0xc6)"},
        {(2ull << 16) | 192, true, "invalid node id. (node_id=2, priv=0x200c0)"},
        {(0ull << 16) | 192, false, nullptr},
    };
    for (const auto &s : scans) {
        sim_printk_clear();
        EXPECT_EQ(K(dvpp_safety_sensor_event_scan)(s.priv, s.out ? &out : nullptr), -EINVAL);
        if (s.line) {
            EXPECT_TRUE(sim_printk_contains(s.line)) << s.line;
        }
    }
    EXPECT_EQ(K(dvpp_safety_sensor_event_scan)((1ull << 16) | 201, &out), 0);

    // Codes 1 and 0 share sensor 192 and error 5 and differ only in their text; an unlisted code
    // such as 3, or another node kind, yields null.
    struct {
        u32 kind;
        u64 code;
        const char *desc;
        u8 sensor, err;
    } conv[] = {{6, 1, "asil_subctrl_parity_err", 192, 5}, {6, 0, "subctrl_parity_err", 192, 5},
                {6, 5, "int_tsensor_timeout_sync_err", 201, 0}, {6, 8, "decoder_asil_vio_apb_m0_err", 195, 15},
                {6, 3, nullptr, 0, 0}, {5, 1, nullptr, 0, 0}};
    for (const auto &c : conv) {
        const u8 *it = (const u8 *)K(dvpp_safety_converge)(c.kind, c.code);
        if (!c.desc) {
            EXPECT_EQ(it, nullptr);
            continue;
        }
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(at<u32>(it, 0), 104u);
        // The text is stored inside the item at offset 16, not behind a pointer.
        EXPECT_STREQ((const char *)it + 16, c.desc);
        EXPECT_EQ(it[48], c.sensor);
        EXPECT_EQ(it[49], c.err);
    }

    sim_printk_clear();
    EXPECT_EQ(K(dvpp_sub_node_enable)(4, 1), -EINVAL);
    EXPECT_TRUE(sim_printk_contains("sub_node_type_id=4 is invalid"));
    // Chip type 3 enables kind 3 at registration, so reading 0 back shows that the switch took
    // effect.
    EXPECT_EQ(K(dvpp_sub_node_enable)(3, 0), 0);
    EXPECT_TRUE(sim_printk_contains("set sub_node_type_id=3 is_enable=0 "));
    EXPECT_EQ(K(dvpp_sub_node_is_enabled)(3), 0u);
    EXPECT_EQ(K(dvpp_safety_ops_init)(nullptr), -EINVAL);
    sim_printk_clear();
    EXPECT_EQ(K(dvpp_safety_ops_init)((void *)K(dvpp_safety_dms_node)(1)), 0);
    EXPECT_TRUE(sim_printk_contains("dvpp_safety_ops_init DVPP-SUBSYS-1"));
}

}  // namespace
