// The picture processor core model on its own: frames programmed register
// by register and checked byte for byte against the numpy reference
// (vpc_ref.py); the command-list engine (several frames, one interrupt;
// malformed lists); DMA faults that write nothing outside the output;
// frames read and written in place, byte for byte as through the DMA;
// level lines under the two masks; refused starts; the power handshakes;
// a reset that zeroes the window.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <hw/vpc_core.h>

// Drives the two-core model through its register window, as a driver would, with World standing in
// for interrupt lines, time and DMA. A test allocates memory that World registers as a reachable
// range, describes a frame in Frame, and lets program() write the registers and start() make the
// final write that sets the core going. wait_done() then polls a completion count that runs on
// through resets, so tests keep their own running totals. Expected bytes come from a Python
// process that gets the registers and memory as files, and it has to run before the start, while
// memory still holds the input.
extern char **environ;

namespace {

// Real time, recorded line changes, and memory ranges of the test process
// the core may reach (by PASID; read-only ranges refuse writes).
struct World {
    // Guards the line records, the ranges and the counters, which the core's callbacks and the
    // test thread both use. It is not recursive, so a test that already holds it must read the
    // fields directly and not through count(), high() or opened().
    std::mutex lock;
    std::condition_variable cv;
    // Counts how often each line was driven high. A second set to high without a low in between
    // counts again, while setting a line low changes only level.
    std::map<unsigned, unsigned> raised;
    std::map<unsigned, bool> level;
    struct Range {
        uint32_t ssid;
        uint8_t *p;
        size_t n;
        bool writable;
    };
    std::vector<Range> ranges;
    // Counts DMA accesses that found no usable range. A refusal in open() is not counted, because
    // the access can still be made through dma().
    uint32_t faults = 0;
    unsigned opens[2] = {0, 0}, closes = 0;  // in-place accesses given: reads, writes

    hw_engine_env env()
    {
        hw_engine_env v{};
        v.ctx = this;
        // Runs on the caller's thread, so the record is made under the lock before the waiters are
        // woken.
        v.set_line = [](void *c, unsigned line, bool on) {
            auto *w = static_cast<World *>(c);
            std::lock_guard<std::mutex> g(w->lock);
            if (on)
                w->raised[line]++;
            w->level[line] = on;
            w->cv.notify_all();
            return 1;
        };
        // Waits until pred holds or the time is up, where a timeout of 0 means no limit. pred is
        // called with the lock released, since the core code behind it may itself call set_line,
        // which takes the same lock.
        v.wait = [](void *c, bool (*pred)(void *), void *arg, uint64_t timeout_ns) {
            auto *w = static_cast<World *>(c);
            auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ns);
            while (!pred(arg)) {
                std::unique_lock<std::mutex> g(w->lock);
                if (timeout_ns && std::chrono::steady_clock::now() >= until)
                    return;
                // The wait is cut into slices of 2 ms because pred is tested outside the lock: a
                // notify that falls between the test and the wait is missed, and the next slice
                // then picks the change up at most about 2 ms later.
                w->cv.wait_for(g, std::chrono::milliseconds(2));
            }
        };
        v.wake = [](void *c) { static_cast<World *>(c)->cv.notify_all(); };
        v.now_ns = [](void *) {
            return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        return v;
    }
    // Copies between buf and the first range of this ssid that holds the access whole. An access
    // that runs from one range into a neighbouring one fails, even if the two touch. Returns 0, or
    // -EFAULT with nothing copied.
    static int dma(void *c, uint32_t, uint32_t ssid, uint64_t addr, void *buf, size_t len, bool write)
    {
        auto *w = static_cast<World *>(c);
        std::lock_guard<std::mutex> g(w->lock);
        for (const Range &r : w->ranges) {
            uint64_t b = (uint64_t)(uintptr_t)r.p;
            // An access may end exactly at the range's end: with b = 0x1000 and n = 0x100, 0x10F0
            // plus 16 bytes fits and 17 bytes do not.
            if (r.ssid != ssid || addr < b || addr + len > b + r.n)
                continue;
            // A write to a read-only range stops the search and counts as a fault, so a later
            // overlapping writable range would not be tried.
            if (write && !r.writable)
                break;
            if (write)
                memcpy(r.p + (addr - b), buf, len);
            else
                memcpy(buf, r.p + (addr - b), len);
            return 0;
        }
        w->faults++;
        return -EFAULT;
    }
    // The same ranges in place: an access lying in one range (writable for
    // a write) is given where it lies.
    static void *open(void *c, uint32_t, uint32_t ssid, uint64_t addr, size_t len, bool write, uint8_t **host)
    {
        auto *w = static_cast<World *>(c);
        std::lock_guard<std::mutex> g(w->lock);
        for (const Range &r : w->ranges) {
            uint64_t b = (uint64_t)(uintptr_t)r.p;
            // Unlike dma(), a read-only range is passed over here and the search goes on. With no
            // match the result is null, and no fault is recorded.
            if (r.ssid != ssid || addr < b || addr + len > b + r.n || (write && !r.writable))
                continue;
            *host = r.p + (addr - b);
            // The bool is the index: reads count in opens[0], writes in opens[1].
            w->opens[write]++;
            // The World pointer serves as the handle. It just has to be non-null, since close()
            // ignores it.
            return w;
        }
        return nullptr;
    }
    static void close(void *c, void *)
    {
        auto *w = static_cast<World *>(c);
        std::lock_guard<std::mutex> g(w->lock);
        w->closes++;
    }
    unsigned count(unsigned line)
    {
        std::lock_guard<std::mutex> g(lock);
        // operator[] adds a zero entry for a line that was never driven, so such a line reads as 0
        // here, and as low in high().
        return raised[line];
    }
    bool high(unsigned line)
    {
        std::lock_guard<std::mutex> g(lock);
        return level[line];
    }
};

// Test pictures: a smooth gradient with some texture, byte per component.
std::vector<uint8_t> picture(size_t n, unsigned seed)
{
    // The same size and seed give the same bytes on each run. For example i = 100 with seed 3
    // gives 700 + 3 + 93 + 4 = 800, kept as 32. The square term breaks up the regular step of 7,
    // so that a shifted or repeated line shows up in a comparison.
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)((i * 7 + (i / 97) * 3 + seed * 31 + ((i * i) >> 11)) & 0xFF);
    return v;
}

// What a frame's registers say, written the way the core decodes them.
struct Frame {
    // These codes go into the registers as they are. Codes 0, 1, 2 and 9 for in_code have a second
    // source area, which also decides which register write starts the frame.
    uint32_t in_code = 0, out_code = 4, mode = 0, in_swap = 0, out_swap = 0;
    uint64_t in0 = 0, in1 = 0, out0 = 0, out1 = 0;
    // Strides in bytes, which have to be multiples of 16 because the registers hold them divided
    // by 16. S1 = 0 leaves the second area's stride register unwritten, and D1 = 0 uses D for both
    // outputs.
    int S = 0, S1 = 0, D = 0, D1 = 0;
    int fw = 0, fh = 0;               // fetched area
    // The end positions are inclusive, so a full 64-wide crop is x0 = 0, x1 = 63.
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // crop in the fetched area
    bool up = true, bypass = true, nearest = false;
    // With bypass set these four are not written to any register, and the picture keeps its crop
    // size.
    int mw = 0, mh = 0, ow = 0, oh = 0;  // scaler 0 out, scaler 1 out
    int pt = 0, pb = 0, pl = 0, pr = 0, pmode = 0, pword = 0;
    uint32_t pvalue = 0;
    bool hist = false;
    bool pick = false;  // channel-1 filter: even-sample pick (else the pair mean)
};

// The stream number that init_core() gives both cores and that mem() and low_mem() put on their
// ranges. If the two differed, each access would fault.
constexpr uint32_t kSsid = 5;

class VpcModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        hw_engine_core_desc cd[2] = {{900, 901, 0}, {902, 0, 0}};
        v_ = hw_vpc_create("vpc_test", kPhys, 2, 0, cd, w_.env());
        ASSERT_NE(v_, nullptr);
        bank_ = hw_engine_bank(hw_vpc_engine(v_));
        for (unsigned c = 0; c < 2; c++) {
            // World is handed over as the context for dma(), and has to outlive the core. It does,
            // as a member of the fixture, because TearDown() destroys the core first.
            hw_engine_set_dma(hw_vpc_engine(v_), c, World::dma, &w_, 0x10);
            init_core(c);
        }
    }
    // Streams and masks as a driver sets them for a task.
    // Both cores read and write in place (or only through the DMA).
    void in_place(bool on)
    {
        for (unsigned c = 0; c < 2; c++)
            hw_engine_set_in_place(hw_vpc_engine(v_), c, on ? World::open : nullptr, on ? World::close : nullptr, &w_);
    }
    unsigned opened(bool write)
    {
        std::lock_guard<std::mutex> g(w_.lock);
        return w_.opens[write];
    }
    void init_core(unsigned c)
    {
        // The stream number for memory goes in the upper half of the word and 0x10, the same value
        // SetUp() gives to hw_engine_set_dma, in the lower half.
        wr(c, HW_VPC_TOP_RD_SID, kSsid << 16 | 0x10);
        wr(c, HW_VPC_TOP_WR_SID, kSsid << 16 | 0x10);
        wr(c, HW_VPC_TOP_RD_CTL, 0x40001055);
        wr(c, HW_VPC_TOP_WR_CTL, 0x40001055);
        // A set mask bit hides its cause. 0xDFFFF is 0xFFFFF without bit 17, which lets the
        // frame-done interrupt through.
        wr(c, HW_VPC_INT_MASK, 0xDFFFF);
        // The clear bits in the low half are 1 and 8 to 13, so those error causes can drive a
        // line. The test of the masks relies on bit 11 being among them.
        wr(c, HW_VPC_ERR_MASK, 0xC0FD);
    }
    // A reset as the sub-controller gives it, then the task set-up again.
    void reset_core(unsigned c)
    {
        // The reset zeroes the window, streams and masks included, so init_core() has to follow.
        // Without it later accesses would carry no matching stream number.
        hw_vpc_reset(v_, c);
        init_core(c);
    }
    // Memory in the low 16 GiB the list engine reaches.
    uint8_t *low_mem(size_t n)
    {
        size_t len = (n + 4095) & ~(size_t)4095;
        // Tries 56 addresses from 1 GiB upward in steps of 16 MiB, and returns null when none is
        // free, which callers have to check.
        for (uint64_t a = 0x40000000ULL; a < 0x78000000ULL; a += 0x1000000ULL) {
            void *p = mmap((void *)a, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                           -1, 0);
            if (p == MAP_FAILED)
                continue;
            // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may
            // map elsewhere. Such a mapping is given back and the next address tried.
            if (p != (void *)a) {
                munmap(p, len);
                continue;
            }
            // The mapping is recorded with its rounded length for munmap, while the range below
            // gets the requested n: after low_mem(256) the core reaches 256 bytes of the 4096
            // mapped.
            maps_.push_back({p, len});
            std::lock_guard<std::mutex> g(w_.lock);
            w_.ranges.push_back({kSsid, (uint8_t *)p, n, true});
            return (uint8_t *)p;
        }
        return nullptr;
    }
    void TearDown() override
    {
        // Checked after every test of the fixture: a start written while the core still ran would
        // mean that the test did not wait for the previous task.
        for (unsigned c = 0; c < 2; c++)
            EXPECT_EQ(hw_vpc_get_stats(v_, c).busy_starts, 0u) << "a start on a busy core";
        // The core has to go before the mappings do, since it holds pointers into them.
        hw_vpc_destroy(v_);
        for (auto &m : maps_)
            munmap(m.first, m.second);
    }
    static constexpr uint64_t kPhys = 0x7D000000ULL;
    // The cores' windows lie one after the other in a single bank, HW_VPC_STRIDE bytes apart.
    void wr(unsigned c, uint32_t off, uint32_t v) { hw_regbank_access_write(bank_, c * HW_VPC_STRIDE + off, v, 4); }
    uint32_t rd(unsigned c, uint32_t off) { return (uint32_t)hw_regbank_access_read(bank_, c * HW_VPC_STRIDE + off, 4); }
    uint8_t *mem(size_t n, bool writable = true)
    {
        // 64 spare bytes leave room for the alignment below. Growing bufs_ moves the inner vectors
        // but not their heap storage, so pointers handed out earlier stay valid until the fixture
        // ends.
        bufs_.emplace_back(n + 64, 0);
        uint8_t *p = bufs_.back().data();
        // Moves p up to the next multiple of 64. With p & 63 = 16 it adds 48, and with 0 the outer
        // mask turns 64 into 0.
        p += (64 - ((uintptr_t)p & 63)) & 63;
        std::lock_guard<std::mutex> g(w_.lock);
        // The range covers the n bytes asked for and not the slack, so an access past the end
        // faults unless it lands in another registered range.
        w_.ranges.push_back({kSsid, p, n, writable});
        return p;
    }
    // Address bits 2 to 33 as a register word. Bits 0 and 1 are lost, so addresses have to be
    // multiples of 4, and the bits above 33 have to come from the separate high words.
    static uint32_t lo(uint64_t a) { return (uint32_t)(a >> 2); }
    // Writes all of the frame's registers except the one that starts it, and keeps the frame for
    // start(). Tests can then add registers, such as the colour matrices, or hand the state to the
    // reference before anything runs.
    void program(unsigned c, const Frame &f)
    {
        uint64_t hi = (uint64_t)f.in0 >> 32;
        // One high word serves both source areas, and one more serves both outputs. The areas of a
        // pair therefore have to lie in the same 16 GiB region, since lo() drops what is above bit
        // 33.
        wr(c, HW_VPC_TOP_IN_HI, (uint32_t)hi);
        wr(c, HW_VPC_TOP_OUT_HI, (uint32_t)(f.out0 >> 32));
        wr(c, HW_VPC_TOP_CTRL, f.in_code | 1U << 16 | 0xF800);
        // The width is written in pairs less one and the height in lines less one: 64 x 48 becomes
        // 31 and 47.
        wr(c, HW_VPC_RD0 + 4, (uint32_t)(f.fw / 2 - 1) | 0xA0000);
        wr(c, HW_VPC_RD0 + 8, (uint32_t)(f.fh - 1) | 0xA0000);
        // The stride is written in units of 16 bytes less one, so 256 becomes 15.
        wr(c, HW_VPC_RD0 + 0x10, (uint32_t)((f.S >> 4) - 1) | 0x1FFF0000);
        if (f.S1)
            wr(c, HW_VPC_RD1 + 0x10, (uint32_t)((f.S1 >> 4) - 1) | 0x1FFF0000);
        wr(c, HW_VPC_PIPE + 0x00, f.mode << 9 | f.out_code << 16 | f.in_swap);
        wr(c, HW_VPC_PIPE + 0x04, f.up ? 1 : 0);
        wr(c, HW_VPC_PIPE + 0x0C, f.hist ? 4 : 0);
        wr(c, HW_VPC_PIPE + 0x18, f.out_swap);
        wr(c, HW_VPC_PIPE + 0x28, (uint32_t)f.x0 << 16 | (uint32_t)f.x1);
        wr(c, HW_VPC_PIPE + 0x2C, (uint32_t)f.y0 << 16 | (uint32_t)f.y1);
        wr(c, HW_VPC_PIPE + 0x78, 0x80000000);
        // The two weights add up to 256 in both cases: 256 and 0 take the first sample of a pair,
        // 128 and 128 give the mean.
        wr(c, HW_VPC_PIPE + 0x7C, f.pick ? 256 : 128 | 128 << 16);
        wr(c, HW_VPC_PIPE + 0x80, 0);
        wr(c, HW_VPC_PIPE + 0x29C, 3);
        wr(c, HW_VPC_PIPE + 0xC0, (uint32_t)f.pmode | (uint32_t)f.pword << 3);
        wr(c, HW_VPC_PIPE + 0xC4, (uint32_t)f.pt | (uint32_t)f.pb << 16);
        wr(c, HW_VPC_PIPE + 0xC8, (uint32_t)f.pl | (uint32_t)f.pr << 16);
        wr(c, HW_VPC_PIPE + 0xCC, f.pvalue);
        int cw = f.x1 - f.x0 + 1, ch = f.y1 - f.y0 + 1;
        if (f.bypass) {
            wr(c, HW_VPC_BIL0 + 0x100, 1);
            wr(c, HW_VPC_BIL1 + 0x100, 1);
        } else {
            uint32_t m = f.nearest ? 4 : 0;
            wr(c, HW_VPC_BIL0 + 0x100, m);
            wr(c, HW_VPC_BIL1 + 0x100, m);
            // Four sizes for each scaler, input then output. The first goes from the crop to mw x
            // mh and the second from there to ow x oh. Tests set mw = ow and mh = oh, which leaves
            // the second scaler at equal sizes.
            uint32_t sz[8] = {(uint32_t)cw, (uint32_t)ch, (uint32_t)f.mw, (uint32_t)f.mh,
                              (uint32_t)f.mw, (uint32_t)f.mh, (uint32_t)f.ow, (uint32_t)f.oh};
            for (int i = 0; i < 4; i++) {
                wr(c, HW_VPC_BIL0 + 4 * i, sz[i]);
                wr(c, HW_VPC_BIL1 + 4 * i, sz[4 + i]);
            }
        }
        // Format word of the first output, indexed by out_code, so out_code has to be below 7.
        static const uint32_t wfmt[7] = {13, 13, 14, 14, 4, 4, 4};
        wr(c, HW_VPC_WR(0), wfmt[f.out_code]);
        wr(c, HW_VPC_WR(0) + 4, lo(f.out0));
        wr(c, HW_VPC_WR(0) + 8, (uint32_t)((f.D >> 4) - 1) | 0x1FFF8000);
        wr(c, HW_VPC_WR(1), 4);
        wr(c, HW_VPC_WR(1) + 4, lo(f.out1));
        wr(c, HW_VPC_WR(1) + 8, (uint32_t)(((f.D1 ? f.D1 : f.D) >> 4) - 1) | 0x1FFF8000);
        bool two = f.in_code == 0 || f.in_code == 1 || f.in_code == 2 || f.in_code == 9;
        if (two)
            wr(c, HW_VPC_RD_START0, lo(f.in0));
        pending_[c] = f;
    }
    // Makes the one write that sets the core going. The registers and pending_ stay as they are,
    // so calling it again runs the same frame again, unless a reset came in between.
    void start(unsigned c)
    {
        const Frame &f = pending_[c];
        bool two = f.in_code == 0 || f.in_code == 1 || f.in_code == 2 || f.in_code == 9;
        if (two)
            wr(c, HW_VPC_RD_START1, lo(f.in1));
        else
            wr(c, HW_VPC_RD_START0, lo(f.in0));
    }
    // Waits until the core's task count reaches n (real time, generous).
    void wait_done(unsigned c, uint32_t n)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (hw_engine_get_state(hw_vpc_engine(v_), c).completions < n) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the task did not complete";
            usleep(200);
        }
        // Lets the engine come to rest before the caller looks at registers, lines and memory.
        hw_engine_settle(hw_vpc_engine(v_));
    }
    // The core's registers as a job for the reference, before the start.
    std::string job_regs(unsigned c, uint32_t extra_off = 0, uint32_t extra = 0)
    {
        std::string s = "{";
        bool first = true;
        for (uint32_t off = 0; off < HW_VPC_STRIDE; off += 4) {
            uint32_t v = hw_engine_get_reg(hw_vpc_engine(v_), c, off);
            if (extra_off && off == extra_off)
                v = extra;
            if (!v)
                continue;
            char b[40];
            snprintf(b, sizeof(b), "%s\"%x\": %u", first ? "" : ", ", off, v);
            s += b;
            first = false;
        }
        return s + "}";
    }
    struct Out {
        uint8_t *p;
        size_t n;
    };
    // Runs the reference on a job; its outputs (or its error bits).
    int reference(const std::string &regs, const std::vector<Out> &in, const std::vector<Out> &out, const char *start,
                  std::vector<std::vector<uint8_t>> *res, std::vector<uint8_t> *hist = nullptr)
    {
        std::vector<std::string> files;
        // Creates a file with the given bytes and returns its path. The path also goes into files,
        // where the order of the calls is what finds the outputs again later.
        auto tmp = [&files](const void *d, size_t n) {
            char name[] = "/tmp/vpc_refXXXXXX";
            int fd = mkstemp(name);
            if (fd >= 0) {
                if (n && write(fd, d, n) != (ssize_t)n)
                    n = 0;
                close(fd);
            }
            files.push_back(name);
            return std::string(name);
        };
        std::string j = "{\"start\": \"" + std::string(start) + "\", \"regs\": " + regs + ", \"mem\": [";
        for (size_t i = 0; i < in.size(); i++)
            j += (i ? ", " : "") + std::string("{\"addr\": ") + std::to_string((uintptr_t)in[i].p) +
                 ", \"file\": \"" + tmp(in[i].p, in[i].n) + "\"}";
        j += "], \"out\": [";
        for (size_t i = 0; i < out.size(); i++)
            j += (i ? ", " : "") + std::string("{\"addr\": ") + std::to_string((uintptr_t)out[i].p) +
                 ", \"len\": " + std::to_string(out[i].n) + ", \"file\": \"" + tmp("", 0) + "\"}";
        // The output files are the last ones at this point. This has to be computed before the
        // histogram and job files are added: with 2 inputs and 1 output it gives 2.
        size_t first_out = files.size() - out.size();
        j += "]";
        std::string hist_file;
        if (hist) {
            hist_file = tmp("", 0);
            j += ", \"hist\": \"" + hist_file + "\"";
        }
        j += "}";
        std::string job = tmp(j.data(), j.size());
        std::vector<char *> argv = {const_cast<char *>("/usr/bin/python3"), const_cast<char *>(VPC_REF),
                                    const_cast<char *>(job.c_str()), nullptr};
        pid_t pid;
        int st = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0)
            waitpid(pid, &st, 0);
        // If the spawn failed, st is still -1, which does not count as a normal exit, so rc
        // becomes -1 and cannot be taken for success.
        int rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        // Returns an empty vector for a file that cannot be opened, which the callers' size checks
        // then report.
        auto slurp = [](const std::string &f) {
            std::vector<uint8_t> b;
            FILE *fp = fopen(f.c_str(), "rb");
            if (!fp)
                return b;
            int ch;
            while ((ch = fgetc(fp)) != EOF)
                b.push_back((uint8_t)ch);
            fclose(fp);
            return b;
        };
        res->clear();
        for (size_t i = 0; i < out.size(); i++)
            res->push_back(slurp(files[first_out + i]));
        if (hist)
            *hist = slurp(hist_file);
        // Set VPC_KEEP_JOBS in the environment to keep the job and its data files, for running the
        // reference by hand on a failing frame.
        if (!getenv("VPC_KEEP_JOBS"))
            for (const std::string &f : files)
                unlink(f.c_str());
        return rc;
    }

    World w_;
    hw_vpc *v_ = nullptr;
    hw_regbank *bank_ = nullptr;
    std::vector<std::vector<uint8_t>> bufs_;
    // The last programmed frame of each core, from which start() picks the start register and
    // address.
    Frame pending_[2];
    std::vector<std::pair<void *, size_t>> maps_;
};

