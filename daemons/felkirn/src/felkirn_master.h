// The owner table and the reports the process manager sends to the owners
// of application groups over their pipes.
#ifndef FELKIRN_MASTER_H
#define FELKIRN_MASTER_H

#include "felkirn_message.h"
#include "trelmo/trelmo.h"

#include <functional>
#include <list>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Felkirn {

class FelkirnMaster {
public:
    // Handler of the requests an owner sends on its pipe (null request when
    // the owner's connection ended), with the owner's name.
    using RequestHandler = std::function<void(int fd, TrelmoRequest *req, const std::string &owner)>;

    // Opens the pipe to the owner named procName and binds handler to it.
    // Only a pipe whose listening end is the process servicePid is kept:
    // anything else listening under that name is refused and closed.
    bool RegServiceCallBack(const std::string &procName, uint32_t gid, RequestHandler handler, pid_t servicePid);
    bool UnRegServiceCallBack(const std::string &procName);

    int GetOwnerFd(const std::string &procName);
    bool SendRequestMsg(int fd, const std::list<Message::RequestMsg> &msgs);
    bool ReportAppState(const std::vector<Message::AppStateInfo> &states, const std::string &owner);
    bool ReportAppDetailStatus(const std::map<std::string, uint32_t> &statuses, const std::string &owner);
};

} // namespace Felkirn

#endif
