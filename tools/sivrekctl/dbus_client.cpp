/*
 * Carries the client interface to sivrekd over D-Bus and lets a caller sleep until the daemon
 * signals something. The constructors connect through Connect, which also has Listen subscribe to
 * the two signals; their handlers store the latest verdict and count arrivals under a lock, and
 * Wait compares that count with the one it last saw. Each interface method is one blocking call
 * wrapped in Guard, which turns bus errors into ClientError. Methods with a byte buffer build
 * their message by hand, and there the order of writes and reads must match the daemon's.
 */
#include "dbus_client.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "host/linux/dbus_bytes.h"
#include "sivrek/client.h"

namespace sivrek::tools {
namespace {

// Both names have to match the signals the daemon emits; a handler registered under another name
// would simply never be called.
constexpr char kActionQueued[] = "ActionQueued";
constexpr char kVerdictChanged[] = "VerdictChanged";

// The waiting calls may take their whole wait and then some.
constexpr auto kWaitingCallTimeout = std::chrono::seconds(30);

// A buffer that is no byte array goes as a variant holding an int.
void AppendBuffer(sdbus::Message& call, const ByteArray& buffer) {
  // The choice rests on whether a buffer is present, not on its length: an empty but present one
  // still goes as a byte array.
  if (buffer) {
    dbus::AppendBytes(call, *buffer);
  } else {
    dbus::AppendNotBytes(call, 0);
  }
}

// Copies what came back into the caller's buffer, as far as both reach.
void CopyBack(sdbus::Message& reply, const ByteArray& buffer) {
  // Read even when the caller has no buffer, because reading is what moves the message on;
  // skipping it would leave the bytes in the way of the result that follows.
  const std::optional<std::vector<uint8_t>> back = dbus::ReadBytes(reply);
  if (!buffer || !back) return;
  // The shorter length wins, so a long reply is cut and a short one leaves the rest of the
  // caller's buffer untouched: 10 bytes into a buffer of 64 change only the first 10.
  const std::size_t n = std::min(back->size(), buffer->size());
  if (n > 0) std::memcpy(buffer->data(), back->data(), n);
}

// Tells a daemon or bus that cannot be reached from a call the daemon refused; Guard picks its
// message and exit code by it. The names are compared whole, so a new error counts as a refusal
// until it is listed. NoReply is in the list, so a call that times out is reported as unreachable
// too.
bool Unreachable(const std::string& name) {
  for (const char* n :
       {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoServer", "org.freedesktop.DBus.Error.NoReply",
        "org.freedesktop.DBus.Error.Disconnected", "org.freedesktop.DBus.Error.FileNotFound",
        "org.freedesktop.DBus.Error.NoSocket", "org.freedesktop.DBus.Error.Spawn.ChildExited",
        "org.freedesktop.DBus.Error.Spawn.ExecFailed", "System.Error.ENOENT",
        "System.Error.ECONNREFUSED", "System.Error.ENOTCONN", "System.Error.ECONNRESET"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

DbusClient::DbusClient(Bus bus) {
  if (bus == Bus::kSession) {
    // The connection is made inside the callback, not before it, so that an error while opening
    // the bus is caught by Connect as well.
    Connect("the session bus", [this] {
      proxy_ =
          sdbus::createProxy(sdbus::createSessionBusConnection(), kDbusBusName, kDbusObjectPath);
    });
  } else {
    Connect("the system bus", [this] {
      proxy_ =
          sdbus::createProxy(sdbus::createSystemBusConnection(), kDbusBusName, kDbusObjectPath);
    });
  }
}

// Like the other constructor, for a bus given by its address. The address also appears in error
// messages.
DbusClient::DbusClient(const std::string& address) {
  Connect("the bus at " + address, [this, address] {
    proxy_ = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(address), kDbusBusName,
                                kDbusObjectPath);
  });
}

DbusClient::~DbusClient() = default;

// Runs `connect`, which must set proxy_, and then subscribes to the signals. A bus error in either
// step becomes a ClientError with exit code 2, so a constructed client is already listening.
void DbusClient::Connect(const std::string& where, std::function<void()> connect) {
  // Kept for later, as Guard names the bus in its messages.
  busName_ = where;
  try {
    connect();
    Listen();
  } catch (const sdbus::Error& e) {
    throw ClientError("cannot connect to " + where + ": " + e.getMessage() +
                          "; give --emulate KIND to run the host here on an emulated reader",
                      2);
  }
}

// The handlers run on the connection's event loop and not on the thread that calls Wait, which is
// why heard_ and verdict_ are touched only under lock_.
void DbusClient::Listen() {
  proxy_->uponSignal(kActionQueued).onInterface(kDbusInterface).call([this](int32_t, int32_t) {
    {
      // The lock is released before notify_all, so a woken waiter does not run straight into it.
      std::lock_guard guard(lock_);
      ++heard_;
    }
    queued_.notify_all();
  });
  proxy_->uponSignal(kVerdictChanged)
      .onInterface(kDbusInterface)
      .call([this](const std::string& verdict) {
        {
          // Text and count change together under one lock, so a caller woken by this signal finds
          // the new verdict, or a later one, in Verdict.
          std::lock_guard guard(lock_);
          verdict_ = verdict;
          ++heard_;
        }
        queued_.notify_all();
      });
  // Comes after both handlers, as it is the step that puts the registrations into effect.
  proxy_->finishRegistration();
}

// Returns a copy made under the lock, so the text stays whole if a signal replaces it meanwhile.
std::string DbusClient::Verdict() {
  std::lock_guard guard(lock_);
  return verdict_;
}

// Returns at once when signals came in since the last wait, so none is lost between two calls.
bool DbusClient::Wait(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  // The condition compares counts, which covers false wake-ups and signals that came early. With
  // heard_ at 3 and taken_ at 1 there is no wait at all.
  const bool heard = queued_.wait_for(guard, limit, [this] { return heard_ != taken_; });
  // Takes over the whole count, so several signals are answered by one return; the caller must
  // then look for more than one action itself.
  taken_ = heard_;
  return heard;
}

namespace {

// Runs one bus call and translates its failure: exit code 2 with advice on starting the daemon
// when it cannot be reached, 1 when it answered with an error. Errors of other types pass through
// unchanged.
template <class Call>
void Guard(const std::string& method, const std::string& bus, Call&& call) {
  try {
    call();
  } catch (const sdbus::Error& e) {
    if (Unreachable(e.getName())) {
      throw ClientError("cannot reach sivrekd (" + std::string(kDbusBusName) + ") on " + bus +
                            ": " + e.getMessage() + " (" + e.getName() +
                            "); start it (systemctl start sivrekd), or give --emulate KIND to run "
                            "the host here on an emulated reader",
                        2);
    }
    throw ClientError(
        "sivrekd refused " + method + ": " + e.getMessage() + " (" + e.getName() + ")", 1);
  }
}

}  // namespace

void DbusClient::Test(int32_t a) {
  Guard("Test", busName_,
        [&] { proxy_->callMethod("Test").onInterface(kDbusInterface).withArguments(a); });
}

// `ret` is sent along as an argument and then overwritten by the reply, as in the other calls, so
// its value on entry reaches the daemon. If the call throws, no reply is stored in it.
void DbusClient::OpenReader(int32_t DeviceId, int32_t& ret) {
  Guard("OpenReader", busName_, [&] {
    proxy_->callMethod("OpenReader")
        .onInterface(kDbusInterface)
        .withTimeout(kWaitingCallTimeout)
        .withArguments(DeviceId, ret)
        .storeResultsTo(ret);
  });
}

void DbusClient::CloseReader(int32_t handle, int32_t& ret) {
  Guard("CloseReader", busName_, [&] {
    proxy_->callMethod("CloseReader")
        .onInterface(kDbusInterface)
        .withArguments(handle, ret)
        .storeResultsTo(ret);
  });
}

// Gets the longer timeout, like OpenReader, since the daemon may hold its answer back while it
// waits.
void DbusClient::BeginCapture(int32_t handle, int32_t& ret) {
  Guard("BeginCapture", busName_, [&] {
    proxy_->callMethod("BeginCapture")
        .onInterface(kDbusInterface)
        .withTimeout(kWaitingCallTimeout)
        .withArguments(handle, ret)
        .storeResultsTo(ret);
  });
}

// Polls for one action. The message is built by hand because the buffer goes either as a byte
// array or as a variant, depending on whether there is one.
void DbusClient::GetSensorAction(int32_t handle, int32_t& Code, int32_t& Param1, ByteArray pSa,
                                 int32_t& DataSize) {
  Guard("GetSensorAction", busName_, [&] {
    sdbus::MethodCall call = proxy_->createMethodCall(kDbusInterface, "GetSensorAction");
    call << handle << Code << Param1;
    // The reply holds the action's bytes whatever the size of the array sent, so an empty one
    // stands for the buffer: a poll that hands out nothing moves no bytes either way.
    if (pSa) {
      dbus::AppendBytes(call, {});
    } else {
      dbus::AppendNotBytes(call, 0);
    }
    call << DataSize;
    sdbus::MethodReply reply = proxy_->callMethod(call);
    // The reply is read strictly in the order code, parameter, bytes, size; CopyBack has to stand
    // between the two reads.
    reply >> Code >> Param1;
    CopyBack(reply, pSa);
    reply >> DataSize;
  });
}

// Sends the caller's buffer in full and writes the reply back into it. `ret` is the host's own
// answer and is read last, after the bytes.
void DbusClient::GetReaderInfo(int32_t handle, int32_t itemindex, ByteArray Buffer, int32_t& ret) {
  Guard("GetReaderInfo", busName_, [&] {
    sdbus::MethodCall call = proxy_->createMethodCall(kDbusInterface, "GetReaderInfo");
    call << handle << itemindex;
    AppendBuffer(call, Buffer);
    call << ret;
    sdbus::MethodReply reply = proxy_->callMethod(call);
    CopyBack(reply, Buffer);
    reply >> ret;
  });
}

void DbusClient::CtrlReader(int32_t handle, int32_t CtrlCode, int32_t Value, int32_t& ret) {
  Guard("CtrlReader", busName_, [&] {
    proxy_->callMethod("CtrlReader")
        .onInterface(kDbusInterface)
        .withArguments(handle, CtrlCode, Value, ret)
        .storeResultsTo(ret);
  });
}

void DbusClient::StopCapture(int32_t handle, int32_t& ret) {
  Guard("StopCapture", busName_, [&] {
    proxy_->callMethod("StopCapture")
        .onInterface(kDbusInterface)
        .withArguments(handle, ret)
        .storeResultsTo(ret);
  });
}

void DbusClient::SensorSelect(int32_t handle, int32_t& ret) {
  Guard("SensorSelect", busName_, [&] {
    proxy_->callMethod("SensorSelect")
        .onInterface(kDbusInterface)
        .withArguments(handle, ret)
        .storeResultsTo(ret);
  });
}

void DbusClient::OpenLogger(int32_t flag, int32_t& ret) {
  Guard("OpenLogger", busName_, [&] {
    proxy_->callMethod("OpenLogger")
        .onInterface(kDbusInterface)
        .withArguments(flag, ret)
        .storeResultsTo(ret);
  });
}

// The same exchange as GetReaderInfo with a control code in place of the item. The buffer carries
// data to the host, and what comes back overwrites it, so a caller that needs its original bytes
// must keep a copy.
void DbusClient::CtrlReaderBlock(int32_t handle, int32_t CtrlCode, ByteArray Buffer, int32_t& ret) {
  Guard("CtrlReaderBlock", busName_, [&] {
    sdbus::MethodCall call = proxy_->createMethodCall(kDbusInterface, "CtrlReaderBlock");
    call << handle << CtrlCode;
    AppendBuffer(call, Buffer);
    call << ret;
    sdbus::MethodReply reply = proxy_->callMethod(call);
    CopyBack(reply, Buffer);
    reply >> ret;
  });
}

}  // namespace sivrek::tools
