// Guests of virtual machines asking the host: forwarded ioctls and control
// messages from the guest peers of the VFs of both model devices, over the
// message devices the VF owner made and the clients each virtual-machine
// instance registered. Answers are decoded with Python's struct.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vmdev_fixture.h"

#include <linux/delay.h>
#include <linux/pci_regs.h>

#include <crellin.h>
#include <hw/accel_vf.h>
#include <hw/pci.h>

#include "dms_urd_forward.h"
#include "vmng_msg.h"

namespace {

using gornesh_test::ring_contains;
using vmdev_test::VmFixture;

constexpr u32 kIoctlLen = ACCEL_VF_IOCTL_MSG_BYTES;
constexpr u32 kCtrlLen = ACCEL_VF_CTRL_MSG_BYTES;
constexpr unsigned kVfs = 3;
constexpr u32 kVpcChanType = 7;  // VPC type 5
constexpr u32 kCommonChanType = 1;
constexpr u32 kCommonType = 5;
constexpr u8 kFill = 0xA5;

// Python's struct decodes `fields` ({format, offset}) of the record, one
// line each (integers in decimal, byte strings up to their first NUL).
std::vector<std::string> py_fields(const std::vector<u8> &rec, const std::vector<std::pair<std::string, size_t>> &fields)
{
    char path[] = "/tmp/vmdev_msg_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    EXPECT_EQ((ssize_t)rec.size(), write(fd, rec.data(), rec.size()));
    close(fd);
    std::string cmd = "/usr/bin/python3 -c \"import struct,sys\n"
                      "d=open(sys.argv[1],'rb').read()\n"
                      "for a in sys.argv[2:]:\n"
                      "  f,o=a.rsplit('@',1)\n"
                      "  print(' '.join(v.split(b'\\\\0')[0].decode() if isinstance(v,bytes) else str(v) "
                      "for v in struct.unpack_from(f,d,int(o))))\" ";
    cmd += path;
    for (auto &[fmt, off] : fields)
        cmd += " '" + fmt + "@" + std::to_string(off) + "'";
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(nullptr, p);
    if (p) {
        char line[4096];
        while (fgets(line, sizeof(line), p)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
                s.pop_back();
            out.push_back(s);
        }
        EXPECT_EQ(0, pclose(p));
    }
    unlink(path);
    EXPECT_EQ(fields.size(), out.size());
    out.resize(fields.size());
    return out;
}

std::string py_one(const std::vector<u8> &rec, const std::string &fmt, size_t off)
{
    return py_fields(rec, {{fmt, off}})[0];
}

std::vector<u8> ioctl_msg(u32 cmd)
{
    std::vector<u8> m(kIoctlLen, 0);
    devquery_test::put32(m, 4, cmd);
    return m;
}

class VmMsgTest : public VmFixture {
protected:
    hw_accel_vf *guest[kDevs][kVfs] = {};
    u64 handle[kDevs][kVfs] = {};
    bool sriov[kDevs] = {};

    void configure(int i, hw_accel_config &c) override
    {
        (void)i;
        c.total_vfs = kVfs;
    }
    void prepare(int i) override
    {
        VmFixture::prepare(i);
        // Distinct device properties per device.
        const std::pair<unsigned, u32> words[] = {{0x54, 0x1100}, {0x58, 0x1200}, {0x5c, 0x1300}, {0x60, 0x1400},
                                                  {0x64, 0x1500}, {0x68, 0x1600}, {0x74, 0x1700}, {0x78, 0x1800},
                                                  {0x50, 0x1900}, {0x80, 0x1a00}, {0x9c, 0x1b00}, {0xa0, 0x1c00}};
        for (auto [off, v] : words) {
            u32 x = v + (u32)i;
            hw_accel_ready_set(acc[i], off, &x, 4);
        }
        u64 freq = 1000 + (u64)i, qword_40 = 0x4040404000000000ULL + (u64)i, nominal = osc_freq_hz(i);
        hw_accel_ready_set(acc[i], 0x08, &freq, 8);
        hw_accel_ready_set(acc[i], 0x28, &qword_40, 8);
        hw_accel_ready_set(acc[i], 0x18, &nominal, 8);
        u8 bytes[] = {(u8)(3 + i), (u8)(5 + i), (u8)(7 + i)};  // env type, then the two level bytes at 0xd7
        hw_accel_ready_set(acc[i], 0xd4, &bytes[0], 1);
        hw_accel_ready_set(acc[i], 0xd7, &bytes[1], 2);
        // The device's handler of the forwarded frequency request.
        serve_pattern(i, 0x48, 3);
    }

