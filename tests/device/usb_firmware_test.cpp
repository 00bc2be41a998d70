// The emulated reader's firmware on its own: what its descriptors say about its kind, the memory
// image, which requests it takes, how its frames stream into pending transfers, and faults that
// wear off.
#include <gtest/gtest.h>

#include <vector>

#include "emulator/usb/usb_descriptors.h"
#include "emulator/usb/usb_reader_firmware.h"

namespace sivrek::emulator {
namespace {

// Records what the firmware reports through its event callbacks, so a test can check order, ids
// and lengths afterwards. The callbacks capture this, so the object must stay where it is for as
// long as the firmware may report.
struct Completions {
  std::vector<BulkCompletion> seen;
  bool unplugged = false;
  UsbDeviceEvents Events() {
    return {[this](const BulkCompletion& c) { seen.push_back(c); }, [this] { unplugged = true; }};
  }
};

TEST(UsbFirmwareTest, DescriptorsSelectTheKind) {
  struct Case {
    UsbReaderConfig config;
    uint16_t productId;
    uint16_t release;
    std::size_t endpoints;
  };
  // With this flag the configuration carries an interrupt endpoint ahead of the bulk one, which is
  // why its row expects two endpoints.
  UsbReaderConfig notBulk = UsbReaderConfig::Kind1();
  notBulk.firstEndpointNotBulk = true;
  const Case cases[] = {{UsbReaderConfig::Kind1(), kKind1ProductId, 0x0106, 1},
                        {UsbReaderConfig::Kind2(), 0x0830, 0x0104, 1},
                        {notBulk, kKind1ProductId, 0x0106, 2}};
  for (const Case& c : cases) {
    UsbReaderFirmware f(c.config);
    const auto device = ParseDeviceDescriptor(f.DeviceDescriptor());
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->idVendor, kReaderVendorId);
    EXPECT_EQ(device->idProduct, c.productId);
    EXPECT_EQ(device->bcdDevice, c.release);
    const auto config = ParseConfigurationDescriptor(f.ConfigurationDescriptor());
    ASSERT_TRUE(config.has_value());
    ASSERT_EQ(config->interfaces.size(), 1u);
    const auto& endpoints = config->interfaces[0].altsettings.at(0).endpoints;
    ASSERT_EQ(endpoints.size(), c.endpoints);
    EXPECT_EQ(endpoints.back().bEndpointAddress, kFrameEndpoint);
    EXPECT_EQ(endpoints.back().bmAttributes, kUsbEndpointTypeBulk);
    // With one endpoint, front and back are the same bulk endpoint; with two, the front is the
    // interrupt one and the frame endpoint still comes last.
    EXPECT_EQ(endpoints.front().bmAttributes,
              c.endpoints == 1 ? kUsbEndpointTypeBulk : kUsbEndpointTypeInterrupt);
  }
}

TEST(UsbFirmwareTest, MemoryImageIsPaddedWithErasedBytes) {
  std::vector<uint8_t> image(300, 0x11);
  // The image is 300 bytes long and the marker sits at 255. Were the last 256 bytes kept instead
  // of the first, the marker would turn up at 255 - 44 = 211 and the check below would fail.
  image[255] = 0x22;
  UsbReaderFirmware big(UsbReaderConfig::Kind1(image));
  EXPECT_EQ(big.Memory()[0], 0x11);
  EXPECT_EQ(big.Memory()[255], 0x22);
  // Three bytes are given: index 2 is the last of them, index 3 the first filled one.
  UsbReaderFirmware small(UsbReaderConfig::Kind1({1, 2, 3}));
  EXPECT_EQ(small.Memory()[2], 3);
  EXPECT_EQ(small.Memory()[3], 0xFF);
  EXPECT_EQ(small.Memory()[255], 0xFF);
}

TEST(UsbFirmwareTest, OnlyTheReadersOwnRequestsWithTheirOwnTypesAreTaken) {
  UsbReaderFirmware kind1(UsbReaderConfig::Kind1());
  UsbReaderFirmware kind2(UsbReaderConfig::Kind2());
  uint8_t byte[1] = {0};
  struct Case {
    UsbReaderFirmware& f;
    UsbSetup setup;
    std::size_t dataSize;
    ControlOutcome outcome;
  };
  const Case cases[] = {
      {kind1, {0x40, 0xE0, 0, 0, 0}, 0, ControlOutcome::kDone},
      {kind1, {0xC0, 0xE0, 0, 0, 0}, 0, ControlOutcome::kStalled},  // wrong direction
      {kind1, {0x40, 0xE7, 0, 5, 1}, 1, ControlOutcome::kStalled},  // memoryRead as OUT
      {kind1, {0xC0, 0xE7, 0, 5, 0}, 0, ControlOutcome::kStalled},  // memoryRead without data
      {kind1, {0xC0, 0xE7, 0, 5, 1}, 1, ControlOutcome::kDone},
      {kind1, {0xC0, 0xEA, 0, 0, 0}, 0, ControlOutcome::kStalled},  // kind 1: no IN trigger
      {kind2, {0xC0, 0xEA, 0, 0, 0}, 0, ControlOutcome::kDone},
      {kind2, {0x40, 0xE5, 0, 0, 0}, 0, ControlOutcome::kDone},     // kind 2 keeps the OUT one
      {kind1, {0x40, 0xE2, 0, 0, 0}, 0, ControlOutcome::kStalled},  // unknown request
      {kind1, {0x41, 0xE0, 0, 0, 0}, 0, ControlOutcome::kStalled},  // wrong recipient
  };
  for (const Case& c : cases) {
    const ControlResult r = c.f.Control(c.setup, std::span<uint8_t>(byte, c.dataSize));
    EXPECT_EQ(r.outcome, c.outcome)
        << "request " << int(c.setup.bRequest) << " type " << int(c.setup.bmRequestType);
  }
}

TEST(UsbFirmwareTest, FramesStreamOnlyIntoTransfersAlreadyPending) {
  UsbReaderFirmware f(UsbReaderConfig::Kind2());
  Completions events;
  f.SetEvents(events.Events());
  const UsbSetup trigger{0xC0, 0xEA, 0, 0, 0};

  // Triggered with nothing pending: the frame is lost.
  EXPECT_EQ(f.Control(trigger, {}).outcome, ControlOutcome::kDone);
  EXPECT_EQ(f.FramesLost(), 1u);
  EXPECT_TRUE(events.seen.empty());

  // Two transfers of 100,000 bytes: the first fills, the second takes the frame's end short.
  std::vector<uint8_t> a(100000), b(100000);
  ASSERT_EQ(f.SubmitBulkIn(kFrameEndpoint, a, 1), BulkSubmitResult::kQueued);
  ASSERT_EQ(f.SubmitBulkIn(kFrameEndpoint, b, 2), BulkSubmitResult::kQueued);
  EXPECT_EQ(f.SubmitBulkIn(0x81, a, 3), BulkSubmitResult::kNoEndpoint);
  // Both completions are reported before Control returns, so the checks can follow without
  // waiting. The submission refused above with id 3 left nothing in the queue.
  f.Control(trigger, {});
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[0].id, 1u);
  EXPECT_EQ(events.seen[0].length, 100000u);
  EXPECT_EQ(events.seen[1].id, 2u);
  EXPECT_EQ(events.seen[1].length, 153600u - 100000u);
  // Two triggers so far but one frame sent: the lost frame is not counted here.
  EXPECT_EQ(f.FramesSent(), 1u);
  EXPECT_EQ(a[0], FlatFrameSource::kEmptySensorLevel);

