// The host under a long, busy life on the emulated machine, on the real clock: a reader of one
// kind is plugged in and pulled out again and again while one client captures from it and others
// call the client methods at random. At the end it prints the process's memory and threads, the
// actions each cycle brought and the reader's frame rate, so that a leak, a thread left behind or
// a starved reader shows.
//
//   sivrek_soak [--kind usb1|usb2|camera|composite] [--cycles N] [--clients M] [--cycle-ms T]
//               [--bulk-ms B] [--seed S]
//   sivrek_soak --fairness [--kind usb1|usb2] [--seconds S] [--bulk-ms B] [--item N]
//
// The second form measures the frame rate of a capturing USB reader with 0, 1 and 8 clients
// asking information items back to back (every item in turn, or item N alone), and the longest
// any one request waited against the time a request takes on average under that load. A frame
// read holds the bus for B ms (default 20, about what a real reader's frame takes on the wire).
// It fails when the frames fall below half their unloaded rate, or when, with 8 clients asking
// one item, a request waited longer than 8 requests take and one pass of the frame thread more.
//
// Exits 1 when a cycle went wrong: the reader did not open or capture, no frame arrived, or
// threads were left behind.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator/reader/emulated_hardware.h"
#include "host/host_runtime.h"
#include "log/diagnostic_log.h"
#include "sivrek/client.h"
#include "sivrek/reader_kind.h"

namespace sivrek {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  ReaderKind kind = ReaderKind::UsbKind1;
  int cycles = 20;
  int clients = 4;
  int cycleMs = 1500;
  int bulkMs = 20;
  unsigned seed = 1;
  bool fairness = false;
  int seconds = 10;
  int item = 0;  // the one item the fairness clients ask; 0: every item in turn
};

