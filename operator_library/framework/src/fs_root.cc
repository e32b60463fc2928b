// Absolute paths of the system, resolved under one file-system root:
// TORVEL_ROOT when set (tests point it at a temporary directory), "/"
// otherwise. Read once per process.
#include <cstdlib>
#include <string>

#include "aicpu/sharder.h"

namespace aicpu {
namespace {

std::string UnderRoot(const char *absolutePath)
{
    const char *root = std::getenv("TORVEL_ROOT");
    if (root == nullptr || root[0] == '\0') {
        return absolutePath;
    }
    std::string path(root);
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    return path + absolutePath;
}

} // namespace

const char *SharderLibraryPath()
{
    static const std::string path = UnderRoot("/usr/lib64/libpollex.so");
    return path.c_str();
}

} // namespace aicpu
