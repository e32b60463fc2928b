// The NUMA nodes the operating system manages and their free memory, read
// from the node tree of sysfs (under the file-system root).
#ifndef CARVOTH_NUMA_H
#define CARVOTH_NUMA_H

#include <cstdint>
#include <istream>
#include <set>
#include <string>

namespace Felkirn {

// The highest node id a list may name (the kernel's limit is 1024 nodes).
constexpr int kMaxNumaNodeId = 1023;

// Node ids of one list item: a decimal number or a range "a-b"; an item
// that cannot be read gives none (logged).
std::set<int> GetNumaNodeList(const std::string &item);
// Every id of a comma-separated node list file (a system path); an empty
// set when it cannot be opened (logged).
std::set<int> GetHasMemoryNumaNodes(const std::string &path);
// The nodes managed by the operating system: "has_normal_memory", or
// "has_memory" less "is_cdm_node" where that exists. False when
// "is_cdm_node" exists but cannot be opened.
bool GetOsNumaNodes(std::set<int> &nodes);
// Free memory of a node in KB, from its "meminfo"; false when the file
// cannot be read or holds no usable "MemFree:" line (logged).
bool GetNumaNodeFreeMem(int node, uint64_t &freeKb);

// The same readers over an opened stream; `file` names it in log lines.
void ReadNumaNodeItems(std::istream &in, std::set<int> &nodes);
bool ReadNumaNodeFreeMem(std::istream &in, const std::string &file, int node, uint64_t &freeKb);

} // namespace Felkirn

#endif
