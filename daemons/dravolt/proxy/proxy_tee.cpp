// The SSL trusted application's adapter and the TLS relay (see proxy_tee.h).
#include "proxy_tee.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include "nortam/tlv.h"
#include "proxy_exchange.h"
#include "proxy_log.h"

namespace {

const TEEC_UUID kSslTaUuid = {0xa1c06018, 0xeeca, 0x4b82, {0x9a, 0x63, 0x55, 0xcf, 0xa3, 0x90, 0xca, 0xdb}};

constexpr uint32_t kOpenTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
constexpr uint32_t kHandshakeTypes =
    TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);
constexpr uint32_t kRegTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_VALUE_INPUT,
                                                TEEC_MEMREF_TEMP_OUTPUT, TEEC_MEMREF_TEMP_OUTPUT);
constexpr uint32_t kRespTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);

// The key-management component's ids of AES-256-GCM and HMAC-SHA256.
constexpr uint32_t kMkCipherAlg = 9;
constexpr uint32_t kMkHmacAlg = 0x804;

struct ResultMap {
    int32_t result;
    uint32_t code;
    const char *log;
};

const ResultMap kResultMap[] = {
    {0, 0, nullptr},
    {301, 301, "Reg Mk failed for VBRN_ERR_KZR_REG_REPEAT_MK!"},
    {317, 317, "Del Mk failed for for MKMGMT_CHECK_MKINFO_NOT_IN_DB!"},
    {268, 305, "Del Mk failed for VBRN_ERR_KZR_MK_MISS!"},
    {263, 304, "Del Mk failed for VBRN_ERR_KZR_DOMAIN_MISS!"},
    {451, 451, "Reg psk failed for PLOVENT_REPEATED_PSK_REG!"},
    {454, 454, "Del psk failed for PLOVENT_DEL_PSK_UNEXIST!"},
    {800, 800, "Add a mkinfo-pskhash failed for PLOVENT_ADD_MKINFO_PSKHASH_REPEATED!"},
    {801, 801, "Del a mkinfo-pskhash failed for PLOVENT_DEL_MKINFO_PSKHASH_UNEXIST!"},
    {802, 802, "Del a mkinfo-pskhash failed for PLOVENT_SEARCH_MKINFO_MISMATCH_PSKHASH!"},
};

int HandshakeMsg(const ProxyBytes *msg, ProxyBytes *reply, TEEC_Session *session)
{
    LogMsg(PROXY_LOG_INFO, "MsgProcess SslHandShake ......\n");
    ProxyBytes handshake = {nullptr, 0};
    int ret = ParseHandShakeMsg(msg, nullptr, &handshake);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Parse hand shake msg from quenmar failed.");
        return ret;
    }
    if (!MallocBytes(reply, PROXY_TA_BUF_SIZE)) {
        LogMsg(PROXY_LOG_ERROR, "Handle handshake msg of ssl: MallocBytes resBuf failed.\n");
        FreeBytes(&handshake);
        return 71;
    }
    TEEC_Result r = SendSslHandShakeMsgToTA(&handshake, reply, session);
    FreeBytes(&handshake);
    if (r != TEEC_SUCCESS) {
        LogMsg(PROXY_LOG_ERROR, "Process handle handshake msg of ssl failed, ret = 0x%X.", r);
        FreeBytes(reply);
        return 1;
    }
    return 0;
}

int ResultMsg(const ProxyBytes *msg, ProxyBytes *reply, TEEC_Session *session)
{
    uint32_t innerTag = GetTagFromBuf(msg->data + 4, msg->length - 4);
    TlvList *list = nullptr;
    if (TlvDeserialization(msg->data + 4, msg->length - 4, &list) != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Encrypt response msg: msg tlv deserialization failed.");
        return 55;
    }
    int32_t result = 0;
    int r = GetIntFromTlv(&result, "result", list);
    FreeList(list);
    if (r != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Enc response: Get resultCode from msg failed.");
        return 53;
    }
    LogMsg(PROXY_LOG_INFO, "Encrypt response msg: resultCode = %d", result);
    if (!MallocBytes(reply, PROXY_TA_BUF_SIZE)) {
        LogMsg(PROXY_LOG_ERROR, "Enc Resp: malloc resBuf failed.");
        return 71;
    }
    if (GetTlsRespFromTa(MapResultCode(result), innerTag, reply, session) != TEEC_SUCCESS) {
        LogMsg(PROXY_LOG_ERROR, "Get encrypt resultCode from ta failed.");
        FreeBytes(reply);
        return 1;
    }
    return 0;
}

} // namespace

