#include "host/linux/daemon.h"

#include <malloc.h>
#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/fp_dev_ctl.h"
#include "emulator/eeprom/eeprom_image.h"
#include "emulator/reader/reader_scenes.h"
#include "host/host_runtime.h"
#include "host/linux/access_policy.h"
#include "host/linux/bus_loop.h"
#include "host/linux/call_pool.h"
#include "host/linux/dbus_object.h"
#include "host/linux/log_check.h"
#include "host/linux/service_notify.h"
#include "host/linux/shutdown_clock.h"
#include "host/linux/sleep_watch.h"
#include "host/linux/usb_hotplug.h"
#include "host/linux/verdict_watch.h"
#include "log/diagnostic_log.h"
#include "params/param_file.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/udev_monitor.h"
#include "platform/linux/v4l2_camera.h"
#include "platform/paths.h"

namespace sivrek::daemon {
namespace {

constexpr auto kOnLoopLimit = std::chrono::milliseconds(1000);
constexpr int32_t kMaxPlaceMs = 5000;
constexpr char kServiceStarted[] = "Service started";
constexpr char kServiceStopped[] = "Service stopped";

// Runs `work` on the loop's thread and waits for it; what it throws is thrown here. False when
// the loop has ended (the bus went away) before it ran `work`: nobody waits on a loop that is not
// there. The wait is bounded besides, so the stop path never hangs on the bus.
bool OnLoop(BusLoop& loop, std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  if (!loop.Post([done, work = std::move(work)] {
        try {
          work();
          done->set_value();
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      })) {
    return false;
  }
  done.reset();  // the loop holds the promise alone: it breaks when the loop drops the work
  if (result.wait_for(kOnLoopLimit) != std::future_status::ready) return false;
  try {
    result.get();
  } catch (const std::future_error&) {
    return false;  // dropped by a loop that ended
  } catch (const sdbus::Error& e) {
    // Thrown again as a copy of its own: the error caught here lives in the work's shared state,
    // which the loop's thread may let go of as soon as this function has returned.
    throw sdbus::Error(e.getName(), e.getMessage());
  }
  return true;
}

// The client object's event sink: each event raised goes out as the Event signal.
class SignalSink final : public EventSink {
 public:
  explicit SignalSink(DbusObject& object) : object_(object) {}
  void Invoke(int32_t dispid, int32_t argument) override { object_.EmitEvent(dispid, argument); }

 private:
  DbusObject& object_;
};

}  // namespace

std::string DaemonUsage() {
  return "usage: sivrekd [--session] [--emulate usb1|usb2|camera|composite] [--group NAME]\n"
         "               [--log] [--log-dir DIR] [--params-dir DIR]\n"
         "               [--finger FILE.png|FILE.pgm | --scene NAME] [--place-ms MS]\n"
         "       sivrekd --help | --version\n"
         "Serves the fingerprint reader as org.sivrek.Sivrek1 on the system bus (the session bus\n"
         "with --session). Real USB readers through libusb-1.0 unless --emulate names an emulated\n"
         "reader. Root and members of the group NAME (default sivrek) may capture and change the\n"
         "reader; on the system bus polkit decides for other users (the user of the active local\n"
         "session may capture), on the session bus its own user may capture. --log switches the\n"
         "diagnostic log on from the start; --log-dir and --params-dir name the folders of the\n"
         "diagnostic log and the tuning file.\n"
         "With --emulate, the reader shows two fingers in turn; --finger places the image in\n"
         "FILE instead, --scene a finger the host refuses (off-centre, faint, small, moving or\n"
         "lifted), --place-ms how long a finger takes to come down (default 300).\n"
         "SIGTERM or SIGINT stops the daemon.\n";
}

bool ParseDaemonOptions(const std::vector<std::string>& args, DaemonOptions& options,
                        std::string& error) {
  bool placeGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      into = args[++i];
      return true;
    };
    std::string v;
    if (a == "--session") {
      options.sessionBus = true;
    } else if (a == "--system") {
      options.sessionBus = false;
    } else if (a == "--emulate") {
      if (!value(v)) return false;
      const std::optional<ReaderKind> kind = ReaderKindNamed(v);
      if (!kind) {
        error = "unknown reader kind '" + v + "' (usb1, usb2, camera or composite)";
        return false;
      }
      options.emulate = *kind;
    } else if (a == "--group") {
      if (!value(options.group)) return false;
    } else if (a == "--log") {
      options.log = true;
    } else if (a == "--log-dir") {
      if (!value(options.logFolder)) return false;
    } else if (a == "--params-dir") {
      if (!value(options.paramFolder)) return false;
    } else if (a == "--finger") {
      if (!value(options.scene.fingerFile)) return false;
    } else if (a == "--scene") {
      if (!value(v)) return false;
      emulator::TroubleKind trouble{};
      if (!emulator::TroubleNamed(v, trouble)) {
        error = "unknown scene '" + v + "' (off-centre, faint, small, moving or lifted)";
        return false;
      }
      options.scene.trouble = trouble;
    } else if (a == "--place-ms") {
      if (!value(v)) return false;
      char* end = nullptr;
      const long ms = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || ms < 1 || ms > kMaxPlaceMs) {
        error = "--place-ms wants milliseconds from 1 to 5000, not '" + v + "'";
        return false;
      }
      options.scene.placeMs = static_cast<uint32_t>(ms);
      placeGiven = true;
    } else {
      error = "unknown argument '" + a + "'";
      return false;
    }
  }
  if (!options.scene.fingerFile.empty() && options.scene.trouble) {
    error = "--finger and --scene each choose what the sensor shows: give one of them";
    return false;
  }
  if (!options.emulate &&
      (!options.scene.fingerFile.empty() || options.scene.trouble || placeGiven)) {
    error =
        "--finger, --scene and --place-ms choose what an emulated reader shows: give --emulate "
        "KIND too";
    return false;
  }
  if (!options.scene.fingerFile.empty()) {
    std::string why;
    const auto image = emulator::LoadFingerImage(options.scene.fingerFile, why);
    if (!image || !emulator::FingerprintFromImage(*image)) {
      error = "cannot place the finger: " +
              (image ? options.scene.fingerFile + " is smaller than 32 x 32 pixels" : why);
      return false;
    }
  }
  return true;
}

