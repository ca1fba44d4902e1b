// TSFTPServer: EXTENDED requests. The name is looked up byte for byte in one
// table; an extension whose event has no handler, and every name not in the
// table, ends in the catch-all (status 8 "Unsupported extension" unless
// OnExtendedRequest answers).

#include <algorithm>
#include <string_view>

#include "sftp/SftpServer.h"

namespace pellbox {

namespace {

struct TExtensionEntry {
    std::string_view Name;
    TSFTPServer::TExtHandler Handler;
};

bool NameIs(std::span<const uint8_t> name, std::string_view text) {
    return name.size() == text.size() && std::equal(text.begin(), text.end(), name.begin());
}

// Reads one name from extension data; a malformed one counts as empty.
std::string ReadNameOrEmpty(std::span<const uint8_t> data, const TSftpNameCodec& codec) {
    try {
        TSftpReader r(data);
        return r.ReadName(codec);
    } catch (const ESFTPError&) {
        return std::string();
    }
}

}  // namespace

void TSFTPServer::HandleExtended(TSftpReader& r, uint32_t id) {
    static const TExtensionEntry kExtensions[] = {
        {"text-seek", &TSFTPServer::HandleTextSeek},
        {"version-select", &TSFTPServer::HandleVersionSelect},
        {"filename-translation-control", &TSFTPServer::HandleFilenameTranslationControl},
        {"vendor-id", &TSFTPServer::HandleVendorID},
        {"check-file-handle", &TSFTPServer::HandleCheckFile},
        {"check-file-name", &TSFTPServer::HandleCheckFile},
        {"space-available", &TSFTPServer::HandleSpaceAvailable},
        {"statvfs@openssh.com", &TSFTPServer::HandleStatVFS},
        {"copy-file", &TSFTPServer::HandleCopyFile},
        {"copy-data", &TSFTPServer::HandleCopyData},
        {"home-directory", &TSFTPServer::HandleHomeDirectory},
        {"get-temp-folder", &TSFTPServer::HandleTempFolder},
        {"make-temp-folder", &TSFTPServer::HandleTempFolder},
        {"posix-rename@openssh.com", &TSFTPServer::HandlePosixRename},
        {"limits@openssh.com", &TSFTPServer::HandleLimits},
    };
    auto name = r.ReadStringBytes();
    auto data = r.ReadRest();
    for (const auto& e : kExtensions)
        if (NameIs(name, e.Name)) {
            (this->*e.Handler)(name, data, id);
            return;
        }
    HandleUnsupportedExtension(name, data, id);
}

void TSFTPServer::HandleUnsupportedExtension(std::span<const uint8_t> name, std::span<const uint8_t> data,
                                             uint32_t id) {
    RaiseUnsupported(name, data, id);
}

void TSFTPServer::RaiseUnsupported(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id) {
    FErrorCode = SSH_FX_OP_UNSUPPORTED;
    FComment = sftpmsg::kUnsupportedExtension;
    FExtendedResponse.clear();
    if (OnExtendedRequest) OnExtendedRequest(*this, Latin1ToText(name), data, FExtendedResponse, FErrorCode, FComment);
    if (FErrorCode != 0)
        SendStatus(id, FErrorCode, FComment);
    else
        SendExtendedReply(id, FExtendedResponse);
}

// ---- Protocol state ----------------------------------------------------------------------------------

void TSFTPServer::HandleVersionSelect(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id) {
    TSftpVersionSelectExtension request;
    request.SetExtType(std::vector<uint8_t>(name.begin(), name.end()));
    request.SetExtData(std::vector<uint8_t>(data.begin(), data.end()));
    if (!FVersionSelect || !request.LoadFromBuffer()) {
        SendStatus(id, kSftpInvalidPacket, sftpmsg::kInvalidPacket);
        CloseLocked();
        return;
    }
    if (!(FVersions & SftpVersionBit(request.Version))) {
        SendStatus(id, kSftpUnsupportedVersion, sftpmsg::kUnsupportedVersion);
        CloseLocked();
        return;
    }
    SetServerVersion(request.Version);
    SendStatus(id, SSH_FX_OK, {});
    if (OnVersionChange) OnVersionChange(*this, FVersion);
}

void TSFTPServer::HandleFilenameTranslationControl(std::span<const uint8_t> name, std::span<const uint8_t> data,
                                                   uint32_t id) {
    if (!FFTranslationControl) {
        SendStatus(id, SSH_FX_OP_UNSUPPORTED, sftpmsg::kUnsupportedExtension);
        return;
    }
    TSftpFilenameTranslationExtension request;
    request.SetExtType(std::vector<uint8_t>(name.begin(), name.end()));
    request.SetExtData(std::vector<uint8_t>(data.begin(), data.end()));
    if (!request.LoadFromBuffer()) {
        SendStatus(id, kSftpInvalidPacket, sftpmsg::kInvalidPacket);
        CloseLocked();
        return;
    }
    SendStatus(id, SSH_FX_OK, {});
    if (request.DoTranslate) {
        FNegotiatedCharset = "utf8";
        FUseUTF8 = true;
    } else {
        FNegotiatedCharset = FFilenameCharset;
        FUseUTF8 = false;
    }
}

void TSFTPServer::HandleVendorID(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id) {
    auto vendor = std::make_unique<TSftpVendorIDExtension>();
    vendor->SetUseUTF8(FUseUTF8);
    vendor->SetRemoteCharset(FRemoteCharset);
    vendor->SetExtType(std::vector<uint8_t>(name.begin(), name.end()));
    vendor->SetExtData(std::vector<uint8_t>(data.begin(), data.end()));
    if (!vendor->LoadFromBuffer()) {
        SendStatus(id, kSftpInvalidPacket, sftpmsg::kInvalidPacket);
        return;
    }
    FClientVendorID = std::move(vendor);
    SendStatus(id, SSH_FX_OK, {});
}

// ---- Handles -----------------------------------------------------------------------------------------------

void TSFTPServer::HandleTextSeek(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id) {
    if (!OnTextSeek) {
        RaiseUnsupported(name, data, id);
        return;
    }
    TSftpReader r(data);
    auto handle = r.ReadStringBytes();
    const int64_t line = r.ReadInt64();
    TSftpHandle* h = RequireHandle(handle, id, THandleKind::hkAny);
    if (!h) return;
    if (h->FDirectory) {
        SendStatus(id, SSH_FX_PERMISSION_DENIED, sftpmsg::kCannotSeekDirectory);
        return;
    }
    ResetStatus();
    OnTextSeek(*this, h->FData, line, FErrorCode, FComment);
    SendResultStatus(id);
}

void TSFTPServer::HandleCheckFile(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id) {
    TSftpCheckFileExtension request;
    request.SetUseUTF8(FUseUTF8);
    request.SetRemoteCharset(FRemoteCharset);
    request.SetExtType(std::vector<uint8_t>(name.begin(), name.end()));
    request.SetExtData(std::vector<uint8_t>(data.begin(), data.end()));
    if (!request.LoadFromBuffer()) {
        SendStatus(id, kSftpInvalidPacket, sftpmsg::kInvalidPacket);
        CloseLocked();
        return;
    }
    TSftpCheckFileReply reply;
    ResetStatus();
    if (!request.Name.empty() && OnRequestFileHash) {
        OnRequestFileHash(*this, request, reply, FErrorCode, FComment);
    } else if (!request.Handle.empty() && OnRequestFileHashByHandle) {
        TSftpHandle* h = RequireHandle(request.Handle, id, THandleKind::hkAny);
        if (!h) return;
        if (h->FDirectory) {
            SendStatus(id, SSH_FX_FILE_IS_A_DIRECTORY, sftpmsg::kInvalidHandle);
            return;
        }
        OnRequestFileHashByHandle(*this, h->FData, request, reply, FErrorCode, FComment);
    } else {
        RaiseUnsupported(name, data, id);
        return;
    }
    if (FErrorCode != 0) {
        SendStatus(id, FErrorCode, FComment);
        return;
    }
    const std::vector<uint8_t> bytes = reply.Write();
    if (bytes.empty())
        SendStatus(id, SSH_FX_FAILURE, sftpmsg::kUnsupportedValue);
    else
        SendExtendedReply(id, bytes);
}

void TSFTPServer::HandleCopyData(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id) {
    TSftpCopyDataExtension request;
    request.SetExtType(std::vector<uint8_t>(name.begin(), name.end()));
    request.SetExtData(std::vector<uint8_t>(data.begin(), data.end()));
    if (!request.LoadFromBuffer()) {
        SendStatus(id, kSftpInvalidPacket, sftpmsg::kInvalidPacket);
        return;
    }
    if (!OnCopyRemoteData) {
        RaiseUnsupported(name, data, id);
        return;
    }
    TSftpHandle* from = FindHandle(request.ReadHandle);
    TSftpHandle* to = FindHandle(request.WriteHandle);
    if (!from || !to || from->FDirectory || to->FDirectory) {
        SendStatus(id, SSH_FX_INVALID_HANDLE, sftpmsg::kInvalidHandle);
        return;
    }
    ResetStatus();
    OnCopyRemoteData(*this, from->FData, request.ReadOffset, to->FData, request.WriteOffset, request.DataLength,
                     FErrorCode, FComment);
    SendResultStatus(id);
}

// ---- Limits -------------------------------------------------------------------------------------------------

// limits@openssh.com (no data): uint64 longest packet, longest READ, longest
// WRITE, handles that may still be opened. A client that knows it sizes its
// reads, writes and requests in flight by these; the lengths are what the
// framing accepts and what a READ is answered with at most.
void TSFTPServer::HandleLimits(std::span<const uint8_t>, std::span<const uint8_t>, uint32_t id) {
    uint64_t handles = sftplimits::kMaxHandles - std::min(OpenHandleCount(), sftplimits::kMaxHandles);
    if (OnRequestHandleLimit) {
        uint64_t budget = handles;
        OnRequestHandleLimit(*this, budget);
        handles = std::min(handles, budget);
    }
    TSftpWriter w = StartReply(sftp::kExtendedReply, id);
    w.WriteUInt64(sftplimits::kMaxBody)
        .WriteUInt64(sftplimits::kMaxReadLength)
        .WriteUInt64(sftplimits::kMaxWriteLength)
        .WriteUInt64(handles);
    SendPacket(w, id);
}

// ---- Paths --------------------------------------------------------------------------------------------------

// posix-rename@openssh.com: string oldpath, string newpath; a rename as
// rename(2) makes it, replacing an existing target in one step.
void TSFTPServer::HandlePosixRename(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id) {
    if (!OnRenameFile) {
        RaiseUnsupported(name, data, id);
        return;
    }
    TSftpReader r(data);
    const std::string oldPath = r.ReadName(Codec());
    const std::string newPath = r.ReadName(Codec());
    ResetStatus();
    OnRenameFile(*this, oldPath, newPath, {TSftpRenameFlag::rfOverwrite, TSftpRenameFlag::rfAtomic}, FErrorCode,
                 FComment);
    SendResultStatus(id);
}

void TSFTPServer::HandleSpaceAvailable(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id) {
    const std::string path = ReadNameOrEmpty(data, Codec());
    if (path.empty()) {
        SendStatus(id, kSftpInvalidPacket, sftpmsg::kInvalidPacket);
        return;
    }
    if (!OnRequestAvailableSpace) {
        RaiseUnsupported(name, data, id);
        return;
    }
    TSftpSpaceAvailableReply reply;
    ResetStatus();
    OnRequestAvailableSpace(*this, path, reply, FErrorCode, FComment);
    if (FErrorCode != 0)
        SendStatus(id, FErrorCode, FComment);
    else
        SendExtendedReply(id, reply.Write());
}

void TSFTPServer::HandleStatVFS(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id) {
    const std::string path = ReadNameOrEmpty(data, Codec());
    if (path.empty()) {
        SendStatus(id, kSftpInvalidPacket, sftpmsg::kInvalidPacket);
        return;
    }
    if (!OnRequestStatVFS) {
        RaiseUnsupported(name, data, id);
        return;
    }
    TSftpStatVFSReply reply;
    ResetStatus();
    OnRequestStatVFS(*this, path, reply, FErrorCode, FComment);
    if (FErrorCode != 0)
        SendStatus(id, FErrorCode, FComment);
    else
        SendExtendedReply(id, reply.Write());
}

void TSFTPServer::HandleHomeDirectory(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id) {
    const std::string user = ReadNameOrEmpty(data, Codec());
    if (user.empty()) {
        SendStatus(id, kSftpInvalidPacket, sftpmsg::kInvalidPacket);
        return;
    }
    if (!OnRequestHomeDirectory) {
        RaiseUnsupported(name, data, id);
        return;
    }
    std::string home;
    ResetStatus();
    OnRequestHomeDirectory(*this, user, home, FErrorCode, FComment);
    if (FErrorCode != 0)
        SendStatus(id, FErrorCode, FComment);
    else
        SendName(id, home);
}

void TSFTPServer::HandleCopyFile(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id) {
    TSftpCopyFileExtension request;
    request.SetUseUTF8(FUseUTF8);
    request.SetRemoteCharset(FRemoteCharset);
    request.SetExtType(std::vector<uint8_t>(name.begin(), name.end()));
    request.SetExtData(std::vector<uint8_t>(data.begin(), data.end()));
    if (!request.LoadFromBuffer()) {
        SendStatus(id, kSftpInvalidPacket, sftpmsg::kInvalidPacket);
        return;
    }
    if (!OnCopyRemoteFile) {
        RaiseUnsupported(name, data, id);
        return;
    }
    ResetStatus();
    OnCopyRemoteFile(*this, request.Source, request.Destination, request.Overwrite, FErrorCode, FComment);
    SendResultStatus(id);
}

void TSFTPServer::HandleTempFolder(std::span<const uint8_t> name, std::span<const uint8_t> data, uint32_t id) {
    const bool make = NameIs(name, "make-temp-folder");
    const auto& event = make ? OnMakeTempFolder : OnRequestTempFolder;
    if (!event) {
        RaiseUnsupported(name, data, id);
        return;
    }
    std::string path;
    ResetStatus();
    event(*this, path, FErrorCode, FComment);
    if (FErrorCode != 0)
        SendStatus(id, FErrorCode, FComment);
    else
        SendName(id, path);
}

}  // namespace pellbox