// A 4:2:0 source picture of w x h at stride S: (luma, chroma) buffers.
struct Nv12 {
    uint8_t *y, *uv;
    int w, h, S;
};

// ---------------------------------------------------------------- frames against the reference
struct FrameCase {
    const char *name;
    uint32_t in_code, out_code, mode;
    int cw, ch;             // crop size (at the origin of a 64 x 48 picture)
    bool bypass, nearest, up;
    int ow, oh;
    int pt, pb, pl, pr, pmode, pword;
    bool pick = false;      // the channel-1 filter the module programs (picks even samples)
    int x0 = 2;             // crop start (both axes)
};

class VpcFrames : public VpcModel, public ::testing::WithParamInterface<FrameCase> {};

// Runs one table row four times: with the default kernels, with the two lower kernel limits, and
// with accesses in place. Each run is compared over the whole output buffer, so bytes changed
// between or around the lines fail the test as well.
TEST_P(VpcFrames, MatchReference)
{
    const FrameCase &k = GetParam();
    const int W = 64, H = 48;
    static const int bpp_in[10] = {1, 1, 1, 2, 3, 3, 4, 1, 1, 1};
    int S = 256;
    Frame f;
    f.in_code = k.in_code;
    f.out_code = k.out_code;
    f.mode = k.mode;
    f.S = S;
    f.fw = W;
    f.fh = H;
    f.x0 = k.x0;
    f.y0 = k.x0;
    f.x1 = k.x0 + k.cw - 1;
    f.y1 = k.x0 + k.ch - 1;
    f.pick = k.pick;
    f.up = k.up;
    f.bypass = k.bypass;
    f.nearest = k.nearest;
    f.mw = k.ow;
    f.mh = k.oh;
    f.ow = k.ow;
    f.oh = k.oh;
    f.pt = k.pt;
    f.pb = k.pb;
    f.pl = k.pl;
    f.pr = k.pr;
    f.pmode = k.pmode;
    f.pword = k.pword;
    f.pvalue = 0x80402010;
    (void)bpp_in;
    // Three times S * H covers both areas at the widest chroma stride: 256 * 48 for the first and
    // 512 * 48 for the second make 36864 bytes.
    uint8_t *in = mem((size_t)S * H * 3);
    std::vector<uint8_t> pic = picture((size_t)S * H * 3, k.in_code);
    memcpy(in, pic.data(), pic.size());
    f.in0 = (uint64_t)(uintptr_t)in;
    // For codes 2 and 9 the second area holds two bytes for each luma column, so its lines are
    // twice as long.
    f.S1 = k.in_code == 2 || k.in_code == 9 ? 2 * S : S;
    f.in1 = f.in0 + (uint64_t)S * H;
    int ow = k.bypass ? k.cw : k.ow, oh = k.bypass ? k.ch : k.oh;
    ow += k.pl + k.pr;
    oh += k.pt + k.pb;
    // Bytes for each pixel in the first output: 3 for codes 0 and 1, 4 for code 2, and 1 for the
    // others.
    int ob = k.out_code <= 1 ? 3 : k.out_code == 2 ? 4 : 1;
    // Rounds the line up to 16 bytes and adds 16 more, so that there is a gap after each line. A
    // 24-wide output at 3 bytes is 72, rounded to 80, with a stride of 96.
    f.D = (ow * ob + 15) / 16 * 16 + 16;
    // Room for two areas of oh + 2 lines. The first area starts one line in, and the second at
    // line oh + 2, which leaves a line free between them.
    size_t out_n = (size_t)f.D * (oh + 2) * 2;
    uint8_t *out = mem(out_n);
    memset(out, 0xA5, out_n);
    f.out0 = (uint64_t)(uintptr_t)out + f.D;  // one line in: the line before must stay
    f.out1 = f.out0 + (uint64_t)f.D * (oh + 1);
    // CSC blocks: BT.601 full range.
    program(0, f);
    // Turns a coefficient into a 40-bit two's complement number with 24 fractional bits, written
    // as a low word and an upper byte. 0.5 becomes 0x800000, and 128 becomes 0x80000000 with an
    // upper byte of 0. The negative values in these tables have 0xFF there.
    auto fix = [](double v) { return (uint64_t)(int64_t)(v * (1 << 24)) & 0xFFFFFFFFFFULL; };
    const double y2r[12] = {1, 0, 1.402, 1, -0.34414, -0.71414, 1, 1.772, 0, -179.456, 135.459, -226.816};
    const double r2y[12] = {0.299, 0.587, 0.114, -0.168736, -0.331264, 0.5, 0.5, -0.418688, -0.081312, 0, 128, 128};
    for (int i = 0; i < 12; i++) {
        uint64_t a = fix(y2r[i]), b = fix(r2y[i]);
        // Picks the matrix for the input block from the source code and the mode, while the output
        // block's depends on out_code alone. For rgb_to_nv12 (codes 5 and 4) both are r2y, and for
        // nv12_to_rgb (codes 0 and 1, mode 1) both are y2r.
        bool in_yuv2rgb = (k.in_code <= 4 || k.in_code == 9) && (k.mode == 1 || k.mode == 2);
        const uint64_t inb = in_yuv2rgb ? a : b;
        bool out_rgb = k.out_code == 1 || k.out_code == 2;
        const uint64_t chb = out_rgb ? a : b;
        wr(0, HW_VPC_PIPE + 0x110 + 8 * i, (uint32_t)inb);
        wr(0, HW_VPC_PIPE + 0x114 + 8 * i, (uint32_t)(inb >> 32));
        wr(0, HW_VPC_PIPE + 0x180 + 8 * i, (uint32_t)chb);
        wr(0, HW_VPC_PIPE + 0x184 + 8 * i, (uint32_t)(chb >> 32));
    }
    bool two = k.in_code == 0 || k.in_code == 1 || k.in_code == 2 || k.in_code == 9;
    // Taken after the matrices are written, so that the reference sees them too. The start address
    // is filled in by hand because it is not yet in the register.
    std::string regs = two ? job_regs(0, HW_VPC_RD_START1, lo(f.in1)) : job_regs(0, HW_VPC_RD_START0, lo(f.in0));
    std::vector<std::vector<uint8_t>> want;
    int rc = reference(regs, {{in, (size_t)S * H * 3}, {out, out_n}}, {{out, out_n}}, "frame", &want);
    start(0);
    wait_done(0, 1);
    uint32_t err = rd(0, HW_VPC_ERR_STATUS);
    ASSERT_EQ(rc, 0) << "the reference refused the frame";
    ASSERT_EQ(err, 0u);
    EXPECT_NE(rd(0, HW_VPC_INT_STATUS) & HW_VPC_FRAME_DONE, 0u);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(want[0].size(), out_n);
    EXPECT_TRUE(memcmp(out, want[0].data(), out_n) == 0) << k.name;
    for (int i = 0; i < f.D; i++)
        ASSERT_EQ(out[i], 0xA5) << "the line before the output was written";
    // The counter depends on the fetched area and the padded output, not on the crop. nv12_copy
    // gives 3072 + 640 = 3712 on top of the set-up cycles.
    EXPECT_EQ(rd(0, HW_VPC_TOP_COUNT), HW_VPC_SETUP_CYCLES + (uint32_t)(W * H) + (uint32_t)(ow * oh));
    // The narrower kernels (where the CPU has wider ones) give the same bytes.
    struct KernelCap {
        // The limit is not tied to a core, so the destructor lifts it even when an ASSERT leaves
        // the test early. Later tests would otherwise run with the narrow kernels.
        ~KernelCap() { hw_vpc_limit_kernels(2); }
    } restore;
    for (int level = 1; level >= 0; level--) {
        SCOPED_TRACE("kernels " + std::to_string(level));
        hw_vpc_limit_kernels(level);
        memset(out, 0xA5, out_n);
        wr(0, HW_VPC_INT_CLR, 0xFFFFFFFF);
        start(0);
        // The first run was completion 1, so level 1 waits for 2 and level 0 for 3.
        wait_done(0, 3 - level);
        ASSERT_EQ(rd(0, HW_VPC_ERR_STATUS), 0u);
        EXPECT_TRUE(memcmp(out, want[0].data(), out_n) == 0) << k.name;
    }
    // Read where the source lies and packed straight into the output: the
    // same bytes.
    hw_vpc_limit_kernels(2);
    in_place(true);
    // Taken before the start, so that the checks below count the openings of this run alone.
    unsigned reads = opened(false), writes = opened(true);
    memset(out, 0xA5, out_n);
    wr(0, HW_VPC_INT_CLR, 0xFFFFFFFF);
    start(0);
    wait_done(0, 4);
    ASSERT_EQ(rd(0, HW_VPC_ERR_STATUS), 0u);
    EXPECT_TRUE(memcmp(out, want[0].data(), out_n) == 0) << k.name << ", in place";
    EXPECT_EQ(opened(false) - reads, two ? 2u : 1u) << "each source area read in place";
    EXPECT_EQ(opened(true) - writes, k.out_code == 4 || k.out_code == 5 ? 2u : 1u) << "each output written in place";
    // The counters are read directly, as opened() would try to take this lock a second time.
    std::lock_guard<std::mutex> g(w_.lock);
    EXPECT_EQ(w_.closes, w_.opens[0] + w_.opens[1]) << "every access ended";
}

