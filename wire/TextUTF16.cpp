#include "wire/TextUTF16.h"

#include <cstdint>

namespace pellbox {

namespace {

// The code point of the UTF-8 sequence at text[i]; advances i. False for a
// sequence that is cut, overlong, a surrogate or past U+10FFFF.
bool NextCodePoint(std::string_view text, size_t& i, char32_t& cp) {
    const auto lead = uint8_t(text[i]);
    size_t extra;
    char32_t min;
    if (lead < 0x80) {
        cp = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, min = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, min = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, min = 0x10000, cp = lead & 0x07;
    } else {
        return false;
    }
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
        const auto b = uint8_t(text[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
    return true;
}

template <typename Unit>
bool ToUtf16(std::string_view utf8, std::basic_string<Unit>& out) {
    out.clear();
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp;
        if (!NextCodePoint(utf8, i, cp)) return false;
        if (cp < 0x10000) {
            out += Unit(cp);
        } else {
            cp -= 0x10000;
            out += Unit(0xD800 + (cp >> 10));
            out += Unit(0xDC00 + (cp & 0x3FF));
        }
    }
    return true;
}

template <typename Unit>
bool FromUtf16(std::basic_string_view<Unit> utf16, std::string& out) {
    out.clear();
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        const char32_t u = char16_t(utf16[i]);
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 == utf16.size()) return false;
            const char32_t lo = char16_t(utf16[i + 1]);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            ++i;
        } else {
            AppendUTF8(out, u);
        }
    }
    return true;
}

}  // namespace

void AppendUTF8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool Utf8ToUtf16(std::string_view utf8, std::u16string& out) { return ToUtf16(utf8, out); }

bool Utf16ToUtf8(std::u16string_view utf16, std::string& out) { return FromUtf16(utf16, out); }

#if WCHAR_MAX <= 0xFFFF
bool Utf8ToWide(std::string_view utf8, std::wstring& out) { return ToUtf16(utf8, out); }

bool WideToUtf8(std::wstring_view wide, std::string& out) { return FromUtf16(wide, out); }
#endif

}  // namespace pellbox
