// Child record of the instance. A start and an end of a child each append
// one line (a single write to a descriptor kept open), so a killed instance
// leaves every change it made behind; the file is rewritten whole through a
// temporary name only when the appended lines far outnumber the children,
// and at start-up and an orderly stop.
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

int g_recordFd = -1;
// Lines in the file since it was last rewritten whole.
size_t g_recordLines = 0;

std::string ChildLine(pid_t pid, const Child &c)
{
    return std::to_string(pid) + ' ' + std::to_string(c.startTime) + ' ' + std::to_string(c.pgid) + ' ' + c.name +
           '\n';
}

// Rewrites the record whole as the list of children now, and keeps it open
// for the appends that follow.
void WriteLocked()
{
    std::string path = RootPath(kChildRegistryPath);
    std::string tmp = path + ".tmp";
    MakeParents(path);
    std::string text;
    for (const auto &[pid, c] : g_children) {
        text += ChildLine(pid, c);
    }
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        ok = w > 0;
        done += ok ? static_cast<size_t>(w) : 0;
    }
    if (fd >= 0) {
        close(fd);
    }
    if (!ok) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : child record %s cannot be written, errno=%d", tmp.c_str(), errno);
        return;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : child record %s cannot be replaced, errno=%d", path.c_str(), errno);
        return;
    }
    if (g_recordFd >= 0) {
        close(g_recordFd);
    }
    g_recordFd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    g_recordLines = g_children.size();
}

// Appends one change: a child's line, or "-" and the pid and start time of
// one that ended. The record is rewritten instead when it has grown to many
// times the children it lists, or cannot be appended to.
void AppendLocked(const std::string &line)
{
    if (g_recordFd < 0 || g_recordLines > 4 * g_children.size() + 64) {
        WriteLocked();
        return;
    }
    ssize_t w = write(g_recordFd, line.data(), line.size());
    if (w != static_cast<ssize_t>(line.size())) {
        WriteLocked();
        return;
    }
    ++g_recordLines;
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
    Child c{start, pgid > 0 ? pgid : pid, name};
    g_children[pid] = c;
    AppendLocked(ChildLine(pid, c));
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
    auto it = g_children.find(pid);
    if (it == g_children.end()) {
        return;
    }
    // The start time names the process exactly: an end line cut short by a
    // kill matches no child and removes nothing.
    std::string line = '-' + std::to_string(pid) + ' ' + std::to_string(it->second.startTime) + '\n';
    g_children.erase(it);
    AppendLocked(line);
}

int StopLeftoverChildren(int timeoutMs)
{
    std::ifstream in(RootPath(kChildRegistryPath));
    std::map<pid_t, Child> leftovers;
    std::map<pid_t, Child> orphanGroups;
    // The children the earlier instance left listed: its lines in order, a
    // start adding one, an end ("-" pid start) removing the one it names.
    std::map<pid_t, Child> listed;
    std::string line;
    while (std::getline(in, line)) {
        pid_t pid = 0;
        Child c;
        if (!line.empty() && line[0] == '-') {
            std::istringstream end(line.substr(1));
            long long p = 0;
            unsigned long long start = 0;
            auto it = end >> p >> start ? listed.find(static_cast<pid_t>(p)) : listed.end();
            if (it != listed.end() && it->second.startTime == start) {
                listed.erase(it);
            }
            continue;
        }
        if (ParseLine(line, pid, c)) {
            listed[pid] = c;
        }
    }
    for (const auto &[pid, c] : listed) {
        if (pid <= 1 || pid == getpid()) {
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
