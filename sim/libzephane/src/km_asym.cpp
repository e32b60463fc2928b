// Asymmetric commands of the key-management trusted application.
#include "km_ta_internal.h"

namespace zph {
namespace km {

TEEC_Result AsymInvoke(Session &, uint32_t, uint32_t, TEEC_Parameter *) {
  return TEEC_ERROR_NOT_SUPPORTED;
}

}  // namespace km
}  // namespace zph
