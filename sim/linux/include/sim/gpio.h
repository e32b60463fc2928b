#pragma once
// Test side of the GPIO lines: the level outside hardware drives on an
// input, and what drivers did with a line.
#include <string>

// Level (0 or 1) on the line when it is an input.
void sim_gpio_drive(unsigned gpio, int level);
// The level the line drives as an output, or -1 when it is an input.
int sim_gpio_output(unsigned gpio);
// The label of the line's owner; empty when unclaimed.
std::string sim_gpio_owner(unsigned gpio);
// The number of requests made of the line so far.
unsigned sim_gpio_requests(unsigned gpio);
