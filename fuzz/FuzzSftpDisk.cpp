// links: server controller config sftp_testclient
// replay rounds: 3000
// The SFTP engine with the program's own disk side: the session bridge of the
// server component, the disk adapter confined below a scratch root, and the
// activity-log handlers of the controller, wired as the program wires them.
// Every input starts from the same seed files (fuzz/ScratchRoot.h) and is read
// as a list of requests that the harness encodes in the layout of the version
// in force, with paths from a dictionary of names that exist, names that do
// not, and names that try to climb out (links included), and with the handles
// the server handed out earlier. So opens, reads and writes of real files,
// listings, renames, links and attribute changes are all reached.
//
// Input layout:
//   byte 0   the version INIT offers (3 + b % 4; 0xF8 and above: b - 0xF8)
//   byte 1   bit 0 read-only, bits 1-3 bytes per engine read (0: all),
//            bit 4 one request per DataAvailable
//   then requests: one byte picks the kind, the bytes after it its fields
//   (see TRequests below).
//
// What must hold, or the harness aborts:
//   - every reply is one whole packet within the size limit, and decodes in
//     the layout of the version in force;
//   - every request gets exactly one reply with its id while the engine is
//     active, and its status is one the version defines;
//   - log lines carry no control characters (client text is escaped);
//   - nothing outside the root is touched or created (ScratchRoot::Check),
//     and no name on disk is anything but UTF-8.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/ConfObj.h"
#include "config/PasswordHash.h"
#include "controller/UConnectionCounter.h"
#include "controller/USrvDMHandlers.h"
#include "controller/USrvDMSftpHandlers.h"
#include "crypto/RandomGenerator.h"
#include "fuzz/CheckingLogView.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/ScratchRoot.h"
#include "server/SimpleSFTPServerEx.h"
#include "sftp/SftpServer.h"
#include "sftpclient/SftpTestClient.h"
#include "wire/Wire.h"

namespace {

using namespace pellbox;
namespace st = pellbox::sftptest;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "FuzzSftpDisk: %s\n", what);
    std::abort();
}

void Check(bool condition, const char* what) {
    if (!condition) Fail(what);
}

bool ValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = uint8_t(s[i]);
        size_t follow = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) follow = 1, min = 0x80;
        else if ((c & 0xF0) == 0xE0) follow = 2, min = 0x800;
        else if ((c & 0xF8) == 0xF0) follow = 3, min = 0x10000;
        else return false;
        if (i + follow >= s.size()) return false;
        uint32_t cp = c & (0x3F >> follow);
        for (size_t k = 1; k <= follow; ++k) {
            const auto d = uint8_t(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += follow + 1;
    }
    return true;
}

// The program's pieces, made once per process.
struct TWorld {
    fuzz::TScratchRoot Scratch;
    TuSrvConf Settings{"/dev/null/pellbox-fuzz/config.json"};
    TConnCounter Counter;
    fuzz::TCheckingLogView View{Fail};
    TSrvDMHandlers Log{Settings, Counter, &View};
    TSrvDMSftpHandlers SftpLog{Log};
    TSimpleSFTPServerEx Server;
    std::unique_ptr<TSimpleSFTPServerExSessionThread> Session;
    // One engine for every input (Open starts it afresh): its buffers are
    // large, and making them per input would be most of the harness's time.
    TSFTPServer Engine;

    TWorld() {
        Settings.SetUsername("user");
        // As the server data module sets the component up.
        Server.SetAllowSftp(true);
        Server.SetReadOnly(false);
        Server.SetSFTPBaseDir(Scratch.Root().string());
        Server.SetVersions(SFTPVersionBit(3) | SFTPVersionBit(4) | SFTPVersionBit(5) | SFTPVersionBit(6));
        Server.SetDefaultOwnerUsername("user");
        Server.SetDefaultOwnerGroup("group");
        SftpLog.Attach(Server);
        Session = std::make_unique<TSimpleSFTPServerExSessionThread>();
        Session->SetOwner(&Server);
    }
};

