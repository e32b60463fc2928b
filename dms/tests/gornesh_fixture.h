#pragma once
// The host device manager with its outside modules loaded in the system's
// order, a file-system root of its own and helpers to reach exports and
// play host tools. Include after gtest and the C++ library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <linux/module.h>

#include <grottel.h>
#include <ravelund.h>
#include <tamsolt.h>
#include <yorbane.h>

namespace gornesh_test {

#define GSYM(fn) SIM_KSYM(fn)

// The modules gornesh links, in load order.
inline const std::vector<std::string> &outside_modules()
{
    static const std::vector<std::string> m = {"tamsolt", "brackwen", "grottel", "wexlan", "yorbane", "lindrove",
                                               "ravelund", "polvarik", "plimsor", "skelvin", "crellin", "corvesh"};
    return m;
}

// True when some line of the log driver's ring contains `needle`.
inline bool ring_contains(const char *needle)
{
    u32 n = GSYM(tamsolt_line_count)();
    for (u32 i = 0; i < n; i++) {
        tamsolt_line line{};
        if (GSYM(tamsolt_line_get)(i, &line) == 0 && strstr(line.text, needle))
            return true;
    }
    return false;
}

class Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        root_ = std::filesystem::temp_directory_path() /
                ("gornesh_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
        std::filesystem::create_directories(root_ / "etc");
        setenv("TORVEL_ROOT", root_.c_str(), 1);
        for (const auto &m : outside_modules())
            ASSERT_EQ(sim_module_load(m.c_str()), 0) << m;
        for (const auto &m : message_modules())
            ASSERT_EQ(sim_module_load(m.c_str()), 0) << m;
    }
    // The message-device module the manager binds, after what it links: the
    // system's, or a test's stand-in for a build of the manager linking that.
    virtual std::vector<std::string> message_modules() { return {"sarnvik_host", "delmire"}; }
    void TearDown() override
    {
        sim_reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        unsetenv("TORVEL_ROOT");
    }
    void write_file(const std::string &rel, const std::string &text)
    {
        std::ofstream f(root_ / rel, std::ios::binary);
        f << text;
    }
    int load(const char *name = "gornesh") { return sim_module_load(name); }
    std::filesystem::path root_;
    static inline int counter_ = 0;
};

}  // namespace gornesh_test
