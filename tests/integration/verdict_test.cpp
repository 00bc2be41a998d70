// Why a finger is not taken, as a client hears it: information item 301 while the scenes made
// for each refusal play on an emulated reader, and an image from outside the synthesiser placed
// as the finger and delivered intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client_driver.h"
#include "emulated_host.h"
#include "emulator/eeprom/eeprom_image.h"
#include "emulator/reader/reader_scenes.h"
#include "emulator/scenes/finger_image.h"
#include "emulator/scenes/verdict_scenes.h"
#include "sivrek/client.h"
#include "support/image_measures.h"

namespace sivrek {
namespace {

using emulator::TroubleKind;
using sivrek::ReaderKind;
using test::ClientDriver;
using test::ReceivedAction;

constexpr uint32_t kFramePeriodMs = 100;  // a USB kind-1 reader's pace

std::string Verdict(FpDevCtl& client, int32_t handle) {
  std::array<uint8_t, kExchangeBufferSize> reply{};
  int32_t result = 0;
  client.GetReaderInfo(handle, kInfoLastVerdict, std::span<uint8_t>(reply), result);
  return std::string(reply.begin(), reply.begin() + std::clamp<int32_t>(result, 0, 64));
}

class VerdictTest : public ::testing::Test, protected test::EmulatedHost {
 protected:
  // Plugs a reader of `kind` showing `timeline` by frame number, begins capture, and asks item
  // 301 until its text holds `wanted` (or the time runs out), keeping every action that arrives.
  std::string WaitForVerdict(ReaderKind kind, emulator::SceneTimeline timeline,
                             const std::string& wanted, std::vector<ReceivedAction>& actions) {
    auto config =
        emulator::FingerSceneConfigFor(kind, emulator::EepromContents{}, std::move(timeline));
    config.fingers = {emulator::FingerprintParams{}};
    hardware.Plug(
        {kind, {}, std::make_shared<emulator::FingerSceneSource>(config, kFramePeriodMs)});
    client = runtime.NewClient();
    handle = StartAndBeginCapture(*client);
    EXPECT_GT(handle, 0);
    ClientDriver driver(*client);
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      text = Verdict(*client, handle);
      if (text.find(wanted) != std::string::npos) break;
      ReceivedAction a = driver.Poll(handle);
      if (a.code != kActionNone) actions.push_back(std::move(a));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return text;
  }

