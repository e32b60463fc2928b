/*
 * Lets other modules and tests call the provider's exports directly.
 */
#pragma once
#include <linux/types.h>

int simtest_provider_add(int a, int b);
int simtest_provider_alloc_two(void);
extern int simtest_provider_value;
