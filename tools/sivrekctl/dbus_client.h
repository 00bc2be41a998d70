// The client methods over D-Bus: calls to sivrekd's object org.sivrek.Sivrek1 on the system bus,
// or on the session bus (or the bus at a given address). Byte buffers travel as variants holding
// "ay" (written and read as one block) and come back filled; a buffer that is not a byte array
// goes as a variant holding an int.
// A call the bus or the daemon fails throws ClientError with what went wrong. The client hears the
// daemon's ActionQueued and VerdictChanged signals (on the connection's own thread) and waits for
// them on request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "action_notice.h"
#include "core/client_interface.h"

namespace sdbus {
class IProxy;
}

namespace sivrek::tools {

enum class Bus { kSystem, kSession };

// A call that did not reach the host, or that the host refused as a whole (not a result code).
class ClientError : public std::runtime_error {
 public:
  // `exitCode` is what sivrekctl exits with: 2 when there is no host to talk to, else 1.
  ClientError(const std::string& what, int exitCode)
      : std::runtime_error(what), exitCode_(exitCode) {}
  int exitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

class DbusClient final : public ClientInterface, public ActionNotice {
 public:
  // Connects to the bus; ClientError (exit code 2) when the bus or the daemon is not there.
  explicit DbusClient(Bus bus);
  // The bus at `address` (for tests and benchmarks with a private bus).
  explicit DbusClient(const std::string& address);
  ~DbusClient() override;

  // The Test method: raises the daemon's Event signal.
  void Test(int32_t a) override;
  void OpenReader(int32_t DeviceId, int32_t& ret) override;
  void CloseReader(int32_t handle, int32_t& ret) override;
  void BeginCapture(int32_t handle, int32_t& ret) override;
  void GetSensorAction(int32_t handle, int32_t& Code, int32_t& Param1, ByteArray pSa,
                       int32_t& DataSize) override;
  void GetReaderInfo(int32_t handle, int32_t itemindex, ByteArray Buffer, int32_t& ret) override;
  void CtrlReader(int32_t handle, int32_t CtrlCode, int32_t Value, int32_t& ret) override;
  void StopCapture(int32_t handle, int32_t& ret) override;
  void SensorSelect(int32_t handle, int32_t& ret) override;
  void OpenLogger(int32_t flag, int32_t& ret) override;
  void CtrlReaderBlock(int32_t handle, int32_t CtrlCode, ByteArray Buffer, int32_t& ret) override;

  // Wait for ActionQueued or VerdictChanged, and the last verdict; neither makes a call.
  bool Wait(std::chrono::milliseconds limit) override;
  std::string Verdict() override;

 private:
  void Connect(const std::string& where, std::function<void()> connect);
  void Listen();
  std::mutex lock_;
  std::condition_variable queued_;
  uint64_t heard_ = 0;  // ActionQueued and VerdictChanged signals heard
  std::string verdict_;
  uint64_t taken_ = 0;  // of them, those a wait has returned for
  // Last, so that its signal thread ends before what the signal handler touches.
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::string busName_;
};

}  // namespace sivrek::tools
