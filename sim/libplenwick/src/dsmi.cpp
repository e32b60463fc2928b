// The management-library calls over the device model.
#include "plenwick/dsmi.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "model.h"

using plenwick::Device;
using plenwick::Model;

namespace {

// Counts the call and applies a scripted failure; 0 when the call may go on.
int Enter(Model &m, const char *call, int dev)
{
    // Counting comes before the failure check, so calls that fail by script are counted too. A
    // pair seen for the first time starts from zero.
    m.calls[{call, dev}]++;
    for (size_t i = 0; i < m.failures.size(); i++) {
        plenwick::Failure &f = m.failures[i];
        // The first entry that matches and still has a count decides the result; later entries for
        // the same call wait until it is used up.
        if (f.call != call || (!f.any_device && f.dev != dev)) {
            continue;
        }
        // An entry written with a count of 0 never fires and does not hide the entries after it.
        if (f.times == 0) {
            continue;
        }
        // The result is copied out because the erase below ends the life of the entry f refers to.
        int result = f.result;
        // A negative count is left alone and fails every time. With a count of 2, the first call
        // leaves 1, the second reaches 0 and removes the entry, and the third passes it by.
        if (f.times > 0 && --f.times == 0) {
            m.failures.erase(m.failures.begin() + static_cast<long>(i));
        }
        return result;
    }
    return 0;
}

// First line of the firmware file: the version it installs.
int FirmwareVersion(const char *path, std::string *version)
{
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        return PLENWICK_ERR_FILE;
    }
    // The buffer has room for more characters than a version may have, so an overlong line is seen
    // as too long instead of being cut to fit. A 70-character line is read as 65 characters and
    // refused by the length check.
    char line[PLENWICK_VERSION_MAX + 2] = {0};
    bool got = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    if (!got) {
        return PLENWICK_ERR_FILE;
    }
    // The version ends at the first blank or line end: "2.1.0 beta" installs "2.1.0", and a line
    // that starts with a blank is refused as empty. The state file needs this too, since it stores
    // a version as a single word.
    line[std::strcspn(line, "\r\n \t")] = '\0';
    if (line[0] == '\0' || std::strlen(line) >= PLENWICK_VERSION_MAX) {
        return PLENWICK_ERR_FILE;
    }
    *version = line;
    return 0;
}

// Copies the text with its terminating zero, but reports the length without it: "1.0.0" needs len
// of at least 6 and sets ret_len to 5. On failure neither output is written.
int CopyVersion(const std::string &v, char *out, unsigned int len, unsigned int *ret_len)
{
    if (out == nullptr || v.size() + 1 > len) {
        return PLENWICK_ERR_PARAM;
    }
    std::memcpy(out, v.c_str(), v.size() + 1);
    if (ret_len != nullptr) {
        *ret_len = static_cast<unsigned int>(v.size());
    }
    return 0;
}

// Runs a call on one device of the model.
template <typename Fn> int OnDevice(const char *call, int dev, Fn fn)
{
    return plenwick::WithModel([&](Model &m) {
        // Runs before the lookup, so calls on unknown devices are counted and a scripted failure
        // wins over PLENWICK_ERR_NO_DEVICE.
        int r = Enter(m, call, dev);
        if (r != 0) {
            return r;
        }
        Device *d = m.Find(dev);
        if (d == nullptr) {
            return PLENWICK_ERR_NO_DEVICE;
        }
        return fn(m, *d);
    });
}

// Calls that go through here are counted and matched under device -1, so a fail line reaches them
// with "*" or -1 as its device.
template <typename Fn> int OnModel(const char *call, Fn fn)
{
    return plenwick::WithModel([&](Model &m) {
        int r = Enter(m, call, -1);
        return (r != 0) ? r : fn(m);
    });
}

} // namespace

extern "C" int dsmi_upgrade_start(int device_id, int component_type, const char *file_name)
{
    // __func__ is taken outside the lambda, where it is still the exported name. That name is what
    // fail and calls lines use, so renaming a function changes the model format.
    return OnDevice(__func__, device_id, [&](Model &m, Device &d) {
        // One scripted result is used per start, before the file name is looked at. With "start 0
        // 5 0" the first start on device 0 returns 5 and the second goes on to the firmware file.
        // A failure from a fail line returns earlier and uses up nothing here.
        if (!d.starts.empty()) {
            int scripted = d.starts.front();
            d.starts.pop_front();
            if (scripted != 0) {
                return scripted;
            }
        }
        if (file_name == nullptr) {
            return PLENWICK_ERR_PARAM;
        }
        std::string version;
        int r = FirmwareVersion(file_name, &version);
        if (r != 0) {
            return r;
        }
        bool all = component_type == -1 || component_type == -9;
        bool found = false;
        // The loop does not stop at a match, because one start may cover several components.
        for (auto &c : d.components) {
            if (all || c.first == component_type) {
                c.second = version;
                found = true;
                if (c.first == 20) {
                    d.version = version;
                }
            }
        }
        // Also the result for -1 and -9 on a device that has no components.
        if (!found) {
            return PLENWICK_ERR_PARAM;
        }
        m.journal.push_back("upgrade " + std::to_string(device_id) + " " + std::to_string(component_type) + " " +
                            file_name);
        return 0;
    });
}

