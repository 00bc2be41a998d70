// The virtual camera of the Windows platform tests: an in-process DirectShow capture filter,
// registered in a test prefix in the video input category, that plays the emulator's camera.
// Each registered instance carries a DevicePath (vid_3a91, a product id and, for a composite
// camera, "&mi_00"); every filter bound through that path shares one emulated camera: its
// register model (EEPROM, sensor and controller registers, extension unit, camera controls)
// answers the kernel-streaming requests and the video-processing and camera controls, and its
// finger scene, rendered through the reader's optics, fills the 640 x 480 RGB24 samples.
//
// The kernel handle the filter gives out is an event it owns; the stand-in ksproxy.ax hands
// KsSynchronousDeviceControl on that handle to VCamKsDeviceControl here. Faults and records live
// in the registry (standin_control.h), so a host in another process can be tested as well.
// Plain COM, no base classes.

// clang-format off
#define STRSAFE_NO_DEPRECATE
#include <windows.h>
#include <dshow.h>
#include <ks.h>
#define __STREAMS__
#include <ksproxy.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/camera/emulated_camera.h"
#include "emulator/capture/emulated_capture.h"
#include "emulator/reader/reader_scenes.h"
#include "platform/clock.h"
#include "standin_control.h"
#include "test_scenes.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using namespace sivrek;
using namespace sivrek::emulator;
using namespace sivrek::wintest;

// Provides a complete DirectShow source filter whose picture, controls and registers come from
// emulated cameras. Filter::Load turns the instance's DevicePath into a shared CameraModel; until
// then there is no kernel handle, no control and no streaming. Once the pin is connected, Pause or
// Run starts a thread that renders frames into the receiver's buffers, and Stop ends it. The
// control interfaces, VCamKsDeviceControl and VCamVendorEntry all reach the same model, so a value
// set by one route is seen by the others. gModelsLock guards the model list and the handle map.
HINSTANCE gModule = nullptr;
// Counts live filters and enumerators; together with gLocks it decides in DllCanUnloadNow whether
// the module may go. The pin and the two control objects are parts of a filter and are not
// counted.
std::atomic<long> gObjects{0};
std::atomic<long> gLocks{0};

constexpr IID kIidKsObject = {
    0x423C13A2, 0x2070, 0x11D0, {0x9E, 0xF7, 0x00, 0xAA, 0x00, 0xA2, 0x16, 0xA1}};
constexpr int kWidth = 640;
constexpr int kHeight = 480;
// 921,600 bytes. A row takes 640 * 3 = 1,920 bytes, already a multiple of four, so a DIB of this
// width has no padding.
constexpr int kSampleSize = kWidth * kHeight * 3;
// In units of 100 ns, as DirectShow counts time.
constexpr REFERENCE_TIME kFrameTime = 333333;  // 30 frames a second
// The wait between two frames. Rendering time comes on top, so the real rate lies slightly below
// the one announced.
constexpr DWORD kFramePeriodMs = 33;

// Registry traffic is a server round trip under Wine: faults are read at most every 50 ms, busy
// counters (samples, requests) written at most every 100 ms, rare ones at once.
class Switches {
 public:
  // Answers from the cache while the last reading is less than 50 ms old: a fault read at tick
  // 1000 still gives its old value at 1049 and is read again at 1050. Tests therefore pause a
  // little longer than that after switching.
  bool On(const wchar_t* name) {
    std::lock_guard lock(lock_);
    const ULONGLONG now = GetTickCount64();
    auto& entry = cache_[name];
    // A time of 0 marks an entry just created by the lookup, which has to be read whatever the
    // clock says.
    if (entry.second == 0 || now - entry.second >= 50) entry = {Fault(name), now};
    return entry.first;
  }

 private:
  std::mutex lock_;
  std::map<std::wstring, std::pair<bool, ULONGLONG>> cache_;
};
Switches gSwitches;

class Counters {
 public:
  // Raises a counter in memory and copies it to the registry, at once or, for a busy one, at most
  // every 100 ms. A busy counter in the registry can thus lag behind by the last few events until
  // another Bump writes it.
  void Bump(const wchar_t* name, bool busy) {
    std::lock_guard lock(lock_);
    Counter& c = counts_[name];
    if (!c.loaded) {
      // The first Bump of a name takes up the number already in the registry, so counts run on
      // from one process to the next. Tests compare differences for that reason.
      c.value = ReadDword(kRecordKey, name);
      c.loaded = true;
    }
    ++c.value;
    const ULONGLONG now = GetTickCount64();
    if (!busy || now - c.written >= 100) {
      WriteDword(kRecordKey, name, c.value);
      c.written = now;
    }
  }
  // What a test reset in the registry is taken up again.
  void Forget() {
    std::lock_guard lock(lock_);
    counts_.clear();
  }

 private:
  struct Counter {
    DWORD value = 0;
    bool loaded = false;
    ULONGLONG written = 0;
  };
  std::mutex lock_;
  std::map<std::wstring, Counter> counts_;
};
Counters gCounters;

void Bump(const wchar_t* name) { gCounters.Bump(name, false); }
void BumpBusy(const wchar_t* name) { gCounters.Bump(name, true); }
bool FaultOn(const wchar_t* name) { return gSwitches.On(name); }

// Used so that device paths match whatever the case of their letters.
std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// ---------------------------------------------------------------- the emulated cameras

struct CameraModel {
  std::wstring devicePath;
  bool composite = false;
  std::shared_ptr<EmulatedCamera> camera;
  std::shared_ptr<FrameSource> frames;
  // Two filters bound through one path share frames and sequence, and each has its own streaming
  // thread; this lock keeps their rendering apart.
  std::mutex renderLock;
  // Belongs to the camera and not to a filter, so the numbering goes on after a stop or a new
  // binding.
  uint64_t sequence = 0;
};

// Guards gModels, gHandles and each filter's handle_.
std::mutex gModelsLock;
std::vector<std::shared_ptr<CameraModel>> gModels;        // in the order they were first bound
std::map<HANDLE, std::shared_ptr<CameraModel>> gHandles;  // kernel handles given out

