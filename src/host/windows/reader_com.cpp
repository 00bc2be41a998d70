#include "host/windows/reader_com.h"

#include <ocidl.h>
#include <olectl.h>
#include <wincodec.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/windows/com_identity.h"
#include "host/windows/sivrek_h.h"
#include "sivrek/client.h"

// COM objects end through Release, never by a delete through an interface pointer.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace sivrek::windows {
namespace {

constexpr LCID kUserDefaultLocale = 0x400;
constexpr DWORD kPollStepMs = 10;          // WaitAction's polls of the queue
constexpr LONG kOpenWaitMs = 5000;         // Open's wait for a reader, unless told otherwise
constexpr DWORD kEventWatchStepMs = 20;    // how often the queue is looked at for the event
constexpr std::size_t kBlockLimit = 4096;  // the longest block a script may hand in
constexpr std::size_t kInfoBufferSize = kExchangeBufferSize;

// ---- errors a script can read

// Raises `hr` with `description` as the error object of the calling thread; returns hr.
HRESULT Raise(HRESULT hr, const GUID& iid, const std::wstring& description) {
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    create->SetGUID(iid);
    create->SetSource(const_cast<LPOLESTR>(L"Sivrek.Reader"));
    create->SetDescription(const_cast<LPOLESTR>(description.c_str()));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  return hr;
}

std::wstring Format(const wchar_t* format, long a, long b = 0) {
  wchar_t text[256];
  swprintf(text, 256, format, a, b);
  return text;
}

// IDispatch over a dual interface's type information; a failed method's error object goes into
// EXCEPINFO, so that a script sees its description.
HRESULT InvokeDual(IDispatch* self, ITypeInfo* info, DISPID id, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, UINT* argError) {
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  SetErrorInfo(0, nullptr);
  HRESULT hr = DispInvoke(self, info, id, flags, params != nullptr ? params : &none, result,
                          exception, argError);
  if (FAILED(hr) && hr != DISP_E_EXCEPTION && HRESULT_FACILITY(hr) != FACILITY_DISPATCH) {
    IErrorInfo* error = nullptr;
    if (exception != nullptr) {
      *exception = EXCEPINFO{};
      exception->scode = hr;
      if (GetErrorInfo(0, &error) == S_OK && error != nullptr) {
        error->GetSource(&exception->bstrSource);
        error->GetDescription(&exception->bstrDescription);
        error->Release();
      }
    }
    hr = DISP_E_EXCEPTION;
  }
  return hr;
}

// ---- blocks a script hands in: a byte array, an array of numbers 0-255, hex text, or a
// JScript array (an object with length and indexed elements)

bool HexValue(wchar_t c, int& value) {
  if (c >= L'0' && c <= L'9') {
    value = c - L'0';
  } else if (c >= L'a' && c <= L'f') {
    value = c - L'a' + 10;
  } else if (c >= L'A' && c <= L'F') {
    value = c - L'A' + 10;
  } else {
    return false;
  }
  return true;
}

bool FromHex(const wchar_t* text, std::vector<uint8_t>& out) {
  int high = -1;
  for (const wchar_t* c = text; c != nullptr && *c != L'\0'; ++c) {
    if (*c == L' ' || *c == L'\t' || *c == L':' || *c == L'-' || *c == L',') {
      if (high >= 0) return false;  // a lone digit
      continue;
    }
    int value = 0;
    if (!HexValue(*c, value)) return false;
    if (high < 0) {
      high = value;
    } else {
      if (out.size() >= kBlockLimit) return false;
      out.push_back(static_cast<uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  return high < 0;
}

bool ByteOf(VARIANT& element, std::vector<uint8_t>& out) {
  if (FAILED(VariantChangeType(&element, &element, 0, VT_I4))) return false;
  if (element.lVal < 0 || element.lVal > 255 || out.size() >= kBlockLimit) return false;
  out.push_back(static_cast<uint8_t>(element.lVal));
  return true;
}

bool PropertyOf(IDispatch* object, const wchar_t* name, VARIANT& value) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, kUserDefaultLocale, &id))) return false;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  return SUCCEEDED(object->Invoke(id, IID_NULL, kUserDefaultLocale, DISPATCH_PROPERTYGET, &none,
                                  &value, nullptr, nullptr));
}