    void SetUp() override
    {
        VmFixture::SetUp();
        if (HasFatalFailure())
            return;
        for (int i = 0; i < kDevs; i++) {
            ASSERT_EQ((u32)i + 1, pdev[i]->bus->number) << "the VF owner names device i by its PF's bus";
            enable_vfs(i);
            if (HasFatalFailure())
                return;
        }
    }

    // The hypervisor makes the VFs and attaches their guests before the
    // host enables SR-IOV and the VF owner binds them.
    void enable_vfs(int i)
    {
        pci_dev *pf = pdev[i];
        hw_pci_dev *hw = hw_accel_pci(acc[i]);
        hw_pci_config_write(hw, pf->sriov_cap + PCI_SRIOV_NUM_VF, kVfs, 2);
        hw_pci_config_write(hw, pf->sriov_cap + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE, 2);
        for (unsigned k = 0; k < kVfs; k++) {
            hw_pci_dev *hv = hw_pci_vf(hw, k);
            ASSERT_NE(nullptr, hv);
            guest[i][k] = hw_accel_vf_attach(hv);
            ASSERT_NE(nullptr, guest[i][k]);
            handle[i][k] = ((u64)pci_iov_virtfn_bus(pf, (int)k) << 8) | (u64)pci_iov_virtfn_devfn(pf, (int)k);
            ASSERT_EQ(0, GSYM(crellin_attach_guest)(handle[i][k], guest[i][k], 0));
        }
        ASSERT_EQ(0, pci_enable_sriov(pf, kVfs));
        sriov[i] = true;
        for (unsigned k = 0; k < kVfs; k++)
            ASSERT_TRUE(ring_contains(("hvdevmng dev-" + std::to_string(i) + " fid-" + std::to_string(k + 1) +
                                       " aicorenum-")
                                          .c_str()))
                << i << " " << k;
    }

    void TearDown() override
    {
        for (int i = 0; i < kDevs; i++) {
            for (unsigned k = 0; k < kVfs; k++) {
                if (!guest[i][k])
                    continue;
                GSYM(crellin_detach_guest)(handle[i][k]);
                hw_accel_vf_detach(guest[i][k]);
                guest[i][k] = nullptr;
            }
            if (sriov[i])
                pci_disable_sriov(pdev[i]);
            sriov[i] = false;
        }
        VmFixture::TearDown();
    }

    // The first receive channel of a channel type on (dev, fid).
    unsigned rx_chan(u32 dev, u32 fid, u32 chan_type)
    {
        struct vmng_msg_dev *d = GSYM(vmngh_get_msg_dev_by_id)(dev, fid);
        EXPECT_NE(nullptr, d);
        if (!d)
            return 0;
        unsigned c = GSYM(vmngh_get_msg_cluster_res)(d, chan_type)->rx_base;
        GSYM(vmngh_put_msg_dev)(d);
        return c;
    }

