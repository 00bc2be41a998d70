// A client program of the host's COM class, as an application developer writes one: it creates
// FpDevCtl out of process and drives it early-bound through the interface (sivrek_h.h) or
// late-bound through IDispatch::Invoke by name. The Wine tests run it against Sivrek.exe.
//
//   com_client capture <folder> <images> early|late|script   fingers through to saved images
//                                                    (script: late-bound, variables passed as
//                                                    VARIANTs by reference, as scripts pass them)
//   com_client bad                                    bad input; the server keeps serving
//   com_client sinks                                  Test with two connected sinks
//   com_client open <seconds>                         the reader's handle, waiting for it
//   com_client poll <seconds>                         polls until the server goes, then reconnects
//   com_client flood <threads> <seconds> <item> <bytes>
//                                                    GetReaderInfo back to back from many threads
//   com_client polite <quiet> <flood> <after> <threads> <item> <bytes>
//                                                    polls capture alone, during a flood, after
//   com_client bench <calls>                          GetSensorAction round trips against a pipe
//   com_client stop <service>                         stops the running service and times
//                                                    STOPPED to the end of its process
//   com_client pipe-server <name>                     (the pipe's other end, for bench)
//   com_client floor-server                           (an object that does nothing, for bench)
//
// Every line it prints is "word values..."; it ends 0 when everything it checked held.
#include <ocidl.h>
#include <oleauto.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/windows/sivrek_h.h"
#include "sivrek/client.h"

// COM objects end through Release, never by a delete through an interface pointer.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sivrek;  // the client header's codes, items and DISPIDs

// Widens the text one character at a time, which is enough for the plain ASCII of a GUID in
// braces.
GUID GuidOf(const char* text) {
  std::wstring wide(text, text + std::strlen(text));
  GUID guid = GUID_NULL;
  CLSIDFromString(wide.c_str(), &guid);
  return guid;
}

// Returns 1, so a caller can report and leave in one statement. The second value is just printed:
// some callers pass a size or a count there instead of an HRESULT. The flush brings the line out
// at once when the output is a pipe.
int Fail(const char* what, HRESULT hr = S_OK) {
  std::printf("FAIL %s 0x%08lX\n", what, static_cast<unsigned long>(hr));
  std::fflush(stdout);
  return 1;
}

// A VARIANT holding a one-dimensional byte array of `size` bytes.
struct ByteVariant {
  // If the array cannot be created, the pointer stays null, which Size and Bytes treat as an empty
  // array.
  explicit ByteVariant(ULONG size) {
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, size);
  }
  // Destroys the array along with the VARIANT. A copy would destroy the same array a second time,
  // so copying is ruled out.
  ~ByteVariant() { VariantClear(&v); }
  ByteVariant(const ByteVariant&) = delete;
  ByteVariant& operator=(const ByteVariant&) = delete;
  // Copies at most `count` bytes from the start, fewer when the array is shorter. An empty result
  // also stands for a VARIANT that no longer holds a byte array, because calls receive it by
  // reference and may change it.
  std::vector<uint8_t> Bytes(std::size_t count) const {
    std::vector<uint8_t> out;
    if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr) return out;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(v.parray, &data))) return out;
    const ULONG size = v.parray->rgsabound[0].cElements;
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.assign(bytes, bytes + std::min<std::size_t>(count, size));
    // Has to match SafeArrayAccessData above: an array that is still locked cannot be destroyed.
    SafeArrayUnaccessData(v.parray);
    return out;
  }
  ULONG Size() const {
    return v.vt == (VT_ARRAY | VT_UI1) && v.parray ? v.parray->rgsabound[0].cElements : 0;
  }
  VARIANT v;
};

