// Shared pieces of the black-box tests: a store on a fresh directory below
// the test root with its own bbox.conf, exception records, and file helpers.
#ifndef HALVRIN_BBOX_FIXTURE_H
#define HALVRIN_BBOX_FIXTURE_H

#include "bbox.h"
#include "halvrin.h"
#include "isolate.h"
#include "mestivo/capture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace bboxtest {

// Gives the tests their view of the store: helpers that read files, modes and log lines, a builder
// of exception records, and a gtest fixture that runs the black box inside the test process.
// Store::SetUp brings up the device manager and writes a configuration; a test then calls Start
// for the log manager and Process for each record, and looks below the directory that Process
// returns. A missing file reads as empty text here and as mode 0 in Mode, so callers can poll
// without checking first.
inline std::string ReadAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the text can be read back at once.
// The parent directory must exist, and a failed write is not reported.
inline void WriteAll(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
inline bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline mode_t Mode(const std::string &path)
{
    // Zeroed so that a failed lstat yields 0; the mask then drops the file type and keeps the
    // permission and special bits.
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

inline std::string Stamp(uint64_t sec, uint64_t nsec)
{
    char buf[32];
    BboxTime t{sec, nsec};
    BboxTime2Str(buf, sizeof(buf), &t);
    return buf;
}

// One exception record: head and data.
inline std::vector<uint8_t> Record(uint64_t sec, uint64_t nsec, uint32_t kind, const std::string &data,
                                   uint32_t exceptId = 0x02040000, uint8_t reason = 0x24, uint32_t type = 16)
{
    // Zeroed first, so fields not set below go out as 0.
    BboxExcptHead h{};
    h.type = type;
    h.totalLen = static_cast<uint32_t>(data.size() + kBboxExcptHead);
    h.sec = sec;
    h.nsec = nsec;
    h.exceptId = exceptId;
    h.dataKind = kind;
    h.dataLen = static_cast<uint32_t>(data.size());
    h.module = 2;
    h.reason = reason;
    std::vector<uint8_t> rec(sizeof(h) + data.size());
    memcpy(rec.data(), &h, sizeof(h));
    memcpy(rec.data() + sizeof(h), data.data(), data.size());
    return rec;
}

inline bool Logged(const std::string &needle)
{
    for (const auto &l : mestivo::CapturedLines()) {
        if (l.text.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// "a\nb\n" and "a\nb" both give {"a", "b"}: a final newline adds no empty line, and a missing one
// is not noticed.
inline std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string l;
    while (std::getline(s, l)) {
        out.push_back(l);
    }
    return out;
}

// A store of its own per test: "<root>/store-<n>" as MNTN_PATH, device slot 0
// with host physical id 5 (and more slots on request).
class Store : public ::testing::Test {
protected:
    // Must agree with the "device-5" in dev_.
    static constexpr uint32_t kPhy = 5;
    void SetUp() override
    {
        static int serial = 0;
        // The counter outlives each fixture object, so tests in one process do not share a store.
        rel_ = "/store-" + std::to_string(++serial);
        root_ = isolate::Root() + rel_;
        dev_ = root_ + "/device-5";
        mestivo::StartCapture(getenv("BBOX_TEST_VERBOSE") == nullptr);
        dlog_setlevel(kBboxModule, DLOG_DEBUG, 1);
        ASSERT_EQ(BboxDevMgrInit(), 0);
        BboxDevSetPresent(0, kPhy);
        mkdir((isolate::Root() + "/var").c_str(), 0700);
        mkdir((isolate::Root() + "/var/log").c_str(), 0700);
        mkdir((isolate::Root() + "/var/log/npu").c_str(), 0700);
        mkdir((isolate::Root() + "/var/log/npu/conf").c_str(), 0700);
        mkdir((isolate::Root() + "/var/log/npu/conf/bbox").c_str(), 0700);
        Conf("MNTN_PATH=" + rel_ + "\n");
    }
    void TearDown() override
    {
        // Only a log manager that came up is taken down, and before the device manager that was
        // set up ahead of it.
        if (started_) {
            BboxLogMgrDeinit();
        }
        BboxDevMgrDeinit();
        mestivo::StopCapture();
    }
    void Conf(const std::string &text) { WriteAll(BboxConfFile(), text); }
    void Start(const std::string &extraConf = "")
    {
        // Conf replaces the whole file, so MNTN_PATH has to be written again with the extra
        // settings.
        Conf("MNTN_PATH=" + rel_ + "\n" + extraConf);
        ASSERT_EQ(BboxLogMgrInit(), 0);
        // Reached only when the init succeeded, since the assertion returns from Start.
        started_ = true;
    }
    std::string Dump(const std::string &stamp) const { return dev_ + "/" + stamp; }
    // Processes one record on device slot 0; its dump directory.
    std::string Process(uint64_t sec, uint64_t nsec, uint32_t kind, const std::string &data,
                        uint32_t exceptId = 0x02040000, uint8_t reason = 0x24)
    {
        auto rec = Record(sec, nsec, kind, data, exceptId, reason);
        BboxExceptionProcess(0, rec.data());
        return Dump(Stamp(sec, nsec));
    }
    std::string rel_;
    std::string root_;
    std::string dev_;
    bool started_ = false;
};

} // namespace bboxtest

#endif
