#include "host/windows/service_setup.h"

#include <cstdio>

#include "host/windows/resource_ids.h"

namespace sivrek::windows {
namespace {

// With a poll every 100 ms this allows 15000 / 100 = 150 polls.
constexpr DWORD kStopWaitMs = 15000;
constexpr DWORD kStopPollMs = 100;

// Sole owner of one handle; null stands for a failed open and is not closed.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// To be called right after the failing call, before another one changes the thread's error. Zero
// becomes E_FAIL, since HRESULT_FROM_WIN32(0) would read as success.
HRESULT LastError() {
  const DWORD error = GetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// A process without a console can have a null, invalid or dead handle here; GetFileType finds the
// dead one.
bool HasStandardError() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  return err != nullptr && err != INVALID_HANDLE_VALUE && GetFileType(err) != FILE_TYPE_UNKNOWN;
}

// A service normally runs on an invisible window station, where a message box would wait for a
// click that cannot come.
bool HasVisibleDesktop() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags = {};
  return station != nullptr &&
         GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
         (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

void ShowMessage(const std::wstring& title, const std::wstring& text) {
  if (HasStandardError()) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    std::string line;
    const std::wstring wide = title + L": " + text + L"\n";
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    line.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), line.data(), size,
                        nullptr, nullptr);
    DWORD written = 0;
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return;
  }
  if (HasVisibleDesktop()) MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

std::wstring MessageText(HMODULE module, UINT id, const wchar_t* fallback) {
  const wchar_t* text = nullptr;
  // With a buffer size of 0 LoadStringW stores a pointer to the resource itself, which need not be
  // zero-terminated; hence the copy by length.
  const int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
  if (length > 0 && text != nullptr) return std::wstring(text, static_cast<std::size_t>(length));
  return fallback;
}

void LogEvent(const std::wstring& source, const std::wstring& text) {
  HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
  if (log == nullptr) return;
  const wchar_t* strings[] = {text.c_str()};
  ReportEventW(log, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

void ServiceSetup::Message(UINT id, const wchar_t* fallback) const {
  ShowMessage(name_, MessageText(module_, id, fallback));
}

// Whatever keeps the service from being opened reads as not installed.
bool ServiceSetup::IsInstalled() const {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  ScHandle service(OpenServiceW(manager.get(), name_.c_str(), SERVICE_QUERY_CONFIG));
  return static_cast<bool>(service);
}

HRESULT ServiceSetup::Uninstall() const {
  if (!IsInstalled()) return S_OK;
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    const HRESULT hr = LastError();
    Message(IDS_COULD_NOT_OPEN_SCM, L"Could not open Service Manager");
    return hr;
  }
  ScHandle service(
      OpenServiceW(manager.get(), name_.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const HRESULT hr = LastError();
    Message(IDS_COULD_NOT_OPEN_SERVICE, L"Could not open service");
    return hr;
  }
  SERVICE_STATUS status = {};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_NOT_ACTIVE && !(error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL &&
                                               status.dwCurrentState == SERVICE_STOP_PENDING)) {
      Message(IDS_COULD_NOT_STOP_SERVICE, L"Could not stop service");
    }
  }
  // A service deleted while it still runs stays until it stops, and a new one of the same name
  // cannot be created meanwhile: wait for it to stop.
  for (DWORD waited = 0; waited < kStopWaitMs; waited += kStopPollMs) {
    if (!QueryServiceStatus(service.get(), &status) || status.dwCurrentState == SERVICE_STOPPED) {
      break;
    }
    Sleep(kStopPollMs);
  }
  if (!DeleteService(service.get())) {
    const HRESULT hr = LastError();
    Message(IDS_COULD_NOT_DELETE_SERVICE, L"Could not delete service");
    return hr;
  }
  return S_OK;
}

HRESULT ServiceSetup::Install(const std::wstring& path) const {
  if (HRESULT hr = Uninstall(); FAILED(hr)) return hr;
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    const HRESULT hr = LastError();
    Message(IDS_COULD_NOT_OPEN_SCM, L"Could not open Service Manager");
    return hr;
  }
  const std::wstring quoted = L"\"" + path + L"\"";
  ScHandle service(CreateServiceW(manager.get(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr,
                                  kServiceDependencies, nullptr, nullptr));
  if (!service) {
    const HRESULT hr = LastError();
    Message(IDS_COULD_NOT_START_SERVICE, L"Could not start service");
    return hr;
  }
  if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                            SERVICE_ERROR_IGNORE, nullptr, kServiceLoadOrderGroup, nullptr, nullptr,
                            nullptr, nullptr, name_.c_str())) {
    return LastError();
  }
  std::wstring description = kServiceDescription;
  SERVICE_DESCRIPTIONW text = {description.data()};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text)) return LastError();
  return S_OK;
}

}  // namespace sivrek::windows
