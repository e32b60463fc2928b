/*
 * Turns "--name=value" arguments into typed fields. ParseArgs splits an argument at its first '=',
 * finds the name in a table of member pointers and hands the rest to that option's handler, which
 * checks and stores the value and, for a required option, sets a flag. Numeric handlers go through
 * two strict converters, because strtoll and strtoull alone would accept trailing text. A handler
 * that returns false ends the parse at once; otherwise the result depends on the flags of the
 * required options.
 */
#include "args_parser.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace AicpuSchedule {

namespace {

// Digits after optional white space and (when allowed) a sign, to the end.
bool WholeNumber(const std::string &text, bool sign)
{
    size_t i = 0;
    // The cast matters: std::isspace and std::isdigit are undefined for the negative values a
    // plain char can hold.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    if (sign && i < text.size() && (text[i] == '-' || text[i] == '+')) {
        ++i;
    }
    // Reached with empty or blank text or a lone sign, which strtoll would turn into 0.
    if (i == text.size()) {
        return false;
    }
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Items of a comma-separated list; a trailing comma adds no empty item.
std::vector<std::string> Split(const std::string &v)
{
    std::vector<std::string> out;
    size_t start = 0;
    // "a,,b" gives three items with an empty one in the middle; an empty string gives no items at
    // all.
    while (start < v.size()) {
        size_t c = v.find(',', start);
        if (c == std::string::npos) {
            out.push_back(v.substr(start));
            break;
        }
        out.push_back(v.substr(start, c - start));
        start = c + 1;
    }
    return out;
}

// The process sign authenticates the process to the device manager: a log
// line shows only its length.
std::string MaskedSign(const std::string &sign) { return "***(" + std::to_string(sign.size()) + " chars)"; }

} // namespace

bool AicpuUtil::TransStrToInt(const std::string &text, int32_t &out)
{
    if (!WholeNumber(text, true)) {
        return false;
    }
    // strtoll leaves errno alone on success, so an old error must be cleared first. Text such as
    // "2147483648" fits a long long and sets no errno; the range check refuses it.
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

bool AicpuUtil::TransStrToUint(const std::string &text, uint32_t &out)
{
    // Signs are refused because strtoull negates modulo 2^64: "-18446744073709551615" would come
    // back as 1.
    if (!WholeNumber(text, false)) {
        return false;
    }
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > UINT32_MAX) {
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

ArgsParser::ArgsParser()
    : table_{{"--deviceId=", &ArgsParser::ParseDeviceId},
             {"--pid=", &ArgsParser::ParseHostPid},
             {"--pidSign=", &ArgsParser::ParseSign},
             {"--profilingMode=", &ArgsParser::ParseProfilingMode},
             {"--logLevelInPid=", &ArgsParser::ParseLogAndEventLevel},
             {"--vfId=", &ArgsParser::ParseVfId},
             {"--custSoPath=", &ArgsParser::ParseCustSoPath},
             {"--aicpuPid=", &ArgsParser::ParseAicpuPid},
             {"--groupNameNum=", &ArgsParser::ParseGrpNameNum},
             {"--groupNameList=", &ArgsParser::ParseGrpNameList},
             {"--ctrolCpuList=", &ArgsParser::ParseCtrolCpuList},
             {"--tsdPid=", &ArgsParser::ParseTsdPid}}
{
}

// Arguments without '=' and unknown options are skipped, not refused, and the scan includes
// argv[0]. A repeated option overwrites its earlier value. On false, fields set by earlier
// arguments keep their values.
bool ArgsParser::ParseArgs(int argc, const char *const *argv)
{
    if (argc < 2 || argv == nullptr) {
        return false;
    }
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr) {
            continue;
        }
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        // The key keeps its '=': "--pid=12" looks up "--pid=" and passes "12". Later '=' signs
        // stay in the value.
        auto it = table_.find(arg.substr(0, eq + 1));
        if (it == table_.end()) {
            continue;
        }
        if (!(this->*(it->second))(arg.substr(eq + 1))) {
            return false;
        }
    }
    return hasDeviceId_ && hasHostPid_ && hasPidSign_ && hasCustSoPath_ && hasAicpuPid_ && hasGrpNameNum_ &&
           hasGrpNameList_;
}

bool ArgsParser::ParseDeviceId(const std::string &v)
{
    uint32_t id = 0;
    if (!AicpuUtil::TransStrToUint(v, id) || id > 63) {
        return false;
    }
    deviceId_ = id;
    hasDeviceId_ = true;
    return true;
}

