// The wide bounds-checked formatted-input functions: the entries of the
// wide build over the argument handling shared in input_entries.h.
#include "input_entries.h"

extern "C" int vswscanf_s(const wchar_t *buffer, const wchar_t *format, va_list argList)
{
    return helvast_input::ScanString(buffer, format, argList);
}

extern "C" int swscanf_s(const wchar_t *buffer, const wchar_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vswscanf_s(buffer, format, ap);
    va_end(ap);
    return ret;
}

extern "C" int vfwscanf_s(FILE *stream, const wchar_t *format, va_list argList)
{
    return helvast_input::ScanStream(stream, SEC_INPUT_BUFFERED, format, argList);
}

extern "C" int fwscanf_s(FILE *stream, const wchar_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vfwscanf_s(stream, format, ap);
    va_end(ap);
    return ret;
}

extern "C" int vwscanf_s(const wchar_t *format, va_list argList)
{
    // stdin may be a terminal: never read ahead of what the scan needs.
    return helvast_input::ScanStream(stdin, SEC_INPUT_CHARWISE, format, argList);
}

extern "C" int wscanf_s(const wchar_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vwscanf_s(format, ap);
    va_end(ap);
    return ret;
}
