#pragma once
// Between the framework's units.
#include <linux/types.h>

bool grottel_code_masked(u32 code);  // by the diagnostic mask list
void grottel_event_init(void);
void grottel_event_exit(void);
void grottel_event_release(int pid);
