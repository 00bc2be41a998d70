#include "device/capture_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/capture/emulated_capture.h"
#include "support/manual_clock.h"

namespace sivrek {
namespace {

// What discovery and graph building write on an open reader: its identity and capture objects.
struct CameraRecord : ReaderIdentity, CaptureObjects {};

using emulator::EmulatedCaptureSystem;
using emulator::EmulatedVideoDevice;
using emulator::VideoDeviceConfig;
using ::testing::ElementsAre;

// The camera's kernel-streaming channel, reduced to what these tests need: it opens (or not) and
// answers every request.
class AnsweringKsDevice final : public KsDevice {
 public:
  // The buffer is left as it came; success alone is enough for the channel to count as ready.
  int32_t KsProperty(KsPropertyBuffer) override { return kKsStatusOk; }
};

class TestOpener final : public KsDeviceOpener {
 public:
  std::unique_ptr<KsDevice> OpenKsDevice(const std::wstring& displayName,
                                         int32_t* status) override {
    opened.push_back(displayName);
    if (!works) {
      *status = kKsStatusDeviceGone;
      return nullptr;
    }
    *status = kKsStatusOk;
    return std::make_unique<AnsweringKsDevice>();
  }
  bool works = true;
  std::vector<std::wstring> opened;
};

// The tail goes straight after the vendor and product ids, before the second hash. With "&mi_00"
// the device part reads vid_3a91&pid_0909&mi_00, which marks interface 0 of a composite camera.
std::u16string DisplayName(const std::u16string& vidPid, const std::u16string& tail = u"") {
  return u"@device:pnp:\\\\?\\usb#" + vidPid + tail +
         u"#6&1b2c3d4e&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
}

// Reads up to the first zero byte, so the padding behind a short name takes no part in the
// comparison.
std::string Text(const ReaderText& text) { return std::string(text.data()); }

class CaptureGraphTest : public ::testing::Test {
 protected:
  // The returned pointer lets a test change the camera's configuration or read its record after it
  // has been plugged in.
  std::shared_ptr<EmulatedVideoDevice> Plug(const std::u16string& displayName,
                                            const std::u16string& friendly = u"Reader camera") {
    VideoDeviceConfig setup;
    setup.displayName = displayName;
    setup.friendlyName = friendly;
    return system.Plug(std::move(setup));
  }

