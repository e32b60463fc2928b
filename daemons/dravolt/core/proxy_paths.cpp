// Resolution of the proxy's fixed paths below the file-system root.
#include "proxy_paths.h"

#include <stdio.h>
#include <stdlib.h>
#include <libgen.h>
#include <string.h>

extern "C" int ProxyFixedPath(const char *fixed, char *out, size_t len) {
  if (fixed == nullptr || out == nullptr || len == 0 || fixed[0] != '/') return 1;
  const char *root = getenv("TORVEL_ROOT");
  if (root == nullptr || root[0] == '\0' || strcmp(root, "/") == 0) root = "";
  size_t rootLen = strlen(root);
  while (rootLen > 0 && root[rootLen - 1] == '/') rootLen--;
  int n = snprintf(out, len, "%.*s%s", static_cast<int>(rootLen), root, fixed);
  if (n < 0 || static_cast<size_t>(n) >= len) {
    out[0] = '\0';
    return 1;
  }
  return 0;
}

std::string ProxyDirName(const char *path) {
  std::string s(path);
  return dirname(s.data());
}

std::string ProxyBaseName(const char *path) {
  std::string s(path);
  return basename(s.data());
}
