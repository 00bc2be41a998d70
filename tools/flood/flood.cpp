// A hostile caller against sivrekd, and a well-behaved client watching what it does to the
// daemon. The watcher opens the reader, starts capture and polls for images; after a quiet spell
// (which gives its longest legitimate call and the daemon's idle thread count) it starts the
// flooder, as another user when asked, and keeps polling: it tracks its longest call, the images
// it receives and the daemon's resident memory, and after the flood waits for the daemon's
// threads to come back to their idle count.
//
//   sivrek_flood watch --address BUS --pid DAEMON_PID [--bus-pid BUS_PID] [--as-user UID]
//                      [--quiet-ms Q]
//                      [--connections C] [--calls N] [--big-calls B] [--big-mib M] [--kills K]
//                      [--settle-ms S] [--slack-ms L]
//   sivrek_flood flood --address BUS [--connections C] [--calls N] [--big-calls B] [--big-mib M]
//                      [--kills K]
//
// The flooder sends N calls over C connections without waiting for replies (item 207, which
// takes the reader's bus, and OpenReader), B calls carrying arrays of M MiB (the largest the bus
// allows) to the methods with a buffer, and forks K short-lived clients that send a few calls
// each (item 207 and image polls with the longest buffer) and are killed before their replies
// come. The watcher exits 1 when a goal is missed: images kept coming, the
// longest call stayed within 200 ms of the longest quiet one, the daemon stayed under 64 MB, and
// its threads came back.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbus_client.h"
#include "sivrek/client.h"

namespace sivrek {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Options {
  std::string mode;
  std::string address;
  pid_t pid = 0;
  pid_t busPid = 0;
  int asUser = -1;
  int quietMs = 2000;
  int connections = 64;
  int calls = 8192;
  int bigCalls = 16;
  int bigMib = 30;
  int kills = 300;
  int settleMs = 15000;
  int slackMs = 200;
};

bool Parse(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--address") {
      o.address = v;
    } else if (a == "--pid") {
      o.pid = std::atoi(v);
    } else if (a == "--bus-pid") {
      o.busPid = std::atoi(v);
    } else if (a == "--as-user") {
      o.asUser = std::atoi(v);
    } else if (a == "--quiet-ms") {
      o.quietMs = std::atoi(v);
    } else if (a == "--connections") {
      o.connections = std::atoi(v);
    } else if (a == "--calls") {
      o.calls = std::atoi(v);
    } else if (a == "--big-calls") {
      o.bigCalls = std::atoi(v);
    } else if (a == "--big-mib") {
      o.bigMib = std::atoi(v);
    } else if (a == "--kills") {
      o.kills = std::atoi(v);
    } else if (a == "--settle-ms") {
      o.settleMs = std::atoi(v);
    } else if (a == "--slack-ms") {
      o.slackMs = std::atoi(v);
    } else {
      return false;
    }
  }
  return (o.mode == "watch" || o.mode == "flood") && !o.address.empty() &&
         (o.mode == "flood" || o.pid > 0);
}

// ---- the flooder ----

