// Command lists end to end: slot 10 builds the chain in the core's slice of
// the channel's command buffer, slot 2 stores the job, the start op starts
// it; 1, 2 and 256 outputs run as one task with one interrupt, match the
// numpy reference running the same list, and the slice parses (Python's
// struct) into nodes of 128-byte multiples whose link areas name their
// successors and unmask frame done only in the last. A list that does not
// fit its slice is refused and starts nothing, and so is one whose
// addresses do not share the 16 GiB windows its start programs.
#include <sys/mman.h>

#include <string>

#include "quorlin_fixture.h"

namespace {

using mediatest::UserProcess;
using quorlintest::QuorlinTest;

class QuorlinCmdlist : public QuorlinTest, public ::testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override
    {
        QuorlinTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(load_quorlin(), 0) << log_text();
        load("mtest_vpcchan");
        for (hw_vpc *v : vpcs_)
            hw_vpc_keep_start_regs(v, true);
    }
    void TearDown() override
    {
        if (low_)
            munmap(low_, low_len_);
        QuorlinTest::TearDown();
    }
    // Process memory below 16 GiB, where the list engine reaches.
    uint8_t *low(UserProcess &p, size_t len)
    {
        low_ = quorlintest::map_low(p, len);
        low_len_ = low_ ? len : 0;
        return low_;
    }
    // A gray 32 x 8 picture scaled to 16 x 4 (output k at its own place).
    static void fill(vpu_config &c, uint64_t in, uint64_t out)
    {
        memset(&c, 0, sizeof(c));
        c.read_type = 1;
        c.in_format = 8;
        c.out_format = 6;
        c.src_w = c.src_ws = 32;
        c.src_h = c.src_hs = 8;
        c.dst_w = c.dst_ws = 16;
        c.dst_h = c.dst_hs = 4;
        c.fetch_x1 = c.crop_x1 = 31;
        c.fetch_y1 = c.crop_y1 = 7;
        c.in_addr = in;
        c.out_addr = out;
        c.pipe_mode = 0;
        c.prepad_w = c.bil0_in_w = 32;
        c.prepad_h = c.bil0_in_h = 8;
        c.bil0_out_w = c.bil1_out_w = c.ch1_crop_out_w = c.postpad_in_w = c.out_w = 16;
        c.bil0_out_h = c.bil1_out_h = c.ch1_crop_out_h = c.postpad_in_h = c.out_h = 4;
        c.cmdlist = 1;
    }
    uint8_t *low_ = nullptr;
    size_t low_len_ = 0;
};

