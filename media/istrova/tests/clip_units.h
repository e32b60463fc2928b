// The access units of a test clip made by make_clips.py (ffmpeg).
#ifndef MEDIA_ISTROVA_TESTS_CLIP_UNITS_H
#define MEDIA_ISTROVA_TESTS_CLIP_UNITS_H

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace cliptest {

// Runs `script` for `frames` frames of `codec` (of `size`) and returns the units in
// stream order (a failure is added to the test, with no units).
inline std::vector<std::vector<uint8_t>> clip_units(const char *script, const char *codec, int frames,
                                                   const char *size = "320x240")
{
    std::string out = std::string("/tmp/clip_units_") + codec + "_" + std::to_string(getpid()) + ".bin";
    mediatest::ToolResult r =
        mediatest::run_tool({"/usr/bin/python3", script, codec, std::to_string(frames), out, size});
    std::vector<std::vector<uint8_t>> units;
    if (r.status != 0) {
        ADD_FAILURE() << r.err;
        return units;
    }
    std::ifstream f(out, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(out.c_str());
    for (size_t i = 0; i + 4 <= all.size();) {
        uint32_t len;
        memcpy(&len, &all[i], 4);
        i += 4;
        if (len > all.size() - i) {
            ADD_FAILURE() << "clip file cut short";
            break;
        }
        units.emplace_back(all.begin() + (long)i, all.begin() + (long)(i + len));
        i += len;
    }
    return units;
}

// The slice NAL's nal_ref_idc of an H.264 unit (-1 when none).
inline int h264_ref_idc(const std::vector<uint8_t> &u)
{
    for (size_t i = 0; i + 3 < u.size(); i++)
        if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1) {
            uint8_t t = u[i + 3] & 0x1F;
            if (t == 1 || t == 5)
                return (u[i + 3] >> 5) & 3;
        }
    return -1;
}

}  // namespace cliptest

#endif
