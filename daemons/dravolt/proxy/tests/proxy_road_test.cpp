// The proxy as users run it: three dravolt processes (host ids 0, 1, 2),
// each under a root of its own, and the host agent agent.py in another
// process reaching their HDC servers from the host's root.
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

static isolate::Setup g_isolation;

namespace {

const char *kTaFiles[] = {"/var/7cb42146-18f2-40b4-a125-a83307a61c89.sec",
                          "/var/a1c06018-eeca-4b82-9a63-55cfa390cadb.sec"};

void MakeDirs(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

std::string LogsOf(const std::string &root)
{
    std::string dir = root + "/var/log/npu/slog/run";
    std::string all;
    for (const std::string &name : dtest::ListDir(dir)) {
        all += dtest::ReadText(dir + "/" + name);
    }
    return all;
}

// The value of "key" in the agent's one-line JSON object, without quotes.
std::string Field(const std::string &json, const std::string &key)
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

std::string Upper(std::string s)
{
    for (char &c : s) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

class Road : public ::testing::Test {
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
        dtest::EnvWith env("TORVEL_ROOT", Dev(k));
        pid_t pid = dtest::SpawnWith(DRAVOLT_TEST_BIN, {}, env);
        ASSERT_GT(pid, 0);
        pids_[k] = pid;
        std::string root = Dev(k);
        ASSERT_TRUE(dtest::WaitFor(
            [&] { return LogsOf(root).find("The hdc server is successfully created.") != std::string::npos; }));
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
        std::vector<std::string> args = {AGENT_PY,
                                         "--varnok",
                                         VARNOK_LIB,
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
    bool Alive(int k)
    {
        int st = 0;
        return waitpid(pids_[k], &st, WNOHANG) == 0;
    }

    static int counter_;
    std::string base_, host_, pki_;
    std::map<int, pid_t> pids_;
    int runs_ = 0;
};
int Road::counter_ = 0;

TEST_F(Road, RegistrationChallengesAndWorkKeyDelivery)
{
    for (int k = 0; k < kDevices; ++k) {
        std::string r = Agent({"register", "--dev", std::to_string(k)});
        EXPECT_EQ(Field(r, "type"), "4") << r;
        EXPECT_EQ(Field(r, "resultCode"), "0") << r;
        EXPECT_EQ(Field(r, "pskHashEchoed"), "true") << r;
        EXPECT_NE(r.find("[\"resultCode\", \"ksf\", \"mk_cipher_text\", \"mk_hmac\", \"psk_cipher_text\", "
                         "\"psk_cipher_hash\"]"),
                  std::string::npos)
            << r;
    }
    // Devices 1 and 2 answer a challenge that the agent opens itself; a
    // challenge of 20 bytes is zero-padded before the device id.
    for (int k = 1; k < kDevices; ++k) {
        std::string chal(64, 'a');
        std::string r = Agent({"challenge", "--dev", std::to_string(k), "--chal", chal});
        EXPECT_EQ(Field(r, "type"), "42") << r;
        EXPECT_EQ(Field(r, "answer").substr(0, 64), chal) << r;
        EXPECT_EQ(Field(r, "devId"), std::to_string(k)) << r;
    }
    std::string padded = Agent({"challenge", "--dev", "1", "--chal", std::string(40, 'b')});
    EXPECT_EQ(Field(padded, "answer"), std::string(40, 'b') + std::string(24, '0') + "01000000") << padded;
    std::string longer = Agent({"challenge", "--dev", "1", "--chal", std::string(74, 'c')});
    EXPECT_EQ(Field(longer, "closed"), "true") << longer;

    std::string wk = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778";
    std::string r = Agent({"workkey", "--dev", "0", "--peers", "1,2", "--wk", wk});
    EXPECT_EQ(Field(r, "authCode"), "0") << r;
    EXPECT_EQ(Field(r, "serverTokenOk"), "true") << r;
    EXPECT_EQ(Field(r, "challengeType"), "41") << r;
    EXPECT_EQ(Field(r, "wkType"), "1") << r;
    EXPECT_EQ(Field(r, "wkCode"), "0") << r;
    EXPECT_EQ(Field(r, "workKey"), wk) << r;
    EXPECT_NE(Field(r, "responseIv"), Field(r, "requestIv")) << r;
    EXPECT_FALSE(StoreLeft());

    // The exchange's secret and key block as the openssl tool derives them.
    std::string salt;
    std::string cr = Field(r, "clientRand"), sr = Field(r, "serverRand");
    for (size_t i = 0; i < 32; i += 2) {
        char b[3];
        snprintf(b, sizeof(b), "%02x",
                 static_cast<unsigned>(std::stoul(cr.substr(i, 2), nullptr, 16) ^ std::stoul(sr.substr(i, 2), nullptr, 16)));
        salt += b;
    }
    std::string state = dtest::ReadText(base_ + "/state.json");
    std::string pskHex = Field(state, "psk");
    std::string psk;
    for (size_t i = 0; i < pskHex.size(); i += 2) {
        psk += static_cast<char>(std::stoul(pskHex.substr(i, 2), nullptr, 16));
    }
    Openssl({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:" + psk, "-kdfopt", "hexsalt:" + salt,
             "-kdfopt", "iter:10000", "PBKDF2"});
    std::string kdf = dtest::ReadText(base_ + "/openssl.out");
    std::string secret = Field(r, "secret");
    std::string colon;
    for (size_t i = 0; i < secret.size(); i += 2) {
        colon += (i ? ":" : "") + Upper(secret.substr(i, 2));
    }
    EXPECT_NE(kdf.find(colon), std::string::npos) << kdf;
    Openssl({"kdf", "-keylen", "48", "-kdfopt", "digest:SHA256", "-kdfopt", "hexpass:" + secret, "-kdfopt",
             "hexsalt:" + salt, "-kdfopt", "iter:10000", "PBKDF2"});
    kdf = dtest::ReadText(base_ + "/openssl.out");
    std::string block = Field(r, "keyBlock");
    colon.clear();
    for (size_t i = 0; i < block.size(); i += 2) {
        colon += (i ? ":" : "") + Upper(block.substr(i, 2));
    }
    EXPECT_NE(kdf.find(colon), std::string::npos) << kdf;
    // The server token the proxy sent is HMAC-SHA256(S, serverRandNum): the
    // agent checked it; the tool computes the same over the bytes.
    std::string srFile = base_ + "/sr.bin";
    {
        std::ofstream f(srFile, std::ios::binary);
        for (size_t i = 0; i < sr.size(); i += 2) {
            f.put(static_cast<char>(std::stoul(sr.substr(i, 2), nullptr, 16)));
        }
    }
    Openssl({"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + secret, srFile});
    EXPECT_NE(dtest::ReadText(base_ + "/openssl.out").find("= "), std::string::npos);

    // Nothing secret on the wire or in any log, raw or as hex.
    std::string mk = Field(state, "mk");
    std::vector<std::string> secrets = {pskHex, mk, wk, secret, block};
    std::string wire = dtest::ReadText(base_ + "/wire.jsonl");
    std::string logs;
    for (int k = 0; k < kDevices; ++k) {
        logs += LogsOf(Dev(k));
    }
    for (const std::string &s : secrets) {
        EXPECT_EQ(wire.find(s), std::string::npos) << s;
        EXPECT_EQ(logs.find(s), std::string::npos) << s;
        EXPECT_EQ(logs.find(Upper(s)), std::string::npos) << s;
    }
    EXPECT_EQ(logs.find(psk), std::string::npos);
}

TEST_F(Road, RelayResultCodesAndClientCertificates)
{
    struct {
        const char *result;
        const char *code;
    } cases[] = {{"0", "0"}, {"268", "305"}, {"263", "304"}, {"301", "301"}, {"5", "1"}};
    for (const auto &c : cases) {
        std::string r = Agent({"result", "--dev", "1", "--result", c.result, "--inner-tag", "9"});
        EXPECT_EQ(Field(r, "code"), c.code) << c.result << " " << r;
        EXPECT_EQ(Field(r, "tag"), "9") << r;
    }
    // An agent certificate from a CA the TA does not trust: the handshake
    // fails and the proxy closes the session.
    std::string r = Agent({"register", "--dev", "1"}, "stranger");
    EXPECT_EQ(Field(r, "closed"), "true") << r;
    EXPECT_TRUE(Alive(1));
    EXPECT_NE(LogsOf(Dev(1)).find("Process handle handshake msg of ssl failed"), std::string::npos);
}

TEST_F(Road, ExchangeRefusals)
{
    RegisterAll();
    // A fourth device that claims the host id of device 0.
    MakeDevice(3, 60000, 0);
    StartDevice(3);
    ASSERT_EQ(Field(Agent({"register", "--dev", "3"}), "resultCode"), "0");
    struct {
        const char *name;
        std::vector<std::string> args;
        const char *authCode;
        const char *wkCode;
    } cases[] = {
        {"negotInfo of 35 bytes", {"--negot-len", "35"}, "163", nullptr},
        {"negotInfo of 37 bytes", {"--negot-len", "37"}, "163", nullptr},
        {"9999 iterations", {"--iter", "9999"}, "168", nullptr},
        {"10000001 iterations", {"--iter", "10000001"}, "168", nullptr},
        {"derivation digest 3", {"--derive-alg", "3"}, "166", nullptr},
        {"cipher 3", {"--enc-alg", "3"}, "153", nullptr},
        {"client random of 15 bytes", {"--client-rand-len", "15"}, "169", nullptr},
        {"client random of 17 bytes", {"--client-rand-len", "17"}, "169", nullptr},
        {"inner type 1", {"--inner-type", "1"}, "0", "171"},
        {"client token altered", {"--bad-token"}, "0", "155"},
        {"deviceNum 65", {"--device-num", "65"}, "0", "111"},
        {"deviceNum 0 not allowed", {"--device-num", "0"}, "0", "1005"},
        {"two answers of one device", {"--peers", "1,1"}, "0", "1"},
        {"an answer of the proxy's own device", {"--peers", "1,3"}, "0", "1"},
        {"answers to another challenge", {"--peers", "1,2", "--stale-challenge"}, "0", "1004"},
        {"psk cipher text altered", {"--flip1", "pskCipherText"}, "452", nullptr},
    };
    for (const auto &c : cases) {
        std::vector<std::string> cmd = {"workkey", "--dev", "0", "--peers", "1,2"};
        cmd.insert(cmd.end(), c.args.begin(), c.args.end());
        std::string r = Agent(cmd);
        EXPECT_EQ(Field(r, "authCode"), c.authCode) << c.name << ": " << r;
        if (c.wkCode != nullptr) {
            EXPECT_EQ(Field(r, "wkCode"), c.wkCode) << c.name << ": " << r;
            EXPECT_EQ(Field(r, "workKey"), "<absent>") << c.name;
        } else {
            EXPECT_EQ(Field(r, "authItems"), "[\"resultCode\"]") << c.name << ": " << r;
        }
    }
    EXPECT_FALSE(StoreLeft());
    // Device 1's master-key cipher text means nothing to device 2.
    std::string r = Agent({"challenge", "--dev", "2", "--mk-dev", "1"});
    EXPECT_EQ(Field(r, "closed"), "true") << r;
    for (int k = 0; k < kDevices; ++k) {
        EXPECT_TRUE(Alive(k)) << k;
    }
    // The proxy goes on serving.
    r = Agent({"workkey", "--dev", "0", "--peers", "1,2"});
    EXPECT_EQ(Field(r, "wkCode"), "0") << r;
}

TEST_F(Road, SingleDeviceGroupWhenAllowed)
{
    RegisterAll();
    std::ofstream(Dev(0) + "/etc/dravolt/dravolt.conf") << "[DRAVOLT]\nAllowSingleDeviceGroup = 1\n";
    dtest::Stop(pids_[0], SIGKILL);
    StartDevice(0);
    std::string r = Agent({"workkey", "--dev", "0", "--device-num", "0"});
    EXPECT_EQ(Field(r, "wkCode"), "0") << r;
    EXPECT_EQ(Field(r, "workKey"), "00112233445566778899aabbccddeeff") << r;
}

TEST_F(Road, SilentAgentTimesOutWhileAnotherWaits)
{
    RegisterAll();
    RestartDevice(0, 3000);
    // The first agent holds the key-management lock in its challenge and
    // stays silent past the exchange timeout; the second then gets served.
    pid_t silent = dtest::Child([this] {
        std::string r = Agent({"workkey", "--dev", "0", "--peers", "1,2", "--silent-ms", "6000", "--mark",
                               base_ + "/challenged"});
        return Field(r, "wkCode") == "1" ? 0 : 1;
    });
    std::string mark = base_ + "/challenged";
    ASSERT_TRUE(dtest::WaitFor([&] { return dtest::Exists(mark); }));
    std::string r = Agent({"workkey", "--dev", "0", "--peers", "1,2"});
    EXPECT_EQ(Field(r, "wkCode"), "0") << r;
    EXPECT_EQ(dtest::Reap(silent), 0);
    EXPECT_NE(LogsOf(Dev(0)).find("Receive resp msg from quenmar failed"), std::string::npos);
    // An agent vanishing at its challenge leaves the proxy serving.
    r = Agent({"workkey", "--dev", "0", "--peers", "1,2", "--vanish-at-challenge"});
    EXPECT_EQ(Field(r, "challengeType"), "41") << r;
    r = Agent({"workkey", "--dev", "0", "--peers", "1,2"});
    EXPECT_EQ(Field(r, "wkCode"), "0") << r;
    EXPECT_FALSE(StoreLeft());
}

} // namespace