  // Stands before system because members are built in the order they are declared and system is
  // constructed from it.
  test::ManualClock clock;
  EmulatedCaptureSystem system{clock};
  TestOpener opener;
  CameraRecord device;
};

TEST(ReduceDisplayNameTest, KeepsTheDevicePartBetweenTheFirstTwoHashes) {
  struct Case {
    std::u16string name;
    std::u16string reduced;
  };
  // Anything after the product id is dropped, such as &mi_00. With one hash only, the rest of the
  // name counts as the device part; with none, or with nothing after it, the result is empty.
  for (const Case& c : std::vector<Case>{
           {u"x#vid_3a91&pid_0909&mi_00#7&abc#{guid}", u"vid_3a91&pid_0909"},
           {u"x#vid_3a91&pid_0909#y", u"vid_3a91&pid_0909"},
           {u"x#vid_3a91#y", u"vid_3a91"},
           {u"x#vid_3a91&pid_0909", u"vid_3a91&pid_0909"},
           {u"no hash at all", u""},
           {u"#", u""},
       }) {
    EXPECT_EQ(ReduceDisplayName(c.name), c.reduced);
  }
}

// Letter case does not matter, and the accepted product ids 0908 to 090C and 090E leave a gap at
// 090D.
TEST(ReduceDisplayNameTest, TheSixReaderPathsAndNoOthers) {
  for (const char16_t* path : {u"VID_3A91&PID_0908", u"vid_3a91&pid_0909", u"Vid_3a91&Pid_090A",
                               u"VID_3A91&PID_090B", u"vid_3a91&pid_090c", u"VID_3a91&pid_090E"}) {
    // The accepted paths are 17 ASCII characters long, so each can be narrowed unit by unit for
    // the message.
    EXPECT_TRUE(IsReaderDevicePath(path)) << std::string(path, path + 17);
  }
  // The near misses: the gap in the range, the id just below it, a neighbouring vendor, a path cut
  // short and an empty one.
  for (const char16_t* path : {u"VID_3A91&PID_090D", u"VID_3A91&PID_0907", u"VID_3A92&PID_0909",
                               u"VID_3A91&PID_09", u""}) {
    EXPECT_FALSE(IsReaderDevicePath(path));
  }
}

// The webcam is plugged in first to show that index 0 means the first matching camera, not the
// first device.
TEST_F(CaptureGraphTest, FirstMatchingCameraIsChosenAndNamed) {
  Plug(DisplayName(u"vid_046d&pid_0825"), u"Webcam");  // not a reader: does not count
  Plug(DisplayName(u"vid_3a91&pid_0909"), u"Fingerprint camera");
  ASSERT_TRUE(BindFilter(device, device, 0, system, opener));
  EXPECT_EQ(device.vendorId, 0x3A91);
  EXPECT_EQ(device.productId, 0x0909);
  EXPECT_EQ(device.compositeDevice, 0);
  EXPECT_EQ(device.readerCount, 1);
  EXPECT_EQ(Text(device.productName), "Fingerprint camera");
  EXPECT_EQ(Text(device.manufacturerName), "Morvane Inc.");
  EXPECT_EQ(device.deviceNames[0].friendlyName, u"Fingerprint camera");
  EXPECT_EQ(device.deviceNames[0].displayName, DisplayName(u"vid_3a91&pid_0909"));
  ASSERT_NE(device.captureFilter, nullptr);
  ASSERT_NE(device.registerChannel, nullptr);
  EXPECT_EQ(device.registerChannel->compositeMode(), 0);
  ASSERT_EQ(opener.opened.size(), 1u);
  const std::u16string wanted = DisplayName(u"vid_3a91&pid_0909");
  // The opener gets the full display name, widened unit by unit, and not its reduced form.
  EXPECT_EQ(opener.opened[0], std::wstring(wanted.begin(), wanted.end()));
}

TEST_F(CaptureGraphTest, IndexPicksAmongMatchingCamerasAndAllAreCounted) {
  Plug(DisplayName(u"vid_3a91&pid_0908"), u"first");
  Plug(DisplayName(u"vid_3a91&pid_090d"), u"not a reader");
  Plug(DisplayName(u"vid_3a91&pid_090e"), u"second");

  CameraRecord second;
  ASSERT_TRUE(BindFilter(second, second, 1, system, opener));
  EXPECT_EQ(Text(second.productName), "second");
  EXPECT_EQ(second.productId, 0x090E);
  EXPECT_EQ(second.readerCount, 2);
  // Names are stored in the slot of the index asked for, so slot 0 stays empty although a first
  // reader was seen.
  EXPECT_TRUE(second.deviceNames[0].friendlyName.empty());
  EXPECT_EQ(second.deviceNames[1].friendlyName, u"second");

  CameraRecord third;
  EXPECT_FALSE(BindFilter(third, third, 2, system, opener));
  // The search still counts both readers when the index lies beyond them; only the binding is
  // missing.
  EXPECT_EQ(third.readerCount, 2);
  EXPECT_EQ(third.registerChannel, nullptr);
}

TEST_F(CaptureGraphTest, CompositeInterfaceZero) {
  Plug(DisplayName(u"vid_3a91&pid_0909", u"&mi_00"));
  ASSERT_TRUE(BindFilter(device, device, 0, system, opener));
  EXPECT_EQ(device.compositeDevice, 1);
  EXPECT_EQ(device.vendorId, 0x3A91);
  EXPECT_EQ(device.productId, 0x0909);
  EXPECT_EQ(device.registerChannel->compositeMode(), 1);
}

// The field takes 79 bytes of the name and keeps index 79 for the closing zero.
TEST_F(CaptureGraphTest, LongFriendlyNameIsCutTo79Bytes) {
  const std::u16string name(100, u'n');
  Plug(DisplayName(u"vid_3a91&pid_0909"), name);
  ASSERT_TRUE(BindFilter(device, device, 0, system, opener));
  EXPECT_EQ(Text(device.productName), std::string(79, 'n'));
  EXPECT_EQ(device.productName[79], '\0');
  EXPECT_EQ(device.deviceNames[0].friendlyName, name);  // the stored copy is whole
}

TEST_F(CaptureGraphTest, NonAsciiFriendlyNameIsConvertedAndNeverCutMidCharacter) {
  // 78 + 2 = 80 bytes would pass the 79-byte limit, so the first é is dropped whole and 78 letters
  // remain, rather than leaving half of it behind.
  const std::u16string name = std::u16string(78, u'a') + u"\u00e9\u00e9";  // é takes two bytes
  Plug(DisplayName(u"vid_3a91&pid_0909"), name);
  ASSERT_TRUE(BindFilter(device, device, 0, system, opener));
  EXPECT_EQ(Text(device.productName), std::string(78, 'a'));
}

// For tests that build their own capture system in place of the fixture's.
std::shared_ptr<EmulatedVideoDevice> PlugInto(EmulatedCaptureSystem& system,
                                              const std::u16string& displayName) {
  VideoDeviceConfig setup;
  setup.displayName = displayName;
  return system.Plug(std::move(setup));
}

// The reader count shows how far each search came: 0 when it failed before a match was counted, 1
// when the camera matched but its filter, second name read or register channel then failed.
TEST(BindFilterTest, FailuresOfTheSearch) {
  using Arrange = std::function<void(EmulatedCaptureSystem&, TestOpener&)>;
  struct Case {
    const char* what;
    int32_t index;
    Arrange arrange;
    int32_t readerCount;
  };
  const std::u16string reader = DisplayName(u"vid_3a91&pid_0909");
  // Indexes -1 and 7 are refused before a reader is counted, which is why a plugged reader still
  // gives a count of 0.
  const std::vector<Case> cases = {
      {"index below 0", -1, [&](auto& s, auto&) { PlugInto(s, reader); }, 0},
      {"index above 6", 7, [&](auto& s, auto&) { PlugInto(s, reader); }, 0},
      {"no device enumerator", 0,
       [&](auto& s, auto&) {
         PlugInto(s, reader);
         s.failDeviceEnum = true;
       },
       0},
      {"empty category", 0, [](auto&, auto&) {}, 0},
      {"only a webcam", 0, [](auto& s, auto&) { PlugInto(s, DisplayName(u"vid_046d&pid_0825")); },
       0},
      {"storage cannot be bound", 0,
       [&](auto& s, auto&) { PlugInto(s, reader)->config().failBindToStorage = true; }, 0},
      {"display name unreadable", 0,
       [&](auto& s, auto&) { PlugInto(s, reader)->config().failGetDisplayName = true; }, 0},
      {"filter cannot be bound: counted, not found", 0,
       [&](auto& s, auto&) { PlugInto(s, reader)->config().failBindToObject = true; }, 1},
      {"second display-name read fails", 0,
       [&](auto& s, auto&) { PlugInto(s, reader)->config().failSecondDisplayName = true; }, 1},
      {"register channel not ready", 0,
       [&](auto& s, TestOpener& o) {
         PlugInto(s, reader);
         o.works = false;
       },
       1},
  };
  for (const Case& c : cases) {
    test::ManualClock clock;
    // A new system for each case keeps cameras and fault switches of one case out of the next.
    EmulatedCaptureSystem system(clock);
    TestOpener opener;
    CameraRecord record;
    c.arrange(system, opener);
    EXPECT_FALSE(BindFilter(record, record, c.index, system, opener)) << c.what;
    EXPECT_EQ(record.readerCount, c.readerCount) << c.what;
  }
}

// ---------------------------------------------------------------- the graph

class CaptureGraphBuildTest : public CaptureGraphTest {
 protected:
  // EXPECT_TRUE is used since ASSERT_TRUE returns without a value and so does not compile in a
  // function that returns one.
  std::shared_ptr<EmulatedVideoDevice> BindCamera(const std::u16string& tail = u"") {
    auto camera = Plug(DisplayName(u"vid_3a91&pid_0909", tail));
    EXPECT_TRUE(BindFilter(device, device, 0, system, opener));
    return camera;
  }
};

TEST_F(CaptureGraphBuildTest, GraphHoldsCameraAndGrabber) {
  auto camera = BindCamera();
  ASSERT_TRUE(InitCaptureGraphBuilder(device, device.compositeDevice != 0, system));
  EXPECT_NE(device.graphBuilder, nullptr);
  EXPECT_EQ(device.mediaControl, device.graphBuilder);
  EXPECT_NE(device.captureBuilder, nullptr);
  EXPECT_NE(device.sampleGrabber, nullptr);
  EXPECT_EQ(device.grabberFilter.get(), static_cast<Filter*>(device.sampleGrabber.get()));
  EXPECT_THAT(camera->Record().addedAs, ElementsAre(u"Video Capture"));

  // Only a composite camera's grabber is told the media type.
  EXPECT_EQ(
      device.captureBuilder->RenderStream(PinCategory::Preview, MajorType::Video,
                                          device.captureFilter, nullptr, device.grabberFilter),
      kS_OK);
  EXPECT_TRUE(camera->Record().grabberMediaTypes.empty());
}

TEST_F(CaptureGraphBuildTest, CompositeGrabberWantsRgb24WithoutFormatBlock) {
  auto camera = BindCamera(u"&mi_00");
  ASSERT_TRUE(InitCaptureGraphBuilder(device, device.compositeDevice != 0, system));
  device.captureBuilder->RenderStream(PinCategory::Preview, MajorType::Video, device.captureFilter,
                                      nullptr, device.grabberFilter);
  const auto types = camera->Record().grabberMediaTypes;
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].majortype, MajorType::Video);
  EXPECT_EQ(types[0].subtype, SubType::RGB24);
  EXPECT_EQ(types[0].formattype, FormatType::None);
  EXPECT_EQ(types[0].cbFormat, 0u);
  EXPECT_EQ(types[0].lSampleSize, 0u);
}

