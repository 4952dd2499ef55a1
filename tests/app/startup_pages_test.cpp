#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/memory.hpp"

namespace kestle {
namespace {

struct FilePages {
  std::size_t read_only_kib = 0;  // resident, in unwritable file mappings without private copies
  std::size_t changed_kib = 0;    // private copies in file mappings (relocated data)
};

// Sums /proc/self/smaps over the mappings of files.
FilePages filePages() {
  FilePages pages;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool file = false;
  bool writable = false;
  std::size_t rss = 0;
  while (std::getline(smaps, line)) {
    unsigned long start = 0, end = 0, inode = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %lu", &start, &end, perms, &inode) == 4) {
      file = inode != 0;
      writable = perms[1] == 'w';
    } else if (file && line.starts_with("Rss:")) {
      rss = std::stoul(line.substr(4));
    } else if (file && line.starts_with("Anonymous:")) {
      const std::size_t anonymous = std::stoul(line.substr(10));
      pages.changed_kib += anonymous;
      if (!writable && anonymous == 0) pages.read_only_kib += rss;
    }
  }
  return pages;
}

// Pointers to constants: relocated at load into data that the release must
// leave as it is.
const char* const kWords[] = {"alpha", "beta", "gamma"};

TEST(ReleaseStartupPages, DropsPagesReadFromFilesAndKeepsChangedOnes) {
  const FilePages before = filePages();
  ASSERT_GT(before.read_only_kib, 0u);
  ReleaseStartupPages();
  const FilePages after = filePages();
  // Reading smaps brings some code back; most of what the start read stays out.
  EXPECT_LT(after.read_only_kib, before.read_only_kib / 2);
  EXPECT_GE(after.changed_kib, before.changed_kib);
  // Code, constants and relocated data work as before.
  std::ostringstream text;
  text << kWords[0] << '-' << kWords[2] << '-' << 42;
  EXPECT_EQ(text.str(), "alpha-gamma-42");
}

}  // namespace
}  // namespace kestle
