#include "host/linux/dbus_object.h"

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <utility>
#include <vector>

#include "host/linux/service_notify.h"
#include "sivrek/client.h"

namespace sivrek::daemon {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kBusDaemonName[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
constexpr char kNoServer[] = "org.freedesktop.DBus.Error.NoServer";

// A client's buffer as its call brought it: the bytes when the variant held a byte array.
std::optional<Bytes> BytesOf(const sdbus::Variant& buffer) {
  if (!buffer.containsValueOfType<Bytes>()) return std::nullopt;
  return buffer.get<Bytes>();
}

ClientBuffer SpanOf(std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return std::span<uint8_t>(*bytes);
}

// A call whose reply is still to be sent. It stays on the loop's thread; the pool's threads see
// only its number.
struct PendingBase {
  virtual ~PendingBase() = default;
  virtual void Fail(const sdbus::Error& error) = 0;
};

template <class... R>
struct Pending final : PendingBase {
  sdbus::Result<R...> result;
  sdbus::Variant original;  // the client's buffer, sent back as it came when it is no byte array
  void Fail(const sdbus::Error& error) override { result.returnError(error); }
  sdbus::Variant BufferReply(const std::optional<Bytes>& bytes) const {
    return bytes ? sdbus::Variant(*bytes) : original;
  }
};

}  // namespace

class DbusObject::Impl {
 public:
  Impl(DbusObject& owner, sdbus::IConnection& connection, BusLoop& loop, ClientCalls& calls,
       CallPool& pool, AccessPolicy policy)
      : owner_(owner),
        loop_(loop),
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
  // Work runs on a pool thread and returns what finishes the call on the loop's thread.
  template <class... R>
  using Finish = std::function<void(Pending<R...>&)>;

  template <class... R, class Work>
  void Serve(sdbus::Result<R...>&& result, sdbus::Variant original, const std::string& what,
             bool writing, Work work) {
    auto pending = std::make_unique<Pending<R...>>();
    pending->result = std::move(result);
    pending->original = std::move(original);
    const uint64_t id = nextId_++;
    pending_.emplace(id, std::move(pending));

    std::function<void()> run = [this, id, work = std::move(work)]() mutable {
      Finish<R...> finish = work();
      loop_.Post([this, id, finish = std::move(finish)] {
        auto node = Take(id);
        if (node) finish(static_cast<Pending<R...>&>(*node));
      });
    };
    if (!writing) {
      Start(id, std::move(run));
      return;
    }
    const sdbus::Message* call = object_->getCurrentlyProcessedMessage();
    const std::string sender = call != nullptr ? call->getSender() : std::string();
    CheckAccess(id, sender, what, std::move(run));
  }

  void Start(uint64_t id, std::function<void()> run) {
    if (pool_.Post(std::move(run))) return;
    if (auto node = Take(id)) node->Fail(sdbus::Error(kNoServer, "the daemon is stopping"));
  }

  std::unique_ptr<PendingBase> Take(uint64_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return nullptr;
    std::unique_ptr<PendingBase> node = std::move(it->second);
    pending_.erase(it);
    return node;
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
      owner_.refusals_.fetch_add(1);
      std::string who = known ? "uid " + std::to_string(caller.uid) : std::string("an unknown caller");
      if (pid != 0) who += " (pid " + std::to_string(pid) + ")";
      Journal(Priority::kWarning, "refused " + what + " to " + who + " at " + sender +
                                      ": only root and the group " + policy_.groupName() +
                                      " may change the reader");
      if (auto node = Take(id)) {
        node->Fail(sdbus::Error(kAccessDenied, what + " changes the reader: only root and members of "
                                                   "the group " + policy_.groupName() + " may call it"));
      }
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
      if (auto node = Take(id)) node->Fail(sdbus::Error(kAccessDenied, "the caller is not known"));
    }
  }

