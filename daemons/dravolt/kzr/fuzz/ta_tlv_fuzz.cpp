// Fuzz target over the key-management TA stand-in's request parser: fuzzer
// bytes as the TLV request of each command, through the TEE client calls.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tee_client_api.h"
#include "zephane/zephane.h"

namespace {

// The first input byte picks the command, the second the parameter types, and the rest becomes the
// request. One session, opened on the first input of two bytes or more, is kept in globals and
// serves the later ones. A failed command is an accepted outcome; a successful one must report
// output sizes that fit the buffers it was given.
const char kTaPath[] = "/var/7cb42146-18f2-40b4-a125-a83307a61c89.sec";
TEEC_Context g_context;
TEEC_Session g_session;
bool g_open = false;

void Open() {
  if (g_open) return;
  // Overwrite is 0 and the variable is set here if absent, so the getenv below has a string to
  // copy.
  if (getenv("TORVEL_ROOT") == nullptr) setenv("TORVEL_ROOT", "/tmp", 0);
  std::string root = getenv("TORVEL_ROOT");
  mkdir((root + "/var").c_str(), 0700);
  std::ofstream(root + kTaPath) << "ta\n";
  if (TEEC_InitializeContext(nullptr, &g_context) != TEEC_SUCCESS) abort();
  g_context.ta_path = kTaPath;
  TEEC_Operation op = {};
  op.started = 1;
  if (TEEC_OpenSession(&g_context, &g_session, &zph::kKmTaUuid, TEEC_LOGIN_IDENTIFY, nullptr, &op,
                       nullptr) != TEEC_SUCCESS) {
    abort();
  }
  g_open = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  Open();
  zph::ClearCallLog();
  static const uint32_t kCmds[] = {2, 3, 4, 5, 10, 11, 12, 15, 17, 18, 19, 20, 21, 22, 23};
  // The modulo maps any byte onto the 15 entries: 17 gives index 2, command 4.
  uint32_t cmd = kCmds[data[0] % (sizeof(kCmds) / sizeof(kCmds[0]))];
  uint8_t shape = data[1];
  std::vector<uint8_t> req(data + 2, data + size);  // exact size: over-reads show
  std::vector<uint8_t> in(64, 0x11), out1(300), out2(300), io(202);
  TEEC_Operation op = {};
  op.started = 1;
  // Bit 1 matters only when bit 2 enables the fourth parameter. Shape 5 makes the second an input
  // and the fourth an output.
  uint32_t t1 = (shape & 1) ? TEEC_MEMREF_TEMP_INPUT : TEEC_MEMREF_TEMP_OUTPUT;
  uint32_t t3 = (shape & 2) ? TEEC_MEMREF_TEMP_INOUT : TEEC_MEMREF_TEMP_OUTPUT;
  op.paramTypes = TEEC_PARAM_TYPES(cmd == 17 ? TEEC_MEMREF_TEMP_INOUT : TEEC_MEMREF_TEMP_INPUT, t1,
                                   TEEC_MEMREF_TEMP_OUTPUT, (shape & 4) ? t3 : TEEC_NONE);
  // A two-byte input leaves the request empty, sent as null with length 0.
  op.params[0].tmpref = {req.empty() ? nullptr : req.data(), req.size()};
  op.params[1].tmpref = {t1 == TEEC_MEMREF_TEMP_INPUT ? in.data() : out1.data(),
                         t1 == TEEC_MEMREF_TEMP_INPUT ? in.size() : out1.size()};
  op.params[2].tmpref = {out2.data(), out2.size()};
  op.params[3].tmpref = {io.data(), io.size()};
  TEEC_Result r = TEEC_InvokeCommand(&g_session, cmd, &op, nullptr);
  if (r == TEEC_SUCCESS) {
    if (op.params[2].tmpref.size > out2.size()) abort();
    if (t1 != TEEC_MEMREF_TEMP_INPUT && op.params[1].tmpref.size > out1.size()) abort();
  }
  return 0;
}
