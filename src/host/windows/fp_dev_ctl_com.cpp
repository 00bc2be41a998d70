/*
 * Exposes the host's FpDevCtl client object to COM clients as an aggregatable dual interface with
 * an event source. A class factory calls CreateFpDevCtl, which builds a CFpDevCtl, loads its type
 * information and hands out the requested interface. Calls then arrive directly or through Invoke,
 * have their VARIANT and long arguments adapted, and go on to core_; events travel the other way,
 * through a DispatchSink to the client's IDispatch. The small helper objects are members of
 * CFpDevCtl and share its lifetime and its reference count.
 */
#include "host/windows/fp_dev_ctl_com.h"

#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/windows/call_bound.h"
#include "host/windows/com_identity.h"
#include "host/windows/sivrek_h.h"
#include "sivrek/client.h"

// COM objects end through Release, never by a delete through an interface pointer.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace sivrek::windows {
namespace {

constexpr LCID kUserDefaultLocale = 0x400;

// A client's byte buffer, locked for the length of a call: the VARIANT holds a one-dimensional
// array of bytes by value (VT_ARRAY|VT_UI1), by reference (VT_BYREF|VT_ARRAY|VT_UI1), or a
// VARIANT by reference that holds one of these. Anything else is no byte array.
class LockedBytes {
 public:
  // Each early return leaves array_ null, which bytes() reports as no byte array. A caller thus
  // need not tell a wrong type from a failed lock.
  explicit LockedBytes(VARIANT* value) {
    if (value == nullptr) return;
    // Just one level is unwrapped; a VARIANT reference inside the referenced VARIANT matches none
    // of the types below.
    if (value->vt == (VT_BYREF | VT_VARIANT)) value = value->pvarVal;
    if (value == nullptr) return;
    SAFEARRAY* array = nullptr;
    if (value->vt == (VT_ARRAY | VT_UI1)) {
      array = value->parray;
    } else if (value->vt == (VT_BYREF | VT_ARRAY | VT_UI1) && value->pparray != nullptr) {
      array = *value->pparray;
    }
    if (array == nullptr || SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1) {
      return;
    }
    LONG lower = 0;
    LONG upper = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(array, 1, &upper))) {
      return;
    }
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return;
    array_ = array;
    // Computed in 64 bits because the bounds may lie further apart than a LONG can hold. Bounds 0
    // and 63 give 64 bytes; an empty array, with its upper bound one below the lower, gives 0.
    const LONGLONG count = static_cast<LONGLONG>(upper) - lower + 1;
    bytes_ = std::span<uint8_t>(static_cast<uint8_t*>(data),
                                count > 0 ? static_cast<std::size_t>(count) : 0);
  }
  ~LockedBytes() {
    // Undoes the lock taken in the constructor; until then the client's array cannot be resized or
    // destroyed.
    if (array_ != nullptr) SafeArrayUnaccessData(array_);
  }
  LockedBytes(const LockedBytes&) = delete;
  LockedBytes& operator=(const LockedBytes&) = delete;

  // An empty array still yields a span, of length zero; nullopt is kept for arguments that are no
  // byte array.
  ByteArray bytes() const { return array_ != nullptr ? ByteArray(bytes_) : std::nullopt; }

 private:
  SAFEARRAY* array_ = nullptr;
  std::span<uint8_t> bytes_;
};

// An [in,out] long: read when given, written back when given; a missing one is a local.
class OutLong {
 public:
  // The core works on an int32_t, while the client's variable is a LONG, a distinct type of the
  // same size here. The copy bridges the two and gives the core a place to write even if the
  // client passed null.
  explicit OutLong(LONG* target) : target_(target), value_(target ? *target : 0) {}
  ~OutLong() {
    // The write-back happens when the method's scope ends, so the client sees the final value and
    // not the steps towards it.
    if (target_ != nullptr) *target_ = value_;
  }
  OutLong(const OutLong&) = delete;
  OutLong& operator=(const OutLong&) = delete;
  int32_t& value() { return value_; }

 private:
  LONG* target_;
  int32_t value_;
};

