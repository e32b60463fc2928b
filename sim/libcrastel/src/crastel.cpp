// Fatal-signal handlers that print a stack trace. Under the sanitizers the
// sanitizer's own reports are better, so nothing is installed there.
#include "crastel/crash.h"

#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>

namespace {

int g_installed = 0;

void WriteStr(const char *s)
{
    ssize_t w = write(STDERR_FILENO, s, std::strlen(s));
    (void)w;
}

[[maybe_unused]] void OnFatal(int sig)
{
    char num[16];
    int n = sig, i = 0;
    char rev[16];
    do {
        rev[i++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && i < 15);
    for (int j = 0; j < i; ++j) {
        num[j] = rev[i - 1 - j];
    }
    num[i] = '\0';
    WriteStr("crash: fatal signal ");
    WriteStr(num);
    WriteStr(", stack:\n");
    void *frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    // SA_RESETHAND restored the default action: re-raise to end as usual.
    raise(sig);
}

__attribute__((constructor)) void InstallCrashHandlers()
{
#ifndef TORVEL_SANITIZE
    const int sigs[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnFatal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : sigs) {
        sigaction(s, &sa, nullptr);
    }
    g_installed = 1;
#endif
}

} // namespace

extern "C" int CrastelInstalled(void)
{
    return g_installed;
}
