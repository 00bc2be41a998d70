// Finding the camera-kind reader among the system's video input devices, building the graph that
// carries its frames into a sample grabber, and setting its capture format. initVideo calls
// these in this order, with the parameter file's camera settings in between.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "device/reader_identity.h"
#include "platform/capture_system.h"
#include "platform/ks_device.h"
#include "registers/cap_tool.h"

namespace sivrek {

// The device-path texts that identify a reader, compared without regard to case. Product
// 0x090D is not a reader.
inline constexpr std::array<std::string_view, 6> kReaderDevicePaths = {
    "Vid_3a91&Pid_0908", "Vid_3a91&Pid_0909", "Vid_3a91&Pid_090a",
    "Vid_3a91&Pid_090b", "VID_3A91&Pid_090c", "VID_3A91&Pid_090e"};
inline constexpr char kCameraManufacturer[] = "Morvane Inc.";
inline constexpr char16_t kCompositeInterfaceText[] = u"&mi_00";
inline constexpr char16_t kCaptureFilterName[] = u"Video Capture";
inline constexpr char16_t kGrabberFilterName[] = u"SampleGrab";
inline constexpr char16_t kFriendlyNameKey[] = u"FriendlyName";
inline constexpr int32_t kMaxCameraIndex = 6;

// The objects that reach an open reader: its register channel (every kind) and, for the camera
// kind, the capture filter and the graph around it. Each holds one reference; the graph holds the
// capture filter too once it was added to it.
struct CaptureObjects {
  std::shared_ptr<FilterGraph> graphBuilder;
  std::shared_ptr<FilterGraph> mediaControl;  // the same graph, as run / stop / state
  std::shared_ptr<CaptureGraphBuilder> captureBuilder;
  std::shared_ptr<Filter> grabberFilter;
  std::shared_ptr<SampleGrabber> sampleGrabber;  // the grabber filter's own interface
  std::shared_ptr<CaptureFilter> captureFilter;
  std::unique_ptr<CapTool> registerChannel;

  // Lets go of the graph first: once it is released no sample callback can run any more. The
  // register channel stays.
  void ReleaseGraph() {
    mediaControl.reset();
    graphBuilder.reset();
    captureBuilder.reset();
    sampleGrabber.reset();
    grabberFilter.reset();
    captureFilter.reset();
  }
};

// The device part of a moniker display name: what lies between its first and second '#', cut to
// 17 characters; empty without a '#'.
std::u16string ReduceDisplayName(std::u16string_view displayName);

// Whether a reduced display name is one of the reader's device paths.
bool IsReaderDevicePath(std::u16string_view reduced);

// Finds the matching camera of the given index (0 to 6), binds it to its capture filter, fills
// the identity, readerCount (all matching cameras), compositeDevice and deviceNames, and creates
// its register channel. True when the camera was found and its channel is ready.
[[nodiscard]] bool BindFilter(ReaderIdentity& identity, CaptureObjects& objects, int32_t index,
                              CaptureSystem& system, KsDeviceOpener& opener);

// Creates the filter graph with the capture filter and the sample grabber in it, and the capture
// graph builder working on it; a composite camera's grabber is set to RGB24 video. True when every
// object was created.
[[nodiscard]] bool InitCaptureGraphBuilder(CaptureObjects& objects, bool composite,
                                           CaptureSystem& system);

// Sets the camera's capture format to width x height RGB24 video (composite cameras: the first
// video entry of their capability list). True when the format was set.
[[nodiscard]] bool SetMediaFormat(CaptureObjects& objects, bool composite, int32_t width,
                                  int32_t height);

// The capture format's rewrite of the camera's current media type.
MediaType RewriteMediaType(MediaType type, int32_t width, int32_t height);

}  // namespace sivrek
