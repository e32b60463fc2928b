// The daemon core stand-in: journals its settings and calls, serves the
// INIT exchange on a local endpoint with the program's message classes, and
// runs until SIGTERM.
#include "nostrel/nostrel_core.h"
#include "aicpu_sim_journal.h"
#include "tsd_message.pb.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

std::string Dir() { return sim_journal::StateDir("nostrel"); }
void Journal(const std::string &line) { sim_journal::Append("nostrel", line); }
long Script(const char *key, long def) { return sim_journal::Scripted("nostrel", key, def); }

int g_stopPipe[2] = {-1, -1};
int g_listenFd = -1;
std::thread g_server;
std::atomic<bool> g_serving{false};
// The connection being served, so that the stop can end its blocking read.
std::mutex g_connMu;
int g_conn = -1;

void OnTerm(int)
{
    char c = 1;
    (void)!write(g_stopPipe[1], &c, 1);
}

bool ReadAll(int fd, void *buf, size_t n)
{
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteFrame(int fd, const std::string &body)
{
    uint32_t n = static_cast<uint32_t>(body.size());
    unsigned char head[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                             static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    std::string out(reinterpret_cast<char *>(head), 4);
    out += body;
    return write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

constexpr uint32_t kMaxFrame = 1u << 20;

void Serve(int conn)
{
    for (;;) {
        unsigned char head[4];
        if (!ReadAll(conn, head, 4)) {
            break;
        }
        uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
        if (n > kMaxFrame) {
            Journal("recv oversized frame " + std::to_string(n));
            break;
        }
        std::string body(n, '\0');
        if (n > 0 && !ReadAll(conn, body.data(), n)) {
            break;
        }
        tsd::HDCMessage msg;
        if (!msg.ParseFromString(body)) {
            Journal("recv unparsable message");
            continue;
        }
        if (msg.type() != tsd::HDCMessage::INIT) {
            Journal("recv type=" + std::to_string(msg.type()));
            continue;
        }
        Journal("recv INIT pid=" + std::to_string(msg.init_req().pid()) + " device=" +
                std::to_string(msg.device_id()));
        tsd::HDCMessage rsp;
        rsp.set_type(tsd::HDCMessage::INIT_RSP);
        rsp.set_device_id(msg.device_id());
        rsp.mutable_init_rsp()->set_init_result(static_cast<uint32_t>(Script("init_result", 0)));
        if (!WriteFrame(conn, rsp.SerializeAsString())) {
            break;
        }
    }
    std::lock_guard<std::mutex> lock(g_connMu);
    g_conn = -1;
    close(conn);
}

void AcceptLoop()
{
    while (g_serving.load()) {
        int c = accept4(g_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        {
            std::lock_guard<std::mutex> lock(g_connMu);
            if (!g_serving.load()) {
                close(c);
                break;
            }
            g_conn = c;
        }
        Serve(c);
    }
}

} // namespace

namespace tsd {

Nostrel &Nostrel::GetInstance()
{
    static Nostrel n;
    return n;
}

void Nostrel::SetVfFlag(bool isVf) { Journal(std::string("vfFlag ") + (isVf ? "1" : "0")); }
void Nostrel::SetVDeviceId(uint32_t id) { Journal("vDeviceId " + std::to_string(id)); }
void Nostrel::SetSchedPolicy(uint32_t policy) { Journal("schedPolicy " + std::to_string(policy)); }
void Nostrel::SetQsEnable(uint32_t enable) { Journal("qsEnable " + std::to_string(enable)); }
void Nostrel::SetLogLevel() { Journal("SetLogLevel"); }

int32_t Nostrel::Start()
{
    int32_t ret = static_cast<int32_t>(Script("start", 0));
    if (ret == 0) {
        if (pipe2(g_stopPipe, O_CLOEXEC) != 0) {
            ret = -1;
        } else {
            struct sigaction sa {};
            sa.sa_handler = OnTerm;
            sigaction(SIGTERM, &sa, nullptr);
            std::string path = Dir() + "/hdc.sock";
            unlink(path.c_str());
            g_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
            if (g_listenFd < 0 || bind(g_listenFd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
                listen(g_listenFd, 4) != 0) {
                ret = -1;
            } else {
                g_serving = true;
                g_server = std::thread(AcceptLoop);
            }
        }
    }
    Journal("Start " + std::to_string(ret));
    return ret;
}

void Nostrel::JoinProcess()
{
    Journal("JoinProcess");
    char c;
    while (g_stopPipe[0] >= 0 && read(g_stopPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    {
        // A client holding its connection open must not keep the core up.
        std::lock_guard<std::mutex> lock(g_connMu);
        g_serving = false;
        if (g_conn >= 0) {
            shutdown(g_conn, SHUT_RDWR);
        }
    }
    if (g_listenFd >= 0) {
        shutdown(g_listenFd, SHUT_RDWR);
    }
    if (g_server.joinable()) {
        g_server.join();
    }
    Journal("JoinProcess end");
}

void Nostrel::Destroy()
{
    if (g_listenFd >= 0) {
        close(g_listenFd);
        g_listenFd = -1;
        unlink((Dir() + "/hdc.sock").c_str());
    }
    Journal("Destroy");
}

TSDLog &TSDLog::GetInstance()
{
    static TSDLog l;
    return l;
}

int TSDLog::RestoreErrorMsg(const char *func, const char *file, int line, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    Journal(std::string("error ") + func + " " + file + ":" + std::to_string(line) + " " + text);
    return 0;
}

} // namespace tsd
