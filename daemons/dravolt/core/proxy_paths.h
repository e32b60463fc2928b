/*
 * Fixed paths of the proxy. Every fixed absolute path ("/home/KtoLumUser/...",
 * "/var/log/npu/slog/run") is resolved below the file-system root named by
 * TORVEL_ROOT (default "/") here and nowhere else. Trusted-application paths
 * ("/var/<uuid>.sec") are handed to libzephane as they stand.
 */
#ifndef DRAVOLT_PROXY_PATHS_H
#define DRAVOLT_PROXY_PATHS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_PATH_MAX 4096u

#define PROXY_LOG_DIR "/var/log/npu/slog/run"
#define PROXY_KSF_MAIN "/home/KtoLumUser/dravolt.ksf"
#define PROXY_KSF_BACKUP "/home/KtoLumUser/dravolt_backup.ksf"
#define PROXY_PSK_MAIN "/home/KtoLumUser/psk.ksf"
#define PROXY_PSK_BACKUP "/home/KtoLumUser/psk_backup.ksf"
#define PROXY_KM_TA_PATH "/var/7cb42146-18f2-40b4-a125-a83307a61c89.sec"

/* Writes the fixed path resolved below the root into out (capacity len);
 * 0 on success, 1 when it does not fit or fixed is not absolute. */
int ProxyFixedPath(const char *fixed, char *out, size_t len);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
/* The directory part and the last component of a path (dirname, basename
 * on a copy). */
std::string ProxyDirName(const char *path);
std::string ProxyBaseName(const char *path);
#endif

#endif /* DRAVOLT_PROXY_PATHS_H */