// A connected sink of _IFpDevCtlEvents: the event goes to its IDispatch.
class DispatchSink final : public EventSink {
 public:
  explicit DispatchSink(IDispatch* sink) : sink_(sink) {}  // takes the reference
  ~DispatchSink() override { sink_->Release(); }
  DispatchSink(const DispatchSink&) = delete;
  DispatchSink& operator=(const DispatchSink&) = delete;

  void Invoke(int32_t dispid, int32_t argument) override {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = argument;
    // One positional argument and no named ones.
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    // The sink's HRESULT is dropped, so a client's failure does not reach the core; a result it
    // may have returned is freed below.
    sink_->Invoke(dispid, IID_NULL, kUserDefaultLocale, DISPATCH_METHOD, &params, &result, nullptr,
                  nullptr);
    VariantClear(&result);
  }

 private:
  IDispatch* sink_;
};

// Declared ahead because the helper classes hold a reference to it. Their bodies stand after its
// definition, since they call its members.
class CFpDevCtl;

// The dispatch part answered for IDispatch and _IFpDevCtlEvents: the event interface's type
// information, which has no members.
class EventsDispatch final : public IDispatch {
 public:
  // The owner is not AddRef'd: this object is a member of it, and counting would keep the owner
  // alive for ever.
  explicit EventsDispatch(CFpDevCtl& owner) : owner_(owner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override;

 private:
  CFpDevCtl& owner_;
};

// The connection point for the event interface. It has an identity of its own, as QueryInterface
// here answers for two interfaces and does not ask the owner, yet its references count on the
// owner, so a client that holds it keeps the whole object alive.
class ConnectionPointOf final : public IConnectionPoint {
 public:
  explicit ConnectionPointOf(CFpDevCtl& owner) : owner_(owner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override;

 private:
  CFpDevCtl& owner_;
};

// The container is another face of the owner: its QueryInterface goes to the owner, so a client
// can get from it to the object's other interfaces.
class Container final : public IConnectionPointContainer {
 public:
  explicit Container(CFpDevCtl& owner) : owner_(owner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** out) override;

 private:
  CFpDevCtl& owner_;
};

// The object's own (non-delegating) IUnknown, which an aggregating outer object holds.
class Inner final : public IUnknown {
 public:
  explicit Inner(CFpDevCtl& owner) : owner_(owner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

 private:
  CFpDevCtl& owner_;
};

// The COM object itself. Its public IUnknown methods go to outer_, which is an aggregating object
// or, without one, inner_; the real count is references_, changed by the Inner functions alone.
// That count starts at zero, so the creator has to take a reference before anything can release
// one. The object deletes itself when the count returns to zero.
class CFpDevCtl final : public IFpDevCtl2 {
 public:
  CFpDevCtl(HostRuntime& runtime, HMODULE module, ServerLock* lock, IUnknown* outer)
      : module_(module),
        lock_(lock),
        core_(runtime.NewClient()),
        inner_(*this),
        events_(*this),
        container_(*this),
        point_(*this),
        outer_(outer != nullptr ? outer : &inner_) {
    // Holds the server for as long as the object exists; the destructor gives the hold back.
    if (lock_ != nullptr) lock_->Lock();
  }
  ~CFpDevCtl() {
    if (dualInfo_ != nullptr) dualInfo_->Release();
    if (eventsInfo_ != nullptr) eventsInfo_->Release();
    if (lock_ != nullptr) lock_->Unlock();
  }
  CFpDevCtl(const CFpDevCtl&) = delete;
  CFpDevCtl& operator=(const CFpDevCtl&) = delete;

  // To be called once, before an interface is handed out: the IDispatch methods use both pointers
  // without a check. If one of them is missing, the destructor releases the other.
  bool Ready() {
    dualInfo_ = TypeInfoOf(module_, IidIFpDevCtl2());
    eventsInfo_ = TypeInfoOf(module_, DiidIFpDevCtlEvents());
    return dualInfo_ != nullptr && eventsInfo_ != nullptr;
  }