    // The guest of (dev, fid) sends `msg` on the group and waits (virtual
    // time) for the final status; the answer replaces msg when it is done.
    int guest_send(u32 dev, u32 fid, u32 chan_type, u32 opcode_b, std::vector<u8> &msg, u32 out_len)
    {
        hw_accel_vf *g = guest[dev][fid - 1];
        unsigned chan = rx_chan(dev, fid, chan_type);
        if (hw_accel_vf_post(g, chan, 0, opcode_b, msg.data(), (u32)msg.size(), out_len))
            return -EBUSY;
        std::vector<u8> ans(out_len, 0);
        for (unsigned t = 0; t <= 10000; t++) {
            u32 real = 0;
            int st = hw_accel_vf_wait(g, chan, ans.data(), out_len, &real, 0);
            if (st != -ETIMEDOUT) {
                if (st == ACCEL_VF_ST_DONE) {
                    ans.resize(real);
                    msg = ans;
                }
                return st;
            }
            msleep(1);
        }
        return -ETIMEDOUT;
    }
    int guest_ioctl(u32 dev, u32 fid, std::vector<u8> &msg, u32 out_len = kIoctlLen)
    {
        return guest_send(dev, fid, kVpcChanType, 0, msg, out_len);
    }
    int guest_ctrl(u32 dev, u32 fid, std::vector<u8> &msg)
    {
        return guest_send(dev, fid, kCommonChanType, kCommonType, msg, kCtrlLen);
    }

    // TS resource words of (dev, fid) that name the function.
    void set_ts_words(u32 dev, u32 fid)
    {
        u32 block[7];
        for (u32 w = 0; w < 7; w++)
            block[w] = 0x10000 * (dev + 1) + 0x100 * fid + w;
        GSYM(hvdevmng_set_dev_ts_resource)(dev, fid, 0, block);
    }
    static u32 ts_word(u32 dev, u32 fid, u32 w) { return 0x10000 * (dev + 1) + 0x100 * fid + w; }
};

// ---- forwarded ioctls ------------------------------------------------------------------

TEST_F(VmMsgTest, EverySlotAnswersForTheChannelsDevice)
{
    for (auto [dev, fid] : {std::pair<u32, u32>{0, 1}, {1, 2}}) {
        SCOPED_TRACE("dev " + std::to_string(dev) + " fid " + std::to_string(fid));
        hw_accel_set_health(acc[dev], 3 + dev);
        u16 startup = (u16)(0x30 + dev);
        hw_accel_status_write(acc[dev], 0, &startup, 2);
        set_ts_words(dev, fid);
        set_ts_words(dev, 0);
        u32 boot = 0;
        ASSERT_EQ(0, GSYM(devdrv_get_device_boot_status)(dev, &boot));
        // The host's own answers for the same device.
        std::vector<u8> host_status(4, 0);
        devquery_test::put32(host_status, 0, dev);
        ASSERT_EQ(0, slot(7, host_status));
        // The device answers the frequency request with 4 bytes (24 to 27
        // of its frame), as the host's own forwarding gets it.
        hw_accel_set_fault(acc[dev], HW_ACCEL_FAULT_ANSWER_LENGTH, 33, 28);
        struct dms_feature_def feature = {};
        feature.main_cmd = 0x48;
        feature.sub_cmd = 3;
        u32 in[4] = {dev, 0, 4, 0}, host_freq = 0;
        ASSERT_EQ(0, GSYM(dms_send_msg_to_device_by_h2d)(&feature, (char *)in, sizeof(in), (char *)&host_freq, 4));
        EXPECT_EQ(0x1b1a1918u, host_freq);

        struct slot_case {
            u32 cmd;
            std::vector<std::pair<std::string, size_t>> fields;
            std::vector<std::string> want;
            std::function<void(std::vector<u8> &)> fill;
        } cases[] = {
            {7, {{"<I", 156}}, {std::to_string(devquery_test::get32(host_status, 0))}, nullptr},
            {30, {{"<I", 152}}, {"0"}, nullptr},
            {52, {{"<I", 156}}, {std::to_string(boot)}, nullptr},
            {150, {{"<QQ", 160}}, {std::to_string(0x1111222233334444ULL) + " " + std::to_string(0x99aabbccddeeff00ULL)},
             nullptr},
            {163, {{"<II", 156}}, {std::to_string(startup) + " 1"}, nullptr},
            {164, {{"<I", 156}}, {std::to_string(3 + dev)}, nullptr},
            {175, {{"<Q", 176}}, {std::to_string(ts_word(dev, fid, 2))},
             [](std::vector<u8> &m) { devquery_test::put32(m, 164, 2); }},
            {202, {{"<I", 156}}, {std::to_string(host_freq)}, nullptr},
        };
        for (auto &c : cases) {
            SCOPED_TRACE("cmd " + std::to_string(c.cmd));
            std::vector<u8> m = ioctl_msg(c.cmd);
            devquery_test::put32(m, 152, 63);  // a device id the host does not read
            if (c.fill)
                c.fill(m);
            ASSERT_EQ(ACCEL_VF_ST_DONE, guest_ioctl(dev, fid, m));
            ASSERT_EQ(kIoctlLen, m.size());
            EXPECT_EQ((std::vector<std::string>{std::to_string(c.cmd) + " 0"}), py_fields(m, {{"<Ii", 4}}));
            EXPECT_EQ(c.want, py_fields(m, c.fields));
        }
        // A longer frequency answer than its 4 bytes fails the request.
        hw_accel_clear_faults(acc[dev]);
        std::vector<u8> m = ioctl_msg(202);
        EXPECT_EQ(ACCEL_VF_ST_FAILED, guest_ioctl(dev, fid, m));
        EXPECT_TRUE(ring_contains(("Get current aicore frequency failed. (dev_id=" + std::to_string(dev) +
                                   "; vfid=" + std::to_string(fid) + "; ret=-22)")
                                      .c_str()));
    }
}

TEST_F(VmMsgTest, DeviceInformationCyclesComeFromTheDevice)
{
    std::vector<u8> m = ioctl_msg(150);
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_ioctl(0, 1, m));
    u64 cycles = std::stoull(py_one(m, "<Q", 152));
    EXPECT_GT(cycles, 0u);
    EXPECT_LE(cycles, hw_accel_cycles(acc[0]));
}

