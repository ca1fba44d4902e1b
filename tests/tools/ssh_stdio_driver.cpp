// Test-only: runs one SSH server engine on standard input and output, so an SSH
// client can talk to it through ProxyCommand:
//   ssh -o ProxyCommand='ssh_stdio_driver [--log FILE]' x
// The host key is a fresh RSA key (2048 bits) unless --key or --key-type says
// otherwise; it is served from a memory key storage as in the server. The
// engine offers everything it knows; without an authentication layer every
// login attempt fails.
// Options:
//   --key FILE                 load the host key from a private-key file (PEM etc.)
//   --key-type T               generate rsa, dsa, ecdsa256, ecdsa384 or ecdsa521
//   --disable-cipher NAME      do not offer or accept that cipher (repeatable)
//   --log FILE                 append the client's KEXINIT lists, each completed
//                              re-exchange, errors and the outcome
//   --no-delayed-compression   do not offer "zlib@openssh.com" (so -C picks "zlib")
//   --accept-none-auth         answer the first "none" request with success (to get
//                              the delayed compression going); test use only

#include <cstdio>
#include <cstring>
#include <string>

#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"
#include "ssh/SSHServer.h"
#include "tools/StdioChannel.h"

using namespace pellbox;

namespace {

FILE* gLog = nullptr;

// Test-only: lets a client in without credentials so that the steps after
// authentication (delayed compression) can be exercised.
void AcceptEveryLogin(TSSHServer& server) {
    server.RegisterHandler(sshmsg::USERAUTH_REQUEST, [&server](TWireReader& body) {
        body.ReadRest();
        const uint8_t success = sshmsg::USERAUTH_SUCCESS;
        server.SendPayload({&success, 1});
        server.AuthenticationSucceeded();
        if (gLog) std::fprintf(gLog, "authentication accepted\n");
    });
}

}  // namespace

int main(int argc, char** argv) {
    bool noDelayed = false, acceptNone = false;
    std::string keyFile, keyType = "rsa";
    std::vector<std::string> disabledCiphers;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--disable-cipher") == 0 && i + 1 < argc) disabledCiphers.push_back(argv[++i]);
        if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) keyFile = argv[++i];
        if (std::strcmp(argv[i], "--key-type") == 0 && i + 1 < argc) keyType = argv[++i];
        if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
            gLog = std::fopen(argv[++i], "a");
            // Line by line: a client may end the driver with a signal once it is done.
            if (gLog) std::setvbuf(gLog, nullptr, _IOLBF, 0);
        }
        if (std::strcmp(argv[i], "--no-delayed-compression") == 0) noDelayed = true;
        if (std::strcmp(argv[i], "--accept-none-auth") == 0) acceptNone = true;
    }
    TSSHKey key;
    int rc = 0;
    if (!keyFile.empty())
        rc = key.LoadPrivateKey(std::filesystem::path(keyFile), "");
    else if (keyType == "dsa")
        rc = key.Generate(1, 1024);
    else if (keyType == "ecdsa256")
        rc = key.Generate(2, 256);
    else if (keyType == "ecdsa384")
        rc = key.Generate(2, 384);
    else if (keyType == "ecdsa521")
        rc = key.Generate(2, 521);
    else
        rc = key.Generate(0, 2048);
    if (rc != 0) {
        std::fprintf(stderr, "ssh_stdio_driver: host key failed (%d)\n", rc);
        return 2;
    }
    TSSHMemoryKeyStorage storage;
    storage.Add(key);
    TSSHServer server;
    server.SetKeyStorage(&storage);
    if (acceptNone) AcceptEveryLogin(server);
    if (noDelayed) server.SetCompressionAlgorithms(compZLibOpenSSH, false);
    for (const auto& name : disabledCiphers)
        if (auto index = FindEncryptionAlgorithm(name)) server.SetEncryptionAlgorithms(*index, false);
    server.SetUseUTF8(true);
    server.SetCompressionLevel(9);
    bool closed = false;
    testtools::TStdioChannel stdio;
    server.OnSend = [&stdio](TSSHClass&, std::span<const uint8_t> bytes) { stdio.Write(bytes); };
    server.OnReceive = [&stdio](TSSHClass&, std::span<uint8_t> buffer, size_t& written) {
        written = stdio.Read(buffer);
    };
    server.OnError = [](TSSHClass&, int code) {
        if (gLog) std::fprintf(gLog, "error %d\n", code);
    };
    server.OnCloseConnection = [&closed](TSSHClass&) { closed = true; };
    server.OnCiphersNegotiated = [](TSSHClass&) {
        if (gLog) std::fprintf(gLog, "re-exchange complete\n");
    };
    server.OnKexInitReceived = [](TSSHClass&, const std::vector<std::string>& lines) {
        if (!gLog) return;
        for (const auto& l : lines) std::fprintf(gLog, "kexinit: %s\n", l.c_str());
    };
    server.Open();
    while (!closed && !stdio.Closed()) {
        if (stdio.WaitReadable(50)) {
            try {
                server.DataAvailable();
            } catch (const std::exception& e) {
                if (gLog) std::fprintf(gLog, "exception: %s\n", e.what());
                break;
            }
        }
    }
    if (server.Active()) server.Close(true);
    if (gLog) {
        std::fprintf(gLog, "negotiated kex=%d cipher=%d/%d mac=%d/%d comp=%d/%d last error=%d\n", server.KexAlgorithm(),
                     server.EncryptionAlgorithmClientToServer(), server.EncryptionAlgorithmServerToClient(),
                     server.MacAlgorithmClientToServer(), server.MacAlgorithmServerToClient(),
                     server.CompressionAlgorithmClientToServer(), server.CompressionAlgorithmServerToClient(),
                     server.LastError());
        std::fclose(gLog);
    }
    return 0;
}
