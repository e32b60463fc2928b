// Fuzzes the memory RAS module's outside inputs, with the module and the
// stack it stands on (mailbox driver, inter-core messages, fault collector,
// flash, device manager) loaded through the kernel layer as the tests do.
// The first byte chooses what the rest of the input is:
//   0  the 64 KiB ECC block in flash: byte 1 says how it is made, the rest
//      is the bytes. Bit 0 clear: the bytes are the block from its start
//      (zeros after). Bit 0 set: they go to the start of every device's
//      multi-bit area and of its single-bit area, bit 1 puts the
//      multi-bit signature in, bits 2 and 3 the CRCs of the multi-bit and
//      single-bit records over the lengths the headers state. The module
//      starts over the block and answers the record queries; it must write
//      nothing while it starts
//   1  a feature call: byte 1 picks the feature (and caller), bytes 2..3 the
//      input length, 4..5 the output length, then the input bytes
//   2  the low-power core's answer to a DDR information query: byte 1 the
//      device (bit 0), sub-command (bits 1-3) and whether the answer keeps
//      the request's command bytes (bit 4), then the 32 answer bytes
//   3  remote processor 10's message with the device's information block:
//      byte 1 the device (bit 0), a restart over the block (bit 1), the
//      valid report's head (bit 2, with the input's exception id when bit 4
//      is set) and the error-position marker (bit 3); then 32 message bytes
//      and up to 128 block bytes
//   4  a platform memory error record handed to the multi-bit ECC record
//      keeping (80 bytes)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>  // before the layer's macros
#include <thread>
#include <vector>

#include "salvoth_stack.h"
#include "cadwenor.h"
#include "fendrell_ctl.h"

#include <hw/ddrc.h>
#include <hw/regbank.h>
#include <linux/interrupt.h>
#include <linux/ktime.h>
#include <linux/mm.h>

namespace {

using namespace salvoth_test;

constexpr u32 kBlockOff = 0xF70000;
constexpr u32 kBlockLen = 0x10000;
constexpr u64 kInfoBase = 0xc6f13c00ULL;
constexpr u64 kChip = 0x8000000000ULL;
constexpr u32 kMarker = 0x4f435552;

salvoth_stack *g_stack;
hw_regbank *g_info[2];
hw_ddrc *g_ddrc;
void (*g_ecc_record)(const void *);
bool g_lp_kept;  // a low-power answer was kept: restart to ask again

template <typename F> F sym(const char *name)
{
    F f = reinterpret_cast<F>(__symbol_get(name));
    if (f != nullptr)
        __symbol_put(name);
    return f;
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "%s\n", what);
    for (const sim_log_line &l : sim_printk_lines())
        fprintf(stderr, "  %s\n", l.text.c_str());
    abort();
}

int feature(u32 cmd, const char *args, const char *caller, void *in, u32 in_len, void *out, u32 out_len)
{
    return sym<decltype(&cadwenor_feature_call)>("cadwenor_feature_call")(cmd, args, caller, 0, in, in_len, out,
                                                                             out_len);
}

// A usable DDR configuration in both information blocks.
void configure_blocks()
{
    for (u32 d = 0; d < 2; d++) {
        hw_regbank_poke32(g_info[d], 20, 0x5a3c0000);
        hw_regbank_poke32(g_info[d], 24, 4096);
        hw_regbank_poke32(g_info[d], 28, 0);
        hw_regbank_poke32(g_info[d], 32, 0xffffff);
        hw_regbank_poke32(g_info[d], 36, 2);
        hw_regbank_poke32(g_info[d], 40, 1);
    }
}

size_t flash_writes()
{
    size_t n = 0;
    for (auto &r : fendrell_test::log())
        n += r.op != FENDRELL_READ ? 1 : 0;
    return n;
}

// Starts the module again, over `block` in flash when one is given: it must
// write nothing while it starts.
void restart(const std::vector<u8> *block = nullptr)
{
    sim_run_pending();
    if (sim_module_unload("salvoth_entries") != 0)
        die("unloading salvoth_entries failed");
    if (block != nullptr) {
        auto wr = sym<decltype(&sec_flash_write)>("sec_flash_write");
        if (wr(0, kBlockOff, block->data(), (u32)block->size()) != 0)
            die("writing the block failed");
    }
    fendrell_test::log_clear();
    if (sim_module_load("salvoth_entries") != 0)
        die("the module did not start");
    if (flash_writes() != 0)
        die("the module wrote the flash while it started");
    g_ecc_record = sym<void (*)(const void *)>("memory_multi_ecc_record");
    g_lp_kept = false;
}

