// Child record of the instance. The file is rewritten whole through a
// temporary name on every change, so a killed instance leaves a complete
// list behind.
#include "child_registry.h"
#include "felkirn_log.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Felkirn {
namespace {

struct Child {
    uint64_t startTime = 0;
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
            out << pid << ' ' << c.startTime << ' ' << c.name << '\n';
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : child record %s cannot be replaced, errno=%d", path.c_str(), errno);
    }
}

} // namespace

uint64_t ProcessStartTime(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    std::lock_guard<std::mutex> lock(g_mu);
    g_children[pid] = Child{start, name};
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
    pid_t pid;
    Child c;
    while (in >> pid >> c.startTime && std::getline(in, c.name)) {
        if (!c.name.empty() && c.name[0] == ' ') {
            c.name.erase(0, 1);
        }
        // A start time of 0 could not be read at record time: nothing
        // proves the pid is still that child, so it is left alone.
        if (pid > 1 && pid != getpid() && c.startTime != 0 && ProcessStartTime(pid) == c.startTime) {
            leftovers[pid] = c;
        }
    }
    for (const auto &[p, child] : leftovers) {
        FelkirnLog(LOG_LVL_WARN, "FELKIRN : stop leftover app=%s, pid=%d of an earlier instance", child.name.c_str(),
                   static_cast<int>(p));
        kill(p, SIGKILL);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const auto &[p, child] : leftovers) {
        while (ProcessStartTime(p) == child.startTime && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::lock_guard<std::mutex> lock(g_mu);
    WriteLocked();
    return static_cast<int>(leftovers.size());
}

} // namespace Felkirn
