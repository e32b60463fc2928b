// Stream packs out of the rings: software records and slices told apart,
// bounds, frames across the ring's end, the retrace and its skipped tail,
// releases in and out of order, three tiles, merged packs and the room
// check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "h265e_param_set.h"
#include "h265e_stream.h"
#include "lorvest.h"

namespace {

constexpr u32 kLen = 8192;

// The storage goes well beyond buf_len because a slice may run past the ring's end without being
// split. The length, reserve and addresses are filled in before the bind. `r` points into this
// object's own vector, so a copy of a Ring would still address the original's bytes.
struct Ring {
    std::vector<u8> data = std::vector<u8>(4096 + 2 * kLen);
    valg_crcl_buf r{};
    Ring()
    {
        r.buf_len = kLen;
        r.reserve = 64;
        r.data_phys = 0x80000000ULL;
        r.data_virt = data.data();
        h265e_ring_bind(&r);
    }
};

class Stream : public ::testing::Test {
public:
    // Some tests call this again inside a loop. It clears the context and rebuilds the header
    // cache, but leaves the ring pointers and ring bytes as they were, so a test that needs a
    // fixed start sets the pointers itself.
    void SetUp() override
    {
        memset(&c_, 0, sizeof c_);
        c_.chn_id = 261;  // device 1, channel 5
        for (int i = 0; i < 3; i++)
            c_.ring[i] = &rings_[i].r;
        c_.stream_buf_num = 3;
        c_.tile_num = 1;
        c_.max_stream_cnt = 200;
        c_.width = 176, c_.height = 144;
        c_.regs = regs_.data();
        c_.reg_words = (u32)regs_.size();
        // The channel number within the device sits above bit 16: 261 is 1 * 256 + 5. A slice is
        // refused when this does not match chn_id.
        regs_[0x554 / 4] = 5u << 16;
        h265e_ps_input in = {};
        h265e_vui vui = {};
        in.width = 176, in.height = 144, in.ref_num = 1, in.bit_depth_sel = 1, in.colour_gamut = 1;
        in.chroma_qp_switch = 1, in.tile_num = 1, in.vui = &vui;
        ASSERT_EQ(h265e_init_param_set(&in, &cache_), 0);
        c_.cache = &cache_;
    }
    // The three parameter-set records as software writes them.
    void sets(u32 ring = 0)
    {
        h265e_write_buf_sps_pps(&rings_[ring].r, &cache_, c_.chn_id, 77);
        // The count of software records due is what makes the reader take the next bytes as a
        // record head. Without it they would be read as a slice described by the registers.
        c_.soft_cnt[ring] += 3;
    }
    // Slice `i` of the frame as the core writes it: `bytes` at wr_head
    // (contiguously, past the ring's end if need be), padded to 64, its
    // registers.
    void slice(u32 i, const std::string &bytes, bool last, u32 ring = 0, u32 type = 1, u32 kind = 1)
    {
        // With 300 bytes, `padded` is 320 and the low bits of the second register hold the 20
        // bytes of padding, from which the reader gets back the true length. `i` counts slices
        // within a frame and must stay below 16, since 0x3850 + 4 * 16 is already the other
        // register bank.
        valg_crcl_buf &r = rings_[ring].r;
        u32 padded = (u32)((bytes.size() + 63) / 64 * 64);
        memset(r.data_virt + r.wr_head, 0, padded);
        memcpy(r.data_virt + r.wr_head, bytes.data(), bytes.size());
        r.wr_head += padded;
        regs_[(0x3850 + 4 * i) / 4] = padded;
        regs_[(0x3890 + 4 * i) / 4] = (padded - (u32)bytes.size()) | type << 25 | kind << 28 | (last ? 1u << 31 : 0);
    }
    // slice() moves wr_head alone. The data counts as written for the reader once wr_tail has
    // caught up, so a commit comes between the writes and the first get.
    void commit()
    {
        for (Ring &g : rings_)
            g.r.wr_tail = g.r.wr_head;
    }
    u32 get(h265e_stream_pack *p)
    {
        u64 src = 0;
        return h265e_stream_get(&c_, p, nullptr, &src);
    }
    // `len` is counted from addr and includes pack_offset, so a software record's 64-byte head is
    // left out here and a slice, with offset 0, is taken whole.
    std::string bytes_of(const h265e_stream_pack &p)
    {
        const char *a = (const char *)(uintptr_t)p.addr;
        return std::string(a + p.pack_offset, a + p.len);
    }

