// Plays the device log and maintenance daemon: installed as its program, it
// starts the command it is given as its child (or, after "--sh", through
// /bin/sh) and exits with the child's status.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {
std::string Quoted(const char *s)
{
    std::string q = "'";
    for (const char *p = s; *p != '\0'; p++) {
        if (*p == '\'') {
            q += "'\\''";
        } else {
            q += *p;
        }
    }
    return q + "'";
}
} // namespace

int main(int argc, char **argv)
{
    int first = 1;
    bool shell = false;
    if (argc > 1 && strcmp(argv[1], "--sh") == 0) {
        shell = true;
        first = 2;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: halvrin [--sh] program [args...]\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (shell) {
            // The shell stays the tester's parent: it has work after the command.
            std::string cmd;
            for (int i = first; i < argc; i++) {
                cmd += Quoted(argv[i]) + " ";
            }
            cmd += "; st=$?; exit $st";
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
        } else {
            execv(argv[first], argv + first);
        }
        _exit(127);
    }
    if (pid < 0) {
        return 2;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
