// The TLS relay and the registration in this process: the server runs the
// built-in exchanges, the host end sends relay messages, and the TA
// stand-in's controls answer or fail its commands and log every call.
#include "isolate.h"
#include "nortam/tlv.h"
#include "proc_helpers.h"
#include "proxy_hdc.h"
#include "proxy_log.h"
#include "proxy_msg.h"
#include "proxy_server.h"
#include "proxy_tee.h"
#include "varnok/hdc_sim.h"
#include "zephane/zephane.h"
#include "zephane_ssl/ssl_ta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

static isolate::Setup g_isolation;

namespace {

using Bytes = std::vector<uint8_t>;
using Item = std::pair<std::string, Bytes>;

Bytes Tlv(uint32_t type, const std::vector<Item> &items, const std::vector<std::pair<std::string, int32_t>> &ints = {})
{
    TlvList *l = InitTlvBaseList();
    for (const auto &i : items) {
        SetData2Tlv(i.second.data(), static_cast<uint32_t>(i.second.size()), i.first.c_str(), l);
    }
    for (const auto &i : ints) {
        SetInt2Tlv(i.second, i.first.c_str(), l);
    }
    uint8_t *out = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(TlvSerialization(&out, type, &n, l), 0);
    Bytes b(out, out + n);
    free(out);
    FreeList(l);
    return b;
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string Root() { return isolate::Root(); }

std::string RunLog()
{
    std::string dir = Root() + "/var/log/npu/slog/run";
    std::string all;
    for (const std::string &name : dtest::ListDir(dir)) {
        all += dtest::ReadText(dir + "/" + name);
    }
    return all;
}

void MakeDirs(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

class Relay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char *d : {"/etc/varnok", "/var/log/npu/slog/run", "/home/KtoLumUser", "/etc/zephane/ssl_ta"}) {
            MakeDirs(Root() + d);
        }
        std::ofstream(Root() + "/etc/varnok/devices") << "0 0\n";
        for (const char *ta : {"/var/7cb42146-18f2-40b4-a125-a83307a61c89.sec", PROXY_SSL_TA_PATH}) {
            std::ofstream(Root() + ta) << "ta\n";
        }
        std::string dir = Root() + "/etc/zephane/ssl_ta/";
        ASSERT_EQ(dtest::RunTool("/usr/bin/openssl", "openssl",
                                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-keyout", dir + "server.key", "-out", dir + "server.crt", "-subj", "/CN=ssl-ta",
                                  "-days", "2"},
                                 Root(), Root() + "/openssl.out"),
                  0);
        std::ofstream(dir + "client_ca.crt") << dtest::ReadText(dir + "server.crt");
        InitProxyLog();
        zph::RegisterSslTa();
    }
    void SetUp() override
    {
        zph::ResetControls();
        ASSERT_EQ(HostMsgProcInit(), 0);
        HostMsgProcSetHandlers(nullptr);
        DtServerParam param{HDC_RECV_TIMEOUT, 20000};
        ctx_ = DtServerCtxNew(50, &param, HostMsgProc);
        ASSERT_NE(ctx_, nullptr);
        server_ = std::thread([this] { loop_ = DtServerCtxProc(ctx_); });
        ASSERT_EQ(drvHdcClientCreate(&client_, 96, DT_HDC_SERVICE_TYPE, 0), 0);
    }
    void TearDown() override
    {
        EXPECT_TRUE(dtest::WaitFor([] { return DtSessionCount() == 0; }));
        EXPECT_EQ(hdcSimQueueEpollEvent(HDC_EPOLL_SESSION_CLOSE), 0);
        server_.join();
        DtServerCtxFree(ctx_);
        drvHdcClientDestroy(client_);
        HostMsgProcFinalize();
        zph::ResetControls();
    }
    DtSessionCtx Open()
    {
        DtSessionCtx s{nullptr, HDC_RECV_TIMEOUT, 20000};
        EXPECT_EQ(drvHdcSessionConnect(0, 0, client_, &s.session), 0);
        return s;
    }
    static int Send(DtSessionCtx &s, const Bytes &b) { return DtSendData(&s, b.data(), static_cast<uint32_t>(b.size())); }
    // The next message, or nothing when the proxy closed the session.
    static bool Recv(DtSessionCtx &s, Bytes *out)
    {
        uint8_t *data = nullptr;
        uint32_t n = 0;
        if (DtReceiveData(&s, &data, &n) != 0) {
            return false;
        }
        out->assign(data, data + n);
        free(data);
        return true;
    }
    static Bytes Hello(size_t len = 40)
    {
        return Tlv(PROXY_MSG_RELAY_HANDSHAKE,
                   {{"cipher_suites", Text("TLS_AES_256_GCM_SHA384")}, {"hand_shake_msg", Bytes(len, 0x16)}});
    }

    // The calls of the SSL TA's session: the key-management TA's calls
    // share the log and are left out (their parameter types differ).
    static std::vector<zph::CallRecord> SslCalls()
    {
        std::vector<zph::CallRecord> out;
        for (const zph::CallRecord &r : zph::CallLog()) {
            if (r.paramTypes == 0x5u || r.paramTypes == 0x65u || r.paramTypes == 0x61u || r.paramTypes == 0x6617u) {
                out.push_back(r);
            }
        }
        return out;
    }

    DtServerCtx *ctx_ = nullptr;
    std::thread server_;
    int loop_ = -1;
    HDC_CLIENT client_ = nullptr;
};

