// Benchmarks of the running proxy, each with its peer measured in the same
// run and reported as the counter "ratio" (proxy time / peer time):
//  - one work-key exchange at 10000 PBKDF2 iterations, the agent on the
//    client side of the framing and dravolt a child process, beside the
//    same cryptography on libcrypto directly;
//  - a 3 MiB message through DtSendData/DtReceiveData beside raw
//    halHdcSend/halHdcRecv of the same bytes;
//  - eight agents at once beside one.
// The device is registered once by agent.py; the group is one device
// (AllowSingleDeviceGroup), so the exchange carries no challenge answers.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nortam/tlv.h"
#include "proxy_crypto.h"
#include "proxy_exchange.h"
#include "proxy_hdc.h"
#include "varnok/hdc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::string ReadText(const std::string &p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Field(const std::string &json, const std::string &key)
{
    std::string k = "\"" + key + "\": \"";
    size_t at = json.find(k);
    if (at == std::string::npos) {
        return "";
    }
    at += k.size();
    return json.substr(at, json.find('"', at) - at);
}

Bytes Unhex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    }
    return b;
}

std::string Hex(const Bytes &b)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

Bytes Tlv(uint32_t type, const std::vector<std::pair<const char *, Bytes>> &items, const char *intName = nullptr,
          int32_t value = 0)
{
    TlvList *l = InitTlvBaseList();
    for (const auto &i : items) {
        SetData2Tlv(i.second.data(), static_cast<uint32_t>(i.second.size()), i.first, l);
    }
    if (intName != nullptr) {
        SetInt2Tlv(value, intName, l);
    }
    uint8_t *out = nullptr;
    uint32_t n = 0;
    TlvSerialization(&out, type, &n, l);
    Bytes b(out, out + n);
    free(out);
    FreeList(l);
    return b;
}

Bytes Item(const Bytes &msg, const char *name)
{
    TlvList *l = nullptr;
    Bytes out;
    if (TlvDeserialization(msg.data(), static_cast<uint32_t>(msg.size()), &l) == 0) {
        uint8_t *d = nullptr;
        uint32_t n = 0;
        if (GetDataAndLenFromTlv(&d, &n, name, l) == 0) {
            out.assign(d, d + n);
            free(d);
        }
    }
    FreeList(l);
    return out;
}

// One device proxy in a child process, registered by the agent.
struct Device {
    std::string root;
    pid_t pid = -1;
    Bytes mkCipher, mkHmac, pskCipher, ksf, psk, mk, reqWkInfo;
    Bytes workKey = Bytes(32, 0x5A);
    bool ok = false;

