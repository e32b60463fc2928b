// slog.conf: file selection, line grammar and the name/value list.
#include "log_common.h"

#include "helvast.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// A node holds its name and value inline, so one calloc creates an entry and one free releases it.
// Nodes linked into g_list are released only by FreeItemsLocked; a node whose line fails to parse
// is never linked, and LoadListLocked frees it itself.
struct ConfItem {
    char name[kConfNameMax];
    char value[kConfValueMax];
    ConfItem *next;
};

// Guards g_list and the nodes behind it. It is a default mutex, not a recursive one, so a function
// that takes it must not be called while it is held. The helpers ending in Locked expect their
// caller to hold it.
pthread_mutex_t g_listLock = PTHREAD_MUTEX_INITIALIZER;
ConfItem *g_list = nullptr;
char g_configPath[kConfPathMax] = {0};
bool g_permissionForAll = false;

void FreeItemsLocked()
{
    ConfItem *it = g_list;
    while (it != nullptr) {
        // The successor is read before the node is freed, because it->next must not be touched
        // afterwards.
        ConfItem *n = it->next;
        std::free(it);
        it = n;
    }
    g_list = nullptr;
}

// Opens a configuration file for reading after checking its real path.
int GetConfigFileRealPath(std::FILE **out, const char *path)
{
    // Both buffers stand at function scope because path may be pointed at either of them and is
    // still used after the block that filled it.
    char expanded[kConfPathMax];
    char fixedDefault[kConfPathMax];
    if (path == nullptr) {
        LogFsPath(kDefaultConfigFixed, fixedDefault, sizeof(fixedDefault));
        path = fixedDefault;
    }
    if (path[0] == '~') {
        char home[PATH_MAX + 1];
        if (GetHomeDirectory(home, sizeof(home)) != 0) {
            SELF_LOG_ERROR("get home directory failed.\n");
            return 2;
        }
        // path + 1 skips just the '~', so "~/slog.conf" with the home "/home/u" becomes
        // "/home/u/slog.conf".
        int n = std::snprintf(expanded, sizeof(expanded), "%s%s", home, path + 1);
        if (n < 0 || n > 4096) {
            SELF_LOG_WARN("path length more than upper limit, upper_limit=%u, homeDir=%s, path=%s.\n", 4096u, home,
                          path);
            return 2;
        }
        path = expanded;
    }
    char real[PATH_MAX + 1];
    if (LogOsRealPath(path, real, sizeof(real)) != 0) {
        SELF_LOG_ERROR("get realpath failed, file=%s, strerr=%s.\n", path, strerror(errno));
        SELF_LOG_ERROR("get realpath failed or filepath is invalid, file=%s.\n", path);
        return 2;
    }
    // The suffix is tested on the resolved path, not on the one given: a link named a.conf that
    // points to a.txt is refused.
    if (!IsConfigFileNameValid(real)) {
        SELF_LOG_WARN("realpath is invalid, realpath=%s.\n", real);
        SELF_LOG_ERROR("get realpath failed or filepath is invalid, file=%s.\n", path);
        return 2;
    }
    // The 'e' in the mode sets close-on-exec. Result 3 means that this open failed, 2 that the
    // path was not resolved or accepted. *out is written on success alone, and the caller then has
    // to close the stream.
    std::FILE *f = std::fopen(real, "re");
    if (f == nullptr) {
        SELF_LOG_ERROR("open file failed, file=%s.\n", real);
        return 3;
    }
    *out = f;
    return 0;
}

} // namespace

bool IsConfigFileNameValid(const char *path)
{
    if (path == nullptr) {
        SELF_LOG_WARN("[input] file realpath is null.\n");
        return false;
    }
    size_t n = std::strlen(path);
    if (n == 0 || n > PATH_MAX) {
        SELF_LOG_WARN("[input] filepath length is invalid, path_length=%zu.\n", n);
        return false;
    }
    return EndsWith(path, ".cfg") || EndsWith(path, ".conf") || EndsWith(path, ".info");
}

