// Outside judges of H.265 streams for the encoder tests: ffmpeg's and
// dec265's decodes as NV12 (or NV21) rows, the luma PSNR of two pictures,
// the picture types ffprobe reads, and ffmpeg's header trace.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace mediatest {

// ffmpeg's decode of an elementary stream as raw frames of `fmt`.
inline std::string hevc_decode_ffmpeg(const std::string &stream, const char *fmt = "nv12")
{
    std::string in = temp_file(stream.data(), stream.size(), ".265");
    // Every decoded picture once, in output order: no frame dropped or
    // repeated to fit a rate (the timing a stream's VUI gives may change
    // inside it).
    ToolResult r = run_tool({"ffmpeg", "-loglevel", "error", "-f", "hevc", "-i", in, "-fps_mode", "passthrough",
                             "-pix_fmt", fmt, "-f", "rawvideo", "-"});
    unlink(in.c_str());
    return r.status == 0 ? r.out : std::string();
}

// dec265's decode (planar 4:2:0) rearranged as NV12, or NV21 with `nv21`.
inline std::string hevc_decode_dec265(const std::string &stream, unsigned w, unsigned h, bool nv21 = false)
{
    std::string in = temp_file(stream.data(), stream.size(), ".265"), out = in + ".yuv";
    ToolResult r = run_tool({"/usr/bin/libde265-dec265", "-q", "-t", "0", "-o", out, in});
    std::string yuv;
    if (FILE *f = fopen(out.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            yuv.append(buf, n);
        fclose(f);
    }
    unlink(in.c_str());
    unlink(out.c_str());
    if (r.status != 0)
        return std::string();
    size_t ys = (size_t)w * h, q = ys / 4, fs = ys * 3 / 2;
    std::string nv;
    for (size_t i = 0; i + fs <= yuv.size(); i += fs) {
        nv.append(yuv, i, ys);
        for (size_t k = 0; k < q; k++) {
            char u = yuv[i + ys + k], v = yuv[i + ys + q + k];
            nv.push_back(nv21 ? v : u);
            nv.push_back(nv21 ? u : v);
        }
    }
    return nv;
}

inline double luma_psnr(const char *a, const char *b, size_t n)
{
    double sse = 0;
    for (size_t i = 0; i < n; i++) {
        double d = (double)(uint8_t)a[i] - (uint8_t)b[i];
        sse += d * d;
    }
    return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * (double)n / sse);
}

// The picture types (I, P, B) of a stream's frames as ffprobe shows them,
// with a '*' after each key frame.
inline std::string hevc_picture_types(const std::string &stream)
{
    std::string in = temp_file(stream.data(), stream.size(), ".265");
    ToolResult r = run_tool({"ffprobe", "-v", "error", "-f", "hevc", "-show_frames", "-show_entries",
                             "frame=pict_type,key_frame", "-of", "csv=p=0", in});
    unlink(in.c_str());
    std::string out;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t eol = r.out.find('\n', at);
        std::string line = r.out.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? r.out.size() : eol + 1;
        // "key_frame,pict_type"
        size_t comma = line.find(',');
        if (comma == std::string::npos || comma + 1 >= line.size())
            continue;
        out += line[comma + 1];
        if (line[0] == '1')
            out += '*';
    }
    return out;
}

// ffmpeg's trace of every header element: element name → values in
// stream order.
inline std::map<std::string, std::vector<long>> hevc_trace(const std::string &stream)
{
    ToolResult tr = run_tool(
        {"ffmpeg", "-v", "trace", "-f", "hevc", "-i", "-", "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
        stream);
    std::map<std::string, std::vector<long>> out;
    size_t at = 0;
    while ((at = tr.err.find("[trace_headers", at)) != std::string::npos) {
        size_t eol = tr.err.find('\n', at);
        std::string line = tr.err.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? tr.err.size() : eol;
        size_t close = line.find(']'), eq = line.rfind('=');
        if (close == std::string::npos || eq == std::string::npos)
            continue;
        std::vector<std::string> words;
        std::string cur;
        for (char ch : line.substr(close + 1, eq - close - 1)) {
            if (ch == ' ') {
                if (!cur.empty())
                    words.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        if (words.size() >= 3)
            out[words[1]].push_back(std::stol(line.substr(eq + 1)));
    }
    return out;
}

}  // namespace mediatest
