#pragma once
// CRC-8 of byte strings by Python's crcmod "crc-8" (polynomial 0x07, MSB
// first, initial 0): the reference the link frames are judged by. One
// interpreter run for all strings given.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline std::vector<int> py_crc8(const std::vector<std::vector<uint8_t>> &frames)
{
    std::string cmd = "/usr/bin/python3 -c \"import crcmod.predefined,sys;f=crcmod.predefined.mkCrcFun('crc-8');"
                      "print(' '.join('%d'%f(bytes.fromhex(a)) for a in sys.argv[1:]))\"";
    for (const auto &f : frames) {
        cmd += " '";
        char b[3];
        for (uint8_t v : f) {
            snprintf(b, sizeof(b), "%02x", v);
            cmd += b;
        }
        cmd += "'";
    }
    std::vector<int> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    int v;
    while (fscanf(p, "%d", &v) == 1)
        out.push_back(v);
    pclose(p);
    return out;
}
