#include "host/linux/dbus_object.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/linux/bus_callers.h"
#include "host/linux/caller_gate.h"
#include "host/linux/dbus_bytes.h"
#include "host/linux/service_notify.h"
#include "sivrek/client.h"

namespace sivrek::daemon {
namespace {

using dbus::BufferArg;

constexpr char kBusDaemonName[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
constexpr char kNoServer[] = "org.freedesktop.DBus.Error.NoServer";

constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";

// A call whose reply is still to be sent. It stays on the loop's thread; the pool's threads see
// only its number (and read its byte array in place, while it is kept here).
struct Pending {
  sdbus::MethodCall call;
  std::string sender;
  std::size_t bytes = 0;    // of the byte array it holds
  bool senderGone = false;  // the sender left the bus: no reply is sent
  std::string user;         // whose user's bound it counts in, once the bus has said
};

// The bounds on what callers may have the daemon hold. A client of the reader calls from one
// or two threads (one polling for actions, one asking information or waiting in OpenReader or
// BeginCapture), so four calls in flight per connection leave room to spare; beyond that a
// connection only queues work that delays the others. A user's connections together hold at
// most 64 calls and 4 MiB of byte arrays (thirteen image buffers), so that one user opening
// many connections gains nothing on the others. The daemon as a whole holds at most 512 calls
// and 8 MiB of callers' byte arrays, except that a connection the bus has said who it is, with
// nothing in flight, is always heard (its user's bound holds it): a flood of connections or of
// large buffers cannot lock a quiet client out.
inline constexpr std::size_t kCallsPerSender = 4;
inline constexpr std::size_t kCallsPerUser = 64;
inline constexpr std::size_t kBytesPerUser = 4u << 20;
inline constexpr std::size_t kCallsInAll = 512;
inline constexpr std::size_t kBytesInAll = 8u << 20;
// The raw read's block is the largest a block code takes: the request and up to 65,535 bytes.
inline constexpr std::size_t kLargestBlock = kRawRequestSize + 0xFFFF;

// Who may call a method (access_policy.h).
enum class Access {
  kAnyone,    // reads what the host knows
  kCaptures,  // images reach the caller, or capture starts or stops
  kByCode,    // CtrlReader, CtrlReaderBlock: as the control code's effect says
};

// A call's arguments as plain values: its ints in the order of the in signature, and its one
// buffer (a variant) if it has one.
struct Args {
  std::array<int32_t, 4> n{};
  BufferArg buffer;

  ByteArray Bytes() {
    if (!buffer.bytes) return std::nullopt;
    return std::span<uint8_t>(*buffer.bytes);
  }
};

// One method of the interface. The in signature holds ints and at most one variant (the
// buffer); every out argument is an in argument of the same name, sent back as the call left it.
struct MethodRow {
  const char* name;
  const char* in;
  std::vector<std::string> inNames;
  const char* out;
  std::vector<std::string> outNames;
  Access access;
  int codeArg;  // which int is the control code (named in the log, and ruling kByCode); -1
  void (*call)(ClientInterface& client, Args& a);
  std::size_t bufferLimit = 0;  // the longest buffer the method can use
};

// A poll carries back only what it returns: a byte array holding the action's DataSize bytes, or
// none for an action without data or when nothing is handed out, whatever the size of the array
// the client sent; a client's first DataSize bytes are those it would have found in its own
// buffer. A buffer that is not a byte array comes back as it went. DataSize itself answers as
// it does without the bus (left as sent for an action without data).
void PollCarryingItsData(ClientInterface& c, Args& a) {
  if (!a.buffer.bytes) {
    c.GetSensorAction(a.n[0], a.n[1], a.n[2], std::nullopt, a.n[3]);
    return;
  }
  std::vector<uint8_t>& bytes = *a.buffer.bytes;
  bytes.resize(static_cast<std::size_t>(kImageBufferSize));  // room for the largest image
  const int32_t sent = a.n[3];
  constexpr int32_t kNotSet = std::numeric_limits<int32_t>::min();
  a.n[3] = kNotSet;  // the interface sets DataSize only for an action with data, or none at all
  c.GetSensorAction(a.n[0], a.n[1], a.n[2], std::span<uint8_t>(bytes), a.n[3]);
  const bool withData = a.n[3] != kNotSet && a.n[1] != kActionNone && a.n[3] > 0;
  bytes.resize(withData ? std::min(static_cast<std::size_t>(a.n[3]), bytes.size()) : 0);
  if (a.n[3] == kNotSet) a.n[3] = sent;
}

// The interface, one method a row.
const std::vector<MethodRow>& Methods() {
  using C = ClientInterface;
  // clang-format off
  static const std::vector<MethodRow> rows = {
    {"Test", "i", {"a"}, "", {}, Access::kAnyone, -1,
     [](C& c, Args& a) { c.Test(a.n[0]); }},
    {"OpenReader", "ii", {"DeviceId", "ret"}, "i", {"ret"}, Access::kAnyone, -1,
     [](C& c, Args& a) { c.OpenReader(a.n[0], a.n[1]); }},
    {"CloseReader", "ii", {"handle", "ret"}, "i", {"ret"}, Access::kCaptures, -1,
     [](C& c, Args& a) { c.CloseReader(a.n[0], a.n[1]); }},
    {"BeginCapture", "ii", {"handle", "ret"}, "i", {"ret"}, Access::kCaptures, -1,
     [](C& c, Args& a) { c.BeginCapture(a.n[0], a.n[1]); }},
    {"GetSensorAction", "iiivi", {"handle", "Code", "Param1", "pSa", "DataSize"},
     "iivi", {"Code", "Param1", "pSa", "DataSize"}, Access::kCaptures, -1,
     PollCarryingItsData, kImageBufferSize},
    {"GetReaderInfo", "iivi", {"handle", "itemindex", "Buffer", "ret"},
     "vi", {"Buffer", "ret"}, Access::kAnyone, -1,
     [](C& c, Args& a) { c.GetReaderInfo(a.n[0], a.n[1], a.Bytes(), a.n[2]); },
     kExchangeBufferSize},
    {"CtrlReader", "iiii", {"handle", "CtrlCode", "Value", "ret"},
     "i", {"ret"}, Access::kByCode, 1,
     [](C& c, Args& a) { c.CtrlReader(a.n[0], a.n[1], a.n[2], a.n[3]); }},
    {"StopCapture", "ii", {"handle", "ret"}, "i", {"ret"}, Access::kCaptures, -1,
     [](C& c, Args& a) { c.StopCapture(a.n[0], a.n[1]); }},
    {"SensorSelect", "ii", {"handle", "ret"}, "i", {"ret"}, Access::kAnyone, -1,
     [](C& c, Args& a) { c.SensorSelect(a.n[0], a.n[1]); }},
    {"OpenLogger", "ii", {"flag", "ret"}, "i", {"ret"}, Access::kAnyone, -1,
     [](C& c, Args& a) { c.OpenLogger(a.n[0], a.n[1]); }},
    {"CtrlReaderBlock", "iivi", {"handle", "CtrlCode", "Buffer", "ret"},
     "vi", {"Buffer", "ret"}, Access::kByCode, 1,
     [](C& c, Args& a) { c.CtrlReaderBlock(a.n[0], a.n[1], a.Bytes(), a.n[2]); },
     kLargestBlock},
  };
  // clang-format on
  return rows;
}

// Where each out argument comes from: the index of its int among the in ints, or -1 for the
// buffer.
std::vector<int> OutSlots(const MethodRow& row) {
  std::vector<int> slots;
  for (std::size_t o = 0; o < row.outNames.size(); ++o) {
    int ints = 0;
    int slot = -2;
    for (std::size_t i = 0; i < row.inNames.size(); ++i) {
      const bool isInt = row.in[i] == 'i';
      if (row.inNames[i] == row.outNames[o]) slot = isInt ? ints : -1;
      if (isInt) ++ints;
    }
    slots.push_back(slot);
  }
  return slots;
}

Args ReadArgs(const MethodRow& row, sdbus::MethodCall& call) {
  Args a;
  std::size_t ints = 0;
  for (const char* t = row.in; *t != '\0'; ++t) {
    if (*t == 'i') {
      call >> a.n[ints++];
    } else {
      a.buffer = dbus::ReadBuffer(call, row.bufferLimit);
    }
  }
  return a;
}

// What finishes a call on the loop's thread: writes the reply's arguments.
using Finish = std::function<void(sdbus::MethodReply&)>;

}  // namespace

class DbusObject::Impl {
 public:
  Impl(sdbus::IConnection& connection, BusLoop& loop, ClientInterface& client, CallPool& pool,
       AccessPolicy policy, bool askAuthority)
      : loop_(loop),
        client_(client),
        pool_(pool),
        callers_(connection),
        gate_(connection, std::move(policy), askAuthority),
        object_(sdbus::createObject(connection, kDbusObjectPath)),
        busDaemon_(sdbus::createProxy(connection, kBusDaemonName, kBusDaemonPath)) {
    Register();
  }

