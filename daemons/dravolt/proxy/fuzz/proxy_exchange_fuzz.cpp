// libFuzzer target over the proxy's exchanges on an in-process session: a
// fake HDC end hands the handlers their messages and keeps what they send.
// The first input byte picks what the rest of the input is:
//   0  message 1 of client authentication
//   1  the plain work-key request (message 3), sent encrypted under the
//      exchange's key block after a valid message 1
//   2  message 5 (challenge answers) after valid messages 1 and 3
//   3  message 5 made of valid answers for device ids from the input, then
//      altered at input-chosen places
//   4  the challenge request
//   5  the items of a registration (type 3), then the SSL TA's answer
//   6  the nested message of a relay result (type 19)
// The key stores are real: a PSK store and a group master key are set up
// once under a root of the target's own, with root-key material drawn at
// start. After every input no transient store remains, the lock is free,
// no HDC message is held, and a work-key response that opens under the key
// block carries the work key the request encrypted.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nortam/tlv.h"
#include "proxy_exchange.h"
#include "proxy_file.h"
#include "proxy_hdc.h"
#include "proxy_kzr.h"
#include "proxy_log.h"
#include "proxy_msg.h"
#include "proxy_paths.h"
#include "proxy_settings.h"
#include "proxy_tee.h"
#include "sdp.h"
#include "zephane/zephane.h"
#include "zephane_ssl/ssl_ta.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kSegment = 4096;
const uint8_t kWorkKey[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                              0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

uint8_t g_material[32];
std::string g_root;
Bytes g_psk, g_pskCipher, g_pskImage, g_mkCipher, g_mkHmac, g_reqWk;
int g_msgs = 0;

// What the fake end has sent (whole messages) and will hand out.
struct Wire {
    std::vector<Bytes> sent;
    Bytes sending;
    uint32_t sendingLeft = 0;
    Bytes packet;        // the packet the last receive delivered
    std::vector<Bytes> pending;  // packets of the message being received
    int mode = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
    Bytes clientRand;
    ProxyBytes keyBlock{nullptr, 0};
    ProxyBytes clientToken{nullptr, 0};
    bool gotMessage5 = false;
};
Wire g_wire;

Bytes Tlv(uint32_t type, const std::vector<std::pair<const char *, Bytes>> &items, const char *intName = nullptr,
          int32_t intValue = 0)
{
    TlvList *l = InitTlvBaseList();
    for (const auto &i : items) {
        SetData2Tlv(i.second.data(), static_cast<uint32_t>(i.second.size()), i.first, l);
    }
    if (intName != nullptr) {
        SetInt2Tlv(intValue, intName, l);
    }
    uint8_t *out = nullptr;
    uint32_t n = 0;
    Bytes b;
    if (TlvSerialization(&out, type, &n, l) == 0) {
        b.assign(out, out + n);
        free(out);
    }
    FreeList(l);
    return b;
}

Bytes Item(const Bytes &msg, const char *name)
{
    TlvList *l = nullptr;
    Bytes b;
    if (msg.size() >= 4 && TlvDeserialization(msg.data(), static_cast<uint32_t>(msg.size()), &l) == 0) {
        uint8_t *d = nullptr;
        uint32_t n = 0;
        if (GetDataAndLenFromTlv(&d, &n, name, l) == 0) {
            b.assign(d, d + n);
            free(d);
        }
        FreeList(l);
    }
    return b;
}

NegotInfo Negot()
{
    NegotInfo n{};
    n.deriveKeyIterNum = 10000;
    n.encAlgId = 2;
    return n;
}

Bytes Message1()
{
    NegotInfo n = Negot();
    Bytes negot(reinterpret_cast<uint8_t *>(&n), reinterpret_cast<uint8_t *>(&n) + sizeof(n));
    return Tlv(0x16, {{"mkCipherText", g_mkCipher},
                      {"mkHmac", g_mkHmac},
                      {"negotInfo", negot},
                      {"clientRandNum", g_wire.clientRand},
                      {"pskCipherText", g_pskCipher},
                      {"ksfOfPsk", g_pskImage}});
}

// AES-256-GCM with a 16-byte IV: cipher text, then the tag.
bool Gcm(bool enc, const uint8_t *key, const uint8_t *iv, const Bytes &in, Bytes *out)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    bool ok = c != nullptr && EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
              EVP_CipherInit_ex(c, nullptr, nullptr, key, iv, enc) == 1;
    size_t body = enc ? in.size() : (in.size() >= 16 ? in.size() - 16 : 0);
    out->assign(body + 16, 0);
    int n = 0, m = 0;
    if (ok && !enc) {
        ok = in.size() >= 16 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(in.data() + body)) == 1;
    }
    ok = ok && EVP_CipherUpdate(c, out->data(), &n, in.data(), static_cast<int>(body)) == 1 &&
         EVP_CipherFinal_ex(c, out->data() + n, &m) == 1;
    if (ok && enc) {
        ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out->data() + body) == 1;
    }
    if (!enc) {
        out->resize(body);
    }
    EVP_CIPHER_CTX_free(c);
    return ok;
}

