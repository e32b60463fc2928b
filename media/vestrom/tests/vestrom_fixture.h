// The JPEG decoder module's test fixture: the media engine fixture with
// two cores of the JPEG decoder core model described to the media common
// module, the device manager, and the module loaded.
#ifndef MEDIA_VESTROM_TESTS_VESTROM_FIXTURE_H
#define MEDIA_VESTROM_TESTS_VESTROM_FIXTURE_H

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <hw/jpegd_core.h>

#include "corpus_dir.h"
#include "engine_fixture.h"
#include "sim_wait.h"

#include "cadwenor.h"
#include "cadwenor_ctl.h"
#include "kaspind.h"
#include "ulvaris.h"
#include "vestrom.h"
#include "zelbrin.h"

namespace vestromtest {

using mediatest::UserProcess;
using bytes = std::vector<uint8_t>;

constexpr uint64_t kDec = 0x7C000000, kTop = 0x7C100000, kCvdr = 0x7C200000;

class VestromTest : public mediatest::EngineTest {
protected:
    VestromTest()
    {
        // The fixture's chip (type 0, a RAS chip): the description has two
        // of its JPEG decoder cores.
        pre_modules_.push_back("cadwenor");
        channel_module_ = "vestrom";
    }
    void describe(hw_media_desc &d) override
    {
        hw_engine_core_desc cd[2] = {{kIrqBase, 0, 500}, {kIrqBase + 1, 0, 500}};
        hw_jpegd_config cfg{};
        cfg.name = "jpegd";
        cfg.dec_phys = kDec;
        cfg.top_phys = kTop;
        cfg.cvdr_phys = kCvdr;
        cfg.cores = 2;
        cfg.core = cd;
        cfg.env = mediatest::engine_env();
        j_ = hw_jpegd_create(cfg);
        ASSERT_NE(j_, nullptr);
        for (unsigned i = 0; i < 2; i++) {
            hw_media_desc::core_ids ids;
            ids.idx_in_subsys = i;
            ids.idx_in_sche = i;
            ids.idx_in_port = i;  // the decoder id within the top block
            ids.irq = kIrqBase + i;
            d.core_windows(hw_media_desc::JPEGD, 0, 0, ids,
                           {{hw_jpegd_dec_base(j_, i), HW_JPEGD_DEC_SIZE},
                            {hw_jpegd_top_base(j_, i), HW_JPEGD_TOP_SIZE},
                            {hw_jpegd_cvdr_base(j_, i), HW_JPEGD_CVDR_SIZE}});
            hw_jpegd_set_dma(j_, i, mediatest::smmu_dma, &smmu_, kSid);
            bind_smmu_in_place(hw_jpegd_engine(j_), i);
        }
    }
    void create_engine() override {}
    std::string channel_params() override { return ""; }
    void TearDown() override
    {
        unload_stack();
        hw_jpegd_destroy(j_);
        j_ = nullptr;
        EngineTest::TearDown();
    }

    template <typename F>
    F *slot(int s)
    {
        return media_slot(QM_ID_JPEGD, s, static_cast<F *>(nullptr));
    }
    // The mapped decoder base of core `core`, as the scheduler has it.
    u64 dec_base(unsigned core)
    {
        auto info = media_slot(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO, static_cast<decltype(&dvpp_comm_get_device_info)>(nullptr))();
        return info ? info->jpegd_info.module_info[core].reg_base[0] : 0;
    }
    hw_regbank *top(unsigned core) { return hw_regbank_find(hw_jpegd_top_base(j_, core), 4); }
    uint32_t top_reg(unsigned core, uint32_t off)
    {
        return (uint32_t)hw_regbank_access_read(top(core), 0x60 * core + off, 4);
    }
    bool log_has(const std::string &s)
    {
        for (const sim_log_line &l : sim_printk_lines())
            if (l.text.find(s) != std::string::npos)
                return true;
        return false;
    }
    static bytes read_file(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    static bytes corpus_file(const char *name)
    {
        static std::string dir = [] {
            return mediatest::made_corpus("vestrom_module_corpus_", JPEGD_CORPUS_SCRIPT);
        }();
        return read_file(dir + "/" + name);
    }

    // Fills a context for a picture of the current process: stream,
    // output and the process's SMMU identity.
    static void fill(jpegd_dec_ctx *c, const dvpp_smmu_bind_info &bind, const uint8_t *stream, size_t len,
                     uint8_t *out, u32 out_format)
    {
        c->vir_addr = (u64)(uintptr_t)stream;
        c->stream_len = (u32)len + JPEGD_TRAILER;
        c->vpu_config = {};
        c->vpu_config.out_format = out_format;
        c->vpu_config.stream_start = (u64)(uintptr_t)stream;
        c->vpu_config.stream_end = (u64)(uintptr_t)stream + len;
        c->vpu_config.luma_addr = (u64)(uintptr_t)out;
        c->vpu_config.smmu.num = bind.num;
        for (u32 i = 0; i < bind.num; i++)
            c->vpu_config.smmu.entry[i] = {bind.entry[i].smmu_id, bind.entry[i].sid, bind.entry[i].pasid, 0};
    }
    // Starts core `core` and waits for its next completion.
    ::testing::AssertionResult start_and_wait(unsigned core)
    {
        uint32_t before = hw_engine_get_state(hw_jpegd_engine(j_), core).completions;
        SIM_EXPORT(jpegd_start_vpu)(core, 0);
        simtest::clock_released r;
        return simtest::wait_until(
            [&] { return hw_engine_get_state(hw_jpegd_engine(j_), core).completions > before; }, "a completion");
    }

    hw_jpegd *j_ = nullptr;
};

}  // namespace vestromtest

#endif