  void EmitEvent(int32_t dispid, int32_t argument) {
    // Only plain values cross to the loop's thread, so other threads may raise events. The posted
    // work holds `this`, so the object must not be destroyed while the loop can still run it.
    loop_.Post([this, dispid, argument] {
      object_->emitSignal(kEventSignal).onInterface(kDbusInterface).withArguments(dispid, argument);
    });
  }

  void EmitActionQueued(int32_t code, int32_t actionCount) {
    loop_.Post([this, code, actionCount] {
      object_->emitSignal(kActionQueuedSignal)
          .onInterface(kDbusInterface)
          .withArguments(code, actionCount);
    });
  }

  void EmitVerdictChanged(const std::string& verdict) {
    loop_.Post([this, verdict] {
      object_->emitSignal(kVerdictChangedSignal).onInterface(kDbusInterface).withArguments(verdict);
    });
  }

 private:
  // Call `id` of a caller the bus has said who it is: counted in its user's bound, or refused.
  void Admit(uint64_t id, const BusCaller& who, const std::string& what, Effect effect,
             std::function<Finish()> work) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Pending& p = it->second;
    const std::string user = who.UserKey(p.sender);
    Held& held = byUser_[user];
    if (held.calls >= kCallsPerUser || held.bytes + p.bytes > kBytesPerUser) {
      const std::size_t calls = held.calls;
      if (held.calls == 0) byUser_.erase(user);
      Fail(id, sdbus::Error(kLimitsExceeded,
                            "this user has " + std::to_string(calls) +
                                " calls under way, as much as the daemon takes from one user"));
      return;
    }
    ++held.calls;
    held.bytes += p.bytes;
    p.user = user;
    Serve(id, who, what, effect, std::move(work));
  }

