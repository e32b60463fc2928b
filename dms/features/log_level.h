#pragma once
// The log-level proc file "/proc/torvel_drv/log_level": the console log
// level (0 to 7, initially 3) handed to user-space callers.
#include <linux/types.h>

#define LOG_LEVEL_DEFAULT 3
#define LOG_LEVEL_INFO_LEN 3

int log_level_file_init(void);
void log_level_file_remove(void);
int log_level_get(void);
