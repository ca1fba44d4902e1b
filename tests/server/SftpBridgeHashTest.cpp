// check-file-name and check-file-handle through the bridge, each digest
// compared with one OpenSSL computes directly on the same bytes.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "server/SftpBridgeTestHarness.h"

using namespace pellbox;
using namespace pellbox::test;
namespace pkt = pellbox::sftptest::pkt;

namespace {

std::vector<uint8_t> Digest(const EVP_MD* md, std::string_view data) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
    out.resize(n);
    return out;
}

const EVP_MD* MdOf(const std::string& name) {
    if (name == "md5") return EVP_md5();
    if (name == "sha1") return EVP_sha1();
    if (name == "sha256") return EVP_sha256();
    if (name == "sha384") return EVP_sha384();
    return EVP_sha512();
}

std::string Content(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return s;
}

struct HashReply {
    std::string Algorithm;
    std::vector<std::vector<uint8_t>> Digests;
};

// Sends the request; for an EXTENDED_REPLY splits it into the digests.
sftptest::TReply CheckFile(TBridgeChannel& ch, const std::string& kind, std::span<const uint8_t> target,
                           const std::string& algorithms, uint64_t start, uint64_t length, uint32_t block,
                           HashReply* out) {
    TWireWriter w;
    w.WriteString(target).WriteString(algorithms).WriteUInt64(start).WriteUInt64(length).WriteUInt32(block);
    auto r = ch.Client.Extended(kind, w.Data());
    if (r.Type == pkt::ExtendedReply && out != nullptr) {
        TWireReader rd(r.Data);
        out->Algorithm = rd.ReadString();
        const size_t size = EVP_MD_get_size(MdOf(out->Algorithm));
        auto rest = rd.ReadBytes(rd.Remaining());
        EXPECT_EQ(rest.size() % size, 0u);
        for (size_t at = 0; at + size <= rest.size(); at += size)
            out->Digests.emplace_back(rest.begin() + std::ptrdiff_t(at), rest.begin() + std::ptrdiff_t(at + size));
    }
    return r;
}

}  // namespace

