// Command line of the task-scheduler daemon: three options, each applied to
// the daemon core as soon as it is accepted.
#ifndef NOSTREL_ARGS_H
#define NOSTREL_ARGS_H

#include <cstdint>
#include <string>

namespace nostrel {

// What the options set; the log summary shows 0, 0 and 1 for an option not given.
struct Settings {
    uint32_t vDeviceId = 0;
    uint32_t schedPolicy = 0;
    uint32_t qsEnable = 1;
};

// Where accepted values go (the daemon core in the program, a record in tests).
struct Sink {
    virtual ~Sink() = default;
    virtual void VfId(uint32_t id) = 0;
    virtual void SchedPolicy(uint32_t policy) = 0;
    virtual void QsEnable(uint32_t enable) = 0;
    // A refusal or warning line: level 2 warning, 3 error; func names the step.
    virtual void Line(int level, const char *func, int line, const std::string &text) = 0;
};

// Reads a whole decimal int: optional white space and sign, digits, nothing after.
bool ParseWholeInt(const char *text, int32_t *out);

// Goes through argv[0..argc); false (after the refusal lines) on the first
// refused option, earlier ones staying applied.
bool ParseArgs(int argc, const char *const *argv, Sink &sink, Settings &settings);

} // namespace nostrel

#endif