    // The context keeps raw pointers to the rings, registers and cache, so all of them live in the
    // fixture beside it. The register array ends just past the two slice banks.
    Ring rings_[3];
    std::vector<u32> regs_ = std::vector<u32>(0x3900 / 4);
    h265e_header_cache cache_;
    h265e_stream_ctx c_;
};

// One IDR frame makes four packs, three with a 64-byte head and then the slice, and just the last
// ends the frame. stream_bytes counts payload without heads or padding.
TEST_F(Stream, SetsThenASliceThenReleases)
{
    h265e_stream_pack p;
    EXPECT_EQ(get(&p), 0xA00D800Eu) << "an empty ring";
    sets();
    // The explicit length of 6 is needed because the start code contains zero bytes, at which a
    // plain C string would end. The NAL byte 0x26 carries unit type 19, the data_type expected
    // below.
    std::string s0 = std::string("\x00\x00\x00\x01\x26\x01", 6) + std::string(150, 'x');
    slice(0, s0, true, 0, 5, 1);
    commit();
    std::vector<h265e_stream_pack> packs;
    const u32 want_type[] = {32, 33, 34, 19};
    const u32 want_len[] = {cache_.vps_len, cache_.sps_len, cache_.pps_len, (u32)s0.size()};
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(get(&p), 0u) << i;
        EXPECT_EQ(p.data_type, want_type[i]);
        EXPECT_EQ(p.pack_offset, i < 3 ? 64u : 0u);
        EXPECT_EQ(p.len - p.pack_offset, want_len[i]);
        EXPECT_EQ(p.is_frame_end, i == 3 ? 1u : 0u);
        packs.push_back(p);
    }
    EXPECT_EQ(bytes_of(packs[3]), s0);
    EXPECT_EQ(c_.stream_bytes, cache_.vps_len + cache_.sps_len + cache_.pps_len + (u32)s0.size());
    EXPECT_EQ(get(&p), 0xA00D800Eu);
    // Out of order: refused, nothing moves.
    u32 rt = rings_[0].r.rd_tail;
    // rd_tail still stands at packs[0], and a release is accepted only for the pack found there.
    // This is also why releasing packs[0] a second time fails at the end.
    EXPECT_EQ(h265e_stream_put(&c_, &packs[1]), 0xA00D8009u);
    EXPECT_EQ(rings_[0].r.rd_tail, rt);
    for (const h265e_stream_pack &q : packs)
        ASSERT_EQ(h265e_stream_put(&c_, &q), 0u);
    EXPECT_EQ(rings_[0].r.rd_tail, rings_[0].r.wr_head);
    // The release count goes up per frame, not per pack: four packs, one frame.
    EXPECT_EQ(c_.rls_stream_cnt, 1u);
    EXPECT_EQ(h265e_stream_put(&c_, &packs[0]), 0xA00D8009u) << "released twice";
}

TEST_F(Stream, SliceBytesThatLookLikeAHeadAreStillASlice)
{
    // The slice's own bytes carry this channel's id and the marker where a
    // head has them; no software record is due, so the registers give it.
    std::string s(200, '\0');
    s32 id = c_.chn_id;
    u32 mark = H265E_SOFT_MARK;
    memcpy(&s[0], "\x00\x00\x00\x01", 4);
    memcpy(&s[12], &id, 4);
    memcpy(&s[32], &mark, 4);
    s[0] = 0;  // len field 0 were it read as a head
    // soft_cnt is still 0, so the length comes from the registers: 256 padded bytes less 56 is
    // 200.
    slice(0, s, true);
    commit();
    h265e_stream_pack p;
    ASSERT_EQ(get(&p), 0u);
    EXPECT_EQ(p.len, 200u);
    EXPECT_EQ(p.data_type, 1u);
    EXPECT_EQ(p.is_frame_end, 1u);
}

