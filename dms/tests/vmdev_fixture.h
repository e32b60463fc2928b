#pragma once
// The virtual-machine unit's build of the host device manager over the two
// model devices: device 0 with 32 AI cores and 6 AI CPUs, device 1 with 32
// AI cores and 20 AI CPUs; helpers for sub-devices and virtual functions.
#include "devquery_fixture.h"

#include <plimsor.h>
#include <polvarik.h>

#include "hvdevmng.h"
#include "vmdev_clients.h"
#include "vmdev_hooks.h"

namespace vmdev_test {

using gornesh_test::ring_contains;

inline const uda_dev_type kMia = {0, 0, 1, 1};
inline const uda_dev_type kMiaAgent = {0, 1, 1, 1};

class VmFixture : public devquery_test::QueryFixture {
protected:
    const char *module_name() override { return "gornesh_vmdev"; }
    void prepare(int i) override
    {
        uint32_t cores = 32, aicpu = i == 0 ? 6 : 20, vector = 7;
        hw_accel_ready_set(acc[i], 0x70, &cores, 4);
        hw_accel_ready_set(acc[i], 0x6c, &aicpu, 4);
        hw_accel_ready_set(acc[i], 0x90, &vector, 4);
    }
    // A virtual function of the virtual-device manager with a template
    // name and an AI CPU bitmap; its vfid.
    u32 make_vf(u32 dev, u32 dtype, const char *name, u16 aicpu_bitmap, u32 vfid = 0)
    {
        const u32 six[6] = {64, 64, 64, 64, 64, 64};
        EXPECT_EQ(0, GSYM(polvarik_set_device_res)(dev, 0xFFFF, 64, six));
        std::vector<uint8_t> rec(VMNG_CREATE_REC_LEN, 0);
        std::memcpy(rec.data(), name, strnlen(name, VMNG_TEMPLATE_NAME_LEN));
        uint32_t bm = aicpu_bitmap;
        std::memcpy(rec.data() + VMNG_SOC_AICPU, &bm, 4);
        EXPECT_EQ(0, GSYM(vmngh_create_container_vdev)(dev, dtype, &vfid, rec.data()));
        return vfid;
    }
    // A request of the unit for (fid, type).
    int resource(u32 dev, u32 tsid, u32 fid, u32 type, u64 *value = nullptr)
    {
        vmdev_request q{};
        q.fid = fid;
        q.info_type = type;
        int ret = GSYM(vmdev_get_dev_resource)(dev, tsid, &q);
        if (value)
            *value = q.value;
        return ret;
    }
    std::pair<u32, u32> stored(u32 dev, u32 fid)
    {
        u32 aicore = 0, aicpu = 0;
        GSYM(vmdev_stored_cores)(dev, fid, &aicore, &aicpu);
        return {aicore, aicpu};
    }
    u32 vector(u32 dev, u32 fid)
    {
        u32 n = 0;
        EXPECT_EQ(0, GSYM(vmdev_get_vector_core_num)(dev, fid, &n));
        return n;
    }
};

}  // namespace vmdev_test
