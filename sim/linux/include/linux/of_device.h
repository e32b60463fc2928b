#pragma once
#include <linux/of.h>
#include <linux/device.h>
