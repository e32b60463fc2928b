// Tasks from a user process through "/dev/vpc": the record built byte by
// byte, checked, queued, dispatched by the scheduling thread onto the core
// model through the scheduler and the hardware module, completed in the
// interrupt path and fetched with get-result; the pictures read back from
// the process's memory and judged against the model's reference.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include <sim/file_ref.h>
#include <sim/user_fixed.h>

#include "marlusk.h"
#include "sim_wait.h"
#include "osal.h"
#include "dulvarn.h"
#include "ulvaris.h"
#include "vpc_fixture.h"
#include "vpc_internal.h"

namespace {

using mediatest::UserProcess;
using vpctest::Rec;
using vpctest::VpcTest;

// Initialisers in the tables below read as format, visible width, visible height, bytes per line
// and lines per plane. {0, 10, 6, 32, 6} is a 10 x 6 picture stored in lines of 32 bytes, so the
// buffer size depends on the last two numbers and not on the visible size.
struct Pic {
    u32 fmt, w, h, ws, hs;
};

// Counts the buffer from the strides. Formats 1 and 2 need half as much again and formats 3 and 4
// twice as much: {1, 128, 64, 128, 64} gives 8192 * 3 / 2 = 12288 bytes. Any other format counts
// plain stride times height, so the 32-pixel-wide picture of format 14 with a 128-byte stride
// further down takes 128 * 16 = 2048.
static size_t pic_bytes(const Pic &p)
{
    size_t s = (size_t)p.ws * p.hs;
    return p.fmt == 1 || p.fmt == 2 ? s * 3 / 2 : p.fmt == 3 || p.fmt == 4 ? s * 2 : s;
}

class VpcRoad : public VpcTest {
protected:
    // Builds the state the road tests start from: one process, one open file and channel 0 on it.
    // A fatal assertion in the base SetUp only leaves that function, so the check after the call
    // is what stops this one from opening a device that was not set up.
    void SetUp() override
    {
        VpcTest::SetUp();
        if (HasFatalFailure())
            return;
        proc_ = std::make_unique<UserProcess>();
        f_ = proc_->open("/dev/vpc");
        ASSERT_NE(f_, nullptr);
        ASSERT_EQ(create(*proc_, f_, 0), 0u);
        // The page a submit writes its task id to; task records carry its address at offset 0x8.
        // The next submit overwrites it, so a test that needs an id after another submit copies
        // *id_ first.
        id_ = (u32 *)proc_->alloc(4096);
    }
    // A 32-byte picture descriptor in the process's memory.
    uint64_t desc(UserProcess &p, uint64_t addr, u32 size, const Pic &k)
    {
        // A new block is taken on each call, so descriptors handed out earlier keep their
        // contents. judge_fills relies on this: it reads the descriptors again after the tasks
        // have run.
        uint8_t *d = p.alloc(32);
        Rec r(32);
        // The layout differs from the order in Pic: address and size come first, then the four
        // dimensions, and the format goes last at offset 28.
        r.put<u64>(0, addr);
        r.put<u32>(8, size);
        r.put<u32>(12, k.w);
        r.put<u32>(16, k.h);
        r.put<u32>(20, k.ws);
        r.put<u32>(24, k.hs);
        r.put<u32>(28, k.fmt);
        memcpy(d, r.bytes.data(), 32);
        return (uint64_t)(uintptr_t)d;
    }
    // One output of a task record: crop (left, top, w, h) of the source,
    // resized to (rw, rh), pasted at (px, py).
    struct Out {
        // Brace initialisers give dst, left, top, w, h, rw, rh, interp in this order. The paste
        // position may be left out and is then (0, 0).
        uint64_t dst;
        u32 left, top, w, h;
        u16 rw, rh, interp;
        u32 px = 0, py = 0;
    };
    // Builds an ordinary task record with one entry per element of outs. wait_ms is the time the
    // submit itself may wait: with 0 a full queue refuses at once, and values below -1 are
    // refused. Nothing is checked here, so tests can edit the record into an invalid one
    // afterwards.
    Rec task(u32 func, uint64_t src, const std::vector<Out> &outs, s32 wait_ms = -1)
    {
        Rec r(VPC_TASK_RECORD_SIZE);
        r.put<u32>(0x0, func);
        r.put<u64>(0x8, (uint64_t)(uintptr_t)id_);
        r.put<s32>(0x10, wait_ms);
        r.put<u32>(0x14, (u32)outs.size());
        r.put<u64>(0x18, src);
        for (size_t i = 0; i < outs.size(); i++) {
            // The record keeps a separate array per attribute, 256 slots each, and slot i of all
            // of them describes output i. The sizes follow from the offsets: descriptor addresses
            // run from 0x20 to 0x820 (256 * 8), crops to 0x1820 (256 * 16), resizes to 0x1E20 (256
            // * 6). A second resize array follows, then the paste positions at 0x2420.
            const Out &o = outs[i];
            r.put<u64>(0x20 + 8 * i, o.dst);
            // The record stores the crop's top before its left, the reverse of Out. Swapping the
            // two lines would go unnoticed for crops at (0, 0).
            r.put<u32>(0x820 + 16 * i, o.top);
            r.put<u32>(0x824 + 16 * i, o.left);
            r.put<u32>(0x828 + 16 * i, o.w);
            r.put<u32>(0x82C + 16 * i, o.h);
            r.put<u16>(0x1820 + 6 * i, o.rw);
            r.put<u16>(0x1822 + 6 * i, o.rh);
            r.put<u16>(0x1824 + 6 * i, o.interp);
            r.put<u32>(0x2420 + 8 * i, o.px);
            r.put<u32>(0x2424 + 8 * i, o.py);
        }
        return r;
    }
    // The process and the file are separate parameters so that a test can let a child process use
    // a file whose channel belongs to its parent.
    u32 submit(UserProcess &p, struct file *f, unsigned cmd, const Rec &r)
    {
        return io(p, f, cmd, r.bytes.data(), r.bytes.size());
    }
    // The wait is bounded to a minute by default, so a lost completion ends in an error code. A
    // wait of 0 asks without waiting and -1 waits without bound.
    u32 get_result(UserProcess &p, struct file *f, u32 id, s32 wait_ms = 60000)
    {
        // The structure is filled by position: the wait comes first and the id second.
        vpc_get_result_attr a = {wait_ms, id};
        return io(p, f, VPC_IOC_GET_RESULT, &a, sizeof(a));
    }
    // What the reference writes for the registers core `core` started with:
    // the task started as a frame or as a command list, the memory it may
    // read (address, bytes) and the ranges (address, length) to give back.
    struct Mem {
        uint64_t addr;
        const uint8_t *bytes;
        size_t n;
    };
    // Writes the job as JSON with the binary memory in temporary files, runs the tool at VPC_REF
    // on it and reads one result file per requested range, in the order of outs. The registers
    // come from the core's last recorded start, so call this before that core is given another
    // task.
    std::vector<std::vector<uint8_t>> run_reference(u32 core, bool list, const std::vector<Mem> &mem,
                                                    const std::vector<std::pair<uint64_t, size_t>> &outs)
    {
        std::vector<uint32_t> ran = start_regs(core);
        std::string regs = "{";
        // The offset runs in bytes while ran holds 32-bit words, hence the division. Registers
        // holding zero are left out of the job to keep it short.
        for (uint32_t off = 0; off < ran.size() * 4; off += 4)
            if (ran[off / 4]) {
                // The longest entry is a separator, an eight-digit offset in quotes, a colon with
                // its space and a ten-digit value, 24 characters and the terminator, so 40 bytes
                // hold it. The separator is left out while regs is still just the opening brace.
                char b[40];
                snprintf(b, sizeof(b), "%s\"%x\": %u", regs.size() > 1 ? ", " : "", off, ran[off / 4]);
                regs += b;
            }
        regs += "}";
        std::vector<std::string> files;
        std::string job = std::string("{\"start\": \"") + (list ? "list" : "frame") + "\", \"regs\": " + regs +
                          ", \"mem\": [";
        for (size_t k = 0; k < mem.size(); k++) {
            // The names are collected because the files have to outlive the tool run and are
            // removed together at the end.
            files.push_back(mediatest::temp_file(mem[k].bytes, mem[k].n));
            job += (k ? ", " : "") + std::string("{\"addr\": ") + std::to_string(mem[k].addr) + ", \"file\": \"" +
                   files.back() + "\"}";
        }
        job += "], \"out\": [";
        std::vector<std::string> res;
        for (size_t k = 0; k < outs.size(); k++) {
            // Each result file is created empty beforehand so that the job can name it and the
            // tool has a place to write to.
            res.push_back(mediatest::temp_file("", 0));
            job += (k ? ", " : "") + std::string("{\"addr\": ") + std::to_string(outs[k].first) +
                   ", \"len\": " + std::to_string(outs[k].second) + ", \"file\": \"" + res.back() + "\"}";
        }
        job += "]}";
        std::string jf = mediatest::temp_file(job.data(), job.size());
        mediatest::ToolResult tr = mediatest::run_tool({"/usr/bin/python3", VPC_REF, jf});
        // Expectations are used in this function because fatal assertions need a function
        // returning void. Going on after a failure also lets the temporary files be removed.
        EXPECT_EQ(tr.status, 0) << tr.out << tr.err;
        std::vector<std::vector<uint8_t>> got;
        for (size_t k = 0; k < outs.size(); k++) {
            // The vector starts as zeros at full length and is pushed even when the file cannot be
            // opened. The result therefore has one entry per range, and callers may index it after
            // a failed run.
            std::vector<uint8_t> w(outs[k].second);
            FILE *fp = fopen(res[k].c_str(), "rb");
            EXPECT_NE(fp, nullptr);
            if (fp) {
                EXPECT_EQ(fread(w.data(), 1, w.size(), fp), w.size());
                fclose(fp);
            }
            got.push_back(std::move(w));
        }
        files.insert(files.end(), res.begin(), res.end());
        files.push_back(jf);
        for (const std::string &f : files)
            unlink(f.c_str());
        return got;
    }
    // The reference's bytes of [out, out + n) for the registers core `c`
    // started with, memory as `in` and `before` held it.
    std::vector<uint8_t> reference(u32 core, const uint8_t *in, uint64_t in_uva, size_t in_n, uint64_t out_uva,
                                   const std::vector<uint8_t> &before)
    {
        return run_reference(core, false, {{in_uva, in, in_n}, {out_uva, before.data(), before.size()}},
                             {{out_uva, before.size()}})[0];
    }
    // The core that ran the last task: the one whose start count moved.
    u32 core_ran(const std::vector<uint32_t> &starts_before)
    {
        // Looks for the first core whose frame count differs from the snapshot. The answer is only
        // meaningful when a single task ran since starts() was taken, because a second task may
        // have moved another core's count as well.
        for (u32 c = 0; c < chips_ * per_chip_; c++)
            if (stats(c).frames != starts_before[c])
                return c;
        // A core number has to be returned, so the failure is recorded without leaving the test
        // and core 0 stands in.
        ADD_FAILURE() << "no core started";
        return 0;
    }
    // A snapshot of the frame counts by global core number. Tests use it in two ways: core_ran
    // finds the entry that moved, and comparing two whole snapshots shows that a refused record
    // started nothing.
    std::vector<uint32_t> starts()
    {
        std::vector<uint32_t> s;
        for (u32 c = 0; c < chips_ * per_chip_; c++)
            s.push_back(stats(c).frames);
        return s;
    }

    void TearDown() override
    {
        // proc_ is empty when the base SetUp failed, and then nothing was mapped. Otherwise the
        // process must be entered first, because the unmap call names no process and works on the
        // current one.
        if (proc_) {
            proc_->enter();
            for (uint64_t uva : pool_uva_)
                sim_user_unmap_fixed(uva);  // those a test removed itself answer -ENOENT
        }
        // The order matters: the mappings are removed first, then the process goes, and only then
        // is the host memory behind them freed. Freeing earlier would leave mappings to released
        // memory.
        proc_.reset();
        pool_mem_.clear();
        VpcTest::TearDown();
    }
    // Media memory of the process: pages in device 0's share-pool window,
    // where the user-memory check accepts pictures. The test sees them at
    // `host`, the process and the engine at `uva`.
    struct Buf {
        // Two addresses of the same bytes. Descriptors and records must carry uva, while the test
        // fills and compares through host.
        uint8_t *host;
        uint64_t uva;
    };
    Buf pool(size_t len)
    {
        // Rounds up to whole pages, which aligned_alloc needs for its size and the mapping for its
        // length. A request of 2112 bytes becomes 4096, so reading a little past the requested
        // length still hits mapped memory.
        size_t size = (len + 4095) & ~(size_t)4095;
        pool_mem_.emplace_back((uint8_t *)aligned_alloc(4096, size), &free);
        memset(pool_mem_.back().get(), 0, size);
        uint64_t uva = kPool + pool_next_;
        // An access running past the rounded-up buffer meets an unmapped page there and faults,
        // where adjacent buffers would let it change its neighbour unnoticed.
        pool_next_ += size + 4096;  // a hole between buffers
        proc_->enter();
        EXPECT_EQ(sim_user_map_fixed(uva, pool_mem_.back().get(), size), 0);
        pool_uva_.push_back(uva);
        return {pool_mem_.back().get(), uva};
    }
    // The value is 0x700000000000, and the first buffer lands 4 GiB above it at 0x700100000000.
    // The address 0x7F0000000000 that some tests call outside the process is far above anything
    // pool() hands out, so nothing is mapped there.
    static constexpr uint64_t kPool = (1ull << 47) - (1ull << 44);
    uint64_t pool_next_ = 1ull << 32;  // above what the module allocates
    // The memory comes from aligned_alloc and must be released with free, hence the explicit
    // deleter.
    std::vector<std::unique_ptr<uint8_t, decltype(&free)>> pool_mem_;
    std::vector<uint64_t> pool_uva_;

    std::unique_ptr<UserProcess> proc_;
    struct file *f_ = nullptr;
    u32 *id_ = nullptr;
};

// The fields of a configuration as vpc_task_ref.py prints them.
std::map<std::string, std::string> cfg_fields(const vpu_config &c)
{
    // Every value is turned into text so that numbers, byte tables and size lists can be compared
    // with the tool's output by one string comparison in judge_fills.
    std::map<std::string, std::string> m;
    auto hex = [](const u8 *b, size_t n) {
        std::string s;
        char x[3];
        for (size_t i = 0; i < n; i++) {
            snprintf(x, sizeof(x), "%02x", b[i]);
            s += x;
        }
        return s;
    };
// The member's own name becomes the key, so the tool has to print the same name. A name it prints
// that is not listed here is reported as an unknown field; a member added to the structure is
// compared only once it has its entry here.
#define F(name) m[#name] = std::to_string(c.name)
    F(chn_id); F(reserved); F(in_format); F(out_format); F(pipe_mode);
    F(src_w); F(src_h); F(src_ws); F(src_hs); F(dst_w); F(dst_h); F(dst_ws); F(dst_hs);
    F(fetch_x0); F(fetch_x1); F(fetch_y0); F(fetch_y1); F(crop_x0); F(crop_x1); F(crop_y0); F(crop_y1);
    F(interp); F(read_type); F(qfbc_top); F(in_addr); F(out_addr); F(pyramid);
    F(pad_top); F(pad_bottom); F(pad_left); F(pad_right); F(pad_mode); F(pad_word); F(pad_value);
    F(hist_en); F(lut_en); F(prepad_w); F(prepad_h); F(bil0_in_w); F(bil0_in_h); F(bil0_out_w); F(bil0_out_h);
    F(bil1_out_w); F(bil1_out_h); F(ch1_crop_in_w); F(ch1_crop_in_h); F(ch1_crop_out_w); F(ch1_crop_out_h);
    F(postpad_in_w); F(postpad_in_h); F(out_w); F(out_h); F(paste_x); F(paste_y); F(in_order); F(out_order);
    F(chroma_pass); F(alpha); F(cmdlist);
#undef F
    // Byte tables become one long run of hex digits. Like all values here it must contain no
    // blanks, because judge_fills splits the tool's lines at white space.
    m["pyramid_blk"] = hex(c.pyramid_blk, sizeof(c.pyramid_blk));
    m["lut"] = hex(c.lut, sizeof(c.lut));
    // The four pyramid sizes are joined into one word such as "88x50,44x25,0x0,0x0", again without
    // blanks.
    std::string sizes;
    for (u32 k = 0; k < 4; k++)
        sizes += (k ? "," : "") + std::to_string(c.pyr_size[k][0]) + "x" + std::to_string(c.pyr_size[k][1]);
    m["pyr_size"] = sizes;
    return m;
}

// One task for vpc_task_ref.py: the record, its region record (batches),
// the descriptors it names and the configurations the hardware module got.
struct FillCase {
    std::string name;
    // The chip type the reference should fill for, 0 or 2 in these tests. The interpolation codes
    // expected in a configuration depend on it.
    u32 chip;
    const char *kind;
    Rec rec;
    std::vector<uint8_t> roi;
    // Addresses in the process's memory which the test can read directly. judge_fills dereferences
    // them, so the process has to be alive until the judging is done.
    std::vector<uint64_t> descs;
    std::vector<vpu_config> got;
};

// Runs vpc_task_ref.py once on all cases; every field it fills must equal
// the configuration handed to the hardware module, output by output.
void judge_fills(const std::vector<FillCase> &cases)
{
    // All cases go into one job and one run of the tool. It answers with lines of case number,
    // output number, field name and value, which are matched with the configurations recorded by
    // the tap.
    std::vector<std::string> files;
    std::string job = "{\"jobs\": [";
    for (size_t j = 0; j < cases.size(); j++) {
        const FillCase &k = cases[j];
        files.push_back(mediatest::temp_file(k.rec.bytes.data(), k.rec.bytes.size()));
        job += std::string(j ? ", " : "") + "{\"chip\": " + std::to_string(k.chip) + ", \"kind\": \"" + k.kind +
               "\", \"record\": \"" + files.back() + "\"";
        // Only a batch has a region record; for other kinds the key is left out of the job.
        if (!k.roi.empty()) {
            files.push_back(mediatest::temp_file(k.roi.data(), k.roi.size()));
            job += ", \"roi\": \"" + files.back() + "\"";
        }
        job += ", \"descs\": [";
        for (size_t d = 0; d < k.descs.size(); d++) {
            // The 32 descriptor bytes are sent along in hex together with their address, so the
            // tool can resolve the addresses in the record without access to the process's memory.
            const uint8_t *b = (const uint8_t *)(uintptr_t)k.descs[d];
            std::string h;
            char x[3];
            for (int i = 0; i < 32; i++) {
                snprintf(x, sizeof(x), "%02x", b[i]);
                h += x;
            }
            job += (d ? ", " : "") + std::string("[") + std::to_string(k.descs[d]) + ", \"" + h + "\"]";
        }
        job += "]}";
    }
    job += "]}";
    files.push_back(mediatest::temp_file(job.data(), job.size()));
    mediatest::ToolResult tr = mediatest::run_tool({"/usr/bin/python3", VPC_TASK_REF, files.back()});
    // The files are removed before the status is asserted, because the assertion leaves the
    // function.
    for (const std::string &f : files)
        unlink(f.c_str());
    ASSERT_EQ(tr.status, 0) << tr.err;
    // outputs[j] is how many outputs the reference produced for case j, and compared[j] how many
    // of its fields were checked. Both are judged after the last line, so a tool that printed too
    // little cannot pass.
    std::vector<size_t> outputs(cases.size(), 0), compared(cases.size(), 0);
    std::vector<std::vector<std::map<std::string, std::string>>> have(cases.size());
    for (size_t j = 0; j < cases.size(); j++)
        for (const vpu_config &c : cases[j].got)
            have[j].push_back(cfg_fields(c));
    std::istringstream in(tr.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        size_t j = 0, idx = 0;
        std::string name, value;
        ls >> j >> idx >> name >> value;
        if (j >= cases.size())
            continue;
        // Keeps the highest output number plus one, whatever order the lines come in: numbers 0,
        // 1, 0 give 2.
        outputs[j] = idx + 1 > outputs[j] ? idx + 1 : outputs[j];
        // An output the module got no configuration for is counted but has nothing to be compared
        // with. The count check at the end reports it.
        if (idx >= have[j].size())
            continue;
        auto it = have[j][idx].find(name);
        if (it == have[j][idx].end()) {
            ADD_FAILURE() << "unknown field " << name;
            continue;
        }
        EXPECT_EQ(it->second, value) << cases[j].name << ": output " << idx << " field " << name;
        compared[j]++;
    }
    for (size_t j = 0; j < cases.size(); j++) {
        EXPECT_EQ(outputs[j], cases[j].got.size()) << cases[j].name << ": configurations handed over";
        // More than 40 fields per configuration must have been compared, so two configurations
        // need at least 81. A case for which nothing was recorded fails here as well, as 0 is not
        // above 0.
        EXPECT_GT(compared[j], 40u * cases[j].got.size()) << cases[j].name << ": fields compared";
    }
}

// Both slots are wrapped to keep a copy of what they were given.
std::mutex g_rec_lock;
// Filled while tasks are dispatched and read by the test, so every access goes through g_rec_lock.
// Slot 2 takes single frames and slot 10 takes the outputs of command lists.
std::vector<vpu_config> g_slot2, g_slot10;
// The functions that stood in the table before the tap. They are kept as plain pointers and cast
// back to the type of the real function when called.
void *g_orig2, *g_orig10;

// Copies the configuration and then calls the real function, so the core is programmed just as
// without the tap. The lock covers the copy only and is released before the module runs.
s32 record_write_regs(struct vpc_handle *h, u64 base)
{
    {
        std::lock_guard<std::mutex> g(g_rec_lock);
        g_slot2.push_back(h->cfg);
    }
    return ((decltype(&vpc_drv_write_regs))g_orig2)(h, base);
}

// The command-list counterpart: cfgs is an array of count configurations, all of which are
// appended before the real function builds the list. Its result is passed on, so a failed build
// still reaches the caller.
u32 record_config_cmdlist(struct vpu_config *cfgs, u32 count, struct vpc_cmdbuf_ctx *ctx, struct vpc_cmdlist_job *job)
{
    {
        std::lock_guard<std::mutex> g(g_rec_lock);
        g_slot10.insert(g_slot10.end(), cfgs, cfgs + count);  // sub-tasks of a batch in turn
    }
    return ((decltype(&vpc_drv_config_cmdlist))g_orig10)(cfgs, count, ctx, job);
}

// Wraps slots 2 and 10 of the hardware module for its scope, keeping a copy
// of every configuration they are given.
class SlotTap {
public:
    // Saves the two entries and puts the recorders in their place. Only one tap may exist at a
    // time: a second would save the recorders as the real functions, and they would then call
    // themselves without end.
    SlotTap()
    {
        table_ = (void **)SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_VPC_HW);
        EXPECT_NE(table_, nullptr);
        // A constructor cannot use a fatal assertion, so the failure is recorded above and table_
        // stays null, which tells the destructor that there is nothing to put back.
        if (!table_)
            return;
        g_orig2 = table_[VPC_WRITE_REGS];
        g_orig10 = table_[VPC_CONFIG_CMDLIST];
        table_[VPC_WRITE_REGS] = (void *)record_write_regs;
        table_[VPC_CONFIG_CMDLIST] = (void *)record_config_cmdlist;
        clear();
    }
    ~SlotTap()
    {
        // Restores the table first and drops the records afterwards. Because the records go with
        // the tap, a test must take last() before it resets the tap.
        if (table_) {
            table_[VPC_WRITE_REGS] = g_orig2;
            table_[VPC_CONFIG_CMDLIST] = g_orig10;
        }
        clear();
    }
    static void clear()
    {
        std::lock_guard<std::mutex> g(g_rec_lock);
        g_slot2.clear();
        g_slot10.clear();
    }
    // What the last task handed over: its list's records, or its frame's.
    static std::vector<vpu_config> last()
    {
        // Records of a command list win over those of a frame. That is right only while nothing
        // older is left: after a list, a later frame would be hidden until clear() is called,
        // which is why a test running several tasks under one tap clears between them.
        std::lock_guard<std::mutex> g(g_rec_lock);
        return g_slot10.empty() ? g_slot2 : g_slot10;
    }

private:
    void **table_ = nullptr;
};

