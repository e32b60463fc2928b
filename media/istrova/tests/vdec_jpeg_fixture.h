// JPEG channels of the decoder: the VF fixture (JPEG decoder module over
// two cores of its core model) with a user process sending pictures from
// device-shared memory and fetching frames with get image.
#ifndef MEDIA_ISTROVA_TESTS_VDEC_JPEG_FIXTURE_H
#define MEDIA_ISTROVA_TESTS_VDEC_JPEG_FIXTURE_H

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "corpus_dir.h"
#include "vdec_vf_fixture.h"

#include "share_pool.h"

namespace vdecjpeg {

using bytes = std::vector<uint8_t>;
using vdectest::VdecTest;

}  // namespace vdecjpeg

u32 jpegd_get_image_before_orientation_size(u32 w, u32 h, u32 f, u32 o);

namespace vdecjpeg {

inline bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The JPEG decoder's test corpus (cjpeg, ImageMagick, exiftool, jpegtran,
// ffmpeg), made once per test program.
inline const std::string &corpus_dir()
{
    static std::string dir = [] {
        return mediatest::made_corpus("istrova_jpeg_corpus_", JPEGD_CORPUS_SCRIPT);
    }();
    return dir;
}
inline bytes corpus_file(const std::string &name) { return read_file(corpus_dir() + "/" + name); }

// A picture of w x h made by ImageMagick from the testsrc2 pattern of ffmpeg.
inline bytes made_picture(unsigned w, unsigned h, const std::string &extra = "")
{
    std::string out = corpus_dir() + "/made_" + std::to_string(w) + "x" + std::to_string(h) + ".jpg";
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                      ":rate=1 -frames:v 1 -f image2pipe -vcodec ppm - | convert ppm:- -sampling-factor 2x2 " + extra +
                      " " + out;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return read_file(out);
}

// A fetched frame: descriptor, frame record and extension words.
struct Frame {
    long r = -1;
    bytes desc, frame, ext;
    u32 u32at(size_t off) const
    {
        u32 v;
        memcpy(&v, desc.data() + off, 4);
        return v;
    }
    u64 u64at(size_t off) const
    {
        u64 v;
        memcpy(&v, desc.data() + off, 8);
        return v;
    }
    u32 result() const { return u32at(256); }
    u32 width() const { return u32at(0); }
    u32 height() const { return u32at(4); }
    u64 luma() const { return u64at(120); }
    u64 chroma() const { return u64at(128); }
    u32 stride() const { return u32at(44); }
    u32 cstride() const { return u32at(48); }
    u64 pts() const { return u64at(240); }
    u64 inner() const { return u64at(192); }
};

class VdecJpegTest : public vdecvf::VdecVfTest {
protected:
    // A process with a JPEG channel, its device-shared memory and its
    // get-image buffers.
    struct Chan {
        VdecTest::User u;
        mediatest::SharePool pool;
        u32 chn;
        uint8_t *get_bufs = nullptr;
        struct Out {
            uint8_t *host;
            uint64_t uva;
            size_t len;    // the size given to the send
            size_t guard;  // bytes of the mapping behind it, kept at kFill
        };
        std::vector<Out> outs;
        Chan(u32 c, const char *comm = "jpeg_user") : u(comm), chn(c) {}
        ~Chan() { pool.release(); }
        // The host bytes of a device address inside one of the outputs.
        const uint8_t *host_of(u64 addr) const
        {
            for (const Out &o : outs)
                if (addr >= o.uva && addr < o.uva + o.len)
                    return o.host + (addr - o.uva);
            return nullptr;
        }
    };

    std::unique_ptr<Chan> open_chan(u32 chn, u32 w = 1920, u32 h = 1080, const char *comm = "jpeg_user")
    {
        auto c = std::make_unique<Chan>(chn, comm);
        vdec_chn_attr a = vdectest::h264_attr(w, h);
        a.type = PT_JPEG;
        EXPECT_EQ(c->u.create(chn, a), 0);
        EXPECT_EQ(c->u.cmd(VDEC_IOC_START_CHN), 0);
        c->get_bufs = c->u.alloc(4096);
        return c;
    }

