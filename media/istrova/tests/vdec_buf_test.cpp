// The decoded-frame lists and the picture sizes, on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vdec_buf.h"

namespace {

class VdecBufTest : public ::testing::Test {
protected:
    void SetUp() override { vdec_buf_init(&s_, sizeof(struct vdec_frame_node)); }
    void TearDown() override { vdec_buf_release(&s_); }
    // n nodes taken off free, picture blocks of 0x1000 bytes at 0x10000 * (i + 1).
    std::vector<vdec_frame_node *> nodes(int n)
    {
        std::vector<vdec_frame_node *> v;
        for (int i = 0; i < n; i++) {
            EXPECT_NE(vdec_buf_alloc_free_node(&s_), nullptr);
        }
        for (int i = 0; i < n; i++) {
            vdec_frame_node *p = vdec_buf_get(&s_, VDEC_Q_FREE);
            p->vb.pic.phys = 0x10000ull * (u64)(i + 1);
            p->vb.pic.size = 0x1000;
            v.push_back(p);
        }
        return v;
    }
    vdec_buf_set s_;
};

TEST_F(VdecBufTest, QueuesKeepOrderAndCounts)
{
    auto v = nodes(4);
    EXPECT_EQ(s_.total, 4u);
    EXPECT_EQ(vdec_buf_count(&s_, VDEC_Q_FREE), 0u);
    for (auto *p : v)
        vdec_buf_put(&s_, VDEC_Q_VFMW, p);
    vdec_buf_put(&s_, VDEC_Q_USER, v[0]);  // nothing puts on user
    EXPECT_EQ(vdec_buf_count(&s_, VDEC_Q_USER), 0u);
    vdec_buf_put(&s_, VDEC_Q_BUSY, nullptr);
    EXPECT_EQ(vdec_buf_count(&s_, VDEC_Q_VFMW), 4u);
    EXPECT_EQ(vdec_buf_query(&s_, VDEC_Q_VFMW), v[0]);
    EXPECT_EQ(vdec_buf_get(&s_, VDEC_Q_VFMW), v[0]);
    EXPECT_EQ(vdec_buf_get(&s_, VDEC_Q_VFMW), v[1]);
    EXPECT_EQ(vdec_buf_count(&s_, VDEC_Q_VFMW), 2u);
    EXPECT_EQ(vdec_buf_get(&s_, VDEC_Q_BUSY), nullptr) << "empty";
    EXPECT_EQ(vdec_buf_is_empty(&s_, VDEC_Q_BUSY), 1);
    vdec_buf_put(&s_, VDEC_Q_BUSY, v[0]);
    vdec_buf_put(&s_, VDEC_Q_VGS, v[1]);
    vdec_buf_clean_up(&s_);
    EXPECT_EQ(vdec_buf_count(&s_, VDEC_Q_BUSY), 0u);
    EXPECT_EQ(vdec_buf_count(&s_, VDEC_Q_FREE), 1u) << "busy to free, vgs stays";
    EXPECT_EQ(vdec_buf_count(&s_, VDEC_Q_VGS), 1u);
}

// Address look-ups: the half-open range of the picture block, the node
// nearer the head first.
TEST_F(VdecBufTest, AddressLookups)
{
    auto v = nodes(3);
    v[2]->vb.pic.phys = 0x10800;  // overlaps the first node's range
    for (auto *p : v)
        vdec_buf_put(&s_, VDEC_Q_VFMW, p);
    struct Row {
        u64 addr;
        int want;  // index, -1 none
    } rows[] = {{0x10000, 0}, {0x10FFF, 0}, {0x10800, 0}, {0x11000, 2}, {0x20000, 1}, {0x21000, -1}, {0xFFFF, -1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.addr);
        vdec_frame_node *p = vdec_buf_find(&s_, VDEC_Q_VFMW, r.addr, false);
        EXPECT_EQ(p, r.want < 0 ? nullptr : v[(size_t)r.want]);
    }
    EXPECT_EQ(vdec_buf_find(&s_, VDEC_Q_VFMW, 0x10800, true), v[0]);
    EXPECT_EQ(vdec_buf_count(&s_, VDEC_Q_VFMW), 2u);
    EXPECT_EQ(vdec_buf_find(&s_, VDEC_Q_VFMW, 0x10800, true), v[2]) << "the other holder now";
    EXPECT_EQ(vdec_buf_find(&s_, VDEC_Q_BUSY, 0x20000, true), nullptr);
    vdec_buf_put(&s_, VDEC_Q_FREE, v[0]);
    vdec_buf_put(&s_, VDEC_Q_FREE, v[2]);
}

// Release frees the nodes of every queue and keeps the payload size.
TEST_F(VdecBufTest, ReleaseFromEveryQueue)
{
    auto v = nodes(6);
    const vdec_buf_queue qs[] = {VDEC_Q_FREE, VDEC_Q_VFMW, VDEC_Q_BUSY, VDEC_Q_VGS, VDEC_Q_VGS_WORKING, VDEC_Q_BUSY};
    for (size_t i = 0; i < 6; i++)
        vdec_buf_put(&s_, qs[i], v[i]);
    vdec_buf_release(&s_);
    EXPECT_EQ(s_.total, 0u);
    for (u32 q = 0; q < VDEC_Q_NUM; q++)
        EXPECT_EQ(s_.count[q], 0u) << q;
    EXPECT_EQ(s_.payload_size, sizeof(struct vdec_frame_node));
}

TEST(VdecFrameSize, Table)
{
    struct Row {
        u32 type, w, h, format, bit;
        u64 pic, pmv;
    } rows[] = {
        {96, 1920, 1080, 1, 0, 3168256, 522240},
        {265, 1920, 1080, 1, 0, 3168256, 130560},
        {265, 1920, 1080, 1, 1, 2 * 1920 * 1088 + 128 * 1088 / 4, 130560},
        {265, 1920, 1080, 18, 1, 1920ull * 1088 * 3, 130560},
        {265, 1920, 1080, 1, 2, 0, 130560},
        {96, 100001, 64, 1, 0, 0, 0},
        {265, 64, 100001, 1, 0, 0, 0},
        {26, 1920, 1080, 2, 0, 1920ull * 1088 * 3 / 2, 0},
        {26, 1920, 1080, 12, 0, 5760ull * 1088, 0},
        {26, 1920, 1080, 10000, 0, 0, 0},
        {7, 1920, 1080, 1, 0, 0, 0},
        // Above the 32-bit range: computed in 64 bits.
        {96, 80000, 80000, 1, 0, (80000ull * 80000 / 512) * 768 + 5120ull * 80000 / 4, 1600000000ull},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
        vdec_frame_size f{r.type, r.w, r.h, r.format, r.bit, 99, 99};
        vdec_update_frame_size(&f, 0);
        EXPECT_EQ(f.pic_size, r.pic);
        EXPECT_EQ(f.pmv_size, r.pmv);
    }
    vdec_frame_size big{96, 80000, 80000, 1, 0, 0, 0};
    vdec_update_frame_size(&big, 4096ull * 4096 * 2);
    EXPECT_EQ(big.pic_size, 0u) << "beyond the channel's largest picture";
}

}  // namespace

namespace {
// A set still zero (a channel record never created) holds nothing and
// takes nothing.
TEST(VdecBufZero, NeverInitialisedSet)
{
    vdec_buf_set s;
    memset(&s, 0, sizeof(s));
    EXPECT_EQ(vdec_buf_alloc_free_node(&s), nullptr);
    EXPECT_EQ(vdec_buf_get(&s, VDEC_Q_FREE), nullptr);
    EXPECT_EQ(vdec_buf_find(&s, VDEC_Q_VFMW, 0, true), nullptr);
    vdec_buf_clean_up(&s);
    vdec_buf_release(&s);
    EXPECT_EQ(s.total, 0u);
}
}  // namespace