extern "C" {

uint32_t MapResultCode(int32_t result)
{
    for (const ResultMap &m : kResultMap) {
        if (m.result == result) {
            if (m.log != nullptr) {
                LogMsg(PROXY_LOG_ERROR, "%s", m.log);
            }
            return m.code;
        }
    }
    return 1;
}

TEEC_Result InitializeTeeContext(TEEC_Context *ctx)
{
    TEEC_Result r = TEEC_InitializeContext(nullptr, ctx);
    if (r != TEEC_SUCCESS) {
        LogMsg(PROXY_LOG_ERROR, "TEEC context initial failed!");
    } else {
        LogMsg(PROXY_LOG_INFO, "TEEC context initial success!");
    }
    return r;
}

void FinalizeTeeContext(TEEC_Context *ctx)
{
    TEEC_FinalizeContext(ctx);
    LogMsg(PROXY_LOG_INFO, "TEEC context finalize success!");
}

int CloseTeeSession(TEEC_Session *session)
{
    TEEC_CloseSession(session);
    LogMsg(PROXY_LOG_INFO, "TEEC close tee session OK.");
    return 0;
}

int ParseHandShakeMsg(const ProxyBytes *msg, ProxyBytes *cipherSuites, ProxyBytes *handshake)
{
    TlvList *list = nullptr;
    int r = TlvDeserialization(msg->data, msg->length, &list);
    if (r != TLV_OK) {
        LogMsg(PROXY_LOG_ERROR, "Deserialize tlv failed when parse handshake msg.");
        return r;
    }
    if (cipherSuites != nullptr && (r = GetTlvBytes(list, "cipher_suites", cipherSuites)) != 0) {
        LogMsg(PROXY_LOG_ERROR, "Parse cipher suites from tlv failed.");
        FreeList(list);
        return r;
    }
    if ((r = GetTlvBytes(list, "hand_shake_msg", handshake)) != 0) {
        LogMsg(PROXY_LOG_ERROR, "Parse tls buf failed.");
        if (cipherSuites != nullptr) {
            FreeBytes(cipherSuites);
        }
    }
    FreeList(list);
    return r;
}

TEEC_Result OpenSslTeeSession(TEEC_Context *ctx, TEEC_Session *session, const ProxyBytes *first)
{
    ctx->ta_path = PROXY_SSL_TA_PATH;
    ProxyBytes suites = {nullptr, 0};
    ProxyBytes handshake = {nullptr, 0};
    if (ParseHandShakeMsg(first, &suites, &handshake) != 0) {
        LogMsg(PROXY_LOG_ERROR, "Parse hand shake msg from quenmar failed.");
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    // The first round hands the same message to the TA again.
    FreeBytes(&handshake);
    TEEC_Operation op;
    memset(&op, 0, sizeof(op));
    op.started = 1;
    op.paramTypes = kOpenTypes;
    op.params[0].tmpref.buffer = suites.data;
    op.params[0].tmpref.size = suites.length;
    uint32_t origin = 0;
    TEEC_Result r = TEEC_OpenSession(ctx, session, &kSslTaUuid, TEEC_LOGIN_IDENTIFY, nullptr, &op, &origin);
    FreeBytes(&suites);
    if (r != TEEC_SUCCESS) {
        LogMsg(PROXY_LOG_ERROR, "TEEC open tee session failed, result: %X , origin: %u.", r, origin);
    } else {
        LogMsg(PROXY_LOG_INFO, "TEEC open tee session OK.");
    }
    return r;
}

TEEC_Result SendSslHandShakeMsgToTA(const ProxyBytes *handshake, ProxyBytes *reply, TEEC_Session *session)
{
    if (handshake == nullptr || handshake->data == nullptr || handshake->length == 0 ||
        handshake->length > PROXY_TA_BUF_SIZE || reply == nullptr || reply->data == nullptr || session == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Invoke send handshake msg of ssl to TA has wrong params.");
        return PROXY_ERR_TA_PARAM;
    }
    TEEC_Operation op;
    memset(&op, 0, sizeof(op));
    op.started = 1;
    op.paramTypes = kHandshakeTypes;
    op.params[0].tmpref.buffer = handshake->data;
    op.params[0].tmpref.size = handshake->length;
    op.params[1].tmpref.buffer = reply->data;
    op.params[1].tmpref.size = reply->length;
    uint32_t origin = 0;
    TEEC_Result r = TEEC_InvokeCommand(session, 0, &op, &origin);
    if (r != TEEC_SUCCESS) {
        LogMsg(PROXY_LOG_ERROR, "Invoke handshake of ssl client message failed, codes=0x%X, origin=%u", r, origin);
        return r;
    }
    uint32_t size = static_cast<uint32_t>(op.params[1].tmpref.size);
    if (size == 0) {
        LogMsg(PROXY_LOG_INFO, "Get handshake of ssl client response success, the returned response size is zero.");
    } else {
        LogMsg(PROXY_LOG_INFO, "Get handshake of ssl client response success, the returned response size = %u.", size);
    }
    reply->length = size;
    LogMsg(PROXY_LOG_INFO, "Get handshake of ssl client response success, resBufLen = %u.", reply->length);
    return TEEC_SUCCESS;
}

TEEC_Result GetTlsRespFromTa(uint32_t resultCode, uint32_t innerTag, ProxyBytes *reply, TEEC_Session *session)
{
    TEEC_Operation op;
    memset(&op, 0, sizeof(op));
    op.started = 1;
    op.paramTypes = kRespTypes;
    op.params[0].value.a = resultCode;
    op.params[0].value.b = innerTag;
    op.params[1].tmpref.buffer = reply->data;
    op.params[1].tmpref.size = reply->length;
    uint32_t origin = 0;
    TEEC_Result r = TEEC_InvokeCommand(session, 4, &op, &origin);
    if (r != TEEC_SUCCESS) {
        LogMsg(PROXY_LOG_ERROR, "InvokeCommand get tls response message failed, codes=0x%x, origin=0x%x", r, origin);
        return r;
    }
    reply->length = static_cast<uint32_t>(op.params[1].tmpref.size);
    LogMsg(PROXY_LOG_INFO, "InvokeCommand get tls response message success, tlsRespBuf->size= %u", reply->length);
    return TEEC_SUCCESS;
}

TEEC_Result GetRegCipherMkAndPskFromTa(const ProxyBytes *tlsBuf, ProxyBytes *msg, ProxyBytes mk[2],
                                       TEEC_Session *session)
{
    if (tlsBuf == nullptr || tlsBuf->data == nullptr || tlsBuf->length == 0 || tlsBuf->length > PROXY_TA_BUF_SIZE ||
        msg == nullptr || msg->data == nullptr || mk == nullptr || mk[0].data == nullptr || mk[1].data == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "invoke get register cipher mk params from TA has wrong params.");
        return PROXY_ERR_TA_PARAM;
    }
    TEEC_Operation op;
    memset(&op, 0, sizeof(op));
    op.started = 1;
    op.paramTypes = kRegTypes;
    op.params[0].tmpref.buffer = tlsBuf->data;
    op.params[0].tmpref.size = tlsBuf->length;
    op.params[1].value.a = kMkCipherAlg;
    op.params[1].value.b = kMkHmacAlg;
    op.params[2].tmpref.buffer = mk[0].data;
    op.params[2].tmpref.size = mk[0].length;
    op.params[3].tmpref.buffer = mk[1].data;
    op.params[3].tmpref.size = mk[1].length;
    uint32_t origin = 0;
    TEEC_Result r = TEEC_InvokeCommand(session, 2, &op, &origin);
    if (r != TEEC_SUCCESS) {
        LogMsg(PROXY_LOG_ERROR, "Invoke get register cipher mk params from TA message failed, codes=0x%x, origin=0x%x",
               r, origin);
        return r;
    }
    if (op.params[0].tmpref.size == 0) {
        LogMsg(PROXY_LOG_ERROR, "The psk info msg len get from TA is invalid!");
        return 111;
    }
    if (op.params[2].tmpref.size == 0) {
        LogMsg(PROXY_LOG_ERROR, "The mkCipherTextLen get from TA is invalid!");
        return 111;
    }
    if (op.params[3].tmpref.size == 0) {
        LogMsg(PROXY_LOG_ERROR, "The mkHmacLen get from TA is invalid!");
        return 111;
    }
    // Sizes the TA reports beyond what it was given are refused as well.
    if (op.params[0].tmpref.size > msg->length || op.params[0].tmpref.size > tlsBuf->length ||
        op.params[2].tmpref.size > mk[0].length || op.params[3].tmpref.size > mk[1].length) {
        LogMsg(PROXY_LOG_ERROR, "Memcpy pskInfo from TA failed!");
        return 111;
    }
    memcpy(msg->data, tlsBuf->data, op.params[0].tmpref.size);
    msg->length = static_cast<uint32_t>(op.params[0].tmpref.size);
    mk[0].length = static_cast<uint32_t>(op.params[2].tmpref.size);
    mk[1].length = static_cast<uint32_t>(op.params[3].tmpref.size);
    return TEEC_SUCCESS;
}

int CtsMsgProc(const ProxyBytes *msg, ProxyBytes *reply, TEEC_Session *session, uint8_t *endFlag)
{
    reply->data = nullptr;
    reply->length = 0;
    uint32_t tag = GetTagFromBuf(msg->data, msg->length);
    if (tag == TLV_TAG_INVALID) {
        return 111;
    }
    if (tag == PROXY_MSG_RELAY_HANDSHAKE) {
        return HandshakeMsg(msg, reply, session);
    }
    *endFlag = 1;
    if (tag == PROXY_MSG_RELAY_RESULT) {
        return ResultMsg(msg, reply, session);
    }
    if (tag == PROXY_MSG_REG_MK) {
        return RegisterMkProc(msg, reply, session);
    }
    LogMsg(PROXY_LOG_ERROR, "Tag : %d is invalid.", static_cast<int>(tag));
    return 1;
}

int RelayProc(DtSessionCtx *session, const uint8_t *first, uint32_t len)
{
    TEEC_Context ctx;
    memset(&ctx, 0, sizeof(ctx));
    TEEC_Session tee;
    memset(&tee, 0, sizeof(tee));
    TEEC_Result t = InitializeTeeContext(&ctx);
    if (t != TEEC_SUCCESS) {
        LogMsg(PROXY_LOG_ERROR, "Initialize tee context failed, teeRet = %X.", t);
        return 1;
    }
    ProxyBytes msg = {const_cast<uint8_t *>(first), len};
    t = OpenSslTeeSession(&ctx, &tee, &msg);
    if (t != TEEC_SUCCESS) {
        LogMsg(PROXY_LOG_ERROR, "SSL_TA init failed, ret = 0x%X.\n", t);
        FinalizeTeeContext(&ctx);
        return 1;
    }
    // The first message belongs to the session thread; later ones to this loop.
    bool own = false;
    uint8_t endFlag = 0;
    for (int round = 0; round < PROXY_RELAY_ROUNDS; ++round) {
        ProxyBytes reply = {nullptr, 0};
        (void)CtsMsgProc(&msg, &reply, &tee, &endFlag);
        if (own) {
            SecureFreeBytes(&msg);
        }
        msg = {nullptr, 0};
        if (reply.length == 0) {
            SecureFreeBytes(&reply);
            break;
        }
        int ret = DtSendData(session, reply.data, reply.length);
        SecureFreeBytes(&reply);
        if (ret != DT_OK) {
            LogMsg(PROXY_LOG_ERROR, "MsgProcess hdc send data to quenmar failed, ret = %d.", ret);
            break;
        }
        if (endFlag != 0) {
            break;
        }
        uint8_t *next = nullptr;
        uint32_t nextLen = 0;
        ret = DtReceiveData(session, &next, &nextLen);
        if (ret != DT_OK) {
            LogMsg(PROXY_LOG_ERROR, "Dt receive data failed, ret = %d.", ret);
            break;
        }
        msg = {next, nextLen};
        own = true;
    }
    // A message read after the tenth round is dropped unprocessed.
    if (own) {
        SecureFreeBytes(&msg);
    }
    CloseTeeSession(&tee);
    FinalizeTeeContext(&ctx);
    return 0;
}

} // extern "C"
