// The USB transport through the real libusb-1.0, with the emulated reader's firmware served as a
// device node by umockdev: enumeration, the vendor requests, whole frames, time-outs, short
// frames and a reader pulled out in the middle of a transfer. Runs under umockdev's preload.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/reader_image.h"
#include "device/usb_transport.h"
#include "emulator/umockdev/umockdev_usb_bus.h"
#include "emulator/usb/passive_usb_device.h"
#include "emulator/usb/usb_reader_firmware.h"
#include "platform/libusb1/libusb1_library.h"

namespace sivrek {
namespace {

using emulator::RequestFault;
using emulator::UsbReaderConfig;
using emulator::UsbReaderFirmware;
using emulator::UsbSetup;

// A pattern that gives away where a byte came from: each byte follows from the frame's number and
// its position. Since 4096 * 13 is a multiple of 256, i * 13 alone would repeat in every 4096-byte
// block; i / 4096 shifts it by one, so byte 0 of frame 0 is 0 and byte 4096 is 1. A lost or
// repeated block therefore shows up.
class CountingFrameSource final : public emulator::FrameSource {
 public:
  void Render(uint64_t sequence, int, int, std::span<uint8_t> frame) override {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      frame[i] = static_cast<uint8_t>(sequence + i * 13 + i / 4096);
    }
  }
  // Must stay the same formula as in Render, or the frame comparisons fail. Expected(0, 999) is
  // 12987 + 0, whose low byte is 187.
  static uint8_t Expected(uint64_t sequence, std::size_t i) {
    return static_cast<uint8_t>(sequence + i * 13 + i / 4096);
  }
};

class Libusb1TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<emulator::UmockdevUsbBus>();
    ASSERT_TRUE(emulator::UmockdevUsbBus::InMockEnvironment())
        << "run under umockdev's preload: LD_PRELOAD=libumockdev-preload.so.0";
  }
  // The transport works on the library by reference, so it goes first, and the bus that serves the
  // devices goes last. Calling this twice is harmless, as resetting an empty pointer does nothing;
  // WholeFramesOfBothKinds relies on that.
  void TearDown() override {
    transport_.reset();
    library_.reset();
    bus_.reset();
  }

  // Any kind other than UsbKind2 gives a Kind1 reader. Each configuration gets its own frame
  // source.
  static UsbReaderConfig Config(ReaderKind kind) {
    UsbReaderConfig c = kind == ReaderKind::UsbKind2
                            ? UsbReaderConfig::Kind2(test::PlausibleReaderImage())
                            : UsbReaderConfig::Kind1(test::PlausibleReaderImage());
    c.frames = std::make_shared<CountingFrameSource>();
    return c;
  }

  // The firmware is shared with the bus, so a test can set faults and read counters while the
  // reader is plugged in. An empty path from the bus means the plug failed.
  std::shared_ptr<UsbReaderFirmware> Plug(UsbReaderConfig config) {
    auto firmware = std::make_shared<UsbReaderFirmware>(std::move(config));
    syspaths_.push_back(bus_->Plug(firmware));
    EXPECT_FALSE(syspaths_.back().empty());
    return firmware;
  }

  // The libusb-1.0 library and the transport, created once the devices are plugged.
  UsbTransport& Transport() {
    // Built at the first call and kept until TearDown, so a test has to plug its devices before it
    // first calls Transport().
    if (!transport_) {
      library_ = std::make_unique<Libusb1Library>();
      transport_ = std::make_unique<UsbTransport>(*library_);
    }
    return *transport_;
  }

  // Expects this to be the only reader on the bus: QvFPI_Init must count exactly one.
  std::shared_ptr<UsbReaderFirmware> OpenReader(UsbReaderConfig config) {
    auto firmware = Plug(std::move(config));
    EXPECT_EQ(Transport().QvFPI_Init(), 1);
    EXPECT_EQ(Transport().QvFPI_Open(), 0);
    return firmware;
  }

  static std::vector<UsbSetup> VendorRequests(const UsbReaderFirmware& firmware) {
    std::vector<UsbSetup> out;
    for (const UsbSetup& s : firmware.Requests()) {
      // Bits 5 and 6 of bmRequestType hold the request type, and 0x40 there means vendor. The
      // direction bit is masked away, so 0x40 and 0xC0 both pass, while a standard descriptor
      // read, 0x80, gives 0 and is dropped.
      if ((s.bmRequestType & 0x60) == 0x40) out.push_back(s);
    }
    return out;
  }

  std::unique_ptr<emulator::UmockdevUsbBus> bus_;
  std::unique_ptr<Libusb1Library> library_;
  std::unique_ptr<UsbTransport> transport_;
  std::vector<std::string> syspaths_;
};