// The ten methods and CtrlReaderBlock, early-bound or by name through IDispatch.
class Client {
 public:
  // late: by name through IDispatch; script: so, with every variable a VARIANT by reference.
  Client(IFpDevCtl2* object, bool late, bool script = false)
      : object_(object), late_(late || script), script_(script) {}
  // The client takes over the reference it was given and gives it back here, so the caller must
  // not release the object itself.
  ~Client() {
    if (object_ != nullptr) object_->Release();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The HRESULT of the latest call, which tells whether the call got through at all. The number a
  // method returns is the interface's own answer and keeps its starting value when the call fails,
  // so callers have to look at both.
  HRESULT last = S_OK;

  // The pattern of the wrappers below: late-bound, the arguments are listed in the order of the
  // declaration with the result last, and Call turns them round. When the call fails, the result
  // stays 0, which WaitForReader takes for no reader yet.
  LONG OpenReader(LONG id) {
    LONG ret = 0;
    last = late_ ? Call(L"OpenReader", kDispOpenReader, {Long(id), Ref(&ret)})
                 : object_->OpenReader(id, &ret);
    return ret;
  }
  void BeginCapture(LONG handle) {
    LONG ret = 0;
    last = late_ ? Call(L"BeginCapture", kDispBeginCapture, {Long(handle), Ref(&ret)})
                 : object_->BeginCapture(handle, &ret);
  }
  LONG SensorSelect(LONG handle) {
    LONG ret = 0;
    last = late_ ? Call(L"SensorSelect", kDispSensorSelect, {Long(handle), Ref(&ret)})
                 : object_->SensorSelect(handle, &ret);
    return ret;
  }
  void StopCapture(LONG handle) {
    LONG ret = 0;
    last = late_ ? Call(L"StopCapture", kDispStopCapture, {Long(handle), Ref(&ret)})
                 : object_->StopCapture(handle, &ret);
  }
  void CloseReader(LONG handle) {
    LONG ret = 0;
    last = late_ ? Call(L"CloseReader", kDispCloseReader, {Long(handle), Ref(&ret)})
                 : object_->CloseReader(handle, &ret);
  }
  // param1 and size go both ways, so the caller sets them before each call. `data` is passed as a
  // VARIANT by reference in both late styles, and so needs no holder in Call.
  LONG GetSensorAction(LONG handle, LONG& param1, VARIANT* data, LONG& size) {
    LONG code = 0;
    last = late_ ? Call(L"GetSensorAction", kDispGetSensorAction,
                        {Long(handle), Ref(&code), Ref(&param1), Ref(data), Ref(&size)})
                 : object_->GetSensorAction(handle, &code, &param1, data, &size);
    return code;
  }
  LONG GetReaderInfo(LONG handle, LONG item, VARIANT* buffer) {
    LONG ret = 0;
    last = late_ ? Call(L"GetReaderInfo", kDispGetReaderInfo,
                        {Long(handle), Long(item), Ref(buffer), Ref(&ret)})
                 : object_->GetReaderInfo(handle, item, buffer, &ret);
    return ret;
  }
  LONG CtrlReader(LONG handle, LONG code, LONG value) {
    LONG ret = 0;
    last = late_ ? Call(L"CtrlReader", kDispCtrlReader,
                        {Long(handle), Long(code), Long(value), Ref(&ret)})
                 : object_->CtrlReader(handle, code, value, &ret);
    return ret;
  }
  LONG CtrlReaderBlock(LONG handle, LONG code, VARIANT* buffer) {
    LONG ret = 0;
    last = late_ ? Call(L"CtrlReaderBlock", kDispCtrlReaderBlock,
                        {Long(handle), Long(code), Ref(buffer), Ref(&ret)})
                 : object_->CtrlReaderBlock(handle, code, buffer, &ret);
    return ret;
  }
  void Test(LONG a) { last = late_ ? Call(L"Test", kDispTest, {Long(a)}) : object_->Test(a); }
  IFpDevCtl2* object() { return object_; }

 private:
  static VARIANT Long(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
  }
  static VARIANT Ref(LONG* value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4 | VT_BYREF;
    v.plVal = value;
    return v;
  }
  static VARIANT Ref(VARIANT* value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_VARIANT | VT_BYREF;
    v.pvarVal = value;
    return v;
  }
  // Invokes the method by name through the dual interface's IDispatch; the DISPID it finds
  // must be the one the client header gives.
  HRESULT Call(const wchar_t* name, DISPID expected, std::vector<VARIANT> args) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    if (id != expected) return DISP_E_MEMBERNOTFOUND;
    // A script passes its variables as VARIANTs by reference, whatever the parameter's type.
    std::vector<VARIANT> holders;
    holders.reserve(args.size());
    std::vector<LONG*> targets;
    if (script_) {
      for (VARIANT& arg : args) {
        if (arg.vt != (VT_I4 | VT_BYREF) && arg.vt != VT_I4) continue;
        VARIANT holder;
        VariantInit(&holder);
        holder.vt = VT_I4;
        holder.lVal = arg.vt == VT_I4 ? arg.lVal : *arg.plVal;
        holders.push_back(holder);
        targets.push_back(arg.vt == VT_I4 ? nullptr : arg.plVal);
        arg.vt = VT_BYREF | VT_VARIANT;
        arg.pvarVal = &holders.back();
      }
    }
    std::reverse(args.begin(), args.end());  // DISPPARAMS hold the last argument first
    DISPPARAMS params = {args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    VARIANT result;
    VariantInit(&result);
    hr = object_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                         nullptr, nullptr);
    VariantClear(&result);
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (targets[i] != nullptr &&
          SUCCEEDED(VariantChangeType(&holders[i], &holders[i], 0, VT_I4))) {
        *targets[i] = holders[i].lVal;
      }
    }
    return hr;
  }

  IFpDevCtl2* object_;
  bool late_;
  bool script_;
};

HRESULT Create(IFpDevCtl2** object) {
  *object = nullptr;
  // CLSCTX_LOCAL_SERVER alone asks for a server in a process of its own, so every call crosses the
  // process boundary. The caller owns the reference it receives.
  return CoCreateInstance(GuidOf(kClsidFpDevCtl), nullptr, CLSCTX_LOCAL_SERVER,
                          GuidOf(kIidIFpDevCtl2), reinterpret_cast<void**>(object));
}

// Waits for the supervisor to have the reader open.
LONG WaitForReader(Client& client, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  LONG handle = 0;
  // Asks at least once, even with 0 seconds. The loop ends with a positive handle, with a failed
  // call or when the time is up. In the last two cases the result is 0 or less, and client.last
  // tells them apart.
  while ((handle = client.OpenReader(0)) <= 0 && SUCCEEDED(client.last) && Clock::now() < end) {
    Sleep(100);
  }
  return handle;
}

bool SaveImage(const std::string& path, const std::vector<uint8_t>& pixels, LONG width,
               LONG height) {
  // Binary mode matters on Windows: in text mode a pixel of value 10 would be written as two
  // bytes.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::fprintf(file, "P5\n%ld %ld\n255\n", static_cast<long>(width), static_cast<long>(height));
  const bool ok = std::fwrite(pixels.data(), 1, pixels.size(), file) == pixels.size();
  // The file is closed before `ok` is looked at, so it is closed after a short write too, and an
  // error in flushing the last bytes counts as a failure.
  return std::fclose(file) == 0 && ok;
}

