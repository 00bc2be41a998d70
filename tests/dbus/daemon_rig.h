// The daemon's tests run real processes: a private dbus-daemon with the system bus's rules and
// the daemon's own policy file, sivrekd on it, and clients (the project's D-Bus client, gdbus,
// sivrekctl) that reach it through the bus only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbus_client.h"
#include "sivrek/client.h"
#include "support/temp_dir.h"

extern char** environ;

namespace sivrek::test {

using Clock = std::chrono::steady_clock;

struct Finished {
  bool exited = false;
  int status = -1;
  std::chrono::milliseconds took{0};
};

// A child process with its standard output and error in a file; it gets SIGKILL when the thread
// that started it ends (setpriv --pdeathsig), so a test that crashes leaves no process behind.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& extraEnv,
        const std::string& outputFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& e : extraEnv) env.push_back(e);
    // The child is killed when this test ends, even when it ends by a crash.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL"});
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The test's own signal mask must not reach the child.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      last_ = Finished{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}};
      return false;
    }
    return true;
  }
  // Sends `signal` and waits at most `limit` for the child to end.
  Finished Stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto start = Clock::now();
    if (pid_ > 0 && !reaped_) kill(pid_, signal);
    while (running() && Clock::now() - start < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Finished f = last_;
    f.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return f;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  Finished last_;
};

// A private bus with the system bus's rules and the daemon's installed policy.
class PrivateBus {
 public:
  PrivateBus() {
    // Other users' clients must reach the socket.
    chmod(dir_.path().c_str(), 0755);
    socket_ = dir_.file("bus");
    std::string config = ReadFile(SIVREK_TEST_BUS_CONFIG);
    Replace(config, "@SOCKET@", socket_);
    Replace(config, "@POLICY@", SIVREK_DBUS_POLICY);
    const std::string configFile = dir_.file("bus.conf");
    std::ofstream(configFile) << config;
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + configFile, "--nofork",
                                 "--nopidfile"},
        std::vector<std::string>{}, dir_.file("bus.log"));
    for (int i = 0; i < 400 && access(socket_.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string address() const { return "unix:path=" + socket_; }
  // Ends the bus daemon.
  void Kill() { daemon_->Stop(SIGTERM); }
  pid_t pid() const { return daemon_->pid(); }
  const TempDir& dir() const { return dir_; }

  // Whether some connection owns `name` now.
  bool HasOwner(const std::string& name) {
    try {
      auto proxy = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(address()),
                                      "org.freedesktop.DBus", "/org/freedesktop/DBus");
      bool owned = false;
      proxy->callMethod("NameHasOwner")
          .onInterface("org.freedesktop.DBus")
          .withArguments(name)
          .storeResultsTo(owned);
      return owned;
    } catch (const sdbus::Error&) {
      return false;
    }
  }

 private:
  static void Replace(std::string& text, const std::string& what, const std::string& with) {
    const auto at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
  }

  TempDir dir_;
  std::string socket_;
  std::unique_ptr<Child> daemon_;
};

// sivrekd on a private bus, with its diagnostic log on, in a folder of its own.
class Daemon {
 public:
  // `prefix` comes before the program (setpriv and its switches, say); `program` is sivrekd.
  Daemon(PrivateBus& bus, std::vector<std::string> args, std::vector<std::string> env = {},
         std::vector<std::string> prefix = {}, std::string program = SIVREKD_PATH)
      : bus_(bus) {
    std::vector<std::string> argv = prefix;
    argv.push_back(program);
    argv.insert(argv.end(),
                {"--log", "--log-dir", dir_.path().string(), "--params-dir", dir_.path().string()});
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus.address());
    child_ = std::make_unique<Child>(argv, env, dir_.file("sivrekd.out"));
  }

  // Waits until the daemon owns its name; false when it ended or took too long.
  bool WaitUntilServing(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (bus_.HasOwner(kDbusBusName)) return true;
      if (!child_->running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Child& process() { return *child_; }
  std::string output() const { return ReadFile(dir_.file("sivrekd.out")); }
  std::string logFile() const { return dir_.file("QvFingerLog.txt"); }

 private:
  PrivateBus& bus_;
  TempDir dir_;
  std::unique_ptr<Child> child_;
};

struct Received {
  int32_t code = 0;
  int32_t param1 = 0;
  int32_t dataSize = 0;
  std::vector<uint8_t> image;
};

// Polls until an action with `code` arrives (returned last), keeping every action seen.
inline bool PollUntil(ClientInterface& client, int32_t handle, int32_t code,
                      std::vector<Received>& seen,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::vector<uint8_t> buffer(kImageBufferSize);
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    Received r;
    client.GetSensorAction(handle, r.code, r.param1, std::span<uint8_t>(buffer), r.dataSize);
    if (r.code == kActionNone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (r.code == kActionImage) {
      r.image.assign(buffer.begin(), buffer.begin() + std::min(r.dataSize, kImageBufferSize));
    }
    seen.push_back(std::move(r));
    if (seen.back().code == code) return true;
  }
  return false;
}

inline int32_t WaitForReader(ClientInterface& client,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = Clock::now() + limit;
  int32_t handle = 0;
  while (Clock::now() < end) {
    client.OpenReader(0, handle);
    if (handle > 0) return handle;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return handle;
}

// An image that shows something: not every pixel the same.
inline bool NotFlat(const std::vector<uint8_t>& image) {
  if (image.empty()) return false;
  for (uint8_t b : image) {
    if (b != image[0]) return true;
  }
  return false;
}

// One call of the daemon's method through gdbus, a client the project did not write: its reply
// as gdbus prints it (or its error).
inline std::string Gdbus(const std::string& address, const std::string& method,
                         const std::string& args) {
  const std::string command = "gdbus call --address '" + address + "' --dest " + kDbusBusName +
                              " --object-path " + kDbusObjectPath + " --method " + kDbusInterface +
                              "." + method + " " + args + " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 65536> chunk{};
    std::size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
    pclose(pipe);
  }
  return output;
}

inline int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace sivrek::test
