// The proxy as users run it: three dravolt processes (host ids 0, 1, 2),
// each under a root of its own, and the host agent agent.py in another
// process reaching their HDC servers from the host's root.
#include "road_fixture.h"

static isolate::Setup g_isolation;

namespace {

using road::Field;
using road::LogsOf;
using road::Road;
using road::Upper;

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
    EXPECT_TRUE(dtest::WaitFor(
        [&] { return LogsOf(Dev(1)).find("process challenge failed, result: 72.") != std::string::npos; }));

    std::string wk = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778";
    std::string r = Agent({"workkey", "--dev", "0", "--peers", "1,2", "--wk", wk});
    EXPECT_EQ(Field(r, "authCode"), "0") << r;
    EXPECT_EQ(Field(r, "serverTokenOk"), "true") << r;
    EXPECT_EQ(Field(r, "challengeType"), "41") << r;
    EXPECT_EQ(Field(r, "wkType"), "1") << r;
    EXPECT_EQ(Field(r, "wkCode"), "0") << r;
    EXPECT_EQ(Field(r, "workKey"), wk) << r;
    EXPECT_NE(Field(r, "responseIv"), Field(r, "requestIv")) << r;
    EXPECT_TRUE(StoreGone());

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
    // The server token the proxy sent is HMAC-SHA256(S, serverRandNum), as
    // the tool computes it over the bytes.
    std::string srFile = base_ + "/sr.bin";
    {
        std::ofstream f(srFile, std::ios::binary);
        for (size_t i = 0; i < sr.size(); i += 2) {
            f.put(static_cast<char>(std::stoul(sr.substr(i, 2), nullptr, 16)));
        }
    }
    Openssl({"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + secret, srFile});
    std::string mac = dtest::ReadText(base_ + "/openssl.out");
    EXPECT_EQ(Field(r, "serverToken").size(), 64u) << r;
    EXPECT_NE(mac.find("= " + Field(r, "serverToken")), std::string::npos) << mac << " " << r;

    // Nothing secret on the wire or in any log, raw or as hex.
    std::string mk = Field(state, "mk");
    std::vector<std::string> secrets = {pskHex, mk, wk, secret, block};
    std::string wire = dtest::ReadText(base_ + "/wire.jsonl");
    std::string logs;
    for (int k = 0; k < kDevices; ++k) {
        logs += LogsOf(Dev(k));
    }
    for (const std::string &s : secrets) {
        std::string raw;
        for (size_t i = 0; i + 1 < s.size(); i += 2) {
            raw += static_cast<char>(std::stoul(s.substr(i, 2), nullptr, 16));
        }
        EXPECT_EQ(wire.find(s), std::string::npos) << s;
        EXPECT_EQ(logs.find(s), std::string::npos) << s;
        EXPECT_EQ(logs.find(Upper(s)), std::string::npos) << s;
        EXPECT_EQ(logs.find(raw), std::string::npos) << s;
    }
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
        // Texts whose headers differ from what the agent writes in the
        // cipher id alone (SM4-CTR, 11): refused before any key work.
        {"work key under SM4-CTR", {"--wk-cipher", "11"}, "0", "353"},
        {"answers under SM4-CTR", {"--answer-cipher", "11"}, "0", "353"},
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
    EXPECT_TRUE(StoreGone());
    // Device 1's master-key cipher text means nothing to device 2.
    std::string r = Agent({"challenge", "--dev", "2", "--mk-dev", "1"});
    EXPECT_EQ(Field(r, "closed"), "true") << r;
    for (int k = 0; k < kDevices; ++k) {
        EXPECT_TRUE(Alive(k)) << k;
    }
    // The proxy goes on serving; answers made again under AES-256-GCM open.
    r = Agent({"workkey", "--dev", "0", "--peers", "1,2", "--answer-cipher", "9"});
    EXPECT_EQ(Field(r, "wkCode"), "0") << r;
}

// Messages of an earlier exchange, altered items and packet headers: each
// fails with its code on one side (the proxy's answer, or the agent finding
// the server token wrong), and the proxies go on serving.
TEST_F(Road, TamperingAndReplay)
{
    RegisterAll();
    const std::string saved = base_ + "/exchange.json";
    std::string r = Agent({"workkey", "--dev", "0", "--peers", "1,2", "--save-exchange", saved});
    ASSERT_EQ(Field(r, "wkCode"), "0") << r;
    struct {
        const char *name;
        std::vector<std::string> args;
        const char *field;
        const char *want;
    } cases[] = {
        {"messages 1 and 3 of an earlier exchange", {"--replay-exchange", saved}, "wkCode", "97"},
        {"answers to an earlier challenge", {"--old-answers", saved}, "wkCode", "1004"},
        {"message 1: mkCipherText", {"--flip1", "mkCipherText"}, "wkCode", "-65521"},
        {"message 1: mkHmac", {"--flip1", "mkHmac"}, "wkCode", "-65521"},
        {"message 1: negotInfo iterations", {"--flip1", "negotInfo:0"}, "serverTokenOk", "false"},
        {"message 1: negotInfo derivation digest", {"--flip1", "negotInfo:4"}, "serverTokenOk", "false"},
        {"message 1: negotInfo cipher", {"--flip1", "negotInfo:8"}, "authCode", "153"},
        {"message 1: negotInfo token digest", {"--flip1", "negotInfo:12"}, "serverTokenOk", "false"},
        {"message 1: negotInfo's unread bytes", {"--flip1", "negotInfo:16"}, "wkCode", "0"},
        {"message 1: negotInfo's last byte", {"--flip1", "negotInfo"}, "wkCode", "0"},
        {"message 1: clientRandNum", {"--flip1", "clientRandNum"}, "serverTokenOk", "false"},
        {"message 1: pskCipherText", {"--flip1", "pskCipherText:0"}, "authCode", "452"},
        {"message 1: ksfOfPsk with the PSK store present", {"--flip1", "ksfOfPsk:40"}, "wkCode", "0"},
        {"message 3: encReqMsg's tag", {"--flip3", "encReqMsg"}, "wkCode", "97"},
        {"message 3: encReqMsg's cipher text", {"--flip3", "encReqMsg:0"}, "wkCode", "97"},
        {"message 3: clientToken", {"--flip3", "clientToken:0"}, "wkCode", "155"},
        {"message 3: reqWkInfo", {"--flip3", "reqWkInfo"}, "wkCode", "101"},
        {"message 3: reqWkInfo's header", {"--flip3", "reqWkInfo:0"}, "wkCode", "353"},
        {"message 5: deviceNum", {"--flip5", "deviceNum"}, "wkCode", "153"},
        {"message 5: respBuf's last byte", {"--flip5", "respBuf"}, "wkCode", "101"},
        {"message 5: respBuf's first byte", {"--flip5", "respBuf:0"}, "wkCode", "353"},
        {"message 1 header: totalDataSize", {"--flip-header", "1:0"}, "closed", "true"},
        {"message 1 header: firstFrame", {"--flip-header", "1:1"}, "closed", "true"},
        {"message 1 header: totalPacketsNum", {"--flip-header", "1:2"}, "closed", "true"},
        {"message 1 header: dataPacketOffset", {"--flip-header", "1:3"}, "closed", "true"},
        {"message 3 header: totalDataSize", {"--flip-header", "2:0"}, "wkCode", "1"},
        {"message 3 header: dataPacketOffset", {"--flip-header", "2:3"}, "wkCode", "1"},
        {"message 5 header: totalDataSize", {"--flip-header", "3:0"}, "wkCode", "1"},
        {"message 5 header: firstFrame", {"--flip-header", "3:1"}, "wkCode", "1"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> cmd = {"workkey", "--dev", "0", "--peers", "1,2"};
        cmd.insert(cmd.end(), c.args.begin(), c.args.end());
        r = Agent(cmd);
        EXPECT_EQ(Field(r, c.field), c.want) << c.name << ": " << r;
        if (std::string(c.field) == "wkCode" && std::string(c.want) != "0") {
            EXPECT_EQ(Field(r, "workKey"), "<absent>") << c.name;
        }
        for (int k = 0; k < kDevices; ++k) {
            EXPECT_TRUE(Alive(k)) << c.name << " " << k;
        }
    }
    EXPECT_TRUE(StoreGone());

    // Without the PSK store an altered image is refused and nothing is
    // written; the image as registered then restores the store.
    const std::string psk = Dev(0) + "/home/KtoLumUser/psk.ksf";
    const std::string pskBackup = Dev(0) + "/home/KtoLumUser/psk_backup.ksf";
    ASSERT_TRUE(dtest::Exists(psk));
    unlink(psk.c_str());
    unlink(pskBackup.c_str());
    r = Agent({"workkey", "--dev", "0", "--peers", "1,2", "--flip1", "ksfOfPsk:40"});
    EXPECT_EQ(Field(r, "authCode"), "950") << r;
    EXPECT_FALSE(dtest::Exists(psk));
    EXPECT_FALSE(dtest::Exists(pskBackup));
    r = Agent({"workkey", "--dev", "0", "--peers", "1,2"});
    EXPECT_EQ(Field(r, "wkCode"), "0") << r;
    EXPECT_TRUE(dtest::Exists(psk));
    EXPECT_TRUE(StoreGone());
}

// Every digest of both derivations and the tokens, and every AES key size:
// the agent derives on its own and accepts the server token, the proxy
// accepts the client token, and the response opens under the key block.
TEST_F(Road, NegotiatedAlgorithms)
{
    RegisterAll();
    struct {
        const char *derive, *enc, *hmac, *iter;
    } cases[] = {
        {"0", "0", "0", "10000"}, {"1", "1", "2", "10000"}, {"2", "2", "1", "10001"}, {"1", "0", "1", "10000"},
    };
    for (const auto &c : cases) {
        std::string r = Agent({"workkey", "--dev", "0", "--peers", "1,2", "--derive-alg", c.derive, "--enc-alg", c.enc,
                               "--hmac-alg", c.hmac, "--iter", c.iter, "--wk", "00112233445566778899aabbccddeeff0011"});
        std::string name = std::string(c.derive) + "/" + c.enc + "/" + c.hmac;
        EXPECT_EQ(Field(r, "serverTokenOk"), "true") << name << ": " << r;
        EXPECT_EQ(Field(r, "wkCode"), "0") << name << ": " << r;
        EXPECT_EQ(Field(r, "workKey"), "00112233445566778899aabbccddeeff0011") << name;
        EXPECT_EQ(Field(r, "keyBlock").size(), 2u * (16u + 8u * std::stoul(c.enc) + 16u)) << name;
    }
    EXPECT_TRUE(StoreGone());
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
    // Ten seconds for every message: enough for an agent that asks two
    // other devices (under a loaded sanitizer build as well), while the
    // silent agent waits fourteen after its challenge arrived.
    RestartDevice(0, 10000);
    // The first agent stays silent at its challenge past the exchange
    // timeout and is refused; the second is served meanwhile.
    pid_t silent = dtest::Child([this] {
        std::string r = Agent({"workkey", "--dev", "0", "--peers", "1,2", "--silent-ms", "14000", "--mark",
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
    EXPECT_TRUE(StoreGone());
}

// A transient store a killed proxy left behind is erased when the proxy
// starts again and before every exchange that makes one, so the next
// exchange is served.
TEST_F(Road, StaleTransientStoreIsErased)
{
    RegisterAll();
    {
        // Killed while an exchange waits for the challenge's answers.
        road::HeldAgent held(this, {"workkey", "--dev", "0", "--peers", "1,2"});
        RestartDevice(0, 60000);
        EXPECT_NE(held.Release(), "0");
    }
    EXPECT_FALSE(AnyStoreFile(0));
    std::string r = Agent({"workkey", "--dev", "0", "--peers", "1,2"});
    EXPECT_EQ(Field(r, "wkCode"), "0") << r;
    // Store files planted: before a start, and while the proxies run, on
    // the device that delivers and on one that answers a challenge.
    auto plant = [this](int k) {
        for (const char *f : {"/home/KtoLumUser/dravolt.ksf", "/home/KtoLumUser/dravolt_backup.ksf"}) {
            std::ofstream(Dev(k) + f) << std::string(4096, 'k');
        }
    };
    plant(0);
    RestartDevice(0, 60000);
    EXPECT_FALSE(AnyStoreFile(0)) << LogsOf(Dev(0));
    plant(0);
    plant(1);
    r = Agent({"workkey", "--dev", "0", "--peers", "1,2"});
    EXPECT_EQ(Field(r, "wkCode"), "0") << r;
    EXPECT_TRUE(StoreGone());
}

} // namespace
