// The log formatter, dates, file utilities, byte order, slow-operation
// warnings, record converters, lifetimes and 3-byte numbers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "kzr_test_support.h"
#include "vbrn_util.h"

using namespace kzrtest;

namespace {

struct DateAddCase {
  int y, m, d, wd, days, ry, rm, rd, rwd;
};
struct DateDiffCase {
  int ay, am, ad, by, bm, bd, diff;
};
struct DateValidCase {
  int y, m, d, valid;
};
#include "kzr_date_table.inc"

VbrnDateTime Date(int y, int m, int d, int wd = 1, int h = 0) {
  VbrnDateTime t = {static_cast<uint16_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d),
                    static_cast<uint8_t>(h), 0, 0, static_cast<uint8_t>(wd)};
  return t;
}

class UtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpKzr();
    ctx = GetKzrCtx();
    ctx->cb.time.gmTime = FixedGmTime;
    char tmpl[] = "/tmp/kzr_util_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override {
    TearDownKzr();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
  std::string Path(const char *name) { return dir + "/" + name; }
  void WriteFile(const std::string &p, size_t n) {
    std::ofstream f(p, std::ios::binary);
    for (size_t i = 0; i < n; i++) f.put(static_cast<char>(i * 31 + 7));
  }
  std::string ReadFile(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  KzrCtx *ctx = nullptr;
  std::string dir;
};

TEST_F(UtilTest, LogLineRules) {
  const std::string stamp = "(UTC) 2024-05-06 07:08:09 ";
  struct Case {
    std::string msg;
    std::string expect;  // empty: no line
    bool logged;
  };
  const std::string fits(VBRN_LOG_LINE_MAX - stamp.size(), 'x');
  const Case cases[] = {
      {"KZR not running.", stamp + "KZR not running.", true},
      {"ends crlf\r\n", stamp + "ends crlf", true},
      {"two lf\n\n", stamp + "two lf\n", true},
      {"lone cr\r", stamp + "lone cr", true},
      {fits, stamp + fits, true},
      {fits + "y", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.msg.size());
    KzrHostRecordClear();
    VbrnLog(ctx, "dir\\sub/file.cpp", 52, VBRN_LOG_ERROR, "%s", c.msg.c_str());
    ASSERT_EQ(KzrHostLogCount(), c.logged ? 1u : 0u);
    if (!c.logged) continue;
    KzrHostLogEntry e;
    KzrHostLogGet(0, &e);
    EXPECT_EQ(e.level, 2);
    EXPECT_STREQ(e.tag, "VBRN_VLT");
    EXPECT_EQ(e.line, 52);
    EXPECT_EQ(std::string(e.text), c.expect);
  }
  // A missing or failing time callback logs nothing.
  KzrHostRecordClear();
  ctx->cb.time.gmTime = nullptr;
  KZR_LOG_ERR(ctx, "no time");
  ctx->cb.time.gmTime = [](const time_t *, struct tm *) { return 0; };
  KZR_LOG_ERR(ctx, "no time");
  EXPECT_EQ(KzrHostLogCount(), 0u);
}

