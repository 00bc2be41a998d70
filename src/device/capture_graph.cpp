/*
 * Finds the wanted reader camera among the system's video input devices and builds a capture graph
 * on it. BindFilter comes first: it fills ReaderIdentity and stores the capture filter and the
 * register channel in CaptureObjects. InitCaptureGraphBuilder then puts that filter and a sample
 * grabber into a new graph, and SetMediaFormat uses the resulting capture builder to reach the
 * filter's stream settings. Each step relies on what the earlier one left in CaptureObjects, and a
 * false return does not undo everything already stored there.
 */
#include "device/capture_graph.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text.h"

namespace sivrek {
namespace {

constexpr std::size_t kDevicePathLength = 17;  // "VID_xxxx&PID_xxxx"
// In the pattern above, "VID_" fills positions 0 to 3 and the vendor digits 4 to 7; "&PID_" fills
// 8 to 12, so the product digits start at 13.
constexpr std::size_t kVendorIdPosition = 4;
constexpr std::size_t kProductIdPosition = 13;
constexpr int32_t kMaxCapsSize = 1 << 20;  // larger capability structures are not believed

char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c; }

bool EqualNoCase(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(static_cast<char16_t>(b[i]))) return false;
  }
  return true;
}

// Reads up to four upper-case hex digits, stopping at the first other character or the end of the
// text and keeping the value so far. "01AF" goes 0, 1, 26, 431.
int32_t HexAt(std::u16string_view text, std::size_t position) {
  int32_t value = 0;
  for (std::size_t i = position; i < position + 4 && i < text.size(); ++i) {
    const char16_t c = text[i];
    int32_t digit = 0;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    } else {
      break;
    }
    value = value * 16 + digit;
  }
  return value;
}

std::wstring ToWide(std::u16string_view text) { return {text.begin(), text.end()}; }

}  // namespace

// Takes the text between the first two '#' signs, or up to the end without a second, and cuts it
// to 17 characters: "usb#VID_0001&PID_0002&MI_00#x" gives "VID_0001&PID_0002".
std::u16string ReduceDisplayName(std::u16string_view displayName) {
  const std::size_t first = displayName.find(u'#');
  if (first == std::u16string_view::npos) return {};
  std::u16string_view rest = displayName.substr(first + 1);
  rest = rest.substr(0, rest.find(u'#'));
  return std::u16string(rest.substr(0, kDevicePathLength));
}

bool IsReaderDevicePath(std::u16string_view reduced) {
  return std::any_of(kReaderDevicePaths.begin(), kReaderDevicePaths.end(),
                     [reduced](std::string_view path) { return EqualNoCase(reduced, path); });
}

// index counts matching readers only, in enumeration order. For a webcam followed by two readers,
// index 1 binds the third device. The loop goes on after the match so that readerCount becomes the
// total, here 2. Devices whose property bag or display name cannot be had are not counted.
bool BindFilter(ReaderIdentity& identity, CaptureObjects& objects, int32_t index,
                CaptureSystem& system, KsDeviceOpener& opener) {
  if (index < 0 || index > kMaxCameraIndex) return false;

  std::vector<std::shared_ptr<DeviceMoniker>> monikers;
  if (system.EnumVideoInputDevices(&monikers) != kS_OK) return false;

  for (CaptureDeviceName& entry : identity.deviceNames) entry.friendlyName.clear();
  int32_t counter = 0;
  bool found = false;

  for (const std::shared_ptr<DeviceMoniker>& moniker : monikers) {
    std::shared_ptr<PropertyBag> bag;
    if (moniker->BindToStorage(&bag) != kS_OK || !bag) continue;
    std::u16string displayName;
    if (moniker->GetDisplayName(&displayName) != kS_OK) continue;

    const std::u16string reduced = ReduceDisplayName(displayName);
    if (!IsReaderDevicePath(reduced)) continue;

    if (counter == index) {
      if (displayName.find(kCompositeInterfaceText) != std::u16string::npos) {
        identity.compositeDevice = 1;
      }
      // HexAt stops at lower-case digits, whereas the path comparison ignores case.
      std::u16string upper = reduced;
      for (char16_t& c : upper) c = UpperAscii(c);
      identity.vendorId = HexAt(upper, kVendorIdPosition);
      identity.productId = HexAt(upper, kProductIdPosition);

      if (moniker->BindToObject(&objects.captureFilter) == kS_OK && objects.captureFilter) {
        CaptureDeviceName& entry = identity.deviceNames[static_cast<std::size_t>(index)];
        // A camera without a readable friendly name keeps an empty product name.
        std::u16string friendlyName;
        if (bag->Read(kFriendlyNameKey, &friendlyName) != kS_OK) friendlyName.clear();
        CopyTextCut(WideToMultibyte(friendlyName), identity.productName.data(),
                    identity.productName.size());
        CopyTextCut(kCameraManufacturer, identity.manufacturerName.data(),
                    identity.manufacturerName.size());
        entry.friendlyName = friendlyName;
        std::u16string again;
        if (moniker->GetDisplayName(&again) == kS_OK) {
          entry.displayName = again;
          // Success needs the path as well as the filter, because the register channel is opened
          // from entry.displayName.
          found = true;
        }
      } else {
        objects.captureFilter.reset();
      }
    }
    ++counter;
  }

  identity.readerCount = counter;
  // Drops the old channel before a new one is constructed, and leaves none behind when no reader
  // was bound.
  objects.registerChannel.reset();
  if (!found) return false;

  const CaptureDeviceName& entry = identity.deviceNames[static_cast<std::size_t>(index)];
  objects.registerChannel = std::make_unique<CapTool>(opener, ToWide(entry.displayName));
  objects.registerChannel->SetCompositeMode(identity.compositeDevice);
  return objects.registerChannel->ready() != 0;
}

