// links: ssh
// Key texts, files and blobs of any shape: every load answers a result code,
// and a key that loads comes back unchanged from every format it can be saved
// in, with and without a passphrase.
//
// An input whose first byte is below 0x80 is a key file as it is: the text
// loaders read all of it, with the passphrase "pwpwpw" (the corpus's encrypted
// files use it). Otherwise the first two bytes choose:
//   byte 0 bits 0-2  the loader: private-key text, private-key bytes, public-key
//                    text, public-key bytes, blob with a named algorithm, blob
//                    named by itself, or all of them (6 and 7)
//   byte 0 bits 3-4  the passphrase: none, "pwpwpw", "test", or the next 8 bytes
//   byte 1           the algorithm name for blob loads (RSA, DSA, three NIST
//                    curves, a binary curve, an X.509 name, none)
// and the rest is the key material.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ssh/keys/SSHKeys.h"

namespace {

using namespace pellbox;

const char* const kBlobNames[] = {"ssh-rsa",           "ssh-dss",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                  "ecdsa-sha2-nistp521", "ecdsa-sha2-nistk163", "x509v3-sign-rsa", ""};

// kfBinary (the bare DER) is written but, by design, not read back.
const TSSHKeyFormat kPrivateFormats[] = {TSSHKeyFormat::kfOpenSSH, TSSHKeyFormat::kfIETF, TSSHKeyFormat::kfPuTTY,
                                         TSSHKeyFormat::kfPKCS8, TSSHKeyFormat::kfSSH1};
const TSSHKeyFormat kPublicFormats[] = {TSSHKeyFormat::kfOpenSSH, TSSHKeyFormat::kfIETF, TSSHKeyFormat::kfSSH1};

void Check(bool condition, const char* what, int format) {
    if (!condition) {
        std::fprintf(stderr, "FuzzSSHKey: %s (format %d)\n", what, format);
        std::abort();
    }
}

// A key that loaded: each format that takes it must give it back.
void RoundTrip(const TSSHKey& key) {
    const auto& blob = key.PublicKeyBlob();
    if (blob.empty()) return;
    if (key.IsPrivate()) {
        for (TSSHKeyFormat format : kPrivateFormats) {
            for (std::string_view pass : {std::string_view(), std::string_view("round trip")}) {
                auto copy = key.Clone();
                copy->SetKeyFormat(format);
                std::string text;
                if (copy->SavePrivateKeyText(text, pass) != 0) continue;
                TSSHKey back;
                Check(back.LoadPrivateKeyText(text, pass) == 0, "a saved private key does not load", int(format));
                Check(back.PublicKeyBlob() == blob, "a saved private key loads as another key", int(format));
                Check(back.IsPrivate(), "a saved private key loads without its private part", int(format));
            }
        }
    }
    for (TSSHKeyFormat format : kPublicFormats) {
        auto copy = key.Clone();
        copy->SetKeyFormat(format);
        std::string text;
        if (copy->SavePublicKeyText(text) != 0) continue;
        TSSHKey back;
        Check(back.LoadPublicKeyText(text) == 0, "a saved public key does not load", int(format));
        Check(back.PublicKeyBlob() == blob, "a saved public key loads as another key", int(format));
    }
    TSSHKey fromBlob;
    Check(fromBlob.LoadPublicKeyFromBlob(key.AlgorithmName(), blob) == 0, "the key's own blob does not load", -1);
    Check(fromBlob.PublicKeyBlob() == blob, "the key's own blob loads as another key", -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto tryLoad = [](auto load) {
        TSSHKey key;
        if (load(key) == 0) RoundTrip(key);
    };
    if (data[0] < 0x80) {
        const std::string_view all(reinterpret_cast<const char*>(data), size);
        tryLoad([&](TSSHKey& k) { return k.LoadPrivateKeyText(all, "pwpwpw"); });
        tryLoad([&](TSSHKey& k) { return k.LoadPublicKeyText(all); });
        return 0;
    }
    if (size < 2) return 0;
    const uint8_t choice = data[0];
    const char* blobName = kBlobNames[data[1] % 8];
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string pass;
    switch ((choice >> 3) & 3) {
        case 0: break;
        case 1: pass = "pwpwpw"; break;
        case 2: pass = "test"; break;
        default:
            pass.assign(rest.substr(0, 8));
            rest.remove_prefix(std::min<size_t>(8, rest.size()));
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(rest.data());
    const int loader = choice & 7;
    if (loader == 0 || loader >= 6) tryLoad([&](TSSHKey& k) { return k.LoadPrivateKeyText(rest, pass); });
    if (loader == 1 || loader >= 6) tryLoad([&](TSSHKey& k) { return k.LoadPrivateKey(bytes, rest.size(), pass); });
    if (loader == 2 || loader >= 6) tryLoad([&](TSSHKey& k) { return k.LoadPublicKeyText(rest); });
    if (loader == 3 || loader >= 6) tryLoad([&](TSSHKey& k) { return k.LoadPublicKey(bytes, rest.size()); });
    if (loader == 4 || loader >= 6) tryLoad([&](TSSHKey& k) { return k.LoadPublicKeyFromBlob(blobName, bytes, rest.size()); });
    if (loader == 5 || loader >= 6) tryLoad([&](TSSHKey& k) { return k.LoadPublicKeyFromBlob("", bytes, rest.size()); });
    return 0;
}
