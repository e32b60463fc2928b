/*
 * Brings up the simulated system around the module, builds flash areas and error records byte by
 * byte, and wraps the feature calls and sensor scans that tests make. SetUp stops short of loading
 * the module, so a test first places flash contents with write_area and DDR configuration with
 * set_info, and then calls load. Work queued by the module runs on a virtual clock, so results are
 * read after drain. TearDown clears the pointers it releases, which lets reset build a fresh
 * system within one test.
 */
#pragma once
// Memory RAS module tests: the stand-ins loaded in the system's order, the
// ECC block built and read as bytes, the device manager's calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "salvoth_stack.h"  // first: it brings the standard streams before the layer's macros
#include "fendrell_ctl.h"
#include "cadwenor_ctl.h"
#include "svm_owner.h"

#include <hw/ddrc.h>
#include <hw/regbank.h>
#include <linux/ktime.h>
#include <linux/mm.h>
#include <linux/suspend.h>
#include <sim/kernel.h>

namespace salvoth_test {

using cadwenor_test::feature_call;

// Written out here instead of taken from salvoth.h, so an accidental change of the header's layout
// fails the tests and does not move them along with it.
constexpr u32 kBlockOff = 0xF70000;
constexpr u32 kBlockLen = 0x10000;
constexpr u32 kArea = 0x4000;
constexpr u64 kInfoBase = 0xc6f13c00ULL;
constexpr u64 kChip = 0x8000000000ULL;
constexpr u32 kMarker = 0x4f435552;

// Copies through memcpy, so any offset works whatever its alignment, but nothing checks the
// bounds. Name T explicitly, as in put<u16>, because it decides how many bytes are written.
template <typename T> void put(std::vector<u8> &v, size_t off, T x) { memcpy(v.data() + off, &x, sizeof(x)); }
template <typename T> T get(const std::vector<u8> &v, size_t off)
{
    T x;
    memcpy(&x, v.data() + off, sizeof(x));
    return x;
}

// The defaults describe an actual multi-bit error in HBM: kind 0, type 2 and module class 2, as
// numbered in salvoth.h.
struct Rec {
    u64 pa;
    u8 kind = 0;
    u16 rank = 0, module = 2;
    u8 type = 2, mclass = 2;
    u16 bank = 0, row = 0, col = 0;
    u64 time = 0;
};

// One device area with the given multi-bit records (valid header and CRC).
inline std::vector<u8> make_area(const std::vector<Rec> &recs, u32 recorded = ~0U)
{
    // The zero fill supplies the reserved bytes. Up to 128 records fit before 0x20 + 32 * 128 =
    // 0x1020, where the single-bit header written below would overwrite them.
    std::vector<u8> a(kArea, 0);
    put<u16>(a, 0, 0x02A5);
    for (size_t i = 0; i < recs.size(); i++) {
        size_t o = 0x20 + 32 * i;
        put<u64>(a, o, recs[i].pa);
        a[o + 9] = recs[i].kind;
        put<u16>(a, o + 12, recs[i].rank);
        put<u16>(a, o + 14, recs[i].module);
        a[o + 16] = recs[i].type;
        a[o + 17] = recs[i].mclass;
        put<u16>(a, o + 18, recs[i].bank);
        put<u16>(a, o + 20, recs[i].row);
        put<u16>(a, o + 22, recs[i].col);
        put<u64>(a, o + 24, recs[i].time);
    }
    // Two records give a length of 64, with the checksum taken over bytes 0x20 to 0x5F.
    u16 len = (u16)(32 * recs.size());
    put<u16>(a, 12, len);
    put<u16>(a, 22, crc_modbus(a.data() + 0x20, len));
    put<u16>(a, 24, 0x2840);
    // single-bit header: fresh
    put<u32>(a, 0x1020, 0);
    a[0x1024] = 0xA5;
    a[0x1025] = 1;
    put<u16>(a, 0x1026, 0xFFFF);
    // ~0U stands for "same as the number of records"; another value lets the statistics disagree
    // with the records present.
    put<u32>(a, 0x2840 + 12, recorded == ~0U ? (u32)recs.size() : recorded);
    return a;
}

// Needed after a test edits records or the length in a finished area; leaving it out keeps the
// checksum wrong on purpose. The length is read from the header and has to stay within the area.
inline void fix_area_crc(std::vector<u8> &a)
{
    u16 len = get<u16>(a, 12);
    put<u16>(a, 22, crc_modbus(a.data() + 0x20, len));
}

class SalvothTest : public ::testing::Test {
protected:
    void SetUp() override { start(2); }
    // The stack with the IPC blocks of the first `probe` devices described.
    void start(u32 probe)
    {
        // The simulation is reset before the stack is built, and the modules are loaded on top of
        // it. A failed assertion returns from here early, which is why TearDown checks the
        // pointers.
        sim_reset();
        delete root_;
        root_ = new fendrell_test::TempRoot();
        delete stack_;
        stack_ = new salvoth_stack();
        ASSERT_TRUE(stack_->up(probe));
        ASSERT_EQ(0, sim_module_load("fendrell", "flash_size=16777216"));
        ASSERT_EQ(0, sim_module_load("cadwenor", "dev_num=2"));
        ASSERT_EQ(0, sim_module_load("svm_owner"));
        for (u32 d = 0; d < 2; d++) {
            info_[d] = hw_regbank_create("ddr_info", kInfoBase + d * kChip, 128);
            ASSERT_NE(nullptr, info_[d]);
        }
        ddrc_ = hw_ddrc_create(4, 0xffffff, ktime_get_ns);
        ASSERT_NE(nullptr, ddrc_);
    }
    void TearDown() override
    {
        // Modules go first, while the stack and the controllers they may still touch on exit
        // exist.
        sim_module_unload_all();
        if (stack_ != nullptr)
            stack_->down();
        if (ddrc_ != nullptr) {
            hw_ddrc_destroy(ddrc_);
            ddrc_ = nullptr;
        }
        sim_reset();
        delete stack_;
        stack_ = nullptr;
        delete root_;
        root_ = nullptr;
    }
    int load(const char *name = "salvoth_entries")
    {
        int rc = sim_module_load(name);
        if (rc == 0 && std::string(name) == "salvoth_entries") {
            // Both pointers belong to the loaded module: they are usable only after this load
            // succeeded and until unload. Loading under another name does not set them.
            failure_handle = cadwenor_test::sym<void (*)(u32)>("memory_failure_handle");
            ecc_record = cadwenor_test::sym<void (*)(const void *)>("memory_multi_ecc_record");
        }
        return rc;
    }
    int unload(const char *name = "salvoth_entries") { return sim_module_unload(name); }

