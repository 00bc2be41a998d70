// A new reader record is empty: no number set, no text, no buffer, the frame event closed.
#include "reader/reader_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>

namespace sivrek {
namespace {

TEST(ReaderDeviceTest, ANewRecordIsEmpty) {
  // Made the way the core makes it; a record left in memory that held a reader before must not
  // shine through, so the storage is dirtied first.
  alignas(ReaderDevice) unsigned char storage[sizeof(ReaderDevice)];
  std::memset(storage, 0xA5, sizeof storage);
  auto* d = new (storage) ReaderDevice();

  for (char c : d->productName) EXPECT_EQ(c, 0);
  for (char c : d->manufacturerName) EXPECT_EQ(c, 0);
  for (char c : d->eepromText) EXPECT_EQ(c, 0);
  EXPECT_EQ(d->vendorId, 0);
  EXPECT_EQ(d->productId, 0);
  EXPECT_EQ(d->releaseNumber, 0);
  EXPECT_EQ(d->ParamsOk, 0);
  EXPECT_EQ(d->modeCorrected, 0);
  EXPECT_EQ(d->modeRawWindow, 0);
  EXPECT_EQ(d->modeFullFrame, 0);
  const Geometry geometry = d->geometry.Latest();
  EXPECT_EQ(geometry.valid, 0);
  EXPECT_EQ(geometry.cropX, 0u);
  EXPECT_EQ(geometry.cropWidth, 0);
  EXPECT_EQ(geometry.correctedWidth, 0);
  EXPECT_EQ(geometry.canvasWidth, 0);
  for (int32_t m : geometry.mapCoefficients) EXPECT_EQ(m, 0);
  for (uint16_t w : d->paramBlock) EXPECT_EQ(w, 0);
  EXPECT_EQ(d->buffers, nullptr);
  EXPECT_EQ(d->fingerAbsent, 0);
  EXPECT_EQ(d->ForceCheckFingerLeave, 0);
  EXPECT_EQ(d->compositeDevice, 0);
  EXPECT_EQ(d->libusbType, 0);
  EXPECT_EQ(d->readerCount, 0);
  for (const auto& n : d->deviceNames) {
    EXPECT_TRUE(n.displayName.empty());
    EXPECT_TRUE(n.friendlyName.empty());
  }
  EXPECT_EQ(d->sensorType, 0);
  EXPECT_EQ(d->ReaderInternalModel, 0);
  EXPECT_EQ(d->SensorExposure, 0);
  EXPECT_EQ(d->SupportAuxDevice, 0);
  EXPECT_EQ(d->osMajorVersion, 0);
  EXPECT_EQ(d->Version, 0);
  EXPECT_EQ(d->MinLuma, 0);
  d->~ReaderDevice();

  auto shared = std::make_shared<ReaderDevice>();
  EXPECT_EQ(shared->libusbType, 0);
}

}  // namespace
}  // namespace sivrek
