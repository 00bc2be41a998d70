// The COM class Reader: the host's client interface for late binding (VBScript, JScript,
// PowerShell, VBA, .NET dynamic). Its IDispatch is its own dual interface IReader, so a script's
// CreateObject("Sivrek.Reader") can call every method; arguments go by value and results come
// back as return values (no references, no byte arrays the script must make), and failures are
// COM errors with a description (ISupportErrorInfo, IErrorInfo). WaitAction hands out
// ReaderAction objects (code, Param1, the image as a byte array, its pixels, SaveImage through
// the Windows Imaging Component). Connection-point clients receive _IReaderEvents.ActionQueued.
//
// Each object is one client of the host (an FpDevCtl of its own), beside the FpDevCtl objects.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include "host/host_runtime.h"
#include "host/windows/fp_dev_ctl_com.h"

namespace sivrek::windows {

// Creates a Reader object (not aggregable) and asks it for `iid`.
HRESULT CreateReader(HostRuntime& runtime, HMODULE module, ServerLock* lock, IUnknown* outer,
                     REFIID iid, void** object);

// The class object of Reader, with one reference for the caller.
IClassFactory* NewReaderFactory(HostRuntime& runtime, HMODULE module, ServerLock* lock);

}  // namespace sivrek::windows
