// The component's date-time record: the current UTC time, validity, and
// calendar arithmetic in whole days.
#include <string.h>
#include <time.h>

#include "kzr_ctx.h"
#include "vbrn_util.h"

namespace {

bool IsLeap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t MonthLen(uint32_t year, uint32_t month) {
  switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return IsLeap(year) ? 29 : 28;
    default: return 31;
  }
}

// Orders two dates by (year, month, day); true when a is before b.
bool DateBefore(const VbrnDateTime *a, const VbrnDateTime *b) {
  if (a->year != b->year) return a->year < b->year;
  if (a->month != b->month) return a->month < b->month;
  return a->day < b->day;
}

}  // namespace

extern "C" {

uint32_t VbrnGetUtcDateTime(KzrCtx *ctx, VbrnDateTime *out) {
  if (ctx == nullptr || out == nullptr) {
    return 0;
  }
  time_t now = time(nullptr);
  struct tm tmv;
  memset(&tmv, 0, sizeof(tmv));
  if (VbrnGmTime(ctx, &now, &tmv) == 0) {
    return 0;
  }
  // Negative fields fail the unsigned bounds; the year must leave a
  // non-zero u16 year.
  if (tmv.tm_year < -1899 || tmv.tm_year > 63635 || static_cast<unsigned>(tmv.tm_sec) > 61 ||
      static_cast<unsigned>(tmv.tm_min) > 60 || static_cast<unsigned>(tmv.tm_hour) > 24 ||
      static_cast<unsigned>(tmv.tm_mon) > 11 || tmv.tm_mday < 1 || tmv.tm_mday > 31 ||
      static_cast<unsigned>(tmv.tm_wday) > 7) {
    return 0;
  }
  out->year = static_cast<uint16_t>(tmv.tm_year + 1900);
  out->month = static_cast<uint8_t>(tmv.tm_mon + 1);
  out->day = static_cast<uint8_t>(tmv.tm_mday);
  out->hour = static_cast<uint8_t>(tmv.tm_hour);
  out->minute = static_cast<uint8_t>(tmv.tm_min);
  out->second = static_cast<uint8_t>(tmv.tm_sec);
  out->weekday = static_cast<uint8_t>(tmv.tm_wday == 0 ? 7 : tmv.tm_wday);
  return 1;
}

uint32_t VbrnIsDateTime(const VbrnDateTime *dt) {
  if (dt == nullptr || dt->year == 0 || dt->month < 1 || dt->month > 12 || dt->hour > 23 ||
      dt->minute > 59 || dt->second > 60 || dt->day < 1) {
    return 0;
  }
  return dt->day <= MonthLen(dt->year, dt->month) ? 1 : 0;
}

uint32_t VbrnDateTimeCopy(const VbrnDateTime *src, VbrnDateTime *dst) {
  if (src == nullptr || dst == nullptr) {
    return 0;
  }
  *dst = *src;
  return VbrnIsDateTime(src);
}

uint32_t VbrnDateTimeAddDay(const VbrnDateTime *src, uint32_t days, VbrnDateTime *dst) {
  if (VbrnIsDateTime(src) == 0 || dst == nullptr) {
    return 0;
  }
  VbrnDateTime r = *src;
  // 64-bit sum: a day count near 2^32 must not wrap into a wrong date.
  uint64_t n = uint64_t{r.day} + days;
  uint32_t year = r.year;
  uint32_t month = r.month;
  for (;;) {
    uint32_t len = MonthLen(year, month);
    if (n <= len) {
      break;
    }
    n -= len;
    if (++month > 12) {
      month = 1;
      if (++year > UINT16_MAX) {
        return 0;  // past the last year the record can hold
      }
    }
  }
  r.year = static_cast<uint16_t>(year);
  r.month = static_cast<uint8_t>(month);
  r.day = static_cast<uint8_t>(n);
  r.weekday = static_cast<uint8_t>((static_cast<uint32_t>(src->weekday + days - 1u)) % 7u + 1u);
  *dst = r;
  return 1;
}

uint32_t VbrnDateTimeDiffDay(const VbrnDateTime *a, const VbrnDateTime *b, int32_t *days) {
  if (VbrnIsDateTime(a) == 0 || VbrnIsDateTime(b) == 0 || days == nullptr) {
    return 0;
  }
  bool aEarlier = DateBefore(a, b);
  const VbrnDateTime *e = aEarlier ? a : b;
  const VbrnDateTime *l = aEarlier ? b : a;
  int64_t sum = 0;
  uint32_t year = e->year;
  uint32_t month = e->month;
  while (year != l->year || month != l->month) {
    sum += MonthLen(year, month);
    if (++month > 12) {
      month = 1;
      year++;
    }
  }
  int64_t d = int64_t{l->day} + sum - int64_t{e->day};
  *days = static_cast<int32_t>(aEarlier ? d : -d);
  return 1;
}

void VbrnCvtByteOrderForDateTime(VbrnDateTime *dt, uint32_t direction) {
  if (dt != nullptr) {
    dt->year = VbrnConvertByteOrderShort(direction, dt->year);
  }
}

}  // extern "C"
