// Forwarding of feature requests to the device: the forwarding record on
// the wire, the answer in the caller's output, the stamped stress request
// and the guard and occupancy held across every path.
#include <gtest/gtest.h>

#include "devproc_fixture.h"

#include "dms_power.h"
#include "dms_urd_forward.h"
#include "golden/devproc_urd_golden.h"

namespace {

using devmng_test::rd32;
using devproc_test::ProcFixture;

constexpr u32 kDevMsg = 33;
constexpr const char *kFilter24 = "module=0xc,info=0x24";

class Urd : public ProcFixture {
protected:
    void prepare(int i) override
    {
        // The device-side handlers of the forwarded rows.
        serve_pattern(i, 0x48, 3);
        serve_pattern(i, 0x6003F, 0, kFilter24);
        serve_pattern(i, 0x60043, 0, "module=0xc,info=0x26");
    }
    int forward(u32 main, u32 sub, const char *args, void *in, u32 in_len, void *out, u32 out_len,
                struct task_struct *t = nullptr)
    {
        sim_set_current(t);
        int rc = GSYM(dms_feature_request)(main, sub, args, in, in_len, out, out_len);
        sim_set_current(nullptr);
        return rc;
    }
    // The forwarding records device i was sent (the message from byte 20).
    std::vector<std::vector<uint8_t>> records(int i)
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &r : requests(i, kDevMsg))
            out.emplace_back(r.request.begin() + 20, r.request.begin() + 20 + sizeof(dms_urd_msg));
        return out;
    }
    // Nothing is left held on device 0.
    void released()
    {
        EXPECT_EQ(0u, GSYM(dms_hotreset_task_count)(0));
        EXPECT_EQ(0, snap(0).occupy_num);
    }
};

TEST_F(Urd, TheRecordMatchesItsLayoutAndTheAnswerLandsInTheOutput)
{
    uint8_t in[12];
    std::memcpy(in, devproc_urd_golden::kInput, sizeof(in));
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(0, forward(0x6003F, 0, kFilter24, in, sizeof(in), out, sizeof(out)));
    auto recs = records(1);
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(0, std::memcmp(recs[0].data(), devproc_urd_golden::kRecord, sizeof(dms_urd_msg)));
    EXPECT_TRUE(records(0).empty());
    // The firmware answers 40 bytes (its bytes 24 to 63); the rest of the
    // output stays as it was.
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(24 + i, out[i]) << i;
    for (int i = 40; i < 64; i++)
        EXPECT_EQ(0xEE, out[i]) << i;

    // The device id alone is forwarded with length 4 and no filter text.
    u32 dev = 0;
    ASSERT_EQ(0, forward(0x48, 3, nullptr, &dev, 4, out, sizeof(out)));
    recs = records(0);
    ASSERT_EQ(1u, recs.size());
    const dms_urd_msg *r = reinterpret_cast<const dms_urd_msg *>(recs[0].data());
    EXPECT_EQ(0x48u, r->main_cmd);
    EXPECT_EQ(3u, r->sub_cmd);
    EXPECT_EQ(0u, r->filter_len);
    EXPECT_EQ('\0', r->filter[0]);
    EXPECT_EQ(4u, r->payload_len);
    EXPECT_EQ(64u, r->out_len);
    released();
}

