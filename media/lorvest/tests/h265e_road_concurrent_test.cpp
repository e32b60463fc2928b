// An H.265 channel whose packs are fetched and released on a thread of their
// own while frames are encoded: the fetch meets frames being committed, the
// stream state is read between them, and the packs still assemble into the
// stream of the frames kept.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "h265e_road_fixture.h"

extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using h265road::H265eRoad;

TEST_F(H265eRoad, PacksAreFetchedAndReleasedWhileFramesAreEncoded)
{
    const unsigned w = 352, h = 288, n = 8;
    ASSERT_EQ(create(0, w, h, 0x200000, 30), 0u);
    Pictures pics = pictures(w, h, n);
    std::atomic<unsigned> ends{0};
    std::atomic<bool> stop{false};
    std::atomic<unsigned> bad{0};
    std::string stream;
    auto get = slot<u32(s32, venc_stream_pack *, u32 *, u64 *)>(H265E_GET_BIT_STREAM);
    auto put = slot<u32(s32, const venc_stream_pack *)>(H265E_PUT_BIT_STREAM);
    auto state = slot<u32(s32, u32 *)>(H265E_STREAM_BUF_STATE);
    std::thread reader([&] {
        proc_->enter();
        while (!stop.load() && ends.load() < n) {
            u32 ok = 0;
            if (state(0, &ok) != 0)
                bad++;
            venc_stream_pack p = {};
            u32 extra = 0;
            u64 src = 0;
            if (get(0, &p, &extra, &src) != 0) {
                std::this_thread::yield();
                continue;
            }
            stream.append((const char *)(uintptr_t)p.addr + p.pack_offset, p.len - p.pack_offset);
            if (put(0, &p) != 0)
                bad++;
            if (p.is_frame_end)
                ends++;
        }
    });
    struct Join {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Join()
        {
            stop = true;
            if (t.joinable())
                t.join();
        }
    } join{stop, reader};
    std::string recs;
    for (unsigned k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        proc_->enter();
        ASSERT_EQ(frame(0, pic_of(pics, k, w, h), k), 0u);
        recs += recon(0, w, h);
    }
    ASSERT_TRUE(simtest::wait_until([&] { return ends.load() == n; }, "the packs of every frame"));
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_TRUE(decode(stream) == recs) << "ffmpeg's frames are the reconstructions";
    EXPECT_TRUE(decode265(stream, w, h) == recs) << "dec265's frames are the reconstructions";
}


// The coding-parameter slots set and read on a thread of their own while
// frames are encoded and fetched: each record is read whole by the frame
// path, and the stream still decodes to the frames kept.
TEST_F(H265eRoad, ParameterSettersRunBesideTheFramePath)
{
    const unsigned w = 352, h = 288, n = 6;
    ASSERT_EQ(create(0, w, h, 0x200000, 30), 0u);
    Pictures pics = pictures(w, h, n);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> bad{0}, rounds{0};
    auto set_pred = slot<u32(s32, const h265e_cu_pred *)>(H265E_SET_PRED);
    auto get_pred = slot<u32(s32, h265e_cu_pred *)>(H265E_GET_PRED);
    auto set_copy = slot<u32(s32, const struct h265e_stream_copy *)>(H265E_SET_STREAM_COPY);
    auto set_split = slot<u32(s32, const h265e_slice_split *)>(H265E_SET_SLICE_SPLIT);
    auto set_ir = slot<u32(s32, const h265e_intra_refresh *)>(H265E_SET_INTRA_REFRESH);
    auto get_ir = slot<u32(s32, h265e_intra_refresh *)>(H265E_GET_INTRA_REFRESH);
    auto get_vui = slot<u32(s32, h265e_vui *)>(H265E_GET_VUI);
    auto set_vui = slot<u32(s32, const h265e_vui *)>(H265E_SET_VUI);
    auto is_copy = slot<u32(s32)>(H265E_GET_OUTPUT_IS_COPY_STREAM);
    std::thread setter([&] {
        proc_->enter();
        for (u32 i = 0; !stop.load(); i++) {
            h265e_cu_pred cp = {i & 1, 8, 8, 8, 8, 8, 8, 8, 8}, got = {};
            struct h265e_stream_copy sc = {0, i % 3};
            h265e_slice_split sp = {0, 1, 1 + i % 3, 0, {0, 0}};
            h265e_intra_refresh ir = {0, i & 1, 1 + i % 4, 30}, ir2 = {};
            h265e_vui v = {};
            bad += set_pred(0, &cp) != 0;
            bad += get_pred(0, &got) != 0 || got.pred_mode > 1;
            bad += set_copy(0, &sc) != 0;
            bad += set_split(0, &sp) != 0;
            bad += set_ir(0, &ir) != 0;
            bad += get_ir(0, &ir2) != 0;
            bad += get_vui(0, &v) != 0;
            v.timing_info_present_flag = 1, v.num_units_in_tick = 1, v.time_scale = 30 + i % 2;
            bad += set_vui(0, &v) != 0;
            bad += is_copy(0) != 0;
            rounds++;
            std::this_thread::yield();
        }
    });
    struct Join {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Join()
        {
            stop = true;
            if (t.joinable())
                t.join();
        }
    } join{stop, setter};
    ASSERT_TRUE(simtest::wait_until([&] { return rounds.load() > 0; }, "the setter's first round"));
    Run r = run(0, pics, n, w, h);
    stop = true;
    setter.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(r.verdicts, std::vector<u32>(n, 0u));
    EXPECT_TRUE(decode(r.stream) == r.recs) << "ffmpeg's frames are the reconstructions";
}

}  // namespace