TEST_F(VpcRoad, ACropComesBackByteForByteWithItsGuardsUntouched)
{
    // Func 1 takes a crop of exactly the output's size, here 64 x 32 out of a 128 x 64 grey
    // picture, so the expected bytes can be computed by hand without the reference.
    Pic src{0, 128, 64, 128, 64}, dst{0, 64, 32, 64, 32};
    size_t in_n = pic_bytes(src), out_n = pic_bytes(dst);
    Buf bin = pool(in_n);
    uint8_t *in = bin.host;
    for (size_t i = 0; i < in_n; i++)
        in[i] = (uint8_t)(3 + i * 131 + (i >> 9));
    // The output buffer sits in the middle of guard bytes.
    Buf bpage = pool(out_n + 8192);
    uint8_t *page = bpage.host;
    memset(page, 0xA5, out_n + 8192);
    // The picture starts one page into the buffer. This leaves 4096 guard bytes in front and 4096
    // behind, while the descriptor names only the picture itself.
    uint8_t *out = page + 4096;
    uint64_t s = desc(*proc_, bin.uva, (u32)in_n, src), d = desc(*proc_, bpage.uva + 4096, (u32)out_n, dst);
    Rec r = task(1, s, {{d, 32, 4, 64, 32, 64, 32, 0}});
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, r), 0u) << log_text();
    u32 id = *id_;
    ASSERT_EQ(get_result(*proc_, f_, id), 0u) << log_text();
    // Lines are 64 bytes apart in the output and 128 in the source, and the crop starts at left
    // 32, top 4. Output byte 0 must therefore equal source byte 4 * 128 + 32 = 544.
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 64; x++)
            ASSERT_EQ(out[y * 64 + x], in[(y + 4) * 128 + x + 32]) << x << "," << y;
    for (size_t i = 0; i < 4096; i++) {
        ASSERT_EQ(page[i], 0xA5) << "guard before, " << i;
        ASSERT_EQ(page[4096 + out_n + i], 0xA5) << "guard after, " << i;
    }
    EXPECT_EQ(get_result(*proc_, f_, id), VPC_ERR_PARAM) << "a result is fetched once";
}

// Each row is judged in two stages: the configuration handed to the hardware module against the
// fill's reference, then the bytes written against the reference for the registers the core
// started with. A failure in the first stage points at the fill, one in the second alone at
// programming or at the core.
TEST_F(VpcRoad, ResizesMatchTheReference)
{
    const struct {
        const char *name;
        Pic src, dst;
        u32 left, top, w, h;
        u16 interp;
    } table[] = {
        {"nv12_bilinear", {1, 128, 64, 128, 64}, {1, 96, 48, 96, 48}, 0, 0, 128, 64, 0},
        {"nv12_nearest_crop", {1, 128, 64, 128, 64}, {1, 64, 32, 64, 32}, 18, 6, 80, 40, 1},
        {"gray_upscale", {0, 64, 32, 64, 32}, {0, 128, 64, 128, 64}, 0, 0, 64, 32, 0},
    };
    for (const auto &k : table) {
        // The buffer has 4096 bytes more than the picture, and the descriptor below states the
        // picture's size only, so whatever changes in the tail was written past the end.
        size_t in_n = pic_bytes(k.src), out_n = pic_bytes(k.dst) + 4096;
        Buf bin = pool(in_n), bout = pool(out_n);
        uint8_t *in = bin.host, *out = bout.host;
        for (size_t i = 0; i < in_n; i++)
            in[i] = (uint8_t)((i * 7 + (i / 613) * 5 + ((i * i) >> 13)) & 0xFF);
        memset(out, 0x5A, out_n);
        // Taken before the submit because the reference needs the memory as it was when the core
        // started.
        std::vector<uint8_t> before(out, out + out_n);
        uint64_t s = desc(*proc_, bin.uva, (u32)in_n, k.src);
        uint64_t d = desc(*proc_, bout.uva, (u32)pic_bytes(k.dst), k.dst);
        // The start counts have to be read before the submit; core_ran later finds the core by the
        // difference.
        std::vector<uint32_t> st = starts();
        Rec r = task(2, s, {{d, k.left, k.top, k.w, k.h, (u16)k.dst.w, (u16)k.dst.h, k.interp}});
        std::unique_ptr<SlotTap> tap = std::make_unique<SlotTap>();
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_RESIZE, r), 0u) << k.name << log_text();
        ASSERT_EQ(get_result(*proc_, f_, *id_), 0u) << k.name;
        // The core was programmed from the fill's reference configuration.
        judge_fills({{k.name, 0, "task", r, {}, {s, d}, SlotTap::last()}});
        // The tap's records were read in the statement above; resetting it earlier would have
        // dropped them.
        tap.reset();
        std::vector<uint8_t> want = reference(core_ran(st), in, bin.uva, in_n, bout.uva, before);
        // Differences are counted and reported once, so a wrong picture gives one line and not one
        // per byte.
        size_t diff = 0;
        for (size_t i = 0; i < out_n; i++)
            diff += out[i] != want[i];
        EXPECT_EQ(diff, 0u) << k.name;
        // Guards against an empty success: if neither the core nor the reference wrote anything,
        // the comparison above would still find them equal.
        EXPECT_NE(memcmp(out, before.data(), out_n), 0) << k.name << ": something was written";
        for (size_t i = pic_bytes(k.dst); i < out_n; i++)
            ASSERT_EQ(out[i], 0x5A) << k.name << ": guard " << i;
    }
}

// A task of several outputs runs as one command list from the channel's
// command buffer: every output equals the reference run over the same list,
// and the bytes after each output stay as they were.
TEST_F(VpcRoad, OutputsOfOneTaskRunAsACommandListLikeTheReference)
{
    // The two rows are the smallest list, two outputs, and the largest, 256, which fills all the
    // slots a record has.
    const struct {
        const char *name;
        Pic src;
        u32 n;
    } table[] = {
        {"nv12, 2 outputs", {1, 128, 64, 128, 64}, 2},
        {"grey, 256 outputs", {0, 64, 32, 64, 32}, 256},
    };
    for (const auto &k : table) {
        SCOPED_TRACE(k.name);
        size_t in_n = pic_bytes(k.src);
        Buf bin = pool(in_n);
        for (size_t i = 0; i < in_n; i++)
            bin.host[i] = (uint8_t)((i * 11 + (i / 97) * 3 + ((i * i) >> 11)) & 0xFF);
        uint64_t s = desc(*proc_, bin.uva, (u32)in_n, k.src);
        std::vector<Out> outs;
        std::vector<Buf> bufs;
        std::vector<Pic> pics;
        for (u32 i = 0; i < k.n; i++) {
            // Outputs of different sizes, crops and interpolations.
            Pic d = k.src.fmt == 1 ? Pic{1, 64u + 32 * i, 32u + 16 * i, 64u + 32 * i, 32u + 16 * i}
                                   : Pic{0, 16u + 16 * (i % 2), 16, 32, 16};
            // 256 bytes beyond the picture serve as a guard and take part in the comparison with
            // the reference.
            bufs.push_back(pool(pic_bytes(d) + 256));
            memset(bufs.back().host, 0x5A, pic_bytes(d) + 256);
            pics.push_back(d);
            // The crops move with i but stay inside the source. Output 1 of the nv12 row starts at
            // (16, 2) with 96 x 60, ending at 112 and 62 in a 128 x 64 picture. Output 255 of the
            // grey row starts at (28, 15) with 32 x 16, ending at 60 and 31 in 64 x 32.
            u32 left = k.src.fmt == 1 ? 16 * i : (i % 8) * 4, top = k.src.fmt == 1 ? 2 * i : (i / 8) % 16;
            u32 w = k.src.fmt == 1 ? 112 - 16 * i : 32, h = k.src.fmt == 1 ? 60 : 16;
            outs.push_back({desc(*proc_, bufs.back().uva, (u32)pic_bytes(d), d), left, top, w, h, (u16)d.w, (u16)d.h,
                            (u16)(i % 2)});
        }
        std::vector<std::vector<uint8_t>> before;
        for (u32 i = 0; i < k.n; i++)
            before.emplace_back(bufs[i].host, bufs[i].host + pic_bytes(pics[i]) + 256);
        std::vector<uint32_t> st = starts();
        Rec r = task(2, s, outs);
        std::unique_ptr<SlotTap> tap = std::make_unique<SlotTap>();
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_RESIZE, r), 0u) << log_text();
        ASSERT_EQ(get_result(*proc_, f_, *id_), 0u) << log_text();
        // The tool resolves descriptors by address, so the source and all outputs have to be
        // listed.
        std::vector<uint64_t> descs = {s};
        for (const Out &o : outs)
            descs.push_back(o.dst);
        judge_fills({{"list", 0, "task", r, {}, descs, SlotTap::last()}});
        tap.reset();
        u32 core = core_ran(st);
        EXPECT_EQ(stats(core).frames - st[core], k.n) << "one frame per output";
        // The list the core fetched, read as the process sees it: below
        // 16 GiB and read-only for the process.
        std::vector<uint32_t> ran = start_regs(core);
        // The register holds the list's byte address divided by four. The value is widened to 64
        // bits before the shift, otherwise the two upper bits would be lost.
        uint64_t list = (uint64_t)ran[(HW_VPC_CL_FETCH + 0x10) / 4] << 2;
        ASSERT_NE(list, 0u);
        ASSERT_LT(list, 1ull << 34);
        std::vector<uint8_t> lbytes((VPC_CMDBUF_SIZE / 12) & ~127u);
        // The list address is a user address, so it can only be read with the process entered.
        proc_->enter();
        ASSERT_EQ(sim_user_read((const void *)list, lbytes.data(), lbytes.size()), lbytes.size());
        uint8_t poke = 0;
        EXPECT_EQ(sim_user_write((void *)list, &poke, 1), 0u) << "the process cannot rewrite a command list";
        // The command list is itself part of the memory the reference reads, next to the source
        // and the old contents of the outputs.
        std::vector<Mem> mem = {{bin.uva, bin.host, in_n}, {list, lbytes.data(), lbytes.size()}};
        std::vector<std::pair<uint64_t, size_t>> ranges;
        for (u32 i = 0; i < k.n; i++) {
            mem.push_back({bufs[i].uva, before[i].data(), before[i].size()});
            ranges.push_back({bufs[i].uva, before[i].size()});
        }
        // The flag tells the reference to start from the list, as the core did, and not from a
        // single frame's registers.
        std::vector<std::vector<uint8_t>> want = run_reference(core, true, mem, ranges);
        ASSERT_EQ(want.size(), (size_t)k.n);
        for (u32 i = 0; i < k.n; i++) {
            size_t n = pic_bytes(pics[i]), diff = 0;
            for (size_t b = 0; b < n + 256; b++)
                diff += bufs[i].host[b] != want[i][b];
            EXPECT_EQ(diff, 0u) << "output " << i;
            EXPECT_NE(memcmp(bufs[i].host, before[i].data(), n), 0) << "output " << i << " was written";
            for (size_t b = n; b < n + 256; b++)
                ASSERT_EQ(bufs[i].host[b], 0x5A) << "output " << i << ": guard " << b - n;
        }
    }
}

// A pyramid of 2 to 5 layers from a grey source: every level equals the
// reference run with the registers the core started with, the bytes after
// each level stay as they were, and the pyramid's rules refuse bad records
// before anything starts.
class VpcPyramid : public VpcRoad {
protected:
    struct Level {
        Buf buf;
        // size is stride times height and leaves out the 256 guard bytes that follow the level in
        // its buffer.
        u32 w, h, ws, size;
    };
    // A pyramid task of `layers` layers on source descriptor `s` of a
    // `w` x `h` picture; its levels get buffers of their own.
    Rec pyramid(uint64_t s, u32 w, u32 h, u32 layers, u8 pad_mode, std::vector<Level> &lv, s32 wait_ms = -1)
    {
        Rec r(VPC_TASK_RECORD_SIZE);
        r.put<u32>(0x0, 9);
        r.put<u64>(0x8, (uint64_t)(uintptr_t)id_);
        r.put<s32>(0x10, wait_ms);
        r.put<u32>(0x14, 1);
        r.put<u64>(0x18, s);
        const size_t b = 0x3840;
        r.put<u32>(b + VPC_PYR_MODE, 1);
        r.put<u32>(b + VPC_PYR_LAYERS, layers);
        // The filter is the product of this row with itself. The row sums to 16 and the square to
        // 256, the divisor set below, so an even area keeps its brightness. The largest product, 6
        // * 6 = 36, fits its byte.
        static const u8 k5[5] = {1, 4, 6, 4, 1};
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 5; x++)
                r.bytes[b + VPC_PYR_FILTER + 5 * y + x] = (u8)(k5[y] * k5[x]);
        r.put<u32>(b + VPC_PYR_DIVISOR, 256);
        // The mode is stored twice, once for each direction of the padding; both get the same
        // value here.
        r.bytes[b + VPC_PYR_PAD_MODE] = pad_mode;
        r.bytes[b + 49] = pad_mode;
        r.bytes[b + 50] = 17;
        r.bytes[b + 51] = 200;
        lv.clear();
        for (u32 j = 1; j < layers; j++) {
            // Sizes are halved and rounded up. A 176 x 100 source gives 88 x 50, 44 x 25, 22 x 13
            // and 11 x 7, with strides of 96, 48, 32 and 16 bytes.
            w = (w + 1) / 2, h = (h + 1) / 2;
            u32 ws = std::max<u32>(16, (w + 15) & ~15u), size = ws * h;
            Buf bb = pool(size + 256);
            memset(bb.host, 0x5A, size + 256);
            lv.push_back({bb, w, h, ws, size});
            // The offset macros count levels from 1 and lv counts from 0, so level j is lv[j - 1].
            // Tests that edit a level's fields have to keep the two apart.
            r.put<u64>(b + VPC_PYR_LEVEL_ADDR(j), bb.uva);
            r.put<u32>(b + VPC_PYR_LEVEL_SIZE(j), size);
            r.put<u32>(b + VPC_PYR_LEVEL_STRIDE(j), ws);
        }
        return r;
    }
};

