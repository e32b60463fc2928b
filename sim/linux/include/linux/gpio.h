#pragma once
// The host's GPIO lines 0 to 511 through the legacy number-based calls. A
// line is claimed with gpio_request (one owner at a time) and read raw: an
// input answers the level a test drives (sim_gpio_drive in <sim/gpio.h>),
// an output the level it drives itself.
#include <linux/types.h>

#define ARCH_NR_GPIOS 512

#ifdef __cplusplus
extern "C" {
#endif
bool gpio_is_valid(int gpio);
// -EINVAL out of range, -EBUSY when the line is claimed.
int gpio_request(unsigned gpio, const char *label);
void gpio_free(unsigned gpio);
int gpio_direction_input(unsigned gpio);
int gpio_direction_output(unsigned gpio, int value);
// The raw level, 0 or 1 (0 for a line out of range).
int gpio_get_value(unsigned gpio);
void gpio_set_value(unsigned gpio, int value);
#define gpio_get_value_cansleep gpio_get_value
#define gpio_set_value_cansleep gpio_set_value
#ifdef __cplusplus
}
#endif