bool BlockOf(const VARIANT& given, std::vector<uint8_t>& out) {
  VARIANT value;
  VariantInit(&value);
  if (FAILED(VariantCopyInd(&value, const_cast<VARIANT*>(&given)))) return false;
  bool ok = false;
  if (value.vt == VT_BSTR) {
    ok = FromHex(value.bstrVal, out);
  } else if ((value.vt & VT_ARRAY) != 0 && value.parray != nullptr &&
             SafeArrayGetDim(value.parray) == 1) {
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    SafeArrayGetUBound(value.parray, 1, &upper);
    ok = static_cast<LONGLONG>(upper) - lower + 1 <= static_cast<LONGLONG>(kBlockLimit);
    const VARTYPE type = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
    for (LONG i = lower; ok && i <= upper; ++i) {
      VARIANT element;
      VariantInit(&element);
      if (type == VT_VARIANT) {
        ok = SUCCEEDED(SafeArrayGetElement(value.parray, &i, &element));
      } else if (type == VT_UI1 || type == VT_I1 || type == VT_I2 || type == VT_UI2 ||
                 type == VT_I4 || type == VT_UI4 || type == VT_INT || type == VT_UINT) {
        element.vt = type;
        ok = SUCCEEDED(SafeArrayGetElement(value.parray, &i, &element.lVal));
      } else {
        ok = false;
      }
      ok = ok && ByteOf(element, out);
      VariantClear(&element);
    }
  } else if (value.vt == VT_DISPATCH && value.pdispVal != nullptr) {
    VARIANT length;
    VariantInit(&length);
    ok = PropertyOf(value.pdispVal, L"length", length) &&
         SUCCEEDED(VariantChangeType(&length, &length, 0, VT_I4)) && length.lVal >= 0 &&
         static_cast<std::size_t>(length.lVal) <= kBlockLimit;
    for (LONG i = 0; ok && i < length.lVal; ++i) {
      VARIANT element;
      VariantInit(&element);
      ok = PropertyOf(value.pdispVal, std::to_wstring(i).c_str(), element) && ByteOf(element, out);
      VariantClear(&element);
    }
    VariantClear(&length);
  }
  VariantClear(&value);
  return ok;
}

HRESULT ByteArrayVariant(const uint8_t* bytes, std::size_t size, VARIANT* out) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(size));
  if (array == nullptr) return E_OUTOFMEMORY;
  void* data = nullptr;
  if (size > 0) {
    if (FAILED(SafeArrayAccessData(array, &data))) {
      SafeArrayDestroy(array);
      return E_OUTOFMEMORY;
    }
    std::memcpy(data, bytes, size);
    SafeArrayUnaccessData(array);
  }
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = array;
  return S_OK;
}

std::wstring Hex(const std::vector<uint8_t>& bytes) {
  std::wstring text;
  wchar_t part[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    swprintf(part, 4, i == 0 ? L"%02X" : L" %02X", bytes[i]);
    text += part;
  }
  return text;
}

// ---- the object's plumbing shared by both classes

