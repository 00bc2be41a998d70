/*
 * Passes the client methods on to the FpDevCtl object in this process, with the arguments
 * unchanged and in the same order. Nothing is stored, checked or translated on the way, so a
 * result code reaches the command just as the host's object left it. The bytes behind a
 * ClientBuffer stay the caller's, and a buffer without a span is handed on that way. The FpDevCtl
 * is held by reference and must outlive the InProcessClient.
 */
#include "reader_client.h"

#include "core/fp_dev_ctl.h"

namespace sivrek::tools {

void InProcessClient::OpenReader(int32_t DeviceId, int32_t& ret) {
  client_.OpenReader(DeviceId, ret);
}
void InProcessClient::CloseReader(int32_t handle, int32_t& ret) {
  client_.CloseReader(handle, ret);
}
void InProcessClient::BeginCapture(int32_t handle, int32_t& ret) {
  client_.BeginCapture(handle, ret);
}
void InProcessClient::GetSensorAction(int32_t handle, int32_t& Code, int32_t& Param1,
                                      ClientBuffer pSa, int32_t& DataSize) {
  client_.GetSensorAction(handle, Code, Param1, pSa, DataSize);
}
void InProcessClient::GetReaderInfo(int32_t handle, int32_t itemindex, ClientBuffer Buffer,
                                    int32_t& ret) {
  client_.GetReaderInfo(handle, itemindex, Buffer, ret);
}
void InProcessClient::CtrlReader(int32_t handle, int32_t CtrlCode, int32_t Value, int32_t& ret) {
  client_.CtrlReader(handle, CtrlCode, Value, ret);
}
void InProcessClient::StopCapture(int32_t handle, int32_t& ret) {
  client_.StopCapture(handle, ret);
}
void InProcessClient::SensorSelect(int32_t handle, int32_t& ret) {
  client_.SensorSelect(handle, ret);
}
void InProcessClient::OpenLogger(int32_t flag, int32_t& ret) { client_.OpenLogger(flag, ret); }
void InProcessClient::CtrlReaderBlock(int32_t handle, int32_t CtrlCode, ClientBuffer Buffer,
                                      int32_t& ret) {
  client_.CtrlReaderBlock(handle, CtrlCode, Buffer, ret);
}

}  // namespace sivrek::tools