bool load()
{
    sim_reset();
    g_stack = new salvoth_stack();
    if (!g_stack->up(2))
        return false;
    if (sim_module_load("fendrell", "flash_size=16777216") != 0 || sim_module_load("cadwenor", "dev_num=2") != 0 ||
        sim_module_load("svm_owner") != 0)
        return false;
    for (u32 d = 0; d < 2; d++)
        g_info[d] = hw_regbank_create("ddr_info", kInfoBase + d * kChip, 128);
    g_ddrc = hw_ddrc_create(4, 0xffffff, ktime_get_ns);
    if (g_info[0] == nullptr || g_info[1] == nullptr || g_ddrc == nullptr)
        return false;
    configure_blocks();
    // Frames of both dies' first 4 GiB are RAM: some translations are queued.
    sim_phys_ram_add(0, 0x100000, true);
    sim_phys_ram_add((unsigned long)(kChip >> 12), 0x100000, true);
    if (sim_module_load("salvoth_entries") != 0)
        return false;
    g_ecc_record = sym<void (*)(const void *)>("memory_multi_ecc_record");
    return g_ecc_record != nullptr;
}

void unload()
{
    sim_run_pending();
    sim_module_unload_all();
    g_stack->down();
    hw_ddrc_destroy(g_ddrc);
    sim_reset();
}

void record_queries()
{
    std::vector<u8> in(280, 0), out(280, 0);
    for (u32 dev = 0; dev < 2; dev++) {
        for (u32 op = 0; op < 5; op++) {
            memcpy(in.data(), &dev, 4);
            memcpy(in.data() + 4, &op, 4);
            for (u32 index : {0U, 1U, 63U, 64U}) {
                memcpy(in.data() + 8, &index, 4);
                feature(0x6008b, nullptr, "app", in.data(), 280, out.data(), 280);
            }
        }
        u32 st[4];
        feature(0x60081, nullptr, "app", &dev, 4, st, 16);
    }
}

constexpr u32 kArea = 0x4000, kMultiCap = 4096, kSingleHdr = 0x1020, kSingleCap = 6144;

void fuzz_flash(const u8 *d, size_t n)
{
    if (n < 1)
        return;
    u8 how = d[0];
    d++;
    n--;
    std::vector<u8> block(kBlockLen, 0);
    if ((how & 1) == 0) {
        memcpy(block.data(), d, n < kBlockLen ? n : kBlockLen);
    } else {
        for (u32 a = 0; a < kBlockLen; a += kArea) {
            u8 *area = block.data() + a;
            memcpy(area, d, n < kSingleHdr ? n : kSingleHdr);
            memcpy(area + kSingleHdr, d, n < kArea - kSingleHdr ? n : kArea - kSingleHdr);
            if (how & 2) {
                area[0] = 0xA5;
                area[1] = 0x02;
            }
            u16 len, crc;
            memcpy(&len, area + 12, 2);
            if ((how & 4) && len <= kMultiCap) {
                crc = crc_modbus(area + 0x20, len);
                memcpy(area + 22, &crc, 2);
            }
            u32 count;
            memcpy(&count, area + kSingleHdr, 4);
            if ((how & 8) && count <= kSingleCap / 48) {
                crc = crc_modbus(area + kSingleHdr + 0x20, 48 * count);
                memcpy(area + kSingleHdr + 6, &crc, 2);
            }
        }
    }
    restart(&block);
    record_queries();
}

struct feature_row {
    u32 cmd;
    const char *args;
    const char *caller;
};
const feature_row kFeatures[] = {
    {0x6008b, nullptr, "app"},        {0x60081, nullptr, "app"}, {0x60082, nullptr, "quastel"},
    {0x1f, nullptr, "app"},           {0x47, nullptr, "app"},    {0x6003f, "main_cmd=0x9", "app"},
    {0x60082, nullptr, "app"},
};

void fuzz_feature(const u8 *d, size_t n)
{
    if (n < 5)
        return;
    const feature_row &f = kFeatures[d[0] % (sizeof(kFeatures) / sizeof(kFeatures[0]))];
    u32 in_len = (u32)(d[1] | d[2] << 8) % 1024, out_len = (u32)(d[3] | d[4] << 8) % 1024;
    // Buffers of exactly the lengths given, so any access past them is caught.
    std::vector<u8> in(d + 5, d + 5 + (n - 5 < in_len ? n - 5 : in_len));
    in.resize(in_len);
    std::vector<u8> out(out_len);
    feature(f.cmd, f.args, f.caller, in_len ? in.data() : nullptr, in_len, out_len ? out.data() : nullptr, out_len);
}

