// What the system module's tests share: the media stack with the outside
// stand-ins loaded first, typed slots of module id 2, and the system device
// opened as one of several user processes.
#ifndef MEDIA_ULVARIS_TESTS_SYS_FIXTURE_H
#define MEDIA_ULVARIS_TESTS_SYS_FIXTURE_H

#include <fcntl.h>

#include <string>
#include <vector>

#include "media_fixture.h"
#include "mtest_media.h"
#include "mtest_sysdeps.h"
#include "sys_internal.h"

#include <linux/ioctl.h>

namespace systest {

// A slot of the system export table typed as the declaration `fn`.
#define SYS(slot, fn) (media_slot(QM_ID_SYS, slot, (decltype(&fn))nullptr))
// The same for a slot whose function type is `type`.
#define SYST(slot, type) (media_slot(QM_ID_SYS, slot, (type *)nullptr))
// An export of a test module, typed as its declaration.
#define TM(sym) SIM_EXPORT(sym)

inline u32 chip_word(u32 name, u32 version) { return SYS_CHIP_INFO_WORD(name, version); }

class SysTest : public mediatest::MediaTest {
protected:
    SysTest() { pre_modules_ = {"mtest_sysdeps"}; }
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        if (load_on_setup_)
            gate_all(7);
    }
    void TearDown() override
    {
        for (struct file *f : files_)
            if (f)
                sim_close(f);
        files_.clear();
        sim_set_current(nullptr);
        for (struct task_struct *t : tasks_)
            sim_task_destroy(t);
        tasks_.clear();
        mediatest::MediaTest::TearDown();
    }
    // Loads everything before the system module; then the system module's
    // load result (the stack is recorded for unloading when it loads).
    int load_until_sys()
    {
        struct hw_chipregs regs = hw_chipregs_create();
        hw_chipregs_set_platform(&regs, chip_platform_);
        hw_chipregs_set_chip_info(&regs, chip_info_);
        hw_chipregs_set_alt_chip_info(&regs, chip_info_alt_);
        for (const std::string &m : pre_modules_) {
            EXPECT_EQ(sim_module_load(m.c_str()), 0) << m;
            loaded_.push_back(m);
        }
        for (const std::string &m : mediatest::media_modules()) {
            if (m == "ulvaris")
                break;
            EXPECT_EQ(sim_module_load(m.c_str()), 0) << m;
            loaded_.push_back(m);
        }
        gate_all(7);
        int ret = sim_module_load("ulvaris");
        if (ret == 0)
            loaded_.push_back("ulvaris");
        return ret;
    }
    // A user process of its own (the calling thread acts as it).
    struct task_struct *process(const char *comm = "proc", bool compat32 = false)
    {
        sim_task_desc d;
        d.comm = comm;
        d.compat32 = compat32;
        struct task_struct *t = sim_task_create(d);
        tasks_.push_back(t);
        return t;
    }
    // Opens the system device as the current task (null and *err on failure).
    struct file *open_sys(int *err = nullptr)
    {
        struct file *f = sim_open("/dev/sys", O_RDWR, err);
        if (f)
            files_.push_back(f);
        return f;
    }
    int close_sys(struct file *f)
    {
        for (auto &x : files_)
            if (x == f)
                x = nullptr;
        return sim_close(f);
    }
    // An ioctl with the record in the current process's memory.
    static u32 ioc(struct file *f, unsigned int cmd, void *arg)
    {
        size_t size = _IOC_SIZE(cmd);
        if (arg && size)
            sim_user_map(arg, size);
        u32 r = (u32)sim_ioctl(f, cmd, (unsigned long)arg);
        if (arg && size)
            sim_user_unmap(arg);
        return r;
    }
public:
    static s32 query_sys_state()
    {
        int state = 0;
        cmpi_module_info *info = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_SYS);
        if (!info || !info->pfn_query_state)
            return -1;
        info->pfn_query_state(&state);
        return state;
    }

protected:
    std::vector<struct file *> files_;
    std::vector<struct task_struct *> tasks_;
};

}  // namespace systest

#endif
