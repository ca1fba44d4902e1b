#pragma once
// A small SFTP client for tests, speaking versions 3 to 6 over any byte pipe
// (a pair of callbacks). It encodes requests and decodes replies itself, on
// top of the wire reader and writer only: it shares no code with the server
// engine, so a fault on one side is not mirrored by the other. It covers
// every request type, the extended requests and the attribute blocks of all
// four versions, and gives access to raw packets for malformed input.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wire/Wire.h"

namespace pellbox::sftptest {

// Packet types and attribute flags as the protocol documents number them.
namespace pkt {
constexpr uint8_t Init = 1, Version = 2, Open = 3, Close = 4, Read = 5, Write = 6, LStat = 7, FStat = 8,
                  SetStat = 9, FSetStat = 10, OpenDir = 11, ReadDir = 12, Remove = 13, MkDir = 14, RmDir = 15,
                  RealPath = 16, Stat = 17, Rename = 18, ReadLink = 19, SymLink = 20, Link = 21, Block = 22,
                  Unblock = 23, Status = 101, Handle = 102, Data = 103, Name = 104, Attrs = 105, Extended = 200,
                  ExtendedReply = 201;
}  // namespace pkt

namespace flag {
constexpr uint32_t Size = 0x1, UidGid = 0x2, Permissions = 0x4, ATime = 0x8, CreateTime = 0x10, MTime = 0x20,
                   Acl = 0x40, OwnerGroup = 0x80, SubSeconds = 0x100, Bits = 0x200, AllocationSize = 0x400,
                   TextHint = 0x800, MimeType = 0x1000, LinkCount = 0x2000, UntranslatedName = 0x4000,
                   ChangeTime = 0x8000, Extended = 0x80000000;
}  // namespace flag

struct TClientAce {
    uint32_t Type = 0, Flags = 0, Mask = 0;
    std::string Who;
    bool operator==(const TClientAce&) const = default;
};

// An attribute block as this client sees it. Flags says which fields are on
// the wire (for version 3, ATime covers both times and UidGid both ids).
struct TClientAttrs {
    uint32_t Flags = 0;
    uint8_t Type = 0;  // versions 4 to 6
    uint64_t Size = 0, AllocationSize = 0;
    uint32_t Uid = 0, Gid = 0;
    std::string Owner, Group;
    uint32_t Permissions = 0;
    int64_t ATime = 0, CreateTime = 0, MTime = 0, ChangeTime = 0;
    uint32_t ATimeNs = 0, CreateTimeNs = 0, MTimeNs = 0, ChangeTimeNs = 0;
    uint32_t AclFlags = 0;
    std::vector<TClientAce> Acl;
    uint32_t Bits = 0, BitsValid = 0;
    uint8_t TextHint = 0;
    std::string MimeType;
    uint32_t LinkCount = 0;
    std::string UntranslatedName;
    std::vector<std::pair<std::string, std::string>> Extended;
    bool operator==(const TClientAttrs&) const = default;
};

std::vector<uint8_t> EncodeAttrs(const TClientAttrs& a, int version);
void WriteAttrs(TWireWriter& w, const TClientAttrs& a, int version);
TClientAttrs ReadAttrs(TWireReader& r, int version);

struct TNameEntry {
    std::string Name, LongName;
    TClientAttrs Attrs;
};

struct TReply {
    uint8_t Type = 0;
    uint32_t Id = 0;
    uint32_t Code = 0;  // STATUS
    std::string Message, Language;
    std::vector<uint8_t> Handle;             // HANDLE
    std::vector<uint8_t> Data;               // DATA, EXTENDED_REPLY
    std::vector<TNameEntry> Names;           // NAME
    std::optional<bool> EndOfList;           // NAME, version 6
    TClientAttrs Attrs;                      // ATTRS
    std::vector<uint8_t> Body;               // the whole packet body
    bool Ok() const { return Type == pkt::Status && Code == 0; }
    bool IsStatus(uint32_t code) const { return Type == pkt::Status && Code == code; }
};

// The EXTENDED_REPLY of space-available and of statvfs@openssh.com.
struct TClientSpace {
    uint64_t BytesOnDevice = 0, UnusedBytesOnDevice = 0, BytesAvailableToUser = 0, UnusedBytesAvailableToUser = 0;
    uint32_t BytesPerAllocationUnit = 0;
};
struct TClientStatVFS {
    uint64_t BSize = 0, FRSize = 0, Blocks = 0, BFree = 0, BAvail = 0, Files = 0, FFree = 0, FAvail = 0, FSid = 0,
             Flag = 0, NameMax = 0;
};
// Decode the reply's data; nothing for another reply or a short one.
std::optional<TClientSpace> DecodeSpace(const TReply& reply);
std::optional<TClientStatVFS> DecodeStatVFS(const TReply& reply);

class TSftpTestClient {
public:
    // send: deliver these bytes to the server. receive: store up to
    // buffer.size() bytes, return how many; 0 means nothing more will come.
    using TSendFn = std::function<void(std::span<const uint8_t>)>;
    using TReceiveFn = std::function<size_t(std::span<uint8_t>)>;