    Device()
    {
        char tmpl[] = "/tmp/dravolt_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return;
        }
        root = tmpl;
        // The bench process is the host end: same root as the device.
        setenv("TORVEL_ROOT", root.c_str(), 1);
        std::string sh = "set -e; R=" + root + "; mkdir -p $R/etc/varnok $R/var/log/npu/slog/run $R/home/KtoLumUser "
                         "$R/etc/zephane/ssl_ta $R/etc/dravolt $R/pki; echo '0 0' > $R/etc/varnok/devices; "
                         "touch $R/var/7cb42146-18f2-40b4-a125-a83307a61c89.sec "
                         "$R/var/a1c06018-eeca-4b82-9a63-55cfa390cadb.sec; "
                         "printf '[DRAVOLT]\\nAllowSingleDeviceGroup = 1\\n' > $R/etc/dravolt/dravolt.conf; "
                         "cd $R/pki; E='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2'; "
                         "openssl req -x509 $E -keyout ca.key -out ca.crt -subj /CN=ca 2>/dev/null; "
                         "openssl req $E -keyout c.key -out c.csr -subj /CN=agent 2>/dev/null; "
                         "openssl x509 -req -in c.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out c.crt -days 2 "
                         "2>/dev/null; openssl req -x509 $E -keyout s.key -out s.crt -subj /CN=ssl-ta "
                         "-addext subjectAltName=DNS:ssl-ta 2>/dev/null; cp s.key $R/etc/zephane/ssl_ta/server.key; "
                         "cp s.crt $R/etc/zephane/ssl_ta/server.crt; cp ca.crt $R/etc/zephane/ssl_ta/client_ca.crt";
        if (system(sh.c_str()) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            execl(DRAVOLT_TEST_BIN, DRAVOLT_TEST_BIN, static_cast<char *>(nullptr));
            _exit(127);
        }
        std::string log = root + "/var/log/npu/slog/run/dravolt_run.log";
        for (int i = 0; i < 600 && ReadText(log).find("successfully created") == std::string::npos; ++i) {
            usleep(50000);
        }
        std::string agent = std::string("/usr/bin/python3 ") + AGENT_PY + " --state " +
                            root + "/state.json --server-ca " + root + "/pki/s.crt --cert " + root +
                            "/pki/c.crt --key " + root + "/pki/c.key register --dev 0 > " + root + "/reg.out";
        if (system(agent.c_str()) != 0) {
            return;
        }
        std::string state = ReadText(root + "/state.json");
        mkCipher = Unhex(Field(state, "mk_cipher_text"));
        mkHmac = Unhex(Field(state, "mk_hmac"));
        pskCipher = Unhex(Field(state, "psk_cipher_text"));
        ksf = Unhex(Field(state, "ksf"));
        psk = Unhex(Field(state, "psk"));
        mk = Unhex(Field(state, "mk"));
        std::ofstream(root + "/keys.json") << "{\"kdf\": 3076, \"iter\": 1, \"salt\": 0, \"keys\": [{\"domain\": 10, "
                                              "\"id\": 10, \"key\": \""
                                           << Hex(mk) << "\", \"active\": true}]}";
        std::string enc = "/usr/bin/python3 " SDP_CODEC " " + root + "/keys.json encrypt 2 10 9 0 0 " + Hex(workKey) +
                          " > " + root + "/wk.out";
        if (system(enc.c_str()) != 0) {
            return;
        }
        std::string wk = ReadText(root + "/wk.out");
        reqWkInfo = Unhex(wk.substr(0, wk.find_last_not_of("\n") + 1));
        ok = !mkCipher.empty() && !psk.empty() && !reqWkInfo.empty();
    }
    ~Device()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!root.empty()) {
            std::string rm = "rm -rf " + root;
            (void)!system(rm.c_str());
        }
    }
};

Device &Dev()
{
    // Destroyed at exit: the child proxy and the root go with the program.
    static Device d;
    return d;
}

constexpr uint32_t kIter = 10000;

// One work-key exchange from the agent's side; true when the work key came back.
bool Exchange(Device &d)
{
    static HDC_CLIENT client = nullptr;
    DtSessionCtx s{nullptr, HDC_RECV_TIMEOUT, 60000};
    if (HdcClientSessionConnect(0, &s.session, &client) != 0) {
        return false;
    }
    Bytes negot(36, 0);
    uint32_t ni[4] = {kIter, 0, 2, 0};
    memcpy(negot.data(), ni, sizeof(ni));
    Bytes cr(16);
    RAND_bytes(cr.data(), 16);
    Bytes m1 = Tlv(0x16, {{"mkCipherText", d.mkCipher},
                          {"mkHmac", d.mkHmac},
                          {"negotInfo", negot},
                          {"clientRandNum", cr},
                          {"pskCipherText", d.pskCipher},
                          {"ksfOfPsk", d.ksf}});
    bool ok = false;
    uint8_t *in = nullptr;
    uint32_t inLen = 0;
    if (DtSendData(&s, m1.data(), static_cast<uint32_t>(m1.size())) == 0 && DtReceiveData(&s, &in, &inLen) == 0) {
        Bytes m2(in, in + inLen);
        free(in);
        Bytes sr = Item(m2, "serverRandNum");
        std::string pskText(d.psk.begin(), d.psk.end());
        NegotInfo info{};
        memcpy(&info, negot.data(), sizeof(info));
        TokenKeyParam p{{cr.data(), 16}, {sr.data(), static_cast<uint32_t>(sr.size())}, &info, pskText.c_str()};
        ProxyBytes ct{nullptr, 0}, st{nullptr, 0}, kb{nullptr, 0};
        if (!sr.empty() && CalcAuthData(&p, &ct, &st, &kb) == 0 && Bytes(st.data, st.data + st.length) ==
                                                                           Item(m2, "serverToken")) {
            Bytes inner = Tlv(0, {{"clientToken", Bytes(ct.data, ct.data + ct.length)}, {"reqWkInfo", d.reqWkInfo}});
            ProxyBytes key{kb.data, 32}, iv{kb.data + 32, 16}, plain{inner.data(), static_cast<uint32_t>(inner.size())};
            ProxyBytes enc{nullptr, 0};
            if (EncryptWithUnAllocOutData(2, &plain, &enc, &key, &iv) == 0) {
                Bytes m3 = Tlv(0, {{"encReqMsg", Bytes(enc.data, enc.data + enc.length)}});
                FreeBytes(&enc);
                Bytes m5 = Tlv(0, {}, "deviceNum", 0);
                if (DtSendData(&s, m3.data(), static_cast<uint32_t>(m3.size())) == 0 &&
                    DtReceiveData(&s, &in, &inLen) == 0) {
                    free(in);
                    if (DtSendData(&s, m5.data(), static_cast<uint32_t>(m5.size())) == 0 &&
                        DtReceiveData(&s, &in, &inLen) == 0) {
                        ProxyBytes riv{in, 16}, body{in + 16, inLen - 16}, out{nullptr, 0};
                        if (inLen > 32 && DecryptWithUnAllocOutData(2, &body, &out, &key, &riv) == 0) {
                            Bytes m6(out.data, out.data + out.length);
                            ok = Item(m6, "respWkInfo") == d.workKey;
                            SecureFreeBytes(&out);
                        }
                        free(in);
                    }
                }
            }
        }
        SecureFreeBytes(&ct);
        SecureFreeBytes(&st);
        SecureFreeBytes(&kb);
    }
    drvHdcSessionClose(s.session);
    return ok;
}

