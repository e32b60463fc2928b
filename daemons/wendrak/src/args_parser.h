// Command line of the custom AI CPU scheduler launcher.
#ifndef WENDRAK_ARGS_PARSER_H
#define WENDRAK_ARGS_PARSER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace AicpuSchedule {

// Stateless converters shared by the option handlers. They write out only on success, so a refused
// value leaves the caller's variable as it was.
class AicpuUtil {
public:
    // Whole decimal conversions: optional leading white space, digits (a sign
    // only for the signed form), nothing after them, and in range.
    static bool TransStrToInt(const std::string &text, int32_t &out);
    static bool TransStrToUint(const std::string &text, uint32_t &out);
};

class FeatureCtrl {
public:
    static bool IsVfModeCheckedByDeviceId(uint32_t deviceId) { return deviceId >= 32 && deviceId <= 63; }
    // Either condition is enough: device 40 with vfId 0 and device 5 with vfId 3 are both in this
    // mode, device 5 with vfId 0 is not.
    static bool IsVfMode(uint32_t deviceId, uint32_t vfId) { return IsVfModeCheckedByDeviceId(deviceId) || vfId != 0; }
};

// Holds the result of one command line. The getters give a complete set of options only after
// ParseArgs has returned true; before that they may return defaults or a partial mix.
class ArgsParser {
public:
    ArgsParser();
    bool ParseArgs(int argc, const char *const *argv);

    uint32_t GetDeviceId() const { return deviceId_; }
    int32_t GetHostPid() const { return hostPid_; }
    const std::string &GetPidSign() const { return pidSign_; }
    uint32_t GetProfilingMode() const { return profilingMode_; }
    uint32_t GetVfId() const { return vfId_; }
    int32_t GetLogLevel() const { return logLevel_; }
    int32_t GetEventLevel() const { return eventLevel_; }
    const std::string &GetCustSoPath() const { return custSoPath_; }
    int32_t GetAicpuPid() const { return aicpuPid_; }
    int32_t GetGrpNameNum() const { return grpNameNum_; }
    const std::vector<std::string> &GetGrpNameList() const { return grpNameList_; }
    const std::vector<uint32_t> &GetControlCpuList() const { return ctrlCpuList_; }
    // True means the option was given, not that the list has entries.
    bool HasControlCpuList() const { return hasCtrlCpuList_; }
    bool HasTsdPid() const { return hasTsdPid_; }
    uint32_t GetTsdPid() const { return tsdPid_; }
    std::string GetParaParsedStr() const;

private:
    using Parser = bool (ArgsParser::*)(const std::string &);
    // Each handler receives the text after '=' and returns false only to make the whole parse
    // fail.
    bool ParseDeviceId(const std::string &v);
    bool ParseHostPid(const std::string &v);
    bool ParseSign(const std::string &v);
    bool ParseProfilingMode(const std::string &v);
    bool ParseLogAndEventLevel(const std::string &v);
    bool ParseVfId(const std::string &v);
    bool ParseCustSoPath(const std::string &v);
    bool ParseAicpuPid(const std::string &v);
    bool ParseGrpNameNum(const std::string &v);
    bool ParseGrpNameList(const std::string &v);
    bool ParseCtrolCpuList(const std::string &v);
    bool ParseTsdPid(const std::string &v);

    uint32_t deviceId_ = 0;
    int32_t hostPid_ = 0;
    std::string pidSign_;
    uint32_t profilingMode_ = 0;
    uint32_t vfId_ = 0;
    // These two defaults equal what "--logLevelInPid=103" would set.
    int32_t logLevel_ = 3;
    int32_t eventLevel_ = 1;
    std::string custSoPath_;
    int32_t aicpuPid_ = 0;
    int32_t grpNameNum_ = 0;
    std::vector<std::string> grpNameList_;
    std::vector<uint32_t> ctrlCpuList_;
    uint32_t tsdPid_ = 0;
    // The flags down to hasGrpNameList_ mark required options, and ParseArgs needs them all. The
    // last two only report whether an optional setting was given.
    bool hasDeviceId_ = false;
    bool hasHostPid_ = false;
    bool hasPidSign_ = false;
    bool hasCustSoPath_ = false;
    bool hasAicpuPid_ = false;
    bool hasGrpNameNum_ = false;
    bool hasGrpNameList_ = false;
    bool hasCtrlCpuList_ = false;
    bool hasTsdPid_ = false;
    // Keys include the trailing '='. A new option needs an entry here and, if required, a flag in
    // the final check of ParseArgs.
    std::map<std::string, Parser> table_;
};

} // namespace AicpuSchedule

#endif