// From 8064, slice `a` takes 320 bytes and ends at 8384, which is 192 past the ring's end. Slice
// `b` takes 128 more up to 8512, and 8512 - 8192 gives the 320 to which the pointers fold. Folding
// waits for the last slice so that the frame stays in one piece of memory.
TEST_F(Stream, AFrameAcrossTheEndFoldsAtItsLastSliceAndRetraces)
{
    valg_crcl_buf &r = rings_[0].r;
    r.rd_head = r.rd_tail = r.wr_tail = r.wr_head = kLen - 128;
    slice(0, std::string(300, 'a'), false);
    slice(1, std::string(120, 'b'), true);
    commit();
    h265e_stream_pack a, b;
    ASSERT_EQ(get(&a), 0u);
    EXPECT_EQ(r.rd_head, kLen - 128 + 320) << "not folded before the last slice";
    ASSERT_EQ(get(&b), 0u);
    EXPECT_EQ(b.addr, (u64)(uintptr_t)(r.data_virt + kLen + 192)) << "contiguous past the end";
    EXPECT_EQ(bytes_of(b), std::string(120, 'b'));
    EXPECT_EQ(b.is_frame_end, 1u);
    EXPECT_EQ(r.rd_head, 320u);
    EXPECT_EQ(r.wr_head, 320u) << "the write pointers folded at the frame end";
    ASSERT_EQ(h265e_stream_put(&c_, &a), 0u);
    ASSERT_EQ(h265e_stream_put(&c_, &b), 0u) << "a pack in the overflow part";
    EXPECT_EQ(r.rd_tail, 320u);
}

// When a frame ends with 640 bytes or fewer left before the ring's end, writing restarts at 0 and
// the rest is skipped. With 640 left the frame runs from 7488 to 7552, and its release must also
// take the 640 skipped bytes, or rd_tail would never meet the writer at 0. With 641 left nothing
// is skipped.
TEST_F(Stream, RetraceAt640And641)
{
    for (u32 left : {640u, 641u}) {
        SCOPED_TRACE(left);
        SetUp();
        valg_crcl_buf &r = rings_[0].r;
        u32 start = kLen - left - 64;
        r.rd_head = r.rd_tail = r.wr_tail = r.wr_head = start;
        slice(0, std::string(64, 'z'), true);
        commit();
        h265e_stream_pack p;
        ASSERT_EQ(get(&p), 0u);
        if (left == 640) {
            EXPECT_EQ(r.wr_head, 0u);
            EXPECT_EQ(r.rd_head, 0u);
            EXPECT_EQ(c_.tail_skip_len, 640u);
            ASSERT_EQ(h265e_stream_put(&c_, &p), 0u);
            EXPECT_EQ(r.rd_tail, 0u) << "the release takes the skipped tail too";
            EXPECT_EQ(c_.tail_skip_len, 0u);
        } else {
            EXPECT_EQ(r.wr_head, start + 64);
            EXPECT_EQ(c_.tail_skip_len, 0u);
            ASSERT_EQ(h265e_stream_put(&c_, &p), 0u);
            EXPECT_EQ(r.rd_tail, start + 64);
        }
    }
}

TEST_F(Stream, ThreeTilesEndTheFrameOnRingThree)
{
    c_.tile_num = 3;
    for (u32 t = 0; t < 3; t++)
        slice(t, std::string(70 + t, char('p' + t)), true, t);
    commit();
    for (u32 t = 0; t < 3; t++) {
        // The registers of each tile's core: one slice each, slice index 0.
        h265e_stream_pack p;
        // One register array serves all three tiles, so it is loaded with each tile's values just
        // before its get. The lengths 70, 71 and 72 all pad to 128. The reader moves to the next
        // ring after a tile's last slice and is back at ring 0 when the frame is done.
        regs_[0x3850 / 4] = 128;
        regs_[0x3890 / 4] = (128 - (70 + t)) | 1u << 25 | 1u << 28 | 1u << 31;
        ASSERT_EQ(get(&p), 0u) << t;
        EXPECT_EQ(p.is_frame_end, t == 2 ? 1u : 0u);
        EXPECT_EQ(bytes_of(p), std::string(70 + t, char('p' + t)));
    }
    EXPECT_EQ(c_.rd_ring_idx, 0u);
}