TEST_F(CaptureGraphBuildTest, EachFailingStepFailsTheBuild) {
  for (std::atomic<bool>* fault :
       {&system.failCreateGraph, &system.failCreateGrabber, &system.failCreateBuilder}) {
    CameraRecord record;
    Plug(DisplayName(u"vid_3a91&pid_0909"));
    ASSERT_TRUE(BindFilter(record, record, 0, system, opener));
    *fault = true;
    EXPECT_FALSE(InitCaptureGraphBuilder(record, record.compositeDevice != 0, system));
    *fault = false;
  }
  CameraRecord composite;
  Plug(DisplayName(u"vid_3a91&pid_090a", u"&mi_00"));
  system.failGrabberMediaType = true;
  // The composite camera is the third matching one plugged in by now.
  ASSERT_TRUE(BindFilter(composite, composite, 3, system, opener));
  EXPECT_FALSE(InitCaptureGraphBuilder(composite, composite.compositeDevice != 0, system));
  EXPECT_EQ(composite.captureBuilder, nullptr);
}

TEST_F(CaptureGraphBuildTest, FormatIsTheCamerasCurrentTypeRewritten) {
  VideoDeviceConfig setup;
  setup.displayName = DisplayName(u"vid_3a91&pid_0909");
  // Flags, source rectangle, error rate, width and bit count start out different from what is
  // expected below, so a field left alone would show.
  MediaType yuy2 = emulator::CameraDefaultFormat();
  yuy2.subtype = SubType::YUY2;
  yuy2.bFixedSizeSamples = true;
  yuy2.bTemporalCompression = true;
  yuy2.video.rcSource = {1, 2, 3, 4};
  yuy2.video.dwBitErrorRate = 9;
  yuy2.video.AvgTimePerFrame = 666666;
  yuy2.video.bmiHeader.biCompression = 0x32595559;
  yuy2.video.bmiHeader.biPlanes = 1;
  yuy2.video.bmiHeader.biBitCount = 16;
  yuy2.video.bmiHeader.biWidth = 320;
  setup.currentFormat = yuy2;
  auto camera = system.Plug(setup);
  ASSERT_TRUE(BindFilter(device, device, 0, system, opener));
  ASSERT_TRUE(InitCaptureGraphBuilder(device, device.compositeDevice != 0, system));
  ASSERT_TRUE(SetMediaFormat(device, device.compositeDevice != 0, 640, 480));

  const auto set = camera->Record().formatsSet;
  ASSERT_EQ(set.size(), 1u);
  const MediaType& t = set[0];
  EXPECT_EQ(t.majortype, MajorType::Video);
  EXPECT_EQ(t.subtype, SubType::YUY2);  // kept
  EXPECT_FALSE(t.bFixedSizeSamples);
  EXPECT_FALSE(t.bTemporalCompression);
  // 640 * 480 * 3 bytes for a 24-bit picture, whatever size the current type had.
  EXPECT_EQ(t.lSampleSize, 921600u);
  EXPECT_EQ(t.formattype, FormatType::VideoInfo);
  // The size of a VIDEOINFOHEADER: 48 bytes of its own fields and a 40-byte bitmap header.
  EXPECT_EQ(t.cbFormat, 88u);
  EXPECT_EQ(t.video.rcSource.right, 0);
  // 640 * 480 * 40 = 12288000; the current type's frame interval plays no part in it.
  EXPECT_EQ(t.video.dwBitRate, 640u * 480u * 40u);
  EXPECT_EQ(t.video.dwBitErrorRate, 0u);
  EXPECT_EQ(t.video.AvgTimePerFrame, 666666);  // kept
  EXPECT_EQ(t.video.bmiHeader.biSize, 40u);
  EXPECT_EQ(t.video.bmiHeader.biWidth, 640);
  EXPECT_EQ(t.video.bmiHeader.biHeight, 480);
  EXPECT_EQ(t.video.bmiHeader.biBitCount, 24);
  EXPECT_EQ(t.video.bmiHeader.biSizeImage, 921600u);
  EXPECT_EQ(t.video.bmiHeader.biCompression, 0x32595559u);  // kept
  EXPECT_EQ(t.video.bmiHeader.biPlanes, 1);
}

