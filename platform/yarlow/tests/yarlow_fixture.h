/*
 * Brings up a simulated board with the module stack for each test and reaches the stored items in
 * three ways: the item ioctl made as a chosen process, the kernel exports, and raw blocks of the
 * flash image. A request goes from para() through ioctl_as(), which switches the current process
 * and maps its memory around the call, while kset() and kget() call the exports directly. The
 * block and head readers then let a test compare what was stored with values worked out apart from
 * the module by bytes() and py_sha256(). SetUp has to run before these helpers are used.
 */
#pragma once
// Shared fixture of the user configuration tests: a temporary root with the
// flash images, the system-control window, the device tree, the modules in
// the system's order, user processes and the item ioctl.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fendrell_ctl.h"

#include <hw/sysctrl.h>
#include <sim/kernel.h>

#include "user_cfg_internal.h"

namespace yarlow_test {

using namespace fendrell_test;

// The counts are 1, 1, 2 under /ctl and 3, 4, 5 under /user_cfg, so a test can tell from an answer
// which node it was taken from.
const char *const kDts =
    "/board\n  compatible = \"quillomar,qm7260p-evb\"\n  qlom,boardid = <0 9 0 1>\n"
    "/ctl\n  compatible = \"qlom-torvel-ctl\"\n  ctrl_cpu_num = <1>\n  data_cpu_num = <1>\n  aicpu_num = <2>\n"
    "/user_cfg\n  compatible = \"qlom-user-cfg\"\n  ctrl_cpu_num = <3>\n  data_cpu_num = <4>\n  aicpu_num = <5>\n";

// Inverse of the (blk + UC_FLASH_BLOCK_BASE) << 16 used in block(); an offset below the base would
// wrap round to a huge block number.
inline u32 blk_of(u32 flash_offset) { return (flash_offset >> 16) - UC_FLASH_BLOCK_BASE; }

class YarlowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        sim_set_online_cpus(8);
        sysctrl = hw_sysctrl_create(0);
        ASSERT_NE(nullptr, sysctrl);
        hw_sysctrl_set_board_id(sysctrl, 0x12345678);
        ASSERT_EQ(0, sim_of_load_string(kDts));
        ASSERT_EQ(0, sim_module_load("sarnvik"));
        ASSERT_EQ(0, sim_module_load("fendrell"));
        if (with_yelvant) {
            ASSERT_EQ(0, sim_module_load("yelvant"));
        }
        ASSERT_EQ(0, sim_module_load("yarlow"));
        sim_task_desc q;
        q.comm = "quastel";
        q.exe = "/var/quastel";
        q.uid = 1101;
        q.cap_effective[0] = 0;
        q.cap_effective[1] = 0;
        quastel = sim_task_create(q);
        sim_task_desc u;
        u.comm = "tool";
        u.exe = "/usr/bin/tool";
        u.uid = 1000;
        u.cap_effective[0] = 0;
        u.cap_effective[1] = 0;
        user = sim_task_create(u);
    }
    void TearDown() override
    {
        sim_set_current(nullptr);
        sim_reset();
    }

    user_cfg_para para(u32 dev, u32 cmd, const char *name, u32 size, void *buf)
    {
        user_cfg_para p;
        memset(&p, 0, sizeof(p));
        p.dev_id = dev;
        p.cmd = cmd;
        // A name as long as the field fills it with no terminator, and a longer one is cut; a
        // shorter one is zero-padded by the memset above.
        memcpy(p.name, name, strlen(name) < sizeof(p.name) ? strlen(name) : sizeof(p.name));
        p.buf_size = size;
        p.buf = (u64)(uintptr_t)buf;
        return p;
    }
    // The item ioctl as `task` (null: the test's root process).
    long ioctl_as(struct task_struct *task, user_cfg_para *p, void *buf, size_t buf_len, bool map_buf = true)
    {
        // The node is root's (0600): the service holds a descriptor opened
        // for it, and the ioctl runs with the service's own credentials.
        sim_set_current(nullptr);
        int err = 0;
        struct file *f = sim_open("/dev/user_config", O_RDWR, &err);
        sim_set_current(task);
        sim_user_map(p, sizeof(*p));
        if (buf != nullptr && map_buf)
            sim_user_map(buf, buf_len);
        // A failed open comes back as the call's result, so a caller sees one error code either
        // way.
        long r = f ? sim_ioctl(f, USER_CFG_IOC_ITEM, (unsigned long)p) : err;
        sim_set_current(nullptr);
        if (f)
            sim_close(f);
        // The mappings were made with this task current, so it has to be current again to remove
        // them; closing ran as root, like the open.
        sim_set_current(task);
        sim_user_unmap(p);
        if (buf != nullptr && map_buf)
            sim_user_unmap(buf);
        sim_set_current(nullptr);
        return r;
    }
    long set_as(struct task_struct *task, const char *name, std::vector<u8> data, u32 dev = 0)
    {
        user_cfg_para p = para(dev, USER_CFG_CMD_SET, name, (u32)data.size(), data.data());
        return ioctl_as(task, &p, data.data(), data.size());
    }
    // The 0xEE fill makes bytes the call did not write stand out. On success the buffer is cut to
    // the length the ioctl wrote back into the request, but never enlarged; last_size keeps that
    // length even after a failure.
    long get_as(struct task_struct *task, const char *name, std::vector<u8> *out, u32 size, u32 dev = 0)
    {
        out->assign(size, 0xEE);
        user_cfg_para p = para(dev, USER_CFG_CMD_GET, name, size, out->data());
        long r = ioctl_as(task, &p, out->data(), out->size());
        if (r == 0 && p.buf_size <= size)
            out->resize(p.buf_size);
        last_size = p.buf_size;
        return r;
    }
    long clear_as(struct task_struct *task, const char *name, u32 dev = 0)
    {
        user_cfg_para p = para(dev, USER_CFG_CMD_CLEAR, name, 0, nullptr);
        return ioctl_as(task, &p, nullptr, 0);
    }

    int kset(u32 dev, const char *name, const std::vector<u8> &d)
    {
        return sym<decltype(&hal_kernel_set_user_config)>("hal_kernel_set_user_config")(dev, name, d.data(),
                                                                                          (u32)d.size());
    }
    // On failure `out` keeps its full size of 0xEE bytes, so compare it only after checking the
    // result.
    int kget(u32 dev, const char *name, std::vector<u8> *out, u32 size)
    {
        out->assign(size, 0xEE);
        u32 len = 0;
        int r = sym<decltype(&hal_kernel_get_user_config)>("hal_kernel_get_user_config")(dev, name, out->data(), size,
                                                                                         &len);
        if (r == 0)
            out->resize(len);
        return r;
    }

    // Flash writes logged since the last log_clear, as block numbers.
    std::vector<u32> written_blocks()
    {
        // The order of the log is kept, since tests check the sequence of writes and not just the
        // set of blocks.
        std::vector<u32> v;
        for (const auto &r : log())
            if (r.op == FENDRELL_WRITE)
                v.push_back(blk_of(r.offset));
        return v;
    }
    std::vector<u8> block(u32 dev, u32 blk) { return image_bytes(dev, (blk + UC_FLASH_BLOCK_BASE) << 16, UC_BLOCK_SIZE); }
    static user_cfg_item_head head_at(const std::vector<u8> &hb, u32 i)
    {
        user_cfg_item_head h;
        memcpy(&h, hb.data() + UC_HEADS_OFF + i * UC_HEAD_SIZE, sizeof(h));
        return h;
    }
    static u32 head_len(const std::vector<u8> &hb)
    {
        u32 v;
        memcpy(&v, hb.data() + UC_HEAD_LEN_OFF, 4);
        return v;
    }

    TempRoot root;
    // SetUp reads this once, so a derived fixture must change it before calling the base SetUp.
    bool with_yelvant = true;
    hw_regbank *sysctrl = nullptr;
    struct task_struct *quastel = nullptr;
    struct task_struct *user = nullptr;
    u32 last_size = 0;
};

// Byte i is seed + 31 * i modulo 256: bytes(3, 1) gives 1, 32, 63. Two different seeds differ at
// every position, while a shorter run with the same seed is a prefix of a longer one.
inline std::vector<u8> bytes(size_t n, u8 seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)(seed + i * 31);
    return v;
}

// SHA-256 of a file range by Python's hashlib.
inline std::string py_sha256(const std::vector<u8> &data)
{
    // mkstemp replaces the X characters in place, so this must be a writable array. The result is
    // an empty string if the file cannot be made or Python prints nothing, which then fails the
    // caller's comparison.
    char tmpl[] = "/tmp/yarlow_sha.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return "";
    FILE *f = fdopen(fd, "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::string cmd = std::string("/usr/bin/python3 -c \"import hashlib,sys;"
                                  "print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\" ") +
                      tmpl;
    FILE *p = popen(cmd.c_str(), "r");
    char out[128] = {0};
    if (p != nullptr) {
        if (fgets(out, sizeof(out), p) == nullptr)
            out[0] = 0;
        pclose(p);
    }
    unlink(tmpl);
    std::string s(out);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

inline std::string hex(const u8 *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace yarlow_test