  // `work` runs on a pool thread and returns what finishes the call on the loop's thread.
  void Serve(uint64_t id, const BusCaller& who, const std::string& what, Effect effect,
             std::function<Finish()> work) {
    std::function<void()> run = [this, id, work = std::move(work)] {
      Finish finish = work();
      loop_.Post([this, id, finish = std::move(finish)] {
        std::optional<Pending> p = Take(id);
        if (!p || p->senderGone) return;
        sdbus::MethodReply reply = p->call.createReply();
        finish(reply);
        reply.send();
      });
    };
    if (effect == Effect::kRead) {
      Start(id, std::move(run));
      return;
    }
    CheckAccess(id, pending_.at(id).sender, who, what, effect, std::move(run));
  }

  void Fail(uint64_t id, const sdbus::Error& error) {
    std::optional<Pending> p = Take(id);
    if (p && !p->senderGone) p->call.createErrorReply(error).send();
  }

  void Start(uint64_t id, std::function<void()> run) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    if (it->second.senderGone) {
      Take(id);  // left while the bus was asked who it is
      return;
    }
    if (pool_.Post(it->second.user, it->second.sender, id, std::move(run))) return;
    Fail(id, sdbus::Error(kNoServer, "the daemon is stopping"));
  }

  // Whether `sender` may have one more call held, of a buffer of `bytes` (its user's bound is
  // seen to once the bus has said who it is).
  bool Admits(const std::string& sender, std::size_t bytes) const {
    auto it = inFlight_.find(sender);
    const std::size_t held = it == inFlight_.end() ? 0 : it->second;
    if (held >= kCallsPerSender) return false;
    if (held == 0 && callers_.Known(sender) != nullptr) return true;
    return pending_.size() < kCallsInAll && heldBytes_ + bytes <= kBytesInAll;
  }

