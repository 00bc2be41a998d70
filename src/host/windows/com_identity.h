// The COM identities of include/sivrek/client.h as GUIDs, and the type information of the host's
// type library (the TYPELIB resource of the executable).
#pragma once

#include <oaidl.h>
#include <windows.h>

namespace sivrek::windows {

// The GUID written in braces in `text` (one of client.h's identities); GUID_NULL if malformed.
GUID GuidOf(const char* text);

const GUID& ClsidFpDevCtl();
const GUID& LibidSivrekLib();
const GUID& IidIFpDevCtl();
const GUID& IidIFpDevCtl2();
const GUID& DiidIFpDevCtlEvents();
const GUID& ClsidReader();
const GUID& ClsidReaderAction();
const GUID& IidIReader();
const GUID& IidIReaderAction();
const GUID& DiidIReaderEvents();

// The type information of `guid` in the type library of `module` (loaded once and kept for the
// life of the process); null when the library or the type is missing. The result is AddRef'd.
ITypeInfo* TypeInfoOf(HMODULE module, const GUID& guid);

// The IDispatch members every object of the host answers alike, over its one type information
// `info`: GetTypeInfoCount, GetTypeInfo and GetIDsOfNames.
HRESULT OneTypeInfo(UINT* count);
HRESULT GiveTypeInfo(ITypeInfo* info, UINT index, ITypeInfo** out);
HRESULT IdsOfNames(ITypeInfo* info, REFIID iid, LPOLESTR* names, UINT count, DISPID* ids);

}  // namespace sivrek::windows
