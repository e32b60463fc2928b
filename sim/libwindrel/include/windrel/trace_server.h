/*
 * Trace server of a device program. Init prepares the server for a virtual
 * function id (-1 for the physical device), Process brings it up, Exit
 * tears it down. Each returns 0 or -1.
 */
#ifndef WINDREL_TRACE_SERVER_H
#define WINDREL_TRACE_SERVER_H

#ifdef __cplusplus
extern "C" {
#endif

int TraceServerInit(int vfid);
int TraceServerProcess(void);
int TraceServerExit(void);
/* State for tests: 0 down, 1 initialised, 2 serving. */
int TraceServerState(void);

#ifdef __cplusplus
}
#endif

#endif