// A client that started before the reader was there: capture is asked for at once, the handle
// taken with SensorSelect once the reader is open (which keeps the reader-opened action), and
// actions polled until `images` fingers have come and gone.
int Capture(const std::string& folder, int images, const std::wstring& style) {
  IFpDevCtl2* object = nullptr;
  if (HRESULT hr = Create(&object); FAILED(hr)) return Fail("create", hr);
  Client client(object, style == L"late", style == L"script");
  client.BeginCapture(0);
  const LONG handle = WaitForReader(client, 30);
  if (handle <= 0) return Fail("no reader", client.last);
  std::printf("reader %ld\n", static_cast<long>(handle));
  if (client.SensorSelect(handle) != 1 && FAILED(client.last))
    return Fail("SensorSelect", client.last);

  ByteVariant buffer(kImageBufferSize);
  std::string codes;
  int saved = 0;
  LONG width = 0;
  const auto end = Clock::now() + std::chrono::seconds(60);
  bool liftedAfterLast = false;
  // Once the images are in, the finger's lift is awaited a little (a reader of USB kind 2 reports
  // none: it takes every frame).
  auto stopAt = end;
  while (Clock::now() < std::min(end, stopAt) && !(saved >= images && liftedAfterLast)) {
    LONG param1 = 0;
    LONG size = 0;
    const LONG code = client.GetSensorAction(handle, param1, &buffer.v, size);
    if (FAILED(client.last)) return Fail("GetSensorAction", client.last);
    if (code == kActionNone) {
      Sleep(20);
      continue;
    }
    codes += " " + std::to_string(code);
    if (code == kActionImage && saved < images) {
      // Every delivered image is 360 rows high; its width follows from its size.
      const LONG height = kImageHeight;
      width = size / height;
      if (width <= 0 || size != width * height || size > static_cast<LONG>(buffer.Size())) {
        return Fail("image size", static_cast<HRESULT>(size));
      }
      ++saved;
      const std::string path = folder + "\\finger-" + std::to_string(saved) + ".pgm";
      if (!SaveImage(path, buffer.Bytes(static_cast<std::size_t>(size)), width, height)) {
        return Fail("saving the image");
      }
      std::printf("image %d %ldx%ld %s\n", saved, static_cast<long>(width),
                  static_cast<long>(height), path.c_str());
      liftedAfterLast = false;
      if (saved == images) stopAt = Clock::now() + std::chrono::seconds(4);
    } else if (code == kActionFingerLifted) {
      liftedAfterLast = true;
    }
  }
  std::printf("codes%s\n", codes.c_str());
  if (saved < images) return Fail("too few images", saved);

  ByteVariant info(kExchangeBufferSize);
  const LONG infoRet = client.GetReaderInfo(handle, kInfoCanvasWidth, &info.v);
  const auto text = info.Bytes(kExchangeBufferSize);
  std::printf("info %d ret %ld text %s\n", kInfoCanvasWidth, static_cast<long>(infoRet),
              reinterpret_cast<const char*>(text.data()));
  const LONG ctrlRet = client.CtrlReader(handle, kControlDeliveryMode, kDeliveryCorrected);
  std::printf("ctrl %d ret %ld\n", kControlDeliveryMode, static_cast<long>(ctrlRet));
  // The block interface both ways: 8 bytes written into the EEPROM's free area, read back.
  constexpr LONG kAddress = 200;
  constexpr LONG kCount = 8;
  const char pattern[] = "SIVREK01";
  auto request = [&](ByteVariant& block, bool withData) {
    void* data = nullptr;
    SafeArrayAccessData(block.v.parray, &data);
    auto* bytes = static_cast<uint8_t*>(data);
    bytes[0] = kAddress & 0xFF;
    bytes[1] = (kAddress >> 8) & 0xFF;
    bytes[4] = kCount;
    if (withData) std::memcpy(bytes + kRawRequestSize, pattern, kCount);
    SafeArrayUnaccessData(block.v.parray);
  };
  ByteVariant writeBlock(static_cast<ULONG>(kRawRequestSize + kCount));
  request(writeBlock, true);
  const LONG writeRet = client.CtrlReaderBlock(handle, kControlRawWrite, &writeBlock.v);
  if (FAILED(client.last)) return Fail("CtrlReaderBlock", client.last);
  ByteVariant readBlock(static_cast<ULONG>(kRawRequestSize + kCount));
  request(readBlock, false);
  const LONG readRet = client.CtrlReaderBlock(handle, kControlRawRead, &readBlock.v);
  if (FAILED(client.last)) return Fail("CtrlReaderBlock", client.last);
  const auto read = readBlock.Bytes(kRawRequestSize + kCount);
  const std::string back(read.begin() + kRawRequestSize, read.end());
  std::printf("block write %d ret %ld read %d ret %ld text %s\n", kControlRawWrite,
              static_cast<long>(writeRet), kControlRawRead, static_cast<long>(readRet),
              back.c_str());
  client.StopCapture(handle);
  client.CloseReader(handle);
  if (FAILED(client.last)) return Fail("CloseReader", client.last);
  std::printf("done\n");
  return 0;
}