// The values follow the order of FrameCase's fields, and a row that stops early takes the defaults
// pick = false and x0 = 2. gtest needs names that are unique and made of letters, digits and
// underscores. In nv12_own_sampling_padded the 24 x 18 picture grows to 24 + 6 + 2 = 32 by 18 + 2
// + 4 = 24.
INSTANTIATE_TEST_SUITE_P(
    Table, VpcFrames,
    ::testing::Values(
        FrameCase{"nv12_copy", 0, 4, 0, 32, 20, true, false, false, 0, 0, 0, 0, 0, 0, 0, 0},
        FrameCase{"nv12_bilinear_up", 0, 4, 0, 40, 30, false, false, true, 50, 36, 0, 0, 0, 0, 0, 0},
        FrameCase{"nv12_nearest_down", 0, 4, 0, 48, 40, false, true, true, 20, 14, 0, 0, 0, 0, 0, 0},
        FrameCase{"nv12_to_rgb", 0, 1, 1, 40, 30, false, false, true, 24, 18, 0, 0, 0, 0, 0, 0},
        FrameCase{"rgb_to_nv12", 5, 4, 1, 40, 30, false, false, true, 30, 20, 0, 0, 0, 0, 0, 0},
        FrameCase{"rgba_to_rgba", 6, 2, 2, 30, 20, false, true, true, 15, 10, 0, 0, 0, 0, 0, 0},
        FrameCase{"yuyv_to_yuv444", 3, 0, 0, 32, 20, false, false, true, 16, 10, 0, 0, 0, 0, 0, 0},
        FrameCase{"yuv400_pad_const", 8, 6, 5, 20, 10, true, false, true, 0, 0, 2, 3, 4, 6, 0, 0},
        FrameCase{"nv12_pad_reflect101", 0, 4, 0, 20, 10, true, false, true, 0, 0, 2, 2, 4, 6, 2, 0},
        FrameCase{"rgb_pad_reflect_replicate", 5, 1, 1, 20, 10, true, false, true, 0, 0, 3, 1, 2, 5, 1, 0},
        FrameCase{"yuv440_to_nv16", 9, 5, 0, 32, 20, false, false, true, 16, 12, 0, 0, 0, 0, 0, 0},
        FrameCase{"yuv444sp_to_rgb", 2, 1, 1, 32, 20, true, false, true, 0, 0, 0, 0, 0, 0, 0, 0},
        // 4:2:0 to 4:2:0 as the module programs it: chroma scaled at its
        // own sampling, and where the crop or padding is not on even
        // positions, repeated to full size and picked again.
        FrameCase{"nv12_down_own_sampling", 0, 4, 0, 40, 30, false, false, true, 24, 18, 0, 0, 0, 0, 0, 0, true},
        FrameCase{"nv12_up_own_sampling", 0, 4, 0, 40, 30, false, false, true, 50, 36, 0, 0, 0, 0, 0, 0, true},
        FrameCase{"nv12_nearest_own_sampling", 0, 4, 0, 48, 40, false, true, true, 20, 14, 0, 0, 0, 0, 0, 0, true},
        FrameCase{"nv12_own_sampling_padded", 0, 4, 0, 40, 30, false, false, true, 24, 18, 2, 4, 6, 2, 2, 0, true},
        FrameCase{"nv12_copy_own_sampling", 0, 4, 0, 32, 20, true, false, true, 0, 0, 0, 0, 0, 0, 0, 0, true},
        FrameCase{"nv12_odd_crop_repeats", 0, 4, 0, 40, 30, false, false, true, 24, 18, 0, 0, 0, 0, 0, 0, true, 3},
        FrameCase{"nv12_odd_padding_repeats", 0, 4, 0, 40, 30, false, false, true, 24, 18, 1, 1, 3, 1, 1, 0, true}),
    [](const ::testing::TestParamInfo<FrameCase> &i) { return std::string(i.param.name); });