// Splits a line at its first '=', so a later one stays in the value: "a=b=c" gives "a" and "b=c".
// Returns 1 for a null argument, 21 for a missing '=' or an unusable name or value, 7 when a
// bounded copy fails and 20 when the value does not fit. The name is stored before the value is
// examined, so the outputs count only when the result is 0.
int ParseConfigLine(const char *line, char *name, size_t nameSize, char *value, size_t valueSize)
{
    if (line == nullptr) {
        SELF_LOG_WARN("[input] one line is null from config file.\n");
        return 1;
    }
    if (name == nullptr || value == nullptr) {
        SELF_LOG_WARN("[output] config name is null.\n");
        return 1;
    }
    const char *eq = std::strchr(line, '=');
    if (eq == nullptr) {
        SELF_LOG_WARN("config item has no symbol(=).\n");
        return 21;
    }
    size_t nlen = static_cast<size_t>(eq - line);
    // Only blanks between the name and '=' are dropped here. Leading blanks would become part of
    // the name, which is why LoadListLocked steps over them before the call.
    while (nlen > 0 && (line[nlen - 1] == ' ' || line[nlen - 1] == '\t')) {
        --nlen;
    }
    if (nlen == 0 || nlen > kConfNameMax - 1 || nlen >= nameSize) {
        SELF_LOG_WARN("config item has no config name.\n");
        return 21;
    }
    if (strncpy_s(name, nameSize, line, nlen) != EOK) {
        SELF_LOG_ERROR("strncpy_s config name failed, result=%d, strerr=%s.\n", 7, strerror(errno));
        return 7;
    }
    const char *v = eq + 1;
    while (*v == ' ' || *v == '\t') {
        ++v;
    }
    char tmp[kConfValueMax + 64];
    if (strncpy_s(tmp, sizeof(tmp), v, strnlen(v, sizeof(tmp) - 1)) != EOK) {
        SELF_LOG_ERROR("strcpy_s config value to buffer failed, result=%d, strerr=%s.\n", 7, strerror(errno));
        return 7;
    }
    size_t vlen = std::strlen(tmp);
    // The order of the three trims matters: line ending first, then everything from a '#' or tab,
    // then the spaces that stood before it. "3 # note\n" becomes "3 # note", then "3 ", then "3".
    while (vlen > 0 && (tmp[vlen - 1] == '\r' || tmp[vlen - 1] == '\n' || tmp[vlen - 1] == '\t')) {
        tmp[--vlen] = '\0';
    }
    for (size_t i = 0; i < vlen; ++i) {
        // There is no escape for '#': a value written as "a#b" is stored as "a".
        if (tmp[i] == '#' || tmp[i] == '\t') {
            tmp[i] = '\0';
            vlen = i;
            break;
        }
    }
    while (vlen > 0 && tmp[vlen - 1] == ' ') {
        tmp[--vlen] = '\0';
    }
    // Both "key=" and "key= # note" end here, so an entry never has an empty value.
    if (vlen == 0) {
        SELF_LOG_ERROR("handle invalid value failed, confName=%s.\n", name);
        return 21;
    }
    if (vlen >= valueSize || strcpy_s(value, valueSize, tmp) != EOK) {
        SELF_LOG_ERROR("copy config value failed, result=%d, strerr=%s.\n", 20, strerror(errno));
        return 20;
    }
    return 0;
}

