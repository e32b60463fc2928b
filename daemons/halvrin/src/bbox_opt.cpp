// bbox.conf: the option table with its defaults, loading, checks and
// getters, and the reader that finds one key's value in the file.
#include "bbox.h"
#include "halvrin.h"

#include <cstdlib>
#include <string>

namespace {

constexpr size_t kValueBuf = 128;
constexpr uint64_t kSizeMin = 0xA00000;      // 10 MiB
constexpr uint64_t kSizeMax = 0x280000000;   // 10240 MiB
constexpr size_t kPathLenMax = 64;

// Live storage behind the table, in bytes although bbox.conf gives MiB. BboxOptGet hands out its
// address.
uint64_t g_spaceVal = kBboxDefaultSpace;
char g_pathVal[256] = "/var/log/npu/qlom_logs";
// The table takes defaults by pointer, so the number needs an object with an address.
const uint64_t kSpaceDefault = kBboxDefaultSpace;

BboxOpt g_options[] = {
    {"MNTN_LOGSPACE_SIZE", &kSpaceDefault, &g_spaceVal, 1, 1, 2},
    {"MNTN_PATH", kBboxDefaultPath, g_pathVal, 2, 2, 2},
};
// Empty until BboxOptInit attaches g_options. Before that BboxOptLoad has nothing to do and
// BboxOptGet finds nothing, so the two getters at the end fall back to the built-in constants.
struct {
    BboxOpt *table;
    uint32_t count;
} g_desc{nullptr, 0};

// Any type other than 1 is taken to have the 256 bytes of g_pathVal, so a new text option needs
// storage at least that large.
size_t StorageSize(const BboxOpt &opt) { return opt.valueType == 1 ? sizeof(uint64_t) : sizeof(g_pathVal); }

// Leaves out line ends, so skipping blanks in BboxCfgGetValue cannot step over the end of a line's
// content.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Writes straight into the option's storage, before CheckValue has judged the value. A caller must
// therefore restore the default when either of the two fails, as BboxOptLoad does.
int ParseValue(const BboxOpt &opt, const char *text)
{
    if (opt.configVal == nullptr) {
        BBOX_ERR("Invalid ptr parameter [configVal](NULL).");
        return -1;
    }
    if (opt.valueType == 1) {
        // strtoull reports overflow through errno but does not clear it on success, so an old
        // error would otherwise be taken for a new one. Base 0 also accepts hexadecimal and octal:
        // 0x200 is 512 and 010 is 8.
        errno = 0;
        char *end = nullptr;
        unsigned long long v = strtoull(text, &end, 0);
        if (errno != 0) {
            int e = errno;
            BBOX_ERR("[%s]%s:(%d)%s", "strtoull", text, e, strerror(e));
            return -1;
        }
        // Text such as "abc" yields 0 with errno untouched; only the unmoved end pointer shows
        // that nothing was converted.
        if (end == text) {
            BBOX_ERR("no digits were found");
            return -1;
        }
        // The value is in MiB and is shifted left by 20 to give bytes, so it must stay below 2^44
        // to fit 64 bits. "500" is stored as 524288000.
        if (v >= (1ULL << 44)) {
            return -1;
        }
        *static_cast<uint64_t *>(opt.configVal) = static_cast<uint64_t>(v) << 20;
        return 0;
    }
    if (opt.valueType == 2) {
        // Looking one byte past the limit is enough to tell a text that is too long from one of
        // exactly 128 characters, which still fits the 256-byte storage with its terminator.
        size_t n = strnlen(text, kValueBuf + 1);
        if (n > kValueBuf) {
            BBOX_ERR("strncpy_s failed.");
            return -1;
        }
        memcpy(opt.configVal, text, n);
        static_cast<char *>(opt.configVal)[n] = '\0';
        return 0;
    }
    BBOX_ERR("invalid opt type");
    return -1;
}

// A ".." that is a whole component of the path.
bool HasDotDotComponent(const char *s, size_t len)
{
    // Written as i + 1 < len because len - 1 would wrap for an empty string. "/a/../b" matches at
    // index 3, while "/a..b" and "/a/..." do not match.
    for (size_t i = 0; i + 1 < len; i++) {
        if (s[i] == '.' && s[i + 1] == '.' && (i == 0 || s[i - 1] == '/') && (i + 2 == len || s[i + 2] == '/')) {
            return true;
        }
    }
    return false;
}

// Judges the stored value, not the text from the file, so ParseValue must have succeeded first.
// The check type picks the rule: 0 none, 1 a size in bytes, 2 an absolute path, 3 a pattern.
int CheckValue(const BboxOpt &opt)
{
    if (opt.configVal == nullptr) {
        BBOX_ERR("Invalid ptr parameter [configVal](NULL).");
        return -1;
    }
    if (opt.key == nullptr) {
        BBOX_ERR("Invalid ptr parameter [optKey](NULL).");
        return -1;
    }
    switch (opt.checkType) {
    case 0:
        return 0;
    case 1: {
        // Already in bytes here: a configured 10 became 10485760, which is exactly kSizeMin and
        // passes, while 9 and 10241 are refused.
        uint64_t v = *static_cast<const uint64_t *>(opt.configVal);
        if (v < kSizeMin || v > kSizeMax) {
            BBOX_INFO("config %s only accept integer range(%llu(MB) ~ %llu(MB))", opt.key, 10ULL, 10240ULL);
            return -1;
        }
        return 0;
    }
    case 2: {
        const char *s = static_cast<const char *>(opt.configVal);
        size_t len = 0;
        for (; len < kValueBuf && s[len] != '\0'; len++) {
            // Bytes above 0x7E are refused whether char is signed or not: as negative numbers they
            // fall under 0x20, otherwise they exceed 0x7E.
            if (s[len] < 0x20 || s[len] > 0x7E) {
                BBOX_ERR("invalid unprintable character(s) in path configuration.");
                return -1;
            }
        }
        // 64 characters pass and 65 do not. The loop above counts on to 128, so an unprintable
        // byte past the limit is reported before the length.
        if (len < 1 || len > kPathLenMax) {
            BBOX_ERR("the path configuration value length %u is invalid.", static_cast<unsigned>(len));
            return -1;
        }
        // The root of the store must be absolute: a relative one would move
        // with the daemon's working directory.
        if (s[0] != '/' || HasDotDotComponent(s, len)) {
            BBOX_ERR("the path configuration only accept absolute path format.");
            return -1;
        }
        return 0;
    }
    case 3: {
        const char *s = static_cast<const char *>(opt.configVal);
        size_t len = strnlen(s, StorageSize(opt));
        // An empty pattern is valid, unlike an empty path.
        if (len == 0) {
            return 0;
        }
        if (len > kPathLenMax) {
            BBOX_ERR("the pattern configuration value length %zu is invalid.", len);
            return -1;
        }
        if (s[0] == '.') {
            BBOX_ERR("illegal first character of pattern.");
            return -1;
        }
        return 0;
    }
    default:
        BBOX_ERR("invalid opt check type");
        return -1;
    }
}

} // namespace

