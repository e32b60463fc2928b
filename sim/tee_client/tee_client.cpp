// The kernel TEE client stand-in with its model of the security module's
// trusted application.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>

#include "tee_client.h"

#define TEE_CLIENT_MAX_CMDS 16
#define TEE_CLIENT_MAX_RECS 512
#define TEE_CLIENT_PG_MAX 4096

struct tee_answer {
    u32 cmd;
    TEEC_Result result;
    u32 origin;
    u32 value;
};

static DEFINE_MUTEX(tee_lock);
static const TEEC_UUID tee_hsm_uuid = TEE_CLIENT_HSM_UUID;
static struct tee_answer tee_answers[TEE_CLIENT_MAX_CMDS];
static int tee_answer_count;
static u8 tee_pg_map[TEE_CLIENT_PG_MAX];
static u32 tee_pg_len;
static TEEC_Result tee_init_fail, tee_open_fail;
static u32 tee_init_fail_count, tee_open_fail_count;
static struct tee_client_session_rec tee_sessions[TEE_CLIENT_MAX_RECS];
static u32 tee_session_total;
static struct tee_client_invoke_rec tee_invokes[TEE_CLIENT_MAX_RECS];
static u32 tee_invoke_total;
static int tee_contexts_open, tee_sessions_open;
static u32 tee_next_handle = 1;

static const struct tee_answer *tee_find_answer(u32 cmd)
{
    for (int i = 0; i < tee_answer_count; i++)
        if (tee_answers[i].cmd == cmd)
            return &tee_answers[i];
    return NULL;
}

TEEC_Result TEEK_InitializeContext(const char *name, TEEC_Context *context)
{
    (void)name;
    if (!context)
        return TEEC_ERROR_BAD_PARAMETERS;
    mutex_lock(&tee_lock);
    if (tee_init_fail_count > 0) {
        tee_init_fail_count--;
        TEEC_Result r = tee_init_fail;
        mutex_unlock(&tee_lock);
        return r;
    }
    context->fd = tee_next_handle++;
    tee_contexts_open++;
    mutex_unlock(&tee_lock);
    return TEEC_SUCCESS;
}
EXPORT_SYMBOL(TEEK_InitializeContext);

void TEEK_FinalizeContext(TEEC_Context *context)
{
    if (!context)
        return;
    mutex_lock(&tee_lock);
    if (context->fd != 0) {
        context->fd = 0;
        tee_contexts_open--;
    }
    mutex_unlock(&tee_lock);
}
EXPORT_SYMBOL(TEEK_FinalizeContext);

// Copies at most `cap` bytes of a temporary memory input.
static u32 tee_copy_tmpref(const TEEC_TempMemoryReference *ref, void *dst, u32 cap)
{
    if (!ref->buffer)
        return 0;
    size_t n = ref->size < cap ? ref->size : cap;
    memcpy(dst, ref->buffer, n);
    return (u32)n;
}

