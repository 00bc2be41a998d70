// The host's client interface as one D-Bus object: the ten methods of IFpDevCtl and
// CtrlReaderBlock on interface org.sivrek.Sivrek1.FpDevCtl at /org/sivrek/Sivrek1/FpDevCtl,
// with the COM interface's method and parameter names. In/out parameters are passed in and
// returned; a client's byte buffer is a variant, a byte array when it holds "ay" (its length is
// the buffer's size) and not a byte array otherwise, and the buffer comes back filled. Test
// raises the signal Event with what the COM event carries (DISPID 1 and the number of queued
// actions); ActionQueued(code, actionCount) goes out each time an action is queued, so clients
// wait for it instead of polling, and VerdictChanged(verdict) each time the finger detector's
// verdict (item 301) changes during capture. The interface as introspected is the file
// org.sivrek.Sivrek1.FpDevCtl.xml.
//
// Each method is one row of a table (name, in and out signatures with their argument names, who
// may call it, and the call on the client interface), registered as one vtable. Calls are read
// on the bus loop's thread and carried out on the call pool's threads, several at once, on the
// host's client object, as the COM server calls it; the replies go back through the loop. Who
// each connection is comes from the bus once (bus_callers.h); the bounds on what one connection,
// one user and all callers may have held, and the pool's turns, go by it. The calls that capture
// or change the reader are decided first (caller_gate.h: the access policy, the polkit
// authority); a refused call is answered with org.freedesktop.DBus.Error.AccessDenied and logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/client_interface.h"
#include "host/linux/access_policy.h"
#include "host/linux/bus_loop.h"
#include "host/linux/call_pool.h"

namespace sdbus {
class IConnection;
class IObject;
class IProxy;
}  // namespace sdbus

namespace sivrek::daemon {

inline constexpr char kEventSignal[] = "Event";
inline constexpr char kActionQueuedSignal[] = "ActionQueued";
inline constexpr char kVerdictChangedSignal[] = "VerdictChanged";
inline constexpr char kAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";

class DbusObject {
 public:
  // Registers the object on `connection`; `client` (the host's client object) and `pool` must
  // outlive it. `askAuthority`: whether the polkit authority decides what the policy does not
  // allow outright (the system bus).
  DbusObject(sdbus::IConnection& connection, BusLoop& loop, ClientInterface& client, CallPool& pool,
             AccessPolicy policy, bool askAuthority = false);
  ~DbusObject();

  DbusObject(const DbusObject&) = delete;
  DbusObject& operator=(const DbusObject&) = delete;

  // Takes and gives back the daemon's bus name, org.sivrek.Sivrek1 (sdbus::Error when the bus
  // refuses). Only on the loop's thread once the loop runs.
  static void RequestName(sdbus::IConnection& connection);
  static void ReleaseName(sdbus::IConnection& connection);

  // Emits Event(dispid, argument); any thread.
  void EmitEvent(int32_t dispid, int32_t argument);
  // Emits ActionQueued(code, actionCount); any thread.
  void EmitActionQueued(int32_t code, int32_t actionCount);
  // Emits VerdictChanged(verdict); any thread.
  void EmitVerdictChanged(const std::string& verdict);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sivrek::daemon
