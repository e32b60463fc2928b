// Test-control side of the scripted device-management model: write a model
// under a root, read back what the library did.
#ifndef PLENWICK_CTL_H
#define PLENWICK_CTL_H

#include <stdint.h>

#include <string>
#include <vector>

namespace plenwick {

// Writes the model text (format in dsmi.h) under root and removes any state
// of earlier runs, so the next call starts from this model.
bool CtlWriteModel(const std::string &root, const std::string &model);

// Snapshot of the state file under root (empty when no call was made yet).
struct CtlState {
    std::string text;
    // Version of a component, "" when the device or component is unknown.
    std::string ComponentVersion(int dev, int component) const;
    std::string SystemVersion(int dev) const;
    // Stored user-configuration item, empty when not stored.
    std::vector<uint8_t> Config(int dev, const std::string &name) const;
    // Number of calls of a library function on a device (-1 for calls
    // without a device).
    unsigned Calls(const std::string &call, int dev) const;
    std::vector<std::string> Journal() const;
};
CtlState CtlReadState(const std::string &root);

} // namespace plenwick

#endif
