// The decoder module and its device: the gate's table of 22 commands, the
// refusals before any handler, the module state, the channel limit, and
// loads that fail at each step giving everything back, the registry's bind
// callback.
#include "vdec_fixture.h"

#include "../../kaspind/kaspind.h"  // the device information
#include "ulvaris.h"

namespace {

using mediatest::UserProcess;
using vdectest::VdecTest;

constexpr long E(u32 code) { return (long)(s32)code; }

// Each command by its real number reaches its handler: on a file without
// a channel each handler answers its own refusal.
TEST_F(VdecTest, EveryCommandDispatchesByItsRealNumber)
{
    User u;
    ASSERT_NE(u.f, nullptr);
    struct Row {
        unsigned cmd;
        long want;
    };
    const Row rows[] = {
        {VDEC_IOC_DESTROY_CHN, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_SET_CHN_ATTR, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_GET_CHN_ATTR, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_GET_CHN_STATE, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_SEND_STREAM, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_START_CHN, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_STOP_CHN, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_RESET_CHN, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_SET_CHN_PARAM, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_GET_CHN_PARAM, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_SET_PRTCL_PARAM, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_GET_PRTCL_PARAM, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_GET_IMAGE, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_FREE_INNER_FRAME, 0},
        {VDEC_IOC_RELEASE_IMAGE, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_SET_TANDRA_PARAM, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_SET_JPEGD_PREC_MODE, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_CHECK_MODE, E(VDEC_ERR_INVALID_DEVID)},
        {VDEC_IOC_RELEASE_INNER_IMAGE, E(VDEC_ERR_UNEXIST)},
        {VDEC_IOC_SET_DISPLAY_MODE, E(VDEC_ERR_NOT_SUPPORT)},
        {VDEC_IOC_GET_DISPLAY_MODE, E(VDEC_ERR_NOT_SUPPORT)},
    };
    uint8_t rec[512] = {0};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.cmd);
        EXPECT_EQ(u.p.ioctl(u.f, r.cmd, &rec), r.want);
    }
    // Create: an unknown payload type is refused by its handler's path.
    vdec_chn_attr bad = vdectest::h264_attr();
    bad.type = 33;
    EXPECT_EQ(u.create(0, bad), E(VDEC_ERR_NOT_SUPPORT));
}

// A number below 22 whose direction or size differs from the table's gets
// -1 and reaches no handler; number 22 and above is refused as illegal.
TEST_F(VdecTest, WrongDirectionOrSizeReachesNoHandler)
{
    User u;
    ASSERT_NE(u.f, nullptr);
    const unsigned real[] = {VDEC_IOC_CREATE_CHN,     VDEC_IOC_DESTROY_CHN,         VDEC_IOC_SET_CHN_ATTR,
                             VDEC_IOC_GET_CHN_ATTR,   VDEC_IOC_GET_CHN_STATE,       VDEC_IOC_SEND_STREAM,
                             VDEC_IOC_START_CHN,      VDEC_IOC_STOP_CHN,            VDEC_IOC_RESET_CHN,
                             VDEC_IOC_SET_CHN_PARAM,  VDEC_IOC_GET_CHN_PARAM,       VDEC_IOC_SET_PRTCL_PARAM,
                             VDEC_IOC_GET_PRTCL_PARAM, VDEC_IOC_GET_IMAGE,          VDEC_IOC_FREE_INNER_FRAME,
                             VDEC_IOC_RELEASE_IMAGE,  VDEC_IOC_SET_TANDRA_PARAM,    VDEC_IOC_SET_JPEGD_PREC_MODE,
                             VDEC_IOC_CHECK_MODE,     VDEC_IOC_RELEASE_INNER_IMAGE, VDEC_IOC_SET_DISPLAY_MODE,
                             VDEC_IOC_GET_DISPLAY_MODE};
    ASSERT_EQ(sizeof(real) / sizeof(real[0]), (size_t)VDEC_IOC_NUM);
    uint8_t rec[512] = {0};
    for (unsigned i = 0; i < VDEC_IOC_NUM; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(_IOC_NR(real[i]), i) << "indexed by number";
        unsigned dir = _IOC_DIR(real[i]), size = _IOC_SIZE(real[i]);
        // The other direction (or one where there is none), then another size.
        unsigned flipped = _IOC(dir == _IOC_WRITE ? _IOC_READ : _IOC_WRITE, 'D', i, size ? size : 4);
        unsigned resized = _IOC(dir, 'D', i, size + 4);
        EXPECT_EQ(u.p.ioctl(u.f, flipped, &rec), -1);
        EXPECT_EQ(u.p.ioctl(u.f, resized, &rec), -1);
    }
    EXPECT_EQ(u.cmd(_IO('D', 22)), E(VDEC_ERR_ILLEGAL_PARAM));
    EXPECT_EQ(u.cmd(_IO('D', 200)), E(VDEC_ERR_ILLEGAL_PARAM));
    // Nothing was created by the refused forms.
    vdec_create_rec r = vdectest::create_rec(0, vdectest::h264_attr());
    unsigned bad_create = _IOC(_IOC_WRITE, 'D', 0, sizeof(r) + 4);
    EXPECT_EQ(u.p.ioctl(u.f, bad_create, &r), -1);
    EXPECT_EQ(fw_chan(0), -1);
}

