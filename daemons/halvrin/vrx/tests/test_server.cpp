// A small server program on the framework for the process tests: it
// registers common components (callbacks) and class components, starts
// its server type and, on SIGTERM, cleans the server up and exits 0 only
// when the loop and its start-up thread are gone.
//
// Usage: vrx_test_server <server type> <device scope> <device id>
// Requests (payload of the first message):
//   type 6 and 8 "hold": wait until the file <root>/release exists, then answer
//   type 6 "file:<path>": send that file with the sliced transfer
//   type 10 and 12: answer "pong" ("hold" as for type 6)
//   types 7, 11, 15, 16, 17: keep the session; answer "echo:" and the next message
#include "mestivo/dlog.h"
#include "vrx/vrx_api.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> g_stopping{false};
std::atomic<int> g_keepers{0};

std::string Root()
{
    const char *r = std::getenv("TORVEL_ROOT");
    return r != nullptr ? r : "";
}

std::string PayloadOf(const void *request, uint32_t length)
{
    const auto *m = static_cast<const Vrx::MsgProto *>(request);
    return std::string(m->data, length - kVrxMsgHeadLen);
}

int Reply(CommHandle *handle, const std::string &text)
{
    return VrxSendMsg(handle, text.data(), static_cast<uint32_t>(text.size()));
}

int Hold(CommHandle *handle, const void *request, uint32_t length)
{
    std::string p = PayloadOf(request, length);
    if (p.rfind("file:", 0) == 0) {
        return VrxSendFile(handle, 14, p.substr(5).c_str(), "remote.bin", 1);
    }
    if (p == "hold") {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (access((Root() + "/release").c_str(), F_OK) != 0 && !g_stopping &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Reply(handle, "held");
    }
    return Reply(handle, "what:" + p);
}

int Pong(CommHandle *handle, const void *request, uint32_t length)
{
    if (PayloadOf(request, length) == "hold") {
        return Hold(handle, request, length);
    }
    return Reply(handle, "pong");
}

int Init()
{
    return 0;
}

// A class component that keeps its session: a thread of its own answers
// the next message and ends the session.
class Keeper : public Vrx::VrxComponent {
public:
    explicit Keeper(int type) : type_(type) {}
    int Init() override { return 0; }
    std::string GetName() override { return "keeper " + std::to_string(type_); }
    int GetType() override { return type_; }
    int Process(CommHandle *handle, const std::shared_ptr<Vrx::MsgProto> &) override
    {
        ++g_keepers;
        std::thread([handle] {
            char buf[256];
            char *p = buf;
            uint32_t len = sizeof(buf);
            if (VrxRecvMsg(handle, &p, &len, 10000) == 0) {
                Reply(handle, "echo:" + std::string(buf, len));
            }
            VrxDestroyCommHandle(handle);
            --g_keepers;
        }).detach();
        // Type 7 reports failure: its session is kept all the same.
        return type_ == 7 ? -1 : 0;
    }
    int UnInit() override { return 0; }

private:
    int type_;
};

int Threads()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(d);
    }
    return n;
}

bool WaitThreads(int n, int ms)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (Threads() <= n) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Threads() <= n;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <server type> <device scope> <device id>\n", argv[0]);
        return 2;
    }
    Vrx::VrxServerInitInfo info{std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3])};
    dlog_setlevel(-1, DLOG_INFO, 1);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    int st = info.serverType;
    bool ok = VrxRegisterService(st, 6, Init, Hold, nullptr) == 0 && VrxRegisterService(st, 8, Init, Hold, Init) == 0 &&
              VrxRegisterService(st, 10, nullptr, Pong, nullptr) == 0 &&
              VrxRegisterService(st, 12, Init, Pong, Init) == 0;
    for (int t : {7, 11, 15, 16, 17}) {
        std::unique_ptr<Vrx::VrxComponent> c = std::make_unique<Keeper>(t);
        ok = ok && VrxRegisterComponentFunc(st, c) == 0;
    }
    if (!ok) {
        std::fprintf(stderr, "registration failed\n");
        return 3;
    }
    const int baseline = Threads();
    if (VrxComponentServerStartup(info) != 0) {
        std::fprintf(stderr, "startup failed\n");
        return 4;
    }
    int sig = 0;
    sigwait(&set, &sig);
    g_stopping = true;
    if (VrxComponentServerCleanup(st) != 0) {
        std::fprintf(stderr, "cleanup failed\n");
        return 5;
    }
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         g_keepers > 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WaitThreads(baseline, 10000)) {
        std::fprintf(stderr, "threads left after cleanup: %d of %d\n", Threads(), baseline);
        return 6;
    }
    std::fprintf(stderr, "cleanup done\n");
    return 0;
}
