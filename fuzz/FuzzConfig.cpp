// links: config
// The settings reader meets arbitrary file bytes (any encoding mark, any JSON).

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/ConfObj.h"
#include "config/TextCodec.h"

namespace {

pellbox::TuSrvConf& Conf() {
    // Below /dev/null nothing can be created, so no file is ever touched.
    static pellbox::TuSrvConf conf("/dev/null/pellbox-fuzz/config.json");
    return conf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string text = pellbox::DecodeTextWithBOM(bytes);
#ifndef PELLBOX_FUZZ_CHEAP_PASSWORD_HASH
    // Outside fuzz builds (the replay test) a Password member would cost a full
    // password hash per input; fuzz builds hash with a few iterations and keep it.
    if (text.find("Password\"") != std::string::npos) return 0;
#endif
    Conf().SetFromJSON(text);
    Conf().AsJSON();
    return 0;
}