// The key block and the client token, from the proxy's authentication
// answer, computed as the agent does.
bool AgentKeys()
{
    if (g_wire.keyBlock.data != nullptr) {
        return true;
    }
    if (g_wire.sent.empty()) {
        return false;
    }
    Bytes sr = Item(g_wire.sent[0], "serverRandNum");
    if (sr.size() != 16) {
        return false;
    }
    NegotInfo n = Negot();
    TokenKeyParam p{{g_wire.clientRand.data(), 16}, {sr.data(), 16}, &n, reinterpret_cast<const char *>(g_psk.data())};
    ProxyBytes st{nullptr, 0};
    if (CalcAuthData(&p, &g_wire.clientToken, &st, &g_wire.keyBlock) != 0) {
        return false;
    }
    FreeBytes(&st);
    return true;
}

Bytes EncryptedRequest(const Bytes &inner)
{
    Bytes enc;
    if (!AgentKeys() || !Gcm(true, g_wire.keyBlock.data, g_wire.keyBlock.data + 32, inner, &enc)) {
        return {};
    }
    return Tlv(0, {{"encReqMsg", enc}});
}

Bytes ValidRequest()
{
    if (!AgentKeys()) {
        return {};
    }
    Bytes token(g_wire.clientToken.data, g_wire.clientToken.data + g_wire.clientToken.length);
    return EncryptedRequest(Tlv(0, {{"clientToken", token}, {"reqWkInfo", g_reqWk}}));
}

// Answers of devices with the ids of the input's next bytes to the
// challenge the proxy sent, encrypted under the group key the proxy has
// registered for this exchange; then input-chosen bytes flipped.
Bytes BuiltAnswers()
{
    const uint8_t *d = g_wire.data;
    size_t n = g_wire.size;
    if (n < 2 || g_wire.sent.empty()) {
        return {};
    }
    Bytes chal = Item(g_wire.sent.back(), "challenBuf");
    uint32_t count = d[0] % 5;
    int32_t deviceNum = static_cast<int32_t>(d[1] % 70);
    d += 2;
    n -= 2;
    Bytes all;
    for (uint32_t i = 0; i < count && n > 0; ++i, ++d, --n) {
        Bytes plain = chal;
        plain.resize(32);
        uint32_t id = d[0] % 4;
        plain.insert(plain.end(), reinterpret_cast<uint8_t *>(&id), reinterpret_cast<uint8_t *>(&id) + 4);
        uint8_t out[PROXY_CHALLENGE_BUF];
        uint32_t outLen = sizeof(out);
        if (SdpEncryptEx(10, 9, plain.data(), 36, out, &outLen) != 0) {
            return {};
        }
        all.insert(all.end(), out, out + outLen);
    }
    for (; n >= 2 && !all.empty(); d += 2, n -= 2) {
        all[d[0] % all.size()] ^= d[1];
    }
    return Tlv(0, {{"respBuf", all}}, "deviceNum", deviceNum);
}

// The next message the agent sends, by the exchange's progress.
bool NextMessage(Bytes *msg)
{
    Wire &w = g_wire;
    size_t answered = w.sent.size();
    Bytes fuzz(w.data, w.data + w.size);
    switch (w.mode) {
    case 1:
        if (answered == 1) {
            *msg = EncryptedRequest(fuzz);
        }
        break;
    case 2:
    case 3:
        if (answered == 1) {
            *msg = ValidRequest();
        } else if (answered == 2 && !w.gotMessage5) {
            *msg = w.mode == 2 ? fuzz : BuiltAnswers();
            w.gotMessage5 = true;
        }
        break;
    default:
        break;
    }
    return !msg->empty();
}