extern "C" int dsmi_upgrade_get_state(int device_id, unsigned char *schedule, unsigned char *state)
{
    // Checked outside the model, so such a call is not counted and uses up no scripted answer.
    if (schedule == nullptr || state == nullptr) {
        return PLENWICK_ERR_PARAM;
    }
    return OnDevice(__func__, device_id, [&](Model &, Device &d) {
        // The answer taken from the script becomes the current one, which is why the last one
        // stays. After "state 0 1:50 2:100" the first query gives state 1 at 50, and the second
        // and later ones give state 2 at 100.
        if (!d.states.empty()) {
            d.current = d.states.front();
            d.states.pop_front();
        }
        *state = static_cast<unsigned char>(d.current.state);
        *schedule = static_cast<unsigned char>(d.current.schedule);
        return 0;
    });
}

extern "C" int dsmi_get_version(int device_id, char *version, unsigned int len, unsigned int *ret_len)
{
    return OnDevice(__func__, device_id,
                    [&](Model &, Device &d) { return CopyVersion(d.version, version, len, ret_len); });
}

extern "C" int dsmi_get_component_count(int device_id, unsigned int *count)
{
    if (count == nullptr) {
        return PLENWICK_ERR_PARAM;
    }
    return OnDevice(__func__, device_id, [&](Model &, Device &d) {
        *count = static_cast<unsigned int>(d.components.size());
        return 0;
    });
}

extern "C" int dsmi_get_component_list(int device_id, int *ids, unsigned int count)
{
    if (ids == nullptr) {
        return PLENWICK_ERR_PARAM;
    }
    return OnDevice(__func__, device_id, [&](Model &, Device &d) {
        // A larger count is accepted, and the entries past the last component are left as they
        // were.
        if (count < d.components.size()) {
            return PLENWICK_ERR_PARAM;
        }
        for (size_t i = 0; i < d.components.size(); i++) {
            ids[i] = d.components[i].first;
        }
        return 0;
    });
}

extern "C" int dsmi_get_device_count(int *count)
{
    if (count == nullptr) {
        return PLENWICK_ERR_PARAM;
    }
    return OnModel(__func__, [&](Model &m) {
        *count = static_cast<int>(m.devices.size());
        return 0;
    });
}

extern "C" int dsmi_list_device(int *ids, int count)
{
    if (ids == nullptr || count <= 0) {
        return PLENWICK_ERR_PARAM;
    }
    return OnModel(__func__, [&](Model &m) {
        // Unlike the component list, a count above the number of devices is refused; a smaller one
        // gives the first devices in list order.
        if (static_cast<size_t>(count) > m.devices.size()) {
            return PLENWICK_ERR_PARAM;
        }
        for (int i = 0; i < count; i++) {
            ids[i] = m.devices[static_cast<size_t>(i)].id;
        }
        return 0;
    });
}

extern "C" int dsmi_upgrade_get_component_static_version(int device_id, int component_type,
                                                         unsigned char *version, unsigned int len,
                                                         unsigned int *ret_len)
{
    return OnDevice(__func__, device_id, [&](Model &, Device &d) {
        for (const auto &c : d.components) {
            if (c.first == component_type) {
                return CopyVersion(c.second, reinterpret_cast<char *>(version), len, ret_len);
            }
        }
        return PLENWICK_ERR_PARAM;
    });
}

extern "C" int dsmi_hot_reset_soc(int device_id)
{
    // Runs as a call without a device, so it is counted under -1 and a fail line naming the device
    // itself does not match. Id 255 skips the lookup and is journaled as given.
    return OnModel(__func__, [&](Model &m) {
        if (device_id != 255 && m.Find(device_id) == nullptr) {
            return PLENWICK_ERR_NO_DEVICE;
        }
        m.journal.push_back("hot_reset " + std::to_string(device_id));
        return 0;
    });
}

extern "C" int dsmi_set_user_config(int device_id, const char *name, unsigned int len, unsigned char *data)
{
    // The item is stored as one config line of four words. An empty name or empty data would drop
    // a word, and a blank or newline in the name would split the line, so the next call could not
    // parse the state.
    if (name == nullptr || data == nullptr || len == 0 || name[0] == '\0' || std::strpbrk(name, " \t\n") != nullptr) {
        return PLENWICK_ERR_PARAM;
    }
    return OnDevice(__func__, device_id, [&](Model &m, Device &) {
        m.config[{device_id, name}] = plenwick::HexEncode(data, len);
        return 0;
    });
}

extern "C" int dsmi_get_user_config(int device_id, const char *name, unsigned int len, unsigned char *data)
{
    if (name == nullptr || data == nullptr) {
        return PLENWICK_ERR_PARAM;
    }
    return OnDevice(__func__, device_id, [&](Model &m, Device &) {
        auto it = m.config.find({device_id, name});
        std::vector<unsigned char> bytes;
        // An item longer than len is refused, not cut. A shorter one fills only its own bytes and
        // leaves the rest of data unchanged.
        if (it == m.config.end() || !plenwick::HexDecode(it->second, &bytes) || bytes.size() > len) {
            return PLENWICK_ERR_PARAM;
        }
        std::memcpy(data, bytes.data(), bytes.size());
        return 0;
    });
}

extern "C" int dsmi_get_device_boot_status(int device_id, unsigned int *status)
{
    if (status == nullptr) {
        return PLENWICK_ERR_PARAM;
    }
    return OnDevice(__func__, device_id, [&](Model &, Device &d) {
        *status = d.boot;
        return 0;
    });
}

extern "C" int dms_power_set_all_device(void)
{
    return OnModel(__func__, [&](Model &m) {
        m.journal.push_back("hot_reset_flag all");
        return 0;
    });
}

extern "C" int dmanage_get_container_flag(unsigned int *flag)
{
    if (flag == nullptr) {
        return PLENWICK_ERR_PARAM;
    }
    return OnModel(__func__, [&](Model &m) {
        *flag = m.container;
        return 0;
    });
}
