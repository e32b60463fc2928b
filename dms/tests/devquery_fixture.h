#pragma once
// Host tools asking a ready device: the device fixture with the manager's
// node open, user records mapped for each ioctl, and callers of other
// kinds (container, non-root, without the administrator capability).
#include "devmng_device_fixture.h"

#include <linux/errno.h>

#include "devdrv_manager.h"
#include "devdrv_manager_query.h"
#include "devquery_hooks.h"

namespace devquery_test {

using devmng_test::DeviceFixture;

inline void put32(std::vector<uint8_t> &v, size_t off, uint32_t x) { std::memcpy(v.data() + off, &x, 4); }
inline void put64(std::vector<uint8_t> &v, size_t off, uint64_t x) { std::memcpy(v.data() + off, &x, 8); }
inline uint32_t get32(const std::vector<uint8_t> &v, size_t off)
{
    uint32_t x;
    std::memcpy(&x, v.data() + off, 4);
    return x;
}
inline uint64_t get64(const std::vector<uint8_t> &v, size_t off)
{
    uint64_t x;
    std::memcpy(&x, v.data() + off, 8);
    return x;
}

class QueryFixture : public DeviceFixture {
protected:
    struct file *node = nullptr;
    struct mnt_namespace *ns = nullptr;
    u32 ns_id = 0;
    std::vector<struct task_struct *> tasks;

    void SetUp() override
    {
        DeviceFixture::SetUp();
        if (HasFatalFailure())
            return;
        node = sim_open("/dev/pellary_manager", O_RDWR);
        ASSERT_NE(nullptr, node);
    }
    void TearDown() override
    {
        sim_set_current(nullptr);
        if (node)
            sim_close(node);
        for (auto *t : tasks)
            sim_task_destroy(t);
        if (ns_id)
            GSYM(yorbane_ns_destroy)(ns_id);
        DeviceFixture::TearDown();
        if (ns)
            sim_mnt_ns_destroy(ns);
    }

    // The ioctl with `rec` mapped as the current process's memory.
    long io(unsigned cmd, void *rec, size_t len)
    {
        if (rec)
            sim_user_map(rec, len);
        long ret = sim_ioctl(node, cmd, (unsigned long)rec);
        if (rec)
            sim_user_unmap(rec);
        return ret;
    }
    long io(unsigned cmd, std::vector<uint8_t> &rec) { return io(cmd, rec.data(), rec.size()); }
    long slot(unsigned nr, std::vector<uint8_t> &rec) { return io(DEVDRV_MANAGER_CMD(nr), rec); }

    // A container that sees physical device `dev` as its logical id 0.
    void make_container(u32 dev)
    {
        ns = sim_mnt_ns_create();
        ASSERT_EQ(0, GSYM(yorbane_ns_create)(ns, &ns_id));
        ASSERT_EQ(0, GSYM(yorbane_ns_add_dev)(ns_id, dev));
    }
    struct task_struct *task(bool container, uid_t uid = 0, bool sys_admin = true)
    {
        sim_task_desc d;
        d.mnt_ns = container ? ns : nullptr;
        d.uid = uid;
        if (!sys_admin)
            d.cap_effective[0] &= ~(1u << 21);
        struct task_struct *t = sim_task_create(d);
        tasks.push_back(t);
        return t;
    }
    void act_as(struct task_struct *t) { sim_set_current(t); }

    size_t ring_lines(const char *needle)
    {
        size_t n = 0;
        for (u32 i = 0; i < GSYM(tamsolt_line_count)(); i++) {
            tamsolt_line line{};
            if (GSYM(tamsolt_line_get)(i, &line) == 0 && strstr(line.text, needle))
                n++;
        }
        return n;
    }
    std::vector<uint8_t> ready_info(int i)
    {
        std::vector<uint8_t> ri(ACCEL_READY_INFO_BYTES);
        hw_accel_ready_get(acc[i], ri.data(), ri.size());
        return ri;
    }
};

}  // namespace devquery_test