TWorld& World() {
    static TWorld world;
    return world;
}

using fuzz::TInput;

const char* const kPaths[] = {
    "",          ".",           "..",          "/",          "a.txt",        "dir",          "dir/b.txt",
    "dir/sub",   "empty",       "ro.txt",      "fifo",       "link-dir",     "link-file",    "link-up",
    "link-updir", "link-abs",   "link-dangling", "link-loop", "new",         "new.txt",      "dir/new",
    "/a.txt",    "/dir/b.txt",  "../..",       "../outside/bait", "/../outside", "..\\outside\\bait",
    "C:/x",      "C:\\",        "\\\\server\\share", "dir/./../a.txt", "*", "dir/*.txt", "link-dir/../a.txt",
    "link-updir/bait", "link-up/x", "/proc/self/root", "~", "dir//b.txt", "dir/b.txt/", "link-loop/x",
    ("a\x01" "b"), "\xff\xfe", "caf\xc3\xa9", "new dir", "NEW.TXT", "dir\\b.txt", "../root/a.txt",
};
constexpr size_t kPathCount = sizeof(kPaths) / sizeof(kPaths[0]);

// A path: a dictionary entry, two of them joined, a long name, or raw bytes.
std::string Path(TInput& in) {
    const uint8_t p = in.Byte();
    if (p < 0xC0) return kPaths[p % kPathCount];
    if (p < 0xE0) {
        const char* sep = (p & 1) ? "\\" : "/";
        return std::string(kPaths[in.Byte() % kPathCount]) + sep + kPaths[in.Byte() % kPathCount];
    }
    if (p < 0xE8) return std::string(size_t(250) + (p - 0xE0), 'x');
    if (p < 0xEA) return std::string(size_t(4200) + (p - 0xE8) * 40000, 'y');
    return in.Bytes(in.Byte());
}

// An attribute block of the version, its fields chosen by the input.
std::vector<uint8_t> Attributes(TInput& in, int version) {
    const uint8_t mode = in.Byte();
    st::TClientAttrs a;
    if (mode == 0) return st::EncodeAttrs(a, version);
    static const uint64_t sizes[] = {0, 1, 5, 100, 4096, 1u << 20, 1ull << 40, ~0ull};
    static const uint32_t perms[] = {0, 0644, 0444, 0777, 04755, 0100600, 040700, 0xFFFFFFFFu};
    static const int64_t times[] = {0, 1, 1700000000, -1, 0x7FFFFFFF, 0x100000000ll, INT64_MAX, INT64_MIN};
    const uint8_t pick = in.Byte();
    if (mode & 1) a.Flags |= st::flag::Size, a.Size = sizes[pick & 7];
    if (mode & 2) a.Flags |= st::flag::Permissions, a.Permissions = perms[(pick >> 3) & 7];
    if (mode & 4) {
        a.Flags |= st::flag::ATime | st::flag::MTime;
        a.ATime = times[pick >> 5];
        a.MTime = times[(pick + 3) & 7];
        if (version >= 4 && (mode & 0x40)) a.Flags |= st::flag::SubSeconds, a.ATimeNs = 999999999, a.MTimeNs = 1000000000;
    }
    if (mode & 8) {
        if (version <= 3)
            a.Flags |= st::flag::UidGid, a.Uid = (pick & 1) ? 0 : 65534, a.Gid = (pick & 2) ? 0 : 65534;
        else
            a.Flags |= st::flag::OwnerGroup, a.Owner = (pick & 1) ? "root" : "nobody@x", a.Group = (pick & 2) ? "" : "g";
    }
    if (version >= 4 && (mode & 0x10)) {
        a.Flags |= st::flag::CreateTime | st::flag::Acl;
        a.CreateTime = times[pick & 7];
        a.Acl.push_back({0, 0, 0x1F, "EVERYONE@"});
    }
    if (version >= 5 && (mode & 0x20)) a.Flags |= st::flag::Bits, a.Bits = pick, a.BitsValid = 0xFF;
    if (mode & 0x80) a.Flags |= st::flag::Extended, a.Extended.push_back({"x@y", std::string(pick % 9, 'e')});
    a.Type = uint8_t(1 + pick % 9);
    return st::EncodeAttrs(a, version);
}

