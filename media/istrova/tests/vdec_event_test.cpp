// The firmware's events on a video channel and the status record they
// show up in.
#include <cstdlib>
#include <cstring>

#include "vdec_fixture.h"

#include <sim/user_fixed.h>

namespace {

using vdectest::h264_attr;
using vdectest::VdecTest;

constexpr long E(u32 code) { return (long)(s32)code; }

class VdecEventTest : public VdecTest {
protected:
    // The 72-byte status record as words.
    std::vector<u32> status(User &u)
    {
        u32 rec[18];
        memset(rec, 0xEE, sizeof(rec));
        EXPECT_EQ(u.ioctl(VDEC_IOC_GET_CHN_STATE, &rec), 0);
        return std::vector<u32>(rec, rec + 18);
    }
    static int raise(s32 id, s32 type, void *arg = nullptr, u32 len = 0)
    {
        return SIM_EXPORT(tarnwyn_raise_event)(id, type, arg, len);
    }
};

// Each event type by its number: the counter it raises in the status
// record, or the answer of a type without handling or without argument.
TEST_F(VdecEventTest, EventTable)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    s32 id = fw_chan(0);
    ASSERT_GE(id, 0);
    u8 arg[32] = {};
    u16 sizes[4] = {4000, 3000, 1920, 1080};
    memcpy(arg, sizes, sizeof(sizes));
    struct Row {
        s32 type;
        bool with_arg;
        int answer;
        int word;  // status word raised by one, -1 none
    } rows[] = {
        {0, true, -1, -1},     {6, true, -1, -1},       {129, true, -1, -1},    {-3, true, -1, -1},
        {2, false, (int)VDEC_ERR_NULL_PTR, -1},         {108, false, (int)VDEC_ERR_NULL_PTR, -1},
        {108, true, 0, 8},     {102, true, 0, 9},       {100, true, 0, 10},     {103, true, 0, 10},
        {104, true, 0, 10},    {112, true, 0, 10},      {114, true, 0, 10},     {121, true, 0, 10},
        {109, true, 0, 11},    {110, true, 0, 11},      {111, true, 0, 11},     {120, true, 0, 11},
        {106, true, 0, 12},    {107, true, 0, 13},      {124, true, 0, 14},     {1, true, 0, -1},
        {3, false, 0, -1},     {4, false, 0, -1},       {7, false, 0, -1},      {20, false, 0, -1},
        {101, false, 0, -1},   {105, false, 0, -1},     {116, false, 0, -1},    {118, false, 0, -1},
        {122, false, 0, -1},   {123, false, 0, -1},     {2, true, 0, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.type);
        std::vector<u32> before = status(u);
        EXPECT_EQ(raise(id, r.type, r.with_arg ? arg : nullptr, r.with_arg ? sizeof(arg) : 0), r.answer);
        std::vector<u32> after = status(u);
        for (int w = 7; w <= 14; w++)
            EXPECT_EQ(after[(size_t)w], before[(size_t)w] + (w == r.word ? 1u : 0u)) << "word " << w;
    }
    EXPECT_EQ(raise(id + 40, 113), (int)VDEC_ERR_UNEXIST) << "no channel of that firmware id";
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// Event 128: the given-up out buffer becomes an error picture on busy,
// fetched by get image with its result word (the code when 3 or 4, 2 for
// the error flag, else 1); with every node busy the rest waits in the
// firmware's error ring for the next drain.
TEST_F(VdecEventTest, ErrorBuffersBecomeErrorPictures)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    s32 id = fw_chan(0);
    uint8_t *b = u.p.alloc(4096);
    auto get = [&](u32 ms, u32 *result, u64 *out_addr) {
        vdec_get_image_rec g{};
        g.milli_sec = ms;
        g.pic_info_addr = (u64)(uintptr_t)b;
        g.frame_info_addr = (u64)(uintptr_t)(b + 352);
        g.ext_info_addr = (u64)(uintptr_t)(b + 392);
        long r = u.ioctl(VDEC_IOC_GET_IMAGE, &g);
        memcpy(result, b + 256, 4);
        memcpy(out_addr, b + 144, 8);
        return r;
    };
    auto raise_err = [&](u64 addr, u32 flag, u32 code) {
        vdec_out_buf ob{};
        ob.buffer_addr = addr;
        vfmw_evt_err_buf e{};
        e.out_buf = (u64)(uintptr_t)&ob;
        e.err_flag = flag;
        e.err_code = code;
        return raise(id, 128, &e, sizeof(e));
    };
    struct Row {
        u32 flag, code, result;
    } rows[] = {{0, 4, 4}, {0, 3, 3}, {0, 5, 1}, {0, 0, 1}, {1, 4, 2}, {1, 7, 2}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.flag) + "/" + std::to_string(r.code));
        EXPECT_EQ(raise_err(0x123000, r.flag, r.code), 0);
        EXPECT_EQ(status(u)[3], 1u) << "one frame in use";
        u32 result = 0;
        u64 addr = 0;
        ASSERT_EQ(get(0, &result, &addr), 0);
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(addr, 0x123000u) << "the application's buffer";
        EXPECT_EQ(status(u)[3], 0u);
    }
    vfmw_evt_err_buf none{};
    EXPECT_EQ(raise(id, 128, &none, sizeof(none)), 0) << "no record: nothing";
    EXPECT_EQ(status(u)[3], 0u);
    // Forty nodes: the forty-first buffer stays in the error ring.
    for (u32 i = 0; i < 41; i++)
        ASSERT_EQ(raise_err(0x200000 + i * 0x1000, 0, 4), 0);
    EXPECT_EQ(status(u)[3], 41u) << "40 busy and one waiting";
    u32 result = 0;
    u64 addr = 0;
    ASSERT_EQ(get(0, &result, &addr), 0);
    EXPECT_EQ(addr, 0x200000u) << "in order";
    EXPECT_EQ(raise_err(0x300000, 0, 4), 0);
    EXPECT_EQ(status(u)[3], 41u) << "the next drain took one more";
    for (u32 i = 1; i < 41; i++) {
        ASSERT_EQ(get(0, &result, &addr), 0);
        EXPECT_EQ(addr, 0x200000u + i * 0x1000);
        if (i == 39) {
            EXPECT_EQ(raise_err(0x301000, 0, 4), 0);  // drains the waiting buffer too
        }
    }
    for (u64 want : {0x300000u, 0x301000u}) {
        ASSERT_EQ(get(0, &result, &addr), 0);
        EXPECT_EQ(addr, want);
    }
    EXPECT_EQ(status(u)[3], 0u);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// A 32-bit caller's get image: the upper halves of the three destination
