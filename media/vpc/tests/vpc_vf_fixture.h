// The virtual-device manager's records for the VF tests of the channel
// layer.
#ifndef MEDIA_VPC_TESTS_VPC_VF_FIXTURE_H
#define MEDIA_VPC_TESTS_VPC_VF_FIXTURE_H

#include <cstring>
#include <vector>

#include "kaspind_vf.h"
#include "vdevmgr.h"
#include "vpc_vf.h"

namespace vpctest {

// The manager's instance record of VF `vf` of device 0 with `vpc`
// picture-processor cores and `vdec` + `jpegd` decoder cores.
inline std::vector<uint8_t> vf_instance(u32 vf, u32 vpc, u32 vdec = 1, u32 jpegd = 1, u32 aicpu = 0x6)
{
    std::vector<uint8_t> r(ESKARN_INSTANCE_SIZE, 0);
    auto put = [&](u32 off, u32 v) { memcpy(&r[off], &v, 4); };
    put(ESKARN_INST_TYPE, DVPP_ESKARN_CLIENT_TYPE);
    put(ESKARN_INST_DEVID, 0);
    put(ESKARN_INST_VFID, vf);
    put(ESKARN_INST_CORE_NUM, 1);
    put(ESKARN_INST_TOTAL_CORE_NUM, 4);
    put(ESKARN_INST_AICPU_BITMAP, aicpu);
    put(VPC_VF_REC_JPEGD_CORES, jpegd);
    put(VPC_VF_REC_VDEC_CORES, vdec);
    put(VPC_VF_REC_VPC_CORES, vpc);
    return r;
}

}  // namespace vpctest

#endif
