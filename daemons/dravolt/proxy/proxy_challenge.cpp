// The challenge and the master-key registration: both bind this device to
// the group master key under g_mutexLock, with the transient key store
// created for the exchange and erased after it.
#include <errno.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include "nortam/tlv.h"
#include "proxy_exchange.h"
#include "proxy_kzr.h"
#include "proxy_log.h"
#include "proxy_msg.h"
#include "proxy_tee.h"
#include "sdp.h"
#include "varnok/devid.h"

namespace {

// Appends a byte item; on failure logs the line and gives the library's code.
int Put(TlvList *list, const char *name, const ProxyBytes &b, const char *failLog)
{
    // The library's code is passed on unchanged, which lets BuildRegResp chain calls and stop at
    // the first failure.
    int r = SetData2Tlv(b.data, b.length, name, list);
    if (r != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "%s", failLog);
    }
    return r;
}

// Results of one registration. Everything starts empty, so RegisterMkProc can hand it to
// BuildRegResp even when RegisterLocked never ran. In mk, index 0 is the ciphertext and index 1
// the HMAC. The destructor clears the buffers on return, after the reply has been serialized from
// them.
struct RegOut {
    ProxyBytes ksf = {nullptr, 0};
    ProxyBytes mk[2] = {{nullptr, 0}, {nullptr, 0}};
    ProxyBytes pskCipher = {nullptr, 0};
    ProxyBytes pskHash = {nullptr, 0};
    ~RegOut()
    {
        SecureFreeBytes(&ksf);
        SecureFreeBytes(&mk[0]);
        SecureFreeBytes(&mk[1]);
        SecureFreeBytes(&pskCipher);
        SecureFreeBytes(&pskHash);
    }
};