// addresses (bytes 8, 16 and 24 of the record) are junk and are cleared,
// so the picture, frame and extra records reach the caller's low buffers;
// a 64-bit caller's record with the same addresses is refused and the
// picture stays for the next get.
TEST_F(VdecEventTest, CompatGetImageWidensTheThreeAddresses)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    s32 id = fw_chan(0);
    void *mem = aligned_alloc(4096, 4096);
    memset(mem, 0xEE, 4096);
    u.p.enter();
    const unsigned long low = 0x31000000ul;
    ASSERT_EQ(sim_user_map_fixed(low, mem, 4096), 0);
    struct Unmap {
        User &u;
        unsigned long at;
        void *mem;
        ~Unmap()
        {
            u.p.enter();
            sim_user_unmap_fixed(at);
            free(mem);
        }
    } unmap{u, low, mem};
    vdec_out_buf ob{};
    ob.buffer_addr = 0x500000;
    ob.pts = 77;
    vfmw_evt_err_buf e{};
    e.out_buf = (u64)(uintptr_t)&ob;
    e.err_code = 4;
    ASSERT_EQ(raise(id, 128, &e, sizeof(e)), 0);
    vdec_get_image_rec g{};
    g.pic_info_addr = 0xDEADBEEF00000000ull | low;
    g.frame_info_addr = 0xCAFEF00D00000000ull | (low + 352);
    g.ext_info_addr = 0x1234567800000000ull | (low + 392);
    uint8_t *rec = u.p.alloc(4096);
    memcpy(rec, &g, sizeof(g));
    EXPECT_EQ(u.ioctl(VDEC_IOC_GET_IMAGE, &g), E(VDEC_ERR_ILLEGAL_PARAM)) << "a 64-bit caller's addresses as they are";
    EXPECT_EQ(u.f->f_op->compat_ioctl(u.f, VDEC_IOC_GET_IMAGE, (unsigned long)rec), 0);
    const uint8_t *m = (const uint8_t *)mem;
    u32 result;
    u64 addr, fpts;
    memcpy(&result, m + 256, 4);
    memcpy(&addr, m + 144, 8);
    memcpy(&fpts, m + 352 + 8, 8);
    EXPECT_EQ(result, 4u) << "the picture record at the low address";
    EXPECT_EQ(addr, 0x500000u);
    EXPECT_EQ(fpts, 77u) << "the frame record at the low address";
    bool ext_written = false;
    for (u32 i = 392; i < 488; i++)
        ext_written = ext_written || m[i] != 0xEE;
    EXPECT_TRUE(ext_written) << "the extra record at the low address";
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// The status record of a created channel: type, bytes held, receiving.
TEST_F(VdecEventTest, StatusFields)
{
    User u;
    vdec_chn_attr a = h264_attr(320, 240);
    ASSERT_EQ(u.create(0, a), 0);
    std::vector<u32> w = status(u);
    EXPECT_EQ(w[0], (u32)PT_H264);
    EXPECT_EQ(w[1], 0u);
    EXPECT_EQ(w[4], 0u);
    EXPECT_EQ(w[6], 0u);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    EXPECT_EQ(status(u)[4], 1u) << "receiving";
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    u32 rec[18] = {};
    EXPECT_EQ(u.ioctl(VDEC_IOC_GET_CHN_STATE, &rec), (long)(int)VDEC_ERR_UNEXIST) << "destroyed";
}

}  // namespace
