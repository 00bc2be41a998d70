#include "host/linux/dbus_object.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/linux/dbus_bytes.h"
#include "host/linux/service_notify.h"
#include "sivrek/client.h"

namespace sivrek::daemon {
namespace {

using dbus::BufferArg;

constexpr char kBusDaemonName[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
constexpr char kNoServer[] = "org.freedesktop.DBus.Error.NoServer";

ClientBuffer SpanOf(BufferArg& buffer) {
  if (!buffer.bytes) return std::nullopt;
  return std::span<uint8_t>(*buffer.bytes);
}

// A call whose reply is still to be sent. It stays on the loop's thread; the pool's threads see
// only its number.
struct Pending {
  sdbus::MethodCall call;
};

// What finishes a call on the loop's thread: writes the reply's arguments.
using Finish = std::function<void(sdbus::MethodReply&)>;

}  // namespace

class DbusObject::Impl {
 public:
  Impl(sdbus::IConnection& connection, BusLoop& loop, ClientCalls& calls, CallPool& pool,
       AccessPolicy policy)
      : loop_(loop),
        calls_(calls),
        pool_(pool),
        policy_(std::move(policy)),
        object_(sdbus::createObject(connection, kDbusObjectPath)),
        busDaemon_(sdbus::createProxy(connection, kBusDaemonName, kBusDaemonPath)) {
    Register();
  }

  void EmitEvent(int32_t dispid, int32_t argument) {
    loop_.Post([this, dispid, argument] {
      object_->emitSignal(kEventSignal).onInterface(kDbusInterface).withArguments(dispid, argument);
    });
  }

 private:
  // `work` runs on a pool thread and returns what finishes the call on the loop's thread.
  void Serve(sdbus::MethodCall call, const std::string& what, bool writing,
             std::function<Finish()> work) {
    const std::string sender = call.getSender();
    const uint64_t id = nextId_++;
    pending_.emplace(id, Pending{std::move(call)});

    std::function<void()> run = [this, id, work = std::move(work)] {
      Finish finish = work();
      loop_.Post([this, id, finish = std::move(finish)] {
        std::optional<Pending> p = Take(id);
        if (!p) return;
        sdbus::MethodReply reply = p->call.createReply();
        finish(reply);
        reply.send();
      });
    };
    if (!writing) {
      Start(id, std::move(run));
      return;
    }
    CheckAccess(id, sender, what, std::move(run));
  }

  void Fail(uint64_t id, const sdbus::Error& error) {
    if (std::optional<Pending> p = Take(id)) p->call.createErrorReply(error).send();
  }

  void Start(uint64_t id, std::function<void()> run) {
    if (pool_.Post(std::move(run))) return;
    Fail(id, sdbus::Error(kNoServer, "the daemon is stopping"));
  }

  std::optional<Pending> Take(uint64_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    std::optional<Pending> p(std::move(it->second));
    pending_.erase(it);
    return p;
  }

  // Asks the bus who `sender` is, then runs the call or refuses it.
  void CheckAccess(uint64_t id, const std::string& sender, const std::string& what,
                   std::function<void()> run) {
    auto decide = [this, id, sender, what, run = std::move(run)](
                      const sdbus::Error* error, std::map<std::string, sdbus::Variant> creds) {
      CallerCredentials caller;
      bool known = error == nullptr;
      uint32_t pid = 0;
      if (known) {
        auto uid = creds.find("UnixUserID");
        if (uid != creds.end() && uid->second.containsValueOfType<uint32_t>()) {
          caller.uid = uid->second.get<uint32_t>();
        } else {
          known = false;
        }
        auto groups = creds.find("UnixGroupIDs");
        if (groups != creds.end() && groups->second.containsValueOfType<std::vector<uint32_t>>()) {
          caller.groups = groups->second.get<std::vector<uint32_t>>();
          caller.groupsKnown = true;
        }
        auto process = creds.find("ProcessID");
        if (process != creds.end() && process->second.containsValueOfType<uint32_t>()) {
          pid = process->second.get<uint32_t>();
        }
      }
      if (known && policy_.AllowsWriting(caller)) {
        Start(id, run);
        return;
      }
      std::string who =
          known ? "uid " + std::to_string(caller.uid) : std::string("an unknown caller");
      if (pid != 0) who += " (pid " + std::to_string(pid) + ")";
      Journal(Priority::kWarning, "refused " + what + " to " + who + " at " + sender +
                                      ": only root and the group " + policy_.groupName() +
                                      " may change the reader");
      Fail(id, sdbus::Error(kAccessDenied, what +
                                               " changes the reader: only root and members of "
                                               "the group " +
                                               policy_.groupName() + " may call it"));
    };
    if (sender.empty()) {
      decide(nullptr, {});
      return;
    }
    try {
      busDaemon_->callMethodAsync("GetConnectionCredentials")
          .onInterface(kBusDaemonName)
          .withArguments(sender)
          .uponReplyInvoke(std::move(decide));
    } catch (const sdbus::Error& e) {
      Journal(Priority::kWarning, "cannot ask the bus who " + sender + " is: " + e.getMessage());
      Fail(id, sdbus::Error(kAccessDenied, "the caller is not known"));
    }
  }

