// System resource monitor: one thread samples CPU, memory, file-descriptor
// and zombie-process load, raises and resumes alarms, writes a short list of
// the heaviest processes when an alarm begins and logs hourly statistics.
#include "halvrin.h"

#include "mestivo/dlog.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MON_LOG(module, level, fmt, ...)                                                                   \
    do {                                                                                                   \
        if (CheckLogLevel(module, level) == 1) {                                                           \
            DlogRecord(module, level, "[%s:%d][tid:%d] " fmt, __FILE_NAME__, __LINE__,                     \
                       static_cast<int>(syscall(SYS_gettid)) __VA_OPT__(, ) __VA_ARGS__);                  \
        }                                                                                                  \
    } while (0)

namespace {

constexpr uint32_t kNoCoolDown = 0xFFFFFFFF;
std::atomic<int> g_state{0};
SysMonitorDesc g_desc[kMonCount];
SysMonitorStats g_stats[kMonCount];
const SysMonitorText kTexts[kMonCount] = {
    {"cpu usage stat:", false},
    {"memory usage stat:", false},
    {"fd usage stat:", false},
    {"zombie process count stat:", true},
};

// ---- CPU monitor data
std::vector<CpuCounters> g_cpuPrev;
std::vector<float> g_cpuUsage;
uint64_t g_memTotal = 0;
uint64_t g_fdTotal = 0, g_fdUsed = 0;

uint32_t Gcd(uint32_t a, uint32_t b)
{
    while (a != b) {
        if (a > b) {
            a -= b;
        } else {
            b -= a;
        }
    }
    return a;
}

bool ReadWhole(const char *path, std::string &out, size_t limit)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        MON_LOG(kMonitorModule, DLOG_ERROR, "open file with mode failed, file=%s, strerr=%s.\n", path,
                strerror(errno));
        return false;
    }
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            MON_LOG(kMonitorModule, DLOG_ERROR, "read file failed, file=%s, strerr=%s.\n", path, strerror(errno));
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        if (out.size() >= limit) {
            out.resize(limit);
            break;
        }
    }
    close(fd);
    return true;
}

void LogStatistics(int kind)
{
    SysMonitorDesc &d = g_desc[kind];
    SysMonitorStats &s = g_stats[kind];
    char line[1024];
    unsigned duration = s.alarmChecks * d.period;
    int n;
    if (kTexts[kind].counts) {
        n = std::snprintf(line, sizeof(line),
                          "%s minCount=%u, maxCount=%u, avgCount=%u, alarmNum=%u, resumeNum=%u, duration=%ums",
                          kTexts[kind].title, static_cast<unsigned>(s.min), static_cast<unsigned>(s.max),
                          static_cast<unsigned>(s.avg), s.alarms, s.resumes, duration);
    } else {
        n = std::snprintf(line, sizeof(line),
                          "%s minUsage=%4.1f%%, maxUsage=%4.1f%%, avgUsage=%4.1f%%, alarmNum=%u, resumeNum=%u, "
                          "duration=%ums",
                          kTexts[kind].title, static_cast<double>(s.min), static_cast<double>(s.max),
                          static_cast<double>(s.avg), s.alarms, s.resumes, duration);
    }
    if (n < 0) {
        MON_LOG(kMonitorModule, DLOG_ERROR, "sprintf_s stat info failed\n");
        return;
    }
    MON_LOG(kMonitorModule, DLOG_INFO, "%s\n", line);
    if (s.alarms != 0) {
        MON_LOG(kMonitorRunModule, DLOG_INFO, "%s\n", line);
    }
}

// ---- CPU
void CpuAlarmLine(float v) { MON_LOG(kMonitorModule, DLOG_INFO, "cpu usage alarm: %4.1f%%\n", static_cast<double>(v)); }
void CpuResumeLine(float v) { MON_LOG(kMonitorModule, DLOG_INFO, "cpu usage resume: %4.1f%%\n", static_cast<double>(v)); }
void CpuDump()
{
    if (g_cpuUsage.empty()) {
        return;
    }
    char text[1024];
    int n = std::snprintf(text, sizeof(text), "cpu usage alarm, total: %4.1f%%", static_cast<double>(g_cpuUsage[0]));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
        MON_LOG(kMonitorModule, DLOG_ERROR, "sprintf_s cpu alarm head failed\n");
        return;
    }
    size_t used = static_cast<size_t>(n);
    for (size_t i = 1; i < g_cpuUsage.size(); ++i) {
        n = std::snprintf(text + used, sizeof(text) - used, ", cpu%d: %4.1f%%", static_cast<int>(i - 1),
                          static_cast<double>(g_cpuUsage[i]));
        if (n < 0 || static_cast<size_t>(n) >= sizeof(text) - used) {
            MON_LOG(kMonitorModule, DLOG_ERROR, "sprintf_s cpu alarm value failed\n");
            break;
        }
        used += static_cast<size_t>(n);
    }
    MON_LOG(kMonitorRunModule, DLOG_INFO, "%s\n", text);
    LogPipelineOutput("top -bn1|tail -n +4|head -11");
}

