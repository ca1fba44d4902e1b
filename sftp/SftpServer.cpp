// TSFTPServer: framing, INIT and VERSION, the handle table, the reply builders
// and the dispatch of requests to their handlers (SftpRequests.cpp,
// SftpDirectory.cpp, SftpExtendedRequests.cpp).

#include "sftp/SftpServer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace pellbox {

TSFTPServer::TSFTPServer()
    : FInBuffer(sftplimits::kBufferSize),
      FOutBuffer(sftplimits::kBufferSize),
      FSupported(std::make_unique<TSftpSupportedExtension>()),
      FHandles(sftplimits::kInitialHandles),
      FFileInfos(sftplimits::kFileInfoCount) {
    FComment.reserve(256);
    FExtendedResponse.reserve(256);
}

TSFTPServer::~TSFTPServer() = default;

void TSFTPServer::SetServerVersion(int v) {
    v = std::clamp(v, 0, 6);
    FServerVersion = v;
    FVersion = TSftpVersion(v);
}

void TSFTPServer::SetRemoteCharset(const std::string& charset) {
    FRemoteCharset = charset;
    FCodec.SetRemoteCharset(charset);
}

size_t TSFTPServer::OpenHandleCount() const {
    return size_t(std::count_if(FHandles.begin(), FHandles.end(), [](const TSftpHandle& h) { return h.FAllocated; }));
}

// ---- Session ----------------------------------------------------------------------------------------

void TSFTPServer::Open() {
    std::lock_guard lock(FSharedResource);
    FInStart = FInBufferIndex = 0;
    FSkipRemaining = 0;
    FActive = true;
}

void TSFTPServer::Close() {
    std::lock_guard lock(FSharedResource);
    CloseLocked();
}

void TSFTPServer::EndHandle(TSftpHandle& h) {
    int code = 0;
    std::string comment;
    if (h.FDirectory) {
        if (OnFindClose) OnFindClose(*this, h.FData, code, comment);
    } else {
        if (OnCloseHandle) OnCloseHandle(*this, h.FData, code, comment);
    }
}

void TSFTPServer::CloseLocked() {
    if (!FActive) return;
    for (auto& h : FHandles) {
        if (!h.FAllocated) continue;
        h.FAllocated = false;
        // One failing close must not keep the others open.
        try {
            EndHandle(h);
        } catch (const std::runtime_error&) {
        }
    }
    FActive = false;
    if (OnClose) OnClose(*this);
    FInStart = FInBufferIndex = 0;
    FSkipRemaining = 0;
}

void TSFTPServer::DoError(int code, const std::string& comment) {
    if (OnError) OnError(*this, code, comment);
}

// ---- Framing ------------------------------------------------------------------------------------------

size_t TSFTPServer::PendingInputBytes() const {
    std::lock_guard lock(FSharedResource);
    return FInBufferIndex - FInStart;
}

bool TSFTPServer::HasCompletePacket() const {
    std::lock_guard lock(FSharedResource);
    const size_t avail = FInBufferIndex - FInStart;
    if (FSkipRemaining > 0) return avail > 0;
    if (avail < 4) return false;
    const uint32_t len = GetUInt32BE(FInBuffer.data() + FInStart);
    // A length out of range is "complete" too: handling it ends the session.
    if (len < 1 || len > sftplimits::kMaxSkippedBody) return true;
    // An oversized request is answered once its type and id are in.
    if (len > sftplimits::kMaxBody) return avail >= 9;
    return avail - 4 >= len;
}