void fuzz_lp_answer(const u8 *d, size_t n)
{
    if (n < 1)
        return;
    if (g_lp_kept)
        restart();
    u32 dev = d[0] & 1, sub = (d[0] >> 1) & 7;
    lp_peer &lp = g_stack->lp[dev];
    {
        std::lock_guard<std::mutex> g(lp.lock);
        memset(lp.raw, 0, sizeof(lp.raw));
        memcpy(lp.raw, d + 1, n - 1 < sizeof(lp.raw) ? n - 1 : sizeof(lp.raw));
        u8 *b = reinterpret_cast<u8 *>(lp.raw);
        if (d[0] & 16) {
            b[0] = sub == 5 ? 101 : 100;
            b[1] = 1;
        }
        lp.mode = LP_RAW;
    }
    static u8 buf[24];
    sim_user_map(buf, sizeof(buf));
    std::vector<u8> in(24, 0);
    u64 addr = (u64)(uintptr_t)buf;
    u32 len = sizeof(buf);
    memcpy(in.data(), &dev, 4);
    memcpy(in.data() + 4, &sub, 4);
    memcpy(in.data() + 8, &addr, 8);
    memcpy(in.data() + 16, &len, 4);
    u32 out = 0;
    if (feature(0x6003f, "main_cmd=0x9", "app", in.data(), 24, &out, 4) == 0 && sub < 6)
        g_lp_kept = true;
}

void fuzz_rp10(const u8 *d, size_t n)
{
    if (n < 1)
        return;
    u8 flags = d[0];
    u32 dev = flags & 1;
    u32 w[8] = {};
    memcpy(w, d + 1, n - 1 < sizeof(w) ? n - 1 : sizeof(w));
    u8 blk[128] = {};
    if (n > 33)
        memcpy(blk, d + 33, n - 33 < sizeof(blk) ? n - 33 : sizeof(blk));
    for (u32 off = 0; off < 128; off += 4) {
        u32 v;
        memcpy(&v, blk + off, 4);
        hw_regbank_poke32(g_info[dev], off, v);
    }
    if (flags & 8)
        hw_regbank_poke32(g_info[dev], 56, kMarker);
    if (flags & 2)
        restart();  // the configuration is read at start
    if (flags & 4) {
        u32 ex;
        memcpy(&ex, reinterpret_cast<u8 *>(w) + 4, 4);
        salvoth_stack::uecc_report(w, (flags & 16) ? ex : 0xa8193248U);
    }
    if (!g_stack->rp10_send(dev, w))
        die("remote processor 10's message was never taken");
    sim_run_pending();
    if (flags & 2)
        configure_blocks();
}

void fuzz_cper(const u8 *d, size_t n)
{
    u8 rec[80] = {};
    memcpy(rec, d, n < sizeof(rec) ? n : sizeof(rec));
    local_bh_disable();  // as a receive tasklet calls it
    g_ecc_record(rec);
    local_bh_enable();
    sim_run_pending();
}

bool g_ready;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Inputs of every length from the start: a report needs 33 bytes and an
    // ECC area header a few dozen, more than the short run would reach by
    // growing them slowly. The flags are read after this returns.
    static std::vector<char *> args;
    static char len_control[] = "-len_control=0";
    args.assign(*argv, *argv + *argc);
    args.push_back(len_control);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    g_ready = load();
    if (!g_ready)
        die("starting the memory RAS module failed");  // a target that reaches nothing must not pass
    // Unload before the leak check at exit, on a thread of its own: the
    // main thread's thread-local lock records are gone by the time exit
    // handlers run.
    atexit([] { std::thread(unload).join(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready || size < 1)
        return 0;
    const u8 *d = data + 1;
    size_t n = size - 1;
    switch (data[0] % 5) {
    case 0:
        fuzz_flash(d, n);
        break;
    case 1:
        fuzz_feature(d, n);
        break;
    case 2:
        fuzz_lp_answer(d, n);
        break;
    case 3:
        fuzz_rp10(d, n);
        break;
    default:
        fuzz_cper(d, n);
        break;
    }
    sim_run_pending();
    static unsigned count;
    if (++count % 256 == 0)
        sim_printk_clear();
    return 0;
}
