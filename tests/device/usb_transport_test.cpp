// The USB transport against the emulated reader on the in-process bus: enumeration, opening with
// every failure path, the vendor requests as they reach the reader, frames, and bad replies.
#include "device/usb_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/reader_image.h"
#include "device/usb_memory_adapter.h"
#include "emulator/usb/emulated_usb_library.h"
#include "emulator/usb/passive_usb_device.h"
#include "emulator/usb/usb_reader_firmware.h"
#include "support/manual_clock.h"

namespace sivrek {
namespace {

using emulator::EmulatedUsbLibrary;
using emulator::PassiveUsbDevice;
using emulator::RequestFault;
using emulator::UsbReaderConfig;
using emulator::UsbReaderFirmware;
using emulator::UsbSetup;

// Frames whose every byte tells where it belongs, so a shifted or mixed-up frame shows.
class RampFrameSource final : public emulator::FrameSource {
 public:
  // Each byte is sequence * 7 + column + i / 640, cut to 8 bits. At width 320, byte 1000 of frame
  // 1 is 7 + 40 + 1 = 48. The 640 is fixed, so in a 320-wide frame that last term steps once in
  // two rows.
  void Render(uint64_t sequence, int width, int, std::span<uint8_t> frame) override {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      frame[i] = static_cast<uint8_t>(sequence * 7 + i % static_cast<std::size_t>(width) + i / 640);
    }
  }
  // Repeats the formula in Render for a single byte; the two must be changed together, or good
  // frames will be counted as wrong.
  static uint8_t Expected(uint64_t sequence, int width, std::size_t i) {
    return static_cast<uint8_t>(sequence * 7 + i % static_cast<std::size_t>(width) + i / 640);
  }
};

// Gives each test a fresh clock, bus and transport. Time-outs run on the manual clock, so a test
// reads the waited milliseconds from it instead of really waiting.
class UsbTransportTest : public ::testing::Test {
 protected:
  // Returns the firmware that now sits on the bus, so a test can set faults or look at received
  // requests after plugging. The device id goes to ids_ in plug order; a device put on through
  // bus.Plug directly is not listed there.
  std::shared_ptr<UsbReaderFirmware> Plug(UsbReaderConfig config, int busNumber = 1) {
    auto firmware = std::make_shared<UsbReaderFirmware>(std::move(config));
    ids_.push_back(bus.Plug(firmware, busNumber));
    return firmware;
  }

  UsbReaderConfig Kind1() {
    UsbReaderConfig c = UsbReaderConfig::Kind1(test::PlausibleReaderImage());
    c.frames = std::make_shared<RampFrameSource>();
    return c;
  }
  UsbReaderConfig Kind2() {
    UsbReaderConfig c = UsbReaderConfig::Kind2(test::PlausibleReaderImage());
    c.frames = std::make_shared<RampFrameSource>();
    return c;
  }

  // Expects this reader to be the one reader on the bus, since the scan must return exactly 1. It
  // uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value,
  // so a test carries on after a failed open here.
  std::shared_ptr<UsbReaderFirmware> OpenReader(UsbReaderConfig config) {
    auto firmware = Plug(std::move(config));
    EXPECT_EQ(transport.QvFPI_Init(), 1);
    EXPECT_EQ(transport.QvFPI_Open(), 0);
    return firmware;
  }

  // The vendor requests the reader received, in order.
  static std::vector<UsbSetup> VendorRequests(const UsbReaderFirmware& firmware) {
    std::vector<UsbSetup> out;
    for (const UsbSetup& s : firmware.Requests()) {
      // Bits 5 and 6 of the request type tell its class, and 0x40 there means vendor. Both 0x40
      // (OUT) and 0xC0 (IN) pass, while a standard request such as 0x80 gives 0 and is dropped.
      if ((s.bmRequestType & 0x60) == 0x40) out.push_back(s);
    }
    return out;
  }

