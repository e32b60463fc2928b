// The ACPI copy of the media device information: one "DVPP0000" device per
// probe, each saying what it is in its "engine_type" property.
#include <linux/acpi.h>
#include <linux/platform_device.h>
#include <linux/property.h>
#include <linux/string.h>

#include "kaspind_internal.h"

static struct dvpp_device_info g_dvpp_acpi_device_info;
static bool g_acpi_info_cleared;

struct dvpp_device_info *acpi_get_device_info(void) { return &g_dvpp_acpi_device_info; }

int acpi_probe(struct platform_device *pdev)
{
    if (!pdev) {
        COMM_LOG(3, "dvpp platform device is NULL");
        return -1;
    }
    if (!g_acpi_info_cleared) {
        memset(&g_dvpp_acpi_device_info, 0, sizeof(g_dvpp_acpi_device_info));
        g_acpi_info_cleared = true;
    }
    const char *type = nullptr;
    int ret = device_property_read_string(&pdev->dev, "engine_type", &type);
    if (ret != 0 || !type) {
        COMM_LOG(3, "read module type error: %d", ret);
        COMM_LOG(3, "not support mode type");
        return -1;
    }
    if (strncmp(type, "chip_info", strlen("chip_info")) == 0) {
        u32 num = 0;
        ret = device_property_read_u32(&pdev->dev, "chip_num", &num);
        if (ret != 0 || num > DVPP_DEV_MAX) {
            COMM_LOG(3, "read chip_num: %d", ret);
            COMM_LOG(3, "config module info error");
            return -1;
        }
        device_info_set_dev_num(num);
        return 0;
    }
    return 0;
}

void acpi_remove(void)
{
    g_acpi_info_cleared = false;
    COMM_LOG(7, "sys_acpi_remove");
}