  uint64_t Hold(sdbus::MethodCall call, std::string sender, std::size_t bytes) {
    const uint64_t id = nextId_++;
    ++inFlight_[sender];
    heldBytes_ += bytes;
    pending_.emplace(id, Pending{std::move(call), std::move(sender), bytes, false, {}});
    return id;
  }

  // Ends call `id`: it is no longer held, whether answered or not.
  std::optional<Pending> Take(uint64_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    std::optional<Pending> p(std::move(it->second));
    pending_.erase(it);
    auto held = inFlight_.find(p->sender);
    if (held != inFlight_.end() && --held->second == 0) inFlight_.erase(held);
    heldBytes_ -= p->bytes;
    auto user = p->user.empty() ? byUser_.end() : byUser_.find(p->user);
    if (user != byUser_.end()) {
      user->second.bytes -= p->bytes;
      if (--user->second.calls == 0) byUser_.erase(user);
    }
    return p;
  }

  // A connection left the bus: its calls not yet begun are dropped, and the replies of those
  // under way are not sent.
  void SenderLeft(const std::string& sender) {
    callers_.Left(sender);
    if (inFlight_.find(sender) == inFlight_.end()) return;
    for (const uint64_t id : pool_.Drop(sender)) Take(id);
    for (auto& [id, p] : pending_) {
      if (p.sender == sender) p.senderGone = true;
    }
  }

  // Asks who `sender` is and whether it may have `effect`, then runs the call or refuses it.
  void CheckAccess(uint64_t id, const std::string& sender, const BusCaller& who,
                   const std::string& what, Effect effect, std::function<void()> run) {
    gate_.Decide(sender, who, effect, what,
                 [this, id, run = std::move(run)](bool allowed, const std::string& message) {
                   if (allowed) {
                     Start(id, run);
                   } else {
                     Fail(id, sdbus::Error(kAccessDenied, message));
                   }
                 });
  }

  // Registers every row of the table, and the signal, as one vtable.
  void Register() {
    for (const MethodRow& row : Methods()) {
      object_->registerMethod(kDbusInterface, row.name, row.in, row.inNames, row.out, row.outNames,
                              [this, &row, slots = OutSlots(row)](sdbus::MethodCall call) {
                                Dispatch(row, slots, std::move(call));
                              });
    }
    object_->registerSignal(kDbusInterface, kEventSignal, "ii", {"dispid", "argument"});
    object_->registerSignal(kDbusInterface, kActionQueuedSignal, "ii", {"code", "actionCount"});
    object_->registerSignal(kDbusInterface, kVerdictChangedSignal, "s", {"verdict"});
    object_->finishRegistration();
    busDaemon_->uponSignal("NameOwnerChanged")
        .onInterface(kBusDaemonName)
        .call([this](const std::string& name, const std::string&, const std::string& owner) {
          if (owner.empty()) SenderLeft(name);
        });
    busDaemon_->finishRegistration();
  }

