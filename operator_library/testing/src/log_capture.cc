#include "tolvane_testing/log_capture.h"

#include "mestivo/dlog.h"

namespace tolvane_testing {

LogCapture::LogCapture(int level)
{
    mestivo::ResetLevels();
    dlog_setlevel(-1, level, 1);
    mestivo::StartCapture(true);
}

LogCapture::~LogCapture()
{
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

void LogCapture::Clear()
{
    mestivo::ClearCapture();
}

} // namespace tolvane_testing
