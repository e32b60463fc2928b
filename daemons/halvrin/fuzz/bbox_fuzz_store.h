// A store root and a dump directory for the parser fuzz targets; each input
// gets a fresh dump directory, removed after the run.
#ifndef HALVRIN_BBOX_FUZZ_STORE_H
#define HALVRIN_BBOX_FUZZ_STORE_H

#include "bbox.h"

#include <cstdlib>
#include <string>

namespace bboxfuzz {

inline const std::string &DumpDir()
{
    static const std::string dir = [] {
        dlog_setlevel(-1, DLOG_NULL, 0);
        const char *rootEnv = getenv("TORVEL_ROOT");
        std::string root = std::string(rootEnv != nullptr ? rootEnv : "/tmp") + "/parsestore";
        mmRmdir(root.c_str());
        mkdir(root.c_str(), 0700);
        mkdir((root + "/device-1").c_str(), 0700);
        BboxDevMgrInit();
        BboxDevSetPresent(0, 1);
        BboxSetStoreRoot(root.c_str());
        BboxSpaceInit(0x40000000);
        BboxLogListsInit();
        return root + "/device-1/20231114221320-000000007";
    }();
    return dir;
}

// A fresh, empty dump directory.
inline const char *FreshDump()
{
    const std::string &dir = DumpDir();
    mmRmdir(dir.c_str());
    mkdir(dir.c_str(), 0700);
    BboxSpaceInit(0x40000000);
    return dir.c_str();
}

} // namespace bboxfuzz

#endif
