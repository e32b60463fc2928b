// The log client's public calls: the level gate, formatting and capture.
#include "internal.h"
#include "mestivo/capture.h"
#include "mestivo/dlog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace mestivo {
namespace {

// Formats log lines and answers whether a line should be logged at all. The two writers both go
// through Write, which formats once, may keep a copy for capture, and then hands the text to
// Deliver; they do not ask CheckLogLevel, so callers must do that first. Capture settings and the
// gate override share one mutex-guarded object. Two atomic flags mirror its state, so the usual
// path takes no lock. Observer and override gate run after that lock is released.
constexpr int kModuleMask = 0xFFFF;

struct Capture {
    std::mutex mu;
    bool on = false;
    bool quiet = true;
    std::vector<CapturedLine> lines;
    std::function<int(int, int)> gate;
    // Shared so that Write can take a reference under the lock and call it afterwards, even if
    // SetCaptureObserver replaces it meanwhile.
    std::shared_ptr<const std::function<void(const CapturedLine &)>> observer;
};

Capture &Cap()
{
    static Capture *c = new Capture;  // outlives every static destructor that may log
    return *c;
}

std::atomic<unsigned long> g_gateCalls{0};
std::atomic<bool> g_captureOn{false};
std::atomic<bool> g_gateOverridden{false};

void Write(Writer writer, int moduleId, int level, const char *fmt, va_list ap)
{
    if (fmt == nullptr) {
        return;
    }
    char line[DLOG_MAX_LINE];
    int n = std::vsnprintf(line, sizeof(line), fmt, ap);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the length the full text needed, not what it stored: 5000 characters
    // wanted gives sizeof(line) - 1 here.
    size_t len = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    bool deliver = true;
    if (g_captureOn.load(std::memory_order_acquire)) {
        Capture &c = Cap();
        std::shared_ptr<const std::function<void(const CapturedLine &)>> observer;
        CapturedLine kept;
        {
            std::lock_guard<std::mutex> lock(c.mu);
            // Checked again under the lock because StopCapture may have run since the flag was
            // read; the line then goes to the transport as usual.
            if (c.on) {
                kept = {moduleId, level, writer, fmt, std::string(line, len)};
                c.lines.push_back(kept);
                deliver = !c.quiet;
                observer = c.observer;
            }
        }
        // Runs unlocked, so the observer may log. Its own lines come back through here and call it
        // again, so it must stop that recursion itself.
        if (observer != nullptr) {
            (*observer)(kept);
        }
    }
    if (deliver) {
        Deliver(moduleId, level, line, len);
    }
}

} // namespace

void StartCapture(bool quiet)
{
    Capture &c = Cap();
    std::lock_guard<std::mutex> lock(c.mu);
    c.lines.clear();
    c.on = true;
    c.quiet = quiet;
    g_captureOn.store(true, std::memory_order_release);
}

// Keeps the lines already captured: they stay readable until ClearCapture or the next
// StartCapture. Observer and gate override also stay set.
void StopCapture()
{
    Capture &c = Cap();
    std::lock_guard<std::mutex> lock(c.mu);
    c.on = false;
    g_captureOn.store(false, std::memory_order_release);
}

std::vector<CapturedLine> CapturedLines()
{
    Capture &c = Cap();
    std::lock_guard<std::mutex> lock(c.mu);
    return c.lines;
}

void ClearCapture()
{
    Capture &c = Cap();
    std::lock_guard<std::mutex> lock(c.mu);
    c.lines.clear();
}

void SetCaptureObserver(std::function<void(const CapturedLine &)> observer)
{
    auto held = observer ? std::make_shared<const std::function<void(const CapturedLine &)>>(std::move(observer))
                         : nullptr;
    Capture &c = Cap();
    std::lock_guard<std::mutex> lock(c.mu);
    c.observer = std::move(held);
}

void SetGateOverride(std::function<int(int, int)> gate)
{
    Capture &c = Cap();
    std::lock_guard<std::mutex> lock(c.mu);
    c.gate = std::move(gate);
    // Derived from the stored function inside the lock, so flag and gate agree; an empty function
    // or nullptr switches the override off.
    g_gateOverridden.store(static_cast<bool>(c.gate), std::memory_order_release);
}

unsigned long GateCalls()
{
    return g_gateCalls.load();
}

void ResetGateCalls()
{
    g_gateCalls.store(0);
}

} // namespace mestivo

using mestivo::Writer;

extern "C" int CheckLogLevel(int moduleId, int level)
{
    mestivo::g_gateCalls.fetch_add(1, std::memory_order_relaxed);
    if (mestivo::g_gateOverridden.load(std::memory_order_acquire)) {
        mestivo::Capture &c = mestivo::Cap();
        std::function<int(int, int)> gate;
        {
            std::lock_guard<std::mutex> lock(c.mu);
            gate = c.gate;
        }
        // The override may have been removed between the flag test and the copy; the normal level
        // check then applies.
        if (gate) {
            return gate(moduleId, level);
        }
    }
    bool events = true;
    // Splits the id: 0x1000024 becomes module 0x24 (36) and flags 0x1000000.
    int current = mestivo::ShmLevel(moduleId & mestivo::kModuleMask, moduleId & ~mestivo::kModuleMask, &events);
    if (current == -2) {
        current = mestivo::TableLevel(moduleId & mestivo::kModuleMask, &events);
    }
    if (current < 0) {
        return 0;
    }
    // Events ignore the threshold: with the module at DLOG_ERROR and the switch on, the answer is
    // still 1.
    if (level == DLOG_EVENT) {
        return events ? 1 : 0;
    }
    if (level < DLOG_DEBUG || level >= DLOG_NULL) {
        return 0;
    }
    return level >= current ? 1 : 0;
}

extern "C" void DlogInner(int moduleId, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    mestivo::Write(Writer::Inner, moduleId, level, fmt, ap);
    va_end(ap);
}

#ifndef MESTIVO_WITHOUT_DLOG_RECORD
extern "C" void DlogRecord(int moduleId, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    mestivo::Write(Writer::Record, moduleId, level, fmt, ap);
    va_end(ap);
}
#endif

extern "C" void DlogFlush(void)
{
    mestivo::FlushTransport();
}
