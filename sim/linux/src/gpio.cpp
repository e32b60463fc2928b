// GPIO lines of the host and the generic timer's counter.
#include "internal.h"

#include <asm/arch_timer.h>
#include <linux/errno.h>
#include <linux/gpio.h>
#include <linux/kernel.h>

#include <atomic>
#include <mutex>
#include <string>

#include <sim/arch_timer.h>
#include <sim/gpio.h>

namespace {
// The state of one line. The driven and outside levels are kept apart, so changing direction loses
// neither.
struct Line {
    bool claimed = false;
    bool output = false;
    int driven = 0;  // by the line as an output
    int level = 0;   // by the outside on an input
    // Counts every request for a valid line, including those refused with -EBUSY.
    unsigned requests = 0;
    std::string owner;
};
std::mutex g_gpio_lock;
Line g_lines[ARCH_NR_GPIOS];
std::atomic<u32> g_timer_rate{100000000};
}  // namespace

bool gpio_is_valid(int gpio) { return gpio >= 0 && gpio < ARCH_NR_GPIOS; }

// The first caller gets the line; a second gets -EBUSY and the first owner's label stays. After
// both calls the request count is 2.
int gpio_request(unsigned gpio, const char *label)
{
    // A negative number passed as unsigned becomes a huge one, so this single test refuses it too.
    if (gpio >= ARCH_NR_GPIOS)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_gpio_lock);
    Line &l = g_lines[gpio];
    l.requests++;
    if (l.claimed)
        return -EBUSY;
    l.claimed = true;
    l.owner = label ? label : "?";
    return 0;
}

void gpio_free(unsigned gpio)
{
    if (gpio >= ARCH_NR_GPIOS)
        return;
    std::lock_guard<std::mutex> g(g_gpio_lock);
    if (!g_lines[gpio].claimed)
        printk(KERN_WARNING "gpio: freeing line %u that is not requested\n", gpio);
    // Only the claim and the label go. Direction, levels and the request count stay until
    // gpio_reset.
    g_lines[gpio].claimed = false;
    g_lines[gpio].owner.clear();
}

int gpio_direction_input(unsigned gpio)
{
    if (gpio >= ARCH_NR_GPIOS)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_gpio_lock);
    g_lines[gpio].output = false;
    return 0;
}

int gpio_direction_output(unsigned gpio, int value)
{
    if (gpio >= ARCH_NR_GPIOS)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_gpio_lock);
    // Direction and value change under one lock, so no reader sees the line as an output with its
    // old value.
    g_lines[gpio].output = true;
    g_lines[gpio].driven = value ? 1 : 0;
    return 0;
}

int gpio_get_value(unsigned gpio)
{
    if (gpio >= ARCH_NR_GPIOS)
        return 0;
    std::lock_guard<std::mutex> g(g_gpio_lock);
    const Line &l = g_lines[gpio];
    return l.output ? l.driven : l.level;
}

void gpio_set_value(unsigned gpio, int value)
{
    if (gpio >= ARCH_NR_GPIOS)
        return;
    std::lock_guard<std::mutex> g(g_gpio_lock);
    // A value set while the line is an input is dropped, not saved for a later switch to output.
    if (g_lines[gpio].output)
        g_lines[gpio].driven = value ? 1 : 0;
}

void sim_gpio_drive(unsigned gpio, int level)
{
    if (gpio >= ARCH_NR_GPIOS)
        return;
    std::lock_guard<std::mutex> g(g_gpio_lock);
    // Stored even while the line is an output; gpio_get_value shows it once the line is an input
    // again.
    g_lines[gpio].level = level ? 1 : 0;
}

int sim_gpio_output(unsigned gpio)
{
    if (gpio >= ARCH_NR_GPIOS)
        return -1;
    std::lock_guard<std::mutex> g(g_gpio_lock);
    // -1 tells an input or an invalid line from an output driven low.
    return g_lines[gpio].output ? g_lines[gpio].driven : -1;
}

std::string sim_gpio_owner(unsigned gpio)
{
    if (gpio >= ARCH_NR_GPIOS)
        return {};
    std::lock_guard<std::mutex> g(g_gpio_lock);
    return g_lines[gpio].owner;
}

unsigned sim_gpio_requests(unsigned gpio)
{
    if (gpio >= ARCH_NR_GPIOS)
        return 0;
    std::lock_guard<std::mutex> g(g_gpio_lock);
    return g_lines[gpio].requests;
}

u64 arch_timer_read_counter(void)
{
    // The product needs 128 bits: at the default rate of 100000000, 64 bits would overflow after
    // about 184 seconds. One second gives 100000000 ticks.
    unsigned __int128 ticks = (unsigned __int128)simk::now_ns() * g_timer_rate.load();
    return (u64)(ticks / 1000000000u);
}

u32 arch_timer_get_rate(void) { return g_timer_rate.load(); }

void sim_arch_timer_set_rate(u32 hz)
{
    // Zero is ignored. The counter is computed from the whole of the layer's time, so a new rate
    // rescales past ticks too and the counter jumps.
    if (hz)
        g_timer_rate.store(hz);
}

namespace simk {
void gpio_reset()
{
    std::lock_guard<std::mutex> g(g_gpio_lock);
    for (Line &l : g_lines)
        l = Line{};
    g_timer_rate.store(100000000);
}
}  // namespace simk
