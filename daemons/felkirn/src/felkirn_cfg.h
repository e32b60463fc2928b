// The process manager's own configuration file.
#ifndef FELKIRN_CFG_H
#define FELKIRN_CFG_H

#include "goldrin/kvs_yaml.h"

#include <cstdint>
#include <string>

namespace Felkirn {

constexpr const char *kFelkirnCfgPath = "/etc/qvd/base-plat/process-manager/felkirn_cfg.yaml";

struct WatchDogCfg {
    WatchDogCfg(bool en = true, std::string timeout = "60", std::string action = "2")
        : enable(en), wdTimeout(std::move(timeout)), wdAction(std::move(action))
    {
    }
    bool enable;
    std::string wdTimeout;
    std::string wdAction;
    std::string koPath = "/var/sbsa_gwdt.ko";  // never taken from the file
    std::string koName = "sbsa_gwdt";
};

// Supervision settings ("supervision:" of the file, values in ms):
//   report_wait_ms           how long the base start waits for a reporting
//                            service's own state report
//   restart_backoff_base_ms  first delay of an on-forever restart after a
//                            quick failure (0: restarts are never delayed)
//   restart_backoff_cap_ms   the delay doubles up to this
struct SupervisionCfg {
    uint32_t reportWaitMs = 90000;
    uint32_t restartBackoffBaseMs = 100;
    uint32_t restartBackoffCapMs = 10000;
};

struct FelkirnCfg {
    WatchDogCfg watchDog;
    bool pmuploadEnable = false;
    SupervisionCfg supervision;
};

// Reads the file (a path of the system, resolved under the root) into cfg;
// a missing or broken file leaves the defaults.
void LoadFelkirnCfg(const std::string &path, FelkirnCfg &cfg);

class FelkirnCfgLoader {
public:
    bool LoadWatchDogCfg(const KvsTypeYaml &root, FelkirnCfg &cfg) const;
    bool LoadPmUploadCfg(const KvsTypeYaml &root, FelkirnCfg &cfg) const;
    void LoadSupervisionCfg(const KvsTypeYaml &root, FelkirnCfg &cfg) const;
    bool GetWatchDogEnable(const KvsTypeYaml &section) const;
    std::string GetWatchDogTimeout(const KvsTypeYaml &section) const;
    std::string GetWatchDogAction(const KvsTypeYaml &section) const;
    bool GetPmuploadEnable(const KvsTypeYaml &section) const;
};

} // namespace Felkirn

#endif