// Bad input: every call answers S_OK with the codes of the interface, nothing is written past an
// array's bounds, and the server keeps serving.
int BadInput() {
  IFpDevCtl2* object = nullptr;
  if (HRESULT hr = Create(&object); FAILED(hr)) return Fail("create", hr);
  Client client(object, false);
  const LONG handle = WaitForReader(client, 30);
  if (handle <= 0) return Fail("no reader", client.last);
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) ++failures;
  };

  // The dual interface's IDispatch part knows the methods; the object's IDispatch is the event
  // interface, which has none.
  IDispatch* events = nullptr;
  HRESULT hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&events));
  check(SUCCEEDED(hr) && events != nullptr, "IDispatch answered");
  if (events != nullptr) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"OpenReader")};
    check(FAILED(events->GetIDsOfNames(IID_NULL, names, 1, 0, &id)),
          "IDispatch is the event interface");
    events->Release();
  }
  IUnknown* unknown = nullptr;
  IConnectionPointContainer* container = nullptr;
  object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
  object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  check(unknown != nullptr && container != nullptr, "IUnknown and the container answered");
  if (unknown) unknown->Release();
  if (container) container->Release();

  // Capture for the bad handles below to be compared against.
  client.BeginCapture(handle);
  LONG param1 = 7;
  LONG size = 7;
  VARIANT empty;
  VariantInit(&empty);
  check(client.GetSensorAction(handle + 1000, param1, &empty, size) == kActionNone && param1 == 0 &&
            size == 0 && SUCCEEDED(client.last),
        "unknown handle: code -1");
  // Wrong-typed buffers: a number, an array of longs, an empty byte array, a short one.
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 5;
  check(client.GetReaderInfo(handle, kInfoCanvasWidth, &number) > 0 && number.vt == VT_I4 &&
            number.lVal == 5 && SUCCEEDED(client.last),
        "number as buffer: result, buffer untouched");
  VARIANT longs;
  VariantInit(&longs);
  longs.vt = VT_ARRAY | VT_I4;
  longs.parray = SafeArrayCreateVector(VT_I4, 0, 4);
  check(client.GetReaderInfo(handle, kInfoCanvasWidth, &longs) > 0 && SUCCEEDED(client.last),
        "array of longs as buffer");
  VariantClear(&longs);
  ByteVariant none(0);
  check(client.GetReaderInfo(handle, kInfoProductName, &none.v) > 0 && none.Size() == 0 &&
            SUCCEEDED(client.last),
        "empty byte array");
  ByteVariant shortInfo(2);
  check(client.GetReaderInfo(handle, kInfoProductName, &shortInfo.v) > 0 && shortInfo.Size() == 2 &&
            SUCCEEDED(client.last),
        "short byte array keeps its size");
  ByteVariant info(64);
  check(client.GetReaderInfo(handle, 99999, &info.v) <= 0 && SUCCEEDED(client.last),
        "unknown item");
  check(client.CtrlReader(handle, 123456, 1) <= 0 && SUCCEEDED(client.last), "unknown code");
  LONG untouched = 4242;
  LONG ret = untouched;
  hr = object->CtrlReader(handle + 1000, kControlDeliveryMode, 37, &ret);
  check(SUCCEEDED(hr) && ret == untouched, "CtrlReader of another handle writes nothing");
  ByteVariant tinyBlock(1);
  check(client.CtrlReaderBlock(handle, kControlRawRead, &tinyBlock.v) <= 0 &&
            tinyBlock.Size() == 1 && SUCCEEDED(client.last),
        "block shorter than its request");
  check(client.CtrlReaderBlock(handle, kControlRawRead, &number) <= 0 && SUCCEEDED(client.last),
        "number as block");

  // An image never goes into a buffer that cannot hold it: a short array and a number are
  // refused with the image left queued (Param1 its code, DataSize its size), and an Empty VARIANT
  // then receives a new array of exactly that size.
  const auto end = Clock::now() + std::chrono::seconds(30);
  bool gotImage = false;
  ByteVariant small(100);
  while (!gotImage && Clock::now() < end) {
    param1 = 0;
    size = 0;
    const LONG code = client.GetSensorAction(handle, param1, &small.v, size);
    if (FAILED(client.last)) break;
    if (code == kActionBufferTooSmall) {
      gotImage = true;
      check(param1 == kActionImage &&
                (size == kImageWidthWide * kImageHeight ||
                 size == kImageWidthNarrow * kImageHeight) &&
                small.Size() == 100,
            "image for a 100-byte array: refused, code and full DataSize, array unchanged");
    } else if (code == kActionNone || code == kActionFingerPlaced) {
      Sleep(20);
    }
  }
  check(gotImage, "an image came");
  if (gotImage) {
    const LONG imageSize = size;
    LONG refusedParam = 0;
    LONG refusedSize = 0;
    check(
        client.GetSensorAction(handle, refusedParam, &number, refusedSize) == kActionNoByteArray &&
            refusedParam == kActionImage && refusedSize == imageSize && number.vt == VT_I4,
        "image for a number: refused, the number untouched");
    VARIANT fresh;
    VariantInit(&fresh);
    LONG freshParam = 0;
    LONG freshSize = 0;
    const LONG code = client.GetSensorAction(handle, freshParam, &fresh, freshSize);
    const bool filled = fresh.vt == (VT_ARRAY | VT_UI1) && fresh.parray != nullptr &&
                        fresh.parray->rgsabound[0].cElements == static_cast<ULONG>(imageSize);
    check(code == kActionImage && freshSize == imageSize && filled,
          "the same image into an Empty VARIANT: a new array of its size");
    VariantClear(&fresh);
  }
  // A huge array is fine too.
  ByteVariant huge(16 * 1024 * 1024);
  param1 = 0;
  size = 0;
  client.GetSensorAction(handle, param1, &huge.v, size);
  check(SUCCEEDED(client.last) && huge.Size() == 16u * 1024 * 1024, "16 MiB array");
  client.StopCapture(handle);
  client.CloseReader(handle);
  // Still serving.
  check(client.OpenReader(0) == handle && SUCCEEDED(client.last), "still serving");
  return failures == 0 ? 0 : 1;
}

// A sink of _IFpDevCtlEvents: counts the events and keeps the last argument.
class Sink final : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // The connection point asks for the event interface by its own identifier, so that has to be
    // answered as well as IDispatch; both lead to the same pointer.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == GuidOf(kDiidIFpDevCtlEvents)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Counts but does not delete, as the object is a local variable. It therefore has to be
  // disconnected before it goes out of scope.
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the stack
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Names are not offered, so an event has to arrive by its number.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT*, EXCEPINFO*, UINT*) override {
    // An event counts only with the right number, as a method call and with exactly one LONG.
    // Anything else goes to `strange`, which the check expects to stay 0, and is still answered
    // with S_OK.
    if (id == kEventDispTest && (flags & DISPATCH_METHOD) && params != nullptr &&
        params->cArgs == 1 && params->rgvarg[0].vt == VT_I4) {
      argument = params->rgvarg[0].lVal;
      ++events;
    } else {
      ++strange;
    }
    return S_OK;
  }
  // Atomic because the program joins the multithreaded apartment: the events come in on other
  // threads than the one that reads the counters.
  std::atomic<int> events{0};
  std::atomic<int> strange{0};
  // -1 means that no event has come; the check in Sinks relies on the delivered value being 0 or
  // more.
  std::atomic<LONG> argument{-1};

 private:
  std::atomic<ULONG> refs_{1};
};

