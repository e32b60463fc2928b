// Seams inside the log client: the level source and the line transport.
#ifndef MESTIVO_INTERNAL_H
#define MESTIVO_INTERNAL_H

#include <cstddef>

namespace mestivo {

// The level in force for a module id (flags already stripped), from the
// client's own table; -1 for an id out of range.
int TableLevel(int module, bool *eventEnabled);

// The level the daemon published for a module (flags: the module id's flag
// bits), or -2 when no level block exists.
int ShmLevel(int module, int flags, bool *eventEnabled);

// File-system root of the fixed paths ("" for "/"), from TORVEL_ROOT.
const char *FsRoot();

// Lines dropped because the daemon's socket stayed full.
unsigned long DroppedLines();

// Hands one formatted line to its destination (the log daemon when one
// listens, standard error otherwise). text is terminated and len excludes
// the terminator.
void Deliver(int moduleId, int level, const char *text, size_t len);
void FlushTransport();

// The caller's attributes as last set by DlogSetAttr.
struct Attr {
    int type;
    int pid;
    int deviceId;
    int mode;
};
Attr CurrentAttr();

} // namespace mestivo

#endif