TEST_F(CaptureGraphBuildTest, CompositeCameraTakesItsFirstVideoCapability) {
  VideoDeviceConfig setup;
  setup.displayName = DisplayName(u"vid_3a91&pid_0909", u"&mi_00");
  MediaType audio;
  audio.majortype = MajorType::Audio;
  MediaType video = emulator::CameraDefaultFormat();
  video.video.AvgTimePerFrame = 400000;
  MediaType later = emulator::CameraDefaultFormat();
  // The audio entry must be skipped and the later video entry ignored; the frame interval 400000
  // marks the one to be taken.
  setup.capabilities = {audio, video, later};
  auto camera = system.Plug(setup);
  ASSERT_TRUE(BindFilter(device, device, 0, system, opener));
  ASSERT_TRUE(InitCaptureGraphBuilder(device, device.compositeDevice != 0, system));
  ASSERT_TRUE(SetMediaFormat(device, device.compositeDevice != 0, 640, 480));
  const auto set = camera->Record().formatsSet;
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].video.AvgTimePerFrame, 400000);  // applied unchanged
  EXPECT_TRUE(set[0].bFixedSizeSamples);
}

TEST_F(CaptureGraphBuildTest, FormatFailures) {
  struct Case {
    const char* what;
    bool composite;
    std::function<void(VideoDeviceConfig&)> arrange;
  };
  MediaType audio;
  audio.majortype = MajorType::Audio;
  const std::vector<Case> cases = {
      {"no stream configuration", false,
       [](VideoDeviceConfig& s) {
         s.streamConfigInterleaved = false;
         s.streamConfigVideo = false;
       }},
      {"current format unreadable", false, [](VideoDeviceConfig& s) { s.failGetFormat = true; }},
      {"format refused", false, [](VideoDeviceConfig& s) { s.setFormatResult = kE_FAIL; }},
      {"no video capability", true,
       [&](VideoDeviceConfig& s) {
         s.capabilities = {audio, audio};
       }},
      {"no capabilities", true, [](VideoDeviceConfig& s) { s.capabilities.clear(); }},
      {"capabilities unreadable", true, [](VideoDeviceConfig& s) { s.failGetStreamCaps = true; }},
      {"composite format refused", true,
       [](VideoDeviceConfig& s) { s.setFormatResult = kVFW_E_INVALIDMEDIATYPE; }},
  };
  for (const Case& c : cases) {
    test::ManualClock localClock;
    EmulatedCaptureSystem local(localClock);
    VideoDeviceConfig setup;
    setup.displayName = DisplayName(u"vid_3a91&pid_0909", c.composite ? u"&mi_00" : u"");
    c.arrange(setup);
    local.Plug(setup);
    CameraRecord record;
    ASSERT_TRUE(BindFilter(record, record, 0, local, opener)) << c.what;
    ASSERT_TRUE(InitCaptureGraphBuilder(record, record.compositeDevice != 0, local)) << c.what;
    EXPECT_FALSE(SetMediaFormat(record, record.compositeDevice != 0, 640, 480)) << c.what;
  }
}

