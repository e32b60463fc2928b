/*
 * Log capture for operator tests: while an object lives, every line written
 * through the log client is kept (and not printed), with the module levels
 * set as asked. Levels are restored when it goes.
 */
#ifndef TOLVANE_TESTING_LOG_CAPTURE_H
#define TOLVANE_TESTING_LOG_CAPTURE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mestivo/capture.h"

namespace tolvane_testing {

class LogCapture {
public:
    // level: the lowest level written for every module (0 debug .. 3 error).
    explicit LogCapture(int level = 0);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<mestivo::CapturedLine> Lines() const;
    std::vector<std::string> Texts() const;
    // Lines whose text contains needle (at the given level, or any when -1).
    size_t Count(const std::string &needle, int level = -1) const;
    bool Has(const std::string &needle, int level = -1) const { return Count(needle, level) != 0; }
    // All captured texts, one per line, for failure messages.
    std::string Dump() const;
    void Clear();
    // Calls observer with the text of each line kept, in the thread that
    // wrote it, before that thread's log call returns (a test holds a thread
    // at a known point this way); it is removed when the capture ends.
    void Observe(std::function<void(const std::string &text)> observer);
};

// Holds the first thread that writes a line containing `text` inside its
// log call until Release() (or the end of the object), so that a test can
// act at exactly that point of the thread's work. Uses the capture's
// observer, which it owns while it lives.
class LineHold {
public:
    LineHold(LogCapture &log, std::string text);
    ~LineHold();
    LineHold(const LineHold &) = delete;
    LineHold &operator=(const LineHold &) = delete;

    // True once a thread is held (or was, and has been released).
    bool Reached() const;
    void Release();

private:
    struct State;
    LogCapture &log_;
    std::shared_ptr<State> state_;
};

} // namespace tolvane_testing

#endif // TOLVANE_TESTING_LOG_CAPTURE_H