void Check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

void Setup()
{
    // A root of the target's own, below the one the test run names (or
    // /tmp), removed at exit.
    const char *base = getenv("TORVEL_ROOT");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/exchange_fuzz.XXXXXX";
    Check(mkdtemp(&tmpl[0]) != nullptr);
    g_root = tmpl;
    atexit([] {
        nftw(g_root.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
             FTW_DEPTH | FTW_PHYS);
    });
    setenv("TORVEL_ROOT", g_root.c_str(), 1);
    for (const char *d : {"/etc", "/etc/varnok", "/var", "/var/log", "/var/log/npu", "/var/log/npu/slog",
                          "/var/log/npu/slog/run", "/home", "/home/KtoLumUser", "/etc/zephane", "/etc/zephane/ssl_ta"}) {
        mkdir((g_root + d).c_str(), 0755);
    }
    for (const char *ta : {"/var/7cb42146-18f2-40b4-a125-a83307a61c89.sec", PROXY_SSL_TA_PATH}) {
        FILE *f = fopen((g_root + ta).c_str(), "w");
        Check(f != nullptr);
        fputs("ta\n", f);
        fclose(f);
    }
    // The SSL TA's deployment files, made here as a deployment makes them.
    std::string dir = g_root + "/etc/zephane/ssl_ta/";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                      "server.key -out " + dir + "server.crt -subj /CN=ssl-ta -days 2 >/dev/null 2>&1 && cp " + dir +
                      "server.crt " + dir + "client_ca.crt";
    Check(system(cmd.c_str()) == 0);
    Check(RAND_bytes(g_material, sizeof(g_material)) == 1);
    InitProxyLog();
    zph::RegisterSslTa();
    Check(HostMsgProcInit() == 0);

    // The PSK store with a printable PSK, and the group master key wrapped
    // for this device; a work key encrypted under it.
    g_psk.resize(33, 0);
    for (size_t i = 0; i < 32; ++i) {
        g_psk[i] = static_cast<uint8_t>('a' + i % 26);
    }
    ProxyBytes psk{g_psk.data(), 32}, cipher{nullptr, 0}, image{nullptr, 0};
    Check(EncryptPsk(nullptr, &psk, &cipher) == 0);
    g_pskCipher.assign(cipher.data, cipher.data + cipher.length);
    FreeBytes(&cipher);
    Check(GetKsfContent(&image, 1) == 0);
    g_pskImage.assign(image.data, image.data + image.length);
    FreeBytes(&image);
    uint8_t mk[32];
    Check(RAND_bytes(mk, sizeof(mk)) == 1);
    Check(zph::WrapMkForRegistration(mk, sizeof(mk), &g_mkCipher, &g_mkHmac));
    Check(DeviceKzrInit(nullptr) == 0);
    ProxyBytes mc{g_mkCipher.data(), static_cast<uint32_t>(g_mkCipher.size())};
    ProxyBytes mh{g_mkHmac.data(), static_cast<uint32_t>(g_mkHmac.size())};
    Check(RegisterMkCipherText(&mc, &mh, 10, 10) == 0);
    uint8_t out[256];
    uint32_t outLen = sizeof(out);
    Check(SdpEncryptEx(10, 9, kWorkKey, sizeof(kWorkKey), out, &outLen) == 0);
    g_reqWk.assign(out, out + outLen);
    KzrFinalize();
    Check(EraseDeviceKsf() == 0);
}

bool Exists(const char *rel)
{
    struct stat st;
    return stat((g_root + rel).c_str(), &st) == 0;
}

