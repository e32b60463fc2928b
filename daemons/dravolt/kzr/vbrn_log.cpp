// The component's log formatter: every line gets the UTC stamp, is at most
// 509 characters (a longer message is dropped whole, never cut), loses one
// trailing line end, and goes out with the tag "VBRN_VLT".
#include <stdarg.h>
#include <string.h>

#include "helvast.h"
#include "kzr_ctx.h"
#include "vbrn_util.h"

extern "C" void VbrnLog(KzrCtx *ctx, const char *file, int line, int level, const char *fmt, ...) {
  if (ctx == nullptr || fmt == nullptr) {
    return;
  }
  char buf[512] = {0};
  VbrnDateTime now;
  if (VbrnGetUtcDateTime(ctx, &now) != 1) {
    return;
  }
  int stamp = sprintf_s(buf, sizeof(buf), "(UTC) %04u-%02u-%02u %02u:%02u:%02u ",
                        unsigned{now.year}, unsigned{now.month}, unsigned{now.day},
                        unsigned{now.hour}, unsigned{now.minute}, unsigned{now.second});
  if (stamp < 0 || stamp > VBRN_LOG_LINE_MAX) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  int text = vsprintf_s(buf + stamp, static_cast<size_t>(VBRN_LOG_LINE_MAX + 1 - stamp), fmt, ap);
  va_end(ap);
  if (text < 0 || stamp + text > VBRN_LOG_LINE_MAX) {
    return;
  }
  size_t n = static_cast<size_t>(stamp + text);
  if (n > 0 && buf[n - 1] == '\n') {
    buf[--n] = '\0';
  }
  if (n > 0 && buf[n - 1] == '\r') {
    buf[--n] = '\0';
  }
  VbrnWriteLog(ctx, level, VBRN_LOG_TAG, VbrnBaseName(file), line, buf);
}

extern "C" const char *VbrnBaseName(const char *path) {
  const char *base = path != nullptr ? path : "";
  const char *cut = strrchr(base, '\\');
  if (cut == nullptr) {
    cut = strrchr(base, '/');
  }
  return cut != nullptr ? cut + 1 : base;
}
