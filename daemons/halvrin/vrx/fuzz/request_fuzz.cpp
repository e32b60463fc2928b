// The server manager's request check and dispatch over arbitrary first
// messages: components of every table row read the request they are given.
#include "mestivo/dlog.h"
#include "vrx/hdc_api.h"
#include "vrx/server.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t g_sum = 0;

int Read(CommHandle *, const void *request, uint32_t length)
{
    // The length comes from the header; the manager checked it against the bytes.
    const auto *p = static_cast<const unsigned char *>(request);
    for (uint32_t i = 0; i < length; ++i) {
        g_sum += p[i];
    }
    return 0;
}

Vrx::VrxServerManager &Manager()
{
    static Vrx::VrxServerManager *m = [] {
        dlog_setlevel(-1, DLOG_NULL, 0);
        auto *mgr = new Vrx::VrxServerManager();
        for (const VrxComponentRow &row : VrxComponentTable) {
            std::unique_ptr<Vrx::VrxComponent> c(
                new Vrx::VrxCommonComponent(static_cast<int>(row.compType), nullptr, Read, nullptr));
            mgr->AddComponent(c);
        }
        return mgr;
    }();
    return *m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Vrx::VrxServerManager &mgr = Manager();
    void *copy = IdeXmalloc(size == 0 ? 1 : size);
    if (size > 0) {
        std::memcpy(copy, data, size);
    }
    std::shared_ptr<Vrx::MsgProto> req(static_cast<Vrx::MsgProto *>(copy), [](Vrx::MsgProto *m) { IdeXfree(m); });
    CommHandle h{0, 1, kVrxNoComponent, 0, 0};
    int compType = 0;
    bool ok = mgr.DispatchRequest(&h, req, static_cast<uint32_t>(size), compType);
    if (ok && h.compType != compType) {
        std::abort();
    }
    return 0;
}
