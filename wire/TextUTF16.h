#pragma once
// UTF-8 <-> UTF-16, the one conversion between the program's own text (UTF-8
// everywhere inside) and the UTF-16 that Windows calls take and give (file
// names, environment, command line, console). Strict both ways: text that is
// not valid in its encoding is refused, never altered, so that two different
// names can never become one.

#include <climits>
#include <string>
#include <string_view>

namespace pellbox {

// Appends the UTF-8 form of one code point (U+FFFD for a surrogate or a value
// past U+10FFFF).
void AppendUTF8(std::string& out, char32_t cp);

// False when the bytes are not UTF-8 (overlong forms, surrogates, values past
// U+10FFFF, cut sequences); out then holds what was converted so far.
bool Utf8ToUtf16(std::string_view utf8, std::u16string& out);
// False on an unpaired surrogate; out then holds what was converted so far.
bool Utf16ToUtf8(std::u16string_view utf16, std::string& out);

#if WCHAR_MAX <= 0xFFFF
// Where wchar_t is a UTF-16 code unit (Windows): the same for wide text.
bool Utf8ToWide(std::string_view utf8, std::wstring& out);
bool WideToUtf8(std::wstring_view wide, std::string& out);
#endif

}  // namespace pellbox
