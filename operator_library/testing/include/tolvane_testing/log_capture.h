/*
 * Log capture for operator tests: while an object lives, every line written
 * through the log client is kept (and not printed), with the module levels
 * set as asked. Levels are restored when it goes.
 */
#ifndef TOLVANE_TESTING_LOG_CAPTURE_H
#define TOLVANE_TESTING_LOG_CAPTURE_H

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
};

} // namespace tolvane_testing

#endif // TOLVANE_TESTING_LOG_CAPTURE_H