const char *BboxConfFile()
{
    // Built on the first call and kept for the life of the process, so the returned pointer stays
    // valid.
    static const std::string path = HalvrinPath(kBboxConfFixed);
    return path.c_str();
}

int BboxOptSetDefault(const BboxOpt *opt)
{
    if (opt == nullptr) {
        BBOX_ERR("Invalid ptr parameter [bboxOpt](NULL).");
        return -1;
    }
    if (opt->valueType == 1) {
        if (opt->configVal == nullptr || opt->defaultVal == nullptr) {
            BBOX_ERR("copy default value of %s, memcpy_s failed", opt->key);
            return -1;
        }
        memcpy(opt->configVal, opt->defaultVal, sizeof(uint64_t));
        return 0;
    }
    if (opt->valueType == 2) {
        const char *def = static_cast<const char *>(opt->defaultVal);
        // The comparison is >= because the terminator is copied too: 255 characters are the most
        // that fit in 256 bytes.
        if (opt->configVal == nullptr || def == nullptr || strlen(def) >= StorageSize(*opt)) {
            BBOX_ERR("copy default value of %s, memcpy_s failed", opt->key);
            return -1;
        }
        memcpy(opt->configVal, def, strlen(def) + 1);
        return 0;
    }
    BBOX_ERR("invalid option type %u.", opt->valueType);
    return -1;
}