TEST_F(VpcPyramid, LevelsOfTwoToFiveLayersMatchTheReference)
{
    // The height of 100 becomes odd after two halvings (100, 50, 25), so the deeper pyramids
    // exercise the rounding up.
    Pic src{0, 176, 100, 176, 100};
    size_t in_n = pic_bytes(src);
    Buf bin = pool(in_n);
    for (size_t i = 0; i < in_n; i++)
        bin.host[i] = (uint8_t)((i * 29 + (i / 176) * 7 + ((i * i) >> 12)) & 0xFF);
    uint64_t s = desc(*proc_, bin.uva, (u32)in_n, src);
    for (u32 layers = 2; layers <= 5; layers++) {
        // The remainder covers all the modes: 2 layers use mode 2, 3 layers mode 0, 4 layers mode
        // 1 and 5 layers mode 2 again.
        u8 mode = (u8)(layers % 3);
        SCOPED_TRACE(testing::Message() << layers << " layers, padding mode " << (int)mode);
        std::vector<Level> lv;
        Rec r = pyramid(s, src.w, src.h, layers, mode, lv);
        std::vector<std::vector<uint8_t>> before;
        for (const Level &l : lv)
            before.emplace_back(l.buf.host, l.buf.host + l.size + 256);
        std::vector<uint32_t> st = starts();
        std::unique_ptr<SlotTap> tap = std::make_unique<SlotTap>();
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_PYRDOWN, r), 0u) << log_text();
        ASSERT_EQ(get_result(*proc_, f_, *id_), 0u) << log_text();
        // The configuration the core was programmed from is the fill's
        // reference; the reference of the core then judges the levels.
        judge_fills({{"pyramid", 0, "pyramid", r, {}, {s}, SlotTap::last()}});
        tap.reset();
        std::vector<Mem> mem = {{bin.uva, bin.host, in_n}};
        std::vector<std::pair<uint64_t, size_t>> ranges;
        for (size_t j = 0; j < lv.size(); j++) {
            // A level is handed over with its guard bytes, so both the reference's result and the
            // comparison below cover size + 256 bytes.
            mem.push_back({lv[j].buf.uva, before[j].data(), before[j].size()});
            ranges.push_back({lv[j].buf.uva, before[j].size()});
        }
        // A pyramid runs as one frame whatever its number of levels, hence false for the list
        // flag.
        std::vector<std::vector<uint8_t>> want = run_reference(core_ran(st), false, mem, ranges);
        ASSERT_EQ(want.size(), lv.size());
        for (size_t j = 0; j < lv.size(); j++) {
            size_t diff = 0;
            for (size_t b = 0; b < lv[j].size + 256; b++)
                diff += lv[j].buf.host[b] != want[j][b];
            EXPECT_EQ(diff, 0u) << "level " << j + 1;
            EXPECT_NE(memcmp(lv[j].buf.host, before[j].data(), lv[j].size), 0) << "level " << j + 1 << " written";
            for (size_t b = lv[j].size; b < lv[j].size + 256; b++)
                ASSERT_EQ(lv[j].buf.host[b], 0x5A) << "level " << j + 1 << ": guard " << b - lv[j].size;
        }
    }
}

TEST_F(VpcPyramid, BadPyramidsAreRefusedBeforeTheEngineRuns)
{
    // One buffer for the sources of all rows, large enough for the biggest of them, 2048 x 2048 =
    // 4194304 bytes. The contents do not matter, since only result codes and start counts are
    // checked.
    Buf bin = pool(2064 * 2049 + 4096);
    const u32 P = VPC_ERR_PARAM;
    const size_t b = 0x3840;
    // Rows of a rule come in pairs where there is an accepted neighbour: 2048 wide runs and 2049
    // does not, 160 x 96 carries four levels and 150 x 96 does not. A stride of 80 is refused
    // because level 1 of a 176-wide picture is 88 wide.
    const struct {
        const char *name;
        Pic src;
        u32 layers;
        // Changes the finished record, or is null when the picture and the layer count already
        // make the case. It also gets the levels, since some edits are relative to a level's
        // address or size.
        std::function<void(Rec &, std::vector<Level> &)> edit;
        u32 want;
    } table[] = {
        {"1 layer", {0, 176, 100, 176, 100}, 1, nullptr, P},
        {"6 layers", {0, 176, 100, 176, 100}, 6, nullptr, P},
        {"divisor 0", {0, 176, 100, 176, 100}, 3, [&](Rec &r, auto &) { r.put<u32>(b + VPC_PYR_DIVISOR, 0); }, P},
        {"divisor 6", {0, 176, 100, 176, 100}, 3, [&](Rec &r, auto &) { r.put<u32>(b + VPC_PYR_DIVISOR, 6); }, P},
        {"divisor 65536", {0, 176, 100, 176, 100}, 3,
         [&](Rec &r, auto &) { r.put<u32>(b + VPC_PYR_DIVISOR, 65536); }, 0},
        {"padding mode 3", {0, 176, 100, 176, 100}, 3, [&](Rec &r, auto &) { r.bytes[b + VPC_PYR_PAD_MODE] = 3; }, P},
        {"nv12 source", {1, 176, 100, 176, 100}, 3, nullptr, P},
        {"2048 x 2048 with 4 levels", {0, 2048, 2048, 2048, 2048}, 5, nullptr, 0},
        {"2049 wide", {0, 2049, 64, 2064, 64}, 3, nullptr, P},
        {"4 levels on 150 x 96", {0, 150, 96, 160, 96}, 5, nullptr, P},
        {"4 levels on 160 x 96", {0, 160, 96, 160, 96}, 5, nullptr, 0},
        {"level stride below its width", {0, 176, 100, 176, 100}, 3,
         [&](Rec &r, auto &) { r.put<u32>(b + VPC_PYR_LEVEL_STRIDE(1), 80); }, P},
        {"level buffer one line short", {0, 176, 100, 176, 100}, 3,
         [&](Rec &r, auto &lv) { r.put<u32>(b + VPC_PYR_LEVEL_SIZE(1), lv[0].size - lv[0].ws); }, P},
        {"level address off 16", {0, 176, 100, 176, 100}, 3,
         [&](Rec &r, auto &lv) { r.put<u64>(b + VPC_PYR_LEVEL_ADDR(2), lv[1].buf.uva + 8); }, P},
        {"level outside the process", {0, 176, 100, 176, 100}, 3,
         [&](Rec &r, auto &) { r.put<u64>(b + VPC_PYR_LEVEL_ADDR(2), 0x7F0000000000ULL); }, VPC_ERR_COPY},
    };
    for (const auto &k : table) {
        SCOPED_TRACE(k.name);
        uint64_t s = desc(*proc_, bin.uva, (u32)pic_bytes(k.src), k.src);
        std::vector<Level> lv;
        Rec r = pyramid(s, k.src.w, k.src.h, k.layers, 0, lv, 0);
        if (k.edit)
            k.edit(r, lv);
        std::vector<uint32_t> st = starts();
        u32 got = submit(*proc_, f_, VPC_IOC_PYRDOWN, r);
        EXPECT_EQ(got, k.want) << log_text();
        // An accepted task must be fetched, or its record would stay taken for the rows after it.
        // A refused one has no result and is judged by the unchanged start counts.
        if (got == 0)
            EXPECT_EQ(get_result(*proc_, f_, *id_), 0u) << log_text();
        else
            EXPECT_EQ(starts(), st) << "nothing started";
    }
    // Every refused record went back: the whole queue still serves.
    Pic src{0, 176, 100, 176, 100};
    uint64_t s = desc(*proc_, bin.uva, (u32)pic_bytes(src), src);
    std::vector<Level> lv;
    Rec r = pyramid(s, src.w, src.h, 2, 0, lv, 0);
    for (int n = 0; n < 32; n++) {
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_PYRDOWN, r), 0u) << n;
        ASSERT_EQ(get_result(*proc_, f_, *id_), 0u) << n;
    }
}

// Batches: outputs with sources of their own, split into at most ten
// command-list sub-tasks of one task id; every output equals what an
// ordinary task with the same source, crop, resize and paste or border
// writes (those are judged against the reference above).
class VpcBatch : public VpcRoad {
protected:
    static constexpr u32 kSources = 4;
    struct Job {
        u32 count;
        bool border;
    };
    void SetUp() override
    {
        VpcRoad::SetUp();
        if (HasFatalFailure())
            return;
        // Each source gets its own pattern, with k changing both factors, so that an output made
        // from the wrong source cannot match.
        for (u32 k = 0; k < kSources; k++) {
            src_[k] = pool(pic_bytes(kSrc));
            for (size_t i = 0; i < pic_bytes(kSrc); i++)
                src_[k].host[i] = (uint8_t)((i * (7 + 2 * k) + (i / 64) * (k + 3) + ((i * i) >> 10)) & 0xFF);
            sd_[k] = desc(*proc_, src_[k].uva, (u32)pic_bytes(kSrc), kSrc);
        }
        // One region record serves all batches of a test, and batch() rewrites it. Whoever needs
        // the contents of a batch after its submit has to copy them before the next call of
        // batch().
        roi_ = proc_->alloc(VPC_ROI_RECORD_SIZE);
    }
    // Output g: source g % 4, crop and interpolation by g; with a border the
    // resized picture lands at (16, 2) of a wider output.
    Out out_of(u32 g, uint64_t d, bool border) const
    {
        // The crop moves in steps of 4 columns and one line. Output 13 uses source 1, left 20, top
        // 1 and interpolation 1; the rightmost crop starts at 28 and ends at 60, inside the
        // 64-wide source.
        Out o{d, (g % 8) * 4, (g / 8) % 16, 32, 16, 16, 12, (u16)(g % 2)};
        if (border)
            o.px = 16, o.py = 2;
        return o;
    }
    // With a border the 16 x 12 picture at (16, 2) lies in a 48 x 16 output, leaving 16 columns on
    // both sides and 2 lines above and below. Without one the output has just the picture's size
    // in lines of 32 bytes.
    Pic dst_pic(bool border) const { return border ? Pic{0, 48, 16, 48, 16} : Pic{0, 16, 12, 32, 12}; }
    // Builds two records: the batch record with the source and destination addresses, and the
    // region record with crops, resizes, pastes and borders, which the batch record refers to by
    // address. `bad` names an output whose crop is pushed out of the source; the default matches
    // no index.
    Rec batch(const std::vector<uint64_t> &dsts, bool border, u32 bad = ~0u, s32 wait_ms = -1)
    {
        Rec r(VPC_BATCH_RECORD_SIZE), roi(VPC_ROI_RECORD_SIZE);
        r.put<u32>(0x0, border ? 14 : 13);
        r.put<u64>(0x8, (uint64_t)(uintptr_t)id_);
        r.put<s32>(0x10, wait_ms);
        r.put<u32>(0x14, (u32)dsts.size());
        for (u32 g = 0; g < dsts.size(); g++) {
            Out o = out_of(g, dsts[g], border);
            // Sources occupy 256 slots of 8 bytes from 0x18 and destinations follow at 0x818.
            // Unlike in an ordinary task, each output names its own source.
            r.put<u64>(0x18 + 8 * g, sd_[g % kSources]);
            r.put<u64>(0x818 + 8 * g, dsts[g]);
            roi.put<u32>(VPC_ROI_CROP + 16 * g, o.top);
            // Left 60 with a width of 32 ends at column 92 of a 64-wide source, which the
            // parameter check refuses.
            roi.put<u32>(VPC_ROI_CROP + 16 * g + 4, g == bad ? 60 : o.left);
            roi.put<u32>(VPC_ROI_CROP + 16 * g + 8, o.w);
            roi.put<u32>(VPC_ROI_CROP + 16 * g + 12, o.h);
            roi.put<u16>(VPC_ROI_RESIZE + 6 * g, o.rw);
            roi.put<u16>(VPC_ROI_RESIZE + 6 * g + 2, o.rh);
            roi.put<u16>(VPC_ROI_RESIZE + 6 * g + 4, o.interp);
            roi.put<u32>(VPC_ROI_PASTE + 8 * g, o.px);
            roi.put<u32>(VPC_ROI_PASTE + 8 * g + 4, o.py);
            roi.put<u32>(VPC_ROI_BORDER + 12 * g, g % 2);    // constant, replicate
            roi.put<u32>(VPC_ROI_BORDER + 12 * g + 8, 77);   // the constant
        }
        r.put<u32>(0x1018, border ? 1 : 0);
        r.put<u64>(0x1020, (uint64_t)(uintptr_t)roi_);
        // The region record has to lie in the process's memory because the driver reads it through
        // the address stored above.
        memcpy(roi_, roi.bytes.data(), roi.bytes.size());
        return r;
    }
    // Adds up the command lists over all cores, since the sub-tasks of one batch may be spread
    // over them. Tests use the difference between two calls.
    u32 lists()
    {
        u32 n = 0;
        for (u32 c = 0; c < chips_ * per_chip_; c++)
            n += stats(c).lists;
        return n;
    }
    // The same sum for frames, where each output of a list counts as one.
    u32 frames()
    {
        u32 n = 0;
        for (u32 c = 0; c < chips_ * per_chip_; c++)
            n += stats(c).frames;
        return n;
    }
    const Pic kSrc{0, 64, 32, 64, 32};
    Buf src_[kSources];
    // The source descriptors batch() puts into its record. A test may exchange one before building
    // a batch and restore it afterwards.
    uint64_t sd_[kSources] = {};
    uint8_t *roi_ = nullptr;
};

TEST_F(VpcBatch, SubTasksOfOneIdWriteWhatOrdinaryTasksWrite)
{
    // A sub-task takes a tenth of the outputs, rounded up. Eleven outputs therefore go two by two
    // into six lists, not one by one into ten.
    const struct {
        u32 count, lists;
        bool border;
    } table[] = {
        {256, 10, false},  // 26 outputs a sub-task, the last 22
        {11, 6, false},    // 2, 2, 2, 2, 2, 1
        {5, 5, false},     // 1 each
        {20, 10, true},    // with borders: command 17
    };
    for (const auto &k : table) {
        SCOPED_TRACE(testing::Message() << k.count << " outputs" << (k.border ? " with borders" : ""));
        Pic d = dst_pic(k.border);
        size_t n = pic_bytes(d);
        std::vector<Buf> got, want;
        std::vector<uint64_t> gd;
        for (u32 g = 0; g < k.count; g++) {
            got.push_back(pool(n + 64));
            want.push_back(pool(n + 64));
            memset(got.back().host, 0x5A, n + 64);
            memset(want.back().host, 0x5A, n + 64);
            gd.push_back(desc(*proc_, got.back().uva, (u32)n, d));
        }
        // Totals before the batch; the checks below use differences because earlier rows have
        // already moved the counters.
        u32 l0 = lists(), f0 = frames();
        Rec r = batch(gd, k.border);
        std::unique_ptr<SlotTap> tap = std::make_unique<SlotTap>();
        ASSERT_EQ(submit(*proc_, f_, k.border ? VPC_IOC_BATCH_BORDER : VPC_IOC_BATCH_PASTE, r), 0u) << log_text();
        // Copied at once, as the ordinary tasks further down overwrite *id_.
        u32 id = *id_;
        ASSERT_EQ(get_result(*proc_, f_, id), 0u) << log_text();
        // The sub-tasks' records, in the order they were built, against the
        // fill's reference.
        std::vector<uint64_t> descs(sd_, sd_ + kSources);
        descs.insert(descs.end(), gd.begin(), gd.end());
        // The region record is copied out of the process's memory here, while it still belongs to
        // this batch.
        judge_fills({{"batch", 0, "batch", r, std::vector<uint8_t>(roi_, roi_ + VPC_ROI_RECORD_SIZE), descs,
                      SlotTap::last()}});
        tap.reset();
        EXPECT_EQ(lists() - l0, k.lists) << "sub-tasks";
        EXPECT_EQ(frames() - f0, k.count) << "one frame per output";
        EXPECT_EQ(get_result(*proc_, f_, id), VPC_ERR_PARAM) << "the batch's one id is fetched once";
        // The same outputs by ordinary tasks, one per source.
        for (u32 sidx = 0; sidx < kSources && sidx < k.count; sidx++) {
            // An ordinary task has a single source, so the batch is taken apart by source: source
            // 1 of 11 outputs gets outputs 1, 5 and 9. Their order in the task is i = (g - source)
            // / 4.
            std::vector<Out> outs;
            for (u32 g = sidx; g < k.count; g += kSources)
                outs.push_back(out_of(g, desc(*proc_, want[g].uva, (u32)n, d), k.border));
            Rec t = task(k.border ? 12 : 3, sd_[sidx], outs);
            if (k.border) {
                t.put<u32>(0x3820, 1);
                for (size_t i = 0; i < outs.size(); i++) {
                    // Goes back from the position in this task to the output's number in the
                    // batch, so that the border type matches: entry 2 of source 1 is output 9 and
                    // gets type 1.
                    u32 g = sidx + (u32)i * kSources;
                    t.put<u32>(0x2C20 + 12 * i, g % 2);
                    t.put<u32>(0x2C20 + 12 * i + 8, 77);
                }
            }
            ASSERT_EQ(submit(*proc_, f_, VPC_IOC_MULTI_CROP_RESIZE_PASTE, t), 0u) << log_text();
            ASSERT_EQ(get_result(*proc_, f_, *id_), 0u) << log_text();
        }
        for (u32 g = 0; g < k.count; g++) {
            // The comparison includes the 64 guard bytes, and the loop after it makes sure that
            // those hold their fill value and were not changed alike in both buffers.
            ASSERT_EQ(memcmp(got[g].host, want[g].host, n + 64), 0) << "output " << g;
            for (size_t b = n; b < n + 64; b++)
                ASSERT_EQ(got[g].host[b], 0x5A) << "output " << g << ": guard";
        }
    }
}

// A batch whose fourth sub-task is refused: the three queued before it still
// run, the batch's id is never answered, and every record comes back.
TEST_F(VpcBatch, ABatchRefusedHalfWayGivesEveryRecordBack)
{
    Pic d = dst_pic(false);
    size_t n = pic_bytes(d);
    std::vector<uint64_t> gd;
    for (u32 g = 0; g < 40; g++)
        gd.push_back(desc(*proc_, pool(n).uva, (u32)n, d));
    u32 f0 = frames();
    // Forty outputs make ten sub-tasks of four. The refusal in sub-task 3 comes after outputs 0 to
    // 11 were queued, which is where the 12 frames awaited below come from.
    Rec r = batch(gd, false, 13);  // output 13 lies in sub-task 3 (4 outputs each)
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_BATCH_PASTE, r), VPC_ERR_PARAM);
    u32 id = *id_;
    {
        // The simulated clock has to run for queued work to make progress, so it is released for
        // as long as the wait lasts.
        simtest::clock_released free_clock;
        ASSERT_TRUE(simtest::wait_until([&] { return frames() - f0 == 12; }, "the three queued sub-tasks"));
    }
    EXPECT_EQ(get_result(*proc_, f_, id, 0), VPC_ERR_PARAM) << "an abandoned batch has no result";
    // Batches and tasks of the whole queue still go through.
    for (int k = 0; k < 4; k++) {
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_BATCH_PASTE, batch(gd, false)), 0u) << k << log_text();
        ASSERT_EQ(get_result(*proc_, f_, *id_), 0u) << k;
    }
    std::vector<u32> ids;
    // Holds 32 tasks at once without fetching any, and with a wait of 0. Had the refused batch
    // kept a single record, one of these submits would be refused as full.
    for (int k = 0; k < 32; k++) {
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, sd_[0], {{gd[0], 0, 0, 16, 12, 16, 12, 0}}, 0)), 0u) << k;
        ids.push_back(*id_);
    }
    for (u32 i : ids)
        ASSERT_EQ(get_result(*proc_, f_, i), 0u);
}