// Frames whose areas make reading and writing in place delicate, each run
// through the DMA and then in place on the same memory as it was: the same
// bytes everywhere. A source whose last byte is the last of its mapping
// (a page nobody may touch follows) is scaled without a read past it; an
// output over its own source, or over the source's chroma, is written as
// if the source had been read whole first.
TEST_F(VpcModel, InPlaceFramesGiveTheBytesOfTheDma)
{
    constexpr int W = 64, H = 48, kPage = 4096;
    constexpr size_t kRegion = 20 * kPage;
    // Three pages of memory, a page that faults on any access, and 64 KiB
    // for outputs apart from the source (one mapping: the address words'
    // high bits are the same for all).
    uint8_t *base = static_cast<uint8_t *>(
        mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    maps_.push_back({base, kRegion});
    // With accesses in place the kernels work on this memory directly, so a read past the source's
    // end kills the test process instead of going unnoticed.
    ASSERT_EQ(mprotect(base + 3 * kPage, kPage, PROT_NONE), 0);
    uint8_t *out = base + 4 * kPage;
    {
        std::lock_guard<std::mutex> g(w_.lock);
        // Two separate ranges, so the guard page belongs to neither and a DMA that touches it
        // faults.
        w_.ranges.push_back({kSsid, base, 3 * (size_t)kPage, true});
        w_.ranges.push_back({kSsid, out, 64 * 1024, true});
    }
    // For the first two rows the source is 64 * 48 * 3 / 2 = 4608 bytes and starts at 12288 - 4608
    // = 7680. Its chroma starts at 10752 and ends at 12288, the first byte of the guard page.
    struct Case {
        const char *name;
        size_t in0;                 // source offset in the region (its chroma follows its luma)
        bool bypass;
        int ow, oh;
        long out0, out1;            // output offsets in the region, or -1: in `out`
    } cases[] = {
        {"source ending its mapping, scaled up", 3 * kPage - W * H * 3 / 2, false, 80, 60, -1, -1},
        {"source ending its mapping, scaled down", 3 * kPage - W * H * 3 / 2, false, 40, 30, -1, -1},
        {"output over its own source, a line up", W, true, W, H, 0, W * H},
        {"output over the source's chroma", 0, true, W, H, W * H, -1},
        {"scaled output over the source", W, false, 56, 40, 0, 64 * 40},
    };
    unsigned done = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> region = picture(3 * (size_t)kPage, 3), result[2], outs[2];
        for (int pass = 0; pass < 2; pass++) {
            in_place(pass == 1);
            // Both passes have to begin with the same bytes, since the overlapping cases overwrite
            // their own source.
            memcpy(base, region.data(), region.size());
            memset(out, 0x5A, 64 * 1024);
            Frame f;
            f.in_code = 0;
            f.out_code = 4;
            f.S = f.S1 = W;
            f.fw = W;
            f.fh = H;
            f.x1 = W - 1;
            f.y1 = H - 1;
            f.up = true;
            f.pick = true;
            f.bypass = k.bypass;
            f.mw = f.ow = k.ow;
            f.mh = f.oh = k.oh;
            f.D = f.D1 = (k.ow + 15) / 16 * 16;
            f.in0 = (uint64_t)(uintptr_t)(base + k.in0);
            f.in1 = f.in0 + (uint64_t)W * H;
            f.out0 = k.out0 < 0 ? (uint64_t)(uintptr_t)out : (uint64_t)(uintptr_t)(base + k.out0);
            f.out1 = k.out1 < 0 ? (uint64_t)(uintptr_t)(out + 32 * 1024) : (uint64_t)(uintptr_t)(base + k.out1);
            unsigned reads = opened(false);
            program(0, f);
            start(0);
            wait_done(0, ++done);
            ASSERT_EQ(rd(0, HW_VPC_ERR_STATUS), 0u);
            EXPECT_NE(rd(0, HW_VPC_INT_STATUS) & HW_VPC_FRAME_DONE, 0u);
            if (pass == 1) {
                EXPECT_EQ(opened(false) - reads, 2u) << "both source areas read in place";
            }
            result[pass].assign(base, base + 3 * kPage);
            outs[pass].assign(out, out + 64 * 1024);
            wr(0, HW_VPC_INT_CLR, 0xFFFFFFFF);
        }
        EXPECT_TRUE(result[0] == result[1]) << "the region as the DMA left it";
        EXPECT_TRUE(outs[0] == outs[1]) << "the output as the DMA left it";
        // Two passes that both wrote nothing would compare equal, so this asks that at least one
        // byte changed.
        EXPECT_FALSE(result[0] == region && outs[0] == std::vector<uint8_t>(64 * 1024, 0x5A)) << "the frame wrote";
    }
    in_place(false);
}

// ---------------------------------------------------------------- errors and lines
TEST_F(VpcModel, DmaFaultsRaiseTheErrorLineAndCompleteNothing)
{
    const int S = 64, H = 16;
    uint8_t *in = mem((size_t)S * H * 2);
    uint8_t *ro = mem((size_t)S * H * 2, false);
    struct {
        const char *name;
        bool bad_read;
        uint32_t bit;
    } cases[] = {{"unmapped read", true, HW_VPC_ERR_READ}, {"read-only write", false, HW_VPC_ERR_WRITE}};
    uint32_t done = 0;
    // Through the DMA, and with the accesses in place offered: what cannot
    // be had in place goes to the DMA, which faults as before.
    for (int pass = 0; pass < 4; pass++) {
        const auto &k = cases[pass % 2];
        in_place(pass >= 2);
        SCOPED_TRACE(std::string(k.name) + (pass >= 2 ? ", in place offered" : ""));
        Frame f;
        f.in_code = 8;
        f.out_code = 6;
        f.mode = 5;
        f.S = S;
        f.D = S;
        f.fw = 32;
        f.fh = H;
        f.x1 = 31;
        f.y1 = H - 1;
        // No range holds 0x1000, so the read faults. In the other case the source can be read and
        // the write meets the read-only range.
        f.in0 = k.bad_read ? 0x1000 : (uint64_t)(uintptr_t)in;
        f.out0 = (uint64_t)(uintptr_t)ro;
        unsigned before = w_.count(901);
        program(0, f);
        start(0);
        wait_done(0, ++done);
        EXPECT_EQ(rd(0, HW_VPC_ERR_STATUS) & k.bit, k.bit);
        EXPECT_EQ(rd(0, HW_VPC_INT_STATUS) & HW_VPC_FRAME_DONE, 0u);
        EXPECT_GT(w_.count(901), before);
        EXPECT_TRUE(w_.high(901));
        for (int i = 0; i < S * H * 2; i++)
            ASSERT_EQ(ro[i], 0) << i;
        // Not reset since the error: the next start is refused.
        start(0);
        // The refusals add up over the resets, one for each pass, and so match the number of
        // tasks.
        EXPECT_EQ(hw_vpc_get_stats(v_, 0).refused_cycle, done);
        // Clearing the status lowers the line but does not make the core ready again, which takes
        // the reset below.
        wr(0, HW_VPC_ERR_CLR, 0xFFFFFFFF);
        hw_engine_settle(hw_vpc_engine(v_));
        EXPECT_FALSE(w_.high(901));
        // A reset lets the core run again and zeroes its window.
        reset_core(0);
        // Before the reset this register held the crop, 31 for columns 0 to 31.
        EXPECT_EQ(hw_engine_get_reg(hw_vpc_engine(v_), 0, HW_VPC_PIPE + 0x28), 0u);
        EXPECT_FALSE(hw_vpc_get_stats(v_, 0).need_cycle);
    }
}

