// A directory of files that a helper program makes for a test program:
// made once, under a name of its own, and removed when the program ends.
#ifndef MEDIA_TESTSUPPORT_CORPUS_DIR_H
#define MEDIA_TESTSUPPORT_CORPUS_DIR_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace mediatest {

// The directories made_corpus made, removed at exit by the process that
// made them (not by a forked child that exits).
struct CorpusDirs {
    std::mutex lock;
    std::vector<std::string> dirs;
    pid_t owner = 0;
    static CorpusDirs &get()
    {
        static CorpusDirs *d = new CorpusDirs();
        return *d;
    }
    static void remove_all()
    {
        CorpusDirs &d = get();
        std::lock_guard<std::mutex> g(d.lock);
        if (getpid() != d.owner)
            return;
        for (const std::string &p : d.dirs) {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
        d.dirs.clear();
    }
};

// Makes a fresh directory /tmp/<prefix>XXXXXX and runs the Python program
// `script` with it as its one argument (its output discarded): the
// directory's path, or "" (a test failure) when it could not be made. A
// directory named after the process id would be taken over by a later
// process of the same id (ids come round within one run of the suite),
// with whatever the earlier one left in it.
inline std::string made_corpus(const char *prefix, const char *script)
{
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        ADD_FAILURE() << "mkdtemp " << tmpl << ": " << strerror(errno);
        return "";
    }
    std::string dir = name.data();
    {
        CorpusDirs &d = CorpusDirs::get();
        std::lock_guard<std::mutex> g(d.lock);
        if (d.owner != getpid()) {
            d.owner = getpid();
            d.dirs.clear();
            atexit(CorpusDirs::remove_all);
        }
        d.dirs.push_back(dir);
    }
    std::string cmd = std::string("/usr/bin/python3 ") + script + " " + dir + " > /dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return dir;
}

}  // namespace mediatest

#endif  // MEDIA_TESTSUPPORT_CORPUS_DIR_H