int Sinks() {
  IFpDevCtl2* object = nullptr;
  if (HRESULT hr = Create(&object); FAILED(hr)) return Fail("create", hr);
  Client client(object, false);
  IConnectionPointContainer* container = nullptr;
  HRESULT hr =
      object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  if (FAILED(hr)) return Fail("container", hr);
  IConnectionPoint* point = nullptr;
  hr = container->FindConnectionPoint(GuidOf(kDiidIFpDevCtlEvents), &point);
  container->Release();
  if (FAILED(hr)) return Fail("connection point", hr);
  client.Test(0);  // no sink yet: nothing happens
  if (FAILED(client.last)) return Fail("Test without sinks", client.last);
  Sink first;
  Sink second;
  DWORD cookies[2] = {};
  if (FAILED(hr = point->Advise(&first, &cookies[0]))) return Fail("advise", hr);
  if (FAILED(hr = point->Advise(&second, &cookies[1]))) return Fail("advise", hr);
  client.Test(12345);
  if (FAILED(client.last)) return Fail("Test", client.last);
  std::printf("sink 1 events %d argument %ld strange %d\n", first.events.load(),
              static_cast<long>(first.argument.load()), first.strange.load());
  std::printf("sink 2 events %d argument %ld strange %d\n", second.events.load(),
              static_cast<long>(second.argument.load()), second.strange.load());
  const bool both = first.events == 1 && second.events == 1 && first.strange == 0 &&
                    second.strange == 0 && first.argument >= 0 && second.argument >= 0;
  point->Unadvise(cookies[0]);
  client.Test(1);
  const bool afterUnadvise = first.events == 1 && second.events == 2;
  std::printf("after unadvise sink 1 events %d sink 2 events %d\n", first.events.load(),
              second.events.load());
  point->Unadvise(cookies[1]);
  point->Release();
  return both && afterUnadvise ? 0 : 1;
}

int Open(int seconds) {
  IFpDevCtl2* object = nullptr;
  if (HRESULT hr = Create(&object); FAILED(hr)) return Fail("create", hr);
  Client client(object, false);
  const LONG handle = WaitForReader(client, seconds);
  // Printed in either case, so the output shows a value of 0 or less when the time ran out.
  std::printf("reader %ld\n", static_cast<long>(handle));
  return handle > 0 ? 0 : 1;
}

// Polls until a call fails (the server went away), then tries once to create the object again.
int Poll(int seconds) {
  IFpDevCtl2* object = nullptr;
  if (HRESULT hr = Create(&object); FAILED(hr)) return Fail("create", hr);
  Client client(object, false);
  const LONG handle = WaitForReader(client, 30);
  if (handle <= 0) return Fail("no reader", client.last);
  client.BeginCapture(handle);
  std::printf("polling %ld\n", static_cast<long>(handle));
  // Output to a pipe is held back until it is flushed, and whoever waits for this line before
  // stopping the server needs it at once.
  std::fflush(stdout);
  ByteVariant buffer(kImageBufferSize);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    LONG param1 = 0;
    LONG size = 0;
    // Measured for each call, so the message can tell how long a call takes to fail once the
    // server is gone.
    const auto before = Clock::now();
    client.GetSensorAction(handle, param1, &buffer.v, size);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
    if (FAILED(client.last)) {
      std::printf("call failed 0x%08lX after %lld ms\n", static_cast<unsigned long>(client.last),
                  static_cast<long long>(took.count()));
      // A moment for the service's status to be seen stopped before COM starts it again.
      Sleep(2000);
      IFpDevCtl2* again = nullptr;
      const HRESULT hr = Create(&again);
      if (SUCCEEDED(hr)) {
        std::printf("reconnected\n");
        again->Release();
      } else {
        std::printf("reconnect failed 0x%08lX\n", static_cast<unsigned long>(hr));
      }
      // Returns 0 even when the new object could not be created, because the aim was to see the
      // server go. The line printed above tells how the second attempt went.
      return 0;
    }
    Sleep(50);
  }
  // The time ran out without a failed call. As the server was meant to go away, that is a failure.
  std::printf("server stayed\n");
  return 1;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A client that asks for an information item back to back from many threads for `seconds`,
// all through one object, with a byte array of `bytes` bytes, as a careless or hostile program
// does. Prints how many calls were made, answered, refused as "server too busy" (asked again at
// once) and failed otherwise, and the longest one.
int Flood(int threads, int seconds, LONG item, ULONG bytes) {
  IFpDevCtl2* object = nullptr;
  if (HRESULT hr = Create(&object); FAILED(hr)) return Fail("create", hr);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<long> calls{0};
  std::atomic<long> answered{0};
  std::atomic<long> refused{0};
  std::atomic<long> failed{0};
  std::atomic<long> longestUs{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      ByteVariant buffer(bytes);
      while (Clock::now() < end) {
        LONG ret = 0;
        const auto start = Clock::now();
        const HRESULT hr = object->GetReaderInfo(0, item, &buffer.v, &ret);
        const long us = static_cast<long>(MsSince(start) * 1000);
        ++calls;
        if (hr == HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY)) {
          ++refused;  // asked again at once, as a hostile client would
        } else if (FAILED(hr)) {
          ++failed;
        } else if (ret > 0) {
          ++answered;
        }
        long seen = longestUs.load();
        while (us > seen && !longestUs.compare_exchange_weak(seen, us)) {
        }
      }
      CoUninitialize();
    });
  }
  for (std::thread& w : workers) w.join();
  object->Release();
  std::printf(
      "flood threads %d item %ld calls %ld answered %ld refused %ld failed %ld longest %.1f ms\n",
      threads, static_cast<long>(item), calls.load(), answered.load(), refused.load(),
      failed.load(), longestUs.load() / 1000.0);
  return 0;
}

