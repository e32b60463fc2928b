// The process manager's own configuration file.
#ifndef FELKIRN_CFG_H
#define FELKIRN_CFG_H

#include "goldrin/kvs_yaml.h"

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

struct FelkirnCfg {
    WatchDogCfg watchDog;
    bool pmuploadEnable = false;
};

// Reads the file (a path of the system, resolved under the root) into cfg;
// a missing or broken file leaves the defaults.
void LoadFelkirnCfg(const std::string &path, FelkirnCfg &cfg);

class FelkirnCfgLoader {
public:
    bool LoadWatchDogCfg(const KvsTypeYaml &root, FelkirnCfg &cfg) const;
    bool LoadPmUploadCfg(const KvsTypeYaml &root, FelkirnCfg &cfg) const;
    bool GetWatchDogEnable(const KvsTypeYaml &section) const;
    std::string GetWatchDogTimeout(const KvsTypeYaml &section) const;
    std::string GetWatchDogAction(const KvsTypeYaml &section) const;
    bool GetPmuploadEnable(const KvsTypeYaml &section) const;
};

} // namespace Felkirn

#endif
