// The cost of the D-Bus front end: a GetSensorAction round trip that fetches a 100,800-byte image
// (a 280 x 360 canvas) through a private dbus-daemon to sivrekd's object and back, against a plain
// Unix-socket round trip that carries the same image one way (a poll's reply holds the action's
// bytes alone, whatever buffer the caller sent). The daemon's parts are the real ones (bus loop,
// call pool, the host's client object); each call fetches a freshly queued image, with a buffer
// of 100,800 and of 307,200 bytes (sivrekctl's), and from a client that sends such a buffer in the
// request. Also a call without a buffer, the floor of any call, and the bus daemon's load while
// a client waits for a finger as sivrekctl does (a poll every 5 ms).
#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fp_dev_ctl.h"
#include "dbus_client.h"
#include "emulator/reader/emulated_hardware.h"
#include "host/host_runtime.h"
#include "host/linux/bus_loop.h"
#include "host/linux/call_pool.h"
#include "host/linux/dbus_bytes.h"
#include "host/linux/dbus_object.h"
#include "sivrek/client.h"

extern char** environ;

namespace sivrek {
namespace {

constexpr int32_t kImageBytes = kImageWidthWide * kImageHeight;  // 100,800

// A private bus and the daemon's object on it, in this process.
class Served {
 public:
  Served() {
    folder_ = std::filesystem::temp_directory_path() / ("sivrek-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    address_ = "unix:path=" + (folder_ / "bus").string();
    std::string a1 = "/usr/bin/dbus-daemon", a2 = "--session", a3 = "--address=" + address_,
                a4 = "--nofork", a5 = "--nopidfile";
    char* argv[] = {a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
    posix_spawn(&bus_, argv[0], nullptr, nullptr, argv, environ);
    for (int i = 0; i < 400 && !std::filesystem::exists(folder_ / "bus"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runtime_ = std::make_unique<HostRuntime>(SystemClock(), (folder_ / "log.txt").string(),
                                             hardware_.Platform((folder_ / "none.bin").string()));
    connection_ = sdbus::createSessionBusConnectionWithAddress(address_);
    loop_ = std::make_unique<daemon::BusLoop>(*connection_);
    calls_ = runtime_->NewClient();
    object_ = std::make_unique<daemon::DbusObject>(*connection_, *loop_, *calls_, pool_,
                                                   daemon::AccessPolicy());
    daemon::DbusObject::RequestName(*connection_);
    thread_ = std::thread([this] { loop_->Run(); });
    // One client owns the action stream and capture counts as requested, so every queued image
    // is handed out; no supervisor runs.
    int32_t ret = 0;
    calls_->SensorSelect(kHandle, ret);
    runtime_->host().state.sensor.captureRequested.store(1);
    image_.resize(kImageBytes);
    for (std::size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<uint8_t>(i * 7);
  }
  ~Served() {
    pool_.Stop();
    loop_->Quit();
    thread_.join();
    object_.reset();
    connection_.reset();
    calls_.reset();
    runtime_.reset();
    kill(bus_, SIGTERM);
    waitpid(bus_, nullptr, 0);
    std::filesystem::remove_all(folder_);
  }
  void QueueImage() {
    runtime_->host().state.AppendAction(kActionImage, 1, image_.data(), kImageBytes);
  }
  const std::string& address() const { return address_; }
  pid_t busPid() const { return bus_; }
  static constexpr int32_t kHandle = 1;

 private:
  std::filesystem::path folder_;
  std::string address_;
  pid_t bus_ = -1;
  emulator::EmulatedHardware hardware_{SystemClock()};
  std::unique_ptr<HostRuntime> runtime_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<daemon::BusLoop> loop_;
  daemon::CallPool pool_;
  std::unique_ptr<FpDevCtl> calls_;
  std::unique_ptr<daemon::DbusObject> object_;
  std::thread thread_;
  std::vector<uint8_t> image_;
};

Served& TheDaemon() {
  static Served served;
  return served;
}

void BM_DbusGetSensorActionImage(benchmark::State& state) {
  Served& served = TheDaemon();
  tools::DbusClient client(served.address());
  // sivrekctl's client with the caller's buffer (its own is 307,200 bytes); the reply carries
  // the image alone whatever the buffer's size.
  std::vector<uint8_t> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    served.QueueImage();
    state.ResumeTiming();
    int32_t code = 0, param1 = 0, size = 0;
    client.GetSensorAction(Served::kHandle, code, param1, std::span<uint8_t>(buffer), size);
    if (code != kActionImage || size != kImageBytes) {
      state.SkipWithError("no image came back");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_DbusGetSensorActionImage)
    ->Arg(kImageBytes)
    ->Arg(kImageBufferSize)
    ->UseRealTime()
    ->MinTime(1.0);

// A client of its own sending a byte array of the given size with each poll (as gdbus or a
// script would): the request carries the array, the reply the image alone.
void BM_DbusPollSendingBuffer(benchmark::State& state) {
  Served& served = TheDaemon();
  auto connection = sdbus::createSessionBusConnectionWithAddress(served.address());
  auto proxy = sdbus::createProxy(*connection, kDbusBusName, kDbusObjectPath);
  const std::vector<uint8_t> sent(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    served.QueueImage();
    state.ResumeTiming();
    sdbus::MethodCall call = proxy->createMethodCall(kDbusInterface, "GetSensorAction");
    call << Served::kHandle << int32_t{0} << int32_t{0};
    dbus::AppendBytes(call, sent);
    call << int32_t{0};
    sdbus::MethodReply reply = proxy->callMethod(call);
    int32_t code = 0, param1 = 0, size = 0;
    reply >> code >> param1;
    const std::optional<std::vector<uint8_t>> back = dbus::ReadBytes(reply);
    reply >> size;
    if (code != kActionImage || !back || back->size() != static_cast<std::size_t>(kImageBytes)) {
      state.SkipWithError("no image came back");
      break;
    }
  }
}
BENCHMARK(BM_DbusPollSendingBuffer)
    ->Arg(kImageBytes)
    ->Arg(kImageBufferSize)
    ->UseRealTime()
    ->MinTime(1.0);

void BM_DbusCallWithoutBuffer(benchmark::State& state) {
  Served& served = TheDaemon();
  tools::DbusClient client(served.address());
  for (auto _ : state) {
    int32_t ret = 0;
    client.SensorSelect(Served::kHandle, ret);
    benchmark::DoNotOptimize(ret);
  }
}
BENCHMARK(BM_DbusCallWithoutBuffer)->UseRealTime()->MinTime(1.0);

// The bus daemon's processor time (user and system) so far, in seconds.
double BusDaemonSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char text[1024] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  const char* p = std::strrchr(text, ')');  // the fields after the command name
  if (n == 0 || p == nullptr) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A client waiting for a finger as sivrekctl waits: a poll with its 307,200-byte buffer every
// 5 ms, nothing queued. The counter is the bus daemon's share of one processor meanwhile.
void BM_DbusWaitingClientBusLoad(benchmark::State& state) {
  Served& served = TheDaemon();
  tools::DbusClient client(served.address());
  std::vector<uint8_t> buffer(kImageBufferSize);
  const double before = BusDaemonSeconds(served.busPid());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int32_t code = 0, param1 = 0, size = 0;
    client.GetSensorAction(Served::kHandle, code, param1, std::span<uint8_t>(buffer), size);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double busy = BusDaemonSeconds(served.busPid()) - before;
  state.counters["bus_daemon_core_percent"] = before < 0 || wall <= 0 ? -1 : 100 * busy / wall;
}
BENCHMARK(BM_DbusWaitingClientBusLoad)->UseRealTime()->MinTime(3.0);

bool WriteAll(int fd, const uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool ReadAll(int fd, uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, data, n);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The peer: a small request out and the image back over a Unix stream socket, to a thread that
// answers with it.
void BM_UnixSocketRoundTrip(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  constexpr std::size_t kRequestBytes = 20;  // five ints, as the call's
  std::thread server([fd = fds[1]] {
    std::vector<uint8_t> request(kRequestBytes);
    std::vector<uint8_t> image(kImageBytes, 0x5A);
    std::vector<uint8_t> reply(kImageBytes);
    while (ReadAll(fd, request.data(), request.size())) {
      std::memcpy(reply.data(), image.data(), image.size());
      if (!WriteAll(fd, reply.data(), reply.size())) break;
    }
  });
  std::vector<uint8_t> request(kRequestBytes);
  std::vector<uint8_t> buffer(kImageBytes);
  for (auto _ : state) {
    if (!WriteAll(fds[0], request.data(), request.size()) ||
        !ReadAll(fds[0], buffer.data(), buffer.size())) {
      state.SkipWithError("socket");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  shutdown(fds[0], SHUT_RDWR);
  server.join();
  close(fds[0]);
  close(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_UnixSocketRoundTrip)->UseRealTime()->MinTime(1.0);

// Keeps each benchmark's time per call, for the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        const std::string& args = run.run_name.args;
        times_[run.run_name.function_name + (args.empty() ? "" : "/" + args)] =
            run.GetAdjustedRealTime();
      }
    }
  }
  void Summary() {
    const double dbus = times_["BM_DbusGetSensorActionImage/" + std::to_string(kImageBytes)];
    const double wide = times_["BM_DbusGetSensorActionImage/" + std::to_string(kImageBufferSize)];
    const double socket = times_["BM_UnixSocketRoundTrip"];
    const double floor = times_["BM_DbusCallWithoutBuffer"];
    if (dbus <= 0 || socket <= 0) return;
    std::printf(
        "\nGetSensorAction fetching a 100,800-byte image over D-Bus: %.1f us (with a 307,200-byte "
        "buffer: %.1f us, %.2f x); the image one way over a Unix socket: %.1f us; ratio %.1f. A "
        "call without a buffer: %.1f us.\n",
        dbus / 1000.0, wide / 1000.0, wide / dbus, socket / 1000.0, dbus / socket, floor / 1000.0);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace sivrek

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sivrek::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
