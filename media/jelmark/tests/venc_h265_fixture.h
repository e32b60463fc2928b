// The H.265 road fixture: the H.264 road's (encoder unit, rate control,
// the H.264 stand-in, a process with device-shared pictures) on chip type
// 2 with the H.265 body in every core and the H.265 encoder loaded.
#ifndef MEDIA_JELMARK_TESTS_VENC_H265_FIXTURE_H
#define MEDIA_JELMARK_TESTS_VENC_H265_FIXTURE_H

#include <cstdio>

#include <hw/vedu_h265.h>

#include "hevc_tools.h"
#include "lorvest.h"
#include "venc_road_fixture.h"

namespace venctest {

using mediatest::luma_psnr;

class VencH265Base : public VencRoad {
protected:
    explicit VencH265Base(u32 chip) { chip_type_ = chip; }
    void SetUp() override
    {
        VencRoad::SetUp();
        if (HasFatalFailure())
            return;
        for (hw_vedu *v : models_) {
            hw_vedu_h265 *b = hw_vedu_h265_create();
            ASSERT_NE(b, nullptr);
            bodies_.push_back(b);
            ASSERT_EQ(hw_vedu_add_body(v, hw_vedu_h265_body(b)), 0);
        }
        load("lorvest");
    }
    void TearDown() override
    {
        if (HasFailure()) {
            // The encoder's and the channel layer's last lines tell why.
            std::vector<std::string> lines;
            for (const sim_log_line &l : sim_printk_lines())
                if ((l.text.find("H265e") != std::string::npos || l.text.find("Venc") != std::string::npos) &&
                    l.text.find("debug_info") == std::string::npos)
                    lines.push_back(l.text);
            size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
            for (size_t i = from; i < lines.size(); i++)
                printf("log: %s\n", lines[i].c_str());
            for (size_t m = 0; m < models_.size(); m++)
                for (unsigned i = 0; i < cores_[m]; i++) {
                    hw_vedu_stats st = stats((u32)m, i);
                    printf("core %zu/%u: frames %u, no body %u, refused %u, bus errors %u, resets %u\n", m, i,
                           st.frames, st.no_body, st.refused_unpowered, st.bus_errors, st.resets);
                }
            for (hw_vedu_h265 *b : bodies_) {
                hw_vedu_h265_stats st = hw_vedu_h265_get_stats(b);
                printf("H.265 body: frames %u, refused %u, ring full %u\n", st.frames, st.refused, st.buf_full);
            }
        }
        VencRoad::TearDown();
        // The bodies outlive the models that call them.
        for (hw_vedu_h265 *b : bodies_) {
            hw_vedu_h265_stats s = hw_vedu_h265_get_stats(b);
            EXPECT_EQ(s.model_faults, 0u);
            EXPECT_EQ(s.driver_faults, 0u);
            hw_vedu_h265_destroy(b);
        }
    }

