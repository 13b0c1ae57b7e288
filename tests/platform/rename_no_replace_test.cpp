// Renaming without replacing, each way on its own and the chosen one: a free name is taken, a
// taken one is refused with nothing changed.
#include "platform/rename_no_replace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace callforge {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RenameNoReplace, EachWayTakesAFreeNameAndRefusesATakenOne) {
  std::string pattern = (fs::temp_directory_path() / "callforge-rename-XXXXXX");
  ASSERT_NE(nullptr, mkdtemp(pattern.data()));
  const fs::path dir = pattern;
  struct Case {
    const char* what;
    int (*rename)(const char*, const char*);
  };
  const Case cases[] = {
      {"kernel",
       [](const char* f, const char* t) { return RenameNoReplaceBy(NoReplaceWay::Kernel, f, t); }},
      {"link",
       [](const char* f, const char* t) { return RenameNoReplaceBy(NoReplaceWay::Link, f, t); }},
      {"look",
       [](const char* f, const char* t) { return RenameNoReplaceBy(NoReplaceWay::Look, f, t); }},
      {"chosen", RenameNoReplace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    const std::string from = dir / "a.part1", to = dir / "a.wav", other = dir / "b.wav";
    std::ofstream(from) << "new";
    std::ofstream(to) << "earlier";
    fs::create_symlink(dir / "missing", other);

    EXPECT_EQ(EEXIST, c.rename(from.c_str(), to.c_str()));
    EXPECT_EQ(EEXIST, c.rename(from.c_str(), other.c_str())) << "even a dangling link is a name";
    EXPECT_EQ("new", Read(from));
    EXPECT_EQ("earlier", Read(to));
    EXPECT_TRUE(fs::is_symlink(other));

    const std::string free = dir / "a_2.wav";
    EXPECT_EQ(0, c.rename(from.c_str(), free.c_str()));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ("new", Read(free));
    EXPECT_EQ(1u, fs::hard_link_count(free)) << "one name for the file";
    EXPECT_EQ(ENOENT, c.rename(from.c_str(), (dir / "c.wav").c_str()));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace callforge
