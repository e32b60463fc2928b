// The virtual-device manager's records for the VF tests of the channel
// layer.
#ifndef MEDIA_VPC_TESTS_VPC_VF_FIXTURE_H
#define MEDIA_VPC_TESTS_VPC_VF_FIXTURE_H

#include <cstring>
#include <vector>

#include "vpc_services_fixture.h"
// After the test framework's headers.
#include "kaspind_vf.h"
#include "vdevmgr.h"
#include "vpc_vf.h"

void vfe_register(u32 mask);

namespace vpctest {

// The services stack over the device manager and the virtual-device
// manager stand-ins, the other engines' VF callbacks played by a test
// module (they accept every VF), with `cores` picture-processor cores.
class VpcVfBase : public VpcServicesBase {
protected:
    explicit VpcVfBase(u32 cores)
    {
        per_chip_ = cores;
        pre_modules_.insert(pre_modules_.end(), {"cadwenor", "vdevmgr"});
    }
    void SetUp() override
    {
        VpcServicesBase::SetUp();
        if (HasFatalFailure())
            return;
        load("kaspind_vf_engines_tmod");
        SIM_EXPORT(vfe_register)((1u << DVPP_CALC_PNGD) | (1u << DVPP_CALC_VDEC) | (1u << DVPP_CALC_VENC));
    }
};

// The manager's instance record of VF `vf` of device 0 with `vpc`
// picture-processor cores and `vdec` + `jpegd` decoder cores, filled as
// the manager fills it (its record type, each engine's core word by the
// manager's engine order), so that the channel layer reads it as every
// other engine does.
inline std::vector<uint8_t> vf_instance(u32 vf, u32 vpc, u32 vdec = 1, u32 jpegd = 1, u32 aicpu = 0x6)
{
    struct eskarn_instance rec = {};
    rec.type = DVPP_ESKARN_CLIENT_TYPE;
    rec.dev_id = 0;
    rec.vfid = vf;
    rec.core_num = 1;
    rec.total_core_num = 4;
    rec.aicpu_bitmap = aicpu;
    rec.engine_cores[ESKARN_ENGINE_JPEGD] = jpegd;
    rec.engine_cores[ESKARN_ENGINE_VDEC] = vdec;
    rec.engine_cores[ESKARN_ENGINE_VPC] = vpc;
    std::vector<uint8_t> r(sizeof(rec));
    memcpy(r.data(), &rec, sizeof(rec));
    return r;
}

}  // namespace vpctest

#endif
