#include "aicpu_sim_journal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace aicpu_sim {
namespace {

std::string Dir()
{
    const char *r = std::getenv("TORVEL_ROOT");
    std::string root = r != nullptr ? r : "";
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    for (const char *p : {"/var", "/var/lib", "/var/lib/aicpu"}) {
        mkdir((root + p).c_str(), 0755);
    }
    return root + "/var/lib/aicpu";
}

int g_term[2] = {-1, -1};

void OnTerm(int)
{
    char c = 1;
    (void)!write(g_term[1], &c, 1);
}

} // namespace

void Journal(const std::string &line)
{
    static std::mutex mu;
    std::lock_guard<std::mutex> l(mu);
    int fd = open((Dir() + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string s = line + "\n";
        (void)!write(fd, s.data(), s.size());
        close(fd);
    }
}

long Scripted(const std::string &call, long def)
{
    std::ifstream f(Dir() + "/script");
    std::string k;
    long v = 0;
    while (f >> k >> v) {
        if (k == call) {
            def = v;
        }
    }
    return def;
}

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