// Checks that a line follows the status and mask as they stand and not just the moment of the
// event: unmasking a cause that is still pending raises the line, and clearing it lowers the line.
TEST_F(VpcModel, LinesFollowMaskAndClearWrites)
{
    const int S = 32;
    uint8_t *in = mem(S * 8), *out = mem(S * 8);
    Frame f;
    f.in_code = 8;
    f.out_code = 6;
    f.mode = 5;
    f.S = f.D = S;
    f.fw = 32;
    f.fh = 8;
    f.x1 = 31;
    f.y1 = 7;
    f.in0 = (uint64_t)(uintptr_t)in;
    f.out0 = (uint64_t)(uintptr_t)out;
    wr(1, HW_VPC_INT_MASK, 0xFFFFF);  // frame done masked
    program(1, f);
    start(1);
    wait_done(1, 1);
    EXPECT_EQ(w_.count(902), 0u);
    EXPECT_NE(rd(1, HW_VPC_INT_STATUS) & HW_VPC_FRAME_DONE, 0u);
    wr(1, HW_VPC_INT_MASK, 0xDFFFF);  // unmasked: the pending frame done raises the line
    hw_engine_settle(hw_vpc_engine(v_));
    EXPECT_EQ(w_.count(902), 1u);
    EXPECT_TRUE(w_.high(902));
    wr(1, HW_VPC_INT_CLR, 0xFFFFFFFF);
    hw_engine_settle(hw_vpc_engine(v_));
    EXPECT_FALSE(w_.high(902));
    // Core 1 has no error line: an injected error drives its normal line.
    hw_vpc_inject_error(v_, 1, 1U << 11);
    hw_engine_settle(hw_vpc_engine(v_));
    EXPECT_TRUE(w_.high(902));
    EXPECT_EQ(rd(1, HW_VPC_ERR_STATUS), 1U << 11);
    // A bit the mask hides drives nothing once cleared and masked.
    wr(1, HW_VPC_ERR_CLR, 0xFFFFFFFF);
    // The 3F in bits 8 to 15 sets bits 8 to 13, so bit 8 is now hidden. The old error has to be
    // cleared first so that the line starts out low.
    wr(1, HW_VPC_ERR_MASK, 0xFFFF3F83);
    hw_vpc_inject_error(v_, 1, 1U << 8);
    hw_engine_settle(hw_vpc_engine(v_));
    EXPECT_FALSE(w_.high(902));
}

TEST_F(VpcModel, OddWidthOnA420PathAndUnsupportedFrames)
{
    uint8_t *in = mem(64 * 64), *out = mem(64 * 64);
    Frame f;
    f.in_code = 8;
    f.out_code = 4;  // 4:2:0 out of a 31-wide luma picture
    f.mode = 5;
    f.S = f.D = 64;
    f.fw = 32;
    f.fh = 16;
    // The end is inclusive, so 30 makes the crop 31 columns wide although 32 are fetched.
    f.x1 = 30;
    f.y1 = 15;
    f.in0 = (uint64_t)(uintptr_t)in;
    f.out0 = (uint64_t)(uintptr_t)out;
    f.out1 = f.out0 + 64 * 20;
    program(0, f);
    start(0);
    wait_done(0, 1);
    EXPECT_EQ(rd(0, HW_VPC_ERR_STATUS), HW_VPC_ERR_ODD);
    for (int i = 0; i < 64 * 64; i++)
        ASSERT_EQ(out[i], 0);
    // A compressed read start on a core not set up for it (top 0x008 clear)
    // ends as an inconsistent frame.
    wr(1, HW_VPC_TOP_START, 1);
    wait_done(1, 1);
    EXPECT_EQ(rd(1, HW_VPC_ERR_STATUS), HW_VPC_ERR_FRAME);
}

// Chroma kept at its 4:2:0 sampling (up-sampling off) and padded by odd
// amounts would come out short of the output's chroma: the frame is
// refused as odd before anything is written, as the reference has it.
TEST_F(VpcModel, OddPaddingOfChromaKeptAtItsSamplingIsRefused)
{
    const int S = 64, H = 32;
    uint8_t *in = mem((size_t)S * H * 2), *out = mem((size_t)S * H * 2);
    memset(out, 0xA5, (size_t)S * H * 2);
    Frame f;
    f.in_code = 0;
    f.out_code = 4;
    f.up = false;
    f.bypass = false;
    f.S = f.S1 = f.D = S;
    f.fw = 64;
    f.fh = H;
    f.x1 = 39;
    f.y1 = 29;
    f.mw = f.ow = 24;
    f.mh = f.oh = 18;
    // One column on each side makes 24 + 2 = 26, which asks for 13 chroma pairs, while the chroma
    // scaled at its own sampling has 12.
    f.pl = f.pr = 1;
    f.in0 = (uint64_t)(uintptr_t)in;
    f.in1 = f.in0 + (uint64_t)S * H;
    f.out0 = (uint64_t)(uintptr_t)out;
    f.out1 = f.out0 + (uint64_t)S * H;
    program(0, f);
    std::vector<std::vector<uint8_t>> want;
    int rc = reference(job_regs(0, HW_VPC_RD_START1, lo(f.in1)), {{in, (size_t)S * H * 2}, {out, (size_t)S * H * 2}},
                       {{out, (size_t)S * H * 2}}, "frame", &want);
    // An exit status of 3 is the reference's refusal. It runs before the start, so both judge the
    // same registers.
    EXPECT_EQ(rc, 3) << "the reference ran the frame";
    start(0);
    wait_done(0, 1);
    EXPECT_EQ(rd(0, HW_VPC_ERR_STATUS), HW_VPC_ERR_ODD);
    for (int i = 0; i < S * H * 2; i++)
        ASSERT_EQ(out[i], 0xA5) << i;
}

// ---------------------------------------------------------------- command lists
// Words of a list node: register writes as (offset, values...).
struct ListBuilder {
    std::vector<uint32_t> w;
    void set(uint32_t off, std::initializer_list<uint32_t> vals)
    {
        // The head word holds the number of values less one in its top byte and the first
        // register's offset below, and the values go to consecutive registers. Two values at 0x28
        // give 0x01000028. vals must not be empty, because the count less one would wrap.
        w.push_back((uint32_t)(vals.size() - 1) << 24 | off);
        w.insert(w.end(), vals);
    }
    // Fills the node up to a multiple of 32 words: 21 words get 11 pad words. Call it last, after
    // any link has been put in front, as the size it leaves is what the previous node's link
    // states.
    void pad128()
    {
        while ((w.size() * 4) % 128)
            w.push_back(HW_VPC_PAD_WORD);
    }
};

