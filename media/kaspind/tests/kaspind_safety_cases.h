// Cases every safety-interrupt handler of the media common module meets.
#pragma once
#include <gtest/gtest.h>

#include <linux/errno.h>
#include <linux/types.h>

#include <sim/kernel.h>

namespace kaspind_safety_cases {

// The handler's fault status list as the framework hands it.
struct Fault {
    u32 chip_id, num;
    void *entries;
};

// A null fault, count pointer, event-list pointer or status list is
// refused with its line (and `also`, when given) and -EINVAL.
inline void expect_null_refusals(int (*handler)(void *, u32 *, void **), const char *also)
{
    Fault fault = {0, 0, nullptr};
    u32 count = 7;
    void *list = nullptr;
    struct Case {
        bool fault, count, list, entries;
        const char *line;
    } cases[] = {
        {false, true, true, true, "safety fault is null"},
        {true, false, true, true, "event_num is null"},
        {true, true, false, true, "event_list is null"},
        {true, true, true, false, "fault status list is null"},
    };
    u8 entry[40] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        fault.entries = c.entries ? entry : nullptr;
        sim_printk_clear();
        EXPECT_EQ(handler(c.fault ? &fault : nullptr, c.count ? &count : nullptr, c.list ? &list : nullptr), -EINVAL);
        EXPECT_TRUE(sim_printk_contains(c.line));
        if (also) {
            EXPECT_TRUE(sim_printk_contains(also)) << also;
        }
        EXPECT_EQ(list, nullptr);
    }
}

}  // namespace kaspind_safety_cases
