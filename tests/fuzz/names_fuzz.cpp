// Fuzz target of the names that come from outside: device-interface names in the platform's
// event records (whose size word bounds the name, which may lack its terminating zero) and the
// capture devices' moniker display names and friendly names, which the camera open reduces,
// matches, parses for its ids and copies into the reader's texts.
#include <cstring>
#include <string>

#include "device/capture_graph.h"
#include "fuzz_support.h"
#include "host/device_events.h"
#include "platform/device_event.h"

namespace sivrek::fuzz {
namespace {

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

const std::u16string kReaderPathStart = u"@device:pnp:\\\\?\\usb#vid_3a91&pid_0908";

}  // namespace

int FuzzOne(const uint8_t* data, std::size_t size) {
  Machine& m = TheMachine();
  Input in(data, size);

  // A device event: the record is exactly as long as its size word says.
  const uint8_t shape = in.Byte();
  std::u16string name = in.Text16(160);
  if ((shape & 1) != 0) name = u"\\\\?\\USB#VID_3A91&PID_0908#" + name;
  const bool terminated = (shape & 2) != 0;
  std::vector<unsigned char> record(kInterfaceNameOffset +
                                    (name.size() + (terminated ? 1 : 0)) * sizeof(char16_t));
  if ((shape & 4) != 0 && record.size() > kInterfaceNameOffset) record.resize(record.size() - 1);
  record.resize(std::max(record.size(), std::size_t{12}));  // the smallest event header
  const auto recordSize = static_cast<uint32_t>(record.size());
  std::memcpy(record.data(), &recordSize, sizeof recordSize);
  if (record.size() >= 8) {
    const uint32_t type = (shape & 8) != 0 ? in.Int() : kDeviceTypeInterface;
    std::memcpy(record.data() + 4, &type, sizeof type);
  }
  if (record.size() > kInterfaceNameOffset) {
    std::memcpy(record.data() + kInterfaceNameOffset, name.data(),
                std::min(name.size() * sizeof(char16_t), record.size() - kInterfaceNameOffset));
  }
  const uint32_t event = (shape & 16) != 0 ? kDeviceRemoveComplete : kDeviceArrival;
  SIVREK_FUZZ_REQUIRE(DeviceEventNotify(m.host, event, record.data()) == 0);
  const int32_t match = MatchReaderInterface(name);
  SIVREK_FUZZ_REQUIRE(match == 0 || match == 1);

  // Capture devices with names of the input's choosing, matched and opened as a camera.
  std::vector<std::shared_ptr<emulator::EmulatedVideoDevice>> plugged;
  for (int n = in.Byte() % 4; n > 0; --n) {
    emulator::VideoDeviceConfig video;
    const uint8_t how = in.Byte();
    video.displayName = in.Text16(120);
    if ((how & 1) != 0) video.displayName = kReaderPathStart + video.displayName;
    if ((how & 2) != 0) video.displayName += u"#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
    if ((how & 4) != 0) {
      video.friendlyName = in.Text16(120);
    } else if ((how & 8) != 0) {
      video.friendlyName.reset();
    }
    const std::u16string reduced = ReduceDisplayName(video.displayName);
    SIVREK_FUZZ_REQUIRE(reduced.size() <= 17);
    static_cast<void>(IsReaderDevicePath(reduced));
    plugged.push_back(m.hardware.capture().Plug(std::move(video)));
  }
  int32_t result = 0;
  auto device = m.layer.initVideo(in.Byte() % 9 - 1, &result);
  if (device) {
    SIVREK_FUZZ_REQUIRE(device->productName.back() == '\0');
    SIVREK_FUZZ_REQUIRE(m.layer.releaseReader(device.get()) == 0);
  }
  device.reset();
  for (const auto& video : plugged) m.hardware.capture().Unplug(video);
  return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  auto text = [](std::vector<uint8_t>& out, const std::u16string& t) {
    out.push_back(static_cast<uint8_t>(t.size()));
    for (char16_t c : t) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (uint8_t shape : {0, 1, 3, 5, 19, 8}) {
    std::vector<uint8_t> seed = {shape};
    text(seed, u"#7&2e3f0001&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    seed.push_back(2);  // two capture devices
    seed.push_back(3);
    text(seed, u"#7&2e3f0001&0&0000");
    seed.push_back(5);
    text(seed, u"&mi_00#6&1b2c0002&0&0000");
    text(seed, u"Sivrek Fingerprint Camera \u00e9\u4e2d");
    seed.push_back(1);
    seeds.push_back(seed);
  }
  return seeds;
}

}  // namespace sivrek::fuzz
