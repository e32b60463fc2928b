// The host data-transfer channel as the device side sees it: pushes are
// recorded for the test, which plays the host.
#include "tavrin/control.h"
#include "tavrin/tdt.h"

#include <mutex>

namespace {

struct State {
    std::mutex mu;
    std::vector<tavrin::Push> pushes;
    int32_t failResult = 0;
    int failTimes = 0;
};

State &S()
{
    static State *s = new State;
    return *s;
}

} // namespace

int32_t TdtDevicePushData(const std::string &channelName, std::vector<TdtPushItem> &items)
{
    tavrin::Push push;
    push.channel = channelName;
    for (const TdtPushItem &item : items) {
        tavrin::PushedItem p;
        p.dataType = item.dataType;
        p.name = item.name;
        p.shape = item.shape;
        p.type = item.type;
        p.length = item.length;
        if (item.data != nullptr) {
            p.bytes.assign(item.data.get(), item.length);
        }
        push.items.push_back(std::move(p));
    }
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.pushes.push_back(std::move(push));
    if (s.failTimes != 0) {
        if (s.failTimes > 0) {
            --s.failTimes;
        }
        return s.failResult;
    }
    return 0;
}

namespace tavrin {

std::vector<Push> Pushes()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().pushes;
}

void FailPush(int32_t result, int times)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().failResult = result;
    S().failTimes = times;
}

void Reset()
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().pushes.clear();
    S().failResult = 0;
    S().failTimes = 0;
}

} // namespace tavrin
