// Through the road: the SEI units in the assembled stream (queued user
// data ahead of its picture, the marker and mastering display after the
// sets of an IDR and of a refresh start, the recovery point there), and
// stream copies made as the channel layer makes them, which decode to the
// pictures they copy.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "h265e_road_fixture.h"

namespace {

using h265road::H265eRoad;

TEST_F(H265eRoad, RefreshStartsAndQueuedUserDataCarryTheirSei)
{
    const unsigned w = 352, h = 288, n = 6;
    gop_len_ = 4;
    ASSERT_EQ(create(0, w, h, 0x200000, 30), 0u);
    // Row refresh of two CTU rows a picture: 5 rows, 3 pictures a cycle.
    h265e_intra_refresh ir = {1, 0, 2, 30};
    ASSERT_EQ(slot<u32(s32, const h265e_intra_refresh *)>(H265E_SET_INTRA_REFRESH)(0, &ir), 0u);
    Pictures pics = pictures(w, h, n);
    Run r;
    // A user-data unregistered SEI queued before frame 1 (its producer's
    // complete unit).
    const std::vector<u8> ud = {0, 0, 0, 1, 0x4E, 0x01, 0x05, 0x13, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x10, 'a', 'b', 'c', 0x80};
    auto insert = SIM_EXPORT(h265e_insert_user_data);
    EXPECT_EQ(insert(0, ud.data(), 5), H265E_ERR_ILLEGAL_PARAM);
    for (unsigned k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        proc_->enter();
        if (k == 1) {
            ASSERT_EQ(insert(0, ud.data(), (u32)ud.size()), 0u);
        }
        ASSERT_EQ(frame(0, pic_of(pics, k, w, h), k), 0u);
        drain(0, r.stream);
        r.recs += recon(0, w, h);
    }
    EXPECT_TRUE(decode(r.stream) == r.recs) << "ffmpeg's frames are the reconstructions";
    EXPECT_TRUE(decode265(r.stream, w, h) == r.recs) << "dec265's frames are the reconstructions";
    std::map<std::string, std::vector<long>> t = trace(r.stream);
    // IDR: sets, marker, mastering; frame 1: user data; frame 4 starts a
    // refresh cycle: sets, marker, mastering, recovery point.
    EXPECT_EQ(t["last_payload_type_byte"], (std::vector<long>{229, 137, 5, 229, 137, 6}));
    EXPECT_EQ(t["recovery_poc_cnt"], (std::vector<long>{2}));
    EXPECT_EQ(t["exact_match_flag"], (std::vector<long>{1}));
    EXPECT_EQ(t["broken_link_flag"], (std::vector<long>{0}));
    std::vector<long> nal = t["nal_unit_type"];
    std::vector<long> want = {32, 33, 34, 39, 39, 19, 39, 1, 1, 1, 32, 33, 34, 39, 39, 39, 1, 1};
    ASSERT_GE(nal.size(), want.size());
    EXPECT_EQ(std::vector<long>(nal.end() - (long)want.size(), nal.end()), want);
    // The refresh start is a non-IDR picture: one IDR in the stream. Cut
    // there (at its VPS), the stream decodes from the recovery point on to
    // the same pictures.
    size_t cut = std::string::npos;
    for (size_t at = 0, sets = 0; (at = r.stream.find(std::string("\0\0\0\1\x40\x01", 6), at)) != std::string::npos;
         at++)
        if (++sets == 2)
            cut = at;
    ASSERT_NE(cut, std::string::npos);
    std::string tail = decode(r.stream.substr(cut));
    ASSERT_EQ(tail.size(), 2 * pics.fsz);
    EXPECT_TRUE(tail == r.recs.substr(4 * pics.fsz)) << "the refresh start and the picture after it";
    EXPECT_EQ(t["slice_type"], (std::vector<long>{2, 1, 1, 1, 2, 1}));
    EXPECT_EQ(t["slice_pic_order_cnt_lsb"], (std::vector<long>{1, 2, 3, 4, 5}));
}

// The channel layer's part of a copy: after the last pack of a frame, ask
// whether a copy follows; then copy each pack with its index, the frame's
// rounded byte total and a cursor, and hand the copies out as a frame.
TEST_F(H265eRoad, StreamCopiesDecodeToThePicturesTheyCopy)
{
    const unsigned w = 352, h = 288, n = 5;
    ASSERT_EQ(create(0, w, h, 0x200000, 30), 0u);
    struct h265e_stream_copy sc = {1, 1};
    ASSERT_EQ(slot<u32(s32, const struct h265e_stream_copy *)>(H265E_SET_STREAM_COPY)(0, &sc), 0u);
    Pictures pics = pictures(w, h, n);
    std::string stream, recs;
    unsigned copies = 0;
    auto get = slot<u32(s32, venc_stream_pack *, u32 *, u64 *)>(H265E_GET_BIT_STREAM);
    auto put = slot<u32(s32, const venc_stream_pack *)>(H265E_PUT_BIT_STREAM);
    auto is_copy = slot<u32(s32)>(H265E_GET_OUTPUT_IS_COPY_STREAM);
    auto copy = slot<u32(s32, const venc_stream_pack *, u32, venc_stream_pack *, u32, u32 *)>(H265E_STREAM_COPY);
    for (unsigned k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        proc_->enter();
        ASSERT_EQ(frame(0, pic_of(pics, k, w, h), k), 0u);
        std::vector<venc_stream_pack> got;
        u32 rounded = 0;
        for (int i = 0; i < 64; i++) {
            venc_stream_pack p = {};
            u32 extra = 0;
            u64 src = 0;
            if (get(0, &p, &extra, &src) != 0)
                break;
            stream.append((const char *)(uintptr_t)p.addr + p.pack_offset, p.len - p.pack_offset);
            rounded += (p.len + 63) & ~63u;
            got.push_back(p);
            if (p.is_frame_end)
                break;
        }
        ASSERT_FALSE(got.empty());
        std::string rec = recon(0, w, h);
        recs += rec;
        std::vector<venc_stream_pack> out;
        if (got.back().data_type == 1 && is_copy(0)) {
            u32 cursor = 0;
            for (u32 i = 0; i < got.size(); i++) {
                venc_stream_pack o = {};
                EXPECT_EQ(copy(0, &got[i], rounded, &o, i, &cursor), 0u);
                ASSERT_NE(o.addr, 0u);
                stream.append((const char *)(uintptr_t)o.addr, o.len);
                out.push_back(o);
            }
            EXPECT_EQ(out.back().is_frame_end, 1u);
            recs += rec;
            copies++;
        }
        for (const venc_stream_pack &p : got)
            EXPECT_EQ(put(0, &p), 0u);
        for (const venc_stream_pack &p : out)
            EXPECT_EQ(put(0, &p), 0u);
    }
    // Copies after POCs 1, 3, 5, 7: frames 1 to 4 are POCs 1, 3, 5, 7.
    EXPECT_EQ(copies, 4u);
    std::string dec = decode(stream);
    ASSERT_EQ(dec.size(), (size_t)(n + copies) * pics.fsz);
    EXPECT_TRUE(dec == recs) << "each copy decodes to the picture it copies";
    EXPECT_TRUE(decode265(stream, w, h) == recs) << "dec265 agrees";
    std::map<std::string, std::vector<long>> t = trace(stream);
    EXPECT_EQ(t["slice_pic_order_cnt_lsb"], (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(t["short_term_ref_pic_set_sps_flag"], std::vector<long>(8, 1));
    EXPECT_EQ(t["short_term_ref_pic_set_idx"], (std::vector<long>{0, 1, 0, 1, 0, 1, 0, 1}));
    ASSERT_FALSE(t["num_short_term_ref_pic_sets"].empty());
    EXPECT_EQ(t["num_short_term_ref_pic_sets"], std::vector<long>(t["num_short_term_ref_pic_sets"].size(), 2));
    hw_vedu_h265_stats st = hw_vedu_h265_get_stats(body_);
    EXPECT_EQ(st.model_faults, 0u);
    EXPECT_EQ(st.driver_faults, 0u);
}

// The decision by POC, interval and group length, and its refusals: no
// copy for a picture whose slices cannot be patched or that the ring
// cannot hold twice.
TEST_F(H265eRoad, CopyDecisionByPocIntervalAndGroup)
{
    ASSERT_EQ(create(0, 352, 288, 0x200000, 30), 0u);
    h265e_chn *c = ctx(0);
    auto is_copy = slot<u32(s32)>(H265E_GET_OUTPUT_IS_COPY_STREAM);
    auto copies = [&](u32 en, u32 interval) {
        c->stream_copy = {en, interval};
        c->copy_mode = 1;
        std::vector<u32> out;
        for (u32 p = 0; p < 30; p++) {
            c->slice.poc.poc = p;
            c->copy_ok = 1;
            if (is_copy(0))
                out.push_back(p);
        }
        return out;
    };
    EXPECT_TRUE(copies(1, 0).empty());
    EXPECT_TRUE(copies(0, 3).empty());
    EXPECT_EQ(copies(1, 1), (std::vector<u32>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27}));
    EXPECT_EQ(copies(1, 2), (std::vector<u32>{1, 4, 7, 10, 13, 16, 19, 22, 25, 28}));
    // A group whose sets were made without the copy mode, or a picture the
    // read-back judged unfit, is never copied.
    c->stream_copy = {1, 1};
    c->slice.poc.poc = 1;
    c->copy_ok = 1;
    c->copy_mode = 0;
    EXPECT_EQ(is_copy(0), 0u);
    c->copy_mode = 1;
    c->copy_ok = 0;
    EXPECT_EQ(is_copy(0), 0u);
}

}  // namespace