class TRun {
public:
    explicit TRun(TInput& in) : FIn(in) {
        TWorld& w = World();
        const uint8_t versionByte = in.Byte();
        const uint8_t flags = in.Byte();
        FSlice = (flags >> 1) & 7 ? size_t(1) << (((flags >> 1) & 7) * 2) : 0;
        w.Server.SetReadOnly(flags & 1);
        FEngine = &w.Engine;
        w.Session->AttachSftpBridge(*FEngine);
        FEngine->SetMaxPacketsPerCall(flags & 0x10 ? 1 : 0);
        FEngine->OnReceive = [this](TSFTPServer&, std::span<uint8_t> buffer, size_t& written) {
            size_t n = std::min(buffer.size(), FToServer.size());
            if (FSlice) n = std::min(n, FSlice);
            std::copy_n(FToServer.begin(), n, buffer.begin());
            FToServer.erase(FToServer.begin(), FToServer.begin() + std::ptrdiff_t(n));
            written = n;
        };
        FEngine->OnSend = [this](TSFTPServer&, std::span<const uint8_t> b) {
            // DATA may be as long as the largest READ; every other reply keeps the old bound.
            Check(b.size() >= 5 && b.size() <= (b[4] == 103 ? sftplimits::kMaxBuffer : sftplimits::kBufferSize),
                  "a reply outside the packet limits");
            Check(GetUInt32BE(b.data()) == b.size() - 4, "a reply whose length field is wrong");
            FReplies.emplace_back(b.begin() + 4, b.end());
        };
        FEngine->Open();
        const uint32_t version = versionByte >= 0xF8 ? uint32_t(versionByte - 0xF8) : 3u + versionByte % 4;
        TWireWriter init;
        init.WriteUInt32(5).WriteByte(st::pkt::Init).WriteUInt32(version);
        Deliver(init.Data());
        for (auto& r : FReplies) Check(!r.empty() && r[0] == st::pkt::Version, "INIT was not answered by VERSION");
        FReplies.clear();
    }

    ~TRun() {
        FEngine->Close();
        World().Session->DetachSftpBridge(*FEngine);
    }

    bool Active() const { return FEngine->Active(); }

