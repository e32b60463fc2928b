// Two channels of two processes in real time: pictures started and ended
// from the scheduler's and the core models' threads while user data is
// inserted, packs are fetched and released, parameters change and the proc
// entry is read.
#include <atomic>
#include <chrono>
#include <thread>

#include "jpege_fixture.h"
#include "sim_wait.h"

namespace jpegetest {
namespace {

class ConcurrentTest : public JpegeTest {
protected:
    ConcurrentTest() { real_time_ = true; }
};

TEST_F(ConcurrentTest, TwoChannelsWithParameterChangesAndProcReads)
{
    constexpr int kPictures = 12;
    // A picture of its own (no outside program is forked among the
    // threads): luma and chroma gradients in two planes.
    Picture pic;
    pic.raw.resize(32 * 32 + 32 * 16);
    for (size_t i = 0; i < pic.raw.size(); i++)
        pic.raw[i] = (uint8_t)(16 + (i * 7) % 200);
    mediatest::UserProcess other("jpege_user2");
    mediatest::UserProcess *procs[2] = {proc_.get(), &other};
    // Each process creates its channel and places its picture.
    jpege_frame_info desc[2];
    uint8_t *ud[2];
    for (int i = 0; i < 2; i++) {
        procs[i]->enter();
        jpege_chn_attr a = attr(32, 32, 0);
        ASSERT_EQ(SIM_EXPORT(mtest_venc_create)(i, &a, 0, 0), 0);
        created_.push_back(i);
        uint8_t *buf = procs[i]->alloc(4096);
        memcpy(buf, pic.raw.data(), 32 * 32);
        memcpy(buf + 2048, pic.raw.data() + 32 * 32, 32 * 16);
        jpege_frame_info d{};
        d.width = d.height = 32;
        d.pixel_format = 1;
        d.addr[0] = d.virt_addr0 = (u64)(uintptr_t)buf;
        d.addr[1] = (u64)(uintptr_t)(buf + 2048);
        d.stride[0] = d.stride[1] = 32;
        desc[i] = d;
        ud[i] = procs[i]->alloc(4096);
        memset(ud[i], 'u', 256);
    }
    auto set_param = JSLOT(JPEGE_SET_PARAM, jpege_set_param);
    auto set_chn = JSLOT(JPEGE_SET_CHN_PARAM, jpege_set_chn_param);
    auto insert = JSLOT(JPEGE_INSERT_USER_DATA, jpege_insert_user_data);
    std::atomic<int> done{0};
    std::atomic<int> good[2] = {{0}, {0}};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; i++)
        ts.emplace_back([&, i] {
            // Counted however the loop ends, so no thread waits forever.
            struct Done {
                std::atomic<int> &n;
                ~Done() { n++; }
            } counted{done};
            procs[i]->enter();
            std::vector<uint8_t> out(1 << 20);
            for (int n = 0; n < kPictures; n++) {
                // A setter of the other thread can hold the channel busy for
                // a moment; the send is retried until it is taken, for at
                // most 30 s.
                int r = -EBUSY;
                for (simtest::deadline d(std::chrono::seconds(30));
                     (r = SIM_EXPORT(mtest_venc_send)(i, &desc[i], 0, 0, 0)) == -EBUSY && d.running();)
                    std::this_thread::yield();
                ASSERT_EQ(r, 0) << "the send was still refused after 30 s";
                ASSERT_EQ(SIM_EXPORT(mtest_venc_wait)(i, 1, 30000), 0);
                venc_stream_pack pk{};
                u32 len = 0;
                int g = SIM_EXPORT(mtest_venc_get)(i, &pk, out.data(), (u32)out.size(), &len);
                if (g == 0) {
                    if (len > 2 && out[0] == 0xFF && out[1] == 0xD8)
                        good[i]++;
                    EXPECT_EQ(SIM_EXPORT(mtest_venc_put)(i, &pk), 0);
                }
            }
        });
    ts.emplace_back([&] {
        int n = 0;
        while (done.load() < 2) {
            for (int i = 0; i < 2; i++) {
                procs[i]->enter();
                jpege_param p{};
                JSLOT(JPEGE_GET_PARAM, jpege_get_param)(i, &p);
                p.qfactor = 50 + (n++ % 50);
                EXPECT_EQ(set_param(i, &p), 0u);
                jpege_chn_param cp{0, 0, 200};
                EXPECT_EQ(set_chn(i, &cp), 0u);
                u32 r = insert(i, ud[i], 200);
                EXPECT_TRUE(r == 0 || r == 0xa00b800fu) << std::hex << r;
            }
            std::this_thread::yield();
        }
    });
    ts.emplace_back([&] {
        while (done.load() < 2) {
            std::string s;
            EXPECT_EQ(sim_read_file("/proc/umap/jpege", &s), 0);
            EXPECT_NE(s.find("-----STATUS2"), std::string::npos);
            std::this_thread::yield();
        }
    });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(good[0].load(), kPictures);
    EXPECT_EQ(good[1].load(), kPictures);
    other.enter();
    SIM_EXPORT(mtest_venc_destroy)(1);
}

}  // namespace
}  // namespace jpegetest