    // What an output buffer holds before the core writes it, also in the
    // guard behind it: bytes the core leaves alone keep it.
    static constexpr uint8_t kFill = 0x55;
    // An output buffer of `size` bytes filled with kFill, a guard of at
    // least a page behind it in the same mapping; uva 0 when the map failed.
    Chan::Out output(Chan &c, size_t size)
    {
        size_t mapped = (size + 4096 + 4095) & ~(size_t)4095;
        mediatest::SharePool::Buf o = c.pool.map(c.u.p, mapped);
        if (!o.uva)
            return {nullptr, 0, 0, 0};
        memset(o.host, kFill, mapped);
        c.outs.push_back({o.host, o.uva, size, mapped - size});
        return c.outs.back();
    }
    // Whether every output's guard still holds kFill only.
    static bool guards_hold(const Chan &c)
    {
        for (const Chan::Out &o : c.outs)
            for (size_t k = 0; k < o.guard; k++)
                if (o.host[o.len + k] != kFill)
                    return false;
        return true;
    }
    // Sends the `len` bytes of picture at `addr` into output `o`; the result
    // of the send.
    long send_at(Chan &c, uint64_t addr, u32 len, const Chan::Out &o, u32 fmt, u64 pts, u32 w, u32 h,
                 u32 orientation = 1, s32 ms = -1)
    {
        vdec_send_rec r{};
        r.milli_sec = ms;
        r.stream.len = len;
        r.stream.pts = pts;
        r.stream.end_of_frame = 1;
        r.stream.addr = addr;
        r.out.width = w;
        r.out.height = h;
        r.out.width_stride = (w + 63) / 64 * 64;
        r.out.height_stride = (h + 15) / 16 * 16;
        r.out.pixel_format = fmt;
        r.out.buffer_addr = o.uva;
        r.out.buffer_size = (u32)o.len;
        r.orientation = orientation;
        return c.u.ioctl(VDEC_IOC_SEND_STREAM, &r);
    }
    // Sends `file` with an output buffer of `out_size` bytes (0: the size
    // the picture needs) in format `fmt`; the result of the send.
    long send(Chan &c, const bytes &file, u32 fmt, u64 pts, u32 w, u32 h, u32 orientation = 1, size_t out_size = 0,
              s32 ms = -1)
    {
        mediatest::SharePool::Buf s = c.pool.map(c.u.p, file.size() + 8);
        if (!s.uva)
            return -1;
        memcpy(s.host, file.data(), file.size());
        Chan::Out o = output(c, out_size ? out_size : need(w, h, fmt));
        if (!o.uva)
            return -1;
        return send_at(c, s.uva, (u32)file.size(), o, fmt, pts, w, h, orientation, ms);
    }
    static size_t need(u32 w, u32 h, u32 fmt)
    {
        size_t W = (w + 63) / 64 * 64, H = (h + 15) / 16 * 16;
        switch (fmt) {
        case 0: return W * H;
        case 3: case 4: case 1000: case 1001: return W * H * 2;
        case 5: case 6: return W * H * 3;
        default: return W * H * 3 / 2;
        }
    }
    Frame get(Chan &c, s32 ms = 30000)
    {
        Frame f;
        uint8_t *b = c.get_bufs;
        memset(b, 0, 488);
        vdec_get_image_rec g{};
        g.milli_sec = (u32)ms;
        g.pic_info_addr = (u64)(uintptr_t)b;
        g.frame_info_addr = (u64)(uintptr_t)(b + 352);
        g.ext_info_addr = (u64)(uintptr_t)(b + 392);
        f.r = c.u.ioctl(VDEC_IOC_GET_IMAGE, &g);
        f.desc.assign(b, b + 352);
        f.frame.assign(b + 352, b + 392);
        f.ext.assign(b + 392, b + 488);
        return f;
    }
    long free_inner(Chan &c, const Frame &f)
    {
        uint8_t rec[352];
        memcpy(rec, f.desc.data(), 352);
        return c.u.ioctl(VDEC_IOC_RELEASE_INNER_IMAGE, &rec);
    }
    uint32_t engine_starts()
    {
        return hw_engine_get_state(hw_jpegd_engine(j_), 0).starts + hw_engine_get_state(hw_jpegd_engine(j_), 1).starts;
    }
};

// One cell of the proc text "vdec": the row of channel `chn` under `label`
// in the section titled `title` (the first table of the section that has
// the label); -1 when absent.
inline long proc_cell(const std::string &title, u32 chn, const std::string &label)
{
    std::string text;
    if (sim_read_file("/proc/umap/vdec", &text) != 0)
        return -1;
    size_t at = text.find("----- " + title + " ");
    if (at == std::string::npos)
        return -1;
    std::istringstream in(text.substr(at));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> labels;
    while (std::getline(in, line) && line.rfind("-----", 0) != 0) {
        std::istringstream w(line);
        std::vector<std::string> cells;
        for (std::string s; w >> s;)
            cells.push_back(s);
        if (cells.empty())
            continue;
        if (cells[0] == "ID") {
            labels = cells;
        } else if (cells[0] == std::to_string(chn)) {
            for (size_t k = 0; k < labels.size() && k < cells.size(); k++)
                if (labels[k] == label)
                    return std::stol(cells[k]);
        }
    }
    return -1;
}

}  // namespace vdecjpeg

#endif
