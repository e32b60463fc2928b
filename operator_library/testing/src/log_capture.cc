/*
 * Collects log lines through mestivo's capture so that tests can search them. The capture lives in
 * mestivo and not in a LogCapture, so objects alive at the same time share it, and the first one
 * destroyed stops and empties it for the others. A LineHold uses the capture's observer to park
 * the thread that reports a chosen line, which lets a test act at that point before it calls
 * Release.
 */
#include "tolvane_testing/log_capture.h"

#include "mestivo/dlog.h"

#include <condition_variable>
#include <mutex>

namespace tolvane_testing {

LogCapture::LogCapture(int level)
{
    mestivo::ResetLevels();
    dlog_setlevel(-1, level, 1);
    mestivo::StartCapture(true);
}

LogCapture::~LogCapture()
{
    mestivo::SetCaptureObserver(nullptr);
    mestivo::StopCapture();
    mestivo::ClearCapture();
    mestivo::ResetLevels();
}

std::vector<mestivo::CapturedLine> LogCapture::Lines() const
{
    return mestivo::CapturedLines();
}

std::vector<std::string> LogCapture::Texts() const
{
    std::vector<std::string> out;
    for (const auto &l : mestivo::CapturedLines()) {
        out.push_back(l.text);
    }
    return out;
}

size_t LogCapture::Count(const std::string &needle, int level) const
{
    size_t n = 0;
    for (const auto &l : mestivo::CapturedLines()) {
        // A negative level matches lines of every level. A line counts once, even when it holds
        // the needle twice.
        if ((level < 0 || l.level == level) && l.text.find(needle) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

std::string LogCapture::Dump() const
{
    std::string out;
    for (const auto &l : mestivo::CapturedLines()) {
        out += "  [" + std::to_string(l.level) + "] " + l.text + "\n";
    }
    return out;
}

void LogCapture::Observe(std::function<void(const std::string &text)> observer)
{
    if (!observer) {
        mestivo::SetCaptureObserver(nullptr);
        return;
    }
    mestivo::SetCaptureObserver(
        [observer = std::move(observer)](const mestivo::CapturedLine &line) { observer(line.text); });
}

void LogCapture::Clear()
{
    mestivo::ClearCapture();
}

struct LineHold::State {
    std::string text;
    std::mutex mu;
    std::condition_variable released;
    bool reached = false;
    bool free = false;
};

LineHold::LineHold(LogCapture &log, std::string text) : log_(log), state_(std::make_shared<State>())
{
    state_->text = std::move(text);
    // The observer keeps the state alive for a thread still inside it.
    log_.Observe([state = state_](const std::string &line) {
        if (line.find(state->text) == std::string::npos) {
            return;
        }
        std::unique_lock<std::mutex> lock(state->mu);
        // Just the first matching line is held; later ones pass straight through.
        if (state->reached) {
            return;
        }
        state->reached = true;
        // Waiting gives up the mutex, so Reached and Release can take it meanwhile. If Release
        // came first, free is already true and the wait ends at once.
        state->released.wait(lock, [&] { return state->free; });
    });
}

LineHold::~LineHold()
{
    // Release comes first: a thread parked in the observer needs it to wake up.
    Release();
    log_.Observe(nullptr);
}

bool LineHold::Reached() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->reached;
}

void LineHold::Release()
{
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->free = true;
    }
    state_->released.notify_all();
}

} // namespace tolvane_testing