// The scene a camera plays: "finger" (the default) an empty sensor for a second, then a finger
// for three seconds, lifted, again and again; "empty" an empty sensor.
std::shared_ptr<FrameSource> SceneFor(bool composite, const std::wstring& scene) {
  // Any other name, an empty one included, plays the finger.
  if (scene == L"empty") return std::make_shared<FlatFrameSource>();
  return LoopingFingerScene(composite ? ReaderKind::CompositeCamera : ReaderKind::Camera);
}

// Finds the camera for a path or creates it on the first binding. A later binding gets the
// existing model, so its scene argument has no effect and earlier register and EEPROM writes are
// still there.
std::shared_ptr<CameraModel> ModelFor(const std::wstring& devicePath, const std::wstring& scene) {
  std::lock_guard lock(gModelsLock);
  const std::wstring key = Lower(devicePath);
  for (const auto& m : gModels) {
    if (Lower(m->devicePath) == key) return m;
  }
  auto model = std::make_shared<CameraModel>();
  model->devicePath = devicePath;
  // This part of the path is what makes a camera composite; it decides the configuration, the
  // scene's reader kind and whether VCamVendorEntry lists the camera.
  model->composite = key.find(L"&mi_00") != std::wstring::npos;
  CameraConfig config;
  config.composite = model->composite;
  const std::size_t pid = key.find(L"pid_");
  if (pid != std::wstring::npos) {
    // Reads the four hex digits after "pid_": "pid_0909" gives 0x0909. A path without that part
    // keeps the configuration's default.
    config.productId =
        static_cast<uint16_t>(std::wcstoul(key.substr(pid + 4, 4).c_str(), nullptr, 16));
  }
  model->camera = EmulatedCamera::Create(config);
  model->frames = SceneFor(model->composite, scene);
  // Stays in the list after the filter is gone. The order of the list gives the composite cameras
  // their index in VCamVendorEntry.
  gModels.push_back(model);
  return model;
}

// The camera's exposure step and gamma, written when they change.
void RecordControls(CameraModel& model) {
  // These statics are shared by all cameras of the process, so the record shows the latest change
  // on any of them and not one value per camera.
  static std::mutex lock;
  static std::optional<int32_t> exposureWritten;
  static std::optional<int32_t> gammaWritten;
  std::lock_guard guard(lock);
  if (auto exposure = model.camera->CameraControlValue(
          static_cast<int32_t>(sivrek::CameraControlProperty::Exposure))) {
    // An empty optional differs from every value, so the first value seen is written as well.
    if (exposureWritten != exposure->first) {
      // The signed step is stored in its unsigned form, -7 as 0xFFFFFFF9; readers cast it back.
      WriteDword(kRecordKey, L"ExposureStep", static_cast<DWORD>(exposure->first));
      Bump(L"ExposureSets");
      exposureWritten = exposure->first;
    }
  }
  if (auto gamma = model.camera->VideoProcAmpValue(sivrek::VideoProcAmpProperty::Gamma)) {
    if (gammaWritten != gamma->first) {
      WriteDword(kRecordKey, L"Gamma", static_cast<DWORD>(gamma->first));
      Bump(L"GammaSets");
      gammaWritten = gamma->first;
    }
  }
}

// ---------------------------------------------------------------- media types

void FillFormat(AM_MEDIA_TYPE& mt, VIDEOINFOHEADER& vih) {
  std::memset(&vih, 0, sizeof vih);
  vih.AvgTimePerFrame = kFrameTime;
  // 921,600 bytes * 8 * 30 = 221,184,000 bits a second.
  vih.dwBitRate = kSampleSize * 8 * 30;
  vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = kWidth;
  // A positive height means that the rows run from bottom to top, the usual order of an RGB DIB.
  vih.bmiHeader.biHeight = kHeight;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = 24;
  vih.bmiHeader.biCompression = BI_RGB;
  vih.bmiHeader.biSizeImage = kSampleSize;
  // Leaves pbFormat null. The caller has to point it at vih, which may lie on the stack or in task
  // memory.
  std::memset(&mt, 0, sizeof mt);
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_RGB24;
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = kSampleSize;
  mt.formattype = FORMAT_VideoInfo;
  mt.cbFormat = sizeof vih;
}

// Puts the type and its format block in two separate COM task allocations, because whoever
// receives them frees each with CoTaskMemFree.
AM_MEDIA_TYPE* NewMediaType() {
  auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  FillFormat(*mt, *vih);
  mt->pbFormat = reinterpret_cast<BYTE*>(vih);
  return mt;
}

// Tests a complete type against the one format offered. The size and pointer of the format block
// are checked before it is read as a VIDEOINFOHEADER, and the height may have either sign.
bool Acceptable(const AM_MEDIA_TYPE* mt) {
  if (mt == nullptr) return false;
  if (mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_RGB24) return false;
  if (mt->formattype != FORMAT_VideoInfo || mt->cbFormat < sizeof(VIDEOINFOHEADER) ||
      mt->pbFormat == nullptr) {
    return false;
  }
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
  return vih->bmiHeader.biWidth == kWidth && std::abs(vih->bmiHeader.biHeight) == kHeight &&
         vih->bmiHeader.biBitCount == 24;
}

// Whether a partly given type (GUID_NULL as a wildcard) admits ours.
bool Admits(const AM_MEDIA_TYPE* partial) {
  // No type at all means that the caller leaves the choice to this pin. The format block of a
  // partial type is not looked at, unlike in Acceptable.
  if (partial == nullptr) return true;
  if (partial->majortype != GUID_NULL && partial->majortype != MEDIATYPE_Video) return false;
  if (partial->subtype != GUID_NULL && partial->subtype != MEDIASUBTYPE_RGB24) return false;
  if (partial->formattype != GUID_NULL && partial->formattype != FORMAT_VideoInfo) return false;
  return true;
}