int RunDaemon(const DaemonOptions& options) {
  // Every thread started from here on leaves SIGTERM and SIGINT to the main thread's wait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Buffers above 128 KiB (a caller's large array read off the bus) come from mmap and go back
  // to the system when freed; glibc would otherwise raise that threshold after each such buffer
  // and keep the memory in the heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  ShutdownClock clock(SystemClock());
  const std::string logFolder = options.logFolder.empty() ? DefaultLogFolder() : options.logFolder;
  const std::string paramFile =
      ParamFilePathIn(options.paramFolder.empty() ? DefaultParamFolder() : options.paramFolder);

  // The reader's world: the emulated machine, or this Linux machine.
  std::unique_ptr<emulator::EmulatedHardware> hardware;
  std::unique_ptr<LinuxPlatform> machine;
  std::atomic<HostRuntime*> host{nullptr};  // set once the runtime exists
  std::optional<ReaderPlatform> platform;
  if (options.emulate) {
    hardware = std::make_unique<emulator::EmulatedHardware>(SystemClock());
    platform.emplace(hardware->Platform(paramFile));
  } else {
    // A camera stream that meets ENODEV counts as the reader's removal, as the monitor's does.
    machine = std::make_unique<LinuxPlatform>(V4l2CameraStack([&host](const V4l2ReaderNode& node) {
      if (HostRuntime* runtime = host.load()) {
        const std::vector<unsigned char> record = InterfaceEventRecord(CameraInterfaceName(node));
        runtime->DeviceEvent(kDeviceRemoveComplete, record.data());
      }
    }));
    platform.emplace(machine->Platform(paramFile));
  }
  auto runtime = std::make_unique<HostRuntime>(clock, LogPathIn(logFolder), *platform);
  // sivrekd waits for a finger to settle before it is taken (control code 1007 switches it).
  runtime->host().settleFinger.store(1);
  host.store(runtime.get());

  // The emulated reader is plugged in before the daemon takes its name (growing its prints takes
  // a while), so a client that finds the name finds the reader. A reader present at start is
  // opened by the supervisor's first pass, without an event.
  std::shared_ptr<emulator::PluggedReader> emulated;
  if (hardware) {
    std::string why;
    std::shared_ptr<emulator::FrameSource> frames =
        emulator::ChosenFingerScene(SystemClock(), *options.emulate, options.scene, why);
    if (!frames) Journal(Priority::kWarning, "the emulated reader shows no finger: " + why);
    emulated = hardware->Plug({*options.emulate, {}, std::move(frames)});
  }

  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = options.sessionBus ? sdbus::createSessionBusConnection()
                                    : sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    Journal(Priority::kError, std::string("cannot connect to the ") +
                                  (options.sessionBus ? "session" : "system") +
                                  " bus: " + e.getMessage());
    return 1;
  }

  BusLoop loop(*connection);
  CallPool pool;
  // The host's client object, as the COM server has one per client; the D-Bus object calls it
  // and its one event sink emits each event as the Event signal.
  std::unique_ptr<FpDevCtl> client = runtime->NewClient();
  LogCheckedClient served(*client, LogPathIn(logFolder));
  std::optional<uint32_t> ownUid;
  if (options.sessionBus) ownUid = static_cast<uint32_t>(getuid());
  auto object = std::make_unique<DbusObject>(*connection, loop, served, pool,
                                             AccessPolicy(options.group, ownUid),
                                             /*askAuthority=*/!options.sessionBus);
  const uint32_t sinkCookie = client->events().Advise(std::make_shared<SignalSink>(*object));
  runtime->host().state.SetAppendListener([&object](int32_t code, int32_t actionCount) {
    object->EmitActionQueued(code, actionCount);
  });
  auto sleepWatch = std::make_unique<SleepWatch>(*connection, [&runtime](int32_t suspended) {
    runtime->layer().systemSuspended.store(suspended);
  });
  try {
    DbusObject::RequestName(*connection);
  } catch (const sdbus::Error& e) {
    Journal(Priority::kError, "cannot own the bus name: " + e.getMessage());
    return 1;
  }
  if (options.log) {
    int32_t ret = 0;
    served.OpenLogger(1, ret);
  }

  runtime->Start();
  VerdictWatch verdicts(
      served, runtime->host().state.sensor.captureRequested,
      [&object](const std::string& verdict) { object->EmitVerdictChanged(verdict); });
  verdicts.Start();
  UsbHotplug hotplug(
      [&runtime](uint32_t type, const void* record) { runtime->DeviceEvent(type, record); });
  UdevCameraMonitor cameraMonitor([&runtime](uint32_t type, const std::u16string& name) {
    const std::vector<unsigned char> record = InterfaceEventRecord(name);
    runtime->DeviceEvent(type, record.data());
  });
  if (hardware) {
    hardware->SetDeviceListener([&runtime](uint32_t type, const std::u16string& name) {
      const auto record = emulator::InterfaceEventRecord(name);
      runtime->DeviceEvent(type, record.data());
    });
  } else {
    std::string why;
    if (!hotplug.Start(why)) {
      Journal(Priority::kWarning, "no USB hotplug (" + why +
                                      "): a reader plugged in later is "
                                      "found only when a client asks");
    }
    if (!cameraMonitor.Start(why)) {
      Journal(Priority::kWarning, "no camera hotplug (" + why +
                                      "): a camera reader plugged in later is "
                                      "found only when a client asks");
    }
  }

  std::atomic<int> exitCode{0};
  std::thread loopThread([&] {
    if (!loop.Run()) {
      exitCode.store(1);
      kill(getpid(), SIGTERM);  // the main thread's wait runs the stop path, and exits 1
    }
  });

  NotifyServiceManager("READY=1");
  Journal(Priority::kInfo,
          std::string(kServiceStarted) + " on the " + (options.sessionBus ? "session" : "system") +
              " bus, " +
              (options.emulate ? std::string("emulated ") +
                                     std::string(ReaderKindName(*options.emulate)) + " reader"
                               : std::string("USB readers through libusb-1.0, camera readers "
                                             "through V4L2")));

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  if (exitCode.load() != 0) {
    Journal(Priority::kError, "stopping: the bus connection is lost");
  } else {
    Journal(Priority::kInfo,
            std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
  }
  NotifyServiceManager("STOPPING=1");

  // The stop path: no more device events, openState 6 (the supervisor leaves after its pass),
  // every wait of the host ends, the bus name is given back, the calls under way finish, the
  // supervisor is joined and the reader released.
  hotplug.Stop();
  cameraMonitor.Stop();
  if (hardware) hardware->SetDeviceListener(nullptr);
  runtime->RequestStop();
  clock.BeginShutdown();
  // The bus may be lost at the same time as the signal comes: then the loop has ended, or ends
  // before it takes the work, and the name went with the connection.
  try {
    if (!OnLoop(loop, [&connection] { DbusObject::ReleaseName(*connection); }) &&
        exitCode.load() == 0) {
      Journal(Priority::kWarning, "the bus name is not given back: the bus connection has ended");
    }
  } catch (const sdbus::Error& e) {
    Journal(Priority::kWarning, "cannot give the bus name back: " + e.getMessage());
  }
  pool.Stop();
  verdicts.Stop();
  runtime->Stop();
  loop.Quit();
  loopThread.join();
  sleepWatch.reset();
  client->events().Unadvise(sinkCookie);
  runtime->host().state.SetAppendListener(nullptr);
  object.reset();
  connection.reset();
  Journal(Priority::kInfo, kServiceStopped);
  return exitCode.load();
}

}  // namespace sivrek::daemon
