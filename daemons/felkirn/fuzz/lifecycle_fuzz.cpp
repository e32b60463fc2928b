// Fuzz target over the start-up and lifecycle readers; the first byte
// chooses: 0 command-line values, 1 passwd home look-up, 2 common
// environment file, 3 process status text, 4 dynamic environment entries
// (one per line) against a record's patterns.
#include "app_info.h"
#include "goldrin/kvs_yaml.h"
#include "process_state.h"
#include "sys_env.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

using namespace Felkirn;

namespace {

std::string Root()
{
    const char *r = std::getenv("TORVEL_ROOT");
    return r != nullptr ? r : "/tmp";
}

void WriteAt(const std::string &sysPath, const std::string &text)
{
    std::string p = Root() + sysPath;
    for (size_t pos = 1; (pos = p.find('/', pos + 1)) != std::string::npos;) {
        mkdir(p.substr(0, pos).c_str(), 0755);
    }
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

const App::GeneralAppInfo &DynamicRecord()
{
    static const App::GeneralAppInfo app = [] {
        KvsTypeYaml node;
        node.InitYamlText("name: f\nbin_path: /x\ndynamic_para: true\n"
                          "envs: {FIXED: one, MODE: \"{{fast|slow}}\", LEVEL: \"{{[0-9]*}}\"}\n");
        ApplicationManifest m;
        m.Load(node, nullptr);
        return App::GeneralAppInfo("f", m, "o");
    }();
    return app;
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        out.push_back(l);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t which = data[0] % 5;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (which) {
    case 0: {
        SystemEnv env;
        std::set<std::string> felkirn = GetCmdlineValues(text, "felkirn", ',');
        env.UpdateDisableWatchDog(felkirn);
        env.UpdateOptionalStartupCfg(felkirn);
        env.UpdateZqvcoreEnable(GetCmdlineValues(text, "zqvmode", ','));
        (void)GetCmdlineValues(text, "reboot_reason", ',');
        break;
    }
    case 1: {
        WriteAt("/fuzz/passwd", text);
        SystemEnv env;
        env.InquireHomeEnvVariable("/fuzz/passwd", kHomeKey);
        break;
    }
    case 2: {
        WriteAt("/fuzz/common_env.conf", text);
        SystemEnv env;
        (void)env.GetLockedMemoryLimitFromCfg("/fuzz/common_env.conf");
        break;
    }
    case 3: {
        std::istringstream in(text);
        std::map<std::string, std::string> f{{"Name", ""}, {"PPid", ""}, {"State", ""}};
        ParseStatusFields(in, f);
        break;
    }
    default: {
        App::GeneralAppInfo app = DynamicRecord();
        std::vector<std::string> lines = SplitLines(text);
        std::vector<std::string> path(lines.begin(), lines.begin() + std::min<size_t>(lines.size(), 1));
        (void)App::UpdateDynamicPara(app, {{App::DYN_EXEC_PATH, path}, {App::DYN_ENV, lines}}, lines);
        break;
    }
    }
    return 0;
}