// Hands out an interface pointer with a reference of its own. The pointer is stored through a
// void**, which adjusts nothing, so a class with several bases must be cast to the wanted
// interface before the call.
template <class T>
HRESULT Out(T* object, void** out) {
  *out = object;
  object->AddRef();
  return S_OK;
}

class Filter;

// ---------------------------------------------------------------- enumerators

class EnumMediaTypes final : public IEnumMediaTypes {
 public:
  // Walks a list of exactly one type, so position_ is 0 before it and 1 or more after it. The
  // count starts at 1, which is the creator's reference; that is why the factories of this object
  // do not call AddRef.
  explicit EnumMediaTypes(ULONG position = 0) : position_(position) { ++gObjects; }
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IEnumMediaTypes) return Out(this, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // Kept in a local because the members are gone once the object has deleted itself.
    const ULONG left = --refs_;
    if (left == 0) {
      delete this;
      --gObjects;
    }
    return left;
  }
  STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
    ULONG n = 0;
    while (n < count && position_ < 1) {
      types[n++] = NewMediaType();
      ++position_;
    }
    if (fetched != nullptr) *fetched = n;
    // Fewer than asked for is S_FALSE: Next(2) at the start delivers one type and S_FALSE.
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    // May run past the end; Next then delivers nothing until Reset.
    position_ += count;
    return position_ <= 1 ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    position_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumMediaTypes** out) override {
    *out = new EnumMediaTypes(position_);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  ULONG position_;
};

