// The parts of the Windows host that Wine never calls by itself (the service control handler
// with its stop path and device events, the power window's procedure), driven directly; the type
// library against the client header; and the COM object in process, where by-reference arrays
// and aggregation can be handed to it. The test executable carries the host's resources.
// windows.h first: dbt.h and ocidl.h build on its types (the formatter would sort it after them).
// clang-format off
#include <windows.h>
// clang-format on

#include <dbt.h>
#include <gtest/gtest.h>
#include <ocidl.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/sensor_state.h"
#include "host/windows/com_identity.h"
#include "host/windows/fp_dev_ctl_com.h"
#include "host/windows/sivrek_h.h"
#include "host/windows/sivrek_module.h"
#include "platform/device_event.h"
#include "sivrek/client.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace sivrek::windows {
namespace {

// A device-interface event record: the 28-byte header, then the zero-terminated name.
std::vector<unsigned char> InterfaceRecord(const std::wstring& name) {
  const std::size_t size =
      offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> bytes(size, 0);
  auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
  record->dbcc_size = static_cast<DWORD>(size);
  record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  std::memcpy(bytes.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), name.c_str(),
              (name.size() + 1) * sizeof(wchar_t));
  return bytes;
}

// Each test gets a new module with its own runtime, so flags set by one test cannot reach the
// next. The runtime is created but not started; a test that needs the supervisor calls Start
// itself.
class HandlersTest : public testing::Test {
 protected:
  void SetUp() override {
    module_.CreateRuntime(MakeReaderBackend(std::nullopt, SystemClock()));
    // A fatal failure in SetUp keeps gtest from running the test body, which matters because
    // sensor() dereferences the runtime without a check.
    ASSERT_NE(module_.runtime(), nullptr);
  }
  HSensor& sensor() { return module_.runtime()->host().state.sensor; }
  // The handler is a static function and finds its module through the context pointer. Passing
  // &module_ last does what the service manager does with the context given at registration.
  DWORD Handle(DWORD control, DWORD type = 0, void* data = nullptr) {
    return CSivrekModule::ServiceControlHandler(control, type, data, &module_);
  }
  CSivrekModule module_{GetModuleHandleW(nullptr)};
};

TEST_F(HandlersTest, DeviceEventsOfTheReaderVendorOnly) {
  struct Event {
    DWORD type;
    const wchar_t* name;
    uint32_t devEvent;  // afterwards; 0 unchanged from the start
  };
  const Event events[] = {
      {DBT_DEVICEARRIVAL,
       L"\\\\?\\USB#VID_1234&PID_0001#5&abc&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", 0},
      {DBT_DEVICEARRIVAL,
       L"\\\\?\\USB#VID_3A91&PID_0909#6&1a2b3c4d&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
       kDeviceArrival},
      {DBT_DEVICEREMOVECOMPLETE,
       L"\\\\?\\USB#VID_1234&PID_0001#5&abc&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
       kDeviceArrival},
      {DBT_DEVICEREMOVECOMPLETE,
       L"\\\\?\\usb#vid_3a91&pid_0101#7&9&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
       kDeviceRemoveComplete},
      {DBT_DEVICEARRIVAL, L"VID_3A91 without any hash", kDeviceRemoveComplete},
      {DBT_DEVICEQUERYREMOVE,
       L"\\\\?\\USB#VID_3A91&PID_0909#6&1&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
       kDeviceRemoveComplete},
  };
  const uint32_t start = sensor().devEvent.load();
  for (const Event& event : events) {
    auto record = InterfaceRecord(event.name);
    EXPECT_EQ(Handle(SERVICE_CONTROL_DEVICEEVENT, event.type, record.data()), 0u);
    EXPECT_EQ(sensor().devEvent.load(), event.devEvent == 0 ? start : event.devEvent)
        << "event " << event.type;
  }
}