TEST_F(VmMsgTest, ErrorCodesFortyAndAHundredGiveThirtyTwoAndNinetySix)
{
    u32 first[32];
    for (u32 i = 0; i < 32; i++)
        first[i] = 0xE000 + i;
    std::vector<u8> events(128 * 8, 0);
    for (u32 i = 0; i < 128; i++)
        devquery_test::put32(events, 8 * i, 0xF000 + i);
    u32 n1 = 40;
    s32 n2 = 100;
    hw_accel_status_write(acc[1], 4, &n1, 4);
    hw_accel_status_write(acc[1], 8, first, sizeof(first));
    hw_accel_status_write(acc[1], 172, &n2, 4);
    hw_accel_status_write(acc[1], 176, events.data(), events.size());
    std::vector<u8> m = ioctl_msg(30);
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_ioctl(1, 1, m));
    std::string want = "128";
    for (u32 i = 0; i < 32; i++)
        want += " " + std::to_string(0xE000 + i);
    for (u32 i = 0; i < 96; i++)
        want += " " + std::to_string(0xF000 + i);
    EXPECT_EQ(want, py_one(m, "<129I", 152));

    // Counts past the lists are clipped; a negative event count adds none.
    struct {
        u32 first;
        s32 second;
        std::string count;
    } cases[] = {{200, -5, "32"}, {0, 300, "128"}, {3, 2, "5"}};
    for (auto &c : cases) {
        hw_accel_status_write(acc[1], 4, &c.first, 4);
        hw_accel_status_write(acc[1], 172, &c.second, 4);
        m = ioctl_msg(30);
        ASSERT_EQ(ACCEL_VF_ST_DONE, guest_ioctl(1, 1, m));
        EXPECT_EQ(c.count, py_one(m, "<I", 152)) << c.first << " " << c.second;
    }
}