  void Method(const char* name, const char* in, std::vector<std::string> inNames, const char* out,
              std::vector<std::string> outNames, std::function<void(sdbus::MethodCall)> handler) {
    object_->registerMethod(kDbusInterface, name, in, inNames, out, outNames, std::move(handler));
  }

  static Finish ReplyRet(int32_t ret) {
    return [ret](sdbus::MethodReply& r) { r << ret; };
  }

  void Register() {
    Method("Test", "i", {"a"}, "", {}, [this](sdbus::MethodCall call) {
      int32_t a = 0;
      call >> a;
      Serve(std::move(call), "Test", false, [this, a]() -> Finish {
        calls_.Test(a);
        return [](sdbus::MethodReply&) {};
      });
    });

    Method("OpenReader", "ii", {"DeviceId", "ret"}, "i", {"ret"}, [this](sdbus::MethodCall call) {
      int32_t DeviceId = 0, ret = 0;
      call >> DeviceId >> ret;
      Serve(std::move(call), "OpenReader", false, [this, DeviceId, ret]() mutable -> Finish {
        calls_.OpenReader(DeviceId, ret);
        return ReplyRet(ret);
      });
    });

    // The methods of the shape (handle, ret) -> ret.
    using HandleCall = void (ClientCalls::*)(int32_t, int32_t&);
    const struct {
      const char* name;
      HandleCall call;
    } handleCalls[] = {
        {"CloseReader", &ClientCalls::CloseReader},
        {"BeginCapture", &ClientCalls::BeginCapture},
        {"StopCapture", &ClientCalls::StopCapture},
        {"SensorSelect", &ClientCalls::SensorSelect},
    };
    for (const auto& h : handleCalls) {
      const HandleCall method = h.call;
      const std::string name = h.name;
      Method(h.name, "ii", {"handle", "ret"}, "i", {"ret"},
             [this, method, name](sdbus::MethodCall call) {
               int32_t handle = 0, ret = 0;
               call >> handle >> ret;
               Serve(std::move(call), name, false, [this, method, handle, ret]() mutable -> Finish {
                 (calls_.*method)(handle, ret);
                 return ReplyRet(ret);
               });
             });
    }

    Method("GetSensorAction", "iiivi", {"handle", "Code", "Param1", "pSa", "DataSize"}, "iivi",
           {"Code", "Param1", "pSa", "DataSize"}, [this](sdbus::MethodCall call) {
             int32_t handle = 0, Code = 0, Param1 = 0, DataSize = 0;
             call >> handle >> Code >> Param1;
             auto pSa = std::make_shared<BufferArg>(dbus::ReadBuffer(call));
             call >> DataSize;
             Serve(std::move(call), "GetSensorAction", false,
                   [this, handle, Code, Param1, pSa, DataSize]() mutable -> Finish {
                     calls_.GetSensorAction(handle, Code, Param1, SpanOf(*pSa), DataSize);
                     return [Code, Param1, pSa, DataSize](sdbus::MethodReply& r) {
                       r << Code << Param1;
                       dbus::AppendBuffer(r, *pSa);
                       r << DataSize;
                     };
                   });
           });

    Method("GetReaderInfo", "iivi", {"handle", "itemindex", "Buffer", "ret"}, "vi",
           {"Buffer", "ret"}, [this](sdbus::MethodCall call) {
             int32_t handle = 0, itemindex = 0, ret = 0;
             call >> handle >> itemindex;
             auto buffer = std::make_shared<BufferArg>(dbus::ReadBuffer(call));
             call >> ret;
             Serve(std::move(call), "GetReaderInfo", false,
                   [this, handle, itemindex, buffer, ret]() mutable -> Finish {
                     calls_.GetReaderInfo(handle, itemindex, SpanOf(*buffer), ret);
                     return [buffer, ret](sdbus::MethodReply& r) {
                       dbus::AppendBuffer(r, *buffer);
                       r << ret;
                     };
                   });
           });

    Method("CtrlReader", "iiii", {"handle", "CtrlCode", "Value", "ret"}, "i", {"ret"},
           [this](sdbus::MethodCall call) {
             int32_t handle = 0, CtrlCode = 0, Value = 0, ret = 0;
             call >> handle >> CtrlCode >> Value >> ret;
             Serve(std::move(call), "CtrlReader code " + std::to_string(CtrlCode),
                   IsWritingControlCode(CtrlCode),
                   [this, handle, CtrlCode, Value, ret]() mutable -> Finish {
                     calls_.CtrlReader(handle, CtrlCode, Value, ret);
                     return ReplyRet(ret);
                   });
           });

    Method("OpenLogger", "ii", {"flag", "ret"}, "i", {"ret"}, [this](sdbus::MethodCall call) {
      int32_t flag = 0, ret = 0;
      call >> flag >> ret;
      Serve(std::move(call), "OpenLogger", false, [this, flag, ret]() mutable -> Finish {
        calls_.OpenLogger(flag, ret);
        return ReplyRet(ret);
      });
    });

    Method("CtrlReaderBlock", "iivi", {"handle", "CtrlCode", "Buffer", "ret"}, "vi",
           {"Buffer", "ret"}, [this](sdbus::MethodCall call) {
             int32_t handle = 0, CtrlCode = 0, ret = 0;
             call >> handle >> CtrlCode;
             auto buffer = std::make_shared<BufferArg>(dbus::ReadBuffer(call));
             call >> ret;
             Serve(std::move(call), "CtrlReaderBlock code " + std::to_string(CtrlCode), true,
                   [this, handle, CtrlCode, buffer, ret]() mutable -> Finish {
                     calls_.CtrlReaderBlock(handle, CtrlCode, SpanOf(*buffer), ret);
                     return [buffer, ret](sdbus::MethodReply& r) {
                       dbus::AppendBuffer(r, *buffer);
                       r << ret;
                     };
                   });
           });

    object_->registerSignal(kDbusInterface, kEventSignal, "ii", {"dispid", "argument"});
    object_->finishRegistration();
  }

  BusLoop& loop_;
  ClientCalls& calls_;
  CallPool& pool_;
  AccessPolicy policy_;
  std::unique_ptr<sdbus::IObject> object_;
  std::unique_ptr<sdbus::IProxy> busDaemon_;
  // Touched on the loop's thread only.
  std::map<uint64_t, Pending> pending_;
  uint64_t nextId_ = 1;
};

DbusObject::DbusObject(sdbus::IConnection& connection, BusLoop& loop, ClientCalls& calls,
                       CallPool& pool, AccessPolicy policy)
    : impl_(std::make_unique<Impl>(connection, loop, calls, pool, std::move(policy))) {}

DbusObject::~DbusObject() = default;

void DbusObject::RequestName(sdbus::IConnection& connection) {
  connection.requestName(kDbusBusName);
}

void DbusObject::ReleaseName(sdbus::IConnection& connection) {
  connection.releaseName(kDbusBusName);
}

void DbusObject::EmitEvent(int32_t dispid, int32_t argument) { impl_->EmitEvent(dispid, argument); }

}  // namespace sivrek::daemon
