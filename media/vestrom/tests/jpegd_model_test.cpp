// The JPEG decoder core model with the parser's register words: corpus
// pictures programmed as the driver programs them, decoded by the model
// out of a process memory, compared with libjpeg-turbo's decode of the
// original file (the chroma conversion with its stated rule); faults of the
// model: words that make no table, a missing end of image, time-out, bus
// errors of identity and window, the pair's shared bus status.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <unistd.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <hw/jpegd_core.h>
#include <hw/regbank.h>

#include "corpus_dir.h"
#include "jpegd_ctx.h"

namespace {

using bytes = std::vector<uint8_t>;

// Real time, lines recorded, and a process memory reached by substream id.
struct Env {
    // Guards the ranges, the in-place settings and the counters, which the callbacks below use
    // while the test thread changes or reads them.
    std::mutex lock;
    std::condition_variable cv;
    std::map<unsigned, unsigned> raised;
    // One mapped piece of process memory. `mem` points at the vector object and does not own it,
    // and its data and size are looked up on each access, so a fixture buffer may be resized
    // between pictures without a new entry.
    struct Range {
        uint32_t ssid;
        uint64_t addr;
        bytes *mem;
    };
    std::vector<Range> mem;
    // Output written in place: off (the core writes through its DMA), or
    // accesses of at most `open_limit` bytes (0: any length) inside one
    // range; the accesses opened and closed so far.
    bool in_place = false;
    size_t open_limit = 0;
    unsigned opens = 0, closes = 0;
    // One instance for the whole process, handed to the callbacks as their context. What a test
    // leaves in it stays until the next SetUp resets it.
    static Env &get()
    {
        static Env e;
        return e;
    }
    hw_engine_env env()
    {
        hw_engine_env v{};
        v.ctx = this;
        v.set_line = [](void *c, unsigned line, bool on) {
            Env *e = static_cast<Env *>(c);
            std::lock_guard<std::mutex> g(e->lock);
            if (on)
                e->raised[line]++;
            e->cv.notify_all();
            return 1;
        };
        // The predicate runs with the mutex released, since it is not recursive and a predicate
        // that reached another callback here would deadlock. It is tried at least once, even when
        // the time is already up, and a timeout of 0 sets no deadline.
        v.wait = [](void *c, bool (*pred)(void *), void *arg, uint64_t timeout_ns) {
            Env *e = static_cast<Env *>(c);
            auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ns);
            std::unique_lock<std::mutex> g(e->lock);
            for (;;) {
                g.unlock();
                bool ok = pred(arg);
                g.lock();
                if (ok || (timeout_ns && std::chrono::steady_clock::now() >= until))
                    return;
                // A wake that falls between the predicate and this wait is lost. The 1 ms limit
                // bounds the delay that causes, because the predicate is then tried again.
                e->cv.wait_for(g, std::chrono::milliseconds(1));
            }
        };
        v.wake = [](void *c) { static_cast<Env *>(c)->cv.notify_all(); };
        // The same steady clock that `wait` measures its deadline with, so both agree and neither
        // jumps with the wall clock.
        v.now_ns = [](void *) {
            return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        return v;
    }
    // Copies between the caller's buffer and the range that holds the whole transfer. A transfer
    // that crosses the end of its range, or names another substream id, matches nothing and gives
    // -EFAULT without copying a part of it.
    static int dma(void *c, uint32_t, uint32_t ssid, uint64_t addr, void *buf, size_t len, bool write)
    {
        Env *e = static_cast<Env *>(c);
        std::lock_guard<std::mutex> g(e->lock);
        for (Range &r : e->mem) {
            if (r.ssid != ssid || addr < r.addr || addr + len > r.addr + r.mem->size())
                continue;
            uint8_t *p = r.mem->data() + (addr - r.addr);
            if (write)
                memcpy(p, buf, len);
            else
                memcpy(buf, p, len);
            return 0;
        }
        return -EFAULT;
    }
    // Lends out a host pointer into the range instead of copying; null declines the access. The
    // pointer is used after the mutex is released, so the vector behind it must not be resized
    // until the matching close.
    static void *open(void *c, uint32_t, uint32_t ssid, uint64_t addr, size_t len, bool, uint8_t **host)
    {
        Env *e = static_cast<Env *>(c);
        std::lock_guard<std::mutex> g(e->lock);
        if (!e->in_place || (e->open_limit && len > e->open_limit))
            return nullptr;
        for (Range &r : e->mem)
            if (r.ssid == ssid && addr >= r.addr && addr + len <= r.addr + r.mem->size()) {
                *host = r.mem->data() + (addr - r.addr);
                // Counted only when an access is granted, so a declined one does not disturb the
                // comparison of opens with closes.
                e->opens++;
                // The handle only has to be non-null here: `close` ignores it and just counts.
                return e;
            }
        return nullptr;
    }
    static void close(void *c, void *)
    {
        Env *e = static_cast<Env *>(c);
        std::lock_guard<std::mutex> g(e->lock);
        e->closes++;
    }
};

constexpr uint64_t kDec = 0x7E000000, kTop = 0x7E100000, kCvdr = 0x7E200000;
// The identity registers take the stream id in the low half and the substream id above it: 0x10 |
// 7 << 16 = 0x00070010. Only substream 7 has memory in the fixture.
constexpr uint32_t kSid = 0x10, kSsid = 7;
constexpr uint64_t kStream = 0x10000000, kOut = 0x20000000;

// A file that cannot be opened comes back as an empty vector, not as an error, which is why tests
// assert that it is not empty.
bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Fixture with a fresh two-core model for each test. The usual order is prepare (parse the file
// and size the output), program (write the registers), any register change the test wants, then
// run. Statistics and completion counts therefore start anew with each test.
class JpegdModel : public ::testing::Test {
public:
    void SetUp() override
    {
        Env::get().mem.clear();
        Env::get().in_place = false;
        Env::get().open_limit = 0;
        core_[0] = {500, 0, 500};
        core_[1] = {501, 0, 500};
        hw_jpegd_config cfg{};
        cfg.name = "jpegd";
        cfg.dec_phys = kDec;
        cfg.top_phys = kTop;
        cfg.cvdr_phys = kCvdr;
        cfg.cores = 2;
        cfg.core = core_;
        cfg.env = Env::get().env();
        j_ = hw_jpegd_create(cfg);
        ASSERT_NE(j_, nullptr);
        for (unsigned i = 0; i < 2; i++) {
            hw_jpegd_set_dma(j_, i, Env::dma, &Env::get(), kSid);
            hw_engine_set_in_place(hw_jpegd_engine(j_), i, Env::open, Env::close, &Env::get());
            dec_[i] = hw_regbank_find(hw_jpegd_dec_base(j_, 0), 4);  // one bank, a window per core
            top_[i] = hw_regbank_find(hw_jpegd_top_base(j_, i), 4);
            ASSERT_NE(dec_[i], nullptr);
            ASSERT_NE(top_[i], nullptr);
            wtop(i, 0x200, 1);  // clock on
        }
        // The addresses of the still empty vectors are registered once; prepare fills them later
        // and the ranges follow.
        Env::get().mem.push_back({kSsid, kStream, &stream_});
        Env::get().mem.push_back({kSsid, kOut, &out_});
    }
    void TearDown() override { hw_jpegd_destroy(j_); }

    // Per-core registers of the top bank lie 0x60 apart, so 0x218 of core 1 is read at 0x278.
    // Registers 0x44, 0x48 and 0x4C belong to the pair and are accessed without this step, not
    // through these helpers.
    uint32_t rtop(unsigned core, uint32_t off) { return (uint32_t)hw_regbank_access_read(top_[core], 0x60 * (core % 2) + off, 4); }
    void wtop(unsigned core, uint32_t off, uint32_t v) { hw_regbank_access_write(top_[core], 0x60 * (core % 2) + off, v, 4); }
    // Both entries of `dec_` were looked up at core 0's base, so the core's window has to be added
    // to the offset here.
    void wdec(unsigned core, uint32_t off, uint32_t v) { hw_regbank_access_write(dec_[core], core * HW_JPEGD_DEC_SIZE + off, v, 4); }
    uint32_t rdec(unsigned core, uint32_t off) { return (uint32_t)hw_regbank_access_read(dec_[core], core * HW_JPEGD_DEC_SIZE + off, 4); }

    // Parses and prepares `file` for output format `fmt` into a context.
    bool prepare(const bytes &file, uint32_t fmt)
    {
        jpegd_dec_attr a = {};
        a.pic_width = a.pic_height = 8192;
        // The context is kept for all pictures of a test, so state from an earlier picture is
        // still in it when the next one is parsed.
        if (!ctx_)
            ctx_ = jpegd_create(&a);
        stream_ = file;
        // The parser is given the file with JPEGD_TRAILER zero bytes behind it, while `stream_end`
        // below stops at the file's own size, so the core's window leaves them out.
        stream_.resize(file.size() + JPEGD_TRAILER, 0);
        // Taken after the resize, which may have moved the data.
        ctx_->vir_addr = (u64)(uintptr_t)stream_.data();
        ctx_->stream_len = (u32)stream_.size();
        ctx_->vpu_config = {};
        ctx_->vpu_config.out_format = fmt;
        // Has to be set again for every picture: jpegd_prepare_hardware_info adds the header
        // length to it. With a header of 600 bytes it becomes 0x10000258, and a value left over
        // would move on by another header.
        ctx_->vpu_config.stream_start = kStream;
        ctx_->vpu_config.stream_end = kStream + file.size();
        ctx_->vpu_config.luma_addr = kOut;
        // Mode 1 makes the second call fill `vpu_config`. It fails when the frame header differs
        // from the checked one in the context, so the parse has to come first.
        if (jpegd_dec_parse(ctx_) != 0 || jpegd_start_one_frame(ctx_, 1) != 0)
            return false;
        const jpegd_vpu_config &v = ctx_->vpu_config;
        // Three luma planes' worth is the largest layout: one for luma and two for chroma with a
        // doubled stride at full height. For 101x75 that is 128 * 80 * 3 = 30720 bytes. The 0xCD
        // fill makes bytes the core did not write stand out, also from neutral chroma, which is
        // 128.
        out_.assign((size_t)v.luma_stride * v.aligned_height * 3, 0xCD);
        return true;
    }
    // Programs core `core` with the prepared record, the chroma window
    // ending with the output's chroma plane.
    void program(unsigned core, uint32_t ident_ssid = kSsid, uint32_t chroma_rows = 0)
    {
        const jpegd_vpu_config &v = ctx_->vpu_config;
        uint32_t ident = kSid | ident_ssid << 16;
        wdec(core, 0x70, 0);  // no time-out
        // Two identities, one for reading the stream (0x224) and one for writing the output
        // (0x230). The fault cases change them separately to get a read error or a write error.
        wtop(core, 0x224, ident);
        wtop(core, 0x230, ident);
        wtop(core, 0x214, 2);
        hw_regbank_access_write(top_[core], 0x48, 0xC, 4);
        wtop(core, 0x220, (uint32_t)(v.stream_start >> 32));
        wtop(core, 0x21C, (uint32_t)(v.luma_addr >> 32));
        // Both sizes are written less one. A 101x75 picture for format 1 has a core size of
        // 102x76, giving 75 << 16 | 101 = 0x004B0065.
        wdec(core, 0x10, (v.core_height - 1) << 16 | ((v.core_width - 1) & 0xFFFF));
        // prepare has already moved this address past the headers, so the core starts at the scan
        // data.
        wdec(core, 0x24, (uint32_t)v.stream_start);
        wdec(core, 0x20, (uint32_t)(v.stream_start >> 32) & 3);
        wdec(core, 0x2C, (uint32_t)v.stream_end);
        wdec(core, 0x28, (uint32_t)(v.stream_end >> 32) & 3);
        wdec(core, 0x30, (uint32_t)(v.luma_addr >> 4) & 0x3FFFFFFF);
        // Stride in units of 16 bytes, and from bit 12 the end of the luma window in units of 2
        // KiB, which is where chroma starts. With stride 128 and 80 rows, chroma is at 0x20002800,
        // so the word is 8 | 0x40005 << 12 = 0x40005008.
        wdec(core, 0x34, ((v.luma_stride >> 4) & 0xFFF) | (uint32_t)((v.chroma_addr >> 11) & 0x7FFFF) << 12);
        // Only grey kept as a single plane goes without chroma registers. Grey into formats 1 and
        // 2 has output type 0 and needs them for the neutral plane.
        if (v.pic_format != JPEGD_FMT_400 || jpegd_drv_get_output_type(v.pic_format, v.out_format) == 0) {
            // Half the aligned height suits 4:2:0 output; other layouts pass their own row count.
            // The window end below names the 2 KiB unit of the last byte, hence the -1: 40 rows of
            // 128 bytes from 0x20002800 end at 0x20003BFF, unit 0x40007.
            uint32_t rows = chroma_rows ? chroma_rows : (v.aligned_height + 1) / 2;
            wdec(core, 0x38, (uint32_t)(v.chroma_addr >> 4) & 0x3FFFFFFF);
            wdec(core, 0x3C, ((v.chroma_stride >> 4) & 0xFFF) |
                                 (uint32_t)(((v.chroma_addr + (uint64_t)rows * v.chroma_stride - 1) >> 11) & 0x7FFFF) << 12);
        }
        uint32_t t = jpegd_drv_get_output_type(v.pic_format, v.out_format);
        // The bit is the inverse of the swap flag: set means U comes first. Format 1 from a 4:2:0
        // picture gives 0x10, format 2 gives 0, and format 3 from 4:2:2 gives 0x11.
        uint32_t u = jpegd_drv_get_uvswap(v.out_format) ? 0 : 1;
        wdec(core, 0x50, t | u << 4);
        // The record holds the factors in reverse component order, so the first component's ends
        // up in bits 16 and up.
        wdec(core, 0x5C, v.sampling[0] | v.sampling[1] << 8 | v.sampling[2] << 16);
        wdec(core, 0x60, v.restart_interval & 0xFFFF);
        for (unsigned i = 0; i < 64; i++)
            wdec(core, 0x200 + 4 * i, v.qt_words[i]);
        for (unsigned i = 0; i < 12; i++)
            wdec(core, 0x300 + 4 * i, v.dc_words[i]);
        for (unsigned i = 0; i < 8; i++) {
            wdec(core, 0x340 + 4 * i, v.ac_mincode_words[i]);
            wdec(core, 0x380 + 4 * i, v.ac_offset_words[i]);
        }
        for (unsigned i = 0; i < 176; i++)
            wdec(core, 0x400 + 4 * i, v.ac_symbol_words[i]);
    }
    // Starts the core and waits for its status.
    uint32_t run(unsigned core)
    {
        // Reads the register first so that its other bits survive the start.
        wdec(core, 0x0, rdec(core, 0x0) | 0x80000001);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            hw_engine_state s = hw_engine_get_state(hw_jpegd_engine(j_), core);
            // The count only grows, so it is compared with the last one seen for this core.
            // Otherwise a second run would return at once with the first run's completion.
            if (s.completions > done_[core]) {
                done_[core] = s.completions;
                // The core's own status in the low byte and the pair's bus status above it, the
                // same layout the fault table expects.
                return rtop(core, 0x218) | (hw_regbank_access_read(top_[core], 0x4C, 4) << 8);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Marks a run that did not complete within 30 seconds.
        return 0xDEAD;
    }

    hw_engine_core_desc core_[2];
    hw_jpegd *j_ = nullptr;
    hw_regbank *dec_[2] = {}, *top_[2] = {};
    bytes stream_, out_;
    jpegd_dec_ctx *ctx_ = nullptr;
    uint32_t done_[2] = {};

    // Runs after TearDown, so the model is gone before the context is freed.
    ~JpegdModel() override { jpegd_destroy(ctx_); }
};

// libjpeg-turbo's planes of the original file.
struct planes {
    int w = 0, h = 0, subsamp = -1;
    bytes p[3];
    int pw[3] = {}, ph[3] = {};
};
// Takes the component planes as libjpeg-turbo decodes them, without chroma upsampling or colour
// conversion. Planes are padded to the sampling: a 101x75 4:2:0 file gives luma 102x76 and chroma
// 51x38, so rows must be stepped by `pw` and not by the picture's width.
planes reference(const bytes &file)
{
    planes r;
    tjhandle h = tjInitDecompress();
    int cs;
    tjDecompressHeader3(h, file.data(), file.size(), &r.w, &r.h, &r.subsamp, &cs);
    unsigned char *pp[3] = {};
    int strides[3] = {};
    for (int k = 0; k < (r.subsamp == TJSAMP_GRAY ? 1 : 3); k++) {
        r.pw[k] = tjPlaneWidth(k, r.w, r.subsamp);
        r.ph[k] = tjPlaneHeight(k, r.h, r.subsamp);
        r.p[k].resize((size_t)r.pw[k] * r.ph[k]);
        pp[k] = r.p[k].data();
        strides[k] = r.pw[k];
    }
    EXPECT_EQ(tjDecompressToYUVPlanes(h, file.data(), file.size(), pp, r.w, strides, r.h, 0), 0);
    tjDestroy(h);
    return r;
}

// The file with its frame header naming another size (the core decodes
// the size it is programmed with).
bytes with_size(bytes f, uint32_t w, uint32_t h)
{
    for (size_t i = 2; i + 9 < f.size(); i++)
        if (f[i] == 0xFF && f[i + 1] == 0xC0) {
            // In a baseline frame header the height is at bytes 5 and 6 from the marker and the
            // width at 7 and 8, high byte first. The new size must need the same number of MCUs,
            // or the scan no longer fits it: 101x75 to 102x76 only uncovers samples that the last
            // blocks already code.
            f[i + 5] = (uint8_t)(h >> 8);
            f[i + 6] = (uint8_t)h;
            f[i + 7] = (uint8_t)(w >> 8);
            f[i + 8] = (uint8_t)w;
            break;
        }
    return f;
}

std::string corpus_dir()
{
    // The corpus is made on the first call only, and later tests in the process reuse the
    // directory.
    static std::string dir = [] {
        return mediatest::made_corpus("jpegd_model_corpus_", JPEGD_CORPUS_SCRIPT);
    }();
    return dir;
}

// Coordinates beyond the plane repeat its last column or row: x = 102 in a plane 102 wide reads
// column 101.
uint8_t px(const planes &r, int k, int x, int y)
{
    x = std::min(x, r.pw[k] - 1);
    y = std::min(y, r.ph[k] - 1);
    return r.p[k][(size_t)y * r.pw[k] + x];
}

// Each corpus picture for the semi-planar 4:2:0 outputs (1, 2) and its
// native semi-planar output: luma bit-equal to libjpeg-turbo's, chroma
// equal to its planes (native) or to the stated conversion (4:2:0). The
// same through each way the core writes its output: its DMA, in place
// through one access for the whole output, and in place through an access
// per group of rows (no access as long as both planes); every access
// opened is closed by the picture's end.
TEST_F(JpegdModel, CorpusPicturesMatchTheLibraryDecode)
{
    struct output_path {
        const char *what;
        bool in_place, per_group;
    };
    const output_path paths[] = {{"through the DMA", false, false},
                                 {"in place", true, false},
                                 {"in place by groups", true, true}};
    const char *names[] = {"s2x2_101x75.jpg", "s2x1_101x75.jpg", "s1x1_101x75.jpg", "s1x2_101x75.jpg",
                           "grey_101x75.jpg", "restart_101x75.jpg", "opt_101x75.jpg", "s2x2_33x35.jpg",
                           "s2x1_64x48.jpg",  "s1x1_33x35.jpg",  "s1x2_64x48.jpg",   "opt_33x35.jpg",
                           "mjpeg_yuvj420p_nodht.jpg", "thumb_101x75.jpg"};
    // 4:2:0 has no entry because formats 1 and 2 are already its native layout. Grey maps to
    // format 0, which leaves only the luma plane to compare.
    std::map<int, uint32_t> native = {{TJSAMP_422, 3}, {TJSAMP_444, 5}, {TJSAMP_440, 1000}, {TJSAMP_GRAY, 0}};
    for (const char *name : names) {
        bytes file = read_file(corpus_dir() + "/" + name);
        ASSERT_FALSE(file.empty()) << name;
        planes ref = reference(file);
        std::vector<uint32_t> fmts = {1, 2};
        if (native.count(ref.subsamp))
            fmts.push_back(native[ref.subsamp]);
        if (ref.subsamp == TJSAMP_444)
            fmts.push_back(6);
        for (uint32_t fmt : fmts)
        for (const output_path &path : paths) {
            std::string what = std::string(name) + " format " + std::to_string(fmt) + " " + path.what;
            ASSERT_TRUE(prepare(file, fmt)) << what;
            const jpegd_vpu_config &v = ctx_->vpu_config;
            // 0 lets program use half the aligned height. The other formats get a window of the
            // full height.
            uint32_t chroma_rows = fmt == 1 || fmt == 2 ? 0 : v.aligned_height;
            Env &env = Env::get();
            {
                // By groups: an access may cover either plane, not both.
                size_t luma = (size_t)v.luma_stride * v.aligned_height,
                       chroma = (size_t)v.chroma_stride * (chroma_rows ? chroma_rows : (v.aligned_height + 1) / 2);
                std::lock_guard<std::mutex> g(env.lock);
                env.in_place = path.in_place;
                // The larger plane is the limit. With 10240 bytes of luma and 5120 of chroma, one
                // access for all 15360 bytes is declined, and the core has to open smaller ones.
                env.open_limit = path.per_group ? std::max(luma, chroma) : 0;
                env.opens = env.closes = 0;
            }
            program(0, kSsid, chroma_rows);
            ASSERT_EQ(run(0), HW_JPEGD_ST_FINISHED) << what;
            {
                std::lock_guard<std::mutex> g(env.lock);
                EXPECT_EQ(env.opens, env.closes) << what;
                if (path.in_place) {
                    EXPECT_GT(env.opens, 0u) << what << ": written in place";
                }
            }
            // Only the picture's width is compared; the padding up to each side's stride may
            // differ.
            for (int y = 0; y < ref.h; y++)
                ASSERT_EQ(memcmp(out_.data() + (size_t)y * v.luma_stride, ref.p[0].data() + (size_t)y * ref.pw[0],
                                 (size_t)ref.w),
                          0)
                    << what << " luma row " << y;
            if (ref.subsamp == TJSAMP_GRAY) {
                // Into a 4:2:0 output: neutral chroma.
                if (fmt == 1 || fmt == 2) {
                    const uint8_t *c = out_.data() + (v.chroma_addr - kOut);
                    // Covers the core's size and not the picture's: for 101x75 that is 38 rows of
                    // 102 bytes.
                    for (uint32_t y = 0; y < (v.core_height + 1) / 2; y++)
                        for (uint32_t x = 0; x < 2 * ((v.core_width + 1) / 2); x++)
                            ASSERT_EQ(c[(size_t)y * v.chroma_stride + x], 128) << what << " chroma at " << x << "," << y;
                }
                // Grey has no reference chroma, so the comparison below would have nothing to
                // read.
                continue;
            }
            // True when chroma is only interleaved and not resampled: a native output, or a source
            // that is 4:2:0 already.
            bool keep = jpegd_drv_get_output_type(v.pic_format, fmt) == 1 || ref.subsamp == TJSAMP_420;
            bool u_first = jpegd_drv_get_uvswap(fmt) == 0;
            // Converted chroma follows the rule over the picture at the
            // core's size.
            planes core_ref = keep ? ref : reference(with_size(file, v.core_width, v.core_height));
            int rows = keep ? ref.ph[1] : ((int)v.core_height + 1) / 2;
            int pairs = keep ? ref.pw[1] : ((int)v.core_width + 1) / 2;
            const uint8_t *c = out_.data() + (v.chroma_addr - kOut);
            // The script is given U before V, so only the U-first order suits it. The sample loop
            // below checks every path and order.
            if (!keep && u_first && !path.in_place) {
                // The same conversion by the numpy transcription of the rule.
                std::vector<uint32_t> head = {ref.subsamp == TJSAMP_422 ? 1u : ref.subsamp == TJSAMP_444 ? 2u : 3u,
                                              (uint32_t)core_ref.pw[1], (uint32_t)core_ref.ph[1], (uint32_t)pairs,
                                              (uint32_t)rows};
                // The blob is five 32-bit words, the two reference planes, then the output rows
                // without stride padding. For 4:2:2 at 102x76 the words are 1, 51, 76, 51, 38 and
                // the whole is 20 + 2 * 3876 + 3876 = 11648 bytes.
                bytes blob((const uint8_t *)head.data(), (const uint8_t *)(head.data() + head.size()));
                blob.insert(blob.end(), core_ref.p[1].begin(), core_ref.p[1].end());
                blob.insert(blob.end(), core_ref.p[2].begin(), core_ref.p[2].end());
                for (int y = 0; y < rows; y++)
                    blob.insert(blob.end(), out_.begin() + (long)(v.chroma_addr - kOut) + (long)y * v.chroma_stride,
                                out_.begin() + (long)(v.chroma_addr - kOut) + (long)y * v.chroma_stride + 2 * pairs);
                char tmpl[] = "/tmp/jpegd_chromaXXXXXX";
                // mkstemp writes the chosen name back into `tmpl`, which the command and the
                // unlink then use.
                int fd = mkstemp(tmpl);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(write(fd, blob.data(), blob.size()), (ssize_t)blob.size());
                close(fd);
                std::string cmd = std::string("/usr/bin/python3 ") + JPEGD_CHROMA_RULE + " " + tmpl;
                EXPECT_EQ(system(cmd.c_str()), 0) << what << ": numpy transcription of the chroma rule";
                unlink(tmpl);
            }
            for (int y = 0; y < rows; y++)
                for (int x = 0; x < pairs; x++)
                    for (int k = 1; k <= 2; k++) {
                        int want;
                        // Hides the outer `ref` on purpose of the formulas below: they read the
                        // planes at the core's size. When chroma is kept, this is a copy of the
                        // same planes.
                        const planes &ref = core_ref;
                        if (keep)
                            want = px(ref, k, x, y);
                        else if (ref.subsamp == TJSAMP_422)
                            want = (px(ref, k, x, 2 * y) + px(ref, k, x, 2 * y + 1) + 1) >> 1;
                        else if (ref.subsamp == TJSAMP_440)
                            want = (px(ref, k, 2 * x, y) + px(ref, k, 2 * x + 1, y) + 1) >> 1;
                        else
                            want = (px(ref, k, 2 * x, 2 * y) + px(ref, k, 2 * x + 1, 2 * y) + px(ref, k, 2 * x, 2 * y + 1) +
                                    px(ref, k, 2 * x + 1, 2 * y + 1) + 2) >>
                                   2;
                        // Position inside the pair: with U first, component 1 goes to byte 0 and
                        // component 2 to byte 1; swapped, the other way round. The averages above
                        // round half up, so 100 and 101 give 101.
                        int slot = u_first ? k - 1 : 2 - k;
                        ASSERT_EQ(c[(size_t)y * v.chroma_stride + 2 * x + slot], want)
                            << what << " chroma " << k << " at " << x << "," << y;
                    }
        }
    }
    // A loose lower bound: 14 pictures in at least two formats over three paths make at least 84
    // runs.
    EXPECT_GE(hw_jpegd_get_stats(j_, 0).decoded, 20u);
}

// What the model reports, and that a reported fault writes no picture.
TEST_F(JpegdModel, FaultsAreReportedAndWriteNothing)
{
    bytes file = read_file(corpus_dir() + "/s2x2_64x48.jpg");
    // `arm` runs after program and spoils one thing in an otherwise good setup, so the status can
    // be put down to that change.
    struct fault_case {
        const char *name;
        std::function<void(JpegdModel *)> arm;
        uint32_t status;  // core status | CVDR status << 8
    };
    // The DC word 0x3FF claims a 3-bit luma code of value 0xFF, which does not fit in three bits.
    // 0x0101 sets the luma AC first codes of lengths 1 and 2 to 1. Substream 9 has no range in
    // Env, so writes through it fail. The short luma window ends in the 2 KiB unit where the
    // output begins.
    std::vector<fault_case> cases = {
        {"no fault", [](JpegdModel *) {}, HW_JPEGD_ST_FINISHED},
        {"DC word making no table", [](JpegdModel *t) { t->wdec(0, 0x300, 0x3FF); }, HW_JPEGD_ST_DEC_ERR},
        {"odd AC first code", [](JpegdModel *t) { t->wdec(0, 0x340, 0x0101); }, HW_JPEGD_ST_DEC_ERR},
        {"zero quantisation word", [](JpegdModel *t) { t->wdec(0, 0x200, 0); }, HW_JPEGD_ST_DEC_ERR},
        {"stream end before the EOI", [](JpegdModel *t) { t->wdec(0, 0x2C, (uint32_t)kStream + 700); }, HW_JPEGD_ST_OVERSTREAM},
        {"time-out", [](JpegdModel *t) { t->wdec(0, 0x70, 100); }, HW_JPEGD_ST_OVERTIME},
        {"forced decode error", [](JpegdModel *t) { hw_jpegd_force(t->j_, 0, HW_JPEGD_FORCE_DEC_ERR); }, HW_JPEGD_ST_DEC_ERR},
        {"forced overstream", [](JpegdModel *t) { hw_jpegd_force(t->j_, 0, HW_JPEGD_FORCE_OVERSTREAM); }, HW_JPEGD_ST_OVERSTREAM},
        {"identity of another stream", [](JpegdModel *t) { t->wtop(0, 0x224, 0x11 | kSsid << 16); }, HW_JPEGD_CVDR_RD_ERR << 8},
        {"identity 0", [](JpegdModel *t) { t->wtop(0, 0x224, 0); t->wtop(0, 0x230, 0); }, HW_JPEGD_CVDR_RD_ERR << 8},
        {"unmapped output", [](JpegdModel *t) { t->wtop(0, 0x230, kSid | 9u << 16); }, HW_JPEGD_CVDR_WR_ERR << 8},
        {"luma window too short", [](JpegdModel *t) { t->wdec(0, 0x34, (t->rdec(0, 0x34) & 0xFFF) | (uint32_t)((kOut >> 11) & 0x7FFFF) << 12); }, HW_JPEGD_CVDR_WR_ERR << 8},
        {"DMA fault", [](JpegdModel *t) { hw_engine_inject(hw_jpegd_engine(t->j_), 0, HW_ENGINE_FAULT_DMA); }, HW_JPEGD_CVDR_RD_ERR << 8},
    };
    for (const fault_case &fc : cases) {
        // Preparing and programming again undoes the previous case: every register changed by an
        // `arm` is among those program writes. A new case that touches another register has to
        // restore it itself.
        ASSERT_TRUE(prepare(file, 1)) << fc.name;
        program(0);
        fc.arm(this);
        // Copied after arming and right before the start, so any difference comes from the run.
        bytes before = out_;
        uint32_t st = run(0);
        EXPECT_EQ(st, fc.status) << fc.name;
        if (fc.status != HW_JPEGD_ST_FINISHED) {
            EXPECT_TRUE(out_ == before) << fc.name << ": a failed picture wrote output";
        }
        // The driver's clear of both the core's and the shared status.
        wtop(0, 0x210, 0xF);
        hw_regbank_access_write(top_[0], 0x44, 0x13, 4);
        EXPECT_EQ(rtop(0, 0x218), 0u) << fc.name;
        // Takes the forced result back before the next case.
        hw_jpegd_force(j_, 0, HW_JPEGD_FORCE_NONE);
    }
}

// A scan cut short by an end marker in the middle of its data: the
// decoder only warns (it fills the rest of the picture), and the picture
// is still a decode error, for every sampling the cores decode.
TEST_F(JpegdModel, AScanCutShortIsADecodeError)
{
    for (const char *name : {"s2x2_101x75.jpg", "s1x1_101x75.jpg", "grey_101x75.jpg"}) {
        bytes file = read_file(corpus_dir() + "/" + name);
        ASSERT_FALSE(file.empty()) << name;
        size_t sos = 0;
        // Keeps the last match, so a scan header inside an embedded thumbnail is passed over.
        // Entropy-coded data cannot match, since a 0xFF data byte there is followed by a stuffed
        // 0x00.
        for (size_t i = 0; i + 1 < file.size(); i++)
            if (file[i] == 0xFF && file[i + 1] == 0xDA)
                sos = i;
        ASSERT_GT(sos, 0u) << name;
        ASSERT_TRUE(prepare(file, 1)) << name;
        program(0);
        // The end marker is put in after prepare, so the driver parses the whole file and only the
        // model meets the cut. With the scan header at 600 in a file of 3000 bytes it lands at
        // 1800.
        size_t mid = sos + (file.size() - sos) / 2;
        stream_[mid] = 0xFF;
        stream_[mid + 1] = 0xD9;
        EXPECT_EQ(run(0), (uint32_t)HW_JPEGD_ST_DEC_ERR) << name;
        wtop(0, 0x210, 0xF);
        EXPECT_EQ(rtop(0, 0x218), 0u) << name;
    }
    EXPECT_EQ(hw_jpegd_get_stats(j_, 0).decode_errors, 3u);
}

// Data behind the picture's end marker inside the stream window, other
// end markers among it, is not decoded: the picture comes out as the
// library decodes the file alone, with that data and without it (the
// second picture of the same header takes the header's first reading).
TEST_F(JpegdModel, DataBehindTheEndMarkerIsNotDecoded)
{
    bytes file = read_file(corpus_dir() + "/s2x2_101x75.jpg");
    ASSERT_FALSE(file.empty());
    planes ref = reference(file);
    // Mixes a stuffed 0xFF, a plain end marker and one with a fill byte before it, so that a
    // search from the back of the window would find the wrong end.
    const bytes tail = {0x12, 0xFF, 0x00, 0xFF, 0xD9, 0x34, 0xFF, 0xFF, 0xD9, 0x56};
    for (bool with_tail : {true, false}) {
        const char *what = with_tail ? "with data behind the end marker" : "without";
        ASSERT_TRUE(prepare(file, 1)) << what;
        if (with_tail) {
            // Drops the zero trailer first, so the extra data follows the file's end marker
            // directly.
            stream_.resize(file.size());
            stream_.insert(stream_.end(), tail.begin(), tail.end());
        }
        program(0);
        // Must follow program, which writes the end of the file alone as the window's end.
        wdec(0, 0x2C, (uint32_t)(kStream + (with_tail ? stream_.size() : file.size())));
        ASSERT_EQ(run(0), (uint32_t)HW_JPEGD_ST_FINISHED) << what;
        const jpegd_vpu_config &v = ctx_->vpu_config;
        for (int y = 0; y < ref.h; y++)
            ASSERT_EQ(memcmp(out_.data() + (size_t)y * v.luma_stride, ref.p[0].data() + (size_t)y * ref.pw[0],
                             (size_t)ref.w),
                      0)
                << what << " luma row " << y;
        const uint8_t *c = out_.data() + (v.chroma_addr - kOut);
        // The component stored first in each pair, 1 or 2; 3 - first is then the other one.
        int first = jpegd_drv_get_uvswap(1) == 0 ? 1 : 2;
        for (int y = 0; y < ref.ph[1]; y++)
            for (int x = 0; x < ref.pw[1]; x++) {
                ASSERT_EQ(c[(size_t)y * v.chroma_stride + 2 * x], px(ref, first, x, y)) << what << " at " << x << "," << y;
                ASSERT_EQ(c[(size_t)y * v.chroma_stride + 2 * x + 1], px(ref, 3 - first, x, y))
                    << what << " at " << x << "," << y;
            }
        wtop(0, 0x210, 0xF);
    }
}

// A word that still makes valid tables decodes, into another picture: the
// model takes its tables from the registers, not from the stream.
TEST_F(JpegdModel, AnotherValidWordGivesAnotherPicture)
{
    bytes file = read_file(corpus_dir() + "/s2x2_64x48.jpg");
    ASSERT_TRUE(prepare(file, 1));
    program(0);
    ASSERT_EQ(run(0), (uint32_t)HW_JPEGD_ST_FINISHED);
    // A copy, because the next prepare fills the output with 0xCD again.
    bytes good = out_;
    ASSERT_TRUE(prepare(file, 1));
    program(0);
    // The word packs one byte per component, so 0x030302 becomes 0x040403. This holds while no
    // step is 255, where the sum would carry into the next component.
    wdec(0, 0x200, rdec(0, 0x200) + 0x10101);  // every component's DC step one larger
    EXPECT_EQ(run(0), (uint32_t)HW_JPEGD_ST_FINISHED);
    EXPECT_FALSE(out_ == good);
    wtop(0, 0x210, 0xF);
    hw_regbank_access_write(top_[0], 0x44, 0x13, 4);
}

// The CVDR status is the pair's: core 1's bus error shows to core 0, and
// core 0's clear erases it.
TEST_F(JpegdModel, SharedBusStatusOfAPair)
{
    bytes file = read_file(corpus_dir() + "/s2x2_64x48.jpg");
    ASSERT_TRUE(prepare(file, 1));
    // Substream 9 has no memory, so core 1 already fails when it reads the stream.
    program(1, 9);
    EXPECT_EQ(run(1) >> 8, HW_JPEGD_CVDR_RD_ERR);
    // Read at the plain offset through core 0's bank, although core 0 was not started.
    EXPECT_EQ(hw_regbank_access_read(top_[0], 0x4C, 4), HW_JPEGD_CVDR_RD_ERR);
    hw_regbank_access_write(top_[0], 0x44, 0x13, 4);
    EXPECT_EQ(hw_regbank_access_read(top_[1], 0x4C, 4), 0u);
}

// Clock, reset and drain handshakes answer after the set polls, or never.
TEST_F(JpegdModel, HandshakesAnswerAfterPolls)
{
    hw_jpegd_set_polls(j_, 0, HW_JPEGD_HS_CLOCK, 3);
    wtop(0, 0x200, 0);
    int reads = 0;
    // Counts the reads that still show the clock on: three polls, then the fourth read sees it
    // off. The limit of 10 keeps a handshake that does not answer from hanging the test.
    while ((rtop(0, 0x200) & 1) != 0 && reads < 10)
        reads++;
    EXPECT_EQ(reads, 3);
    // A count of -1 means the reset is not acknowledged at all, and 200 reads stand for that here.
    hw_jpegd_set_polls(j_, 0, HW_JPEGD_HS_RESET, -1);
    wtop(0, 0x204, 1);
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(rtop(0, 0x204), 0u);
    hw_regbank *cvdr = hw_regbank_find(hw_jpegd_cvdr_base(j_, 0), 4);
    hw_jpegd_set_polls(j_, 1, HW_JPEGD_HS_DRAIN, 2);
    // Bit 25 asks for the drain and bit 24 answers. With two polls set, the first two reads show
    // it clear and the third shows it set.
    hw_regbank_access_write(cvdr, 0x1580, 1u << 25, 4);
    EXPECT_EQ(hw_regbank_access_read(cvdr, 0x1580, 4) & (1u << 24), 0u);
    EXPECT_EQ(hw_regbank_access_read(cvdr, 0x1580, 4) & (1u << 24), 0u);
    EXPECT_EQ(hw_regbank_access_read(cvdr, 0x1580, 4) & (1u << 24), 1u << 24);
    // A start with the clock off is refused.
    wtop(1, 0x200, 0);
    // Written directly and not through `run`, which would wait for a completion that a refused
    // start does not bring.
    wdec(1, 0x0, 0x80000001);
    EXPECT_EQ(hw_engine_get_state(hw_jpegd_engine(j_), 1).clock_off_starts, 1u);
}

}  // namespace