// A sub-task whose source goes away after the check fails on the engine;
// the others still write their outputs and the batch fails as a whole: by
// get-result, or by one event with sub-event 1 on an event channel.
TEST_F(VpcBatch, AFailedSubTaskFailsTheWholeBatch)
{
    Pic d = dst_pic(false);
    size_t n = pic_bytes(d);
    // Holding the scheduler back puts the loss of the source between the check in submit and the
    // run on the core. Without the stop the batch could finish before the memory is unmapped.
    auto stop = MSLOT(QM_ID_CHNL, CHNL_STOP_SCHEDULE, chnl_stop_schedule);
    auto resume = MSLOT(QM_ID_CHNL, CHNL_RESUME_SCHEDULE, chnl_resume_schedule);
    for (bool events : {false, true}) {
        SCOPED_TRACE(events ? "event channel" : "get-result channel");
        if (events) {
            ASSERT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u);
            // Mode 1 with the module's command buffer: batches need one.
            ASSERT_EQ(create(*proc_, f_, 0, 1), 0u) << log_text();
        }
        // Output 1 reads its own copy of source 1, which goes away.
        Buf gone = pool(pic_bytes(kSrc));
        memcpy(gone.host, src_[1].host, pic_bytes(kSrc));
        // sd_[1] is exchanged only while the batch is being built. The record then holds the
        // address of the other descriptor, and the usual one is put back for the second round of
        // the loop.
        uint64_t keep = sd_[1];
        sd_[1] = desc(*proc_, gone.uva, (u32)pic_bytes(kSrc), kSrc);
        std::vector<Buf> outs;
        std::vector<uint64_t> gd;
        // Five outputs make five sub-tasks of one output each, so the lost source takes exactly
        // output 1 down. Output 4 uses source 0 again.
        for (u32 g = 0; g < 5; g++) {
            outs.push_back(pool(n));
            memset(outs.back().host, 0x33, n);
            gd.push_back(desc(*proc_, outs.back().uva, (u32)n, d));
        }
        ASSERT_EQ(stop(8, 0, 0), 0u);
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_BATCH_PASTE, batch(gd, false)), 0u) << log_text();
        u32 id = *id_;
        sd_[1] = keep;
        proc_->enter();
        ASSERT_EQ(sim_user_unmap_fixed(gone.uva), 0);
        ASSERT_EQ(resume(8, 0, 0), 0u);
        if (!events) {
            // The result speaks for the whole batch: one failed sub-task turns it into an
            // execution error although four outputs were written.
            EXPECT_EQ(get_result(*proc_, f_, id), VPC_ERR_EXEC) << log_text();
        } else {
            int pid = proc_->task()->tgid;
            {
                simtest::clock_released free_clock;
                ASSERT_TRUE(simtest::wait_until([&] { return SIM_EXPORT(marlusk_test_count)(pid) > 0; }, "an event"));
            }
            std::vector<uint8_t> ev(DVPP_SCHED_EVENT_SIZE), msg(64);
            // A value the event must replace, so a device number that was not filled in would
            // show.
            u32 dev = 9;
            ASSERT_EQ(SIM_EXPORT(marlusk_test_take)(pid, ev.data(), &dev, msg.data(), (u32)msg.size()), 40);
            u32 sub, got_id;
            // The sub-event stands at offset 24 of the event and the task id at offset 20 of its
            // message.
            memcpy(&sub, &ev[24], 4);
            memcpy(&got_id, &msg[20], 4);
            EXPECT_EQ(sub, 1u) << "failed";
            EXPECT_EQ(got_id, id);
            EXPECT_EQ(SIM_EXPORT(marlusk_test_count)(pid), 0) << "one event for the batch";
        }
        for (u32 g = 0; g < 5; g++) {
            bool untouched = true;
            for (size_t b = 0; b < n; b++)
                untouched = untouched && outs[g].host[b] == 0x33;
            // Tests both directions at once: output 1 must be untouched and the other four must
            // not be.
            EXPECT_EQ(untouched, g == 1) << "output " << g;
        }
    }
}

// A destroy frees the batches its records still hold: one finished and
// never fetched, one whose sub-tasks never ran (the leak checker of the
// sanitizer build sees any context left behind).
TEST_F(VpcBatch, DestroyFreesBatchesNobodyFetched)
{
    Pic d = dst_pic(false);
    size_t n = pic_bytes(d);
    std::vector<uint64_t> gd;
    for (u32 g = 0; g < 5; g++)
        gd.push_back(desc(*proc_, pool(n).uva, (u32)n, d));
    u32 f0 = frames();
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_BATCH_PASTE, batch(gd, false)), 0u) << log_text();
    {
        // Waits on the frame counter and does not fetch, so the first batch stays finished with
        // its record still taken.
        simtest::clock_released free_clock;
        ASSERT_TRUE(simtest::wait_until([&] { return frames() - f0 == 5; }, "the batch"));
    }
    auto stop = MSLOT(QM_ID_CHNL, CHNL_STOP_SCHEDULE, chnl_stop_schedule);
    // From here on nothing is dispatched, which leaves the second batch queued in full when the
    // channel is destroyed.
    ASSERT_EQ(stop(8, 0, 0), 0u);
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_BATCH_PASTE, batch(gd, false)), 0u) << log_text();
    u32 id = *id_;
    ASSERT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u);  // the stop goes with the channel
    EXPECT_EQ(frames() - f0, 5u) << "the second batch never ran";
    ASSERT_EQ(create(*proc_, f_, 0), 0u);
    // The new channel has the same number but knows nothing of the ids of the old one.
    EXPECT_EQ(get_result(*proc_, f_, id, 0), VPC_ERR_PARAM);
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_BATCH_PASTE, batch(gd, false)), 0u) << log_text();
    EXPECT_EQ(get_result(*proc_, f_, *id_), 0u);
}

TEST_F(VpcBatch, BadBatchesAreRefusedBeforeAnythingIsTaken)
{
    Pic d = dst_pic(false);
    size_t n = pic_bytes(d);
    std::vector<uint64_t> gd;
    for (u32 g = 0; g < 3; g++)
        gd.push_back(desc(*proc_, pool(n).uva, (u32)n, d));
    // The last two rows edit slot 2 of the sources (0x18 + 2 * 8) and slot 1 of the destinations
    // (0x818 + 8). Three outputs make one sub-task each, so these rows fail only after earlier
    // sub-tasks were queued.
    const struct {
        const char *name;
        std::function<void(Rec &)> edit;
        u32 want;
    } table[] = {
        {"no outputs", [](Rec &r) { r.put<u32>(0x14, 0); }, VPC_ERR_PARAM},
        {"257 outputs", [](Rec &r) { r.put<u32>(0x14, 257); }, VPC_ERR_PARAM},
        {"no task-id address", [](Rec &r) { r.put<u64>(0x8, 0); }, VPC_ERR_NULL_PTR},
        {"no region record", [](Rec &r) { r.put<u64>(0x1020, 0); }, VPC_ERR_NULL_PTR},
        {"region record unreadable", [](Rec &r) { r.put<u64>(0x1020, 0x1000); }, VPC_ERR_COPY},
        {"wait below -1", [](Rec &r) { r.put<s32>(0x10, -2); }, VPC_ERR_PARAM},
        {"source descriptor unreadable", [](Rec &r) { r.put<u64>(0x18, 0x1000); }, VPC_ERR_COPY},
        // The sub-tasks before the bad output were queued and run.
        {"no source of output 2", [](Rec &r) { r.put<u64>(0x18 + 16, 0); }, VPC_ERR_NULL_PTR},
        {"no destination of output 1", [](Rec &r) { r.put<u64>(0x818 + 8, 0); }, VPC_ERR_NULL_PTR},
    };
    // Taken once for all rows. The rows that start something therefore have to stay last, or the
    // comparison would fail for the rows behind them.
    std::vector<uint32_t> st = starts();
    for (const auto &k : table) {
        Rec r = batch(gd, false, ~0u, 0);
        k.edit(r);
        EXPECT_EQ(submit(*proc_, f_, VPC_IOC_BATCH_PASTE, r), k.want) << k.name;
        // Told apart by the start of the row's name, so renaming one of those two rows means
        // changing this line too.
        bool partly_queued = strncmp(k.name, "no source of", 12) == 0 || strncmp(k.name, "no destination of", 17) == 0;
        if (!partly_queued) {
            EXPECT_EQ(starts(), st) << k.name << ": nothing started";
        }
    }
    UserProcess child("child");
    EXPECT_EQ(submit(child, f_, VPC_IOC_BATCH_PASTE, batch(gd, false)), VPC_ERR_NOT_PERM) << "only the owner";
    // A channel without a command buffer runs no command list, so no batch.
    ASSERT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u);
    // The extended create with zeros for the buffer fields gives a channel without a command
    // buffer. It can be used like any other except for command lists.
    vpc_chn_attr_ex ex = {};
    ex.user_chn_id = 100;
    ASSERT_EQ(io(*proc_, f_, VPC_IOC_CREATE_CHN_EX, &ex, sizeof(ex)), 0u);
    EXPECT_EQ(submit(*proc_, f_, VPC_IOC_BATCH_PASTE, batch(gd, false)), VPC_ERR_PARAM);
    ASSERT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u);
    ASSERT_EQ(create(*proc_, f_, 0), 0u);
    for (int k = 0; k < 12; k++) {
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_BATCH_PASTE, batch(gd, false)), 0u) << k;
        ASSERT_EQ(get_result(*proc_, f_, *id_), 0u) << k;
    }
}

// A caller's command buffer the process can write (or one outside
// device-shared memory) takes no command list: tasks of several outputs
// are refused, a task of one output still runs.
TEST_F(VpcRoad, ACallersWritableCommandBufferTakesNoList)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    // The pool memory is writable by the process, which makes cmd the first of the two unsuitable
    // command buffers. Its address lies in the share pool like the pictures'.
    Buf bin = pool(n), b0 = pool(n), b1 = pool(n), cmd = pool(VPC_CMDBUF_SIZE);
    std::unique_ptr<uint8_t, decltype(&free)> low((uint8_t *)aligned_alloc(4096, VPC_CMDBUF_SIZE), &free);
    const unsigned long low_uva = 0x60000000;
    proc_->enter();
    ASSERT_EQ(sim_user_map_fixed(low_uva, low.get(), VPC_CMDBUF_SIZE), 0);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src);
    // Both outputs are plain full-size copies, so the refusal below can only come from the command
    // buffer.
    Out o0{desc(*proc_, b0.uva, (u32)n, src), 0, 0, 64, 32, 64, 32, 0};
    Out o1{desc(*proc_, b1.uva, (u32)n, src), 0, 0, 64, 32, 64, 32, 0};
    const struct {
        const char *name;
        uint64_t buf;
        u32 want;
    } table[] = {
        {"writable, in the share pool", cmd.uva, VPC_ERR_EXEC},
        {"outside device-shared memory", low_uva, VPC_ERR_COPY},
    };
    for (const auto &k : table) {
        SCOPED_TRACE(k.name);
        // Each row replaces the channel, because the command buffer is an attribute of its
        // creation. The create itself succeeds for both buffers; the rule takes effect when a list
        // is needed.
        ASSERT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u);
        vpc_chn_attr_ex ex = {};
        ex.user_chn_id = 100;
        ex.buf_source = 1;
        ex.buf_addr = k.buf;
        ex.buf_size = VPC_CMDBUF_SIZE;
        ASSERT_EQ(io(*proc_, f_, VPC_IOC_CREATE_CHN_EX, &ex, sizeof(ex)), 0u) << log_text();
        std::vector<uint32_t> st = starts();
        // Two outputs need a command list and are refused; the resize with one output after it is
        // programmed through registers and does not touch the command buffer.
        EXPECT_EQ(submit(*proc_, f_, VPC_IOC_MULTI_CROP_RESIZE, task(4, s, {o0, o1}, 0)), k.want);
        EXPECT_EQ(starts(), st) << "nothing started";
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_RESIZE, task(2, s, {o0}, 0)), 0u) << log_text();
        EXPECT_EQ(get_result(*proc_, f_, *id_), 0u);
    }
    ASSERT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u);
    // The channel naming this buffer was destroyed just before, so the mapping can go, and it goes
    // before the memory behind it is freed at the end of the test.
    proc_->enter();
    sim_user_unmap_fixed(low_uva);
    ASSERT_EQ(create(*proc_, f_, 0), 0u);
}

TEST_F(VpcRoad, BadTasksAreRefusedBeforeTheEngineRuns)
{
    Pic src{1, 128, 64, 128, 64}, dst{1, 64, 32, 64, 32};
    size_t in_n = pic_bytes(src), out_n = pic_bytes(dst);
    Buf bin = pool(in_n), bout = pool(out_n + 64);
    uint8_t *out = bout.host;
    memset(out, 0x11, out_n + 64);
    uint64_t s = desc(*proc_, bin.uva, (u32)in_n, src), d = desc(*proc_, bout.uva, (u32)out_n, dst);
    // Each edit breaks one rule of a record that is otherwise valid. Left 100 with width 64 ends
    // at 164 in a 128-wide source, and a resize width of 66 does not fit the 64-wide output.
    const struct {
        const char *name;
        std::function<void(Rec &)> edit;
        u32 want;
    } table[] = {
        {"no outputs", [](Rec &r) { r.put<u32>(0x14, 0); }, VPC_ERR_PARAM},
        {"257 outputs", [](Rec &r) { r.put<u32>(0x14, 257); }, VPC_ERR_PARAM},
        {"no source", [](Rec &r) { r.put<u64>(0x18, 0); }, VPC_ERR_NULL_PTR},
        {"no task-id address", [](Rec &r) { r.put<u64>(0x8, 0); }, VPC_ERR_NULL_PTR},
        {"wait below -1", [](Rec &r) { r.put<s32>(0x10, -2); }, VPC_ERR_PARAM},
        {"no destination", [](Rec &r) { r.put<u64>(0x20, 0); }, VPC_ERR_NULL_PTR},
        {"source descriptor unreadable", [](Rec &r) { r.put<u64>(0x18, 0x1000); }, 0xA0078011u},
        {"crop past the source", [](Rec &r) { r.put<u32>(0x824, 100); }, VPC_ERR_PARAM},
        {"resize above the output", [](Rec &r) { r.put<u16>(0x1820, 66); }, VPC_ERR_PARAM},
        {"interpolation 2", [](Rec &r) { r.put<u16>(0x1824, 2); }, VPC_ERR_PARAM},
        {"kind 19", [](Rec &r) { r.put<u32>(0x0, 19); }, VPC_ERR_PARAM},
        {"paste off 16", [](Rec &r) { r.put<u32>(0x2420, 8); }, VPC_ERR_PARAM},
        {"histogram without address", [](Rec &r) { r.put<u32>(0x3960, 1); }, VPC_ERR_NULL_PTR},
    };
    for (const auto &k : table) {
        // The record is built anew for each row so that edits do not add up, and with a wait of 0
        // so that a full queue would be reported at once.
        Rec r = task(2, s, {{d, 0, 0, 64, 32, 64, 32, 0}}, 0);
        k.edit(r);
        EXPECT_EQ(submit(*proc_, f_, VPC_IOC_RESIZE, r), k.want) << k.name;
    }
    // Pictures whose geometry or place the engine cannot keep to.
    const struct {
        const char *name;
        uint64_t addr;
        Pic pic;
        u32 size;
        bool src;
        u32 want;
    } pics[] = {
        {"source not 16-byte aligned", bin.uva + 8, src, (u32)in_n - 8, true, VPC_ERR_PARAM},
        {"output not 16-byte aligned", bout.uva + 4, dst, (u32)out_n, false, VPC_ERR_PARAM},
        {"width past its stride", bin.uva, {1, 128, 64, 112, 64}, (u32)in_n, true, VPC_ERR_PARAM},
        {"height past its stride", bout.uva, {1, 64, 32, 64, 30}, (u32)out_n, false, VPC_ERR_PARAM},
        {"buffer too small", bout.uva, dst, (u32)out_n - 1, false, VPC_ERR_PARAM},
        {"source outside the process", 0x7F0000000000ULL, src, (u32)in_n, true, 0xA0078011u},
        {"output outside the process", 0x7F0000000000ULL, dst, (u32)out_n, false, 0xA0078011u},
    };
    for (const auto &k : pics) {
        uint64_t pd = desc(*proc_, k.addr, k.size, k.pic);
        Rec r = task(2, k.src ? pd : s, {{k.src ? d : pd, 0, 0, 64, 32, 64, 32, 0}}, 0);
        EXPECT_EQ(submit(*proc_, f_, VPC_IOC_RESIZE, r), k.want) << k.name;
    }
    for (size_t i = 0; i < out_n + 64; i++)
        ASSERT_EQ(out[i], 0x11) << "nothing ran: " << i;
    // The counts can be compared with zero because nothing has run in this test so far.
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        EXPECT_EQ(stats(c).frames, 0u);
    // Every refused task gave its record back: the whole queue is free.
    std::vector<Rec> ok;
    for (int n = 0; n < 32; n++) {
        Rec r = task(2, s, {{d, 0, 0, 64, 32, 64, 32, 0}}, 0);
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_RESIZE, r), 0u) << n;
        ASSERT_EQ(get_result(*proc_, f_, *id_), 0u) << n;
    }
}


