#pragma once
// The process build of the host device manager over the two model devices,
// with host and container processes the test creates (and the fixture
// removes), and the framework's request entry.
#include "devmng_device_fixture.h"
#include "devproc_hooks.h"

namespace devproc_test {

class ProcFixture : public devmng_test::DeviceFixture {
protected:
    const char *module_name() override { return "gornesh_devproc"; }
    void TearDown() override
    {
        for (auto *t : tasks_)
            if (t)
                sim_task_destroy(t);
        for (auto *n : mnts_)
            sim_mnt_ns_destroy(n);
        DeviceFixture::TearDown();
    }
    // A process of the host, or (mnt set) of a container, without
    // administrator rights there; tgid set: a thread of that process.
    struct task_struct *proc(struct mnt_namespace *mnt = nullptr, pid_t tgid = 0)
    {
        sim_task_desc d;
        d.tgid = tgid;
        if (mnt) {
            d.mnt_ns = mnt;
            d.uid = 1000;
            d.cap_effective[0] = d.cap_effective[1] = 0;
        }
        struct task_struct *t = sim_task_create(d);
        tasks_.push_back(t);
        return t;
    }
    // A container whose device namespace has the given id and devices.
    struct mnt_namespace *container(u32 ns_id, std::initializer_list<u32> devs = {})
    {
        struct mnt_namespace *m = sim_mnt_ns_create();
        mnts_.push_back(m);
        EXPECT_EQ(0, GSYM(yorbane_ns_create_id)(m, ns_id));
        for (u32 d : devs)
            EXPECT_EQ(0, GSYM(yorbane_ns_add_dev)(ns_id, d));
        return m;
    }
    // The task is gone (it exited): the fixture does not destroy it again.
    void forget(struct task_struct *t)
    {
        for (auto &p : tasks_)
            if (p == t)
                p = nullptr;
    }
    // A framework request as task t (null: the test process).
    int request(u32 main, u32 sub, const void *in, u32 in_len, void *out, u32 out_len,
                struct task_struct *t = nullptr)
    {
        sim_set_current(t);
        int rc = GSYM(dms_feature_request)(main, sub, nullptr, const_cast<void *>(in), in_len, out, out_len);
        sim_set_current(nullptr);
        return rc;
    }
    std::vector<struct task_struct *> tasks_;
    std::vector<struct mnt_namespace *> mnts_;
};

}  // namespace devproc_test
