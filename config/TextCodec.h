#pragma once
// Conversions between the text encodings that files and peers use and the UTF-8
// the program keeps inside.

#include <string>
#include <string_view>

#include "wire/TextUTF16.h"

namespace pellbox {

// Decodes text that may start with a byte-order mark: UTF-8, UTF-16 LE or UTF-16 BE
// (the mark is removed); without a mark the bytes are taken as UTF-8. Unpaired
// surrogates and a dangling odd byte become U+FFFD.
std::string DecodeTextWithBOM(std::string_view bytes);

}  // namespace pellbox