// The exchange's cryptography on libcrypto directly.
void PeerCrypto(const Device &d)
{
    uint8_t salt[16], s[32], block[48], t1[32], t2[32], wk[32];
    RAND_bytes(salt, 16);
    unsigned n = 0;
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(d.psk.data()), static_cast<int>(d.psk.size()), salt, 16, kIter,
                      EVP_sha256(), 32, s);
    HMAC(EVP_sha256(), s, 32, salt, 16, t1, &n);
    HMAC(EVP_sha256(), s, 32, salt, 16, t2, &n);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(s), 32, salt, 16, kIter, EVP_sha256(), 48, block);
    // Data key: PBKDF2 of the master key, then AES-GCM of the work key.
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(d.mk.data()), static_cast<int>(d.mk.size()), salt, 16, 1,
                      EVP_sha256(), 32, wk);
    uint8_t buf[256], tag[16];
    int len = 0;
    for (int round = 0; round < 3; ++round) {
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
        EVP_EncryptInit_ex(c, nullptr, nullptr, round == 2 ? wk : block, block + 32);
        EVP_EncryptUpdate(c, buf, &len, t1, 32);
        EVP_EncryptFinal_ex(c, buf + len, &len);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_CIPHER_CTX_free(c);
    }
    benchmark::DoNotOptimize(buf);
}

void BM_WorkKeyExchange(benchmark::State &state)
{
    Device &d = Dev();
    if (!d.ok) {
        state.SkipWithError("device set-up failed");
        return;
    }
    double proxyNs = 0, peerNs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!Exchange(d)) {
            state.SkipWithError("exchange failed");
            return;
        }
        auto t1 = Clock::now();
        PeerCrypto(d);
        auto t2 = Clock::now();
        proxyNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    state.counters["ratio"] = proxyNs / peerNs;
}

// A pair of sessions of service type 15 inside this process.
struct Pair {
    HDC_SERVER server = nullptr;
    HDC_CLIENT client = nullptr;
    DtSessionCtx host{nullptr, HDC_RECV_TIMEOUT, 60000};
    DtSessionCtx dev{nullptr, HDC_RECV_TIMEOUT, 60000};
    bool ok = false;
    Pair()
    {
        if (drvHdcServerCreate(0, 15, &server) != 0 || drvHdcClientCreate(&client, 4, 15, 0) != 0) {
            return;
        }
        // The connection completes once the server end has accepted it.
        int accepted = -1;
        std::thread acceptor([&] { accepted = drvHdcSessionAccept(server, &dev.session); });
        int connected = drvHdcSessionConnect(0, 0, client, &host.session);
        acceptor.join();
        ok = connected == 0 && accepted == 0;
    }
    ~Pair()
    {
        if (host.session != nullptr) drvHdcSessionClose(host.session);
        if (dev.session != nullptr) drvHdcSessionClose(dev.session);
        if (client != nullptr) drvHdcClientDestroy(client);
        if (server != nullptr) drvHdcServerDestroy(server);
    }
};