void Relay(const Bytes &msg, const uint8_t *answer, size_t answerLen)
{
    TEEC_Context ctx;
    TEEC_Session session;
    if (InitializeTeeContext(&ctx) != TEEC_SUCCESS) {
        return;
    }
    Bytes hello = Tlv(15, {{"cipher_suites", Bytes{'T', 'L', 'S', '_', 'A', 'E', 'S', '_', '1', '2', '8', '_', 'G',
                                                   'C', 'M', '_', 'S', 'H', 'A', '2', '5', '6'}},
                           {"hand_shake_msg", Bytes(8, 0x16)}});
    ProxyBytes first{hello.data(), static_cast<uint32_t>(hello.size())};
    Check(OpenSslTeeSession(&ctx, &session, &first) == TEEC_SUCCESS);
    if (answer != nullptr) {
        zph::SetTaAnswer(zph::kSslTaUuid, zph::kSslCmdRegister, Bytes(answer, answer + answerLen), TEEC_SUCCESS);
    }
    ProxyBytes m{const_cast<uint8_t *>(msg.data()), static_cast<uint32_t>(msg.size())};
    ProxyBytes reply{nullptr, 0};
    uint8_t endFlag = 0;
    CtsMsgProc(&m, &reply, &session, &endFlag);
    Check(endFlag == 1);
    FreeBytes(&reply);
    zph::ResetControls();
    CloseTeeSession(&session);
    FinalizeTeeContext(&ctx);
}

} // namespace

struct drvHdcMsg {
    int unused;
};

