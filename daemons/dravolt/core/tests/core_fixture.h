// Fixture of the dravolt_core tests: a private file-system root
// (TORVEL_ROOT) with the proxy's directories and the key-management TA file,
// the run log initialised into it, and file helpers.
#ifndef DRAVOLT_CORE_FIXTURE_H
#define DRAVOLT_CORE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace coretest {

using Bytes = std::vector<uint8_t>;

class CoreRoot {
 public:
  CoreRoot();
  ~CoreRoot();
  const std::string &path() const { return path_; }
  std::string At(const std::string &fixed) const { return path_ + fixed; }
  std::string LogDir() const { return At("/var/log/npu/slog/run"); }
  std::string RunLog() const { return LogDir() + "/dravolt_run.log"; }

 private:
  std::string path_;
};

std::string ReadText(const std::string &path);
Bytes ReadBytes(const std::string &path);
void WriteBytes(const std::string &path, const Bytes &b);
std::vector<std::string> Lines(const std::string &text);
std::vector<std::string> ListDir(const std::string &dir);
mode_t ModeOf(const std::string &path);
std::string Hex(const Bytes &b);
Bytes Unhex(const std::string &s);
// True when the line has the run-log format.
bool IsLogLine(const std::string &line, const std::string &module = "DRAVOLT");
// Runs /usr/bin/python3 with the script text and args; stdout without the
// trailing newline, or "ERROR".
std::string Python(const std::string &script, const std::vector<std::string> &args);

// A root with the run log initialised (level 3).
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Every run-log line; each must match the format.
  std::vector<std::string> RunLines();
  // No run-log line holds any of the secrets, raw or as hex of either case.
  void ExpectNoSecretInLogs(const std::vector<Bytes> &secrets);

  CoreRoot *root = nullptr;
};

}  // namespace coretest

#endif  // DRAVOLT_CORE_FIXTURE_H