// ---- memory
float g_lastMem = 0;
void MemAlarmLine(float v)
{
    MON_LOG(kMonitorModule, DLOG_INFO, "memory total: %lukB, memory usage alarm: %4.1f%%\n",
            static_cast<unsigned long>(g_memTotal), static_cast<double>(v));
}
void MemResumeLine(float v)
{
    MON_LOG(kMonitorModule, DLOG_INFO, "memory total: %lukB, memory usage resume: %4.1f%%\n",
            static_cast<unsigned long>(g_memTotal), static_cast<double>(v));
}
void MemDump()
{
    MON_LOG(kMonitorRunModule, DLOG_INFO, "memory usage alarm: %4.1f%%\n", static_cast<double>(g_lastMem));
    LogPipelineOutput("top -mbn1|tail -n +4|head");
}

// ---- descriptors
float g_lastFd = 0;
void FdAlarmLine(float v)
{
    MON_LOG(kMonitorModule, DLOG_INFO, "fd total: %lu, used: %lu, fd usage alarm: %4.1f%%\n",
            static_cast<unsigned long>(g_fdTotal), static_cast<unsigned long>(g_fdUsed), static_cast<double>(v));
}
void FdResumeLine(float v)
{
    MON_LOG(kMonitorModule, DLOG_INFO, "fd total: %lu, used: %lu, usage resume: %4.1f%%\n",
            static_cast<unsigned long>(g_fdTotal), static_cast<unsigned long>(g_fdUsed), static_cast<double>(v));
}
void FdDump()
{
    MON_LOG(kMonitorRunModule, DLOG_INFO, "fd total: %lu, used: %lu, fd usage alarm: %4.1f%%\n",
            static_cast<unsigned long>(g_fdTotal), static_cast<unsigned long>(g_fdUsed),
            static_cast<double>(g_lastFd));
    std::vector<std::string> lines;
    if (RunCollect({HalvrinPath("/usr/sbin/lsof")}, &lines, 1024) < 0) {
        MON_LOG(kMonitorModule, DLOG_ERROR, "print top three process failed, strerr=%s\n", strerror(errno));
        return;
    }
    MON_LOG(kMonitorRunModule, DLOG_INFO, "sysmonitor fd process top three\n");
    FdTop top[3];
    if (!TopFdProcesses(lines, top)) {
        MON_LOG(kMonitorModule, DLOG_ERROR, "strtok_s fd used times failed\n");
        return;
    }
    for (const FdTop &t : top) {
        MON_LOG(kMonitorRunModule, DLOG_INFO, "pid: %s, fd used: %d\n", t.pid.c_str(), t.count);
    }
}

// ---- zombies
uint32_t g_lastZombies = 0;
void ZombieAlarmLine(float v)
{
    MON_LOG(kMonitorModule, DLOG_INFO, "zombie process count alarm: %u\n", static_cast<unsigned>(v));
}
void ZombieResumeLine(float v)
{
    MON_LOG(kMonitorModule, DLOG_INFO, "zombie process count resume: %u\n", static_cast<unsigned>(v));
}
void ZombieDump()
{
    MON_LOG(kMonitorRunModule, DLOG_INFO, "zombie process count alarm: %u\n", g_lastZombies);
}

