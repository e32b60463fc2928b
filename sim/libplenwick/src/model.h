// The device model of the management library: parsed from and written to the
// text format described in dsmi.h.
#ifndef PLENWICK_MODEL_H
#define PLENWICK_MODEL_H

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace plenwick {

struct StateAnswer {
    int state = 0;
    int schedule = 100;
};

struct Device {
    int id = 0;
    unsigned boot = 0;
    std::string version = "1.0.0";
    std::vector<std::pair<int, std::string>> components;  // in list order
    std::deque<int> starts;
    std::deque<StateAnswer> states;
    StateAnswer current;
};

struct Failure {
    std::string call;
    bool any_device = false;
    int dev = 0;
    int result = -1;
    int times = -1;  // -1: every call
};

struct Model {
    std::vector<Device> devices;
    std::vector<Failure> failures;
    unsigned container = 0;
    std::map<std::pair<std::string, int>, unsigned> calls;
    std::vector<std::string> journal;
    std::map<std::pair<int, std::string>, std::string> config;  // hex bytes

    Device *Find(int id);
    const Device *Find(int id) const;
};

// Parses the text; false (with the line number in *bad_line) on a malformed line.
bool ParseModel(const std::string &text, Model *model, int *bad_line);
std::string FormatModel(const Model &model);

std::string HexEncode(const unsigned char *data, size_t len);
bool HexDecode(const std::string &hex, std::vector<unsigned char> *out);

// Files of the model under a root ("" or "/" for the real root).
std::string ModelPath(const std::string &root);
std::string StatePath(const std::string &root);
std::string LockPath(const std::string &root);
std::string RootFromEnv();
bool MakeParentDirs(const std::string &path);
bool ReadFile(const std::string &path, std::string *out);
// Writes through a temporary file and a rename, so a reader never sees half a state.
bool WriteFileAtomic(const std::string &path, const std::string &text);

// Runs fn on the state under the lock (creating the state from the model on
// first use) and writes the state back. Gives fn's result, or
// PLENWICK_ERR_MODEL when the files cannot be used.
int WithModel(const std::function<int(Model &)> &fn);

} // namespace plenwick

#endif