  void Register() {
    auto& o = *object_;
    const char* I = kDbusInterface;

    o.registerMethod("Test").onInterface(I).withInputParamNames("a").implementedAs(
        [this](sdbus::Result<>&& result, int32_t a) {
          Serve(std::move(result), sdbus::Variant{}, "Test", false, [this, a]() -> Finish<> {
            calls_.Test(a);
            return [](Pending<>& p) { p.result.returnResults(); };
          });
        });

    o.registerMethod("OpenReader")
        .onInterface(I)
        .withInputParamNames("DeviceId", "ret")
        .withOutputParamNames("ret")
        .implementedAs([this](sdbus::Result<int32_t>&& result, int32_t DeviceId, int32_t ret) {
          Serve(std::move(result), sdbus::Variant{}, "OpenReader", false,
                         [this, DeviceId, ret]() mutable -> Finish<int32_t> {
                           calls_.OpenReader(DeviceId, ret);
                           return [ret](Pending<int32_t>& p) { p.result.returnResults(ret); };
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
      const HandleCall call = h.call;
      const std::string name = h.name;
      o.registerMethod(name)
          .onInterface(I)
          .withInputParamNames("handle", "ret")
          .withOutputParamNames("ret")
          .implementedAs([this, call, name](sdbus::Result<int32_t>&& result, int32_t handle,
                                            int32_t ret) {
            Serve(std::move(result), sdbus::Variant{}, name, false,
                           [this, call, handle, ret]() mutable -> Finish<int32_t> {
                             (calls_.*call)(handle, ret);
                             return [ret](Pending<int32_t>& p) { p.result.returnResults(ret); };
                           });
          });
    }

    o.registerMethod("GetSensorAction")
        .onInterface(I)
        .withInputParamNames("handle", "Code", "Param1", "pSa", "DataSize")
        .withOutputParamNames("Code", "Param1", "pSa", "DataSize")
        .implementedAs([this](sdbus::Result<int32_t, int32_t, sdbus::Variant, int32_t>&& result,
                              int32_t handle, int32_t Code, int32_t Param1, sdbus::Variant pSa,
                              int32_t DataSize) {
          using P = Pending<int32_t, int32_t, sdbus::Variant, int32_t>;
          std::optional<Bytes> bytes = BytesOf(pSa);
          Serve(
              std::move(result), std::move(pSa), "GetSensorAction", false,
              [this, handle, Code, Param1, DataSize, bytes = std::move(bytes)]() mutable
              -> Finish<int32_t, int32_t, sdbus::Variant, int32_t> {
                calls_.GetSensorAction(handle, Code, Param1, SpanOf(bytes), DataSize);
                return [Code, Param1, DataSize, bytes = std::move(bytes)](P& p) {
                  p.result.returnResults(Code, Param1, p.BufferReply(bytes), DataSize);
                };
              });
        });

    o.registerMethod("GetReaderInfo")
        .onInterface(I)
        .withInputParamNames("handle", "itemindex", "Buffer", "ret")
        .withOutputParamNames("Buffer", "ret")
        .implementedAs([this](sdbus::Result<sdbus::Variant, int32_t>&& result, int32_t handle,
                              int32_t itemindex, sdbus::Variant Buffer, int32_t ret) {
          using P = Pending<sdbus::Variant, int32_t>;
          std::optional<Bytes> bytes = BytesOf(Buffer);
          Serve(
              std::move(result), std::move(Buffer), "GetReaderInfo", false,
              [this, handle, itemindex, ret, bytes = std::move(bytes)]() mutable
              -> Finish<sdbus::Variant, int32_t> {
                calls_.GetReaderInfo(handle, itemindex, SpanOf(bytes), ret);
                return [ret, bytes = std::move(bytes)](P& p) {
                  p.result.returnResults(p.BufferReply(bytes), ret);
                };
              });
        });

    o.registerMethod("CtrlReader")
        .onInterface(I)
        .withInputParamNames("handle", "CtrlCode", "Value", "ret")
        .withOutputParamNames("ret")
        .implementedAs([this](sdbus::Result<int32_t>&& result, int32_t handle, int32_t CtrlCode,
                              int32_t Value, int32_t ret) {
          Serve(std::move(result), sdbus::Variant{}, "CtrlReader code " + std::to_string(CtrlCode),
                         IsWritingControlCode(CtrlCode),
                         [this, handle, CtrlCode, Value, ret]() mutable -> Finish<int32_t> {
                           calls_.CtrlReader(handle, CtrlCode, Value, ret);
                           return [ret](Pending<int32_t>& p) { p.result.returnResults(ret); };
                         });
        });

    o.registerMethod("OpenLogger")
        .onInterface(I)
        .withInputParamNames("flag", "ret")
        .withOutputParamNames("ret")
        .implementedAs([this](sdbus::Result<int32_t>&& result, int32_t flag, int32_t ret) {
          Serve(std::move(result), sdbus::Variant{}, "OpenLogger", false,
                         [this, flag, ret]() mutable -> Finish<int32_t> {
                           calls_.OpenLogger(flag, ret);
                           return [ret](Pending<int32_t>& p) { p.result.returnResults(ret); };
                         });
        });

    o.registerMethod("CtrlReaderBlock")
        .onInterface(I)
        .withInputParamNames("handle", "CtrlCode", "Buffer", "ret")
        .withOutputParamNames("Buffer", "ret")
        .implementedAs([this](sdbus::Result<sdbus::Variant, int32_t>&& result, int32_t handle,
                              int32_t CtrlCode, sdbus::Variant Buffer, int32_t ret) {
          using P = Pending<sdbus::Variant, int32_t>;
          std::optional<Bytes> bytes = BytesOf(Buffer);
          Serve(
              std::move(result), std::move(Buffer),
              "CtrlReaderBlock code " + std::to_string(CtrlCode), true,
              [this, handle, CtrlCode, ret, bytes = std::move(bytes)]() mutable
              -> Finish<sdbus::Variant, int32_t> {
                calls_.CtrlReaderBlock(handle, CtrlCode, SpanOf(bytes), ret);
                return [ret, bytes = std::move(bytes)](P& p) {
                  p.result.returnResults(p.BufferReply(bytes), ret);
                };
              });
        });

    o.registerSignal(kEventSignal).onInterface(I).withParameters<int32_t, int32_t>("dispid",
                                                                                   "argument");
    o.finishRegistration();
  }

  DbusObject& owner_;
  BusLoop& loop_;
  ClientCalls& calls_;
  CallPool& pool_;
  AccessPolicy policy_;
  std::unique_ptr<sdbus::IObject> object_;
  std::unique_ptr<sdbus::IProxy> busDaemon_;
  // Touched on the loop's thread only.
  std::map<uint64_t, std::unique_ptr<PendingBase>> pending_;
  uint64_t nextId_ = 1;
};

DbusObject::DbusObject(sdbus::IConnection& connection, BusLoop& loop, ClientCalls& calls,
                       CallPool& pool, AccessPolicy policy)
    : impl_(std::make_unique<Impl>(*this, connection, loop, calls, pool, std::move(policy))) {}

DbusObject::~DbusObject() = default;

void DbusObject::RequestName(sdbus::IConnection& connection) { connection.requestName(kDbusBusName); }

void DbusObject::ReleaseName(sdbus::IConnection& connection) { connection.releaseName(kDbusBusName); }

void DbusObject::EmitEvent(int32_t dispid, int32_t argument) { impl_->EmitEvent(dispid, argument); }

}  // namespace sivrek::daemon