class EnumPins final : public IEnumPins {
 public:
  // Holds a reference to the pin, which the pin passes on to its filter, so the filter stays alive
  // as long as the enumerator.
  EnumPins(IPin* pin, ULONG position) : pin_(pin), position_(position) {
    pin_->AddRef();
    ++gObjects;
  }
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IEnumPins) return Out(this, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      // Given back before the delete, while pin_ can still be read. It may be the filter's last
      // reference.
      pin_->Release();
      delete this;
      --gObjects;
    }
    return left;
  }
  STDMETHODIMP Next(ULONG count, IPin** pins, ULONG* fetched) override {
    ULONG n = 0;
    while (n < count && position_ < 1) {
      pins[n] = pin_;
      // Each pin handed out carries its own reference, separate from the one the enumerator holds.
      pin_->AddRef();
      ++n;
      ++position_;
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    position_ += count;
    return position_ <= 1 ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    position_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumPins** out) override {
    *out = new EnumPins(pin_, position_);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  IPin* pin_;
  ULONG position_;
};

// ---------------------------------------------------------------- the output pin

class Pin final : public IPin, public IAMStreamConfig, public IKsPropertySet {
 public:
  // The pin is a member of its filter and has no count of its own: AddRef and Release go to the
  // filter, so holding the pin keeps the whole filter.
  explicit Pin(Filter& filter) : filter_(filter) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IPin
  STDMETHODIMP Connect(IPin* receive, const AM_MEDIA_TYPE* mt) override {
    if (receive == nullptr) return E_POINTER;
    std::lock_guard lock(lock_);
    if (peer_ != nullptr) return VFW_E_ALREADY_CONNECTED;
    PIN_DIRECTION direction;
    if (FAILED(receive->QueryDirection(&direction)) || direction != PINDIR_INPUT) {
      return VFW_E_INVALID_DIRECTION;
    }
    // Checked before the receiver is involved, so a type that cannot match leaves both sides
    // untouched.
    if (!Admits(mt)) return VFW_E_NO_ACCEPTABLE_TYPES;
    AM_MEDIA_TYPE ours;
    VIDEOINFOHEADER vih;
    FillFormat(ours, vih);
    // Points to a local, valid only during ReceiveConnection; a receiver has to copy what it wants
    // to keep.
    ours.pbFormat = reinterpret_cast<BYTE*>(&vih);
    if (FAILED(receive->ReceiveConnection(this, &ours))) return VFW_E_NO_ACCEPTABLE_TYPES;
    IMemInputPin* input = nullptr;
    if (FAILED(receive->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input)))) {
      // The receiver has accepted the connection by now, so this and each later failure must
      // disconnect it, or it would stay tied to a pin that is not connected.
      receive->Disconnect();
      return E_NOINTERFACE;
    }
    ALLOCATOR_PROPERTIES wanted{};
    // The result is not needed: a receiver without wishes leaves the zeros in place, and the
    // defaults below take over.
    input->GetAllocatorRequirements(&wanted);
    IMemAllocator* allocator = nullptr;
    // The receiver's own allocator comes first; the standard memory allocator is created only if
    // it offers none.
    if (FAILED(input->GetAllocator(&allocator)) &&
        FAILED(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IMemAllocator, reinterpret_cast<void**>(&allocator)))) {
      input->Release();
      receive->Disconnect();
      return E_FAIL;
    }
    ALLOCATOR_PROPERTIES asked{};
    // At least four buffers, more if the receiver asks: a wish for 1 becomes 4, a wish for 6 stays
    // 6. The buffer size is always one whole frame, and an alignment of 0 is raised to 1, the
    // smallest valid value.
    asked.cBuffers = wanted.cBuffers > 4 ? wanted.cBuffers : 4;
    asked.cbBuffer = kSampleSize;
    asked.cbAlign = wanted.cbAlign > 0 ? wanted.cbAlign : 1;
    asked.cbPrefix = wanted.cbPrefix;
    ALLOCATOR_PROPERTIES got{};
    HRESULT hr = allocator->SetProperties(&asked, &got);
    // FALSE tells the receiver that the samples are not read-only.
    if (SUCCEEDED(hr)) hr = input->NotifyAllocator(allocator, FALSE);
    if (FAILED(hr)) {
      allocator->Release();
      input->Release();
      receive->Disconnect();
      return hr;
    }
    // The members are set only after every step has succeeded, so a connected pin has peer, input
    // and allocator together. The references of input and allocator obtained above pass to the
    // members; only the peer needs a new one.
    peer_ = receive;
    peer_->AddRef();
    input_ = input;
    allocator_ = allocator;
    return S_OK;
  }
  // An output pin starts connections and does not accept them.
  STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  STDMETHODIMP Disconnect() override {
    std::lock_guard lock(lock_);
    // Nothing to undo; S_FALSE is a success code, so a second Disconnect does no harm.
    if (peer_ == nullptr) return S_FALSE;
    peer_->Release();
    peer_ = nullptr;
    if (input_ != nullptr) input_->Release();
    input_ = nullptr;
    if (allocator_ != nullptr) allocator_->Release();
    allocator_ = nullptr;
    return S_OK;
  }
  STDMETHODIMP ConnectedTo(IPin** pin) override {
    if (pin == nullptr) return E_POINTER;
    std::lock_guard lock(lock_);
    *pin = peer_;
    if (peer_ == nullptr) return VFW_E_NOT_CONNECTED;
    peer_->AddRef();
    return S_OK;
  }
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* mt) override {
    if (mt == nullptr) return E_POINTER;
    std::lock_guard lock(lock_);
    if (peer_ == nullptr) return VFW_E_NOT_CONNECTED;
    // The connected type is rebuilt instead of stored, as there is just one. The caller frees the
    // format block.
    auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    FillFormat(*mt, *vih);
    mt->pbFormat = reinterpret_cast<BYTE*>(vih);
    return S_OK;
  }
  STDMETHODIMP QueryPinInfo(PIN_INFO* info) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION* direction) override {
    *direction = PINDIR_OUTPUT;
    return S_OK;
  }
  STDMETHODIMP QueryId(LPWSTR* id) override {
    *id = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(L"Capture")));
    // The size includes the terminating zero. The caller frees the text, and Filter::FindPin
    // accepts exactly this id.
    std::memcpy(*id, L"Capture", sizeof(L"Capture"));
    return S_OK;
  }
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* mt) override {
    return Acceptable(mt) ? S_OK : S_FALSE;
  }
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** out) override {
    *out = new ::EnumMediaTypes();
    return S_OK;
  }
  STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
  STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
  STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
  STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

  // IAMStreamConfig
  STDMETHODIMP SetFormat(AM_MEDIA_TYPE* mt) override {
    // Counted before the fault is looked at, so refused attempts appear in the record too.
    Bump(L"FormatsSet");
    if (FaultOn(L"RefuseFormat")) return VFW_E_INVALIDMEDIATYPE;
    // The type is checked but not kept: the one acceptable format is in force anyway.
    return Acceptable(mt) ? S_OK : VFW_E_INVALIDMEDIATYPE;
  }
  STDMETHODIMP GetFormat(AM_MEDIA_TYPE** mt) override {
    *mt = NewMediaType();
    return S_OK;
  }
  STDMETHODIMP GetNumberOfCapabilities(int* count, int* size) override {
    *count = 1;
    *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    return S_OK;
  }
  STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override {
    // There is one capability, at index 0; S_FALSE tells a caller counting upwards that the list
    // has ended.
    if (index != 0) return S_FALSE;
    *mt = NewMediaType();
    auto* c = reinterpret_cast<VIDEO_STREAM_CONFIG_CAPS*>(caps);
    std::memset(c, 0, sizeof *c);
    c->guid = FORMAT_VideoInfo;
    c->InputSize = {kWidth, kHeight};
    c->MinCroppingSize = c->MaxCroppingSize = c->MinOutputSize =
        c->MaxOutputSize = {kWidth, kHeight};
    c->MinFrameInterval = c->MaxFrameInterval = kFrameTime;
    c->MinBitsPerSecond = c->MaxBitsPerSecond = kSampleSize * 8 * 30;
    return S_OK;
  }

  // IKsPropertySet: the pin's category is capture.
  STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override {
    return E_PROP_SET_UNSUPPORTED;
  }
  STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size,
                   DWORD* returned) override {
    if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    // Set before the buffer is checked, so a caller with no buffer or a short one still learns the
    // size needed.
    if (returned != nullptr) *returned = sizeof(GUID);
    if (data == nullptr || size < sizeof(GUID)) return E_UNEXPECTED;
    *static_cast<GUID*>(data) = PIN_CATEGORY_CAPTURE;
    return S_OK;
  }
  STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
    if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (support != nullptr) *support = KSPROPERTY_SUPPORT_GET;
    return S_OK;
  }

  // For the streaming thread (under the filter's state changes only).
  IMemAllocator* allocator() {
    std::lock_guard lock(lock_);
    // No reference is added. The pointer is good only as long as the pin stays connected, so the
    // pin must not be disconnected while the streaming thread runs.
    return allocator_;
  }
  IMemInputPin* input() {
    std::lock_guard lock(lock_);
    return input_;
  }

 private:
  Filter& filter_;
  std::mutex lock_;
  IPin* peer_ = nullptr;
  IMemInputPin* input_ = nullptr;
  IMemAllocator* allocator_ = nullptr;
};

// ---------------------------------------------------------------- controls

class VideoProcAmp final : public IAMVideoProcAmp {
 public:
  // Part of the filter and reached through its QueryInterface; it keeps only a reference back and
  // shares the filter's count.
  explicit VideoProcAmp(Filter& filter) : filter_(filter) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  // Gives the same wide range for every property. Set does not check against it but leaves the
  // decision to the emulated camera.
  STDMETHODIMP GetRange(long, long* min, long* max, long* step, long* def, long* caps) override {
    *min = -10000;
    *max = 10000;
    *step = 1;
    *def = 0;
    *caps = VideoProcAmp_Flags_Auto | VideoProcAmp_Flags_Manual;
    return S_OK;
  }
  STDMETHODIMP Set(long property, long value, long flags) override;
  STDMETHODIMP Get(long property, long* value, long* flags) override;

 private:
  Filter& filter_;
};

