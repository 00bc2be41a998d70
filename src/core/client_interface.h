// The host's client interface: the ten methods of IFpDevCtl and CtrlReaderBlock of IFpDevCtl2,
// with their names, argument order and results, whichever way a client reaches them. The host's
// own class (fp_dev_ctl.h) implements it in process; the COM server and the D-Bus object call
// that class; sivrekctl's D-Bus client implements it on the far side of the bus, so that its
// commands do not know which they have. Every method "succeeds"; results travel in the
// out-parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace sivrek {

// A client's byte buffer: a byte array of some size, or not a byte array at all.
using ByteArray = std::optional<std::span<uint8_t>>;

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;

  // Raises the event (DISPID 1 with the number of queued actions) at every connected sink.
  virtual void Test(int32_t a) = 0;
  virtual void OpenReader(int32_t DeviceId, int32_t& ret) = 0;
  virtual void CloseReader(int32_t handle, int32_t& ret) = 0;
  virtual void BeginCapture(int32_t handle, int32_t& ret) = 0;
  // An action with data is handed out only into a byte array that holds all of it; otherwise it
  // stays queued and Code says why (kActionNoByteArray, kActionBufferTooSmall).
  virtual void GetSensorAction(int32_t handle, int32_t& Code, int32_t& Param1, ByteArray pSa,
                               int32_t& DataSize) = 0;
  // The reply goes to the array as far as it fits; ret tells the item's full result.
  virtual void GetReaderInfo(int32_t handle, int32_t itemindex, ByteArray Buffer, int32_t& ret) = 0;
  virtual void CtrlReader(int32_t handle, int32_t CtrlCode, int32_t Value, int32_t& ret) = 0;
  virtual void StopCapture(int32_t handle, int32_t& ret) = 0;
  virtual void SensorSelect(int32_t handle, int32_t& ret) = 0;
  virtual void OpenLogger(int32_t flag, int32_t& ret) = 0;
  // A block control code with its data block, which Buffer holds in the code's layout. Handled
  // for the current handle only, as CtrlReader is; ret is not written otherwise.
  virtual void CtrlReaderBlock(int32_t handle, int32_t CtrlCode, ByteArray Buffer,
                               int32_t& ret) = 0;
};

}  // namespace sivrek
