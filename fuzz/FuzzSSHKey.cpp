// links: ssh
// Key texts and blobs of any shape: every load answers a result code.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/keys/SSHKeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        pellbox::TSSHKey key;
        key.LoadPrivateKeyText(text, "pwpwpw");
    }
    {
        pellbox::TSSHKey key;
        key.LoadPublicKeyText(text);
    }
    {
        pellbox::TSSHKey key;
        key.LoadPublicKeyFromBlob("ssh-rsa", data, size);
    }
    return 0;
}