void TSFTPServer::DataAvailable() {
    std::lock_guard lock(FSharedResource);
    if (!FActive) {
        // The session has ended: input is taken and dropped, never framed.
        if (OnReceive) {
            size_t written = 0;
            OnReceive(*this, std::span<uint8_t>(FInBuffer), written);
        }
        FInStart = FInBufferIndex = 0;
        return;
    }
    if (!HasCompletePacket()) {
        // Only the tail of a partial packet is moved to the front.
        if (FInStart > 0) {
            std::memmove(FInBuffer.data(), FInBuffer.data() + FInStart, FInBufferIndex - FInStart);
            FInBufferIndex -= FInStart;
            FInStart = 0;
        }
        // The buffer grows to the largest request only when one arrives.
        if (FInBufferIndex >= 4 && FInBuffer.size() < sftplimits::kMaxBuffer &&
            GetUInt32BE(FInBuffer.data()) <= sftplimits::kMaxBody &&
            GetUInt32BE(FInBuffer.data()) + size_t(4) > FInBuffer.size())
            FInBuffer.resize(sftplimits::kMaxBuffer);
        const size_t room = FInBuffer.size() - FInBufferIndex;
        if (room > 0 && OnReceive) {
            size_t written = 0;
            OnReceive(*this, std::span<uint8_t>(FInBuffer.data() + FInBufferIndex, room), written);
            FInBufferIndex += std::min(written, room);
        }
    }
    HandleBuffered();
}

void TSFTPServer::HandleBuffered() {
    size_t handled = 0;
    while (FActive) {
        if (FSkipRemaining > 0) {
            // The body of an oversized request, dropped as it comes in.
            const size_t n = size_t(std::min<uint64_t>(FSkipRemaining, FInBufferIndex - FInStart));
            FInStart += n;
            FSkipRemaining -= n;
            if (FSkipRemaining > 0) break;
            continue;
        }
        if (FInBufferIndex - FInStart < 4) break;
        const uint32_t len = GetUInt32BE(FInBuffer.data() + FInStart);
        if (len < 1 || len > sftplimits::kMaxSkippedBody) {
            DoError(kSftpInvalidPacket, sftpmsg::kInvalidPacketSize);
            CloseLocked();
            return;
        }
        if (len > sftplimits::kMaxBody) {
            if (FInBufferIndex - FInStart < 9) break;
            if (!SkipOversized(len)) return;
            if (FMaxPacketsPerCall != 0 && ++handled >= FMaxPacketsPerCall) break;
            continue;
        }
        if (FInBufferIndex - FInStart - 4 < len) break;
        std::span<const uint8_t> body(FInBuffer.data() + FInStart + 4, len);
        FInStart += 4 + size_t(len);
        HandlePacket(body);
        if (FMaxPacketsPerCall != 0 && ++handled >= FMaxPacketsPerCall) break;
        if (FStopCheck && FStopCheck()) break;
    }
    if (FInStart == FInBufferIndex) FInStart = FInBufferIndex = 0;
}

bool TSFTPServer::SkipOversized(uint32_t length) {
    const uint8_t* header = FInBuffer.data() + FInStart;
    const uint8_t type = header[4];
    const uint32_t id = GetUInt32BE(header + 5);
    const std::string text = std::string(sftpmsg::kRequestTooLong) + ": " + std::to_string(length) +
                             " bytes, at most " + std::to_string(sftplimits::kMaxBody) + " accepted";
    if (type == sftp::kInit || type == sftp::kVersion) {
        // Those are a few bytes long: the stream is not SFTP any more.
        DoError(kSftpInvalidPacket, text);
        CloseLocked();
        return false;
    }
    DoError(kSftpInvalidPacket, text);
    SendStatus(id, SSH_FX_BAD_MESSAGE, text);
    FInStart += 9;
    FSkipRemaining = uint64_t(length) - 5;
    return true;
}

// ---- Dispatch ------------------------------------------------------------------------------------------