class CameraControl final : public IAMCameraControl {
 public:
  explicit CameraControl(Filter& filter) : filter_(filter) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  // The range of an exposure step, answered for every property. DirectShow counts exposure as a
  // power of two in seconds, so the default of -6 stands for 1/64 s and the lowest, -13, for
  // 1/8192 s.
  STDMETHODIMP GetRange(long, long* min, long* max, long* step, long* def, long* caps) override {
    *min = -13;
    *max = 0;
    *step = 1;
    *def = -6;
    *caps = CameraControl_Flags_Auto | CameraControl_Flags_Manual;
    return S_OK;
  }
  STDMETHODIMP Set(long property, long value, long flags) override;
  STDMETHODIMP Get(long property, long* value, long* flags) override;

 private:
  Filter& filter_;
};

// ---------------------------------------------------------------- the filter

class Filter final : public IBaseFilter,
                     public IAMFilterMiscFlags,
                     public IPersistPropertyBag,
                     public IKsObject {
 public:
  // The members get *this before the filter is fully built, which works because they only store
  // the reference.
  Filter() : pin_(*this), procAmp_(*this), cameraControl_(*this) { ++gObjects; }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // IUnknown has to give the same pointer each time, as COM compares objects by it. Each base
    // has an IUnknown of its own, so the one of IBaseFilter is chosen for all.
    if (iid == IID_IUnknown || iid == IID_IBaseFilter || iid == IID_IMediaFilter ||
        iid == IID_IPersist) {
      return Out(static_cast<IBaseFilter*>(this), out);
    }
    if (iid == IID_IAMFilterMiscFlags) return Out(static_cast<IAMFilterMiscFlags*>(this), out);
    if (iid == IID_IPersistPropertyBag) return Out(static_cast<IPersistPropertyBag*>(this), out);
    if (iid == kIidKsObject) return Out(static_cast<IKsObject*>(this), out);
    // The controls are separate member objects. Their QueryInterface leads back here, so filter
    // and controls form one COM object.
    if (iid == IID_IAMVideoProcAmp) return Out(&procAmp_, out);
    if (iid == IID_IAMCameraControl) return Out(&cameraControl_, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      delete this;
      --gObjects;
    }
    return left;
  }

  // IPersist
  STDMETHODIMP GetClassID(CLSID* clsid) override {
    *clsid = kClsidVirtualCamera;
    return S_OK;
  }

  // IMediaFilter
  STDMETHODIMP Stop() override {
    std::lock_guard lock(stateLock_);
    // Cleared first so that a frame being rendered at this moment is no longer delivered.
    running_ = false;
    if (thread_.joinable()) {
      SetEvent(stopEvent_);
      // The thread may be blocked in GetBuffer while all samples are in use. Decommitting makes
      // that call fail, and without it the join below could wait for ever.
      if (IMemAllocator* a = pin_.allocator()) a->Decommit();
      // After this no sample can follow. The join happens under stateLock_, so the streaming
      // thread must not take that lock.
      thread_.join();
    }
    // Counts real changes only: stopping a stopped filter, as the destructor may do, leaves the
    // record alone.
    if (state_ != State_Stopped) Bump(L"Stops");
    state_ = State_Stopped;
    return S_OK;
  }
  STDMETHODIMP Pause() override {
    std::lock_guard lock(stateLock_);
    // Pausing a running filter keeps its thread and only holds back the samples. From the stopped
    // state the thread is started here but delivers nothing until Run.
    running_ = false;
    if (state_ == State_Stopped) StartStreaming();
    state_ = State_Paused;
    return S_OK;
  }
  STDMETHODIMP Run(REFERENCE_TIME start) override {
    // Fails before anything is changed or counted, so the filter stays in its earlier state and
    // Runs keeps its value.
    if (FaultOn(L"FailRun")) return E_FAIL;
    std::lock_guard lock(stateLock_);
    // Needed only when Run comes straight from the stopped state; after Pause the thread is
    // already there.
    if (state_ == State_Stopped) StartStreaming();
    {
      std::lock_guard clock(clockLock_);
      // Set before running_, so that the first sample is stamped against the new start time.
      start_ = start;
    }
    state_ = State_Running;
    running_ = true;
    Bump(L"Runs");
    // Ends the thread's current wait, so that the first frame need not wait out the rest of the 33
    // ms.
    SetEvent(wakeEvent_);
    return S_OK;
  }
  STDMETHODIMP GetState(DWORD, FILTER_STATE* state) override {
    if (state == nullptr) return E_POINTER;
    std::lock_guard lock(stateLock_);
    *state = state_;
    // A paused live source has no sample to show. This success code tells the graph so, and it
    // does not wait for one.
    return state_ == State_Paused ? VFW_S_CANT_CUE : S_OK;
  }
  STDMETHODIMP SetSyncSource(IReferenceClock* clock) override {
    std::lock_guard lock(clockLock_);
    // The new clock is referenced before the old one is released, so setting the same clock again
    // cannot destroy it. A null clock just drops the old one.
    if (clock != nullptr) clock->AddRef();
    if (clock_ != nullptr) clock_->Release();
    clock_ = clock;
    return S_OK;
  }
  STDMETHODIMP GetSyncSource(IReferenceClock** clock) override {
    std::lock_guard lock(clockLock_);
    *clock = clock_;
    if (clock_ != nullptr) clock_->AddRef();
    return S_OK;
  }

  // IBaseFilter
  STDMETHODIMP EnumPins(IEnumPins** out) override {
    *out = new ::EnumPins(&pin_, 0);
    return S_OK;
  }
  STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override {
    // Knows the one id that QueryId gives out.
    if (id != nullptr && std::wcscmp(id, L"Capture") == 0)
      return Out(static_cast<IPin*>(&pin_), reinterpret_cast<void**>(pin));
    *pin = nullptr;
    return VFW_E_NOT_FOUND;
  }
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override {
    std::wcsncpy(info->achName, name_.c_str(), MAX_FILTER_NAME - 1);
    // wcsncpy writes no terminator when the name fills the buffer, so the last place is set here.
    info->achName[MAX_FILTER_NAME - 1] = 0;
    info->pGraph = graph_;
    // The graph returned in the structure carries a reference, which the caller releases.
    if (graph_ != nullptr) graph_->AddRef();
    return S_OK;
  }
  STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
    graph_ = graph;  // not held: the graph holds the filter
    name_ = name != nullptr ? name : L"";
    return S_OK;
  }
  STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

  // IAMFilterMiscFlags
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

  // IPersistPropertyBag: the instance the filter was bound through.
  STDMETHODIMP InitNew() override { return S_OK; }
  STDMETHODIMP Load(IPropertyBag* bag, IErrorLog*) override {
    // Gives the text of a property, or an empty string when it is missing or not a string, so the
    // callers need to test one case only. The text is copied before VariantClear frees the BSTR.
    auto read = [bag](const wchar_t* name) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_BSTR;
      std::wstring text;
      if (SUCCEEDED(bag->Read(name, &v, nullptr)) && v.vt == VT_BSTR && v.bstrVal != nullptr) {
        text = v.bstrVal;
      }
      VariantClear(&v);
      return text;
    };
    const std::wstring path = read(L"DevicePath");
    // Without a path there is no telling which camera is meant, so the binding fails. A missing
    // scene is allowed and plays the finger.
    if (path.empty()) return E_FAIL;
    model_ = ModelFor(path, read(L"Scene"));
    return S_OK;
  }
  STDMETHODIMP Save(IPropertyBag*, BOOL, BOOL) override { return E_NOTIMPL; }

  // IKsObject: an event the filter owns stands for the camera's kernel object.
  STDMETHODIMP_(HANDLE) KsGetObjectHandle() override {
    // Nothing to hand out before Load has found the camera.
    if (!model_) return nullptr;
    std::lock_guard lock(gModelsLock);
    // Created on the first call and returned unchanged afterwards. The filter keeps ownership: a
    // caller must not close the handle or use it after the filter is gone.
    if (handle_ == nullptr) {
      handle_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      // From here on VCamKsDeviceControl finds the camera by this handle.
      gHandles[handle_] = model_;
    }
    return handle_;
  }

  CameraModel* model() { return model_.get(); }
  LONG Refs() const { return refs_; }

 private:
  // Private, so that a filter can end only through Release and not on the stack or by a delete
  // from outside.
  ~Filter() {
    // Comes first because the thread uses the pin, the model and both events.
    Stop();
    // Releases the clock still held.
    SetSyncSource(nullptr);
    if (handle_ != nullptr) {
      std::lock_guard lock(gModelsLock);
      // Taken out of the map before it is closed: the system may reuse the value, and a stale
      // entry would then lead to this camera.
      gHandles.erase(handle_);
      CloseHandle(handle_);
    }
    CloseHandle(stopEvent_);
    CloseHandle(wakeEvent_);
  }

  void StartStreaming() {
    IMemAllocator* allocator = pin_.allocator();
    // An unconnected pin or a filter without a camera gets no thread. The state still changes, and
    // Stop copes because it asks whether the thread is joinable.
    if (allocator == nullptr || !model_) return;
    // Before the thread starts, as an allocator that is not committed gives out no buffers.
    allocator->Commit();
    // The event is a manual-reset one and still set from the last Stop; left so, the new thread
    // would end at once.
    ResetEvent(stopEvent_);
    thread_ = std::thread([this] { Stream(); });
  }

  // The streaming thread's loop, one frame per wait. It reads running_ and the clock but takes no
  // state lock, because Stop holds that lock while it waits for this thread.
  void Stream() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<uint8_t> grey(static_cast<std::size_t>(kWidth * kHeight));
    // The stop event comes first: when both are set, the wait reports the lower index, so a stop
    // wins over a wake-up.
    HANDLE events[2] = {stopEvent_, wakeEvent_};
    for (;;) {
      // The time-out paces the frames. A time-out and the wake event are treated alike: both lead
      // on to the next frame.
      const DWORD woke = WaitForMultipleObjects(2, events, FALSE, kFramePeriodMs);
      if (woke == WAIT_OBJECT_0) break;
      // While paused, or with the fault on, the loop keeps turning without touching a buffer, so
      // streaming resumes by itself.
      if (!running_ || FaultOn(L"StopFrames")) continue;
      IMemAllocator* allocator = pin_.allocator();
      IMemInputPin* input = pin_.input();
      if (allocator == nullptr || input == nullptr) continue;
      IMediaSample* sample = nullptr;
      // Fails once Stop has decommitted the allocator; the next wait then sees the stop event and
      // leaves the loop.
      if (FAILED(allocator->GetBuffer(&sample, nullptr, nullptr, 0)) || sample == nullptr) continue;
      BYTE* data = nullptr;
      sample->GetPointer(&data);
      // A buffer smaller than a whole frame is given back unused, since the rendering writes all
      // 921,600 bytes.
      if (data != nullptr && sample->GetSize() >= kSampleSize) {
        {
          std::lock_guard lock(model_->renderLock);
          // Filters of one camera draw from a common sequence, so two running at once get
          // different frames of the scene.
          model_->frames->Render(model_->sequence++, kWidth, kHeight, grey);
        }
        RenderCameraSample(grey, kWidth, kHeight, std::span<uint8_t>(data, kSampleSize));
        sample->SetActualDataLength(kSampleSize);
        REFERENCE_TIME begin = 0;
        {
          std::lock_guard lock(clockLock_);
          if (clock_ != nullptr) {
            REFERENCE_TIME now = 0;
            clock_->GetTime(&now);
            // Sample times count from the start of the run: with start_ at 10,000,000 and the
            // clock at 10,500,000, begin is 500,000, or 50 ms, and end 833,333. Without a clock,
            // or before the start time, begin is 0.
            begin = now > start_ ? now - start_ : 0;
          }
        }
        REFERENCE_TIME end = begin + kFrameTime;
        sample->SetTime(&begin, &end);
        sample->SetSyncPoint(TRUE);
        // Asked again because Pause or Stop may have come while the frame was rendered; such a
        // frame is dropped.
        if (running_) {
          input->Receive(sample);
          BumpBusy(L"Samples");
        }
      }
      // Reached with or without delivery. A sample kept back would be lost to the allocator, which
      // may have as few as four.
      sample->Release();
    }
    CoUninitialize();
  }

  // Starts with the creator's reference, which Factory::CreateInstance gives back.
  std::atomic<LONG> refs_{1};
  Pin pin_;
  VideoProcAmp procAmp_;
  CameraControl cameraControl_;
  std::shared_ptr<CameraModel> model_;
  HANDLE handle_ = nullptr;

  std::mutex stateLock_;  // state changes; never taken by the streaming thread
  FILTER_STATE state_ = State_Stopped;
  std::atomic<bool> running_{false};
  std::thread thread_;
  // Manual reset: once set it stays set, so the thread sees it whenever it next waits.
  // StartStreaming clears it.
  HANDLE stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Auto reset: one wait uses it up, so a Run brings forward a single frame.
  HANDLE wakeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  std::mutex clockLock_;  // the clock and the start time, for the streaming thread
  IReferenceClock* clock_ = nullptr;
  REFERENCE_TIME start_ = 0;

  IFilterGraph* graph_ = nullptr;
  std::wstring name_;
};

