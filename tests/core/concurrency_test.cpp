// Client threads, the supervisor thread and a capture thread working on one host at once, as they
// do in the running host. Run under the tsan preset these tests also prove the sharing is clean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/fp_dev_ctl.h"
#include "core/host.h"
#include "core/supervisor.h"
#include "support/scripted_reader.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

constexpr int32_t kWidth = 280;
constexpr int32_t kHeight = 360;
constexpr int32_t kImageSize = kWidth * kHeight;

// An image whose every byte tells its sequence number, with the number also in its first four
// bytes: a torn copy (bytes of two images, or a short copy) shows at once.
void FillImage(std::vector<uint8_t>& image, uint32_t sequence) {
  std::fill(image.begin(), image.end(), static_cast<uint8_t>(sequence * 31 + 7));
  std::memcpy(image.data(), &sequence, sizeof sequence);
}

bool ImageIntact(const std::vector<uint8_t>& image, uint32_t* sequence) {
  std::memcpy(sequence, image.data(), sizeof *sequence);
  const auto fill = static_cast<uint8_t>(*sequence * 31 + 7);
  return std::all_of(image.begin() + 4, image.begin() + kImageSize,
                     [fill](uint8_t b) { return b == fill; });
}

TEST(ConcurrencyTest, PollingClientsReceiveEveryImageIntact) {
  test::TempDir dir;
  Host host(SystemClock(), LogPathIn(dir.path().string()));
  host.log.logEnabled = 1;  // the fetches log while holding the queue lock
  HSensor& s = host.state.sensor;
  s.captureRequested = 1;
  s.currentHandle = 1;

  constexpr uint32_t kImages = 400;
  constexpr int kClients = 4;
  std::atomic<bool> producing{true};
  std::mutex seenLock;
  std::multiset<uint32_t> seen;
  std::atomic<int> torn{0};
  std::atomic<int> placed{0};

  std::vector<std::thread> clients;
  NoReaderLayer none(host);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      FpDevCtl client(host, none);
      std::vector<uint8_t> array(kImageBufferSize);
      for (;;) {
        int32_t code = 0;
        int32_t param1 = 0;
        int32_t size = 0;
        client.GetSensorAction(1, code, param1, std::span<uint8_t>(array), size);
        if (code == kActionImage) {
          uint32_t sequence = 0;
          if (size != kImageSize || param1 != 1 || !ImageIntact(array, &sequence)) ++torn;
          std::lock_guard lock(seenLock);
          seen.insert(sequence);
        } else if (code == kActionFingerPlaced) {
          ++placed;
        } else if (code == kActionNone) {
          if (!producing && s.actionCount == 0) return;
          std::this_thread::yield();
        }
      }
    });
  }

  // The capture thread: finger placed and image, as the pipeline reports an accepted finger. It
  // never lets the queue overflow, so no action may be lost.
  std::thread capture([&] {
    std::vector<uint8_t> image(kImageSize);
    for (uint32_t i = 0; i < kImages; ++i) {
      while (s.actionCount > 3) std::this_thread::yield();
      FillImage(image, i);
      FrameResultCallback(host.state, kActionFingerPlaced, 0, 0, 0, 500, nullptr);
      FrameResultCallback(host.state, kActionImage, 0, kWidth, kHeight, 500, image.data());
    }
    producing = false;
  });

  capture.join();
  for (auto& t : clients) t.join();

  EXPECT_EQ(torn, 0);
  EXPECT_EQ(placed, static_cast<int>(kImages));
  ASSERT_EQ(seen.size(), kImages);
  uint32_t expected = 0;
  for (uint32_t sequence : seen) EXPECT_EQ(sequence, expected++) << "an image lost or doubled";
}

// The whole core on real threads: the supervisor thread opens the scripted reader, a client
// begins capture, a capture thread started by startCapture reports frames, the client stops.
class ThreadedReader : public test::ScriptedReader {
 public:
  int32_t startCapture(ReaderDevice* device, int32_t context, FrameResultFn callback) override {
    static_cast<void>(ScriptedReader::startCapture(device, context, callback));
    running = true;
    frames = std::thread([this, callback] {
      std::vector<uint8_t> image(kImageSize);
      uint32_t i = 0;
      while (running) {
        FillImage(image, i++);
        callback(kActionImage, 0, kWidth, kHeight, 500, image.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    return kCaptureStarted;
  }
  int32_t stopCapture(ReaderDevice* device) override {
    running = false;
    if (frames.joinable()) frames.join();
    return ScriptedReader::stopCapture(device);
  }
  int32_t releaseReader(ReaderDevice* device) override {
    stopCapture(device);
    return ScriptedReader::releaseReader(device);
  }
  ~ThreadedReader() override {
    running = false;
    if (frames.joinable()) frames.join();
  }

  std::atomic<bool> running{false};
  std::thread frames;
};

TEST(ConcurrencyTest, SupervisorClientAndCaptureThreadsTogether) {
  test::TempDir dir;
  Host host(SystemClock(), LogPathIn(dir.path().string()));
  ThreadedReader reader;
  Supervisor supervisor(host, reader);
  std::thread supervisorThread([&] { supervisor.SupervisorThread(); });

  FpDevCtl client(host, reader);
  int32_t handle = 0;
  for (int tries = 0; tries < 200 && handle <= 0; ++tries) {
    client.OpenReader(0, handle);
    if (handle <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(handle, 0);

  int32_t ret = 0;
  client.BeginCapture(handle, ret);
  EXPECT_EQ(host.state.sensor.captureRunning, 1);

  int images = 0;
  std::vector<uint8_t> array(kImageBufferSize);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (images < 20 && std::chrono::steady_clock::now() < deadline) {
    int32_t code = 0;
    int32_t param1 = 0;
    int32_t size = 0;
    client.GetSensorAction(handle, code, param1, std::span<uint8_t>(array), size);
    if (code == kActionImage) {
      uint32_t sequence = 0;
      EXPECT_TRUE(ImageIntact(array, &sequence));
      ++images;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(images, 20);

  client.StopCapture(handle, ret);
  for (int tries = 0; tries < 400 && host.state.sensor.captureRunning != 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(host.state.sensor.captureRunning, 0);
  EXPECT_FALSE(reader.running);

  host.state.sensor.openState = kOpenStop;
  supervisorThread.join();
  const auto calls = reader.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "initVideo 0");
  EXPECT_EQ(calls[1], "startCapture 0 #1");
  EXPECT_EQ(calls[2], "stopCapture #1");
}

}  // namespace
}  // namespace sivrek