sd_bus* Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// Sends one call and does not wait for its reply. `kind` picks the method; `bytes` the array.
int Send(sd_bus* bus, int kind, const std::vector<uint8_t>& bytes) {
  sd_bus_message* m = nullptr;
  const char* method = kind == 0 ? "GetReaderInfo" : kind == 1 ? "GetSensorAction" : "OpenReader";
  int r = sd_bus_message_new_method_call(bus, &m, kDbusBusName, kDbusObjectPath, kDbusInterface,
                                         method);
  if (r < 0) return r;
  if (kind == 0) {
    r = sd_bus_message_append(m, "ii", int32_t{0}, kInfoEepromText);
  } else if (kind == 1) {
    r = sd_bus_message_append(m, "iii", int32_t{0}, int32_t{0}, int32_t{0});
  } else {
    r = sd_bus_message_append(m, "ii", int32_t{0}, int32_t{0});
  }
  if (kind != 2 && r >= 0) {
    r = sd_bus_message_open_container(m, 'v', "ay");
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_append(m, "i", int32_t{0});
  if (r >= 0) r = sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
  return r;
}

// Reads and drops whatever came back, without waiting.
void Drain(sd_bus* bus) {
  while (sd_bus_process(bus, nullptr) > 0) {
  }
}

int Flood(const Options& o) {
  std::vector<sd_bus*> buses;
  for (int c = 0; c < o.connections; ++c) {
    if (sd_bus* b = Connect(o.address)) buses.push_back(b);
  }
  if (buses.empty()) {
    std::fprintf(stderr, "flood: cannot connect to %s\n", o.address.c_str());
    return 2;
  }
  const std::vector<uint8_t> item(kExchangeBufferSize);
  const std::vector<uint8_t> image(kImageBufferSize);
  const std::vector<uint8_t> big(static_cast<std::size_t>(o.bigMib) << 20, 0xA5);

  // Clients killed mid-call: each sends a few calls and dies before the replies.
  std::vector<pid_t> children;
  for (int k = 0; k < o.kills; ++k) {
    const pid_t child = fork();
    if (child == 0) {
      sd_bus* b = Connect(o.address);
      if (b != nullptr) {
        for (int i = 0; i < 8; ++i) Send(b, i % 2, i % 2 == 0 ? item : image);
        sd_bus_flush(b);
      }
      pause();
      _exit(0);
    }
    if (child > 0) children.push_back(child);
  }

  int sent = 0, refusedToSend = 0, lastError = 0;
  for (int i = 0; i < o.calls; ++i) {
    sd_bus* b = buses[static_cast<std::size_t>(i) % buses.size()];
    const int kind = i % 8 == 7 ? 2 : 0;
    if (const int r = Send(b, kind, kind == 0 ? item : image); r >= 0) {
      ++sent;
    } else {
      ++refusedToSend;
      lastError = -r;
    }
    if (i % 64 == 63) {
      for (sd_bus* each : buses) {
        sd_bus_flush(each);
        Drain(each);
      }
    }
    // Kill the short-lived clients over the first part of the flood.
    if (!children.empty() && i % std::max(1, o.calls / (o.kills + 1)) == 0) {
      kill(children.back(), SIGKILL);
      waitpid(children.back(), nullptr, 0);
      children.pop_back();
    }
  }
  for (int i = 0; i < o.bigCalls; ++i) {
    sd_bus* b = buses[static_cast<std::size_t>(i) % buses.size()];
    if (Send(b, i % 2, big) >= 0) ++sent;
    sd_bus_flush(b);
  }
  for (pid_t child : children) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  for (sd_bus* b : buses) {
    sd_bus_flush(b);
    Drain(b);
  }
  std::printf("flood: %d calls sent over %zu connections, %d not sent%s%s, %d clients killed\n",
              sent, buses.size(), refusedToSend, lastError != 0 ? ": " : "",
              lastError != 0 ? std::strerror(lastError) : "", o.kills);
  // Leave without reading the rest of the replies.
  for (sd_bus* b : buses) sd_bus_close_unref(b);
  return 0;
}

// ---- the watcher ----

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Processor time of a process so far, in clock ticks (user and system).
long long CpuTicks(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

int Threads(pid_t pid) {
  int n = 0;
  std::error_code error;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    static_cast<void>(e);
    ++n;
  }
  return n;
}

// A copy of this program that uid `user` may run, in a folder of its own.
std::string ReachableCopy() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("sivrek-flood-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0755);
  const std::filesystem::path copy = dir / "sivrek_flood";
  std::filesystem::copy_file("/proc/self/exe", copy,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(copy.c_str(), 0755);
  return copy.string();
}

pid_t StartFlooder(const Options& o) {
  std::vector<std::string> argv;
  std::string program = "/proc/self/exe";
  if (o.asUser >= 0) {
    program = ReachableCopy();
    argv = {"/usr/bin/setpriv",
            "--reuid=" + std::to_string(o.asUser),
            "--regid=" + std::to_string(o.asUser),
            "--clear-groups",
            "--pdeathsig",
            "KILL"};
  }
  argv.insert(argv.end(), {program, "flood", "--address", o.address, "--connections",
                           std::to_string(o.connections), "--calls", std::to_string(o.calls),
                           "--big-calls", std::to_string(o.bigCalls), "--big-mib",
                           std::to_string(o.bigMib), "--kills", std::to_string(o.kills)});
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return child;
}

struct Polling {
  milliseconds longest{0};
  int images = 0;
  int calls = 0;
  int errors = 0;
};

// Polls for actions once; adds to `p`.
void PollOnce(tools::DbusClient& client, int32_t handle, std::vector<uint8_t>& buffer, Polling& p) {
  const auto start = Clock::now();
  int32_t code = 0, param1 = 0, size = 0;
  try {
    client.GetSensorAction(handle, code, param1, std::span<uint8_t>(buffer), size);
  } catch (const tools::ClientError& e) {
    ++p.errors;
    std::fprintf(stderr, "watch: %s\n", e.what());
  }
  p.longest = std::max(p.longest, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
  ++p.calls;
  if (code == kActionImage) ++p.images;
  if (code == kActionNone) std::this_thread::sleep_for(milliseconds(5));
}

int Watch(const Options& o) {
  tools::DbusClient client(o.address);
  int32_t handle = 0;
  for (int i = 0; i < 200 && handle <= 0; ++i) {
    client.OpenReader(0, handle);
    if (handle <= 0) std::this_thread::sleep_for(milliseconds(50));
  }
  if (handle <= 0) {
    std::fprintf(stderr, "watch: no reader\n");
    return 2;
  }
  int32_t ret = 0;
  client.SensorSelect(handle, ret);
  client.BeginCapture(handle, ret);
  std::vector<uint8_t> buffer(kImageBufferSize);

  Polling quiet;
  int idleThreads = 0;
  const auto quietEnd = Clock::now() + milliseconds(o.quietMs);
  while (Clock::now() < quietEnd) {
    PollOnce(client, handle, buffer, quiet);
    idleThreads = std::max(idleThreads, Threads(o.pid));
  }
  const long rssBefore = ResidentKb(o.pid);

  // The bus itself, asked the same way through the flood: how much of a stall is the bus's.
  std::atomic<bool> flooding{true};
  std::atomic<long long> busLongest{0};
  std::thread pinger([&] {
    sd_bus* bus = Connect(o.address);
    if (bus == nullptr) return;
    while (flooding.load()) {
      const auto start = Clock::now();
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, "");
      const long long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
      if (ms > busLongest.load()) busLongest.store(ms);
      std::this_thread::sleep_for(milliseconds(5));
    }
    sd_bus_close_unref(bus);
  });
  Polling flood;
  long rssPeak = rssBefore;
  const long long daemonTicks = CpuTicks(o.pid), busTicks = CpuTicks(o.busPid);
  const pid_t flooder = StartFlooder(o);
  const auto floodStart = Clock::now();
  int status = 0;
  for (;;) {
    PollOnce(client, handle, buffer, flood);
    rssPeak = std::max(rssPeak, ResidentKb(o.pid));
    if (waitpid(flooder, &status, WNOHANG) == flooder) break;
  }
  const auto floodMs = std::chrono::duration_cast<milliseconds>(Clock::now() - floodStart);
  const long long daemonUsed = CpuTicks(o.pid) - daemonTicks;
  const long long busUsed = CpuTicks(o.busPid) - busTicks;
  flooding.store(false);
  pinger.join();
  // A little longer: the daemon may still be working off what the flooder left.
  Polling after;
  const auto afterEnd = Clock::now() + milliseconds(1000);
  while (Clock::now() < afterEnd) {
    PollOnce(client, handle, buffer, after);
    rssPeak = std::max(rssPeak, ResidentKb(o.pid));
  }
  int threadsAfter = Threads(o.pid);
  const int threadsPeak = threadsAfter;
  const auto settleEnd = Clock::now() + milliseconds(o.settleMs);
  while (threadsAfter > idleThreads && Clock::now() < settleEnd) {
    PollOnce(client, handle, buffer, after);
    threadsAfter = Threads(o.pid);
  }
  client.StopCapture(handle, ret);

  const milliseconds longest = std::max(flood.longest, after.longest);
  std::printf(
      "quiet: %d calls, longest %lld ms, %d images; daemon %ld kB, %d threads\n"
      "flood: %lld ms, %d calls, longest %lld ms, %d images, %d errors; daemon peak %ld kB; "
      "the bus's own longest ping %lld ms; processor use over the flood: daemon %lld %%, bus %lld "
      "%%\n"
      "after: threads %d one second after the flood, %d when settled (idle %d)\n",
      quiet.calls, static_cast<long long>(quiet.longest.count()), quiet.images, rssBefore,
      idleThreads, static_cast<long long>(floodMs.count()), flood.calls,
      static_cast<long long>(longest.count()), flood.images + after.images,
      flood.errors + after.errors, rssPeak, busLongest.load(),
      daemonUsed * 1000 * 100 / sysconf(_SC_CLK_TCK) / std::max<long long>(1, floodMs.count()),
      busUsed * 1000 * 100 / sysconf(_SC_CLK_TCK) / std::max<long long>(1, floodMs.count()),
      threadsPeak, threadsAfter, idleThreads);
  bool ok = true;
  auto goal = [&ok](bool met, const char* what) {
    if (!met) {
      std::printf("missed: %s\n", what);
      ok = false;
    }
  };
  goal(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the flooder ran to its end");
  goal(flood.images + after.images > 0, "images kept coming during the flood");
  goal(flood.errors + after.errors == 0, "every call of the watcher was answered");
  goal(longest <= quiet.longest + milliseconds(o.slackMs),
       "the longest call within the slack of the longest quiet one");
  goal(rssPeak < 64 * 1024, "the daemon under 64 MB");
  goal(threadsAfter <= idleThreads, "the daemon's threads back to their idle count");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace sivrek

int main(int argc, char** argv) {
  sivrek::Options o;
  if (!sivrek::Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: sivrek_flood watch --address BUS --pid DAEMON_PID [--as-user UID] ...\n"
                 "       sivrek_flood flood --address BUS [--connections C] [--calls N] ...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    return o.mode == "flood" ? sivrek::Flood(o) : sivrek::Watch(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sivrek_flood: %s\n", e.what());
    return 2;
  }
}