  std::string TooMany(const std::string& sender) const {
    auto it = inFlight_.find(sender);
    if (it != inFlight_.end() && it->second >= kCallsPerSender) {
      return "this connection has " + std::to_string(it->second) +
             " calls under way, the most the daemon takes from one connection";
    }
    return "the daemon has as many calls under way as it takes: try again";
  }

  // Reads the call's arguments and serves it; `slots` tells where each out argument comes from.
  void Dispatch(const MethodRow& row, const std::vector<int>& slots, sdbus::MethodCall call) {
    std::string sender = call.getSender();
    if (!Admits(sender, 0)) {
      call.createErrorReply(sdbus::Error(kLimitsExceeded, TooMany(sender))).send();
      return;
    }
    // A buffer larger than the method can use is refused here (InvalidArgs), before anything
    // of it is copied; a byte array is read in place.
    auto args = std::make_shared<Args>(ReadArgs(row, call));
    const std::size_t bytes = args->buffer.source.size();
    if (!Admits(sender, bytes)) {
      call.createErrorReply(sdbus::Error(kLimitsExceeded, TooMany(sender))).send();
      return;
    }
    std::string what = row.name;
    if (row.codeArg >= 0) what += " code " + std::to_string(args->n[row.codeArg]);
    const Effect effect = row.access == Access::kAnyone ? Effect::kRead
                          : row.access == Access::kCaptures
                              ? Effect::kCapture
                              : EffectOfControlCode(args->n[row.codeArg]);
    const uint64_t id = Hold(std::move(call), sender, bytes);
    std::function<Finish()> work = [this, &row, &slots, args]() -> Finish {
      args->buffer.TakeBytes();
      row.call(client_, *args);
      return [&slots, args](sdbus::MethodReply& reply) {
        for (const int slot : slots) {
          if (slot >= 0) {
            reply << args->n[slot];
          } else {
            dbus::AppendBuffer(reply, args->buffer);
          }
        }
      };
    };
    callers_.Lookup(sender, [this, id, what, effect, work = std::move(work)](const BusCaller& who) {
      Admit(id, who, what, effect, work);
    });
  }

  BusLoop& loop_;
  ClientInterface& client_;
  CallPool& pool_;
  BusCallers callers_;
  CallerGate gate_;
  std::unique_ptr<sdbus::IObject> object_;
  std::unique_ptr<sdbus::IProxy> busDaemon_;
  // Touched on the loop's thread only.
  std::map<uint64_t, Pending> pending_;
  struct Held {
    std::size_t calls = 0;
    std::size_t bytes = 0;
  };
  std::map<std::string, std::size_t> inFlight_;  // calls held, per sender
  std::map<std::string, Held> byUser_;           // calls admitted, per user
  std::size_t heldBytes_ = 0;                    // of the byte arrays held
  uint64_t nextId_ = 1;
};

DbusObject::DbusObject(sdbus::IConnection& connection, BusLoop& loop, ClientInterface& client,
                       CallPool& pool, AccessPolicy policy, bool askAuthority)
    : impl_(std::make_unique<Impl>(connection, loop, client, pool, std::move(policy),
                                   askAuthority)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
DbusObject::~DbusObject() = default;

void DbusObject::RequestName(sdbus::IConnection& connection) {
  connection.requestName(kDbusBusName);
}

void DbusObject::ReleaseName(sdbus::IConnection& connection) {
  connection.releaseName(kDbusBusName);
}

void DbusObject::EmitEvent(int32_t dispid, int32_t argument) { impl_->EmitEvent(dispid, argument); }

void DbusObject::EmitActionQueued(int32_t code, int32_t actionCount) {
  impl_->EmitActionQueued(code, actionCount);
}

void DbusObject::EmitVerdictChanged(const std::string& verdict) {
  impl_->EmitVerdictChanged(verdict);
}

}  // namespace sivrek::daemon