// The caller holds g_listLock and has emptied the list, since nodes are added to whatever is
// there. Any failure to open becomes 3, whatever the helper returned. A line that cannot be parsed
// or stored is skipped and the result stays 0.
static int LoadListLocked(const char *path)
{
    std::FILE *f = nullptr;
    int r = GetConfigFileRealPath(&f, path);
    if (r != 0) {
        SELF_LOG_ERROR("open config file failed, file=%s, result=%d, strerr=%s.\n", path != nullptr ? path : "", r,
                       strerror(errno));
        return 3;
    }
    char line[1088];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        size_t len = std::strlen(line);
        // A full buffer without a newline means fgets stopped in mid-line. The first 1087
        // characters are still parsed below.
        if (len == sizeof(line) - 1 && line[len - 1] != '\n') {
            // The rest of an over-long line is not a line of its own.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') {
            continue;
        }
        // Reading ends at the first line that contains both brackets, wherever they stand in it,
        // and entries below it are not loaded. Lines starting with '#' were skipped above, so they
        // may contain brackets.
        if (std::strchr(line, '[') != nullptr && std::strchr(line, ']') != nullptr) {
            break;
        }
        const char *p = line;
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        ConfItem *item = static_cast<ConfItem *>(std::calloc(1, sizeof(ConfItem)));
        if (item == nullptr) {
            SELF_LOG_ERROR("malloc failed, strerr=%s.\n", strerror(errno));
            continue;
        }
        int pr = ParseConfigLine(p, item->name, sizeof(item->name), item->value, sizeof(item->value));
        if (pr != 0) {
            SELF_LOG_WARN("parse one line config item failed, result=%d, strerr=%s.\n", pr, strerror(errno));
            std::free(item);
            continue;
        }
        // Adding at the head reverses the file order, so a lookup meets the last duplicate first:
        // after "a=1" and "a=2" the value of a is "2". LogConfigListWalk still visits both.
        item->next = g_list;
        g_list = item;
    }
    std::fclose(f);
    SELF_LOG_INFO("============= config list=========\n");
    for (ConfItem *it = g_list; it != nullptr; it = it->next) {
        SELF_LOG_INFO("%s = %s\n", it->name, it->value);
    }
    SELF_LOG_INFO("====================================\n");
    return 0;
}

// Emptying and loading happen under one hold of the lock, so no reader sees a half-built list. The
// old entries go before the file is opened: a failed load leaves an empty list, not the previous
// settings.
int LogConfigListInit(const char *path)
{
    pthread_mutex_lock(&g_listLock);
    FreeItemsLocked();
    int r = LoadListLocked(path);
    pthread_mutex_unlock(&g_listLock);
    // This has to follow the unlock, because LoadPermissionRule looks its entry up through
    // LogConfigListGetValue, which takes the same lock. It also runs after a failed load, and the
    // empty list then turns the rule off.
    LoadPermissionRule();
    return r;
}

int LogConfigListReload(const char *path)
{
    return LogConfigListInit(path);
}

void LogConfigListFree()
{
    pthread_mutex_lock(&g_listLock);
    FreeItemsLocked();
    pthread_mutex_unlock(&g_listLock);
}

// The value is copied out under the lock, so the caller never keeps a pointer into a node that a
// reload could free. Returns 21 when the name is not in the list, 1 for a refused argument and 7
// when the value does not fit in out.
int LogConfigListGetValue(const char *name, size_t nameLen, char *out, size_t outSize)
{
    if (name == nullptr) {
        SELF_LOG_WARN("[input] config name is null.\n");
        return 1;
    }
    if (out == nullptr) {
        SELF_LOG_WARN("[output] config value is null.\n");
        return 1;
    }
    if (nameLen >= kConfNameMax) {
        SELF_LOG_WARN("[input] config name length is invalid, length=%u, max_length=%d.\n",
                      static_cast<unsigned>(nameLen), 63);
        return 1;
    }
    // The size must be strictly below kConfValueMax, so callers with a buffer of exactly that size
    // pass sizeof - 1.
    if (outSize == 0 || outSize >= kConfValueMax) {
        SELF_LOG_WARN("[input] config value length is invalid, length=%u, max_length=%d.\n",
                      static_cast<unsigned>(outSize), 1023);
        return 1;
    }
    int r = 21;
    pthread_mutex_lock(&g_listLock);
    for (ConfItem *it = g_list; it != nullptr; it = it->next) {
        if (std::strcmp(it->name, name) == 0) {
            int c = strcpy_s(out, outSize, it->value);
            if (c != EOK) {
                SELF_LOG_ERROR("strcpy_s config value failed, result=%d, strerr=%s.\n", c, strerror(errno));
                r = 7;
            } else {
                r = 0;
            }
            break;
        }
    }
    pthread_mutex_unlock(&g_listLock);
    return r;
}