  test::ManualClock clock;
  // Members are built in the order they are declared: the bus needs the clock and the transport
  // needs the bus, so these three must keep their order. Destruction runs the other way, with the
  // transport going first.
  EmulatedUsbLibrary bus{clock};
  UsbTransport transport{bus};
  std::vector<UsbDeviceId> ids_;
};

// ---------------------------------------------------------------- enumeration

TEST_F(UsbTransportTest, InitKeepsOnlyReadersInBusOrder) {
  // Bus 2 is plugged first, but bus 1 is scanned first; other vendors are skipped.
  auto c = Kind1();
  c.productId = 0x0B02;
  Plug(c, 2);
  bus.Plug(std::make_shared<PassiveUsbDevice>(0x1D6B, 0x0002), 1);
  // The same config is used again with another product id. Plug takes it by value, so the reader
  // plugged before keeps its own id.
  c.productId = 0x0B01;
  Plug(c, 1);
  bus.Plug(std::make_shared<PassiveUsbDevice>(0x046D, 0xC52B), 1);
  c.productId = 0x0B03;
  Plug(c, 2);

  ASSERT_EQ(transport.QvFPI_Init(), 3);
  // The one reader on bus 1 comes first; the two on bus 2 follow in the order they were plugged.
  const int32_t expected[] = {0x0B01, 0x0B02, 0x0B03};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(transport.selectUsbDevice(i), 0);
    int32_t vid = 0, pid = 0, rel = 0;
    ASSERT_EQ(transport.getDeviceIds(vid, pid, rel), 0);
    EXPECT_EQ(vid, 0x3A91);
    EXPECT_EQ(pid, expected[i]) << "entry " << i;
    EXPECT_EQ(rel, emulator::kKind1ReleaseNumber);
  }
}

TEST_F(UsbTransportTest, InitTakesTheFirstSixteenReaders) {
  for (int i = 0; i < 18; ++i) {
    auto c = Kind1();
    // The ids run from 0x0100 to 0x0111. Entry 15 is therefore 0x010F, and the readers 0x0110 and
    // 0x0111 find no place in the table.
    c.productId = static_cast<uint16_t>(0x0100 + i);
    Plug(c);
  }
  ASSERT_EQ(transport.QvFPI_Init(), 16);
  EXPECT_EQ(transport.deviceCount(), 16);
  ASSERT_EQ(transport.selectUsbDevice(15), 0);
  int32_t vid = 0, pid = 0, rel = 0;
  ASSERT_EQ(transport.getDeviceIds(vid, pid, rel), 0);
  EXPECT_EQ(pid, 0x010F);
  EXPECT_EQ(transport.selectUsbDevice(16), kUsbErrorNoDevice);
  // A refused selection leaves the earlier one in force.
  EXPECT_EQ(transport.selectedIndex(), 15);
}

TEST_F(UsbTransportTest, NoReaderMeansNothingToSelectOrOpen) {
  bus.Plug(std::make_shared<PassiveUsbDevice>(0x046D, 0xC52B));
  EXPECT_EQ(transport.QvFPI_Init(), 0);
  // The sevens show whether a failing call writes its outputs: vid must still be 7 afterwards.
  int32_t vid = 7, pid = 7, rel = 7;
  EXPECT_EQ(transport.getDeviceIds(vid, pid, rel), kUsbErrorNoDevice);
  EXPECT_EQ(vid, 7);
  EXPECT_EQ(transport.selectUsbDevice(0), kUsbErrorNoDevice);
  EXPECT_EQ(transport.QvFPI_Open(), kUsbErrorNoDevice);
  EXPECT_FALSE(transport.isOpen());
  EXPECT_EQ(bus.OpenHandleCount(), 0);
}

