#pragma once
// SPI bus models: a bus number with devices on chip selects. The kernel
// layer's SPI controller hands each transfer to the bus's model: the bytes
// the driver sends are logged, and the bytes it receives come from the
// device's handler or, without one, from a queue the test fills (then a
// fill byte). A test can make transfers fail.
#include <cstddef>
#include <cstdint>
#include <vector>

struct hw_spi_bus;
// One transfer on chip select `cs`: tx (null: the driver sends zeros) and
// rx (null: the driver discards) of len bytes. 0, or a negative errno that
// fails the message.
typedef int (*hw_spi_xfer_fn)(void *ctx, unsigned cs, const uint8_t *tx, uint8_t *rx, size_t len,
                              uint32_t speed_hz);

struct hw_spi_bus *hw_spi_bus_create(unsigned bus_num);
struct hw_spi_bus *hw_spi_bus_find(unsigned bus_num);
void hw_spi_bus_destroy(struct hw_spi_bus *bus);
void hw_spi_bus_destroy_all(void);
void hw_spi_set_handler(struct hw_spi_bus *bus, unsigned cs, hw_spi_xfer_fn fn, void *ctx);
// Bytes the device answers with, in order; after them it answers `fill`.
void hw_spi_queue_rx(struct hw_spi_bus *bus, unsigned cs, const uint8_t *bytes, size_t n);
void hw_spi_set_fill(struct hw_spi_bus *bus, unsigned cs, uint8_t fill);
// The next `count` transfers on cs fail with err (after `after` good ones).
void hw_spi_fail(struct hw_spi_bus *bus, unsigned cs, unsigned after, unsigned count, int err);
// Every byte sent on cs so far, and the number of transfers.
std::vector<uint8_t> hw_spi_tx_log(struct hw_spi_bus *bus, unsigned cs);
size_t hw_spi_transfer_count(struct hw_spi_bus *bus, unsigned cs);
uint32_t hw_spi_last_speed(struct hw_spi_bus *bus, unsigned cs);
void hw_spi_log_clear(struct hw_spi_bus *bus, unsigned cs);

// Driver side (the kernel layer's controller).
int hw_spi_transfer(struct hw_spi_bus *bus, unsigned cs, const uint8_t *tx, uint8_t *rx, size_t len,
                    uint32_t speed_hz);
