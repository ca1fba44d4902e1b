// links: wire
// The wire reader meets arbitrary bytes: every read either fits or throws.

#include <cstddef>
#include <cstdint>

#include "wire/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pellbox::TWireReader r(std::span<const uint8_t>(data, size));
    try {
        while (!r.AtEnd()) {
            switch (r.ReadByte() % 7) {
                case 0: r.ReadUInt32(); break;
                case 1: r.ReadUInt64(); break;
                case 2: r.ReadString(1024); break;
                case 3: r.ReadMPInt(); break;
                case 4: r.ReadNameList(); break;
                case 5: r.ReadBoolean(); break;
                default: r.ReadBytes(r.ReadByte()); break;
            }
        }
    } catch (const pellbox::EWireError&) {
    }
    return 0;
}
