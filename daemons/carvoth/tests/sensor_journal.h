// Reading the HAL's sensor journal back per node name, and writing the
// files of a test root.
#ifndef CARVOTH_TEST_SENSOR_JOURNAL_H
#define CARVOTH_TEST_SENSOR_JOURNAL_H

#include "proc_helpers.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ctest {

// Turns the sensor journal's text into per-name records that tests can compare, and writes the
// fixture files those tests read. ReadSensorJournal takes lines apart with Field and maps each
// handle to the name it was registered under. An Update is one reported fault and event pair; its
// equality lets whole histories be compared as vectors.
struct Update {
    int fault;
    int event;
    bool operator==(const Update &o) const { return fault == o.fault && event == o.event; }
};

// Finds " key=" with its leading space, so a key that merely ends in the same letters does not
// match. In "update handle=7 fault=1" the key "handle" yields "7". For the last field find returns
// npos and the length reaches past the end, which substr cuts to the rest of the line. A missing
// key yields "".
inline std::string Field(const std::string &line, const std::string &key)
{
    size_t p = line.find(" " + key + "=");
    if (p == std::string::npos) {
        return "";
    }
    p += key.size() + 2;
    return line.substr(p, line.find(' ', p) - p);
}

struct SensorJournal {
    std::map<std::string, std::string> typeOf;   // name -> "nodeType sensorType"
    std::map<std::string, std::vector<Update>> updates;
    std::map<std::string, int> registered;       // registrations per name
    std::map<std::string, int> unregistered;     // unregistrations per name
};

inline SensorJournal ReadSensorJournal(const std::string &root)
{
    SensorJournal j;
    std::map<std::string, std::string> nameOf;  // handle -> name
    std::istringstream in(dtest::ReadText(root + "/var/lib/varnok/sensor/journal"));
    std::string line;
    while (std::getline(in, line)) {
        std::string handle = Field(line, "handle");
        // Lines with a ret other than 0 are skipped, so failed calls never count.
        if (line.rfind("register ", 0) == 0 && Field(line, "ret") == "0") {
            std::string name = Field(line, "name");
            // A handle used again belongs to its newest registration from here on.
            nameOf[handle] = name;
            j.typeOf[name] = Field(line, "nodeType") + " " + Field(line, "sensorType");
            ++j.registered[name];
        } else if (line.rfind("update ", 0) == 0 && Field(line, "ret") == "0") {
            j.updates[nameOf[handle]].push_back({std::stoi(Field(line, "fault")), std::stoi(Field(line, "event"))});
        } else if (line.rfind("unregister ", 0) == 0 && Field(line, "ret") == "0") {
            ++j.unregistered[nameOf[handle]];
        }
    }
    return j;
}

inline void MkdirP(const std::string &path)
{
    // For "/a/b/c" this makes /a and /a/b, and the call after the loop makes the whole path.
    // Results are ignored because existing directories are normal.
    for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; ++p) {
        mkdir(path.substr(0, p).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

// Writes a file whole through a rename, so a reader never sees half of it.
inline void WriteFile(const std::string &path, const std::string &text)
{
    MkdirP(path.substr(0, path.rfind('/')));
    std::string tmp = path + ".tmp";
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the rename.
    std::ofstream(tmp) << text;
    rename(tmp.c_str(), path.c_str());
}

inline std::string Meminfo(int node, unsigned long freeKb)
{
    return "Node " + std::to_string(node) + " MemTotal:       8000000 kB\nNode " + std::to_string(node) +
           " MemFree:        " + std::to_string(freeKb) + " kB\nNode " + std::to_string(node) +
           " MemUsed:        100 kB\n";
}

} // namespace ctest

#endif