// A missing or non-numeric entry gives def, while a number out of range is moved to the nearer
// limit. With min 1 and max 10, "0" gives 1, "50" gives 10 and "5x" gives def. def itself is not
// checked against the limits.
uint32_t LogConfigListGetUint(const char *name, uint32_t min, uint32_t max, uint32_t def)
{
    char value[kConfValueMax] = {0};
    if (LogConfigListGetValue(name, std::strlen(name), value, sizeof(value) - 1) != 0) {
        SELF_LOG_WARN("get config failed, config name:%s, use default value:%u\n", name, def);
        return def;
    }
    uint32_t v = 0;
    if (LogStrToUint(value, &v) != 0) {
        SELF_LOG_WARN("convert to uint32_t failed, config value:%s, config name:%s, use default value:%u\n", value,
                      name, def);
        return def;
    }
    if (v < min) {
        SELF_LOG_WARN("get %s=%u less than lower limit, use lower_limit=%u.\n", name, v, min);
        return min;
    }
    if (v > max) {
        SELF_LOG_WARN("get %s=%u more than upper limit, use upper_limit=%u.\n", name, v, max);
        return max;
    }
    SELF_LOG_INFO("get config %s=%u\n", name, v);
    return v;
}

// fn runs with g_listLock held, so it must not call back into the list functions, or it would
// block on itself. A non-zero result from fn stops the walk and is returned; the strings it
// receives belong to the list.
int LogConfigListWalk(LogConfigWalkFn fn, void *ctx)
{
    if (fn == nullptr) {
        return -1;
    }
    int r = 0;
    pthread_mutex_lock(&g_listLock);
    for (ConfItem *it = g_list; it != nullptr && r == 0; it = it->next) {
        r = fn(it->name, it->value, ctx);
    }
    pthread_mutex_unlock(&g_listLock);
    return r;
}

const char *GetConfigPath() { return g_configPath; }

void SetConfigPath(const char *path)
{
    std::snprintf(g_configPath, sizeof(g_configPath), "%s", path != nullptr ? path : "");
}

int LogConfigInit()
{
    char fixed[kConfPathMax];
    if (LogFsPath(kDefaultConfigFixed, fixed, sizeof(fixed)) != 0) {
        SYS_LOG_ERROR("[ERROR] Path length more than upper limit, upper_limit=%u, configPath=%s.\n\n",
                      static_cast<unsigned>(kConfPathMax), kDefaultConfigFixed);
        return -1;
    }
    if (access(fixed, F_OK) == 0) {
        SetConfigPath(fixed);
    } else {
        char self[PATH_MAX + 1];
        // readlink does not terminate its result, so one byte of the buffer is kept back for the
        // terminator set below.
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) {
            SYS_LOG_ERROR("[ERROR] Get self bin directory failed, selflen=%d, strerr=%s.\n", static_cast<int>(n),
                          strerror(errno));
            return -1;
        }
        self[n] = '\0';
        char *slash = std::strrchr(self, '/');
        if (slash == nullptr) {
            SYS_LOG_ERROR("[ERROR] Config path has no \"\\\".\n\n");
            return -1;
        }
        // Cutting after the slash keeps it: "/opt/bin/app" becomes "/opt/bin/", and the path
        // becomes "/opt/bin/slog.conf".
        slash[1] = '\0';
        if (std::strlen(self) + std::strlen("slog.conf") >= kConfPathMax) {
            SYS_LOG_ERROR("[ERROR] Path length more than upper limit, upper_limit=%u, configPath=%s.\n\n",
                          static_cast<unsigned>(kConfPathMax), self);
            return -1;
        }
        char path[kConfPathMax];
        std::snprintf(path, sizeof(path), "%sslog.conf", self);
        SetConfigPath(path);
    }
    return LogConfigListInit(g_configPath) == 0 ? 0 : -1;
}

void LoadPermissionRule()
{
    char v[kConfValueMax] = {0};
    bool on = false;
    if (LogConfigListGetValue("permission_for_all", std::strlen("permission_for_all"), v, sizeof(v) - 1) == 0) {
        on = IsPlainDecimal(v) && std::strcmp(v, "1") == 0;
    }
    g_permissionForAll = on;
}

// Copies the group bits to the others when the rule is on: for 0640 the group part 0040 shifts to
// 0004, giving 0644, and 0750 gives 0755. Bits already set are kept.
mode_t ApplyPermissionRule(mode_t mode)
{
    if (!g_permissionForAll) {
        return mode;
    }
    return mode | ((mode & S_IRWXG) >> 3);
}
