// Race of several processes that log into one rotating log at once, for
// the rotators of the own log and of the tools' ring-file log.
//
// Every process prints its lines; after each line it fills the live log up
// to the size at which the next line rotates it (a sparse extension, so a
// thousand rotations cost no real writes), after linking that file under
// its inode number so its lines survive being replaced as the previous log.
// Checked: the previous log is always there and always a file that was
// full when it was rotated (a second rotation of a fresh file, or a moment
// without a previous log, is a loss), and every line is in exactly one file.
#ifndef LOG_TEST_ROTATION_RACE_H
#define LOG_TEST_ROTATION_RACE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rotation_race {

struct Race {
    std::string live;             // the live log
    std::string old;              // the previous log
    std::string keep;             // an empty directory for the links
    off_t full = 0;               // the live log at this size rotates with any line
    off_t minRotated = 0;         // no rotated file is smaller
    std::function<void(int run, int line)> print;  // logs "run %d line %04d"
};

// The text of the data regions of a sparse file.
inline std::string DataOf(int fd)
{
    std::string out;
    off_t end = lseek(fd, 0, SEEK_END);
    for (off_t pos = 0; pos < end;) {
        off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0) {
            break;
        }
        off_t hole = lseek(fd, data, SEEK_HOLE);
        std::string chunk(static_cast<size_t>(hole - data), '\0');
        ssize_t got = pread(fd, chunk.data(), chunk.size(), data);
        out.append(chunk.data(), got > 0 ? static_cast<size_t>(got) : 0);
        pos = hole;
    }
    return out;
}

// One racing process: its lines, and after each the checks; exits 0 when
// every check held.
[[noreturn]] inline void Runner(const Race &r, int run, int lines)
{
    int bad = 0;
    for (int i = 0; i < lines; ++i) {
        r.print(run, i);
        int fd = open(r.live.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size < r.full) {
            std::string self = "/proc/self/fd/" + std::to_string(fd);
            std::string link = r.keep + "/" + std::to_string(st.st_ino);
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW) != 0 && errno != EEXIST) {
                ++bad;
            }
            if (ftruncate(fd, r.full) != 0) {
                ++bad;
            }
        }
        if (fd >= 0) {
            close(fd);
        }
        if (lstat(r.old.c_str(), &st) != 0 || st.st_size < r.minRotated) {
            ++bad;
        }
    }
    _exit(bad == 0 ? 0 : 1);
}

// Runs the race and checks what is left. The previous log must exist (and
// be full) before it starts.
inline void Run(const Race &r, int runs, int lines)
{
    ASSERT_EQ(mkdir(r.keep.c_str(), 0700), 0);
    std::vector<pid_t> pids;
    for (int p = 0; p < runs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Runner(r, p, lines);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a previous log went missing or was not full";
    }
    std::vector<std::string> files = {r.live};
    if (DIR *d = opendir(r.keep.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') {
                files.push_back(r.keep + "/" + e->d_name);
            }
        }
        closedir(d);
    }
    std::set<ino_t> seen;
    std::map<std::string, int> count;
    for (const std::string &f : files) {
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || !seen.insert(st.st_ino).second) {
            if (fd >= 0) {
                close(fd);
            }
            continue;
        }
        std::string text = DataOf(fd);
        close(fd);
        for (size_t at = text.find("run "); at != std::string::npos; at = text.find("run ", at + 1)) {
            int run = -1, line = -1;
            if (std::sscanf(text.c_str() + at, "run %d line %d", &run, &line) == 2) {
                ++count[std::to_string(run) + ":" + std::to_string(line)];
            }
        }
    }
    int lost = 0, doubled = 0;
    std::string first;
    for (int p = 0; p < runs; ++p) {
        for (int i = 0; i < lines; ++i) {
            int n = count[std::to_string(p) + ":" + std::to_string(i)];
            lost += n == 0 ? 1 : 0;
            doubled += n > 1 ? 1 : 0;
            if (n != 1 && first.empty()) {
                first = "run " + std::to_string(p) + " line " + std::to_string(i) + ": " + std::to_string(n);
            }
        }
    }
    EXPECT_EQ(lost, 0) << first;
    EXPECT_EQ(doubled, 0) << first;
    struct stat st;
    ASSERT_EQ(lstat(r.old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0440u);
}

} // namespace rotation_race

#endif
