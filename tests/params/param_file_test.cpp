// Where the tuning file is looked for.
#include "params/param_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"

namespace sivrek {
namespace {

// The folder's own text decides the separator: a backslash in it gets a backslash, anything else a
// slash, so "conf" becomes "conf/svtune3a91.bin". A separator already at the end is not doubled,
// and an empty folder gives the bare file name.
TEST(ParamFilePathIn, JoinsWithTheFoldersOwnSeparator) {
  const struct {
    std::string folder;
    std::string expected;
  } cases[] = {
      {"C:\\windows\\system32", "C:\\windows\\system32\\svtune3a91.bin"},
      {"/etc/sivrek", "/etc/sivrek/svtune3a91.bin"},
      {"/etc/sivrek/", "/etc/sivrek/svtune3a91.bin"},
      {"C:\\", "C:\\svtune3a91.bin"},
      {"conf", "conf/svtune3a91.bin"},
      {"", "svtune3a91.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParamFilePathIn(c.folder), c.expected) << c.folder;
}

// Sets or clears environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    // This has to come before the change, or the test's own value would be saved as the old one.
    Remember(name);
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // The old value is copied into a string because a later setenv may invalidate the pointer from
  // getenv. An unset variable is kept as nullopt, which tells it apart from one set to empty text.
  void Remember(const char* name) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DefaultParamFolder, ServiceManagersFolderFirst) {
  ScopedEnv env;
  // Of the colon-separated list only the first entry is taken.
  env.Set("CONFIGURATION_DIRECTORY", "/run/conf/sivrek:/run/conf/other");
  EXPECT_EQ(DefaultParamFolder(), "/run/conf/sivrek");
}

TEST(DefaultParamFolder, SystemFolderForRootElseTheUsersConfigFolder) {
  ScopedEnv env;
  // A relative path here is passed over, so the choice falls to the user's folders below.
  env.Set("CONFIGURATION_DIRECTORY", "relative/ignored");
  env.Set("XDG_CONFIG_HOME", "/home/tech/.cfg");
  env.Set("HOME", "/home/tech");
  // The expected folder depends on who runs the test: root gets the system folder whatever the
  // other variables hold.
  const bool root = geteuid() == 0;
  EXPECT_EQ(DefaultParamFolder(), root ? "/etc/sivrek" : "/home/tech/.cfg/sivrek");
  env.Set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(DefaultParamFolder(), root ? "/etc/sivrek" : "/home/tech/.config/sivrek");
  env.Set("HOME", nullptr);
  EXPECT_EQ(DefaultParamFolder(), "/etc/sivrek");
}

}  // namespace
}  // namespace sivrek
