// Configuration reader and input checks (see proxy_conf.h).
#include "proxy_conf.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "proxy_log.h"

namespace {

// Looks up keys in sectioned text files and checks addresses, frequencies and paths. Each lookup
// scans the stream from its start, so one open stream serves many lookups in any order. The log
// readers go through ReadPositive, which writes the global limits only after a valid value was
// found.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Four groups of one to three decimal digits separated by dots, making up
// the whole text.
bool ParseIpv4(const char *text, unsigned v[4]) {
  if (text == nullptr) return false;
  const char *p = text;
  for (int i = 0; i < 4; i++) {
    unsigned n = 0;
    int digits = 0;
    // Stops after a fourth digit, which is enough to reject "1234" and keeps n from overflowing.
    // Values up to 999 pass here; the callers check the range.
    while (*p >= '0' && *p <= '9' && digits < 4) {
      n = n * 10 + static_cast<unsigned>(*p - '0');
      p++;
      digits++;
    }
    if (digits == 0 || digits > 3) return false;
    v[i] = n;
    if (i < 3) {
      if (*p != '.') return false;
      p++;
    }
  }
  return *p == '\0';
}

uint32_t ReadPositive(FILE *stream, const char *section, const char *key, uint32_t cap,
                      uint32_t *target) {
  if (stream == nullptr || section == nullptr || section[0] == '\0' || key == nullptr ||
      key[0] == '\0') {
    return 111;
  }
  uint32_t v = 0;
  if (ConfigGetInteger(section, key, stream, &v) != CONF_OK) return 1;
  // Text without a number reads as 0 and is refused, as is anything from 0x80000000 up, which is
  // negative as a signed value. The target then keeps its old value.
  if (static_cast<int32_t>(v) <= 0) return 1;
  *target = v < cap ? v : cap;
  return 0;
}

}  // namespace

extern "C" {

uint32_t ConfigGetString(const char *section, const char *key, FILE *stream, char *out,
                         uint32_t outLen) {
  if (section == nullptr || key == nullptr || stream == nullptr || out == nullptr || outLen == 0) {
    return CONF_NOT_FOUND;
  }
  if (fseek(stream, 0, SEEK_SET) != 0) return CONF_NOT_FOUND;
  clearerr(stream);
  size_t secLen = strlen(section), keyLen = strlen(key);
  bool inSection = false;
  char line[CONF_LINE_MAX + 1];
  while (fgets(line, sizeof(line), stream) != nullptr) {
    size_t len = strlen(line);
    // A length of 1 is normally a bare newline, an empty line.
    if (line[0] == '#' || len == 1) continue;
    // Reached by a last line without a newline and by a line too long for the buffer. It ends the
    // search even if the key might follow.
    if (len == 0 || line[len - 1] != '\n') return CONF_NO_NEWLINE;
    if (line[0] == '[') {
      // The next header ends the wanted section, so a second section of the same name is not
      // searched.
      if (inSection) return CONF_NEXT_SECTION;
      const char *close = strchr(line, ']');
      if (close != nullptr) {
        // For "[S]" the bracket is at index 2, so n is 1.
        size_t n = static_cast<size_t>(close - line - 1);
        inSection = n == secLen && memcmp(line + 1, section, n) == 0;
      } else {
        inSection = secLen == 0;
      }
      continue;
    }
    if (!inSection) continue;
    char *eq = strchr(line, '=');
    if (eq == nullptr) continue;
    // Blanks before the "=" are dropped, those before the key are not: "k =1" matches "k", " k=1"
    // does not.
    size_t k = static_cast<size_t>(eq - line);
    while (k > 0 && IsBlank(line[k - 1])) k--;
    if (k != keyLen || memcmp(line, key, k) != 0) continue;
    const char *v = eq + 1;
    while (IsBlank(*v)) v++;
    if (*v == '\n') return CONF_NOT_FOUND;
    size_t vl = strcspn(v, "\n");
    // The terminator needs room too: "abc" takes an outLen of at least 4. Nothing is written to
    // out on failure.
    if (vl + 1 > outLen) return CONF_TOO_LONG;
    memcpy(out, v, vl);
    out[vl] = '\0';
    return CONF_OK;
  }
  return CONF_NOT_FOUND;
}

uint32_t ConfigGetInteger(const char *section, const char *key, FILE *stream, uint32_t *out) {
  char value[256];
  uint32_t r = ConfigGetString(section, key, stream, value, sizeof(value));
  // Base 0 takes the prefix into account: "0x10" gives 16 and "010" gives 8.
  if (r == CONF_OK && out != nullptr) {
    *out = static_cast<uint32_t>(strtoul(value, nullptr, 0));
  }
  return r;
}

uint32_t ConfGetLogSizeInfo(FILE *stream, const char *section, const char *key) {
  // Larger values are cut to the cap of 0x1400000, which is 20971520, and still count as success.
  return ReadPositive(stream, section, key, CONF_MAX_LOG_SIZE, &g_maxLogSize);
}

uint32_t ConfGetLogNumInfo(FILE *stream, const char *section, const char *key) {
  return ReadPositive(stream, section, key, CONF_MAX_LOG_NUM, &g_maxLogFileNum);
}

uint32_t GetLogPathFromConfFile(FILE *stream, const char *section, const char *key, char *out,
                                uint32_t outLen) {
  // 111 marks unusable arguments, while 1 stands for any failed lookup.
  if (stream == nullptr || section == nullptr || section[0] == '\0' || key == nullptr ||
      key[0] == '\0' || out == nullptr || outLen == 0) {
    return 111;
  }
  return ConfigGetString(section, key, stream, out, outLen) == CONF_OK ? 0u : 1u;
}

int CheckAvailableIpAddr(const char *text) {
  unsigned v[4];
  if (!ParseIpv4(text, v)) return 0;
  return v[0] >= 1 && v[0] <= 223 && v[1] <= 255 && v[2] <= 255 && v[3] <= 255 ? 1 : 0;
}

int CheckCfsAvailableIpAddr(const char *text) {
  if (text != nullptr && strcmp(text, "127.0.0.1") == 0) return 1;
  unsigned v[4];
  if (!ParseIpv4(text, v)) return 0;
  return v[0] == 172 && v[1] <= 255 && v[2] <= 255 && v[3] <= 255 ? 1 : 0;
}

int CheckReceiveFrequency(int32_t frequency, int32_t maximum) {
  if (frequency >= 1 && frequency <= maximum) return 1;
  LogMsg(PROXY_LOG_ERROR, "The receiveFrequency does not meet requirements from 0 to %d.",
         maximum);
  return 0;
}

int IsTwoFilePathSame(const char *path1, const char *path2) {
  if (path1 == nullptr || path2 == nullptr) return 0;
  char a[PATH_MAX], b[PATH_MAX];
  // Resolving first makes links and ".." compare equal to the path they lead to.
  if (realpath(path1, a) == nullptr || realpath(path2, b) == nullptr) {
    LogMsg(PROXY_LOG_INFO, "Perform realpath for a path that does not exist.");
    return 0;
  }
  if (strcmp(a, b) != 0) return 0;
  LogMsg(PROXY_LOG_ERROR, "The two paths represent the same file.");
  return 1;
}

}  // extern "C"
