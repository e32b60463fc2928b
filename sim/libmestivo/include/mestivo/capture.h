/*
 * Test control of the log client: captures every line written through it,
 * exactly as formatted, so tests can assert messages, and resets levels.
 */
#ifndef MESTIVO_CAPTURE_H
#define MESTIVO_CAPTURE_H

#include <functional>
#include <string>
#include <vector>

namespace mestivo {

enum class Writer { Inner, Record };

struct CapturedLine {
    int moduleId;
    int level;
    Writer writer;
    std::string format;  // the format string as passed
    std::string text;    // the formatted line
};

// Starts keeping lines (and clears what was kept); lines still go to their
// normal destination unless quiet is set.
void StartCapture(bool quiet = true);
void StopCapture();
std::vector<CapturedLine> CapturedLines();
void ClearCapture();

// While capturing, calls observer with each line kept, in the thread that
// wrote it and before its log call returns (no lock of the client held), so
// a test can hold a thread at a known point of its work; nullptr removes it.
void SetCaptureObserver(std::function<void(const CapturedLine &)> observer);

// Replaces CheckLogLevel's answer for every module while set (tests of the
// gate); nullptr restores the level table.
void SetGateOverride(std::function<int(int moduleId, int level)> gate);
// Counts calls of CheckLogLevel since the last reset.
unsigned long GateCalls();
void ResetGateCalls();

// Restores the default level table (every module at error, events on).
void ResetLevels();

} // namespace mestivo

#endif // MESTIVO_CAPTURE_H