void *MonitorThread(void *)
{
    if (LogOsSetThreadName("sys_monitor") != 0) {
        MON_LOG(kMonitorModule, DLOG_WARN, "can not set thread_name(sys_monitor).\n");
    }
    uint32_t base = g_desc[0].period;
    for (int i = 1; i < kMonCount; ++i) {
        base = Gcd(base, g_desc[i].period);
    }
    MON_LOG(kMonitorRunModule, DLOG_INFO, "system resource monitor start, period: %ums\n", base);
    while (g_state.load() == 1) {
        timespec start{}, end{};
        GetMonotonicRawTime(&start);
        for (int i = 0; i < kMonCount && g_state.load() == 1; ++i) {
            SysMonitorDesc &d = g_desc[i];
            ++d.passes;
            if (static_cast<uint64_t>(base) * d.passes >= d.period) {
                if (d.check == nullptr) {
                    MON_LOG(kMonitorModule, DLOG_ERROR, "monitor func %d is null\n", i);
                } else {
                    d.check();
                }
                d.passes = 0;
            }
        }
        GetMonotonicRawTime(&end);
        long elapsed = (end.tv_sec - start.tv_sec) * 1000L + (end.tv_nsec - start.tv_nsec) / 1000000L;
        if (elapsed < 0) {
            elapsed = 0;
        }
        if (elapsed < static_cast<long>(base)) {
            // Sleeps in short steps so a stop is seen soon.
            long left = static_cast<long>(base) - elapsed;
            while (left > 0 && g_state.load() == 1) {
                long step = left < 100 ? left : 100;
                LogOsSleep(static_cast<unsigned>(step));
                left -= step;
            }
        } else {
            MON_LOG(kMonitorModule, DLOG_DEBUG,
                    "time record, start_sec:%ld, start_nsec:%ld, end_sec:%ld, end_nsec:%ld, duration:%ld\n",
                    static_cast<long>(start.tv_sec), start.tv_nsec, static_cast<long>(end.tv_sec), end.tv_nsec,
                    elapsed);
        }
    }
    return nullptr;
}

} // namespace

SysMonitorDesc &MonitorDesc(int kind)
{
    return g_desc[kind];
}

SysMonitorStats &MonitorStats(int kind)
{
    return g_stats[kind];
}

int SysMonitorState()
{
    return g_state.load();
}

int GetMonotonicRawTime(struct timespec *ts)
{
    if (ts == nullptr) {
        SELF_LOG_ERROR("input timeval is null.\n");
        return -1;
    }
    return clock_gettime(CLOCK_MONOTONIC_RAW, ts) == 0 ? 0 : -1;
}

int SysMonitorInit()
{
    if (g_state.load() == 1) {
        MON_LOG(kMonitorModule, DLOG_WARN, "please don't init while sys monitor is running\n");
        return -1;
    }
    const HalvrinDelays &t = Delays();
    void (*const checks[kMonCount])() = {CpuMonitorCheck, MemMonitorCheck, FdMonitorCheck, ZombieMonitorCheck};
    for (int i = 0; i < kMonCount; ++i) {
        float alarm = i == kMonZombie ? 5.0f : 90.0f;
        float resume = i == kMonZombie ? 3.0f : 80.0f;
        g_desc[i] = SysMonitorDesc{alarm, resume, 0, t.samplePeriodMs, 0, 9, 0, t.statisticsMs, kNoCoolDown,
                                   t.detailIntervalMs, 0, checks[i]};
        g_stats[i] = SysMonitorStats{};
    }
    g_cpuPrev.clear();
    g_cpuUsage.clear();
    return 0;
}

int SysMonitorStart()
{
    g_state.store(1);
    pthread_t tid;
    LogThreadAttr attr{1, 0, 0, 0, 0, 1, kThreadStack};
    int r = LogOsCreateThread(&tid, &attr, MonitorThread, nullptr);
    if (r != 0) {
        g_state.store(2);
        MON_LOG(kMonitorModule, DLOG_ERROR, "create thread failed, result=%d.\n", r);
        return r;
    }
    return 0;
}

void SysMonitorStop()
{
    g_state.store(2);
}

void MonitorBookkeeping(int kind, float v, const MonitorHooks &hooks)
{
    SysMonitorDesc &d = g_desc[kind];
    SysMonitorStats &s = g_stats[kind];
    s.min = v < s.min ? v : s.min;
    s.max = v > s.max ? v : s.max;
    s.sum += v;
    ++s.samples;
    s.avg = static_cast<float>(s.sum / s.samples);
    bool zombie = kind == kMonZombie;
    float alarm = zombie ? std::trunc(d.alarm) : d.alarm;
    float resume = zombie ? std::trunc(d.resume) : d.resume;
    bool resumed = kind == kMonFd || zombie ? v < resume : v <= resume;
    if (v >= alarm && d.alarmed == 0) {
        d.alarmed = 1;
        hooks.alarmLine(v);
        if (d.coolDown == kNoCoolDown) {
            d.coolDown = 0;
            if (d.dumps < d.maxDumps) {
                hooks.dump();
                ++d.dumps;
            }
        }
        ++s.alarms;
    } else if (d.alarmed == 1 && resumed) {
        d.alarmed = 0;
        hooks.resumeLine(v);
        ++s.resumes;
    }
    ++d.checks;
    if (d.alarmed == 1) {
        ++s.alarmChecks;
    }
    if (d.coolDown != kNoCoolDown) {
        ++d.coolDown;
        if (static_cast<int32_t>(d.coolDown) >= 0 &&
            static_cast<uint64_t>(d.coolDown) * d.period >= d.detailInterval) {
            d.coolDown = kNoCoolDown;
        }
    }
    if (static_cast<uint64_t>(d.checks) * d.period >= d.statPeriod) {
        LogStatistics(kind);
        s = SysMonitorStats{};
        d.dumps = 0;
        d.checks = 0;
    }
}