extern "C" {

// The test's own root-key material in place of a deployment's.
uint32_t KzrGetRootKeyMaterial(uint8_t out[32])
{
    memcpy(out, g_material, sizeof(g_material));
    return 1;
}

int drvGetDevIDByLocalDevID(uint32_t, uint32_t *hostId)
{
    *hostId = 0;
    return 0;
}
int drvGetDeviceLocalIDs(uint32_t *ids, uint32_t count, uint32_t *got)
{
    if (count > 0) {
        ids[0] = 0;
    }
    *got = count > 0 ? 1 : 0;
    return 0;
}
int drvGetPlatformInfo(uint32_t *info)
{
    *info = 0;
    return 0;
}
int drvHdcGetCapacity(struct drvHdcCapacity *c)
{
    c->chanType = 0;
    c->maxSegment = kSegment;
    return 0;
}
int drvHdcAllocMsg(HDC_SESSION, struct drvHdcMsg **msg, int)
{
    *msg = new drvHdcMsg;
    ++g_msgs;
    return 0;
}
int drvHdcFreeMsg(struct drvHdcMsg *msg)
{
    delete msg;
    --g_msgs;
    return 0;
}
int drvHdcReuseMsg(struct drvHdcMsg *) { return 0; }
int drvHdcAddMsgBuffer(struct drvHdcMsg *, char *buf, int len)
{
    Wire &w = g_wire;
    HdcPacketHeader h;
    Check(len >= static_cast<int>(sizeof(h)));
    memcpy(&h, buf, sizeof(h));
    if (h.firstFrame == 1) {
        w.sending.clear();
        w.sendingLeft = h.totalPacketsNum;
    }
    w.sending.insert(w.sending.end(), buf + sizeof(h), buf + len);
    if (--w.sendingLeft == 0) {
        w.sent.push_back(w.sending);
    }
    return 0;
}
int halHdcSend(HDC_SESSION, struct drvHdcMsg *, uint64_t, uint32_t) { return 0; }
int halHdcRecv(HDC_SESSION, struct drvHdcMsg *, int, uint64_t, int *count, uint32_t)
{
    Wire &w = g_wire;
    if (w.pending.empty()) {
        Bytes msg;
        if (!NextMessage(&msg)) {
            return 36;  // nothing arrives before the wait ends
        }
        uint32_t payload = kSegment - DT_HEADER_SIZE;
        uint32_t packets = static_cast<uint32_t>((msg.size() + payload - 1) / payload);
        for (uint32_t i = 0; i < packets; ++i) {
            HdcPacketHeader h{static_cast<uint32_t>(msg.size()), i == 0 ? 1u : 0u, packets, i * payload};
            Bytes p(reinterpret_cast<uint8_t *>(&h), reinterpret_cast<uint8_t *>(&h) + sizeof(h));
            size_t end = std::min(msg.size(), static_cast<size_t>((i + 1) * payload));
            p.insert(p.end(), msg.begin() + i * payload, msg.begin() + end);
            w.pending.push_back(p);
        }
    }
    w.packet = w.pending.front();
    w.pending.erase(w.pending.begin());
    *count = 1;
    return 0;
}
int drvHdcGetMsgBuffer(struct drvHdcMsg *, int, char **buf, int *len)
{
    *buf = reinterpret_cast<char *>(g_wire.packet.data());
    *len = static_cast<int>(g_wire.packet.size());
    return 0;
}
int drvHdcSessionClose(HDC_SESSION) { return 0; }
int drvHdcSetSessionReference(HDC_SESSION) { return 0; }
int drvHdcClientCreate(HDC_CLIENT *, int, int, int) { return 1; }
int drvHdcClientDestroy(HDC_CLIENT) { return 0; }
int drvHdcSessionConnect(int, int, HDC_CLIENT, HDC_SESSION *) { return 1; }
int drvHdcServerCreate(int, int, HDC_SERVER *) { return 1; }
int drvHdcServerDestroy(HDC_SERVER) { return 0; }
int drvHdcSessionAccept(HDC_SERVER, HDC_SESSION *) { return 1; }
int drvHdcEpollCreate(int, HDC_EPOLL *) { return 1; }
int drvHdcEpollClose(HDC_EPOLL) { return 0; }
int drvHdcEpollCtl(HDC_EPOLL, int, void *, struct drvHdcEvent *) { return 1; }
int drvHdcEpollWait(HDC_EPOLL, struct drvHdcEvent *, int, int, int *) { return 1; }

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        Setup();
        ready = true;
    }
    if (size < 1) {
        return 0;
    }
    g_wire = Wire();
    g_wire.mode = data[0] % 7;
    g_wire.data = data + 1;
    g_wire.size = size - 1;
    g_wire.clientRand.assign(16, 0x5a);
    DtSessionCtx session{nullptr, 2, 0};
    Bytes fuzz(data + 1, data + size);
    switch (g_wire.mode) {
    case 0:
        if (fuzz.size() >= 4) {
            CfsMsgProc(&session, fuzz.data(), static_cast<uint32_t>(fuzz.size()));
        }
        break;
    case 1:
    case 2:
    case 3: {
        Bytes m1 = Message1();
        CfsMsgProc(&session, m1.data(), static_cast<uint32_t>(m1.size()));
        // After the authentication answer the exchange ends with its
        // response, always encrypted under the key block (IV in front):
        // its work key is the one the request encrypted, and only valid
        // challenge answers release it.
        if (g_wire.sent.size() >= 2) {
            Check(AgentKeys());
            const Bytes &last = g_wire.sent.back();
            Bytes plain;
            Check(last.size() > 32 &&
                  Gcm(false, g_wire.keyBlock.data, last.data(), Bytes(last.begin() + 16, last.end()), &plain));
            Check(GetTagFromBuf(plain.data(), static_cast<uint32_t>(plain.size())) == PROXY_MSG_WK_RESP);
            Bytes wk = Item(plain, "respWkInfo");
            Check(wk.empty() || wk == Bytes(kWorkKey, kWorkKey + sizeof(kWorkKey)));
            Check(wk.empty() || g_wire.mode == 3);
        }
        break;
    }
    case 4:
        if (fuzz.size() >= 4) {
            ChallenProcess(&session, fuzz.data(), static_cast<uint32_t>(fuzz.size()));
        }
        break;
    case 5: {
        // u16 length of the items, the items, then the TA's answer.
        if (fuzz.size() < 2) {
            break;
        }
        size_t n = std::min<size_t>(fuzz[0] | fuzz[1] << 8, fuzz.size() - 2);
        Bytes msg = {3, 0, 0, 0};
        msg.insert(msg.end(), fuzz.begin() + 2, fuzz.begin() + 2 + n);
        Relay(msg, fuzz.data() + 2 + n, fuzz.size() - 2 - n);
        break;
    }
    case 6: {
        Bytes msg = {19, 0, 0, 0};
        msg.insert(msg.end(), fuzz.begin(), fuzz.end());
        Relay(msg, nullptr, 0);
        break;
    }
    }
    Check(!Exists(PROXY_KSF_MAIN) && !Exists(PROXY_KSF_BACKUP));
    Check(pthread_mutex_trylock(&g_mutexLock) == 0);
    pthread_mutex_unlock(&g_mutexLock);
    Check(g_msgs == 0);
    SecureFreeBytes(&g_wire.keyBlock);
    SecureFreeBytes(&g_wire.clientToken);
    return 0;
}

} // extern "C"