// Builds a reply for success and failure alike. The return value tells only whether the reply
// exists: reporting code 403 successfully still returns 0. reply is written only in that case.
int BuildRegResp(int code, const RegOut &o, ProxyBytes *reply)
{
    TlvList *list = InitTlvBaseList();
    if (list == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Generate reg mk respmsg: Init Tlv List failed.");
        LogMsg(PROXY_LOG_ERROR, "Failed to generate register mk response msg.");
        return 51;
    }
    int r = SetInt2Tlv(code, "resultCode", list);
    if (r != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Generate reg mk respmsg: set resultCode to respMsg failed.");
    }
    // The five items go out only with code 0. The && chain stops at the first one that can't be
    // added, and r then keeps that error, so no partial reply is serialized.
    if (r == TLV_OK && code == 0) {
        if ((r = Put(list, "ksf", o.ksf, "Generate reg mk respmsg: set ksfContent to respMsg failed.")) == 0 &&
            (r = Put(list, "mk_cipher_text", o.mk[0], "Generate reg mk respmsg: set mkCipherText to respMsg failed.")) ==
                0 &&
            (r = Put(list, "mk_hmac", o.mk[1], "Generate reg mk respmsg: set mkHmac to respMsg failed.")) == 0 &&
            (r = Put(list, "psk_cipher_text", o.pskCipher,
                     "Generate reg mk respmsg: set pskCipherText to respMsg failed.")) == 0) {
            r = Put(list, "psk_cipher_hash", o.pskHash, "Generate reg mk respmsg: set pskCipherHash to respMsg failed.");
        }
    }
    uint8_t *out = nullptr;
    uint32_t outLen = 0;
    if (r == TLV_OK && (r = TlvSerialization(&out, PROXY_MSG_REG_MK_RESP, &outLen, list)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Generate reg mk respmsg: tlv serialize failed.");
    }
    FreeList(list);
    if (r != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Failed to generate register mk response msg.");
        return r;
    }
    // Hands the serialized buffer over to the caller, who has to free it.
    reply->data = out;
    reply->length = outLen;
    LogMsg(PROXY_LOG_INFO, "Generate register mk response msg successfully.");
    return 0;
}

// Steps under the lock: fresh transient store, the TA's decryption, the
// PSK's encryption under the PSK store. Fills o; the first failure's code.
int RegisterLocked(const ProxyBytes &tlsBuf, const ProxyBytes *image, TEEC_Session *tee, RegOut *o)
{
    // A failed erase is logged but does not stop the registration; the initialization that follows
    // decides whether to go on.
    if (EraseDeviceKsf() != 0) {
        LogMsg(PROXY_LOG_ERROR, "Secure erase ksf file failed when register mk.");
    }
    if (DeviceKzrInit(nullptr) != 0) {
        LogMsg(PROXY_LOG_ERROR, "Kzr initialization error when register mk.");
        (void)EraseDeviceKsf();
        return 950;
    }
    int ret = 0;
    // Both may hold the PSK in clear. They stay local so that they are cleared here and never
    // reach RegOut or the reply.
    ProxyBytes fromTa = {nullptr, 0};
    ProxyBytes psk = {nullptr, 0};
    if (!MallocBytes(&fromTa, PROXY_REG_MSG_BUF)) {
        LogMsg(PROXY_LOG_ERROR, "Malloc msgFromTa fail when reg mk.");
        ret = 71;
    } else if (!MallocBytes(&o->mk[0], PROXY_REG_MK_BUF)) {
        LogMsg(PROXY_LOG_ERROR, "Malloc mkCipherText fail when reg mk.");
        ret = 71;
    } else if (!MallocBytes(&o->mk[1], PROXY_REG_MK_BUF)) {
        LogMsg(PROXY_LOG_ERROR, "Malloc mkHmac fail when reg mk.");
        ret = 71;
    }
    // Remembered because the call to the TA receives fromTa by address and can change its length;
    // the clearing further down needs the original size.
    uint32_t fromTaCap = fromTa.length;
    if (ret == 0) {
        // One call yields both results: the message with the PSK goes into fromTa, while the
        // master key's ciphertext and HMAC go straight into the buffers of o.
        TEEC_Result t = GetRegCipherMkAndPskFromTa(&tlsBuf, &fromTa, o->mk, tee);
        if (t != TEEC_SUCCESS) {
            LogMsg(PROXY_LOG_ERROR, "Decrypt the parameters required to reg mk failed, resultCode is 0x%x.", t);
            ret = static_cast<int>(t);
        }
    }
    if (ret == 0) {
        TlvList *list = nullptr;
        // The tag is checked before parsing, so a message of another type is refused with 56
        // instead of being searched for items.
        if (GetTagFromBuf(fromTa.data, fromTa.length) != PROXY_MSG_REG_MK) {
            LogMsg(PROXY_LOG_ERROR, "Tls buf msgFromTa tag is invalid.");
            ret = 56;
        } else if ((ret = TlvDeserialization(fromTa.data, fromTa.length, &list)) != TLV_OK) {
            LogMsg(PROXY_LOG_ERROR, "Failed to deserialization tlv when get mk info from msgFromTa.");
        } else if ((ret = GetTlvBytes(list, "pskCipherHash", &o->pskHash)) != TLV_OK) {
            LogMsg(PROXY_LOG_ERROR, "Failed to parse pskCipherHash from msgFromTa.");
            LogMsg(PROXY_LOG_ERROR, "Failed to parse mk and psk from msg from ta.");
        } else if ((ret = GetTlvBytes(list, "psk", &psk)) != TLV_OK) {
            LogMsg(PROXY_LOG_ERROR, "Failed to parse psk from msgFromTa.");
            LogMsg(PROXY_LOG_ERROR, "Failed to parse mk and psk from msg from ta.");
        }
        FreeList(list);
        if (ret != 0) {
            LogMsg(PROXY_LOG_ERROR, "Decrypt the parameters required to reg mk failed, resultCode is %d.", ret);
        }
    }
    // The message from the TA holds the PSK in clear: cleared over its whole capacity.
    fromTa.length = fromTaCap;
    SecureFreeBytes(&fromTa);
    // The transient store is closed and erased before EncryptPsk runs, because the PSK is
    // encrypted under a different store. This happens after a failure too, so the next holder of
    // the lock finds nothing left over.
    KzrFinalize();
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to get mk and psk from TA when register mk.");
    }
    if (EraseDeviceKsf() != 0) {
        LogMsg(PROXY_LOG_ERROR, "Secure erase ksf file failed when register mk.");
    }
    if (ret == 0) {
        // image is the PSK store sent with the request, or null if there was none. Reading the
        // store's content comes after the encryption, so the reply carries the image that belongs
        // to this ciphertext; DecryptPsk needs the matching pair later.
        uint64_t r = EncryptPsk(image, &psk, &o->pskCipher);
        if (r != 0) {
            LogMsg(PROXY_LOG_ERROR, "Failed to encrypt psk, ret = %d.", static_cast<int>(r));
            LogMsg(PROXY_LOG_ERROR, "Failed to encrypt psk.");
            ret = static_cast<int>(r);
        } else if ((r = GetKsfContent(&o->ksf, 1)) != 0) {
            LogMsg(PROXY_LOG_ERROR, "Failed to get new psk ksf content.");
            LogMsg(PROXY_LOG_ERROR, "Failed to encrypt psk.");
            ret = static_cast<int>(r);
        }
    }
    SecureFreeBytes(&psk);
    return ret;
}

} // namespace

extern "C" {

// Fetches a byte item by name. out is written only on success, so a failure leaves the caller's
// empty value as it was. The buffer is separate from the list: callers free the list first, go on
// using the bytes, and release them with FreeBytes or SecureFreeBytes.
int GetTlvBytes(const TlvList *list, const char *name, ProxyBytes *out)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int r = GetDataAndLenFromTlv(&data, &len, name, list);
    if (r == TLV_OK) {
        out->data = data;
        out->length = len;
    }
    return r;
}