TEST_F(VpcModel, CommandListRunsEveryFrameAndRaisesOnce)
{
    const int S = 32, H = 8, N = 3;
    uint8_t *in = mem(S * H);
    std::vector<uint8_t> pic = picture(S * H, 3);
    memcpy(in, pic.data(), pic.size());
    uint8_t *out = mem((size_t)S * H * N);
    // The list lies in the low 16 GiB of the stream's address space.
    std::vector<ListBuilder> nodes(N);
    uint8_t *list = low_mem(4096 * N);
    ASSERT_NE(list, nullptr) << "no memory below 2 GiB for the list";
    uint64_t la = (uint64_t)(uintptr_t)list;
    for (int k = 0; k < N; k++) {
        ListBuilder &b = nodes[k];
        // The status is cleared before the mask is written. In the last node the order matters: a
        // frame done left pending by the node before would raise the line as soon as it is
        // unmasked, giving an extra interrupt.
        b.set(HW_VPC_INT_CLR, {0xFFFFFFFF});
        b.set(HW_VPC_INT_MASK, {k == N - 1 ? 0xDFFFFu : 0xFFFFFu});
        b.set(HW_VPC_TOP_CTRL, {8u | 1U << 16 | 0xF800});
        b.set(HW_VPC_RD0 + 4, {(uint32_t)(S / 2 - 1), (uint32_t)(H - 1)});
        b.set(HW_VPC_RD0 + 0x10, {(uint32_t)(S / 16 - 1)});
        b.set(HW_VPC_PIPE, {5u << 9 | 6u << 16});
        b.set(HW_VPC_PIPE + 0x28, {(uint32_t)(S - 1), (uint32_t)(H - 1)});
        b.set(HW_VPC_BIL0 + 0x100, {1});
        b.set(HW_VPC_WR(0), {4, lo((uint64_t)(uintptr_t)out + (uint64_t)k * S * H), (uint32_t)(S / 16 - 1), 0x80000000});
        // Has to be the node's last write, since it starts the frame with the registers set so
        // far.
        b.set(HW_VPC_RD_START0, {lo((uint64_t)(uintptr_t)in)});
    }
    // Links: node k names node k + 1 (address, bytes / 8 - 1).
    for (int k = N - 1; k >= 0; k--) {
        ListBuilder &b = nodes[k];
        if (k < N - 1) {
            size_t bytes = nodes[k + 1].w.size() * 4;
            // Two writes: size and a zero at CL_LINK + 4 and + 8, then the address at CL_LINK +
            // 0xC. Sizes are in units of 8 bytes less one, so a node of 128 bytes is written as
            // 15.
            std::vector<uint32_t> link = {(uint32_t)(HW_VPC_CL_LINK + 4) | 1U << 24, (uint32_t)(bytes / 8 - 1), 0,
                                          HW_VPC_CL_LINK + 0xC, lo(la + 4096 * (k + 1))};
            b.w.insert(b.w.begin(), link.begin(), link.end());
        }
        b.pad128();
        memcpy(list + 4096 * k, b.w.data(), b.w.size() * 4);
    }
    for (int k = 0; k < N; k++)
        ASSERT_EQ(nodes[k].w.size() % 32, 0u);
    // Bits 32 and 33 of the address are already in the words from lo(), so the lowest two bits of
    // the high word are cleared.
    wr(0, HW_VPC_TOP_IN_HI, (uint32_t)((uint64_t)(uintptr_t)in >> 32) & ~3U);
    wr(0, HW_VPC_TOP_OUT_HI, (uint32_t)((uint64_t)(uintptr_t)out >> 32) & ~3U);
    wr(0, HW_VPC_CL_FETCH + 8, (uint32_t)(nodes[0].w.size() * 4 / 8 - 1));
    // The size has to be in place before the next line, where writing the first node's address
    // starts the list.
    wr(0, HW_VPC_CL_FETCH + 0x10, lo(la));
    wait_done(0, 1);
    EXPECT_EQ(rd(0, HW_VPC_ERR_STATUS), 0u);
    hw_vpc_stats st = hw_vpc_get_stats(v_, 0);
    EXPECT_EQ(st.frames, (uint32_t)N);
    EXPECT_EQ(st.frames_raised, 1u);
    EXPECT_EQ(st.lists, 1u);
    EXPECT_EQ(w_.count(900), 1u);
    for (int k = 0; k < N; k++)
        EXPECT_EQ(memcmp(out + (size_t)k * S * H, in, (size_t)S * H), 0) << k;
}

TEST_F(VpcModel, MalformedListsSetTheErrorHighHalf)
{
    uint8_t *list = low_mem(256);
    ASSERT_NE(list, nullptr);
    struct {
        const char *name;
        std::vector<uint32_t> words;
        uint32_t bit;
    } cases[] = {
        {"values past the node", {0x3F005000, 1, 2}, HW_VPC_ERR_LIST},
        {"write outside the window", {0x01013FFC, 1, 2}, HW_VPC_ERR_LIST_OFF},
        {"unaligned offset", {0x00005001, 1}, HW_VPC_ERR_LIST},
    };
    uint32_t n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint32_t> w = k.words;
        while (w.size() % 32)
            w.push_back(HW_VPC_PAD_WORD);
        memcpy(list, w.data(), w.size() * 4);
        // The cases alternate between the cores: n = 0, 1, 2 use cores 0, 1, 0 and wait for their
        // completions 1, 1, 2.
        unsigned c = n % 2;
        wr(c, HW_VPC_ERR_CLR, 0xFFFFFFFF);
        wr(c, HW_VPC_CL_FETCH + 8, (uint32_t)(w.size() * 4 / 8 - 1));
        wr(c, HW_VPC_CL_FETCH + 0x10, lo((uint64_t)(uintptr_t)list));
        wait_done(c, n / 2 + 1);
        EXPECT_EQ(rd(c, HW_VPC_ERR_STATUS), k.bit);
        reset_core(c);
        n++;
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------- compressed read
// A compressed picture from the tile writer, decoded by the compressed
// read path: the output equals the plain read of the same linear picture
// and the reference's own decoding of the tiles; a header of an unknown
// kind and a run that overfills its tile end the task with the decode
// error, writing nothing.
class VpcQfbcRead : public VpcModel {
protected:
    // The width is neither a multiple of 16 nor of 64, so the tiles at the right edge are partly
    // filled.
    static constexpr int W = 190, H = 42;
    // Luma: a uniform band, a striped band (runs) and a textured one (raw);
    // chroma alike.
    static std::vector<uint8_t> linear()
    {
        std::vector<uint8_t> p((size_t)W * H * 3 / 2);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                p[(size_t)y * W + x] = x < 64 ? 77 : x < 128 ? (uint8_t)(((x / 8) & 1) ? 40 : 200)
                                                        : (uint8_t)((x * 37 + y * 91 + x * y) & 0xFF);
        for (int y = 0; y < H / 2; y++)
            for (int x = 0; x < W; x++)
                p[(size_t)W * H + (size_t)y * W + x] =
                    x < 64 ? (uint8_t)((x & 1) ? 150 : 90) : (uint8_t)((x * 13 + y * 7) & 0xFF);
        return p;
    }
    struct Placed {
        uint64_t addr[4];
        uint8_t *head[2];
    };
    // The writer's four areas in one buffer (the same 16 GiB region).
    Placed place(const hw_vpc_qfbc_picture &q)
    {
        size_t n = 0, off[4];
        const std::vector<uint8_t> *part[4] = {&q.head[0], &q.head[1], &q.data[0], &q.data[1]};
        for (int k = 0; k < 4; k++) {
            off[k] = n;
            // Each area is rounded up to 64 bytes, and mem() returns an aligned start, so all four
            // begin on a multiple of 64.
            n += (part[k]->size() + 63) & ~(size_t)63;
        }
        uint8_t *b = mem(n);
        Placed p{};
        for (int k = 0; k < 4; k++) {
            memcpy(b + off[k], part[k]->data(), part[k]->size());
            p.addr[k] = (uint64_t)(uintptr_t)(b + off[k]);
        }
        p.head[0] = b + off[0];
        p.head[1] = b + off[1];
        // Kept so that the reference gets the four areas as a single piece of memory.
        whole_ = {b, n};
        return p;
    }
    // Switches core c, programmed for a plain read, to the compressed read.
    void compressed(unsigned c, const hw_vpc_qfbc_picture &q, const Placed &p)
    {
        wr(c, HW_VPC_TOP_CTRL, 0xF800);
        wr(c, HW_VPC_TOP_QFBC, 1);
        // The region comes from one address and applies to all four areas. Bits 32 and 33 are left
        // out here and written for each area below.
        wr(c, HW_VPC_TOP_IN_HI, (uint32_t)(p.addr[2] >> 32) & ~3U);
        for (unsigned k = 0; k < 4; k++) {
            // These registers take the low 32 address bits unshifted, unlike the words from lo().
            wr(c, HW_VPC_TOP_QFBC_ADDR(k), (uint32_t)p.addr[k]);
            wr(c, HW_VPC_TOP_QFBC_HI(k), (uint32_t)(p.addr[k] >> 32) & 3);
        }
        wr(c, HW_VPC_TOP_QFBC_GEO01, q.head_stride[0] | q.head_stride[1] << 16);
        wr(c, HW_VPC_TOP_QFBC_GEO23, q.data_stride[0] | q.data_stride[1] << 16);
        // Width and height less one, so 190 x 42 becomes 189 and 41 << 16.
        wr(c, HW_VPC_TOP_QFBC_SIZE, (q.width - 1) | (q.height - 1) << 16);
    }
    Out whole_{nullptr, 0};
};

TEST_F(VpcQfbcRead, TilesDecodeLikeThePlainReadAndTheReference)
{
    std::vector<uint8_t> lin = linear();
    hw_vpc_qfbc_picture q = hw_vpc_qfbc_write(lin.data(), W, lin.data() + (size_t)W * H, W, W, H);
    // The writer used every kind of tile.
    std::map<uint32_t, int> kinds;
    for (int comp = 0; comp < 2; comp++)
        for (size_t i = 0; i + 4 <= q.head[comp].size(); i += 4) {
            uint32_t h;
            memcpy(&h, &q.head[comp][i], 4);
            // A header of zero is left out of the count. In the others the top four bits are the
            // kind.
            if (h)
                kinds[h >> 28]++;
        }
    EXPECT_GT(kinds[1], 0) << "raw tiles";
    EXPECT_GT(kinds[2], 0) << "uniform tiles";
    EXPECT_GT(kinds[3], 0) << "run tiles";
    Placed p = place(q);
    // The plain stride has to be a multiple of 16, so the 190-byte lines are copied one by one
    // into lines of 192.
    const int S = 192;  // the plain read's stride
    uint8_t *in = mem((size_t)S * H * 3 / 2);
    for (int y = 0; y < H; y++)
        memcpy(in + (size_t)y * S, &lin[(size_t)y * W], W);
    for (int y = 0; y < H / 2; y++)
        memcpy(in + (size_t)S * H + (size_t)y * S, &lin[(size_t)W * H + (size_t)y * W], W);
    struct Case {
        const char *name;
        bool bypass;
        int ow, oh;
    } cases[] = {{"copy", true, W, H}, {"bilinear down", false, 96, 30}};
    uint32_t done[2] = {0, 0};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Frame f;
        f.in_code = 0;
        f.out_code = 4;
        f.S = S;
        f.S1 = S;
        f.fw = W;
        f.fh = H;
        f.x1 = W - 1;
        f.y1 = H - 1;
        f.bypass = k.bypass;
        f.mw = f.ow = k.ow;
        f.mh = f.oh = k.oh;
        f.D = (k.ow + 15) / 16 * 16;
        size_t out_n = (size_t)f.D * k.oh * 3 / 2;
        uint8_t *plain = mem(out_n), *out = mem(out_n);
        f.in0 = (uint64_t)(uintptr_t)in;
        f.in1 = f.in0 + (uint64_t)S * H;
        f.out0 = (uint64_t)(uintptr_t)plain;
        f.out1 = f.out0 + (uint64_t)f.D * k.oh;
        program(1, f);
        start(1);
        // Each core has its own completion count: core 1 does the plain read and core 0 the
        // compressed one.
        wait_done(1, ++done[1]);
        ASSERT_EQ(rd(1, HW_VPC_ERR_STATUS), 0u);
        // Same frame and sizes, written to another buffer. Both buffers start zeroed, so the two
        // bytes after each 190-byte line compare equal as well.
        f.out0 = (uint64_t)(uintptr_t)out;
        f.out1 = f.out0 + (uint64_t)f.D * k.oh;
        program(0, f);
        compressed(0, q, p);
        std::vector<std::vector<uint8_t>> want;
        // No start address needs filling in here, because the compressed read takes its addresses
        // from registers that compressed() has already written.
        int rc = reference(job_regs(0), {whole_, {out, out_n}}, {{out, out_n}}, "qfbc", &want);
        wr(0, HW_VPC_TOP_START, 1);
        wait_done(0, ++done[0]);
        ASSERT_EQ(rd(0, HW_VPC_ERR_STATUS), 0u);
        EXPECT_NE(rd(0, HW_VPC_INT_STATUS) & HW_VPC_FRAME_DONE, 0u);
        EXPECT_EQ(memcmp(out, plain, out_n), 0) << "the compressed read equals the plain read";
        ASSERT_EQ(rc, 0) << "the reference refused the frame";
        ASSERT_EQ(want.size(), 1u);
        ASSERT_EQ(want[0].size(), out_n);
        EXPECT_EQ(memcmp(out, want[0].data(), out_n), 0) << "the reference's decoding";
        EXPECT_EQ(rd(0, HW_VPC_TOP_COUNT), HW_VPC_SETUP_CYCLES + (uint32_t)(W * H) + (uint32_t)(k.ow * k.oh));
        // program() does not write HW_VPC_TOP_QFBC, so without the reset the compressed set-up
        // would stay in place for the next case.
        reset_core(0);
        reset_core(1);
    }
}

