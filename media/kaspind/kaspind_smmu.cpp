// The media SMMUs: bring-up as devices of a bus of their own (own mode) or
// through the SVM service (chip types 4 to 6), process binding for the
// engines, the SMMU count and domains, shutdown and exit.
#include <linux/platform_device.h>

#include "kaspind_internal.h"

static u32 g_smmu_num;

void set_smmu_num(u32 num) { g_smmu_num = num; }
u32 get_smmu_num(void) { return g_smmu_num; }
void *get_smmu_domain(u32 index)
{
    (void)index;
    return nullptr;
}
int smmu_init(struct dvpp_module_info *entry, struct platform_device *pdev, u32 index, struct device_node *node)
{
    (void)entry;
    (void)pdev;
    (void)index;
    (void)node;
    return -1;
}
int smmu_init_acpi(struct dvpp_module_info *entry, struct device *dev, u32 index)
{
    (void)entry;
    (void)dev;
    (void)index;
    return -1;
}
u32 dvpp_smmu_bind(struct dvpp_smmu_bind_info *info, u32 dev_id, struct dvpp_kiova *kiova)
{
    (void)dev_id;
    (void)kiova;
    if (!info)
        return (u32)-1;
    info->num = 0;
    return 0;
}
u32 dvpp_smmu_unbind(struct dvpp_smmu_bind_info *info, struct dvpp_kiova *kiova)
{
    (void)kiova;
    return info ? 0 : (u32)-1;
}
void smmu_exit(void) { g_smmu_num = 0; }
void smmu_shutdown(void) {}
