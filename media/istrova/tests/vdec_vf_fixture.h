// The decoder's VF tests: the decoder fixture with the JPEG decoder (two
// cores of its core model) and the virtual-device manager stand-in loaded,
// so that VFs are set up, changed and taken down as the host does it:
// through the manager's records to the media common module, which calls
// the engines' VF operations. The picture processor's are its channel
// layer's when the fixture loads it, and the PNG and encoder operations
// (and the picture processor's in raw mode) are the media common module's
// test engines (they accept every VF).
#ifndef MEDIA_ISTROVA_TESTS_VDEC_VF_FIXTURE_H
#define MEDIA_ISTROVA_TESTS_VDEC_VF_FIXTURE_H

#include "vdec_fixture.h"

#include <sstream>
#include <string>

#include "jpegd_model.h"
#include "kaspind_vf.h"
#include "ulvaris.h"
#include "vdec_vf.h"
#include "vf_fixture.h"
#include "vpc_vf.h"
#include "yorbane.h"

namespace vdecvf {

constexpr long E(u32 code) { return (long)(s32)code; }
constexpr uint64_t kDec = 0x7C000000, kTop = 0x7C100000, kCvdr = 0x7C200000;
constexpr unsigned kJpegCores = 2;  // JPEG decoding cores the scheduler has

// A VF as the manager describes it: device, VF, the decoder's two core
// words and the picture processor's (counts, or bitmaps on chip types 4 to
// 6). The picture processor's core gives the VF the post-processing
// channels of its video channels.
struct VfRec {
    u32 dev = 0, vf = 1;
    u32 jpegd = 0, vdec = 1;
    u32 vpc = 1;
};

// The VF set-up over a decoder fixture `Base` (the plain one, or one of
// its kinds that decode pictures).
template <class Base>
class VdecVfOn : public Base {
protected:
    using typename Base::User;
    using Base::kIrqBase;
    using Base::kSid;
    using Base::load;
    using Base::load_vdec_;
    using Base::pre_modules_;
    using Base::smmu_;
    using Base::unload_stack;
    using Base::vdec_params_;
    using Base::with_vpc_;

    VdecVfOn()
    {
        pre_modules_.insert(pre_modules_.end(), {"svmattr", "cadwenor", "vdevmgr", "yorbane"});
        load_vdec_ = false;
    }
    void describe(hw_media_desc &d) override
    {
        Base::describe(d);
        if (this->HasFatalFailure())
            return;
        j_ = mediatest::place_jpegd(d, {kDec, kTop, kCvdr, kJpegCores, kIrqBase});
        ASSERT_NE(j_, nullptr);
        for (unsigned i = 0; i < kJpegCores; i++) {
            hw_jpegd_set_dma(j_, i, mediatest::smmu_dma, &smmu_, kSid);
            this->bind_smmu_in_place(hw_jpegd_engine(j_), i);
        }
    }
    void SetUp() override
    {
        Base::SetUp();
        if (this->HasFatalFailure())
            return;
        load("vestrom");
        load("kaspind_vf_engines_tmod");
        if (this->HasFatalFailure())
            return;
        SIM_EXPORT(vfe_reset)();
        // The VPC channel layer takes its own part of a VF when it is
        // loaded; the test engines play the others'.
        SIM_EXPORT(vfe_register)((1u << DVPP_CALC_PNGD) | (this->with_vpc_ ? 0u : 1u << DVPP_CALC_VPC) |
                                 (1u << DVPP_CALC_VENC));
        load("istrova", vdec_params_);
        if (this->HasFatalFailure())
            return;
        ASSERT_GT(sim_write_file("/proc/umap/logmpp", "all=7\n"), 0);
        // The stack's chip (type 0): 12 video and 16 JPEG decoding cores
        // per device.
        ASSERT_EQ(SIM_EXPORT(vdec_get_ip_num_per_device)(), 12u);
        ASSERT_EQ(SIM_EXPORT(jpegd_get_ip_num_per_device)(), 16u);
    }
    void TearDown() override
    {
        if (sim_module_loaded("ulvaris"))
            SIM_EXPORT(ulvaris_test_set_chip_type)(0);
        unload_stack();
        hw_jpegd_destroy(j_);
        j_ = nullptr;
        Base::TearDown();
    }

