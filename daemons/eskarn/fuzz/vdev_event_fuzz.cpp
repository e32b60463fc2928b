// Event handling over arbitrary device-manager records: each 57-byte chunk
// is one control byte and one 56-byte event. The control byte picks the
// shell's result and whether the answer thread runs a turn now. Checked:
// every listed event is answered exactly once, with only its identity and
// descriptor; physical-function changes of virtual function 0 are answered
// at once with the record as read; requests come four per answered event of
// virtual function 0 that was not cancelled, and name its device.
#include "vresource_mgr.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The log client and driver names, formatted and dropped.
extern "C" void DlogRecord(int, int, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
}
extern "C" const char *drv_log_get_module_str(int) { return "SVM"; }

namespace {

struct State {
    uint8_t control = 0;
    int posts = 0;
    std::vector<eskarn::VdevEvent> atOnce;
    std::vector<eskarn::VdevEvent> answered;
    size_t requested = 0;
    size_t shellCalls = 0;
};

void Trap(bool bad)
{
    if (bad) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    State st;
    bool inCollection = false;
    eskarn::Hooks h;
    h.shell = [&](const char *cmd) {
        Trap(std::strlen(cmd) >= eskarn::kCommandSize);
        ++st.shellCalls;
        // Bit 0: the scripts fail; a failing memory script is tried 500 times.
        return (st.control & 1) != 0 ? 1 : 0;
    };
    h.answer = [&](eskarn::VdevEvent &e) {
        (inCollection ? st.answered : st.atOnce).push_back(e);
        return 0;
    };
    h.requestApps = [&](const std::vector<Fenwarr::AppInfo> &apps) {
        Trap(apps.empty() || apps.size() % 4 != 0 || apps.size() > 4 * eskarn::kCollectMax);
        st.requested += apps.size();
    };
    h.pause = [](unsigned ms) { Trap(ms != eskarn::kMemScriptPauseMs); };
    h.post = [&] { ++st.posts; };
    eskarn::ResMgr mgr(h, "");

    size_t expectedAtOnce = 0;
    for (size_t off = 0; off + 57 <= size; off += 57) {
        st.control = data[off];
        eskarn::VdevEvent e;
        std::memcpy(&e, data + off + 1, sizeof(e));
        e.fd = static_cast<uint32_t>(off / 57 + 3);
        eskarn::VdevEvent asRead = e;
        size_t before = st.atOnce.size();
        mgr.eskarn_resmgr_event_process(e);
        if ((e.status == 3 || e.status == 4) && e.vfid == 0) {
            ++expectedAtOnce;
            Trap(st.atOnce.size() != before + 1 || std::memcmp(&st.atOnce.back(), &asRead, sizeof(asRead)) != 0);
        }
        if ((st.control & 2) != 0) {
            inCollection = true;
            mgr.AnswerPending();
            inCollection = false;
        }
    }
    // The answer thread wakes once per listed event.
    inCollection = true;
    for (int i = 0; i < st.posts; ++i) {
        mgr.AnswerPending();
    }
    Trap(mgr.List().Size() != 0);
    Trap(st.atOnce.size() != expectedAtOnce);
    Trap(st.answered.size() != static_cast<size_t>(st.posts));
    size_t live = 0;
    for (const eskarn::VdevEvent &a : st.answered) {
        Trap(a.status > eskarn::kStatusCancelled || a.status == 3 || a.status == 4);
        Trap(a.aicpu_bitmap != 0 || a.datacpu_bitmap != 0 || a.reserved != 0 || a.memnode != 0 || a.mem_size != 0);
        live += (a.vfid == 0 && a.status < eskarn::kStatusCancelled) ? 1 : 0;
    }
    Trap(st.requested != 4 * live);
    return 0;
}
