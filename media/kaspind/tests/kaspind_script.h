// The Python references of the module's tests: a command's standard
// output, and a temporary file holding the bytes a reference reads.
#ifndef MEDIA_KASPIND_TESTS_KASPIND_SCRIPT_H
#define MEDIA_KASPIND_TESTS_KASPIND_SCRIPT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The whole standard output of a shell command; its exit status is
// checked when `want_success`.
inline std::string kaspind_run_command(const std::string &cmd, bool want_success = false)
{
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) {
        ADD_FAILURE() << cmd;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    if (want_success) {
        EXPECT_EQ(status, 0) << cmd;
    }
    return out;
}

// A script run by the system's Python with `args`, its exit status checked.
inline std::string kaspind_run_script(const char *script, const std::string &args)
{
    return kaspind_run_command(std::string("/usr/bin/python3 ") + script + " " + args, true);
}

// A temporary file holding `bytes` while the object lives (test programs
// run side by side: each file has its own name).
class KaspindTempBytes {
public:
    KaspindTempBytes(const void *bytes, size_t len)
    {
        int fd = mkstemp(path_);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, bytes, len), (ssize_t)len);
            close(fd);
        }
    }
    explicit KaspindTempBytes(const std::string &bytes) : KaspindTempBytes(bytes.data(), bytes.size()) {}
    ~KaspindTempBytes() { unlink(path_); }
    KaspindTempBytes(const KaspindTempBytes &) = delete;
    KaspindTempBytes &operator=(const KaspindTempBytes &) = delete;
    std::string path() const { return path_; }

private:
    char path_[32] = "/tmp/kaspind_check_XXXXXX";
};

#endif
