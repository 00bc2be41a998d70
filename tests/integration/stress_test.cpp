// Several clients calling the client methods at random, with random values and blocks, against a
// reader that captures, while capture is begun and stopped under them: delivery-mode changes
// (991, which stops and runs a camera's graph and re-reads the parameter block), parameter-block
// writes (992), crop windows, auxiliary outputs and every information item. Every call must
// answer, and afterwards the reader must still deliver. Run under the tsan preset, this is the
// check that capture start and stop, the graph, the intake's start record and the parameter block
// are shared cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "client_driver.h"
#include "emulator/reader/emulated_hardware.h"
#include "host/host_runtime.h"
#include "sivrek/client.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

constexpr auto kStorm = std::chrono::milliseconds(2500);
constexpr int kClients = 4;

std::vector<uint8_t> ParamWriteBlock(const std::array<uint8_t, 64>& current, bool valid,
                                     std::mt19937& rng) {
  std::vector<uint8_t> block(kParamWriteBlockSize);
  block[0] = 0;   // offset
  block[2] = 30;  // length
  for (std::size_t i = 0; i < 30; ++i) {
    block[4 + i] = valid ? current[i] : static_cast<uint8_t>(rng());
  }
  return block;
}

void RandomCalls(HostRuntime& runtime, int32_t handle, unsigned seed, std::atomic<bool>& go,
                 std::atomic<int>& calls) {
  auto client = runtime.NewClient();
  std::mt19937 rng(seed);
  // Every item, and numbers that are none.
  constexpr std::array<int32_t, kInformationItems.size() + 3> kItems = [] {
    std::array<int32_t, kInformationItems.size() + 3> all{};
    std::copy(kInformationItems.begin(), kInformationItems.end(), all.begin());
    all[kInformationItems.size() + 0] = 4711;
    all[kInformationItems.size() + 1] = 0;
    all[kInformationItems.size() + 2] = -1;
    return all;
  }();
  constexpr std::array<int32_t, 5> kModes = {0, kDeliveryRawWindow, kDeliveryCorrected,
                                             kDeliveryFullFrame, 12};
  std::array<uint8_t, 64> block205{};
  std::vector<uint8_t> image(kImageBufferSize);
  int32_t ret = 0;
  while (go.load()) {
    ++calls;
    switch (rng() % 10) {
      case 0:
      case 1: {
        std::array<uint8_t, 64> buffer{};
        buffer[0] = static_cast<uint8_t>(200 + rng() % 56);  // 9991: address, count
        buffer[4] = static_cast<uint8_t>(rng() % 80);
        const int32_t item = kItems[rng() % kItems.size()];
        client->GetReaderInfo(handle, item, std::span<uint8_t>(buffer), ret);
        EXPECT_LE(ret, 64);
        if (item == kInfoParamBlock) block205 = buffer;
        break;
      }
      case 2:
      case 3:
        client->CtrlReader(handle, kControlDeliveryMode, kModes[rng() % kModes.size()], ret);
        EXPECT_EQ(ret, 0);
        break;
      case 4: {
        // The block as the reader holds it (a write that changes nothing), or noise.
        const bool valid = block205[28] != 0 || block205[29] != 0;
        std::vector<uint8_t> block = ParamWriteBlock(block205, valid && rng() % 4 != 0, rng);
        client->CtrlReaderBlock(handle, kControlParamBlock, std::span<uint8_t>(block), ret);
        break;
      }
      case 5: {
        std::vector<uint8_t> crop(kCropBlockSize);
        const uint16_t words[4] = {
            static_cast<uint16_t>(rng() % 64), static_cast<uint16_t>(rng() % 64),
            static_cast<uint16_t>(200 + rng() % 200), static_cast<uint16_t>(200 + rng() % 300)};
        for (int k = 0; k < 4; ++k) {
          crop[2 * k] = static_cast<uint8_t>(words[k]);
          crop[2 * k + 1] = static_cast<uint8_t>(words[k] >> 8);
        }
        client->CtrlReaderBlock(handle, kControlCropWindow, std::span<uint8_t>(crop), ret);
        break;
      }
      case 6:
        client->CtrlReader(handle, kControlAuxOutput, static_cast<int32_t>(rng() % 0x10000), ret);
        break;
      case 7:
        if (rng() % 2 == 0) {
          client->StopCapture(handle, ret);
        } else {
          client->BeginCapture(handle, ret);
        }
        break;
      default: {
        int32_t code = 0;
        int32_t param1 = 0;
        int32_t size = 0;
        client->GetSensorAction(handle, code, param1, std::span<uint8_t>(image), size);
        EXPECT_LE(size, kImageBufferSize);
        break;
      }
    }
  }
}

class StressTest : public ::testing::TestWithParam<ReaderKind> {};

TEST_P(StressTest, RandomClientCallsDuringCaptureStartsAndStops) {
  test::TempDir dir;
  emulator::EmulatedHardware hardware(SystemClock());
  HostRuntime runtime(SystemClock(), LogPathIn(dir.path().string()),
                      hardware.Platform(dir.file("svtune3a91.bin")));
  hardware.Plug({GetParam(), {}, nullptr});
  runtime.Start();
  auto owner = runtime.NewClient();
  test::ClientDriver driver(*owner);
  const int32_t handle = driver.WaitForReader();
  ASSERT_GT(handle, 0);
  int32_t ret = 0;
  owner->BeginCapture(handle, ret);

  std::atomic<bool> go{true};
  std::atomic<int> calls{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back(RandomCalls, std::ref(runtime), handle, 1000u + static_cast<unsigned>(c),
                         std::ref(go), std::ref(calls));
  }
  std::this_thread::sleep_for(kStorm);
  go = false;
  for (auto& t : clients) t.join();
  EXPECT_GT(calls.load(), 20);

  // The reader still delivers: whole raw windows once capture runs again.
  owner->CtrlReader(handle, kControlDeliveryMode, kDeliveryRawWindow, ret);
  owner->BeginCapture(handle, ret);
  std::vector<test::ReceivedAction> seen;
  EXPECT_TRUE(driver.PollUntil(handle, kActionImage, seen, std::chrono::seconds(10)));
  owner->StopCapture(handle, ret);
  runtime.Stop();
}

INSTANTIATE_TEST_SUITE_P(Kinds, StressTest,
                         ::testing::Values(ReaderKind::Camera, ReaderKind::UsbKind1),
                         [](const ::testing::TestParamInfo<ReaderKind>& kind) {
                           return std::string(ReaderKindName(kind.param));
                         });

}  // namespace
}  // namespace sivrek
