// The picture processor's power: the drain handshakes of the core's own
// window, the reset that ends them, and the wiring of the clock, reset and
// clamp to the base's power window (rules in <hw/vpc_core.h>).
#include "vpc_task.h"

#include <vector>

namespace vpc_model {

// ---------------------------------------------------------------- window hooks
bool vpc_read(void *ctx, hw_engine_model *, unsigned core, uint32_t off, uint32_t *value)
{
    auto *v = static_cast<hw_vpc *>(ctx);
    if (off == HW_VPC_TOP_CTRL) {
        uint32_t s = hw_engine_peek(v->m, core, off) & ~(1U << 10);
        vcore &vc = v->cores[core];
        if ((s & (1U << 9)) && vc.rdma.read())
            s |= 1U << 10;
        *value = s;
        return true;
    }
    if (off == HW_VPC_CVDR_DRAINED) {
        *value = v->cores[core].cvdr.read() & 1;
        return true;
    }
    return false;
}

// The drain requests of the core's window: true when `off` is one.
bool drain_write(hw_vpc *v, hw_engine_model *m, unsigned core, uint32_t off, uint32_t value)
{
    switch (off) {
    case HW_VPC_TOP_CTRL: {
        uint32_t old = hw_engine_peek(m, core, off);
        hw_engine_poke(m, core, off, value & ~(1U << 10));
        if (value & (1U << 9)) {
            // A request while not drained (new, or repeated) starts the drain.
            if (!(old & (1U << 9)) || !(v->cores[core].rdma.now & 1))
                v->cores[core].rdma.request(1);
        } else {
            v->cores[core].rdma.clear();
        }
        return true;
    }
    case HW_VPC_CVDR_DRAIN:
        if (value & 1) {
            vcore &vc = v->cores[core];
            vc.cvdr.now = 0;
            vc.cvdr.request(1);
        }
        return true;
    default:
        return false;
    }
}

// A reset that reaches the core (the base has dropped the task, zeroed the
// window and ended the need for a power cycle) ends both drains.
void vpc_power(void *ctx, hw_engine_model *, unsigned core, hw_engine_power_kind kind, bool on)
{
    auto *v = static_cast<hw_vpc *>(ctx);
    if (kind != HW_ENGINE_POWER_RESET || !on)
        return;
    vcore &vc = v->cores[core];
    vc.rdma.now = vc.rdma.next = 0;
    vc.cvdr.now = vc.cvdr.next = 0;
}

}  // namespace vpc_model

using namespace vpc_model;

void hw_vpc_wire(hw_vpc *v, unsigned core, hw_media_subctrl *sc, unsigned slot, hw_regbank *sche, unsigned port,
                 bool gated)
{
    if (core >= v->cores.size() || !sc || !sche || slot > 3)
        return;
    // Clock and reset in the subsystem controller, the clamp in the
    // scheduler block's port word. A core whose subsystem is not gated has
    // its clock running whatever is asked (the requests are still counted)
    // and is never clamped.
    hw_engine_power p{};
    p.ctl[HW_ENGINE_POWER_CLOCK] = {sc->bank, HW_VPC_SC_CLK_EN, HW_VPC_SC_CLK_DIS, 1U << slot, HW_VPC_SC_CLK_ST,
                                    1U << slot, 0, !gated};
    p.ctl[HW_ENGINE_POWER_RESET] = {sc->bank, HW_VPC_SC_RST_REQ, HW_VPC_SC_RST_REL, 1U << slot, HW_VPC_SC_RST_ST,
                                    (1U << slot) | (1U << (slot + 4)), 1, false};
    p.ctl[HW_ENGINE_POWER_CLAMP] = {sche, HW_VPC_SCHE_PORT(port), HW_VPC_SCHE_PORT(port), 1, HW_VPC_SCHE_PORT(port), 1,
                                    gated ? 1U : 0U, false};
    locked(v, [&] { v->cores[core].gated = gated; });
    hw_engine_power_wire(v->m, core, p);
}

namespace {
// The handshake `which` of the core: the base's, or one of its drains.
void with_handshake(hw_vpc *v, unsigned core, hw_vpc_handshake which, void (*base)(hw_engine_model *, unsigned,
                    hw_engine_power_kind, void *), void (*own)(hw_engine_handshake &, void *), void *arg)
{
    static const hw_engine_power_kind kinds[] = {HW_ENGINE_POWER_CLOCK, HW_ENGINE_POWER_RESET, HW_ENGINE_POWER_CLAMP};
    if (core >= v->cores.size())
        return;
    if (which == HW_VPC_HS_RDMA || which == HW_VPC_HS_CVDR) {
        locked(v, [&] { own(which == HW_VPC_HS_RDMA ? v->cores[core].rdma : v->cores[core].cvdr, arg); });
        return;
    }
    if ((unsigned)which < 3)
        base(v->m, core, kinds[which], arg);
}
}  // namespace

void hw_vpc_set_delay(hw_vpc *v, unsigned core, hw_vpc_handshake which, int reads)
{
    with_handshake(
        v, core, which,
        [](hw_engine_model *m, unsigned c, hw_engine_power_kind k, void *a) {
            hw_engine_power_set_delay(m, c, k, *static_cast<int *>(a));
        },
        [](hw_engine_handshake &h, void *a) { h.delay = *static_cast<int *>(a); }, &reads);
}

void hw_vpc_set_stuck(hw_vpc *v, unsigned core, hw_vpc_handshake which, bool stuck, uint32_t value)
{
    struct arg {
        bool stuck;
        uint32_t value;
    } a{stuck, value};
    with_handshake(
        v, core, which,
        [](hw_engine_model *m, unsigned c, hw_engine_power_kind k, void *p) {
            auto *x = static_cast<arg *>(p);
            hw_engine_power_set_stuck(m, c, k, x->stuck, x->value);
        },
        [](hw_engine_handshake &h, void *p) {
            auto *x = static_cast<arg *>(p);
            h.stuck = x->stuck;
            h.stuck_value = x->value;
        },
        &a);
}

void hw_vpc_reset(hw_vpc *v, unsigned core)
{
    if (core >= v->cores.size())
        return;
    locked(v, [&] {
        vcore &vc = v->cores[core];
        vc.rdma.now = vc.rdma.next = 0;
        vc.cvdr.now = vc.cvdr.next = 0;
    });
    hw_engine_reset_core(v->m, core, true);
}