TEST_F(UsbTransportTest, SelectionIsBoundedAndKeptAcrossScans) {
  Plug(Kind1());
  Plug(Kind1());
  Plug(Kind1());
  ASSERT_EQ(transport.QvFPI_Init(), 3);
  struct Case {
    int32_t index;
    int result;
    int selectedAfter;
  };
  const Case cases[] = {
      {2, 0, 2}, {3, kUsbErrorNoDevice, 2}, {-1, kUsbErrorNoDevice, 2}, {0, 0, 0}, {2, 0, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(transport.selectUsbDevice(c.index), c.result) << "index " << c.index;
    EXPECT_EQ(transport.selectedIndex(), c.selectedAfter) << "index " << c.index;
  }
  // Two readers leave: the selection keeps its value, and now points past the table.
  bus.Unplug(ids_[0]);
  bus.Unplug(ids_[1]);
  ASSERT_EQ(transport.QvFPI_Init(), 1);
  EXPECT_EQ(transport.selectedIndex(), 2);
  int32_t vid = 0, pid = 0, rel = 0;
  EXPECT_EQ(transport.getDeviceIds(vid, pid, rel), kUsbErrorNoDevice);
  EXPECT_EQ(transport.QvFPI_Open(), kUsbErrorNoDevice);
}

// ---------------------------------------------------------------- open and close

TEST_F(UsbTransportTest, OpenClaimsTheReaderAndSendsTheOpenNotice) {
  auto reader = OpenReader(Kind1());
  EXPECT_TRUE(transport.isOpen());
  EXPECT_EQ(transport.bulkEndpoint(), emulator::kFrameEndpoint);
  EXPECT_TRUE(bus.InterfaceClaimed(ids_[0], 0));
  EXPECT_EQ(reader->OpenNotices(), 1);
  // The open notice is the one vendor request an open sends. Standard requests are filtered out by
  // VendorRequests, so they would not show here.
  const std::vector<UsbSetup> expected = {{0x40, 0xE0, 0, 0, 0}};
  EXPECT_EQ(VendorRequests(*reader), expected);

  EXPECT_EQ(transport.closeUsbDevice(), 0);
  EXPECT_FALSE(transport.isOpen());
  EXPECT_EQ(bus.OpenHandleCount(), 0);
  EXPECT_EQ(transport.closeUsbDevice(), 0);  // nothing open: nothing to do
}

TEST_F(UsbTransportTest, EveryFailedOpenLeavesNoDeviceOpen) {
  using HostCall = EmulatedUsbLibrary::HostCall;
  struct Case {
    const char* name;
    std::function<void(EmulatedUsbLibrary&, UsbReaderFirmware&)> arrange;
    bool firstEndpointNotBulk;
    int expected;
    uint32_t waitedMs;
    int openNotices;
  };
  const Case cases[] = {
      {"device cannot be opened",
       [](EmulatedUsbLibrary& b, UsbReaderFirmware&) { b.FailNextCall(HostCall::kOpen, 0); }, false,
       kUsbErrorNoDevice, 0, 0},
      {"configuration refused",
       [](EmulatedUsbLibrary& b, UsbReaderFirmware&) {
         b.FailNextCall(HostCall::kSetConfiguration, kUsbErrorBusy);
       },
       false, kUsbErrorBusy, 0, 0},
      {"interface held by another program",
       [](EmulatedUsbLibrary& b, UsbReaderFirmware&) {
         b.FailNextCall(HostCall::kClaimInterface, kUsbErrorBusy);
       },
       false, kUsbErrorBusy, 0, 0},
      {"first endpoint not bulk", [](EmulatedUsbLibrary&, UsbReaderFirmware&) {}, true,
       kUsbErrorNoDevice, 0, 0},
      {"open notice refused",
       [](EmulatedUsbLibrary&, UsbReaderFirmware& f) {
         f.SetRequestFault(kRequestOpenNotice, RequestFault::kRefuse);
       },
       false, kUsbErrorPipe, 0, 0},
      {"open notice unanswered",
       [](EmulatedUsbLibrary&, UsbReaderFirmware& f) {
         f.SetRequestFault(kRequestOpenNotice, RequestFault::kTimeout);
       },
       false, kUsbErrorTimeout, 500, 0},
      {"reader pulled out after the scan",
       [](EmulatedUsbLibrary&, UsbReaderFirmware& f) { f.Unplug(); }, false, kUsbErrorNoDevice, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ManualClock caseClock;
    EmulatedUsbLibrary caseBus(caseClock);
    UsbTransport caseTransport(caseBus);
    auto config = Kind1();
    config.firstEndpointNotBulk = c.firstEndpointNotBulk;
    auto reader = std::make_shared<UsbReaderFirmware>(config);
    const UsbDeviceId id = caseBus.Plug(reader);
    ASSERT_EQ(caseTransport.QvFPI_Init(), 1);
    c.arrange(caseBus, *reader);

    EXPECT_EQ(caseTransport.QvFPI_Open(), c.expected);
    EXPECT_FALSE(caseTransport.isOpen());
    EXPECT_EQ(caseBus.OpenHandleCount(), 0);
    EXPECT_FALSE(caseBus.InterfaceClaimed(id, 0));
    EXPECT_EQ(reader->OpenNotices(), c.openNotices);
    EXPECT_EQ(caseClock.SleptTotal(), c.waitedMs);
    // Nothing was left half open: requests find no device.
    EXPECT_EQ(caseTransport.auxControl(2, 1), kUsbErrorNoDevice);
  }
}

TEST_F(UsbTransportTest, InterfaceWithoutEndpointsIsNotAReader) {
  // A device with the reader's vendor id whose interface 0 has no endpoint at all.
  const UsbDeviceId id = bus.Plug(std::make_shared<PassiveUsbDevice>(kReaderVendorId, 0x0999));
  // The scan goes by the vendor id and so counts this device. That it is no usable reader comes
  // out when it is opened.
  ASSERT_EQ(transport.QvFPI_Init(), 1);
  EXPECT_EQ(transport.QvFPI_Open(), kUsbErrorNoDevice);
  EXPECT_EQ(bus.OpenHandleCount(), 0);
  EXPECT_FALSE(bus.InterfaceClaimed(id, 0));
}

TEST_F(UsbTransportTest, OpeningAgainClosesTheDeviceOpenBefore) {
  auto reader = OpenReader(Kind1());
  ASSERT_EQ(transport.QvFPI_Open(), 0);
  // One handle but two notices: the second open was a complete one, and the first handle was
  // closed, not leaked.
  EXPECT_EQ(bus.OpenHandleCount(), 1);
  EXPECT_EQ(reader->OpenNotices(), 2);
}

TEST_F(UsbTransportTest, StringsAndIdsComeFromTheSelectedReader) {
  OpenReader(Kind2());
  char product[80];
  // The fill makes a missing terminator show: the comparison below would run on into the x
  // characters.
  std::memset(product, 'x', sizeof product);
  const int n = transport.getProductString(product);
  EXPECT_EQ(n, static_cast<int>(std::strlen(emulator::kKind2Product)));
  EXPECT_STREQ(product, emulator::kKind2Product);
  char manufacturer[80] = {};
  EXPECT_EQ(transport.getManufacturerString(manufacturer),
            static_cast<int>(std::strlen(emulator::kReaderManufacturer)));
  EXPECT_STREQ(manufacturer, emulator::kReaderManufacturer);

  // A short buffer gets a cut, terminated text.
  char small[5];
  std::memset(small, 'x', sizeof small);
  // The result is the number of characters stored without the terminator, not the full length of
  // the text: 5 bytes hold 4 characters and the zero.
  EXPECT_EQ(transport.getProductString(small), 4);
  EXPECT_STREQ(small, "USB ");

  int32_t vid = 0, pid = 0, rel = 0;
  ASSERT_EQ(transport.getDeviceIds(vid, pid, rel), 0);
  EXPECT_EQ(vid, 0x3A91);
  EXPECT_EQ(pid, 0x0830);
  EXPECT_EQ(rel, 0x0104);

  transport.closeUsbDevice();
  EXPECT_EQ(transport.getProductString(product), kUsbErrorNoDevice);
}

// ---------------------------------------------------------------- vendor requests

struct RequestCase {
  const char* name;
  uint8_t request;
  std::function<int(UsbTransport&)> send;
  UsbSetup expected;
};

std::vector<RequestCase> RequestCases() {
  return {
      {"auxControl",
       kRequestAuxControl,
       [](UsbTransport& t) { return t.auxControl(2, 255); },
       {0x40, 0xE1, 255, 2, 0}},
      {"auxControl keeps 8 bits",
       kRequestAuxControl,
       [](UsbTransport& t) { return t.auxControl(0x105, 0x301); },
       {0x40, 0xE1, 0x01, 0x05, 0}},
      {"memoryWrite",
       kRequestMemoryWrite,
       [](UsbTransport& t) { return t.memoryWrite(0x1F00 + 200, 0x1AB); },
       {0x40, 0xE6, 0xAB, 200, 0}},
      {"memoryRead",
       kRequestMemoryRead,
       [](UsbTransport& t) {
         uint8_t b = 0;
         return t.memoryRead(0x1F00 + 152, &b);
       },
       {0xC0, 0xE7, 0, 152, 1}},
  };
}

TEST_F(UsbTransportTest, VendorRequestsReachTheReaderExactly) {
  auto reader = OpenReader(Kind1());
  for (const RequestCase& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(c.send(transport), 0);
    const std::vector<UsbSetup> seen = VendorRequests(*reader);
    ASSERT_FALSE(seen.empty());
    // The reader's list grows from row to row, so the newest entry is the one that belongs to this
    // call.
    EXPECT_EQ(seen.back(), c.expected);
  }
}

TEST_F(UsbTransportTest, VendorRequestsFailAsTheReaderFails) {
  auto reader = OpenReader(Kind1());
  struct Outcome {
    RequestFault fault;
    int result;
    uint32_t waitedMs;  // the request's own time-out
  };
  const Outcome outcomes[] = {{RequestFault::kRefuse, kUsbErrorPipe, 0},
                              {RequestFault::kTimeout, kUsbErrorTimeout, 500}};
  for (const RequestCase& c : RequestCases()) {
    for (const Outcome& o : outcomes) {
      SCOPED_TRACE(std::string(c.name) +
                   (o.fault == RequestFault::kRefuse ? " refused" : " unanswered"));
      clock.ClearSleeps();
      reader->SetRequestFault(c.request, o.fault, 1);
      EXPECT_EQ(c.send(transport), o.result);
      EXPECT_EQ(clock.SleptTotal(), o.waitedMs);
    }
  }
  reader->Unplug();
  for (const RequestCase& c : RequestCases()) {
    EXPECT_EQ(c.send(transport), kUsbErrorNoDevice) << c.name;
  }
}

TEST_F(UsbTransportTest, MemoryReadsAndWritesTheLowEightBitsOfTheAddress) {
  auto reader = OpenReader(Kind1());
  uint8_t b = 0;
  ASSERT_EQ(transport.memoryRead(152, &b), 0);
  // Words are stored low byte first and a read fetches one byte, so address 152 gives 7, the low
  // byte of the version. In the same way 154 gives 0x04 out of the model 0x0404.
  EXPECT_EQ(b, test::kImageVersion);
  ASSERT_EQ(transport.memoryRead(0x1F00 + 154, &b), 0);
  EXPECT_EQ(b, test::kImageModel & 0xFF);

  // Address 256 + 210 reaches byte 210.
  ASSERT_EQ(transport.memoryWrite(256 + 210, 0x5A), 0);
  EXPECT_EQ(reader->Memory()[210], 0x5A);
  // Starting at -1 shows that the call really wrote the count.
  int32_t received = -1;
  ASSERT_EQ(transport.memoryRead(210, &b, &received), 0);
  EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(received, 1);
}

TEST_F(UsbTransportTest, MemoryReadWithoutDataLeavesTheByte) {
  auto reader = OpenReader(Kind1());
  reader->SetRequestFault(kRequestMemoryRead, RequestFault::kNoData, 1);
  uint8_t b = 0x77;
  int32_t received = -1;
  // A reply without data still returns 0, so the result alone does not tell the caller whether b
  // holds anything. The received count of 0 does.
  EXPECT_EQ(transport.memoryRead(152, &b, &received), 0);
  EXPECT_EQ(b, 0x77);
  EXPECT_EQ(received, 0);
  // A null target is refused with an error of its own, even though the reader is open.
  EXPECT_EQ(transport.memoryRead(152, nullptr), kUsbErrorInvalid);
}

// The register channel's view of reader memory: the byte count tells a reply without data.
TEST_F(UsbTransportTest, RegisterChannelReachesMemoryThroughTheAdapter) {
  auto reader = OpenReader(Kind1());
  UsbTransportMemory memory(transport);
  // Binding to the base type makes the calls below go through the UsbMemory interface, the way a
  // caller that knows nothing of the transport makes them.
  UsbMemory& channel = memory;
  ASSERT_EQ(channel.memoryWrite(0x1F00 + 230, 0x81), 0);
  EXPECT_EQ(reader->Memory()[230], 0x81);
  uint8_t b = 0;
  int32_t received = -1;
  ASSERT_EQ(channel.memoryRead(0x1F00 + 230, &b, &received), 0);
  EXPECT_EQ(b, 0x81);
  EXPECT_EQ(received, 1);
  reader->SetRequestFault(kRequestMemoryRead, RequestFault::kNoData, 1);
  b = 0x11;
  ASSERT_EQ(channel.memoryRead(230, &b, &received), 0);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(b, 0x11);
  reader->SetRequestFault(kRequestMemoryWrite, RequestFault::kTimeout, 1);
  // The transport's error code passes through the adapter unchanged.
  EXPECT_EQ(channel.memoryWrite(230, 0), kUsbErrorTimeout);
}

TEST_F(UsbTransportTest, AuxiliaryOutputsAreSetOnTheReader) {
  auto reader = OpenReader(Kind1());
  ASSERT_EQ(transport.auxControl(2, 1), 0);
  ASSERT_EQ(transport.auxControl(2, 0), 0);
  ASSERT_EQ(transport.auxControl(5, 255), 0);
  // AuxLevel gives the last level set, so the earlier 1 on output 2 shows only in the history. An
  // output that was never set has no level at all, which is different from level 0.
  EXPECT_EQ(reader->AuxLevel(2), 0);
  EXPECT_EQ(reader->AuxLevel(5), 255);
  EXPECT_FALSE(reader->AuxLevel(3).has_value());
  const std::vector<std::pair<uint8_t, uint8_t>> history = {{2, 1}, {2, 0}, {5, 255}};
  EXPECT_EQ(reader->AuxHistory(), history);
}

// ---------------------------------------------------------------- frames

TEST_F(UsbTransportTest, WholeFramesOfBothKinds) {
  struct Case {
    const char* name;
    bool kind2;
    FrameTrigger trigger;
    std::size_t size;
    int width;
    UsbSetup triggerSetup;
  };
  const Case cases[] = {
      {"kind 1", false, FrameTrigger::frameTriggerOut, 307200, 640, {0x40, 0xE5, 0, 0, 0}},
      {"kind 2", true, FrameTrigger::frameTriggerIn, 153600, 320, {0xC0, 0xEA, 0, 0, 0}},
      {"kind 2 priming read",
       true,
       FrameTrigger::frameTriggerOut,
       153600,
       320,
       {0x40, 0xE5, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ManualClock caseClock;
    EmulatedUsbLibrary caseBus(caseClock);
    UsbTransport caseTransport(caseBus);
    auto reader = std::make_shared<UsbReaderFirmware>(c.kind2 ? Kind2() : Kind1());
    caseBus.Plug(reader);
    ASSERT_EQ(caseTransport.QvFPI_Init(), 1);
    ASSERT_EQ(caseTransport.QvFPI_Open(), 0);

    std::vector<uint8_t> frame(c.size, 0);
    for (uint64_t sequence = 0; sequence < 2; ++sequence) {
      ASSERT_EQ(caseTransport.readBulkFrame(c.trigger, frame), 0);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < frame.size(); ++i) {
        wrong += frame[i] != RampFrameSource::Expected(sequence, c.width, i);
      }
      EXPECT_EQ(wrong, 0u) << "frame " << sequence;
    }
    // The read was pending each time the reader started sending: nothing was lost.
    EXPECT_EQ(reader->FramesSent(), 2u);
    EXPECT_EQ(reader->FramesLost(), 0u);
    EXPECT_EQ(reader->PendingTransfers(), 0u);
    EXPECT_EQ(VendorRequests(*reader).back(), c.triggerSetup);
    EXPECT_EQ(caseClock.SleptTotal(), 0u);
  }
}

TEST_F(UsbTransportTest, FramesThatGoWrong) {
  struct Case {
    const char* name;
    std::function<void(UsbReaderFirmware&)> arrange;
    FrameTrigger trigger;
    std::size_t bufferSize;
    int expected;
    uint32_t waitedMs;
  };
  const Case cases[] = {
      {"short frame", [](UsbReaderFirmware& f) { f.SetShortFrames(1000, 1); },
       FrameTrigger::frameTriggerOut, 307200, 1000, 0},
      {"no bytes at all", [](UsbReaderFirmware& f) { f.SetShortFrames(0, 1); },
       FrameTrigger::frameTriggerOut, 307200, kUsbErrorIo, 0},
      {"buffer larger than the frame", [](UsbReaderFirmware&) {}, FrameTrigger::frameTriggerOut,
       400000, 307200, 0},
      {"trigger not answered by a frame", [](UsbReaderFirmware& f) { f.IgnoreFrameTriggers(1); },
       FrameTrigger::frameTriggerOut, 307200, kUsbErrorTimeout, 500},
      {"trigger refused",
       [](UsbReaderFirmware& f) {
         f.SetRequestFault(kRequestFrameTriggerOut, RequestFault::kRefuse, 1);
       },
       FrameTrigger::frameTriggerOut, 307200, kUsbErrorPipe, 0},
      {"trigger unanswered",
       [](UsbReaderFirmware& f) {
         f.SetRequestFault(kRequestFrameTriggerOut, RequestFault::kTimeout, 1);
       },
       FrameTrigger::frameTriggerOut, 307200, kUsbErrorTimeout, 500},
      {"kind 1 does not know the IN trigger", [](UsbReaderFirmware&) {},
       FrameTrigger::frameTriggerIn, 307200, kUsbErrorPipe, 0},
      {"pulled out in the middle of the frame",
       [](UsbReaderFirmware& f) { f.UnplugDuringNextFrame(100000); }, FrameTrigger::frameTriggerOut,
       307200, kUsbErrorNoDevice, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ManualClock caseClock;
    EmulatedUsbLibrary caseBus(caseClock);
    UsbTransport caseTransport(caseBus);
    auto reader = std::make_shared<UsbReaderFirmware>(Kind1());
    caseBus.Plug(reader);
    ASSERT_EQ(caseTransport.QvFPI_Init(), 1);
    ASSERT_EQ(caseTransport.QvFPI_Open(), 0);
    c.arrange(*reader);

    std::vector<uint8_t> frame(c.bufferSize, 0xEE);
    EXPECT_EQ(caseTransport.readBulkFrame(c.trigger, frame), c.expected);
    EXPECT_EQ(caseClock.SleptTotal(), c.waitedMs);
    // No transfer is left behind on the reader, whatever happened.
    EXPECT_EQ(reader->PendingTransfers(), 0u);
    // Bytes past what arrived are untouched.
    if (c.expected > 0) {
      EXPECT_EQ(frame[static_cast<std::size_t>(c.expected)], 0xEE);
    }
  }
}

TEST_F(UsbTransportTest, AReaderPulledOutMidFrameIsGoneForGood) {
  auto reader = OpenReader(Kind1());
  reader->UnplugDuringNextFrame(4096);
  std::vector<uint8_t> frame(307200);
  EXPECT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), kUsbErrorNoDevice);
  // The second read finds the reader already gone before any frame starts, and must give the same
  // error as the read that was cut off.
  EXPECT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), kUsbErrorNoDevice);
  uint8_t b = 0;
  EXPECT_EQ(transport.memoryRead(0, &b), kUsbErrorNoDevice);
  // The handle outlives the reader, so closing is still needed and must succeed; afterwards no
  // handle is left and the scan finds nothing.
  EXPECT_EQ(transport.closeUsbDevice(), 0);
  EXPECT_EQ(bus.OpenHandleCount(), 0);
  EXPECT_EQ(transport.QvFPI_Init(), 0);
}