// A well-behaved client that captures and polls GetSensorAction every 20 ms, and asks for item
// `item` about twice a second, for `quiet` seconds alone, then while a flooding client (this
// program's flood mode) runs for `flood` seconds, then `after` seconds more. Prints, per phase,
// its polls, their longest, the images it received, its information requests, their longest
// and how many were refused, as "phase <name> ..." lines; "flooding" and "flood over" lines mark
// the flood's start and end as they happen.
int Polite(int quiet, int flood, int after, int threads, LONG item, ULONG bytes,
           const std::wstring& self) {
  IFpDevCtl2* object = nullptr;
  if (HRESULT hr = Create(&object); FAILED(hr)) return Fail("create", hr);
  Client client(object, false);
  const LONG handle = WaitForReader(client, 30);
  if (handle <= 0) return Fail("no reader", client.last);
  client.BeginCapture(handle);
  std::printf("polling %ld\n", static_cast<long>(handle));
  std::fflush(stdout);

  struct Phase {
    const char* name;
    long calls = 0;
    long images = 0;
    double longestMs = 0;
    long infos = 0;
    long refused = 0;
    double longestInfoMs = 0;
  };
  Phase phases[] = {{"quiet"}, {"flood"}, {"after"}};
  int phase = 0;
  ByteVariant buffer(kImageBufferSize);
  ByteVariant info(kExchangeBufferSize);
  auto nextInfo = Clock::now();
  PROCESS_INFORMATION flooder = {};
  auto phaseEnd = Clock::now() + std::chrono::seconds(quiet);
  for (;;) {
    if (phase == 0 && Clock::now() >= phaseEnd) {
      // The flooding client writes its summary to this program's output.
      std::wstring command = L"\"" + self + L"\" flood " + std::to_wstring(threads) + L" " +
                             std::to_wstring(flood) + L" " + std::to_wstring(item) + L" " +
                             std::to_wstring(bytes);
      STARTUPINFOW startup = {};
      startup.cb = sizeof startup;
      startup.dwFlags = STARTF_USESTDHANDLES;
      HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
      HANDLE inherited = nullptr;
      DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &inherited, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
      startup.hStdOutput = inherited;
      startup.hStdError = inherited;
      if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &flooder)) {
        return Fail("starting the flood", HRESULT_FROM_WIN32(GetLastError()));
      }
      CloseHandle(inherited);
      std::printf("flooding\n");
      std::fflush(stdout);
      phase = 1;
    } else if (phase == 1 && WaitForSingleObject(flooder.hProcess, 0) == WAIT_OBJECT_0) {
      std::printf("flood over\n");
      std::fflush(stdout);
      CloseHandle(flooder.hProcess);
      CloseHandle(flooder.hThread);
      phase = 2;
      phaseEnd = Clock::now() + std::chrono::seconds(after);
    } else if (phase == 2 && Clock::now() >= phaseEnd) {
      break;
    }
    LONG param1 = 0;
    LONG size = 0;
    const auto start = Clock::now();
    const LONG code = client.GetSensorAction(handle, param1, &buffer.v, size);
    const double took = MsSince(start);
    if (FAILED(client.last)) return Fail("GetSensorAction", client.last);
    Phase& now = phases[phase];
    ++now.calls;
    now.longestMs = std::max(now.longestMs, took);
    if (code == kActionImage) ++now.images;
    if (Clock::now() >= nextInfo) {
      const auto asked = Clock::now();
      client.GetReaderInfo(handle, item, &info.v);
      now.longestInfoMs = std::max(now.longestInfoMs, MsSince(asked));
      ++now.infos;
      if (client.last == HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY)) {
        ++now.refused;
      } else if (FAILED(client.last)) {
        return Fail("GetReaderInfo", client.last);
      }
      nextInfo = Clock::now() + std::chrono::milliseconds(500);
    }
    Sleep(20);
  }
  client.StopCapture(handle);
  for (const Phase& p : phases) {
    std::printf(
        "phase %s calls %ld longest %.1f ms images %ld info %ld longest %.1f ms refused %ld\n",
        p.name, p.calls, p.longestMs, p.images, p.infos, p.longestInfoMs, p.refused);
  }
  return 0;
}

int PipeServer(const std::wstring& name) {
  // One instance for one client, as a stream of bytes without message borders. The buffers of 1 <<
  // 20 bytes are about ten times the 100,800 bytes that the bench sends at a time.
  HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 1 << 20,
                                 1 << 20, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return Fail("pipe", HRESULT_FROM_WIN32(GetLastError()));
  std::printf("listening\n");
  std::fflush(stdout);
  // The client may open the pipe between its creation and this call. That is reported as an error
  // although the connection stands, so it is let through.
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
    return Fail("connect");
  }
  std::vector<uint8_t> buffer(kImageBufferSize);
  for (;;) {
    uint32_t length = 0;
    DWORD got = 0;
    // Each message is a length of four bytes followed by that many bytes. When the client closes
    // its end, this read fails, and that is the normal way out.
    if (!ReadFile(pipe, &length, sizeof length, &got, nullptr) || got != sizeof length) break;
    std::size_t have = 0;
    // A byte pipe may hand over a part of the message, so reading goes on until the whole of it is
    // there.
    while (have < length) {
      if (!ReadFile(pipe, buffer.data() + have, static_cast<DWORD>(length - have), &got, nullptr)) {
        return 1;
      }
      have += got;
    }
    DWORD put = 0;
    // The answer starts only after the message has been read to its end, and the client reads only
    // after it has written all of it, so the two do not block each other.
    WriteFile(pipe, &length, sizeof length, &put, nullptr);
    WriteFile(pipe, buffer.data(), length, &put, nullptr);
  }
  CloseHandle(pipe);
  return 0;
}

