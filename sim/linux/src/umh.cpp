// call_usermodehelper: the program runs as a child process of the test
// program; a child that is not waited for is reaped by a thread of its own.
#include <linux/errno.h>
#include <linux/umh.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
    if (!path || !argv)
        return -EINVAL;
    std::string file = path;
    const char *root = std::getenv("TORVEL_ROOT");
    if (root && *root && path[0] == '/') {
        std::string r = root;
        while (!r.empty() && r.back() == '/')
            r.pop_back();
        file = r + path;
    }
    static char *no_env[] = {nullptr};
    pid_t pid;
    // posix_spawn reports a failed exec itself, so its return is the
    // UMH_WAIT_EXEC answer.
    int err = posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv, envp ? envp : no_env);
    if (err)
        return -err;
    if ((wait & ~UMH_KILLABLE) == UMH_WAIT_PROC) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}
