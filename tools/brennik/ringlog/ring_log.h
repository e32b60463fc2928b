// Ring-file operation log shared by the host tools.
//
// Every line is appended to a live log; when the next line would make it reach
// RING_LOG_MAX_SIZE bytes, the live log becomes "<name>.old" (mode 0440) and a
// fresh live log is started.  A lock file makes sure only one of several
// concurrent runs rotates.  All absolute paths resolve under the file-system
// root given by the environment variable TORVEL_ROOT (default "/").
#ifndef BRENNIK_RING_LOG_H
#define BRENNIK_RING_LOG_H

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <sys/types.h>

#define RING_LOG_MAX_SIZE 0x500000UL
#define RING_LOG_ROTATE_SIZE 0x4FFBFFUL  // RING_LOG_MAX_SIZE - 1025
#define RING_LOG_LINE_MAX 1024
#define RING_LOG_PATH_MAX 4096

// Which tool is logging: file names, creation mode and its terminal messages.
struct RingLogVariant {
    const char *dir;        // "/var/log/quesmir"
    const char *live;       // live log, absolute
    const char *lock;       // lock file, absolute
    mode_t create_mode;     // mode of a newly created live log or lock file
    int quesmir_messages;   // 1: the upgrade tool's terminal message texts
};

extern const RingLogVariant g_ring_log_brennik;
extern const RingLogVariant g_ring_log_quesmir;

// Selects the variant; the default is the image check tool's.
void RingLogSetVariant(const RingLogVariant *variant);
const RingLogVariant *RingLogGetVariant(void);

// The file-system root all absolute paths of the tools resolve under.  Read
// from TORVEL_ROOT once per call; "/" when unset or empty.
const char *TorvelRoot(void);
// Writes TorvelRoot() + abs_path into out.  Returns 0, or -1 when it does not fit.
int TorvelRootPath(const char *abs_path, char *out, size_t cap);

void PrintLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void VPrintLog(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
int GetRingFd(const char *log_path, const char *line);
void SetRingFile(const char *log_path);
int OpenByMode(const char *path, int flags, mode_t mode);
int CatStr(const char *s1, size_t len1, const char *s2, size_t len2, char *dest, size_t cap);
void GetTimeStamp(size_t cap, char *out);
int MkdirLogPath(void);

// brennik's line layout: "CRL <LEVEL> root <time> 127.0.0.1 CHECK_TOOL: <text>\n\n".
#define BRN_LOG_(level, fmt, ...)                                                        \
    do {                                                                                 \
        char brn_ts_[128] = {0};                                                         \
        GetTimeStamp(sizeof(brn_ts_), brn_ts_);                                          \
        PrintLog("%s " level " %s %s %s CHECK_TOOL: " fmt "\n\n", "CRL", "root", brn_ts_, \
                 "127.0.0.1", ##__VA_ARGS__);                                            \
    } while (0)
#define BRN_MAJOR(fmt, ...) BRN_LOG_("MAJOR", fmt, ##__VA_ARGS__)
#define BRN_MINOR(fmt, ...) BRN_LOG_("MINOR", fmt, ##__VA_ARGS__)
#define BRN_SUGGESTION(fmt, ...) BRN_LOG_("SUGGESTION", fmt, ##__VA_ARGS__)

#endif
