// The black box's system layer (one convention: 0 success, -1 failure) and
// its time texts: the dump stamp, the host time of the history and the time
// sequence carried in a stamp.
#include "bbox.h"

#include <cinttypes>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

int BboxClose(int fd)
{
    if (fd < 0) {
        BBOX_ERR("fd is less than 0.");
        return -1;
    }
    return mmClose(fd) == EN_OK ? 0 : -1;
}
int BboxChmod(const char *path, mode_t mode) { return mmChmod(path, mode) == EN_OK ? 0 : -1; }
int BboxMkdir(const char *path, mode_t mode) { return mmMkdir(path, mode) == EN_OK ? 0 : -1; }
int BboxOpen(const char *path, int flags, mode_t mode)
{
    int fd = mmOpen2(path, flags | O_CLOEXEC, mode);
    return fd < 0 ? -1 : fd;
}
FILE *BboxFopen(const char *path, const char *mode) { return fopen(path, mode); }
int BboxFclose(FILE *fp)
{
    if (fp == nullptr) {
        BBOX_ERR("stream is NULL.");
        return -1;
    }
    return fclose(fp) == 0 ? 0 : -1;
}
long long BboxLseek(int fd, long long off, int whence) { return mmLseek(fd, off, whence); }
int BboxStat(const char *path, struct stat *st) { return mmStat64Get(path, st) == EN_OK ? 0 : -1; }
ssize_t BboxWrite(int fd, const void *buf, size_t len) { return mmWrite(fd, buf, len); }
ssize_t BboxRead(int fd, void *buf, size_t len) { return mmRead(fd, buf, len); }
int BboxFsync(int fd) { return mmFsync2(fd) == EN_OK ? 0 : -1; }
int BboxUnlink(const char *path) { return mmUnlink(path) == EN_OK ? 0 : -1; }
int BboxSleep(unsigned ms) { return mmSleep(ms) == EN_OK ? 0 : -1; }
int BboxGetTimeOfDay(uint64_t *sec, uint64_t *usec)
{
    mmTimeval tv{};
    if (mmGetTimeOfDay(&tv) != EN_OK) {
        return -1;
    }
    *sec = static_cast<uint64_t>(tv.tv_sec);
    *usec = static_cast<uint64_t>(tv.tv_usec);
    return 0;
}

int BboxCondInit(BboxCond *c)
{
    int r = mmCondInit(&c->cond);
    if (r != EN_OK) {
        BBOX_ERR("call mmCondInit failed(%d).", r);
        return -1;
    }
    r = mmMutexInit(&c->lock);
    if (r != EN_OK) {
        BBOX_ERR("call mmCondLockInit failed(%d).", r);
        mmCondDestroy(&c->cond);
        return -1;
    }
    return 0;
}
void BboxCondDestroy(BboxCond *c)
{
    int r = mmCondDestroy(&c->cond);
    if (r != EN_OK) {
        BBOX_ERR("call mmCondDestroy failed(%d).", r);
    }
    r = mmMutexDestroy(&c->lock);
    if (r != EN_OK) {
        BBOX_ERR("call mmCondLockDestroy failed(%d).", r);
    }
}
int BboxCondLock(BboxCond *c) { return mmMutexLock(&c->lock) == EN_OK ? 0 : -1; }
int BboxCondUnlock(BboxCond *c) { return mmMutexUnLock(&c->lock) == EN_OK ? 0 : -1; }
int BboxCondNotify(BboxCond *c) { return mmCondNotify(&c->cond) == EN_OK ? 0 : -1; }
int BboxCondTimedWait(BboxCond *c, unsigned ms) { return mmCondTimedWait(&c->cond, &c->lock, ms) == EN_OK ? 0 : -1; }

namespace {
bool LocalTime(long long seconds, struct tm *out)
{
    if (mmLocalTimeR(&seconds, out) != EN_OK) {
        BBOX_SYS_ERR("localtime_r", "time");
        BBOX_ERR("get local time failed(time: %lld).", seconds);
        return false;
    }
    return true;
}
} // namespace