// A plug-cycle run must not keep every reader it ever plugged: a reader pulled out is let go of
// by the bus once nothing holds it any more (an open handle keeps it until it is closed).
TEST_F(UsbTransportTest, UnpluggedReadersAreLetGoOfOnceNothingHoldsThem) {
  std::vector<uint8_t> frame(307200);
  for (int cycle = 0; cycle < 20; ++cycle) {
    auto firmware = std::make_shared<UsbReaderFirmware>(Kind1());
    // A weak pointer watches the reader without keeping it alive; a shared one would make the
    // check at the end of the cycle fail.
    const std::weak_ptr<UsbReaderFirmware> watch = firmware;
    const UsbDeviceId id = bus.Plug(firmware);
    ASSERT_EQ(transport.QvFPI_Init(), 1);
    ASSERT_EQ(transport.QvFPI_Open(), 0);
    ASSERT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), 0);
    // Even cycles unplug through the bus, odd ones let the reader vanish by itself during a frame.
    // Both ways must end with the reader freed.
    if (cycle % 2 == 0) {
      bus.Unplug(id);
    } else {
      firmware->UnplugDuringNextFrame(4096);  // gone on its own, mid-frame
      EXPECT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), kUsbErrorNoDevice);
    }
    // The test gives up its own reference first, so whatever still keeps the reader alive belongs
    // to the bus or the transport.
    firmware.reset();
    EXPECT_FALSE(watch.expired()) << "the open handle still holds the reader";
    EXPECT_EQ(transport.closeUsbDevice(), 0);
    EXPECT_EQ(transport.QvFPI_Init(), 0);
    // Checked after the close and a new scan, when neither an open handle nor the table of the
    // earlier scan should still refer to the reader.
    EXPECT_TRUE(watch.expired()) << "cycle " << cycle;
    EXPECT_EQ(bus.KnownDeviceCount(), 0);
  }
  // A reader pulled out while nothing has it open is let go of at once.
  auto firmware = std::make_shared<UsbReaderFirmware>(Kind2());
  const std::weak_ptr<UsbReaderFirmware> watch = firmware;
  // Moving the pointer hands over the test's only owning reference, so no reset is needed before
  // the check.
  const UsbDeviceId id = bus.Plug(std::move(firmware));
  bus.Unplug(id);
  EXPECT_TRUE(watch.expired());
}

