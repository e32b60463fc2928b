#include "sched_policy.h"

#include <cerrno>
#include <sched.h>

namespace Felkirn {

uint32_t GetSchedPolicy(uint32_t type)
{
    static constexpr uint32_t kPolicies[] = {SCHED_OTHER, SCHED_BATCH, SCHED_IDLE, SCHED_FIFO, SCHED_RR};
    return type < sizeof(kPolicies) / sizeof(kPolicies[0]) ? kPolicies[type] : static_cast<uint32_t>(SCHED_OTHER);
}

void SetSchedPolicy(int32_t pid, uint32_t type, uint32_t priority, ChildText &err)
{
    if (type == kSchedPolicyKeep) {
        return;
    }
    uint32_t policy = GetSchedPolicy(type);
    struct sched_param param = {};
    param.sched_priority = static_cast<int>(priority);
    if (sched_setscheduler(pid, static_cast<int>(policy), &param) != 0) {
        int e = errno;
        err.Append("sched_setscheduler failed errno=");
        err.AppendInt(e);
        err.Append(",type=");
        err.AppendInt(static_cast<int>(policy));
        err.AppendErrno(",priority=", static_cast<int>(priority));
    }
}

void SetSchedPolicy(int32_t pid, uint32_t type, uint32_t priority, std::string &err)
{
    ChildText text;
    SetSchedPolicy(pid, type, priority, text);
    err += text.Str();
}

} // namespace Felkirn
