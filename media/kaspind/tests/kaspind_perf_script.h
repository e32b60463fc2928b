// The Python references of the engine report and VF tests: a script's
// standard output (its exit status checked).
#ifndef MEDIA_KASPIND_TESTS_KASPIND_PERF_SCRIPT_H
#define MEDIA_KASPIND_TESTS_KASPIND_PERF_SCRIPT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

inline std::string kaspind_run_script(const char *script, const std::string &args)
{
    std::string cmd = std::string("/usr/bin/python3 ") + script + " " + args;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) {
        ADD_FAILURE() << cmd;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

#endif
