/*
 * Runs DiagnosticLog on a temporary folder with a clock set by hand, so that stamps and rotated
 * file names can be predicted to the byte. The fixture builds a log whose file does not exist yet;
 * a test switches it on with logEnabled, sets the time, writes through WriteLog or Printf and then
 * compares the file's bytes or the folder's listing. Between them the tests fix the line format,
 * the rotation by size, the cutting of long text, the return value when a line is lost, and the
 * order of lines written by several threads.
 */
#include "log/diagnostic_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_lines.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

using test::LogMessages;
using test::ManualClock;
using test::ReadFile;
using test::TempDir;

class DiagnosticLogTest : public ::testing::Test {
 protected:
  DiagnosticLogTest() : log(clock, LogPathIn(dir.path().string())) {}

  void WriteBytes(const std::string& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
  }

  int32_t Write(const char* message) {
    // The length leaves out the terminating zero.
    return log.WriteLog(message, log.path().c_str(), static_cast<int32_t>(std::strlen(message)));
  }

  std::vector<std::string> FolderNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives entries in no fixed order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these members matters: they are initialised as declared, and the log's
  // constructor is given the clock and a path inside dir.
  TempDir dir;
  ManualClock clock;
  DiagnosticLog log;
};

TEST_F(DiagnosticLogTest, OffWritesNothingAndReturnsZero) {
  EXPECT_EQ(Write("hello\n"), 0);
  log.logEnabled = 2;  // only 1 means on
  EXPECT_EQ(Write("hello\n"), 0);
  log.Printf("beginCapture currentHandle=%d\n", 1);
  EXPECT_TRUE(FolderNames().empty());

  // An existing file is not touched either.
  WriteBytes(log.path(), 5);
  const auto before = std::filesystem::last_write_time(log.path());
  EXPECT_EQ(Write("hello\n"), 0);
  EXPECT_EQ(ReadFile(log.path()), "xxxxx");
  EXPECT_EQ(std::filesystem::last_write_time(log.path()), before);
}

TEST_F(DiagnosticLogTest, StampedLineEndsInCrLf) {
  log.logEnabled = 1;
  clock.SetLocalTime({2024, 3, 7, 14, 5, 9, 42});
  // The result is the length of the message passed in, 28 characters and the line feed. Neither
  // the 24-character stamp nor the added carriage return counts.
  EXPECT_EQ(Write("beginCapture currentHandle=1\n"), 29);
  // A year below 1000 is padded with a space, while the other fields are padded with zeros.
  clock.SetLocalTime({987, 12, 31, 23, 59, 58, 7});
  log.Printf("x=%d y=%s\n", -3, "z");
  EXPECT_EQ(ReadFile(log.path()),
            "2024-03-07 14:05:09.042-beginCapture currentHandle=1\r\n"
            " 987-12-31 23:59:58.007-x=-3 y=z\r\n");
}

TEST_F(DiagnosticLogTest, MissingFolderIsMadeOnFirstLine) {
  DiagnosticLog nested(clock, LogPathIn(dir.file("state/sivrek")));
  nested.logEnabled = 1;
  nested.Printf("first\n");
  EXPECT_EQ(LogMessages(nested.path()), std::vector<std::string>{"first"});
}

TEST_F(DiagnosticLogTest, UnopenablePathLosesTheLineButReturnsLength) {
  log.logEnabled = 1;
  std::filesystem::create_directory(log.path());  // a folder where the file should be
  // The returned length is therefore no proof that anything was written.
  EXPECT_EQ(Write("lost\n"), 5);
  EXPECT_TRUE(std::filesystem::is_directory(log.path()));
}

struct RotationCase {
  std::size_t size;
  bool rotates;
};

void PrintTo(const RotationCase& c, std::ostream* out) {
  *out << c.size << " bytes" << (c.rotates ? ", rotates" : "");
}

class LogRotationTest : public DiagnosticLogTest,
                        public ::testing::WithParamInterface<RotationCase> {};

// The size is checked before the line is written. A file of 1048575 bytes still takes the 30-byte
// line and grows to 1048605; one of 1048576 is renamed first and the line starts a new file. The
// new name holds the local time down to the second, without milliseconds.
TEST_P(LogRotationTest, RotatesAtOneMebibyte) {
  log.logEnabled = 1;
  clock.SetLocalTime({2024, 3, 7, 14, 5, 9, 42});
  WriteBytes(log.path(), GetParam().size);
  Write("next\n");
  const std::string rotated = dir.file("QvFingerLog20240307140509.txt");
  const std::string line = "2024-03-07 14:05:09.042-next\r\n";
  if (GetParam().rotates) {
    EXPECT_EQ(FolderNames(),
              (std::vector<std::string>{"QvFingerLog.txt", "QvFingerLog20240307140509.txt"}));
    EXPECT_EQ(std::filesystem::file_size(rotated), GetParam().size);
    EXPECT_EQ(ReadFile(log.path()), line);
  } else {
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"QvFingerLog.txt"});
    EXPECT_EQ(std::filesystem::file_size(log.path()), GetParam().size + line.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogRotationTest,
                         ::testing::Values(RotationCase{1048575, false},
                                           RotationCase{1048576, true},
                                           RotationCase{1048576 + 300, true}));