void TSFTPServer::HandlePacket(std::span<const uint8_t> body) {
    uint32_t id = 0;
    try {
        TSftpReader r(body);
        const uint8_t type = r.ReadByte();
        if (type == sftp::kInit) {
            HandleInit(r, body.size());
            return;
        }
        id = r.ReadUInt32();
        // Request type -> handler; types without one are answered with status 8.
        static constexpr auto kTable = [] {
            std::array<THandler, 24> t{};
            t[sftp::kOpen] = &TSFTPServer::HandleOpen;
            t[sftp::kClose] = &TSFTPServer::HandleClose;
            t[sftp::kRead] = &TSFTPServer::HandleRead;
            t[sftp::kWrite] = &TSFTPServer::HandleWrite;
            t[sftp::kLStat] = &TSFTPServer::HandleLStat;
            t[sftp::kFStat] = &TSFTPServer::HandleFStat;
            t[sftp::kSetStat] = &TSFTPServer::HandleSetStat;
            t[sftp::kFSetStat] = &TSFTPServer::HandleFSetStat;
            t[sftp::kOpenDir] = &TSFTPServer::HandleOpenDir;
            t[sftp::kReadDir] = &TSFTPServer::HandleReadDir;
            t[sftp::kRemove] = &TSFTPServer::HandleRemove;
            t[sftp::kMkDir] = &TSFTPServer::HandleMkDir;
            t[sftp::kRmDir] = &TSFTPServer::HandleRmDir;
            t[sftp::kRealPath] = &TSFTPServer::HandleRealPath;
            t[sftp::kStat] = &TSFTPServer::HandleStat;
            t[sftp::kRename] = &TSFTPServer::HandleRename;
            t[sftp::kReadLink] = &TSFTPServer::HandleReadLink;
            t[sftp::kSymLink] = &TSFTPServer::HandleSymLink;
            t[sftp::kLink] = &TSFTPServer::HandleLink;
            t[sftp::kBlock] = &TSFTPServer::HandleBlock;
            t[sftp::kUnblock] = &TSFTPServer::HandleUnblock;
            return t;
        }();
        if (type == sftp::kExtended) {
            HandleExtended(r, id);
        } else if (type < kTable.size() && kTable[type]) {
            (this->*kTable[type])(r, id);
        } else {
            SendStatus(id, SSH_FX_OP_UNSUPPORTED, sftpmsg::kUnsupportedPacketType);
        }
    } catch (const ESFTPStatusError& e) {
        SendStatus(id, e.Code(), e.what());
    } catch (const std::runtime_error&) {
        // A short or over-long field, a malformed attribute block, or an
        // ordinary failure inside a handler. Fatal kinds are not caught.
        SendStatus(id, SSH_FX_BAD_MESSAGE, sftpmsg::kInvalidPacket);
    }
}

// ---- INIT and VERSION ----------------------------------------------------------------------------

void TSFTPServer::HandleInit(TSftpReader& r, size_t bodySize) {
    if (bodySize != 5) DoError(kSftpInvalidPacket, sftpmsg::kInvalidPacketSize);
    FClientVersion = r.ReadUInt32();
    SendVersion();
}

void TSFTPServer::SendVersion() {
    int chosen = -1;
    for (int v = int(std::min<uint32_t>(FClientVersion, 6)); v >= 0; --v)
        if (FVersions & SftpVersionBit(v)) {
            chosen = v;
            break;
        }
    if (chosen < 0) {
        DoError(kSftpUnsupportedVersion, sftpmsg::kUnsupportedVersion);
        // No version in common: the session is over (the client gets no VERSION).
        CloseLocked();
        return;
    }
    SetServerVersion(chosen);

    const bool translationControl = chosen == 6 && !FFilenameCharset.empty() && FFilenameCharset != "utf8";
    TSftpWriter w(std::span<uint8_t>(FOutBuffer.data(), sftplimits::kBufferSize), 4);
    w.WriteByte(sftp::kVersion).WriteUInt32(uint32_t(chosen));
    if (chosen > 2) {
        TSftpNewlineExtension newline;
        newline.SetNewline(FNewLineConvention);
        newline.Write(w);
        FSupported->Version = chosen < 5 ? 1 : 2;
        AnnouncedSupport(translationControl).Write(w);
    }
    FVersionSelect = false;
    if (chosen > 2) {
        TSftpVersionsExtension versions;
        versions.Versions = FVersions;
        versions.Write(w);
        FVersionSelect = true;
    }
    FFTranslationControl = false;
    if (chosen > 3 || FUseUTF8OnSFTP3) {
        FNegotiatedCharset = "utf8";
        FUseUTF8 = true;
    } else {
        FNegotiatedCharset.clear();
        FUseUTF8 = false;
    }
    if (translationControl) {
        TSftpFilenameCharsetExtension charset;
        charset.Charset = FFilenameCharset;
        charset.Write(w);
        FFTranslationControl = true;
    }
    if (chosen > 2) {
        TSftpVendorIDExtension vendor;
        vendor.SetUseUTF8(FUseUTF8);
        vendor.SetRemoteCharset(FRemoteCharset);
        bool send = true;
        if (OnSendVendorID) OnSendVendorID(*this, vendor, send);
        if (send) vendor.Write(w);
        WriteOpenSSHPairs(w);
    }
    SendPacket(w, 0);
    if (OnOpen) OnOpen(*this);
}

