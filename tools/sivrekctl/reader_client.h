// What sivrekctl's commands need of the host: its client methods, whichever way they reach it.
// The in-process client calls a host running in this process on an emulated reader; the D-Bus
// client (dbus_client.h) calls sivrekd. The commands do not know which they have.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace sivrek {
class FpDevCtl;
}

namespace sivrek::tools {

// A client's byte buffer: a byte array of some size, or not a byte array at all.
using ClientBuffer = std::optional<std::span<uint8_t>>;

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

class ReaderClient {
 public:
  virtual ~ReaderClient() = default;

  virtual void OpenReader(int32_t DeviceId, int32_t& ret) = 0;
  virtual void CloseReader(int32_t handle, int32_t& ret) = 0;
  virtual void BeginCapture(int32_t handle, int32_t& ret) = 0;
  virtual void GetSensorAction(int32_t handle, int32_t& Code, int32_t& Param1, ClientBuffer pSa,
                               int32_t& DataSize) = 0;
  virtual void GetReaderInfo(int32_t handle, int32_t itemindex, ClientBuffer Buffer,
                             int32_t& ret) = 0;
  virtual void CtrlReader(int32_t handle, int32_t CtrlCode, int32_t Value, int32_t& ret) = 0;
  virtual void StopCapture(int32_t handle, int32_t& ret) = 0;
  virtual void SensorSelect(int32_t handle, int32_t& ret) = 0;
  virtual void OpenLogger(int32_t flag, int32_t& ret) = 0;
  virtual void CtrlReaderBlock(int32_t handle, int32_t CtrlCode, ClientBuffer Buffer,
                               int32_t& ret) = 0;
};

// The host's client object in this process.
class InProcessClient final : public ReaderClient {
 public:
  explicit InProcessClient(FpDevCtl& client) : client_(client) {}

  void OpenReader(int32_t DeviceId, int32_t& ret) override;
  void CloseReader(int32_t handle, int32_t& ret) override;
  void BeginCapture(int32_t handle, int32_t& ret) override;
  void GetSensorAction(int32_t handle, int32_t& Code, int32_t& Param1, ClientBuffer pSa,
                       int32_t& DataSize) override;
  void GetReaderInfo(int32_t handle, int32_t itemindex, ClientBuffer Buffer, int32_t& ret) override;
  void CtrlReader(int32_t handle, int32_t CtrlCode, int32_t Value, int32_t& ret) override;
  void StopCapture(int32_t handle, int32_t& ret) override;
  void SensorSelect(int32_t handle, int32_t& ret) override;
  void OpenLogger(int32_t flag, int32_t& ret) override;
  void CtrlReaderBlock(int32_t handle, int32_t CtrlCode, ClientBuffer Buffer,
                       int32_t& ret) override;

 private:
  FpDevCtl& client_;
};

}  // namespace sivrek::tools