// ---------------------------------------------------------------- checks

void CpuMonitorCheck()
{
    std::string text;
    // The whole file is read: a machine with many CPUs has far more than a
    // kilobyte of it.
    if (!ReadWhole("/proc/stat", text, 1u << 20)) {
        return;
    }
    std::vector<CpuCounters> cur;
    bool exceeded = false;
    ParseProcStat(text, cur, &exceeded);
    if (exceeded) {
        MON_LOG(kMonitorModule, DLOG_WARN, "cpu num exceeds the set maximum value %d\n", kCpuEntriesMax - 1);
    }
    if (cur.empty()) {
        return;
    }
    if (g_cpuPrev.size() != cur.size()) {
        g_cpuPrev.assign(cur.size(), CpuCounters{});
    }
    g_cpuUsage.assign(cur.size(), 0.0f);
    float v = 0;
    for (size_t i = 0; i < cur.size(); ++i) {
        g_cpuUsage[i] = CpuUsage(g_cpuPrev[i], cur[i]);
        v = g_cpuUsage[i] > v ? g_cpuUsage[i] : v;
    }
    g_cpuPrev = cur;
    MonitorBookkeeping(kMonCpu, v, MonitorHooks{CpuAlarmLine, CpuResumeLine, CpuDump});
}

void MemMonitorCheck()
{
    std::string text;
    if (!ReadWhole("/proc/meminfo", text, 4095)) {
        return;
    }
    float v = 0;
    uint64_t total = 0;
    if (!ParseMeminfo(text, &v, &total)) {
        return;
    }
    g_memTotal = total;
    g_lastMem = v;
    MonitorBookkeeping(kMonMem, v, MonitorHooks{MemAlarmLine, MemResumeLine, MemDump});
}

void FdMonitorCheck()
{
    std::string text;
    if (!ReadWhole("/proc/sys/fs/file-nr", text, 64)) {
        return;
    }
    uint64_t allocated = 0, maximum = 0;
    if (!ParseFileNr(text, &allocated, &maximum)) {
        MON_LOG(kMonitorModule, DLOG_ERROR, "sscanf_s file handle info failed, strerr=%s.\n", strerror(errno));
        return;
    }
    if (allocated == 0 || maximum == 0) {
        return;
    }
    g_fdTotal = maximum;
    g_fdUsed = allocated;
    float v = static_cast<float>(static_cast<double>(allocated) * 100.0 / static_cast<double>(maximum));
    g_lastFd = v;
    MonitorBookkeeping(kMonFd, v, MonitorHooks{FdAlarmLine, FdResumeLine, FdDump});
}

void ZombieMonitorCheck()
{
    std::FILE *p = popen("ps -o stat|grep -e '^[Zz]'|wc -l", "r");
    if (p == nullptr) {
        MON_LOG(kMonitorModule, DLOG_ERROR, "get zp info failed, strerr=%s\n", strerror(errno));
        MON_LOG(kMonitorModule, DLOG_ERROR, "get zombie process info failed\n");
        return;
    }
    char line[64] = {0};
    bool got = std::fgets(line, sizeof(line), p) != nullptr;
    pclose(p);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    uint32_t count = 0;
    if (!got || !ParseCount(text, &count)) {
        if (got) {
            MON_LOG(kMonitorModule, DLOG_ERROR, "string to unsigned int failed, str=%s.\n", text.c_str());
        }
        MON_LOG(kMonitorModule, DLOG_ERROR, "get zombie process info failed\n");
        return;
    }
    g_lastZombies = count;
    MonitorBookkeeping(kMonZombie, static_cast<float>(count),
                       MonitorHooks{ZombieAlarmLine, ZombieResumeLine, ZombieDump});
}

void LogPipelineOutput(const char *pipeline)
{
    std::FILE *p = popen(pipeline, "r");
    if (p == nullptr) {
        MON_LOG(kMonitorModule, DLOG_ERROR, "print top ten process failed, strerr=%s\n", strerror(errno));
        return;
    }
    char line[1025];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] == '\n') {
            line[n - 1] = '\0';
        }
        MON_LOG(kMonitorRunModule, DLOG_INFO, "%s\n", line);
    }
    pclose(p);
}
