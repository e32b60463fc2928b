#pragma once
// A device's port onto memory: what its DMA engine reads and writes. A
// hardware model moves data only through its port; the kernel layer binds
// the port to the device's DMA view, which checks every access against the
// mappings the driver made (address, length, direction) and reports a fault
// the test can see. An unbound port (no driver view, a removed device)
// fails every access.
#include <cstddef>
#include <cstdint>

struct hw_dma_port;
// One access of `len` bytes at bus address `addr`: `write` moves buf into
// memory, otherwise memory into buf. 0, or a negative errno (-EFAULT for a
// fault).
typedef int (*hw_dma_fn)(void *ctx, uint64_t addr, void *buf, size_t len, bool write);

struct hw_dma_port *hw_dma_port_create(const char *name);
void hw_dma_port_destroy(struct hw_dma_port *port);
const char *hw_dma_port_name(const struct hw_dma_port *port);
// The kernel layer's side. Binding null unbinds; it returns once no access
// through the old binding is still running.
void hw_dma_port_bind(struct hw_dma_port *port, hw_dma_fn fn, void *ctx);

// Model side: the device reads memory into buf / writes buf into memory.
int hw_dma_read(struct hw_dma_port *port, uint64_t addr, void *buf, size_t len);
int hw_dma_write(struct hw_dma_port *port, uint64_t addr, const void *buf, size_t len);