TEST_F(UsbTransportTest, FrameRequestsNeedAnOpenReaderAndABuffer) {
  Plug(Kind1());
  ASSERT_EQ(transport.QvFPI_Init(), 1);
  std::vector<uint8_t> frame(307200);
  // The buffer is a good one here, so the error comes from the reader not being open. The empty
  // buffer is tried after the open, where nothing else can be the cause.
  EXPECT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), kUsbErrorNoDevice);
  ASSERT_EQ(transport.QvFPI_Open(), 0);
  EXPECT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, {}), kUsbErrorInvalid);
  // The failure is meant for one call. Each of the two steps, setting up the transfer and
  // submitting it, fails once, and the last read shows that neither failure spoils the open
  // reader.
  bus.FailNextCall(EmulatedUsbLibrary::HostCall::kBulkSetup, kUsbErrorNoMemory);
  EXPECT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), kUsbErrorNoMemory);
  bus.FailNextCall(EmulatedUsbLibrary::HostCall::kSubmit, kUsbErrorNoMemory);
  EXPECT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), kUsbErrorNoMemory);
  EXPECT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), 0);
}

// A capture's frame reads share one asynchronous transfer: it is set up by the first read,
// submitted again for every frame and after a time-out, replaced after any other failure, and
// freed when the capture lets it go or the reader is closed.
TEST_F(UsbTransportTest, OneTransferServesAWholeCapture) {
  auto reader = OpenReader(Kind1());
  std::vector<uint8_t> frame(307200);
  for (uint64_t sequence = 0; sequence < 5; ++sequence) {
    ASSERT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), 0);
    // One byte is enough to tell the frames apart: byte 1000 is 360 + 1 = 361, cut to 105, in
    // frame 0 and 112 in frame 1.
    EXPECT_EQ(frame[1000], RampFrameSource::Expected(sequence, 640, 1000));
  }
  EXPECT_EQ(transport.frameTransfersSetUp(), 1u);
  reader->IgnoreFrameTriggers(1);
  EXPECT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), kUsbErrorTimeout);
  ASSERT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), 0);
  // A time-out leaves the transfer usable, so the count is still 1 after the read that follows it.
  EXPECT_EQ(transport.frameTransfersSetUp(), 1u);
  reader->SetRequestFault(kRequestFrameTriggerOut, RequestFault::kRefuse, 1);
  EXPECT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), kUsbErrorPipe);
  EXPECT_EQ(reader->PendingTransfers(), 0u);  // the pending read went with the failed transfer
  ASSERT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), 0);
  // The refused trigger cost the first transfer, and the read after it set up the second.
  EXPECT_EQ(transport.frameTransfersSetUp(), 2u);
  transport.releaseFrameTransfer();
  ASSERT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), 0);
  EXPECT_EQ(transport.frameTransfersSetUp(), 3u);
  EXPECT_EQ(reader->FramesLost(), 0u);
  EXPECT_EQ(transport.closeUsbDevice(), 0);
  EXPECT_EQ(bus.OpenHandleCount(), 0);
  EXPECT_EQ(reader->PendingTransfers(), 0u);
}

