// The client methods over D-Bus: calls to sivrekd's object org.sivrek.Sivrek1 on the system bus,
// or on the session bus (or the bus at a given address). Byte buffers travel as variants holding
// "ay" (written and read as one block) and come back filled; a buffer that is not a byte array
// goes as a variant holding an int.
// A call the bus or the daemon fails throws ClientError with what went wrong.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "reader_client.h"

namespace sdbus {
class IProxy;
}

namespace sivrek::tools {

enum class Bus { kSystem, kSession };

class DbusClient final : public ReaderClient {
 public:
  // Connects to the bus; ClientError (exit code 2) when the bus or the daemon is not there.
  explicit DbusClient(Bus bus);
  // The bus at `address` (for tests and benchmarks with a private bus).
  explicit DbusClient(const std::string& address);
  ~DbusClient() override;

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

  // The Test method: raises the daemon's Event signal.
  void Test(int32_t a);

 private:
  void Connect(const std::string& where, std::function<void()> connect);
  std::string busName_;
  std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace sivrek::tools
