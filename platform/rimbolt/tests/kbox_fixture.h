#pragma once
// A board with a crash-box area: the area bank, its device-tree node, a
// temporary TORVEL_ROOT holding /var/log/kbox, and the module's exports.
// Include after gtest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <hw/kbox.h>

#include "kernel_fixture.h"
#include "rimbolt.h"

#include <sim/kernel.h>

namespace kbox_test {

inline std::string dt_node(uint64_t base, uint64_t size)
{
    std::ostringstream s;
    s << std::hex << "/kbox@" << base << "\n  compatible = \"os_kbox\"\n  reg = <0x" << (uint32_t)(base >> 32) << " 0x"
      << (uint32_t)base << " 0x" << (uint32_t)(size >> 32) << " 0x" << (uint32_t)size << ">\n";
    return s.str();
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class KboxTest : public simtest::KernelTest {
protected:
    static constexpr size_t kSize = 0x200000;
    void SetUp() override
    {
        simtest::KernelTest::SetUp();
        char tmpl[] = "/tmp/rimbolt_root.XXXXXX";
        const char *d = mkdtemp(tmpl);
        ASSERT_NE(nullptr, d);
        root_ = d;
        setenv("TORVEL_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_ + "/var/log/kbox");
    }
    void TearDown() override
    {
        sim_user_unmap_all();
        sim_set_current(nullptr);
        simtest::KernelTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // The area and its node; the module loaded when `load` is set.
    void board(size_t size = kSize, bool load = true, const char *cmdline = "console=ttyAMA0")
    {
        bank_ = hw_kbox_area_create(HW_KBOX_BASE, size);
        ASSERT_NE(nullptr, bank_);
        size_ = size;
        ASSERT_EQ(0, sim_of_load_string(dt_node(HW_KBOX_BASE, size).c_str()));
        sim_set_cmdline(cmdline);
        if (load) {
            ASSERT_EQ(0, sim_module_load("rimbolt"));
        }
    }
    // A warm reset: the module goes and comes back over the same memory.
    void reload()
    {
        ASSERT_EQ(0, sim_module_unload("rimbolt"));
        ASSERT_EQ(0, sim_module_load("rimbolt"));
    }
    kbox_manage_area *manage() { return reinterpret_cast<kbox_manage_area *>(hw_regbank_storage(bank_)); }
    uint8_t *area() { return hw_regbank_storage(bank_); }
    kbox_reset_record *resets() { return reinterpret_cast<kbox_reset_record *>(area() + KBOX_RESET_OFFSET); }
    uint32_t data_size() const { return (uint32_t)(size_ - KBOX_DATA_OFFSET); }

    int open(u64 id) { return SIM_EXPORT(kbox_log_open)(id); }
    int write(int idx, const std::string &s) { return SIM_EXPORT(kbox_log_write)(idx, s.data(), (u32)s.size()); }
    int close(int idx) { return SIM_EXPORT(kbox_log_close)(idx); }
    int reset(u32 type, u64 id) { return SIM_EXPORT(kbox_write_reset)(type, id); }

    long ioctl(unsigned cmd, void *arg, size_t len)
    {
        int err = 0;
        struct file *f = sim_open("/dev/kbox", O_RDWR, &err);
        EXPECT_NE(nullptr, f) << err;
        if (!f)
            return err;
        sim_user_map(arg, len);
        long r = sim_ioctl(f, cmd, (unsigned long)arg);
        sim_user_unmap(arg);
        sim_close(f);
        return r;
    }
    long query(kbox_query_req *q, u32 num, const char *name = "hmem")
    {
        memset(q, 0, sizeof(*q));
        strncpy(q->name, name, sizeof(q->name) - 1);
        q->num = num;
        return ioctl(KBOX_IOCTL_QUERY, q, sizeof(*q));
    }
    long export_log(u32 type, u32 occurrence, const std::string &dir, const char *name = "hmem")
    {
        auto *r = new kbox_export_req();
        strncpy(r->name, name, sizeof(r->name) - 1);
        r->reset_type = type;
        r->occurrence = occurrence;
        memcpy(r->dir, dir.data(), dir.size() < sizeof(r->dir) ? dir.size() : sizeof(r->dir));
        long ret = ioctl(KBOX_IOCTL_EXPORT, r, sizeof(*r));
        delete r;
        return ret;
    }
    std::string host(const std::string &path) const { return root_ + path; }

    std::string root_;
    hw_regbank *bank_ = nullptr;
    size_t size_ = 0;
};

}  // namespace kbox_test
