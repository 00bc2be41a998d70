/*
 * Carries the host's capture calls over to DirectShow and returns the results in the host's own
 * types. A device goes from an enumerated moniker to a bound filter, which is added to a graph,
 * asked for its stream configuration and connected through the builder. BaseOf recovers the
 * DirectShow pointer under a host filter wherever a graph or builder needs it. Media types pass
 * through FromAm on the way in and AmType on the way out, while DsStreamConfig keeps the GUIDs
 * that the host's enums cannot express. The builder needs SetFiltergraph before RenderStream, so
 * that it works on the graph the filters were added to.
 */
#include "platform/win32/dshow_capture_system.h"

// clang-format off
#include <dshow.h>
#include <qedit.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/win32/com_util.h"

namespace sivrek::win32 {
namespace {

// mingw-w64's qedit.h declares the grabber's interfaces but not these two classes.
constexpr CLSID kClsidSampleGrabber = {
    0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// ---------------------------------------------------------------- media types

MajorType MajorOf(const GUID& g) {
  if (g == MEDIATYPE_Video) return MajorType::Video;
  if (g == MEDIATYPE_Interleaved) return MajorType::Interleaved;
  if (g == MEDIATYPE_Audio) return MajorType::Audio;
  if (g == GUID_NULL) return MajorType::None;
  return MajorType::Other;
}

// A subtype outside this list, NV12 for example, becomes Other and its GUID is gone from the
// host's type. Code that has to write such a type back must keep the GUID itself, as
// DsStreamConfig does.
SubType SubOf(const GUID& g) {
  if (g == MEDIASUBTYPE_RGB24) return SubType::RGB24;
  if (g == MEDIASUBTYPE_RGB32) return SubType::RGB32;
  if (g == MEDIASUBTYPE_YUY2) return SubType::YUY2;
  if (g == MEDIASUBTYPE_MJPG) return SubType::MJPG;
  if (g == GUID_NULL) return SubType::None;
  return SubType::Other;
}

FormatType FormatOf(const GUID& g) {
  if (g == FORMAT_VideoInfo) return FormatType::VideoInfo;
  if (g == FORMAT_VideoInfo2) return FormatType::VideoInfo2;
  // Both spellings of "no format" read as None, and FormatGuid writes None as GUID_NULL.
  if (g == GUID_NULL || g == FORMAT_None) return FormatType::None;
  return FormatType::Other;
}

// The GUIDs of a media type's three identifiers. An identifier the seam only knows as "other"
// keeps the GUID of the type it came from (`origin`), so a type read from the camera and
// written back is the camera's own.
struct TypeGuids {
  // The defaults stand in when no type has been read yet: an Other identifier then goes out as
  // GUID_NULL.
  GUID major = GUID_NULL;
  GUID sub = GUID_NULL;
  GUID format = GUID_NULL;
};

GUID MajorGuid(MajorType t, const GUID& origin) {
  switch (t) {
    case MajorType::Video:
      return MEDIATYPE_Video;
    case MajorType::Interleaved:
      return MEDIATYPE_Interleaved;
    case MajorType::Audio:
      return MEDIATYPE_Audio;
    case MajorType::None:
      return GUID_NULL;
    case MajorType::Other:
      return origin;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new enumerator is left without a case.
  return GUID_NULL;
}

GUID SubGuid(SubType t, const GUID& origin) {
  switch (t) {
    case SubType::RGB24:
      return MEDIASUBTYPE_RGB24;
    case SubType::RGB32:
      return MEDIASUBTYPE_RGB32;
    case SubType::YUY2:
      return MEDIASUBTYPE_YUY2;
    case SubType::MJPG:
      return MEDIASUBTYPE_MJPG;
    case SubType::None:
      return GUID_NULL;
    case SubType::Other:
      return origin;
  }
  return GUID_NULL;
}

GUID FormatGuid(FormatType t, const GUID& origin) {
  switch (t) {
    case FormatType::VideoInfo:
      return FORMAT_VideoInfo;
    case FormatType::VideoInfo2:
      return FORMAT_VideoInfo2;
    case FormatType::None:
      return GUID_NULL;
    case FormatType::Other:
      return origin;
  }
  return GUID_NULL;
}

// Copies everything it needs, so the caller may free `am` and its format block straight
// afterwards. `video` is filled only from a complete VideoInfo block and otherwise keeps its
// defaults. `cbFormat` reports the size of the original block even when that is larger than the
// header copied here.
MediaType FromAm(const AM_MEDIA_TYPE& am) {
  MediaType t;
  t.majortype = MajorOf(am.majortype);
  t.subtype = SubOf(am.subtype);
  t.bFixedSizeSamples = am.bFixedSizeSamples != FALSE;
  t.bTemporalCompression = am.bTemporalCompression != FALSE;
  t.lSampleSize = am.lSampleSize;
  t.formattype = FormatOf(am.formattype);
  t.cbFormat = am.cbFormat;
  // A VIDEOINFOHEADER takes 88 bytes: 32 for the two rectangles, 8 for the rates, 8 for the frame
  // time and 40 for the bitmap header. Without the size test a shorter block would be read past
  // its end.
  if (t.formattype == FormatType::VideoInfo && am.pbFormat != nullptr &&
      am.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    VIDEOINFOHEADER v;
    std::memcpy(&v, am.pbFormat, sizeof v);
    t.video.rcSource = {v.rcSource.left, v.rcSource.top, v.rcSource.right, v.rcSource.bottom};
    t.video.rcTarget = {v.rcTarget.left, v.rcTarget.top, v.rcTarget.right, v.rcTarget.bottom};
    t.video.dwBitRate = v.dwBitRate;
    t.video.dwBitErrorRate = v.dwBitErrorRate;
    t.video.AvgTimePerFrame = v.AvgTimePerFrame;
    const BITMAPINFOHEADER& b = v.bmiHeader;
    t.video.bmiHeader = {b.biSize,          b.biWidth,       b.biHeight,      b.biPlanes,
                         b.biBitCount,      b.biCompression, b.biSizeImage,   b.biXPelsPerMeter,
                         b.biYPelsPerMeter, b.biClrUsed,     b.biClrImportant};
  }
  return t;
}

// A media type in the platform's form, with its format block; `origin` as for TypeGuids.
class AmType {
 public:
  // Builds the platform's type in members of this object, so nothing here comes from the COM
  // allocator. `origin` matters only for identifiers that are Other; the rest map to fixed GUIDs.
  AmType(const MediaType& t, const TypeGuids& origin) {
    am_.majortype = MajorGuid(t.majortype, origin.major);
    am_.subtype = SubGuid(t.subtype, origin.sub);
    am_.bFixedSizeSamples = t.bFixedSizeSamples ? TRUE : FALSE;
    am_.bTemporalCompression = t.bTemporalCompression ? TRUE : FALSE;
    am_.lSampleSize = t.lSampleSize;
    am_.formattype = FormatGuid(t.formattype, origin.format);
    am_.pUnk = nullptr;
    if (t.formattype == FormatType::VideoInfo) {
      // The block is at least as large as the header, so the memcpy below stays inside it. A
      // `cbFormat` of 100 gives 100 bytes: 88 of header followed by 12 zeros.
      format_.assign(std::max<std::size_t>(t.cbFormat, sizeof(VIDEOINFOHEADER)), 0);
      VIDEOINFOHEADER v{};
      v.rcSource = {t.video.rcSource.left, t.video.rcSource.top, t.video.rcSource.right,
                    t.video.rcSource.bottom};
      v.rcTarget = {t.video.rcTarget.left, t.video.rcTarget.top, t.video.rcTarget.right,
                    t.video.rcTarget.bottom};
      v.dwBitRate = t.video.dwBitRate;
      v.dwBitErrorRate = t.video.dwBitErrorRate;
      v.AvgTimePerFrame = t.video.AvgTimePerFrame;
      const BitmapInfoHeader& b = t.video.bmiHeader;
      v.bmiHeader.biSize = b.biSize;
      v.bmiHeader.biWidth = b.biWidth;
      v.bmiHeader.biHeight = b.biHeight;
      v.bmiHeader.biPlanes = b.biPlanes;
      v.bmiHeader.biBitCount = b.biBitCount;
      v.bmiHeader.biCompression = b.biCompression;
      v.bmiHeader.biSizeImage = b.biSizeImage;
      v.bmiHeader.biXPelsPerMeter = b.biXPelsPerMeter;
      v.bmiHeader.biYPelsPerMeter = b.biYPelsPerMeter;
      v.bmiHeader.biClrUsed = b.biClrUsed;
      v.bmiHeader.biClrImportant = b.biClrImportant;
      std::memcpy(format_.data(), &v, sizeof v);
      am_.cbFormat = t.cbFormat;
      am_.pbFormat = format_.data();
    } else {
      am_.cbFormat = 0;
      am_.pbFormat = nullptr;
    }
  }
  // `am_.pbFormat` points into this object's own `format_`, so a member-wise copy would point into
  // the block of another object and dangle once that one is gone.
  AmType(const AmType&) = delete;
  AmType& operator=(const AmType&) = delete;

  // The pointer is good only while this object lives. It must not go to DeleteAmType, because the
  // structure is a member and the format block belongs to the vector.
  AM_MEDIA_TYPE* get() { return &am_; }

 private:
  AM_MEDIA_TYPE am_{};
  std::vector<BYTE> format_;
};

// Frees a type that DirectShow allocated for its caller, as GetFormat and GetStreamCaps do. The
// block and the attached interface are reached through the structure, so the structure itself goes
// last. Null is accepted, which lets callers run this after a failed call too.
void DeleteAmType(AM_MEDIA_TYPE* am) {
  if (am == nullptr) return;
  if (am->cbFormat != 0 && am->pbFormat != nullptr) CoTaskMemFree(am->pbFormat);
  if (am->pUnk != nullptr) am->pUnk->Release();
  CoTaskMemFree(am);
}

// Anything but Preview counts as capture. The result refers to a GUID constant, so its address can
// be handed straight to the builder.
const GUID& CategoryGuid(PinCategory c) {
  return c == PinCategory::Preview ? PIN_CATEGORY_PREVIEW : PIN_CATEGORY_CAPTURE;
}

// ---------------------------------------------------------------- filters

// What every filter of this layer is underneath: a DirectShow filter.
class DsFilter {
 public:
  virtual ~DsFilter() = default;
  virtual IBaseFilter* base() const = 0;
};

// Casts sideways from the host's interface to DsFilter, which works because this layer's filter
// classes derive from both. The result is null for an empty share and for a filter of another
// implementation. No reference is added, so the pointer is good only while `filter` is held.
IBaseFilter* BaseOf(const std::shared_ptr<Filter>& filter) {
  const auto* ds = dynamic_cast<const DsFilter*>(filter.get());
  return ds != nullptr ? ds->base() : nullptr;
}

// The controls are plain calls on the filter's own interfaces: they need no apartment of the
// calling thread, so the streaming thread (brightness control) is left as the filter made it.
class DsCaptureFilter final : public CaptureFilter, public DsFilter, public CameraControls {
 public:
  explicit DsCaptureFilter(ComPtr<IBaseFilter> filter) : filter_(std::move(filter)) {}

  IBaseFilter* base() const override { return filter_.get(); }
  // The filter is its own control object, so the reference returned here must not outlive the last
  // share of the filter.
  CameraControls& controls() override { return *this; }

  // Support is tested by asking for the interface, and the reference gained is dropped again on
  // return. Nothing is cached, so the set and get calls below ask anew and do not depend on this
  // test having been made.
  bool OffersCameraControl() override {
    ComPtr<IAMCameraControl> c;
    return SUCCEEDED(filter_.As(&c));
  }
  int32_t SetCameraControl(CameraControlProperty property, int32_t value, int32_t flags) override {
    ComPtr<IAMCameraControl> c;
    const HRESULT hr = filter_.As(&c);
    if (FAILED(hr)) return hr;
    // The property is cast, not translated: the values of CameraControlProperty have to be
    // DirectShow's own numbers. The same holds for VideoProcAmpProperty below.
    return c->Set(static_cast<long>(property), value, flags);
  }
  int32_t GetCameraControl(CameraControlProperty property, int32_t* value,
                           int32_t* flags) override {
    ComPtr<IAMCameraControl> c;
    const HRESULT hr = filter_.As(&c);
    if (FAILED(hr)) return hr;
    // The interface writes through pointers to long, a different type from int32_t, so the values
    // pass through locals. The caller's variables change only on success, and either pointer may
    // be null.
    long v = 0;
    long f = 0;
    const HRESULT got = c->Get(static_cast<long>(property), &v, &f);
    if (SUCCEEDED(got)) {
      if (value != nullptr) *value = v;
      if (flags != nullptr) *flags = f;
    }
    return got;
  }
  bool OffersVideoProcAmp() override {
    ComPtr<IAMVideoProcAmp> a;
    return SUCCEEDED(filter_.As(&a));
  }
  int32_t SetVideoProcAmp(VideoProcAmpProperty property, int32_t value, int32_t flags) override {
    ComPtr<IAMVideoProcAmp> a;
    const HRESULT hr = filter_.As(&a);
    if (FAILED(hr)) return hr;
    return a->Set(static_cast<long>(property), value, flags);
  }
  int32_t GetVideoProcAmp(VideoProcAmpProperty property, int32_t* value, int32_t* flags) override {
    ComPtr<IAMVideoProcAmp> a;
    const HRESULT hr = filter_.As(&a);
    if (FAILED(hr)) return hr;
    long v = 0;
    long f = 0;
    const HRESULT got = a->Get(static_cast<long>(property), &v, &f);
    if (SUCCEEDED(got)) {
      if (value != nullptr) *value = v;
      if (flags != nullptr) *flags = f;
    }
    return got;
  }

 private:
  ComPtr<IBaseFilter> filter_;
};

// COM interfaces have no virtual destructor: their objects end through Release.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The grabber's callback object: a COM object of its own that hands BufferCB to the host's
// callback. The grabber holds a reference to it for as long as it is registered.
class GrabberCallback final : public ISampleGrabberCB {
 public:
  explicit GrabberCallback(std::shared_ptr<SampleGrabberCallback> target)
      : target_(std::move(target)) {}

  // Answers for the two interfaces this object has. The caller owns the reference added here and
  // has to release it.
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ISampleGrabberCB) {
      *out = static_cast<ISampleGrabberCB*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is kept in a local because `refs_` no longer exists after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Samples delivered this way are accepted and dropped; only BufferCB reaches the host's
  // callback.
  STDMETHODIMP SampleCB(double, IMediaSample*) override { return S_OK; }
  // The buffer is passed on without a copy, and the host's status goes back to the grabber
  // unchanged. `target_` is not tested here: SetCallback creates this object only for a callback
  // that is present.
  STDMETHODIMP BufferCB(double sampleTime, BYTE* buffer, long length) override {
    return target_->BufferCB(sampleTime, buffer, static_cast<int32_t>(length));
  }

 private:
  // Private, so the object cannot live on the stack or be deleted from outside; it ends through
  // Release.
  ~GrabberCallback() = default;
  // Starts at 1 for the creator. On a successful registration the grabber raises it to 2, the
  // creator's Release brings it back to 1, and the grabber's own release ends the object at 0.
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<SampleGrabberCallback> target_;
};

class DsSampleGrabber final : public SampleGrabber, public DsFilter {
 public:
  DsSampleGrabber(ComPtr<IBaseFilter> filter, ComPtr<ISampleGrabber> grabber)
      : filter_(std::move(filter)), grabber_(std::move(grabber)) {}

  IBaseFilter* base() const override { return filter_.get(); }

  HResult SetMediaType(const MediaType& type) override {
    EnsureComOnThisThread();
    // The empty origin means that Other identifiers go out as GUID_NULL, just as None does.
    AmType am(type, {});
    return grabber_->SetMediaType(am.get());
  }
  HResult SetBufferSamples(bool buffer) override {
    EnsureComOnThisThread();
    return grabber_->SetBufferSamples(buffer ? TRUE : FALSE);
  }
  HResult SetCallback(std::shared_ptr<SampleGrabberCallback> callback, int32_t which) override {
    EnsureComOnThisThread();
    // An empty callback unregisters the current one, which makes the grabber drop its reference to
    // the earlier GrabberCallback.
    if (!callback) return grabber_->SetCallback(nullptr, which);
    auto* object = new GrabberCallback(std::move(callback));
    // If this fails and the grabber took no reference, the Release that follows is the last one
    // and frees the object, so the failure path needs no cleanup of its own.
    const HRESULT hr = grabber_->SetCallback(object, which);
    object->Release();  // the grabber keeps its own reference
    return hr;
  }

 private:
  ComPtr<IBaseFilter> filter_;
  ComPtr<ISampleGrabber> grabber_;
};

// ---------------------------------------------------------------- graph, builder, configuration

class DsFilterGraph final : public FilterGraph {
 public:
  // Both pointers must belong to the same graph object, since Run and Stop act through `control`
  // on the filters added through `graph`.
  DsFilterGraph(ComPtr<IGraphBuilder> graph, ComPtr<IMediaControl> control)
      : graph_(std::move(graph)), control_(std::move(control)) {}
  ~DsFilterGraph() override {
    // The media control first, then the graph, as the reader record releases them.
    control_.reset();
    graph_.reset();
  }

  IGraphBuilder* graph() const { return graph_.get(); }

  HResult AddFilter(std::shared_ptr<Filter> filter, const std::u16string& name) override {
    EnsureComOnThisThread();
    IBaseFilter* base = BaseOf(filter);
    // Covers a missing filter as well as one that does not come from this layer.
    if (base == nullptr) return E_POINTER;
    return graph_->AddFilter(base, Wide(name));
  }
  HResult Run() override {
    EnsureComOnThisThread();
    return control_->Run();
  }
  HResult Stop() override {
    EnsureComOnThisThread();
    return control_->Stop();
  }
  HResult GetState(uint32_t timeoutMs, FilterState* state) override {
    EnsureComOnThisThread();
    OAFilterState s = State_Stopped;
    // The cast turns 0xFFFFFFFF into -1, which has the bit pattern of INFINITE, so that value
    // waits without limit. Success codes other than S_OK, such as the one for a transition still
    // under way, also reach the caller through `hr`.
    const HRESULT hr = control_->GetState(static_cast<LONG>(timeoutMs), &s);
    if (state != nullptr) *state = static_cast<FilterState>(s);
    return hr;
  }

 private:
  ComPtr<IGraphBuilder> graph_;
  ComPtr<IMediaControl> control_;
};

class DsStreamConfig final : public StreamConfig {
 public:
  explicit DsStreamConfig(ComPtr<IAMStreamConfig> config) : config_(std::move(config)) {}

  HResult GetFormat(MediaType* type) override {
    EnsureComOnThisThread();
    AM_MEDIA_TYPE* am = nullptr;
    const HRESULT hr = config_->GetFormat(&am);
    if (SUCCEEDED(hr) && am != nullptr) {
      // The GUIDs are saved from the raw type, because FromAm reduces unknown ones to Other. This
      // happens even when the caller passes no `type`.
      Remember(*am);
      if (type != nullptr) *type = FromAm(*am);
    }
    DeleteAmType(am);
    return hr;
  }
  HResult SetFormat(const MediaType& type) override {
    EnsureComOnThisThread();
    // Other identifiers are filled in from the type read last, whichever call read it. A type
    // containing Other should therefore be set before another one is read: after reading
    // capability 0 and then 1, setting the type from 0 would use the GUIDs of 1.
    AmType am(type, Origin());
    return config_->SetFormat(am.get());
  }
  HResult GetNumberOfCapabilities(int32_t* count, int32_t* size) override {
    EnsureComOnThisThread();
    int c = 0;
    int s = 0;
    const HRESULT hr = config_->GetNumberOfCapabilities(&c, &s);
    if (count != nullptr) *count = c;
    if (size != nullptr) *size = s;
    return hr;
  }
  // The length of `caps` is not passed on, so it must have room for the size that
  // GetNumberOfCapabilities reports.
  HResult GetStreamCaps(int32_t index, MediaType* type, std::span<uint8_t> caps) override {
    EnsureComOnThisThread();
    AM_MEDIA_TYPE* am = nullptr;
    const HRESULT hr = config_->GetStreamCaps(index, &am, caps.data());
    if (SUCCEEDED(hr) && am != nullptr) {
      Remember(*am);
      if (type != nullptr) *type = FromAm(*am);
    }
    DeleteAmType(am);
    return hr;
  }

 private:
  // The three GUIDs are replaced under the lock, so a SetFormat on another thread sees them all
  // from one type. The lock does not cover the calls on `config_`.
  void Remember(const AM_MEDIA_TYPE& am) {
    std::lock_guard lock(lock_);
    origin_ = {am.majortype, am.subtype, am.formattype};
  }
  TypeGuids Origin() {
    std::lock_guard lock(lock_);
    return origin_;
  }

  ComPtr<IAMStreamConfig> config_;
  std::mutex lock_;
  TypeGuids origin_;  // the identifiers of the type last read from the camera
};

class DsCaptureGraphBuilder final : public CaptureGraphBuilder {
 public:
  explicit DsCaptureGraphBuilder(ComPtr<ICaptureGraphBuilder2> builder)
      : builder_(std::move(builder)) {}

  HResult SetFiltergraph(std::shared_ptr<FilterGraph> graph) override {
    EnsureComOnThisThread();
    // The builder needs the IGraphBuilder underneath, which only a graph made by this layer can
    // supply; null or a foreign graph gives E_POINTER.
    auto* ds = dynamic_cast<DsFilterGraph*>(graph.get());
    if (ds == nullptr) return E_POINTER;
    return builder_->SetFiltergraph(ds->graph());
  }
  HResult FindStreamConfig(PinCategory category, MajorType type,
                           const std::shared_ptr<CaptureFilter>& filter,
                           std::shared_ptr<StreamConfig>* config) override {
    EnsureComOnThisThread();
    IBaseFilter* base = BaseOf(filter);
    if (base == nullptr || config == nullptr) return E_POINTER;
    // There is no earlier type to take a GUID from here, so None and Other both search with
    // GUID_NULL. The GUID is a local because the call wants its address.
    const GUID major = MajorGuid(type, GUID_NULL);
    ComPtr<IAMStreamConfig> found;
    const HRESULT hr = builder_->FindInterface(&CategoryGuid(category), &major, base,
                                               IID_IAMStreamConfig, found.put_void());
    // `*config` is left as it was when the search fails, so the caller has to go by the status.
    if (SUCCEEDED(hr) && found) *config = std::make_shared<DsStreamConfig>(std::move(found));
    return hr;
  }
  // Connects `source` to `sink`, by way of `intermediate` when there is one. Only the source is
  // required; an absent share for either of the others is passed to the builder as null.
  HResult RenderStream(PinCategory category, MajorType type, const std::shared_ptr<Filter>& source,
                       const std::shared_ptr<Filter>& intermediate,
                       const std::shared_ptr<Filter>& sink) override {
    EnsureComOnThisThread();
    IBaseFilter* from = BaseOf(source);
    if (from == nullptr) return E_POINTER;
    const GUID major = MajorGuid(type, GUID_NULL);
    return builder_->RenderStream(&CategoryGuid(category), &major, from,
                                  intermediate ? BaseOf(intermediate) : nullptr,
                                  sink ? BaseOf(sink) : nullptr);
  }

 private:
  ComPtr<ICaptureGraphBuilder2> builder_;
};

// ---------------------------------------------------------------- devices

class DsPropertyBag final : public PropertyBag {
 public:
  explicit DsPropertyBag(ComPtr<IPropertyBag> bag) : bag_(std::move(bag)) {}

  HResult Read(const std::u16string& name, std::u16string* value) override {
    EnsureComOnThisThread();
    VARIANT v;
    VariantInit(&v);
    // The type set beforehand asks the bag for a string.
    v.vt = VT_BSTR;
    HRESULT hr = bag_->Read(Wide(name), &v, nullptr);
    if (SUCCEEDED(hr)) {
      if (v.vt == VT_BSTR) {
        if (value != nullptr) *value = FromWide(v.bstrVal);
      } else {
        // A value of another type is reported as a failure, because reading `bstrVal` from it
        // would take unrelated bits for a pointer.
        hr = DISP_E_TYPEMISMATCH;
      }
    }
    // Frees the string the bag allocated, so the copy into `*value` has to come first. It runs on
    // the failure path too.
    VariantClear(&v);
    return hr;
  }

 private:
  ComPtr<IPropertyBag> bag_;
};

class DsMoniker final : public DeviceMoniker {
 public:
  explicit DsMoniker(ComPtr<IMoniker> moniker) : moniker_(std::move(moniker)) {}

  HResult BindToStorage(std::shared_ptr<PropertyBag>* bag) override {
    EnsureComOnThisThread();
    ComPtr<IPropertyBag> b;
    const HRESULT hr = moniker_->BindToStorage(nullptr, nullptr, IID_IPropertyBag, b.put_void());
    if (SUCCEEDED(hr) && b && bag != nullptr) *bag = std::make_shared<DsPropertyBag>(std::move(b));
    return hr;
  }
  HResult GetDisplayName(std::u16string* name) override {
    EnsureComOnThisThread();
    ComPtr<IBindCtx> context;
    HRESULT hr = CreateBindCtx(0, context.put());
    if (FAILED(hr)) return hr;
    LPOLESTR text = nullptr;
    hr = moniker_->GetDisplayName(context.get(), nullptr, &text);
    if (SUCCEEDED(hr) && name != nullptr) *name = FromWide(text);
    // The name was allocated by the moniker with the COM task allocator and is the caller's to
    // free, whether or not `name` wanted a copy.
    if (text != nullptr) CoTaskMemFree(text);
    return hr;
  }
  HResult BindToObject(std::shared_ptr<CaptureFilter>* filter) override {
    EnsureComOnThisThread();
    ComPtr<IBaseFilter> f;
    // This creates the device's filter, whereas BindToStorage only opens its properties. The new
    // filter is in no graph until AddFilter is called.
    const HRESULT hr = moniker_->BindToObject(nullptr, nullptr, IID_IBaseFilter, f.put_void());
    if (SUCCEEDED(hr) && f && filter != nullptr) {
      *filter = std::make_shared<DsCaptureFilter>(std::move(f));
    }
    return hr;
  }

 private:
  ComPtr<IMoniker> moniker_;
};

}  // namespace

HResult DirectShowCaptureSystem::EnumVideoInputDevices(
    std::vector<std::shared_ptr<DeviceMoniker>>* devices) {
  EnsureComOnThisThread();
  ComPtr<ICreateDevEnum> system;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICreateDevEnum, system.put_void());
  // Compared with S_OK, not tested with FAILED, as for the enumerator below: S_FALSE is a success
  // code that leaves `list` null, and the Reset call would then go through a null pointer.
  if (hr != S_OK) return hr;
  ComPtr<IEnumMoniker> list;
  hr = system->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, list.put(), 0);
  if (hr != S_OK) return hr;  // S_FALSE: the category is empty
  list->Reset();
  // With no vector the call only tells whether the category has an enumerator. The returns above
  // leave a caller's vector uncleared.
  if (devices == nullptr) return S_OK;
  devices->clear();
  for (;;) {
    // A fresh pointer for each round: the wrapper takes over the reference, and the one left null
    // at the end of the list needs no release.
    ComPtr<IMoniker> moniker;
    if (list->Next(1, moniker.put(), nullptr) != S_OK) break;
    devices->push_back(std::make_shared<DsMoniker>(std::move(moniker)));
  }
  // The enumerator may exist and still yield nothing, so an empty result is reported with the same
  // S_FALSE as an empty category.
  return devices->empty() ? S_FALSE : S_OK;
}

HResult DirectShowCaptureSystem::CreateFilterGraph(std::shared_ptr<FilterGraph>* graph) {
  EnsureComOnThisThread();
  ComPtr<IGraphBuilder> g;
  HRESULT hr =
      CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                       IID_IGraphBuilder, g.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IMediaControl> control;
  // The control is another interface of the same graph object, not a second object. If it is
  // missing, `g` releases the new graph on return.
  hr = g.As(&control);
  if (FAILED(hr)) return hr;
  if (graph != nullptr) *graph = std::make_shared<DsFilterGraph>(std::move(g), std::move(control));
  return S_OK;
}

HResult DirectShowCaptureSystem::CreateSampleGrabber(std::shared_ptr<SampleGrabber>* grabber) {
  EnsureComOnThisThread();
  ComPtr<IBaseFilter> filter;
  HRESULT hr = CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                filter.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<ISampleGrabber> g;
  // The grabber is needed through two interfaces: IBaseFilter to sit in a graph and ISampleGrabber
  // to be configured. Without the second, the filter is released again and `*grabber` stays
  // untouched.
  hr = filter.As(&g);
  if (FAILED(hr)) return hr;
  if (grabber != nullptr) {
    *grabber = std::make_shared<DsSampleGrabber>(std::move(filter), std::move(g));
  }
  return S_OK;
}

HResult DirectShowCaptureSystem::CreateCaptureGraphBuilder(
    std::shared_ptr<CaptureGraphBuilder>* builder) {
  // COM has to be joined before CoCreateInstance, which fails on a thread without an apartment.
  EnsureComOnThisThread();
  ComPtr<ICaptureGraphBuilder2> b;
  const HRESULT hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr,
                                      CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                      IID_ICaptureGraphBuilder2, b.put_void());
  if (FAILED(hr)) return hr;
  if (builder != nullptr) *builder = std::make_shared<DsCaptureGraphBuilder>(std::move(b));
  return S_OK;
}

}  // namespace sivrek::win32
