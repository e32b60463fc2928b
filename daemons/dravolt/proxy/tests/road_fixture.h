// Fixture of the tests that run the proxy as users run it: dravolt
// processes (device k has host id k), each under a root of its own, and the
// host agent agent.py in another process reaching their HDC servers from
// the host's root.
#ifndef DRAVOLT_ROAD_FIXTURE_H
#define DRAVOLT_ROAD_FIXTURE_H

#include "isolate.h"
#include "proc_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace road {

inline const char *kTaFiles[] = {"/var/7cb42146-18f2-40b4-a125-a83307a61c89.sec",
                          "/var/a1c06018-eeca-4b82-9a63-55cfa390cadb.sec"};

inline void MakeDirs(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

inline std::string LogsOf(const std::string &root)
{
    std::string dir = root + "/var/log/npu/slog/run";
    std::string all;
    for (const std::string &name : dtest::ListDir(dir)) {
        all += dtest::ReadText(dir + "/" + name);
    }
    return all;
}

// The value of "key" in the agent's one-line JSON object, without quotes.
inline std::string Field(const std::string &json, const std::string &key)
{
    std::string k = "\"" + key + "\": ";
    size_t at = json.find(k);
    if (at == std::string::npos) {
        return "<absent>";
    }
    at += k.size();
    if (json[at] == '"') {
        return json.substr(at + 1, json.find('"', at + 1) - at - 1);
    }
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

inline std::string Upper(std::string s)
{
    for (char &c : s) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

class HeldAgent;

class Road : public ::testing::Test {
    friend class HeldAgent;

protected:
    static constexpr int kDevices = 3;

    void SetUp() override
    {
        base_ = isolate::Root() + "/road" + std::to_string(counter_++);
        host_ = base_ + "/host";
        pki_ = base_ + "/pki";
        MakeDirs(pki_);
        MakeDirs(host_ + "/var/lib/varnok/hdc");
        MakePki();
        for (int k = 0; k < kDevices; ++k) {
            MakeDevice(k, 60000);
        }
        for (int k = 0; k < kDevices; ++k) {
            StartDevice(k);
        }
    }
    void TearDown() override
    {
        for (auto &p : pids_) {
            if (p.second > 0) {
                dtest::Stop(p.second, SIGKILL);
            }
        }
    }

    std::string Dev(int k) const { return base_ + "/dev" + std::to_string(k); }

    void Openssl(const std::vector<std::string> &args)
    {
        ASSERT_EQ(dtest::RunTool("/usr/bin/openssl", "openssl", args, host_, base_ + "/openssl.out"), 0)
            << dtest::ReadText(base_ + "/openssl.out");
    }
    // A CA for agents, an agent certificate it issued, the TA's own
    // certificate, and a second CA with an agent the TA does not know.
    void MakePki()
    {
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
        auto req = [&](std::vector<std::string> a) {
            std::vector<std::string> all = {"req"};
            all.insert(all.end(), a.begin(), a.end());
            all.insert(all.end(), ec.begin(), ec.end());
            Openssl(all);
        };
        for (const char *ca : {"ca", "other_ca"}) {
            std::string c = pki_ + "/" + ca;
            req({"-x509", "-keyout", c + ".key", "-out", c + ".crt", "-subj", std::string("/CN=") + ca, "-days", "2"});
        }
        for (const char *who : {"client", "stranger"}) {
            std::string c = pki_ + "/" + who;
            std::string ca = pki_ + (std::string(who) == "client" ? "/ca" : "/other_ca");
            req({"-keyout", c + ".key", "-out", c + ".csr", "-subj", "/CN=agent"});
            Openssl({"x509", "-req", "-in", c + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial",
                     "-out", c + ".crt", "-days", "2"});
        }
        req({"-x509", "-keyout", pki_ + "/server.key", "-out", pki_ + "/server.crt", "-subj", "/CN=ssl-ta", "-addext",
             "subjectAltName=DNS:ssl-ta", "-days", "2"});
    }
    void MakeDevice(int k, int timeoutMs, int hostId = -1)
    {
        std::string r = Dev(k);
        for (const char *d : {"/etc/varnok", "/var/log/npu/slog/run", "/home/KtoLumUser", "/etc/zephane/ssl_ta",
                              "/etc/dravolt", "/var/lib/varnok/hdc/dev0"}) {
            MakeDirs(r + d);
        }
        std::ofstream(r + "/etc/varnok/devices") << "0 " << (hostId < 0 ? k : hostId) << "\n";
        for (const char *ta : kTaFiles) {
            std::ofstream(r + ta) << "ta\n";
        }
        std::ofstream(r + "/etc/dravolt/dravolt.conf") << "[DRAVOLT]\nExchangeTimeoutMs = " << timeoutMs << "\n";
        for (const char *f : {"server.key", "server.crt"}) {
            std::ofstream(r + "/etc/zephane/ssl_ta/" + f) << dtest::ReadText(pki_ + "/" + f);
        }
        std::ofstream(r + "/etc/zephane/ssl_ta/client_ca.crt") << dtest::ReadText(pki_ + "/ca.crt");
        // The host reaches device k's server through its own root.
        std::string link = host_ + "/var/lib/varnok/hdc/dev" + std::to_string(k);
        unlink(link.c_str());
        ASSERT_EQ(symlink((r + "/var/lib/varnok/hdc/dev0").c_str(), link.c_str()), 0);
    }
    void StartDevice(int k)
    {
        // The logs outlive a restart: wait for one more start line than
        // the earlier runs wrote.
        std::string root = Dev(k);
        auto starts = [&] {
            const std::string logs = LogsOf(root), line = "The hdc server is successfully created.";
            size_t n = 0;
            for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) {
                ++n;
            }
            return n;
        };
        const size_t before = starts();
        dtest::EnvWith env("TORVEL_ROOT", root);
        pid_t pid = dtest::SpawnWith(DRAVOLT_TEST_BIN, {}, env);
        ASSERT_GT(pid, 0);
        pids_[k] = pid;
        ASSERT_TRUE(dtest::WaitFor([&] { return starts() > before; }));
    }
    void RestartDevice(int k, int timeoutMs)
    {
        dtest::Stop(pids_[k], SIGKILL);
        MakeDevice(k, timeoutMs);
        StartDevice(k);
    }

    // Runs the agent; its JSON answer.
    std::string Agent(const std::vector<std::string> &cmd, const std::string &cert = "client")
    {
        // The agent speaks the HDC sockets itself, so it is the machine's
        // own Python whatever the target of the build.
        std::vector<std::string> args = {AGENT_PY,
                                         "--state",
                                         base_ + "/state.json",
                                         "--record",
                                         base_ + "/wire.jsonl",
                                         "--server-ca",
                                         pki_ + "/server.crt",
                                         "--cert",
                                         pki_ + "/" + cert + ".crt",
                                         "--key",
                                         pki_ + "/" + cert + ".key"};
        args.insert(args.end(), cmd.begin(), cmd.end());
        std::string out = base_ + "/agent" + std::to_string(getpid()) + "_" + std::to_string(runs_++) + ".out";
        int rc = dtest::RunTool("/usr/bin/python3", "python3", args, host_, out);
        std::string text = dtest::ReadText(out);
        EXPECT_EQ(rc, 0) << text;
        size_t last = text.rfind('{');
        return last == std::string::npos ? text : text.substr(last);
    }
    void RegisterAll()
    {
        for (int k = 0; k < kDevices; ++k) {
            std::string r = Agent({"register", "--dev", std::to_string(k)});
            ASSERT_EQ(Field(r, "resultCode"), "0") << r;
        }
    }
    bool StoreLeft() const
    {
        for (int k = 0; k < kDevices; ++k) {
            for (const char *f : {"/home/KtoLumUser/dravolt.ksf", "/home/KtoLumUser/dravolt_backup.ksf"}) {
                if (dtest::Exists(Dev(k) + f)) {
                    return true;
                }
            }
        }
        return false;
    }
    // A challenge's proxy erases its store after it sent the answer, so
    // the agent may be done a moment before: wait for the erase.
    bool StoreGone() const
    {
        return dtest::WaitFor([this] { return !StoreLeft(); });
    }
    bool Alive(int k)
    {
        int st = 0;
        return waitpid(pids_[k], &st, WNOHANG) == 0;
    }

    // Any file of device k's transient store: either copy or a temporary
    // of one ("dravolt*.ksf*").
    bool AnyStoreFile(int k) const
    {
        for (const std::string &n : dtest::ListDir(Dev(k) + "/home/KtoLumUser")) {
            if (n.rfind("dravolt", 0) == 0 && n.find(".ksf") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    static int counter_;
    std::string base_, host_, pki_;
    std::map<int, pid_t> pids_;
    int runs_ = 0;
};
inline int Road::counter_ = 0;

// A work-key agent in a process of its own that stops once its challenge
// arrived until it is released; released and reaped however the test ends.
class HeldAgent {
public:
    HeldAgent(Road *road, std::vector<std::string> cmd)
        : mark_(road->base_ + "/challenged" + std::to_string(++count_)), release_(mark_ + ".release")
    {
        cmd.insert(cmd.end(), {"--mark", mark_, "--hold-until", release_, "--timeout-ms", "120000"});
        const std::string out = mark_ + ".wk";
        pid_ = dtest::Child([road, cmd, out] {
            std::ofstream(out) << Field(road->Agent(cmd), "wkCode");
            return 0;
        });
        EXPECT_TRUE(dtest::WaitFor([this] { return dtest::Exists(mark_); }));
    }
    ~HeldAgent() { (void)Release(); }
    // Lets the agent go on; its wkCode once it ended.
    std::string Release()
    {
        if (pid_ <= 0) {
            return result_;
        }
        std::ofstream(release_).put('1');
        EXPECT_EQ(dtest::Reap(pid_), 0);
        pid_ = -1;
        result_ = dtest::ReadText(mark_ + ".wk");
        return result_;
    }

private:
    static inline int count_ = 0;
    std::string mark_, release_, result_;
    pid_t pid_ = -1;
};

} // namespace road

#endif