// Has to run before BboxOptLoad and BboxOptGet, which see an empty table until then. Options of
// mode 1 get no default here and are passed over by the other two as well.
int BboxOptInit()
{
    g_desc.table = g_options;
    g_desc.count = sizeof(g_options) / sizeof(g_options[0]);
    for (uint32_t i = 0; i < g_desc.count; i++) {
        if (g_desc.table[i].mode != 1 && BboxOptSetDefault(&g_desc.table[i]) != 0) {
            return -1;
        }
    }
    return 0;
}

// A missing file, a missing key or a bad value is no failure: the option gets its default and
// loading goes on. Only a default that cannot be stored returns -1, leaving the later options as
// they were.
int BboxOptLoad()
{
    for (uint32_t i = 0; i < g_desc.count; i++) {
        const BboxOpt &opt = g_desc.table[i];
        if (opt.mode == 1) {
            continue;
        }
        // Mode 3 ignores the file and is pinned to its default; modes other than 1 and 3 are
        // looked up.
        if (opt.mode == 3) {
            if (BboxOptSetDefault(&opt) != 0) {
                return -1;
            }
            BBOX_INFO("use default value for config %s.", opt.key);
            continue;
        }
        char value[kValueBuf] = {0};
        bool found = false;
        if (opt.key == nullptr) {
            BBOX_ERR("Invalid ptr parameter [key](NULL).");
        } else {
            // The file is opened and closed anew for each option, so one that cannot be opened
            // gives a warning per option.
            FILE *fp = BboxFopen(BboxConfFile(), "r");
            if (fp == nullptr) {
                BBOX_WARN("fail to open bbox conf file");
            } else {
                found = BboxCfgGetValue(fp, opt.key, value, kValueBuf) == 0;
                BboxFclose(fp);
                if (found) {
                    BBOX_DBG("get config %s: %s.", opt.key, value);
                }
            }
        }
        bool ok = false;
        if (found) {
            if (ParseValue(opt, value) != 0) {
                BBOX_ERR("parse config %s failed", opt.key);
            } else if (CheckValue(opt) != 0) {
                BBOX_ERR("check config %s invalid", opt.key);
            } else {
                BBOX_INFO("get config %s, value : %s.", opt.key, value);
                ok = true;
            }
        } else {
            BBOX_INFO("cannot get config %s from config file", opt.key);
        }
        // Needed even when the key was found, since ParseValue may already have overwritten the
        // storage with a value that CheckValue then refused.
        if (!ok) {
            if (BboxOptSetDefault(&opt) != 0) {
                return -1;
            }
            BBOX_INFO("use default value for config %s.", opt.key);
        }
    }
    return 0;
}

// Returns the option's own storage, not a copy, so a later load changes what the pointer shows.
// The caller must cast it to the type that belongs to the key; an unknown key gives null.
void *BboxOptGet(const char *key)
{
    if (key == nullptr) {
        BBOX_ERR("Invalid ptr parameter [key](NULL).");
        return nullptr;
    }
    for (uint32_t i = 0; i < g_desc.count; i++) {
        if (g_desc.table[i].mode != 1 && strcmp(g_desc.table[i].key, key) == 0) {
            return g_desc.table[i].configVal;
        }
    }
    return nullptr;
}

