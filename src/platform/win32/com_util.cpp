#include "platform/win32/com_util.h"

namespace sivrek::win32 {

void EnsureComOnThisThread() {
  // The result is not kept: S_OK and S_FALSE join (or confirm) the apartment, RPC_E_CHANGED_MODE
  // means the thread already lives in a single-threaded one, which serves as well.
  thread_local const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)joined;
}

}  // namespace sivrek::win32
