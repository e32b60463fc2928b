#pragma once
#include <linux/of.h>
#include <linux/device.h>
#include <linux/platform_device.h>

// The platform device made from the node (null when none was).
struct platform_device *of_find_device_by_node(struct device_node *np);
