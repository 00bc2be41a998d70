/*
 * Runs the sivrekctl program through a shell, as a user would, and checks its exit code, its
 * printed text and the files it leaves. Most runs go through Emulated, which keeps the parameter
 * and EEPROM files in the test's own folder, so a later run in the same test reads what an earlier
 * one wrote. Exit code 0 means done, 1 a request that was refused or timed out, and 2 wrong
 * arguments. A small PNG writer and a header reader let the image tests work without an image
 * library.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace sivrek {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The exit code stays -1 when the command could not be started, so such a run cannot pass for one
// of the codes the tests expect.
struct Outcome {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Runs sivrekctl with the arguments (each one quoted for the shell).
Outcome Sivrekctl(const std::vector<std::string>& args, const std::string& folder) {
  // Relative names such as missing-file are looked up in this folder, and && keeps sivrekctl from
  // running if the folder cannot be entered. SIVREKCTL_PATH must be a string literal, as it is
  // joined to the one before it at compile time.
  std::string command = "cd '" + folder + "' && " SIVREKCTL_PATH;
  // The quotes keep spaces and shell characters literal, so an argument must not contain a single
  // quote itself.
  for (const std::string& a : args) command += " '" + a + "'";
  // popen reads standard output alone; this sends the error messages down the same pipe.
  command += " 2>&1";
  Outcome run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) run.output += chunk.data();
  // pclose waits for the command to end and returns its wait status, so the exit code is not known
  // before this call. WEXITSTATUS has a meaning only after a normal exit, hence the check.
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A grey PNG written with stored (uncompressed) deflate blocks.
uint32_t Crc32(const std::string& bytes) {
  // The CRC-32 that PNG chunks carry, worked bit by bit from the low end: it starts with all bits
  // set and is inverted at the end.
  uint32_t crc = 0xFFFFFFFFu;
  // As unsigned char a byte of 0x80 or more stays below 256; a signed one would be sign-extended
  // and disturb the upper bits of crc.
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch: 2 becomes 1, while 1 becomes 0xEDB88320.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Most significant byte first, as PNG and the zlib checksum want it: 280 is 0x118 and gives the
// bytes 00 00 01 18.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The pixels are one byte each, row after row without padding, w * h in all. The result is false
// when the file could not be opened or written.
bool WriteStoredPng(const std::string& path, const std::string& pixels, uint32_t w, uint32_t h) {
  std::string raw;
  // Each row starts with a zero byte, PNG's filter type "none". A 220 x 300 picture thus becomes
  // 221 * 300 = 66300 bytes.
  for (uint32_t y = 0; y < h; ++y) raw += '\0' + pixels.substr(y * w, w);
  // The two-byte zlib header: deflate with a 32 KB window. Read as one big-endian number it must
  // divide by 31, and 0x7801 = 30721 = 31 * 991 does.
  std::string z = "\x78\x01";
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    // Adler-32 over the uncompressed bytes, filter bytes included. Reducing at each step keeps
    // both sums far from overflowing 32 bits.
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block has a 16-bit length, so longer data is split: 66300 bytes make one block of
  // 65535 and one of 765.
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    // The lowest bit marks the last block; the zero bits above it say that the block is stored.
    z += static_cast<char>(at + n == raw.size() ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    // The length is followed by its complement, both low byte first: 765 is 0x02FD, so the four
    // bytes are FD 02 02 FD. A decoder rejects the block if they do not match.
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z += raw.substr(at, n);
  }
  z += Be32(b << 16 | a);
  // The length counts the data alone, while the CRC covers the type and the data.
  auto chunk = [](const std::string& type, const std::string& data) {
    return Be32(static_cast<uint32_t>(data.size())) + type + data + Be32(Crc32(type + data));
  };
  // Bit depth 8, colour type 0 (grey), then zeros for compression, filter and interlace. The
  // explicit 5 is needed because the literal contains zero bytes, at which the string would
  // otherwise end.
  const std::string header = Be32(w) + Be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  std::ofstream out(path, std::ios::binary);
  out << "\x89PNG\r\n\x1a\n" << chunk("IHDR", header) << chunk("IDAT", z) << chunk("IEND", "");
  return static_cast<bool>(out);
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder and no
// saved parameters or EEPROM.
class SivrekctlTest : public ::testing::Test {
 protected:
  // The shared options go before the command. The EEPROM file is named after the kind, so runs of
  // different kinds in one test do not see each other's bytes.
  Outcome Emulated(const std::string& kind, std::vector<std::string> args) {
    std::vector<std::string> all = {"--emulate",         kind,       "--params-dir",
                                    dir.path().string(), "--eeprom", dir.file(kind + ".eeprom")};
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
  // The composite reader must report the same product and ids as the plain camera. For the two USB
  // kinds the label is checked, not the product name after it.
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
    // Every item the host answers.
    EXPECT_THAT(r.output, HasSubstr("(item 203): 2\n")) << c.kind;
    EXPECT_THAT(r.output, HasSubstr("(item 204): 500\n")) << c.kind;
    EXPECT_THAT(r.output, HasSubstr("(item 301): no-finger")) << c.kind;
    EXPECT_THAT(r.output, HasSubstr("(item 205): 20 60 280 360 262 18 0 0 0 0 0 0 280 360 1641\n"))
        << c.kind << ": the parameter block's words";
  }
}

TEST_F(SivrekctlTest, TellsItsVersion) {
  const Outcome r = Sivrekctl({"--version"}, dir.path().string());
  EXPECT_EQ(r.exitCode, 0);
  // MatchesRegex has to match the whole output, so an extra line or warning fails the test.
  EXPECT_THAT(r.output, ::testing::MatchesRegex("sivrekctl [0-9]+\\.[0-9]+(\\.[0-9]+)?\n"));
}

TEST_F(SivrekctlTest, RawEepromBytesPersistInTheEepromFile) {
  for (const char* kind : {"usb1", "camera"}) {
    SCOPED_TRACE(kind);
    Outcome r = Emulated(kind, {"eeprom", "write", "210", "de", "ad", "0f"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("eeprom write: done (the host answered 3)"));
    r = Emulated(kind, {"eeprom", "read", "208", "6"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The read starts two bytes before the write and ends one after it. The ff on both sides shows
    // that exactly addresses 210 to 212 changed, and that this second process found them in the
    // file.
    EXPECT_THAT(r.output, HasSubstr("  208: ff ff de ad 0f ff"));
  }
}

TEST_F(SivrekctlTest, RefusalsAreClear) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  };
  // Several rows sit right at a limit: address 199 against 200, 41 characters against 40, level
  // 256 where ControlCodesAnswer has 255 accepted, and 0 images against a minimum of 1.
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
      {{"exposure", "abc"}, 2, "exposure N: 'abc' is not a number"},
      {{"model"}, 2, "model N wants 1 number, not 0"},
      {{"eeprom", "read", "x", "4"}, 2, "eeprom read wants ADDR N"},
      {{"capture", "--images", "0"}, 2, "--images wants a count from 1 to 100000, not '0'"},
  };
  for (const Case& c : cases) {
    const Outcome r = Emulated("usb1", c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.says)) << c.args[0];
    if (c.exitCode == 2) {
      // A wrong argument: its line and where to look, not the whole usage.
      EXPECT_THAT(r.output, HasSubstr("\nsee sivrekctl --help\n")) << c.args[0];
      EXPECT_THAT(r.output, Not(HasSubstr("usage:"))) << c.args[0];
    }
  }
  // Called without Emulated on purpose: with no emulated kind, info has to ask for one.
  const Outcome none = Sivrekctl({"info"}, dir.path().string());
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_THAT(none.output, HasSubstr("give --emulate KIND"));
  // Contradictory options: one line, and nothing runs.
  for (const char* bus : {"--session", "--system"}) {
    const Outcome both = Sivrekctl({bus, "--emulate", "usb1", "capture"}, dir.path().string());
    EXPECT_EQ(both.exitCode, 2) << both.output;
    EXPECT_EQ(both.output, "sivrekctl: " + std::string(bus) +
                               " names sivrekd's bus, --emulate runs the host in sivrekctl: give "
                               "one of them\nsee sivrekctl --help\n");
  }
}

TEST_F(SivrekctlTest, ParameterBlockReadAndWritten) {
  Outcome r = Emulated("usb1", {"params"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output,
              HasSubstr("parameter block: 20 60 280 360 262 18 0 0 0 0 0 0 280 360 1641"));

  // A block whose checksum is wrong is refused and changes nothing.
  std::ofstream(dir.file("bad.txt")) << "20 60 280 360 290 30 0 0 0 0 0 0 280 360 1682\n";
  // In the blocks used here the last word is the sum of the others plus one. These add up to 1680,
  // so 1682 is one too many, while in good.txt 1682 + 1 = 1683 = 0x693 fits.
  r = Emulated("usb1", {"params", "--write", dir.file("bad.txt")});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("params --write: refused, the host answered 0"));

  // Moving the crop window by two columns: words 0 and 14 change.
  std::ofstream(dir.file("good.txt")) << "22 60 280 360 290 30 0 0 0 0 0 0 280 360 0x693\n";
  r = Emulated("usb1", {"params", "--write", dir.file("good.txt")});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // A separate process reads the block back, so the 22 in place of 20 shows that the write was
  // stored in the parameter folder.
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
      {"composite",
       {"eeprom", "text", "bench", "seven"},
       "eeprom text: done (the host answered 40)"},
  };
  for (const Case& c : cases) {
    const Outcome r = Emulated(c.kind, c.args);
    EXPECT_EQ(r.exitCode, 0) << c.kind << " " << c.args[0] << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.says)) << c.kind << " " << c.args[0];
  }
  // Without words the command reads the text instead of writing it. It depends on the composite
  // row above having run in the same folder, and shows that the two arguments were joined by a
  // space.
  const Outcome text = Emulated("composite", {"eeprom", "text"});
  EXPECT_THAT(text.output, HasSubstr("EEPROM text: \"bench seven\""));
}

// The PNG's width and height, from its header.
std::pair<uint32_t, uint32_t> PngSize(const std::string& path) {
  const std::string bytes = test::ReadFile(path);
  // The width and height end at byte 24: 8 bytes of signature, 4 of length, 4 of type, then 4
  // each. A missing, short or foreign file gives 0 x 0, which matches no expected size.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    // The step through uint8_t prevents sign extension: where char is signed, a byte F0 would
    // otherwise become FFFFFFF0 and fill the bytes above it.
    return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

// A USB kind-1 reader's fingers, and a USB kind-2 reader's frames: the kind-2 reader examines no
// frame, which is said once, and its frames are saved as frames, not fingers.
TEST_F(SivrekctlTest, CaptureSavesImagesAndPrintsActions) {
  const std::string fingers = dir.file("fingers");
  Outcome r = Emulated("usb1", {"--log", "--log-dir", dir.path().string(), "capture", "--images",
                                "1", "--timeout", "20", "--out", fingers});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("waiting for finger"));
  EXPECT_THAT(r.output, HasSubstr("action 2: finger placed"));
  EXPECT_THAT(r.output, HasSubstr("action 1: image ready, 280 x 360 saved as"));
  // This is the corrected size in words 12 and 13 of the default parameter block.
  EXPECT_EQ(PngSize(fingers + "/finger-1.png"), std::make_pair(280u, 360u));
  EXPECT_THAT(test::ReadFile(dir.file("QvFingerLog.txt")),
              HasSubstr("beginCapture currentHandle="));

  const std::string frames = dir.file("frames");
  r = Emulated("usb2", {"capture", "--images", "2", "--timeout", "20", "--out", frames});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::string notice = "delivers every frame as it comes, without finger detection";
  // This has to stop the test on failure: if the notice were missing, find and rfind would both
  // return npos and the "said once" check would pass.
  ASSERT_THAT(r.output, HasSubstr(notice));
  EXPECT_EQ(r.output.find(notice), r.output.rfind(notice)) << "said once";
  EXPECT_THAT(r.output, HasSubstr("action 2: frame taken"));
  EXPECT_THAT(r.output, Not(HasSubstr("finger placed")));
  EXPECT_THAT(r.output, Not(HasSubstr("waiting for finger")));
  for (const char* name : {"frame-1.png", "frame-2.png"}) {
    EXPECT_EQ(PngSize(frames + "/" + name), std::make_pair(280u, 360u)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(frames + "/finger-1.png"));
}

// A finger the host refuses: the status line says what to do, in plain lines when piped, and the
// time-out names the last verdict.
TEST_F(SivrekctlTest, CaptureTellsWhyAFingerIsNotTaken) {
  // No --images is given, so the "0 of 2" below also pins the default count. The run is meant to
  // last until its time-out.
  const Outcome r = Emulated(
      "usb1", {"capture", "--scene", "off-centre", "--timeout", "4", "--out", dir.file("images")});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("status: place a finger on the glass [no-finger"));
  EXPECT_THAT(r.output, HasSubstr("status: place the finger lower [not-centred t="));
  EXPECT_THAT(r.output, HasSubstr("timed out after 4 s with 0 of 2 images"));
  EXPECT_THAT(r.output, HasSubstr("the host's last verdict: not-centred t="));
  EXPECT_THAT(r.output, HasSubstr("on=top (place the finger lower)"));
  // This sequence erases a terminal line to its end; the output here goes into a pipe, where it
  // would be clutter.
  EXPECT_THAT(r.output, Not(HasSubstr("\033[K")));
}

// An image of the user's own as the finger, from a PGM or a PNG; files that are no image are
// refused before the host starts.
TEST_F(SivrekctlTest, CapturePlacesAFingerImage) {
  const std::string pgm = std::string(SIVREK_SCENE_DATA) + "/drawn_finger.pgm";
  const std::string png = dir.file("drawn.png");
  {
    // The same picture as a PNG: its header and one uncompressed IDAT are made here with zlib's
    // stored blocks, so the test needs no image library.
    std::ifstream in(pgm, std::ios::binary);
    // The extra brackets around the first iterator keep the line from being parsed as a function
    // declaration.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Guards the subtraction below, which is unsigned and would wrap around for a shorter file.
    ASSERT_GT(all.size(), 66000u);
    // The pixels are the last 220 * 300 = 66000 bytes, so the text header before them need not be
    // parsed.
    const std::string pixels = all.substr(all.size() - 220 * 300);
    ASSERT_TRUE(WriteStoredPng(png, pixels, 220, 300));
  }
  for (const std::string& file : {pgm, png}) {
    SCOPED_TRACE(file);
    const std::string out = dir.file("images-" + std::to_string(file.size()));
    const Outcome r = Emulated(
        "camera", {"capture", "--finger", file, "--images", "1", "--timeout", "20", "--out", out});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The delivered size comes from the reader, not from the 220 x 300 picture.
    EXPECT_EQ(PngSize(out + "/finger-1.png"), std::make_pair(280u, 360u));
  }
  std::ofstream(dir.file("not-an-image.png")) << "hello";
  // No finger.jpg exists in the folder, yet the expected words are about the file type, so the
  // ending is judged without a readable file. The picture and the scene in the fourth row are
  // refused for being given together.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"capture", "--finger", dir.file("missing.pgm")}, "cannot place the finger: cannot open"},
      {{"capture", "--finger", dir.file("not-an-image.png")}, "cannot place the finger:"},
      {{"capture", "--finger", dir.file("finger.jpg")}, "a .png or a .pgm file"},
      {{"capture", "--finger", pgm, "--scene", "faint"}, "give one of them"},
      {{"capture", "--scene", "wobbly"}, "unknown scene 'wobbly'"},
      {{"capture", "--place-ms", "0"}, "--place-ms wants milliseconds"},
  };
  for (const auto& c : refused) {
    const Outcome r = Emulated("usb1", c.args);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace sivrek
