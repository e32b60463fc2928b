// The TEE client calls over the trusted applications registered in this
// process. A session opens when the context names a TA file that exists
// under TORVEL_ROOT and the UUID belongs to a registered TA.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tee_client_api.h"
#include "zephane/zephane.h"

namespace zph {
namespace {

struct SessionImpl {
  TaOps ops;
  void *state = nullptr;
};

struct Controls {
  std::mutex mu;
  std::vector<TaOps> tas;
  std::vector<CallRecord> log;
  std::map<uint32_t, TEEC_Result> forced;
  std::map<std::pair<uint32_t, int>, size_t> forcedLen;
  std::map<uint32_t, std::pair<std::vector<uint8_t>, TEEC_Result>> answers;
  std::vector<std::pair<TEEC_UUID, TaOpenWithParams>> openWithParams;
  // Per TA: (uuid, cmd) -> forced result, and (uuid, cmd) -> answer.
  std::vector<std::pair<std::pair<TEEC_UUID, uint32_t>, TEEC_Result>> taForced;
  std::vector<std::pair<std::pair<TEEC_UUID, uint32_t>, std::pair<std::vector<uint8_t>, TEEC_Result>>> taAnswers;
};

Controls &Ctl() {
  static Controls *c = new Controls;
  return *c;
}

bool ValidType(uint32_t t) { return t <= 3 || (t >= 5 && t <= 7); }
bool IsMemref(uint32_t t) { return t >= 5 && t <= 7; }
bool IsOutput(uint32_t t) { return t == TEEC_MEMREF_TEMP_OUTPUT || t == TEEC_MEMREF_TEMP_INOUT; }

// Checks started and the four parameter-type nibbles; a memory reference
// with a size must have a buffer.
TEEC_Result CheckOperation(const TEEC_Operation *op) {
  if (op == nullptr) {
    return TEEC_SUCCESS;
  }
  if (op->started != 1 || (op->paramTypes >> 16) != 0) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  for (int i = 0; i < 4; ++i) {
    uint32_t t = TEEC_PARAM_TYPE_GET(op->paramTypes, i);
    if (!ValidType(t)) {
      return TEEC_ERROR_BAD_PARAMETERS;
    }
    if (IsMemref(t) && op->params[i].tmpref.buffer == nullptr && op->params[i].tmpref.size != 0) {
      return TEEC_ERROR_BAD_PARAMETERS;
    }
  }
  return TEEC_SUCCESS;
}

CallRecord Record(uint32_t cmd, const TEEC_Operation *op) {
  CallRecord r;
  r.cmd = cmd;
  if (op == nullptr) {
    return r;
  }
  r.started = op->started;
  r.paramTypes = op->paramTypes;
  for (int i = 0; i < 4; ++i) {
    if (IsMemref(TEEC_PARAM_TYPE_GET(op->paramTypes, i))) {
      r.sizes[i] = op->params[i].tmpref.size;
    }
  }
  uint32_t t0 = TEEC_PARAM_TYPE_GET(op->paramTypes, 0);
  if ((t0 == TEEC_MEMREF_TEMP_INPUT || t0 == TEEC_MEMREF_TEMP_INOUT) &&
      op->params[0].tmpref.buffer != nullptr) {
    const uint8_t *p = static_cast<const uint8_t *>(op->params[0].tmpref.buffer);
    size_t n = op->params[0].tmpref.size;
    size_t pos = 0;
    while (n - pos >= 5) {
      uint32_t len;
      memcpy(&len, p + pos + 1, 4);
      r.tags.push_back({p[pos], len});
      if (len > n - pos - 5) {
        break;
      }
      pos += 5 + len;
    }
  }
  return r;
}

void Log(CallRecord r, TEEC_Result result) {
  r.result = result;
  std::lock_guard<std::mutex> g(Ctl().mu);
  Ctl().log.push_back(std::move(r));
}

bool Forced(uint32_t cmd, TEEC_Result *out) {
  std::lock_guard<std::mutex> g(Ctl().mu);
  auto it = Ctl().forced.find(cmd);
  if (it == Ctl().forced.end()) {
    return false;
  }
  *out = it->second;
  return true;
}

void FillOutputs(const std::vector<uint8_t> &bytes, TEEC_Operation *op);

// A forced result or answer of this TA's command; false when it has none.
bool TaControl(const TEEC_UUID &uuid, uint32_t cmd, TEEC_Operation *op, TEEC_Result *out) {
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> g(Ctl().mu);
    for (const auto &e : Ctl().taForced) {
      if (e.first.second == cmd && SameUuid(e.first.first, uuid)) {
        *out = e.second;
        return true;
      }
    }
    bool found = false;
    for (const auto &e : Ctl().taAnswers) {
      if (e.first.second == cmd && SameUuid(e.first.first, uuid)) {
        bytes = e.second.first;
        *out = e.second.second;
        found = true;
        break;
      }
    }
    if (!found) {
      return false;
    }
  }
  FillOutputs(bytes, op);
  return true;
}

// Fills the outputs from fixed answer bytes; false when cmd has none.
bool Answer(uint32_t cmd, TEEC_Operation *op, TEEC_Result *out) {
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> g(Ctl().mu);
    auto it = Ctl().answers.find(cmd);
    if (it == Ctl().answers.end()) {
      return false;
    }
    bytes = it->second.first;
    *out = it->second.second;
  }
  FillOutputs(bytes, op);
  return true;
}

