// User-mode helpers: each call recorded; the program run from its path
// under TORVEL_ROOT when it is there.
#include "internal.h"

#include <linux/errno.h>
#include <linux/umh.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <sim/umh.h>

namespace {
std::mutex g_umh_lock;
std::vector<sim_umh_call> g_umh_calls;

std::vector<std::string> strings(char **v)
{
    std::vector<std::string> out;
    for (; v && *v; v++)
        out.push_back(*v);
    return out;
}

// Runs `file` with argv/envp; waits as `mode` asks. The child's exec error
// comes back through a close-on-exec pipe, so a successful exec reads as
// end of file.
int run(const std::string &file, char **argv, char **envp, int mode)
{
    char *no_env[] = {nullptr};
    std::string arg0 = file;
    char *default_argv[] = {&arg0[0], nullptr};
    char **av = argv ? argv : default_argv;
    char **ev = envp ? envp : no_env;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -errno;
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return -err;
    }
    if (pid == 0) {
        close(fds[0]);
        // Without a wait for the end, a second fork leaves the program to
        // the system, so nothing here has to reap it.
        if (mode != UMH_WAIT_PROC) {
            pid_t inner = fork();
            if (inner != 0)
                _exit(inner < 0 ? 1 : 0);
        }
        execve(file.c_str(), av, ev);
        int err = errno;
        ssize_t w = write(fds[1], &err, sizeof(err));
        (void)w;
        _exit(127);
    }
    close(fds[1]);
    int ret = 0;
    if (mode != UMH_WAIT_PROC) {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (mode != UMH_NO_WAIT) {
        int err = 0;
        ssize_t n;
        do {
            n = read(fds[0], &err, sizeof(err));
        } while (n < 0 && errno == EINTR);
        if (n == (ssize_t)sizeof(err))
            ret = -err;
    }
    close(fds[0]);
    if (mode == UMH_WAIT_PROC) {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (ret == 0)
            ret = st;
    }
    return ret;
}
}  // namespace

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
    sim_umh_call rec{path ? path : "", strings(argv), strings(envp), wait, 0};
    int mode = wait & ~UMH_KILLABLE;
    int ret;
    const char *root = std::getenv("TORVEL_ROOT");
    if (!path || !*path || mode < UMH_NO_WAIT || mode > UMH_WAIT_PROC) {
        ret = -EINVAL;
    } else if (!root || path[0] != '/') {
        ret = -ENOENT;
    } else {
        std::string file = std::string(root) + path;
        if (access(file.c_str(), F_OK) != 0)
            ret = -ENOENT;
        else if (access(file.c_str(), X_OK) != 0)
            ret = -EACCES;
        else
            ret = run(file, argv, envp, mode);
    }
    rec.result = ret;
    std::lock_guard<std::mutex> g(g_umh_lock);
    g_umh_calls.push_back(std::move(rec));
    return ret;
}

std::vector<sim_umh_call> sim_umh_calls()
{
    std::lock_guard<std::mutex> g(g_umh_lock);
    return g_umh_calls;
}

void sim_umh_clear()
{
    std::lock_guard<std::mutex> g(g_umh_lock);
    g_umh_calls.clear();
}

namespace simk {
void umh_reset() { sim_umh_clear(); }
}  // namespace simk
