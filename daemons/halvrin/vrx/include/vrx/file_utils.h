// File and path helpers of the framework's services.
#ifndef VRX_FILE_UTILS_H
#define VRX_FILE_UTILS_H

#include <cstdint>
#include <string>

namespace Vrx {
namespace FileUtils {

constexpr uint64_t kDiskReserve = 1048576;
constexpr size_t kPathMax = 4096;

bool IsFileExist(const std::string &path);
std::string GetFileDir(const std::string &path);
int GetFileName(const std::string &path, std::string &name);
bool IsAbsolutePath(const std::string &path);
int GetRealPath(const std::string &path, std::string &realPath);
int CheckParentDir(const std::string &path, std::string &out);
bool IsSafePath(const std::string &path);
bool IsValidPathChars(const std::string &path);
std::string ReplaceAll(std::string text, const std::string &from, const std::string &to);
int CreateDir(const std::string &path);
int CheckDiskSpace(const std::string &path, uint64_t needed);
int AddMappingItem(const std::string &filePath, const std::string &hashName);
int WriteFile(const std::string &filePath, const void *data, uint32_t length, int64_t offset);
// Stable 64-bit hash of a path (FNV-1a), the name of a hash-named file.
uint64_t PathHash(const std::string &path);

} // namespace FileUtils
} // namespace Vrx

#endif