TEST_F(VmMsgTest, RefusedRequestsAnswerFailureAndLeaveTheRecord)
{
    struct {
        u32 cmd;
        const char *line;
    } cases[] = {
        {206, "cmd out of range:cmd(206) max value(206) dev(0) fid(2)."},
        {8, "not support cmd:cmd(8) dev(0) fid(2)."},
        {0xFFFFFFFF, "cmd out of range:cmd(4294967295) max value(206) dev(0) fid(2)."},
    };
    for (auto &c : cases) {
        std::vector<u8> m = ioctl_msg(c.cmd);
        EXPECT_EQ(ACCEL_VF_ST_FAILED, guest_ioctl(0, 2, m)) << c.cmd;
        EXPECT_TRUE(ring_contains(c.line)) << c.line;
        // Called directly: the result is in the record, its length is set.
        std::vector<u8> d = ioctl_msg(c.cmd);
        u32 real = 0;
        vmng_msg_rx_info rx{d.data(), kIoctlLen, kIoctlLen, &real};
        EXPECT_EQ(-EINVAL, GSYM(vmdev_vpc_msg_recv)(0, 2, &rx));
        EXPECT_EQ(kIoctlLen, real);
        EXPECT_EQ(std::to_string(-EINVAL), py_one(d, "<i", 8));
    }

    // Records of the wrong size, or without their pointers, are not touched.
    struct {
        bool vpc;
        u32 in, out;
        const char *line;
    } sizes[] = {
        {true, 1176, 1032, "in_data_len 1176 or out_data_len 1032 error, vdevmng_ioctl_msg 1176"},
        {true, 1032, 1176, "in_data_len 1032 or out_data_len 1176 error, vdevmng_ioctl_msg 1176"},
        {false, 1032, 1176, "in_data_len 1032 or out_data_len 1176 error, vdevmng_ctrl_msg 1032"},
        {false, 1176, 1032, "in_data_len 1176 or out_data_len 1032 error, vdevmng_ctrl_msg 1032"},
    };
    for (auto &s : sizes) {
        SCOPED_TRACE(s.line);
        std::vector<u8> m(s.in, kFill);
        devquery_test::put32(m, 0, 3);
        devquery_test::put32(m, 4, 7);
        EXPECT_EQ(ACCEL_VF_ST_FAILED, s.vpc ? guest_send(0, 1, kVpcChanType, 0, m, s.out)
                                            : guest_send(0, 1, kCommonChanType, kCommonType, m, s.out));
        EXPECT_TRUE(ring_contains(s.line));
        std::vector<u8> d(s.in > s.out ? s.in : s.out, kFill), before;
        devquery_test::put32(d, 0, 3);
        devquery_test::put32(d, 4, 7);
        before = d;
        u32 real = 0xBEEF;
        vmng_msg_rx_info rx{d.data(), s.in, s.out, &real};
        EXPECT_EQ(-EINVAL, s.vpc ? GSYM(vmdev_vpc_msg_recv)(0, 1, &rx) : GSYM(vmdev_com_msg_recv)(0, 1, &rx));
        EXPECT_EQ(before, d);
        EXPECT_EQ(0xBEEFu, real);
    }
    EXPECT_TRUE(ring_contains("hvdevmng dev(0) fid(1) vpc msg para check failed."));
    EXPECT_TRUE(ring_contains("hvdevmng common msg para check failed, devid 0, fid 1"));

    // Ids past the tables and missing pointers.
    std::vector<u8> d(kIoctlLen, kFill), before = d;
    u32 real = 0xBEEF;
    struct {
        u32 dev, fid;
        bool data, len;
    } ids[] = {{64, 1, true, true}, {0, 17, true, true}, {0, 1, false, true}, {0, 1, true, false}};
    for (auto &c : ids) {
        vmng_msg_rx_info rx{c.data ? d.data() : nullptr, kIoctlLen, kIoctlLen, c.len ? &real : nullptr};
        EXPECT_EQ(-EINVAL, GSYM(vmdev_vpc_msg_recv)(c.dev, c.fid, &rx));
        rx.in_data_len = rx.out_data_len = kCtrlLen;
        EXPECT_EQ(-EINVAL, GSYM(vmdev_com_msg_recv)(c.dev, c.fid, &rx));
    }
    EXPECT_EQ(-EINVAL, GSYM(vmdev_vpc_msg_recv)(0, 1, nullptr));
    EXPECT_EQ(before, d);
    EXPECT_EQ(0xBEEFu, real);
    EXPECT_TRUE(ring_contains("para error. dev_id 64, fid 1"));
    EXPECT_TRUE(ring_contains("para error. dev_id 0, fid 17"));
}