    // An H.265 attribute: FIXQP at `qp` or CBR at `kbps`; GOP `gop`.
    static venc_chn_attr attr265(u32 w, u32 h, u32 qp, u32 kbps = 0, u32 by_frame = 1, u32 gop = 30)
    {
        venc_chn_attr a = attr(w, h, qp, kbps, by_frame);
        a.type = VENC_PT_H265;
        a.rc[0] = kbps ? VENC_RC_MODE_H265CBR : VENC_RC_MODE_H265FIXQP;
        a.rc[1] = gop;
        return a;
    }
    // The pictures of `p` again, each row at `stride` bytes (plane 1 right
    // after plane 0's `h` rows), in new device-shared memory.
    Pictures strided(const Pictures &p, unsigned stride)
    {
        Pictures s = p;
        const size_t fsz = (size_t)stride * p.h * 3 / 2;
        s.buf = pool_.map(*proc_, fsz * p.n);
        EXPECT_NE(s.buf.uva, 0u);
        if (s.buf.host) {
            memset(s.buf.host, 0x5A, fsz * p.n);
            for (unsigned k = 0; k < p.n; k++)
                for (unsigned y = 0; y < p.h * 3 / 2; y++)
                    memcpy((char *)s.buf.host + k * fsz + (size_t)y * stride,
                           p.raw.data() + k * p.fsz + (size_t)y * p.w, p.w);
        }
        return s;
    }
    // The send record of picture k of `strided` pictures.
    static venc_send_frame_info frame_at(const Pictures &p, unsigned k, unsigned stride, u32 fmt = 1)
    {
        venc_send_frame_info s = frame(p, k, 5000, fmt);
        s.frame.stride[0] = s.frame.stride[1] = stride;
        s.frame.vir_addr[0] = p.buf.uva + k * ((u64)stride * p.h * 3 / 2);
        s.frame.vir_addr[1] = s.frame.vir_addr[0] + (u64)stride * p.h;
        return s;
    }
    // Every pack of one frame: by frame one get, by pack one get per pack.
    long fetch(struct file *f, bool by_frame, std::string &stream, std::vector<venc_stream_pack> *all = nullptr)
    {
        for (;;) {
            std::vector<venc_stream_pack> packs;
            GetRec g;
            // A first 720p frame opens its encoder: a generous wait.
            long r = get(f, packs, g, 60000);
            if (r != 0)
                return r;
            if (!by_frame) {
                EXPECT_EQ(packs.size(), 1u);
            }
            for (const venc_stream_pack &p : packs) {
                EXPECT_EQ(p.addr, p.phys_addr);
                stream += user_bytes(*proc_, p.addr + p.pack_offset, p.len - p.pack_offset);
                if (all)
                    all->push_back(p);
            }
            r = put(f, packs);
            if (r != 0 || by_frame || packs.empty() || packs.back().is_frame_end)
                return r;
        }
    }
    // The stream copy queued with the frame just fetched, if the channel
    // made one (a copy is queued with its frame: it is there at once or not
    // at all): true with its packs appended to `stream` and given back.
    bool fetch_copy(struct file *f, std::string &stream, std::vector<venc_stream_pack> *all = nullptr)
    {
        std::vector<venc_stream_pack> packs;
        GetRec g;
        long r = get(f, packs, g, 0);
        if (r != 0) {
            EXPECT_EQ(r, E(kBufEmpty));
            return false;
        }
        EXPECT_FALSE(packs.empty());
        EXPECT_EQ(g.src, 0u) << "a copy names no source picture";
        for (const venc_stream_pack &p : packs) {
            stream += user_bytes(*proc_, p.addr + p.pack_offset, p.len - p.pack_offset);
            if (all)
                all->push_back(p);
        }
        EXPECT_EQ(put(f, packs), 0);
        return true;
    }
    // The decoded frames of the pictures sent, without their copies, each
    // copy checked to decode to the picture of its frame; `copied` says per
    // frame whether a copy followed it.
    static std::string originals(const std::string &dec, const std::vector<bool> &copied, size_t fsz)
    {
        std::string sent;
        size_t at = 0;
        for (size_t k = 0; k < copied.size() && (at + 1) * fsz <= dec.size(); k++) {
            sent += dec.substr(at++ * fsz, fsz);
            if (copied[k]) {
                EXPECT_TRUE(at < dec.size() / fsz && dec.compare(at * fsz, fsz, dec, (at - 1) * fsz, fsz) == 0)
                    << "the copy of frame " << k << " decodes to the same picture";
                at++;
            }
        }
        EXPECT_EQ(at * fsz, dec.size()) << "a frame for every picture and copy";
        return sent;
    }
    // Sends `n` pictures one at a time, fetching each frame's packs.
    std::string encode(struct file *f, const Pictures &src, unsigned n, u32 fmt, bool by_frame,
                       std::vector<venc_stream_pack> *all = nullptr)
    {
        std::string stream;
        for (unsigned k = 0; k < n; k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(send(f, frame(src, k, 5000, fmt)), 0);
            EXPECT_EQ(fetch(f, by_frame, stream, all), 0);
        }
        return stream;
    }
    void expect_decoded(const Pictures &src, const std::string &dec, unsigned n, const char *who)
    {
        SCOPED_TRACE(who);
        ASSERT_EQ(dec.size(), src.fsz * n);
        double sum = 0;
        for (unsigned k = 0; k < n; k++) {
            double p = luma_psnr(src.raw.data() + k * src.fsz, dec.data() + k * src.fsz, (size_t)src.w * src.h);
            EXPECT_GE(p, 30.0) << k;
            sum += p;
        }
        EXPECT_GE(sum / n, 34.0);
    }

    std::vector<hw_vedu_h265 *> bodies_;
};

class VencH265Road : public VencH265Base, public testing::WithParamInterface<u32> {
protected:
    VencH265Road() : VencH265Base(GetParam()) { real_time_ = false; }
};

}  // namespace venctest

#endif
