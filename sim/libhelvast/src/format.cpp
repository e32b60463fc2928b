// Bounds-checked formatted output over vsnprintf.
#include "helvast.h"

#include <cstdio>

// Formats text into a buffer of stated capacity. The variadic entry points only collect their
// arguments and pass them down to this function, the one place that calls vsnprintf and turns its
// count into a result. Working on a copy of argList leaves the caller's list usable afterwards.
extern "C" int vsnprintf_s(char *strDest, size_t destMax, size_t count, const char *format, va_list argList)
{
    if (strDest == nullptr || destMax == 0 || destMax > HELVAST_STRING_MAX_LEN) {
        return -1;
    }
    if (format == nullptr || count > HELVAST_STRING_MAX_LEN) {
        strDest[0] = '\0';
        return -1;
    }
    // Room for at most count characters plus the terminator, never past destMax.
    bool cutByCount = count < destMax;
    // With destMax 8 and count 3 the limit is 4: "abcdef" leaves "abc" plus terminator, and n is
    // 6, not below 4, so the text was cut.
    size_t limit = cutByCount ? count + 1 : destMax;
    va_list copy;
    va_copy(copy, argList);
    int n = std::vsnprintf(strDest, limit, format, copy);
    va_end(copy);
    if (n < 0) {
        strDest[0] = '\0';
        return -1;
    }
    if (static_cast<size_t>(n) < limit) {
        return n;
    }
    if (cutByCount) {
        // Truncation that the caller asked for: keep the cut text.
        return -1;
    }
    strDest[0] = '\0';
    return -1;
}

extern "C" int snprintf_s(char *strDest, size_t destMax, size_t count, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf_s(strDest, destMax, count, format, ap);
    va_end(ap);
    return n;
}

extern "C" int vsprintf_s(char *strDest, size_t destMax, const char *format, va_list argList)
{
    // Passing destMax as count makes cutByCount false, so output that does not fit is cleared, not
    // truncated.
    return vsnprintf_s(strDest, destMax, destMax, format, argList);
}

extern "C" int sprintf_s(char *strDest, size_t destMax, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsprintf_s(strDest, destMax, format, ap);
    va_end(ap);
    return n;
}
