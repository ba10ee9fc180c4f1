#include <windows.h>

#include <string>

#include "platform/thread_name.h"

namespace platform {

void setThreadName(const char* name) {
    // SetThreadDescription exists from Windows 10 1607 on; looked up at run time so the
    // program still starts on systems without it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto fn = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!fn) return;
    // Thread names are ASCII here; widen byte by byte.
    std::wstring wide;
    for (const char* p = name; *p; ++p) wide.push_back(static_cast<wchar_t>(*p));
    (void)fn(GetCurrentThread(), wide.c_str());
}

}  // namespace platform