void FillOutputs(const std::vector<uint8_t> &bytes, TEEC_Operation *op) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (!IsOutput(TEEC_PARAM_TYPE_GET(op->paramTypes, i))) {
      continue;
    }
    TEEC_TempMemoryReference &m = op->params[i].tmpref;
    size_t n = bytes.size() - pos < m.size ? bytes.size() - pos : m.size;
    if (n != 0) {
      memcpy(m.buffer, bytes.data() + pos, n);
    }
    m.size = n;
    pos += n;
  }
}

void ApplyForcedLens(uint32_t cmd, TEEC_Operation *op) {
  std::lock_guard<std::mutex> g(Ctl().mu);
  for (int i = 0; i < 4; ++i) {
    auto it = Ctl().forcedLen.find({cmd, i});
    if (it != Ctl().forcedLen.end() && IsOutput(TEEC_PARAM_TYPE_GET(op->paramTypes, i))) {
      op->params[i].tmpref.size = it->second;
    }
  }
}

bool FindTa(const TEEC_UUID &uuid, TaOps *out) {
  std::lock_guard<std::mutex> g(Ctl().mu);
  for (const TaOps &t : Ctl().tas) {
    if (SameUuid(t.uuid, uuid)) {
      *out = t;
      return true;
    }
  }
  return false;
}

// The TA file named by the context must exist below TORVEL_ROOT.
bool TaFilePresent(const char *path) {
  const char *root = getenv("TORVEL_ROOT");
  if (path == nullptr || path[0] != '/' || root == nullptr || root[0] == '\0' ||
      strstr(path, "/../") != nullptr) {
    return false;
  }
  std::string full = std::string(root) + path;
  struct stat st;
  return stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TaOpenWithParams FindOpenWithParams(const TEEC_UUID &uuid);

const int kContextMagic = 0x7a706801;

}  // namespace

bool SameUuid(const TEEC_UUID &a, const TEEC_UUID &b) {
  return a.timeLow == b.timeLow && a.timeMid == b.timeMid &&
         a.timeHiAndVersion == b.timeHiAndVersion &&
         memcmp(a.clockSeqAndNode, b.clockSeqAndNode, 8) == 0;
}