const char *BboxGetMntnPath()
{
    auto *p = static_cast<const char *>(BboxOptGet("MNTN_PATH"));
    return p != nullptr ? p : kBboxDefaultPath;
}

uint64_t BboxGetMntnLogSpaceSize()
{
    auto *p = static_cast<const uint64_t *>(BboxOptGet("MNTN_LOGSPACE_SIZE"));
    return p != nullptr ? *p : kBboxDefaultSpace;
}

// The first usable line wins. A line with an empty or overlong value is logged and the search goes
// on, so a later duplicate can still supply it. From "  MNTN_PATH = /data/logs # main" the value
// is "/data/logs". On failure the value buffer is left untouched.
int BboxCfgGetValue(FILE *fp, const char *keyStr, char *value, uint32_t valueLen)
{
    if (fp == nullptr) {
        BBOX_ERR("Invalid ptr parameter [fp](NULL).");
        return -1;
    }
    if (keyStr == nullptr) {
        BBOX_ERR("Invalid ptr parameter [keyStr](NULL).");
        return -1;
    }
    if (value == nullptr) {
        BBOX_ERR("Invalid ptr parameter [value](NULL).");
        return -1;
    }
    if (valueLen == 0) {
        BBOX_ERR("Invalid parameter [valueLen](%u).", valueLen);
        return -1;
    }
    // Rewinds, so the result does not depend on where an earlier search left the stream.
    if (fseek(fp, 0, SEEK_SET) != 0) {
        int e = errno;
        BBOX_ERR("[%s]%s:(%d)%s", "fseek", keyStr, e, strerror(e));
        return -1;
    }
    size_t keyLen = strlen(keyStr);
    char *line = nullptr;
    size_t cap = 0;
    int ret = -1;
    while (BboxReadLine(&line, &cap, fp) >= 0) {
        const char *p = line;
        if (p[0] == '#' || p[0] == '\n' || p[0] == '\r' || p[0] == '\0') {
            continue;
        }
        while (IsBlank(*p)) {
            p++;
        }
        if (strncmp(p, keyStr, keyLen) != 0) {
            continue;
        }
        p += keyLen;
        // The comparison above matches only a prefix; this check keeps MNTN_PATHX from being taken
        // for MNTN_PATH.
        if (*p != '=' && !IsBlank(*p)) {
            continue;
        }
        while (IsBlank(*p)) {
            p++;
        }
        if (*p != '=') {
            continue;
        }
        p++;
        if (*p == '\0' || *p == '\n' || *p == '\r') {
            BBOX_WARN("no config value found in config line %s.", line);
            continue;
        }
        while (IsBlank(*p)) {
            p++;
        }
        size_t len = 0;
        // A # starts a comment only at the beginning of the value or after a blank: "/a#b" is kept
        // whole, while "/a #b" ends after "/a".
        while (p[len] != '\0' && p[len] != '\n' && !(p[len] == '#' && (len == 0 || IsBlank(p[len - 1])))) {
            len++;
        }
        // Drops the blanks before a comment and the carriage return of a CRLF line.
        while (len > 0 && IsSpaceChar(p[len - 1])) {
            len--;
        }
        // A value as long as the buffer is refused too, because the terminator needs the last
        // byte. One made up only of blanks or a comment arrives here with length 0.
        if (len == 0 || len >= valueLen) {
            BBOX_ERR("invalid config value length %u.", static_cast<unsigned>(len));
            continue;
        }
        memcpy(value, p, len);
        value[len] = '\0';
        ret = 0;
        break;
    }
    if (ret != 0) {
        BBOX_WARN("cannot find key [%s] in config file", keyStr);
    }
    // The line buffer is reused for every line, so it is freed once, after the loop, on success
    // and failure alike.
    free(line);
    return ret;
}
