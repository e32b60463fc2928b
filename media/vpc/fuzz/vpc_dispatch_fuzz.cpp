// Fuzzes the "vpc" device's dispatcher on a live channel: arbitrary
// command numbers with arbitrary records, and the real commands (ordinary
// tasks, batches with their region record, get-result, both creates,
// reservations) with a valid record whose bytes the input rewrites. The
// stack is the tests' one: the core model under the hardware module, a user
// process with its pictures in the share-pool window.
//
// After each input every accepted task is fetched; every answer is 0, a
// module-7 code or a negative errno; the channel's free queue holds all its
// records again ("/proc/umap/vpc"); the kernel layer reported nothing.
//
// Input: byte 0 picks the kind, byte 1 the command of that kind; the rest
// is the raw record (kind 0) or (offset low, offset high, value) triples
// written over the valid record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The fixture (and the standard headers it takes) before the kernel
// layer's headers, whose min and max macros the standard headers cannot
// be read with.
#include "vpc_fixture.h"

#include <sim/fuzz.h>
#include <sim/user_fixed.h>

namespace {

using mediatest::UserProcess;
using vpctest::Rec;

constexpr uint64_t kPool = (1ull << 47) - (1ull << 44) + (1ull << 32);
constexpr u32 kSrcW = 64, kSrcH = 32, kDstW = 32, kDstH = 16;

class Rig : public vpctest::VpcTest {
public:
    using VpcTest::io;
    using VpcTest::listing;
    using VpcTest::TearDown;
    void TestBody() override {}
    bool up()
    {
        SetUp();
        if (HasFailure())
            return false;
        proc = std::make_unique<UserProcess>();
        if (!open_channel())
            return false;
        id = (u32 *)proc->alloc(4096);
        roi = proc->alloc(VPC_ROI_RECORD_SIZE);
        uint8_t *in = nullptr;
        uint64_t in_uva = map((size_t)kSrcW * kSrcH * 3 / 2, &in);
        for (size_t i = 0; i < (size_t)kSrcW * kSrcH * 3 / 2; i++)
            in[i] = (uint8_t)(i * 13 + (i >> 6));
        src = desc(in_uva, kSrcW * kSrcH * 3 / 2, kSrcW, kSrcH, 1);
        gray = desc(in_uva, kSrcW * kSrcH, kSrcW, kSrcH, 0);
        for (int k = 0; k < 2; k++) {
            uint8_t *o = nullptr;
            dst[k] = desc(map((size_t)kDstW * kDstH * 3 / 2, &o), kDstW * kDstH * 3 / 2, kDstW, kDstH, 1);
        }
        return true;
    }
    bool open_channel()
    {
        if (f)
            proc->close(f);
        f = proc->open("/dev/vpc");
        return f && create(*proc, f, 0) == 0;
    }
    uint64_t map(size_t len, uint8_t **host)
    {
        uint64_t uva = pool.map(*proc, len, host);
        if (!uva)
            abort();
        return uva;
    }
    uint64_t desc(uint64_t addr, u32 size, u32 w, u32 h, u32 fmt)
    {
        return vpctest::put_desc(*proc, addr, size, w, h, fmt);
    }
    // A valid ordinary record of kind `func`: two outputs, crop and resize.
    Rec task(u32 func) const
    {
        Rec r(VPC_TASK_RECORD_SIZE);
        r.put<u32>(0x0, func);
        r.put<u64>(0x8, (uint64_t)(uintptr_t)id);
        r.put<s32>(0x10, -1);
        r.put<u32>(0x14, 2);
        r.put<u64>(0x18, func == 7 ? gray : src);
        for (u32 i = 0; i < 2; i++) {
            r.put<u64>(0x20 + 8 * i, dst[i]);
            r.put<u32>(0x820 + 16 * i, 2 * i);
            r.put<u32>(0x824 + 16 * i, 16 * i);
            r.put<u32>(0x828 + 16 * i, kDstW);
            r.put<u32>(0x82C + 16 * i, kDstH);
            r.put<u16>(0x1820 + 6 * i, kDstW);
            r.put<u16>(0x1822 + 6 * i, kDstH);
            r.put<u16>(0x1E20 + 6 * i, kDstW);
            r.put<u16>(0x1E22 + 6 * i, kDstH);
        }
        return r;
    }
    // A valid batch of two outputs of one source; its region record goes
    // into the process's memory as `roi_bytes` holds it.
    Rec batch(u32 func, Rec &roi_bytes) const
    {
        Rec r(VPC_BATCH_RECORD_SIZE);
        r.put<u32>(0x0, func == 17 ? 14 : 13);
        r.put<u64>(0x8, (uint64_t)(uintptr_t)id);
        r.put<s32>(0x10, -1);
        r.put<u32>(0x14, 2);
        for (u32 g = 0; g < 2; g++) {
            r.put<u64>(0x18 + 8 * g, src);
            r.put<u64>(0x818 + 8 * g, dst[g]);
            roi_bytes.put<u32>(VPC_ROI_CROP + 16 * g + 4, 16 * g);
            roi_bytes.put<u32>(VPC_ROI_CROP + 16 * g + 8, kDstW);
            roi_bytes.put<u32>(VPC_ROI_CROP + 16 * g + 12, kDstH);
            roi_bytes.put<u16>(VPC_ROI_RESIZE + 6 * g, kDstW);
            roi_bytes.put<u16>(VPC_ROI_RESIZE + 6 * g + 2, kDstH);
        }
        r.put<u32>(0x1018, func == 17 ? 1 : 0);
        r.put<u64>(0x1020, (uint64_t)(uintptr_t)roi);
        return r;
    }
    // Fetches the task whose id the last accepted record wrote.
    u32 get_result_any()
    {
        vpc_get_result_attr a = {60000, *id};
        return io(*proc, f, VPC_IOC_GET_RESULT, &a, sizeof(a));
    }
    // The free-queue count of channel 0 from the listing's queue section.
    long free_count()
    {
        std::string text;
        if (sim_read_file("/proc/umap/vpc", &text) != 0)
            return -1;
        size_t at = text.find("free_queue");
        if (at == std::string::npos)
            return -1;
        at = text.find('\n', at);
        unsigned id_seen = 0;
        long n = -1;
        if (at != std::string::npos && sscanf(text.c_str() + at + 1, "%u%ld", &id_seen, &n) == 2 && id_seen == 0)
            return n;
        return -1;
    }

