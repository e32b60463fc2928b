#pragma once
// The crash-box command numbers as the system's <linux/ioctl.h> encodes them
// for records of the crash box's sizes.
extern const unsigned int g_kbox_ioctl_ref_export;
extern const unsigned int g_kbox_ioctl_ref_query;
