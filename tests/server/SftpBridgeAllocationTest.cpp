// READ and WRITE through the engine and the bridge take no memory from the
// heap: the data goes straight between the packets and the file. Counted with
// a replacement of the global allocation functions that counts only while the
// engine handles a request.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "server/SftpBridgeTestHarness.h"

// The replaced global operator new/delete pair malloc with free; GCC's
// inliner cannot see that pairing through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

thread_local bool tCounting = false;
thread_local size_t tAllocations = 0;

void* CountedAlloc(std::size_t n) {
    if (tCounting) ++tAllocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace pellbox;
using namespace pellbox::test;
namespace pkt = pellbox::sftptest::pkt;

TEST(SftpBridgeAllocation, ReadAndWriteRequestsTakeNoHeapMemory) {
    TBridgeFixture f;
    f.Put("data.bin", std::string(1 << 20, 'd'));
    // The after-events are assigned, as the data module assigns them.
    int64_t down = 0, up = 0;
    f.Server.OnSFTPReadFilePost = [&](TSftpSessionBridge&, int, const std::string&, int32_t n) { down += n; };
    f.Server.OnSFTPWriteFilePost = [&](TSftpSessionBridge&, int, const std::string&, int32_t n) { up += n; };

    TSimpleSFTPServerExSessionThread& session = *f.Session;
    TSFTPServer engine;
    session.AttachSftpBridge(engine);
    // Both directions through buffers allocated once.
    std::vector<uint8_t> toServer, fromServer;
    toServer.reserve(1 << 20);
    fromServer.reserve(8 << 20);
    size_t inAt = 0, outAt = 0;
    engine.OnReceive = [&](TSFTPServer&, std::span<uint8_t> buf, size_t& written) {
        written = std::min(buf.size(), toServer.size() - inAt);
        std::copy_n(toServer.begin() + std::ptrdiff_t(inAt), written, buf.begin());
        inAt += written;
    };
    engine.OnSend = [&](TSFTPServer&, std::span<const uint8_t> b) {
        fromServer.insert(fromServer.end(), b.begin(), b.end());
    };
    size_t counted = 0;
    sftptest::TSftpTestClient client(
        [&](std::span<const uint8_t> b) {
            toServer.assign(b.begin(), b.end());
            inAt = 0;
            tAllocations = 0;
            tCounting = true;
            while (inAt < toServer.size() || engine.HasCompletePacket()) engine.DataAvailable();
            tCounting = false;
            counted += tAllocations;
        },
        [&](std::span<uint8_t> b) {
            const size_t n = std::min(b.size(), fromServer.size() - outAt);
            std::copy_n(fromServer.begin() + std::ptrdiff_t(outAt), n, b.begin());
            outAt += n;
            if (outAt == fromServer.size()) {
                fromServer.clear();
                outAt = 0;
            }
            return n;
        });
    engine.Open();
    ASSERT_TRUE(client.Init(3));
    counted = 0;
    auto h = client.OpenV3("/data.bin", open3::Read | open3::Write);
    ASSERT_EQ(h.Type, pkt::Handle);
    EXPECT_GT(counted, 0u);  // the count sees what an open takes (the adapter, the handle)
    const std::vector<uint8_t> block(32768, 'w');
    // Warm-up: the first request of each kind may size what is reused.
    ASSERT_EQ(client.Read(h.Handle, 0, 32768).Data.size(), 32768u);
    ASSERT_TRUE(client.Write(h.Handle, 0, block).Ok());
    counted = 0;
    for (uint64_t i = 0; i < 16; ++i) {
        auto r = client.Read(h.Handle, i * 32768, 32768);
        ASSERT_EQ(r.Data.size(), 32768u);
        ASSERT_TRUE(client.Write(h.Handle, i * 32768, block).Ok());
    }
    EXPECT_EQ(counted, 0u);
    EXPECT_EQ(down, 17 * 32768);
    EXPECT_EQ(up, 17 * 32768);
    EXPECT_TRUE(client.Close(h.Handle).Ok());
    engine.Close();
    session.DetachSftpBridge(engine);
}
