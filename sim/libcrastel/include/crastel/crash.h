/*
 * Crash stack capture. Loading the library installs handlers for fatal
 * signals that write the signal and a stack trace to standard error and
 * then let the signal take its default course. Programs link it without
 * calling it; CrastelInstalled tells tests whether the handlers are in.
 */
#ifndef CRASTEL_CRASH_H
#define CRASTEL_CRASH_H

#ifdef __cplusplus
extern "C" {
#endif

int CrastelInstalled(void);

#ifdef __cplusplus
}
#endif

#endif