// A reference-counted COM object that holds the server lock while it lives.
class Counted {
 public:
  explicit Counted(ServerLock* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->Lock();
  }
  virtual ~Counted() {
    if (lock_ != nullptr) lock_->Unlock();
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ULONG AddRefCount() { return ++references_; }
  ULONG ReleaseCount() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  ServerLock* lock_;
  std::atomic<ULONG> references_{1};
};

// ---------------------------------------------------------------- ReaderAction

class CReaderAction final : public IReaderAction, public ISupportErrorInfo, public Counted {
 public:
  CReaderAction(ServerLock* lock, ITypeInfo* info, int32_t code, int32_t param1, int32_t size,
                std::vector<uint8_t> data)
      : Counted(lock),
        info_(info),
        code_(code),
        param1_(param1),
        size_(size),
        data_(std::move(data)) {
    info_->AddRef();
    // Every delivered image is kImageHeight rows; its width follows from its size.
    if (code_ == kActionImage && !data_.empty() && data_.size() % kImageHeight == 0) {
      height_ = kImageHeight;
      width_ = static_cast<LONG>(data_.size() / kImageHeight);
    }
  }
  ~CReaderAction() override { info_->Release(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IidIReaderAction()) {
      *object = static_cast<IReaderAction*>(this);
    } else if (iid == IID_ISupportErrorInfo) {
      *object = static_cast<ISupportErrorInfo*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefCount(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseCount(); }
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override {
    return iid == IidIReaderAction() ? S_OK : S_FALSE;
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { return OneTypeInfo(count); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    return GiveTypeInfo(info_, index, info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    return IdsOfNames(info_, iid, names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* exception, UINT* argError) override {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return InvokeDual(static_cast<IReaderAction*>(this), info_, id, flags, params, result,
                      exception, argError);
  }

  HRESULT STDMETHODCALLTYPE get_Code(LONG* value) override { return Give(value, code_); }
  HRESULT STDMETHODCALLTYPE get_Param1(LONG* value) override { return Give(value, param1_); }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) override {
    if (value == nullptr) return E_POINTER;
    std::wstring name;
    switch (code_) {
      case kActionImage:
        name = L"image";
        break;
      case kActionFingerPlaced:
        name = L"finger placed";
        break;
      case kActionFingerLifted:
        name = L"finger lifted";
        break;
      case kActionReaderOpened:
        name = L"reader opened";
        break;
      case kActionReaderRemoved:
        name = L"reader removed";
        break;
      default:
        name = L"action " + std::to_wstring(code_);
        break;
    }
    *value = SysAllocString(name.c_str());
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_Width(LONG* value) override { return Give(value, width_); }
  HRESULT STDMETHODCALLTYPE get_Height(LONG* value) override { return Give(value, height_); }
  HRESULT STDMETHODCALLTYPE get_DataSize(LONG* value) override { return Give(value, size_); }
  HRESULT STDMETHODCALLTYPE get_Image(VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    if (data_.empty()) return S_OK;
    return ByteArrayVariant(data_.data(), data_.size(), value);
  }
  HRESULT STDMETHODCALLTYPE Pixel(LONG x, LONG y, LONG* value) override {
    if (value == nullptr) return E_POINTER;
    if (width_ == 0)
      return Raise(kReaderErrorNoImage, IidIReaderAction(), L"This action has no image");
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
      return Raise(E_INVALIDARG, IidIReaderAction(),
                   Format(L"The pixel (%ld, %ld) is outside the image", x, y) +
                       Format(L" of %ld x %ld pixels", width_, height_));
    }
    *value = data_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                   static_cast<std::size_t>(x)];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SaveImage(BSTR path, VARIANT format) override;

 private:
  static HRESULT Give(LONG* target, LONG value) {
    if (target == nullptr) return E_POINTER;
    *target = value;
    return S_OK;
  }

  ITypeInfo* info_;
  LONG code_;
  LONG param1_;
  LONG size_;
  std::vector<uint8_t> data_;
  LONG width_ = 0;
  LONG height_ = 0;
};

// The image as a grey PNG or BMP file, written through the Windows Imaging Component. The file
// is opened as the caller (the service runs as LocalSystem: a client writes only where it may).
HRESULT CReaderAction::SaveImage(BSTR path, VARIANT format) {
  const GUID& iid = IidIReaderAction();
  if (width_ == 0) return Raise(kReaderErrorNoImage, iid, L"This action has no image to save");
  if (path == nullptr || path[0] == L'\0') return Raise(E_INVALIDARG, iid, L"No file name given");
  std::wstring kind;
  VARIANT text;
  VariantInit(&text);
  if (format.vt != VT_ERROR && format.vt != VT_EMPTY) {
    if (FAILED(VariantChangeType(&text, &format, 0, VT_BSTR))) {
      return Raise(E_INVALIDARG, iid, L"The format must be \"png\" or \"bmp\"");
    }
    kind = text.bstrVal != nullptr ? text.bstrVal : L"";
    VariantClear(&text);
  } else {
    const wchar_t* dot = std::wcsrchr(path, L'.');
    kind = dot != nullptr ? dot + 1 : L"";
  }
  for (wchar_t& c : kind) c = static_cast<wchar_t>(towlower(c));
  GUID container = GUID_NULL;
  if (kind == L"png") {
    container = GUID_ContainerFormatPng;
  } else if (kind == L"bmp") {
    container = GUID_ContainerFormatBmp;
  } else {
    return Raise(E_INVALIDARG, iid,
                 L"Unknown image format \"" + kind + L"\": give \"png\" or \"bmp\"");
  }

  IWICImagingFactory* factory = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(&factory));
  IWICBitmap* bitmap = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;
  // PNG takes the grey values as they are; BMP encoders take colour (24-bit BGR) everywhere.
  const bool grey = container == GUID_ContainerFormatPng;
  WICPixelFormatGUID pixels = grey ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppBGR;
  std::vector<uint8_t> colour;
  if (!grey) {
    colour.reserve(data_.size() * 3);
    for (uint8_t value : data_) colour.insert(colour.end(), {value, value, value});
  }
  const std::vector<uint8_t>& image = grey ? data_ : colour;
  const UINT stride = static_cast<UINT>(width_) * (grey ? 1 : 3);
  if (SUCCEEDED(hr)) {
    hr = factory->CreateBitmapFromMemory(static_cast<UINT>(width_), static_cast<UINT>(height_),
                                         pixels, stride, static_cast<UINT>(image.size()),
                                         const_cast<BYTE*>(image.data()), &bitmap);
  }
  if (SUCCEEDED(hr)) hr = factory->CreateStream(&stream);
  if (SUCCEEDED(hr)) {
    const bool impersonating = SUCCEEDED(CoImpersonateClient());
    hr = stream->InitializeFromFilename(path, GENERIC_WRITE);
    if (impersonating) CoRevertToSelf();
  }
  if (SUCCEEDED(hr)) hr = factory->CreateEncoder(container, nullptr, &encoder);
  if (SUCCEEDED(hr)) hr = encoder->Initialize(stream, WICBitmapEncoderNoCache);
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(&frame, nullptr);
  if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
  if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(width_), static_cast<UINT>(height_));
  const WICPixelFormatGUID given = pixels;
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&pixels);
  IWICBitmapSource* source = nullptr;
  if (SUCCEEDED(hr)) {
    // An encoder that takes another format gets the image converted to it.
    hr = pixels == given
             ? bitmap->QueryInterface(IID_IWICBitmapSource, reinterpret_cast<void**>(&source))
             : WICConvertBitmapSource(pixels, bitmap, &source);
  }
  if (SUCCEEDED(hr)) hr = frame->WriteSource(source, nullptr);
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  for (IUnknown* part :
       std::initializer_list<IUnknown*>{source, frame, encoder, stream, bitmap, factory}) {
    if (part != nullptr) part->Release();
  }
  if (FAILED(hr)) {
    wchar_t code[64];
    swprintf(code, 64, L" (0x%08lX)", static_cast<unsigned long>(hr));
    return Raise(kReaderErrorSave, iid,
                 L"The image could not be saved to " + std::wstring(path) + code);
  }
  return S_OK;
}

// ---------------------------------------------------------------- Reader

class CReader;

class ReaderPoint final : public IConnectionPoint {
 public:
  explicit ReaderPoint(CReader& owner) : owner_(owner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override;

 private:
  CReader& owner_;
};

class CReader final : public IReader,
                      public IConnectionPointContainer,
                      public ISupportErrorInfo,
                      public IProvideClassInfo,
                      public Counted {
 public:
  CReader(HostRuntime& runtime, HMODULE module, ServerLock* lock)
      : Counted(lock), runtime_(runtime), lock_(lock), core_(runtime.NewClient()), point_(*this) {
    info_ = TypeInfoOf(module, IidIReader());
    actionInfo_ = TypeInfoOf(module, IidIReaderAction());
    classInfo_ = TypeInfoOf(module, ClsidReader());
  }
  ~CReader() override {
    StopWatching();
    for (IDispatch* sink : sinks_) {
      if (sink != nullptr) sink->Release();
    }
    for (ITypeInfo* info : {info_, actionInfo_, classInfo_}) {
      if (info != nullptr) info->Release();
    }
  }
  bool Ready() const { return info_ != nullptr && actionInfo_ != nullptr && classInfo_ != nullptr; }

  // ---- IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IidIReader()) {
      *object = static_cast<IReader*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *object = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_ISupportErrorInfo) {
      *object = static_cast<ISupportErrorInfo*>(this);
    } else if (iid == IID_IProvideClassInfo) {
      *object = static_cast<IProvideClassInfo*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefCount(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseCount(); }

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override {
    return iid == IidIReader() ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    classInfo_->AddRef();
    *info = classInfo_;
    return S_OK;
  }

  // ---- IDispatch: the dual interface's own
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { return OneTypeInfo(count); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    return GiveTypeInfo(info_, index, info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    return IdsOfNames(info_, iid, names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* exception, UINT* argError) override {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return InvokeDual(static_cast<IReader*>(this), info_, id, flags, params, result, exception,
                      argError);
  }

  // ---- IReader
  HRESULT STDMETHODCALLTYPE Open(VARIANT timeoutMs, LONG* handle) override {
    if (handle == nullptr) return E_POINTER;
    LONG wait = kOpenWaitMs;
    if (timeoutMs.vt != VT_ERROR && timeoutMs.vt != VT_EMPTY) {
      VARIANT number;
      VariantInit(&number);
      if (FAILED(VariantChangeType(&number, &timeoutMs, 0, VT_I4)) || number.lVal < 0) {
        return Fail(E_INVALIDARG,
                    L"Open: the time-out must be a number of milliseconds, 0 or more");
      }
      wait = number.lVal;
    }
    // OpenReader waits out an open under way; a reader that is still being looked for (just
    // plugged in, or a host that has just started) is waited for here.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    int32_t ret = 0;
    for (;;) {
      ret = 0;
      core_->OpenReader(0, ret);
      if (ret > 0 || std::chrono::steady_clock::now() >= end) break;
      Sleep(kOpenReaderStepMs);
    }
    if (ret <= 0) {
      return Fail(kReaderErrorNoReader,
                  Format(L"No reader is present (the host answered %ld after %ld ms); connect "
                         L"one and try again",
                         ret, wait));
    }
    handle_.store(ret);
    *handle = ret;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    const int32_t handle = handle_.exchange(0);
    if (handle > 0) {
      int32_t ret = 0;
      core_->CloseReader(handle, ret);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE BeginCapture() override {
    const int32_t handle = handle_.load();
    if (handle <= 0) return Fail(kReaderErrorNotOpen, L"Call Open before BeginCapture");
    int32_t ret = 0;
    core_->BeginCapture(handle, ret);
    seen_.store(0);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE StopCapture() override {
    int32_t ret = 0;
    core_->StopCapture(handle_.load(), ret);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE WaitAction(LONG timeoutMs, IReaderAction** action) override {
    if (action == nullptr) return E_POINTER;
    *action = nullptr;
    if (timeoutMs < 0) {
      return Fail(E_INVALIDARG, Format(L"WaitAction: the time-out %ld ms is negative", timeoutMs));
    }
    const int32_t handle = handle_.load();
    if (handle <= 0) return Fail(kReaderErrorNotOpen, L"Call Open and BeginCapture first");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> data;
    for (;;) {
      int32_t code = kActionNone;
      int32_t param1 = 0;
      int32_t size = 0;
      core_->GetSensorActionInto(
          handle, code, param1,
          [&data](std::size_t n) -> ByteArray {
            data.assign(n, 0);
            return std::span<uint8_t>(data);
          },
          size);
      if (code != kActionNone) {
        if (data.empty()) size = 0;
        auto* made = new (std::nothrow)
            CReaderAction(lock_, actionInfo_, code, param1, size, std::move(data));
        if (made == nullptr) return E_OUTOFMEMORY;
        *action = made;  // the creation's reference is the caller's
        return S_OK;
      }
      if (runtime_.host().state.sensor.currentHandle.load() != handle) {
        return Fail(kReaderErrorNotOwner,
                    L"Another client called BeginCapture: call BeginCapture again to receive "
                    L"the actions");
      }
      if (std::chrono::steady_clock::now() >= end) return S_OK;  // Nothing: no action came
      Sleep(kPollStepMs);
    }
  }
  HRESULT STDMETHODCALLTYPE Info(LONG item, VARIANT input, VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    std::vector<uint8_t> buffer;
    if (input.vt != VT_ERROR && input.vt != VT_EMPTY && !BlockOf(input, buffer)) {
      return Fail(E_INVALIDARG,
                  L"Info: the input must be a byte array, an array of numbers "
                  L"0-255 or hex text");
    }
    buffer.resize(std::max(buffer.size(), kInfoBufferSize), 0);
    int32_t ret = 0;
    core_->GetReaderInfo(handle_.load(), item, std::span<uint8_t>(buffer), ret);
    if (ret == kNoReaderRecord) {
      return Fail(kReaderErrorItem, Format(L"Item %ld: no reader is open", item));
    }
    if (ret < 0) return Fail(kReaderErrorItem, Format(L"Item %ld failed (%ld)", item, ret));
    if (ret == 0) {
      bool known = false;
      for (int32_t i : kInformationItems) known = known || i == item;
      if (!known) return Fail(E_INVALIDARG, Format(L"There is no information item %ld", item));
      return S_OK;  // nothing to reply: Empty
    }
    const std::size_t n = std::min(static_cast<std::size_t>(ret), kInfoBufferSize);
    switch (item) {
      case kInfoCanvasWidth:
      case kInfoCanvasHeight:
      case kInfoConstantTwo:
      case kInfoResolution:
      case kInfoReaderCount:
      case kInfoParamsOk: {  // decimal text
        const std::string text(reinterpret_cast<const char*>(buffer.data()), n);
        value->vt = VT_I4;
        value->lVal = std::strtol(text.c_str(), nullptr, 10);
        return S_OK;
      }
      case kInfoSupportAuxDevice:
      case kInfoSensorExposure:  // one byte
        value->vt = VT_I4;
        value->lVal = buffer[0];
        return S_OK;
      case kInfoProductName:
      case kInfoEepromText:
      case kInfoManufacturerName:
      case kInfoLastVerdict: {  // text
        const std::size_t length = strnlen(reinterpret_cast<const char*>(buffer.data()), n);
        std::wstring text(length, L'\0');
        if (length > 0) {
          MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(buffer.data()),
                              static_cast<int>(length), text.data(), static_cast<int>(length));
        }
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
        return value->bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
      }
      default:  // binary: the parameter block, the ids, raw EEPROM bytes
        return ByteArrayVariant(buffer.data(), n, value);
    }
  }
  HRESULT STDMETHODCALLTYPE Control(LONG code, LONG value, LONG* result) override {
    if (result == nullptr) return E_POINTER;
    int32_t ret = kNotCarriedOut;
    core_->CtrlReader(handle_.load(), code, value, ret);
    if (ret == kNotCarriedOut) return NotOwner(code);
    *result = ret;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ControlBlock(LONG code, VARIANT block, LONG* result) override {
    if (result == nullptr) return E_POINTER;
    std::vector<uint8_t> bytes;
    if (!BlockOf(block, bytes)) {
      return Fail(E_INVALIDARG, Format(L"ControlBlock %ld: the block must be a byte array, an "
                                       L"array of numbers 0-255 or hex text",
                                       code));
    }
    int32_t ret = kNotCarriedOut;
    core_->CtrlReaderBlock(handle_.load(), code, std::span<uint8_t>(bytes), ret);
    if (ret == kNotCarriedOut) return NotOwner(code);
    {
      std::lock_guard lock(blockLock_);
      block_ = std::move(bytes);
    }
    *result = ret;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BlockData(VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    std::lock_guard lock(blockLock_);
    return ByteArrayVariant(block_.data(), block_.size(), value);
  }
  HRESULT STDMETHODCALLTYPE get_BlockHex(BSTR* value) override {
    if (value == nullptr) return E_POINTER;
    std::lock_guard lock(blockLock_);
    *value = SysAllocString(Hex(block_).c_str());
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_Handle(LONG* value) override {
    if (value == nullptr) return E_POINTER;
    *value = handle_.load();
    return S_OK;
  }

  // ---- IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != DiidIReaderEvents()) return CONNECT_E_NOCONNECTION;
    *out = &point_;
    AddRef();
    return S_OK;
  }

  // ---- events: while a sink is connected, a watcher looks at the queue and raises
  // ActionQueued(count) when actions for this object's handle wait there
  HRESULT Advise(IUnknown* sink, DWORD* cookie) {
    if (cookie == nullptr) return E_POINTER;
    *cookie = 0;
    if (sink == nullptr) return E_POINTER;
    IDispatch* dispatch = nullptr;
    if (FAILED(sink->QueryInterface(DiidIReaderEvents(), reinterpret_cast<void**>(&dispatch))) &&
        FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    std::lock_guard lock(sinkLock_);
    std::size_t slot = 0;
    while (slot < sinks_.size() && sinks_[slot] != nullptr) ++slot;
    if (slot == sinks_.size()) sinks_.push_back(nullptr);
    sinks_[slot] = dispatch;
    *cookie = static_cast<DWORD>(slot + 1);
    if (!watcher_.joinable()) {
      watching_ = true;
      watcher_ = std::thread([this] { Watch(); });
    }
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) {
    IDispatch* gone = nullptr;
    {
      std::lock_guard lock(sinkLock_);
      if (cookie == 0 || cookie > sinks_.size() || sinks_[cookie - 1] == nullptr) {
        return CONNECT_E_NOCONNECTION;
      }
      gone = sinks_[cookie - 1];
      sinks_[cookie - 1] = nullptr;
    }
    gone->Release();
    return S_OK;
  }

 private:
  static constexpr int32_t kNotCarriedOut = INT32_MIN;

  HRESULT Fail(HRESULT hr, const std::wstring& description) {
    return Raise(hr, IidIReader(), description);
  }
  HRESULT NotOwner(LONG code) {
    return Fail(kReaderErrorNotOwner,
                Format(L"Control code %ld was not carried out: call Open and BeginCapture first "
                       L"(the codes go to the client that began capture last)",
                       code));
  }

  void Watch() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HSensor& sensor = runtime_.host().state.sensor;
    std::unique_lock lock(watchLock_);
    while (watching_) {
      watchWake_.wait_for(lock, std::chrono::milliseconds(kEventWatchStepMs));
      if (!watching_) break;
      const int32_t handle = handle_.load();
      const int32_t count = sensor.actionCount.load();
      const bool ours = handle > 0 && sensor.currentHandle.load() == handle &&
                        sensor.captureRequested.load() != 0;
      const int32_t before = seen_.exchange(ours ? count : 0);
      if (!ours || count <= before) continue;
      lock.unlock();
      Fire(count);
      lock.lock();
    }
    CoUninitialize();
  }
  void Fire(int32_t count) {
    for (std::size_t slot = 0;; ++slot) {
      IDispatch* sink = nullptr;
      {
        std::lock_guard lock(sinkLock_);
        if (slot >= sinks_.size()) return;
        sink = sinks_[slot];
        if (sink != nullptr) sink->AddRef();
      }
      if (sink == nullptr) continue;
      VARIANT arg;
      VariantInit(&arg);
      arg.vt = VT_I4;
      arg.lVal = count;
      DISPPARAMS params = {&arg, nullptr, 1, 0};
      VARIANT result;
      VariantInit(&result);
      sink->Invoke(kEventDispActionQueued, IID_NULL, kUserDefaultLocale, DISPATCH_METHOD, &params,
                   &result, nullptr, nullptr);
      VariantClear(&result);
      sink->Release();
    }
  }
  void StopWatching() {
    {
      std::lock_guard lock(watchLock_);
      watching_ = false;
    }
    watchWake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

  HostRuntime& runtime_;
  ServerLock* lock_;
  std::unique_ptr<FpDevCtl> core_;
  ReaderPoint point_;
  ITypeInfo* info_ = nullptr;
  ITypeInfo* actionInfo_ = nullptr;
  ITypeInfo* classInfo_ = nullptr;
  std::atomic<int32_t> handle_{0};
  std::atomic<int32_t> seen_{0};  // the queue's length the last event told of
  std::mutex blockLock_;
  std::vector<uint8_t> block_;
  std::mutex sinkLock_;
  std::vector<IDispatch*> sinks_;
  std::mutex watchLock_;
  std::condition_variable watchWake_;
  bool watching_ = false;
  std::thread watcher_;

  friend class ReaderPoint;
};

HRESULT ReaderPoint::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
  *object = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}
ULONG ReaderPoint::AddRef() { return owner_.AddRef(); }
ULONG ReaderPoint::Release() { return owner_.Release(); }
HRESULT ReaderPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = DiidIReaderEvents();
  return S_OK;
}
HRESULT ReaderPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (out == nullptr) return E_POINTER;
  *out = &owner_;
  owner_.AddRef();
  return S_OK;
}
HRESULT ReaderPoint::Advise(IUnknown* sink, DWORD* cookie) { return owner_.Advise(sink, cookie); }
HRESULT ReaderPoint::Unadvise(DWORD cookie) { return owner_.Unadvise(cookie); }
HRESULT ReaderPoint::EnumConnections(IEnumConnections** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}

}  // namespace

HRESULT CreateReader(HostRuntime& runtime, HMODULE module, ServerLock* lock, IUnknown* outer,
                     REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* created = new (std::nothrow) CReader(runtime, module, lock);
  if (created == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr =
      created->Ready() ? created->QueryInterface(iid, object) : TYPE_E_CANTLOADLIBRARY;
  created->Release();
  return hr;
}

IClassFactory* NewReaderFactory(HostRuntime& runtime, HMODULE module, ServerLock* lock) {
  return NewClassFactory(runtime, module, lock, CreateReader);
}

}  // namespace sivrek::windows
