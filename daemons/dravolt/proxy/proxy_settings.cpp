#include "proxy_settings.h"

#include "proxy_conf.h"
#include "proxy_log.h"
#include "proxy_paths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

ProxySettings g_proxySettings = {PROXY_DEFAULT_EXCHANGE_TIMEOUT_MS, 0};

extern "C" int LoadProxySettings(void)
{
    ProxySettings s = {PROXY_DEFAULT_EXCHANGE_TIMEOUT_MS, 0};
    char path[PROXY_PATH_MAX];
    int result = 0;
    if (ProxyFixedPath(PROXY_CONF_PATH, path, sizeof(path)) != 0) {
        LogMsg(PROXY_LOG_ERROR, "Config path is too long, defaults are used.");
        result = 1;
    } else {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
        if (f == nullptr && fd >= 0) {
            close(fd);
        }
        if (f == nullptr && errno != ENOENT) {
            LogMsg(PROXY_LOG_ERROR, "Failed to open config file, errno = %d, defaults are used.", errno);
            result = 1;
        }
        if (f != nullptr) {
            uint32_t v = 0;
            if (ConfigGetInteger(PROXY_CONF_SECTION, "ExchangeTimeoutMs", f, &v) == CONF_OK) {
                if (v > 0) {
                    s.exchangeTimeoutMs = v;
                } else {
                    LogMsg(PROXY_LOG_WARN, "ExchangeTimeoutMs must be positive, the default is used.");
                }
            }
            if (ConfigGetInteger(PROXY_CONF_SECTION, "AllowSingleDeviceGroup", f, &v) == CONF_OK) {
                if (v <= 1) {
                    s.allowSingleDeviceGroup = v;
                } else {
                    LogMsg(PROXY_LOG_WARN, "AllowSingleDeviceGroup must be 0 or 1, the default is used.");
                }
            }
            fclose(f);
        }
    }
    g_proxySettings = s;
    LogMsg(PROXY_LOG_INFO, "Settings: ExchangeTimeoutMs = %u, AllowSingleDeviceGroup = %u.", s.exchangeTimeoutMs,
           s.allowSingleDeviceGroup);
    return result;
}
