#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace sivrek {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Runs sivrekctl with the arguments (each one quoted for the shell).
Outcome Sivrekctl(const std::vector<std::string>& args, const std::string& folder) {
  std::string command = "cd '" + folder + "' && " SIVREKCTL_PATH;
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2>&1";
  Outcome run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) run.output += chunk.data();
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class SivrekctlTest : public ::testing::Test {
 protected:
  Outcome Emulated(const std::string& kind, std::vector<std::string> args) {
    std::vector<std::string> all = {"--emulate", kind, "--params-dir", dir.path().string(),
                                    "--eeprom", dir.file(kind + ".eeprom")};
    all.insert(all.end(), args.begin(), args.end());
    return Sivrekctl(all, dir.path().string());
  }
  test::TempDir dir;
};

TEST_F(SivrekctlTest, InfoOnEveryKind) {
  struct Case {
    const char* kind;
    const char* product;
    const char* ids;
  };
  for (const Case& c : {Case{"usb1", "product (item 206): ", "3a91:0821"},
                        Case{"usb2", "product (item 206): ", "3a91:0830"},
                        Case{"camera", "Sivrek Fingerprint Camera", "3a91:0909"},
                        Case{"composite", "Sivrek Fingerprint Camera", "3a91:0909"}}) {
    const Outcome r = Emulated(c.kind, {"info"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.product)) << c.kind;
    EXPECT_THAT(r.output, HasSubstr(std::string("vendor:product (item 1921): ") + c.ids)) << c.kind;
    EXPECT_THAT(r.output, HasSubstr("parameter block ok (item 209): 1")) << c.kind;
    EXPECT_THAT(r.output, Not(HasSubstr("no reply"))) << c.kind;
  }
}

TEST_F(SivrekctlTest, RawEepromBytesPersistInTheEepromFile) {
  for (const char* kind : {"usb1", "camera"}) {
    SCOPED_TRACE(kind);
    Outcome r = Emulated(kind, {"eeprom", "write", "210", "de", "ad", "0f"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("eeprom write: done (the host answered 3)"));
    r = Emulated(kind, {"eeprom", "read", "208", "6"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("  208: ff ff de ad 0f ff"));
  }
}

TEST_F(SivrekctlTest, RefusalsAreClear) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"eeprom", "write", "199", "00"}, 1, "only the raw area from address 200 on may be written"},
      {{"eeprom", "read", "150", "4"}, 1, "addresses below 200"},
      {{"eeprom", "write", "210", "zz"}, 2, "'zz' is not a byte in hexadecimal"},
      {{"eeprom", "text", std::string(41, 't')}, 1, "at most 40 characters, not 41"},
      {{"mode", "sideways"}, 2, "mode normal|raw|corrected|full"},
      {{"crop", "1", "2", "3"}, 2, "crop X Y W H"},
      {{"aux", "3", "256"}, 2, "aux SELECTOR LEVEL"},
      {{"params", "--write", "missing-file"}, 1, "params: cannot read missing-file"},
      {{"frobnicate"}, 2, "unknown argument 'frobnicate'"},
  };
  for (const Case& c : cases) {
    const Outcome r = Emulated("usb1", c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.says)) << c.args[0];
  }
  const Outcome none = Sivrekctl({"info"}, dir.path().string());
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_THAT(none.output, HasSubstr("give --emulate KIND"));
}

TEST_F(SivrekctlTest, ParameterBlockReadAndWritten) {
  Outcome r = Emulated("usb1", {"params"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("parameter block: 20 60 280 360 262 18 0 0 0 0 0 0 280 360 1641"));

  // A block whose checksum is wrong is refused and changes nothing.
  std::ofstream(dir.file("bad.txt")) << "20 60 280 360 290 30 0 0 0 0 0 0 280 360 1682\n";
  r = Emulated("usb1", {"params", "--write", dir.file("bad.txt")});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("params --write: refused, the host answered 0"));

  // Moving the crop window by two columns: words 0 and 14 change.
  std::ofstream(dir.file("good.txt")) << "22 60 280 360 290 30 0 0 0 0 0 0 280 360 0x693\n";
  r = Emulated("usb1", {"params", "--write", dir.file("good.txt")});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = Emulated("usb1", {"params"});
  EXPECT_THAT(r.output, HasSubstr("parameter block: 22 60 280 360"));
}

TEST_F(SivrekctlTest, ControlCodesAnswer) {
  struct Case {
    const char* kind;
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"usb1", {"mode", "raw"}, "mode raw: done (the host answered 0)"},
      {"camera", {"mode", "corrected"}, "mode corrected: done"},
      {"usb1", {"aux", "3", "255"}, "aux: done (the host answered 0)"},
      {"camera", {"exposure", "30"}, "exposure: done"},
      {"camera", {"crop", "20", "60", "280", "360"}, "crop: done"},
      {"usb2", {"model", "1029"}, "model: done (the host answered 0)"},
      {"composite", {"eeprom", "text", "bench", "seven"}, "eeprom text: done (the host answered 40)"},
  };
  for (const Case& c : cases) {
    const Outcome r = Emulated(c.kind, c.args);
    EXPECT_EQ(r.exitCode, 0) << c.kind << " " << c.args[0] << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.says)) << c.kind << " " << c.args[0];
  }
  const Outcome text = Emulated("composite", {"eeprom", "text"});
  EXPECT_THAT(text.output, HasSubstr("EEPROM text: \"bench seven\""));
}

// The PNG's width and height, from its header.
std::pair<uint32_t, uint32_t> PngSize(const std::string& path) {
  const std::string bytes = test::ReadFile(path);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST_F(SivrekctlTest, CaptureSavesImagesAndPrintsActions) {
  const std::string out = dir.file("images");
  const Outcome r = Emulated("usb2", {"--log", "--log-dir", dir.path().string(), "capture", "--images",
                                  "2", "--timeout", "20", "--out", out});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("waiting for finger"));
  EXPECT_THAT(r.output, HasSubstr("action 2: finger placed"));
  EXPECT_THAT(r.output, HasSubstr("action 1: image ready, 280 x 360 saved as"));
  for (const char* name : {"finger-1.png", "finger-2.png"}) {
    EXPECT_EQ(PngSize(out + "/" + name), std::make_pair(280u, 360u)) << name;
  }
  EXPECT_THAT(test::ReadFile(dir.file("QvFingerLog.txt")), HasSubstr("beginCapture currentHandle="));
}

}  // namespace
}  // namespace sivrek