TEST_F(UtilTest, DatesAgainstPythonTable) {
  for (const DateAddCase &c : kDateAddCases) {
    VbrnDateTime src = Date(c.y, c.m, c.d, c.wd, 13), dst;
    ASSERT_EQ(VbrnDateTimeAddDay(&src, c.days, &dst), 1u) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(dst.year, c.ry);
    EXPECT_EQ(dst.month, c.rm);
    EXPECT_EQ(dst.day, c.rd) << c.y << "-" << c.m << "-" << c.d << " +" << c.days;
    EXPECT_EQ(dst.weekday, c.rwd);
    EXPECT_EQ(dst.hour, 13);
    int32_t diff = 0;
    ASSERT_EQ(VbrnDateTimeDiffDay(&src, &dst, &diff), 1u);
    EXPECT_EQ(diff, c.days);
    ASSERT_EQ(VbrnDateTimeDiffDay(&dst, &src, &diff), 1u);
    EXPECT_EQ(diff, -c.days);
  }
  for (const DateDiffCase &c : kDateDiffCases) {
    VbrnDateTime a = Date(c.ay, c.am, c.ad, 1, 23), b = Date(c.by, c.bm, c.bd, 1, 0);
    int32_t diff = 0;
    ASSERT_EQ(VbrnDateTimeDiffDay(&a, &b, &diff), 1u);
    EXPECT_EQ(diff, c.diff);
  }
  for (const DateValidCase &c : kDateValidCases) {
    VbrnDateTime t = Date(c.y, c.m, c.d);
    EXPECT_EQ(VbrnIsDateTime(&t), static_cast<uint32_t>(c.valid)) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST_F(UtilTest, DateFieldChecksAndEdges) {
  struct Case {
    VbrnDateTime t;
    uint32_t valid;
  };
  VbrnDateTime sec60 = Date(2024, 1, 1);
  sec60.second = 60;
  VbrnDateTime hour24 = Date(2024, 1, 1);
  hour24.hour = 24;
  VbrnDateTime min60 = Date(2024, 1, 1);
  min60.minute = 60;
  const Case cases[] = {{Date(2000, 2, 29), 1}, {Date(2024, 2, 29), 1}, {Date(1900, 2, 29), 0},
                        {Date(2023, 2, 29), 0}, {sec60, 1},             {hour24, 0},
                        {min60, 0},             {Date(0, 1, 1), 0},     {Date(2024, 13, 1), 0},
                        {Date(2024, 0, 1), 0},  {Date(2024, 1, 0), 0}};
  for (const Case &c : cases) EXPECT_EQ(VbrnIsDateTime(&c.t), c.valid);
  EXPECT_EQ(VbrnIsDateTime(nullptr), 0u);

  VbrnDateTime out;
  VbrnDateTime sunday = Date(2024, 5, 5, 7);
  ASSERT_EQ(VbrnDateTimeAddDay(&sunday, 1, &out), 1u);
  EXPECT_EQ(out.weekday, 1);
  VbrnDateTime bad = Date(2023, 2, 29);
  EXPECT_EQ(VbrnDateTimeAddDay(&bad, 1, &out), 0u);
  EXPECT_EQ(VbrnDateTimeAddDay(&sunday, 1, nullptr), 0u);
  // Past the last year a u16 holds, and a count that would wrap 32 bits.
  VbrnDateTime late = Date(65535, 12, 31);
  EXPECT_EQ(VbrnDateTimeAddDay(&late, 1, &out), 0u);
  EXPECT_EQ(VbrnDateTimeAddDay(&sunday, 0xFFFFFFF0u, &out), 0u);
  int32_t d = 5;
  VbrnDateTime t1 = Date(2024, 3, 1, 5, 1), t2 = Date(2024, 3, 1, 5, 22);
  EXPECT_EQ(VbrnDateTimeDiffDay(&t1, &t2, &d), 1u);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(VbrnDateTimeDiffDay(&t1, &bad, &d), 0u);

  // Copy is made even for an invalid source.
  VbrnDateTime copy;
  EXPECT_EQ(VbrnDateTimeCopy(&bad, &copy), 0u);
  EXPECT_EQ(memcmp(&copy, &bad, sizeof(copy)), 0);

  VbrnDateTime now;
  ASSERT_EQ(VbrnGetUtcDateTime(ctx, &now), 1u);
  EXPECT_EQ(now.year, 2024);
  EXPECT_EQ(now.weekday, 1);
  ctx->cb.time.gmTime = [](const time_t *, struct tm *o) {
    FixedGmTime(nullptr, o);
    o->tm_wday = 0;
    return 1;
  };
  ASSERT_EQ(VbrnGetUtcDateTime(ctx, &now), 1u);
  EXPECT_EQ(now.weekday, 7);  // Sunday
  ctx->cb.time.gmTime = [](const time_t *, struct tm *o) {
    FixedGmTime(nullptr, o);
    o->tm_mon = 12;
    return 1;
  };
  EXPECT_EQ(VbrnGetUtcDateTime(ctx, &now), 0u);
  ctx->cb.time.gmTime = KzrHostGmTime;
  ASSERT_EQ(VbrnGetUtcDateTime(ctx, &now), 1u);
  EXPECT_GE(now.year, 2024);

  VbrnDateTime be = Date(0x07E8, 5, 6);
  VbrnCvtByteOrderForDateTime(&be, VBRN_HOST_TO_NET);
  EXPECT_EQ(be.year, 0xE807);
  EXPECT_EQ(be.month, 5);
}

TEST_F(UtilTest, CopyFileSizes) {
  struct Case {
    size_t size;
    uint32_t ok;
    size_t writes;
  };
  const Case cases[] = {{255, 0, 0}, {256, 1, 1}, {4096, 1, 1}, {4097, 1, 2}, {10000, 1, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    std::string src = Path("src"), dst = Path("dst");
    WriteFile(src, c.size);
    WriteFile(dst, 3);
    FaultFs fs;
    EXPECT_EQ(VbrnCopyFile(ctx, src.c_str(), dst.c_str()), c.ok);
    size_t writes = 0;
    for (const FsStep &s : fs.Steps()) writes += s.op == "write" ? 1 : 0;
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(ReadFile(dst), c.ok ? ReadFile(src) : std::string("\x07\x26\x45", 3));
  }
  EXPECT_EQ(VbrnCopyFile(ctx, Path("missing").c_str(), Path("dst").c_str()), 0u);
  EXPECT_EQ(VbrnCopyFile(ctx, nullptr, Path("dst").c_str()), 0u);
}

TEST_F(UtilTest, CopyFileFailuresKeepTheTarget) {
  const FsOp ops[] = {FsOp::kWrite, FsOp::kFlush, FsOp::kFsync, FsOp::kRename};
  for (FsOp op : ops) {
    SCOPED_TRACE(static_cast<int>(op));
    std::string src = Path("src"), dst = Path("dst");
    WriteFile(src, 5000);
    WriteFile(dst, 3);
    FaultFs fs;
    fs.FailAt(op, 1);
    EXPECT_EQ(VbrnCopyFile(ctx, src.c_str(), dst.c_str()), 0u);
    EXPECT_EQ(ReadFile(dst).size(), 3u);
  }
}

TEST_F(UtilTest, PrepareReportsWhichSideFailed) {
  std::string src = Path("src");
  WriteFile(src, 300);
  void *in = reinterpret_cast<void *>(1), *out = reinterpret_cast<void *>(1);
  int64_t len = -1;
  EXPECT_EQ(VbrnReadWriteFilePrepare(ctx, "", src.c_str(), &in, &out, &len), 151u);
  EXPECT_EQ(in, reinterpret_cast<void *>(1));  // untouched
  EXPECT_EQ(VbrnReadWriteFilePrepare(ctx, Path("none").c_str(), Path("d").c_str(), &in, &out, &len),
            11u);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(VbrnReadWriteFilePrepare(ctx, src.c_str(), Path("nodir/d").c_str(), &in, &out, &len),
            13u);
  ASSERT_EQ(VbrnReadWriteFilePrepare(ctx, src.c_str(), Path("d").c_str(), &in, &out, &len), 0u);
  EXPECT_EQ(len, 300);
  VbrnFclose(ctx, in);
  VbrnFclose(ctx, out);
  auto texts = LoggedTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Cannot read file");
  EXPECT_EQ(texts[1], "Cannot write file");
}

TEST_F(UtilTest, FileLengths) {
  std::string p = Path("f");
  WriteFile(p, 1234);
  void *fp = VbrnFopen(ctx, p.c_str(), VBRN_FOPEN_READ);
  ASSERT_NE(fp, nullptr);
  int64_t len = 0;
  ASSERT_EQ(VbrnFseek(ctx, fp, 100, VBRN_SEEK_SET), 0);
  ASSERT_EQ(VbrnGetRestFileLen(ctx, fp, &len), 1u);
  EXPECT_EQ(len, 1134);
  EXPECT_EQ(VbrnFtell(ctx, fp), 100);  // restored
  ASSERT_EQ(VbrnGetFileLen(ctx, fp, &len), 1u);
  EXPECT_EQ(len, 1234);
  EXPECT_EQ(VbrnFtell(ctx, fp), 0);
  EXPECT_EQ(VbrnGetFileLen(ctx, nullptr, &len), 0u);
  VbrnFclose(ctx, fp);
  EXPECT_EQ(VbrnCheckStatus(ctx, p.c_str()), 1u);
  EXPECT_EQ(VbrnCheckStatus(ctx, Path("none").c_str()), 0u);
}

TEST_F(UtilTest, EncDecFileLimits) {
  struct Case {
    int64_t len;
    uint32_t enc;
    uint64_t result;
  };
  const Case cases[] = {{2139095040LL, 1, 0}, {2139095041LL, 1, 18}, {2147483647LL, 0, 0},
                        {2147483648LL, 0, 18}, {0, 1, 0}};
  for (const Case &c : cases) EXPECT_EQ(VbrnCheckEncDecFileLen(ctx, c.len, c.enc), c.result) << c.len;
}

TEST_F(UtilTest, DeleteSafeSevenPassesOverTheWholeLength) {
  for (size_t size : {size_t(0), size_t(5000)}) {
    SCOPED_TRACE(size);
    std::string p = Path("secret");
    WriteFile(p, size);
    FaultFs fs;
    ASSERT_EQ(VbrnDeleteFileSafe(ctx, p.c_str(), 0), 1u);
    EXPECT_NE(access(p.c_str(), F_OK), 0);
    // Per pass: the bytes written from offset 0 and the first byte's pattern.
    std::vector<std::pair<size_t, uint8_t>> passes;
    int64_t expectOff = 0;
    for (const FsStep &s : fs.Steps()) {
      if (s.op == "open") {
        passes.push_back({0, 0});
        expectOff = 0;
      } else if (s.op == "write") {
        ASSERT_FALSE(passes.empty());
        EXPECT_EQ(s.offset, expectOff);
        expectOff += static_cast<int64_t>(s.size);
        if (passes.back().first == 0) passes.back().second = s.first;
        passes.back().first += s.size;
      }
    }
    ASSERT_EQ(passes.size(), 7u);
    for (size_t i = 0; i < 7; i++) EXPECT_EQ(passes[i].first, size) << i;
    if (size > 0) {
      EXPECT_EQ(passes[0].second, 0x00);
      EXPECT_EQ(passes[1].second, 0xFF);
    }
  }
  KzrHostRecordClear();
  EXPECT_EQ(VbrnDeleteFileSafe(ctx, Path("missing").c_str(), 0), 0u);
  EXPECT_EQ(KzrHostLogCount(), 0u);
}

TEST_F(UtilTest, DeleteSafeLimitAndFailures) {
  std::string p = Path("big");
  WriteFile(p, 9000);
  {
    FaultFs fs;
    ASSERT_EQ(VbrnDeleteFileSafe(ctx, p.c_str(), 4097), 1u);
    size_t bytes = 0;
    for (const FsStep &s : fs.Steps()) bytes += s.op == "write" ? s.size : 0;
    EXPECT_EQ(bytes, 7u * 4097u);
  }
  auto texts = LoggedTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "File is too big,  fileLen:9000, max limit fileLen:4097");
  WriteFile(p, 100);
  {
    FaultFs fs;
    fs.FailAt(FsOp::kWrite, 3);
    EXPECT_EQ(VbrnDeleteFileSafe(ctx, p.c_str(), 0), 0u);
  }
  EXPECT_EQ(access(p.c_str(), F_OK), 0);  // not removed after a failed pass
  {
    FaultFs fs;
    fs.FailAt(FsOp::kOpen, 2);
    EXPECT_EQ(VbrnDeleteFileSafe(ctx, p.c_str(), 0), 0u);
  }
}

TEST_F(UtilTest, ByteOrder) {
  EXPECT_EQ(VbrnIsBigEndianMode(), 0u);
  EXPECT_EQ(VbrnConvertByteOrderLong(0, 0x01020304u), 0x04030201u);
  EXPECT_EQ(VbrnConvertByteOrderLong(1, 0x01020304u), 0x04030201u);
  EXPECT_EQ(VbrnConvertByteOrderShort(1, 0x0102), 0x0201);
  const uint8_t b[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(VbrnByteArrToBigInt(b, 8), 0x0102030405060708ull);
  EXPECT_EQ(VbrnByteArrToBigInt(b, 9), 0x0102030405060708ull);
  EXPECT_EQ(VbrnByteArrToBigInt(b, 7), 0u);  // never read past a short buffer
  EXPECT_EQ(VbrnByteArrToBigInt(nullptr, 8), 0u);
}

uint64_t g_tick = 0;
uint64_t TestTick() { return g_tick; }

TEST_F(UtilTest, SlowOperationWarnings) {
  VbrnAdvanceCallbacks adv = {};
  adv.timeTick = TestTick;
  ASSERT_EQ(VbrnRegFuncAdvance(&adv), 0u);
  struct Case {
    uint64_t start, end;
    uint32_t cls;
    const char *expect;  // null: nothing
  };
  const Case cases[] = {
      {10, 15, 0, nullptr},
      {10, 16, 0, "KsfWrite opIndex=0 take time=6 timeLimit=5"},
      {10, 0, 0, nullptr},
      {20, 10, 3, "endTime earlier than the startTime, startTime=20 endTime=10"},
      {10, 100, 4, nullptr},
  };
  for (const Case &c : cases) {
    KzrHostRecordClear();
    g_tick = c.end;
    VbrnGetTimeTickEnd(ctx, c.start, c.cls, "KsfWrite");
    auto t = LoggedTexts();
    if (c.expect == nullptr) {
      EXPECT_TRUE(t.empty()) << c.end;
    } else {
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0], c.expect);
    }
  }
  g_tick = 42;
  uint64_t start = 0;
  VbrnGetTimeTickStart(ctx, &start);
  EXPECT_EQ(start, 42u);

  VbrnPerfConfig ok = {600, 600, 600, 600};
  EXPECT_EQ(VbrnSetPerConf(&ok), 0u);
  VbrnPerfConfig bad = {1, 2, 601, 4};
  EXPECT_EQ(VbrnSetPerConf(&bad), 151u);
  EXPECT_EQ(ctx->opTimeLimit[2], 600u);  // unchanged
  EXPECT_EQ(VbrnSetPerConf(nullptr), 151u);
  VbrnPerfConfig order = {1, 2, 3, 0};
  ASSERT_EQ(VbrnSetPerConf(&order), 0u);
  EXPECT_EQ(ctx->opTimeLimit[KZR_OP_SYNC_IO], 1u);
  EXPECT_EQ(ctx->opTimeLimit[KZR_OP_KSF_WRITE], 2u);
  EXPECT_EQ(ctx->opTimeLimit[KZR_OP_TA_COMMAND], 0u);
  KzrHostRecordClear();
  g_tick = 1000;
  VbrnGetTimeTickEnd(ctx, 0, 3, "Ta");  // limit 0 switches the class off
  EXPECT_EQ(KzrHostLogCount(), 0u);
}

TEST_F(UtilTest, VersionPredicates) {
  using Pred = uint32_t (*)(uint16_t);
  struct Case {
    Pred p;
    const char *name;
    uint32_t expect[5];  // versions 0..4
  };
  const Case cases[] = {
      {IsValidKsfVersion, "valid", {0, 1, 1, 1, 0}},   {IsKsfV1, "v1", {0, 1, 0, 0, 0}},
      {IsKsfV2, "v2", {0, 0, 1, 0, 0}},                {IsKsfV3, "v3", {0, 0, 0, 1, 0}},
      {IsKsfV1AndNotV2, "v1only", {0, 1, 0, 0, 0}},    {IsKsfV1OrV2, "v12", {0, 1, 1, 0, 0}},
      {IsKsfV1OrV2orV3, "v123", {0, 1, 1, 1, 0}},      {IsKsfV2OrV3, "v23", {0, 0, 1, 1, 0}},
      {IsSupportSyncMk, "sync", {1, 0, 1, 1, 1}},      {CalcByNetWorkOrder, "net", {1, 0, 1, 1, 1}},
  };
  for (const Case &c : cases)
    for (uint16_t v = 0; v < 5; v++) EXPECT_EQ(c.p(v), c.expect[v]) << c.name << " " << v;
}

// Fills a record with its offsets as bytes so a converted field shows up.
std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> r(n);
  for (size_t i = 0; i < n; i++) r[i] = static_cast<uint8_t>(i);
  return r;
}

