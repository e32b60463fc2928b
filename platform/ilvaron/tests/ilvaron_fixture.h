/*
 * Gives each test a simulated board with shared-memory windows for two devices, loads the driver
 * on top and offers helpers that drive it from outside. SetUp prepares the board and the
 * supporting modules but not the driver, so a test can still remove a window or inject an error
 * before the probe. Once load has run, sample and call send requests to the driver, while probed
 * and tick judge it by its kernel log.
 */
#pragma once
// Low-power management tests: the board's chip information, the two
// devices' shared-memory windows, the device manager, the unified-id
// stand-in and the driver's device-tree node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cadwenor_ctl.h"

#include <hw/lp_sharemem.h>
#include <hw/regbank.h>
#include <linux/suspend.h>
#include <sim/kernel.h>

#include "belstrin.h"
#include "ilvaron.h"
#include "yorbane.h"

namespace ilvaron_test {

using cadwenor_test::feature_call;

constexpr u32 kSetInfo = 0x60043;
constexpr u32 kGetInfo = 0x6003F;

// The 24-byte request of every feature.
struct Req {
    u32 dev_id;
    u32 sub_cmd;
    u64 buf;
    u32 buf_len;
    u32 rsv;
};
static_assert(sizeof(Req) == 24, "request");

inline std::string filter(u32 sub_cmd)
{
    char s[64];
    snprintf(s, sizeof(s), "main_cmd=0x8,sub_cmd=0x%x", sub_cmd);
    return s;
}

struct Sample {
    int ret;
    u32 count;
    std::vector<u8> out;
    // Entries start after an 8-byte head and are 16 bytes apart, so slot 54 covers bytes 872 to
    // 887, the end of a full 888-byte buffer. The caller keeps the slot below 55.
    u64 syscnt(u32 slot) const
    {
        u64 v;
        memcpy(&v, out.data() + 8 + 16 * slot, 8);
        return v;
    }
    u32 freq(u32 slot) const
    {
        u32 v;
        memcpy(&v, out.data() + 8 + 16 * slot + 8, 4);
        return v;
    }
};

template <typename F> F sym(const char *name) { return cadwenor_test::sym<F>(name); }
#define IV_SYM(fn) (::ilvaron_test::sym<decltype(&fn)>(#fn))

class IlvaronTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        hw_regbank *chip = hw_regbank_create("chipinfo", BDCFG_CHIP_INFO_BASE, BDCFG_CHIP_INFO_SIZE);
        ASSERT_NE(chip, nullptr);
        hw_regbank_poke32(chip, BDCFG_CHIP_INFO_OFFSET, (0x7262u << 4) | 1);
        for (unsigned d = 0; d < 2; d++) {
            mem_[d] = hw_lp_sharemem_create(d);
            ASSERT_NE(mem_[d], nullptr);
        }
        ASSERT_EQ(sim_module_load("belstrin"), 0);
        ASSERT_EQ(sim_module_load("yorbane"), 0);
        ASSERT_EQ(sim_of_load_string("/lpm\n    compatible = \"qlom,lpm_dev_manager\"\n"), 0);
    }
    void TearDown() override
    {
        // Modules go first, because the driver may still have the windows mapped. A test that
        // destroys a window itself must clear its mem_ entry, or the stale pointer would be
        // destroyed again here.
        sim_module_unload_all();
        for (auto *&m : mem_) {
            hw_lp_sharemem_destroy(m);
            m = nullptr;
        }
        sim_reset();
    }
    // The device manager with `dev_num` devices, then the module.
    int load(u32 dev_num = 2, const char *manager = "cadwenor")
    {
        std::string p = "dev_num=" + std::to_string(dev_num);
        EXPECT_EQ(sim_module_load(manager, p.c_str()), 0);
        // Set for both devices whatever dev_num says, and before the driver loads, since its probe
        // asks for these ids.
        for (u32 d = 0; d < 2; d++)
            CADWENOR_SYM(cadwenor_set_chip_die_id)(d, 10 + d, 20 + d);
        // A 0 means only that the driver registered; whether its probe succeeded is read from the
        // log with probed.
        return sim_module_load("ilvaron");
    }
    bool probed() const { return sim_printk_contains("lpm devmng driver probe success"); }

    Sample sample(u32 device_id, u32 len = LPM_SYSCNT_OUT_LEN)
    {
        Sample s;
        // The 0xAA fill exposes bytes the driver leaves alone, so count is meaningful only when
        // ret is not an error.
        s.out.assign(len, 0xAA);
        prof_sample_para p{};
        p.device_id = device_id;
        p.buff = s.out.data();
        p.buff_len = len;
        s.ret = IV_SYM(lpm_devmng_prof_sample_syscnt_handle)(&p);
        s.count = 0;
        if (len >= 4)
            memcpy(&s.count, s.out.data(), 4);
        return s;
    }
    // A feature call as the management daemon makes it.
    int call(u32 main_cmd, u32 sub_cmd, const void *req, u32 req_len, void *out = nullptr, u32 out_len = 0,
             const char *caller = "quastel")
    {
        std::vector<u8> in((const u8 *)req, (const u8 *)req + req_len);
        return feature_call(main_cmd, filter(sub_cmd).c_str(), caller, in.data(), req_len, out, out_len);
    }
    // The statistics print after one period: the lines logged.
    std::vector<std::string> tick()
    {
        sim_printk_clear();
        sim_time_advance_ms(600 * 1000);
        std::vector<std::string> lines;
        for (auto &l : sim_printk_lines())
            if (l.text.find("[ILVARON] lpm dsmi_stats:") != std::string::npos ||
                l.text.find("[ILVARON]  ") != std::string::npos)
                lines.push_back(l.text);
        return lines;
    }

    hw_lp_sharemem *mem_[2] = {};
};

}  // namespace ilvaron_test