void RegisterTa(const TaOps &ops) {
  std::lock_guard<std::mutex> g(Ctl().mu);
  for (TaOps &t : Ctl().tas) {
    if (SameUuid(t.uuid, ops.uuid)) {
      t = ops;
      return;
    }
  }
  Ctl().tas.push_back(ops);
}

void RegisterTaOpenWithParams(const TEEC_UUID &uuid, TaOpenWithParams open) {
  std::lock_guard<std::mutex> g(Ctl().mu);
  for (auto &e : Ctl().openWithParams) {
    if (SameUuid(e.first, uuid)) {
      e.second = open;
      return;
    }
  }
  Ctl().openWithParams.push_back({uuid, open});
}

namespace {
TaOpenWithParams FindOpenWithParams(const TEEC_UUID &uuid) {
  std::lock_guard<std::mutex> g(Ctl().mu);
  for (const auto &e : Ctl().openWithParams) {
    if (SameUuid(e.first, uuid)) {
      return e.second;
    }
  }
  return nullptr;
}
}  // namespace

std::vector<CallRecord> CallLog() {
  std::lock_guard<std::mutex> g(Ctl().mu);
  return Ctl().log;
}

void ClearCallLog() {
  std::lock_guard<std::mutex> g(Ctl().mu);
  Ctl().log.clear();
}

void ForceResult(uint32_t cmd, TEEC_Result result) {
  std::lock_guard<std::mutex> g(Ctl().mu);
  if (result == TEEC_SUCCESS) {
    Ctl().forced.erase(cmd);
  } else {
    Ctl().forced[cmd] = result;
  }
}

void ForceOutputLen(uint32_t cmd, int param, size_t len) {
  std::lock_guard<std::mutex> g(Ctl().mu);
  Ctl().forcedLen[{cmd, param}] = len;
}

void SetAnswer(uint32_t cmd, const std::vector<uint8_t> &bytes, TEEC_Result result) {
  std::lock_guard<std::mutex> g(Ctl().mu);
  Ctl().answers[cmd] = {bytes, result};
}

void ForceTaResult(const TEEC_UUID &uuid, uint32_t cmd, TEEC_Result result) {
  std::lock_guard<std::mutex> g(Ctl().mu);
  auto &v = Ctl().taForced;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].first.second == cmd && SameUuid(v[i].first.first, uuid)) {
      v.erase(v.begin() + static_cast<long>(i));
      break;
    }
  }
  if (result != TEEC_SUCCESS) {
    v.push_back({{uuid, cmd}, result});
  }
}

void SetTaAnswer(const TEEC_UUID &uuid, uint32_t cmd, const std::vector<uint8_t> &bytes, TEEC_Result result) {
  std::lock_guard<std::mutex> g(Ctl().mu);
  auto &v = Ctl().taAnswers;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].first.second == cmd && SameUuid(v[i].first.first, uuid)) {
      v.erase(v.begin() + static_cast<long>(i));
      break;
    }
  }
  if (!bytes.empty() || result != TEEC_SUCCESS) {
    v.push_back({{uuid, cmd}, {bytes, result}});
  }
}

void ResetControls() {
  std::lock_guard<std::mutex> g(Ctl().mu);
  Ctl().taForced.clear();
  Ctl().taAnswers.clear();
  Ctl().forced.clear();
  Ctl().forcedLen.clear();
  Ctl().answers.clear();
  Ctl().log.clear();
}

}  // namespace zph

using zph::SessionImpl;