bool RawSend(const DtSessionCtx &s, const Bytes &data, uint32_t seg)
{
    for (size_t off = 0; off < data.size(); off += seg) {
        drvHdcMsg *m = nullptr;
        if (drvHdcAllocMsg(s.session, &m, 1) != 0) return false;
        int n = static_cast<int>(std::min<size_t>(seg, data.size() - off));
        bool ok = drvHdcAddMsgBuffer(m, reinterpret_cast<char *>(const_cast<uint8_t *>(data.data() + off)), n) == 0 &&
                  halHdcSend(s.session, m, 0, 0) == 0;
        drvHdcFreeMsg(m);
        if (!ok) return false;
    }
    return true;
}

bool RawRecv(const DtSessionCtx &s, Bytes *out, size_t total)
{
    drvHdcMsg *m = nullptr;
    if (drvHdcAllocMsg(s.session, &m, 1) != 0) return false;
    out->resize(total);
    size_t got = 0;
    bool ok = true;
    while (got < total && ok) {
        int count = 0;
        char *buf = nullptr;
        int len = 0;
        ok = halHdcRecv(s.session, m, 512, HDC_RECV_TIMEOUT, &count, 60000) == 0 &&
             drvHdcGetMsgBuffer(m, 0, &buf, &len) == 0 && static_cast<size_t>(len) <= total - got;
        if (ok) {
            memcpy(out->data() + got, buf, static_cast<size_t>(len));
            got += static_cast<size_t>(len);
            drvHdcReuseMsg(m);
        }
    }
    drvHdcFreeMsg(m);
    return ok;
}

void BM_Message3MiB(benchmark::State &state)
{
    Dev();  // the root of this process is set there
    Pair p;
    if (!p.ok) {
        state.SkipWithError("no session pair");
        return;
    }
    drvHdcCapacity cap{};
    drvHdcGetCapacity(&cap);
    Bytes msg(3u << 20);
    RAND_bytes(msg.data(), static_cast<int>(msg.size()));
    double dtNs = 0, rawNs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        uint8_t *in = nullptr;
        uint32_t inLen = 0;
        std::thread tx([&] { DtSendData(&p.host, msg.data(), static_cast<uint32_t>(msg.size())); });
        bool ok = DtReceiveData(&p.dev, &in, &inLen) == 0 && inLen == msg.size();
        tx.join();
        free(in);
        auto t1 = Clock::now();
        Bytes raw;
        std::thread rtx([&] { RawSend(p.host, msg, cap.maxSegment); });
        ok = ok && RawRecv(p.dev, &raw, msg.size()) && raw == msg;
        rtx.join();
        auto t2 = Clock::now();
        if (!ok) {
            state.SkipWithError("transfer failed");
            return;
        }
        dtNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        rawNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(msg.size()));
    state.counters["ratio"] = dtNs / rawNs;
}

void BM_EightAgentsAtOnce(benchmark::State &state)
{
    Device &d = Dev();
    if (!d.ok) {
        state.SkipWithError("device set-up failed");
        return;
    }
    double oneNs = 0, eightNs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = Exchange(d);
        auto t1 = Clock::now();
        std::vector<std::thread> agents;
        std::vector<char> good(8, 0);
        for (int i = 0; i < 8; ++i) {
            agents.emplace_back([&, i] { good[static_cast<size_t>(i)] = Exchange(d) ? 1 : 0; });
        }
        for (auto &t : agents) t.join();
        auto t2 = Clock::now();
        for (char g : good) ok = ok && g != 0;
        if (!ok) {
            state.SkipWithError("exchange failed");
            return;
        }
        oneNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        eightNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    // Wall time of eight exchanges at once over one: 8 when nothing overlaps.
    state.counters["ratio"] = eightNs / oneNs;
}

} // namespace

BENCHMARK(BM_WorkKeyExchange)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Message3MiB)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightAgentsAtOnce)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