bool InitCaptureGraphBuilder(CaptureObjects& objects, bool composite, CaptureSystem& system) {
  if (Failed(system.CreateFilterGraph(&objects.graphBuilder)) || !objects.graphBuilder) {
    return false;
  }
  objects.mediaControl = objects.graphBuilder;
  objects.graphBuilder->AddFilter(objects.captureFilter, kCaptureFilterName);

  std::shared_ptr<SampleGrabber> grabber;
  if (Failed(system.CreateSampleGrabber(&grabber)) || !grabber) return false;
  objects.grabberFilter = grabber;
  objects.sampleGrabber = grabber;
  objects.graphBuilder->AddFilter(objects.grabberFilter, kGrabberFilterName);

  if (composite) {
    // For a composite reader SetMediaFormat applies a capability as it stands, whatever its
    // subtype, so RGB24 is asked for here, at the grabber.
    MediaType rgb;
    rgb.majortype = MajorType::Video;
    rgb.subtype = SubType::RGB24;
    if (Failed(objects.sampleGrabber->SetMediaType(rgb))) return false;
  }

  if (Failed(system.CreateCaptureGraphBuilder(&objects.captureBuilder)) ||
      !objects.captureBuilder) {
    return false;
  }
  objects.captureBuilder->SetFiltergraph(objects.graphBuilder);
  return true;
}

// Fields not assigned here, the subtype among them, keep the values passed in. For 640 x 480,
// pixels is 307,200, the sample and image sizes are 921,600 bytes and the bit rate is 12,288,000.
// The sizes count unpadded rows, which is exact for bitmap widths divisible by four.
MediaType RewriteMediaType(MediaType type, int32_t width, int32_t height) {
  const auto pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
  type.majortype = MajorType::Video;
  type.bFixedSizeSamples = false;
  type.bTemporalCompression = false;
  type.lSampleSize = pixels * 3;
  type.formattype = FormatType::VideoInfo;
  type.cbFormat = kVideoInfoHeaderSize;
  VideoInfoHeader& v = type.video;
  v.rcSource = {};
  v.rcTarget = {};
  v.dwBitRate = pixels * 40;
  v.dwBitErrorRate = 0;
  v.bmiHeader.biSize = kBitmapInfoHeaderSize;
  v.bmiHeader.biWidth = width;
  v.bmiHeader.biHeight = height;
  v.bmiHeader.biBitCount = 24;
  v.bmiHeader.biSizeImage = pixels * 3;
  return type;
}

bool SetMediaFormat(CaptureObjects& objects, bool composite, int32_t width, int32_t height) {
  if (!objects.captureBuilder) return false;
  std::shared_ptr<StreamConfig> config;
  if (objects.captureBuilder->FindStreamConfig(PinCategory::Capture, MajorType::Interleaved,
                                               objects.captureFilter, &config) != kS_OK ||
      !config) {
    // Clears anything the first search may have left, so the test below judges the second search
    // alone.
    config.reset();
    if (objects.captureBuilder->FindStreamConfig(PinCategory::Capture, MajorType::Video,
                                                 objects.captureFilter, &config) != kS_OK ||
        !config) {
      return false;
    }
  }

  MediaType current;
  if (Failed(config->GetFormat(&current))) return false;
  const MediaType wanted = RewriteMediaType(current, width, height);

  HResult result = kS_OK;
  if (composite) {
    // Only the major type of wanted matters on this path: width and height have no effect, and the
    // first video capability is applied unchanged.
    int32_t count = 0;
    int32_t size = 0;
    result = config->GetNumberOfCapabilities(&count, &size);
    if (Succeeded(result)) {
      std::vector<uint8_t> caps;
      if (size <= 0 || size > kMaxCapsSize) {
        result = kE_OUTOFMEMORY;
      } else {
        caps.resize(static_cast<std::size_t>(size));
        result = kE_FAIL;  // until an entry matches
        for (int32_t i = 0; i < count; ++i) {
          MediaType entry;
          const HResult got = config->GetStreamCaps(i, &entry, caps);
          if (Failed(got)) {
            result = got;
            break;
          }
          // A success code other than kS_OK passes over the entry, while a failure ends the
          // search. If no entry qualifies, or count is 0, kE_FAIL stands and the function returns
          // false.
          if (got == kS_OK && entry.majortype == wanted.majortype) {
            result = config->SetFormat(entry);
            break;
          }
        }
      }
    }
  } else {
    result = config->SetFormat(wanted);
  }
  return Succeeded(result);
}

}  // namespace sivrek