    void reset()
    {
        TearDown();
        SetUp();
    }

    // Lets queued work run to its end: a flash write keeps its caller
    // sleeping in 100 ms steps of the virtual clock.
    void drain(u64 ms = 3000)
    {
        sim_run_pending();
        sim_time_advance_ms(ms);
        // Advancing the clock can queue more work, so pending work is run once more.
        sim_run_pending();
    }

    // Flash contents before the module starts.
    void write_area(u32 dev, const std::vector<u8> &a)
    {
        // Areas of both devices are written through flash device 0 and differ only in offset;
        // device 1 lands at 0xF74000.
        auto wr = fendrell_test::sym<decltype(&sec_flash_write)>("sec_flash_write");
        ASSERT_EQ(0, wr(0, kBlockOff + dev * kArea, a.data(), (u32)a.size()));
    }
    std::vector<u8> area(u32 dev) { return fendrell_test::image_bytes(0, kBlockOff + dev * kArea, kArea); }
    size_t flash_writes()
    {
        size_t n = 0;
        // Every logged operation other than a read counts, so compare two results instead of
        // expecting an absolute number.
        for (auto &r : fendrell_test::log())
            n += r.op != FENDRELL_READ ? 1 : 0;
        return n;
    }

    // A usable DDR configuration with an error position in the block.
    void set_info(u32 dev, u32 rank_num = 2, u32 dram_size = 4096)
    {
        hw_regbank *b = info_[dev];
        hw_regbank_poke32(b, 20, 0x5a3c0000);
        hw_regbank_poke32(b, 24, dram_size);
        hw_regbank_poke32(b, 28, 0);
        hw_regbank_poke32(b, 32, 0xffffff);
        hw_regbank_poke32(b, 36, rank_num);
        hw_regbank_poke32(b, 40, 1);
    }
    void set_error(u32 dev, u32 channel, u32 col, u32 row, u32 bank, u32 rank)
    {
        hw_regbank *b = info_[dev];
        // Channel 3, column 0x10, row 5, bank 2 and rank 1 give the words 0x03000010 and
        // 0x00A00005. Column, row, bank and rank are masked, so row 0x10001 becomes 1. The marker
        // goes in last, so on the first call the position is already in place when it appears.
        hw_regbank_poke32(b, 60, channel << 24 | (col & 0x7ff));
        hw_regbank_poke32(b, 64, (row & 0xffff) | (bank & 7) << 20 | (rank & 1) << 23);
        hw_regbank_poke32(b, 56, kMarker);
    }