extern "C" {

TEEC_Result TEEC_InitializeContext(const char *name, TEEC_Context *context) {
  (void)name;
  if (context == nullptr) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  context->fd = zph::kContextMagic;
  context->ta_path = nullptr;
  context->impl = nullptr;
  return TEEC_SUCCESS;
}

void TEEC_FinalizeContext(TEEC_Context *context) {
  if (context != nullptr) {
    context->fd = -1;
    context->ta_path = nullptr;
  }
}

TEEC_Result TEEC_OpenSession(TEEC_Context *context, TEEC_Session *session,
                             const TEEC_UUID *destination, uint32_t connectionMethod,
                             const void *connectionData, TEEC_Operation *operation,
                             uint32_t *returnOrigin) {
  (void)connectionData;
  uint32_t origin = TEEC_ORIGIN_API;
  zph::CallRecord rec = zph::Record(zph::kOpenCmd, operation);
  TEEC_Result ret = TEEC_SUCCESS;
  zph::TaOps ops;
  if (context == nullptr || session == nullptr || destination == nullptr ||
      context->fd != zph::kContextMagic) {
    ret = TEEC_ERROR_BAD_PARAMETERS;
  } else if (zph::Forced(zph::kOpenCmd, &ret)) {
    origin = TEEC_ORIGIN_TEE;
  } else if (connectionMethod != TEEC_LOGIN_IDENTIFY) {
    ret = TEEC_ERROR_ACCESS_DENIED;
  } else if ((ret = zph::CheckOperation(operation)) != TEEC_SUCCESS) {
  } else if (!zph::TaFilePresent(context->ta_path) || !zph::FindTa(*destination, &ops)) {
    ret = TEEC_ERROR_ITEM_NOT_FOUND;
    origin = TEEC_ORIGIN_TEE;
  } else {
    SessionImpl *s = new SessionImpl;
    s->ops = ops;
    origin = TEEC_ORIGIN_TRUSTED_APP;
    zph::TaOpenWithParams withParams = zph::FindOpenWithParams(*destination);
    if (withParams != nullptr) {
      ret = withParams(&s->state, operation != nullptr ? operation->paramTypes : 0,
                       operation != nullptr ? operation->params : nullptr);
    } else {
      ret = ops.open(&s->state);
    }
    if (ret != TEEC_SUCCESS) {
      delete s;
    } else {
      session->context = context;
      session->session_id = 1;
      session->impl = s;
    }
  }
  if (returnOrigin != nullptr) {
    *returnOrigin = origin;
  }
  zph::Log(std::move(rec), ret);
  return ret;
}

void TEEC_CloseSession(TEEC_Session *session) {
  if (session == nullptr || session->impl == nullptr) {
    return;
  }
  SessionImpl *s = static_cast<SessionImpl *>(session->impl);
  s->ops.close(s->state);
  delete s;
  session->impl = nullptr;
  session->context = nullptr;
}

TEEC_Result TEEC_InvokeCommand(TEEC_Session *session, uint32_t commandID,
                               TEEC_Operation *operation, uint32_t *returnOrigin) {
  uint32_t origin = TEEC_ORIGIN_API;
  zph::CallRecord rec = zph::Record(commandID, operation);
  TEEC_Result ret = TEEC_SUCCESS;
  if (session == nullptr || session->impl == nullptr || operation == nullptr) {
    ret = TEEC_ERROR_BAD_PARAMETERS;
  } else if ((ret = zph::CheckOperation(operation)) != TEEC_SUCCESS) {
  } else if (zph::TaControl(static_cast<SessionImpl *>(session->impl)->ops.uuid, commandID, operation, &ret)) {
    origin = TEEC_ORIGIN_TRUSTED_APP;
  } else if (zph::Forced(commandID, &ret)) {
    origin = TEEC_ORIGIN_TEE;
  } else if (zph::Answer(commandID, operation, &ret)) {
    origin = TEEC_ORIGIN_TRUSTED_APP;
  } else {
    SessionImpl *s = static_cast<SessionImpl *>(session->impl);
    origin = TEEC_ORIGIN_TRUSTED_APP;
    ret = s->ops.invoke(s->state, commandID, operation->paramTypes, operation->params);
    zph::ApplyForcedLens(commandID, operation);
  }
  if (returnOrigin != nullptr) {
    *returnOrigin = origin;
  }
  zph::Log(std::move(rec), ret);
  return ret;
}

}  // extern "C"
