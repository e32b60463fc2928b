// The manager's request handler over arbitrary records. The manifests it
// knows name programs that do not exist, so every start path runs its
// checks and fails without forking. The first byte picks the owner and
// whether the record keeps its own size; the rest becomes the 3984-byte
// record.
#include "felkirn_message.h"
#include "goldrin/manifest.h"
#include "process_manager.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace Felkirn;

namespace {

std::string RootDir()
{
    const char *r = std::getenv("TORVEL_ROOT");
    return r != nullptr ? r : "/tmp";
}

ProcessManager &Manager()
{
    static ProcessManager *manager = [] {
        std::string dir = RootDir() + "/etc";
        mkdir(RootDir().c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        std::string apps = dir + "/fuzz_apps.yaml";
        std::ofstream(apps) << "- name: app1\n  bin_path: /no/such/app1\n"
                               "- name: app2\n  bin_path: /no/such/app2\n  startup_priority: 3\n"
                               "- name: \"{{dyn*}}\"\n  bin_path: /no/such/dyn\n  dynamic_para: true\n";
        auto *m = new ProcessManager(dir + "/fuzz_base.yaml");
        ParseAndDepend parser;
        std::vector<ApplicationManifest> list;
        parser.ParseYaml(0, apps, list, {});
        m->StoreManifests(list);
        return m;
    }();
    return *manager;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static const char *const kOwners[] = {"pessolm", "orlimant", "appmgr", ""};
    std::string owner = kOwners[data[0] & 3];
    bool ownSize = (data[0] & 4) != 0;
    std::vector<uint8_t> record(sizeof(Message::RequestMsg), 0);
    std::memcpy(record.data(), data + 1, std::min(size - 1, record.size()));
    TrelmoRequest req{1, record.data(), static_cast<uint32_t>(ownSize ? size - 1 : record.size())};
    Manager().RequestMsgHandler(5, &req, owner);
    return 0;
}