TEST_F(Relay, FirstMessagesThatEndTheRelay)
{
    struct {
        const char *name;
        Bytes msg;
        const char *log;
    } cases[] = {
        {"no cipher suites", Tlv(15, {{"hand_shake_msg", Bytes(8, 1)}}), "SSL_TA init failed, ret = 0xFFFF0006."},
        {"unknown cipher suite", Tlv(15, {{"cipher_suites", Text("TLS_NONE")}, {"hand_shake_msg", Bytes(8, 1)}}),
         "SSL_TA init failed, ret = 0xFFFF0006."},
        {"handshake over 8192 bytes", Hello(8193), "Invoke send handshake msg of ssl to TA has wrong params."},
        {"unknown tag", Tlv(8, {{"cipher_suites", Text("TLS_AES_256_GCM_SHA384")}, {"hand_shake_msg", Bytes(8, 1)}}),
         "Tag : 8 is invalid."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DtSessionCtx s = Open();
        ASSERT_EQ(Send(s, c.msg), 0);
        Bytes reply;
        EXPECT_FALSE(Recv(s, &reply));
        drvHdcSessionClose(s.session);
        EXPECT_TRUE(dtest::WaitFor([&] { return RunLog().find(c.log) != std::string::npos; }));
    }
}

TEST_F(Relay, TenRoundsThenTheEleventhMessageIsDropped)
{
    zph::SetTaAnswer(zph::kSslTaUuid, zph::kSslCmdHandshake, {1, 2, 3}, TEEC_SUCCESS);
    DtSessionCtx s = Open();
    for (int round = 0; round < PROXY_RELAY_ROUNDS; ++round) {
        ASSERT_EQ(Send(s, round == 0 ? Hello() : Tlv(15, {{"hand_shake_msg", Bytes(20, 0x17)}})), 0);
        Bytes reply;
        ASSERT_TRUE(Recv(s, &reply)) << round;
        EXPECT_EQ(reply, (Bytes{1, 2, 3}));
    }
    ASSERT_EQ(Send(s, Tlv(15, {{"hand_shake_msg", Bytes(20, 0x17)}})), 0);
    Bytes reply;
    EXPECT_FALSE(Recv(s, &reply));
    drvHdcSessionClose(s.session);
    ASSERT_TRUE(dtest::WaitFor([] { return DtSessionCount() == 0; }));
    std::vector<zph::CallRecord> log = zph::CallLog();
    ASSERT_EQ(log.size(), 1u + PROXY_RELAY_ROUNDS);
    EXPECT_EQ(log[0].cmd, zph::kOpenCmd);
    EXPECT_EQ(log[0].paramTypes, 0x5u);
    EXPECT_EQ(log[0].sizes[0], strlen("TLS_AES_256_GCM_SHA384"));
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i].cmd, 0u);
        EXPECT_EQ(log[i].paramTypes, 0x65u);
        EXPECT_EQ(log[i].sizes[0], i == 1 ? 40u : 20u);
        EXPECT_EQ(log[i].sizes[1], PROXY_TA_BUF_SIZE);
    }
}

TEST_F(Relay, ResultMessageGoesToTheTaWithItsMappedCode)
{
    zph::SetTaAnswer(zph::kSslTaUuid, zph::kSslCmdHandshake, {1}, TEEC_SUCCESS);
    zph::SetTaAnswer(zph::kSslTaUuid, zph::kSslCmdResult, {9, 9, 9}, TEEC_SUCCESS);
    DtSessionCtx s = Open();
    ASSERT_EQ(Send(s, Hello()), 0);
    Bytes reply;
    ASSERT_TRUE(Recv(s, &reply));
    Bytes result = {19, 0, 0, 0};
    Bytes inner = Tlv(7, {}, {{"result", 268}});
    result.insert(result.end(), inner.begin(), inner.end());
    ASSERT_EQ(Send(s, result), 0);
    ASSERT_TRUE(Recv(s, &reply));
    EXPECT_EQ(reply, (Bytes{9, 9, 9}));
    EXPECT_FALSE(Recv(s, &reply));
    drvHdcSessionClose(s.session);
    std::vector<zph::CallRecord> log = zph::CallLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].cmd, zph::kSslCmdResult);
    EXPECT_EQ(log[2].paramTypes, 0x61u);
    EXPECT_EQ(log[2].sizes[1], PROXY_TA_BUF_SIZE);
    EXPECT_NE(RunLog().find("Del Mk failed for VBRN_ERR_KZR_MK_MISS!"), std::string::npos);
}