TEEC_Result TEEK_OpenSession(TEEC_Context *context, TEEC_Session *session, const TEEC_UUID *destination,
                             u32 connectionMethod, const void *connectionData, TEEC_Operation *operation,
                             u32 *returnOrigin)
{
    (void)connectionData;
    if (returnOrigin)
        *returnOrigin = TEEC_ORIGIN_API;
    if (!context || !session || !destination || context->fd == 0)
        return TEEC_ERROR_BAD_PARAMETERS;
    mutex_lock(&tee_lock);
    struct tee_client_session_rec rec;
    memset(&rec, 0, sizeof(rec));
    rec.login = connectionMethod;
    if (operation) {
        rec.param_types = operation->paramTypes;
        if (TEEC_PARAM_TYPE_GET(operation->paramTypes, 2) == TEEC_MEMREF_TEMP_INPUT) {
            rec.p2_size = (u32)operation->params[2].tmpref.size;
            tee_copy_tmpref(&operation->params[2].tmpref, rec.p2, sizeof(rec.p2));
        }
        if (TEEC_PARAM_TYPE_GET(operation->paramTypes, 3) == TEEC_MEMREF_TEMP_INPUT) {
            rec.p3_size = (u32)operation->params[3].tmpref.size;
            tee_copy_tmpref(&operation->params[3].tmpref, rec.p3, sizeof(rec.p3) - 1);
        }
    }
    TEEC_Result r = TEEC_SUCCESS;
    u32 origin = TEEC_ORIGIN_TEE;
    if (tee_open_fail_count > 0) {
        tee_open_fail_count--;
        r = tee_open_fail;
    } else if (memcmp(destination, &tee_hsm_uuid, sizeof(tee_hsm_uuid)) != 0) {
        r = TEEC_ERROR_ITEM_NOT_FOUND;
    } else {
        session->session_id = tee_next_handle++;
        session->context = context;
        tee_sessions_open++;
        rec.ok = 1;
        origin = TEEC_ORIGIN_TRUSTED_APP;
    }
    if (tee_session_total < TEE_CLIENT_MAX_RECS)
        tee_sessions[tee_session_total] = rec;
    tee_session_total++;
    mutex_unlock(&tee_lock);
    if (returnOrigin)
        *returnOrigin = origin;
    return r;
}
EXPORT_SYMBOL(TEEK_OpenSession);

void TEEK_CloseSession(TEEC_Session *session)
{
    if (!session)
        return;
    mutex_lock(&tee_lock);
    if (session->session_id != 0) {
        session->session_id = 0;
        tee_sessions_open--;
    }
    mutex_unlock(&tee_lock);
}
EXPORT_SYMBOL(TEEK_CloseSession);

TEEC_Result TEEK_InvokeCommand(TEEC_Session *session, u32 commandID, TEEC_Operation *operation, u32 *returnOrigin)
{
    if (returnOrigin)
        *returnOrigin = TEEC_ORIGIN_API;
    if (!session || session->session_id == 0)
        return TEEC_ERROR_BAD_STATE;
    mutex_lock(&tee_lock);
    struct tee_client_invoke_rec rec;
    memset(&rec, 0, sizeof(rec));
    rec.cmd = commandID;
    rec.session_id = session->session_id;
    if (operation) {
        rec.param_types = operation->paramTypes;
        for (int i = 0; i < 4; i++) {
            u32 t = TEEC_PARAM_TYPE_GET(operation->paramTypes, i);
            if (t >= TEEC_VALUE_INPUT && t <= TEEC_VALUE_INOUT)
                rec.values[i] = operation->params[i].value;
            else if (t >= TEEC_MEMREF_TEMP_INPUT && t <= TEEC_MEMREF_TEMP_INOUT)
                rec.mem_size[i] = operation->params[i].tmpref.size;
        }
    }
    const struct tee_answer *a = tee_find_answer(commandID);
    TEEC_Result r = a ? a->result : TEEC_SUCCESS;
    u32 origin = a ? a->origin : TEEC_ORIGIN_TRUSTED_APP;
    u32 value = a ? a->value : (commandID == TEE_CLIENT_CMD_STATE ? 0xFFU : 0U);
    if (r == TEEC_SUCCESS && operation) {
        u32 t0 = TEEC_PARAM_TYPE_GET(operation->paramTypes, 0);
        if (t0 == TEEC_VALUE_OUTPUT || t0 == TEEC_VALUE_INOUT)
            operation->params[0].value.a = value;
        if (commandID == TEE_CLIENT_CMD_PG_INFO &&
            TEEC_PARAM_TYPE_GET(operation->paramTypes, 2) == TEEC_MEMREF_TEMP_INOUT &&
            operation->params[2].tmpref.buffer) {
            size_t n = operation->params[2].tmpref.size < tee_pg_len ? operation->params[2].tmpref.size : tee_pg_len;
            memcpy(operation->params[2].tmpref.buffer, tee_pg_map, n);
        }
        origin = TEEC_ORIGIN_TRUSTED_APP;
    }
    rec.result = r;
    if (tee_invoke_total < TEE_CLIENT_MAX_RECS)
        tee_invokes[tee_invoke_total] = rec;
    tee_invoke_total++;
    mutex_unlock(&tee_lock);
    if (returnOrigin)
        *returnOrigin = origin;
    return r;
}
EXPORT_SYMBOL(TEEK_InvokeCommand);

