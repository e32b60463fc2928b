/*
 * Forwards memory reads and writes to whichever function is bound to a port. Accesses may run side
 * by side, while a rebind waits for those in progress.
 */
#include "hw/dma.h"

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>

struct hw_dma_port {
    std::string name;
    std::shared_mutex lock;  // held shared by accesses, exclusively to rebind
    hw_dma_fn fn = nullptr;
    void *ctx = nullptr;
};

hw_dma_port *hw_dma_port_create(const char *name)
{
    auto *p = new hw_dma_port;
    p->name = name ? name : "";
    return p;
}
void hw_dma_port_destroy(hw_dma_port *port) { delete port; }
const char *hw_dma_port_name(const hw_dma_port *port) { return port->name.c_str(); }

void hw_dma_port_bind(hw_dma_port *port, hw_dma_fn fn, void *ctx)
{
    std::unique_lock<std::shared_mutex> g(port->lock);
    port->fn = fn;
    port->ctx = ctx;
}

namespace {
// Gives -ENODEV for a null or unbound port. The shared lock is held through the call, so the
// context stays bound until the function returns; that function must not rebind its own port,
// which would wait for itself.
int access(hw_dma_port *port, uint64_t addr, void *buf, size_t len, bool write)
{
    if (!port)
        return -ENODEV;
    std::shared_lock<std::shared_mutex> g(port->lock);
    if (!port->fn)
        return -ENODEV;
    return port->fn(port->ctx, addr, buf, len, write);
}
}  // namespace

int hw_dma_read(hw_dma_port *port, uint64_t addr, void *buf, size_t len) { return access(port, addr, buf, len, false); }
int hw_dma_write(hw_dma_port *port, uint64_t addr, const void *buf, size_t len)
{
    return access(port, addr, const_cast<void *>(buf), len, true);
}
