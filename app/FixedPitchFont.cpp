#include "app/FixedPitchFont.h"

namespace pellbox {

namespace {

// Consolas first, as on Windows; then the fixed-pitch families that Linux
// distributions, macOS and font packages bring, the common ones first.
constexpr const char* kFamilies[] = {
    "Consolas",        "DejaVu Sans Mono", "Liberation Mono", "Noto Mono",  "Noto Sans Mono",
    "Cascadia Mono",   "Ubuntu Mono",      "Source Code Pro", "Menlo",      "Hack",
    "Fira Mono",       "Nimbus Mono PS",   "FreeMono",        "Courier New", "Courier",
};

}  // namespace

const std::span<const char* const> kFixedPitchFamilies{kFamilies};

std::string ChooseFixedPitchFamily(const std::function<bool(const std::string&)>& isFixedPitch,
                                   const std::string& systemFixedFamily, const std::vector<std::string>& installed) {
    for (const char* family : kFixedPitchFamilies)
        if (isFixedPitch(family)) return family;
    if (!systemFixedFamily.empty() && isFixedPitch(systemFixedFamily)) return systemFixedFamily;
    for (const std::string& family : installed)
        if (isFixedPitch(family)) return family;
    return std::string();
}

}  // namespace pellbox
