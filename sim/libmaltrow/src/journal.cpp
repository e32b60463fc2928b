#include "aicpu_sim_journal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace sim_journal {

std::string StateDir(const std::string &dir)
{
    const char *r = std::getenv("TORVEL_ROOT");
    std::string root = r != nullptr ? r : "";
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    for (const std::string &p : {std::string("/var"), std::string("/var/lib"), "/var/lib/" + dir}) {
        mkdir((root + p).c_str(), 0755);
    }
    return root + "/var/lib/" + dir;
}

void Append(const std::string &dir, const std::string &line)
{
    static std::mutex mu;
    std::lock_guard<std::mutex> l(mu);
    int fd = open((StateDir(dir) + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string s = line + "\n";
        (void)!write(fd, s.data(), s.size());
        close(fd);
    }
}

long Scripted(const std::string &dir, const std::string &call, long def)
{
    std::ifstream f(StateDir(dir) + "/script");
    std::string k;
    long v = 0;
    while (f >> k >> v) {
        if (k == call) {
            def = v;
        }
    }
    return def;
}

} // namespace sim_journal

namespace aicpu_sim {
namespace {

int g_term[2] = {-1, -1};

void OnTerm(int)
{
    char c = 1;
    (void)!write(g_term[1], &c, 1);
}

} // namespace

void WaitForTerm(const std::string &cue)
{
    if (g_term[0] < 0 && pipe2(g_term, O_CLOEXEC) != 0) {
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    Journal(cue);
    char c;
    while (read(g_term[0], &c, 1) < 0 && errno == EINTR) {
    }
}

} // namespace aicpu_sim
