// The narrow bounds-checked formatted-input functions: the entries of the
// narrow build over the argument handling shared in input_entries.h.
#include "input_entries.h"

extern "C" int vsscanf_s(const char *buffer, const char *format, va_list argList)
{
    return helvast_input::ScanString(buffer, format, argList);
}

extern "C" int sscanf_s(const char *buffer, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vsscanf_s(buffer, format, ap);
    va_end(ap);
    return ret;
}

extern "C" int vfscanf_s(FILE *stream, const char *format, va_list argList)
{
    return helvast_input::ScanStream(stream, SEC_INPUT_BUFFERED, format, argList);
}

extern "C" int fscanf_s(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vfscanf_s(stream, format, ap);
    va_end(ap);
    return ret;
}

extern "C" int vscanf_s(const char *format, va_list argList)
{
    // stdin may be a terminal: never read ahead of what the scan needs.
    return helvast_input::ScanStream(stdin, SEC_INPUT_CHARWISE, format, argList);
}

extern "C" int scanf_s(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vscanf_s(format, ap);
    va_end(ap);
    return ret;
}
