#include "nostrel_args.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <helvast_scanf.h>

namespace nostrel {

constexpr uint32_t kVfIdMin = 32;
constexpr uint32_t kVfIdMax = 64;  // first id refused

bool ParseWholeInt(const char *text, int32_t *out)
{
    int v = 0;
    char extra = 0;
    // Exactly one item converted: a trailing character would make it two.
    if (sscanf_s(text, "%d%c", &v, &extra, HELVAST_SCANF_CAP(1)) != 1) {
        return false;
    }
    // The conversion keeps only the low 32 bits of a longer number: the
    // value itself must be an int.
    errno = 0;
    long long whole = std::strtoll(text, nullptr, 10);
    if (errno != 0 || whole < INT32_MIN || whole > INT32_MAX || whole != v) {
        return false;
    }
    *out = v;
    return true;
}

namespace {

std::string Fmt(const char *fmt, const std::string &a)
{
    char buf[1024];
    std::snprintf(buf, sizeof(buf), fmt, a.c_str());
    return buf;
}

} // namespace

bool ParseArgs(int argc, const char *const *argv, Sink &sink, Settings &settings)
{
    static const char kVf[] = "--vfId=";
    static const char kPolicy[] = "--schedPolicy=";
    static const char kQs[] = "--qsEnable=";
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg == nullptr) {
            continue;
        }
        std::string whole = arg;
        int32_t v = 0;
        if (std::strncmp(arg, kVf, sizeof(kVf) - 1) == 0) {
            const char *val = arg + sizeof(kVf) - 1;
            if (!ParseWholeInt(val, &v)) {
                sink.Line(3, "ParseVfId", __LINE__, Fmt("Parse vDeviceId failed, param is %s", val));
            } else if (v < static_cast<int32_t>(kVfIdMin) || v >= static_cast<int32_t>(kVfIdMax)) {
                char buf[512];
                std::snprintf(buf, sizeof(buf), "VfId param[%s] invalided, not in [%u, %u]", val, kVfIdMin, kVfIdMax);
                sink.Line(3, "ParseVfId", __LINE__, buf);
            } else {
                settings.vDeviceId = static_cast<uint32_t>(v);
                sink.VfId(settings.vDeviceId);
                continue;
            }
            sink.Line(3, "CheckParam", __LINE__, Fmt("param vDeviceId %s failed", whole));
        } else if (std::strncmp(arg, kPolicy, sizeof(kPolicy) - 1) == 0) {
            const char *val = arg + sizeof(kPolicy) - 1;
            if (ParseWholeInt(val, &v)) {
                settings.schedPolicy = static_cast<uint32_t>(v);
                sink.SchedPolicy(settings.schedPolicy);
                continue;
            }
            sink.Line(3, "ParseSchedPolicy", __LINE__, Fmt("Parse schedPolicy failed, param is %s", val));
            sink.Line(3, "CheckParam", __LINE__, Fmt("param schedPolicy %s failed", whole));
        } else if (std::strncmp(arg, kQs, sizeof(kQs) - 1) == 0) {
            const char *val = arg + sizeof(kQs) - 1;
            if (ParseWholeInt(val, &v)) {
                settings.qsEnable = static_cast<uint32_t>(v);
                sink.QsEnable(settings.qsEnable);
                continue;
            }
            sink.Line(3, "ParseQsEnable", __LINE__, Fmt("Parse qsEnable failed, param is %s", val));
            sink.Line(3, "CheckParam", __LINE__, Fmt("param qsEnable %s failed", whole));
        } else {
            sink.Line(2, "CheckParam", __LINE__, Fmt("unknown input parameter [%s] of function ParseArgs, ignore", whole));
            continue;
        }
        return false;
    }
    return true;
}

} // namespace nostrel