    // Record query (feature 0x6008b).
    int query(u32 dev, u32 op, u32 index, std::vector<u8> *ans = nullptr, u32 in_len = 280, u32 out_len = 280)
    {
        // The buffers never shrink below 280 bytes, so a test can pass a short length and the
        // fields still fit. The 0xEE fill shows which answer bytes were left untouched.
        std::vector<u8> in((std::max)(in_len, 280U), 0), out((std::max)(out_len, 280U), 0xEE);
        put<u32>(in, 0, dev);
        put<u32>(in, 4, op);
        put<u32>(in, 8, index);
        int rc = feature_call(0x6008b, nullptr, "app", in.data(), in_len, out.data(), out_len);
        if (ans)
            *ans = out;
        return rc;
    }
    int clear(u32 dev, const char *caller = "quastel")
    {
        return feature_call(0x60082, nullptr, caller, &dev, 4, nullptr, 0);
    }
    std::vector<u32> page_stats(u32 dev, int *rc = nullptr)
    {
        // Words still holding 0xEEEEEEEE were not written; without rc this is the only sign of a
        // failed call.
        std::vector<u32> out(4, 0xEEEEEEEE);
        int r = feature_call(0x60081, nullptr, "app", &dev, 4, out.data(), 16);
        if (rc)
            *rc = r;
        return out;
    }
    std::vector<dms_sensor_event_entry> scan(u32 dev, u8 sensor, int *rc = nullptr)
    {
        // Zeroed first, so a scan that reports nothing returns an empty vector.
        dms_sensor_event_data d{};
        char node[8];
        snprintf(node, sizeof(node), "ddr_%u", dev);
        int r = cadwenor_test::scan(node, sensor, &d);
        if (rc)
            *rc = r;
        return std::vector<dms_sensor_event_entry>(d.sensor_data, d.sensor_data + d.event_count);
    }

    // A multi-bit HBM memory error record.
    static std::vector<u8> cper(u64 pa, u16 module = 2, u8 type = 3, u64 valid = 0xffffffffULL)
    {
        std::vector<u8> r(80, 0);
        put<u64>(r, 0, valid);
        put<u64>(r, 16, pa);
        put<u16>(r, 36, module);
        // The raw record uses type 3 by default, while a stored record uses 2; the two numberings
        // are not interchangeable.
        r[72] = type;
        return r;
    }

    fendrell_test::TempRoot *root_ = nullptr;
    salvoth_stack *stack_ = nullptr;
    hw_regbank *info_[2] = {nullptr, nullptr};
    hw_ddrc *ddrc_ = nullptr;
    void (*failure_handle)(u32) = nullptr;
    void (*ecc_record)(const void *) = nullptr;
};

}  // namespace salvoth_test
