// The proxy's platform callbacks (see proxy_callback.h).
#include "proxy_callback.h"

#include <string.h>

#include "kzr_host.h"
#include "proxy_log.h"

extern "C" {

// Builds the callback table from the host's slots plus the proxy's own log, notify and event
// functions, and registers it; the two stubs ignore what they receive.
void RecvNotify(uint32_t, const void *, uint32_t) {}
void DoEvents(void) {}

void ProxyFillCallbackTable(VbrnCallbackTable *table) {
  if (table == nullptr) return;
  KzrHostOptions opt = {};
  // Must come before the lines below, which clear or replace slots it filled.
  KzrHostFillTable(table, &opt);
  // Memory, random bytes and hardware stay the component's own.
  memset(&table->mem, 0, sizeof(table->mem));
  table->rng.getRandomNum = nullptr;
  table->rng.getEntropy = KzrHostGetEntropy;
  table->rng.cleanupEntropy = KzrHostCleanupEntropy;
  memset(&table->hw, 0, sizeof(table->hw));
  table->basic.writeLog = KzrLogFunc;
  table->basic.notify = RecvNotify;
  table->basic.doEvents = DoEvents;
}

uint64_t RegFunCallback(void) {
  VbrnCallbackTable table;
  memset(&table, 0, sizeof(table));
  ProxyFillCallbackTable(&table);
  uint64_t r = VbrnRegFuncEx(&table);
  // The clean-up is registered only once the table has been accepted.
  if (r == 0) VbrnRegFuncCleanTemp(KzrHostCleanTemp);
  return r;
}

}  // extern "C"
