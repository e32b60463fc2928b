/*
 * Puts a model under a root and answers questions about the state that library calls left there. A
 * snapshot holds plain text, and its queries parse that text again on every use. They therefore
 * show the moment of the snapshot, and later library calls need a new one.
 */
#include "plenwick/plenwick_ctl.h"

#include <unistd.h>

#include <sstream>

#include "model.h"

namespace plenwick {

// The old state is removed first because library calls prefer a readable state file over the
// model.
bool CtlWriteModel(const std::string &root, const std::string &model)
{
    (void)unlink(StatePath(root).c_str());
    return WriteFileAtomic(ModelPath(root), model);
}

CtlState CtlReadState(const std::string &root)
{
    CtlState s;
    (void)ReadFile(StatePath(root), &s.text);
    return s;
}

namespace {
// Parsing stops at the first malformed line and the model keeps what came before it; empty text
// gives no devices.
Model Parsed(const std::string &text)
{
    Model m;
    (void)ParseModel(text, &m, nullptr);
    return m;
}
} // namespace

std::string CtlState::ComponentVersion(int dev, int component) const
{
    Model m = Parsed(text);
    const Device *d = m.Find(dev);
    if (d != nullptr) {
        for (const auto &c : d->components) {
            if (c.first == component) {
                return c.second;
            }
        }
    }
    return "";
}

std::string CtlState::SystemVersion(int dev) const
{
    Model m = Parsed(text);
    const Device *d = m.Find(dev);
    return (d != nullptr) ? d->version : "";
}

std::vector<uint8_t> CtlState::Config(int dev, const std::string &name) const
{
    Model m = Parsed(text);
    auto it = m.config.find({dev, name});
    std::vector<unsigned char> bytes;
    if (it != m.config.end()) {
        (void)HexDecode(it->second, &bytes);
    }
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

unsigned CtlState::Calls(const std::string &call, int dev) const
{
    Model m = Parsed(text);
    auto it = m.calls.find({call, dev});
    return (it != m.calls.end()) ? it->second : 0;
}

std::vector<std::string> CtlState::Journal() const { return Parsed(text).journal; }

} // namespace plenwick
