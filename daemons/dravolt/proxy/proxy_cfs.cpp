// Client authentication and work-key delivery: both ends prove they hold
// the PSK, derive a key block for this exchange, and the proxy decrypts the
// agent's work key once the other devices of the group have answered its
// challenge.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "nortam/tlv.h"
#include "proxy_crypto.h"
#include "proxy_exchange.h"
#include "proxy_kzr.h"
#include "proxy_log.h"
#include "proxy_msg.h"
#include "proxy_settings.h"
#include "sdp.h"
#include "varnok/devid.h"

namespace {

// Length in bytes of the intermediate secret that GenTokenAndKey derives from the PSK. It keys
// both token HMACs and then serves as the password for the key block, so both ends must agree on
// it.
constexpr uint32_t kSecretLen = 32;
// Inclusive limits for the iteration count a client proposes. The lower one keeps each guess at a
// PSK costly. The upper one bounds the time a single request can spend in PBKDF2, which
// GenTokenAndKey runs twice, and keeps the count within the int that OpenSSL takes.
constexpr uint32_t kIterMin = 10000;
constexpr uint32_t kIterMax = 10000000;

// Reads four bytes as a little-endian number whatever the host's byte order or the pointer's
// alignment. The bytes 10 27 00 00 (hex) give 0x2710, which is 10000 and thus just reaches
// kIterMin.
uint32_t LoadU32(const uint8_t *p)
{
    // Each byte is widened before its shift; left as an int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Tests presence only. GenTokenAndKey checks the minimum length in a separate step, so a short
// random number gets its own log line.
bool ValidRand(const ProxyBytes &b) { return b.data != nullptr && b.length != 0; }

// Everything one exchange holds; secrets are cleared when it goes.
struct Exchange {
    // Index 0 is the master key's ciphertext and index 1 its HMAC, the order GetMkCipherFromTlv
    // fills and RegisterMkCipherText expects.
    ProxyBytes mk[2] = {{nullptr, 0}, {nullptr, 0}};
    ProxyBytes serverRand = {nullptr, 0};
    ProxyBytes clientRand = {nullptr, 0};
    // The negotiation block as received; ParseAuthData decodes it into info, and the later steps
    // read info alone.
    ProxyBytes negot = {nullptr, 0};
    ProxyBytes pskCipher = {nullptr, 0};
    // Key store image that came with the PSK ciphertext; DecryptPsk needs the two together.
    ProxyBytes pskImage = {nullptr, 0};
    // Filled by ParseAuthData and cleared as soon as ComputeTokens has used it, so it is already
    // zero while the exchange waits for message 3.
    uint8_t psk[PROXY_PSK_CAPACITY] = {};
    NegotInfo info = {};
    ProxyBytes clientToken = {nullptr, 0};
    ProxyBytes serverToken = {nullptr, 0};
    // The AES key followed directly by the IV for the work key request. KeyOf and ParseWkReq rely
    // on this layout.
    ProxyBytes keyBlock = {nullptr, 0};
    ProxyBytes reqWkInfo = {nullptr, 0};
    ProxyBytes workKey = {nullptr, 0};
    // Runs on every return from CfsMsgProc, which is why the helpers can stop halfway and leave
    // buffers behind. An Exchange must be passed by pointer or reference: a copy would hold the
    // same pointers, and both destructors would release them.
    ~Exchange()
    {
        // This list is kept by hand: a new ProxyBytes member has to be added here, or its buffer
        // outlives the exchange uncleared.
        for (ProxyBytes *b : {&mk[0], &mk[1], &serverRand, &clientRand, &negot, &pskCipher, &pskImage, &clientToken,
                              &serverToken, &keyBlock, &reqWkInfo, &workKey}) {
            SecureFreeBytes(b);
        }
        OPENSSL_cleanse(psk, sizeof(psk));
    }
};

// Moves the request's items into x in a fixed order: negotiation info, client random number, then
// the encrypted PSK and its store image. The cheap checks come first, so a malformed request is
// turned away before the lock is taken or the PSK decrypted. Whatever was already stored in x on a
// failure is released by its destructor.
int ParseAuthData(const TlvList *list, Exchange *x)
{
    int r = GetTlvBytes(list, "negotInfo", &x->negot);
    if (r != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Parse negotiation information failed.");
        return r;
    }
    // The length must match exactly before the fixed offsets below are read, or the loads and the
    // memcpy could run past the buffer.
    if (x->negot.length != PROXY_NEGOT_INFO_LEN) {
        LogMsg(PROXY_LOG_ERROR, "The length of the parsed negotiation information is invalid.");
        return 163;
    }
    // Wire layout: four little-endian 32-bit words at offsets 0, 4, 8 and 12, then the reserved
    // bytes from offset 16.
    x->info.deriveKeyIterNum = LoadU32(x->negot.data);
    x->info.deriveHmacAlgId = LoadU32(x->negot.data + 4);
    x->info.encAlgId = LoadU32(x->negot.data + 8);
    x->info.hmacAlgId = LoadU32(x->negot.data + 12);
    memcpy(x->info.reserved, x->negot.data + 16, sizeof(x->info.reserved));
    // Has to pass before ComputeTokens, which sizes its buffers from these algorithm ids.
    if ((r = CheckNegotInfo(&x->info)) != 0) {
        LogMsg(PROXY_LOG_ERROR, "Check the parsed negotiation information is invalid.");
        return r;
    }
    if ((r = GetTlvBytes(list, "clientRandNum", &x->clientRand)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Parse client random numbers failed.");
        return r;
    }
    // Stricter than GenTokenAndKey, which accepts longer random numbers: here the length must be
    // exactly PROXY_RAND_LEN.
    if (x->clientRand.length != PROXY_RAND_LEN) {
        LogMsg(PROXY_LOG_ERROR, "The length of the parsed client rand number is invalid.");
        return 169;
    }
    if ((r = GetTlvBytes(list, "pskCipherText", &x->pskCipher)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Parse psk cipher text failed.");
        LogMsg(PROXY_LOG_ERROR, "Get psk failed.");
        return r;
    }
    if ((r = GetTlvBytes(list, "ksfOfPsk", &x->pskImage)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Parse psk ksf content failed.");
        LogMsg(PROXY_LOG_ERROR, "Get psk failed.");
        return r;
    }
    // The lock is held around DecryptPsk alone, because the key store is shared with the other
    // exchanges and with registration. pthread functions return their error code rather than
    // setting errno, so err is what gets logged.
    int err = pthread_mutex_lock(&g_mutexLock);
    if (err != 0) {
        LogMsg(PROXY_LOG_ERROR, "Get lock failed, errno = %d", err);
        LogMsg(PROXY_LOG_ERROR, "Get psk failed.");
        return 403;
    }
    // Passed by address along with the buffer; it starts as the buffer's full capacity.
    uint32_t pskLen = sizeof(x->psk);
    uint64_t d = DecryptPsk(&x->pskImage, &x->pskCipher, x->psk, &pskLen);
    pthread_mutex_unlock(&g_mutexLock);
    if (d != 0) {
        LogMsg(PROXY_LOG_ERROR, "Dravolt decrypt psk failed.");
        LogMsg(PROXY_LOG_ERROR, "Get psk failed.");
        return static_cast<int>(d);
    }
    // The PSK is used as a text: it ends at its first zero byte, and the
    // buffer keeps one zero byte beyond the longest PSK.
    x->psk[PROXY_PSK_CAPACITY - 1] = 0;
    return 0;
}

// Allocates the two tokens and the key block at the sizes the negotiated algorithms call for, then
// lets GenTokenAndKey fill them. The chain stops at the first failed allocation, and the buffers
// obtained before it stay in x for the destructor.
int ComputeTokens(Exchange *x)
{
    uint32_t tokenLen = GetHmacBufLen(x->info.hmacAlgId);
    // Must agree with the size GenTokenAndKey computes for itself, since it refuses a smaller
    // buffer with 111.
    uint32_t blockLen = GetAesAlgKeyLen(x->info.encAlgId) + PROXY_IV_LEN;
    int r = 0;
    if (!MallocBytes(&x->clientToken, tokenLen)) {
        LogMsg(PROXY_LOG_ERROR, "Dravolt malloc clientToken failed.");
        r = 71;
    } else if (!MallocBytes(&x->serverToken, tokenLen)) {
        LogMsg(PROXY_LOG_ERROR, "Dravolt malloc serverToken failed.");
        r = 71;
    } else if (!MallocBytes(&x->keyBlock, blockLen)) {
        LogMsg(PROXY_LOG_ERROR, "Dravolt malloc encKeyBlock failed.");
        r = 71;
    }
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Compute token and encKeyBlock failed.");
    } else {
        // Borrows the buffers of x without taking ownership, so nothing in p is to be freed.
        TokenKeyParam p = {x->clientRand, x->serverRand, &x->info, reinterpret_cast<const char *>(x->psk)};
        r = GenTokenAndKey(&p, &x->clientToken, &x->serverToken, &x->keyBlock);
        if (r != 0) {
            LogMsg(PROXY_LOG_ERROR, "Dravolt generate token and key failed.");
        }
    }
    // Reached on success and on failure alike. From here on the exchange works with the tokens and
    // the key block and has no more use for the PSK.
    OPENSSL_cleanse(x->psk, sizeof(x->psk));
    return r;
}

// Serializes the list as type and sends it; failures are logged by the caller.
int SendList(DtSessionCtx *session, TlvList *list, uint32_t type, int *sendRet)
{
    // Two results are kept apart: the return value reports serialization, and *sendRet the
    // transport. *sendRet is written only when serialization succeeded, so callers must check the
    // return value first.
    uint8_t *out = nullptr;
    uint32_t n = 0;
    int r = TlvSerialization(&out, type, &n, list);
    if (r != TLV_OK) {
        return r;
    }
    *sendRet = DtSendData(session, out, n);
    // The serialized buffer still belongs to this function after the send, whether or not the send
    // succeeded.
    free(out);
    return 0;
}

// Message 2. 0 when it was sent.
int SendAuthResp(DtSessionCtx *session, int code, const Exchange &x)
{
    TlvList *list = InitTlvBaseList();
    if (list == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Init auth resp tlv list failed.");
        return 51;
    }
    // The random number and the token go out only with a zero code; a failed request is answered
    // with the result code alone.
    int r = TLV_OK;
    if (code == 0) {
        // If an item can't be added, its error becomes the code, so the client is told of the
        // failure instead of receiving a success with items missing.
        if ((r = SetData2Tlv(x.serverRand.data, x.serverRand.length, "serverRandNum", list)) != TLV_OK) {
            LogMsg(PROXY_LOG_ERROR, "Set server random number to auth resp tlv failed.");
            code = r;
        } else if ((r = SetData2Tlv(x.serverToken.data, x.serverToken.length, "serverToken", list)) != TLV_OK) {
            LogMsg(PROXY_LOG_ERROR, "Set server token to auth resp tlv failed.");
            code = r;
        }
    }
    // Added last because the steps above may still change code.
    if ((r = SetInt2Tlv(code, "resultCode", list)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Set result code to auth resp tlv failed.");
        FreeList(list);
        return r;
    }
    int sent = 0;
    r = SendList(session, list, PROXY_MSG_AUTH_RESP, &sent);
    FreeList(list);
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Serialize auth resp msg failed.");
        return r;
    }
    if (sent != DT_OK) {
        LogMsg(PROXY_LOG_ERROR, "Send auth resp msg failed, ret is %d.", sent);
        return sent;
    }
    // A delivered response returns the code it carried. Success is therefore 0, while a failure
    // that was reported properly still returns its own nonzero code; CfsMsgProc compares this
    // value with what it passed in.
    return code;
}

// Returns a view of the front of the key block, not a copy: it must not be freed and is valid only
// while x is. With a 32-byte key, bytes 0 to 31 are the key and the IV starts at byte 32.
ProxyBytes KeyOf(const Exchange &x)
{
    return {x.keyBlock.data, GetAesAlgKeyLen(x.info.encAlgId)};
}

// Message 3: decrypted and checked; fills reqWkInfo.
int ParseWkReq(const uint8_t *msg, uint32_t len, Exchange *x)
{
    // The request has two layers. The outer TLV holds one encrypted item; its plaintext is a
    // second TLV with its own tag, carrying the client token and the encrypted work key. The
    // variable list serves first the one and then the other.
    TlvList *list = nullptr;
    ProxyBytes enc = {nullptr, 0};
    int r = TlvDeserialization(msg, len, &list);
    if (r != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Deserialize work key request tlv failed.");
    } else if ((r = GetTlvBytes(list, "encReqMsg", &enc)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Parse cfs encypt msg from wkReqTlv failed.");
    }
    FreeList(list);
    // Reset because the same variable is freed again at the end, and the tag check below can fail
    // before a second list exists.
    list = nullptr;
    ProxyBytes plain = {nullptr, 0};
    if (r == 0) {
        ProxyBytes key = KeyOf(*x);
        // The IV comes from the key block here, so both ends know it without sending it. The
        // response takes another way: EncryptWkResp draws a random IV and sends it in front.
        ProxyBytes iv = {x->keyBlock.data + key.length, PROXY_IV_LEN};
        if ((r = DecryptWithUnAllocOutData(x->info.encAlgId, &enc, &plain, &key, &iv)) != 0) {
            LogMsg(PROXY_LOG_ERROR, "Decypt cfs encypt msg failed.");
        }
    }
    FreeBytes(&enc);
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Parse cfs wk req msg (plaintext) failed.");
        LogMsg(PROXY_LOG_ERROR, "Parse wk request msg failed.");
        return r;
    }
    // The order of this chain matters: the tag first, then the client token, and reqWkInfo only
    // once the token matches. The token shows that the sender derived the same secret from the
    // PSK. Lengths are compared before CRYPTO_memcmp, which would otherwise read past the shorter
    // buffer; its running time does not depend on where the bytes differ.
    ProxyBytes token = {nullptr, 0};
    if (GetTagFromBuf(plain.data, plain.length) != PROXY_MSG_WK_REQ) {
        LogMsg(PROXY_LOG_ERROR, "The tag of the cfs wk request is invalid.");
        r = 171;
    } else if ((r = TlvDeserialization(plain.data, plain.length, &list)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Deserialize cfs wk request failed.");
        list = nullptr;
    } else if ((r = GetTlvBytes(list, "clientToken", &token)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Parse client token from cfsWkReqTlv failed.");
    } else if (token.length != x->clientToken.length ||
               CRYPTO_memcmp(token.data, x->clientToken.data, token.length) != 0) {
        LogMsg(PROXY_LOG_ERROR, "Verify clientToken failed.");
        r = 155;
    } else if ((r = GetTlvBytes(list, "reqWkInfo", &x->reqWkInfo)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Parse wk ciphertext from cfsWkReqTlv failed.");
    }
    FreeList(list);
    // Both hold decrypted content, so they are cleared before release, unlike enc above, which was
    // ciphertext.
    SecureFreeBytes(&token);
    SecureFreeBytes(&plain);
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Parse wk request msg failed.");
    }
    return r;
}

// Message 4 out, message 5 in: the answers of the other devices.
int ChallengeDevices(DtSessionCtx *session, ProxyBytes *challenge, int32_t *deviceNum, ProxyBytes *respBuf)
{
    // Drawn anew for each exchange, so an answer recorded earlier does not match. The caller
    // releases challenge and respBuf whatever this function returns.
    int r = GenRandomBytes(challenge, PROXY_CHALLENGE_LEN);
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Generate challenRandNum failed.");
        return r;
    }
    TlvList *list = InitTlvBaseList();
    if (list == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Init challen tlv list failed.");
        LogMsg(PROXY_LOG_ERROR, "SetChallenMsg failed.");
        return 51;
    }
    int sent = 0;
    if ((r = SetData2Tlv(challenge->data, challenge->length, "challenBuf", list)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Set challenRandNum tlv failed.");
        LogMsg(PROXY_LOG_ERROR, "SetChallenMsg failed.");
    } else if ((r = SendList(session, list, PROXY_MSG_CHALLENGE, &sent)) != 0) {
        LogMsg(PROXY_LOG_ERROR, "Serialize challen resp msg failed.");
        LogMsg(PROXY_LOG_ERROR, "SetChallenMsg failed.");
    } else if (sent != DT_OK) {
        LogMsg(PROXY_LOG_ERROR, "Send challen msg failed, ret is %d.", sent);
        r = sent;
    }
    FreeList(list);
    if (r != 0) {
        return r;
    }
    // The agent passes the challenge on and returns the answers in one message: a device count,
    // and one buffer with the answers laid end to end.
    uint8_t *msg = nullptr;
    uint32_t len = 0;
    if ((r = DtReceiveData(session, &msg, &len)) != DT_OK) {
        LogMsg(PROXY_LOG_ERROR, "Receive resp msg from quenmar failed, ret is %d.", r);
        return r;
    }
    list = nullptr;
    // The range check on deviceNum is what lets VerifyAnswers cast it to unsigned and index its
    // fixed array of PROXY_MAX_GROUP_DEVICES ids. With a count of 0 the answer buffer isn't looked
    // for and respBuf stays empty.
    if ((r = TlvDeserialization(msg, len, &list)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Failed to deserialize tlv.");
    } else if ((r = GetIntFromTlv(deviceNum, "deviceNum", list)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Failed to parse deviceNum.");
    } else if (*deviceNum > PROXY_MAX_GROUP_DEVICES || *deviceNum < 0) {
        LogMsg(PROXY_LOG_ERROR, "The deviceNum is invalid.");
        r = 111;
    } else if (*deviceNum > 0 && (r = GetTlvBytes(list, "respBuf", respBuf)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Failed to parse respBuf.");
    }
    FreeList(list);
    free(msg);
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "GetRespMsg failed, ret is %d.", r);
    }
    return r;
}

// Makes sure an answer comes from a device not counted yet. It returns 1 if the id is among the
// count ids already accepted or is this device's own, 502 if the own id can't be read, and 0
// otherwise.
int CheckDeviceId(uint32_t id, const uint32_t *seen, int count)
{
    for (int i = 0; i < count; ++i) {
        if (seen[i] == id) {
            LogMsg(PROXY_LOG_ERROR, "Verification failed. The devId to be checked already exists.");
            return 1;
        }
    }
    // The same lookup ChallenProcess uses to write its id into an answer, so the two values are
    // comparable. Without it, this device could answer its own challenge and pass for another one.
    uint32_t own = 0;
    if (drvGetDevIDByLocalDevID(0, &own) != 0) {
        LogMsg(PROXY_LOG_ERROR, "Get devId by local devId failed.");
        return 502;
    }
    if (own == id) {
        LogMsg(PROXY_LOG_ERROR, "Verification failed. The devId to be checked is the same as local devId.");
        return 1;
    }
    return 0;
}

// Decrypts each answer and checks its length, the echoed challenge and the device id, stopping at
// the first failure. Decryption uses the group's domain, so the master key has to be registered
// before this call; DecryptWorkKey does that and holds the lock throughout.
int VerifyAnswers(const ProxyBytes &challenge, int32_t deviceNum, const ProxyBytes &respBuf)
{
    if (deviceNum == 0) {
        if (g_proxySettings.allowSingleDeviceGroup == 0) {
            // Without answers nothing shows that another device holds the
            // master key: refused unless a one-device group is allowed.
            LogMsg(PROXY_LOG_ERROR, "No device answered the challenge and a single-device group is not allowed.");
            return PROXY_ERR_SINGLE_DEVICE;
        }
        LogMsg(PROXY_LOG_INFO, "No need to verify challenge.");
        return 0;
    }
    // All answers have the same size, so the buffer is cut evenly; the zero case has returned
    // above, so the division is defined. Three answers in 192 bytes give slices of 64, at offsets
    // 0, 64 and 128.
    uint32_t slice = respBuf.length / static_cast<uint32_t>(deviceNum);
    uint32_t seen[PROXY_MAX_GROUP_DEVICES] = {};
    ProxyBytes plain = {nullptr, 0};
    // Sized for the whole response, more than any one slice needs. An empty response asks for 1
    // byte instead of 0 and then fails in the loop.
    if (!MallocBytes(&plain, respBuf.length == 0 ? 1 : respBuf.length)) {
        return 71;
    }
    int r = 0;
    for (int i = 0; i < deviceNum && r == 0; ++i) {
        // Reset on each turn, because the decryption replaces the capacity with the length it
        // produced.
        uint32_t n = plain.length;
        // Every device answers with AES-256-GCM and no HMAC.
        uint64_t d = SdpDecryptExpectEx(PROXY_GROUP_DOMAIN, PROXY_CIPHER_ALG, 0,
                                        respBuf.data + static_cast<uint32_t>(i) * slice, slice, plain.data, &n);
        if (d != 0) {
            LogMsg(PROXY_LOG_ERROR, "Kzr decrypt resp failed, KZR errorCode = %d", static_cast<int>(d));
            r = static_cast<int>(d);
        } else if (n != PROXY_CHALLENGE_ANSWER_LEN) {
            LogMsg(PROXY_LOG_ERROR, "Verify challenge failed. The challenge msg len is invalid.");
            r = 503;
        } else if (CRYPTO_memcmp(plain.data, challenge.data, PROXY_CHALLENGE_LEN) != 0) {
            r = 1004;
        } else {
            // Bytes after the challenge are the answering device's id, little-endian as
            // ChallenProcess wrote them. The exact length check above guarantees they are present.
            uint32_t id = LoadU32(plain.data + PROXY_CHALLENGE_LEN);
            if ((r = CheckDeviceId(id, seen, i)) != 0) {
                LogMsg(PROXY_LOG_ERROR, "Check device id failed, ret = %d", r);
            } else {
                // Recorded only once accepted. Turn i passes i as the count, so the ids compared
                // are those of the earlier answers.
                seen[i] = id;
            }
        }
        // Wipes the whole buffer between answers, so nothing of one is left when the next is
        // decrypted.
        OPENSSL_cleanse(plain.data, plain.length);
        if (r != 0) {
            LogMsg(PROXY_LOG_ERROR, "CheckResp failed, ret is %d.", r);
        }
    }
    SecureFreeBytes(&plain);
    if (r == 0) {
        LogMsg(PROXY_LOG_INFO, "Verify challenge succeed.");
    }
    return r;
}

// Message 4 out and message 5 in with no lock held, so an agent slow to
// answer holds no other exchange up; then the store steps under the lock:
// a store left by a proxy that died mid-exchange is erased, the group
// master key registered, the answers verified and the work key decrypted,
// and the store is gone again before the lock is released.
int DecryptWorkKey(DtSessionCtx *session, Exchange *x)
{
    // These two belong to this function and are released on each of its three ways out.
    ProxyBytes challenge = {nullptr, 0};
    ProxyBytes respBuf = {nullptr, 0};
    int32_t deviceNum = 0;
    int r = ChallengeDevices(session, &challenge, &deviceNum, &respBuf);
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "challenge device failed.");
        SecureFreeBytes(&challenge);
        FreeBytes(&respBuf);
        return r;
    }
    int err = pthread_mutex_lock(&g_mutexLock);
    if (err != 0) {
        LogMsg(PROXY_LOG_ERROR, "Get lock failed, errno = %d", err);
        SecureFreeBytes(&challenge);
        FreeBytes(&respBuf);
        return 403;
    }
    (void)EraseDeviceKsf();
    r = static_cast<int>(DeviceKzrInit(nullptr));
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Kzr initialization for wk decryption failed.");
    } else {
        // Each step depends on the one before: the answers can't be decrypted until the master key
        // is registered, and the work key is not touched until the answers are verified.
        if ((r = static_cast<int>(
                 RegisterMkCipherText(&x->mk[0], &x->mk[1], PROXY_GROUP_DOMAIN, PROXY_GROUP_KEY_ID))) != 0) {
            LogMsg(PROXY_LOG_ERROR, "Register master key ciphertext to kzr-ca failed.");
        } else if ((r = VerifyAnswers(challenge, deviceNum, respBuf)) != 0) {
            LogMsg(PROXY_LOG_ERROR, "challenge device failed.");
        } else if ((r = static_cast<int>(DecryptDataKey(&x->reqWkInfo, &x->workKey))) != 0) {
            LogMsg(PROXY_LOG_ERROR, "Decrypt work key ciphertext failed.");
        }
        // Pairs with a successful DeviceKzrInit only, hence its place inside the else branch.
        KzrFinalize();
    }
    (void)EraseDeviceKsf();
    pthread_mutex_unlock(&g_mutexLock);
    SecureFreeBytes(&challenge);
    FreeBytes(&respBuf);
    return r;
}

// Message 6: the type-1 message encrypted under the key block.
int SendWkResp(DtSessionCtx *session, int code, Exchange *x)
{
    TlvList *list = InitTlvBaseList();
    if (list == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Init wk resp tlv list failed.");
        LogMsg(PROXY_LOG_ERROR, "Generate wk resp msg failed.");
        return 51;
    }
    int r = TLV_OK;
    // Only a success carries the work key; after a failure the message holds just the result code.
    if (code == 0 && (r = SetData2Tlv(x->workKey.data, x->workKey.length, "respWkInfo", list)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Set wk plaintext to wk resp tlv failed.");
        code = r;
    }
    uint8_t *plainData = nullptr;
    uint32_t plainLen = 0;
    if ((r = SetInt2Tlv(code, "resultCode", list)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Set result code to wk resp tlv failed.");
    } else if ((r = TlvSerialization(&plainData, PROXY_MSG_WK_RESP, &plainLen, list)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Serialize wk resp msg failed.");
    }
    FreeList(list);
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Generate wk resp msg failed.");
        return r;
    }
    // Takes over the serialized buffer, which may contain the work key in clear, so that
    // SecureFreeBytes clears it once it has been encrypted.
    ProxyBytes plain = {plainData, plainLen};
    ProxyBytes enc = {nullptr, 0};
    r = EncryptWkResp(x->info.encAlgId, &x->keyBlock, &plain, &enc);
    SecureFreeBytes(&plain);
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Encrypt wk resp failed.");
        return r;
    }
    r = DtSendData(session, enc.data, enc.length);
    FreeBytes(&enc);
    if (r != DT_OK) {
        LogMsg(PROXY_LOG_ERROR, "Send encrypted wk resp msg failed, ret is %d.", r);
    }
    return r;
}

} // namespace

extern "C" {

// Vets the parameters the client chose before they reach a derivation. Algorithm ids run from 0 to
// 2 and the iteration count from 10000 to 10000000, limits included: 9999 gives 168, while an id
// of 3 gives 166 for either HMAC field and 153 for the cipher.
int CheckNegotInfo(const NegotInfo *info)
{
    if (info == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "The negot info is null.");
        return 111;
    }
    if (info->deriveHmacAlgId > 2 || info->hmacAlgId > 2) {
        LogMsg(PROXY_LOG_ERROR,
               "Check negotInfo failed: the hmacAlgId is invalid (deriveHmacAlgId = %d, hmacAlgId = %d).",
               static_cast<int>(info->deriveHmacAlgId), static_cast<int>(info->hmacAlgId));
        return 166;
    }
    if (info->deriveKeyIterNum < kIterMin || info->deriveKeyIterNum > kIterMax) {
        LogMsg(PROXY_LOG_ERROR, "Check negotInfo failed: the deriveKeyIterNum is invalid (%u).",
               info->deriveKeyIterNum);
        return 168;
    }
    if (info->encAlgId > 2) {
        LogMsg(PROXY_LOG_ERROR, "Check negotInfo failed: the encAlgId is invalid (%d).",
               static_cast<int>(info->encAlgId));
        return 153;
    }
    return 0;
}

// Derives everything from the PSK and the two random numbers, so both ends get the same values
// without sending a key. PBKDF2 turns the PSK into a secret; an HMAC of each random number under
// it gives that side's token; a second PBKDF2 over the secret gives the key block. Output buffers
// belong to the caller and must be allocated already, with length holding their capacity; on
// success length becomes the size written.
int GenTokenAndKey(const TokenKeyParam *param, ProxyBytes *clientToken, ProxyBytes *serverToken,
                   ProxyBytes *keyBlock)
{
    const char *bad = nullptr;
    if (param == nullptr || !ValidRand(param->clientRandNum) || !ValidRand(param->serverRandNum) ||
        param->negotInfo == nullptr) {
        bad = "CalParam is invalid.";
    } else if (param->clientRandNum.length < PROXY_RAND_LEN || param->serverRandNum.length < PROXY_RAND_LEN) {
        bad = "RandNum len invalid.";
    } else if (param->negotInfo->encAlgId > 2) {
        bad = "Encryption algorithm does not support.";
    } else if (param->negotInfo->hmacAlgId > 2) {
        bad = "Hmac algorithm does not support.";
    } else if (param->psk == nullptr) {
        bad = "Psk is invlaid.";
    }
    if (bad != nullptr) {
        LogMsg(PROXY_LOG_ERROR, "%s", bad);
        LogMsg(PROXY_LOG_ERROR, "RandNum is invalid.");
        LogMsg(PROXY_LOG_ERROR, "Check param is invalid when generate token and key.");
        return 111;
    }
    const NegotInfo &n = *param->negotInfo;
    uint32_t tokenLen = GetHmacBufLen(n.hmacAlgId);
    uint32_t blockLen = GetAesAlgKeyLen(n.encAlgId) + PROXY_IV_LEN;
    if (clientToken == nullptr || clientToken->data == nullptr || clientToken->length < tokenLen ||
        serverToken == nullptr || serverToken->data == nullptr || serverToken->length < tokenLen ||
        keyBlock == nullptr || keyBlock->data == nullptr || keyBlock->length < blockLen) {
        LogMsg(PROXY_LOG_ERROR, "Check param is invalid when generate token and key.");
        return 111;
    }
    uint8_t salt[PROXY_RAND_LEN];
    // XOR gives both ends the same salt regardless of which random number is whose: 0x5A and 0x0F
    // give 0x55 either way. Only the first PROXY_RAND_LEN bytes enter the salt; the HMACs below
    // cover the full lengths.
    for (uint32_t i = 0; i < PROXY_RAND_LEN; ++i) {
        salt[i] = param->clientRandNum.data[i] ^ param->serverRandNum.data[i];
    }
    const EVP_MD *d1 = GetDigestByAlgId(n.deriveHmacAlgId);
    const EVP_MD *d2 = GetDigestByAlgId(n.hmacAlgId);
    uint8_t secret[kSecretLen];
    int r = 0;
    // strlen ends the PSK at its first zero byte, so the text has to be terminated; ParseAuthData
    // forces a zero into the last byte of its buffer for this.
    if (PKCS5_PBKDF2_HMAC(param->psk, static_cast<int>(strlen(param->psk)), salt, sizeof(salt),
                          static_cast<int>(n.deriveKeyIterNum), d1, kSecretLen, secret) != 1) {
        LogMsg(PROXY_LOG_ERROR, "Derive mk failed.");
        OPENSSL_cleanse(secret, sizeof(secret));
        return 91;
    }
    unsigned int outLen = 0;
    // The client token is computed over the client's random number and the server token over the
    // server's. The proxy sends the second in message 2 and expects the first in message 3.
    if (HMAC(d2, secret, kSecretLen, param->clientRandNum.data, param->clientRandNum.length, clientToken->data,
             &outLen) == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Compute clientToken failed.");
        r = 92;
    } else {
        clientToken->length = outLen;
        if (HMAC(d2, secret, kSecretLen, param->serverRandNum.data, param->serverRandNum.length, serverToken->data,
                 &outLen) == nullptr) {
            LogMsg(PROXY_LOG_ERROR, "Compute correctToKen failed.");
            r = 92;
        } else {
            serverToken->length = outLen;
        }
    }
    // Uses the derived secret as password in place of the PSK. Its length is passed explicitly
    // because it is binary and may contain zero bytes. The output fills the AES key and the IV in
    // one run.
    if (r == 0 && PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(secret), kSecretLen, salt, sizeof(salt),
                                    static_cast<int>(n.deriveKeyIterNum), d1, static_cast<int>(blockLen),
                                    keyBlock->data) != 1) {
        LogMsg(PROXY_LOG_ERROR, "Derive encKeyBlock failed.");
        r = 91;
    }
    if (r == 0) {
        keyBlock->length = blockLen;
    }
    OPENSSL_cleanse(secret, sizeof(secret));
    return r;
}

// Allocates the three outputs and fills them through GenTokenAndKey. On 0 the caller owns all
// three; on a failure they have been released.
int CalcAuthData(const TokenKeyParam *param, ProxyBytes *clientToken, ProxyBytes *serverToken,
                 ProxyBytes *keyBlock)
{
    if (param == nullptr || param->negotInfo == nullptr || clientToken == nullptr || serverToken == nullptr ||
        keyBlock == nullptr) {
        return 111;
    }
    uint32_t tokenLen = GetHmacBufLen(param->negotInfo->hmacAlgId);
    uint32_t keyLen = GetAesAlgKeyLen(param->negotInfo->encAlgId);
    // A zero length means there is no usable size for the algorithm id; this is checked before
    // anything is allocated.
    if (tokenLen == 0 || keyLen == 0) {
        return 111;
    }
    if (!MallocBytes(clientToken, tokenLen)) {
        LogMsg(PROXY_LOG_ERROR, "Failed to allocate memory for client token.");
        return 71;
    }
    if (!MallocBytes(serverToken, tokenLen)) {
        LogMsg(PROXY_LOG_ERROR, "Failed to allocate memory for server token.");
        FreeBytes(clientToken);
        return 71;
    }
    if (!MallocBytes(keyBlock, keyLen + PROXY_IV_LEN)) {
        LogMsg(PROXY_LOG_ERROR, "Failed to allocate memory for enc block.");
        FreeBytes(clientToken);
        FreeBytes(serverToken);
        return 71;
    }
    int r = GenTokenAndKey(param, clientToken, serverToken, keyBlock);
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Generate token and key failed.");
        // Cleared and not just freed, as the derivation may have written part of the results
        // before it failed. The allocation failures above have nothing secret to clear.
        SecureFreeBytes(clientToken);
        SecureFreeBytes(serverToken);
        SecureFreeBytes(keyBlock);
    }
    return r;
}

// Produces one buffer holding the IV, the ciphertext and the GCM tag in that order. Just the key
// part of keyBlock is used here, not the IV behind it. out must come in empty: a non-null pointer
// is refused, so an existing buffer isn't lost. On failure out is released again.
int EncryptWkResp(uint32_t encAlgId, const ProxyBytes *keyBlock, const ProxyBytes *plain, ProxyBytes *out)
{
    uint32_t keyLen = GetAesAlgKeyLen(encAlgId);
    // The upper limit on the plaintext keeps the size sum below from wrapping around in 32 bits,
    // which would allocate too little.
    if (keyLen == 0 || keyBlock == nullptr || keyBlock->data == nullptr || keyBlock->length < keyLen ||
        plain == nullptr || plain->data == nullptr || plain->length == 0 || out == nullptr || out->data != nullptr ||
        plain->length > 0x7FFFFFFFu) {
        return 111;
    }
    if (!MallocBytes(out, PROXY_IV_LEN + plain->length + PROXY_GCM_TAG_LEN)) {
        return 71;
    }
    // A fresh IV for every response: the key never meets the same IV twice.
    int r = GetRandomNum(out->data, PROXY_IV_LEN);
    if (r == 0) {
        ProxyBytes key = {keyBlock->data, keyLen};
        ProxyBytes iv = {out->data, PROXY_IV_LEN};
        // A view into out past the IV, with room for the tag. A 100-byte plaintext therefore gets
        // a body of 100 bytes plus PROXY_GCM_TAG_LEN.
        ProxyBytes body = {out->data + PROXY_IV_LEN, plain->length + PROXY_GCM_TAG_LEN};
        r = Encrypt(encAlgId, plain, &body, &key, &iv);
    }
    if (r != 0) {
        SecureFreeBytes(out);
    }
    return r;
}

// Runs one exchange from message 1 to message 6 on the calling thread. A request that can't be
// parsed, or lacks the master key items, ends without a response. Later failures before message 2
// are reported in message 2, and those after it in message 6.
int CfsMsgProc(DtSessionCtx *session, const uint8_t *msg, uint32_t len)
{
    Exchange x;
    TlvList *list = nullptr;
    int r = TlvDeserialization(msg, len, &list);
    if (r != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Deserialize auth req tlv failed.");
        LogMsg(PROXY_LOG_ERROR, "Proc client authentication request messages failed.");
        return r;
    }
    if ((r = GetMkCipherFromTlv(list, x.mk)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Parse mk info from auth req tlv failed.");
        LogMsg(PROXY_LOG_ERROR, "Proc client authentication request messages failed.");
        FreeList(list);
        return r;
    }
    if ((r = GenRandomBytes(&x.serverRand, PROXY_RAND_LEN)) != 0) {
        LogMsg(PROXY_LOG_ERROR, "Generate serverRandNum failed.");
    } else if ((r = ParseAuthData(list, &x)) != 0) {
        LogMsg(PROXY_LOG_ERROR, "Parse auth data (psk, client rand num, negotiation info) failed.");
    } else {
        r = ComputeTokens(&x);
    }
    FreeList(list);
    // Repeats the clearing in ComputeTokens for the case where ParseAuthData failed and
    // ComputeTokens never ran.
    OPENSSL_cleanse(x.psk, sizeof(x.psk));
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Proc auth data failed.");
    }
    int sent = SendAuthResp(session, r, x);
    // With r at 0, any other value means the client did not get a success response. When r is
    // already nonzero, the branch below reports that first error instead.
    if (sent != r && r == 0) {
        // The response could not be built or sent: the exchange ends.
        LogMsg(PROXY_LOG_ERROR, "Send auth response failed.");
        LogMsg(PROXY_LOG_ERROR, "Proc client authentication request messages failed.");
        return sent;
    }
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Proc client authentication request messages failed.");
        return r;
    }

    uint8_t *req = nullptr;
    uint32_t reqLen = 0;
    r = DtReceiveData(session, &req, &reqLen);
    if (r != DT_OK) {
        LogMsg(PROXY_LOG_ERROR, "Receive work key decrypt msg from quenmar failed, ret is %d.", r);
    } else {
        r = ParseWkReq(req, reqLen, &x);
        if (r == 0) {
            r = DecryptWorkKey(session, &x);
        }
    }
    // The request buffer belongs to this function after the receive.
    if (req != nullptr) {
        OPENSSL_cleanse(req, reqLen);
        free(req);
    }
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Proc work key decrypt msg failed, ret is %d.", r);
    }
    // The agent learns every failure after the keys exist, encrypted.
    int s = SendWkResp(session, r, &x);
    if (s != 0) {
        LogMsg(PROXY_LOG_ERROR, "Send work key response msg failed, ret is %d.", s);
        // An earlier failure keeps its code; a send error is returned only if everything before it
        // succeeded.
        if (r == 0) {
            r = s;
        }
    }
    if (r != 0) {
        LogMsg(PROXY_LOG_ERROR, "Proc client work key request message failed.");
    } else {
        LogMsg(PROXY_LOG_INFO, "Proc client work key request message success.");
    }
    return r;
}

} // extern "C"