  // A cancelled transfer gets nothing and reports nothing.
  ASSERT_EQ(f.SubmitBulkIn(kFrameEndpoint, a, 4), BulkSubmitResult::kQueued);
  EXPECT_TRUE(f.CancelBulk(4));
  EXPECT_FALSE(f.CancelBulk(4));
  // With transfer 4 cancelled nothing is pending, so this trigger adds no completion and the count
  // stays at two.
  f.Control(trigger, {});
  EXPECT_EQ(events.seen.size(), 2u);
}

TEST(UsbFirmwareTest, CountedFaultsWearOffAndUnplugEndsEverything) {
  UsbReaderFirmware f(UsbReaderConfig::Kind1());
  Completions events;
  f.SetEvents(events.Events());
  const UsbSetup notice{0x40, 0xE0, 0, 0, 0};
  f.SetRequestFault(kRequestOpenNotice, RequestFault::kTimeout, 2);
  EXPECT_EQ(f.Control(notice, {}).outcome, ControlOutcome::kNoAnswer);
  EXPECT_EQ(f.Control(notice, {}).outcome, ControlOutcome::kNoAnswer);
  EXPECT_EQ(f.Control(notice, {}).outcome, ControlOutcome::kDone);
  // Three notices went out; the two that got no answer are not counted.
  EXPECT_EQ(f.OpenNotices(), 1);

  std::vector<uint8_t> frame(307200);
  ASSERT_EQ(f.SubmitBulkIn(kFrameEndpoint, frame, 9), BulkSubmitResult::kQueued);
  // This only arms the unplug. The trigger on the next line starts the frame, which is cut off
  // after 5000 of its 307200 bytes.
  f.UnplugDuringNextFrame(5000);
  f.Control({0x40, 0xE5, 0, 0, 0}, {});
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].outcome, BulkOutcome::kGone);
  // The bytes that arrived before the unplug are still reported along with kGone.
  EXPECT_EQ(events.seen[0].length, 5000u);
  EXPECT_TRUE(events.unplugged);
  EXPECT_FALSE(f.Plugged());
  EXPECT_EQ(f.Control(notice, {}).outcome, ControlOutcome::kGone);
  EXPECT_EQ(f.SubmitBulkIn(kFrameEndpoint, frame, 10), BulkSubmitResult::kGone);
}

}  // namespace
}  // namespace sivrek::emulator
