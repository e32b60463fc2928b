// Reads kernel records and forwards each new one to the log client.
#include "kmsg_forward.h"

#include "helvast.h"
#include "log_common.h"
#include "mestivo/dlog.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kDebugFlag = 0x10000;
constexpr int kRunFlag = 0x1000000;

int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return c;
}

bool ReadDecimal(const char **p, uint64_t limit, uint64_t *out)
{
    uint64_t v = 0;
    const char *s = *p;
    while (*s >= '0' && *s <= '9') {
        unsigned d = static_cast<unsigned>(*s - '0');
        if (v > (limit - d) / 10) {
            return false;
        }
        v = v * 10 + d;
        ++s;
    }
    *p = s;
    *out = v;
    return true;
}

} // namespace

void UnescapeKmsgText(char *text)
{
    char *w = text;
    const char *r = text;
    size_t handled = 0;
    while (*r != '\0' && handled < 1025) {
        // A complete escape needs its two characters: one cut at the end of
        // the text is copied as it is, never read past the terminator.
        if (r[0] == '\\' && r[1] == 'x' && r[2] != '\0' && r[3] != '\0') {
            *w++ = static_cast<char>((16 * HexValue(static_cast<unsigned char>(r[2])) +
                                      HexValue(static_cast<unsigned char>(r[3]))) & 0xFF);
            r += 4;
            handled += 4;
        } else {
            *w++ = *r++;
            ++handled;
        }
    }
    *w = '\0';
}

bool ParseKmsgRecord(const char *record, size_t len, KmsgRecord *out)
{
    char work[kKmsgLine];
    if (record == nullptr || out == nullptr || len >= sizeof(work)) {
        return false;
    }
    if (memcpy_s(work, sizeof(work), record, len) != EOK) {
        return false;
    }
    work[len] = '\0';
    const char *p = work;
    uint64_t prio = 0, seq = 0, micros = 0;
    if (!ReadDecimal(&p, 65535, &prio)) {
        return false;
    }
    if (*p != '\0') {
        ++p;
    }
    if (!ReadDecimal(&p, UINT64_MAX, &seq)) {
        return false;
    }
    if (*p != '\0') {
        ++p;
    }
    if (!ReadDecimal(&p, UINT64_MAX, &micros)) {
        return false;
    }
    const char *semi = std::strchr(p, ';');
    char *text = semi != nullptr ? const_cast<char *>(semi + 1) : work + len;
    UnescapeKmsgText(text);
    char line[kKmsgLine];
    int n = snprintf_s(line, sizeof(line), sizeof(line) - 1, "<%hu>[%lu.%06lu] %s",
                       static_cast<unsigned short>(prio & 7), static_cast<unsigned long>(micros / 1000000),
                       static_cast<unsigned long>(micros % 1000000), text);
    if (n < 0) {
        SELF_LOG_ERROR("sprintf_s failed, result=%d, strerr=%s.\n", n, strerror(errno));
        return false;
    }
    const char *gt = std::strchr(line, '>');
    if (gt == nullptr || gt[1] == '\0') {
        return false;
    }
    out->priority = static_cast<uint16_t>(prio);
    out->micros = micros;
    std::snprintf(out->text, sizeof(out->text), "%s", gt + 1);
    return out->text[0] != '\0';
}

void ForwardKmsgRecord(const KmsgRecord *rec)
{
    int level = 0, flag = kDebugFlag;
    bool test = true;
    switch (rec->priority & 7) {
        case 0:
        case 1:
        case 2:
        case 3: level = DLOG_ERROR; test = false; break;
        case 4: level = DLOG_WARN; break;
        case 5: level = DLOG_INFO; flag = kRunFlag; break;
        case 6: level = DLOG_INFO; break;
        default: level = DLOG_DEBUG; break;
    }
    int module = kKernelModuleId | flag;
    if (test && CheckLogLevel(module, level) != 1) {
        return;
    }
    DlogRecord(module, level, "[%s:%d]%s", __FILE_NAME__, __LINE__, rec->text);
}