TEST_F(Urd, FailuresReleaseWhatTheyTook)
{
    std::vector<uint8_t> big(341, 0);
    uint8_t out[64];
    EXPECT_NE(0, forward(0x48, 3, nullptr, big.data(), (u32)big.size(), out, sizeof(out)));
    EXPECT_TRUE(gornesh_test::ring_contains("memcpy_s failed. (size=341, ret="));
    EXPECT_TRUE(gornesh_test::ring_contains("dms_set_urd_msg failed. (phy_id=0; ret="));
    EXPECT_TRUE(records(0).empty()) << "not forwarded";
    released();

    // An answer longer than the output is refused and the output untouched.
    u32 in = 0;
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(-EINVAL, forward(0x48, 3, nullptr, &in, 4, out, 16));
    EXPECT_TRUE(gornesh_test::ring_contains("size of payload is bigger than out_buff. (phy_id=0; payload_len=40; out_len=16)"));
    for (uint8_t b : out)
        ASSERT_EQ(0xEE, b);
    released();

    // A device that does not know the command: its code, no error line.
    for (int32_t code : {0xFFFE, -EOPNOTSUPP}) {
        hw_accel_answer_patch(acc[0], kDevMsg, 20, &code, 4);
        GSYM(tamsolt_clear)();
        EXPECT_EQ(code, forward(0x48, 3, nullptr, &in, 4, out, sizeof(out)));
        EXPECT_FALSE(gornesh_test::ring_contains("failed")) << code;
        hw_accel_answer_unpatch(acc[0], kDevMsg);
    }
    released();

    // Device 64, a device without a record, and a pending hot reset.
    struct Case {
        u32 dev;
        int rc;
        const char *log;
    } cases[] = {{64, -ENODEV, "Invalid dev_id. (dev_id=64)"},
                 {5, -ENODEV, "Transform virt id failed. (dev_id=5, ret="}};
    for (const auto &k : cases) {
        u32 dev = k.dev;
        EXPECT_EQ(k.rc, forward(0x48, 3, nullptr, &dev, 4, out, sizeof(out))) << k.log;
        EXPECT_TRUE(gornesh_test::ring_contains(k.log)) << k.log;
    }
    EXPECT_TRUE(gornesh_test::ring_contains("dms_trans_devid_to_phyid failed. (ret=-19)"));
    size_t sent = records(0).size();
    ASSERT_EQ(0, GSYM(uda_dev_ctrl)(0, DMS_UDA_CTRL_PRE_HOTRESET));
    EXPECT_EQ(-EBUSY, forward(0x48, 3, nullptr, &in, 4, out, sizeof(out)));
    EXPECT_TRUE(gornesh_test::ring_contains("Hotreset task cnt increase failed. (phys_id=0; ret=-16)"));
    EXPECT_EQ(sent, records(0).size()) << "not forwarded during a hot reset";
    ASSERT_EQ(0, GSYM(uda_dev_ctrl)(0, DMS_UDA_CTRL_PRE_HOTRESET_CANCEL));
    released();

    // Argument checks of the handler itself.
    dms_feature_def def{"DMS_URD_FORWARD_CMD_NAME", 0x48, 3, nullptr, nullptr, 0x7FF, 0, nullptr};
    EXPECT_EQ(-EINVAL, GSYM(dms_send_msg_to_device_by_h2d)(&def, (char *)&in, 3, (char *)out, 4));
    EXPECT_TRUE(gornesh_test::ring_contains("Input data is null or input data length is not enough. (in!=NULL; in_len=3)"));
    EXPECT_EQ(-EINVAL, GSYM(dms_send_msg_to_device_by_h2d)(&def, (char *)&in, 4, nullptr, 4));
    EXPECT_TRUE(gornesh_test::ring_contains("Output data is null or output data length is not enough. (out=NULL; out_len=4)"));
    EXPECT_EQ(-EINVAL, GSYM(dms_send_msg_to_device_by_h2d)(nullptr, (char *)&in, 4, (char *)out, 4));
    EXPECT_TRUE(gornesh_test::ring_contains("Para check failed."));
}

TEST_F(Urd, TheStressRowStampsTheCaller)
{
    struct task_struct *t = proc();
    uint8_t in[24] = {};
    uint8_t out[64];
    EXPECT_EQ(-EINVAL, forward(0x60043, 0, "module=0xc,info=0x26", in, 23, out, sizeof(out), t));
    EXPECT_TRUE(gornesh_test::ring_contains("param invalid.(feature=1; in=1; in_len=23)"));
    EXPECT_TRUE(records(0).empty());
    ASSERT_EQ(0, forward(0x60043, 0, "module=0xc,info=0x26", in, 24, out, sizeof(out), t));
    auto recs = records(0);
    ASSERT_EQ(1u, recs.size());
    const dms_urd_msg *r = reinterpret_cast<const dms_urd_msg *>(recs[0].data());
    EXPECT_EQ(24u, r->payload_len);
    EXPECT_EQ((u32)t->tgid, rd32(r->payload + 16));
    EXPECT_EQ(1u, rd32(r->payload + 20));
    EXPECT_STREQ("module=0xc,info=0x26", r->filter);
    EXPECT_EQ(20u, r->filter_len);
    released();
}

TEST_F(Urd, TheRowsLiveWithTheModule)
{
    char buf[4096] = {};
    ASSERT_GT(GSYM(dms_feature_print_feature_list)(buf), 0);
    std::string list(buf);
    for (const char *row : {"DMS_URD_FORWARD_CMD_NAME main=0x48 sub=0x3 filter=- privilege=0x7ff",
                            "DMS_URD_FORWARD_CMD_NAME main=0x6003f sub=0x0 filter=module=0xc,info=0x24 privilege=0xbf",
                            "DMS_URD_FORWARD_CMD_NAME main=0x6003f sub=0x0 filter=module=0xc,info=0x25 privilege=0xbf",
                            "DMS_URD_FORWARD_CMD_NAME main=0x60043 sub=0x0 filter=module=0xc,info=0x26 privilege=0xb1"})
        EXPECT_NE(std::string::npos, list.find(row)) << row << "\n" << list;
    ASSERT_EQ(0, sim_module_unload(module_name()));
    loaded = false;
    std::memset(buf, 0, sizeof(buf));
    GSYM(dms_feature_print_feature_list)(buf);
    EXPECT_EQ(std::string::npos, std::string(buf).find("DMS_URD_FORWARD_CMD_NAME")) << buf;
}

}  // namespace