TEST_F(Libusb1TransportTest, EnumerationFindsTheReadersAmongOtherDevices) {
  bus_->Plug(std::make_shared<emulator::PassiveUsbDevice>(0x046D, 0xC52B));
  Plug(Config(ReaderKind::UsbKind1));
  bus_->Plug(std::make_shared<emulator::PassiveUsbDevice>(0x1D6B, 0x0002));
  Plug(Config(ReaderKind::UsbKind2));

  ASSERT_EQ(Transport().QvFPI_Init(), 2);
  struct Expected {
    int32_t productId;
    int32_t release;
  };
  // In the order of plugging. The other devices sit before and between the readers, so these
  // indexes hold only if the transport counts readers alone.
  const Expected expected[] = {{emulator::kKind1ProductId, 0x0106}, {0x0830, 0x0104}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Transport().selectUsbDevice(i), 0);
    int32_t vid = 0, pid = 0, rel = 0;
    ASSERT_EQ(Transport().getDeviceIds(vid, pid, rel), 0);
    EXPECT_EQ(vid, 0x3A91);
    EXPECT_EQ(pid, expected[i].productId) << "entry " << i;
    EXPECT_EQ(rel, expected[i].release) << "entry " << i;
  }
  EXPECT_EQ(Transport().selectUsbDevice(2), kUsbErrorNoDevice);
}

TEST_F(Libusb1TransportTest, OpenStringsAndVendorRequests) {
  auto reader = OpenReader(Config(ReaderKind::UsbKind1));
  EXPECT_EQ(Transport().bulkEndpoint(), emulator::kFrameEndpoint);
  EXPECT_EQ(reader->OpenNotices(), 1);

  char text[80] = {};
  EXPECT_EQ(Transport().getProductString(text),
            static_cast<int>(std::strlen(emulator::kKind1Product)));
  EXPECT_STREQ(text, emulator::kKind1Product);
  EXPECT_EQ(Transport().getManufacturerString(text),
            static_cast<int>(std::strlen(emulator::kReaderManufacturer)));
  EXPECT_STREQ(text, emulator::kReaderManufacturer);

  uint8_t b = 0;
  // The 0x1F00 base does not reach the reader: 0x1F00 + 152 goes out as 152 in the list below, and
  // the write to 0x1F00 + 220 lands in byte 220 of its memory.
  ASSERT_EQ(Transport().memoryRead(0x1F00 + 152, &b), 0);
  EXPECT_EQ(b, test::kImageVersion);
  ASSERT_EQ(Transport().memoryWrite(0x1F00 + 220, 0x3C), 0);
  EXPECT_EQ(reader->Memory()[220], 0x3C);
  ASSERT_EQ(Transport().auxControl(2, 1), 0);
  EXPECT_EQ(reader->AuxLevel(2), 1);

  // The complete list in order, so an extra or missing vendor request fails too. The first entry
  // is the notice sent by opening. The write carries its byte 0x3C in the setup packet itself and
  // has no data stage.
  const std::vector<UsbSetup> expected = {{0x40, 0xE0, 0, 0, 0},
                                          {0xC0, 0xE7, 0, 152, 1},
                                          {0x40, 0xE6, 0x3C, 220, 0},
                                          {0x40, 0xE1, 1, 2, 0}};
  EXPECT_EQ(VendorRequests(*reader), expected);

  Transport().closeUsbDevice();
  EXPECT_FALSE(Transport().isOpen());
  EXPECT_EQ(Transport().auxControl(2, 0), kUsbErrorNoDevice);
}

TEST_F(Libusb1TransportTest, RequestsTheReaderRefusesOrLeavesUnanswered) {
  auto reader = OpenReader(Config(ReaderKind::UsbKind1));
  // A marker value: it must survive the read that brings no data.
  uint8_t b = 0x55;
  reader->SetRequestFault(kRequestMemoryRead, RequestFault::kRefuse, 1);
  EXPECT_EQ(Transport().memoryRead(10, &b), kUsbErrorPipe);
  reader->SetRequestFault(kRequestMemoryRead, RequestFault::kNoData, 1);
  int32_t received = -1;
  // An answer without data counts as success, so only the received count tells the caller that b
  // was not filled.
  EXPECT_EQ(Transport().memoryRead(10, &b, &received), 0);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(b, 0x55);

  reader->SetRequestFault(kRequestAuxControl, RequestFault::kTimeout, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Transport().auxControl(3, 255), kUsbErrorTimeout);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(490));
  // The reader answers again once the fault has worn off.
  EXPECT_EQ(Transport().auxControl(3, 255), 0);
  EXPECT_EQ(reader->AuxLevel(3), 255);
}

TEST_F(Libusb1TransportTest, OpenFailsWhenTheFirstEndpointIsNotBulk) {
  auto config = Config(ReaderKind::UsbKind1);
  config.firstEndpointNotBulk = true;
  auto reader = Plug(config);
  ASSERT_EQ(Transport().QvFPI_Init(), 1);
  EXPECT_EQ(Transport().QvFPI_Open(), kUsbErrorNoDevice);
  EXPECT_FALSE(Transport().isOpen());
  // The endpoint is checked before the notice goes out, so the reader never hears of the failed
  // attempt.
  EXPECT_EQ(reader->OpenNotices(), 0);
}