// When the last user closes the system device the module stops (state 1,
// then 2): every command is answered "not ready" even for a live channel;
// the next first open makes it ready again and the channel is still there.
TEST_F(VdecTest, StoppedModuleAnswersNotReady)
{
    User u;
    ASSERT_EQ(u.create(3, vdectest::h264_attr()), 0);
    {
        UserProcess sysp("sys_user");
        struct file *s = sysp.open("/dev/sys");
        ASSERT_NE(s, nullptr);
        sysp.close(s);
    }
    EXPECT_EQ(u.cmd(VDEC_IOC_START_CHN), E(VDEC_ERR_NOT_READY));
    vdec_chn_attr a{};
    EXPECT_EQ(u.ioctl(VDEC_IOC_GET_CHN_ATTR, &a), E(VDEC_ERR_NOT_READY));
    EXPECT_EQ(u.f->f_op->compat_ioctl(u.f, VDEC_IOC_START_CHN, 0), E(VDEC_ERR_NOT_READY));
    UserProcess sysp("sys_user2");
    struct file *s = sysp.open("/dev/sys");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(u.ioctl(VDEC_IOC_GET_CHN_ATTR, &a), 0);
    EXPECT_EQ(a.pic_width, 640u);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

class VdecLimitTest : public VdecTest {
protected:
    VdecLimitTest() { load_vdec_ = false; }
    static std::string param()
    {
        std::string s;
        EXPECT_EQ(sim_read_file("/sys/module/istrova/parameters/VdecMaxChnNum", &s), 0);
        return s;
    }
};

TEST_F(VdecLimitTest, IllegalChannelLimitsBecome512)
{
    for (const char *v : {"0", "513"}) {
        SCOPED_TRACE(v);
        gate_all(3);
        sim_printk_clear();
        load("istrova", std::string("VdecMaxChnNum=") + v);
        EXPECT_EQ(param(), "512\n");
        EXPECT_TRUE(sim_printk_contains((std::string("VdecMaxChnNum(") + v + ") is illegal,should be [1, 512]").c_str()));
        ASSERT_EQ(sim_module_unload("istrova"), 0);
        loaded_.pop_back();
    }
}

// Two devices but a table of 256 records: index 300 lies below the
// devices' 512 and beyond the table, and every path refuses it.
TEST_F(VdecLimitTest, IndexBeyondTheTableIsRefusedEverywhere)
{
    auto set_num = media_slot(QM_ID_SYS, 63, static_cast<int (*)(u32)>(nullptr));
    ASSERT_NE(set_num, nullptr);
    ASSERT_EQ(set_num(2), 0);
    load("istrova", "VdecMaxChnNum=256");
    User u;
    EXPECT_EQ(u.create(300, vdectest::h264_attr()), E(VDEC_ERR_INVALID_DEVID));
    auto usr_of = media_slot(QM_ID_VDEC, VDEC_SLOT_VDEC_ID_TO_USER_CHN, static_cast<u32 (*)(s32)>(nullptr));
    auto pid_of = media_slot(QM_ID_VDEC, VDEC_SLOT_VDEC_ID_TO_USER_PID, static_cast<u32 (*)(s32)>(nullptr));
    ASSERT_NE(usr_of, nullptr);
    EXPECT_EQ(usr_of(300), VDEC_ERR_INVALID_DEVID);
    EXPECT_EQ(pid_of(300), VDEC_ERR_INVALID_DEVID);
    EXPECT_EQ(pid_of(-1), VDEC_ERR_UNEXIST);
    // 255, the table's last record, works.
    EXPECT_EQ(u.create(255, vdectest::h264_attr(), 9), 0);
    EXPECT_EQ(usr_of(255), 9u);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// A load that fails at any step gives back everything the earlier steps
// took: afterwards nothing is registered or allocated, and a plain load
// works.
TEST_F(VdecLimitTest, LoadFailingAtEachStepGivesEverythingBack)
{
    long live = sim_live_allocations();
    for (unsigned step : {3u, 4u, 5u, 7u, 8u, 9u, 10u, 11u, 12u}) {
        SCOPED_TRACE(step);
        EXPECT_NE(sim_module_load("istrova", ("test_fail_step=" + std::to_string(step)).c_str()), 0);
        EXPECT_FALSE(sim_module_loaded("istrova"));
        EXPECT_EQ(media_table(QM_ID_VDEC), nullptr);
        int err = 0;
        struct file *f = sim_open("/dev/vdec", O_RDWR, &err);
        EXPECT_EQ(f, nullptr);
        if (f)
            sim_close(f);
        EXPECT_EQ(sim_live_allocations(), live);
    }
    // On chip type 5 the bind source and the platform driver come too: a
    // failure at the driver gives the bind source back.
    SIM_EXPORT(ulvaris_test_set_chip_type)(5);
    auto reg = media_slot(QM_ID_SYS, SYS_BIND_REGISTER_SENDER,
                          static_cast<int (*)(struct sys_bind_sender_info *)>(nullptr));
    auto unreg = media_slot(QM_ID_SYS, SYS_BIND_UNREGISTER_SENDER, static_cast<int (*)(u32)>(nullptr));
    struct sys_bind_sender_info info = {QM_ID_VDEC, 1, 256, nullptr};
    // The system module keeps a sender's buffer array from its first
    // registration on: one registration before the count.
    ASSERT_EQ(reg(&info), 0);
    unreg(QM_ID_VDEC);
    live = sim_live_allocations();
    EXPECT_NE(sim_module_load("istrova", "test_fail_step=13"), 0);
    EXPECT_EQ(sim_live_allocations(), live);
    EXPECT_EQ(reg(&info), 0) << "module 5 is no bind source any more";
    unreg(QM_ID_VDEC);
    load("istrova");
    EXPECT_EQ(reg(&info), (int)SYS_ERR_NOT_PERM) << "a loaded decoder is the bind source";
    User u;
    EXPECT_EQ(u.create(1, vdectest::h264_attr()), 0);
}

// The registry's bind callback (at each first open of the system device)
// moves the VF-0 tandra thread, created unbound on chip type 0, onto the
// device's decoder CPUs on chip types 0 to 6; other chip types keep it
// where it runs.
TEST_F(VdecLimitTest, BindMovesTheVf0ThreadsToTheDecoderCpus)
{
    auto info = media_slot(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO,
                           static_cast<struct dvpp_device_info *(*)(void)>(nullptr));
    ASSERT_NE(info, nullptr);
    struct dvpp_device_info *di = info();
    ASSERT_NE(di, nullptr);
    ASSERT_NE(di->vdec_thread_cpumask[0], nullptr);
    int first = -1;
    for (int c = 0; c < (int)(8 * sizeof(unsigned long)) && first < 0; c++)
        if (di->vdec_thread_cpumask[0][0] & (1ul << c))
            first = c;
    ASSERT_GE(first, 0) << "the description names decoder CPUs";
    // "qm_vdec_tandra_0_0" as the kernel keeps it: 15 characters.
    const char *comm = "qm_vdec_tandra_";
    const struct {
        u32 chip;
        bool moves;
    } cases[] = {{0, true}, {2, true}, {5, true}, {7, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.chip);
        load("istrova");
        ASSERT_GT(sim_write_file("/proc/umap/logmpp", "all=7\n"), 0);
        ASSERT_EQ(sim_kthread_bound_cpu(comm), -1) << "created unbound on chip type 0";
        SIM_EXPORT(ulvaris_test_set_chip_type)(k.chip);
        sim_printk_clear();
        {
            UserProcess sysp("sys_user");
            struct file *s = sysp.open("/dev/sys");
            ASSERT_NE(s, nullptr);
            EXPECT_TRUE(sim_printk_contains("vdec_bind!"));
            EXPECT_EQ(sim_kthread_bound_cpu(comm), k.moves ? first : -1);
            sysp.close(s);
        }
        SIM_EXPORT(ulvaris_test_set_chip_type)(0);
        ASSERT_EQ(sim_module_unload("istrova"), 0);
        loaded_.pop_back();
    }
}

}  // namespace
