#include "hw/spi.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace {
struct spi_dev_model {
    hw_spi_xfer_fn fn = nullptr;
    void *ctx = nullptr;
    std::deque<uint8_t> rx;
    uint8_t fill = 0xFF;
    unsigned fail_after = 0;
    unsigned fail_count = 0;
    int fail_err = 0;
    std::vector<uint8_t> tx_log;
    size_t transfers = 0;
    uint32_t last_speed = 0;
};
}  // namespace

struct hw_spi_bus {
    unsigned num;
    std::mutex lock;
    std::map<unsigned, spi_dev_model> devs;
};

namespace {
std::mutex g_spi_lock;
std::map<unsigned, hw_spi_bus *> &buses()
{
    static std::map<unsigned, hw_spi_bus *> m;
    return m;
}
}  // namespace

hw_spi_bus *hw_spi_bus_create(unsigned bus_num)
{
    std::lock_guard<std::mutex> g(g_spi_lock);
    if (buses().count(bus_num))
        return nullptr;
    auto *b = new hw_spi_bus;
    b->num = bus_num;
    buses()[bus_num] = b;
    return b;
}
hw_spi_bus *hw_spi_bus_find(unsigned bus_num)
{
    std::lock_guard<std::mutex> g(g_spi_lock);
    auto it = buses().find(bus_num);
    return it == buses().end() ? nullptr : it->second;
}
void hw_spi_bus_destroy(hw_spi_bus *bus)
{
    if (!bus)
        return;
    std::lock_guard<std::mutex> g(g_spi_lock);
    buses().erase(bus->num);
    delete bus;
}
void hw_spi_bus_destroy_all(void)
{
    std::lock_guard<std::mutex> g(g_spi_lock);
    for (auto &kv : buses())
        delete kv.second;
    buses().clear();
}
void hw_spi_set_handler(hw_spi_bus *bus, unsigned cs, hw_spi_xfer_fn fn, void *ctx)
{
    std::lock_guard<std::mutex> g(bus->lock);
    bus->devs[cs].fn = fn;
    bus->devs[cs].ctx = ctx;
}
void hw_spi_queue_rx(hw_spi_bus *bus, unsigned cs, const uint8_t *bytes, size_t n)
{
    std::lock_guard<std::mutex> g(bus->lock);
    bus->devs[cs].rx.insert(bus->devs[cs].rx.end(), bytes, bytes + n);
}
void hw_spi_set_fill(hw_spi_bus *bus, unsigned cs, uint8_t fill)
{
    std::lock_guard<std::mutex> g(bus->lock);
    bus->devs[cs].fill = fill;
}
void hw_spi_fail(hw_spi_bus *bus, unsigned cs, unsigned after, unsigned count, int err)
{
    std::lock_guard<std::mutex> g(bus->lock);
    auto &d = bus->devs[cs];
    d.fail_after = after;
    d.fail_count = count;
    d.fail_err = err;
}
std::vector<uint8_t> hw_spi_tx_log(hw_spi_bus *bus, unsigned cs)
{
    std::lock_guard<std::mutex> g(bus->lock);
    return bus->devs[cs].tx_log;
}
size_t hw_spi_transfer_count(hw_spi_bus *bus, unsigned cs)
{
    std::lock_guard<std::mutex> g(bus->lock);
    return bus->devs[cs].transfers;
}
uint32_t hw_spi_last_speed(hw_spi_bus *bus, unsigned cs)
{
    std::lock_guard<std::mutex> g(bus->lock);
    return bus->devs[cs].last_speed;
}
void hw_spi_log_clear(hw_spi_bus *bus, unsigned cs)
{
    std::lock_guard<std::mutex> g(bus->lock);
    bus->devs[cs].tx_log.clear();
    bus->devs[cs].transfers = 0;
}

int hw_spi_transfer(hw_spi_bus *bus, unsigned cs, const uint8_t *tx, uint8_t *rx, size_t len, uint32_t speed_hz)
{
    hw_spi_xfer_fn fn;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(bus->lock);
        auto &d = bus->devs[cs];
        if (d.fail_count) {
            if (d.fail_after)
                d.fail_after--;
            else {
                d.fail_count--;
                return d.fail_err;
            }
        }
        d.transfers++;
        d.last_speed = speed_hz;
        if (tx)
            d.tx_log.insert(d.tx_log.end(), tx, tx + len);
        else
            d.tx_log.insert(d.tx_log.end(), len, 0);
        fn = d.fn;
        ctx = d.ctx;
        if (!fn) {
            for (size_t i = 0; i < len; i++) {
                uint8_t v = d.fill;
                if (!d.rx.empty()) {
                    v = d.rx.front();
                    d.rx.pop_front();
                }
                if (rx)
                    rx[i] = v;
            }
            return 0;
        }
    }
    // The handler runs without the bus lock: it may call back into the model.
    std::vector<uint8_t> zeros;
    if (!tx) {
        zeros.assign(len, 0);
        tx = zeros.data();
    }
    std::vector<uint8_t> scratch;
    if (!rx) {
        scratch.assign(len, 0);
        rx = scratch.data();
    }
    return fn(ctx, cs, tx, rx, len, speed_hz);
}