TEST(SftpBridgeHash, DigestsEqualThoseOfTheSameBytes) {
    TBridgeFixture f;
    const std::string data = Content(100000);
    f.Put("h.bin", data);
    f.Put("empty", "");
    std::vector<std::string> posted;
    f.Server.OnSFTPRequestFileHashPost = [&](TSftpSessionBridge&, int code, const std::string& msg, int32_t) {
        posted.push_back(std::to_string(code) + " " + msg);
    };
    auto& ch = f.NewChannel(6);
    auto handle = ch.OpenRead("/h.bin");
    ASSERT_EQ(handle.Type, pkt::Handle);
    struct Case {
        const char* Name;
        bool ByHandle;
        std::string Algorithms;
        uint64_t Start, Length;
        uint32_t Block;
        std::string File;
        std::vector<std::string_view> Ranges;  // the expected digests' bytes
    };
    const std::string_view all(data);
    const std::vector<Case> cases = {
        {"sha256 of the whole file, md5 ignored", false, "sha256,md5", 0, 0, 0, "/h.bin", {all}},
        {"two blocks, the second the last 34464 bytes", false, "sha256,md5", 0, 0, 65536, "/h.bin",
         {all.substr(0, 65536), all.substr(65536)}},
        {"md5 by handle over a range", true, "md5", 1000, 5000, 0, "", {all.substr(1000, 5000)}},
        {"sha1 in blocks of 30000", true, "sha1", 10, 0, 30000, "",
         {all.substr(10, 30000), all.substr(30010, 30000), all.substr(60010, 30000), all.substr(90010)}},
        {"sha384", false, "sha384", 0, 0, 0, "/h.bin", {all}},
        {"sha512 from the middle", true, "sha512,sha256", 50000, 0, 0, "", {all.substr(50000)}},
        {"an empty file has the digest of no bytes", false, "sha256", 0, 0, 0, "/empty", {std::string_view()}},
        {"a start at the end too", true, "md5", 100000, 0, 4096, "", {std::string_view()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        posted.clear();
        HashReply reply;
        const std::vector<uint8_t> name = Bytes(c.File);
        auto r = CheckFile(ch, c.ByHandle ? "check-file-handle" : "check-file-name",
                           c.ByHandle ? std::span<const uint8_t>(handle.Handle) : std::span<const uint8_t>(name),
                           c.Algorithms, c.Start, c.Length, c.Block, &reply);
        ASSERT_EQ(r.Type, pkt::ExtendedReply) << r.Code << " " << r.Message;
        const std::string first = c.Algorithms.substr(0, c.Algorithms.find(','));
        EXPECT_EQ(reply.Algorithm, first);
        ASSERT_EQ(reply.Digests.size(), c.Ranges.size());
        for (size_t i = 0; i < c.Ranges.size(); ++i)
            EXPECT_EQ(reply.Digests[i], Digest(MdOf(first), c.Ranges[i])) << "digest " << i;
        // The after-event carries the first digest in upper-case hexadecimal.
        ASSERT_EQ(posted.size(), 1u);
        std::string hex;
        for (uint8_t b : reply.Digests[0]) {
            static const char digits[] = "0123456789ABCDEF";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        EXPECT_EQ(posted[0], "0 " + hex);
    }
    EXPECT_TRUE(ch.Client.Close(handle.Handle).Ok());
}

TEST(SftpBridgeHash, RequestsThatCannotBeAnsweredFail) {
    TBridgeFixture f;
    f.Put("h.bin", Content(100000));
    auto& ch = f.NewChannel(6);
    struct Case {
        const char* Name;
        std::string File, Algorithms;
        uint64_t Start, Length;
        uint32_t Block;
    };
    const Case cases[] = {
        {"crc32 first", "/h.bin", "crc32,sha256", 0, 0, 0},
        {"an unknown name first", "/h.bin", "whirlpool", 0, 0, 0},
        {"sha224 (no such digest here)", "/h.bin", "sha224", 0, 0, 0},
        {"a start beyond the end", "/h.bin", "md5", 100001, 0, 0},
        {"a range beyond the end", "/h.bin", "md5", 99000, 2000, 0},
        {"a start of 2^63", "/h.bin", "md5", 1ull << 63, 0, 0},
        {"a length of 2^63 and more", "/h.bin", "md5", 0, ~0ull, 0},
        {"more digests than one reply holds", "/h.bin", "sha512", 0, 0, 1},
        {"a missing file", "/none.bin", "md5", 0, 0, 0},
        {"a folder", "/", "md5", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto r = CheckFile(ch, "check-file-name", Bytes(c.File), c.Algorithms, c.Start, c.Length, c.Block, nullptr);
        EXPECT_TRUE(r.IsStatus(4)) << int(r.Type) << " " << r.Code;
        EXPECT_EQ(r.Message, "Operation failed");
    }
    // A handle opened for writing only cannot be read for hashing.
    auto w = ch.Client.OpenV5("/h.bin", open5::WriteData, open5::OpenExisting);
    ASSERT_EQ(w.Type, pkt::Handle);
    EXPECT_TRUE(CheckFile(ch, "check-file-handle", w.Handle, "md5", 0, 0, 0, nullptr).IsStatus(4));
    EXPECT_TRUE(ch.Client.Close(w.Handle).Ok());
}

// One request hashes at most MaxHashLength bytes: a longer range is refused
// before a byte is read, a range of that length is hashed.
TEST(SftpBridgeHash, OneRequestHashesAtMostTheLimit) {
    TBridgeFixture f;
    const std::string data = Content(100000);
    f.Put("h.bin", data);
    f.Server.SetMaxHashLength(40000);
    auto& ch = f.NewChannel(6);
    struct Case {
        uint64_t Start, Length;
        uint32_t Block;
        bool Hashed;
    };
    const Case cases[] = {
        {0, 0, 0, false},          // the whole file
        {0, 0, 16384, false},      // in blocks: the bytes count, not the digests
        {60000, 0, 0, true},       // the last 40000 bytes
        {0, 40000, 0, true},
        {0, 40001, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Start) + "+" + std::to_string(c.Length));
        const uint64_t before = f.Server.HashedBytes();
        HashReply reply;
        auto r = CheckFile(ch, "check-file-name", Bytes("/h.bin"), "sha256", c.Start, c.Length, c.Block, &reply);
        if (c.Hashed) {
            ASSERT_EQ(r.Type, pkt::ExtendedReply);
            EXPECT_EQ(reply.Digests.at(0), Digest(EVP_sha256(), std::string_view(data).substr(c.Start, 40000)));
            EXPECT_EQ(f.Server.HashedBytes() - before, 40000u);
        } else {
            EXPECT_TRUE(r.IsStatus(4));
            EXPECT_EQ(r.Message, "Range too long to hash: at most 40000 bytes per request");
            EXPECT_EQ(f.Server.HashedBytes(), before);
        }
    }
}

// A hash looks between two chunks whether its session or the server ends,
// and stops there: the request fails and the rest of the file is not read.
TEST(SftpBridgeHash, HashStopsWhenTheSessionOrTheServerEnds) {
    const int64_t size = int64_t(1) << 32;  // sparse: no disk space used
    for (const bool serverStops : {false, true}) {
        SCOPED_TRACE(serverStops ? "the server stops" : "the client leaves");
        TBridgeFixture f;
        f.Put("huge.bin", "");
        std::filesystem::resize_file(f.Root() / "huge.bin", uintmax_t(size));
        f.Server.SetMaxHashLength(size);
        std::vector<std::string> posted;
        f.Server.OnSFTPRequestFileHashPost = [&](TSftpSessionBridge&, int code, const std::string& msg, int32_t) {
            posted.push_back(std::to_string(code) + " " + msg);
        };
        auto& ch = f.NewChannel(6);
        int looks = 0;
        // The channel's own check says so at its fifth look; the session's end
        // (the server's stop ends every session) is seen at the look after it.
        ch.Bridge->SetStopCheck([&] {
            ++looks;
            if (serverStops && looks == 4) f.Session->Terminate();
            return !serverStops && looks >= 5;
        });
        auto r = CheckFile(ch, "check-file-name", Bytes("/huge.bin"), "md5", 0, 0, 0, nullptr);
        EXPECT_TRUE(r.IsStatus(4));
        EXPECT_EQ(r.Message, "Stopped: the session is ending");
        EXPECT_EQ(f.Server.HashedBytes(), 4u * 16384);
        EXPECT_EQ(posted, std::vector<std::string>{"4 Stopped: the session is ending"});
    }
}
