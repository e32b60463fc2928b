#pragma once
// Processor events between CPUs: wfe() waits for an event (or returns at
// once when one is latched), sev() signals one to every waiting CPU. Like
// the instruction, wfe() may return without an event; callers re-check
// what they wait for. A hardware model may stand in for the wait
// (sim_wfe_set_hook): its hook returns when the state the CPU waits on
// may have changed.
void wfe(void);
void sev(void);
void sevl(void);
