/*
 * Client of the owner service that starts and stops applications by name.
 *
 * RequestApps sends the list to the owner service's endpoint, a local
 * sequenced-packet socket at "/var/run/fenwarr/owner.sock" under TORVEL_ROOT,
 * as one text packet:
 *   "RequestApps <count> <timeoutMs>\n", then per application
 *   "<type> <mode> <name> <operation> <argCount>[ <arg>...]\n"
 * and waits up to timeoutMs for the answer packet:
 *   "<result>\n", then per out-map entry "<key>[ <value>...]\n".
 * Names, arguments and values are single words (no blanks or control
 * characters); other text is refused before anything is sent.
 * Every call is journalled in "/var/lib/fenwarr/journal" as
 * "RequestApps <count> -> <result>" (directories made as needed).
 */
#ifndef FENWARR_CLIENT_H
#define FENWARR_CLIENT_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Fenwarr {

struct AppInfo {
    int type = 0;                   // application type as the owner service counts it
    int mode = 0;                   // start mode of the application
    std::string name;               // application name
    int operation = 0;              // 0 start, 1 stop
    std::vector<std::string> args;  // start arguments
    std::string extra;              // owner-specific attribute
};

class FenwarrClient {
public:
    static FenwarrClient &GetInstance();
    // 0 when the owner service answered 0; its non-zero result, or -1 with
    // errno set when it could not be reached, refused the text or did not
    // answer in time. out receives the answer's map.
    int RequestApps(const std::vector<AppInfo> &apps, std::map<int, std::vector<std::string>> &out, int timeoutMs);

private:
    FenwarrClient() = default;
    std::mutex mu_;
};

} // namespace Fenwarr

#endif
