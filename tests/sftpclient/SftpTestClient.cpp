#include "sftpclient/SftpTestClient.h"

#include <stdexcept>

namespace pellbox::sftptest {

namespace {

std::span<const uint8_t> Span(const std::vector<uint8_t>& v) { return std::span<const uint8_t>(v.data(), v.size()); }

void WriteTime(TWireWriter& w, bool sub, int64_t seconds, uint32_t ns) {
    w.WriteUInt64(uint64_t(seconds));
    if (sub) w.WriteUInt32(ns);
}

void ReadTime(TWireReader& r, bool sub, int64_t& seconds, uint32_t& ns) {
    seconds = int64_t(r.ReadUInt64());
    ns = sub ? r.ReadUInt32() : 0;
}

}  // namespace

// ---- Attributes ------------------------------------------------------------------------------------

void WriteAttrs(TWireWriter& w, const TClientAttrs& a, int version) {
    const uint32_t f = a.Flags;
    w.WriteUInt32(f);
    if (version <= 3) {
        if (f & flag::Size) w.WriteUInt64(a.Size);
        if (f & flag::UidGid) w.WriteUInt32(a.Uid).WriteUInt32(a.Gid);
        if (f & flag::Permissions) w.WriteUInt32(a.Permissions);
        if (f & flag::ATime) w.WriteUInt32(uint32_t(a.ATime)).WriteUInt32(uint32_t(a.MTime));
    } else {
        const bool sub = f & flag::SubSeconds;
        w.WriteByte(a.Type);
        if (f & flag::Size) w.WriteUInt64(a.Size);
        if (version >= 6 && (f & flag::AllocationSize)) w.WriteUInt64(a.AllocationSize);
        if (f & flag::OwnerGroup) w.WriteString(a.Owner).WriteString(a.Group);
        if (f & flag::Permissions) w.WriteUInt32(a.Permissions);
        if (f & flag::ATime) WriteTime(w, sub, a.ATime, a.ATimeNs);
        if (f & flag::CreateTime) WriteTime(w, sub, a.CreateTime, a.CreateTimeNs);
        if (f & flag::MTime) WriteTime(w, sub, a.MTime, a.MTimeNs);
        if (version >= 6 && (f & flag::ChangeTime)) WriteTime(w, sub, a.ChangeTime, a.ChangeTimeNs);
        if (f & flag::Acl) {
            TWireWriter acl;
            acl.WriteUInt32(a.AclFlags).WriteUInt32(uint32_t(a.Acl.size()));
            for (const auto& e : a.Acl) acl.WriteUInt32(e.Type).WriteUInt32(e.Flags).WriteUInt32(e.Mask).WriteString(e.Who);
            w.WriteString(acl.Data());
        }
        if (version >= 5 && (f & flag::Bits)) {
            w.WriteUInt32(a.Bits);
            if (version >= 6) w.WriteUInt32(a.BitsValid);
        }
        if (version >= 6) {
            if (f & flag::TextHint) w.WriteByte(a.TextHint);
            if (f & flag::MimeType) w.WriteString(a.MimeType);
            if (f & flag::LinkCount) w.WriteUInt32(a.LinkCount);
            if (f & flag::UntranslatedName) w.WriteString(a.UntranslatedName);
        }
    }
    if (f & flag::Extended) {
        w.WriteUInt32(uint32_t(a.Extended.size()));
        for (const auto& [type, data] : a.Extended) w.WriteString(type).WriteString(data);
    }
}

std::vector<uint8_t> EncodeAttrs(const TClientAttrs& a, int version) {
    TWireWriter w;
    WriteAttrs(w, a, version);
    return w.Take();
}

TClientAttrs ReadAttrs(TWireReader& r, int version) {
    TClientAttrs a;
    const uint32_t f = a.Flags = r.ReadUInt32();
    if (version <= 3) {
        if (f & flag::Size) a.Size = r.ReadUInt64();
        if (f & flag::UidGid) {
            a.Uid = r.ReadUInt32();
            a.Gid = r.ReadUInt32();
        }
        if (f & flag::Permissions) a.Permissions = r.ReadUInt32();
        if (f & flag::ATime) {
            a.ATime = r.ReadUInt32();
            a.MTime = r.ReadUInt32();
        }
    } else {
        const bool sub = f & flag::SubSeconds;
        a.Type = r.ReadByte();
        if (f & flag::Size) a.Size = r.ReadUInt64();
        if (version >= 6 && (f & flag::AllocationSize)) a.AllocationSize = r.ReadUInt64();
        if (f & flag::OwnerGroup) {
            a.Owner = r.ReadString();
            a.Group = r.ReadString();
        }
        if (f & flag::Permissions) a.Permissions = r.ReadUInt32();
        if (f & flag::ATime) ReadTime(r, sub, a.ATime, a.ATimeNs);
        if (f & flag::CreateTime) ReadTime(r, sub, a.CreateTime, a.CreateTimeNs);
        if (f & flag::MTime) ReadTime(r, sub, a.MTime, a.MTimeNs);
        if (version >= 6 && (f & flag::ChangeTime)) ReadTime(r, sub, a.ChangeTime, a.ChangeTimeNs);
        if (f & flag::Acl) {
            TWireReader acl(r.ReadStringBytes());
            if (!acl.AtEnd()) {
                a.AclFlags = acl.ReadUInt32();
                const uint32_t n = acl.ReadUInt32();
                for (uint32_t i = 0; i < n; ++i) {
                    TClientAce e;
                    e.Type = acl.ReadUInt32();
                    e.Flags = acl.ReadUInt32();
                    e.Mask = acl.ReadUInt32();
                    e.Who = acl.ReadString();
                    a.Acl.push_back(e);
                }
            }
        }
        if (version >= 5 && (f & flag::Bits)) {
            a.Bits = r.ReadUInt32();
            if (version >= 6) a.BitsValid = r.ReadUInt32();
        }
        if (version >= 6) {
            if (f & flag::TextHint) a.TextHint = r.ReadByte();
            if (f & flag::MimeType) a.MimeType = r.ReadString();
            if (f & flag::LinkCount) a.LinkCount = r.ReadUInt32();
            if (f & flag::UntranslatedName) a.UntranslatedName = r.ReadString();
        }
    }
    if (f & flag::Extended) {
        const uint32_t n = r.ReadUInt32();
        for (uint32_t i = 0; i < n; ++i) {
            std::string type = r.ReadString();
            a.Extended.emplace_back(type, r.ReadString());
        }
    }
    return a;
}

// ---- Packets -----------------------------------------------------------------------------------------

void TSftpTestClient::SendPacket(std::span<const uint8_t> body) {
    TWireWriter w;
    w.WriteUInt32(uint32_t(body.size())).WriteBytes(body);
    FSend(w.Data());
}

uint32_t TSftpTestClient::SendRequest(uint8_t type, std::span<const uint8_t> fields) {
    const uint32_t id = NextId();
    TWireWriter w;
    w.WriteByte(type).WriteUInt32(id).WriteBytes(fields);
    SendPacket(w.Data());
    return id;
}

std::optional<std::vector<uint8_t>> TSftpTestClient::ReadPacket() {
    auto fill = [&](size_t need) {
        while (FIn.size() < need) {
            uint8_t buf[65536];
            const size_t n = FReceive(std::span<uint8_t>(buf, sizeof buf));
            if (n == 0) return false;
            FIn.insert(FIn.end(), buf, buf + n);
        }
        return true;
    };
    if (!fill(4)) return std::nullopt;
    const uint32_t len = GetUInt32BE(FIn.data());
    if (!fill(4 + size_t(len))) return std::nullopt;
    std::vector<uint8_t> body(FIn.begin() + 4, FIn.begin() + 4 + len);
    FIn.erase(FIn.begin(), FIn.begin() + 4 + len);
    return body;
}

TReply TSftpTestClient::Decode(std::vector<uint8_t> body) const {
    TReply rep;
    TWireReader r(Span(body));
    rep.Type = r.ReadByte();
    if (rep.Type == pkt::Version) {
        rep.Id = r.ReadUInt32();  // the version number
    } else {
        rep.Id = r.ReadUInt32();
        switch (rep.Type) {
            case pkt::Status:
                rep.Code = r.ReadUInt32();
                rep.Message = r.ReadString();
                rep.Language = r.ReadString();
                break;
            case pkt::Handle: {
                auto h = r.ReadStringBytes();
                rep.Handle.assign(h.begin(), h.end());
                break;
            }
            case pkt::Data: {
                auto d = r.ReadStringBytes(1 << 20);
                rep.Data.assign(d.begin(), d.end());
                break;
            }
            case pkt::Name: {
                const uint32_t n = r.ReadUInt32();
                for (uint32_t i = 0; i < n; ++i) {
                    TNameEntry e;
                    e.Name = r.ReadString();
                    if (Version <= 3) e.LongName = r.ReadString();
                    e.Attrs = ReadAttrs(r, Version);
                    rep.Names.push_back(std::move(e));
                }
                if (Version >= 6 && !r.AtEnd()) rep.EndOfList = r.ReadBoolean();
                break;
            }
            case pkt::Attrs: rep.Attrs = ReadAttrs(r, Version); break;
            case pkt::ExtendedReply: {
                auto d = r.ReadRest();
                rep.Data.assign(d.begin(), d.end());
                break;
            }
            default: break;
        }
        if (rep.Type != pkt::ExtendedReply) r.ExpectEnd("SFTP reply");
    }
    rep.Body = std::move(body);
    return rep;
}

std::optional<TReply> TSftpTestClient::ReadReply() {
    auto body = ReadPacket();
    if (!body) return std::nullopt;
    return Decode(std::move(*body));
}

TReply TSftpTestClient::Request(uint8_t type, std::span<const uint8_t> fields) {
    const uint32_t id = SendRequest(type, fields);
    auto rep = ReadReply();
    if (!rep) throw std::runtime_error("no reply to SFTP request type " + std::to_string(type));
    if (rep->Id != id) throw std::runtime_error("reply id " + std::to_string(rep->Id) + " for request " + std::to_string(id));
    return *rep;
}

bool TSftpTestClient::Init(uint32_t version) {
    TWireWriter w;
    w.WriteByte(pkt::Init).WriteUInt32(version);
    SendPacket(w.Data());
    auto body = ReadPacket();
    if (!body) return false;
    TWireReader r(Span(*body));
    if (r.ReadByte() != pkt::Version) throw std::runtime_error("expected VERSION");
    ServerVersion = r.ReadUInt32();
    Version = int(ServerVersion);
    Extensions.clear();
    while (!r.AtEnd()) {
        std::string name = r.ReadString();
        auto data = r.ReadStringBytes();
        Extensions.emplace_back(name, std::vector<uint8_t>(data.begin(), data.end()));
    }
    return true;
}

const std::vector<uint8_t>* TSftpTestClient::FindExtension(const std::string& name) const {
    for (const auto& [n, d] : Extensions)
        if (n == name) return &d;
    return nullptr;
}

// ---- Requests ------------------------------------------------------------------------------------------

TReply TSftpTestClient::OpenV3(const std::string& path, uint32_t pflags, const TClientAttrs& attrs) {
    TWireWriter w;
    w.WriteString(path).WriteUInt32(pflags);
    WriteAttrs(w, attrs, Version);
    return Request(pkt::Open, w.Data());
}

TReply TSftpTestClient::OpenV5(const std::string& path, uint32_t access, uint32_t flags, const TClientAttrs& attrs) {
    TWireWriter w;
    w.WriteString(path).WriteUInt32(access).WriteUInt32(flags);
    WriteAttrs(w, attrs, Version);
    return Request(pkt::Open, w.Data());
}

TReply TSftpTestClient::Close(std::span<const uint8_t> handle) {
    TWireWriter w;
    w.WriteString(handle);
    return Request(pkt::Close, w.Data());
}

TReply TSftpTestClient::Read(std::span<const uint8_t> handle, uint64_t offset, uint32_t length) {
    TWireWriter w;
    w.WriteString(handle).WriteUInt64(offset).WriteUInt32(length);
    return Request(pkt::Read, w.Data());
}

TReply TSftpTestClient::Write(std::span<const uint8_t> handle, uint64_t offset, std::span<const uint8_t> data) {
    TWireWriter w;
    w.WriteString(handle).WriteUInt64(offset).WriteString(data);
    return Request(pkt::Write, w.Data());
}

TReply TSftpTestClient::LStat(const std::string& path) {
    TWireWriter w;
    w.WriteString(path);
    if (Version >= 4) w.WriteUInt32(0xFFFFFFFF);
    return Request(pkt::LStat, w.Data());
}

TReply TSftpTestClient::Stat(const std::string& path) {
    TWireWriter w;
    w.WriteString(path);
    if (Version >= 4) w.WriteUInt32(0xFFFFFFFF);
    return Request(pkt::Stat, w.Data());
}

TReply TSftpTestClient::FStat(std::span<const uint8_t> handle) {
    TWireWriter w;
    w.WriteString(handle);
    if (Version >= 4) w.WriteUInt32(0xFFFFFFFF);
    return Request(pkt::FStat, w.Data());
}

TReply TSftpTestClient::SetStat(const std::string& path, const TClientAttrs& attrs) {
    TWireWriter w;
    w.WriteString(path);
    WriteAttrs(w, attrs, Version);
    return Request(pkt::SetStat, w.Data());
}

TReply TSftpTestClient::FSetStat(std::span<const uint8_t> handle, const TClientAttrs& attrs) {
    TWireWriter w;
    w.WriteString(handle);
    WriteAttrs(w, attrs, Version);
    return Request(pkt::FSetStat, w.Data());
}

TReply TSftpTestClient::OpenDir(const std::string& path) {
    TWireWriter w;
    w.WriteString(path);
    return Request(pkt::OpenDir, w.Data());
}

TReply TSftpTestClient::ReadDir(std::span<const uint8_t> handle) {
    TWireWriter w;
    w.WriteString(handle);
    return Request(pkt::ReadDir, w.Data());
}

TReply TSftpTestClient::Remove(const std::string& path) {
    TWireWriter w;
    w.WriteString(path);
    return Request(pkt::Remove, w.Data());
}

TReply TSftpTestClient::MkDir(const std::string& path, const TClientAttrs& attrs) {
    TWireWriter w;
    w.WriteString(path);
    WriteAttrs(w, attrs, Version);
    return Request(pkt::MkDir, w.Data());
}

TReply TSftpTestClient::RmDir(const std::string& path) {
    TWireWriter w;
    w.WriteString(path);
    return Request(pkt::RmDir, w.Data());
}

TReply TSftpTestClient::RealPath(const std::string& path, int control, const std::vector<std::string>& compose) {
    TWireWriter w;
    w.WriteString(path);
    if (control >= 0) {
        w.WriteByte(uint8_t(control));
        for (const auto& c : compose) w.WriteString(c);
    }
    return Request(pkt::RealPath, w.Data());
}

TReply TSftpTestClient::Rename(const std::string& from, const std::string& to, uint32_t flags) {
    TWireWriter w;
    w.WriteString(from).WriteString(to);
    if (Version >= 5) w.WriteUInt32(flags);
    return Request(pkt::Rename, w.Data());
}

TReply TSftpTestClient::ReadLink(const std::string& path) {
    TWireWriter w;
    w.WriteString(path);
    return Request(pkt::ReadLink, w.Data());
}

TReply TSftpTestClient::SymLink(const std::string& first, const std::string& second) {
    TWireWriter w;
    w.WriteString(first).WriteString(second);
    return Request(pkt::SymLink, w.Data());
}

TReply TSftpTestClient::Link(const std::string& newLink, const std::string& existing, bool symbolic) {
    TWireWriter w;
    w.WriteString(newLink).WriteString(existing).WriteBoolean(symbolic);
    return Request(pkt::Link, w.Data());
}

TReply TSftpTestClient::Block(std::span<const uint8_t> handle, uint64_t offset, uint64_t length, uint32_t mask) {
    TWireWriter w;
    w.WriteString(handle).WriteUInt64(offset).WriteUInt64(length).WriteUInt32(mask);
    return Request(pkt::Block, w.Data());
}

TReply TSftpTestClient::Unblock(std::span<const uint8_t> handle, uint64_t offset, uint64_t length) {
    TWireWriter w;
    w.WriteString(handle).WriteUInt64(offset).WriteUInt64(length);
    return Request(pkt::Unblock, w.Data());
}

TReply TSftpTestClient::Extended(const std::string& name, std::span<const uint8_t> data) {
    TWireWriter w;
    w.WriteString(name).WriteBytes(data);
    return Request(pkt::Extended, w.Data());
}

TReply TSftpTestClient::SpaceAvailable(const std::string& path) {
    TWireWriter w;
    w.WriteString(path);
    return Extended("space-available", w.Data());
}

TReply TSftpTestClient::StatVFS(const std::string& path) {
    TWireWriter w;
    w.WriteString(path);
    return Extended("statvfs@openssh.com", w.Data());
}

TReply TSftpTestClient::CopyFile(const std::string& source, const std::string& destination, bool overwrite) {
    TWireWriter w;
    w.WriteString(source).WriteString(destination).WriteBoolean(overwrite);
    return Extended("copy-file", w.Data());
}

TReply TSftpTestClient::CopyData(std::span<const uint8_t> readFrom, uint64_t readOffset, uint64_t length,
                                 std::span<const uint8_t> writeTo, uint64_t writeOffset) {
    TWireWriter w;
    w.WriteString(readFrom).WriteUInt64(readOffset).WriteUInt64(length).WriteString(writeTo).WriteUInt64(writeOffset);
    return Extended("copy-data", w.Data());
}

TReply TSftpTestClient::TextSeek(std::span<const uint8_t> handle, uint64_t line) {
    TWireWriter w;
    w.WriteString(handle).WriteUInt64(line);
    return Extended("text-seek", w.Data());
}

std::optional<TClientSpace> DecodeSpace(const TReply& reply) {
    if (reply.Type != pkt::ExtendedReply || reply.Data.size() < 36) return std::nullopt;
    TWireReader r(Span(reply.Data));
    TClientSpace s;
    s.BytesOnDevice = r.ReadUInt64();
    s.UnusedBytesOnDevice = r.ReadUInt64();
    s.BytesAvailableToUser = r.ReadUInt64();
    s.UnusedBytesAvailableToUser = r.ReadUInt64();
    s.BytesPerAllocationUnit = r.ReadUInt32();
    return s;
}

std::optional<TClientStatVFS> DecodeStatVFS(const TReply& reply) {
    if (reply.Type != pkt::ExtendedReply || reply.Data.size() < 88) return std::nullopt;
    TWireReader r(Span(reply.Data));
    TClientStatVFS v;
    for (uint64_t* f : {&v.BSize, &v.FRSize, &v.Blocks, &v.BFree, &v.BAvail, &v.Files, &v.FFree, &v.FAvail, &v.FSid,
                        &v.Flag, &v.NameMax})
        *f = r.ReadUInt64();
    return v;
}

std::vector<TNameEntry> TSftpTestClient::ReadWholeDir(std::span<const uint8_t> handle, std::vector<size_t>* batches) {
    std::vector<TNameEntry> all;
    for (int guard = 0; guard < 100000; ++guard) {
        TReply rep = ReadDir(handle);
        if (rep.Type == pkt::Status) {
            if (rep.Code != 1) throw std::runtime_error("listing failed with status " + std::to_string(rep.Code));
            return all;
        }
        if (rep.Type != pkt::Name) throw std::runtime_error("unexpected reply to READDIR");
        if (batches) batches->push_back(rep.Names.size());
        for (auto& e : rep.Names) all.push_back(std::move(e));
        if (rep.EndOfList.value_or(false)) return all;
    }
    throw std::runtime_error("listing does not end");
}

}  // namespace pellbox::sftptest