// Fetches the pair or nothing: if the HMAC is missing, the ciphertext already fetched is released.
// Used for both the authentication request and the challenge, which name these items alike.
int GetMkCipherFromTlv(const TlvList *list, ProxyBytes mk[2])
{
    int r = GetTlvBytes(list, "mkCipherText", &mk[0]);
    if (r != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Get mkCipherText from auth req tlv failed.");
        return r;
    }
    r = GetTlvBytes(list, "mkHmac", &mk[1]);
    if (r != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Get mkHmac from auth req tlv failed.");
        SecureFreeBytes(&mk[0]);
    }
    return r;
}

// Parses the request, registers under the lock and builds a reply whatever happened. It returns 0
// on success, the first failure's code if that could be reported, and 1 if no reply could be
// built; reply is then untouched.
int RegisterMkProc(const ProxyBytes *msg, ProxyBytes *reply, TEEC_Session *session)
{
    RegOut out;
    ProxyBytes tlsBuf = {nullptr, 0};
    ProxyBytes image = {nullptr, 0};
    TlvList *list = nullptr;
    int ret = TlvDeserialization(msg->data, msg->length, &list);
    if (ret != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Failed to deserialize tlv.");
        LogMsg(PROXY_LOG_ERROR, "Failed to deserialize register mk request msg.");
    } else if ((ret = GetTlvBytes(list, "tlsBuf", &tlsBuf)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Failed to parse tlsBuf.");
        LogMsg(PROXY_LOG_ERROR, "Failed to deserialize register mk request msg.");
    } else {
        // The store image is optional. An absent item is only logged and leaves image empty,
        // whereas other errors from the lookup end the request.
        int k = GetTlvBytes(list, "ksf", &image);
        if (k == TLV_ERR_ABSENT) {
            LogMsg(PROXY_LOG_WARN, "Ksf concent is not found in tlv.");
        } else if (k != TLV_OK) {
            LogMsg(PROXY_LOG_ERROR, "Failed to parse ksf.");
            LogMsg(PROXY_LOG_ERROR, "Failed to deserialize register mk request msg.");
            ret = k;
        }
    }
    FreeList(list);
    if (ret == 0) {
        int err = pthread_mutex_lock(&g_mutexLock);
        if (err != 0) {
            LogMsg(PROXY_LOG_ERROR, "Failed to get lock, errno = %d", err);
            ret = 403;
        } else {
            // An absent image and one of zero length are treated the same: both become null. The
            // lock covers the whole registration, while parsing and building the reply stay
            // outside it.
            ret = RegisterLocked(tlsBuf, image.length != 0 ? &image : nullptr, session, &out);
            pthread_mutex_unlock(&g_mutexLock);
        }
    }
    FreeBytes(&tlsBuf);
    SecureFreeBytes(&image);
    return BuildRegResp(ret, out, reply) != 0 ? 1 : ret;
}

// The other half of ChallengeDevices and VerifyAnswers: returns the received challenge with this
// device's id appended, encrypted under the group master key. An answer that decrypts shows that
// this device could use the key. Nothing is sent on a failure before the final send; the caller
// gets the code.
int ChallenProcess(DtSessionCtx *session, const uint8_t *msg, uint32_t len)
{
    TlvList *list = nullptr;
    ProxyBytes challenge = {nullptr, 0};
    ProxyBytes mk[2] = {{nullptr, 0}, {nullptr, 0}};
    ProxyBytes answer = {nullptr, 0};
    ProxyBytes plain = {nullptr, 0};
    int ret = TlvDeserialization(msg, len, &list);
    if (ret != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Failed to deserialize tlv from challenge msg.");
    } else if ((ret = GetTlvBytes(list, "challenBuf", &challenge)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Failed to parse challenBuf.");
    } else if ((ret = GetMkCipherFromTlv(list, mk)) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Parse mk info from challen req tlv failed.");
    }
    // The items taken from the list have their own buffers and remain valid after this.
    FreeList(list);
    uint32_t devId = 0;
    if (ret == 0) {
        // The order guards the copy that follows: both buffers must exist, and a challenge longer
        // than the plaintext buffer is refused with 72 before memcpy could overrun it.
        if (!MallocBytes(&answer, PROXY_CHALLENGE_BUF)) {
            LogMsg(PROXY_LOG_ERROR, "Malloc respBuf fail when process challenge.");
            ret = 71;
        } else if (!MallocBytes(&plain, PROXY_CHALLENGE_ANSWER_LEN)) {
            LogMsg(PROXY_LOG_ERROR, "Malloc challenge msg fail when process challenge.");
            ret = 71;
        } else if (challenge.length > PROXY_CHALLENGE_ANSWER_LEN) {
            LogMsg(PROXY_LOG_ERROR, "Failed to copy the original challenge message.");
            ret = 72;
        } else if (drvGetDevIDByLocalDevID(0, &devId) != 0) {
            LogMsg(PROXY_LOG_ERROR, "Failed to get devid by local devid.");
            ret = 502;
        } else {
            // A shorter challenge is zero-padded to 32 bytes; the device id
            // takes bytes 32..35 whatever the challenge held there.
            if (challenge.length != 0) {
                memcpy(plain.data, challenge.data, challenge.length);
            }
            // Little-endian, the counterpart of LoadU32 in VerifyAnswers. An id of 0x00010203 is
            // stored as 03 02 01 00 and read back as the same number.
            for (int i = 0; i < 4; ++i) {
                plain.data[PROXY_CHALLENGE_LEN + i] = static_cast<uint8_t>(devId >> (8 * i));
            }
            LogMsg(PROXY_LOG_INFO, "Set devId to challenge massage successfully.");
        }
    }
    // The store steps under the lock: a store left by a proxy that died
    // mid-exchange is erased first, the answer is made, and the store is
    // gone before the lock is released. The answer is sent after that, so
    // an agent slow to read it holds no other exchange up.
    uint32_t outLen = answer.length;
    if (ret == 0) {
        int err = pthread_mutex_lock(&g_mutexLock);
        if (err != 0) {
            LogMsg(PROXY_LOG_ERROR, "Get lock failed, errno = %d", err);
            ret = 403;
        } else {
            (void)EraseDeviceKsf();
            // Opens a new store for this answer; only if that works is there something for
            // KzrFinalize to close below.
            uint64_t r = DeviceKzrInit(nullptr);
            if (r != 0) {
                LogMsg(PROXY_LOG_ERROR, "Kzr initialization for encrypt challenge failed.");
                ret = static_cast<int>(r);
            } else {
                // Domain and key id must equal those DecryptWorkKey registers with, otherwise the
                // proxy that sent the challenge couldn't decrypt the answer.
                r = RegisterMkCipherText(&mk[0], &mk[1], PROXY_GROUP_DOMAIN, PROXY_GROUP_KEY_ID);
                if (r != 0) {
                    LogMsg(PROXY_LOG_ERROR, "Register master key ciphertext to kzr-ta failed.");
                    ret = static_cast<int>(r);
                } else if ((r = SdpEncryptEx(PROXY_GROUP_DOMAIN, PROXY_CIPHER_ALG, plain.data, PROXY_CHALLENGE_ANSWER_LEN,
                                             answer.data, &outLen)) != 0) {
                    LogMsg(PROXY_LOG_ERROR, "Encryption failed, Kzr errorCode = %d", static_cast<int>(r));
                    ret = static_cast<int>(r);
                }
                KzrFinalize();
            }
            (void)EraseDeviceKsf();
            pthread_mutex_unlock(&g_mutexLock);
        }
    }
    if (ret == 0) {
        TlvList *resp = InitTlvBaseList();
        uint8_t *out = nullptr;
        uint32_t n = 0;
        if (resp == nullptr) {
            LogMsg(PROXY_LOG_ERROR, "Init challen resp tlv list failed.");
            // outLen is the length the encryption reported, so the answer goes out without the
            // unused rest of its larger buffer.
            ret = 51;
        } else if ((ret = SetData2Tlv(answer.data, outLen, "respBuf", resp)) != TLV_OK) {
            LogMsg(PROXY_LOG_ERROR, "Set respBuf tlv failed.");
        } else if ((ret = TlvSerialization(&out, PROXY_MSG_CHALLENGE_RESP, &n, resp)) != TLV_OK) {
            LogMsg(PROXY_LOG_ERROR, "Serialize challen resp msg failed.");
        }
        if (ret != 0) {
            LogMsg(PROXY_LOG_ERROR, "set resp msg failed.");
        } else if ((ret = DtSendData(session, out, n)) != DT_OK) {
            LogMsg(PROXY_LOG_ERROR, "ChallenProcess hdc send data to quenmar failed, ret = %d.\n", ret);
        }
        FreeList(resp);
        // out is still null if serialization was not reached, which free accepts.
        free(out);
    }
    // Every path arrives here, whatever failed above, so the buffers need releasing in one place
    // only. plain is cleared because it holds the answer before encryption.
    SecureFreeBytes(&challenge);
    SecureFreeBytes(&mk[0]);
    SecureFreeBytes(&mk[1]);
    SecureFreeBytes(&answer);
    SecureFreeBytes(&plain);
    return ret;
}

} // extern "C"
