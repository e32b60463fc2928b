#pragma once
#include <uapi/linux/ioctl.h>
