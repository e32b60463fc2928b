// VF compute sharing of the media common module, loaded whole over the
// virtual-device manager, the device manager and the device-id stand-ins:
// VFs created, changed and destroyed through the manager with records laid
// out and read back by a Python script, the engines played by a test
// module, the refusals, and the VF lookups the engines ask.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "kaspind_fixture.h"

#include <linux/errno.h>
#include <linux/sched.h>

#include "cadwenor.h"
#include "kaspind_script.h"
#include "kaspind_vf.h"
#include "vdevmgr.h"
#include "yorbane.h"

// The controls of the engine module, declared by hand, so each signature must match its definition
// there. Tests reach them through TM, once boot has loaded that module.
void vfe_register(u32 mask);
void vfe_unregister(u32 mask);
void vfe_fail(u32 type, u32 which, int ret);
const char *vfe_log(void);
void vfe_reset(void);
const u8 *vfe_last_instance(void);

namespace kaspindtest {
namespace {

// One bit per calc type, as vfe_register and vfe_unregister take it. The PNG decoder, VPC, the
// decoder and the encoder are types 2 to 5, so the mask is 0x3C.
constexpr u32 kAll = (1u << DVPP_CALC_PNGD) | (1u << DVPP_CALC_VPC) | (1u << DVPP_CALC_VDEC) | (1u << DVPP_CALC_VENC);
constexpr u32 kClient = DVPP_ESKARN_CLIENT_TYPE;

std::string run(const std::string &args)
{
    // Trailing newlines are cut so that the script's one-line answers compare equal to the
    // literals in the tests. The empty check comes first because back() on an empty string is
    // undefined.
    std::string out = kaspind_run_script(KASPIND_VF_CHECK, args);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Test programs run side by side: each process has its own files.
std::string temp_path(const char *what)
{
    // The same `what` gives the same path within a process, so each send overwrites the file of
    // the one before.
    return ::testing::TempDir() + "kaspind_vf_" + std::to_string(getpid()) + "_" + what + ".bin";
}

std::vector<u8> read_bytes(const std::string &path)
{
    // A file that is missing gives an empty vector rather than an error; the size checks in the
    // senders are what report a script that wrote nothing.
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}
void write_bytes(const std::string &path, const u8 *data, size_t len)
{
    // The temporary stream is closed at the end of this statement, so the script that runs next
    // finds the whole file. Opening truncates what was there.
    std::ofstream(path, std::ios::binary).write((const char *)data, (std::streamsize)len);
}

// Fixture for the tests that need the manager and the engines. A test calls boot first, then sends
// records; a record goes from text to bytes through the script, to the module through the manager,
// and back to text for comparison.
class VfTest : public KaspindTest {
protected:
    VfTest()
    {
        load_kaspind_ = false;
        description_.clear();
        pre_modules_.insert(pre_modules_.end(), {"cadwenor", "vdevmgr", "yorbane"});
    }
    // The module on chip type `chip` over one device, the engines loaded.
    void boot(u32 chip, u32 engines = kAll)
    {
        // The chip type has to be set before start() runs. The function returns void because the
        // ASSERT macros need that.
        chip_type_ = chip;
        ASSERT_EQ(start(smallest_text(chip)), 0);
        ASSERT_EQ(load_module("kaspind_vf_engines_tmod"), 0);
        // Reset clears the log, the forced results and the saved record but not the registrations.
        // With `engines` 0 no engine is registered, which is enough for the lookup tests.
        TM(vfe_reset)();
        TM(vfe_register)(engines);
    }
    // An instance record laid out by the script, sent as the manager would.
    int send_instance(int which, const std::string &fields, std::string *back = nullptr)
    {
        std::string path = temp_path("inst");
        run("pack instance " + path + " " + fields);
        std::vector<u8> rec = read_bytes(path);
        EXPECT_EQ(rec.size(), 512u);
        // The record is handed over in place, so ids the module side rewrites show up in `rec`
        // and, through `back`, in the test. Fields left off the end of the text are accepted by
        // the script.
        int ret = TM(vdevmgr_send_record)(kClient, which, rec.data(), rec.size());
        if (back) {
            write_bytes(path, rec.data(), rec.size());
            *back = run("unpack instance " + path);
        }
        return ret;
    }
    int send_vf_info(const std::string &fields, std::string *back = nullptr)
    {
        // Fields are device, VF, the VF's AI CPU bitmap and the VF group's bitmap. As with
        // instances, `back` shows the record after the call, not as it was packed.
        std::string path = temp_path("info");
        run("pack vfinfo " + path + " " + fields);
        std::vector<u8> rec = read_bytes(path);
        EXPECT_EQ(rec.size(), 864u);
        int ret = TM(vdevmgr_send_record)(kClient, VDEVMGR_VF_UPDATE, rec.data(), rec.size());
        if (back) {
            write_bytes(path, rec.data(), rec.size());
            *back = run("unpack vfinfo " + path);
        }
        return ret;
    }
    // The last instance record an engine was given, read by the script.
    std::string engine_record()
    {
        std::string path = temp_path("seen");
        // 512 is the size of the engines' saved copy. An init callback alone fills it; update and
        // uninit leave it as it was, and a reset zeroes it.
        write_bytes(path, TM(vfe_last_instance)(), 512);
        return run("unpack instance " + path);
    }
    // Returned as a std::string so that EXPECT_EQ compares the text and not pointers, and so that
    // later callbacks cannot change a value already taken.
    static std::string log() { return TM(vfe_log)(); }
    static u32 inited(u32 dev, u32 vf) { return TM(dvpp_calc_vf_is_inited)(dev, vf); }
    u32 sys_bitmap(u32 dev, u32 vf, u32 is_vfg)
    {
        // The null pointer just carries the slot's signature. 0xDEAD is a value no test expects,
        // so a getter that answers 0 without writing the bitmap is noticed.
        auto *get = media_slot(QM_ID_SYS, SYS_GET_VF_OR_VFG_AICPU_BITMAP, (int (*)(u32, u32, u32 *, u32)) nullptr);
        u32 b = 0xDEAD;
        EXPECT_EQ(get(dev, vf, &b, is_vfg), 0);
        return b;
    }
};

// ---------------------------------------------------------------- a VF's life
TEST_F(VfTest, CreateChangeAndDestroyThroughTheManager)
{
    boot(0);
    std::string back;
    // External id 37 names VF 6 of physical function 0; the ids are
    // translated in the manager's record.
    ASSERT_EQ(send_instance(VDEVMGR_INSTANCE_INIT, "4 37 0 2 4 0x30 0x3 0xC 0x30", &back), 0);
    EXPECT_EQ(back, "4 0 6 2 4 48 3 12 48");
    EXPECT_EQ(engine_record(), back);
    EXPECT_EQ(log(), "init:vdec:0:6 init:vpc:0:6 init:pngd:0:6 init:venc:0:6");
    EXPECT_EQ(inited(0, 6), 1u);
    // Creation gives the VF and its group the same bitmap, the record's 0x30. The change below
    // sets them apart, 0x10 for the VF and 0xF0 for the group.
    EXPECT_EQ(sys_bitmap(0, 6, 0), 0x30u);
    EXPECT_EQ(sys_bitmap(0, 6, 1), 0x30u);

    // A change reaches the engines that follow one (not the PNG decoder)
    // after the system module has the new AI CPUs.
    TM(vfe_reset)();
    ASSERT_EQ(send_vf_info("37 0 0x10 0xF0", &back), 0);
    EXPECT_EQ(back, "0 6 16 240");
    EXPECT_EQ(log(), "update:vdec:0:6 update:vpc:0:6 update:venc:0:6");
    EXPECT_EQ(sys_bitmap(0, 6, 0), 0x10u);
    EXPECT_EQ(sys_bitmap(0, 6, 1), 0xF0u);

    TM(vfe_reset)();
    ASSERT_EQ(send_instance(VDEVMGR_INSTANCE_UNINIT, "4 37 0 2 4 0x30 0 0 0"), 0);
    // A normal uninit runs in the order of init. Only the release after a failed init, tested
    // further down, runs backwards.
    EXPECT_EQ(log(), "uninit:vdec:0:6 uninit:vpc:0:6 uninit:pngd:0:6 uninit:venc:0:6");
    EXPECT_EQ(inited(0, 6), 0u);

    // The manager's own records: a physical function's id keeps the VF id.
    TM(vfe_reset)();
    const u32 bitmaps[3] = {1, 2, 4};
    // VF 8 is the highest id accepted, and 8 of 8 cores the largest share. The three bitmaps end
    // up as the last three fields of the record.
    ASSERT_EQ(TM(vdevmgr_create_vf)(kClient, 0, 8, 8, 8, 0x3, bitmaps), 0);
    EXPECT_EQ(engine_record(), "4 0 8 8 8 3 1 2 4");
    EXPECT_EQ(inited(0, 8), 1u);
    ASSERT_EQ(send_instance(VDEVMGR_INSTANCE_UNINIT, "4 0 8 8 8 3 1 2 4"), 0);
    EXPECT_EQ(inited(0, 8), 0u);
}

// ---------------------------------------------------------------- refusals
struct Refusal {
    const char *fields;  // type dev vf core_num total_core_num aicpu
    const char *line;
};

TEST_F(VfTest, InstancesOutOfRangeAreRefusedWithTheirLine)
{
    boot(0);
    const Refusal cases[] = {
        {"5 0 1 1 4 1", "type = 5 is error, should be 4"},
        {"4 1 1 1 4 1", "dev_id = 1 is out of range, should be [0, 1)"},
        {"4 48 0 1 4 1", "dev_id = 1 is out of range, should be [0, 1)"},  // VF 1 of physical function 1
        {"4 31 2 1 4 1", "dev_id = 31 is out of range, should be [0, 1)"},  // id 31 is a physical function
        {"4 0 0 1 4 1", "vfid = 0 is out of range, should be (0, 9)"},
        {"4 0 9 1 4 1", "vfid = 9 is out of range, should be (0, 9)"},
        {"4 0 1 0 4 1", "core_num should be bigger than 0"},
        {"4 0 1 1 0 1", "total_core_num should be bigger than 0"},
        {"4 0 1 1 9 1", "total_core_num = 9 out of range, should be [0, 8)"},
        {"4 0 1 5 4 1", "core_num = 5 > total_core_num = 4 is error"},
    };
    // Uninit goes through the same checks as init, and before the module looks whether the VF
    // exists: for a valid VF that was never created it answers 0, while here it must answer -1.
    for (int which : {VDEVMGR_INSTANCE_INIT, VDEVMGR_INSTANCE_UNINIT}) {
        for (const Refusal &c : cases) {
            // Cleared for each case, or a line printed for an earlier record could satisfy this
            // one.
            sim_printk_clear();
            TM(vfe_reset)();
            EXPECT_EQ(send_instance(which, c.fields), -1) << c.fields;
            EXPECT_TRUE(sim_printk_contains(c.line)) << c.fields;
            EXPECT_TRUE(sim_printk_contains("dvpp_check_eskarn_client_instance fail")) << c.fields;
            EXPECT_EQ(log(), "") << c.fields;
        }
    }
    // Eight cores of eight pass.
    EXPECT_EQ(send_instance(VDEVMGR_INSTANCE_INIT, "4 0 1 8 8 1"), 0);
    EXPECT_EQ(inited(0, 1), 1u);
}

TEST_F(VfTest, ChangesOutOfRangeAreRefusedWithTheirLine)
{
    boot(0);
    const Refusal cases[] = {
        {"1 1 1 1", "dev_id = 1 is out of range, should be [0, 1)"},
        {"0 0 1 1", "vfid = 0 is out of range, should be (0, 9)"},
        {"0 9 1 1", "vfid = 9 is out of range, should be (0, 9)"},
        {"0 2 0 1", "vf device_aicpu should be bigger than 0"},
        {"0 2 1 0", "vfg device_aicpu should be bigger than 0"},
    };
    for (const Refusal &c : cases) {
        sim_printk_clear();
        EXPECT_EQ(send_vf_info(c.fields), -1) << c.fields;
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.fields;
        EXPECT_TRUE(sim_printk_contains("check vmng_soc_resourcefail, ret:-1")) << c.fields;
    }
    // The loop never resets the log, so this one check covers all the refused changes.
    EXPECT_EQ(log(), "");
    // The first engine refusing the change ends it.
    TM(vfe_fail)(DVPP_CALC_VPC, 2, -5);
    sim_printk_clear();
    EXPECT_EQ(send_vf_info("0 2 1 1"), -1);
    EXPECT_TRUE(sim_printk_contains("dvpp_vpc_calc_update_vf_info fail"));
    EXPECT_EQ(log(), "update:vdec:0:2 update:vpc:0:2");
}

// ---------------------------------------------------------------- engines
struct InitFailure {
    u32 type;
    bool unregistered;  // missing instead of failing
    const char *line;
    const char *calls;
};

TEST_F(VfTest, AFailingEngineReleasesThoseBeforeIt)
{
    // The engines already set up are released in reverse, without the one that failed. With the
    // PNG decoder failing, vdec, vpc and pngd are called, then vpc and vdec are undone. An
    // unregistered engine leaves no init in the log, but the release is the same.
    const InitFailure cases[] = {
        {DVPP_CALC_VDEC, false, "dvpp_vdec_calc_init fail", "init:vdec:0:3"},
        {DVPP_CALC_VPC, false, "dvpp_vpc_calc_init fail", "init:vdec:0:3 init:vpc:0:3 uninit:vdec:0:3"},
        {DVPP_CALC_PNGD, false, "dvpp_pngd_calc_init fail",
         "init:vdec:0:3 init:vpc:0:3 init:pngd:0:3 uninit:vpc:0:3 uninit:vdec:0:3"},
        {DVPP_CALC_VENC, false, "dvpp_venc_calc_init fail",
         "init:vdec:0:3 init:vpc:0:3 init:pngd:0:3 init:venc:0:3 uninit:pngd:0:3 uninit:vpc:0:3 uninit:vdec:0:3"},
        {DVPP_CALC_VDEC, true, "dvpp_vdec_calc_init func is NULL", ""},
        {DVPP_CALC_PNGD, true, "dvpp_pngd_calc_init func is NULL", "init:vdec:0:3 init:vpc:0:3 uninit:vpc:0:3 uninit:vdec:0:3"},
    };
    boot(0);
    for (const InitFailure &c : cases) {
        TM(vfe_reset)();
        // Registering again fills the gap left by a case that unregistered its engine; vfe_reset
        // only takes back the forced failures.
        TM(vfe_register)(kAll);
        if (c.unregistered)
            TM(vfe_unregister)(1u << c.type);
        else
            TM(vfe_fail)(c.type, 0, -7);
        sim_printk_clear();
        EXPECT_EQ(send_instance(VDEVMGR_INSTANCE_INIT, "4 0 3 1 4 1"), -1) << c.line;
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        EXPECT_EQ(log(), c.calls) << c.line;
        // A failed creation must leave the VF uninitialised, which also lets the next case use VF
        // 3 again.
        EXPECT_EQ(inited(0, 3), 0u) << c.line;
    }
}

TEST_F(VfTest, UninitGoesThroughEveryEngine)
{
    boot(0);
    // Never created: a warning and no engine called.
    sim_printk_clear();
    EXPECT_EQ(send_instance(VDEVMGR_INSTANCE_UNINIT, "4 0 2 1 4 1"), 0);
    EXPECT_TRUE(sim_printk_contains("dev_id:0 vfid:2 is not inited, no need to uninit"));
    EXPECT_EQ(log(), "");

    ASSERT_EQ(send_instance(VDEVMGR_INSTANCE_INIT, "4 0 2 1 4 1"), 0);
    // The reset has to come before the failures are set, since it zeroes them.
    TM(vfe_reset)();
    TM(vfe_fail)(DVPP_CALC_VDEC, 1, -1);
    TM(vfe_fail)(DVPP_CALC_PNGD, 1, -1);
    TM(vfe_unregister)(1u << DVPP_CALC_VPC);
    sim_printk_clear();
    // Two engines fail and one is missing, and still the result is 0 and the VF is released. The
    // failing ones appear in the log because the callback notes its call before it returns; VPC is
    // simply skipped.
    EXPECT_EQ(send_instance(VDEVMGR_INSTANCE_UNINIT, "4 0 2 1 4 1"), 0);
    EXPECT_EQ(log(), "uninit:vdec:0:2 uninit:pngd:0:2 uninit:venc:0:2");
    EXPECT_TRUE(sim_printk_contains("dvpp_vdec_calc_uninit fail"));
    EXPECT_TRUE(sim_printk_contains("dvpp_pngd_calc_uninit fail"));
    EXPECT_EQ(inited(0, 2), 0u);
}

TEST_F(VfTest, ChipType4LeavesTheEncoderOut)
{
    // The encoder is registered here like the others, so its absence from the log is the module's
    // choice for this chip type. The log is not reset between init and uninit and holds both.
    boot(4);
    sim_printk_clear();
    ASSERT_EQ(send_instance(VDEVMGR_INSTANCE_INIT, "4 0 1 1 4 1"), 0);
    EXPECT_TRUE(sim_printk_contains("venc no need to calc init in cloud v2"));
    ASSERT_EQ(send_instance(VDEVMGR_INSTANCE_UNINIT, "4 0 1 1 4 1"), 0);
    EXPECT_TRUE(sim_printk_contains("venc no need to calc uninit in cloud v2"));
    EXPECT_EQ(log(), "init:vdec:0:1 init:vpc:0:1 init:pngd:0:1 uninit:vdec:0:1 uninit:vpc:0:1 uninit:pngd:0:1");
}

TEST_F(VfTest, RegistrationKeepsOnlyTheEnginesCalcTypes)
{
    boot(0, 0);
    // Types 0, 1 and 6 and above are ignored; the PNG decoder's update is.
    TM(vfe_register)(0xC3 | (1u << DVPP_CALC_PNGD));
    sim_printk_clear();
    EXPECT_EQ(send_instance(VDEVMGR_INSTANCE_INIT, "4 0 1 1 4 1"), -1);
    EXPECT_TRUE(sim_printk_contains("dvpp_vdec_calc_init func is NULL"));
    // A missing update callback is passed over and the change succeeds, whereas a missing init
    // callback makes creation fail.
    EXPECT_EQ(send_vf_info("0 1 1 1"), 0);
    EXPECT_EQ(log(), "");
}

// ---------------------------------------------------------------- the client
TEST_F(VfTest, TheClientComesAndGoesWithTheModule)
{
    boot(0);
    // The engine module goes first, because its exit function calls into the media module to
    // unregister.
    ASSERT_EQ(unload_module("kaspind_vf_engines_tmod"), 0);
    ASSERT_EQ(unload_module("kaspind"), 0);
    EXPECT_EQ(TM(vdevmgr_create_vf)(kClient, 0, 1, 1, 4, 1, nullptr), -ENOENT);
    // A refused registration leaves the module without VF support.
    TM(vdevmgr_fail_next)(-EIO, 1);
    sim_printk_clear();
    ASSERT_EQ(load_module("kaspind"), 0);
    EXPECT_TRUE(sim_printk_contains("eskarn_register_client failed!"));
    EXPECT_EQ(TM(vdevmgr_create_vf)(kClient, 0, 1, 1, 4, 1, nullptr), -ENOENT);
}

// ---------------------------------------------------------------- VF lookups
TEST_F(VfTest, PfAndVfOfADeviceId)
{
    // On chip type 0 the ids come straight from the arguments, with no device or VF set up: (7, 3)
    // gives physical function 7 and VF 3. The starting 99s show that both outputs are written.
    boot(0, 0);
    u32 pf = 99, vf = 99;
    ASSERT_EQ(TM(dvpp_calc_dev_id_to_pf_vf_id)(7, 3, &pf, &vf), 0);
    EXPECT_EQ(pf, 7u);
    EXPECT_EQ(vf, 3u);
    // The export table's slot 13 is the same lookup.
    auto *slot = COMM(13, dvpp_calc_dev_id_to_pf_vf_id);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot(5, 1, &pf, &vf), 0);
    EXPECT_EQ(pf, 5u);
    EXPECT_EQ(vf, 1u);
    EXPECT_EQ(TM(dvpp_calc_get_drv_required_dev_id)(9, 4), 4u);
    EXPECT_EQ(TM(dvpp_calc_get_mem_alloc_required_dev_id)(9, 4), 4u);
}

TEST_F(VfTest, ContainerLookupsOnChipType4)
{
    boot(4, 0);
    // Two steps need preparing: the device id must be known to the device manager, and the VF
    // manager must map it, here device 3 to physical function 1 and VF 4. The VF argument of 0
    // below does not decide the answer.
    ASSERT_EQ(TM(yorbane_dev_add)(3), 0);
    TM(vdevmgr_set_pfvf)(3, 1, 4);
    u32 pf = 99, vf = 99;
    ASSERT_EQ(TM(dvpp_calc_dev_id_to_pf_vf_id)(3, 0, &pf, &vf), 0);
    EXPECT_EQ(pf, 1u);
    EXPECT_EQ(vf, 4u);
    u32 phy = 99;
    // `vf` already holds the 4 expected next, so it is put back to 99 to prove that the second
    // lookup writes it.
    vf = 99;
    ASSERT_EQ(TM(dvpp_calc_get_vf_id)(3, &phy, &vf, 0), 0);
    EXPECT_EQ(phy, 3u);
    EXPECT_EQ(vf, 4u);

    sim_printk_clear();
    // Device 5 was never added, so the first step fails with -19, which is -ENODEV. The two
    // lookups log this step under different names.
    EXPECT_EQ(TM(dvpp_calc_dev_id_to_pf_vf_id)(5, 0, &pf, &vf), -1);
    EXPECT_TRUE(sim_printk_contains("devdrv_manager_container_logical_id_to_physical_id fail, ret = -19"));
    EXPECT_EQ(TM(dvpp_calc_get_vf_id)(5, &phy, &vf, 0), -1);
    EXPECT_TRUE(sim_printk_contains("drval_container_logical_id_to_physical_id fail, ret = -19"));
    // Two failures are armed, one for each lookup. Device 3 passes the first step, so the error
    // arises in the second, and -EIO is logged twice as -5.
    TM(vdevmgr_fail_next)(-EIO, 2);
    EXPECT_EQ(TM(dvpp_calc_dev_id_to_pf_vf_id)(3, 0, &pf, &vf), -1);
    EXPECT_EQ(TM(dvpp_calc_get_vf_id)(3, &phy, &vf, 0), -1);
    EXPECT_EQ(sim_printk_count("drval_eskarn_get_pfvf_id_by_devid fail, ret = -5"), 2u);
}

TEST_F(VfTest, CallerVfFromItsHostProcess)
{
    boot(0, 0);
    u32 phy = 99, vf = 99;
    // Without the flag nothing is asked.
    ASSERT_EQ(TM(dvpp_calc_get_vf_id)(0, &phy, &vf, 0), 0);
    EXPECT_EQ(vf, 99u);
    sim_printk_clear();
    // With the flag set the caller's process is looked up; it has no host entry yet, so the query
    // gives -22 (-EINVAL) and the lookup -1.
    EXPECT_EQ(TM(dvpp_calc_get_vf_id)(0, &phy, &vf, 1), -1);
    EXPECT_TRUE(sim_printk_contains("call_sys_query_process_host_pid fail, ret = -22"));
    ASSERT_EQ(TM(cadwenor_add_host_pid)(current->tgid, 0, 5, 4321, 1), 0);
    ASSERT_EQ(TM(dvpp_calc_get_vf_id)(0, &phy, &vf, 1), 0);
    EXPECT_EQ(vf, 5u);
    // On this chip type the lookup fills in the VF alone and leaves the physical id untouched.
    EXPECT_EQ(phy, 99u);
    TM(cadwenor_clear_host_pids)();
}

// Without the outside services the lookups answer 0 and leave the
// caller's values, and the module loads without VF support.
class VfNoServicesTest : public KaspindTest, public ::testing::WithParamInterface<u32> {
protected:
    // Unlike VfTest, this fixture adds no service modules to the list.
    VfNoServicesTest()
    {
        load_kaspind_ = false;
        description_.clear();
    }
};

TEST_P(VfNoServicesTest, LookupsKeepTheCallersValues)
{
    const u32 chip = GetParam();
    chip_type_ = chip;
    ASSERT_EQ(start(smallest_text(chip)), 0);
    // Two different values, so that a swap would be noticed as well as a write.
    u32 a = 11, b = 12;
    EXPECT_EQ(TM(dvpp_calc_get_vf_id)(0, &a, &b, 1), 0);
    EXPECT_EQ(a, 11u);
    EXPECT_EQ(b, 12u);
    EXPECT_EQ(TM(dvpp_calc_dev_id_to_pf_vf_id)(0, 2, &a, &b), 0);
    // Chip type 4 has to ask the services and so keeps 11 and 12. Chip type 0 needs none for this
    // lookup and still turns (0, 2) into 0 and 2.
    EXPECT_EQ(a, chip == 4 ? 11u : 0u);
    EXPECT_EQ(b, chip == 4 ? 12u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Chips, VfNoServicesTest, ::testing::Values(0u, 4u));

}  // namespace
}  // namespace kaspindtest
