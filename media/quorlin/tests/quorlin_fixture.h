// The picture processor's hardware module over the core model: the media
// stack with a description of one or two devices whose VPC cores (and
// their error nodes) name the model's windows, their power wiring in the
// subsystem controllers and schedulers, the channel scheduler, and the
// module itself; `mtest_vpcchan` plays the channel layer.
#ifndef MEDIA_QUORLIN_TESTS_QUORLIN_FIXTURE_H
#define MEDIA_QUORLIN_TESTS_QUORLIN_FIXTURE_H

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include <hw/vpc_core.h>

#include "engine_fixture.h"
#include "mtest_vpcchan.h"
#include "osal.h"
#include "quorlin.h"
#include "zelbrin.h"

// A slot of the hardware module's (or another media module's) export
// table typed as the named function, without referring to the function.
#define QSLOT(s, fn) slot(s, static_cast<decltype(&fn)>(nullptr))
#define MSLOT(id, s, fn) media_slot(id, s, static_cast<decltype(&fn)>(nullptr))

namespace quorlintest {

// `len` bytes of the process's memory below 2 GiB, where the command-list
// engine reaches (its fetch word holds 34 address bits); null when none is
// free. The caller unmaps it.
inline uint8_t *map_low(mediatest::UserProcess &p, size_t len)
{
    for (uint64_t a = 0x40000000ULL; a < 0x78000000ULL; a += 0x1000000ULL) {
        void *m = mmap((void *)a, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (m == MAP_FAILED)
            continue;
        if (m != (void *)a) {
            munmap(m, len);
            continue;
        }
        p.enter();
        sim_user_map(m, len);
        return (uint8_t *)m;
    }
    return nullptr;
}

class QuorlinTest : public mediatest::EngineTest {
protected:
    static constexpr unsigned kVpcIrq = 700;   // core c: normal line 700 + 2c, error line 701 + 2c
    static constexpr uint64_t kVpcPhys = 0x7E000000ULL;

    QuorlinTest() { channel_module_.clear(); }

    void describe(hw_media_desc &d) override
    {
        if (chip_type_ == 2)
            affinity_hints(d);
        sim_set_online_cpus(32);  // the AI CPUs of a second device
        u32 per = per_chip_;
        for (u32 chip = 0; chip < chips_; chip++) {
            if (chip) {
                d.chip(chip);
            }
            for (u32 s = 0; s * 4 < per; s++) {
                hw_media_subctrl *sc = nullptr;
                uint64_t sche = 0;
                if (chip == 0 && s == 0) {
                    sc = subctl_;
                    sche = sche_phys_;
                } else {
                    d.subsys(chip, s);
                    sc = d.subctl(chip, s);
                    sche = d.sche(chip, s, 0);
                }
                subctls_.push_back(sc);
                sches_.push_back(sche);
            }
            std::vector<hw_engine_core_desc> cd(per);
            for (u32 i = 0; i < per; i++) {
                u32 c = chip * per + i;
                cd[i] = {kVpcIrq + 2 * c, kVpcIrq + 2 * c + 1, 0};
            }
            uint64_t phys = kVpcPhys + (uint64_t)chip * per * HW_VPC_STRIDE;
            hw_vpc *v = hw_vpc_create(chip ? "vpc1" : "vpc0", phys, per, chip * per, cd.data(), mediatest::engine_env());
            ASSERT_NE(v, nullptr);
            vpcs_.push_back(v);
            for (u32 i = 0; i < per; i++) {
                u32 c = chip * per + i, s = i / 4;
                hw_media_desc::core_ids ids;
                ids.smmuflag = 0;
                ids.idx_in_subsys = i % 4;
                ids.idx_in_sche = i;
                ids.scheduler = 0;
                ids.irq = cd[i].irq;
                d.core_at(hw_media_desc::VPC, chip, s, ids, phys + (uint64_t)i * HW_VPC_STRIDE, HW_VPC_STRIDE);
                d.err_node(false, chip, s, i % 4, cd[i].err_irq);
                size_t k = chip * ((per + 3) / 4) + s;
                hw_vpc_wire(v, i, subctls_[k], i % 4, hw_regbank_find(sches_[k], 1), i,
                            chip_platform_ == 0 || chip_platform_ == 2);
                bind_smmu_dma(hw_vpc_engine(v), i);
                bind_smmu_in_place(hw_vpc_engine(v), i);
                (void)c;
            }
        }
    }
    void create_engine() override {}
    void TearDown() override
    {
        unload_stack();
        for (hw_vpc *v : vpcs_) {
            for (unsigned i = 0; i < per_chip_; i++)
                EXPECT_EQ(hw_vpc_get_stats(v, i).busy_starts, 0u) << "a start on a busy core";
            hw_vpc_destroy(v);
        }
        vpcs_.clear();
        EngineTest::TearDown();
    }
    // Loads the hardware module: the loader's result.
    int load_quorlin(const std::string &params = "")
    {
        int r = sim_module_load("quorlin", params.c_str());
        if (r == 0)
            loaded_.push_back("quorlin");
        return r;
    }
    // The model and index of global core c.
    hw_vpc *vpc_of(u32 c) { return vpcs_[c / per_chip_]; }
    unsigned idx_of(u32 c) { return c % per_chip_; }
    hw_vpc_stats stats(u32 c) { return hw_vpc_get_stats(vpc_of(c), idx_of(c)); }
    // The window global core c's last accepted start latched: the registers
    // that task ran with.
    std::vector<uint32_t> start_regs(u32 c)
    {
        std::vector<uint32_t> r(HW_VPC_STRIDE / 4);
        r.resize(hw_engine_start_regs(hw_vpc_engine(vpc_of(c)), idx_of(c), r.data(), r.size()));
        return r;
    }
    static void **quorlin_table() { return media_table(QM_ID_VPC_HW); }
    template <typename F>
    F *slot(int s, F *decl)
    {
        (void)decl;
        void **t = quorlin_table();
        EXPECT_NE(t, nullptr);
        return t ? reinterpret_cast<F *>(t[s]) : nullptr;
    }
    // Chip type 2's media common module binds the engines' interrupts and
    // threads by the description's affinity hints: those of two cores.
    static void affinity_hints(hw_media_desc &d)
    {
        d.disp(0, 0, 0, 0);
        d.thread_hints("<1>", "<2>", "<3>");
        d.timer_hints("<4>", "<4>", "<4>");
        d.irq_hints("dvpp_vpc_nor_cpu", {"vpc_0_0_nor_irq_cpu = <3>", "vpc_0_1_nor_irq_cpu = <3>"});
    }
    // The status word of boot-progress block `block` (-1: never initialised)
    // and its exception code.
    static int64_t boot_progress(u32 block, u32 *code = nullptr)
    {
        u32 st = 0, ex = 0;
        if (SIM_EXPORT(quintrel_bootdot_get)(block, &st, &ex) != 0)
            return -1;
        if (code)
            *code = ex;
        return st;
    }
    // The system module logs each boot-progress word it records at the
    // debug level: `on` opens the media log gate of the module that far
    // (else back to errors only).
    static void log_boot_progress(bool on)
    {
        const std::string cmd = on ? "sys=7\n" : "sys=3\n";
        EXPECT_EQ(sim_write_file("/proc/umap/logmpp", cmd), (ssize_t)cmd.size());
    }
    // The progress words recorded since the log was last cleared, in order.
    static std::vector<u32> boot_progress_words()
    {
        static const std::string tag = "dvpp set block status success. current_status:0x";
        std::vector<u32> w;
        for (const sim_log_line &l : sim_printk_lines()) {
            size_t p = l.text.find(tag);
            if (p != std::string::npos)
                w.push_back((u32)strtoul(l.text.c_str() + p + tag.size(), nullptr, 16));
        }
        return w;
    }
    std::string log_text()
    {
        std::string s;
        for (const sim_log_line &l : sim_printk_lines())
            s += l.text + "\n";
        return s;
    }

    // A yuv400 record of a w x h picture copied as it is (with its
    // histogram when `hist`), as the channel layer fills it.
    static void gray(vpu_config &c, uint64_t in, uint64_t out, u32 w, u32 h, bool hist = false)
    {
        memset(&c, 0, sizeof(c));
        c.read_type = 1;
        c.in_format = 8;
        c.out_format = 6;
        c.src_w = c.src_ws = c.dst_w = c.dst_ws = w;
        c.src_h = c.src_hs = c.dst_h = c.dst_hs = h;
        c.fetch_x1 = c.crop_x1 = w - 1;
        c.fetch_y1 = c.crop_y1 = h - 1;
        c.in_addr = in;
        c.out_addr = out;
        c.pipe_mode = hist ? 5 : 0;
        c.hist_en = hist;
        c.chroma_pass = 1;
        c.prepad_w = c.bil0_in_w = c.bil0_out_w = c.bil1_out_w = c.ch1_crop_out_w = c.postpad_in_w = c.out_w = w;
        c.prepad_h = c.bil0_in_h = c.bil0_out_h = c.bil1_out_h = c.ch1_crop_out_h = c.postpad_in_h = c.out_h = h;
    }
    // One single-output task through the test channel layer, waited for.
    mtest_vpc_result run(mediatest::UserProcess &p, struct file *f, vpu_config *rec, uint8_t *hist = nullptr,
                         u32 ms = 60000)
    {
        mtest_vpc_task t{(uint64_t)(uintptr_t)rec, 1, 0, 0, 0, 0};
        mtest_vpc_result r{};
        EXPECT_EQ(p.ioctl(f, MTEST_VPC_SUBMIT, &t), 0);
        r.task_id = t.task_id;
        r.timeout_ms = ms;
        r.hist = (uint64_t)(uintptr_t)hist;
        EXPECT_EQ(p.ioctl(f, MTEST_VPC_RESULT, &r), 0);
        return r;
    }
    // Runs the stack as chip type `type` (0 to 3; set before SetUp).
    void on_chip_type(u32 type)
    {
        chip_type_ = type;
        chip_info_ = hw_chip_info_word(0x0A51, type == 0 ? 1 : type);
    }

    u32 per_chip_ = 2;
    u32 chip_type_ = 0;
    std::vector<hw_vpc *> vpcs_;
    std::vector<hw_media_subctrl *> subctls_;
    std::vector<uint64_t> sches_;
};

}  // namespace quorlintest

#endif