// The parameter checks of an ordinary task, a row per rule and per side of
// its boundary. A refused task is refused by its code and starts nothing;
// an accepted one runs to a result.
TEST_F(VpcRoad, ParameterChecksOneRowPerRuleAndBoundary)
{
    // One mebibyte holds the largest picture of the table, 32 * 16385 = 524320 bytes, so the
    // buffers fit for rows that are about geometry.
    constexpr size_t kBuf = 1 << 20;
    Buf bin = pool(kBuf), bout = pool(kBuf);
    for (size_t i = 0; i < kBuf; i++)
        bin.host[i] = (uint8_t)(i * 13);
    // The defaults are a valid task, a whole 128 x 64 nv12 picture scaled to 64 x 32. A row
    // changes what its rule is about, and where needed a second value so that no other rule
    // refuses first: the odd source width of 127 also takes the crop down to an even 126.
    struct Case {
        u32 func = 2;
        Pic src{1, 128, 64, 128, 64}, dst{1, 64, 32, 64, 32};
        u32 left = 0, top = 0, w = 128, h = 64;
        u16 rw = 64, rh = 32, interp = 0;
        u16 rw2 = 0, rh2 = 0, interp2 = 0;  // second resize; 0: as the first
        u32 px = 0, py = 0;
        u32 count = 1;
        // Offsets added to the buffers' addresses. All ones stands for a null address in the
        // descriptor and is not added.
        uint64_t src_off = 0, dst_off = 0;
        int src_size_delta = 0, dst_size_delta = 0;
        std::function<void(Rec &)> edit;
    };
    // A small grey picture whose every size sits at its lower bound.
    auto grey = [](Case &c) {
        // Needed for the lower bounds because nv12 sizes must be even; a grey 9 or 5 is refused
        // for being too small and not for being odd. The stride is 32 since 16 is itself refused.
        c.src = {0, 10, 6, 32, 6};
        c.dst = {0, 10, 6, 32, 6};
        c.w = 10, c.h = 6, c.rw = 10, c.rh = 6;
    };
    // Kind 17 from a wide grey source: crop 640 x 64, first resize 20 x 32,
    // second 64 x 32.
    auto two = [](Case &c) {
        // The first resize sits exactly on a limit: 640 / 20 = 32. With a first width of 19 the
        // crop exceeds 19 * 32 = 608 and the row is refused.
        c.func = 17;
        c.src = {0, 640, 64, 640, 64};
        c.dst = {0, 64, 32, 64, 32};
        c.w = 640, c.h = 64, c.rw = 20, c.rh = 32, c.rw2 = 64, c.rh2 = 32;
    };
    const u32 P = VPC_ERR_PARAM, N = VPC_ERR_NULL_PTR;
    const struct {
        const char *name;
        std::function<void(Case &)> set;
        u32 want;  // 0: accepted and run
    } table[] = {
        // source sizes
        {"nv12 odd width", [](Case &c) { c.src.w = 127, c.w = 126; }, P},
        {"nv12 odd height", [](Case &c) { c.src.h = 63, c.h = 62; }, P},
        {"yuv440 odd height", [](Case &c) { c.src = {1000, 128, 63, 128, 64}, c.h = 62; }, P},
        {"yuv422 odd width", [](Case &c) { c.src = {3, 127, 64, 128, 64}, c.w = 126; }, P},
        {"width 9", [&](Case &c) { grey(c), c.src.w = 9, c.w = 9; }, P},
        {"width 10, height 6", [&](Case &c) { grey(c); }, 0},
        {"height 5", [&](Case &c) { grey(c), c.src.h = 5, c.h = 5; }, P},
        {"width 8193 for kind 2", [](Case &c) { c.src = {0, 8193, 6, 8208, 6}, c.dst.fmt = 0, c.h = 6; }, P},
        {"width 4097 for kind 4", [](Case &c) { c.func = 4, c.src = {0, 4097, 64, 4112, 64}, c.dst.fmt = 0; }, P},
        // source buffer and format
        {"source address 0", [](Case &c) { c.src_off = ~0ull; }, N},
        {"source address off 16", [](Case &c) { c.src_off = 16 + 8; }, P},
        {"source size one short", [](Case &c) { c.src_size_delta = -1; }, P},
        {"source format 18", [](Case &c) { c.src.fmt = 18; }, P},
        {"source format 1002", [](Case &c) { c.src.fmt = 1002; }, P},
        // source strides
        {"width stride 16", [&](Case &c) { grey(c), c.src.ws = 16; }, P},
        {"width stride off 16", [](Case &c) { c.src.ws = 136; }, P},
        {"width stride 16400", [](Case &c) { c.src = {0, 128, 6, 16400, 6}, c.h = 6; }, P},
        {"height stride 5", [](Case &c) { c.src = {0, 128, 6, 128, 5}, c.h = 6; }, P},
        {"height stride 16385", [](Case &c) { c.src = {0, 32, 64, 32, 16385}, c.w = 32; }, P},
        {"nv12 odd height stride", [](Case &c) { c.src.hs = 65; }, P},
        {"width past its stride", [](Case &c) { c.src = {1, 144, 64, 128, 64}; }, P},
        {"height past its stride", [](Case &c) { c.src = {1, 128, 66, 128, 64}; }, P},
        // output
        {"grey source to nv12", [](Case &c) { c.src.fmt = 0; }, P},
        {"output format 5", [](Case &c) { c.dst.fmt = 5; }, P},
        {"output format 1002", [](Case &c) { c.dst.fmt = 1002; }, P},
        {"output width 9", [&](Case &c) { grey(c), c.dst.w = 9, c.rw = 9; }, P},
        {"output width 4097", [](Case &c) { c.src.fmt = 0, c.dst = {0, 4097, 32, 4112, 32}; }, P},
        {"output nv12 odd height", [](Case &c) { c.dst = {1, 64, 31, 64, 32}, c.rh = 30; }, P},
        {"output width stride 16", [&](Case &c) { grey(c), c.dst.ws = 16; }, P},
        {"output size one short", [](Case &c) { c.dst_size_delta = -1; }, P},
        {"output address 0", [](Case &c) { c.dst_off = ~0ull; }, N},
        {"output address off 16", [](Case &c) { c.dst_off = 16 + 4; }, P},
        // crop
        {"crop wider than the source", [](Case &c) { c.w = 130; }, P},
        {"crop left at the width", [](Case &c) { c.left = 128, c.w = 16; }, P},
        {"crop left + width 129", [](Case &c) { c.left = 113, c.w = 16; }, P},
        {"crop left + width 128", [](Case &c) { c.left = 112, c.w = 16; }, 0},
        {"crop top + height 65", [](Case &c) { c.top = 2, c.h = 63; }, P},
        {"crop width 9", [](Case &c) { c.w = 9, c.rw = 10; }, P},
        {"crop height 5", [](Case &c) { c.h = 5, c.rh = 6; }, P},
        {"crop 10 x 6", [](Case &c) { c.w = 10, c.h = 6, c.rw = 10, c.rh = 6; }, 0},
        {"kind 1 crop unlike the output", [](Case &c) { c.func = 1; }, P},
        // resize
        {"interpolation 2", [](Case &c) { c.interp = 2; }, P},
        {"interpolation 1", [](Case &c) { c.interp = 1; }, 0},
        {"nv12 odd resize width", [](Case &c) { c.rw = 63; }, P},
        {"nv12 odd resize height", [](Case &c) { c.rh = 31; }, P},
        {"yuv422 odd resize width", [](Case &c) { c.dst.fmt = 3, c.rw = 63; }, P},
        {"resize width 9", [](Case &c) { c.dst.fmt = 0, c.src.fmt = 0, c.rw = 9; }, P},
        {"resize height 5", [](Case &c) { c.dst.fmt = 0, c.src.fmt = 0, c.rh = 5; }, P},
        {"resize width 65 in 64", [](Case &c) { c.rw = 65; }, P},
        {"resize height 34 in 32", [](Case &c) { c.rh = 34; }, P},
        // paste
        {"paste left 8", [](Case &c) { c.rw = 48, c.px = 8; }, P},
        {"paste left 16 + 48", [](Case &c) { c.rw = 48, c.px = 16; }, 0},
        {"paste left 16 + 50", [](Case &c) { c.rw = 50, c.px = 16; }, P},
        {"paste top 2 + 32", [](Case &c) { c.py = 2; }, P},
        {"paste top 2 + 30", [](Case &c) { c.rh = 30, c.py = 2; }, 0},
        {"nv12 paste top 1", [](Case &c) { c.rh = 30, c.py = 1; }, P},
        {"border type 2", [](Case &c) { c.edit = [](Rec &r) { r.put<u32>(0x3820, 1), r.put<u32>(0x2C20, 2); }; }, P},
        // padding: top, bottom, left, right, mode
        {"constant padding 4096", [](Case &c) {
             c.edit = [](Rec &r) { r.put<u32>(0x3824, 4096); };
         }, P},
        {"mode-2 padding 3", [](Case &c) {
             // The padding words start at 0x3824 with top, bottom, left and right, so the fifth,
             // at 0x3834, is the mode. Only the top is set here.
             c.edit = [](Rec &r) { r.put<u32>(0x3824, 3), r.put<u32>(0x3834, 2); };
         }, P},
        {"padding with the output not the padded size", [](Case &c) {
             // Two more lines on top would need an output of 34 lines while the default output has
             // 32.
             c.edit = [](Rec &r) { r.put<u32>(0x3824, 2); };
         }, P},
        // colour conversion
        {"csc alpha 256", [](Case &c) { c.func = 6, c.edit = [](Rec &r) { r.put<u32>(0x3DD8, 256); }; }, P},
        {"csc attribute set", [](Case &c) { c.func = 6, c.edit = [](Rec &r) { r.put<u32>(0x3DDC, 1); }; }, P},
        // LUT and histogram
        {"LUT with two outputs", [](Case &c) {
             // The LUT switch is at 0x3970 and count makes two outputs out of the default one,
             // which a LUT task does not allow.
             c.func = 14, c.count = 2, c.edit = [](Rec &r) { r.put<u32>(0x3970, 1); };
         }, P},
        {"histogram with two outputs", [&](Case &c) {
             c.func = 10, c.count = 2, c.edit = [&](Rec &r) { r.put<u32>(0x3960, 1), r.put<u64>(0x3968, bout.uva); };
         }, P},
        {"LUT with the output unlike the source", [](Case &c) {
             // The switch alone is enough, as the default output of 64 x 32 already differs from
             // the 128 x 64 source.
             c.func = 14, c.edit = [](Rec &r) { r.put<u32>(0x3970, 1); };
         }, P},
        {"histogram of a 32-bit source", [&](Case &c) {
             // The stride is in bytes, so 32 pixels of four bytes need 128. Crop, resize and
             // output all have the source's size, which leaves the format as the only reason for
             // refusal.
             c.func = 10, c.src = {14, 32, 16, 128, 16}, c.dst = {14, 32, 16, 128, 16};
             c.w = 32, c.h = 16, c.rw = 32, c.rh = 16;
             c.edit = [&](Rec &r) { r.put<u32>(0x3960, 1), r.put<u64>(0x3968, bout.uva); };
         }, P},
        // kind 17: two resizes
        {"kind 17", [&](Case &c) { two(c); }, 0},
        {"kind 17 interpolations differ", [&](Case &c) { two(c), c.interp2 = 1; }, P},
        {"kind 17 first resize 4097", [&](Case &c) {
             // Forms a pair with the next row: 4097 is refused and 4096 accepted. The second width
             // of 256 stays within the factor of 32 below the first.
             two(c), c.src = {0, 4096, 64, 4096, 64}, c.w = 4096, c.rw = 4097, c.rw2 = 256;
             c.dst = {0, 256, 32, 256, 32};
         }, P},
        {"kind 17 first resize 4096", [&](Case &c) {
             two(c), c.src = {0, 4096, 64, 4096, 64}, c.w = 4096, c.rw = 4096, c.rw2 = 256;
             c.dst = {0, 256, 32, 256, 32};
         }, 0},
        {"kind 17 crop 32 times the first plus", [&](Case &c) { two(c), c.rw = 19; }, P},
        {"kind 17 first height 5", [&](Case &c) { two(c), c.rh = 5; }, P},
        {"kind 17 second past 32 times the first", [&](Case &c) {
             // The crop of 320 is exactly 32 times the first width of 10, so the first resize
             // passes. The second may reach 320 and asks for 336.
             two(c), c.w = 320, c.rw = 10, c.rw2 = 336, c.dst = {0, 336, 32, 336, 32};
         }, P},
        {"kind 17 second past the output", [&](Case &c) { two(c), c.rw2 = 66; }, P},
        {"kind 17 first above the output", [&](Case &c) { two(c), c.rw = 128; }, 0},
    };
    // What the accepted rows handed to the hardware module is judged by
    // the fill's reference at the end.
    SlotTap tap;
    // Collects the accepted rows. They are judged together after the loop, so the tool runs once
    // for the whole table.
    std::vector<FillCase> fills;
    for (const auto &k : table) {
        Case c;
        k.set(c);
        uint64_t sa = c.src_off == ~0ull ? 0 : bin.uva + c.src_off;
        uint64_t da = c.dst_off == ~0ull ? 0 : bout.uva + c.dst_off;
        // The sum is done in signed arithmetic because the deltas are negative, and only the
        // result is converted.
        u32 ss = (u32)((int)pic_bytes(c.src) + c.src_size_delta), ds = (u32)((int)pic_bytes(c.dst) + c.dst_size_delta);
        uint64_t s = desc(*proc_, sa, ss, c.src), d = desc(*proc_, da, ds, c.dst);
        // With more than one output all of them share one destination. That does no harm, since
        // the rows with two outputs are refused.
        std::vector<Out> outs(c.count, Out{d, c.left, c.top, c.w, c.h, c.rw, c.rh, c.interp, c.px, c.py});
        Rec r = task(c.func, s, outs, 0);
        for (u32 i = 0; i < c.count; i++) {
            // Fills the second resize array at 0x1E20 for every kind. It repeats the first resize
            // unless the row sets values of its own, and its interpolation is chosen separately
            // only for kind 17.
            r.put<u16>(0x1E20 + 6 * i, c.rw2 ? c.rw2 : c.rw);
            r.put<u16>(0x1E22 + 6 * i, c.rh2 ? c.rh2 : c.rh);
            r.put<u16>(0x1E24 + 6 * i, c.func == 17 ? c.interp2 : c.interp);
        }
        // The edit comes last so that it can override anything written before.
        if (c.edit)
            c.edit(r);
        std::vector<uint32_t> st = starts();
        // Without this, last() would still hold the configuration of an earlier accepted row.
        SlotTap::clear();
        u32 got = submit(*proc_, f_, VPC_IOC_RESIZE, r);
        EXPECT_EQ(got, k.want) << k.name << log_text();
        if (got == 0) {
            EXPECT_EQ(get_result(*proc_, f_, *id_), 0u) << k.name << log_text();
            fills.push_back({k.name, 0, "task", r, {}, {s, d}, SlotTap::last()});
            continue;
        }
        EXPECT_EQ(starts(), st) << k.name << ": nothing started";
    }
    judge_fills(fills);
    // Every refused task gave its record back: the whole queue is free.
    Pic src{0, 64, 32, 64, 32};
    uint64_t s = desc(*proc_, bin.uva, (u32)pic_bytes(src), src), d = desc(*proc_, bout.uva, (u32)pic_bytes(src), src);
    for (int n = 0; n < 32; n++) {
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_RESIZE, task(2, s, {{d, 0, 0, 64, 32, 64, 32, 0}}, 0)), 0u) << n;
        ASSERT_EQ(get_result(*proc_, f_, *id_), 0u) << n;
    }
}

// The channel belongs to the process that created it and not to the file: another process gets a
// permission error for both calls, even with the right id.
TEST_F(VpcRoad, OnlyTheOwnerSubmitsAndFetches)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), bout = pool(n);
    uint8_t *in = bin.host, *out = bout.host;
    for (size_t i = 0; i < n; i++)
        in[i] = (uint8_t)(i * 37);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src), d = desc(*proc_, bout.uva, (u32)n, src);
    Rec r = task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}});
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, r), 0u);
    u32 id = *id_;
    // A child holding the same file, as after a fork.
    UserProcess child("child");
    EXPECT_EQ(submit(child, f_, VPC_IOC_CROP, r), VPC_ERR_NOT_PERM);
    EXPECT_EQ(get_result(child, f_, id), VPC_ERR_NOT_PERM);
    // Checks that the refused fetch had no side effect. A result can be taken only once, so it
    // would be gone had the child's call consumed it.
    EXPECT_EQ(get_result(*proc_, f_, id), 0u) << "the owner's result was not taken by the child";
    EXPECT_EQ(memcmp(in, out, n), 0);
    // After destroy and after a re-create the old id is gone.
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, r), 0u);
    id = *id_;
    ASSERT_EQ(get_result(*proc_, f_, id), 0u);
    ASSERT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u);
    // Two different answers: with no channel on the file the fetch reports that it does not exist,
    // while a re-created channel exists but does not know the id and reports a bad parameter.
    EXPECT_EQ(get_result(*proc_, f_, id), VPC_ERR_UNEXIST);
    ASSERT_EQ(create(*proc_, f_, 0), 0u);
    EXPECT_EQ(get_result(*proc_, f_, id), VPC_ERR_PARAM) << "ids do not survive the channel";
}

TEST_F(VpcRoad, AFullQueueRefusesAtOnceWithoutWaiting)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), bout = pool(n);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src), d = desc(*proc_, bout.uva, (u32)n, src);
    std::vector<u32> ids;
    // 32 records: all taken, none fetched.
    for (int k = 0; k < 32; k++) {
        Rec r = task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}}, 0);
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, r), 0u) << k;
        // Ids have to be collected as they come, since each submit overwrites *id_.
        ids.push_back(*id_);
    }
    Rec r = task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}}, 0);
    // The tasks may have finished long ago; a record is held until its result is fetched. The wait
    // of 0 in the record turns the full queue into an error instead of a wait.
    EXPECT_EQ(submit(*proc_, f_, VPC_IOC_CROP, r), VPC_ERR_BUF_FULL);
    for (u32 id : ids)
        ASSERT_EQ(get_result(*proc_, f_, id), 0u) << id;
    EXPECT_EQ(submit(*proc_, f_, VPC_IOC_CROP, r), 0u) << "records are back";
    EXPECT_EQ(get_result(*proc_, f_, *id_), 0u);
}

// Adds what is needed to look at completions that are delivered as events to the process and not
// kept for get-result.
class VpcEvents : public VpcRoad {
protected:
    // The next event of the process, as the event scheduler keeps it.
    bool take(std::vector<uint8_t> &ev, std::vector<uint8_t> &msg)
    {
        // Events are filed under the process's tgid, so this finds the ones for proc_ only.
        int pid = proc_->task()->tgid;
        {
            // Delivery needs the simulated clock to run, so it is released during the wait and
            // held again before the event is taken.
            simtest::clock_released free_clock;
            if (!simtest::wait_until([&] { return SIM_EXPORT(marlusk_test_count)(pid) > 0; }, "an event"))
                return false;
        }
        ev.assign(DVPP_SCHED_EVENT_SIZE, 0);
        msg.assign(64, 0);
        // Starts with a wrong device number so that the check for 0 proves that it was filled in.
        u32 dev = 9;
        int n = SIM_EXPORT(marlusk_test_take)(pid, ev.data(), &dev, msg.data(), (u32)msg.size());
        EXPECT_EQ(n, 40);
        EXPECT_EQ(dev, 0u);
        return n == 40;
    }
    // Copies the bytes out instead of casting the pointer, because the vector gives no guarantee
    // of alignment at an arbitrary offset.
    template <typename T>
    static T at(const std::vector<uint8_t> &b, size_t off)
    {
        T v;
        memcpy(&v, &b[off], sizeof(T));
        return v;
    }
};