  // ---- the non-delegating IUnknown
  HRESULT InnerQueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // IUnknown must lead to inner_: an aggregating object needs the count of this object itself,
    // and outer_ would send it back to its own. IDispatch leads to the event dispatch, which has
    // no members, so the methods are reached by asking for IFpDevCtl or IFpDevCtl2.
    if (iid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(&inner_);
    } else if (iid == IidIFpDevCtl() || iid == IidIFpDevCtl2()) {
      *object = static_cast<IFpDevCtl2*>(this);
    } else if (iid == IID_IDispatch || iid == DiidIFpDevCtlEvents()) {
      *object = static_cast<IDispatch*>(&events_);
    } else if (iid == IID_IConnectionPointContainer) {
      *object = static_cast<IConnectionPointContainer*>(&container_);
    } else {
      return E_NOINTERFACE;
    }
    // The reference is taken through the pointer being handed out, so it lands on the right count:
    // inner_ counts here, the other interfaces count on outer_.
    static_cast<IUnknown*>(*object)->AddRef();
    return S_OK;
  }
  ULONG InnerAddRef() { return ++references_; }
  ULONG InnerRelease() {
    // The new count is kept in a local, because no member may be read after the delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  IUnknown* outer() { return outer_; }

  // ---- IUnknown (delegating)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    // Asking the outer object keeps one identity for the whole aggregate, whichever interface a
    // client starts from.
    return outer_->QueryInterface(iid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }

  // ---- IDispatch of the dual interface, over the type information of IFpDevCtl2 (a superset of
  // IFpDevCtl's).
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { return OneTypeInfo(count); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    return GiveTypeInfo(dualInfo_, index, info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    return IdsOfNames(dualInfo_, iid, names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* exception, UINT* argError) override {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (params == nullptr || params->cArgs == 0) {
      return DispInvoke(static_cast<IFpDevCtl2*>(this), dualInfo_, id, flags, params, result,
                        exception, argError);
    }
    // Scripts (VBScript, PowerShell) pass their variables as VARIANTs by reference. Where the
    // method takes a long by reference, such an argument is handed on as a long by reference to
    // the VARIANT's own value, converted to a long first; everything else goes as it came.
    std::vector<VARIANTARG> args(params->rgvarg, params->rgvarg + params->cArgs);
    // Works on a bitwise copy of the arguments, so the client's own array is not altered. The
    // copies own nothing and are not cleared; the strings and arrays in them still belong to the
    // client.
    LongParameters(id, args);
    // Number and order of the arguments stay the same, so named arguments and the index reported
    // in argError still fit the client's array.
    DISPPARAMS adjusted = *params;
    adjusted.rgvarg = args.data();
    return DispInvoke(static_cast<IFpDevCtl2*>(this), dualInfo_, id, flags, &adjusted, result,
                      exception, argError);
  }

  // Rewrites, in `args` (last argument first), each VARIANT passed by reference that stands for
  // a long* parameter of method `id`.
  void LongParameters(DISPID id, std::vector<VARIANTARG>& args) {
    TYPEATTR* type = nullptr;
    if (FAILED(dualInfo_->GetTypeAttr(&type))) return;
    // Read before the release on the next line, after which the attributes may no longer be
    // touched.
    const WORD functions = type->cFuncs;
    dualInfo_->ReleaseTypeAttr(type);
    for (UINT f = 0; f < functions; ++f) {
      FUNCDESC* function = nullptr;
      if (FAILED(dualInfo_->GetFuncDesc(f, &function))) continue;
      // The count must match exactly; a call with an argument left out is passed on as it came.
      if (function->memid == id && static_cast<std::size_t>(function->cParams) == args.size()) {
        for (SHORT p = 0; p < function->cParams; ++p) {
          const TYPEDESC& desc = function->lprgelemdescParam[p].tdesc;
          // Arguments are stored last to first: with three of them, parameter 0 is args[2] and
          // parameter 2 is args[0].
          VARIANTARG& arg = args[args.size() - 1 - static_cast<std::size_t>(p)];
          // Looks for exactly LONG*, described as a pointer to VT_I4; a VARIANT* parameter, such
          // as a byte buffer, is left alone.
          if (desc.vt != VT_PTR || desc.lptdesc == nullptr || desc.lptdesc->vt != VT_I4) continue;
          if (arg.vt != (VT_BYREF | VT_VARIANT) || arg.pvarVal == nullptr) continue;
          VARIANT* inner = arg.pvarVal;
          // An array is no long, and a value that is itself a reference holds a pointer where lVal
          // would be read.
          if ((inner->vt & (VT_ARRAY | VT_BYREF)) != 0) continue;
          // Converts in place, so the script's own variable becomes a long: an Empty one turns
          // into 0 and the text "5" into 5. One that cannot be converted is passed on as it came.
          if (FAILED(VariantChangeType(inner, inner, 0, VT_I4))) continue;
          arg.vt = VT_BYREF | VT_I4;
          // Points into the script's variable, so what the method writes is there when the call
          // returns, with no copying back.
          arg.plVal = &inner->lVal;
        }
      }
      dualInfo_->ReleaseFuncDesc(function);
    }
  }

  // ---- IFpDevCtl
  HRESULT STDMETHODCALLTYPE Test(LONG a) override {
    core_->Test(a);
    return S_OK;
  }
  // As in the methods that follow, the HRESULT says just that the call was carried out; the core's
  // own result goes back through `ret`, which may be null.
  HRESULT STDMETHODCALLTYPE OpenReader(LONG DeviceId, LONG* ret) override {
    OutLong r(ret);
    core_->OpenReader(DeviceId, r.value());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CloseReader(LONG handle, LONG* ret) override {
    OutLong r(ret);
    core_->CloseReader(handle, r.value());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE BeginCapture(LONG handle, LONG* ret) override {
    OutLong r(ret);
    core_->BeginCapture(handle, r.value());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSensorAction(LONG handle, LONG* Code, LONG* Param1, VARIANT* pSa,
                                            LONG* DataSize) override {
    OutLong code(Code);
    OutLong param1(Param1);
    OutLong size(DataSize);
    VARIANT* target = pSa;
    if (target != nullptr && target->vt == (VT_BYREF | VT_VARIANT)) target = target->pvarVal;
    // A client that brings its own array, or no VARIANT at all, takes this path. LockedBytes gets
    // pSa and not `target`, as it does the unwrapping itself.
    if (target == nullptr || target->vt != VT_EMPTY) {
      LockedBytes bytes(pSa);
      core_->GetSensorAction(handle, code.value(), param1.value(), bytes.bytes(), size.value());
      return S_OK;
    }
    // An Empty VARIANT receives a new byte array of the data's size, made only for an action
    // that has data; the VARIANT stays Empty for every other answer.
    SAFEARRAY* made = nullptr;
    // The core calls the function with the size it needs, and the array is made at that moment,
    // already locked so that the core can fill it.
    core_->GetSensorActionInto(
        handle, code.value(), param1.value(),
        [&made](std::size_t count) -> ByteArray {
          void* data = nullptr;
          made = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(count));
          if (made != nullptr && FAILED(SafeArrayAccessData(made, &data))) {
            // An array that cannot be locked is destroyed here, and null in `made` then stands for
            // both failures.
            SafeArrayDestroy(made);
            made = nullptr;
          }
          if (made == nullptr) return std::nullopt;  // answered as no byte array; nothing lost
          return std::span<uint8_t>(static_cast<uint8_t*>(data), count);
        },
        size.value());
    if (made != nullptr) {
      // Unlocked before it is handed over, since a locked array cannot be destroyed. The VARIANT
      // owns it from here on, and the client frees it by clearing the VARIANT.
      SafeArrayUnaccessData(made);
      target->vt = VT_ARRAY | VT_UI1;
      target->parray = made;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetReaderInfo(LONG handle, LONG itemindex, VARIANT* Buffer,
                                          LONG* ret) override {
    // Taken before the arguments are touched, so a refused call leaves `ret` and the buffer as
    // they were. Being declared first, the place is given back last, after the buffer is unlocked
    // and `ret` is written.
    const CallBound::Place place = ReaderCallBound().Enter(CallingProcess());
    if (!place) return kCallRefused;
    OutLong r(ret);
    LockedBytes bytes(Buffer);
    core_->GetReaderInfo(handle, itemindex, bytes.bytes(), r.value());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CtrlReader(LONG handle, LONG CtrlCode, LONG Value, LONG* ret) override {
    // Control codes share the bound with GetReaderInfo: both kinds count towards the same numbers
    // for a process.
    const CallBound::Place place = ReaderCallBound().Enter(CallingProcess());
    if (!place) return kCallRefused;
    OutLong r(ret);
    core_->CtrlReader(handle, CtrlCode, Value, r.value());
    return S_OK;
  }
  // Takes no place in the bound, so a client whose other calls fill it can still stop its capture.
  HRESULT STDMETHODCALLTYPE StopCapture(LONG handle, LONG* ret) override {
    OutLong r(ret);
    core_->StopCapture(handle, r.value());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SensorSelect(LONG handle, LONG* ret) override {
    OutLong r(ret);
    core_->SensorSelect(handle, r.value());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenLogger(LONG flag, LONG* ret) override {
    OutLong r(ret);
    core_->OpenLogger(flag, r.value());
    return S_OK;
  }
  // ---- IFpDevCtl2
  HRESULT STDMETHODCALLTYPE CtrlReaderBlock(LONG handle, LONG CtrlCode, VARIANT* Buffer,
                                            LONG* ret) override {
    // Counted like the other two bounded calls, and likewise before the buffer is locked.
    const CallBound::Place place = ReaderCallBound().Enter(CallingProcess());
    if (!place) return kCallRefused;
    OutLong r(ret);
    LockedBytes bytes(Buffer);
    core_->CtrlReaderBlock(handle, CtrlCode, bytes.bytes(), r.value());
    return S_OK;
  }

  // ---- events
  ITypeInfo* eventsInfo() { return eventsInfo_; }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) {
    if (cookie == nullptr) return E_POINTER;
    *cookie = 0;
    if (sink == nullptr) return E_POINTER;
    IDispatch* dispatch = nullptr;
    // The event interface is asked for first; a sink that does not know it, as with script hosts,
    // may offer its plain IDispatch. Either way the reference gained passes to the DispatchSink,
    // which releases it when it is destroyed.
    if (FAILED(sink->QueryInterface(DiidIFpDevCtlEvents(), reinterpret_cast<void**>(&dispatch))) &&
        FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    *cookie = core_->events().Advise(std::make_shared<DispatchSink>(dispatch));
    // A cookie of 0 means that the core did not take the sink, and so it is not a value a client
    // can use with Unadvise.
    return *cookie != 0 ? S_OK : CONNECT_E_ADVISELIMIT;
  }
  HRESULT Unadvise(DWORD cookie) {
    return core_->events().Unadvise(cookie) ? S_OK : CONNECT_E_NOCONNECTION;
  }
  IConnectionPoint* point() { return &point_; }
  IConnectionPointContainer* container() { return &container_; }

 private:
  HMODULE module_;
  ServerLock* lock_;
  std::unique_ptr<FpDevCtl> core_;
  Inner inner_;
  EventsDispatch events_;
  Container container_;
  ConnectionPointOf point_;
  // Not AddRef'd, by COM's aggregation rule: the outer object already holds a reference to this
  // one, and a second in return would keep both alive for ever.
  IUnknown* outer_;
  std::atomic<ULONG> references_{0};
  ITypeInfo* dualInfo_ = nullptr;
  ITypeInfo* eventsInfo_ = nullptr;
};

HRESULT Inner::QueryInterface(REFIID iid, void** object) {
  return owner_.InnerQueryInterface(iid, object);
}
ULONG Inner::AddRef() { return owner_.InnerAddRef(); }
ULONG Inner::Release() { return owner_.InnerRelease(); }

// Goes through the owner's delegating QueryInterface, and so to the outer object when there is
// one.
HRESULT EventsDispatch::QueryInterface(REFIID iid, void** object) {
  return owner_.QueryInterface(iid, object);
}
ULONG EventsDispatch::AddRef() { return owner_.AddRef(); }
ULONG EventsDispatch::Release() { return owner_.Release(); }
HRESULT EventsDispatch::GetTypeInfoCount(UINT* count) { return OneTypeInfo(count); }
HRESULT EventsDispatch::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  return GiveTypeInfo(owner_.eventsInfo(), index, info);
}
HRESULT EventsDispatch::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return IdsOfNames(owner_.eventsInfo(), iid, names, count, ids);
}
HRESULT EventsDispatch::Invoke(DISPID, REFIID iid, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                               UINT*) {
  // The event interface declares no members.
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  // Reached for every member id, as there is none that could match.
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT ConnectionPointOf::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
  *object = static_cast<IConnectionPoint*>(this);
  // Counts on the owner, and so on the outer object if the owner is aggregated.
  AddRef();
  return S_OK;
}
ULONG ConnectionPointOf::AddRef() { return owner_.AddRef(); }
ULONG ConnectionPointOf::Release() { return owner_.Release(); }
HRESULT ConnectionPointOf::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = DiidIFpDevCtlEvents();
  return S_OK;
}
HRESULT ConnectionPointOf::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (out == nullptr) return E_POINTER;
  *out = owner_.container();
  (*out)->AddRef();
  return S_OK;
}
HRESULT ConnectionPointOf::Advise(IUnknown* sink, DWORD* cookie) {
  return owner_.Advise(sink, cookie);
}
HRESULT ConnectionPointOf::Unadvise(DWORD cookie) { return owner_.Unadvise(cookie); }
HRESULT ConnectionPointOf::EnumConnections(IEnumConnections** out) {
  // Cleared although the call fails, so that a client that overlooks the HRESULT finds null and
  // not a stray pointer.
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}

HRESULT Container::QueryInterface(REFIID iid, void** object) {
  return owner_.QueryInterface(iid, object);
}
ULONG Container::AddRef() { return owner_.AddRef(); }
ULONG Container::Release() { return owner_.Release(); }
HRESULT Container::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}
HRESULT Container::FindConnectionPoint(REFIID iid, IConnectionPoint** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // There is a single event interface, hence a single connection point to find.
  if (iid != DiidIFpDevCtlEvents()) return CONNECT_E_NOCONNECTION;
  *out = owner_.point();
  (*out)->AddRef();
  return S_OK;
}

// The class object of either class: it makes its objects with `create`.
class ClassFactory final : public IClassFactory {
 public:
  // The count starts at one, unlike that of CFpDevCtl: the reference belongs to whoever asked for
  // the factory, who releases it when done.
  ClassFactory(HostRuntime& runtime, HMODULE module, ServerLock* lock, CreateObjectFn create)
      : runtime_(runtime), module_(module), lock_(lock), create_(create) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    // The checks on `outer`, `iid` and `object` are left to the creating function, which also sets
    // the HRESULT.
    return create_(runtime_, module_, lock_, outer, iid, object);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    // Without a lock object there is no server lifetime to hold, and the request simply succeeds.
    if (lock_ == nullptr) return S_OK;
    if (lock) {
      lock_->Lock();
    } else {
      lock_->Unlock();
    }
    return S_OK;
  }

 private:
  HostRuntime& runtime_;
  HMODULE module_;
  ServerLock* lock_;
  CreateObjectFn create_;
  std::atomic<ULONG> references_{1};
};

}  // namespace

HRESULT CreateFpDevCtl(HostRuntime& runtime, HMODULE module, ServerLock* lock, IUnknown* outer,
                       REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // An aggregating object must ask for IUnknown first, as that is the one interface whose count is
  // not passed back to it.
  if (outer != nullptr && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  auto* created = new (std::nothrow) CFpDevCtl(runtime, module, lock, outer);
  if (created == nullptr) return E_OUTOFMEMORY;
  // A reference for the time of creation. If Ready or the query fails, the InnerRelease below
  // brings the count from 1 to 0 and deletes the object; if the query succeeds, the count goes
  // from 2 to 1 and the client holds the one left.
  created->InnerAddRef();
  HRESULT hr =
      created->Ready() ? created->InnerQueryInterface(iid, object) : TYPE_E_CANTLOADLIBRARY;
  created->InnerRelease();
  return hr;
}

IClassFactory* NewClassFactory(HostRuntime& runtime, HMODULE module, ServerLock* lock,
                               CreateObjectFn create) {
  return new ClassFactory(runtime, module, lock, create);
}

IClassFactory* NewFpDevCtlFactory(HostRuntime& runtime, HMODULE module, ServerLock* lock) {
  return NewClassFactory(runtime, module, lock, CreateFpDevCtl);
}

}  // namespace sivrek::windows
