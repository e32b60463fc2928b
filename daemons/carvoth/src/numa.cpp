// NUMA node lists and per-node free memory from sysfs.
#include "numa.h"
#include "carvoth_log.h"
#include "felkirn_log.h"

#include <cctype>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace Felkirn {
namespace {

constexpr const char *kNodeDir = "/sys/devices/system/node/";

// An unsigned decimal number after optional white space; what follows the
// digits is ignored. A sign is not a digit: "-5" is no number.
uint64_t ToUnsigned(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    if (i == text.size() || std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
        throw std::invalid_argument("no digits");
    }
    uint64_t v = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
        uint64_t d = static_cast<uint64_t>(text[i] - '0');
        if (v > (UINT64_MAX - d) / 10) {
            throw std::out_of_range("out of range");
        }
        v = v * 10 + d;
    }
    return v;
}

int ToNodeId(const std::string &text)
{
    int v = std::stoi(text);
    if (v < 0 || v > kMaxNumaNodeId) {
        throw std::out_of_range("node id out of range");
    }
    return v;
}

} // namespace

std::set<int> GetNumaNodeList(const std::string &item)
{
    std::set<int> ids;
    if (item.empty()) {
        return ids;
    }
    CARVOTH_INFO("Get numa node %s.", item.c_str());
    size_t dash = item.find('-');
    if (dash != std::string::npos && (dash == 0 || dash == item.size() - 1)) {
        return ids;
    }
    try {
        if (dash == std::string::npos) {
            ids.insert(ToNodeId(item));
            return ids;
        }
        int a = ToNodeId(item.substr(0, dash));
        int b = ToNodeId(item.substr(dash + 1));
        for (int id = a; id <= b; ++id) {
            ids.insert(id);
        }
    } catch (const std::exception &e) {
        CARVOTH_RUN_INFO("Get numa node list, exception is throwed. (str=%s,detail=%s)", item.c_str(), e.what());
        ids.clear();
    }
    return ids;
}

void ReadNumaNodeItems(std::istream &in, std::set<int> &nodes)
{
    std::string item;
    while (std::getline(in, item, ',')) {
        std::set<int> ids = GetNumaNodeList(item);
        nodes.insert(ids.begin(), ids.end());
    }
}

std::set<int> GetHasMemoryNumaNodes(const std::string &path)
{
    std::set<int> nodes;
    std::ifstream in(RootPath(path));
    if (!in.is_open()) {
        CARVOTH_ERR("Cannot open node statistic file %s.", path.c_str());
        return nodes;
    }
    try {
        ReadNumaNodeItems(in, nodes);
    } catch (const std::exception &e) {
        CARVOTH_ERR("Get has memory numa node, exception is throwed. (file=%s,detail=%s)", path.c_str(), e.what());
    }
    return nodes;
}

bool GetOsNumaNodes(std::set<int> &nodes)
{
    std::string cdmPath = std::string(kNodeDir) + "is_cdm_node";
    struct stat st;
    std::set<int> result;
    if (stat(RootPath(cdmPath).c_str(), &st) != 0) {
        result = GetHasMemoryNumaNodes(std::string(kNodeDir) + "has_normal_memory");
    } else {
        result = GetHasMemoryNumaNodes(std::string(kNodeDir) + "has_memory");
        std::ifstream cdm(RootPath(cdmPath));
        if (!cdm.is_open()) {
            CARVOTH_ERR("Cannot open node statistic file %s.", cdmPath.c_str());
            return false;
        }
        try {
            std::set<int> cdmNodes;
            ReadNumaNodeItems(cdm, cdmNodes);
            for (int id : cdmNodes) {
                result.erase(id);
            }
        } catch (const std::exception &e) {
            CARVOTH_ERR("Get is cdm numa node, exception is throwed. (file=%s,detail=%s)", cdmPath.c_str(),
                        e.what());
        }
    }
    for (int id : result) {
        CARVOTH_RUN_INFO("numa node %d is managed by os.", id);
    }
    nodes = std::move(result);
    return true;
}

bool ReadNumaNodeFreeMem(std::istream &in, const std::string &file, int node, uint64_t &freeKb)
{
    static const std::string kKey = "MemFree:";
    bool found = false;
    uint64_t value = 0;
    std::string line;
    while (std::getline(in, line)) {
        size_t key = line.find(kKey);
        size_t unit = line.find("kB");
        if (key == std::string::npos || unit == std::string::npos) {
            continue;
        }
        size_t begin = key + kKey.size();
        std::string text;
        if (unit < begin) {
            CARVOTH_ERR("Get numa node free memory, line invalid. (line=%s)", line.c_str());
            text = line.substr(begin);
        } else {
            text = line.substr(begin, unit - begin);
        }
        try {
            value = ToUnsigned(text);
        } catch (const std::exception &e) {
            CARVOTH_ERR("Get numa node free memory, exception is throwed. (file=%s,detail=%s)", file.c_str(), e.what());
            return false;
        }
        found = true;
    }
    if (!found) {
        CARVOTH_ERR("Get numa node free memory, not find free size item. (file=%s)", file.c_str());
        return false;
    }
    CARVOTH_INFO("Get numa node free memory Success. (node=%d,freeSize=%luKB)", node, static_cast<unsigned long>(value));
    freeKb = value;
    return true;
}

bool GetNumaNodeFreeMem(int node, uint64_t &freeKb)
{
    std::string file = std::string(kNodeDir) + "node" + std::to_string(node) + "/meminfo";
    std::ifstream in(RootPath(file));
    if (!in.is_open()) {
        CARVOTH_ERR("Cannot open node statistic file %s.", file.c_str());
        return false;
    }
    return ReadNumaNodeFreeMem(in, file, node, freeKb);
}

} // namespace Felkirn