TEST_F(VpcEvents, ResultsOfEventChannelsArriveAsEvents)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), bout = pool(n), bhist = pool(3072);
    for (size_t i = 0; i < n; i++)
        bin.host[i] = (uint8_t)(i % 7);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src), d = desc(*proc_, bout.uva, (u32)n, src);
    // The channel made by SetUp delivers through get-result; it has to go before one with another
    // delivery can be created on the same file.
    ASSERT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u);
    // Covers both create calls and both modes. Mode 0 delivers an event with id 1 here and carries
    // user data; mode 1 uses event id 21, with user data 0 when the channel comes from the plain
    // create.
    const struct {
        bool ex;
        u32 mode;
        u64 user_data;
        u32 event_id;
    } table[] = {{true, 0, 0x1122334455667788ULL, 1}, {false, 1, 0, 21}, {true, 1, 5, 21}};
    for (const auto &k : table) {
        if (k.ex) {
            vpc_chn_attr_ex ex = {};
            ex.chn_id = 7;
            ex.user_chn_id = 77;
            ex.chn_mode = k.mode;
            ex.user_data = k.user_data;
            ASSERT_EQ(io(*proc_, f_, VPC_IOC_CREATE_CHN_EX, &ex, sizeof(ex)), 0u);
        } else {
            vpc_chn_attr a = attr(7, k.mode);
            a.user_chn_id = 77;
            ASSERT_EQ(io(*proc_, f_, VPC_IOC_CREATE_CHN, &a, sizeof(a)), 0u);
        }
        // A crop, then a histogram of the same picture.
        memset(bout.host, 0, n);
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
        u32 id = *id_;
        // The refusal does not depend on whether the task has finished: an event channel keeps no
        // result to be fetched.
        EXPECT_EQ(get_result(*proc_, f_, id, 0), VPC_ERR_PARAM) << "event tasks are not fetched";
        std::vector<uint8_t> ev, msg;
        ASSERT_TRUE(take(ev, msg));
        // In the event, offset 8 is the receiving process, 20 the event id, 24 the sub-event and
        // 32 the message length. In the message, offset 0 is the user data, 20 the task id, 24
        // tells whether a histogram came along and 36 is the caller's own channel number.
        EXPECT_EQ(at<u32>(ev, 8), (u32)proc_->task()->tgid);
        EXPECT_EQ(at<u32>(ev, 12), 0u);
        EXPECT_EQ(at<u32>(ev, 20), k.event_id);
        EXPECT_EQ(at<u32>(ev, 24), 0u) << "success";
        EXPECT_EQ(at<u32>(ev, 32), 40u);
        EXPECT_EQ(at<u64>(msg, 0), k.user_data);
        EXPECT_EQ(at<u32>(msg, 20), id);
        EXPECT_EQ(at<u32>(msg, 24), 0u);
        EXPECT_EQ(at<u32>(msg, 36), 77u);
        EXPECT_EQ(memcmp(bout.host, bin.host, n), 0);
        Rec h = task(10, s, {{d, 0, 0, 64, 32, 64, 32, 0}});
        h.put<u32>(0x3960, 1);
        h.put<u64>(0x3968, bhist.uva);
        // Filled with ones so that bins expected to be zero must really have been written. The
        // buffer is three tables of 256 counters of 4 bytes.
        memset(bhist.host, 0xFF, 3072);
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_HISTOGRAM, h), 0u) << log_text();
        id = *id_;
        ASSERT_TRUE(take(ev, msg));
        EXPECT_EQ(at<u32>(ev, 24), 0u);
        EXPECT_EQ(at<u32>(msg, 20), id);
        EXPECT_EQ(at<u32>(msg, 24), 1u) << "a histogram was delivered";
        // Luma values 0 to 6 over 64 x 32 pixels: counts in the first seven bins.
        const u32 *bins = (const u32 *)bhist.host;
        u32 total = 0;
        for (u32 b = 0; b < 256; b++)
            total += bins[b];
        // Every pixel must be counted once: 64 * 32 = 2048.
        EXPECT_EQ(total, 64u * 32u);
        for (u32 b = 7; b < 256; b++)
            EXPECT_EQ(bins[b], 0u) << b;
        ASSERT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u);
    }
}

// A picture that passed the user-memory check but is gone when the engine
// reads it: the core faults, the task is tried once more on a reset core,
// then fails; nothing is written and the core serves the next task.
TEST_F(VpcRoad, AnUnmappedPictureFailsThroughTheEnginesFault)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), bout = pool(n), gone = pool(n);
    memset(bout.host, 0x77, n);
    uint64_t s = desc(*proc_, gone.uva, (u32)n, src), d = desc(*proc_, bout.uva, (u32)n, src);
    // The scheduler holds the channel's tasks while the picture goes away.
    auto stop = MSLOT(QM_ID_CHNL, CHNL_STOP_SCHEDULE, chnl_stop_schedule);
    auto resume = MSLOT(QM_ID_CHNL, CHNL_RESUME_SCHEDULE, chnl_resume_schedule);
    // Submit checks the picture while it is still mapped. With the scheduler stopped the task
    // stays queued until the source is gone, so the fault happens on the core and not in the
    // check.
    ASSERT_EQ(stop(8, 0, 0), 0u);
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u) << log_text();
    proc_->enter();
    ASSERT_EQ(sim_user_unmap_fixed(gone.uva), 0);
    ASSERT_EQ(resume(8, 0, 0), 0u);
    EXPECT_EQ(get_result(*proc_, f_, *id_), VPC_ERR_EXEC) << log_text();
    // The source failed before anything could be computed, so the output must still hold its fill
    // value.
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(bout.host[i], 0x77) << i;
    for (size_t i = 0; i < n; i++)
        bin.host[i] = (uint8_t)(i * 3);
    s = desc(*proc_, bin.uva, (u32)n, src);
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
    EXPECT_EQ(get_result(*proc_, f_, *id_), 0u) << log_text();
    EXPECT_EQ(memcmp(bout.host, bin.host, n), 0);
}

// A histogram whose buffer is gone when get-result copies it out: the
// result says so (0xA0078011), the record still goes back.
TEST_F(VpcRoad, AHistogramThatCannotBeCopiedOutIsReported)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), bout = pool(n), hist = pool(3072);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src), d = desc(*proc_, bout.uva, (u32)n, src);
    Rec h = task(10, s, {{d, 0, 0, 64, 32, 64, 32, 0}});
    h.put<u32>(0x3960, 1);
    h.put<u64>(0x3968, hist.uva);
    // The histogram buffer is named in the record but written only when the result is fetched, so
    // removing it after the submit does not disturb the task itself.
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_HISTOGRAM, h), 0u) << log_text();
    u32 id = *id_;
    proc_->enter();
    ASSERT_EQ(sim_user_unmap_fixed(hist.uva), 0);
    EXPECT_EQ(get_result(*proc_, f_, id), VPC_ERR_COPY) << log_text();
    // The failed copy still consumed the result. A caller cannot repeat the fetch with a better
    // buffer.
    EXPECT_EQ(get_result(*proc_, f_, id), VPC_ERR_PARAM) << "the result was taken";
    for (int k = 0; k < 32; k++) {
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}}, 0)), 0u) << k;
        ASSERT_EQ(get_result(*proc_, f_, *id_), 0u) << k;
    }
}

// A task that never finishes: the watchdog ends it, the task runs once
// more on a reset core, ends the same way and fails; the cores then serve
// the next task.
TEST_F(VpcRoad, ATaskThatTimesOutTwiceFails)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), bout = pool(n);
    for (size_t i = 0; i < n; i++)
        bin.host[i] = (uint8_t)(i * 5);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src), d = desc(*proc_, bout.uva, (u32)n, src);
    // Each core hangs on its next two tasks.
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NEVER_COMPLETE, 2);
    // The retry may go to the same core or to another one. As each core has two hangs prepared,
    // the second run hangs wherever it lands.
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
    EXPECT_EQ(get_result(*proc_, f_, *id_, -1), VPC_ERR_EXEC) << log_text();
    EXPECT_TRUE(sim_printk_contains("retry count : 1")) << "the first time-out requeued the task";
    // The task used up two hangs in all, so some are left on the cores and have to be cleared
    // before the next task.
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NONE, 0);
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
    EXPECT_EQ(get_result(*proc_, f_, *id_, -1), 0u) << log_text();
    EXPECT_EQ(memcmp(bout.host, bin.host, n), 0);
    // The engine model counts starts it had to refuse because the core was waiting for a reset.
    // Zero shows that the retry waited for the reset.
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        EXPECT_EQ(stats(c).refused_reset + stats(c).refused_cycle, 0u) << "no start on a core awaiting reset";
}

// Destroy while a task hangs on a core and a getter waits for it: the
// getter learns the channel is gone, the destroy waits until the core is
// done with the task (its watchdog ends it) before freeing the channel;
// the core then serves a new channel.
TEST_F(VpcRoad, DestroyWaitsForATaskOnTheCore)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), bout = pool(n);
    for (size_t i = 0; i < n; i++)
        bin.host[i] = (uint8_t)(i * 9);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src), d = desc(*proc_, bout.uva, (u32)n, src);
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NEVER_COMPLETE, 1);
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
    u32 id = *id_;
    // The destroy comes once the task is on a core.
    auto started = [&] {
        // Sums the engines' own start counts, which tell that the hanging task has reached a core.
        u32 n = 0;
        for (u32 c = 0; c < chips_ * per_chip_; c++)
            n += hw_engine_get_state(hw_vpc_engine(vpc_of(c)), idx_of(c)).starts;
        return n;
    };
    {
        simtest::clock_released free_clock;
        ASSERT_TRUE(simtest::wait_until([&] { return started() > 0; }, "the task on a core"));
    }
    std::atomic<u32> got{0};
    // Allocated before the thread starts, so the thread only has to copy its arguments in and make
    // the call.
    uint8_t *scratch = proc_->alloc(4096);
    simtest::held_thread getter([&] {
        proc_->enter();
        vpc_get_result_attr a = {-1, id};
        memcpy(scratch, &a, sizeof(a));
        got = (u32)sim_ioctl(f_, VPC_IOC_GET_RESULT, (unsigned long)scratch);
    });
    EXPECT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u) << log_text();
    getter.join();
    // The answer is the same in either order: a getter already waiting is woken by the destroy,
    // and one that comes later finds no channel on the file.
    EXPECT_EQ(got.load(), VPC_ERR_UNEXIST);
    EXPECT_TRUE(listing(0).empty());
    ASSERT_EQ(create(*proc_, f_, 0), 0u);
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
    EXPECT_EQ(get_result(*proc_, f_, *id_, -1), 0u) << log_text();
    EXPECT_EQ(memcmp(bout.host, bin.host, n), 0);
}

// A picture the core cannot write (its pages went away after the check):
// the write fault is a CVDR write-full error, never retried; the core's
// registers are dumped and the task fails at once; the core, reset, serves
// the next task.
TEST_F(VpcRoad, AWriteFullFailsAtOnceWithTheRegistersDumped)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), bout = pool(n), gone = pool(n);
    for (size_t i = 0; i < n; i++)
        bin.host[i] = (uint8_t)(i * 11);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src), d = desc(*proc_, gone.uva, (u32)n, src);
    auto stop = MSLOT(QM_ID_CHNL, CHNL_STOP_SCHEDULE, chnl_stop_schedule);
    auto resume = MSLOT(QM_ID_CHNL, CHNL_RESUME_SCHEDULE, chnl_resume_schedule);
    // As in the read fault, the scheduler is held so that the picture passes the check first; here
    // it is the output that goes away.
    ASSERT_EQ(stop(8, 0, 0), 0u);
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u) << log_text();
    proc_->enter();
    ASSERT_EQ(sim_user_unmap_fixed(gone.uva), 0);
    auto started = [&] {
        u32 n = 0;
        for (u32 c = 0; c < chips_ * per_chip_; c++)
            n += hw_engine_get_state(hw_vpc_engine(vpc_of(c)), idx_of(c)).starts;
        return n;
    };
    // The number of starts before the task is released. One more start afterwards proves that
    // there was no second attempt.
    u32 before = started();
    // Raised only around the failing task and set back to 3 afterwards, so the dump is visible to
    // the log checks below.
    gate_all(6);  // the register dump is logged at the info level
    ASSERT_EQ(resume(8, 0, 0), 0u);
    EXPECT_EQ(get_result(*proc_, f_, *id_), VPC_ERR_EXEC) << log_text();
    EXPECT_TRUE(sim_printk_contains("vpc get err int: vpc_cvdr_axi_wr_full, val[0x")) << log_text();
    EXPECT_TRUE(sim_printk_contains("top debug info")) << "the core's registers were dumped";
    EXPECT_FALSE(sim_printk_contains("retry count")) << "a write-full is not retried";
    EXPECT_EQ(started() - before, 1u) << "one start only";
    gate_all(3);
    // A new descriptor for a buffer that is still mapped; the old one names the memory that is
    // gone.
    d = desc(*proc_, bout.uva, (u32)n, src);
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
    EXPECT_EQ(get_result(*proc_, f_, *id_), 0u) << log_text();
    EXPECT_EQ(memcmp(bout.host, bin.host, n), 0);
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        EXPECT_EQ(stats(c).refused_reset + stats(c).refused_cycle, 0u) << "no start on a core awaiting reset";
}

// A getter waiting while its channel is destroyed, or destroyed and created
// again with the same id, learns the channel is gone (0xA0078005), with a
// bounded and with an unbounded wait.
TEST_F(VpcRoad, AGetterOfADestroyedOrRecreatedChannelGetsUnexist)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), bout = pool(n);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src), d = desc(*proc_, bout.uva, (u32)n, src);
    uint8_t *scratch = proc_->alloc(4096);
    // All combinations of destroying or re-creating with an unbounded wait and one of ten minutes.
    // The wait is far longer than the test, so a getter cannot return by running out of time
    // first.
    const struct {
        bool recreate;
        s32 wait_ms;
    } table[] = {{false, -1}, {false, 600000}, {true, -1}, {true, 600000}};
    for (const auto &k : table) {
        SCOPED_TRACE(std::string(k.recreate ? "re-created" : "destroyed") + ", wait " + std::to_string(k.wait_ms));
        // The task must not complete, or the getter would return its result before the channel
        // goes away.
        for (u32 c = 0; c < chips_ * per_chip_; c++)
            hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NEVER_COMPLETE, 1);
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
        u32 id = *id_;
        std::atomic<u32> got{0};
        simtest::held_thread getter([&] {
            proc_->enter();
            vpc_get_result_attr a = {k.wait_ms, id};
            memcpy(scratch, &a, sizeof(a));
            got = (u32)sim_ioctl(f_, VPC_IOC_GET_RESULT, (unsigned long)scratch);
        });
        // The destroy comes once the getter waits: the getter holds the
        // clock until it is parked, so a step of the clock returns only
        // then. A getter that came after a re-create would ask the new
        // channel for an id it never gave.
        sim_time_advance_ms(1);
        EXPECT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u) << log_text();
        // Re-created while the getter may still be on its way out. It has to notice that its own
        // channel is gone and not go on waiting in the new one.
        if (k.recreate) {
            ASSERT_EQ(create(*proc_, f_, 0), 0u);
        }
        getter.join();
        EXPECT_EQ(got.load(), VPC_ERR_UNEXIST);
        // Clears what the round left over on the cores before the check task runs.
        for (u32 c = 0; c < chips_ * per_chip_; c++)
            hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NONE, 0);
        if (!k.recreate) {
            ASSERT_EQ(create(*proc_, f_, 0), 0u) << log_text();
        }
        EXPECT_EQ(get_result(*proc_, f_, id, 0), VPC_ERR_PARAM) << "the old id is unknown to the new channel";
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
        EXPECT_EQ(get_result(*proc_, f_, *id_), 0u) << log_text();
    }
}

// Two devices of twelve cores: a channel holds at most twelve cores at a
// time. Thirteen tasks while every core of its device hangs once: twelve
// start and time out, the thirteenth waits for a core (no slot, -12), not
// failing; the twelve are retried on reset cores and all thirteen succeed;
// no start goes to a core awaiting reset and the other device runs nothing.
class VpcTwoDevicesRoad : public VpcRoad {
protected:
    // The sizes are set in the constructor because the fixture is built from them in SetUp, which
    // runs later.
    VpcTwoDevicesRoad()
    {
        chips_ = 2;
        per_chip_ = 12;
    }
};

TEST_F(VpcTwoDevicesRoad, TheThirteenthTaskWaitsForACoreOfItsDevice)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n);
    for (size_t i = 0; i < n; i++)
        bin.host[i] = (uint8_t)(i * 7 + 1);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src);
    // Core numbers count through the devices, so 0 to 11 are the cores of device 0. Each hangs
    // once, and the retry then finds a core that works.
    for (u32 c = 0; c < per_chip_; c++)
        hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NEVER_COMPLETE, 1);
    std::vector<Buf> outs;
    std::vector<u32> ids;
    for (u32 k = 0; k < 13; k++) {
        // Each task gets a buffer of its own, so a task that never ran cannot hide behind another
        // one's output.
        outs.push_back(pool(n));
        uint64_t d = desc(*proc_, outs.back().uva, (u32)n, src);
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u) << k;
        ids.push_back(*id_);
    }
    for (u32 k = 0; k < 13; k++) {
        EXPECT_EQ(get_result(*proc_, f_, ids[k], -1), 0u) << k << log_text();
        EXPECT_EQ(memcmp(outs[k].host, bin.host, n), 0) << k;
    }
    u32 starts0 = 0, hung = 0;
    for (u32 c = 0; c < per_chip_; c++) {
        starts0 += hw_engine_get_state(hw_vpc_engine(vpc_of(c)), idx_of(c)).starts;
        EXPECT_EQ(stats(c).refused_reset + stats(c).refused_cycle, 0u) << "core " << c;
    }
    // Cores 12 to 23 belong to the second device. Work for a channel of device 0 must not spill
    // over to them even while all its own cores are busy.
    for (u32 c = per_chip_; c < 2 * per_chip_; c++)
        EXPECT_EQ(hw_engine_get_state(hw_vpc_engine(vpc_of(c)), idx_of(c)).starts, 0u)
            << "core " << c << " of the other device";
    // A first time-out logs one such line, so counting the lines counts the tasks that were put
    // back.
    for (const sim_log_line &l : sim_printk_lines())
        hung += l.text.find("retry count : 1") != std::string::npos;
    EXPECT_EQ(hung, 12u) << "each core hung once";
    // Twelve starts that hang plus thirteen that complete.
    EXPECT_EQ(starts0, 25u) << "thirteen tasks, twelve of them twice";
}

// A command list that cannot be built: the task is tried once more on the
// next scan and runs when the second build works; when that fails too the
// task fails (0xA0078015) instead of blocking its channel, and the channel
// serves the next task.
std::atomic<int> g_build_failures{0};
void *g_build_orig;
// Stands in for slot 10 and fails the next g_build_failures calls. fetch_sub returns the value
// before the subtraction: set to 1, the first call sees 1 and fails, the second sees 0 and goes
// through to the real function, and so do all later ones as the counter drops below zero.
u32 failing_config_cmdlist(struct vpu_config *cfgs, u32 count, struct vpc_cmdbuf_ctx *ctx, struct vpc_cmdlist_job *job)
{
    if (g_build_failures.fetch_sub(1) > 0)
        return VPC_ERR_NODE;
    return ((decltype(&vpc_drv_config_cmdlist))g_build_orig)(cfgs, count, ctx, job);
}

