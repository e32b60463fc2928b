#include "dev_node.h"

#include <cstdlib>
#include <string>

namespace devnode {

// The node path under the file-system root of the run.
std::string NodePath(const char *fixedPath)
{
    const char *r = std::getenv("TORVEL_ROOT");
    std::string root = r != nullptr ? r : "";
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root + fixedPath;
}

} // namespace devnode
