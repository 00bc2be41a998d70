/*
 * Builds a geometry from a whole copy of the parameter block and publishes it whatever
 * GeometrySetup returns, so callers learn of a refusal from the return value.
 */
#include "reader/reader_device.h"

namespace sivrek {

int32_t SetUpRecordGeometry(ReaderDevice& device, DiagnosticLog* log) {
  GeometryInputs inputs;
  inputs.paramBlock = ParamBlockOf(device);
  inputs.productId = device.productId;
  inputs.geometryMode = device.geometryMode.load(std::memory_order_relaxed);
  inputs.frameWidth =
      device.libusbType == kTransportUsbKind2 ? kRawFrameWidthKind2 : kRawFrameWidth;
  inputs.frameHeight = kRawFrameHeight;
  Geometry geometry;
  const int32_t valid = GeometrySetup(inputs, geometry, log);
  device.geometry.Publish(geometry);
  return valid;
}

}  // namespace sivrek
