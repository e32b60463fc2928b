// The narrow bounds-checked formatted-input functions: they set up the input
// record for a string, a stream or stdin and run the narrow engine.
#include "helvast.h"

#include "../../../bounds_checked_input/include/sec_input.h"

#include <cstdio>
#include <cstring>

namespace {

int ScanStream(FILE *stream, uint32_t mode, const char *format, va_list argList)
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
    int ret = SecInputS(&src, format, &ap);
    funlockfile(stream);
    if (ret < 0) {
        // An input that ended counts as empty for the clearing rules.
        SecClearDestBuf(ret == SEC_INPUT_END ? "" : " ", format, &ap);
    }
    va_end(ap);
    return ret;
}

} // namespace

extern "C" int vsscanf_s(const char *buffer, const char *format, va_list argList)
{
    if (buffer == nullptr || format == nullptr) {
        return SEC_INPUT_END;
    }
    size_t len = std::strlen(buffer);
    if (len > HELVAST_STRING_MAX_LEN) {
        return SEC_INPUT_END;
    }
    SecInputSource src{};
    src.mode = SEC_INPUT_STRING;
    src.base = buffer;
    src.cursor = buffer;
    src.count = len;
    va_list ap;
    va_copy(ap, argList);
    int ret = SecInputS(&src, format, &ap);
    if (ret < 0) {
        SecClearDestBuf(buffer, format, &ap);
    }
    va_end(ap);
    return ret;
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
    return ScanStream(stream, SEC_INPUT_BUFFERED, format, argList);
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
    return ScanStream(stdin, SEC_INPUT_CHARWISE, format, argList);
}

extern "C" int scanf_s(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = vscanf_s(format, ap);
    va_end(ap);
    return ret;
}
