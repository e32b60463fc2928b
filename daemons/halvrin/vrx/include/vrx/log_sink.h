// Where the framework's log lines go. By default they are records of the log
// client (module 1). A program that is itself the log daemon sets a writer of
// its own, so the framework inside it never logs into the daemon's socket.
#ifndef VRX_LOG_SINK_H
#define VRX_LOG_SINK_H

namespace Vrx {

// level: the log client's level (DLOG_DEBUG .. DLOG_ERROR); source and line
// name where the line was written; text is the line without a line feed.
using LogSink = void (*)(int level, const char *source, int line, const char *text);

// Sets the writer of every later framework line (null: the log client again).
void SetLogSink(LogSink sink);

} // namespace Vrx

#endif
