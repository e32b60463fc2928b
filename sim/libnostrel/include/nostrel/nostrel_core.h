/*
 * The task-scheduler daemon core. The program that loads this library
 * carries the tsd message classes; the core uses them and defines none.
 *
 * Test control and journal, below "/var/lib/nostrel" under TORVEL_ROOT:
 *   script    lines "start <int>" (Start's result) and "init_result <uint>"
 *             (the result answered to INIT)
 *   journal   one line per setting and call, in call order
 *   hdc.sock  the endpoint Start serves: frames of a 4-byte little-endian
 *             length and a serialized tsd::HDCMessage; an INIT is answered
 *             with an INIT_RSP
 */
#ifndef NOSTREL_CORE_H
#define NOSTREL_CORE_H

#include <cstdint>

namespace tsd {

class Nostrel {
public:
    static Nostrel &GetInstance();
    void SetVfFlag(bool isVf);
    void SetVDeviceId(uint32_t id);
    void SetSchedPolicy(uint32_t policy);
    void SetQsEnable(uint32_t enable);
    void SetLogLevel();
    // 0 when the core has started and serves its endpoint.
    int32_t Start();
    // Blocks until the daemon is told to stop (SIGTERM).
    void JoinProcess();
    void Destroy();

private:
    Nostrel() = default;
};

class TSDLog {
public:
    static TSDLog &GetInstance();
    // Keeps the error for the host; the text is journalled as formatted.
    int RestoreErrorMsg(const char *func, const char *file, int line, const char *fmt, ...)
        __attribute__((format(printf, 5, 6)));

private:
    TSDLog() = default;
};

} // namespace tsd

#endif