// ---------------------------------------------------------------- threads

// The frame thread reads frames while client threads use the memory requests and the
// auxiliary outputs; then the supervisor closes the reader under them.
TEST_F(UsbTransportTest, FramesAndRequestsFromSeveralThreads) {
  // The config is built directly instead of through the fixture's Kind1, so it has no ramp frames.
  // The frame thread looks at results, not at pixels.
  auto reader = OpenReader(UsbReaderConfig::Kind1(test::PlausibleReaderImage()));  // flat frames
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::atomic<int> badFrames{0};
  std::thread frameThread([&] {
    std::vector<uint8_t> frame(307200);
    while (!stop.load()) {
      const int r = transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame);
      if (r == 0) {
        frames.fetch_add(1);
      } else if (r != kUsbErrorNoDevice) {
        badFrames.fetch_add(1);
      }
    }
  });
  std::atomic<int> badRequests{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Each client has ten addresses of its own: 200 to 209, 210 to 219 and 220 to 229. No
        // other client can overwrite a byte between its write and its read.
        const int address = 200 + t * 10 + i % 10;
        if (transport.memoryWrite(address, i) != 0) badRequests.fetch_add(1);
        uint8_t b = 0;
        if (transport.memoryRead(address, &b) != 0 || b != static_cast<uint8_t>(i)) {
          badRequests.fetch_add(1);
        }
        if (transport.auxControl(t, i) != 0) badRequests.fetch_add(1);
      }
    });
  }
  // The clients must be finished before the close, or their requests would fail with no device and
  // be counted as bad.
  for (std::thread& c : clients) c.join();
  while (frames.load() < 3) std::this_thread::yield();
  // The close comes before the stop flag, so that it meets the frame thread while that is still
  // reading. Setting the flag first could let the thread end early and leave this case untested.
  transport.closeUsbDevice();
  stop.store(true);
  frameThread.join();

  EXPECT_EQ(badRequests.load(), 0);
  EXPECT_EQ(badFrames.load(), 0);
  EXPECT_GE(frames.load(), 3);
  EXPECT_EQ(bus.OpenHandleCount(), 0);
  // Also with requests from other threads in between, a read was pending each time the reader
  // began a frame.
  EXPECT_EQ(reader->FramesLost(), 0u);
}

}  // namespace
}  // namespace sivrek
