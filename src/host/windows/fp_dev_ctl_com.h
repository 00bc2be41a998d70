// The COM class FpDevCtl: CFpDevCtl publishes the host's client methods through the dual
// interface IFpDevCtl (and IFpDevCtl2, which adds CtrlReaderBlock), the event interface
// _IFpDevCtlEvents with its connection point, and its class factory. Every method returns S_OK;
// results travel in the out-parameters.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include "host/host_runtime.h"

namespace sivrek::windows {

// What the objects tell the server: one lock while an object or a LockServer lock exists.
class ServerLock {
 public:
  virtual ~ServerLock() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// Creates an object (aggregated when `outer` is given, and then only for IID_IUnknown) and asks
// it for `iid`.
HRESULT CreateFpDevCtl(HostRuntime& runtime, HMODULE module, ServerLock* lock, IUnknown* outer,
                       REFIID iid, void** object);

// How a class object makes its objects: CreateFpDevCtl, or another class's of the same shape.
using CreateObjectFn = HRESULT (*)(HostRuntime& runtime, HMODULE module, ServerLock* lock,
                                   IUnknown* outer, REFIID iid, void** object);

// A class object that makes its objects with `create`, with one reference for the caller; its
// LockServer holds `lock` (when given).
IClassFactory* NewClassFactory(HostRuntime& runtime, HMODULE module, ServerLock* lock,
                               CreateObjectFn create);

// The class object of FpDevCtl, with one reference for the caller.
IClassFactory* NewFpDevCtlFactory(HostRuntime& runtime, HMODULE module, ServerLock* lock);

}  // namespace sivrek::windows
