/*
 * Journal and script of the stand-ins, below "/var/lib/<dir>" under
 * TORVEL_ROOT:
 *   journal  one line per call, in call order (whole lines across threads
 *            and processes)
 *   script   lines "<call> <int>": the result a call returns (the last
 *            line for a call wins; without one the default)
 * The AI CPU stand-ins (libmaltrow, libwendrak, libostrum) share the
 * directory "aicpu", so one journal shows their calls in order.
 */
#ifndef AICPU_SIM_JOURNAL_H
#define AICPU_SIM_JOURNAL_H

#include <string>

namespace sim_journal {
// "<root>/var/lib/<dir>", made when missing.
std::string StateDir(const std::string &dir);
void Append(const std::string &dir, const std::string &line);
long Scripted(const std::string &dir, const std::string &call, long def);
} // namespace sim_journal

namespace aicpu_sim {
inline void Journal(const std::string &line) { sim_journal::Append("aicpu", line); }
inline long Scripted(const std::string &call, long def) { return sim_journal::Scripted("aicpu", call, def); }
// Blocks until SIGTERM arrives; cue is journalled once the handler is in
// place, so a test may send the signal as soon as it reads the cue.
void WaitForTerm(const std::string &cue);
} // namespace aicpu_sim

#endif