// Whatever the guest writes, a resource request names the channel's
// function; the device's answer for process resources carries the
// function it was asked about.
TEST_F(VmMsgTest, FunctionThreeAlwaysGetsFunctionThree)
{
    for (u32 fid = 0; fid <= kVfs; fid++)
        set_ts_words(0, fid);
    // The device answers the memory of host process 77's device processes
    // on the function it is asked about: only function 3 has one.
    hw_accel_proc dp{};
    dp.pid = 903;
    dp.host_pid = 77;
    dp.vfid = 3;
    dp.cp_type = 5;
    dp.memory = 0x1000 + 3;
    hw_accel_proc_bind(acc[0], &dp);
    settle();
    for (u32 type : {0u, 1u, 2u, 3u, 4u}) {
        std::vector<u8> m = ioctl_msg(175);
        for (size_t off = 12; off < 152; off += 4)
            devquery_test::put32(m, off, 1);  // "function 1" wherever a guest might put it
        devquery_test::put32(m, 0, 0);
        devquery_test::put32(m, 152, 1);
        devquery_test::put32(m, 156, 0);
        devquery_test::put32(m, 160, 77);  // owner id
        devquery_test::put32(m, 164, type);
        ASSERT_EQ(ACCEL_VF_ST_DONE, guest_ioctl(0, 3, m)) << type;
        u64 want = type < 4 ? ts_word(0, 3, type) : 0x1000 + 3;
        EXPECT_EQ(std::to_string(want), py_one(m, "<Q", 176)) << type;
    }
    auto reqs = requests(0, 19);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(3u, devmng_test::rd32(reqs.back().request.data() + 20));
    // A type the unit does not know fails; TS id 1 fails.
    for (auto [type, tsid] : {std::pair<u32, u32>{10, 0}, {2, 1}}) {
        std::vector<u8> m = ioctl_msg(175);
        devquery_test::put32(m, 164, type);
        devquery_test::put32(m, 168, tsid);
        EXPECT_EQ(ACCEL_VF_ST_FAILED, guest_ioctl(0, 3, m)) << type;
    }
    EXPECT_TRUE(ring_contains("get dev resource info failed, devid(0) vfid(3) tsid(1 ret(-22)."));
}

TEST_F(VmMsgTest, OscillatorKindTwentyThreeIsTheHostsEvenWithTheDeviceDown)
{
    // Before the calibration ends neither frequency is known.
    std::vector<u8> m = ioctl_msg(200);
    devquery_test::put32(m, 156, 23);
    EXPECT_EQ(ACCEL_VF_ST_FAILED, guest_ioctl(1, 1, m));
    EXPECT_TRUE(ring_contains("Get host osc frequency failed. (ret=-11)"));

    sim_run_pending();
    sim_time_advance_ms(10001);
    std::vector<std::string> finals;
    for (int n = 0; n < 4000; n++) {
        finals.clear();
        for (u32 i = 0; i < GSYM(tamsolt_line_count)(); i++) {
            tamsolt_line line{};
            if (GSYM(tamsolt_line_get)(i, &line) == 0 && strstr(line.text, "Final osc frequency."))
                finals.push_back(line.text);
        }
        if (finals.size() >= 2)
            break;
        sim_run_pending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(finals.size(), 2u);
    auto field = [](const std::string &line, const char *key) {
        size_t at = line.find(key);
        return at == std::string::npos ? std::string("?") : std::to_string(std::stoull(line.substr(at + strlen(key))));
    };
    std::string host = field(finals[0], "host_osc_freq="), dev1;
    for (auto &l : finals)
        if (l.find("devid=1;") != std::string::npos)
            dev1 = field(l, "device_osc_freq=");

    m = ioctl_msg(200);
    devquery_test::put32(m, 156, 23);
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_ioctl(1, 1, m));
    EXPECT_EQ(host, py_one(m, "<Q", 160));
    m = ioctl_msg(200);
    devquery_test::put32(m, 156, 0);
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_ioctl(1, 1, m));
    EXPECT_EQ(dev1, py_one(m, "<Q", 160));

    // Device 1 goes down: the host's frequency still answers on its VF.
    ASSERT_EQ(0, remove(1));
    m = ioctl_msg(200);
    devquery_test::put32(m, 156, 23);
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_ioctl(1, 1, m));
    EXPECT_NE("0", py_one(m, "<Q", 160));
}

