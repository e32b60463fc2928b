/*
 * Shared journal and script of the AI CPU stand-ins (libmaltrow, libwendrak,
 * libostrum), below "/var/lib/aicpu" under TORVEL_ROOT:
 *   journal  one line per call, in call order, across the three libraries
 *   script   lines "<call> <int>": the result a call returns (default 0)
 */
#ifndef AICPU_SIM_JOURNAL_H
#define AICPU_SIM_JOURNAL_H

#include <string>

namespace aicpu_sim {
void Journal(const std::string &line);
long Scripted(const std::string &call, long def);
// Blocks until SIGTERM arrives (the handler is in place when it returns
// from installing, so a journal line written after it is a safe cue).
void WaitForTerm(const std::string &cue);
} // namespace aicpu_sim

#endif