bool ArgsParser::ParseHostPid(const std::string &v)
{
    int32_t pid = 0;
    if (!AicpuUtil::TransStrToInt(v, pid) || pid <= 0) {
        return false;
    }
    hostPid_ = pid;
    hasHostPid_ = true;
    return true;
}

bool ArgsParser::ParseSign(const std::string &v)
{
    pidSign_ = v;
    hasPidSign_ = true;
    return true;
}

bool ArgsParser::ParseProfilingMode(const std::string &v) { return AicpuUtil::TransStrToUint(v, profilingMode_); }

// One number carries both levels: 103 gives log level 3 and event level 1, while 5 gives log level
// 5 and event level 0.
bool ArgsParser::ParseLogAndEventLevel(const std::string &v)
{
    int32_t level = 0;
    if (!AicpuUtil::TransStrToInt(v, level) || level < 0) {
        return false;
    }
    logLevel_ = level % 100;
    eventLevel_ = level / 100;
    return true;
}

bool ArgsParser::ParseVfId(const std::string &v)
{
    uint32_t id = 0;
    if (!AicpuUtil::TransStrToUint(v, id) || id > 16) {
        return false;
    }
    vfId_ = id;
    return true;
}

bool ArgsParser::ParseCustSoPath(const std::string &v)
{
    custSoPath_ = v;
    hasCustSoPath_ = true;
    return true;
}

bool ArgsParser::ParseAicpuPid(const std::string &v)
{
    int32_t pid = 0;
    if (!AicpuUtil::TransStrToInt(v, pid) || pid <= 0) {
        return false;
    }
    aicpuPid_ = pid;
    hasAicpuPid_ = true;
    return true;
}

bool ArgsParser::ParseGrpNameNum(const std::string &v)
{
    int32_t n = 0;
    if (!AicpuUtil::TransStrToInt(v, n) || n < 0) {
        return false;
    }
    grpNameNum_ = n;
    hasGrpNameNum_ = true;
    return true;
}

// An empty value counts as given and leaves the list empty. The list is not compared with the
// group count here; AttachHostGroup in main.cpp does that.
bool ArgsParser::ParseGrpNameList(const std::string &v)
{
    grpNameList_ = Split(v);
    hasGrpNameList_ = true;
    return true;
}

// A bad item does not fail the parse: "0,1,x" leaves the list empty, yet the option still counts
// as given.
bool ArgsParser::ParseCtrolCpuList(const std::string &v)
{
    ctrlCpuList_.clear();
    hasCtrlCpuList_ = true;
    for (const std::string &item : Split(v)) {
        uint32_t cpu = 0;
        if (!AicpuUtil::TransStrToUint(item, cpu)) {
            ctrlCpuList_.clear();
            return true;
        }
        ctrlCpuList_.push_back(cpu);
    }
    return true;
}

// A bad value is treated as if the option were absent, even after an earlier good one. "0" is a
// valid number and counts as given.
bool ArgsParser::ParseTsdPid(const std::string &v)
{
    uint32_t pid = 0;
    if (!AicpuUtil::TransStrToUint(v, pid)) {
        tsdPid_ = 0;
        hasTsdPid_ = false;
        return true;
    }
    tsdPid_ = pid;
    hasTsdPid_ = true;
    return true;
}

// The summary goes to the log, so the sign must pass through MaskedSign. List items each end in a
// comma, as in "[g1,g2,]".
std::string ArgsParser::GetParaParsedStr() const
{
    std::string s = "deviceId=" + std::to_string(deviceId_) + ", hostPid=" + std::to_string(hostPid_) +
                    ", pidSign=" + MaskedSign(pidSign_) + ", profilingMode=" + std::to_string(profilingMode_) +
                    ", vfId=" + std::to_string(vfId_) + ", logLevel=" + std::to_string(logLevel_) +
                    ", aicpuPid=" + std::to_string(aicpuPid_) + ", grpNameNum=" + std::to_string(grpNameNum_) +
                    ", grpNameList=[";
    for (const std::string &g : grpNameList_) {
        s += g + ",";
    }
    s += "], custSoPath=" + custSoPath_ + ", ctrolCpuList=[";
    for (uint32_t c : ctrlCpuList_) {
        s += std::to_string(c) + ",";
    }
    s += "], tsdPid=" + std::to_string(tsdPid_);
    return s;
}

} // namespace AicpuSchedule
