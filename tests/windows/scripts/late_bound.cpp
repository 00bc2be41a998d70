// Captures one finger with the Sivrek host through Sivrek.Reader, bound late from C++: every call
// goes by name through IDispatch (GetIDsOfNames, then Invoke), as a script engine makes it; no
// header or type library of the host is needed. It also connects to the events (ActionQueued).
//   late_bound.exe [folder]
// Prints what the scripts beside it print; ends 0 when the finger was taken and saved.
#include <ocidl.h>
#include <oleauto.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

// COM objects end through Release, never by a delete through an interface pointer.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

// The error a failed call raised: its HRESULT and description.
struct Error {
  HRESULT hr = S_OK;
  std::wstring description;
};

// Calls `name` on `object` with `args` (in order) and `flags`; the result in `result`.
HRESULT Call(IDispatch* object, const wchar_t* name, WORD flags, std::vector<VARIANT> args,
             VARIANT* result, Error* error = nullptr) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // DISPPARAMS: last argument first
  DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  EXCEPINFO exception = {};
  VariantInit(result);
  hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &exception,
                      nullptr);
  if (hr == DISP_E_EXCEPTION) {
    hr = exception.scode;
    if (error != nullptr) {
      error->hr = hr;
      error->description = exception.bstrDescription ? exception.bstrDescription : L"";
    }
  }
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  return hr;
}

VARIANT Long(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

// A string argument; the caller frees it with VariantClear.
VARIANT Text(const std::wstring& value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(value.c_str());
  return v;
}

std::wstring AsText(VARIANT& value) {
  VARIANT text;
  VariantInit(&text);
  std::wstring out;
  if (SUCCEEDED(VariantChangeType(&text, &value, 0, VT_BSTR)) && text.bstrVal != nullptr) {
    out = text.bstrVal;
  }
  VariantClear(&text);
  return out;
}

// A sink of the reader's events: counts ActionQueued (DISPID 1, one long).
class Events final : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the stack
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    if (id == 1 && params != nullptr && params->cArgs == 1 && params->rgvarg[0].vt == VT_I4) {
      ++queued;
    }
    return S_OK;
  }
  std::atomic<int> queued{0};

 private:
  std::atomic<ULONG> refs_{1};
};