  std::unique_ptr<FpDevCtl> client;
  int32_t handle = 0;
};

struct VerdictCase {
  TroubleKind scene;
  const char* verdict;
};

constexpr VerdictCase kVerdicts[] = {
    {TroubleKind::kOffCentre, "not-centred"},    {TroubleKind::kFaint, "too-faint"},
    {TroubleKind::kSmall, "too-small"},          {TroubleKind::kMoving, "moving"},
    {TroubleKind::kLiftedEarly, "lifted-early"},
};

class RefusalTest : public VerdictTest, public ::testing::WithParamInterface<VerdictCase> {};

// Each refusal reaches the client through item 301, with its figures; no image is delivered and
// the refused finger leaves nothing in the action queue but lifts.
TEST_P(RefusalTest, IsToldOnUsbKind1) {
  const VerdictCase c = GetParam();
  std::vector<ReceivedAction> actions;
  const std::string text =
      WaitForVerdict(ReaderKind::UsbKind1, emulator::TroubleTimeline(c.scene), c.verdict, actions);
  EXPECT_NE(text.find(c.verdict), std::string::npos) << text;
  EXPECT_NE(text.find(" t="), std::string::npos) << text;
  EXPECT_NE(text.find(" cov="), std::string::npos) << text;
  for (const auto& a : actions) EXPECT_EQ(a.code, kActionFingerLifted) << text;
  int32_t ret = 0;
  client->StopCapture(handle, ret);
}

INSTANTIATE_TEST_SUITE_P(Scenes, RefusalTest, ::testing::ValuesIn(kVerdicts),
                         [](const ::testing::TestParamInfo<VerdictCase>& p) {
                           std::string name = emulator::TroubleName(p.param.scene);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The camera kind tells the same, and names the part of the image the finger lies in: the
// off-centre scene's finger lies high, at the top of the delivered image.
TEST_F(VerdictTest, OffCentreOnTheCameraNamesTheTop) {
  std::vector<ReceivedAction> actions;
  const std::string text =
      WaitForVerdict(ReaderKind::Camera, emulator::TroubleTimeline(TroubleKind::kOffCentre),
                     "not-centred", actions);
  EXPECT_EQ(text.rfind("not-centred t=", 0), 0u) << text;
  EXPECT_NE(text.find(" on=top"), std::string::npos) << text;
  for (const auto& a : actions) EXPECT_NE(a.code, kActionImage);
}

// A finger that is taken: "accepted" while it rests; once it is gone "no-finger" with the last
// verdict on the finger after it. An empty sensor alone says "no-finger" and nothing more.
TEST_F(VerdictTest, AcceptedThenNoFingerWithTheLastVerdict) {
  std::vector<ReceivedAction> actions;
  std::string text =
      WaitForVerdict(ReaderKind::UsbKind1, emulator::SceneTimeline::FingerOnce(1500, 1500, 1, 50),
                     "accepted", actions);
  EXPECT_EQ(text.rfind("accepted t=", 0), 0u) << text;
  EXPECT_EQ(Verdict(*client, handle).rfind("no-finger", 0), std::string::npos);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end &&
         (text = Verdict(*client, handle)).rfind("no-finger", 0) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text.rfind("no-finger last=accepted t=", 0), 0u) << text;

  // Capture begun again: nothing seen yet but the empty sensor.
  int32_t ret = 0;
  client->StopCapture(handle, ret);
  HSensor& sensor = runtime.host().state.sensor;
  for (int i = 0; i < 300 && sensor.captureRunning.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sensor.captureRunning.load(), 0);
  client->BeginCapture(handle, ret);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Verdict(*client, handle).rfind("no-finger t=", 0), 0u);
  EXPECT_EQ(Verdict(*client, handle).find("last="), std::string::npos) << Verdict(*client, handle);
  client->StopCapture(handle, ret);
}

// The item is read from the record: while every frame read holds the USB bus for 300 ms, twenty
// requests of it answer within a second, where twenty requests waiting for their turns take
// more than two.
TEST_F(VerdictTest, AnsweredWithoutWaitingForTheBus) {
  hardware.usb().SetBulkReadTime(300);
  hardware.Plug({ReaderKind::UsbKind1, {}, nullptr});
  client = runtime.NewClient();
  handle = StartAndBeginCapture(*client);
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(runtime.layer().frameLoop().running());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(Verdict(*client, handle).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  int32_t ret = 0;
  client->StopCapture(handle, ret);
}

// An image from outside the synthesiser, placed as the finger of a USB kind-1 and a camera
// reader, comes back through the client interface as the same picture.
TEST_F(VerdictTest, AnImagePlacedAsTheFingerIsDelivered) {
  std::string error;
  const auto image = emulator::ReadPgm(std::string(SIVREK_SCENE_DATA) + "/drawn_finger.pgm", error);
  ASSERT_TRUE(image) << error;
  const auto print = emulator::FingerprintFromImage(*image);
  ASSERT_TRUE(print);
  const auto shared = std::make_shared<const emulator::Fingerprint>(*print);
  for (ReaderKind kind : {ReaderKind::UsbKind1, ReaderKind::Camera}) {
    SCOPED_TRACE(std::string(ReaderKindName(kind)));
    test::EmulatedHost host;
    host.hardware.Plug(
        {kind,
         {},
         emulator::ImageFingerScene(kind, emulator::EepromContents{}, shared,
                                    emulator::SceneTimeline::FingerOnce(1000, 3000, 1, 50),
                                    SystemClock())});
    auto own = host.runtime.NewClient();
    const int32_t h = host.StartAndBeginCapture(*own);
    ASSERT_GT(h, 0);
    std::vector<ReceivedAction> seen;
    ASSERT_TRUE(ClientDriver(*own).PollUntil(h, kActionImage, seen));
    const ReceivedAction& delivered = seen.back();
    ASSERT_EQ(delivered.dataSize, kImageWidthWide * kImageHeight);
    const auto want = test::CentredOnCanvas(image->pixels, image->width, image->height,
                                            kImageWidthWide, kImageHeight, 255);
    auto full = test::CentredOnCanvas(print->mask, image->width, image->height, kImageWidthWide,
                                      kImageHeight, 0);
    for (uint8_t& m : full) m = m == 255 ? 1 : 0;
    const double r = test::Correlation(delivered.data, want, full);
    EXPECT_GT(r, 0.95);
    RecordProperty("correlation_" + std::string(ReaderKindName(kind)), std::to_string(r));
    int32_t ret = 0;
    own->StopCapture(h, ret);
  }
}

}  // namespace
}  // namespace sivrek
