// Windows side of the per-user store (see UserStore.h): DWORD and QWORD values
// below HKEY_CURRENT_USER\Software\Quorvex.me\Pellbox\<group>.

#include "wire/WindowsApi.h"

#include <cstring>

#include "config/UserStore.h"
#include "wire/TextUTF16.h"

namespace pellbox {

namespace {

// The open key; closed with the object.
class TKey {
public:
    TKey() = default;
    ~TKey() {
        if (FKey != nullptr) RegCloseKey(FKey);
    }
    TKey(const TKey&) = delete;
    TKey& operator=(const TKey&) = delete;
    HKEY* Out() { return &FKey; }
    HKEY Get() const { return FKey; }

private:
    HKEY FKey = nullptr;
};

bool GroupKeyName(const std::string& group, std::wstring& name) {
    std::wstring wideGroup;
    if (group.empty() || !Utf8ToWide(group, wideGroup)) return false;
    name = std::wstring(kUserStoreKey) + L"\\" + wideGroup;
    return true;
}

}  // namespace

bool ReadUserValues(const std::string& group, TUserValues& values) {
    std::wstring name;
    if (!GroupKeyName(group, name)) return false;
    TKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS) return false;
    for (DWORD index = 0;; ++index) {
        wchar_t valueName[256];
        DWORD nameLength = 256, type = 0;
        unsigned char data[8] = {};
        DWORD size = sizeof data;
        const LONG rc = RegEnumValueW(key.Get(), index, valueName, &nameLength, nullptr, &type, data, &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;  // a value too large for an integer
        std::string utf8;
        if (!WideToUtf8(std::wstring_view(valueName, nameLength), utf8)) continue;
        if (type == REG_DWORD && size == 4) {
            int32_t v;
            memcpy(&v, data, 4);
            values[utf8] = v;
        } else if (type == REG_QWORD && size == 8) {
            int64_t v;
            memcpy(&v, data, 8);
            values[utf8] = v;
        }
    }
    return true;
}

bool WriteUserValues(const std::string& group, const TUserValues& values) {
    std::wstring name;
    if (!GroupKeyName(group, name)) return false;
    TKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        key.Out(), nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    for (const auto& [valueName, value] : values) {
        std::wstring wide;
        if (!Utf8ToWide(valueName, wide)) {
            ok = false;
            continue;
        }
        // A DWORD where the value fits (reg query shows it plainly), else a QWORD.
        LONG rc;
        if (value >= INT32_MIN && value <= INT32_MAX) {
            const int32_t v = static_cast<int32_t>(value);
            rc = RegSetValueExW(key.Get(), wide.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
        } else {
            rc = RegSetValueExW(key.Get(), wide.c_str(), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value), 8);
        }
        ok = ok && rc == ERROR_SUCCESS;
    }
    return ok;
}

}  // namespace pellbox