TSftpSupportedExtension TSFTPServer::AnnouncedSupport(bool translationControl) const {
    TSftpSupportedExtension announced = *FSupported;
    const auto served = [&](const std::string& name) {
        if (name == "filename-translation-control") return translationControl;
        if (name == "text-seek") return bool(OnTextSeek);
        if (name == "check-file") return OnRequestFileHash || OnRequestFileHashByHandle;
        if (name == "space-available") return bool(OnRequestAvailableSpace);
        if (name == "statvfs@openssh.com") return bool(OnRequestStatVFS);
        if (name == "home-directory") return bool(OnRequestHomeDirectory);
        if (name == "copy-file") return bool(OnCopyRemoteFile);
        if (name == "copy-data") return bool(OnCopyRemoteData);
        if (name == "get-temp-folder") return bool(OnRequestTempFolder);
        if (name == "make-temp-folder") return bool(OnMakeTempFolder);
        if (name == "posix-rename@openssh.com") return bool(OnRenameFile);
        return true;  // answered by the engine itself, or by the owner's catch-all
    };
    std::erase_if(announced.SupportedExtensions, [&](const std::string& name) { return !served(name); });
    return announced;
}

void TSFTPServer::WriteOpenSSHPairs(TSftpWriter& w) const {
    struct TPair {
        std::string_view Name;
        std::string_view Version;
        bool Served;
    };
    // OpenSSH's client looks for these by name in VERSION; each is announced
    // only when its event is attached, so what is announced is answered.
    const TPair pairs[] = {
        {"statvfs@openssh.com", "2", bool(OnRequestStatVFS)},
        {"copy-data", "1", bool(OnCopyRemoteData)},
        {"posix-rename@openssh.com", "1", bool(OnRenameFile)},
        {"limits@openssh.com", "1", true},
    };
    for (const TPair& p : pairs)
        if (p.Served) w.WriteString(p.Name).WriteString(p.Version);
}

// ---- Handle table ------------------------------------------------------------------------------

int TSFTPServer::AllocateHandle() {
    auto it = std::find_if(FHandles.begin(), FHandles.end(), [](const TSftpHandle& h) { return !h.FAllocated; });
    size_t index;
    if (it != FHandles.end()) {
        index = size_t(it - FHandles.begin());
    } else {
        if (FHandles.size() >= sftplimits::kMaxHandles) return -1;
        index = FHandles.size();
        FHandles.resize(std::min(FHandles.size() + sftplimits::kHandleGrowth, sftplimits::kMaxHandles));
    }
    TSftpHandle& h = FHandles[index];
    h.FAllocated = false;
    h.FName.clear();
    h.FInfo.Clear();
    h.FInfoUsed = false;
    h.FEof = false;
    h.FData = nullptr;
    h.FDirectory = false;
    return int(index);
}

TSftpHandle* TSFTPServer::FindHandle(std::span<const uint8_t> handle) {
    if (handle.size() != 4) return nullptr;
    const uint32_t index = GetUInt32BE(handle.data());
    if (index >= FHandles.size() || !FHandles[index].FAllocated) return nullptr;
    return &FHandles[index];
}

TSftpHandle* TSFTPServer::RequireHandle(std::span<const uint8_t> handle, uint32_t id, THandleKind kind) {
    TSftpHandle* h = FindHandle(handle);
    // A file request on a directory handle (or the reverse) would hand the
    // owner an object of the wrong kind: it is an invalid handle.
    if (h && ((kind == THandleKind::hkFile && h->FDirectory) || (kind == THandleKind::hkDirectory && !h->FDirectory)))
        h = nullptr;
    if (!h) SendStatus(id, SSH_FX_INVALID_HANDLE, sftpmsg::kInvalidHandle);
    return h;
}

// ---- Replies ---------------------------------------------------------------------------------------

