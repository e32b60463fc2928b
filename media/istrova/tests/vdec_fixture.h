// The decoder's test fixture: the media engine road (stack, media common
// module, channel scheduler, the media SMMU) with the firmware model, the
// picture processor (its hardware module "quorlin" over the core model and
// the channel layer "vpc") and the decoder loaded; user processes open
// "/dev/vdec" and issue its commands with records through their own
// memory. The firmware model reads stream bytes through the media SMMU
// with each channel's binding.
#ifndef MEDIA_ISTROVA_TESTS_VDEC_FIXTURE_H
#define MEDIA_ISTROVA_TESTS_VDEC_FIXTURE_H

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "istrova.h"
#include "quorlin_fixture.h"
#include "sim_wait.h"
#include "tarnwyn.h"
#include "vpc.h"

#include <linux/slab.h>

namespace vdectest {

using mediatest::UserProcess;

inline vdec_chn_attr h264_attr(u32 w = 640, u32 h = 480)
{
    vdec_chn_attr a{};
    a.type = PT_H264;
    a.stream_input_mode = 1;
    a.pic_width = w;
    a.pic_height = h;
    a.stream_buf_size = w * h * 3 / 4;
    a.ref_frame_num = 4;
    a.temporal_mvp_enable = 1;
    a.tmv_buf_size = 4096;
    return a;
}
inline vdec_chn_attr h265_attr(u32 w = 640, u32 h = 480)
{
    vdec_chn_attr a = h264_attr(w, h);
    a.type = PT_H265;
    return a;
}
inline vdec_create_rec create_rec(u32 chn, const vdec_chn_attr &a, u32 usr_chn = 7)
{
    vdec_create_rec r{};
    r.chn = chn;
    r.usr_chn_id = usr_chn;
    r.attr = a;
    return r;
}

// The firmware's command log as lines.
inline std::vector<std::string> fw_log()
{
    std::vector<char> buf(1 << 20);
    int n = SIM_EXPORT(tarnwyn_log)(buf.data(), (int)buf.size());
    std::vector<std::string> lines;
    std::string cur;
    for (int i = 0; i < n; i++) {
        if (buf[i] == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += buf[i];
        }
    }
    if (!cur.empty())
        lines.push_back(cur);
    return lines;
}
inline bool fw_logged(const std::string &line)
{
    for (const std::string &l : fw_log())
        if (l == line)
            return true;
    return false;
}

class VdecTest : public quorlintest::QuorlinTest {
protected:
    void SetUp() override
    {
        quorlintest::QuorlinTest::SetUp();
        if (HasFatalFailure())
            return;
        if (with_vpc_) {
            ASSERT_EQ(load_quorlin(), 0) << log_text();
        }
        load("marlusk");
        if (with_vpc_)
            load("vpc");
        load("tarnwyn", tarnwyn_params_);
        if (HasFatalFailure())
            return;
        SIM_EXPORT(tarnwyn_set_dma)(mediatest::smmu_dma, &smmu_);
        SIM_EXPORT(tarnwyn_set_in_place)(mediatest::smmu_open, mediatest::smmu_close, &smmu_);
        // Tests of the stream side read the units the firmware reassembled
        // instead of pictures.
        SIM_EXPORT(tarnwyn_keep_units)(keep_units_);
        if (load_vdec_)
            load("istrova", vdec_params_);
    }
    void describe(hw_media_desc &d) override
    {
        quorlintest::QuorlinTest::describe(d);
        // The CPUs of one device, as the decoder's VFs bind them.
        if (chips_ == 1)
            sim_set_online_cpus(8);
    }
    void TearDown() override
    {
        if (sim_module_loaded("tarnwyn")) {
            SIM_EXPORT(tarnwyn_set_dma)(nullptr, nullptr);
            SIM_EXPORT(tarnwyn_set_in_place)(nullptr, nullptr, nullptr);
        }
        quorlintest::QuorlinTest::TearDown();
    }
    // The decoder's post-processing channels the VPC channel layer lists.
    static int vpc_channels()
    {
        std::string t;
        if (sim_read_file("/proc/umap/vpc", &t) != 0)
            return -1;
        size_t at = t.find("CHN QUEUE STATUS");
        if (at == std::string::npos)
            return -1;
        at = t.find('\n', t.find('\n', at) + 1);  // past the title and the header
        int n = 0;
        while (at != std::string::npos && at + 1 < t.size()) {
            size_t end = t.find('\n', at + 1);
            std::string line = t.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            unsigned id, a, b, c;
            if (sscanf(line.c_str(), "%u %u %u %u", &id, &a, &b, &c) != 4)
                break;
            n++;
            at = end;
        }
        return n;
    }

