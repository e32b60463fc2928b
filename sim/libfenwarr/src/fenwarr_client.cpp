// The owner-service client over its local endpoint (see fenwarr_client.h).
#include "fenwarr/fenwarr_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Fenwarr {

namespace {

constexpr size_t kMaxPacket = 65536;

std::string Root()
{
    const char *r = std::getenv("TORVEL_ROOT");
    std::string s = r != nullptr ? r : "";
    while (!s.empty() && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

bool Word(const std::string &w)
{
    if (w.empty()) {
        return false;
    }
    for (unsigned char c : w) {
        if (c <= ' ' || c == 0x7F) {
            return false;
        }
    }
    return true;
}

void Journal(size_t count, int result)
{
    std::string dir = Root() + "/var/lib/fenwarr";
    std::string root = Root();
    for (const char *d : {"/var", "/var/lib", "/var/lib/fenwarr"}) {
        mkdir((root + d).c_str(), 0755);
    }
    int fd = open((dir + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    std::string line = "RequestApps " + std::to_string(count) + " -> " + std::to_string(result) + "\n";
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

int Exchange(const std::string &request, std::string &answer, int timeoutMs)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = Root() + "/var/run/fenwarr/owner.sock";
    if (path.size() >= sizeof(a.sun_path)) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        close(fd);
        errno = ready == 0 ? ETIMEDOUT : errno;
        return -1;
    }
    std::string buf(kMaxPacket, '\0');
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    int e = errno;
    close(fd);
    if (n <= 0) {
        errno = n == 0 ? ECONNRESET : e;
        return -1;
    }
    answer.assign(buf.data(), static_cast<size_t>(n));
    return 0;
}

} // namespace

FenwarrClient &FenwarrClient::GetInstance()
{
    static FenwarrClient client;
    return client;
}

int FenwarrClient::RequestApps(const std::vector<AppInfo> &apps, std::map<int, std::vector<std::string>> &out,
                               int timeoutMs)
{
    std::lock_guard<std::mutex> l(mu_);
    std::string req = "RequestApps " + std::to_string(apps.size()) + " " + std::to_string(timeoutMs) + "\n";
    for (const AppInfo &app : apps) {
        bool ok = Word(app.name) && (app.extra.empty() || Word(app.extra));
        req += std::to_string(app.type) + " " + std::to_string(app.mode) + " " + app.name + " " +
               std::to_string(app.operation) + " " + std::to_string(app.args.size());
        for (const std::string &arg : app.args) {
            ok = ok && Word(arg);
            req += " " + arg;
        }
        req += "\n";
        if (!ok) {
            Journal(apps.size(), -1);
            errno = EINVAL;
            return -1;
        }
    }
    std::string answer;
    if (req.size() > kMaxPacket || Exchange(req, answer, timeoutMs) != 0) {
        int e = req.size() > kMaxPacket ? EMSGSIZE : errno;
        Journal(apps.size(), -1);
        errno = e;
        return -1;
    }
    std::istringstream in(answer);
    std::string line;
    int result = -1;
    if (!std::getline(in, line) || std::sscanf(line.c_str(), "%d", &result) != 1) {
        Journal(apps.size(), -1);
        errno = EPROTO;
        return -1;
    }
    out.clear();
    while (std::getline(in, line)) {
        std::istringstream words(line);
        int key = 0;
        if (!(words >> key)) {
            continue;
        }
        std::vector<std::string> &values = out[key];
        for (std::string v; words >> v;) {
            values.push_back(v);
        }
    }
    Journal(apps.size(), result);
    return result;
}

} // namespace Fenwarr
