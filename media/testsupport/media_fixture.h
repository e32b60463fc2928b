// The shared fixture of the media module tests: a fresh kernel with the OS
// abstraction, the stand-ins of the outside services, the driver
// abstraction and the media base module loaded in order, unloaded in
// reverse at the end. Later media modules extend `media_modules()`. The
// chip registers the system module reads at load are set up first (an ASIC
// of the first chip model, version 1, unless a test class sets
// `chip_platform_`, `chip_info_` or `chip_info_alt_`), and `pre_modules_`
// load before the stack (stand-ins that the driver abstraction binds by
// name at its load).
#ifndef MEDIA_TESTSUPPORT_MEDIA_FIXTURE_H
#define MEDIA_TESTSUPPORT_MEDIA_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <hw/chipregs.h>

#include "kernel_fixture.h"
#include "tenmire.h"

namespace mediatest {

// The modules of the media stack in load order.
inline std::vector<std::string> media_modules() { return {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris"}; }

class MediaTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        simtest::KernelTest::SetUp();
        if (!load_on_setup_)
            return;
        load_stack();
    }
    void TearDown() override
    {
        unload_stack();
        simtest::KernelTest::TearDown();
    }
    // The export table of a media module (null when it is not registered).
    static void **media_table(u32 mod_id)
    {
        return reinterpret_cast<void **>(SIM_EXPORT(cmpi_get_module_func_by_id)(mod_id));
    }
    // Slot `s` of a module's export table, typed as `decl` (the table is
    // looked up once per load of the stack; test threads may ask at once).
    template <typename F>
    F *media_slot(u32 mod_id, int s, F *decl)
    {
        (void)decl;
        void **t;
        {
            std::lock_guard<std::mutex> g(tables_lock_);
            void **&known = tables_[mod_id];
            if (!known)
                known = media_table(mod_id);
            t = known;
        }
        EXPECT_NE(t, nullptr) << mod_id;
        return t ? reinterpret_cast<F *>(t[s]) : nullptr;
    }
    // Loads the stack (the test modules too when `with_test_modules`).
    void load_stack(bool with_test_modules = true)
    {
        struct hw_chipregs regs = hw_chipregs_create();
        hw_chipregs_set_platform(&regs, chip_platform_);
        hw_chipregs_set_chip_info(&regs, chip_info_);
        hw_chipregs_set_alt_chip_info(&regs, chip_info_alt_);
        for (const std::string &m : pre_modules_) {
            ASSERT_EQ(sim_module_load(m.c_str()), 0) << m;
            loaded_.push_back(m);
        }
        for (const std::string &m : media_modules()) {
            auto p = params_.find(m);
            ASSERT_EQ(sim_module_load(m.c_str(), p == params_.end() ? "" : p->second.c_str()), 0) << m;
            loaded_.push_back(m);
        }
        if (with_test_modules) {
            ASSERT_EQ(sim_module_load("mtest_media"), 0);
            loaded_.push_back("mtest_media");
        }
    }
    void unload_stack()
    {
        {
            std::lock_guard<std::mutex> g(tables_lock_);
            tables_.clear();
        }
        for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) {
            if (sim_module_loaded(it->c_str())) {
                EXPECT_EQ(sim_module_unload(it->c_str()), 0) << *it;
            }
        }
        loaded_.clear();
    }
    // Opens the log gate of every media module up to `level`.
    static void gate_all(int level)
    {
        ASSERT_GT(sim_write_file("/proc/umap/logmpp", "all=" + std::to_string(level) + "\n"), 0);
    }
    static std::string read_file(const char *path)
    {
        std::string s;
        EXPECT_EQ(sim_read_file(path, &s), 0) << path;
        return s;
    }
    bool load_on_setup_ = true;
    u32 chip_platform_ = 0;                    // ASIC
    u32 chip_info_ = hw_chip_info_word(0x0A51, 1);  // first chip model, version 1: chip type 0
    u32 chip_info_alt_ = 0;
    std::vector<std::string> pre_modules_;
    std::map<std::string, std::string> params_;  // load parameters by module
    std::mutex tables_lock_;
    std::map<u32, void **> tables_;
    std::vector<std::string> loaded_;
};

}  // namespace mediatest

#endif