// The pin answers for its own interfaces and is a COM object distinct from the filter, though the
// two share one lifetime.
STDMETHODIMP Pin::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IPin) return Out(static_cast<IPin*>(this), out);
  if (iid == IID_IAMStreamConfig) return Out(static_cast<IAMStreamConfig*>(this), out);
  if (iid == IID_IKsPropertySet) return Out(static_cast<IKsPropertySet*>(this), out);
  *out = nullptr;
  return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) Pin::AddRef() { return filter_.AddRef(); }
STDMETHODIMP_(ULONG) Pin::Release() { return filter_.Release(); }
STDMETHODIMP Pin::QueryPinInfo(PIN_INFO* info) {
  info->pFilter = &filter_;
  // The filter returned in the structure carries a reference that the caller has to release.
  filter_.AddRef();
  info->dir = PINDIR_OUTPUT;
  std::wcscpy(info->achName, L"Capture");
  return S_OK;
}

STDMETHODIMP VideoProcAmp::QueryInterface(REFIID iid, void** out) {
  return filter_.QueryInterface(iid, out);
}
STDMETHODIMP_(ULONG) VideoProcAmp::AddRef() { return filter_.AddRef(); }
STDMETHODIMP_(ULONG) VideoProcAmp::Release() { return filter_.Release(); }
STDMETHODIMP VideoProcAmp::Set(long property, long value, long flags) {
  CameraModel* m = filter_.model();
  // True until Load has found a camera.
  if (m == nullptr) return E_UNEXPECTED;
  const HRESULT hr =
      m->camera->SetVideoProcAmp(static_cast<sivrek::VideoProcAmpProperty>(property), value, flags);
  // Called whatever the result was: it compares with the last recorded value, so a refused setting
  // adds nothing.
  RecordControls(*m);
  return hr;
}
STDMETHODIMP VideoProcAmp::Get(long property, long* value, long* flags) {
  CameraModel* m = filter_.model();
  if (m == nullptr) return E_UNEXPECTED;
  // The camera works with int32_t while the interface has long, a different type even where the
  // sizes match, so the values pass through locals.
  int32_t v = 0;
  int32_t f = 0;
  const HRESULT hr =
      m->camera->GetVideoProcAmp(static_cast<sivrek::VideoProcAmpProperty>(property), &v, &f);
  *value = v;
  *flags = f;
  return hr;
}