    static int send(int which, const VfRec &r)
    {
        struct eskarn_instance rec = mediatest::vf_instance(r.dev, r.vf);
        rec.engine_cores[ESKARN_ENGINE_JPEGD] = r.jpegd;
        rec.engine_cores[ESKARN_ENGINE_VDEC] = r.vdec;
        rec.engine_cores[ESKARN_ENGINE_VPC] = r.vpc;
        return mediatest::vf_send(which, rec);
    }
    static int setup(const VfRec &r) { return send(VDEVMGR_INSTANCE_INIT, r); }
    static int takedown(const VfRec &r) { return send(VDEVMGR_INSTANCE_UNINIT, r); }
    static int change(u32 dev, u32 vf, u32 cpus)
    {
        return SIM_EXPORT(vdevmgr_update_vf)(mediatest::kVfClient, dev, vf, cpus, cpus);
    }
    static u32 quota(u32 dev, u32 vf) { return SIM_EXPORT(vdec_vf_max_chn_num)(dev, vf); }
    static u32 created(u32 dev, u32 vf) { return SIM_EXPORT(vdec_vf_created_chn_num)(dev, vf); }
    // The picture processor's share of a VF: its post-processing channels
    // of video channels among them.
    static vpc_vf_quota vpc_quota(u32 dev, u32 vf)
    {
        vpc_vf_quota q = {};
        EXPECT_EQ(SIM_EXPORT(vpc_get_vf_quota)(dev, vf, &q), 0);
        return q;
    }
    static bool threads(u32 dev, u32 vf)
    {
        int n = 0;
        for (u32 k = 0; k < VDEC_VF_THREAD_KINDS; k++)
            n += SIM_EXPORT(vdec_vf_thread_running)(dev, vf, k) ? 1 : 0;
        EXPECT_TRUE(n == 0 || n == (int)VDEC_VF_THREAD_KINDS) << "threads of a VF come and go together";
        return n == (int)VDEC_VF_THREAD_KINDS;
    }
    // The video cores of the device the firmware gave to `vf`.
    static u32 video_cores_of(u32 dev, u32 vf)
    {
        u32 n = 0;
        for (u32 i = 0; i < 12; i++)
            n += SIM_EXPORT(query_vdec_vf_id)(dev, i) == vf ? 1 : 0;
        return n;
    }
    static u32 jpeg_cores_of(u32 dev, u32 vf)
    {
        u32 n = 0;
        for (u32 i = 0; i < kJpegCores; i++)
            n += SIM_EXPORT(query_jpegd_vf_id)(dev, i) == vf ? 1 : 0;
        return n;
    }
    static std::string granted(u32 dev, u32 vf, u32 q, u32 sum)
    {
        std::ostringstream s;
        s << "vdec_chn_calc_init success, dev_id = " << dev << ", vfid = " << vf << ", max_chn_num = " << q
          << ", calculated_chn_num = " << sum;
        return s.str();
    }

    // A process the device manager binds to VF `vf`; its creates ask for
    // the VF (interface mode 1).
    struct VfUser : User {
        explicit VfUser(u32 vf, const char *comm = "vf_user") : User(comm)
        {
            mediatest::bind_to_vf((int)this->p.task()->tgid, vf);
        }
        long create_vf(u32 chn, u32 w = 128)
        {
            vdec_create_rec r = vdectest::create_rec(chn, vdectest::h264_attr(w, w));
            r.interface_mode = 1;
            return this->ioctl(VDEC_IOC_CREATE_CHN, &r);
        }
    };

    struct hw_jpegd *j_ = nullptr;
};

class VdecVfTest : public VdecVfOn<vdectest::VdecTest> {};

}  // namespace vdecvf

#endif