// Offsets of the bytes that moved.
std::vector<size_t> Moved(const std::vector<uint8_t> &r) {
  std::vector<size_t> out;
  for (size_t i = 0; i < r.size(); i++)
    if (r[i] != static_cast<uint8_t>(i)) out.push_back(i);
  return out;
}

std::vector<size_t> Fields(std::initializer_list<std::pair<size_t, size_t>> f) {
  std::vector<size_t> out;
  for (auto [off, w] : f)
    for (size_t i = 0; i < w; i++) out.push_back(off + i);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(UtilTest, RecordConverters) {
  struct Case {
    const char *name;
    std::function<void(void *)> cvt;
    std::vector<size_t> moved;
  };
  auto mk = Fields({{0, 4}, {4, 4}, {8, 2}, {12, 2}, {20, 2}});
  auto orsel = [](size_t b) {
    return Fields({{b, 4}, {b + 4, 4}, {b + 10, 2}, {b + 8, 2}, {b + 14, 2}, {b + 22, 2}});
  };
  auto join = [](std::vector<size_t> a, std::vector<size_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  };
  const Case cases[] = {
      {"MkInfo", [](void *r) { CvtByteOrderForMkInfo(r, 0); }, mk},
      {"KsfMk v1", [](void *r) { CvtByteOrderForKsfMk(r, 0, 1); }, join(mk, Fields({{92, 4}}))},
      {"KsfMk v2", [](void *r) { CvtByteOrderForKsfMk(r, 0, 2); },
       join(mk, Fields({{28, 4}, {88, 4}, {92, 4}}))},
      {"KsfMk v4", [](void *r) { CvtByteOrderForKsfMk(r, 0, 4); }, join(mk, Fields({{88, 4}, {92, 4}}))},
      {"SyncMk", [](void *r) { CvtByteOrderForSyncMk(r, 0); }, join(mk, Fields({{28, 4}}))},
      {"OrselMkInfo", [](void *r) { CvtByteOrderForOrselMkInfo(r, 0); }, orsel(0)},
      {"SyncEncMk", [](void *r) { CvtByteOrderForSyncEncMk(r, 0); },
       join(orsel(36), Fields({{32, 4}, {67, 4}, {71, 4}}))},
      {"SyncMkHeader", [](void *r) { VbrnCvtByteOrderForSyncMkHeader(r, 0); },
       Fields({{0, 2}, {2, 2}, {4, 4}, {8, 4}})},
      {"SyncDhPub", [](void *r) { VbrnCvtByteOrderForSyncDhPub(r, 0); }, Fields({{164, 4}})},
      {"DhSupport", [](void *r) { VbrnCvtByteOrderForDhSupport(r, 0); }, Fields({{0, 4}})},
      {"MkfHdr", [](void *r) { CvtByteOrderForMkfHdr(r, 0); },
       Fields({{0, 2}, {2, 2}, {4, 4}, {8, 4}, {60, 4}, {64, 4}, {84, 4}, {88, 4}})},
      {"MkParamHeader", [](void *r) { CvtByteOrderForMkParamHeader(r, 0); },
       Fields({{0, 4}, {4, 4}, {8, 4}, {44, 4}, {48, 4}})},
      {"MkfMk", [](void *r) { CvtByteOrderForMkfMk(r, 0); }, join(mk, Fields({{44, 4}}))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ramp(200);
    c.cvt(r.data());
    EXPECT_EQ(Moved(r), c.moved);
    c.cvt(r.data());  // the same call converts back
    EXPECT_TRUE(Moved(r).empty());
  }
  auto r = Ramp(8);
  CvtByteOrderForMkInfo(nullptr, 0);  // a null record is ignored
  EXPECT_EQ(r[0], 0);
}

TEST_F(UtilTest, LifeTimeAndThreeByteNumbers) {
  VbrnDateTime c, e;
  ASSERT_EQ(SetLifeTime(ctx, 30, &c, &e), 0u);
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(e.month, 6);
  EXPECT_EQ(e.day, 5);
  EXPECT_EQ(SetLifeTime(ctx, 0, &c, &e), 151u);
  EXPECT_EQ(SetLifeTime(ctx, 1, nullptr, &e), 151u);
  ctx->cb.time.gmTime = nullptr;
  EXPECT_EQ(SetLifeTime(ctx, 1, &c, &e), 201u);
  ctx->cb.time.gmTime = FixedGmTime;

  struct Case {
    uint32_t value;
    uint32_t len;
    uint64_t result;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {{0x020304, 3, 0, {2, 3, 4}},      {0xFFFFFF, 3, 0, {0xFF, 0xFF, 0xFF}},
                        {0x01020304, 3, 151, {}},         {0x01000000, 3, 151, {}},
                        {0x12, 1, 0, {0x12}},             {0x01020304, 4, 0, {1, 2, 3, 4}},
                        {5, 0, 151, {}}};
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.value);
    uint8_t f[4] = {9, 9, 9, 9};
    EXPECT_EQ(TransUintToStr(ctx, cs.value, f, cs.len), cs.result);
    if (cs.result != 0) continue;
    EXPECT_EQ(std::vector<uint8_t>(f, f + cs.len), cs.bytes);
    uint32_t back = 0;
    ASSERT_EQ(TransStrToUint(ctx, f, cs.len, &back), 0u);
    EXPECT_EQ(back, cs.value);
  }
  uint32_t v;
  EXPECT_EQ(TransStrToUint(ctx, nullptr, 3, &v), 151u);
  EXPECT_EQ(TransUintToStr(ctx, 1, nullptr, 3), 151u);
}

}  // namespace
