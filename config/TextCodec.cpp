#include "config/TextCodec.h"

#include <cstdint>

namespace pellbox {

namespace {

std::string DecodeUTF16(std::string_view bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](size_t i) -> char16_t {
        auto b0 = uint8_t(bytes[i]), b1 = uint8_t(bytes[i + 1]);
        return bigEndian ? char16_t((b0 << 8) | b1) : char16_t((b1 << 8) | b0);
    };
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            char16_t lo = unit(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                AppendUTF8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        AppendUTF8(out, u);  // lone surrogates turn into U+FFFD there
    }
    if (i < bytes.size()) AppendUTF8(out, 0xFFFD);
    return out;
}

}  // namespace

std::string DecodeTextWithBOM(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return DecodeUTF16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return DecodeUTF16(bytes.substr(2), true);
    return std::string(bytes);
}

}  // namespace pellbox
