// links: ssh
// One server engine per input, fed the input as the client's side of the
// connection in uneven slices: identification, KEXINIT, key-exchange messages.
// Every input ends either waiting for more bytes or with a disconnect. After a
// bad identification line or protocol version (errors 1 and 2) nothing more is
// fed, as the session does not read such a connection further either.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"
#include "ssh/SSHServer.h"

namespace {

pellbox::TSSHMemoryKeyStorage& HostKeys() {
    static auto storage = [] {
        auto s = std::make_unique<pellbox::TSSHMemoryKeyStorage>();
        pellbox::TSSHKey key;
        if (key.Generate(pellbox::kSSHKeyAlgorithmRSA, 1024) != 0) std::abort();
        s->Add(key);
        return s;
    }();
    return *storage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pellbox::TSSHServer server;
    server.SetUseUTF8(true);
    server.SetKeyStorage(&HostKeys());
    size_t pos = 0;
    bool closed = false;
    server.OnSend = [](pellbox::TSSHClass&, std::span<const uint8_t>) {};
    server.OnCloseConnection = [&closed](pellbox::TSSHClass&) { closed = true; };
    server.OnError = [&closed](pellbox::TSSHClass&, int code) {
        if (code == 1 || code == 2) closed = true;
    };
    server.OnReceive = [&](pellbox::TSSHClass&, std::span<uint8_t> buffer, size_t& written) {
        // Slice sizes vary with the data so reads cut packets at odd places.
        size_t slice = pos < size ? 1 + (data[pos] % 97) : 0;
        written = std::min({buffer.size(), size - pos, slice * 7});
        std::copy_n(data + pos, written, buffer.begin());
        pos += written;
    };
    server.Open();
    for (int rounds = 0; !closed && server.Active() && pos < size && rounds < 100000; ++rounds)
        server.DataAvailable();
    return 0;
}
