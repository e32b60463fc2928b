// The program exports every function of the export list by name, and the
// list names exactly the functions the public header declares.
#include <dlfcn.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

std::set<std::string> Listed() {
  std::set<std::string> names;
  std::ifstream f(SDP_EXPORT_LIST);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Sdp", 0) == 0) names.insert(line);
  }
  return names;
}

std::set<std::string> Declared() {
  std::set<std::string> names;
  std::ifstream f(SDP_HEADER);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("uint64_t Sdp", 0) != 0 && line.rfind("uint32_t Sdp", 0) != 0 &&
        line.rfind("void Sdp", 0) != 0) {
      continue;
    }
    const size_t at = line.find("Sdp"), paren = line.find('(', at);
    names.insert(line.substr(at, paren - at));
  }
  return names;
}

TEST(SdpExportsTest, EveryListedFunctionIsExportedByName) {
  const std::set<std::string> listed = Listed();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed, Declared());
  void *self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  for (const std::string &n : listed) EXPECT_NE(dlsym(self, n.c_str()), nullptr) << n;
  dlclose(self);
}

}  // namespace