int LarkvinMain(int argc, char **argv)
{
    if (LogConfigInit() != 0) {
        SYS_LOG_ERROR("Init conf failed and continue.....\n");
    }
    if (InitLogPathMgr() != 0) {
        SYS_LOG_ERROR("Init file path for self log failed and continue....\n\n");
    }
    char kmsg[512];
    LogFsPath("/dev/kmsg", kmsg, sizeof(kmsg));
    int fd = open(kmsg, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SELF_LOG_ERROR("open file failed, file=%s, strerr=%s.\n", kmsg, strerror(errno));
    } else if (lseek(fd, 0, SEEK_END) < 0) {
        SELF_LOG_ERROR("lseek file failed, file=%s, strerr=%s.\n", kmsg, strerror(errno));
        close(fd);
        fd = -1;
    }
    bool foreground = false;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "c:n")) != -1) {
        if (c == 'n') {
            foreground = true;
        }
    }
    if (!foreground && daemon(0, 1) != 0) {
        SELF_LOG_ERROR("fork failed, strerr=%s, start slarkvin failed.\n", strerror(errno));
        return 1;
    }
    if (LogPmInit(2, 0) != 0) {
        return 1;
    }
    SigIgnore(SIGPIPE);
    const int sigs[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGABRT, SIGALRM, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGUSR1,
                        SIGUSR2};
    for (int s : sigs) {
        SigActionSet(s);
    }
    SELF_LOG_INFO("slarkvin process started......\n");
    LogAttr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.type = 1;
    attr.mode = 1;
    if (DlogSetAttr(attr) != 0) {
        SELF_LOG_ERROR("Set log attr failed.\n");
    }
    struct stat st;
    bool isFile = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char *buf = static_cast<char *>(std::malloc(kKmsgLine));
    if (buf == nullptr) {
        SELF_LOG_ERROR("malloc failed, strerr=%s.\n", strerror(errno));
        return 1;
    }
    while (GetReceivedSignal() == 0) {
        ssize_t n = fd >= 0 ? read(fd, buf, kKmsgLine - 1) : -1;
        if (n < 0) {
            if (fd >= 0 && errno == EINTR) {
                continue;
            }
            if (fd >= 0 && errno == EPIPE) {
                continue;  // records were overwritten before we read them
            }
            SELF_LOG_ERROR("read file(%s) failed, result=%d, strerr=%s.\n", kmsg, -1, strerror(errno));
            LogOsSleep(1000);
            continue;
        }
        if (n == 0) {
            // A plain file in place of the device: wait for more lines.
            usleep(20000);
            continue;
        }
        buf[n] = '\0';
        // A plain file may hold several records in one read: one per line,
        // where continuation lines (starting with a blank) stay with theirs.
        size_t start = 0;
        size_t len = static_cast<size_t>(n);
        while (start < len) {
            size_t end = start;
            while (end < len) {
                if (buf[end] == '\n' && (end + 1 >= len || buf[end + 1] != ' ')) {
                    break;
                }
                ++end;
            }
            if (end >= len && isFile && start > 0) {
                // A line cut by the read: read it again whole next time.
                lseek(fd, -static_cast<off_t>(len - start), SEEK_CUR);
                break;
            }
            KmsgRecord rec;
            size_t recLen = end - start;
            if (recLen > 0 && ParseKmsgRecord(buf + start, recLen, &rec)) {
                ForwardKmsgRecord(&rec);
            }
            start = end + 1;
        }
    }
    SELF_LOG_ERROR("slarkvin process quit, signal=%d.\n", GetReceivedSignal());
    LogPmIamService();
    if (fd >= 0) {
        close(fd);
    }
    std::free(buf);
    LogConfigListFree();
    FreeSelfLogPaths();
    return 1;
}