TEST_F(Relay, RegistrationAnswersItsFailureCode)
{
    zph::SetTaAnswer(zph::kSslTaUuid, zph::kSslCmdHandshake, {1}, TEEC_SUCCESS);
    const Bytes tlsBuf(64, 0x33);
    // What the TA answers in place of the decrypted message: a type-1
    // message exactly as long as tlsBuf, then the two master-key records.
    Bytes wrong = Tlv(1, {{"psk", Bytes(64 - 4 - 2 - 3 - 1 - 4 - 2 - 13 - 1 - 4 - 8, 'p')}, {"pskCipherHash", Bytes(8, 'h')}});
    ASSERT_EQ(wrong.size(), tlsBuf.size());
    Bytes answer = wrong;
    // Answer bytes fill the outputs in order, each up to its capacity.
    answer.insert(answer.end(), PROXY_REG_MK_BUF, 0xC1);
    answer.insert(answer.end(), 36, 0xC2);
    struct {
        const char *name;
        std::vector<uint8_t> answer;
        TEEC_Result forced;
        int32_t code;
    } cases[] = {
        {"decrypted message of type 1", answer, TEEC_SUCCESS, 56},
        {"TA failure", {}, TEEC_ERROR_SECURITY, static_cast<int32_t>(TEEC_ERROR_SECURITY)},
        {"no master-key HMAC", wrong, TEEC_SUCCESS, 111},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zph::ClearCallLog();
        if (c.forced != TEEC_SUCCESS) {
            zph::ForceTaResult(zph::kSslTaUuid, zph::kSslCmdRegister, c.forced);
        } else {
            zph::ForceTaResult(zph::kSslTaUuid, zph::kSslCmdRegister, TEEC_SUCCESS);
            Bytes a = c.answer;
            if (std::string(c.name) == "no master-key HMAC") {
                a.insert(a.end(), 40, 0xC1);
            }
            zph::SetTaAnswer(zph::kSslTaUuid, zph::kSslCmdRegister, a, TEEC_SUCCESS);
        }
        DtSessionCtx s = Open();
        ASSERT_EQ(Send(s, Hello()), 0);
        Bytes reply;
        ASSERT_TRUE(Recv(s, &reply));
        ASSERT_EQ(Send(s, Tlv(PROXY_MSG_REG_MK, {{"tlsBuf", tlsBuf}})), 0);
        ASSERT_TRUE(Recv(s, &reply));
        TlvList *l = nullptr;
        ASSERT_EQ(TlvDeserialization(reply.data(), static_cast<uint32_t>(reply.size()), &l), 0);
        EXPECT_EQ(GetTagFromBuf(reply.data(), static_cast<uint32_t>(reply.size())), PROXY_MSG_REG_MK_RESP);
        int32_t code = 0;
        EXPECT_EQ(GetIntFromTlv(&code, "resultCode", l), 0);
        EXPECT_EQ(code, c.code);
        uint8_t *d = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(GetDataAndLenFromTlv(&d, &n, "ksf", l), TLV_ERR_ABSENT);
        FreeList(l);
        EXPECT_FALSE(Recv(s, &reply));
        drvHdcSessionClose(s.session);
        ASSERT_TRUE(dtest::WaitFor([] { return DtSessionCount() == 0; }));
        std::vector<zph::CallRecord> log = SslCalls();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[2].cmd, zph::kSslCmdRegister);
        EXPECT_EQ(log[2].paramTypes, 0x6617u);
        EXPECT_EQ(log[2].sizes[0], tlsBuf.size());
        EXPECT_EQ(log[2].sizes[2], PROXY_REG_MK_BUF);
        EXPECT_EQ(log[2].sizes[3], PROXY_REG_MK_BUF);
        EXPECT_FALSE(dtest::Exists(Root() + "/home/KtoLumUser/dravolt.ksf"));
        EXPECT_FALSE(dtest::Exists(Root() + "/home/KtoLumUser/dravolt_backup.ksf"));
    }
}

TEST_F(Relay, OpeningWithoutDeploymentFilesIsRefused)
{
    auto Refusals = [] {
        std::string log = RunLog();
        size_t n = 0;
        for (size_t at = log.find("SSL_TA init failed, ret = 0xFFFF0007."); at != std::string::npos;
             at = log.find("SSL_TA init failed, ret = 0xFFFF0007.", at + 1)) {
            ++n;
        }
        return n;
    };
    for (const std::string &file : {zph::SslTaKeyPath(), zph::SslTaCertPath(), zph::SslTaClientCaPath()}) {
        SCOPED_TRACE(file);
        const size_t before = Refusals();
        ASSERT_EQ(rename(file.c_str(), (file + ".away").c_str()), 0);
        testing::internal::CaptureStderr();
        DtSessionCtx s = Open();
        ASSERT_EQ(Send(s, Hello()), 0);
        Bytes reply;
        EXPECT_FALSE(Recv(s, &reply));
        drvHdcSessionClose(s.session);
        EXPECT_TRUE(dtest::WaitFor([&] { return Refusals() > before; }));
        EXPECT_TRUE(dtest::WaitFor([] { return DtSessionCount() == 0; }));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("deployment file " + file + " is missing"), std::string::npos) << err;
        ASSERT_EQ(rename((file + ".away").c_str(), file.c_str()), 0);
    }
}

} // namespace
