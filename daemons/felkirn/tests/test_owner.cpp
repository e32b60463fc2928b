// A scripted service for the daemon tests, started by felkirn as a base
// service or an application:
//   felkirn_test_owner <name> [command]...
// It listens on the pipe endpoint <name>, and writes to
// "<root>/owners/<name>.log" one line per event:
//   start pid=<pid> ns=<monotonic ns> restart=<IS_RESTART>
//   recv type=<request type> body=<text of the body>   (state reports)
//   detail <name>=<status>,...                        (detail reports)
//   resp <text>                                       (load answers)
//   closed                                            (felkirn's pipe ended)
// Commands come from the arguments (run at start) and from lines appended
// to "<root>/owners/<name>.ctl" after the start (each run once, in order):
//   report <state>        base-service state report (0 INIT .. 3 TERMINATING)
//   start|restart|term <app>...   requests for applications
//   query [<app>...]      query request; "query3" sends a payload of length 3
//   raw <bytes>           a request of that size
//   load | reload         startup configuration request, answer logged
//   exec <app> <pid> <gid> <state>   execution report
//   beat on|off           heartbeats every 50 ms
//   waitpipe              wait (bounded) until felkirn's pipe is open
//   ignoreterm            SIGTERM is ignored from now on ("ignoring term")
//   worker                forks a process that only waits ("worker pid=<pid>")
//   exit <code> | crash   end now (crash: SIGSEGV)
// Commands that send wait (bounded) for felkirn's pipe.
#include "brimsey/brimsey.h"
#include "felkirn_message.h"
#include "felkirn_serialization.h"
#include "trelmo/trelmo.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Felkirn::Message::RequestMsg;

std::string g_name;
std::string g_dir;
std::atomic<int> g_fd{-1};
std::atomic<bool> g_beat{false};

uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void Append(const std::string &line)
{
    int fd = open((g_dir + "/" + g_name + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string l = line + "\n";
        (void)!write(fd, l.data(), l.size());
        close(fd);
    }
}

void OnConnect(int fd, const char *, int) { g_fd = fd; }

void OnRequest(int fd, TrelmoRequest *req)
{
    if (req == nullptr) {
        Append("closed");
        int expected = fd;
        g_fd.compare_exchange_strong(expected, -1);
        TrelmoClosePipe(fd);
        return;
    }
    if (req->len != sizeof(RequestMsg)) {
        Append("recv len=" + std::to_string(req->len));
        return;
    }
    RequestMsg msg;
    std::memcpy(&msg, req->data, sizeof(msg));
    if (msg.requestType == Felkirn::Message::APP_DETAIL_STATUS_REPORT) {
        std::map<std::string, uint32_t> statuses;
        bool ok = Felkirn::Serialization::DecodeAppDetailStatus(msg, statuses);
        std::string line = ok ? "detail " : "detail-bad ";
        for (const auto &[n, s] : statuses) {
            line += n + "=" + std::to_string(s) + ",";
        }
        Append(line);
        return;
    }
    size_t size = msg.dataSize <= sizeof(msg.data) ? msg.dataSize : 0;
    Append("recv type=" + std::to_string(msg.requestType) +
           " body=" + std::string(reinterpret_cast<const char *>(msg.data), size));
}

bool WaitPipe()
{
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         g_fd < 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return g_fd >= 0;
}

void Send(uint32_t type, const std::string &body)
{
    RequestMsg msg;
    Felkirn::Serialization::InitRequestMsg(msg, static_cast<Felkirn::Message::RequestType>(type));
    msg.dataSize = body.size();
    std::memcpy(msg.data, body.data(), body.size() < sizeof(msg.data) ? body.size() : sizeof(msg.data));
    if (!WaitPipe()) {
        Append("nopipe");
        return;
    }
    TrelmoRequest req{0, reinterpret_cast<uint8_t *>(&msg), static_cast<uint32_t>(sizeof(msg))};
    TrelmoSendRequest(g_fd, &req);
}

std::string AppList(std::istringstream &in, bool withArgs)
{
    std::vector<std::string> apps;
    std::string a;
    while (in >> a) {
        apps.push_back(a);
    }
    std::string body = std::to_string(apps.size()) + "#";
    for (const std::string &app : apps) {
        body += app + "#";
        if (withArgs) {
            body += "0#0#";  // no arguments, no dynamic parameters
        }
    }
    return body;
}

void Run(const std::string &line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "report") {
        int state = 0;
        in >> state;
        Send(Felkirn::Message::BASESERVICE_STATE_REPORT, "1#" + std::to_string(state) + "#");
    } else if (cmd == "start") {
        Send(Felkirn::Message::START_APP, AppList(in, true));
    } else if (cmd == "restart") {
        Send(Felkirn::Message::RESTART_APP, AppList(in, true));
    } else if (cmd == "term") {
        Send(Felkirn::Message::TERM_APP, AppList(in, false));
    } else if (cmd == "query" || cmd == "query3") {
        std::vector<std::string> names;
        std::string a;
        while (in >> a) {
            names.push_back(a);
        }
        RequestMsg msg;
        Felkirn::Serialization::InitRequestMsg(msg, Felkirn::Message::QUERY_APP_STATE);
        Felkirn::Serialization::EncodeQueryAppState(names, msg);
        if (cmd == "query3") {
            msg.dataSize = 3;
        }
        if (WaitPipe()) {
            TrelmoRequest req{0, reinterpret_cast<uint8_t *>(&msg), static_cast<uint32_t>(sizeof(msg))};
            TrelmoSendRequest(g_fd, &req);
        }
    } else if (cmd == "raw") {
        size_t n = 0;
        in >> n;
        std::vector<uint8_t> data(n, 0);
        if (WaitPipe()) {
            TrelmoRequest req{0, data.data(), static_cast<uint32_t>(n)};
            TrelmoSendRequest(g_fd, &req);
        }
    } else if (cmd == "load" || cmd == "reload") {
        RequestMsg msg;
        Felkirn::Serialization::InitRequestMsg(
            msg, cmd == "load" ? Felkirn::Message::LOAD_STARTUP_CFG : Felkirn::Message::RELOAD_STARTUP_CFG);
        std::string body = "1#/any/path#0#";
        msg.dataSize = body.size();
        std::memcpy(msg.data, body.data(), body.size());
        if (WaitPipe()) {
            TrelmoRequest req{0, reinterpret_cast<uint8_t *>(&msg), static_cast<uint32_t>(sizeof(msg))};
            TrelmoResponse resp{};
            if (TrelmoTimedRPCSync(g_fd, &req, &resp, 10000) >= 0) {
                Append("resp " + std::string(reinterpret_cast<char *>(resp.data), resp.len));
                free(resp.data);
            } else {
                Append("resp-none");
            }
        }
    } else if (cmd == "exec") {
        std::string app, pid, gid, state;
        in >> app >> pid >> gid >> state;
        Send(Felkirn::Message::APP_EXECUTION_REPORT, "1#" + app + "#" + pid + "#" + gid + "#" + state + "#");
    } else if (cmd == "beat") {
        std::string on;
        in >> on;
        g_beat = on == "on";
    } else if (cmd == "waitpipe") {
        WaitPipe();
    } else if (cmd == "ignoreterm") {
        signal(SIGTERM, SIG_IGN);
        Append("ignoring term");
    } else if (cmd == "worker") {
        pid_t pid = fork();
        if (pid == 0) {
            for (;;) {
                pause();
            }
        }
        Append("worker pid=" + std::to_string(pid));
    } else if (cmd == "exit") {
        int code = 0;
        in >> code;
        _exit(code);
    } else if (cmd == "crash") {
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        return 2;
    }
    g_name = argv[1];
    const char *root = std::getenv("TORVEL_ROOT");
    g_dir = std::string(root != nullptr ? root : "") + "/owners";
    mkdir(g_dir.c_str(), 0777);
    // Lines written before this instance started were meant for an earlier
    // one.
    std::string ctl = g_dir + "/" + g_name + ".ctl";
    size_t done = 0;
    {
        std::ifstream old(ctl);
        std::string line;
        while (std::getline(old, line)) {
            ++done;
        }
    }
    const char *restart = std::getenv("IS_RESTART");
    Append("start pid=" + std::to_string(getpid()) + " ns=" + std::to_string(NowNs()) +
           " restart=" + (restart != nullptr ? restart : "-"));
    TrelmoServerAttr attr{OnConnect, OnRequest, 1000, 1, 0};
    if (TrelmoCreateServer(g_name.c_str(), &attr) < 0) {
        Append("noserver");
    }
    std::thread([] {
        for (;;) {
            if (g_beat) {
                BrimseyHeartBeat(g_name.c_str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }).detach();
    for (int i = 2; i < argc; ++i) {
        Run(argv[i]);
    }
    // The control file: lines appended by the test, each run once.
    for (;;) {
        std::ifstream in(ctl);
        std::string line;
        size_t n = 0;
        while (std::getline(in, line)) {
            if (n++ >= done) {
                Run(line);
                done = n;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