TEST_F(VpcRoad, ACommandListThatFailsToBuildIsTriedOnce)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), b0 = pool(n), b1 = pool(n);
    for (size_t i = 0; i < n; i++)
        bin.host[i] = (uint8_t)(i * 3 + 1);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src);
    // Two outputs, because a task with one output is programmed without a command list and would
    // not reach the replaced slot.
    std::vector<Out> outs = {{desc(*proc_, b0.uva, (u32)n, src), 0, 0, 64, 32, 64, 32, 0},
                             {desc(*proc_, b1.uva, (u32)n, src), 0, 0, 64, 32, 64, 32, 0}};
    void **t = quorlin_table();
    ASSERT_NE(t, nullptr);
    g_build_orig = t[VPC_CONFIG_CMDLIST];
    // Set after the real function has been saved, since the replacement calls it as soon as its
    // failures are used up.
    t[VPC_CONFIG_CMDLIST] = (void *)failing_config_cmdlist;
    const struct {
        int failures;
        u32 want;
    } table[] = {{1, 0}, {2, VPC_ERR_EXEC}};
    for (const auto &k : table) {
        SCOPED_TRACE(testing::Message() << k.failures << " failed builds");
        memset(b0.host, 0, n);
        memset(b1.host, 0, n);
        g_build_failures = k.failures;
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_RESIZE, task(2, s, outs)), 0u) << log_text();
        EXPECT_EQ(get_result(*proc_, f_, *id_), k.want) << log_text();
        // Compares two truth values: the output equals the source exactly when the task is
        // expected to succeed. The buffers were cleared at the start of the round, so a copy from
        // the round before does not count.
        EXPECT_EQ(memcmp(b0.host, bin.host, n) == 0, k.want == 0) << "written only when built";
        EXPECT_EQ(memcmp(b1.host, bin.host, n) == 0, k.want == 0);
    }
    EXPECT_TRUE(sim_printk_contains("generate cmdlist config failed"));
    // Put back before the last task so that the channel is tried with the real function again.
    t[VPC_CONFIG_CMDLIST] = g_build_orig;
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_RESIZE, task(2, s, outs)), 0u);
    EXPECT_EQ(get_result(*proc_, f_, *id_), 0u) << log_text();
    EXPECT_EQ(memcmp(b1.host, bin.host, n), 0);
}

// A core that will not reset: the reset work tries 100 times, reports
// 0xA6145003 to the black box and leaves the core paused (the task, timed
// out twice, has failed); the other core serves the next tasks.
std::atomic<u32> g_reset_calls{0};
// The core whose reset fails; with -1, the value it starts with, no core matches and all calls go
// through.
std::atomic<int> g_stuck_core{-1};
void *g_reset_orig;
// Counts and fails the resets of the chosen core only. The others keep their real reset, so the
// rest of the device stays usable.
s32 failing_reset(u32 core)
{
    if ((int)core == g_stuck_core.load()) {
        g_reset_calls++;
        return -1;
    }
    return ((decltype(&vpc_drv_reset_vpu))g_reset_orig)(core);
}

TEST_F(VpcRoad, ACoreThatWillNotResetStaysPausedAfterAHundredTries)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), bout = pool(n);
    for (size_t i = 0; i < n; i++)
        bin.host[i] = (uint8_t)(i * 5 + 2);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src), d = desc(*proc_, bout.uva, (u32)n, src);
    void **t = quorlin_table();
    ASSERT_NE(t, nullptr);
    g_reset_orig = t[VPC_RESET_VPU];
    t[VPC_RESET_VPU] = (void *)failing_reset;
    // Core 0 hangs; the core that hangs is never reset.
    g_reset_calls = 0;
    g_stuck_core = 0;
    // Enough hangs for core 0 to stay stuck on every task it may be given in this test.
    hw_engine_inject(hw_vpc_engine(vpc_of(0)), idx_of(0), HW_ENGINE_FAULT_NEVER_COMPLETE, 100);
    // Which core takes a task is up to the scheduler. A task that only meets core 1 succeeds and
    // one that times out twice fails, so both results are accepted here.
    for (int k = 0; k < 4; k++) {
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
        u32 r = get_result(*proc_, f_, *id_);
        EXPECT_TRUE(r == 0 || r == VPC_ERR_EXEC) << std::hex << r;
    }
    // The black box hears of it once, for core 0 (the reset work logs the
    // give-up, then reports it); the core's handle stays waiting for its
    // reset (state 6), so no channel can take it.
    int unreadable = 0;
    // Goes through the black box reports and counts those with this error, reading the id at
    // offset 4 and the core at offset 24. With a null pointer it only counts; reports that cannot
    // be read are noted in unreadable and checked later.
    auto failed_reset_reports = [&unreadable](std::vector<u32> *cores) {
        u32 n = 0;
        for (int i = 0; i < SIM_EXPORT(dulvarn_test_report_count)(); i++) {
            uint8_t rep[BBOX_REPORT_SIZE];
            if (SIM_EXPORT(dulvarn_test_report)(i, rep) != 0) {
                unreadable++;
                continue;
            }
            u32 id, core;
            memcpy(&id, rep + 4, 4);
            memcpy(&core, rep + 24, 4);
            if (id == 0xA6145003u) {
                n++;
                if (cores)
                    cores->push_back(core);
            }
        }
        return n;
    };
    {
        // Two conditions in this order, because the log line comes before the report. Looking for
        // the report directly after the line could be too early.
        simtest::clock_released free_clock;
        EXPECT_TRUE(simtest::wait_until([&] { return sim_printk_contains("core stays paused"); }, "the reset given up"));
        EXPECT_TRUE(simtest::wait_until([&] { return failed_reset_reports(nullptr) > 0; }, "the failed reset reported"));
    }
    EXPECT_EQ(g_reset_calls.load(), 100u) << "a hundred tries";
    std::vector<u32> cores;
    EXPECT_EQ(failed_reset_reports(&cores), 1u) << "one report of the failed reset";
    EXPECT_EQ(cores, std::vector<u32>({0u}));
    EXPECT_EQ(unreadable, 0) << "every report reads back";
    {
        // "/proc/umap/quorlin": a header and a line of state and channel per
        // handle (a handle serves whichever core it was bound to).
        std::istringstream in(read_file("/proc/umap/quorlin"));
        std::vector<int> states;
        // Only lines starting with two numbers are handle lines; the header does not parse and is
        // skipped.
        for (std::string line; std::getline(in, line);) {
            int st;
            unsigned chn;
            if (sscanf(line.c_str(), "%d%u", &st, &chn) == 2)
                states.push_back(st);
        }
        ASSERT_EQ(states.size(), 2u);
        EXPECT_EQ(std::count(states.begin(), states.end(), 6), 1) << "the paused core's handle waits for its reset";
    }
    // From now on every task runs on the other core.
    u32 before = stats(1).frames;
    // Core 0 would hang a task it was given, so four successes together with four more frames on
    // core 1 show that it is left out.
    for (int k = 0; k < 4; k++) {
        memset(bout.host, 0, n);
        ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
        EXPECT_EQ(get_result(*proc_, f_, *id_), 0u) << log_text();
        EXPECT_EQ(memcmp(bout.host, bin.host, n), 0);
    }
    EXPECT_EQ(stats(1).frames - before, 4u) << "the paused core takes no task";
    EXPECT_EQ(g_reset_calls.load(), 100u) << "nothing more asked of the paused core";
    // The table and the injected hangs are put back so that the teardown meets the module as it
    // was loaded.
    t[VPC_RESET_VPU] = g_reset_orig;
    hw_engine_inject(hw_vpc_engine(vpc_of(0)), idx_of(0), HW_ENGINE_FAULT_NONE, 0);
}

// The scheduling threads of (device, VF): VF 0 of each device from the
// load, others on request (the VF operations ask for them), each bound to
// the CPUs the system module gives its VF, one per (device, VF), and an
// idle one notices a stop request within 10 ms even when nobody wakes it.
TEST_F(VpcRoad, ThreadsOfVirtualFunctionsComeAndGo)
{
    auto get = SIM_EXPORT(vpc_get_thread_param);
    auto create = SIM_EXPORT(vpc_work_thread_create);
    auto destroy = SIM_EXPORT(vpc_work_thread_destory);
    EXPECT_NE(get(0, 0), nullptr) << "VF 0 of the device from the load";
    EXPECT_EQ(get(0, 5), nullptr);
    EXPECT_EQ(get(1, 0), nullptr) << "one device";
    EXPECT_NE(sim_kthread_bound_cpu("qm_vpc_0_0"), -ENOENT) << "qm_vpc_0_0 runs";
    // Both numbers lie one past the end of their range, device 2 of [0, 2) and VF 9 of [0, 9).
    const struct {
        u32 dev, vf;
        const char *line;
    } bad[] = {{2, 0, "dev id (2) must be [0, 2), vf_id(0) must be [0, 9)"},
               {0, 9, "dev id (0) must be [0, 2), vf_id(9) must be [0, 9)"}};
    for (const auto &b : bad) {
        EXPECT_EQ(create(b.dev, b.vf), -1);
        EXPECT_TRUE(sim_printk_contains(b.line)) << b.line;
        EXPECT_EQ(get(b.dev, b.vf), nullptr);
    }
    // VF 5 runs on the third CPU of the device.
    auto set_bitmap = media_slot(QM_ID_SYS, SYS_SET_VF_AND_VFG_AICPU_BITMAP,
                                 static_cast<int (*)(u32, u32, u32, u32)>(nullptr));
    auto get_mask = media_slot(QM_ID_SYS, SYS_GET_VF_OR_VFG_MASK,
                               static_cast<int (*)(u32, u32, unsigned long *, u32)>(nullptr));
    // 0x4 has only bit 2 set, which selects the third CPU counted from 0.
    ASSERT_EQ(set_bitmap(0, 5, 0x4, 0x4), 0);
    unsigned long mask[OSAL_CPU_BITMAP_BYTES / sizeof(unsigned long)] = {};
    ASSERT_EQ(get_mask(0, 5, mask, 1), 0);
    ASSERT_NE(mask[0], 0ul);
    // The number of trailing zero bits is the lowest CPU in the mask, so a mask of 0x20 gives CPU
    // 5. The assertion above matters because the result is undefined for zero.
    int cpu = __builtin_ctzl(mask[0]);
    ASSERT_EQ(sim_kthread_bound_cpu("qm_vpc_0_5"), -ENOENT);
    ASSERT_EQ(create(0, 5), 0) << log_text();
    struct vpc_thread_param *p = get(0, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->dev, 0u);
    EXPECT_EQ(p->vf, 5u);
    EXPECT_EQ(sim_kthread_bound_cpu("qm_vpc_0_5"), cpu);
    // Creating an existing thread succeeds without making a second one; the pointer compared next
    // is still the first.
    EXPECT_EQ(create(0, 5), 0) << "the running thread stays";
    EXPECT_EQ(get(0, 5), p);
    // A stop request nobody announces: the idle thread's own 10 ms wait
    // ends and it leaves its loop. The thread may not be parked in that
    // wait yet when the clock first moves, so the clock keeps moving until
    // it has left.
    __atomic_store_n(&p->state, 2u, __ATOMIC_RELEASE);
    // A try-down returns 0 once it gets the semaphore. The thread raises it when it leaves its
    // loop, so this asks whether the thread has left without blocking the test.
    auto trydown = SIM_EXPORT(osal_down_trylock);
    bool left = false;
    // The assignment inside the condition stores the outcome, so after the loop `left` tells
    // whether the thread went or the deadline ran out.
    for (simtest::deadline d; !(left = trydown(&p->exit_sem) == 0) && d.running();) {
        sim_time_advance_ms(10);
        sim_run_pending();
    }
    EXPECT_TRUE(left) << "the thread left its loop on the stop";
    if (left)
        SIM_EXPORT(osal_up)(&p->exit_sem);  // for the destroy, which waits on it
    destroy(0, 5);
    EXPECT_EQ(get(0, 5), nullptr);
    EXPECT_EQ(sim_kthread_bound_cpu("qm_vpc_0_5"), -ENOENT);
    // A fresh VF thread again, left for the unload to end.
    ASSERT_EQ(create(0, 7), 0);
    EXPECT_NE(get(0, 7), nullptr);
}

// Chip type 2: the scheduler arms a watchdog for every task with the
// period the channel layer left in the scheduler's context.
class VpcChip2 : public VpcRoad {
protected:
    // The chip type is chosen before SetUp runs, so the whole environment comes up as chip type 2.
    VpcChip2() { chip_info_ = hw_chip_info_word(0x0A51, 2); }
    // This chip's media common module binds the engines' interrupts and
    // threads by the description's affinity hints.
    void describe(hw_media_desc &d) override
    {
        // These hints are added before the base description is completed. The last test of the
        // file expects the scheduling thread on CPU 3, which ties it to the numbers given here.
        d.disp(0, 0, 0, 0);
        d.thread_hints("<1>", "<2>", "<3>");
        d.timer_hints("<4>", "<4>", "<4>");
        d.irq_hints("dvpp_vpc_nor_cpu", {"vpc_0_0_nor_irq_cpu = <3>", "vpc_0_1_nor_irq_cpu = <3>"});
        VpcRoad::describe(d);
    }
};

TEST_F(VpcChip2, EachTaskRunsUnderAWatchdogOfItsOwnPeriod)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), bout = pool(n);
    for (size_t i = 0; i < n; i++)
        bin.host[i] = (uint8_t)(i * 11);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src), d = desc(*proc_, bout.uva, (u32)n, src);
    // The part of the watchdog period that depends on the picture, here for 64 x 32. It must not
    // be zero, or the sum checked below would say nothing about the picture's size.
    u32 per_size = SIM_EXPORT(vpc_calc_time_out)(64, 32);
    ASSERT_NE(per_size, 0u) << "a chip type with a time-out per picture size";
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u) << log_text();
    EXPECT_EQ(get_result(*proc_, f_, *id_, -1), 0u) << log_text();
    EXPECT_EQ(memcmp(bout.host, bin.host, n), 0);
    EXPECT_FALSE(sim_printk_contains("retry count")) << "the task ran once, its watchdog did not end it";
    auto ctx_of = MSLOT(QM_ID_CHNL, CHNL_GET_CTX_BY_TYPE, chnl_get_ctx_by_type);
    struct chnl_ctx *ctx = ctx_of(8, 0);
    ASSERT_NE(ctx, nullptr);
    // The period in the scheduler's context is the basic time-out plus the share for the picture's
    // size.
    EXPECT_EQ(ctx->wd_period, SIM_EXPORT(vpc_get_init_time_out)() + per_size);
    // A task that hangs: its watchdog ends it, it runs once more on a reset
    // core, hangs again and fails.
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NEVER_COMPLETE, 2);
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
    EXPECT_EQ(get_result(*proc_, f_, *id_, -1), VPC_ERR_EXEC) << log_text();
    EXPECT_TRUE(sim_printk_contains("retry count : 1")) << "the first time-out requeued the task";
}

