// Test support: a manifest from YAML text.
#ifndef FELKIRN_MANIFEST_UTIL_H
#define FELKIRN_MANIFEST_UTIL_H

#include "goldrin/kvs_yaml.h"
#include "goldrin/manifest.h"

#include <cstdlib>
#include <string>

namespace felkirn_test {

inline Felkirn::ApplicationManifest Manifest(const std::string &yaml)
{
    Felkirn::KvsTypeYaml node;
    Felkirn::ApplicationManifest m;
    std::string err;
    if (!node.InitYamlText(yaml) || !m.Load(node, &err)) {
        std::abort();
    }
    return m;
}

} // namespace felkirn_test

#endif