TEST_F(Libusb1TransportTest, OpenFailsWhenTheOpenNoticeIsRejected) {
  auto reader = Plug(Config(ReaderKind::UsbKind1));
  // Given without a count, the fault lasts until ClearFaults.
  reader->SetRequestFault(kRequestOpenNotice, RequestFault::kRefuse);
  ASSERT_EQ(Transport().QvFPI_Init(), 1);
  EXPECT_EQ(Transport().QvFPI_Open(), kUsbErrorPipe);
  EXPECT_FALSE(Transport().isOpen());
  // Closed and released: the reader can be opened again once it accepts the notice.
  reader->ClearFaults();
  // No second QvFPI_Init is needed: the device list outlives a failed open.
  EXPECT_EQ(Transport().QvFPI_Open(), 0);
}

TEST_F(Libusb1TransportTest, WholeFramesOfBothKinds) {
  struct Case {
    ReaderKind kind;
    FrameTrigger trigger;
    std::size_t size;
  };
  const Case cases[] = {
      {ReaderKind::UsbKind1, FrameTrigger::frameTriggerOut, 307200},
      {ReaderKind::UsbKind2, FrameTrigger::frameTriggerIn, 153600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A new bus for each kind, because OpenReader expects to find a single reader.
    TearDown();
    SetUp();
    auto reader = OpenReader(Config(c.kind));
    std::vector<uint8_t> frame(c.size);
    for (uint64_t sequence = 0; sequence < 3; ++sequence) {
      std::fill(frame.begin(), frame.end(), 0);
      ASSERT_EQ(Transport().readBulkFrame(c.trigger, frame), 0);
      // Mismatches are counted and reported once, not in a separate failure for each of up to
      // 307200 bytes.
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < frame.size(); ++i) {
        wrong += frame[i] != CountingFrameSource::Expected(sequence, i);
      }
      EXPECT_EQ(wrong, 0u) << "frame " << sequence;
    }
    EXPECT_EQ(reader->FramesSent(), 3u);
    EXPECT_EQ(reader->FramesLost(), 0u);
  }
}

TEST_F(Libusb1TransportTest, ShortFrameAndFrameTimeOut) {
  auto reader = OpenReader(Config(ReaderKind::UsbKind1));
  // Expected(0, 1000) is 200, or 0xC8, so a byte 1000 that still holds 0xEE was not written by the
  // frame.
  std::vector<uint8_t> frame(307200, 0xEE);

  reader->SetShortFrames(1000, 1);
  // A short frame returns the number of bytes that came, where a whole frame returns 0.
  EXPECT_EQ(Transport().readBulkFrame(FrameTrigger::frameTriggerOut, frame), 1000);
  EXPECT_EQ(frame[999], CountingFrameSource::Expected(0, 999));
  EXPECT_EQ(frame[1000], 0xEE);

  reader->IgnoreFrameTriggers(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Transport().readBulkFrame(FrameTrigger::frameTriggerOut, frame), kUsbErrorTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(490));
  // The timed-out transfer was cancelled on the reader.
  EXPECT_EQ(reader->PendingTransfers(), 0u);

  // And the next frame arrives whole.
  EXPECT_EQ(Transport().readBulkFrame(FrameTrigger::frameTriggerOut, frame), 0);
  // The short frame used sequence 0, so this one is 1 and its last byte is 62. Had the ignored
  // trigger used up a number, it would be 63.
  EXPECT_EQ(frame[307199],
            CountingFrameSource::Expected(1, 307199));  // no frame was sent for the ignored trigger
}

TEST_F(Libusb1TransportTest, ReaderPulledOutInTheMiddleOfATransfer) {
  auto reader = OpenReader(Config(ReaderKind::UsbKind1));
  std::vector<uint8_t> frame(307200);
  ASSERT_EQ(Transport().readBulkFrame(FrameTrigger::frameTriggerOut, frame), 0);

  reader->UnplugDuringNextFrame(100000);
  // The loss is reported as an error and not as a short count, although part of the frame may have
  // arrived. Later calls keep failing in the same way, yet closing still succeeds.
  EXPECT_EQ(Transport().readBulkFrame(FrameTrigger::frameTriggerOut, frame), kUsbErrorNoDevice);
  EXPECT_EQ(Transport().readBulkFrame(FrameTrigger::frameTriggerOut, frame), kUsbErrorNoDevice);
  uint8_t b = 0;
  EXPECT_EQ(Transport().memoryRead(152, &b), kUsbErrorNoDevice);
  EXPECT_EQ(Transport().closeUsbDevice(), 0);

  // Enumerating before the removal is complete could still count the reader that was pulled out.
  bus_->WaitForRemovals();
  EXPECT_EQ(Transport().QvFPI_Init(), 0);
}

}  // namespace
}  // namespace sivrek
