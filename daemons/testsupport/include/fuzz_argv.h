#pragma once
// An argument vector from fuzz input for programs' option parsers: the
// program name, then the input split at NUL bytes into arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FuzzArgv {
public:
    FuzzArgv(const char *program, const uint8_t *data, size_t size) : args_{program}
    {
        std::string cur;
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == 0) {
                args_.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(static_cast<char>(data[i]));
            }
        }
        args_.push_back(cur);
        for (std::string &a : args_) {
            argv_.push_back(a.data());
        }
        argv_.push_back(nullptr);  // argv[argc], as main gets it
    }
    int argc() const { return static_cast<int>(args_.size()); }
    char **argv() { return argv_.data(); }
    const char **const_argv() { return const_cast<const char **>(argv_.data()); }

private:
    std::vector<std::string> args_;
    std::vector<char *> argv_;
};