// In this mode a single get joins the parameter sets and the slice into one pack, with pack_info
// giving each part's place. Offsets run without record heads, so the PPS starts at vps_len +
// sps_len. One release then frees the three records and the slice together.
TEST_F(Stream, MergedPackCarriesTheSetsBeforeTheFirstSlice)
{
    for (u32 recovery : {0u, 20u}) {
        SCOPED_TRACE(recovery);
        SetUp();
        c_.one_stream_buf = 1;
        // Setting the length alone is enough: the pack is compared with the first `t` bytes of the
        // cache, whatever the 20 bytes after the PPS hold. The recovery point adds a sixth
        // pack_info entry at the end.
        cache_.recovery_sei_len = recovery;
        sets();
        std::string s0 = std::string("\x00\x00\x00\x01\x26\x01", 6) + std::string(100, 'q');
        slice(0, s0, true, 0, 5, 1);
        commit();
        h265e_stream_pack p;
        ASSERT_EQ(get(&p), 0u);
        u32 t = cache_.vps_len + cache_.sps_len + cache_.pps_len + recovery;
        EXPECT_EQ(p.data_type, 19u);
        EXPECT_EQ(p.is_frame_end, 1u);
        ASSERT_EQ(p.pack_info_num, recovery ? 6u : 5u);
        EXPECT_EQ(p.pack_info[0].pack_type, 32u);
        EXPECT_EQ(p.pack_info[2].pack_offset, cache_.vps_len + cache_.sps_len);
        EXPECT_EQ(p.pack_info[2].pack_length, cache_.pps_len);
        if (recovery) {
            EXPECT_EQ(p.pack_info[5].pack_length, recovery);
        }
        std::string got = bytes_of(p);
        EXPECT_EQ(got, std::string((const char *)cache_.data, t) + s0);
        EXPECT_EQ(c_.stream_bytes, t + (u32)s0.size());
        ASSERT_EQ(h265e_stream_put(&c_, &p), 0u);
        EXPECT_EQ(rings_[0].r.rd_tail, rings_[0].r.wr_head);
    }
}

// Each step first restores the register changed before it, so that just one thing is wrong at a
// time. A refused get leaves rd_head where it was, and the same slice can be asked for again.
TEST_F(Stream, BadRecordsAreRefused)
{
    // A slice the registers give as longer than what was committed.
    slice(0, std::string(100, 'k'), true);
    commit();
    regs_[0x3850 / 4] = 4096;
    h265e_stream_pack p;
    EXPECT_EQ(get(&p), 0xA00D8003u);
    EXPECT_EQ(rings_[0].r.rd_head, 0u);
    // Another channel's slice.
    regs_[0x3850 / 4] = 128;
    regs_[0x554 / 4] = 6u << 16;
    EXPECT_EQ(get(&p), 0xA00D8003u);
    // Ring words that do not fit together.
    regs_[0x554 / 4] = 5u << 16;
    // Only 128 bytes were written, so a read position of 200 is ahead of the data. This gives a
    // different code from a bad slice.
    rings_[0].r.rd_head = 200;
    EXPECT_EQ(get(&p), 0xFFFFFFFFu);
}

// Free space is the gap from wr_head to rd_tail less the 64-byte reserve: 1000 - 600 - 64 is 336,
// below the 506 needed, and 1200 - 600 - 64 is 536, above it.
TEST_F(Stream, RoomForTheNextFrame)
{
    valg_crcl_buf &r = rings_[0].r;
    EXPECT_EQ(h265e_stream_buf_stat(&c_), 1u);  // need 506 of 8128
    r.rd_tail = 1000, r.rd_head = r.wr_tail = r.wr_head = 600;
    EXPECT_EQ(h265e_stream_buf_stat(&c_), 0u) << "336 free";
    r.rd_tail = 1200;
    EXPECT_EQ(h265e_stream_buf_stat(&c_), 1u) << "536 free";
    // last_free_len equals the present 536, so no space has come back since a frame failed to fit,
    // and another try is refused although 506 would do.
    c_.last_frm_fit = 0, c_.last_free_len = 536;
    EXPECT_EQ(h265e_stream_buf_stat(&c_), 0u) << "the last frame did not fit and nothing was released";
    c_.last_frm_fit = 1, c_.stream_cnt = 200;
    EXPECT_EQ(h265e_stream_buf_stat(&c_), 0u) << "200 frames held";
    // Just 536 bytes are free, yet the answer is yes: a need larger than the whole ring could
    // never be met, and waiting for it would stop the channel for good.
    c_.width = 4096, c_.height = 2160, c_.stream_cnt = 0;
    EXPECT_EQ(h265e_stream_buf_stat(&c_), 1u) << "a need above the ring's length";
}

// The writer has wrapped and reached rd_tail, which is allowed, with wr_tail at 50 trailing
// behind. Four equal pointers are accepted as well. In the last case the reader has wrapped to 60
// while just 50 bytes are committed there, so it is ahead of the data.
TEST_F(Stream, AFullTurnIsConsistent)
{
    valg_crcl_buf &r = rings_[0].r;
    r.rd_tail = 100, r.rd_head = 100, r.wr_tail = 50, r.wr_head = 100;
    EXPECT_TRUE(h265e_ring_consistent(&r)) << "written all the way round to rd_tail";
    r.wr_tail = 100;
    EXPECT_TRUE(h265e_ring_consistent(&r));
    r.rd_head = 60, r.wr_tail = 50;
    EXPECT_FALSE(h265e_ring_consistent(&r));
}

}  // namespace