TEST_F(VpcQfbcRead, TilesThatDoNotDecodeEndTheTaskWritingNothing)
{
    std::vector<uint8_t> lin = linear();
    hw_vpc_qfbc_picture q = hw_vpc_qfbc_write(lin.data(), W, lin.data() + (size_t)W * H, W, W, H);
    // The first tile of each kind in the luma headers.
    auto first = [&](uint32_t kind) {
        for (size_t i = 0; i + 4 <= q.head[0].size(); i += 4) {
            uint32_t h;
            memcpy(&h, &q.head[0][i], 4);
            if (h >> 28 == kind)
                return (int)i;
        }
        return -1;
    };
    int raw = first(1), uni = first(2), runs = first(3);
    ASSERT_GE(raw, 0);
    ASSERT_GE(uni, 0);
    ASSERT_GE(runs, 0);
    struct Case {
        const char *name;
        int at;
        uint32_t set;  // the header written there, 0: the run lengths grown
    } cases[] = {{"kind 5", raw, 5u << 28},
                 {"raw with bits set", raw, 1u << 28 | 1},
                 {"uniform luma with bits 15:8", uni, 2u << 28 | 0x100},
                 {"no runs", runs, 3u << 28},
                 {"runs past the tile", runs, 0},
                 {"a stride too small", -1, 0}};
    uint32_t done = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh copy, so that the damage of one case does not reach the next.
        hw_vpc_qfbc_picture b = q;
        if (k.at >= 0 && k.set) {
            memcpy(&b.head[0][(size_t)k.at], &k.set, 4);
        } else if (k.at >= 0) {
            // The tile's data slot: its first run one longer.
            int tile = k.at % (int)b.head_stride[0] / 4, row = k.at / (int)b.head_stride[0];
            b.data[0][(size_t)row * 8 * b.data_stride[0] + (size_t)tile * 512] += 1;
        } else {
            // Eight strides of 64 bytes hold a single 512-byte slot, too little for a row with
            // several tiles.
            b.data_stride[0] = 64;
        }
        Placed p = place(b);
        Frame f;
        f.in_code = 0;
        f.out_code = 4;
        f.fw = W;
        f.fh = H;
        f.x1 = W - 1;
        f.y1 = H - 1;
        f.D = 192;
        size_t out_n = (size_t)f.D * H * 3 / 2;
        uint8_t *out = mem(out_n);
        f.out0 = (uint64_t)(uintptr_t)out;
        f.out1 = f.out0 + (uint64_t)f.D * H;
        program(0, f);
        compressed(0, b, p);
        std::vector<std::vector<uint8_t>> want;
        int rc = reference(job_regs(0), {whole_, {out, out_n}}, {{out, out_n}}, "qfbc", &want);
        // The reference must turn the picture down as well, so the two agree on which tiles are
        // malformed.
        EXPECT_EQ(rc, 3) << "the reference refuses it too";
        wr(0, HW_VPC_TOP_START, 1);
        wait_done(0, ++done);
        EXPECT_EQ(rd(0, HW_VPC_ERR_STATUS), HW_VPC_ERR_FETCH);
        EXPECT_EQ(rd(0, HW_VPC_INT_STATUS) & HW_VPC_FRAME_DONE, 0u);
        for (size_t i = 0; i < out_n; i++)
            ASSERT_EQ(out[i], 0) << i;
        reset_core(0);
    }
    // A compressed start on a core set up for the plain read is refused
    // as an inconsistent frame.
    Frame f;
    f.in_code = 0;
    f.out_code = 4;
    f.S = f.S1 = f.D = 192;
    f.fw = W;
    f.fh = H;
    f.x1 = W - 1;
    f.y1 = H - 1;
    uint8_t *o = mem((size_t)192 * H * 3 / 2);
    // All four addresses may be the same because the frame is expected to be refused before they
    // matter. The reset at the end of the loop has cleared the compressed set-up, so this start
    // finds the core set for a plain read.
    f.in0 = f.in1 = f.out0 = f.out1 = (uint64_t)(uintptr_t)o;
    program(0, f);
    wr(0, HW_VPC_TOP_START, 1);
    wait_done(0, ++done);
    EXPECT_EQ(rd(0, HW_VPC_ERR_STATUS), HW_VPC_ERR_FRAME);
}

}  // namespace