// ---------------------------------------------------------------- test API

void tee_client_set_answer(u32 cmd, TEEC_Result result, u32 origin, u32 value)
{
    mutex_lock(&tee_lock);
    struct tee_answer *a = (struct tee_answer *)tee_find_answer(cmd);
    if (!a && tee_answer_count < TEE_CLIENT_MAX_CMDS)
        a = &tee_answers[tee_answer_count++];
    if (a)
        *a = {cmd, result, origin, value};
    mutex_unlock(&tee_lock);
}
EXPORT_SYMBOL(tee_client_set_answer);

void tee_client_set_pg_map(const void *data, u32 len)
{
    mutex_lock(&tee_lock);
    tee_pg_len = len < TEE_CLIENT_PG_MAX ? len : TEE_CLIENT_PG_MAX;
    if (data)
        memcpy(tee_pg_map, data, tee_pg_len);
    mutex_unlock(&tee_lock);
}
EXPORT_SYMBOL(tee_client_set_pg_map);

void tee_client_fail_init(TEEC_Result result, u32 count)
{
    mutex_lock(&tee_lock);
    tee_init_fail = result;
    tee_init_fail_count = count;
    mutex_unlock(&tee_lock);
}
EXPORT_SYMBOL(tee_client_fail_init);

void tee_client_fail_open(TEEC_Result result, u32 count)
{
    mutex_lock(&tee_lock);
    tee_open_fail = result;
    tee_open_fail_count = count;
    mutex_unlock(&tee_lock);
}
EXPORT_SYMBOL(tee_client_fail_open);

u32 tee_client_session_count(void)
{
    mutex_lock(&tee_lock);
    u32 n = tee_session_total;
    mutex_unlock(&tee_lock);
    return n;
}
EXPORT_SYMBOL(tee_client_session_count);

int tee_client_session_get(u32 index, struct tee_client_session_rec *out)
{
    mutex_lock(&tee_lock);
    int ret = -ENOENT;
    if (out && index < tee_session_total && index < TEE_CLIENT_MAX_RECS) {
        *out = tee_sessions[index];
        ret = 0;
    }
    mutex_unlock(&tee_lock);
    return ret;
}
EXPORT_SYMBOL(tee_client_session_get);

u32 tee_client_invoke_count(void)
{
    mutex_lock(&tee_lock);
    u32 n = tee_invoke_total;
    mutex_unlock(&tee_lock);
    return n;
}
EXPORT_SYMBOL(tee_client_invoke_count);

int tee_client_invoke_get(u32 index, struct tee_client_invoke_rec *out)
{
    mutex_lock(&tee_lock);
    int ret = -ENOENT;
    if (out && index < tee_invoke_total && index < TEE_CLIENT_MAX_RECS) {
        *out = tee_invokes[index];
        ret = 0;
    }
    mutex_unlock(&tee_lock);
    return ret;
}
EXPORT_SYMBOL(tee_client_invoke_get);

int tee_client_open_contexts(void)
{
    mutex_lock(&tee_lock);
    int n = tee_contexts_open;
    mutex_unlock(&tee_lock);
    return n;
}
EXPORT_SYMBOL(tee_client_open_contexts);

int tee_client_open_sessions(void)
{
    mutex_lock(&tee_lock);
    int n = tee_sessions_open;
    mutex_unlock(&tee_lock);
    return n;
}
EXPORT_SYMBOL(tee_client_open_sessions);

void tee_client_clear(void)
{
    mutex_lock(&tee_lock);
    tee_answer_count = 0;
    tee_pg_len = 0;
    tee_init_fail_count = tee_open_fail_count = 0;
    tee_session_total = tee_invoke_total = 0;
    mutex_unlock(&tee_lock);
}
EXPORT_SYMBOL(tee_client_clear);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kernel TEE client with a model of the security module's trusted application");
