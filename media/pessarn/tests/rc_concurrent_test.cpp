// Eight channels driven at once: per channel a frame thread (slots 3, 4, 5)
// and an interrupt thread (slots 6, 7, 8) hand each frame over, while a
// control thread changes attributes and parameters, requests IDRs, grows
// and releases the statistics buffers and reads the proc entry. The
// layer's checks (sleeping or allocating under a spin lock) stay silent.
#include <atomic>
#include <semaphore>
#include <thread>

#include "rc_fixture.h"

using namespace rctest;

namespace {

class PessarnConcurrent : public RcTest {};

TEST_F(PessarnConcurrent, FrameAndInterruptThreadsWithControlAndProc)
{
    const u32 kChn = 8;
    const int kFrames = 300;
    // Channel numbers lie 37 apart, 0 to 259. Odd c get mode 15, even c get 11 + c % 5, so c = 0,
    // 2, 4, 6 give 11, 13, 15 and 12. GOP mode is 1 for c = 1 and 7, 4 for c = 4 and 5, and 0 for
    // the rest.
    for (u32 c = 0; c < kChn; c++)
        ASSERT_EQ(create(c * 37, attr(c % 2 ? 15 : 11 + c % 5, {30, 2, 30, 30, 2000, 5, 10, 1000, 100}),
                         gop_attr(c % 6 == 1 ? 1 : (c % 6 >= 4 ? 4 : 0), 2, 1, 2)),
                  0u);
    auto start = slot<start_fn>(RC_SLOT_START_ONE_FRAME);
    auto decide = slot<decide_fn>(RC_SLOT_START_ONE_FRAME2);
    auto cfg = slot<cfg_fn>(RC_SLOT_CONFIG_HW);
    auto read = slot<read_fn>(RC_SLOT_READ_HW);
    auto copy = slot<copy_fn>(RC_SLOT_SET_STREAM_COPY);
    auto end = slot<end_fn>(RC_SLOT_END_ONE_FRAME);
    auto set_attr = slot<set_attr_fn>(RC_SLOT_SET_ATTR);
    auto set_param = slot<param_fn>(RC_SLOT_SET_PARAM);
    auto get_param = slot<param_fn>(RC_SLOT_GET_PARAM);
    auto idr = slot<idr_fn>(RC_SLOT_REQUEST_IDR);
    auto grow = slot<alloc_fn>(RC_SLOT_ALLOC_STAT_FIFO_BUF);
    auto release = slot<chn_fn>(RC_SLOT_FREE_STAT_FIFO_BUF);
    std::atomic<int> errors{0};
    std::atomic<bool> done{false};
    // The two semaphores make the threads of a lane take strict turns. That hand-over also orders
    // accesses to `skipped`, which is why a plain bool is enough: it is written before to_irq is
    // released and read after it is acquired.
    struct Lane {
        std::binary_semaphore to_irq{0}, to_frame{0};
        bool skipped = false;
    };
    // Semaphores can be neither copied nor moved, so the vector is built at its full size and must
    // not grow afterwards.
    std::vector<Lane> lanes(kChn);
    std::vector<std::thread> ts;
    for (u32 c = 0; c < kChn; c++) {
        u32 chn = c * 37;
        ts.emplace_back([&, c, chn] {
            std::vector<u32> pic(128, 0);
            pic[0] = 352;
            pic[1] = 288;
            u32 prev = RC_FRAME_NONE;
            for (int k = 0; k < kFrames; k++) {
                pic[58] = 2 * k;
                rc_frame_start_in in = {pic.data(), nullptr, prev};
                rc_frame_start_out so;
                errors += start(chn, &in, &so) != 0;
                lanes[c].skipped = so.frame_type == RC_FRAME_SKIP;
                if (!lanes[c].skipped) {
                    prev = so.frame_type;
                    std::vector<u32> fp(32, 0);
                    rc_frame_decide_in din = {0, fp.data(), so.frame_type, 0, 0};
                    rc_frame_decide_out dout;
                    errors += decide(chn, &din, &dout) != 0;
                    u32 regs[RC_REG_IMAGE_WORDS] = {}, req = 0xFF;
                    errors += cfg(chn, regs, &req) != 0;
                }
                // A skipped frame is handed over too. Both threads count kFrames turns, so leaving
                // one out would block them both for good.
                lanes[c].to_irq.release();
                lanes[c].to_frame.acquire();
            }
        });
        ts.emplace_back([&, c, chn] {
            std::vector<u32> rb(RC_READBACK_WORDS, 0);
            for (int k = 0; k < kFrames; k++) {
                lanes[c].to_irq.acquire();
                if (!lanes[c].skipped) {
                    // The byte count goes into the H.265 word (3568) and the H.264 word (3588)
                    // alike, so the lane need not know its payload. It stays within 500 to 9499; k
                    // = 1 gives 8419.
                    rb[3568] = rb[3588] = 500 + (k * 7919) % 9000;
                    rc_read_req req = {};
                    errors += read(chn, rb.data(), &req, 3) != 0;
                    errors += copy(chn, k % 50 == 0) != 0;
                    rc_frame_result res = {};
                    res.encode_state = 0xFF;
                    res.buf_size = 1 << 20;
                    rc_frame_end_out eo = {};
                    errors += end(chn, &res, &eo) != 0;
                }
                lanes[c].to_frame.release();
            }
        });
    }
    std::thread control([&] {
        u32 round = 0;
        while (!done.load()) {
            u32 chn = (round % kChn) * 37;
            venc_rc_param p = {};
            if (get_param(chn, &p) == 0)
                errors += set_param(chn, &p) != 0;
            // With eight channels the parity of `round` equals that of the channel index, so even
            // indexes always pass 0 and odd ones 1.
            errors += idr(chn, round % 2) != 0;
            rc_attr_record r = {};
            r.width = 352;
            r.height = 288;
            bool cvbr = (round % kChn) % 2;
            // Mode and GOP repeat what the channel was created with. Only the second word (2 to 4)
            // and the bit rate depart from it.
            r.rc_attr = attr(cvbr ? 15 : 11 + (round % kChn) % 5,
                             {30, 2 + round % 3, 30, 30, 2000 + 100 * (round % 4), 5, 10, 1000, 100});
            u32 c = round % kChn;
            r.gop_attr = gop_attr(c % 6 == 1 ? 1 : (c % 6 >= 4 ? 4 : 0), 2, 1, 2);
            errors += grow(chn, &r) != 0;
            errors += set_attr(chn, &r, 0) != 0;
            errors += release(chn) != 0;
            std::string s = read_file("/proc/umap/rc");
            errors += s.find("RUN INFO1") == std::string::npos;
            round++;
        }
    });
    // The control thread runs until `done` is set, so it covers the whole life of the lanes.
    // Joining it before setting the flag would never return.
    for (std::thread &t : ts)
        t.join();
    done = true;
    control.join();
    EXPECT_EQ(errors.load(), 0);
}

}  // namespace
