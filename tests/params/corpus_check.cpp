// The portable profile reader against Windows' own profile functions. Reads the answers the
// Windows reference program gave under Wine (platform functions, and the portable reader built
// for Windows), answers the same queries with the portable reader built here, and reports every
// query on which any two differ.
//
//   params_corpus_check --corpus=<folder> --queries=<list> --platform=<answers>
//                       --windows-portable=<answers> [gtest options]
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "params/ini_file.h"
#include "profile_queries.h"

namespace sivrek::test {
namespace {

struct Options {
  std::string corpus;
  std::string queries;
  std::string platform;
  std::string windowsPortable;
};

Options& Args() {
  static Options options;
  return options;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string PortableAnswer(const ProfileQuery& q) {
  const std::string path = Args().corpus + "/" + q.file;
  if (q.kind == 'I') return IntAnswer(q, ReadProfileInt(q.section, q.key, q.defaultValue, path));
  std::vector<char> buffer(q.size + 1, '\x5A');
  const uint32_t returned =
      ReadProfileString(q.section, q.key, q.defaultText, buffer.data(), q.size, path);
  const std::size_t shown = q.size == 0 ? 0 : strnlen(buffer.data(), q.size);
  return StringAnswer(q, returned, std::string_view(buffer.data(), shown));
}

class ProfileCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ParseProfileQueries(Slurp(Args().queries), queries_, error)) << error;
    ASSERT_FALSE(queries_.empty()) << "no queries in " << Args().queries;
  }

  // Compares one answer list with the portable reader's answers here, query by query.
  void ExpectAgreement(const std::string& answersPath, const char* what) {
    const std::vector<std::string> answers = Lines(answersPath);
    ASSERT_EQ(answers.size(), queries_.size())
        << what << " (" << answersPath << ") answered " << answers.size() << " of "
        << queries_.size() << " queries";
    int differing = 0;
    for (std::size_t i = 0; i < queries_.size(); ++i) {
      const std::string mine = PortableAnswer(queries_[i]);
      if (mine != answers[i]) {
        ++differing;
        ADD_FAILURE() << DescribeQuery(queries_[i]) << "\n  " << what << ": " << answers[i]
                      << "\n  portable reader: " << mine;
      }
    }
    EXPECT_EQ(differing, 0) << differing << " of " << queries_.size() << " queries differ";
  }

  std::vector<ProfileQuery> queries_;
};

TEST_F(ProfileCorpus, PortableReaderAgreesWithWindowsProfileFunctions) {
  ExpectAgreement(Args().platform, "Windows GetPrivateProfile*A");
}

TEST_F(ProfileCorpus, WindowsBuildOfPortableReaderAgrees) {
  ExpectAgreement(Args().windowsPortable, "portable reader built for Windows");
}

// Every corpus file is asked about, so a file added without queries does not sit there untested,
// and the query list names only files that exist (besides the one that stands for a missing file).
TEST_F(ProfileCorpus, QueriesCoverTheCorpusFiles) {
  std::set<std::string> asked;
  for (const auto& q : queries_) asked.insert(q.file);
  const std::set<std::string> notData = {"queries.txt", "make_corpus.py", ".gitattributes"};
  std::set<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(Args().corpus)) {
    const std::string name = entry.path().filename().string();
    if (notData.count(name) == 0) present.insert(name);
  }
  for (const auto& name : present) EXPECT_EQ(asked.count(name), 1u) << name << " is never queried";
  for (const auto& name : asked) {
    if (name != "missing.ini") {
      EXPECT_EQ(present.count(name), 1u) << "queried file " << name << " is not in the corpus";
    }
  }
  EXPECT_EQ(present.count("missing.ini"), 0u);
}

bool TakeOption(const char* arg, const char* name, std::string& value) {
  const std::size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  value = arg + length + 1;
  return true;
}

}  // namespace
}  // namespace sivrek::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto& options = sivrek::test::Args();
  for (int i = 1; i < argc; ++i) {
    if (sivrek::test::TakeOption(argv[i], "--corpus", options.corpus) ||
        sivrek::test::TakeOption(argv[i], "--queries", options.queries) ||
        sivrek::test::TakeOption(argv[i], "--platform", options.platform) ||
        sivrek::test::TakeOption(argv[i], "--windows-portable", options.windowsPortable)) {
      continue;
    }
    std::fprintf(stderr, "params_corpus_check: unknown argument %s\n", argv[i]);
    return 2;
  }
  if (options.corpus.empty() || options.queries.empty() || options.platform.empty() ||
      options.windowsPortable.empty()) {
    std::fprintf(stderr,
                 "usage: params_corpus_check --corpus=DIR --queries=FILE --platform=FILE "
                 "--windows-portable=FILE\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