STDMETHODIMP CameraControl::QueryInterface(REFIID iid, void** out) {
  return filter_.QueryInterface(iid, out);
}
STDMETHODIMP_(ULONG) CameraControl::AddRef() { return filter_.AddRef(); }
STDMETHODIMP_(ULONG) CameraControl::Release() { return filter_.Release(); }
STDMETHODIMP CameraControl::Set(long property, long value, long flags) {
  CameraModel* m = filter_.model();
  if (m == nullptr) return E_UNEXPECTED;
  // Property numbers are passed on as they are, so the camera's enumeration has to use the
  // DirectShow numbering.
  const HRESULT hr = m->camera->SetCameraControl(
      static_cast<sivrek::CameraControlProperty>(property), value, flags);
  RecordControls(*m);
  return hr;
}
STDMETHODIMP CameraControl::Get(long property, long* value, long* flags) {
  CameraModel* m = filter_.model();
  if (m == nullptr) return E_UNEXPECTED;
  int32_t v = 0;
  int32_t f = 0;
  const HRESULT hr =
      m->camera->GetCameraControl(static_cast<sivrek::CameraControlProperty>(property), &v, &f);
  *value = v;
  *flags = f;
  return hr;
}

// ---------------------------------------------------------------- class factory

class Factory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) return Out(this, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is a static object that is never deleted, so its counts are fixed values and
  // callers must not rely on them.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* filter = new Filter();
    // The new filter holds one reference and a successful query adds the caller's. The Release
    // below then leaves just the caller's or, if the interface is not known, destroys the filter.
    const HRESULT hr = filter->QueryInterface(iid, out);
    filter->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    // Keeps the module loaded between two creations, even while no filter exists.
    if (lock)
      ++gLocks;
    else
      --gLocks;
    return S_OK;
  }
};

Factory gFactory;

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Kept for DllRegisterServer, which needs this module's own path and not that of the program.
    gModule = instance;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (clsid != kClsidVirtualCamera) return CLASS_E_CLASSNOTAVAILABLE;
  // Asks the static factory for the interface; nothing is created and gObjects stays as it is.
  return gFactory.QueryInterface(iid, out);
}

STDAPI DllCanUnloadNow() { return gObjects == 0 && gLocks == 0 ? S_OK : S_FALSE; }

