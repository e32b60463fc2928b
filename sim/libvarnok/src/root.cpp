// The file-system root of the device model, read once in this one place.
#include "varnok_internal.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace varnok {

std::string Root()
{
    static const std::string root = [] {
        const char *r = std::getenv("TORVEL_ROOT");
        std::string s = (r != nullptr && r[0] != '\0') ? r : "/";
        while (!s.empty() && s.back() == '/') {
            s.pop_back();
        }
        return s;
    }();
    return root;
}

std::string StatePath(const std::string &rel)
{
    return Root() + "/var/lib/varnok/" + rel;
}

bool MakeDirs(const std::string &path)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        if (!cur.empty()) {
            struct stat st;
            if (lstat(cur.c_str(), &st) != 0) {
                // Another thread or process may make it at the same moment.
                if (mkdir(cur.c_str(), 0750) != 0 && (errno != EEXIST || lstat(cur.c_str(), &st) != 0 ||
                                                      !S_ISDIR(st.st_mode))) {
                    return false;
                }
            } else if (!S_ISDIR(st.st_mode)) {
                return false;
            }
        }
        pos = next;
    }
    return true;
}

} // namespace varnok
