// Child record of the instance. The file is rewritten whole through a
// temporary name on every change, so a killed instance leaves a complete
// list behind.
#include "child_registry.h"
#include "felkirn_log.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Felkirn {
namespace {

struct Child {
    uint64_t startTime = 0;
    pid_t pgid = 0;
    std::string name;
};

std::mutex g_mu;
std::map<pid_t, Child> g_children;

void MakeParents(const std::string &path)
{
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

void WriteLocked()
{
    std::string path = RootPath(kChildRegistryPath);
    std::string tmp = path + ".tmp";
    MakeParents(path);
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : child record %s cannot be written, errno=%d", tmp.c_str(), errno);
            return;
        }
        for (const auto &[pid, c] : g_children) {
            out << pid << ' ' << c.startTime << ' ' << c.pgid << ' ' << c.name << '\n';
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : child record %s cannot be replaced, errno=%d", path.c_str(), errno);
    }
}

// A /proc file, read with plain system calls: a process that ends while
// its file is read makes read() fail with ESRCH, which a stream turns into
// an exception. Empty when it cannot be read.
std::string ReadProcFile(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buf[1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// One record line; the group field is absent in records of older instances.
bool ParseLine(const std::string &line, pid_t &pid, Child &c)
{
    std::istringstream in(line);
    long long p = 0;
    unsigned long long start = 0;
    if (!(in >> p >> start)) {
        return false;
    }
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') {
        rest.erase(0, 1);
    }
    pid = static_cast<pid_t>(p);
    c.startTime = start;
    c.pgid = 0;
    size_t blank = rest.find(' ');
    if (blank != std::string::npos && blank > 0 &&
        rest.find_first_not_of("0123456789") == blank) {
        c.pgid = static_cast<pid_t>(std::stoll(rest.substr(0, blank)));
        rest.erase(0, blank + 1);
    }
    c.name = rest;
    return true;
}

// A group felkirn made for a child has the child's pid as its id; anything
// else (the service moved itself elsewhere, an old record) is not ours to
// signal.
bool OwnGroup(pid_t pid, pid_t pgid) { return pgid > 1 && pgid == pid && pgid != getpgrp(); }

// Whether a process of the group still runs: members that already ended
// but were not reaped yet (by init, which may take its time) do not count.
bool GroupExists(pid_t pgid)
{
    if (kill(-pgid, 0) != 0 && errno != EPERM) {
        return false;
    }
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
        return true;
    }
    bool live = false;
    while (!live) {
        dirent *e = readdir(dir);
        if (e == nullptr) {
            break;
        }
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        std::string text = ReadProcFile(std::string("/proc/") + e->d_name + "/stat");
        size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        long long ppid = 0;
        long long pgrp = 0;
        fields >> state >> ppid >> pgrp;
        live = fields && pgrp == pgid && state != "Z" && state != "X";
    }
    closedir(dir);
    return live;
}

int g_lockFd = -1;

} // namespace

bool TakeInstanceLock()
{
    std::string path = RootPath(kInstanceLockPath);
    MakeParents(path);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : instance lock %s cannot be opened, errno=%d", path.c_str(), errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : another felkirn runs on this root (lock %s held), exit", path.c_str());
        } else {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : instance lock %s cannot be taken, errno=%d", path.c_str(), e);
        }
        return false;
    }
    g_lockFd = fd;
    return true;
}

uint64_t ProcessStartTime(pid_t pid)
{
    std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks and parentheses: fields count from
    // the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X") {
        return 0;
    }
    std::string skip;
    for (int field = 4; field < 22; ++field) {
        fields >> skip;
    }
    uint64_t start = 0;
    fields >> start;
    return fields ? start : 0;
}

void RecordChild(pid_t pid, const std::string &name)
{
    uint64_t start = ProcessStartTime(pid);
    pid_t pgid = getpgid(pid);
    std::lock_guard<std::mutex> lock(g_mu);
    g_children[pid] = Child{start, pgid > 0 ? pgid : pid, name};
    WriteLocked();
}

void ClearChildRecord()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_children.clear();
    WriteLocked();
}

void ForgetChild(pid_t pid)
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_children.erase(pid) != 0) {
        WriteLocked();
    }
}

int StopLeftoverChildren(int timeoutMs)
{
    std::ifstream in(RootPath(kChildRegistryPath));
    std::map<pid_t, Child> leftovers;
    std::map<pid_t, Child> orphanGroups;
    std::string line;
    while (std::getline(in, line)) {
        pid_t pid = 0;
        Child c;
        if (!ParseLine(line, pid, c) || pid <= 1 || pid == getpid()) {
            continue;
        }
        // A start time of 0 could not be read at record time: nothing
        // proves the pid is still that child, so it is left alone.
        uint64_t now = ProcessStartTime(pid);
        if (c.startTime != 0 && now == c.startTime) {
            leftovers[pid] = c;
        } else if (now == 0 && OwnGroup(pid, c.pgid) && GroupExists(c.pgid)) {
            // The service itself is gone but processes of its group live on.
            // While any of them lives the id cannot be given to a new
            // process, so the group is still the service's.
            orphanGroups[pid] = c;
        }
    }
    for (const auto &[p, child] : leftovers) {
        FelkirnLog(LOG_LVL_WARN, "FELKIRN : stop leftover app=%s, pid=%d of an earlier instance", child.name.c_str(),
                   static_cast<int>(p));
        if (OwnGroup(p, child.pgid)) {
            kill(-child.pgid, SIGKILL);
        }
        kill(p, SIGKILL);
    }
    for (const auto &[p, child] : orphanGroups) {
        FelkirnLog(LOG_LVL_WARN, "FELKIRN : stop leftover processes of app=%s, group=%d of an earlier instance",
                   child.name.c_str(), static_cast<int>(child.pgid));
        kill(-child.pgid, SIGKILL);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const auto &[p, child] : leftovers) {
        while (ProcessStartTime(p) == child.startTime && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Members of a killed group may outlive the leader by a moment; a
    // group whose leader is ours only until it is reaped by init is
    // looked at by its id alone.
    for (const auto *set : {&leftovers, &orphanGroups}) {
        for (const auto &[p, child] : *set) {
            while (OwnGroup(p, child.pgid) && GroupExists(child.pgid) && std::chrono::steady_clock::now() < until) {
                kill(-child.pgid, SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    std::lock_guard<std::mutex> lock(g_mu);
    WriteLocked();
    return static_cast<int>(leftovers.size() + orphanGroups.size());
}

} // namespace Felkirn