// The class under HKCR\CLSID with this module as its in-process server. The cameras themselves
// (instances of the video input category with their DevicePath) are written by the tests.
STDAPI DllRegisterServer() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(gModule, path, MAX_PATH);
  const std::wstring key = std::wstring(L"CLSID\\") + kClsidVirtualCameraText;
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                      nullptr) != ERROR_SUCCESS) {
    return SELFREG_E_CLASS;
  }
  const wchar_t name[] = L"Sivrek virtual camera";
  // The default value of the class key, its readable name. sizeof includes the terminating zero,
  // as REG_SZ expects.
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name);
  HKEY server = nullptr;
  RegCreateKeyExW(k, L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &server, nullptr);
  RegSetValueExW(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                 static_cast<DWORD>((std::wcslen(path) + 1) * sizeof(wchar_t)));
  // Lets COM create the filter directly in the caller's apartment, whichever kind it is, without a
  // proxy between them.
  const wchar_t both[] = L"Both";
  RegSetValueExW(server, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(both),
                 sizeof both);
  RegCloseKey(server);
  RegCloseKey(k);
  return S_OK;
}

STDAPI DllUnregisterServer() {
  const std::wstring key = std::wstring(L"CLSID\\") + kClsidVirtualCameraText;
  // Removes the class alone; camera instances lie under the category's key and are left to
  // UnregisterCamera.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
  return S_OK;
}

// KsSynchronousDeviceControl on a handle this module gave out, as the stand-in ksproxy.ax
// forwards it. The property request is one buffer: in and out may be the same or two copies.
__declspec(dllexport) HRESULT WINAPI
    VCamKsDeviceControl(HANDLE handle, ULONG code, PVOID in, ULONG inLength, PVOID out,
                        ULONG outLength, PULONG returned) {
  // Zeroed first, so that each early return reports no bytes.
  if (returned != nullptr) *returned = 0;
  std::shared_ptr<CameraModel> model;
  {
    std::lock_guard lock(gModelsLock);
    auto found = gHandles.find(handle);
    // Copies the shared pointer under the lock and then lets the lock go: the camera stays alive
    // for the request even if its filter is released meanwhile, and requests do not hold up other
    // bindings.
    if (found != gHandles.end()) model = found->second;
  }
  if (!model) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (code != kIoctlKsProperty) return HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
  if (in == nullptr || out == nullptr) return E_POINTER;
  // Both buffers have to hold a whole request, since the full size is copied in and back out.
  if (inLength < kKsPropertyBufferSize || outLength < kKsPropertyBufferSize) {
    return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
  }
  // Counted before the fault is asked for, so refused requests are part of the number. As a busy
  // counter it may reach the registry late.
  BumpBusy(L"KsRequests");
  if (FaultOn(L"FailKs")) return kKsStatusRefused;
  // The camera works on a local copy, which makes it unimportant whether in and out are the same
  // memory.
  std::array<uint8_t, kKsPropertyBufferSize> request{};
  std::memcpy(request.data(), in, request.size());
  const int32_t status = model->camera->KsProperty(request);
  // Copied back even when the camera refuses; only the returned length depends on success.
  std::memcpy(out, request.data(), request.size());
  if (status == 0 && returned != nullptr) *returned = static_cast<ULONG>(request.size());
  RecordControls(*model);
  return status;
}

// The vendor library's entries for the stand-in UVCXUControl.dll: the composite cameras bound so
// far, in that order, are its devices.
__declspec(dllexport) int32_t WINAPI VCamVendorEntry(int32_t ordinal, int32_t a, int32_t* b) {
  // The device selected last, kept from call to call for the whole process. The shared pointer
  // keeps it valid however the list changes.
  static std::shared_ptr<CameraModel> current;
  std::vector<std::shared_ptr<CameraModel>> composites;
  {
    std::lock_guard lock(gModelsLock);
    for (const auto& m : gModels) {
      if (m->composite) composites.push_back(m);
    }
  }
  namespace o = vendor_ordinal;
  // Counting and selecting work without a selected device and are handled first; the remaining
  // entries need one.
  switch (ordinal) {
    case o::kDeviceCount:
      return static_cast<int32_t>(composites.size());
    case o::kSetCurrentDevice:
      // An index outside the list clears the selection, after which the other entries answer 0.
      // With one composite camera bound, 0 selects it and 1 selects nothing.
      current = a >= 0 && a < static_cast<int32_t>(composites.size()) ? composites[a] : nullptr;
      if (current) current->camera->SetCurrentDevice(0);
      return 0;
    default:
      break;
  }
  if (!current) return 0;
  // A camera whose requests fail fails the library's byte entries too: they reach it the same way.
  if ((ordinal == o::kReadByte || ordinal == o::kWriteByte) && FaultOn(L"FailKs")) return 0;
  EmulatedCamera& c = *current->camera;
  switch (ordinal) {
    case o::kCurrentDeviceReady:
      return c.CurrentDeviceReady();
    case o::kCurrentDeviceReadyAlternate:
      return c.CurrentDeviceReadyAlternate();
    case o::kReleaseDevice:
      return c.ReleaseDevice();
    case o::kReadByte:
      return c.ReadByte(a, b);
    case o::kWriteByte:
      return c.WriteByte(a, b != nullptr ? *b : 0);
    case o::kAuxOutputSelector2:
      c.AuxOutputSelector2(a);
      return 0;
    case o::kAuxOutputSelector3:
      c.AuxOutputSelector3(a);
      return 0;
    case o::kAuxOutputSelector5:
      c.AuxOutputSelector5(a);
      return 0;
    default:
      return 0;
  }
}

// The EEPROM byte of the camera bound through `devicePath` (-1 when there is none), for tests
// that check what the host wrote.
__declspec(dllexport) int32_t WINAPI VCamEepromByte(const wchar_t* devicePath, int32_t address) {
  std::lock_guard lock(gModelsLock);
  for (const auto& m : gModels) {
    if (Lower(m->devicePath) == Lower(devicePath)) {
      const std::vector<uint8_t> image = m->camera->Eeprom();
      // An address outside the image also gives -1, which no byte from 0 to 255 can be mistaken
      // for.
      return address >= 0 && static_cast<std::size_t>(address) < image.size() ? image[address] : -1;
    }
  }
  return -1;
}

}  // extern "C"
