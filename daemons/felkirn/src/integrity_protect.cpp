// Program digests compared with the hash list.
#include "integrity_protect.h"
#include "felkirn_log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace Felkirn {
namespace {

// Checks a program's SHA-256 digest against a configured list and hands the checked file on for
// execution. LoadHashCfg fills hashMap_ with digests by file name and has to run before the checks
// that rely on it. CheckAppIntegrity takes the file name from the path, and CheckHash opens and
// digests the file. On a match the open descriptor moves into a CheckedProgram, which owns it
// until ExecCheckedProgram runs it.
constexpr size_t kMaxLine = 255;
constexpr int kHashAttempts = 5;

} // namespace

CheckedProgram::~CheckedProgram() { Reset(); }

CheckedProgram::CheckedProgram(CheckedProgram &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

CheckedProgram &CheckedProgram::operator=(CheckedProgram &&other) noexcept
{
    // Without this test, a move onto itself would close the descriptor and lose it.
    if (this != &other) {
        Reset(other.fd_);
        other.fd_ = -1;
    }
    return *this;
}

// Takes ownership of fd and closes the one held before. Passing the descriptor already held would
// leave a closed number in fd_.
void CheckedProgram::Reset(int fd)
{
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

int ExecCheckedProgram(const CheckedProgram &prog, const std::string &path, char *const argv[], char *const envp[])
{
    if (prog.Fd() < 0) {
        return execve(path.c_str(), argv, envp);
    }
    fexecve(prog.Fd(), argv, envp);
    if (errno == ENOENT) {
        // A script: its interpreter opens it through /proc/self/fd, which
        // needs the descriptor to stay open across the exec.
        int flags = fcntl(prog.Fd(), F_GETFD);
        // Only the close-on-exec bit is cleared, the other flags are kept. If this fails too,
        // errno is that of the last failed call.
        if (flags >= 0 && fcntl(prog.Fd(), F_SETFD, flags & ~FD_CLOEXEC) == 0) {
            fexecve(prog.Fd(), argv, envp);
        }
    }
    return -1;
}

IntegrityProtect &IntegrityProtect::GetInstance()
{
    static IntegrityProtect instance;
    return instance;
}

void IntegrityProtect::LoadHashCfg() { LoadHashCfg(kBinHashCfgPath); }

void IntegrityProtect::LoadHashCfg(const std::string &systemPath)
{
    std::string path = RootPath(systemPath);
    if (access(path.c_str(), R_OK) != 0) {
        FelkirnLog(LOG_LVL_WARN, "FELKIRN: IntegrityProtect hash config file=%s is not exist", systemPath.c_str());
        return;
    }
    std::ifstream in(path);
    if (!in) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: IntegrityProtect hash config file=%s open failed", systemPath.c_str());
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        size_t eq = line.find('=');
        // The line is split at the first "=": "appd=ab12" gives eq 4, name appd and digest ab12.
        // An empty name ("=ab12") or an empty digest ("appd=") is skipped.
        if (line.size() > kMaxLine || eq == std::string::npos || eq == 0 || eq == line.size() - 1) {
            // An over-long line is skipped whole, so its tail is never read
            // as an entry of its own.
            std::string shown = line.substr(0, kMaxLine);
            FelkirnLog(LOG_LVL_WARN, "FELKIRN: hash config string=%s format is false", shown.c_str());
            continue;
        }
        // A name listed again, in this or a later load, takes the newer digest. The text is stored
        // as it stands and compared exactly, so it must be in lowercase with no blanks around it
        // to match.
        hashMap_[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

bool IntegrityProtect::CheckAppIntegrity(const std::string &appPath)
{
    CheckedProgram prog;
    return CheckAppIntegrity(appPath, prog);
}

bool IntegrityProtect::CheckAppIntegrity(const std::string &appPath, CheckedProgram &prog)
{
    // Dropping any earlier file first means prog holds no descriptor after a failed check.
    prog.Reset();
    if (appPath.empty()) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: IntegrityProtect appName is empty");
        return false;
    }
    // Trailing slashes are left out of the name: for "/usr/bin/appd/" last is 12 and slash is 8,
    // so the 4 characters from 9 on give appd. "///", "a" and "appd" are all refused.
    size_t last = appPath.find_last_not_of('/');
    if (last == std::string::npos || last == 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: IntegrityProtect appPath=%s is illegal", appPath.c_str());
        return false;
    }
    size_t slash = appPath.rfind('/', last);
    if (slash == std::string::npos) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: IntegrityProtect appPath=%s is illegal", appPath.c_str());
        return false;
    }
    return CheckHash(appPath.substr(slash + 1, last - slash), appPath, &prog);
}

bool IntegrityProtect::Sha256OfFd(int fd, std::string &hex)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return false;
    }
    std::vector<unsigned char> buf(1 << 20);
    off_t off = 0;
    bool ok = true;
    for (;;) {
        // pread uses its own offset, so the digest covers the file from its start wherever the
        // descriptor stands, and does not move it.
        ssize_t n = pread(fd, buf.data(), buf.size(), off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        if (EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n)) != 1) {
            ok = false;
            break;
        }
        off += n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: byte 0xAF becomes "af", and the 32 digest bytes become 64 digits.
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 0xF];
    }
    return true;
}

bool IntegrityProtect::CheckHash(const std::string &name, const std::string &appPath, CheckedProgram *prog)
{
    auto it = hashMap_.find(name);
    // An unlisted program passes without being opened, and prog is left as it is.
    if (it == hashMap_.end()) {
        return true;
    }
    for (int attempt = 0; attempt < kHashAttempts; ++attempt) {
        int fd = open(appPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN: IntegrityProtect popen for appPath=%s failed, errno=%d", appPath.c_str(),
                       errno);
            SleepMs(1);
            continue;
        }
        std::string hex;
        if (!Sha256OfFd(fd, hex)) {
            close(fd);
            continue;
        }
        // Only a failed open or read is tried again; a finished digest decides at once, match or
        // not. The descriptor then goes to prog or is closed, so it has one owner.
        bool match = hex == it->second;
        if (match && prog != nullptr) {
            prog->Reset(fd);
        } else {
            close(fd);
        }
        return match;
    }
    FelkirnLog(LOG_LVL_ERR, "FELKIRN: IntegrityProtect sha256sum failed for app=%s", appPath.c_str());
    return false;
}

} // namespace Felkirn