int Run(const std::wstring& folder) {
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(L"Sivrek.Reader", &clsid)))
    return std::printf("no Sivrek.Reader\n"), 1;
  IDispatch* reader = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                reinterpret_cast<void**>(&reader));
  if (FAILED(hr)) return std::printf("CoCreateInstance 0x%08lX\n", hr), 1;

  // The events: the connection point of the reader's event interface (its IID from the class's
  // type information, as a script host finds it).
  Events events;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  IProvideClassInfo* provide = nullptr;
  ITypeInfo* classInfo = nullptr;
  if (SUCCEEDED(
          reader->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&provide))) &&
      SUCCEEDED(provide->GetClassInfo(&classInfo))) {
    TYPEATTR* attributes = nullptr;
    classInfo->GetTypeAttr(&attributes);
    for (UINT i = 0; attributes != nullptr && i < attributes->cImplTypes; ++i) {
      INT flags = 0;
      HREFTYPE ref = 0;
      ITypeInfo* events_info = nullptr;
      TYPEATTR* eventAttributes = nullptr;
      if (SUCCEEDED(classInfo->GetImplTypeFlags(i, &flags)) &&
          (flags & IMPLTYPEFLAG_FSOURCE) != 0 &&
          SUCCEEDED(classInfo->GetRefTypeOfImplType(i, &ref)) &&
          SUCCEEDED(classInfo->GetRefTypeInfo(ref, &events_info)) &&
          SUCCEEDED(events_info->GetTypeAttr(&eventAttributes))) {
        IConnectionPointContainer* container = nullptr;
        if (SUCCEEDED(reader->QueryInterface(IID_IConnectionPointContainer,
                                             reinterpret_cast<void**>(&container)))) {
          if (SUCCEEDED(container->FindConnectionPoint(eventAttributes->guid, &point))) {
            point->Advise(&events, &cookie);
          }
          container->Release();
        }
        events_info->ReleaseTypeAttr(eventAttributes);
      }
      if (events_info != nullptr) events_info->Release();
    }
    if (attributes != nullptr) classInfo->ReleaseTypeAttr(attributes);
  }
  if (classInfo != nullptr) classInfo->Release();
  if (provide != nullptr) provide->Release();
  std::printf("events %s\n", cookie != 0 ? "connected" : "not connected");

  VARIANT result;
  Error error;
  if (FAILED(Call(reader, L"Open", DISPATCH_METHOD, {}, &result, &error))) {
    std::printf("error %08lX %ls\n", static_cast<unsigned long>(error.hr),
                error.description.c_str());
    return 1;
  }
  std::printf("reader %ls\n", AsText(result).c_str());
  VARIANT name, width, height;
  Call(reader, L"Info", DISPATCH_METHOD, {Long(206)}, &name);
  Call(reader, L"Info", DISPATCH_METHOD, {Long(201)}, &width);
  Call(reader, L"Info", DISPATCH_METHOD, {Long(202)}, &height);
  std::printf("product %ls, %ls x %ls\n", AsText(name).c_str(), AsText(width).c_str(),
              AsText(height).c_str());
  VariantClear(&name);
  VARIANT ids;
  Call(reader, L"Info", DISPATCH_METHOD, {Long(1921)}, &ids);
  std::printf("ids %s\n", ids.vt == (VT_ARRAY | VT_UI1) ? "bytes" : "other");
  VariantClear(&ids);

  Call(reader, L"BeginCapture", DISPATCH_METHOD, {}, &result);
  IDispatch* action = nullptr;
  LONG code = 0;
  while (code != 1) {
    if (FAILED(Call(reader, L"WaitAction", DISPATCH_METHOD, {Long(30000)}, &result)) ||
        result.vt != VT_DISPATCH || result.pdispVal == nullptr) {
      std::printf("no finger within 30 s\n");
      return 1;
    }
    if (action != nullptr) action->Release();
    action = result.pdispVal;  // the result's reference
    VARIANT value, words;
    Call(action, L"Code", DISPATCH_PROPERTYGET, {}, &value);
    Call(action, L"Name", DISPATCH_PROPERTYGET, {}, &words);
    code = value.lVal;
    std::printf("action %ld %ls\n", static_cast<long>(code), AsText(words).c_str());
    VariantClear(&words);
  }
  VARIANT w, h, pixel, image;
  Call(action, L"Width", DISPATCH_PROPERTYGET, {}, &w);
  Call(action, L"Height", DISPATCH_PROPERTYGET, {}, &h);
  Call(action, L"Pixel", DISPATCH_METHOD, {Long(w.lVal / 2), Long(h.lVal / 2)}, &pixel);
  std::printf("image %ldx%ld, centre grey %ld\n", static_cast<long>(w.lVal),
              static_cast<long>(h.lVal), static_cast<long>(pixel.lVal));
  Call(action, L"Image", DISPATCH_PROPERTYGET, {}, &image);
  std::printf("image bytes %lu\n",
              image.vt == (VT_ARRAY | VT_UI1)
                  ? static_cast<unsigned long>(image.parray->rgsabound[0].cElements)
                  : 0ul);
  VariantClear(&image);
  for (const wchar_t* file : {L"\\finger.png", L"\\finger.bmp"}) {
    VARIANT path = Text(folder + file);
    if (FAILED(Call(action, L"SaveImage", DISPATCH_METHOD, {path}, &result, &error))) {
      std::printf("error %08lX %ls\n", static_cast<unsigned long>(error.hr),
                  error.description.c_str());
    }
    VariantClear(&path);
  }
  action->Release();

  Call(reader, L"Control", DISPATCH_METHOD, {Long(991), Long(37)}, &result);
  std::printf("control 991 %ld\n", static_cast<long>(result.lVal));
  VARIANT block = Text(L"C8 00 00 00 08 00 53 49 56 52 45 4B 30 31");
  Call(reader, L"ControlBlock", DISPATCH_METHOD, {Long(999), block}, &result);
  std::printf("block 999 %ld\n", static_cast<long>(result.lVal));
  VariantClear(&block);
  block = Text(L"C8 00 00 00 08 00 00 00 00 00 00 00 00 00");
  Call(reader, L"ControlBlock", DISPATCH_METHOD, {Long(9991), block}, &result);
  VARIANT hex;
  Call(reader, L"BlockHex", DISPATCH_PROPERTYGET, {}, &hex);
  std::printf("block 9991 %ld %ls\n", static_cast<long>(result.lVal), AsText(hex).c_str());
  VariantClear(&hex);
  VariantClear(&block);

  // A bad call raises an error with a description.
  Call(reader, L"Info", DISPATCH_METHOD, {Long(12345)}, &result, &error);
  std::printf("error %08lX %ls\n", static_cast<unsigned long>(error.hr), error.description.c_str());

  Call(reader, L"StopCapture", DISPATCH_METHOD, {}, &result);
  Call(reader, L"Close", DISPATCH_METHOD, {}, &result);
  std::printf("events queued %d\n", events.queued.load());
  if (point != nullptr) {
    point->Unadvise(cookie);
    point->Release();
  }
  reader->Release();
  std::printf("done\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  const int rc = Run(argc > 1 ? argv[1] : L".");
  std::fflush(stdout);
  CoUninitialize();
  return rc;
}
