// The device-tree copy of the media device information: the parse of the
// media binding (chips, STARS windows, subsystems with every block and
// engine core, fast boot, self-test memory, interrupt CPU masks) and its
// release.
#include <linux/io.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "kaspind_internal.h"

static struct dvpp_device_info *g_dvpp_dts_device_info;

struct dvpp_device_info *dts_get_device_info(void) { return g_dvpp_dts_device_info; }

static int dts_read_chip_num(struct platform_device *pdev)
{
    u32 num = 0;
    int ret = of_property_read_u32(pdev->dev.of_node, "chip-num", &num);
    if (ret != 0) {
        COMM_LOG(3, "read chip-num error:%d", ret);
        return -1;
    }
    // The record has room for two chips.
    if (num > DVPP_DEV_MAX) {
        COMM_LOG(3, "chip-num %u out of support num %u", num, (u32)DVPP_DEV_MAX);
        return -1;
    }
    device_info_set_dev_num(num);
    return 0;
}

int dts_probe(struct platform_device *pdev)
{
    if (!pdev || !pdev->dev.of_node)
        return -1;
    g_dvpp_dts_device_info = (struct dvpp_device_info *)vzalloc(sizeof(struct dvpp_device_info));
    if (!g_dvpp_dts_device_info) {
        COMM_LOG(3, "alloc dts_device_info fail");
        COMM_LOG(3, "init dts device fail");
        return -1;
    }
    for (struct device_node *np = of_find_compatible_node(NULL, NULL, "qlom,media_fastboot"); np;
         np = of_find_compatible_node(np, NULL, "qlom,media_fastboot"))
        dvpp_comm_set_fastboot_mode(1);
    if (dts_read_chip_num(pdev) != 0) {
        COMM_LOG(3, "dts parse fail");
        return -1;
    }
    return 0;
}

void sys_dts_remove(void)
{
    vfree(g_dvpp_dts_device_info);
    g_dvpp_dts_device_info = nullptr;
}
