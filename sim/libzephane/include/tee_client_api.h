/*
 * TEE client interface of libzephane: contexts, sessions and commands to
 * trusted applications addressed by UUID. Types and values follow the
 * published client API, so callers written against it build unchanged.
 */
#ifndef ZEPHANE_TEE_CLIENT_API_H
#define ZEPHANE_TEE_CLIENT_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TEEC_Result;

#define TEEC_SUCCESS 0x00000000u
#define TEEC_ERROR_GENERIC 0xFFFF0000u
#define TEEC_ERROR_ACCESS_DENIED 0xFFFF0001u
#define TEEC_ERROR_CANCEL 0xFFFF0002u
#define TEEC_ERROR_ACCESS_CONFLICT 0xFFFF0003u
#define TEEC_ERROR_EXCESS_DATA 0xFFFF0004u
#define TEEC_ERROR_BAD_FORMAT 0xFFFF0005u
#define TEEC_ERROR_BAD_PARAMETERS 0xFFFF0006u
#define TEEC_ERROR_BAD_STATE 0xFFFF0007u
#define TEEC_ERROR_ITEM_NOT_FOUND 0xFFFF0008u
#define TEEC_ERROR_NOT_IMPLEMENTED 0xFFFF0009u
#define TEEC_ERROR_NOT_SUPPORTED 0xFFFF000Au
#define TEEC_ERROR_NO_DATA 0xFFFF000Bu
#define TEEC_ERROR_OUT_OF_MEMORY 0xFFFF000Cu
#define TEEC_ERROR_BUSY 0xFFFF000Du
#define TEEC_ERROR_COMMUNICATION 0xFFFF000Eu
#define TEEC_ERROR_SECURITY 0xFFFF000Fu
#define TEEC_ERROR_SHORT_BUFFER 0xFFFF0010u

#define TEEC_ORIGIN_API 1u
#define TEEC_ORIGIN_COMMS 2u
#define TEEC_ORIGIN_TEE 3u
#define TEEC_ORIGIN_TRUSTED_APP 4u

#define TEEC_NONE 0x0u
#define TEEC_VALUE_INPUT 0x1u
#define TEEC_VALUE_OUTPUT 0x2u
#define TEEC_VALUE_INOUT 0x3u
#define TEEC_MEMREF_TEMP_INPUT 0x5u
#define TEEC_MEMREF_TEMP_OUTPUT 0x6u
#define TEEC_MEMREF_TEMP_INOUT 0x7u

/* Login methods. The stand-in accepts TEEC_LOGIN_IDENTIFY only. */
#define TEEC_LOGIN_PUBLIC 0x0u
#define TEEC_LOGIN_USER 0x1u
#define TEEC_LOGIN_GROUP 0x2u
#define TEEC_LOGIN_APPLICATION 0x4u
#define TEEC_LOGIN_IDENTIFY 0x7u

#define TEEC_PARAM_TYPES(t0, t1, t2, t3) \
  ((uint32_t)(t0) | ((uint32_t)(t1) << 4) | ((uint32_t)(t2) << 8) | ((uint32_t)(t3) << 12))
#define TEEC_PARAM_TYPE_GET(types, i) (((types) >> ((i) * 4)) & 0xFu)

typedef struct TEEC_UUID {
  uint32_t timeLow;
  uint16_t timeMid;
  uint16_t timeHiAndVersion;
  uint8_t clockSeqAndNode[8];
} TEEC_UUID;

/* The TA path is the pointer right after the first field: the client sets it
 * before opening a session, and the library loads the trusted application
 * from that file. */
typedef struct TEEC_Context {
  int32_t fd;
  const char *ta_path;
  void *impl;
} TEEC_Context;

typedef struct TEEC_Session {
  TEEC_Context *context;
  uint32_t session_id;
  void *impl;
} TEEC_Session;

typedef struct TEEC_TempMemoryReference {
  void *buffer;
  size_t size;
} TEEC_TempMemoryReference;

typedef struct TEEC_Value {
  uint32_t a;
  uint32_t b;
} TEEC_Value;

typedef union TEEC_Parameter {
  TEEC_TempMemoryReference tmpref;
  TEEC_Value value;
} TEEC_Parameter;

typedef struct TEEC_Operation {
  uint32_t started;
  uint32_t paramTypes;
  TEEC_Parameter params[4];
  TEEC_Session *session;
} TEEC_Operation;

TEEC_Result TEEC_InitializeContext(const char *name, TEEC_Context *context);
void TEEC_FinalizeContext(TEEC_Context *context);
TEEC_Result TEEC_OpenSession(TEEC_Context *context, TEEC_Session *session,
                             const TEEC_UUID *destination, uint32_t connectionMethod,
                             const void *connectionData, TEEC_Operation *operation,
                             uint32_t *returnOrigin);
void TEEC_CloseSession(TEEC_Session *session);
TEEC_Result TEEC_InvokeCommand(TEEC_Session *session, uint32_t commandID,
                               TEEC_Operation *operation, uint32_t *returnOrigin);

#ifdef __cplusplus
}
#endif

#endif /* ZEPHANE_TEE_CLIENT_API_H */