TSftpWriter TSFTPServer::StartReply(uint8_t type, uint32_t id, size_t maxBody) {
    // The send buffer grows to the largest reply only for a READ that needs it.
    if (FOutBuffer.size() < maxBody + 4) FOutBuffer.resize(std::max(maxBody + 4, sftplimits::kMaxBuffer));
    TSftpWriter w(std::span<uint8_t>(FOutBuffer.data(), maxBody + 4), 4);
    w.WriteByte(type).WriteUInt32(id);
    return w;
}

void TSFTPServer::SendPacket(TSftpWriter& w, uint32_t id) {
    if (w.Overflow()) {
        TSftpWriter s = StartReply(sftp::kStatus, id);
        s.WriteUInt32(SSH_FX_FAILURE).WriteString(std::string_view(sftpmsg::kReplyTooLarge)).WriteString(FLangTag);
        SendPacket(s, id);
        return;
    }
    const size_t size = w.Position();
    PutUInt32BE(FOutBuffer.data(), uint32_t(size - 4));
    if (OnSend) OnSend(*this, std::span<const uint8_t>(FOutBuffer.data(), size));
}

void TSFTPServer::SendStatus(uint32_t id, int code, std::string_view message) {
    // Whoever chose the code (the engine itself or an owner's event), the
    // client only ever meets codes its version defines.
    code = SftpStatusForVersion(code, FServerVersion);
    TSftpWriter w = StartReply(sftp::kStatus, id);
    w.WriteUInt32(uint32_t(code)).WriteName(message, FCodec).WriteName(FLangTag, FCodec);
    if (w.Overflow()) {
        // A message too long for one packet: the status goes without it.
        w = StartReply(sftp::kStatus, id);
        w.WriteUInt32(uint32_t(code)).WriteString(std::string_view()).WriteString(std::string_view());
    }
    SendPacket(w, id);
}

void TSFTPServer::SendHandle(uint32_t id, size_t index) {
    TSftpWriter w = StartReply(sftp::kHandle, id);
    uint8_t handle[4];
    PutUInt32BE(handle, uint32_t(index));
    w.WriteString(std::span<const uint8_t>(handle, 4));
    SendPacket(w, id);
}

void TSFTPServer::SendName(uint32_t id, const std::string& path) {
    TSftpWriter w = StartReply(sftp::kName, id);
    w.WriteUInt32(1).WriteName(path, FCodec);
    if (FServerVersion < 4) w.WriteName(path, FCodec);
    TSftpFileAttributes::WriteEmpty(w, FServerVersion);
    if (IsV6()) w.WriteBoolean(true);
    SendPacket(w, id);
}

void TSFTPServer::SendNameInfo(uint32_t id, const TSftpFileInfo& info) {
    TSftpWriter w = StartReply(sftp::kName, id);
    w.WriteUInt32(1).WriteName(info.Name(), FCodec);
    if (FServerVersion < 4) w.WriteName(info.LongName(), FCodec);
    info.Attributes().WriteTo(w, FServerVersion);
    if (IsV6()) w.WriteBoolean(true);
    SendPacket(w, id);
}

void TSFTPServer::SendAttrs(uint32_t id, const TSftpFileInfo& info) {
    TSftpWriter w = StartReply(sftp::kAttrs, id);
    info.Attributes().WriteTo(w, FServerVersion);
    SendPacket(w, id);
}

void TSFTPServer::SendExtendedReply(uint32_t id, std::span<const uint8_t> bytes) {
    TSftpWriter w = StartReply(sftp::kExtendedReply, id);
    w.WriteBytes(bytes);
    SendPacket(w, id);
}

void TSFTPServer::ResetStatus() {
    FErrorCode = 0;
    FComment.clear();
}

void TSFTPServer::SendResultStatus(uint32_t id, std::string_view successMessage) {
    if (FErrorCode == 0 && FComment.empty())
        SendStatus(id, 0, successMessage);
    else
        SendStatus(id, FErrorCode, FComment);
}

TSftpFileInfo& TSFTPServer::FreshInfo() {
    FStatInfo.Clear();
    FStatInfo.Attributes().SetFileTypeByte(0);
    return FStatInfo;
}

}  // namespace pellbox
