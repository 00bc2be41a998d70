// The client object as the daemon serves it, with one thing more: when a client switches the
// diagnostic log on, the daemon tries the log file at once. When it cannot be opened for
// appending (a file owned by another user in the state folder, a folder that is not there or not
// the daemon's), the journal is told why, once until the file can be written again, and
// OpenLogger answers 0 instead of 1, so that the client can say that nothing is being written.
// The log stays switched on: it is written as soon as the file can be.
#pragma once

#include <atomic>
#include <string>

#include "core/client_interface.h"

namespace sivrek::daemon {

// Whether the file at `path` can be opened for appending (made when missing); the reason when it
// cannot.
bool CanAppendTo(const std::string& path, std::string& why);

class LogCheckedClient final : public ClientInterface {
 public:
  // `client` must outlive this object; `logPath` is the file the host's log writes.
  LogCheckedClient(ClientInterface& client, std::string logPath)
      : client_(client), logPath_(std::move(logPath)) {}

  void Test(int32_t a) override { client_.Test(a); }
  void OpenReader(int32_t DeviceId, int32_t& ret) override { client_.OpenReader(DeviceId, ret); }
  void CloseReader(int32_t handle, int32_t& ret) override { client_.CloseReader(handle, ret); }
  void BeginCapture(int32_t handle, int32_t& ret) override { client_.BeginCapture(handle, ret); }
  void GetSensorAction(int32_t handle, int32_t& Code, int32_t& Param1, ByteArray pSa,
                       int32_t& DataSize) override {
    client_.GetSensorAction(handle, Code, Param1, pSa, DataSize);
  }
  void GetReaderInfo(int32_t handle, int32_t itemindex, ByteArray Buffer, int32_t& ret) override {
    client_.GetReaderInfo(handle, itemindex, Buffer, ret);
  }
  void CtrlReader(int32_t handle, int32_t CtrlCode, int32_t Value, int32_t& ret) override {
    client_.CtrlReader(handle, CtrlCode, Value, ret);
  }
  void StopCapture(int32_t handle, int32_t& ret) override { client_.StopCapture(handle, ret); }
  void SensorSelect(int32_t handle, int32_t& ret) override { client_.SensorSelect(handle, ret); }
  void OpenLogger(int32_t flag, int32_t& ret) override;
  void CtrlReaderBlock(int32_t handle, int32_t CtrlCode, ByteArray Buffer, int32_t& ret) override {
    client_.CtrlReaderBlock(handle, CtrlCode, Buffer, ret);
  }

 private:
  ClientInterface& client_;
  std::string logPath_;
  std::atomic<bool> told_{false};  // the journal knows the log cannot be written
};

}  // namespace sivrek::daemon