    // A process with "/dev/vdec" open. Threads of one process may issue
    // commands at once (a sender beside a getter): each thread has a
    // record page of its own in the process, as each thread of a real
    // application has its records on its own stack. One page shared by
    // two threads would let one thread's record replace the other's
    // between its copy into the page and the command's read of it.
    struct User {
        UserProcess p;
        struct file *f = nullptr;
        explicit User(const char *comm = "vdec_user") : p(comm) { f = p.open("/dev/vdec"); }
        // `len` bytes of the process's memory; any thread may ask.
        uint8_t *alloc(size_t len)
        {
            std::lock_guard<std::mutex> g(mem_lock_);
            return p.alloc(len);
        }
        template <typename T>
        long ioctl(unsigned cmd, T *rec)
        {
            static_assert(sizeof(T) <= 4096, "record too large");
            uint8_t *page = record_page();
            p.enter();
            memcpy(page, rec, sizeof(T));
            long r = sim_ioctl(f, cmd, (unsigned long)page);
            memcpy(rec, page, sizeof(T));
            return r;
        }
        long cmd(unsigned cmd)
        {
            p.enter();
            return sim_ioctl(f, cmd, 0);
        }
        long create(u32 chn, const vdec_chn_attr &a, u32 usr = 7)
        {
            vdec_create_rec r = create_rec(chn, a, usr);
            return ioctl(VDEC_IOC_CREATE_CHN, &r);
        }
        // A send of `len` bytes at `addr` (0: none).
        long send(const uint8_t *addr, u32 len, u64 pts, s32 ms = -1, u32 eos = 0)
        {
            vdec_send_rec s{};
            s.milli_sec = ms;
            s.stream.len = len;
            s.stream.pts = pts;
            s.stream.end_of_frame = 1;
            s.stream.end_of_stream = eos;
            s.stream.display = 0;
            s.stream.addr = (u64)(uintptr_t)addr;
            s.orientation = 1;
            return ioctl(VDEC_IOC_SEND_STREAM, &s);
        }

    private:
        uint8_t *record_page()
        {
            std::lock_guard<std::mutex> g(mem_lock_);
            uint8_t *&page = record_pages_[std::this_thread::get_id()];
            if (!page)
                page = p.alloc(4096);
            return page;
        }
        std::mutex mem_lock_;
        std::map<std::thread::id, uint8_t *> record_pages_;
    };

    // The firmware channel of decoder channel `chn`.
    static s32 fw_chan(u32 chn) { return SIM_EXPORT(tarnwyn_chan_of)(chn); }
    static struct tarnwyn_counts fw_counts(s32 id)
    {
        struct tarnwyn_counts c{};
        SIM_EXPORT(tarnwyn_counts)(id, &c);
        return c;
    }
    // Waits until the firmware channel's worker has pulled everything.
    static ::testing::AssertionResult fw_settled(s32 id)
    {
        return simtest::wait_until([&] { return fw_counts(id).parked == 1; }, "the firmware worker parks");
    }
    struct Unit {
        u64 pts;
        std::vector<uint8_t> data;
        bool eos;
    };
    static std::vector<Unit> take_units(s32 id)
    {
        std::vector<Unit> out;
        tarnwyn_unit u[64];
        for (int n; (n = SIM_EXPORT(tarnwyn_take_units)(id, u, 64)) > 0;)
            for (int i = 0; i < n; i++) {
                out.push_back({u[i].pts, std::vector<uint8_t>(u[i].data, u[i].data + u[i].len), u[i].eos != 0});
                kfree(u[i].data);
            }
        return out;
    }
    // Memory bytes in use by the media memory contexts of the decoder.
    std::string vdec_params_;
    bool with_vpc_ = true;
    bool load_vdec_ = true;
    bool keep_units_ = true;  // false: the firmware decodes
    std::string tarnwyn_params_;  // the firmware model's module parameters
};

}  // namespace vdectest

#endif