TEST_F(CaptureGraphBuildTest, InterleavedConfigurationIsLookedForFirst) {
  VideoDeviceConfig setup;
  setup.displayName = DisplayName(u"vid_3a91&pid_0909");
  setup.streamConfigInterleaved = true;
  // With the video configuration off, success can come only from the interleaved one.
  setup.streamConfigVideo = false;
  auto camera = system.Plug(setup);
  ASSERT_TRUE(BindFilter(device, device, 0, system, opener));
  ASSERT_TRUE(InitCaptureGraphBuilder(device, device.compositeDevice != 0, system));
  EXPECT_TRUE(SetMediaFormat(device, device.compositeDevice != 0, 640, 480));
  EXPECT_EQ(camera->Record().formatsSet.size(), 1u);
}

// ---------------------------------------------------------------- streaming

class CountingCallback final : public SampleGrabberCallback {
 public:
  HResult BufferCB(double, const uint8_t* buffer, int32_t length) override {
    // Bytes are looked at only in a whole picture; a sample of another length is still counted.
    if (length == emulator::kCameraSampleSize && buffer != nullptr) {
      // Bottom row first: the first sample row is the picture's last row.
      firstByte = buffer[0];
      lastRowByte = buffer[static_cast<std::size_t>(length) - 1];
    }
    // Counted after the bytes are stored, so a thread that sees the new count sees them too.
    ++samples;
    return kS_OK;
  }
  std::atomic<int> samples{0};
  std::atomic<int> firstByte{-1};
  std::atomic<int> lastRowByte{-1};
};

