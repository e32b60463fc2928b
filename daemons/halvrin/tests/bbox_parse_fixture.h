// A store with one dump directory for the parser tests, and the helpers
// that read back what the parsers wrote.
#ifndef HALVRIN_BBOX_PARSE_FIXTURE_H
#define HALVRIN_BBOX_PARSE_FIXTURE_H

#include "bbox_dump_builders.h"
#include "bbox_fixture.h"
#include "bbox_parse.h"

#include <dirent.h>
#include <map>

namespace bboxtest {

// Every regular file below dir by its relative path.
inline void ReadTree(const std::string &dir, const std::string &rel, std::map<std::string, std::string> *out)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        std::string path = dir + "/" + n;
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        // lstat does not follow links, so a link to a directory is never descended into and a
        // cycle of links cannot recurse.
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        // A directory is entered under its name plus a slash with an empty value, so Tree also
        // shows directories that hold nothing.
        if (S_ISDIR(st.st_mode)) {
            (*out)[r + "/"] = "";
            ReadTree(path, r, out);
        } else {
            (*out)[r] = ReadAll(path);
        }
    }
    closedir(d);
}

inline std::map<std::string, std::string> Tree(const std::string &dir)
{
    std::map<std::string, std::string> t;
    ReadTree(dir, "", &t);
    return t;
}

inline size_t Count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // The search resumes behind each match, so matches do not overlap: "aaa" holds "aa" once. The
    // needle must not be empty, since the position would then never advance.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        n++;
    }
    return n;
}

class Parse : public Store {
protected:
    void SetUp() override
    {
        Store::SetUp();
        Start();
        // The serial outlives the single test, so tests run in one process get stamps a second
        // apart and separate dump directories.
        static uint64_t serial = 0;
        stamp_ = Stamp(1700000000 + ++serial, 0);
        ASSERT_EQ(BboxCreateExcptDir(0, stamp_.c_str()), 0);
        dir_ = Dump(stamp_);
    }
    void TearDown() override
    {
        // A test may have installed maps that live in its own fixture object. The pointer is
        // dropped here, before that memory goes away.
        BboxSetExtraPlaintextMaps(nullptr);
        Store::TearDown();
    }
    std::string File(const std::string &rel) const { return ReadAll(dir_ + "/" + rel); }
    bool Has(const std::string &rel) const { return Exists(dir_ + "/" + rel); }
    std::string stamp_;
    std::string dir_;
};

} // namespace bboxtest

#endif
