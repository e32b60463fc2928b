#pragma once
// The kernel TEE client: contexts, sessions and command invocations on
// trusted applications, with the structures and parameter encoding of the
// GlobalPlatform TEE Client API. The stand-in carries a model of the
// security module's trusted application (its UUID below): answers scripted
// per command, each session's login and identity data recorded, and the
// open contexts and sessions counted so that a caller's leak shows.
#include <stddef.h>
#include <linux/types.h>

typedef u32 TEEC_Result;

#define TEEC_SUCCESS 0x00000000U
#define TEEC_ERROR_GENERIC 0xFFFF0000U
#define TEEC_ERROR_ACCESS_DENIED 0xFFFF0001U
#define TEEC_ERROR_BAD_PARAMETERS 0xFFFF0006U
#define TEEC_ERROR_BAD_STATE 0xFFFF0007U
#define TEEC_ERROR_ITEM_NOT_FOUND 0xFFFF0008U
#define TEEC_ERROR_NOT_SUPPORTED 0xFFFF000AU
#define TEEC_ERROR_OUT_OF_MEMORY 0xFFFF000CU
#define TEEC_ERROR_COMMUNICATION 0xFFFF000EU
#define TEEC_ERROR_SHORT_BUFFER 0xFFFF0010U

#define TEEC_ORIGIN_API 1U
#define TEEC_ORIGIN_COMMS 2U
#define TEEC_ORIGIN_TEE 3U
#define TEEC_ORIGIN_TRUSTED_APP 4U

#define TEEC_NONE 0x0U
#define TEEC_VALUE_INPUT 0x1U
#define TEEC_VALUE_OUTPUT 0x2U
#define TEEC_VALUE_INOUT 0x3U
#define TEEC_MEMREF_TEMP_INPUT 0x5U
#define TEEC_MEMREF_TEMP_OUTPUT 0x6U
#define TEEC_MEMREF_TEMP_INOUT 0x7U
#define TEEC_PARAM_TYPES(p0, p1, p2, p3) ((p0) | ((p1) << 4) | ((p2) << 8) | ((p3) << 12))
#define TEEC_PARAM_TYPE_GET(t, i) (((t) >> ((i) * 4)) & 0xFU)

#define TEEC_LOGIN_PUBLIC 0x0U
#define TEEC_LOGIN_IDENTIFY 0x7U

typedef struct {
    u32 timeLow;
    u16 timeMid;
    u16 timeHiAndVersion;
    u8 clockSeqAndNode[8];
} TEEC_UUID;

typedef struct {
    u32 fd;  // the client's handle, non-zero while initialised
    u32 reserved;
} TEEC_Context;

typedef struct {
    u32 session_id;  // non-zero while open
    u32 reserved;
    TEEC_Context *context;
} TEEC_Session;

typedef struct {
    u32 a;
    u32 b;
} TEEC_Value;

typedef struct {
    void *buffer;
    size_t size;
} TEEC_TempMemoryReference;

typedef union {
    TEEC_TempMemoryReference tmpref;
    TEEC_Value value;
} TEEC_Parameter;

typedef struct {
    u32 started;
    u32 paramTypes;
    TEEC_Parameter params[4];
} TEEC_Operation;

TEEC_Result TEEK_InitializeContext(const char *name, TEEC_Context *context);
void TEEK_FinalizeContext(TEEC_Context *context);
TEEC_Result TEEK_OpenSession(TEEC_Context *context, TEEC_Session *session, const TEEC_UUID *destination,
                             u32 connectionMethod, const void *connectionData, TEEC_Operation *operation,
                             u32 *returnOrigin);
void TEEK_CloseSession(TEEC_Session *session);
TEEC_Result TEEK_InvokeCommand(TEEC_Session *session, u32 commandID, TEEC_Operation *operation, u32 *returnOrigin);

// ---- the security module's trusted application -------------------------------
// 9d420a21-b440-473e-b354-ab9310e2a6d1
#define TEE_CLIENT_HSM_UUID {0x9D420A21U, 0xB440U, 0x473EU, {0xB3, 0x54, 0xAB, 0x93, 0x10, 0xE2, 0xA6, 0xD1}}

// Its commands: the state query answers [0].a with the status (0x7F and 0xFF
// healthy); the accelerator and root-key checks answer [0].a; the
// partial-good map read fills the in/out buffer of parameter 2.
#define TEE_CLIENT_CMD_STATE 0x331CU
#define TEE_CLIENT_CMD_RESET_NOTIFY 0x5000U
#define TEE_CLIENT_CMD_ACCEL_CHECK 0x5001U
#define TEE_CLIENT_CMD_PG_INFO 0x6000U
#define TEE_CLIENT_CMD_ROOTKEY 0x7000U

// ---- test control -------------------------------------------------------------
// The answer of a command from now on: its result and origin, and the value
// it puts in [0].a when it succeeds. Commands not set answer TEEC_SUCCESS
// with 0 (the state query with 0xFF).
void tee_client_set_answer(u32 cmd, TEEC_Result result, u32 origin, u32 value);
// The bytes the partial-good map read copies into the caller's buffer (at
// most its size; the rest of the buffer is left as it was).
void tee_client_set_pg_map(const void *data, u32 len);
// The next `count` calls of the step fail with result (origin TEE for
// sessions, API for contexts).
void tee_client_fail_init(TEEC_Result result, u32 count);
void tee_client_fail_open(TEEC_Result result, u32 count);

#define TEE_CLIENT_MAX_IDENTITY 256U
struct tee_client_session_rec {
    u32 login;             // connection method
    u32 param_types;       // of the open operation (0 without one)
    u32 p2_size;           // temporary memory of parameter 2
    u8 p2[8];              // its first bytes
    u32 p3_size;           // temporary memory of parameter 3
    char p3[TEE_CLIENT_MAX_IDENTITY];  // its bytes (a NUL-terminated path)
    u32 ok;                // 1 when the session opened
};
struct tee_client_invoke_rec {
    u32 cmd;
    u32 session_id;
    u32 param_types;
    TEEC_Value values[4];  // value parameters as the caller passed them
    size_t mem_size[4];    // temporary memory sizes
    TEEC_Result result;
};
u32 tee_client_session_count(void);  // sessions opened (or tried) so far
int tee_client_session_get(u32 index, struct tee_client_session_rec *out);
u32 tee_client_invoke_count(void);
int tee_client_invoke_get(u32 index, struct tee_client_invoke_rec *out);
// Contexts initialised and not finalised; sessions open and not closed.
int tee_client_open_contexts(void);
int tee_client_open_sessions(void);
// Forgets the records and scripted answers.
void tee_client_clear(void);
