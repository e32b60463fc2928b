// Start-up: the launcher check, the machine check, stopping running testers
// and the settings of a run.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "jorvask.h"
#include "jorvask_paths.h"

#ifndef JORVASK_MACHINE
#define JORVASK_MACHINE "aarch64"
#endif

namespace {

std::string ExeOf(pid_t pid)
{
    // The exe link names the running binary itself, so the result does not depend on argv or the
    // process name. An empty string means the link could not be read, for instance because the
    // process has exited, and callers must not treat two empty results as a match.
    char link[64];
    snprintf(link, sizeof(link), "/proc/%u/exe", (unsigned)pid);
    char target[PATH_MAX + 1] = {0};
    // readlink does not terminate its output. The buffer has one byte more than the limit given
    // here, so target[n] stays in bounds even when n equals PATH_MAX.
    ssize_t n = readlink(link, target, PATH_MAX);
    if (n <= 0) {
        return "";
    }
    target[n] = '\0';
    return target;
}

// The pid test also absorbs the -1 that GetParentPid returns on failure. An unreadable exe gives
// "", which never equals the path because RootPath always ends in JVK_HALVRIN.
bool IsHalvrinProcess(pid_t pid) { return pid > 0 && ExeOf(pid) == RootPath(JVK_HALVRIN); }

// The parent of a process, from the field after its name in /proc/<pid>/stat
// (the name is read up to its last ")", so blanks in it do not shift fields).
pid_t GetParentPid(pid_t pid)
{
    char path[64];
    if (snprintf(path, sizeof(path), "/proc/%u/stat", (unsigned)pid) <= 0) {
        fprintf(stderr, "Failed to generate the stat path\n");
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Failed to open ppid stat file\n");
        return -1;
    }
    char buf[1024] = {0};
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) {
        fprintf(stderr, "Failed to read ppid stat file\n");
        return -1;
    }
    buf[n] = '\0';
    // With "812 (a) b) S 640 ..." the last ")" leaves " S 640 ...", which scans as state S and
    // parent 640. Searching from the front would stop inside the name.
    char *close_paren = strrchr(buf, ')');
    char state = 0;
    int ppid = -1;
    if (close_paren == nullptr || sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2 || ppid < 0) {
        fprintf(stderr, "Failed to parse ppid stat file\n");
        return -1;
    }
    return (pid_t)ppid;
}

// Accepts the daemon as parent or grandparent, so one process in between, such as a shell, is
// allowed. Anything deeper is refused.
bool LaunchedByHalvrin(void)
{
    pid_t parent = getppid();
    if (IsHalvrinProcess(parent)) {
        return true;
    }
    return IsHalvrinProcess(GetParentPid(parent));
}

// Writes this process to the top-level cpuset, since a narrower cpuset would limit the mask that
// sched_setaffinity can apply afterwards. It also comes before CreateWorkers, because new threads
// inherit the cpuset of their creator. Failure is only reported and the run goes on.
void AlignToAllCpus(void)
{
    std::string path = RootPath(JVK_CPUSET_TASKS);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = false;
    if (fd < 0) {
        printf("Failed to open %s\n", JVK_CPUSET_TASKS);
    } else {
        char line[32];
        int len = snprintf(line, sizeof(line), "%u\n", (unsigned)getpid());
        ok = write(fd, line, (size_t)len) == len;
        if (!ok) {
            printf("Failed to write to %s\n", JVK_CPUSET_TASKS);
        }
        close(fd);
    }
    if (!ok) {
        fprintf(stderr, "Failed to align all CPU to jorvask, skipping.");
    }
}

void PrintTesterParams(void)
{
    printf("jorvask parameters:\n");
    printf("  thread_count: %d\n", (int)g_settings.thread_count);
    printf("  cpu_bind count: %d\n", g_settings.cpu_count);
    printf("  step_size: %luM\n", g_settings.step_size);
    printf("  test time: %lu\n", g_settings.time);
    printf("  test timeout: %lu\n", g_settings.timeout);
}

} // namespace

// Sends SIGTERM to every other process running this program. The processes
// are found by their executable, so a process that only names the program
// in its command line is left alone, and so is this one.
int StopTesters(void)
{
    // An empty self must end the function here: ExeOf also gives "" for processes whose link is
    // unreadable, so the comparison below would match and signal all of those.
    std::string self = ExeOf(getpid());
    DIR *d = opendir("/proc");
    if (self.empty() || d == nullptr) {
        if (d != nullptr) {
            closedir(d);
        }
        printf("Failed to stop jorvask.\n");
        return -1;
    }
    pid_t me = getpid();
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Skips names in /proc that are not entirely a number, such as "self" or "meminfo", and
        // this process.
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == me) {
            continue;
        }
        if (ExeOf((pid_t)pid) == self) {
            (void)kill((pid_t)pid, SIGTERM);
        }
    }
    closedir(d);
    return 0;
}

// The order matters: the launcher and machine checks come before any option is read, and the
// settings are reset before parsing because the parser only adds to them. After OpenTranslation
// each return path closes the translation again.
int JorvaskMain(int argc, char **argv)
{
    // Lines are read by the daemon while the test runs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!LaunchedByHalvrin()) {
        fprintf(stderr, "jorvask can only be launched by halvrin.\n");
        return -1;
    }
    struct utsname u;
    if (uname(&u) != 0) {
        fprintf(stderr, "Failed to get utsname.\n");
        return -1;
    }
    if (strcmp(u.machine, JORVASK_MACHINE) != 0) {
        fprintf(stderr, "jorvask can only run under %s.\n", JORVASK_MACHINE);
        return -1;
    }
    g_settings = TesterSettings();
    CPU_ZERO(&g_settings.cpus);
    (void)OpenTranslation();
    // Parsing already translates rows and addresses, so the translation is opened first. A failed
    // open is not fatal here, as --stop and --help work without it; TranslateHbmAddress reports
    // the error if an address needs it.
    if (ParseTesterOptions(argc, argv) != 0) {
        PrintTesterUsage();
        CloseTranslation();
        return -1;
    }
    int ret = 0;
    // Stop wins over help, and help over run. With none of them set there is nothing left to do,
    // because the parser has already recorded the ranges.
    if (g_settings.stop) {
        ret = StopTesters();
    } else if (g_settings.help) {
        PrintTesterUsage();
    } else if (g_settings.run) {
        AlignToAllCpus();
        if (g_settings.cpu_count > 0) {
            // Pid 0 means the calling thread. Threads created later inherit its mask, so this has
            // to precede CreateWorkers.
            if (sched_setaffinity(0, sizeof(g_settings.cpus), &g_settings.cpus) != 0) {
                fprintf(stderr, "set cpu affinity failed!\n");
                CloseTranslation();
                return -1;
            }
            // Keeps at most one worker per bound CPU: 8 threads with --cpu_bind 0-3 become 4.
            if (g_settings.thread_count > g_settings.cpu_count) {
                g_settings.thread_count = g_settings.cpu_count;
            }
        }
        PrintTesterParams();
        ret = (CreateWorkers() != 0) ? -1 : RunMemoryTest();
    }
    CloseTranslation();
    return ret;
}
