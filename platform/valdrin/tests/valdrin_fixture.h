#pragma once
// A board with the SFC RAS block and its level interrupt, the device
// manager stand-in and the RAS monitor loaded. Include after gtest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <hw/sfc_ras.h>

#include "cadwenor.h"
#include "kernel_fixture.h"

#include <sim/kernel.h>

namespace valdrin_test {

constexpr uint64_t kSfcBase = 0x82000000ULL;
constexpr unsigned kSfcIrq = 77;
const char *const kBoard =
    "/int_sfc_qmss\n  compatible = \"int_sfc_qmss\"\n  interrupts = <77>\n  reg = <0 0x82000000 0 0x1000>\n";

class ValdrinTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        simtest::KernelTest::SetUp();
        ras_ = hw_sfc_ras_create(kSfcBase, kSfcIrq, sim_irq_set_line);
        ASSERT_NE(nullptr, ras_);
        ASSERT_EQ(0, sim_module_load("cadwenor"));
    }
    void TearDown() override
    {
        if (sim_module_loaded(module_))
            sim_module_unload(module_);
        hw_sfc_ras_destroy(ras_);
        simtest::KernelTest::TearDown();
    }
    void load(const char *board = kBoard, const char *module = "valdrin")
    {
        module_ = module;
        if (board) {
            ASSERT_EQ(0, sim_of_load_string(board));
        }
        ASSERT_EQ(0, sim_module_load(module));
    }
    // An error raised by the block, its fault work run. The clock moves by
    // one millisecond only: waiting for the layer to go idle would let it
    // run on to the next deadline (the unmask work).
    void raise(uint32_t bits)
    {
        hw_sfc_ras_raise(ras_, bits);
        sim_time_advance_ms(1);
    }
    int scan(u32 node, dms_sensor_event_data *d)
    {
        static const char *const names[] = {"HSM SFC", "HSM CRYPTO", "VALDRIN", "HSM SAFETY"};
        static const u8 types[] = {0xC0, 0xC7, 0xC0, 0xC3};
        return SIM_EXPORT(cadwenor_sensor_scan)(names[node], types[node], d);
    }
    std::vector<uint32_t> mask_writes()
    {
        uint32_t w[64];
        size_t n = hw_sfc_ras_mask_writes(ras_, w, 64);
        return std::vector<uint32_t>(w, w + (n < 64 ? n : 64));
    }
    cadwenor_registered registered()
    {
        cadwenor_registered r{};
        SIM_EXPORT(cadwenor_registered_counts)(&r);
        return r;
    }

    hw_sfc_ras *ras_ = nullptr;
    const char *module_ = "valdrin";
};

}  // namespace valdrin_test
