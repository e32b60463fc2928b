// Test helper started by the process manager's tests: writes what it sees
// (argv, environment, ids and groups, limits, nice, scheduling, affinity,
// open descriptors) to the file named by FELKIRN_PROBE_OUT, then acts as
// FELKIRN_PROBE_ACTION says: "exit:N", "signal:N", "ignore-term", "hang",
// "nostrel:C:O" (named "nostrel", with C children and O orphans of that
// name, then hang). Every hanging form ends itself after two minutes.
#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char **environ;

namespace {

[[noreturn]] void Hang()
{
    alarm(120);
    for (;;) {
        pause();
    }
}

pid_t NostrelChild(bool orphan)
{
    int p[2];
    if (pipe(p) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (orphan) {
            pid_t g = fork();
            if (g == 0) {
                prctl(PR_SET_NAME, "nostrel");
                close(p[1]);
                Hang();
            }
            ssize_t w = write(p[1], &g, sizeof(g));
            (void)w;
            _exit(0);
        }
        prctl(PR_SET_NAME, "nostrel");
        pid_t self = getpid();
        ssize_t w = write(p[1], &self, sizeof(self));
        (void)w;
        close(p[1]);
        Hang();
    }
    close(p[1]);
    pid_t got = -1;
    ssize_t r = read(p[0], &got, sizeof(got));
    close(p[0]);
    if (orphan) {
        waitpid(pid, nullptr, 0);
    }
    return r == sizeof(got) ? got : -1;
}

} // namespace

int main(int argc, char **argv)
{
    const char *out = std::getenv("FELKIRN_PROBE_OUT");
    std::string action = std::getenv("FELKIRN_PROBE_ACTION") != nullptr ? std::getenv("FELKIRN_PROBE_ACTION") : "";
    std::string r;
    for (int i = 0; i < argc; ++i) {
        r += "argv" + std::to_string(i) + "=" + argv[i] + "\n";
    }
    for (char **e = environ; *e != nullptr; ++e) {
        r += std::string("env ") + *e + "\n";
    }
    r += "uid=" + std::to_string(getuid()) + "\ngid=" + std::to_string(getgid()) + "\n";
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    int n = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<size_t>(std::max(n, 0)));
    std::sort(groups.begin(), groups.end());
    r += "groups=";
    for (size_t i = 0; i < groups.size(); ++i) {
        r += (i != 0 ? "," : "") + std::to_string(groups[i]);
    }
    struct rlimit lim;
    getrlimit(RLIMIT_RTPRIO, &lim);
    r += "\nrtprio=" + std::to_string(lim.rlim_cur) + "," + std::to_string(lim.rlim_max) + "\n";
    getrlimit(RLIMIT_MEMLOCK, &lim);
    r += "memlock=" + std::to_string(lim.rlim_cur) + "," + std::to_string(lim.rlim_max) + "\n";
    r += "nice=" + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
    struct sched_param sp;
    sched_getparam(0, &sp);
    r += "policy=" + std::to_string(sched_getscheduler(0)) + "\nprio=" + std::to_string(sp.sched_priority) + "\n";
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    r += "affinity=";
    bool first = true;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) {
            r += (first ? "" : ",") + std::to_string(c);
            first = false;
        }
    }
    r += "\nfds=";
    DIR *d = opendir("/proc/self/fd");
    std::vector<int> fds;
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) {
            fds.push_back(atoi(e->d_name));
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    for (size_t i = 0; i < fds.size(); ++i) {
        r += (i != 0 ? "," : "") + std::to_string(fds[i]);
    }
    r += "\n";
    if (action.rfind("nostrel:", 0) == 0) {
        prctl(PR_SET_NAME, "nostrel");
        int children = 0, orphans = 0;
        std::sscanf(action.c_str(), "nostrel:%d:%d", &children, &orphans);
        for (int i = 0; i < children; ++i) {
            r += "child=" + std::to_string(NostrelChild(false)) + "\n";
        }
        for (int i = 0; i < orphans; ++i) {
            r += "orphan=" + std::to_string(NostrelChild(true)) + "\n";
        }
    }
    if (action == "ignore-term") {
        signal(SIGTERM, SIG_IGN);
    }
    if (out != nullptr) {
        std::string tmp = std::string(out) + ".tmp";
        std::ofstream(tmp) << r;
        rename(tmp.c_str(), out);
    }
    if (action.rfind("exit:", 0) == 0) {
        return atoi(action.c_str() + 5);
    }
    if (action.rfind("signal:", 0) == 0) {
        signal(atoi(action.c_str() + 7), SIG_DFL);
        raise(atoi(action.c_str() + 7));
        Hang();
    }
    if (action == "ignore-term" || action == "hang" || action.rfind("nostrel:", 0) == 0) {
        Hang();
    }
    return 0;
}