    TSftpTestClient(TSendFn send, TReceiveFn receive) : FSend(std::move(send)), FReceive(std::move(receive)) {}

    // INIT with `version`; reads VERSION. False when none came.
    bool Init(uint32_t version);
    uint32_t ServerVersion = 0;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> Extensions;
    const std::vector<uint8_t>* FindExtension(const std::string& name) const;
    // The version whose layouts the client uses (ServerVersion after Init).
    int Version = 3;

    // ---- Raw access ----
    void SendBytes(std::span<const uint8_t> bytes) { FSend(bytes); }
    // Frames `body` (type byte included) and sends it.
    void SendPacket(std::span<const uint8_t> body);
    // type, a fresh id, then `fields`; returns the id.
    uint32_t SendRequest(uint8_t type, std::span<const uint8_t> fields);
    std::optional<std::vector<uint8_t>> ReadPacket();
    // Reads one packet and decodes it as a reply of the current version.
    std::optional<TReply> ReadReply();
    TReply Request(uint8_t type, std::span<const uint8_t> fields);
    TReply Decode(std::vector<uint8_t> body) const;
    uint32_t NextId() { return ++FLastId; }

    // ---- Requests ----
    TReply OpenV3(const std::string& path, uint32_t pflags, const TClientAttrs& attrs = {});
    TReply OpenV5(const std::string& path, uint32_t access, uint32_t flags, const TClientAttrs& attrs = {});
    TReply Close(std::span<const uint8_t> handle);
    TReply Read(std::span<const uint8_t> handle, uint64_t offset, uint32_t length);
    TReply Write(std::span<const uint8_t> handle, uint64_t offset, std::span<const uint8_t> data);
    TReply LStat(const std::string& path);
    TReply Stat(const std::string& path);
    TReply FStat(std::span<const uint8_t> handle);
    TReply SetStat(const std::string& path, const TClientAttrs& attrs);
    TReply FSetStat(std::span<const uint8_t> handle, const TClientAttrs& attrs);
    TReply OpenDir(const std::string& path);
    TReply ReadDir(std::span<const uint8_t> handle);
    TReply Remove(const std::string& path);
    TReply MkDir(const std::string& path, const TClientAttrs& attrs = {});
    TReply RmDir(const std::string& path);
    // control < 0: no control byte (and no compose paths).
    TReply RealPath(const std::string& path, int control = -1, const std::vector<std::string>& compose = {});
    // flags: on the wire from version 5.
    TReply Rename(const std::string& from, const std::string& to, uint32_t flags = 0);
    TReply ReadLink(const std::string& path);
    TReply SymLink(const std::string& first, const std::string& second);
    TReply Link(const std::string& newLink, const std::string& existing, bool symbolic);
    TReply Block(std::span<const uint8_t> handle, uint64_t offset, uint64_t length, uint32_t mask);
    TReply Unblock(std::span<const uint8_t> handle, uint64_t offset, uint64_t length);
    TReply Extended(const std::string& name, std::span<const uint8_t> data);
    // The extended requests, each in its documented layout.
    TReply SpaceAvailable(const std::string& path);
    TReply StatVFS(const std::string& path);
    TReply CopyFile(const std::string& source, const std::string& destination, bool overwrite);
    // length 0: to the end of the source.
    TReply CopyData(std::span<const uint8_t> readFrom, uint64_t readOffset, uint64_t length,
                    std::span<const uint8_t> writeTo, uint64_t writeOffset);
    TReply GetTempFolder() { return Extended("get-temp-folder", {}); }
    TReply MakeTempFolder() { return Extended("make-temp-folder", {}); }
    TReply TextSeek(std::span<const uint8_t> handle, uint64_t line);
    // Reads a whole listing: NAME batches until status 1. Returns the names;
    // batches receives the size of each batch.
    std::vector<TNameEntry> ReadWholeDir(std::span<const uint8_t> handle, std::vector<size_t>* batches = nullptr);

private:
    TSendFn FSend;
    TReceiveFn FReceive;
    std::vector<uint8_t> FIn;
    uint32_t FLastId = 0;
};

}  // namespace pellbox::sftptest
