// Fuzz target of the control codes and information items: a reader of the kind the first byte
// names is opened, then the input is a series of control codes with their values and blocks
// (blocks of any length, none at all, shorter or longer than their layout) and of information
// items with the client's 16 bytes, each code and item one of the host's or any other number.
// Every answer must stay inside the exchange buffer and the block it was given.
#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "controls/reader_controls.h"
#include "fuzz_support.h"
#include "sivrek/client.h"

namespace sivrek::fuzz {
namespace {

// Every code, and numbers that are none.
constexpr std::array<int32_t, kControlCodes.size() + 2> kCodes = [] {
  std::array<int32_t, kControlCodes.size() + 2> all{};
  std::copy(kControlCodes.begin(), kControlCodes.end(), all.begin());
  all[kControlCodes.size() + 0] = 0;
  all[kControlCodes.size() + 1] = -1;
  return all;
}();
// Every item, and numbers that are none.
constexpr std::array<int32_t, kInformationItems.size() + 2> kItems = [] {
  std::array<int32_t, kInformationItems.size() + 2> all{};
  std::copy(kInformationItems.begin(), kInformationItems.end(), all.begin());
  all[kInformationItems.size() + 0] = 0;
  all[kInformationItems.size() + 1] = -2;
  return all;
}();

struct Rig {
  Machine machine;
  ReaderControls controls{machine.host, machine.layer.frameLoop(),
                          [this](ReaderDevice& device) { machine.layer.SetUpGeometry(device); }};
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

}  // namespace

int FuzzOne(const uint8_t* data, std::size_t size) {
  Rig& rig = TheRig();
  Machine& m = rig.machine;
  Input in(data, size);
  auto plugged = m.hardware.Plug({KindOf(in.Byte()), {}, nullptr});
  int32_t result = 0;
  auto device = m.layer.initVideo(0, &result);
  SIVREK_FUZZ_REQUIRE(device != nullptr);

  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const uint8_t op = in.Byte();
    if ((op & 1) == 0) {
      const int32_t code = (op & 2) != 0 ? kCodes[(op >> 2) % kCodes.size()] : in.Int();
      const int32_t value = in.Int();
      const bool noBlock = in.Byte() == 0;  // as CtrlReader hands a number code on
      std::vector<uint8_t> block = in.Bytes(80);
      // The block travels with a guard behind it: nothing may be written past its end.
      std::vector<uint8_t> guarded = block;
      guarded.resize(block.size() + 16, 0xA5);
      const ByteArray given =
          noBlock ? ByteArray(std::nullopt) : ByteArray(std::span(guarded).first(block.size()));
      rig.controls.ApplyControlCode(device.get(), code, value, given);
      for (std::size_t i = block.size(); i < guarded.size(); ++i)
        SIVREK_FUZZ_REQUIRE(guarded[i] == 0xA5);
    } else {
      const int32_t item = (op & 2) != 0 ? kItems[(op >> 2) % kItems.size()] : in.Int();
      std::array<uint8_t, kExchangeBufferSize + 16> guarded{};
      guarded.fill(0xA5);
      std::fill(guarded.begin(), guarded.begin() + kExchangeBufferSize, 0);
      for (std::size_t i = 0; i < kInfoInputSize; ++i) guarded[i] = in.Byte();
      const int32_t answer = rig.controls.GetInfoItem(
          device.get(), item, ExchangeBuffer(guarded.data(), kExchangeBufferSize));
      SIVREK_FUZZ_REQUIRE(answer <= static_cast<int32_t>(kExchangeBufferSize));
      for (std::size_t i = kExchangeBufferSize; i < guarded.size(); ++i)
        SIVREK_FUZZ_REQUIRE(guarded[i] == 0xA5);
    }
  }
  // Without a reader every code but 1004 and every item answer -2.
  SIVREK_FUZZ_REQUIRE(
      rig.controls.GetInfoItem(nullptr, kInfoConstantTwo,
                               ExchangeBuffer(std::array<uint8_t, kExchangeBufferSize>{}.data(),
                                              kExchangeBufferSize)) == kNoReaderRecord);
  SIVREK_FUZZ_REQUIRE(m.layer.releaseReader(device.get()) == 0);
  device.reset();
  m.hardware.Unplug(plugged);
  return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  auto le32 = [](std::vector<uint8_t>& out, int32_t v) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  };
  for (uint8_t kind = 0; kind < 4; ++kind) {
    std::vector<uint8_t> seed = {kind};
    // Each known code by its table entry with a plausible value and a block of 34 bytes.
    for (uint8_t c = 0; c < kCodes.size(); ++c) {
      seed.push_back(static_cast<uint8_t>(2 | (c << 2)));
      le32(seed, c == 1 ? kDeliveryCorrected : 0x0305);
      seed.push_back(1);
      seed.push_back(34);
      for (int b = 0; b < 34; ++b) seed.push_back(static_cast<uint8_t>(b == 2 ? 30 : b * 7));
    }
    // Each known item with a raw-read request at 200.
    for (uint8_t k = 0; k < kItems.size(); ++k) {
      seed.push_back(static_cast<uint8_t>(3 | (k << 2)));
      const uint8_t request[16] = {200, 0, 0, 0, 60, 0};
      seed.insert(seed.end(), request, request + 16);
    }
    seeds.push_back(seed);
  }
  return seeds;
}

}  // namespace sivrek::fuzz