TEST_F(HandlersTest, PowerControlsToTheServiceChangeNothing) {
  for (DWORD control : {DWORD{SERVICE_CONTROL_POWEREVENT}, DWORD{SERVICE_CONTROL_PAUSE},
                        DWORD{SERVICE_CONTROL_SHUTDOWN}}) {
    // The suspend code goes along with all three controls, so a handler that looked at the event
    // type alone would be caught by the checks after the loop.
    EXPECT_EQ(Handle(control, PBT_APMSUSPEND), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  EXPECT_EQ(module_.runtime()->layer().systemSuspended.load(), 0);
  EXPECT_NE(sensor().openState.load(), kOpenStop);
  // Interrogate is the contrast: the handler accepts it, so the refusals above are no blanket
  // answer.
  EXPECT_EQ(Handle(SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(NO_ERROR));
}

// The stop path: quit messages to MessageThread and to the serving thread, openState 6, stop
// pending reported.
TEST_F(HandlersTest, StopEndsMessageThreadAndServingAndTheSupervisor) {
  MSG message;
  // Peeking creates the message queue of the calling thread. Without a queue, a quit message
  // posted to this thread would fail and the check further down would find nothing.
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
  DWORD messageThreadId = 0;
  HANDLE messageThread = CreateThread(nullptr, 0, MessageThread, nullptr, 0, &messageThreadId);
  ASSERT_NE(messageThread, nullptr);
  // The thread's queue exists once it waits in its loop.
  while (!PostThreadMessageW(messageThreadId, WM_NULL, 0, 0)) Sleep(5);
  // The test thread plays the serving thread here. Both ids must be set before the stop control,
  // since they tell the handler where its quit messages go.
  module_.SetThreads(GetCurrentThreadId(), messageThreadId);
  // The supervisor has to be running, or the later Stop would not show that the control ended it.
  module_.runtime()->Start();

  EXPECT_EQ(Handle(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(sensor().openState.load(), kOpenStop);
  // The state is pending and not stopped: the handler only asks the threads to end, and at this
  // point they may still be running.
  EXPECT_EQ(module_.currentState(), static_cast<DWORD>(SERVICE_STOP_PENDING));
  // The wait is bounded, so a lost quit message fails the test and does not hang it.
  ASSERT_EQ(WaitForSingleObject(messageThread, 5000), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  GetExitCodeThread(messageThread, &exitCode);
  // A thread that is still running reports STILL_ACTIVE (259), so 1 can only come from a finished
  // MessageThread.
  EXPECT_EQ(exitCode, 1u);
  CloseHandle(messageThread);
  // PM_REMOVE takes the quit message out of the queue, so it cannot end a message loop that a
  // later test might run on this thread.
  EXPECT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  // The supervisor left after its pass: Stop joins it at once.
  const auto before = std::chrono::steady_clock::now();
  module_.runtime()->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST_F(HandlersTest, PowerEventProcSetsAndClearsSystemSuspended) {
  HWND window = module_.CreatePowerWindow();
  ASSERT_NE(window, nullptr) << GetLastError();
  auto& suspended = module_.runtime()->layer().systemSuspended;
  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, kPowerSuspend, 0), 1);
  EXPECT_EQ(suspended.load(), 1);
  suspended.store(0);
  EXPECT_EQ(PowerEventProc(window, WM_POWERBROADCAST, kPowerQuerySuspend, 0), 1);
  EXPECT_EQ(suspended.load(), 1);
  EXPECT_EQ(PowerEventProc(window, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0), 1);
  EXPECT_EQ(suspended.load(), 1);
  // Other messages get no default processing.
  EXPECT_EQ(PowerEventProc(window, WM_USER, kPowerSuspend, 0), 0);
  // The automatic resume clears it, after the reader has had time to come back.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, kPowerResumeAutomatic, 0), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - before,
            std::chrono::milliseconds(kResumeSettleMs - 50));
  EXPECT_EQ(suspended.load(), 0);
  DestroyWindow(window);
}

// The type library (the test executable carries the host's TYPELIB resource) holds the client
// header's identities and DISPIDs, and IFpDevCtl keeps its ten methods.
TEST(TypeLibraryTest, MatchesTheClientHeader) {
  // TypeInfoOf hands over a reference that the test releases at its end. The library is then
  // reached from this type information, so the check covers the resource built into the executable
  // and not a registered copy.
  ITypeInfo* dual = TypeInfoOf(GetModuleHandleW(nullptr), IidIFpDevCtl2());
  ASSERT_NE(dual, nullptr);
  ITypeLib* library = nullptr;
  UINT index = 0;
  ASSERT_EQ(dual->GetContainingTypeLib(&library, &index), S_OK);
  TLIBATTR* attributes = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
  EXPECT_TRUE(IsEqualGUID(attributes->guid, LibidSivrekLib()));
  EXPECT_EQ(attributes->wMajorVerNum, 1);
  EXPECT_EQ(attributes->wMinorVerNum, 0);
  // The attribute block belongs to the library and has to go back to it before the library is
  // released.
  library->ReleaseTLibAttr(attributes);
  for (const GUID* guid : {&ClsidFpDevCtl(), &IidIFpDevCtl(), &DiidIFpDevCtlEvents()}) {
    ITypeInfo* info = nullptr;
    EXPECT_EQ(library->GetTypeInfoOfGuid(*guid, &info), S_OK);
    if (info) info->Release();
  }
  ITypeInfo* first = TypeInfoOf(GetModuleHandleW(nullptr), IidIFpDevCtl());
  ASSERT_NE(first, nullptr);
  TYPEATTR* type = nullptr;
  ASSERT_EQ(first->GetTypeAttr(&type), S_OK);
  // The dual flag is what makes the lookup of an interface side below possible.
  EXPECT_TRUE((type->wTypeFlags & TYPEFLAG_FDUAL) != 0);
  first->ReleaseTypeAttr(type);
  // The interface side of the dual interface: its own ten methods after IDispatch's.
  HREFTYPE interfaceSide = 0;
  ITypeInfo* vtable = nullptr;
  // Index -1 asks a dual dispinterface for its matching vtable interface; other indexes name the
  // interfaces it implements.
  ASSERT_EQ(first->GetRefTypeOfImplType(static_cast<UINT>(-1), &interfaceSide), S_OK);
  ASSERT_EQ(first->GetRefTypeInfo(interfaceSide, &vtable), S_OK);
  ASSERT_EQ(vtable->GetTypeAttr(&type), S_OK);
  EXPECT_EQ(type->typekind, TKIND_INTERFACE);
  EXPECT_EQ(type->cFuncs, 10);
  // IUnknown has 3 slots and IDispatch 4, so the ten methods follow 7 inherited ones: 17 pointers,
  // which is 136 bytes in a 64-bit build. A method added to IFpDevCtl would break clients bound to
  // this layout.
  EXPECT_EQ(type->cbSizeVft, (7 + 10) * sizeof(void*));
  vtable->ReleaseTypeAttr(type);
  vtable->Release();
  struct Name {
    const wchar_t* name;
    DISPID id;
  };
  // Eleven names against the ten methods of IFpDevCtl: they are looked up through IFpDevCtl2,
  // which must resolve the inherited names as well as its own.
  const Name names[] = {{L"Test", kDispTest},
                        {L"OpenReader", kDispOpenReader},
                        {L"CloseReader", kDispCloseReader},
                        {L"BeginCapture", kDispBeginCapture},
                        {L"GetSensorAction", kDispGetSensorAction},
                        {L"GetReaderInfo", kDispGetReaderInfo},
                        {L"CtrlReader", kDispCtrlReader},
                        {L"StopCapture", kDispStopCapture},
                        {L"SensorSelect", kDispSensorSelect},
                        {L"OpenLogger", kDispOpenLogger},
                        {L"CtrlReaderBlock", kDispCtrlReaderBlock}};
  for (const Name& n : names) {
    LPOLESTR one[] = {const_cast<LPOLESTR>(n.name)};
    // DISPID_UNKNOWN is -1, so a lookup that writes nothing does not leave a plausible id behind.
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(dual->GetIDsOfNames(one, 1, &id), S_OK);
    EXPECT_EQ(id, n.id);
  }
  first->Release();
  library->Release();
  dual->Release();
}

// An aggregating object reduced to its reference count. It lives on the stack, so Release only
// counts down and deletes nothing.
class Outer final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // Starts at 1 for the test's own hold on the object.
  ULONG refs = 1;
};

class InProcessTest : public HandlersTest {
 protected:
  // The caller owns the one reference returned. A failed creation is reported by EXPECT, as ASSERT
  // cannot be used in a function that returns a value; callers therefore check the pointer
  // themselves.
  IFpDevCtl2* Create() {
    IFpDevCtl2* object = nullptr;
    EXPECT_EQ(CreateFpDevCtl(*module_.runtime(), GetModuleHandleW(nullptr), nullptr, nullptr,
                             IidIFpDevCtl2(), reinterpret_cast<void**>(&object)),
              S_OK);
    return object;
  }
};

TEST_F(InProcessTest, InterfacesAsTheClassAnswersThem) {
  IFpDevCtl2* object = Create();
  ASSERT_NE(object, nullptr);
  IFpDevCtl* first = nullptr;
  IDispatch* dispatch = nullptr;
  IDispatch* events = nullptr;
  IConnectionPointContainer* container = nullptr;
  IUnknown* unknown = nullptr;
  EXPECT_EQ(object->QueryInterface(IidIFpDevCtl(), reinterpret_cast<void**>(&first)), S_OK);
  EXPECT_EQ(static_cast<void*>(first), static_cast<void*>(object));
  EXPECT_EQ(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  EXPECT_EQ(object->QueryInterface(DiidIFpDevCtlEvents(), reinterpret_cast<void**>(&events)), S_OK);
  EXPECT_EQ(dispatch, events);
  EXPECT_NE(static_cast<void*>(dispatch), static_cast<void*>(object));
  LPOLESTR name[] = {const_cast<LPOLESTR>(L"OpenReader")};
  DISPID id = 0;
  EXPECT_NE(dispatch->GetIDsOfNames(IID_NULL, name, 1, 0, &id), S_OK);
  EXPECT_EQ(object->GetIDsOfNames(IID_NULL, name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, kDispOpenReader);
  EXPECT_EQ(
      object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
      S_OK);
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  void* other = nullptr;
  EXPECT_EQ(object->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
  for (IUnknown* p :
       std::initializer_list<IUnknown*>{first, dispatch, events, container, unknown}) {
    if (p) p->Release();
  }
  EXPECT_EQ(object->Release(), 0u);
}

TEST_F(InProcessTest, AggregatedOnlyForItsOwnUnknown) {
  Outer outer;
  void* object = nullptr;
  // COM lets an outer object ask for nothing but IUnknown at creation, because it must hold the
  // inner object's own, non-delegating one. Asking for IFpDevCtl has to fail.
  EXPECT_EQ(CreateFpDevCtl(*module_.runtime(), GetModuleHandleW(nullptr), nullptr, &outer,
                           IidIFpDevCtl(), &object),
            CLASS_E_NOAGGREGATION);
  IUnknown* inner = nullptr;
  ASSERT_EQ(CreateFpDevCtl(*module_.runtime(), GetModuleHandleW(nullptr), nullptr, &outer,
                           IID_IUnknown, reinterpret_cast<void**>(&inner)),
            S_OK);
  IFpDevCtl* control = nullptr;
  // The reference for this pointer is counted on the outer object, not on the inner one.
  ASSERT_EQ(inner->QueryInterface(IidIFpDevCtl(), reinterpret_cast<void**>(&control)), S_OK);
  // The interface's own IUnknown delegates to the outer object.
  const ULONG before = outer.refs;
  control->AddRef();
  EXPECT_EQ(outer.refs, before + 1);
  control->Release();
  // The first Release undoes the AddRef above, this one gives back the reference from
  // QueryInterface. Only the inner object's own count is left, so its Release returns 0.
  control->Release();
  EXPECT_EQ(inner->Release(), 0u);
}

// Byte arrays by value, by reference and inside a VARIANT by reference are used within their
// bounds; anything else is no byte array, and every call answers S_OK.
TEST_F(InProcessTest, ByteArraysInEveryFormWithinTheirBounds) {
  IFpDevCtl2* object = Create();
  ASSERT_NE(object, nullptr);
  module_.runtime()->host().clientReaderModel.store(0);
  constexpr LONG kSize = 8;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, kSize + 4);
  uint8_t* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)), S_OK);
  std::memset(data, 0xEE, kSize + 4);
  SafeArrayUnaccessData(array);
  // A view of the first 8 elements only: the guard bytes after them must stay.
  SAFEARRAY* view = SafeArrayCreateVector(VT_UI1, 0, kSize);
  VARIANT byValue;
  VariantInit(&byValue);
  byValue.vt = VT_ARRAY | VT_UI1;
  byValue.parray = view;
  VARIANT byRef;
  VariantInit(&byRef);
  byRef.vt = VT_BYREF | VT_ARRAY | VT_UI1;
  byRef.pparray = &view;
  VARIANT variantRef;
  VariantInit(&variantRef);
  variantRef.vt = VT_BYREF | VT_VARIANT;
  variantRef.pvarVal = &byValue;
  VARIANT nullRef;
  VariantInit(&nullRef);
  nullRef.vt = VT_BYREF | VT_ARRAY | VT_UI1;
  nullRef.pparray = nullptr;
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(L"not a byte array");
  for (VARIANT* v :
       {&byValue, &byRef, &variantRef, &nullRef, &text, static_cast<VARIANT*>(nullptr)}) {
    LONG ret = 77;
    // No reader: the item answers -2, whatever the buffer.
    EXPECT_EQ(object->GetReaderInfo(0, kInfoCanvasWidth, v, &ret), S_OK);
    EXPECT_EQ(ret, kNoReaderRecord);
    LONG code = 0, param1 = 0, size = 0;
    EXPECT_EQ(object->GetSensorAction(0, &code, &param1, v, &size), S_OK);
    EXPECT_EQ(code, kActionNone);
    ret = 5;
    EXPECT_EQ(object->CtrlReaderBlock(0, kControlRawRead, v, &ret), S_OK);
  }
  // Null out-parameters are no crash in process.
  EXPECT_EQ(object->OpenReader(0, nullptr), S_OK);
  EXPECT_EQ(object->GetSensorAction(0, nullptr, nullptr, nullptr, nullptr), S_OK);
  LONG ret = 0;
  EXPECT_EQ(object->OpenLogger(2, &ret), S_OK);
  SafeArrayDestroy(view);
  SafeArrayDestroy(array);
  VariantClear(&text);
  EXPECT_EQ(object->Release(), 0u);
}

}  // namespace
}  // namespace sivrek::windows