TEST_P(QuorlinCmdlist, OutputsRunAsOneListWithOneInterrupt)
{
    const unsigned n = GetParam();
    UserProcess p;
    uint8_t *in = p.alloc(32 * 8);
    for (int i = 0; i < 32 * 8; i++)
        in[i] = (uint8_t)(i * 5 + (i >> 3));
    size_t out_n = (size_t)n * 64 + 64;
    uint8_t *out = p.alloc(out_n);
    memset(out, 0x11, out_n);
    std::vector<uint8_t> before(out, out + out_n);
    size_t buf_n = 12u << 20;
    uint8_t *buf = low(p, buf_n);
    ASSERT_NE(buf, nullptr) << "no process memory below 2 GiB";
    vpu_config *recs = (vpu_config *)p.alloc(sizeof(vpu_config) * n);
    for (unsigned k = 0; k < n; k++)
        fill(recs[k], (uint64_t)(uintptr_t)in, (uint64_t)(uintptr_t)out + 64 * k);
    struct file *f = p.open(MTEST_VPC_DEV);
    ASSERT_NE(f, nullptr);
    mtest_vpc_task t{(uint64_t)(uintptr_t)recs, n, 1, (uint64_t)(uintptr_t)buf, (u32)buf_n, 0};
    ASSERT_EQ(p.ioctl(f, MTEST_VPC_SUBMIT, &t), 0);
    mtest_vpc_result r{};
    r.task_id = t.task_id;
    r.timeout_ms = 60000;
    ASSERT_EQ(p.ioctl(f, MTEST_VPC_RESULT, &r), 0);
    ASSERT_EQ(r.build_ret, 0u);
    ASSERT_EQ(r.write_ret, 0);
    ASSERT_EQ(r.state, MTEST_VPC_ST_DONE) << std::hex << r.err_word;
    hw_vpc_stats st = stats(r.core);
    EXPECT_EQ(st.lists, 1u);
    EXPECT_EQ(st.frames, n);
    EXPECT_EQ(st.frames_raised, 1u) << "frame done unmasked in the last node only";
    EXPECT_EQ(hw_engine_get_state(hw_vpc_engine(vpc_of(r.core)), idx_of(r.core)).raised, 1u);
    // The reference runs the same list from the registers at the start.
    std::vector<uint32_t> ran = hw_vpc_start_regs(vpc_of(r.core), idx_of(r.core));
    ASSERT_EQ(ran.size(), HW_VPC_STRIDE / 4);
    std::string regs = "{";
    for (uint32_t off = 0; off < HW_VPC_STRIDE; off += 4)
        if (ran[off / 4]) {
            char b[40];
            snprintf(b, sizeof(b), "%s\"%x\": %u", regs.size() > 1 ? ", " : "", off, ran[off / 4]);
            regs += b;
        }
    regs += "}";
    u32 slice = (u32)(buf_n / 12) & ~127u;
    uint8_t *sl = buf + (size_t)slice * (r.core % 12);
    std::string fin = mediatest::temp_file(in, 32 * 8), fout = mediatest::temp_file(before.data(), out_n);
    std::string fsl = mediatest::temp_file(sl, slice), res = mediatest::temp_file("", 0);
    auto num = [](const void *a) { return std::to_string((uintptr_t)a); };
    std::string job = "{\"start\": \"list\", \"regs\": " + regs + ", \"mem\": [{\"addr\": " + num(in) +
                      ", \"file\": \"" + fin + "\"}, {\"addr\": " + num(out) + ", \"file\": \"" + fout +
                      "\"}, {\"addr\": " + num(sl) + ", \"file\": \"" + fsl + "\"}], \"out\": [{\"addr\": " + num(out) +
                      ", \"len\": " + std::to_string(out_n) + ", \"file\": \"" + res + "\"}]}";
    std::string jf = mediatest::temp_file(job.data(), job.size());
    mediatest::ToolResult tr = mediatest::run_tool({"/usr/bin/python3", VPC_REF, jf});
    ASSERT_EQ(tr.status, 0) << tr.out << tr.err;
    FILE *fp = fopen(res.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    std::vector<uint8_t> w(out_n);
    ASSERT_EQ(fread(w.data(), 1, out_n, fp), out_n);
    fclose(fp);
    EXPECT_EQ(memcmp(out, w.data(), out_n), 0);
    for (unsigned k = 0; k < n; k++)
        ASSERT_NE(memcmp(out + 64 * k, before.data(), 64), 0) << "output " << k << " written";
    // The slice as Python's struct reads it: nodes from the job's first,
    // following the link words.
    const char *walk = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
base, first, size = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
nodes = []
addr, n = first, size
while True:
    w = struct.unpack_from('<%dI' % (n // 4), data, addr - base)
    link = dict(zip(w[0:30:2], w[1:30:2]))
    nodes.append((n, link.get(0x1312C), n % 128 == 0, addr % 128 == 0))
    if 0x120D0 not in link:
        break
    nxt = link[0x120D0] << 2
    n = (link[0x120C8] + 1) * 8
    addr = nxt
print(len(nodes), all(b and a for _, _, b, a in nodes), ' '.join('%x' % m for _, m, _, _ in nodes))
)";
    std::string py = mediatest::temp_file(walk, strlen(walk), ".py");
    u32 job_size = (u32)(hw_vpc_start_regs(vpc_of(r.core), idx_of(r.core))[(HW_VPC_CL_FETCH + 8) / 4] + 1) * 8;
    uint64_t job_addr = (uint64_t)ran[(HW_VPC_CL_FETCH + 0x10) / 4] << 2;
    tr = mediatest::run_tool({"/usr/bin/python3", py, fsl, num(sl), std::to_string(job_addr), std::to_string(job_size)});
    ASSERT_EQ(tr.status, 0) << tr.err;
    std::string masks;
    for (unsigned k = 0; k < n; k++)
        masks += (k ? " " : "") + std::string(k + 1 == n ? "dffff" : "fffff");
    EXPECT_EQ(tr.out, std::to_string(n) + " True " + masks + "\n");
    for (const std::string &s : {fin, fout, fsl, res, jf, py})
        unlink(s.c_str());
}

INSTANTIATE_TEST_SUITE_P(Outputs, QuorlinCmdlist, ::testing::Values(1u, 2u, 256u));

TEST_F(QuorlinCmdlist, AListPastItsSliceIsRefused)
{
    // Slot 10 on its own, with a 4 KiB slice: about four nodes fit.
    std::vector<uint8_t> mem(3 * 4096, 0);
    uint8_t *buf = mem.data() + ((4096 - ((uintptr_t)mem.data() & 4095)) & 4095);
    const unsigned n = 16;
    std::vector<vpu_config> recs(n);
    for (unsigned k = 0; k < n; k++)
        fill(recs[k], 0x10000, 0x20000 + 64 * k);
    vpc_cmdbuf_ctx ctx{};
    ctx.vbase = ctx.dbase = (uint64_t)(uintptr_t)buf;
    ctx.size = 4096;
    vpc_cmdlist_job job{};
    auto build = QSLOT(VPC_CONFIG_CMDLIST, vpc_drv_config_cmdlist);
    EXPECT_EQ(build(recs.data(), n, &ctx, &job), VPC_ERR_NODE);
    for (size_t i = 4096; i < 8192; i++)
        ASSERT_EQ(buf[i], 0) << "written past the slice at " << i;
    // Four fit: the build succeeds and the job names the first node.
    EXPECT_EQ(build(recs.data(), 4, &ctx, &job), 0u);
    EXPECT_EQ(job.list_addr, (uint64_t)(uintptr_t)buf + 128);
    EXPECT_EQ(job.list_size % 128, 0u);
    EXPECT_EQ(job.first_word, 0x20000u);
    EXPECT_EQ(job.word_a, 0x40001055u);
    EXPECT_EQ(build(recs.data(), 0, &ctx, &job), VPC_ERR_NODE);
}

// The nodes carry the low address bits only; the start programs bits 63:34
// of reads and writes once, from the last output. A list with an address
// in another 16 GiB window would write (or read) the same offset of the
// last output's window: it is refused.
TEST_F(QuorlinCmdlist, AListOutsideTheWindowsOfItsLastOutputIsRefused)
{
    constexpr uint64_t kWin = 1ULL << 34;
    struct Row {
        const char *what;
        uint64_t in_first, in_last;    // input of the first and of the other records
        uint64_t out_first, out_last;  // output of the first and base of the others
        bool built;
    } rows[] = {
        {"one window for all", 5 * kWin + 0x1000, 5 * kWin + 0x1000, 5 * kWin + 0x100000, 5 * kWin + 0x200000, true},
        {"reads and writes in windows of their own", 0x10000, 0x10000, 3 * kWin, 3 * kWin + 0x1000, true},
        {"first output a window below", 0x10000, 0x10000, 2 * kWin - 0x1000, 2 * kWin, false},
        {"first output a window above", 0x10000, 0x10000, 3 * kWin, 2 * kWin, false},
        {"first input in another window", kWin + 0x10000, 0x10000, 0x100000, 0x200000, false},
        {"an output just below the last one's window", 0x10000, 0x10000, kWin + 0x1000, kWin - 64, false},
    };
    std::vector<uint8_t> mem(64 * 4096, 0);
    uint8_t *buf = mem.data() + ((4096 - ((uintptr_t)mem.data() & 4095)) & 4095);
    auto build = QSLOT(VPC_CONFIG_CMDLIST, vpc_drv_config_cmdlist);
    const unsigned n = 4;
    for (const Row &row : rows) {
        std::vector<vpu_config> recs(n);
        for (unsigned k = 0; k < n; k++)
            fill(recs[k], k ? row.in_last : row.in_first, k ? row.out_last + 64 * (k - 1) : row.out_first);
        vpc_cmdbuf_ctx ctx{};
        ctx.vbase = ctx.dbase = (uint64_t)(uintptr_t)buf;
        ctx.size = 60 * 4096;
        vpc_cmdlist_job job{};
        u32 r = build(recs.data(), n, &ctx, &job);
        if (row.built) {
            EXPECT_EQ(r, 0u) << row.what;
            EXPECT_EQ(job.out_hi, (u32)(recs[n - 1].out_addr >> 32)) << row.what;
            EXPECT_EQ(job.in_hi, (u32)(recs[n - 1].in_addr >> 32)) << row.what;
        } else {
            EXPECT_EQ(r, VPC_ERR_NODE) << row.what;
        }
    }
}

}  // namespace