// Tasks through "/dev/vpc" judged against OpenCV, on chip type 0 and on
// chip type 2 (whose interpolation codes differ): resizes, a crop, two
// outputs of one task, a constant border, a LUT, a histogram by get-result
// and a four-layer pyramid.
template <class Base>
class VpcOpenCv : public Base {
protected:
    using Buf = typename Base::Buf;
    using Out = typename Base::Out;
    // An output together with what its judge needs: the name of the operation, the visible size
    // and extra arguments such as a crop's position or a border's widths.
    struct Judged {
        const char *kind;
        Buf buf;
        size_t n;
        int ow, oh;
        std::vector<int> args;
    };
    void run()
    {
        // Without the tool there is no test picture, so the test is skipped and does not fail.
        if (!mediatest::have_tool("ffmpeg"))
            GTEST_SKIP() << "no ffmpeg";
        // Makes one 320 x 240 frame of 8-bit grey as raw bytes on standard output, so the result
        // must be exactly 76800 bytes long.
        mediatest::ToolResult pic = mediatest::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                         "testsrc2=size=320x240", "-frames:v", "1", "-pix_fmt",
                                                         "gray", "-f", "rawvideo", "-"});
        ASSERT_EQ(pic.status, 0) << pic.err;
        ASSERT_EQ(pic.out.size(), 320u * 240u);
        // The width is a multiple of 16, so lines have no padding and the raw frame can be copied
        // in one piece.
        Pic src{0, 320, 240, 320, 240};
        Buf bin = this->pool(pic.out.size());
        memcpy(bin.host, pic.out.data(), pic.out.size());
        uint64_t s = this->desc(*this->proc_, bin.uva, (u32)pic.out.size(), src);
        std::string srcf = mediatest::temp_file(bin.host, pic.out.size());
        auto output = [&](const char *kind, u32 w, u32 h, std::vector<int> args = {}) {
            u32 ws = (w + 15) & ~15u;
            Judged j{kind, this->pool((size_t)ws * h), (size_t)ws * h, (int)w, (int)h, std::move(args)};
            return j;
        };
        struct Case {
            const char *name;
            u32 func;
            unsigned cmd;
            std::vector<Judged> outs;
            std::vector<Out> geo;  // dst filled in below
            std::function<void(Rec &)> edit;
        };
        std::vector<Case> cases;
        cases.push_back({"nearest", 2, VPC_IOC_RESIZE, {output("nearest", 160, 112)}, {{0, 0, 0, 320, 240, 160, 112, 1}},
                         nullptr});
        cases.push_back({"bilinear", 2, VPC_IOC_RESIZE, {output("bilinear", 208, 144)},
                         {{0, 0, 0, 320, 240, 208, 144, 0}}, nullptr});
        cases.push_back({"crop", 1, VPC_IOC_CROP, {output("crop", 128, 96, {32, 20})}, {{0, 32, 20, 128, 96, 128, 96, 0}},
                         nullptr});
        cases.push_back({"two outputs", 4, VPC_IOC_MULTI_CROP_RESIZE,
                         {output("nearest", 160, 112), output("bilinear", 208, 144)},
                         {{0, 0, 0, 320, 240, 160, 112, 1}, {0, 0, 0, 320, 240, 208, 144, 0}}, nullptr});
        // The border adds 8 columns on both sides and 4 lines above and below: 320 + 16 = 336 and
        // 240 + 8 = 248. The extra arguments tell the judge the same widths and the value 0x37.
        cases.push_back({"constant border", 7, VPC_IOC_COPY_MAKE_BORDER, {output("const", 336, 248, {4, 4, 8, 8, 0x37})},
                         {{0, 0, 0, 320, 240, 320, 240, 0}}, [](Rec &r) {
                             // Seven words from 0x3824: top, bottom, left, right, then the mode in
                             // the fifth and the fill value in the last.
                             const u32 pad[7] = {4, 4, 8, 8, 0, 0, 0x37};
                             for (int k = 0; k < 7; k++)
                                 r.put<u32>(0x3824 + 4 * k, pad[k]);
                         }});
        cases.push_back({"lut", 14, VPC_IOC_LUT_REMAP, {output("lut", 320, 240)}, {{0, 0, 0, 320, 240, 320, 240, 0}},
                         [](Rec &r) {
                             // Three tables of 256 entries follow the switch, all of them
                             // inverting: an input of 10 becomes 245.
                             r.put<u32>(0x3970, 1);
                             for (int t = 0; t < 3; t++)
                                 for (int i = 0; i < 256; i++)
                                     r.bytes[0x3974 + 256 * t + i] = (u8)(255 - i);
                         }});
        for (Case &c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<Out> outs = c.geo;
            for (size_t k = 0; k < outs.size(); k++) {
                // The descriptors can only be made now, because the output's buffer and size come
                // from the judged entry with the same index.
                Judged &j = c.outs[k];
                Pic d{0, (u32)j.ow, (u32)j.oh, (u32)((j.ow + 15) & ~15), (u32)j.oh};
                outs[k].dst = this->desc(*this->proc_, j.buf.uva, (u32)j.n, d);
            }
            Rec r = this->task(c.func, s, outs);
            if (c.edit)
                c.edit(r);
            ASSERT_EQ(this->submit(*this->proc_, this->f_, c.cmd, r), 0u) << this->log_text();
            ASSERT_EQ(this->get_result(*this->proc_, this->f_, *this->id_), 0u) << this->log_text();
            for (Judged &j : c.outs)
                judge(j.kind, srcf, j.buf.host, j.n, j.ow, j.oh, j.args, (u32)((j.ow + 15) & ~15));
        }
        // A histogram, fetched with the result.
        {
            Buf hist = this->pool(3072), out = this->pool(320 * 240);
            Pic d = src;
            Rec r = this->task(10, s, {{this->desc(*this->proc_, out.uva, 320 * 240, d), 0, 0, 320, 240, 320, 240, 0}});
            r.template put<u32>(0x3960, 1);
            r.template put<u64>(0x3968, hist.uva);
            ASSERT_EQ(this->submit(*this->proc_, this->f_, VPC_IOC_HISTOGRAM, r), 0u) << this->log_text();
            ASSERT_EQ(this->get_result(*this->proc_, this->f_, *this->id_), 0u) << this->log_text();
            // A histogram has no lines, so a stride of 0 tells judge() to pass the bytes on as
            // they are.
            judge("hist", srcf, hist.host, 3072, 320, 240, {}, 0);
        }
        // Four layers: the three levels one after the other for the judge.
        {
            // Written out here because this fixture derives from the road or the chip 2 fixture,
            // not from the one that offers pyramid().
            Rec r(VPC_TASK_RECORD_SIZE);
            r.put<u32>(0x0, 9);
            r.put<u64>(0x8, (uint64_t)(uintptr_t)this->id_);
            r.put<s32>(0x10, -1);
            r.put<u64>(0x18, s);
            const size_t b = 0x3840;
            r.put<u32>(b + VPC_PYR_LAYERS, 4);
            static const u8 k5[5] = {1, 4, 6, 4, 1};
            for (int y = 0; y < 5; y++)
                for (int x = 0; x < 5; x++)
                    r.bytes[b + VPC_PYR_FILTER + 5 * y + x] = (u8)(k5[y] * k5[x]);
            r.put<u32>(b + VPC_PYR_DIVISOR, 256);
            r.bytes[b + VPC_PYR_PAD_MODE] = 2;  // reflect-101 both ways
            r.bytes[b + 49] = 2;
            std::vector<Buf> levels;
            std::vector<size_t> sizes;
            u32 w = 320, h = 240;
            for (u32 j = 1; j < 4; j++) {
                // The levels are 160 x 120, 80 x 60 and 40 x 30. The last has a stride of 48, so
                // its lines carry 8 bytes of padding, which go to the judge together with the
                // rest.
                w = (w + 1) / 2, h = (h + 1) / 2;
                u32 ws = (w + 15) & ~15u;
                levels.push_back(this->pool((size_t)ws * h));
                sizes.push_back((size_t)ws * h);
                r.put<u64>(b + VPC_PYR_LEVEL_ADDR(j), levels.back().uva);
                r.put<u32>(b + VPC_PYR_LEVEL_SIZE(j), ws * h);
                r.put<u32>(b + VPC_PYR_LEVEL_STRIDE(j), ws);
            }
            ASSERT_EQ(this->submit(*this->proc_, this->f_, VPC_IOC_PYRDOWN, r), 0u) << this->log_text();
            ASSERT_EQ(this->get_result(*this->proc_, this->f_, *this->id_), 0u) << this->log_text();
            std::vector<uint8_t> all;
            for (size_t j = 0; j < levels.size(); j++)
                all.insert(all.end(), levels[j].host, levels[j].host + sizes[j]);
            judge("pyrdown", srcf, all.data(), all.size(), 320, 240, {4}, 0);
        }
        unlink(srcf.c_str());
    }
    // Runs the OpenCV judge on `n` bytes of an output (rows of `ws` bytes
    // cut to the output's width first).
    void judge(const char *kind, const std::string &srcf, const uint8_t *p, size_t n, int ow, int oh,
               const std::vector<int> &args, u32 ws)
    {
        // Starts with all bytes. Only when a stride is given and is wider than the picture are the
        // lines copied again one by one without their padding.
        std::vector<uint8_t> packed(p, p + n);
        if (ws && ws != (u32)ow) {
            packed.clear();
            for (int y = 0; y < oh; y++)
                packed.insert(packed.end(), p + (size_t)y * ws, p + (size_t)y * ws + ow);
        }
        std::string got = mediatest::temp_file(packed.data(), packed.size());
        std::vector<std::string> argv = {"/usr/bin/python3", CV_JUDGE, kind, srcf, "320", "240", got,
                                         std::to_string(ow), std::to_string(oh)};
        for (int a : args)
            argv.push_back(std::to_string(a));
        mediatest::ToolResult tr = mediatest::run_tool(argv);
        unlink(got.c_str());
        // A missing Python module is told apart from a wrong picture by the tool's error text.
        // Other failures reach the check below with the judge's output.
        if (tr.status != 0 && tr.err.find("No module named 'cv2'") != std::string::npos)
            GTEST_SKIP() << "no python3-opencv";
        EXPECT_EQ(tr.status, 0) << kind << ": " << tr.out << tr.err;
    }
};

using VpcOpenCvChip0 = VpcOpenCv<VpcRoad>;
using VpcOpenCvChip2 = VpcOpenCv<VpcChip2>;
TEST_F(VpcOpenCvChip0, TasksMatchOpenCv) { run(); }
TEST_F(VpcOpenCvChip2, TasksMatchOpenCv) { run(); }

// The configuration records the channel layer hands to the hardware
// module: slot 2 for a task of one output, slot 10 for a command list.
template <class Base>
class VpcRecords : public Base {
protected:
    using Out = typename Base::Out;
    void SetUp() override
    {
        Base::SetUp();
        if (this->HasFatalFailure())
            return;
        // Installed after the base SetUp, since the tap changes the table of the loaded hardware
        // module. For the same reason TearDown removes it before the base takes the modules down.
        tap_ = std::make_unique<SlotTap>();
    }
    void TearDown() override
    {
        tap_.reset();
        Base::TearDown();
    }
    void run(bool chip2)
    {
        // want is run on each recorded configuration of the row, whether it came through slot 2 or
        // through slot 10, so it may only check values both have in common.
        struct Row {
            const char *name;
            Pic src, dst;
            u32 func;
            Out o;
            u32 make_border;
            std::function<void(const vpu_config &)> want;
        };
        // The first rows pin down the fetch window around a crop. Left 17 starts fetching at 0
        // while 18 and 19 start at 16; 10 + 20 = 30 is even and the window ends one past it at 31,
        // 10 + 21 = 31 is odd and it ends at 33. In the sixth row it ends at 99, the picture's
        // last column.
        const std::vector<Row> rows = {
            {"crop left 17", {0, 100, 40, 112, 40}, {0, 20, 10, 32, 10}, 2, {0, 17, 0, 20, 10, 20, 10, 0}, 0,
             [](const vpu_config &c) { EXPECT_EQ(c.fetch_x0, 0u); EXPECT_EQ(c.crop_x0, 17u); }},
            {"crop left 18", {0, 100, 40, 112, 40}, {0, 20, 10, 32, 10}, 2, {0, 18, 0, 20, 10, 20, 10, 0}, 0,
             [](const vpu_config &c) { EXPECT_EQ(c.fetch_x0, 16u); }},
            {"crop left 19", {0, 100, 40, 112, 40}, {0, 20, 10, 32, 10}, 2, {0, 19, 0, 20, 10, 20, 10, 0}, 0,
             [](const vpu_config &c) { EXPECT_EQ(c.fetch_x0, 16u); EXPECT_EQ(c.crop_x1, 38u); }},
            {"crop 10 + 20 ends at 31", {0, 100, 40, 112, 40}, {0, 20, 10, 32, 10}, 2, {0, 10, 0, 20, 10, 20, 10, 0}, 0,
             [](const vpu_config &c) { EXPECT_EQ(c.fetch_x1, 31u); }},
            {"crop 10 + 21 ends at 33", {0, 100, 40, 112, 40}, {0, 21, 10, 32, 10}, 2, {0, 10, 0, 21, 10, 21, 10, 0}, 0,
             [](const vpu_config &c) { EXPECT_EQ(c.fetch_x1, 33u); }},
            {"whole width ends at the last column", {0, 100, 40, 112, 40}, {0, 100, 10, 112, 10}, 2,
             {0, 0, 3, 100, 10, 100, 10, 0}, 0, [](const vpu_config &c) {
                 EXPECT_EQ(c.fetch_x1, 99u);
                 EXPECT_EQ(c.fetch_y0, 0u);
                 EXPECT_EQ(c.fetch_y1, 15u);  // 3 + 10 is odd: two past it
             }},
            {"make border 8/42/16/84", {0, 100, 50, 112, 50}, {0, 200, 100, 208, 100}, 12,
             {0, 0, 0, 100, 50, 100, 50, 0, 16, 8}, 1, [](const vpu_config &c) {
                 // The paste at (16, 8) of a 100 x 50 picture into 200 x 100 turns into padding:
                 // the right side gets 200 - 16 - 100 = 84 and the bottom 100 - 8 - 50 = 42. The
                 // paste position is then zero because the padding already moves the picture.
                 EXPECT_EQ(c.pad_top, 8u);
                 EXPECT_EQ(c.pad_bottom, 42u);
                 EXPECT_EQ(c.pad_left, 16u);
                 EXPECT_EQ(c.pad_right, 84u);
                 EXPECT_EQ(c.paste_x, 0u);
                 EXPECT_EQ(c.paste_y, 0u);
                 EXPECT_EQ(c.out_w, 200u);
                 EXPECT_EQ(c.out_h, 100u);
             }},
            {"second resize of kind 17", {0, 640, 64, 640, 64}, {0, 64, 32, 64, 32}, 17, {0, 0, 0, 64, 32, 32, 16, 0}, 0,
             [](const vpu_config &c) {
                 // Kind 17 uses the two scalers in turn. The first takes the size from the
                 // ordinary resize array, 32 x 16, and the second takes 64 x 32 from the array at
                 // 0x1E20, which is also the output's size.
                 EXPECT_EQ(c.bil0_out_w, 32u);
                 EXPECT_EQ(c.bil0_out_h, 16u);
                 EXPECT_EQ(c.bil1_out_w, 64u);
                 EXPECT_EQ(c.bil1_out_h, 32u);
                 EXPECT_EQ(c.out_w, 64u);
                 EXPECT_EQ(c.out_h, 32u);
             }},
            {"nv12 unscaled passes chroma through", {1, 128, 64, 128, 64}, {1, 128, 64, 128, 64}, 2,
             {0, 0, 0, 128, 64, 128, 64, 0}, 0, [](const vpu_config &c) {
                 // With no change of size the chroma plane can be passed on as it is; the next row
                 // halves the size and must have the flag off.
                 EXPECT_EQ(c.chroma_pass, 1u);
                 EXPECT_EQ(c.pipe_mode, 0u);
             }},
            {"nv12 scaled does not", {1, 128, 64, 128, 64}, {1, 64, 32, 64, 32}, 2, {0, 0, 0, 128, 64, 64, 32, 0}, 0,
             [](const vpu_config &c) { EXPECT_EQ(c.chroma_pass, 0u); }},
        };
        auto bytes = [](const Pic &p) { return pic_bytes(p); };
        std::vector<FillCase> fills;
        for (const Row &k : rows) {
            SCOPED_TRACE(k.name);
            auto bin = this->pool(bytes(k.src)), b0 = this->pool(bytes(k.dst)), b1 = this->pool(bytes(k.dst));
            uint64_t s = this->desc(*this->proc_, bin.uva, (u32)bytes(k.src), k.src);
            Out o = k.o;
            o.dst = this->desc(*this->proc_, b0.uva, (u32)bytes(k.dst), k.dst);
            // Runs the same geometry as a task of one output and as one of two. The first arrives
            // in slot 2 and the second in slot 10, and both must carry the same values.
            for (u32 n : {1u, 2u}) {
                SCOPED_TRACE(n == 1 ? "slot 2" : "slot 10");
                std::vector<Out> outs(n, o);
                if (n == 2)
                    outs[1].dst = this->desc(*this->proc_, b1.uva, (u32)bytes(k.dst), k.dst);
                Rec r = this->task(k.func, s, outs);
                // Offset 0x3820 switches the border on for the whole task; for the rows without
                // one a zero is written.
                r.put<u32>(0x3820, k.make_border);
                for (u32 i = 0; i < n; i++) {
                    r.put<u16>(0x1E20 + 6 * i, k.func == 17 ? 64 : 0);
                    r.put<u16>(0x1E22 + 6 * i, k.func == 17 ? 32 : 0);
                }
                {
                    // The lock is held for this block only. Keeping it across the submit would
                    // block the recorders, which take the same lock while the task is dispatched.
                    std::lock_guard<std::mutex> g(g_rec_lock);
                    g_slot2.clear();
                    g_slot10.clear();
                }
                ASSERT_EQ(this->submit(*this->proc_, this->f_, VPC_IOC_RESIZE, r), 0u) << this->log_text();
                ASSERT_EQ(this->get_result(*this->proc_, this->f_, *this->id_), 0u) << this->log_text();
                std::lock_guard<std::mutex> g(g_rec_lock);
                const std::vector<vpu_config> &got = n == 1 ? g_slot2 : g_slot10;
                ASSERT_EQ(got.size(), (size_t)n);
                std::vector<uint64_t> descs = {s};
                for (const Out &x : outs)
                    descs.push_back(x.dst);
                fills.push_back({std::string(k.name) + (n == 1 ? ", slot 2" : ", slot 10"), chip2 ? 2u : 0u, "task",
                                 r, {}, descs, got});
                for (const vpu_config &c : got) {
                    // The row's own expectations first, then two fields common to all rows. All
                    // rows ask for interpolation 0, which chip type 0 codes as 0 and chip type 2
                    // as 2.
                    k.want(c);
                    EXPECT_EQ(c.cmdlist, n == 2 ? 1u : 0u);
                    EXPECT_EQ(c.interp, chip2 ? 2u : 0u) << "interpolation code of the chip";
                }
                // The configurations are in the order of the outputs, so the last one must name
                // the second buffer when there are two.
                EXPECT_EQ(got.back().out_addr, n == 1 ? b0.uva : b1.uva);
            }
        }
        // The locks of the loop are released by now, and the copies in fills no longer depend on
        // what the recorders hold.
        judge_fills(fills);
        // 257 outputs never reach the hardware module.
        SlotTap::clear();
        // The record is wrong in two ways: the source descriptor cannot be read and the count is
        // one too high. The parameter error shows that the count is checked before the descriptor
        // is read.
        Rec r = this->task(2, 0, {});
        r.put<u64>(0x18, 0x1000);
        r.put<u32>(0x14, 257);
        EXPECT_EQ(this->submit(*this->proc_, this->f_, VPC_IOC_RESIZE, r), VPC_ERR_PARAM);
        std::lock_guard<std::mutex> g(g_rec_lock);
        EXPECT_TRUE(g_slot2.empty() && g_slot10.empty());
    }
    std::unique_ptr<SlotTap> tap_;
};

using VpcRecordsChip0 = VpcRecords<VpcRoad>;
using VpcRecordsChip2 = VpcRecords<VpcChip2>;
TEST_F(VpcRecordsChip0, ConfigurationsHandedToSlotsTwoAndTen) { run(false); }
TEST_F(VpcRecordsChip2, ConfigurationsHandedToSlotsTwoAndTen) { run(true); }

// A task of an event channel that times out twice: the first time-out
// requeues it, the second ends it; its event says so (sub-event 1).
TEST_F(VpcEvents, ATaskTimingOutTwiceArrivesAsAFailure)
{
    Pic src{0, 64, 32, 64, 32};
    size_t n = pic_bytes(src);
    Buf bin = pool(n), bout = pool(n);
    uint64_t s = desc(*proc_, bin.uva, (u32)n, src), d = desc(*proc_, bout.uva, (u32)n, src);
    // Replaces the get-result channel of SetUp with one that reports through events. The mode
    // stays 0 and the user data identifies the channel in the message.
    ASSERT_EQ(io(*proc_, f_, VPC_IOC_DESTROY_CHN), 0u);
    vpc_chn_attr_ex ex = {};
    ex.chn_id = 3;
    ex.user_chn_id = 33;
    ex.user_data = 0xABCDu;
    ASSERT_EQ(io(*proc_, f_, VPC_IOC_CREATE_CHN_EX, &ex, sizeof(ex)), 0u);
    // Two hangs on each core, so the second attempt fails as well, whichever core it gets.
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NEVER_COMPLETE, 2);
    ASSERT_EQ(submit(*proc_, f_, VPC_IOC_CROP, task(1, s, {{d, 0, 0, 64, 32, 64, 32, 0}})), 0u);
    u32 id = *id_;
    std::vector<uint8_t> ev, msg;
    // A single take is enough: the first time-out only puts the task back, so the first event to
    // arrive already carries the final outcome.
    ASSERT_TRUE(take(ev, msg));
    EXPECT_EQ(at<u32>(ev, 20), 1u);
    EXPECT_EQ(at<u32>(ev, 24), 1u) << "sub-event 1: the task failed";
    EXPECT_EQ(at<u64>(msg, 0), 0xABCDu);
    EXPECT_EQ(at<u32>(msg, 20), id);
    EXPECT_TRUE(sim_printk_contains("retry count : 1")) << "the first time-out requeued it";
    EXPECT_TRUE(sim_printk_contains("vpc wait interrupt timeout."));
    for (u32 c = 0; c < chips_ * per_chip_; c++)
        EXPECT_EQ(stats(c).refused_reset + stats(c).refused_cycle, 0u) << "no start on a core awaiting reset";
}

// Chip type 2: the VF-0 scheduling thread runs on the VPC thread CPU the
// description names (bound when the registry binds the modules at the
// first open).
TEST_F(VpcChip2, TheSchedulingThreadRunsOnTheVpcThreadCpu)
{
    EXPECT_EQ(sim_kthread_bound_cpu("qm_vpc_0_0"), 3) << log_text();
}

}  // namespace
