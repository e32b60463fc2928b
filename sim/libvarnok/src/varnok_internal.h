#ifndef VARNOK_INTERNAL_H
#define VARNOK_INTERNAL_H

#include <string>

namespace varnok {
// Root of the device model's files ("" for "/").
std::string Root();
// Path of a state file under "/var/lib/varnok".
std::string StatePath(const std::string &rel);
// Creates a directory and its parents (links are not followed into).
bool MakeDirs(const std::string &path);
} // namespace varnok

#endif