    std::unique_ptr<UserProcess> proc;
    struct file *f = nullptr;
    u32 *id = nullptr;
    uint8_t *roi = nullptr;
    uint64_t src = 0, gray = 0, dst[2] = {};
    vpctest::SharePool pool{kPool};
};

Rig *g_rig;

bool load()
{
    g_rig = new Rig;
    return g_rig->up();
}

void unload()
{
    // The process and its pictures go before the stack it holds files of.
    g_rig->pool.release(*g_rig->proc);
    g_rig->proc.reset();
    g_rig->TearDown();
    sim_reset();
}

void patch(Rec &r, const uint8_t *d, size_t n, size_t keep_lo, size_t keep_hi)
{
    for (size_t i = 0; i + 3 <= n; i += 3) {
        size_t off = (size_t)(d[i] | d[i + 1] << 8) % r.bytes.size();
        if (off >= keep_lo && off < keep_hi)
            continue;  // where the task id goes: the fuzzer fetches it
        r.bytes[off] = d[i + 2];
    }
}

bool clean(u32 r) { return r == 0 || (r & 0xFFFF0000u) == 0xA0070000u || ((s32)r >= -4095 && (s32)r < 0); }

const u32 kTaskKinds[] = {2, 3, 4, 5, 6, 7, 8, 13, 14, 15, 21};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    Rig &g = *g_rig;
    u32 kind = data[0] % 5, pick = data[1];
    const uint8_t *rest = data + 2;
    size_t n = size - 2;
    u32 got = 0;
    bool task = false;
    switch (kind) {
    case 0: {  // any command number, any record
        if (n < 4)
            return 0;
        u32 cmd = (u32)(rest[0] | rest[1] << 8 | rest[2] << 16 | (u32)rest[3] << 24);
        if (pick & 1)  // half the time the device's magic: any number, direction and size
            cmd = (cmd & ~0xFF00u) | ((u32)VPC_MAGIC << 8);
        u32 nr = _IOC_NR(cmd);
        bool ours = _IOC_TYPE(cmd) == VPC_MAGIC;
        if (ours && nr == 1)
            return 0;  // destroy has its own kind
        task = ours && ((nr >= 2 && nr <= 8) || (nr >= 13 && nr <= 17) || nr == 21);
        std::vector<uint8_t> rec(16384, 0);
        memcpy(rec.data(), rest + 4, n - 4 < rec.size() ? n - 4 : rec.size());
        if (task) {  // the task id goes where the fuzzer fetches it
            uint64_t at = (uint64_t)(uintptr_t)g.id;
            memcpy(&rec[8], &at, sizeof(at));
        }
        got = g.io(*g.proc, g.f, cmd, rec.data(), rec.size());
        break;
    }
    case 1: {  // an ordinary task whose record the input rewrites
        u32 func = kTaskKinds[pick % (sizeof(kTaskKinds) / sizeof(kTaskKinds[0]))];
        Rec r = g.task(func);
        patch(r, rest, n, 0x8, 0x10);
        got = g.io(*g.proc, g.f, VPC_IOC_TASK(func), r.bytes.data(), r.bytes.size());
        task = true;
        break;
    }
    case 2: {  // a batch and its region record
        u32 func = pick & 1 ? 17 : 16;
        Rec roi(VPC_ROI_RECORD_SIZE);
        Rec r = g.batch(func, roi);
        size_t half = (n / 3 / 2) * 3;
        patch(r, rest, half, 0x8, 0x10);
        patch(roi, rest + half, n - half, 0, 0);
        memcpy(g.roi, roi.bytes.data(), roi.bytes.size());
        got = g.io(*g.proc, g.f, func == 17 ? VPC_IOC_BATCH_BORDER : VPC_IOC_BATCH_PASTE, r.bytes.data(),
                   r.bytes.size());
        task = true;
        break;
    }
    case 3: {  // get-result with any wait and id
        vpc_get_result_attr a = {};
        memcpy(&a, rest, n < sizeof(a) ? n : sizeof(a));
        if (a.wait_ms > 50 || a.wait_ms < -1)
            a.wait_ms = a.wait_ms < -1 ? a.wait_ms : 50;
        got = g.io(*g.proc, g.f, VPC_IOC_GET_RESULT, &a, sizeof(a));
        break;
    }
    default: {  // creates, reservations, releases and destroy
        static const u32 cmds[] = {VPC_IOC_CREATE_CHN, VPC_IOC_CREATE_CHN_EX, VPC_IOC_RESERVE_CHN,
                                   VPC_IOC_RELEASE_CHN, VPC_IOC_DESTROY_CHN};
        u32 cmd = cmds[pick % 5];
        uint8_t rec[sizeof(vpc_chn_attr_ex)] = {};
        memcpy(rec, rest, n < sizeof(rec) ? n : sizeof(rec));
        got = g.io(*g.proc, g.f, cmd, rec, _IOC_SIZE(cmd));
        break;
    }
    }
    if (!clean(got)) {
        fprintf(stderr, "answer 0x%x is neither 0, a module code nor an errno\n", got);
        abort();
    }
    if (task && got == 0) {
        u32 r = g.get_result_any();
        if (!clean(r) || r == VPC_ERR_PARAM || r == VPC_ERR_EMPTY) {
            fprintf(stderr, "an accepted task fetched with 0x%x\n", r);
            abort();
        }
    }
    // A create, release or destroy may have moved the channel: a fresh file
    // and channel 0 again (the old file, if it held a channel, destroys it).
    std::vector<u32> line = g.listing(0);
    if (line.empty() || line[2] != VPC_CHN_CREATED) {
        if (!g.open_channel())
            abort();
        line = g.listing(0);
    }
    long fc = g.free_count();
    if (line.size() < 6 || fc != (long)line[5]) {
        fprintf(stderr, "free queue holds %ld records\n", fc);
        abort();
    }
    if (simtest::g_bugs != 0)
        abort();
    return 0;
}
