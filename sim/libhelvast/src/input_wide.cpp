// The wide bounds-checked formatted-input functions: they set up the input
// record for a string, a stream or stdin and run the wide engine.
#include "helvast.h"

#include "../../../bounds_checked_input/include/sec_input.h"

#include <cstdio>
#include <cwchar>

namespace {

int ScanStream(FILE *stream, uint32_t mode, const wchar_t *format, va_list argList)
{
    if (stream == nullptr || format == nullptr) {
        return SEC_INPUT_END;
    }
    SecInputSource src{};
    src.mode = mode;
    src.stream = stream;
    va_list ap;
    va_copy(ap, argList);
    flockfile(stream);
    int ret = SecInputSW(&src, format, &ap);
    funlockfile(stream);
    if (ret < 0) {
        // An input that ended counts as empty for the clearing rules.
        SecClearDestBufW(ret == SEC_INPUT_END ? L"" : L" ", format, &ap);
    }
    va_end(ap);
    return ret;
}

} // namespace

extern "C" int vswscanf_s(const wchar_t *buffer, const wchar_t *format, va_list argList)
{
    if (buffer == nullptr || format == nullptr) {
        return SEC_INPUT_END;
    }
    size_t len = std::wcslen(buffer);
    if (len > HELVAST_STRING_MAX_LEN) {
        return SEC_INPUT_END;
    }
    SecInputSource src{};
    src.mode = SEC_INPUT_STRING;
    src.base = reinterpret_cast<const char *>(buffer);
    src.cursor = src.base;
    src.count = len * sizeof(wchar_t);  // the wide engine counts bytes
    va_list ap;
    va_copy(ap, argList);
    int ret = SecInputSW(&src, format, &ap);
    if (ret < 0) {
        SecClearDestBufW(buffer, format, &ap);
    }
    va_end(ap);
    return ret;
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
    return ScanStream(stream, SEC_INPUT_BUFFERED, format, argList);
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
    return ScanStream(stdin, SEC_INPUT_CHARWISE, format, argList);
}

extern "C" int wscanf_s(const wchar_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vwscanf_s(format, ap);
    va_end(ap);
    return ret;
}
