// CSivrekModule: the host process. Registration (the command-line switches), the choice of role
// (service or plain COM server), and serving: the class objects of FpDevCtl and Reader, the hidden
// window with PowerEventProc, MessageThread, the supervisor, the service control handler with the
// stop path, and device-interface notifications.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "host/host_runtime.h"
#include "host/windows/fp_dev_ctl_com.h"
#include "host/windows/reader_backend.h"
#include "host/windows/registrar.h"

namespace sivrek::windows {

inline constexpr wchar_t kAppIdText[] = L"{7B3E9C04-AD61-4F2B-9E85-C41D76A0B3F9}";
inline constexpr wchar_t kLocalServiceValue[] = L"LocalService";
inline constexpr DWORD kIdleShutdownMs = 5000;      // plain server: after the last object went
inline constexpr DWORD kRevokeWaitMs = 1000;        // plain server: after the class object went
inline constexpr DWORD kResumeSettleMs = 2000;      // after an automatic resume
inline constexpr DWORD kThreadEndWaitMs = 5000;     // the message thread, at the end of serving
inline constexpr DWORD kStopControlWaitMs = 20000;  // the stop control, for the end of serving
// Power-broadcast events the hidden window acts on.
inline constexpr WPARAM kPowerQuerySuspend = 0;
inline constexpr WPARAM kPowerSuspend = 4;
inline constexpr WPARAM kPowerResumeAutomatic = 18;

class CSivrekModule final : public ServerLock {
 public:
  explicit CSivrekModule(HINSTANCE instance);
  ~CSivrekModule() override;

  CSivrekModule(const CSivrekModule&) = delete;
  CSivrekModule& operator=(const CSivrekModule&) = delete;

  // The whole process: registration switch, or serving. Returns the exit code.
  int Run(const std::wstring& commandLine);

  // ---- registration
  HRESULT RegisterServer(bool asService, ClassesRoot classes);
  HRESULT UnregisterServer(ClassesRoot classes);

  // ---- parts of serving, also driven directly by the tests
  // Creates the host (state, reader layer on the chosen backend), not yet started.
  void CreateRuntime(std::unique_ptr<ReaderBackend> backend);
  HostRuntime* runtime() { return runtime_.get(); }
  // The hidden window of the calling thread, with PowerEventProc as its procedure.
  HWND CreatePowerWindow();
  // The threads the stop path posts the quit message to.
  void SetThreads(DWORD serving, DWORD message) {
    servingThread_ = serving;
    messageThread_ = message;
  }
  SERVICE_STATUS_HANDLE statusHandle() const { return statusHandle_; }
  const std::wstring& serviceName() const { return serviceName_; }
  DWORD currentState() const { return status_.dwCurrentState; }

  // ServerLock: objects and LockServer locks. In the plain-server role the last unlock starts
  // the idle timer.
  void Lock() override;
  void Unlock() override;

  // The service's control handler (context: the module).
  static DWORD WINAPI ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData,
                                            LPVOID context);

 private:
  int Serve(bool asService);
  void ServiceMain();
  static void WINAPI ServiceMainEntry(DWORD argc, LPWSTR* argv);
  static DWORD WINAPI ProvisionalHandler(DWORD control, DWORD eventType, LPVOID eventData,
                                         LPVOID context);
  void StopPath();
  void SetState(DWORD state);
  void SetProcessSecurity();
  HRESULT UpdateAppIdLocalService(bool write, ClassesRoot classes);
  std::wstring ModulePath() const;
  Replacements ScriptReplacements() const;

  HINSTANCE instance_;
  std::wstring serviceName_;
  std::wstring commandLine_;
  bool service_ = false;
  std::unique_ptr<ReaderBackend> backend_;
  std::unique_ptr<HostRuntime> runtime_;
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  SERVICE_STATUS status_ = {};
  HDEVNOTIFY deviceNotify_ = nullptr;
  HWND powerWindow_ = nullptr;
  HANDLE messageThreadHandle_ = nullptr;
  HANDLE servingEnded_ = nullptr;  // set by the service's serving thread once it tore down
  DWORD servingThread_ = 0;
  DWORD messageThread_ = 0;
  DWORD classCookie_ = 0;
  DWORD readerCookie_ = 0;
  std::atomic<LONG> locks_{0};
  std::atomic<LONG> activity_{0};
};

// The hidden window's procedure: power broadcasts set and clear systemSuspended of the module
// kept in the window's user data. Every other message gets no default processing.
LRESULT CALLBACK PowerEventProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Runs a message loop (get, translate, dispatch) until the quit message; returns 1.
DWORD WINAPI MessageThread(LPVOID unused);

}  // namespace sivrek::windows