// A device that is not registered: no status, no status block to read
// (its record cannot be occupied), startup words 0, no device to ask.
TEST_F(VmMsgTest, RequestsForADeviceThatIsDown)
{
    ASSERT_EQ(0, remove(1));
    struct {
        u32 cmd;
        int status;
        std::string fmt;
        std::string want;
        const char *line;
    } cases[] = {
        {7, ACCEL_VF_ST_DONE, "<I", "0", nullptr},
        {163, ACCEL_VF_ST_DONE, "<II", "0 0", nullptr},
        {30, ACCEL_VF_ST_FAILED, "", "", "Get dev_info occupy failed. (ret=-14; devid=1)"},
        {164, ACCEL_VF_ST_FAILED, "", "", "Get dev_info occupy failed. (ret=-14; devid=1)"},
        {150, ACCEL_VF_ST_FAILED, "", "", "device(1) is not initialized"},
    };
    for (auto &c : cases) {
        std::vector<u8> m = ioctl_msg(c.cmd);
        devquery_test::put32(m, 156, 0x77);
        devquery_test::put32(m, 160, 0x77);
        ASSERT_EQ(c.status, guest_ioctl(1, 2, m)) << c.cmd;
        if (!c.fmt.empty()) {
            EXPECT_EQ(c.want, py_one(m, c.fmt, 156)) << c.cmd;
        }
        if (c.line) {
            EXPECT_TRUE(ring_contains(c.line)) << c.line;
        }
    }
    // Device 0 still answers.
    std::vector<u8> m = ioctl_msg(164);
    EXPECT_EQ(ACCEL_VF_ST_DONE, guest_ioctl(0, 2, m));
}

// ---- control messages ------------------------------------------------------------------

