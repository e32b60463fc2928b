#pragma once
// The accelerator model the message-device programs share: one physical
// function offering `vfs` virtual functions, enumerated with its VFs
// enabled; and the host receiver that answers with the request inverted.
#include <sim/pci.h>

#include <linux/pci.h>

#include <devdrv_pci_ids.h>
#include <hw/accel.h>

#include <delmire.h>

namespace delmire_test {

// The model and its PF, or null (the model is destroyed again).
inline hw_accel *vf_accel_create(const char *name, u16 vfs, pci_dev **pf)
{
    hw_accel_config c{};
    c.name = name;
    c.device = DEVDRV_PCI_DEVICE_PF_B;
    c.chip_type = DEVDRV_CHIP_TYPE_B;
    c.num_devs = 1;
    c.total_vfs = vfs;
    c.osc_freq_hz = 1000000;
    hw_accel *acc = hw_accel_create(&c);
    *pf = acc ? sim_pci_add(hw_accel_pci(acc)) : nullptr;
    if (!*pf || pci_enable_sriov(*pf, vfs)) {
        if (*pf)
            sim_pci_remove(*pf);
        *pf = nullptr;
        hw_accel_destroy(acc);
        return nullptr;
    }
    return acc;
}

inline int host_not(u32, u32, struct vmng_msg_rx_info *info)
{
    u8 *p = static_cast<u8 *>(info->data);
    for (u32 i = 0; i < info->in_data_len; i++)
        p[i] = (u8)~p[i];
    *info->real_out_len = info->in_data_len;
    return 0;
}

}  // namespace delmire_test
