// SHA-256 check of listed programs before they start.
#ifndef FELKIRN_INTEGRITY_PROTECT_H
#define FELKIRN_INTEGRITY_PROTECT_H

#include <string>
#include <unordered_map>

namespace Felkirn {

constexpr const char *kBinHashCfgPath = "/etc/qvd/base-plat/process-manager/bin_hash.cfg";

// A program file opened for the check and kept open for its start, so the
// file that runs is the file whose digest was compared.
class CheckedProgram {
public:
    CheckedProgram() = default;
    ~CheckedProgram();
    CheckedProgram(const CheckedProgram &) = delete;
    CheckedProgram &operator=(const CheckedProgram &) = delete;
    CheckedProgram(CheckedProgram &&other) noexcept;
    CheckedProgram &operator=(CheckedProgram &&other) noexcept;

    // -1 when the program is not listed (it is then started by its path).
    int Fd() const { return fd_; }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// Runs the checked program (in the forked child): the open descriptor when
// it was checked, else the path. Returns only on failure, with errno set.
int ExecCheckedProgram(const CheckedProgram &prog, const std::string &path, char *const argv[], char *const envp[]);

class IntegrityProtect {
public:
    static IntegrityProtect &GetInstance();
    IntegrityProtect() = default;

    // Reads the hash list "bin_hash.cfg" (under the root).
    void LoadHashCfg();
    void LoadHashCfg(const std::string &systemPath);
    bool CheckAppIntegrity(const std::string &appPath);
    // The same check, keeping the checked file open in prog for its start.
    bool CheckAppIntegrity(const std::string &appPath, CheckedProgram &prog);
    bool CheckHash(const std::string &name, const std::string &appPath, CheckedProgram *prog = nullptr);

    // The 64 lowercase hexadecimal digits of the digest of an open file
    // read from its start; false on a read error.
    static bool Sha256OfFd(int fd, std::string &hex);

    const std::unordered_map<std::string, std::string> &HashMap() const { return hashMap_; }

private:
    std::unordered_map<std::string, std::string> hashMap_;
};

} // namespace Felkirn

#endif