// When the rotated name is already taken, the rename is skipped and the line goes to the end of
// the full file. Nothing is lost, but the file stays above the limit until a later write finds a
// free name.
TEST_F(DiagnosticLogTest, SecondRotationInOneSecondAppendsToTheOldFile) {
  log.logEnabled = 1;
  clock.SetLocalTime({2024, 3, 7, 14, 5, 9, 42});
  WriteBytes(log.path(), kLogRotateSize);
  Write("one\n");
  // Opening for output truncates, so this replaces the line "one" with filler.
  WriteBytes(log.path(), kLogRotateSize);  // full again within the same second
  clock.SetLocalTime({2024, 3, 7, 14, 5, 9, 900});
  Write("two\n");

  const std::string rotated = dir.file("QvFingerLog20240307140509.txt");
  EXPECT_EQ(std::filesystem::file_size(rotated), static_cast<std::uintmax_t>(kLogRotateSize))
      << "the first rotated file must not be replaced";
  const std::string text = ReadFile(log.path());
  EXPECT_EQ(text.size(), kLogRotateSize + std::strlen("2024-03-07 14:05:09.900-two\r\n"));
  EXPECT_EQ(text.substr(kLogRotateSize), "2024-03-07 14:05:09.900-two\r\n");

  // A second later the rotation goes through.
  clock.SetLocalTime({2024, 3, 7, 14, 5, 10, 0});
  Write("three\n");
  EXPECT_EQ(ReadFile(log.path()), "2024-03-07 14:05:10.000-three\r\n");
  EXPECT_TRUE(std::filesystem::exists(dir.file("QvFingerLog20240307140510.txt")));
}

TEST_F(DiagnosticLogTest, OverlongTextIsCutAndKeepsItsLineEnd) {
  log.logEnabled = 1;
  const std::string longText(300, 'a');
  log.Printf("%s\n", longText.c_str());
  const std::string direct = longText + "\n";
  Write(direct.c_str());
  Write(longText.c_str());  // no line end of its own: cut, and none added
  Write("\n");

  const std::string text = ReadFile(log.path());
  // A line holds 127 characters at most: the 24-character stamp and 103 of the message, the last
  // of which is the line feed.
  const std::string cutLine = std::string(102, 'a') + "\r\n";
  const std::string stampless = text.substr(24, 104);
  EXPECT_EQ(stampless, cutLine);
  EXPECT_EQ(text.substr(128 + 24, 104), cutLine);
  EXPECT_EQ(text.substr(256 + 24, 103), std::string(103, 'a'));
  // The four lines take 24 + 102 + 2 = 128 bytes twice, 24 + 103 = 127 without a line end, and 24
  // + 2 = 26 for the bare line feed. They therefore start at 0, 128, 256 and 383.
  EXPECT_EQ(text.size(), 128u + 128u + 127u + 26u);
}

TEST_F(DiagnosticLogTest, ConcurrentWritersKeepEveryLineWhole) {
  log.logEnabled = 1;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) log.Printf("writer %d line %d\n", t, i);
    });
  }
  for (auto& w : writers) w.join();

  std::vector<int> next(kThreads, 0);
  const auto messages = LogMessages(log.path());
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& m : messages) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(m.c_str(), "writer %d line %d", &t, &i), 2) << m;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Lines of different writers may mix freely, but each writer's own numbers must rise by one
    // from 0. With the total of 800 checked above, this also rules out lost and doubled lines.
    EXPECT_EQ(i, next[t]++) << "lines of one writer out of order";
  }
}

TEST(LogPathTest, FolderAndName) {
  EXPECT_EQ(LogPathIn("/var/lib/sivrek"), "/var/lib/sivrek/QvFingerLog.txt");
  // A separator is added only when the folder does not already end in a slash or a backslash.
  EXPECT_EQ(LogPathIn("/var/lib/sivrek/"), "/var/lib/sivrek/QvFingerLog.txt");
  EXPECT_EQ(LogPathIn("c:\\"), "c:\\QvFingerLog.txt");
}

}  // namespace
}  // namespace sivrek