uint32_t BboxTimeFormat(char *s, size_t size, const char *format, long long seconds)
{
    if (s == nullptr) {
        BBOX_ERR("Invalid ptr parameter [s](NULL).");
        return 0;
    }
    struct tm t {};
    if (!LocalTime(seconds, &t)) {
        return 0;
    }
    BBOX_DBG("time: [%4d-%02d-%02d-%02d:%02d:%02d]", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    int n = snprintf(s, size, format, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        BBOX_ERR("snprintf_s error");
        return 0;
    }
    return static_cast<uint32_t>(n);
}

int BboxTime2Str(char *buf, size_t size, const BboxTime *tm)
{
    if (tm == nullptr) {
        BBOX_ERR("Invalid ptr parameter [tm](NULL).");
        return -1;
    }
    if (buf == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buf](NULL).");
        return -1;
    }
    uint32_t n = BboxTimeFormat(buf, size, "%04d%02d%02d%02d%02d%02d", static_cast<long long>(tm->sec));
    if (n == 0 || n + 11 > size) {
        BBOX_WARN("Extra length strftime format(%u/%u).", n, static_cast<unsigned>(size));
        return -1;
    }
    unsigned long long ns = tm->nsec > 999999999ULL ? 0 : tm->nsec;
    snprintf(buf + n, size - n, "-%09llu", ns);
    BBOX_DBG("time-str: %s", buf);
    return 0;
}

int BboxHostTime2Str(uint64_t sec, uint64_t *usec, char *buf, size_t size)
{
    if (usec == nullptr) {
        BBOX_ERR("Invalid ptr parameter [tv](NULL).");
        return -1;
    }
    if (buf == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buf](NULL).");
        return -1;
    }
    if (*usec > 999999) {
        BBOX_ERR("Bad tv.usec(%ld).", static_cast<long>(*usec));
        *usec = 0;
    }
    uint32_t n = BboxTimeFormat(buf, size, "%04d-%02d-%02d-%02d:%02d:%02d", static_cast<long long>(sec));
    if (n == 0) {
        BBOX_ERR("Extra length strftime format(%u/%u).", n, static_cast<unsigned>(size));
        return -1;
    }
    int m = snprintf(buf + n, size - n, ".%06ld", static_cast<long>(*usec));
    if (m < 0 || static_cast<size_t>(m) >= size - n) {
        buf[n] = '\0';
        BBOX_WARN("usec was not append to time string(%06ld).", static_cast<long>(*usec));
    }
    BBOX_DBG("host-time-str: %s", buf);
    return 0;
}

int BboxLogTime2Str(uint64_t sec, uint64_t usec, char *buf, size_t size)
{
    if (buf == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buf](NULL).");
        return -1;
    }
    uint32_t n = BboxTimeFormat(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<long long>(sec));
    if (n == 0) {
        BBOX_ERR("Extra length strftime format(%u/%u).", n, static_cast<unsigned>(size));
        return -1;
    }
    int m = snprintf(buf + n, size - n, ".%03ld", static_cast<long>(usec / 1000));
    if (m < 0 || static_cast<size_t>(m) >= size - n) {
        buf[n] = '\0';
        BBOX_WARN("usec was not append to time string(%03ld).", static_cast<long>(usec / 1000));
    }
    BBOX_DBG("log-time-str: %s", buf);
    return 0;
}

void BboxGetDateStr(const BboxTime *tm, char *buf, size_t size)
{
    if (BboxTime2Str(buf, size, tm) != 0) {
        BBOX_WARN("Get date failed");
    }
}

uint32_t BboxGetTimeSeq(const char *timeStr)
{
    if (timeStr == nullptr) {
        BBOX_ERR("Invalid ptr parameter [timeStr](NULL).");
        return 0;
    }
    if (strnlen(timeStr, kBboxStampBuf) != kBboxStampLen) {
        BBOX_DBG("Invalid bbox timestamp %s, time sequence start over", timeStr);
        return 0;
    }
    uint32_t seq = 0;
    for (size_t i = 21; i < kBboxStampLen; i++) {
        if (timeStr[i] < '0' || timeStr[i] > '9') {
            BBOX_WARN("Invalid bbox timestamp, time sequence start over.");
            return 0;
        }
        seq = seq * 10 + static_cast<uint32_t>(timeStr[i] - '0');
    }
    return seq;
}