// A picture whose top half is 10 and bottom half 250.
class HalvesSource final : public emulator::FrameSource {
 public:
  void Render(uint64_t, int width, int height, std::span<uint8_t> frame) override {
    // One byte per pixel: at 640 x 480 the first 640 * 240 = 153600 bytes are the top half.
    const auto half = static_cast<std::size_t>(width) * static_cast<std::size_t>(height / 2);
    std::fill(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half), uint8_t{10});
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end(), uint8_t{250});
  }
};

TEST_F(CaptureGraphBuildTest, RunningGraphStreamsBottomUpSamplesUntilStopped) {
  VideoDeviceConfig setup;
  setup.displayName = DisplayName(u"vid_3a91&pid_0909");
  setup.frames = std::make_shared<HalvesSource>();
  auto camera = system.Plug(setup);
  ASSERT_TRUE(BindFilter(device, device, 0, system, opener));
  ASSERT_TRUE(InitCaptureGraphBuilder(device, device.compositeDevice != 0, system));
  ASSERT_TRUE(SetMediaFormat(device, device.compositeDevice != 0, 640, 480));
  ASSERT_EQ(
      device.captureBuilder->RenderStream(PinCategory::Preview, MajorType::Video,
                                          device.captureFilter, nullptr, device.grabberFilter),
      kS_OK);
  auto callback = std::make_shared<CountingCallback>();
  ASSERT_EQ(device.sampleGrabber->SetCallback(callback, kGrabberCallbackBuffer), kS_OK);

  ASSERT_EQ(device.mediaControl->Run(), kS_OK);
  FilterState state{};
  device.mediaControl->GetState(0, &state);
  EXPECT_EQ(state, FilterState::Running);
  while (callback->samples < 5) std::this_thread::yield();
  ASSERT_EQ(device.mediaControl->Stop(), kS_OK);
  const int after = callback->samples;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(callback->samples, after) << "a sample arrived after Stop returned";
  EXPECT_EQ(callback->firstByte, 250);
  EXPECT_EQ(callback->lastRowByte, 10);
  device.mediaControl->GetState(0, &state);
  EXPECT_EQ(state, FilterState::Stopped);
  EXPECT_GE(camera->Record().samples, 5);
}

TEST_F(CaptureGraphBuildTest, GraphThatRefusesToStopKeepsRunning) {
  auto camera = BindCamera();
  ASSERT_TRUE(InitCaptureGraphBuilder(device, device.compositeDevice != 0, system));
  device.captureBuilder->RenderStream(PinCategory::Preview, MajorType::Video, device.captureFilter,
                                      nullptr, device.grabberFilter);
  camera->config().stopResult = kE_FAIL;
  device.mediaControl->Run();
  EXPECT_EQ(device.mediaControl->Stop(), kE_FAIL);
  FilterState state{};
  device.mediaControl->GetState(0, &state);
  EXPECT_EQ(state, FilterState::Running);
  camera->config().stopResult = kS_OK;
  EXPECT_EQ(device.mediaControl->Stop(), kS_OK);
}

TEST_F(CaptureGraphBuildTest, ReleasingTheRecordFreesTheGraph) {
  BindCamera();
  ASSERT_TRUE(InitCaptureGraphBuilder(device, device.compositeDevice != 0, system));
  EXPECT_EQ(system.LiveGraphs(), 1);
  // mediaControl and graphBuilder hold the same graph, so it goes only once both are reset
  // together with the capture builder.
  device.mediaControl.reset();
  device.graphBuilder.reset();
  device.captureBuilder.reset();  // holds the graph too
  EXPECT_EQ(system.LiveGraphs(), 0);
}

}  // namespace
}  // namespace sivrek