// The floor of the round trip: an object of the same interface whose methods do nothing, in a
// server process of its own (registered as a running class object, not in the registry).
constexpr GUID kFloorClass = {
    0x5C1B0E8A, 0x7D44, 0x4B0F, {0x9E, 0x21, 0x3A, 0x6F, 0x0C, 0x9D, 0x8B, 0x17}};

class FloorObject final : public IFpDevCtl2, public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
    } else if (iid == GuidOf(kIidIFpDevCtl) || iid == GuidOf(kIidIFpDevCtl2) ||
               iid == IID_IDispatch) {
      *out = static_cast<IFpDevCtl2*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID iid, void** out) override {
    return QueryInterface(iid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Test(LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OpenReader(LONG, LONG*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE CloseReader(LONG, LONG*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE BeginCapture(LONG, LONG*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetSensorAction(LONG, LONG* code, LONG*, VARIANT*, LONG*) override {
    *code = kActionNone;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetReaderInfo(LONG, LONG, VARIANT*, LONG*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE CtrlReader(LONG, LONG, LONG, LONG*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE StopCapture(LONG, LONG*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SensorSelect(LONG, LONG*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OpenLogger(LONG, LONG*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE CtrlReaderBlock(LONG, LONG, VARIANT*, LONG*) override { return S_OK; }
};

int FloorServer() {
  static FloorObject object;
  DWORD cookie = 0;
  // REGCLS_MULTIPLEUSE lets one registration serve repeated requests. The class becomes reachable
  // here, which is what the bench tries for in its loop.
  const HRESULT hr = CoRegisterClassObject(kFloorClass, static_cast<IClassFactory*>(&object),
                                           CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) return Fail("floor server", hr);
  std::printf("serving\n");
  std::fflush(stdout);
  // Keeps the process alive while calls are served. In the multithreaded apartment they arrive on
  // threads of COM's own, so no message loop is needed.
  Sleep(60000);  // the bench ends it sooner
  CoRevokeClassObject(cookie);
  return 0;
}

// Takes a copy because it sorts. With an even count it gives the upper of the two middle values: 3
// for 1, 2, 3, 4. Nothing measured gives 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// GetSensorAction carrying a 100,800-byte array (the [in,out] array travels both ways on every
// call), a call without an array, and a plain named-pipe round trip of the same bytes to another
// process. Prints the medians in milliseconds.
int Bench(int calls, const std::wstring& self) {
  constexpr ULONG kBytes = 280 * 360;
  IFpDevCtl2* object = nullptr;
  if (HRESULT hr = Create(&object); FAILED(hr)) return Fail("create", hr);

  // The floor: the same call on an object that does nothing, in a process of its own; its calls
  // alternate with the host's, so both see the same load.
  std::wstring floorCommand = L"\"" + self + L"\" floor-server";
  STARTUPINFOW floorStartup = {};
  floorStartup.cb = sizeof floorStartup;
  PROCESS_INFORMATION floorProcess = {};
  IFpDevCtl2* floor = nullptr;
  if (CreateProcessW(nullptr, floorCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &floorStartup, &floorProcess)) {
    for (int attempt = 0; attempt < 100 && floor == nullptr; ++attempt) {
      if (FAILED(CoCreateInstance(kFloorClass, nullptr, CLSCTX_LOCAL_SERVER, GuidOf(kIidIFpDevCtl2),
                                  reinterpret_cast<void**>(&floor)))) {
        floor = nullptr;
        Sleep(100);
      }
    }
  }

  ByteVariant buffer(kBytes);
  std::vector<double> com;
  std::vector<double> floorTimes;
  std::vector<double> plain;
  auto timed = [](auto&& call) {
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (int i = 0; i < calls + 3; ++i) {
    LONG code = 0, param1 = 0, size = 0, ret = 0;
    HRESULT hr = S_OK;
    const double host =
        timed([&] { hr = object->GetSensorAction(0, &code, &param1, &buffer.v, &size); });
    if (FAILED(hr)) return Fail("GetSensorAction", hr);
    const double none = timed([&] { object->SensorSelect(0, &ret); });
    double low = -1;
    if (floor != nullptr) {
      low = timed([&] { floor->GetSensorAction(0, &code, &param1, &buffer.v, &size); });
    }
    if (i < 3) continue;  // the first calls warm the marshaler
    com.push_back(host);
    plain.push_back(none);
    if (low >= 0) floorTimes.push_back(low);
  }
  object->Release();
  if (floor != nullptr) floor->Release();
  if (floorProcess.hProcess != nullptr) {
    TerminateProcess(floorProcess.hProcess, 0);
    CloseHandle(floorProcess.hProcess);
    CloseHandle(floorProcess.hThread);
  }

  const std::wstring pipeName =
      L"\\\\.\\pipe\\sivrek-bench-" + std::to_wstring(GetCurrentProcessId());
  std::wstring command = L"\"" + self + L"\" pipe-server " + pipeName;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return Fail("starting the pipe server", HRESULT_FROM_WIN32(GetLastError()));
  }
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 200 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
    pipe = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
    if (pipe == INVALID_HANDLE_VALUE) Sleep(25);
  }
  if (pipe == INVALID_HANDLE_VALUE) return Fail("opening the pipe");
  std::vector<uint8_t> bytes(kBytes, 0x5A);
  std::vector<double> pipeTimes;
  for (int i = 0; i < calls + 3; ++i) {
    const auto start = Clock::now();
    uint32_t length = kBytes;
    DWORD done = 0;
    WriteFile(pipe, &length, sizeof length, &done, nullptr);
    WriteFile(pipe, bytes.data(), kBytes, &done, nullptr);
    ReadFile(pipe, &length, sizeof length, &done, nullptr);
    std::size_t have = 0;
    while (have < kBytes) {
      if (!ReadFile(pipe, bytes.data() + have, static_cast<DWORD>(kBytes - have), &done, nullptr)) {
        return Fail("pipe read");
      }
      have += done;
    }
    if (i >= 3)
      pipeTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  CloseHandle(pipe);
  WaitForSingleObject(process.hProcess, 5000);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);

  const double comMs = Median(com);
  const double pipeMs = Median(pipeTimes);
  std::printf("GetSensorAction 100800 bytes, Sivrek.exe: median %.3f ms over %d calls\n", comMs,
              calls);
  if (!floorTimes.empty()) {
    const double floorMs = Median(floorTimes);
    std::printf("GetSensorAction 100800 bytes, an object that does nothing: median %.3f ms\n",
                floorMs);
    std::printf("the host over that floor: %+.0f %%\n", (comMs / floorMs - 1) * 100);
  } else {
    std::printf("the floor could not be measured\n");
  }
  std::printf("SensorSelect (no array), Sivrek.exe: median %.3f ms\n", Median(plain));
  std::printf("named pipe 100800 bytes both ways: median %.3f ms\n", pipeMs);
  std::printf("ratio COM/pipe: %.1f\n", pipeMs > 0 ? comMs / pipeMs : 0.0);
  return 0;
}

}  // namespace

// Stops the running service `name` and measures, from the moment the service manager reports it
// STOPPED, how long its process lives on: "stopped-to-exit <ms>" (an installer replaces the
// executable right after the stop, so the process must be gone by then).
int StopService(const std::wstring& name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Fail("OpenSCManager", HRESULT_FROM_WIN32(GetLastError()));
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return Fail("OpenService", HRESULT_FROM_WIN32(GetLastError()));
  }
  auto status = [&] {
    SERVICE_STATUS_PROCESS s = {};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s,
                         &needed);
    return s;
  };
  int rc = 0;
  const SERVICE_STATUS_PROCESS running = status();
  HANDLE process =
      running.dwCurrentState == SERVICE_RUNNING
          ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, running.dwProcessId)
          : nullptr;
  SERVICE_STATUS ignored = {};
  DWORD exitCode = 0;
  if (process != nullptr && (!GetExitCodeProcess(process, &exitCode) || exitCode != STILL_ACTIVE)) {
    CloseHandle(process);
    process = nullptr;
  }
  const auto asked = Clock::now();
  if (process == nullptr) {
    std::printf("state %lu process %lu\n", static_cast<unsigned long>(running.dwCurrentState),
                static_cast<unsigned long>(running.dwProcessId));
    rc = Fail("the service does not run, or its process cannot be opened");
  } else if (!ControlService(service, SERVICE_CONTROL_STOP, &ignored)) {
    rc = Fail("ControlService", HRESULT_FROM_WIN32(GetLastError()));
  } else {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (status().dwCurrentState != SERVICE_STOPPED && Clock::now() < end) Sleep(1);
    const auto stopped = Clock::now();
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    // The moment of STOPPED as Unix time in milliseconds, for comparing with the Linux process.
    const ULONGLONG stoppedAt =
        ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime) -
         116444736000000000ULL) /
        10000;
    if (status().dwCurrentState != SERVICE_STOPPED) {
      rc = Fail("the service did not stop");
    } else if (WaitForSingleObject(process, 30000) != WAIT_OBJECT_0) {
      rc = Fail("the process did not end");
    } else {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
      const double took = std::chrono::duration<double, std::milli>(stopped - asked).count();
      std::printf("stop-to-stopped %.0f\nstopped-to-exit %.0f\nstopped-at %llu\n", took, ms,
                  stoppedAt);
    }
  }
  if (process != nullptr) CloseHandle(process);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return rc;
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: com_client capture|bad|sinks|open|poll|flood|polite|bench|stop|pipe-server ...\n");
    return 2;
  }
  const std::wstring mode = argv[1];
  auto arg = [&](int i, const wchar_t* fallback) {
    return std::wstring(i < argc ? argv[i] : fallback);
  };
  if (mode == L"pipe-server") return PipeServer(arg(2, L""));
  if (mode == L"floor-server") {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return Fail("CoInitializeEx");
    return FloorServer();
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return Fail("CoInitializeEx");
  int rc = 2;
  if (mode == L"capture") {
    const std::wstring folder = arg(2, L".");
    rc = Capture(std::string(folder.begin(), folder.end()), std::stoi(arg(3, L"2")),
                 arg(4, L"early"));
  } else if (mode == L"bad") {
    rc = BadInput();
  } else if (mode == L"sinks") {
    rc = Sinks();
  } else if (mode == L"open") {
    rc = Open(std::stoi(arg(2, L"30")));
  } else if (mode == L"poll") {
    rc = Poll(std::stoi(arg(2, L"60")));
  } else if (mode == L"flood") {
    rc = Flood(std::stoi(arg(2, L"64")), std::stoi(arg(3, L"10")), std::stoi(arg(4, L"207")),
               std::stoul(arg(5, L"64")));
  } else if (mode == L"polite") {
    rc = Polite(std::stoi(arg(2, L"5")), std::stoi(arg(3, L"10")), std::stoi(arg(4, L"5")),
                std::stoi(arg(5, L"64")), std::stoi(arg(6, L"207")), std::stoul(arg(7, L"64")),
                argv[0]);
  } else if (mode == L"bench") {
    rc = Bench(std::stoi(arg(2, L"50")), argv[0]);
  } else if (mode == L"stop") {
    rc = StopService(arg(2, L"Sivrek"));
  }
  std::fflush(stdout);
  CoUninitialize();
  return rc;
}
