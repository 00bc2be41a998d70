/*
 * Turns the identity texts of the client header into GUIDs and serves the type information behind
 * the host's IDispatch answers. Each identity is parsed at its first use and then kept; TypeInfoOf
 * loads the type library once, and the helpers at the end answer from an ITypeInfo that the
 * calling object holds.
 */
#include "host/windows/com_identity.h"

#include <mutex>
#include <string>

#include "sivrek/client.h"

namespace sivrek::windows {

GUID GuidOf(const char* text) {
  std::wstring wide;
  // Widening character by character is enough, as a GUID in braces is plain ASCII.
  for (const char* c = text; *c != '\0'; ++c) wide += static_cast<wchar_t>(*c);
  GUID guid = GUID_NULL;
  if (FAILED(CLSIDFromString(wide.c_str(), &guid))) return GUID_NULL;
  return guid;
}

const GUID& ClsidFpDevCtl() {
  // A function-local static is initialised once even when several threads come first together, and
  // the reference stays good for later callers; the functions below work the same way.
  static const GUID guid = GuidOf(kClsidFpDevCtl);
  return guid;
}
const GUID& LibidSivrekLib() {
  static const GUID guid = GuidOf(kLibidSivrekLib);
  return guid;
}
const GUID& IidIFpDevCtl() {
  static const GUID guid = GuidOf(kIidIFpDevCtl);
  return guid;
}
const GUID& IidIFpDevCtl2() {
  static const GUID guid = GuidOf(kIidIFpDevCtl2);
  return guid;
}
const GUID& DiidIFpDevCtlEvents() {
  static const GUID guid = GuidOf(kDiidIFpDevCtlEvents);
  return guid;
}

const GUID& ClsidReader() {
  static const GUID guid = GuidOf(kClsidReader);
  return guid;
}
const GUID& ClsidReaderAction() {
  static const GUID guid = GuidOf(kClsidReaderAction);
  return guid;
}
const GUID& IidIReader() {
  static const GUID guid = GuidOf(kIidIReader);
  return guid;
}
const GUID& IidIReaderAction() {
  static const GUID guid = GuidOf(kIidIReaderAction);
  return guid;
}
const GUID& DiidIReaderEvents() {
  static const GUID guid = GuidOf(kDiidIReaderEvents);
  return guid;
}

ITypeInfo* TypeInfoOf(HMODULE module, const GUID& guid) {
  static std::once_flag loaded;
  static ITypeLib* library = nullptr;
  // The first call decides for the process: a later call's `module` is not looked at, and a failed
  // load is not tried again.
  std::call_once(loaded, [module] {
    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileNameW(module, path, MAX_PATH) == 0) return;
    if (FAILED(LoadTypeLibEx(path, REGKIND_NONE, &library))) library = nullptr;
  });
  if (library == nullptr) return nullptr;
  ITypeInfo* info = nullptr;
  if (FAILED(library->GetTypeInfoOfGuid(guid, &info))) return nullptr;
  return info;
}

HRESULT OneTypeInfo(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT GiveTypeInfo(ITypeInfo* info, UINT index, ITypeInfo** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  // This reference belongs to the caller, who releases it; the object keeps its own.
  info->AddRef();
  *out = info;
  return S_OK;
}

HRESULT IdsOfNames(ITypeInfo* info, REFIID iid, LPOLESTR* names, UINT count, DISPID* ids) {
  // The interface id is a reserved argument of IDispatch and has to be IID_NULL.
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  return DispGetIDsOfNames(info, names, count, ids);
}

}  // namespace sivrek::windows