TEST_F(VmMsgTest, ControlTypesOneToFour)
{
    const u32 dev = 1, fid = 2;
    make_vf(dev, 2, "tmpl-fid-2", 0x0300, fid);
    ASSERT_EQ(0, GSYM(vmdev_set_core_num)(dev, fid, 2));
    auto ctrl = [](u32 type) {
        std::vector<u8> m(kCtrlLen, kFill);
        devquery_test::put32(m, 0, type);
        return m;
    };
    // Types 1 and 2: acknowledged, the payload as it came.
    for (u32 type : {1u, 2u}) {
        std::vector<u8> m = ctrl(type), want = m;
        devquery_test::put32(want, 4, 0);
        ASSERT_EQ(ACCEL_VF_ST_DONE, guest_ctrl(dev, fid, m)) << type;
        EXPECT_EQ(want, m) << type;
    }

    // Type 3: the function's description.
    std::vector<u8> m = ctrl(3), sent = m;
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_ctrl(dev, fid, m));
    ASSERT_EQ(kCtrlLen, m.size());
    u32 aicore = 0, aicpu = 0, bitmap = 0, vector = 0;
    GSYM(vmdev_stored_cores)(dev, fid, &aicore, &aicpu);
    ASSERT_EQ(0, GSYM(vmdev_get_aicpu_num)(dev, fid, &aicpu, &bitmap));
    ASSERT_EQ(0, GSYM(vmdev_get_vector_core_num)(dev, fid, &vector));
    EXPECT_EQ(4u, aicore);
    EXPECT_EQ(2u, aicpu);
    const size_t p = 8;
    std::vector<std::pair<std::string, size_t>> fields = {
        {"<i", 4},          {"<I", p + 4},   {"<7I", p + 28},  {"<2I", p + 56}, {"<2I", p + 64},
        {"<3I", p + 72},    {"<5I", p + 96}, {"<Q", p + 120},  {"<I", p + 144}, {"<Q", p + 152},
        {"<Q", p + 160},    {"16s", p + 168},
    };
    auto s = [](u64 v) { return std::to_string(v); };
    std::vector<std::string> want = {
        "0",
        s(3 + dev),
        s(0x1b00 + dev) + " " + s(0x1c00 + dev) + " " + s(0x1100 + dev) + " " + s(0x1200 + dev) + " " +
            s(0x1300 + dev) + " " + s(0x1400 + dev) + " " + s(0x1500 + dev),
        s(aicpu) + " " + s(aicore),
        s(0x1700 + dev) + " " + s(0x1800 + dev),
        s(bitmap) + " " + s(0x1900 + dev) + " " + s(0x1a00 + dev),
        s(aicore) + " 0 " + s(aicpu) + " 0 1",
        s(1000 + dev),
        s(vector),
        "0",
        s(0x4040404000000000ULL + dev),
        "tmpl-fid-2",
    };
    EXPECT_EQ(want, py_fields(m, fields));
    // Bytes the description does not name are as the guest sent them.
    for (auto [from, to] : std::vector<std::pair<size_t, size_t>>{
             {0, 4}, {8, 12}, {16, 36}, {92, 104}, {124, 128}, {136, 152}, {156, 160}, {192, kCtrlLen}})
        for (size_t b = from; b < to; b++)
            EXPECT_EQ(sent[b], m[b]) << b;

    // Type 4: the platform record.
    m = ctrl(4);
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_ctrl(dev, fid, m));
    EXPECT_EQ((std::vector<std::string>{"0", "1", s(5 + dev) + " " + s(7 + dev), s(0x1600 + dev),
                                        s(0xA5A5A5A5)}),
              py_fields(m, {{"<i", 4}, {"<I", p + 24}, {"<2B", p + 28}, {"<I", p + 36}, {"<I", p + 40}}));

    // Another type fails; so does a description of a function the
    // virtual-device manager does not know.
    m = ctrl(5);
    EXPECT_EQ(ACCEL_VF_ST_FAILED, guest_ctrl(dev, fid, m));
    EXPECT_TRUE(ring_contains("hvdevmng common ctrl msg type 5 error, dev(1), fid(2)."));
    m = ctrl(3);
    EXPECT_EQ(ACCEL_VF_ST_FAILED, guest_ctrl(dev, 1, m));
    EXPECT_TRUE(ring_contains("get mdev info fail, dev(1)."));
    EXPECT_TRUE(ring_contains("Get aicore or aicpu or vector or template name failed;            (dev_id=1; "));
}

// ---- unload ----------------------------------------------------------------------------

TEST_F(VmMsgTest, UnloadWithInstancesUp)
{
    std::vector<u8> m = ioctl_msg(164);
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_ioctl(0, 1, m));
    ASSERT_EQ(0, sim_module_unload(module_name()));
    loaded = false;
    EXPECT_TRUE(ring_contains("hvdevmng dev-1 fid-3 uninit success."));
    // The message devices stay; their guests' requests find no client.
    for (auto [dev, fid] : {std::pair<u32, u32>{0, 1}, {1, 3}}) {
        m = ioctl_msg(164);
        EXPECT_EQ(ACCEL_VF_ST_NO_PROC, guest_ioctl(dev, fid, m)) << dev;
        m.assign(kCtrlLen, 0);
        devquery_test::put32(m, 0, 1);
        EXPECT_EQ(ACCEL_VF_ST_NO_PROC, guest_ctrl(dev, fid, m)) << dev;
    }
    // The message module is free to go once the VFs are.
    for (int i = 0; i < kDevs; i++) {
        for (unsigned k = 0; k < kVfs; k++) {
            GSYM(crellin_detach_guest)(handle[i][k]);
            hw_accel_vf_detach(guest[i][k]);
            guest[i][k] = nullptr;
        }
        pci_disable_sriov(pdev[i]);
        sriov[i] = false;
    }
    EXPECT_EQ(0, sim_module_unload("delmire"));
}

}  // namespace
