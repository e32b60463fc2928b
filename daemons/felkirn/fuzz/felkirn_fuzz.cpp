// One fuzz target over the process manager's parsers of outside input; the
// first byte chooses the parser:
//   0 request record unpackers and the packed query/detail decoders
//   1 upload request decoding and answer paging
//   2 bin_hash.cfg   3 env.cfg   4 cpulists   5 YAML through the node reader
#include "cgroup_mgr.h"
#include "core_affinity.h"
#include "felkirn_cfg.h"
#include "felkirn_serialization.h"
#include "goldrin/kvs_yaml.h"
#include "goldrin/manifest.h"
#include "integrity_protect.h"
#include "pmupload.h"
#include "sharepool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

using namespace Felkirn;

namespace {

std::string Root()
{
    const char *r = std::getenv("TORVEL_ROOT");
    return r != nullptr ? r : "/tmp";
}

void WriteAt(const std::string &sysPath, const uint8_t *data, size_t size)
{
    std::string p = Root() + sysPath;
    for (size_t pos = 1; (pos = p.find('/', pos + 1)) != std::string::npos;) {
        mkdir(p.substr(0, pos).c_str(), 0755);
    }
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data),
                                                               static_cast<std::streamsize>(size));
}

void Records(const uint8_t *data, size_t size)
{
    Message::RequestMsg m;
    std::memset(&m, 0, sizeof(m));
    uint64_t claimed = 0;
    if (size >= 2) {
        claimed = static_cast<uint64_t>(data[0]) << 8 | data[1];  // may exceed the data area
        data += 2;
        size -= 2;
    }
    std::memcpy(m.data, data, std::min(size, sizeof(m.data)));
    m.dataSize = claimed;
    std::vector<Message::StartAppInfo> start;
    Serialization::FelkirnUnpackStartRequest(&m, start, "owner");
    Serialization::FelkirnUnpackStartRequest(&m, start, "pessolm");
    Serialization::FelkirnUnpackRestartRequest(&m, start, "owner");
    std::vector<Message::TermAppInfo> term;
    Serialization::FelkirnUnpackTermRequest(&m, term);
    Message::BaseServiceStateInfo base;
    Serialization::FelkirnUnpackedBaseServiceStateRequest(&m, base);
    Message::AppExecInfo exec;
    Serialization::FelkirnUnpackedAppExecInfoRequest(&m, exec);
    Message::StartupCfgInfo cfg;
    Serialization::FelkirnUnpackMatchDataAndPathRequest(&m, cfg);
    std::vector<std::string> names;
    Serialization::DecodeQueryAppState(m, names);
    std::map<std::string, uint32_t> statuses;
    Serialization::DecodeAppDetailStatus(m, statuses);
}

void Upload(const uint8_t *data, size_t size)
{
    uint8_t req[PmUpload::kRequestSize] = {};
    std::memcpy(req, data, std::min(size, sizeof(req)));
    PmUpload::LoadAppInfo info;
    if (UnPackInfoRequest(req, info)) {
        std::vector<std::string> groups = info.rwGroups;
        groups.insert(groups.end(), info.allocGroups.begin(), info.allocGroups.end());
        std::string answer;
        PackResponseToPmupload(true, false, groups, info.receivedMemGroupsNum, answer);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t which = data[0] % 6;
    ++data;
    --size;
    switch (which) {
    case 0:
        Records(data, size);
        break;
    case 1:
        Upload(data, size);
        break;
    case 2: {
        WriteAt("/fuzz/bin_hash.cfg", data, size);
        IntegrityProtect ip;
        ip.LoadHashCfg("/fuzz/bin_hash.cfg");
        break;
    }
    case 3: {
        WriteAt("/fuzz/env.cfg", data, size);
        CgroupMgr m;
        m.ReadCfg("/fuzz/env.cfg");
        break;
    }
    case 4:
        (void)ParseCpuList(std::string(reinterpret_cast<const char *>(data), size));
        break;
    default: {
        KvsTypeYaml root;
        if (root.InitYamlText(std::string(reinterpret_cast<const char *>(data), size))) {
            FelkirnCfg cfg;
            FelkirnCfgLoader loader;
            if (loader.LoadWatchDogCfg(root, cfg)) {
                loader.LoadPmUploadCfg(root, cfg);
            }
            SharepoolCfg sp;
            LoadSharepoolGroupCfg(sp, root, "fuzz");
            LoadAdminProLists(sp, root, "fuzz");
            KvsTypeYaml apps;
            std::vector<KvsTypeYaml> entries;
            if ((root.GetSubKvs("applications", apps) ? apps : root).GetSequence(entries)) {
                for (const KvsTypeYaml &e : entries) {
                    ApplicationManifest man;
                    man.Load(e, nullptr);
                }
            }
        }
        break;
    }
    }
    return 0;
}
