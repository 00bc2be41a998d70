// Fuzz target of the tuning file: the input is the file. The profile reader parses it and answers
// the loaders' questions and questions of its own; then a reader of the kind the first byte names
// is opened, which runs the tuning-file loader of its kind on the file, and released.
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "params/ini_file.h"

namespace sivrek::fuzz {
namespace {

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

}  // namespace

int FuzzOne(const uint8_t* data, std::size_t size) {
  Machine& m = TheMachine();
  Input in(data, size);
  const ReaderKind kind = KindOf(in.Byte());
  const std::string_view text =
      size > 0 ? std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)
               : std::string_view();

  // The parsed form, asked for the sections and keys the file itself names and for others.
  const IniFile file = IniFile::Parse(text);
  char buffer[40];
  for (std::string_view section : {"ReaderID", "K_8", "", "[", "Sivrek_6"}) {
    for (std::string_view key : {"6", "Exposure", "SupportAuxDevice", "", "="}) {
      const uint32_t n = file.ReadString(section, key, "dflt", buffer, sizeof buffer);
      SIVREK_FUZZ_REQUIRE(n < sizeof buffer && buffer[n] == '\0');
      file.ReadInt(section, key, -7);
    }
  }
  SIVREK_FUZZ_REQUIRE(file.ReadString("ReaderID", "6", "", buffer, 1) == 0 && buffer[0] == '\0');

  {
    std::ofstream out(m.paramFile, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto plugged = m.hardware.Plug({kind, {}, nullptr});
  int32_t result = 0;
  auto device = m.layer.initVideo(0, &result);
  SIVREK_FUZZ_REQUIRE(device !=
                      nullptr);  // the file changes settings, never whether the reader opens
  SIVREK_FUZZ_REQUIRE(m.layer.releaseReader(device.get()) == 0);
  device.reset();
  m.hardware.Unplug(plugged);
  return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  const std::string kinds = {'\0', '\1', '\2', '\3'};
  const std::vector<std::string> files = {
      "[ReaderID]\r\n6=Kestrel\r\n16=beta\r\n[Kestrel_8]\r\nExposure=3\r\nGamma=7\r\n"
      "SensorMirrored=1\r\nSupportAuxDevice=1\r\nFilterBackground=1\r\nVerticalCorrected=1\r\n"
      "MirrorCorrected=1\r\nForceCheckFingerLeave=1\r\nCalcCounts=2\r\nMaxLuma=12000\r\n"
      "MinLuma=8000\r\nSensorExposure=40\r\nBrightness=-4\r\nWhiteBalance=4600\r\n",
      "\xEF\xBB\xBF[ReaderID]\n6=K\n[K_8]\nExposure=0x7fffffff\nRgain=-2147483648\n",
      "[ReaderID]\n6=" + std::string(300, 'n') + "\n[" + std::string(200, 's') + "_8]\nHue=1\n",
      "[ReaderID\n6=K]\n[K_8\nExposure\n=3\n;comment\n[K_8]\nExposure= 9 \n",
      "",
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (char kind : kinds) {
    for (const std::string& f : files) {
      std::vector<uint8_t> seed(f.begin(), f.end());
      seed.insert(seed.begin(), static_cast<uint8_t>(kind));
      seeds.push_back(std::move(seed));
    }
  }
  return seeds;
}

}  // namespace sivrek::fuzz
