/*
 * Test control of the host data-transfer channel: every push as it arrived
 * (items copied, bytes included) and injected failures.
 */
#ifndef TAVRIN_CONTROL_H
#define TAVRIN_CONTROL_H

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

struct PushedItem {
    uint32_t dataType = 0;
    std::string name;
    std::string shape;
    std::string type;
    uint64_t length = 0;
    std::string bytes;  // the length bytes the item's data held
};

struct Push {
    std::string channel;
    std::vector<PushedItem> items;
};

std::vector<Push> Pushes();
// The next `times` pushes answer result and are still recorded.
void FailPush(int32_t result, int times = 1);
void Reset();

} // namespace tavrin

#endif
