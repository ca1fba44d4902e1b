// The Windows side of the error numbers: Windows reports the numbering the
// result codes carry itself; texts are our own where the table has one, else
// the system's.

#include <string>

#include "vfs/VFSErrors.h"
#include "wire/TextUTF16.h"
#include "wire/WindowsApi.h"

namespace pellbox {

std::string SystemErrorText(int err) {
    std::string text = WindowsErrorText(err);
    if (!text.empty()) return text;
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n > 0 && buffer != nullptr) {
        std::wstring wide(buffer, n);
        while (!wide.empty() &&
               (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' || wide.back() == L'.'))
            wide.pop_back();
        WideToUtf8(wide, text);
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    return text.empty() ? "System error " + std::to_string(err) : text;
}

}  // namespace pellbox