// The sensor's frames, at an empty sensor's level, counted as the reader is asked for them.
class CountingFrames final : public emulator::FrameSource {
 public:
  void Render(uint64_t, int, int, std::span<uint8_t> frame) override {
    std::fill(frame.begin(), frame.end(), emulator::FlatFrameSource::kEmptySensorLevel);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> count{0};
};

long StatusValue(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}
long RssKb() { return StatusValue("VmRSS:"); }
long Threads() { return StatusValue("Threads:"); }

std::string TempFolder() {
  char pattern[] = "/tmp/sivrek-soak-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "/tmp";
}

// The host on the emulated machine; plugging and unplugging reach it as device events do.
struct Machine {
  explicit Machine(int bulkMs)
      : folder(TempFolder()),
        hardware(SystemClock()),
        runtime(SystemClock(), LogPathIn(folder), hardware.Platform(folder + "/svtune3a91.bin")) {
    hardware.usb().SetBulkReadTime(static_cast<uint32_t>(bulkMs));
    hardware.SetDeviceListener([this](uint32_t type, const std::u16string& name) {
      const auto record = emulator::InterfaceEventRecord(name);
      runtime.DeviceEvent(type, record.data());
    });
  }
  ~Machine() {
    runtime.Stop();
    std::string command = "rm -rf '" + folder + "'";
    if (folder.rfind("/tmp/sivrek-soak-", 0) == 0) static_cast<void>(std::system(command.c_str()));
  }
  std::string folder;
  emulator::EmulatedHardware hardware;
  HostRuntime runtime;
};

int32_t WaitForReader(FpDevCtl& client, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int32_t handle = 0;
  while (Clock::now() < end) {
    client.OpenReader(0, handle);
    if (handle > 0) return handle;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return handle;
}

constexpr std::array<int32_t, 14> kItems = {
    kInfoCanvasWidth, kInfoCanvasHeight,     kInfoConstantTwo,      kInfoResolution,
    kInfoParamBlock,  kInfoProductName,      kInfoEepromText,       kInfoReaderCount,
    kInfoParamsOk,    kInfoSupportAuxDevice, kInfoManufacturerName, kInfoSensorExposure,
    kInfoDeviceIds,   kInfoRawRead};

// One client calling at random, with a pause of up to 20 ms between two calls: information
// items, crop windows, auxiliary outputs, parameter-block writes of the block as it stands, opens
// and polls, and now and then a change of delivery mode. It never stops the capture of the client
// that owns it.
void RandomClient(HostRuntime& runtime, unsigned seed, const std::atomic<bool>& go,
                  std::atomic<uint64_t>& calls) {
  auto client = runtime.NewClient();
  std::mt19937 rng(seed);
  std::array<uint8_t, 64> block{};
  std::vector<uint8_t> image(kImageBufferSize);
  int32_t handle = 0;
  int32_t ret = 0;
  while (go.load()) {
    client->OpenReader(0, handle);
    if (handle <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    calls.fetch_add(1, std::memory_order_relaxed);
    // A client thinks between two calls, and changes the delivery mode now and then only.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
    const unsigned pick = rng() % 32;
    switch (pick == 0 ? 3 : pick % 8 == 3 ? 7 : pick % 8) {
      case 0:
      case 1:
      case 2: {
        std::array<uint8_t, 64> buffer{};
        buffer[0] = static_cast<uint8_t>(200 + rng() % 50);
        buffer[4] = static_cast<uint8_t>(rng() % 40);
        const int32_t item = kItems[rng() % kItems.size()];
        client->GetReaderInfo(handle, item, std::span<uint8_t>(buffer), ret);
        if (item == kInfoParamBlock && ret == 30) block = buffer;
        break;
      }
      case 3: {
        constexpr int32_t kModes[] = {0, kDeliveryRawWindow, kDeliveryCorrected,
                                      kDeliveryFullFrame};
        client->CtrlReader(handle, kControlDeliveryMode, kModes[rng() % 4], ret);
        break;
      }
      case 4: {
        std::vector<uint8_t> crop(kCropBlockSize);
        const uint16_t words[4] = {
            static_cast<uint16_t>(rng() % 40), static_cast<uint16_t>(rng() % 40),
            static_cast<uint16_t>(256 + rng() % 40), static_cast<uint16_t>(360 + rng() % 40)};
        for (int k = 0; k < 4; ++k) {
          crop[2 * k] = static_cast<uint8_t>(words[k]);
          crop[2 * k + 1] = static_cast<uint8_t>(words[k] >> 8);
        }
        client->CtrlReaderBlock(handle, kControlCropWindow, std::span<uint8_t>(crop), ret);
        break;
      }
      case 5:
        client->CtrlReader(handle, kControlAuxOutput, static_cast<int32_t>(0x0300 | (rng() % 2)),
                           ret);
        break;
      case 6: {
        if (block[28] == 0 && block[29] == 0) break;  // no valid block read yet
        std::vector<uint8_t> write(kParamWriteBlockSize);
        write[2] = 30;
        std::copy(block.begin(), block.begin() + 30, write.begin() + 4);
        client->CtrlReaderBlock(handle, kControlParamBlock, std::span<uint8_t>(write), ret);
        break;
      }
      default: {
        int32_t code = 0, param1 = 0, size = 0;
        client->GetSensorAction(handle, code, param1, std::span<uint8_t>(image), size);
        break;
      }
    }
  }
}

int Soak(const Options& o) {
  // A sanitizer's runtime starts a thread of its own with the process's first thread: that one
  // is there before the count starts.
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long threadsAtStart = Threads();
  const long rssAtStart = RssKb();
  long rssAfterFirst = 0;
  long threadsAfterFirst = 0;
  long rssAfterLast = 0;
  int failures = 0;
  std::vector<std::array<uint64_t, 4>>
      actions;  // per cycle: opened, placed/images, lifted, removed
  uint64_t frames = 0;
  double pluggedSeconds = 0;
  uint64_t calls = 0;
  {
    Machine m(o.bulkMs);
    m.runtime.Start();
    auto frameSource = std::make_shared<CountingFrames>();
    std::atomic<bool> go{true};
    std::atomic<uint64_t> callCount{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < o.clients; ++c) {
      clients.emplace_back(RandomClient, std::ref(m.runtime),
                           o.seed * 100 + static_cast<unsigned>(c), std::cref(go),
                           std::ref(callCount));
    }
    auto owner = m.runtime.NewClient();
    std::vector<uint8_t> image(kImageBufferSize);
    for (int cycle = 0; cycle < o.cycles; ++cycle) {
      std::array<uint64_t, 4> seen{};
      auto reader = m.hardware.Plug({o.kind, {}, frameSource});
      const int32_t handle = WaitForReader(*owner, std::chrono::seconds(20));
      if (handle <= 0) {
        std::printf("cycle %d: the reader did not open\n", cycle);
        ++failures;
      } else {
        int32_t ret = 0;
        owner->BeginCapture(handle, ret);
        if (m.runtime.host().state.sensor.captureRunning.load() == 0) {
          std::printf("cycle %d: capture did not start\n", cycle);
          ++failures;
        }
        const uint64_t framesBefore = frameSource->count.load();
        const auto start = Clock::now();
        const auto end = start + std::chrono::milliseconds(o.cycleMs);
        while (Clock::now() < end) {
          int32_t code = 0, param1 = 0, size = 0;
          owner->GetSensorAction(handle, code, param1, std::span<uint8_t>(image), size);
          if (code == kActionFingerPlaced || code == kActionImage) ++seen[1];
          if (code == kActionFingerLifted) ++seen[2];
          if (code == kActionNone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const uint64_t cycleFrames = frameSource->count.load() - framesBefore;
        frames += cycleFrames;
        pluggedSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (cycleFrames == 0) {
          std::printf("cycle %d: no frame came in %d ms\n", cycle, o.cycleMs);
          ++failures;
        }
      }
      m.hardware.Unplug(reader);
      const auto end = Clock::now() + std::chrono::seconds(10);
      while (m.runtime.host().state.sensor.readerHandle.load() > 0 && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (m.runtime.host().state.sensor.readerHandle.load() > 0) {
        std::printf("cycle %d: the removal was not seen\n", cycle);
        ++failures;
      }
      ++seen[3];
      actions.push_back(seen);
      if (cycle == 0) {
        rssAfterFirst = RssKb();
        threadsAfterFirst = Threads();
      }
    }
    go = false;
    for (auto& t : clients) t.join();
    calls = callCount.load();
    rssAfterLast = RssKb();
  }
  const long threadsAtEnd = Threads();
  const long rssAtEnd = RssKb();

  std::array<uint64_t, 4> total{};
  for (const auto& a : actions) {
    for (std::size_t k = 0; k < total.size(); ++k) total[k] += a[k];
  }
  const double n = actions.empty() ? 1.0 : static_cast<double>(actions.size());
  std::printf("soak: %s, %d cycles of %d ms, %d clients (%llu calls)\n",
              std::string(ReaderKindName(o.kind)).c_str(), o.cycles, o.cycleMs, o.clients,
              static_cast<unsigned long long>(calls));
  std::printf(
      "RSS: %ld KB at start, %ld KB after the first cycle, %ld KB after the last (%+ld KB "
      "over %d cycles), %ld KB once the host stopped\n",
      rssAtStart, rssAfterFirst, rssAfterLast, rssAfterLast - rssAfterFirst, o.cycles - 1,
      rssAtEnd);
  std::printf("threads: %ld at start, %ld after the first cycle, %ld at the end\n", threadsAtStart,
              threadsAfterFirst, threadsAtEnd);
  std::printf("actions per cycle: %.1f finger placed or image, %.1f finger lifted (%d cycles)\n",
              static_cast<double>(total[1]) / n, static_cast<double>(total[2]) / n,
              static_cast<int>(actions.size()));
  std::printf("frames per second: %.2f (%llu frames in %.1f s plugged)\n",
              pluggedSeconds > 0 ? static_cast<double>(frames) / pluggedSeconds : 0.0,
              static_cast<unsigned long long>(frames), pluggedSeconds);
  if (threadsAtEnd > threadsAtStart) {
    std::printf("soak: %ld threads left behind\n", threadsAtEnd - threadsAtStart);
    ++failures;
  }
  if (failures != 0) std::printf("soak: %d failures\n", failures);
  return failures == 0 ? 0 : 1;
}

// Items asked back to back: `item`, or every item a client may ask in turn. Notes the longest
// call, in microseconds.
void AskingClient(HostRuntime& runtime, int32_t handle, unsigned first, int32_t item,
                  const std::atomic<bool>& go, std::atomic<uint64_t>& calls,
                  std::atomic<int64_t>& longestUs) {
  auto client = runtime.NewClient();
  std::size_t next = first;
  int32_t ret = 0;
  while (go.load()) {
    std::array<uint8_t, 64> buffer{};
    buffer[0] = 200;
    buffer[4] = 16;
    const auto asked = Clock::now();
    client->GetReaderInfo(handle, item != 0 ? item : kItems[next++ % kItems.size()],
                          std::span<uint8_t>(buffer), ret);
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
    int64_t longest = longestUs.load();
    while (us > longest && !longestUs.compare_exchange_weak(longest, us)) {
    }
    calls.fetch_add(1, std::memory_order_relaxed);
  }
}

int Fairness(const Options& o) {
  Machine m(o.bulkMs);
  auto frameSource = std::make_shared<CountingFrames>();
  m.hardware.Plug({o.kind, {}, frameSource});
  m.runtime.Start();
  auto owner = m.runtime.NewClient();
  const int32_t handle = WaitForReader(*owner, std::chrono::seconds(20));
  if (handle <= 0) {
    std::printf("fairness: the reader did not open\n");
    return 1;
  }
  int32_t ret = 0;
  owner->CtrlReader(handle, kControlDeliveryMode, kDeliveryRawWindow, ret);
  owner->BeginCapture(handle, ret);
  std::printf("fairness: %s, %d s per load, a frame read holds the bus %d ms, asking %s\n",
              std::string(ReaderKindName(o.kind)).c_str(), o.seconds, o.bulkMs,
              o.item != 0 ? ("item " + std::to_string(o.item)).c_str() : "every item in turn");
  double unloaded = 0;
  int failures = 0;
  for (int clients : {0, 1, 8}) {
    std::atomic<bool> go{true};
    std::atomic<uint64_t> calls{0};
    std::atomic<int64_t> longestUs{0};
    std::vector<std::thread> askers;
    for (int c = 0; c < clients; ++c) {
      askers.emplace_back(AskingClient, std::ref(m.runtime), handle, static_cast<unsigned>(c * 5),
                          o.item, std::cref(go), std::ref(calls), std::ref(longestUs));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the load settles
    const uint64_t before = frameSource->count.load();
    const uint64_t callsBefore = calls.load();
    longestUs = 0;
    const auto start = Clock::now();
    std::vector<uint8_t> image(kImageBufferSize);
    while (Clock::now() - start < std::chrono::seconds(o.seconds)) {
      int32_t code = 0, param1 = 0, size = 0;
      owner->GetSensorAction(handle, code, param1, std::span<uint8_t>(image), size);
      if (code == kActionNone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double fps = static_cast<double>(frameSource->count.load() - before) / seconds;
    const double rate = static_cast<double>(calls.load() - callsBefore) / seconds;
    go = false;
    for (auto& t : askers) t.join();
    if (clients == 0) unloaded = fps;
    std::printf("frames per second with %d clients asking: %.2f (%.0f items/s answered)\n", clients,
                fps, rate);
    if (clients > 0 && rate > 0) {
      // The time one request takes under this load, its wait for the frame thread's pass
      // included, as all the clients' requests share the bus.
      const double perRequestMs = 1000.0 / rate;
      const double longestMs = static_cast<double>(longestUs.load()) / 1000.0;
      const double passMs = static_cast<double>(o.bulkMs) + 100.0;
      std::printf("  longest request %.0f ms, %.1f ms a request on average\n", longestMs,
                  perRequestMs);
      // Only when every request is of one item do they take alike long.
      if (clients == 8 && o.item != 0 && longestMs > 8 * perRequestMs + passMs) {
        std::printf("fairness: a request waited longer than 8 requests and a pass (%.0f ms)\n",
                    8 * perRequestMs + passMs);
        ++failures;
      }
    }
    if (clients == 8 && fps < unloaded / 2) {
      std::printf("fairness: below half the unloaded rate\n");
      ++failures;
    }
  }
  owner->StopCapture(handle, ret);
  return failures == 0 ? 0 : 1;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--kind") {
      const auto kind = ReaderKindNamed(value());
      if (!kind) return false;
      o.kind = *kind;
    } else if (a == "--cycles") {
      o.cycles = std::atoi(value());
    } else if (a == "--clients") {
      o.clients = std::atoi(value());
    } else if (a == "--cycle-ms") {
      o.cycleMs = std::atoi(value());
    } else if (a == "--bulk-ms") {
      o.bulkMs = std::atoi(value());
    } else if (a == "--seed") {
      o.seed = static_cast<unsigned>(std::atoi(value()));
    } else if (a == "--seconds") {
      o.seconds = std::atoi(value());
    } else if (a == "--fairness") {
      o.fairness = true;
    } else if (a == "--item") {
      o.item = std::atoi(value());
    } else {
      return false;
    }
  }
  return o.cycles > 0 && o.clients >= 0 && o.cycleMs > 0 && o.bulkMs >= 0 && o.seconds > 0;
}

}  // namespace
}  // namespace sivrek

int main(int argc, char** argv) {
  sivrek::Options options;
  if (!sivrek::Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: sivrek_soak [--kind usb1|usb2|camera|composite] [--cycles N] "
                 "[--clients M] [--cycle-ms T] [--bulk-ms B] [--seed S]\n"
                 "       sivrek_soak --fairness [--kind usb1|usb2] [--seconds S] [--bulk-ms B] "
                 "[--item N]\n");
    return 2;
  }
  return options.fairness ? sivrek::Fairness(options) : sivrek::Soak(options);
}
