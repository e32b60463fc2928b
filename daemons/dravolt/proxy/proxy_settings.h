/*
 * Settings of the running proxy, read once at start from the optional
 * "/etc/dravolt/dravolt.conf" below the root, section DRAVOLT:
 *   ExchangeTimeoutMs       longest wait for any message of a session
 *                           (default 30000)
 *   AllowSingleDeviceGroup  1 lets a group of one device skip the
 *                           challenge (default 0)
 */
#ifndef DRAVOLT_PROXY_SETTINGS_H
#define DRAVOLT_PROXY_SETTINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_CONF_PATH "/etc/dravolt/dravolt.conf"
#define PROXY_CONF_SECTION "DRAVOLT"
#define PROXY_DEFAULT_EXCHANGE_TIMEOUT_MS 30000u

typedef struct ProxySettings {
  uint32_t exchangeTimeoutMs;
  uint32_t allowSingleDeviceGroup;
} ProxySettings;

extern ProxySettings g_proxySettings;

/* Reads the settings (defaults for what is absent or out of range) and
 * logs them. 0, or 1 when the file exists but cannot be read. */
int LoadProxySettings(void);

#ifdef __cplusplus
}
#endif

#endif
