#include "host/windows/sivrek_module.h"

#include <dbt.h>
#include <objbase.h>
#include <oleauto.h>
#include <sddl.h>

#include <cstring>
#include <cwchar>

#include "host/windows/com_identity.h"
#include "host/windows/command_line.h"
#include "host/windows/reader_com.h"
#include "host/windows/resource_ids.h"
#include "host/windows/service_setup.h"
#include "host/windows/usage.h"
#include "log/diagnostic_log.h"
#include "params/param_file.h"
#include "platform/paths.h"
#include "sivrek/client.h"

// Exported by oleaut32 but not declared by the mingw-w64 headers.
extern "C" {
HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* library, OLECHAR* path, OLECHAR* helpDir);
HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID lcid,
                                        SYSKIND syskind);
}

namespace sivrek::windows {
namespace {

// Posted to the thread, not to a window; the WM_APP range keeps clear of system messages.
constexpr UINT kIdleCheckMessage = WM_APP + 1;
constexpr DWORD kServiceNameLimit = 260;
// The interface class of all USB devices, whose interface events the service asks for.
constexpr GUID kUsbDeviceInterfaceClass = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// Access for the client programs: local activation and calls by authenticated users, the system
// and administrators.
constexpr wchar_t kAccessPermission[] = L"O:BAG:BAD:(A;;0x3;;;AU)(A;;0x3;;;SY)(A;;0x3;;;BA)";

// The service dispatcher's entry has no context: the one module of the process is kept here.
CSivrekModule* g_serviceModule = nullptr;

std::wstring AppIdKey() { return std::wstring(L"AppID\\") + kAppIdText; }

// Whether the library's version is registered (HKCR shows the machine's and the user's).
bool TypeLibRegistered(ITypeLib* library) {
  TLIBATTR* attributes = nullptr;
  if (FAILED(library->GetLibAttr(&attributes))) return false;
  wchar_t guid[64] = {};
  StringFromGUID2(attributes->guid, guid, 64);
  wchar_t path[128];
  swprintf(path, 128, L"TypeLib\\%ls\\%u.%u", guid, attributes->wMajorVerNum,
           attributes->wMinorVerNum);
  library->ReleaseTLibAttr(attributes);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace

CSivrekModule::CSivrekModule(HINSTANCE instance) : instance_(instance) {
  const wchar_t* text = nullptr;
  const int length = LoadStringW(instance_, IDS_SERVICENAME, reinterpret_cast<LPWSTR>(&text), 0);
  serviceName_ = length > 0 ? std::wstring(text, static_cast<std::size_t>(length)) : L"Sivrek";
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
}

CSivrekModule::~CSivrekModule() {
  // The order matters: the backend stops sending events, then the runtime goes, and last the
  // backend whose platform the runtime was built on. These members are still null when the process
  // only registered.
  if (backend_ != nullptr) backend_->Detach();
  runtime_.reset();
  backend_.reset();
  if (powerWindow_ != nullptr) DestroyWindow(powerWindow_);
  if (messageThreadHandle_ != nullptr) CloseHandle(messageThreadHandle_);
}

std::wstring CSivrekModule::ModulePath() const {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(instance_, path, MAX_PATH);
  return path;
}

Replacements CSivrekModule::ScriptReplacements() const {
  // MODULE carries quotes because blanks in the path would split a command line; code that needs a
  // file name calls ModulePath itself.
  return {{L"APPID", kAppIdText}, {L"MODULE", L"\"" + ModulePath() + L"\""}};
}

// ---- the process --------------------------------------------------------------------------

int CSivrekModule::Run(const std::wstring& commandLine) {
  commandLine_ = commandLine;
  if (WantsUsage(commandLine)) {
    Tell(serviceName_, UsageText());
    return 0;
  }
  if (HasSwitch(commandLine, L"Version")) {
    Tell(serviceName_, VersionText());
    return 0;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return -1;
  int exitCode = 0;
  const Registration registration = FindRegistration(commandLine);
  const bool registering =
      registration != Registration::kNone || HasSwitch(commandLine, L"Service");
  switch (registration) {
    case Registration::kUnregServer:
      exitCode = static_cast<int>(UnregisterServer(ClassesRoot::kMachine));
      break;
    case Registration::kRegServer:
      exitCode = static_cast<int>(RegisterServer(false, ClassesRoot::kMachine));
      break;
    case Registration::kUnregServerPerUser:
      exitCode = static_cast<int>(UnregisterServer(ClassesRoot::kPerUser));
      break;
    case Registration::kRegServerPerUser:
      exitCode = static_cast<int>(RegisterServer(false, ClassesRoot::kPerUser));
      break;
    case Registration::kNone:
      if (HasSwitch(commandLine, L"Service")) {
        exitCode = static_cast<int>(RegisterServer(true, ClassesRoot::kMachine));
        break;
      }
      {
        // The role: a service when the AppID carries LocalService.
        HKEY key = nullptr;
        LONG rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, AppIdKey().c_str(), 0, KEY_READ, &key);
        if (rc != ERROR_SUCCESS) {
          exitCode = static_cast<int>(rc);
          break;
        }
        wchar_t value[kServiceNameLimit + 1] = {};
        DWORD size = kServiceNameLimit * sizeof(wchar_t);
        DWORD type = 0;
        rc = RegQueryValueExW(key, kLocalServiceValue, nullptr, &type,
                              reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        if (rc == ERROR_SUCCESS) {
          service_ = true;
          g_serviceModule = this;
          SERVICE_TABLE_ENTRYW table[] = {{serviceName_.data(), ServiceMainEntry},
                                          {nullptr, nullptr}};
          exitCode = StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
          g_serviceModule = nullptr;
        } else {
          exitCode = Serve(false);
        }
      }
      break;
  }
  if (registering && exitCode != 0) {
    wchar_t text[64];
    swprintf(text, 64, L"Registration failed: 0x%08lX", static_cast<unsigned long>(exitCode));
    ShowMessage(serviceName_, text);
  }
  CoUninitialize();
  return exitCode;
}

// ---- registration -------------------------------------------------------------------------

HRESULT CSivrekModule::UpdateAppIdLocalService(bool write, ClassesRoot classes) {
  HKEY root = HKEY_CLASSES_ROOT;
  std::wstring path = AppIdKey();
  if (classes == ClassesRoot::kPerUser) {
    root = HKEY_CURRENT_USER;
    path = L"Software\\Classes\\" + path;
  }
  HKEY key = nullptr;
  LONG rc =
      write ? RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr)
            : RegOpenKeyExW(root, path.c_str(), 0, KEY_WRITE, &key);
  if (!write && rc == ERROR_FILE_NOT_FOUND) return S_OK;
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  if (write) {
    rc = RegSetValueExW(key, kLocalServiceValue, 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(serviceName_.c_str()),
                        static_cast<DWORD>((serviceName_.size() + 1) * sizeof(wchar_t)));
  } else {
    rc = RegDeleteValueW(key, kLocalServiceValue);
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return HRESULT_FROM_WIN32(rc);
}

HRESULT CSivrekModule::RegisterServer(bool asService, ClassesRoot classes) {
  const ServiceSetup setup(instance_, serviceName_);
  if (HRESULT hr = setup.Uninstall(); FAILED(hr)) return hr;
  const Replacements replacements = ScriptReplacements();
  HRESULT hr = UpdateRegistryFromResource(instance_, IDR_APPID, true, replacements, classes);
  if (FAILED(hr)) return hr;
  if (asService) {
    if (hr = UpdateAppIdLocalService(true, classes); FAILED(hr)) return hr;
    if (hr = setup.Install(ModulePath()); FAILED(hr)) return hr;
  } else if (hr = UpdateAppIdLocalService(false, classes); FAILED(hr)) {
    return hr;
  }
  hr = UpdateRegistryFromResource(instance_, IDR_FPDEVCTL, true, replacements, classes);
  if (FAILED(hr)) return hr;
  hr = UpdateRegistryFromResource(instance_, IDR_READER, true, replacements, classes);
  if (FAILED(hr)) return hr;
  ITypeLib* library = nullptr;
  std::wstring path = ModulePath();
  hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
  if (FAILED(hr)) return hr;
  hr = classes == ClassesRoot::kPerUser ? RegisterTypeLibForUser(library, path.data(), nullptr)
                                        : RegisterTypeLib(library, path.data(), nullptr);
  library->Release();
  return hr;
}

HRESULT CSivrekModule::UnregisterServer(ClassesRoot classes) {
  const Replacements replacements = ScriptReplacements();
  HRESULT hr = UpdateRegistryFromResource(instance_, IDR_FPDEVCTL, false, replacements, classes);
  const HRESULT readerResult =
      UpdateRegistryFromResource(instance_, IDR_READER, false, replacements, classes);
  if (SUCCEEDED(hr)) hr = readerResult;
  ITypeLib* library = nullptr;
  const std::wstring path = ModulePath();
  HRESULT typeLibResult = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
  // A library that is not registered is no failure of unregistration.
  if (SUCCEEDED(typeLibResult) && !TypeLibRegistered(library)) {
    library->Release();
    library = nullptr;
  }
  if (SUCCEEDED(typeLibResult) && library != nullptr) {
    TLIBATTR* attributes = nullptr;
    typeLibResult = library->GetLibAttr(&attributes);
    if (SUCCEEDED(typeLibResult)) {
      typeLibResult =
          classes == ClassesRoot::kPerUser
              ? UnRegisterTypeLibForUser(attributes->guid, attributes->wMajorVerNum,
                                         attributes->wMinorVerNum, attributes->lcid,
                                         attributes->syskind)
              : UnRegisterTypeLib(attributes->guid, attributes->wMajorVerNum,
                                  attributes->wMinorVerNum, attributes->lcid, attributes->syskind);
      library->ReleaseTLibAttr(attributes);
    }
    library->Release();
  }
  if (FAILED(hr)) return hr;
  if (FAILED(typeLibResult)) return typeLibResult;
  const ServiceSetup setup(instance_, serviceName_);
  if (hr = setup.Uninstall(); FAILED(hr)) return hr;
  if (hr = UpdateAppIdLocalService(false, classes); FAILED(hr)) return hr;
  return UpdateRegistryFromResource(instance_, IDR_APPID, false, replacements, classes);
}

// ---- serving ------------------------------------------------------------------------------

void CSivrekModule::CreateRuntime(std::unique_ptr<ReaderBackend> backend) {
  backend_ = std::move(backend);
  runtime_ =
      std::make_unique<HostRuntime>(SystemClock(), LogPathIn(DefaultLogFolder()),
                                    backend_->Platform(ParamFilePathIn(DefaultParamFolder())));
  backend_->Attach(*runtime_);
}

HWND CSivrekModule::CreatePowerWindow() {
  // The dialog window class, never shown.
  HWND window = CreateWindowExW(0, L"#32770", L"", WS_OVERLAPPEDWINDOW, 10, 10, 10, 10, nullptr,
                                nullptr, instance_, nullptr);
  if (window == nullptr) return nullptr;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PowerEventProc));
  return window;
}

// COM accepts process-wide security once, and only before the first object is marshalled, so Serve
// calls this before it registers the class object. The identify level lets called servers see who
// the host is but not act in its name.
void CSivrekModule::SetProcessSecurity() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAccessPermission, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    descriptor = nullptr;
  }
  CoInitializeSecurity(descriptor, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
  if (descriptor != nullptr) LocalFree(descriptor);
}

// The state is kept even without a status handle, but then it is reported to nobody.
void CSivrekModule::SetState(DWORD state) {
  status_.dwCurrentState = state;
  status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  if (statusHandle_ != nullptr) SetServiceStatus(statusHandle_, &status_);
}

// activity_ only grows, so a client that came and went between two looks at locks_ still leaves a
// trace.
void CSivrekModule::Lock() {
  ++locks_;
  ++activity_;
}

void CSivrekModule::Unlock() {
  ++activity_;
  // Only the step from 1 to 0 asks for an idle check. It is posted because the timer belongs to
  // the serving thread.
  if (--locks_ == 0 && !service_ && servingThread_ != 0) {
    PostThreadMessageW(servingThread_, kIdleCheckMessage, 0, 0);
  }
}

int CSivrekModule::Serve(bool asService) {
  servingThread_ = GetCurrentThreadId();
  // 1. Process security (service only).
  if (asService) {
    SetProcessSecurity();
    servingEnded_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  // 2. The host's state and reader layer, before any client call can arrive.
  std::wstring emulatorError;
  const auto kind = ChosenEmulator(commandLine_, emulatorError);
  // A server started by COM or the service manager has nobody to answer a message box.
  if (!emulatorError.empty()) LogEvent(serviceName_, emulatorError);
  CreateRuntime(MakeReaderBackend(kind, SystemClock()));
  // Settled-finger acceptance: off unless the registry value asks for it.
  runtime_->host().settleFinger.store(SettleFingerChosen() ? 1 : 0);
  // 3. The class object, registered suspended, then resumed.
  IClassFactory* factory = NewFpDevCtlFactory(*runtime_, instance_, this);
  HRESULT hr = CoRegisterClassObject(ClsidFpDevCtl(), factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &classCookie_);
  factory->Release();
  if (SUCCEEDED(hr)) {
    // Reader, the class for late binding, from the same host.
    IClassFactory* readers = NewReaderFactory(*runtime_, instance_, this);
    hr = CoRegisterClassObject(ClsidReader(), readers, CLSCTX_LOCAL_SERVER,
                               REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &readerCookie_);
    readers->Release();
    if (FAILED(hr)) {
      CoRevokeClassObject(classCookie_);
      classCookie_ = 0;
    }
  }
  if (FAILED(hr)) {
    runtime_.reset();
    return static_cast<int>(hr);
  }
  CoResumeClassObjects();
  // 4. The hidden window for power broadcasts.
  powerWindow_ = CreatePowerWindow();
  // 5. MessageThread, then the supervisor.
  messageThreadHandle_ = CreateThread(nullptr, 0, MessageThread, nullptr, 0, &messageThread_);
  runtime_->Start();
  // 6. The control handler; in the plain-server role this fails and start-up ends here.
  if (SERVICE_STATUS_HANDLE handle =
          RegisterServiceCtrlHandlerExW(serviceName_.c_str(), ServiceControlHandler, this)) {
    statusHandle_ = handle;
    // 7. Device-interface notifications of every USB device.
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kUsbDeviceInterfaceClass;
    deviceNotify_ =
        RegisterDeviceNotificationW(statusHandle_, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    // 8. Running.
    if (asService) {
      LogEvent(serviceName_, L"Service started");
      SetState(SERVICE_RUNNING);
    }
  }

  // Serving: the message loop until the quit message; the plain server ends when idle.
  UINT_PTR idleTimer = 0;
  LONG activityAtTimer = 0;
  auto armIdleTimer = [&] {
    if (idleTimer != 0) KillTimer(nullptr, idleTimer);
    activityAtTimer = activity_.load();
    idleTimer = SetTimer(nullptr, 0, kIdleShutdownMs, nullptr);
  };
  // A server that COM started but that never gets an object (another process won the race)
  // ends on the same timer.
  if (!asService) armIdleTimer();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == nullptr && message.message == kIdleCheckMessage) {
      if (!asService && locks_.load() == 0) armIdleTimer();
      continue;
    }
    if (message.hwnd == nullptr && message.message == WM_TIMER && message.wParam == idleTimer) {
      KillTimer(nullptr, idleTimer);
      idleTimer = 0;
      if (locks_.load() == 0 && activity_.load() == activityAtTimer) {
        CoSuspendClassObjects();
        PostQuitMessage(0);
      } else if (locks_.load() == 0) {
        armIdleTimer();
      }
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  // 7. End of serving: no new objects, the message thread and the supervisor ended, the reader
  // closed and the host gone. The service then reports STOPPED (ServiceMain), as the last thing
  // it does: an installer replaces or removes the executable right after.
  CoRevokeClassObject(classCookie_);
  classCookie_ = 0;
  CoRevokeClassObject(readerCookie_);
  readerCookie_ = 0;
  if (!asService) Sleep(kRevokeWaitMs);
  if (messageThread_ != 0) PostThreadMessageW(messageThread_, WM_QUIT, 0, 0);
  if (messageThreadHandle_ != nullptr) {
    WaitForSingleObject(messageThreadHandle_, kThreadEndWaitMs);
    CloseHandle(messageThreadHandle_);
    messageThreadHandle_ = nullptr;
  }
  backend_->Detach();
  runtime_->Stop();
  if (asService) {
    runtime_.reset();
    backend_.reset();
    LogEvent(serviceName_, L"Service stopped");
    if (servingEnded_ != nullptr) SetEvent(servingEnded_);
  }
  return 0;
}

void WINAPI CSivrekModule::ServiceMainEntry(DWORD, LPWSTR*) {
  if (g_serviceModule != nullptr) g_serviceModule->ServiceMain();
}

void CSivrekModule::ServiceMain() {
  servingThread_ = GetCurrentThreadId();
  statusHandle_ = RegisterServiceCtrlHandlerExW(serviceName_.c_str(), ProvisionalHandler, this);
  if (statusHandle_ == nullptr) {
    LogEvent(serviceName_, L"Handler not installed");
    return;
  }
  SetState(SERVICE_START_PENDING);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int served = Serve(true);
  if (served != 0) {  // an HRESULT of start-up, told as the service's own code
    status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = static_cast<DWORD>(served);
  }
  CoUninitialize();
  SetState(SERVICE_STOPPED);
  // Stopped means gone: the process ends here, with nothing of it left running.
  ExitProcess(static_cast<UINT>(served));
}

// Serves while the runtime may not exist yet and so leaves it alone: a stop reports the pending
// state and posts the quit message.
DWORD WINAPI CSivrekModule::ProvisionalHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* module = static_cast<CSivrekModule*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      module->SetState(SERVICE_STOP_PENDING);
      PostThreadMessageW(module->servingThread_, WM_QUIT, 0, 0);
      return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
      return NO_ERROR;
    default:
      LogEvent(module->serviceName_, L"Bad service request");
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

DWORD WINAPI CSivrekModule::ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData,
                                                  LPVOID context) {
  auto* module = static_cast<CSivrekModule*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      module->StopPath();
      return NO_ERROR;
    case SERVICE_CONTROL_DEVICEEVENT:
      if (module->runtime_ != nullptr) module->runtime_->DeviceEvent(eventType, eventData);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void CSivrekModule::StopPath() {
  if (deviceNotify_ != nullptr) {
    UnregisterDeviceNotification(deviceNotify_);
    deviceNotify_ = nullptr;
  }
  SetState(SERVICE_STOP_PENDING);
  if (messageThread_ != 0) PostThreadMessageW(messageThread_, WM_QUIT, 0, 0);
  // openState 6: the supervisor leaves after its current pass.
  if (runtime_ != nullptr) runtime_->RequestStop();
  SetState(SERVICE_STOP_PENDING);
  if (servingThread_ != 0) PostThreadMessageW(servingThread_, WM_QUIT, 0, 0);
  // The stop control returns once serving has ended: whoever sent it (an installer about to
  // replace the executable) finds the threads ended and the reader closed when it returns, and
  // the process ends right after, with STOPPED.
  if (servingEnded_ != nullptr && GetCurrentThreadId() != servingThread_) {
    WaitForSingleObject(servingEnded_, kStopControlWaitMs);
  }
}

// A power broadcast is answered with 1, meaning TRUE, even when there is no runtime to tell.
LRESULT CALLBACK PowerEventProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  if (message != WM_POWERBROADCAST) return 0;
  auto* module = reinterpret_cast<CSivrekModule*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  HostRuntime* runtime = module != nullptr ? module->runtime() : nullptr;
  if (runtime == nullptr) return 1;
  if (wParam == kPowerQuerySuspend || wParam == kPowerSuspend) {
    runtime->layer().systemSuspended.store(1);
  } else if (wParam == kPowerResumeAutomatic) {
    // The flag stays set during this pause, so the reader layer still sees a suspended system. The
    // serving loop stands still too, since its thread runs this procedure.
    Sleep(kResumeSettleMs);
    runtime->layer().systemSuspended.store(0);
  }
  return 1;
}

// Leaves on the WM_QUIT that StopPath and Serve post to messageThread_.
DWORD WINAPI MessageThread(LPVOID) {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 1;
}

}  // namespace sivrek::windows
