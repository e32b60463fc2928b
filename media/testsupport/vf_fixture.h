// VFs for the engines' tests, as the host brings them: instance records of
// the virtual-device manager stand-in to the media common module (which
// calls every engine's VF operations), processes the device manager binds
// to a VF, and channel admissions taken through an engine's test-build
// admission seam and given back however the test ends.
#ifndef MEDIA_TESTSUPPORT_VF_FIXTURE_H
#define MEDIA_TESTSUPPORT_VF_FIXTURE_H

#include <gtest/gtest.h>

#include "cadwenor.h"
#include "kernel_fixture.h"
#include "vdevmgr.h"

// The media common module's test engines (module kaspind_vf_engines_tmod):
// they play the engines a test does not load and accept every VF.
void vfe_register(u32 mask);
void vfe_reset(void);

namespace mediatest {

constexpr u32 kVfClient = 4;  // the media common module's client type

// An instance record of VF `vf` on device `dev`: `core_num` of
// `total_core_num` AI cores, device template `dtype`, no engine cores yet,
// AI CPUs 0 and 1.
inline struct eskarn_instance vf_instance(u32 dev, u32 vf, u32 core_num = 1, u32 total_core_num = 4, u32 dtype = 0)
{
    struct eskarn_instance rec = {};
    rec.type = kVfClient;
    rec.dev_id = dev;
    rec.vfid = vf;
    rec.core_num = core_num;
    rec.total_core_num = total_core_num;
    rec.dtype = dtype;
    rec.aicpu_bitmap = 0x3;
    return rec;
}

// The manager sends `rec` to the media common module: VDEVMGR_INSTANCE_INIT
// sets the VF up, VDEVMGR_INSTANCE_UNINIT takes it down. The module's code.
inline int vf_send(int which, struct eskarn_instance rec)
{
    return SIM_EXPORT(vdevmgr_send_record)(kVfClient, which, &rec, sizeof(rec));
}

// The device manager binds the process `tgid` to VF `vf` of device 0.
inline void bind_to_vf(int tgid, u32 vf)
{
    EXPECT_EQ(SIM_EXPORT(cadwenor_add_host_pid)(tgid, 0, vf, 1000 + (u32)tgid, 0), 0) << "process " << tgid;
}

// Channel admissions of one (device, interface mode) taken through an
// engine's admission seam `admit(dev, mode, &vf)` without channels behind
// them, each given back by `give_back(dev, vf)`; what is still held when
// the holder ends is given back then.
template <class Admit, class GiveBack>
class HeldAdmissions {
public:
    HeldAdmissions(Admit admit, GiveBack give_back, u32 dev, u32 mode = 0)
        : admit_(admit), give_back_(give_back), dev_(dev), mode_(mode)
    {
    }
    HeldAdmissions(const HeldAdmissions &) = delete;
    HeldAdmissions &operator=(const HeldAdmissions &) = delete;
    ~HeldAdmissions()
    {
        for (; held_ > 0; held_--)
            give_back_(dev_, vf_);
    }

    // One admission: the seam's code; held when 0 (vf() is then the VF the
    // seam chose).
    int admit()
    {
        u32 vf = 9;
        int r = admit_(dev_, mode_, &vf);
        if (r == 0) {
            vf_ = vf;
            held_++;
        }
        return r;
    }
    // `n` admissions in a row, each granted for VF `want`.
    ::testing::AssertionResult admit_all(u32 n, u32 want)
    {
        for (u32 k = 0; k < n; k++) {
            int r = admit();
            if (r != 0)
                return ::testing::AssertionFailure() << "admission " << k << " answered " << r;
            if (vf_ != want)
                return ::testing::AssertionFailure() << "admission " << k << " went to VF " << vf_;
        }
        return ::testing::AssertionSuccess();
    }
    // Gives one held admission back.
    void give_back()
    {
        ASSERT_GT(held_, 0u) << "no admission held";
        give_back_(dev_, vf_);
        held_--;
    }
    u32 held() const { return held_; }
    u32 vf() const { return vf_; }

private:
    Admit admit_;
    GiveBack give_back_;
    u32 dev_, mode_;
    u32 vf_ = 0;
    u32 held_ = 0;
};

}  // namespace mediatest

#endif