    void Step() {
        const uint8_t op = FIn.Byte();
        const int v = std::max(3, FEngine->ServerVersion());
        TWireWriter w;
        uint8_t type = 0;
        switch (op % 26) {
            case 0: {  // OPEN
                type = st::pkt::Open;
                w.WriteString(Path(FIn));
                const uint8_t a = FIn.Byte(), b = FIn.Byte();
                if (v <= 4) {
                    static const uint32_t pflags[] = {0x1, 0x2, 0x3, 0x1A, 0xA, 0x2A, 0x6, 0x3E};
                    w.WriteUInt32(a < 0xF0 ? pflags[a & 7] : a);
                } else {
                    static const uint32_t access[] = {0x1, 0x2, 0x3, 0x6, 0x81, 0x42, 0x1F, 0x100080};
                    // Disposition (0 to 4) in the low bits, the flag bits above.
                    w.WriteUInt32(access[a & 7]).WriteUInt32((b & 0xF8u) | (b % 5u));
                }
                w.WriteBytes(Attributes(FIn, v));
                break;
            }
            case 1: type = st::pkt::Close, w.WriteString(Handle()); break;
            case 2: {
                type = st::pkt::Read;
                w.WriteString(Handle()).WriteUInt64(Offset());
                static const uint32_t lengths[] = {0, 1, 100, 4096, 32768, 32769, 65536, 0xFFFFFFFFu};
                w.WriteUInt32(lengths[FIn.Byte() & 7]);
                break;
            }
            case 3: {
                type = st::pkt::Write;
                w.WriteString(Handle()).WriteUInt64(Offset());
                const uint8_t n = FIn.Byte();
                w.WriteString(n < 0xF0 ? FIn.Bytes(n) : std::string(size_t(n - 0xEF) * 8192, char(n)));
                break;
            }
            case 4: type = st::pkt::LStat, PathWithFlags(w, v); break;
            case 5:
                type = st::pkt::FStat;
                w.WriteString(Handle());
                if (v >= 4) w.WriteUInt32(FIn.U32());
                break;
            case 6: type = st::pkt::SetStat, w.WriteString(Path(FIn)).WriteBytes(Attributes(FIn, v)); break;
            case 7: type = st::pkt::FSetStat, w.WriteString(Handle()).WriteBytes(Attributes(FIn, v)); break;
            case 8: type = st::pkt::OpenDir, w.WriteString(Path(FIn)); break;
            case 9: type = st::pkt::ReadDir, w.WriteString(Handle()); break;
            case 10: type = st::pkt::Remove, w.WriteString(Path(FIn)); break;
            case 11: type = st::pkt::MkDir, w.WriteString(Path(FIn)).WriteBytes(Attributes(FIn, v)); break;
            case 12: type = st::pkt::RmDir, w.WriteString(Path(FIn)); break;
            case 13: {
                type = st::pkt::RealPath;
                w.WriteString(Path(FIn));
                if (v >= 6) {
                    const uint8_t c = FIn.Byte();
                    if (c & 0x80) {
                        w.WriteByte(c & 3);
                        for (int i = 0; i < (c >> 4 & 3); ++i) w.WriteString(Path(FIn));
                    }
                }
                break;
            }
            case 14: type = st::pkt::Stat, PathWithFlags(w, v); break;
            case 15:
                type = st::pkt::Rename;
                w.WriteString(Path(FIn)).WriteString(Path(FIn));
                if (v >= 5) w.WriteUInt32(FIn.Byte() & 7);
                break;
            case 16: type = st::pkt::ReadLink, w.WriteString(Path(FIn)); break;
            case 17:
                if (v >= 6) {
                    type = st::pkt::Link;
                    w.WriteString(Path(FIn)).WriteString(Path(FIn)).WriteBoolean(FIn.Byte() & 1);
                } else {
                    type = st::pkt::SymLink;
                    w.WriteString(Path(FIn)).WriteString(Path(FIn));
                }
                break;
            case 18:
                type = st::pkt::Block;
                w.WriteString(Handle()).WriteUInt64(Offset()).WriteUInt64(Offset()).WriteUInt32(FIn.Byte());
                break;
            case 19: type = st::pkt::Unblock, w.WriteString(Handle()).WriteUInt64(Offset()).WriteUInt64(Offset()); break;
            case 20:
            case 21: type = st::pkt::Extended, Extension(w); break;
            case 22: {  // a raw request: any type, any fields
                type = FIn.Byte();
                const std::string raw = FIn.Bytes(FIn.Byte());
                w.WriteBytes({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
                Send(type, w, false);
                return;
            }
            case 23: {  // a whole file read to its end
                const std::string handle = Handle();
                for (uint64_t offset = 0, i = 0; i < 8 && Active(); ++i) {
                    TWireWriter r;
                    r.WriteString(handle).WriteUInt64(offset).WriteUInt32(32768);
                    const auto reply = Send(st::pkt::Read, r, true);
                    if (reply.empty() || reply[0] != st::pkt::Data) break;
                    offset += GetUInt32BE(reply.data() + 5);
                }
                return;
            }
            case 24: {  // a listing to its end
                const std::string handle = Handle();
                for (int i = 0; i < 8 && Active(); ++i) {
                    TWireWriter r;
                    r.WriteString(handle);
                    const auto reply = Send(st::pkt::ReadDir, r, true);
                    if (reply.empty() || reply[0] != st::pkt::Name) break;
                }
                return;
            }
            default: {  // a second INIT, or bytes that break the framing
                if (op & 0x80) {
                    const std::string raw = FIn.Bytes(FIn.Byte());
                    Deliver({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
                    FBrokenFraming = true;
                    FReplies.clear();
                    return;
                }
                TWireWriter init;
                init.WriteUInt32(5).WriteByte(st::pkt::Init).WriteUInt32(FIn.Byte());
                Deliver(init.Data());
                FReplies.clear();
                return;
            }
        }
        Send(type, w, true);
    }

private:
    std::string Handle() {
        const uint8_t b = FIn.Byte();
        if (b >= 0xF8) return FIn.Bytes(b - 0xF6);
        if (FHandles.empty()) return "no-such-handle";
        return FHandles[b % FHandles.size()];
    }
    uint64_t Offset() {
        static const uint64_t offsets[] = {0, 1, 5, 4095, 32768, 1ull << 32, 1ull << 62, ~0ull};
        const uint8_t b = FIn.Byte();
        if (b < 0xF8) return offsets[b & 7] + (b >> 3);
        const uint64_t high = FIn.U32();
        return high << 32 | FIn.U32();
    }
    void PathWithFlags(TWireWriter& w, int v) {
        w.WriteString(Path(FIn));
        if (v >= 4) w.WriteUInt32(FIn.Byte() & 1 ? 0xFFFFFFFFu : 0x1FDu);
    }
    void Extension(TWireWriter& w) {
        static const char* const names[] = {
            "check-file-name", "check-file-handle", "space-available", "statvfs@openssh.com", "home-directory",
            "copy-file", "copy-data", "get-temp-folder", "make-temp-folder", "version-select",
            "filename-translation-control", "vendor-id", "text-seek", "posix-rename@openssh.com",
            "hardlink@openssh.com", "fsync@openssh.com"};
        const uint8_t pick = FIn.Byte();
        const std::string name = pick < 0xF0 ? names[pick % 16] : FIn.Bytes(FIn.Byte());
        w.WriteString(name);
        static const char* const algorithms[] = {"md5", "sha1", "sha256,md5", "sha512", "sha384,sha1", "crc32", "", "md5,sha1,sha224,sha256,sha384,sha512"};
        if (name == "check-file-name" || name == "check-file-handle") {
            if (name == "check-file-name")
                w.WriteString(Path(FIn));
            else
                w.WriteString(Handle());
            w.WriteString(algorithms[FIn.Byte() & 7]).WriteUInt64(Offset()).WriteUInt64(Offset());
            static const uint32_t blocks[] = {0, 1, 255, 256, 4096, 32768, 1u << 20, 0xFFFFFFFFu};
            w.WriteUInt32(blocks[FIn.Byte() & 7]);
        } else if (name == "space-available" || name == "statvfs@openssh.com") {
            w.WriteString(Path(FIn));
        } else if (name == "home-directory") {
            w.WriteString(FIn.Byte() & 1 ? "user" : Path(FIn));
        } else if (name == "copy-file" || name == "posix-rename@openssh.com" || name == "hardlink@openssh.com") {
            w.WriteString(Path(FIn)).WriteString(Path(FIn));
            if (name == "copy-file") w.WriteBoolean(FIn.Byte() & 1);
        } else if (name == "copy-data") {
            w.WriteString(Handle()).WriteUInt64(Offset()).WriteUInt64(Offset()).WriteString(Handle()).WriteUInt64(Offset());
        } else if (name == "version-select") {
            const uint8_t b = FIn.Byte();
            w.WriteString(b < 0xF0 ? std::to_string(3 + b % 4) : std::to_string(b));
        } else if (name == "filename-translation-control") {
            w.WriteBoolean(FIn.Byte() & 1);
        } else if (name == "vendor-id") {
            w.WriteString("fuzz").WriteString("harness").WriteString(Path(FIn)).WriteUInt64(FIn.U32());
        } else if (name == "text-seek") {
            w.WriteString(Handle()).WriteUInt64(Offset());
        } else if (name == "fsync@openssh.com") {
            w.WriteString(Handle());
        } else {
            const std::string raw = FIn.Bytes(FIn.Byte());
            w.WriteBytes({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
        }
    }

    // Sends one request; with checked, exactly one reply with its id must come
    // while the engine stays active. Returns that reply (empty when none).
    std::vector<uint8_t> Send(uint8_t type, const TWireWriter& fields, bool checked) {
        const uint32_t id = ++FLastId;
        TWireWriter p;
        p.WriteUInt32(uint32_t(fields.Data().size() + 5)).WriteByte(type).WriteUInt32(id).WriteBytes(fields.Data());
        Deliver(p.Data());
        std::vector<std::vector<uint8_t>> replies;
        replies.swap(FReplies);
        if (FBrokenFraming) return {};
        if (Active() && checked) Check(replies.size() == 1, "a request did not get exactly one reply");
        for (auto& body : replies) {
            st::TSftpTestClient decoder({}, {});
            decoder.Version = std::max(3, FEngine->ServerVersion());
            st::TReply reply;
            try {
                reply = decoder.Decode(body);
            } catch (const std::exception&) {
                Fail("a reply does not decode in the layout of its version");
            }
            if (checked) Check(reply.Id == id, "a reply carries another request's id");
            static const bool verbose = std::getenv("PELLBOX_FUZZ_VERBOSE") != nullptr;
            if (verbose)
                std::fprintf(stderr, "request %u type %u: reply type %u code %u %s\n", id, type, reply.Type,
                             reply.Code, reply.Message.c_str());
            if (reply.Type == st::pkt::Status) {
                // The engine's own answers to a refused version change aside.
                Check(int(reply.Code) <= SftpHighestStatus(decoder.Version) || reply.Code == kSftpUnsupportedVersion ||
                          reply.Code == kSftpInvalidPacket,
                      "a status the version does not define");
                Check(ValidUtf8(reply.Message), "a status message that is not UTF-8");
            } else if (reply.Type == st::pkt::Handle) {
                Check(reply.Handle.size() <= 256, "a handle longer than 256 bytes");
                if (FHandles.size() < 16) FHandles.emplace_back(reply.Handle.begin(), reply.Handle.end());
            } else if (reply.Type == st::pkt::Name) {
                for (const auto& n : reply.Names) Check(ValidUtf8(n.Name), "a listed name that is not UTF-8");
            }
        }
        return replies.size() == 1 ? replies[0] : std::vector<uint8_t>{};
    }

    void Deliver(std::span<const uint8_t> bytes) {
        FToServer.insert(FToServer.end(), bytes.begin(), bytes.end());
        for (int guard = 0; guard < 100000 && Active(); ++guard) {
            if (FToServer.empty() && !FEngine->HasCompletePacket()) return;
            FEngine->DataAvailable();
        }
        Check(!Active() || (FToServer.empty() && !FEngine->HasCompletePacket()), "the engine stopped taking input");
    }

    TInput& FIn;
    TSFTPServer* FEngine;
    std::deque<uint8_t> FToServer;
    std::vector<std::vector<uint8_t>> FReplies;
    std::vector<std::string> FHandles;
    size_t FSlice = 0;
    uint32_t FLastId = 0;
    bool FBrokenFraming = false;
};

// Every name below the root must be UTF-8: names that are not are refused.
void CheckNames(const std::filesystem::path& root) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        Check(ValidUtf8(it->path().filename().string()), "a name on disk that is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
#ifdef PELLBOX_FUZZ_DETERMINISTIC_RANDOM
    pellbox::TRandomGenerator::Instance().ReseedForFuzzing(0x5EED);
#endif
    TWorld& world = World();
    world.Scratch.Reset();
    {
        TInput in{data, size};
        TRun run(in);
        for (int steps = 0; in.More() && run.Active() && steps < 400; ++steps) run.Step();
    }
    world.Scratch.Check();
    CheckNames(world.Scratch.Root());
    return 0;
}
