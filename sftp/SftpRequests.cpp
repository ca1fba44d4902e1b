// TSFTPServer: the file and path requests (OPEN to BLOCK/UNBLOCK). Each reads
// its fields, raises its event with the status preset to 0 and empty, and
// sends the reply: the event's failure as a status, or the request's own reply.

#include <algorithm>

#include "sftp/SftpServer.h"

namespace pellbox {

namespace {

using M = TSftpFileOpenMode;

// Version 5 and 6 open flags; false for the dispositions 5 to 7.
bool MapOpenFlags(uint32_t desiredAccess, uint32_t flags, TSftpFileOpenModes& modes, TSftpFileOpenAccess& access) {
    if ((flags & 7) > 4) return false;
    if (desiredAccess & 0x1) modes.Include(M::fmRead);
    if (desiredAccess & 0x2) modes.Include(M::fmWrite);
    if (desiredAccess & 0x4) modes.Include(M::fmAppend);
    SftpFlagsToOpenModes(flags, modes, access);
    return true;
}

TSftpFileOpenAccess MapLockMask(uint32_t mask) {
    TSftpFileOpenAccess access;
    if (mask & 0x40) access.Include(TSftpFileOpenAccessItem::faReadLock);
    if (mask & 0x80) access.Include(TSftpFileOpenAccessItem::faWriteLock);
    if (mask & 0x100) access.Include(TSftpFileOpenAccessItem::faDeleteLock);
    if (mask & 0x200) access.Include(TSftpFileOpenAccessItem::faBlockAdvisory);
    return access;
}

}  // namespace

// ---- Files -------------------------------------------------------------------------------------------

void TSFTPServer::HandleOpen(TSftpReader& r, uint32_t id) {
    const std::string path = r.ReadName(Codec());
    TSftpFileOpenModes modes;
    TSftpFileOpenAccess access;
    uint32_t desiredAccess = 0;
    bool valid = true;
    if (FServerVersion < 5) {
        modes = TSftpFileOpenModes::FromBits(r.ReadUInt32() & 0x7F);
    } else {
        desiredAccess = r.ReadUInt32();
        valid = MapOpenFlags(desiredAccess, r.ReadUInt32(), modes, access);
    }
    FRequestAttributes.Clear();
    FRequestAttributes.ReadFrom(r, FServerVersion);
    if (!valid) {
        SendStatus(id, SSH_FX_OP_UNSUPPORTED, sftpmsg::kUnsupportedValue);
        return;
    }
    ResetStatus();
    TSftpData data = nullptr;
    if (OnOpenFile) OnOpenFile(*this, path, modes, access, desiredAccess, FRequestAttributes, data, FErrorCode, FComment);
    if (FErrorCode != 0) {
        SendStatus(id, FErrorCode, FComment);
        return;
    }
    const int index = AllocateHandle();
    if (index < 0) {
        // The object is open but has no handle: it is closed at once, so it
        // does not stay open until the session ends.
        int code = 0;
        std::string comment;
        if (OnCloseHandle) OnCloseHandle(*this, data, code, comment);
        SendStatus(id, SSH_FX_FAILURE, sftpmsg::kNoMoreHandles);
        return;
    }
    TSftpHandle& h = FHandles[size_t(index)];
    h.FAllocated = true;
    h.FName = path;
    h.FData = data;
    SendHandle(id, size_t(index));
}

void TSFTPServer::HandleClose(TSftpReader& r, uint32_t id) {
    auto handle = r.ReadStringBytes();
    TSftpHandle* h = RequireHandle(handle, id, THandleKind::hkAny);
    if (!h) return;
    // The slot is free whatever the close reports (also when it throws).
    h->FAllocated = false;
    ResetStatus();
    if (h->FDirectory) {
        if (OnFindClose) OnFindClose(*this, h->FData, FErrorCode, FComment);
    } else {
        if (OnCloseHandle) OnCloseHandle(*this, h->FData, FErrorCode, FComment);
    }
    SendResultStatus(id);
}

void TSFTPServer::HandleRead(TSftpReader& r, uint32_t id) {
    auto handle = r.ReadStringBytes();
    const int64_t offset = r.ReadInt64();
    const uint32_t count = std::min(r.ReadUInt32(), sftplimits::kMaxReadLength);
    TSftpHandle* h = RequireHandle(handle, id, THandleKind::hkFile);
    if (!h) return;
    // The data goes straight behind the DATA header in the send buffer:
    // length(4) type(1) id(4) data-length(4). The reply may be larger than
    // other replies (up to the read length announced in limits@openssh.com).
    constexpr size_t kHeader = 9;
    TSftpWriter w = StartReply(sftp::kData, id, std::max(sftplimits::kReplyBody, kHeader + 4 + count));
    const size_t dataAt = w.Position() + 4;
    std::span<uint8_t> buffer(FOutBuffer.data() + dataAt, count);
    ResetStatus();
    size_t read = 0;
    if (OnReadFile) OnReadFile(*this, h->FData, offset, buffer, read, FErrorCode, FComment);
    if (FErrorCode != 0) {
        SendStatus(id, FErrorCode, FComment);
        return;
    }
    read = std::min<size_t>(read, count);
    w.WriteUInt32(uint32_t(read));
    w.Skip(read);
    SendPacket(w, id);
}

void TSFTPServer::HandleWrite(TSftpReader& r, uint32_t id) {
    auto handle = r.ReadStringBytes();
    const int64_t offset = r.ReadInt64();
    const uint32_t length = r.ReadUInt32();
    // The data is not a string: it is not limited to 32768 bytes, only to the
    // packet, and it is handed over where it lies.
    auto data = r.ReadBytes(length);
    TSftpHandle* h = RequireHandle(handle, id, THandleKind::hkFile);
    if (!h) return;
    ResetStatus();
    if (OnWriteFile) OnWriteFile(*this, h->FData, offset, data, FErrorCode, FComment);
    SendResultStatus(id);
}

// ---- Attributes ----------------------------------------------------------------------------------------

void TSFTPServer::HandleLStat(TSftpReader& r, uint32_t id) {
    const std::string path = r.ReadName(Codec());
    TSftpFileInfo& info = FreshInfo();
    ResetStatus();
    if (OnRequestAttributes) OnRequestAttributes(*this, path, false, info.Attributes(), FErrorCode, FComment);
    if (FErrorCode != 0)
        SendStatus(id, FErrorCode, FComment);
    else
        SendAttrs(id, info);
}

void TSFTPServer::HandleStat(TSftpReader& r, uint32_t id) {
    const std::string path = r.ReadName(Codec());
    TSftpFileInfo& info = FreshInfo();
    ResetStatus();
    if (OnRequestAttributes) OnRequestAttributes(*this, path, true, info.Attributes(), FErrorCode, FComment);
    if (FErrorCode != 0)
        SendStatus(id, FErrorCode, FComment);
    else
        SendAttrs(id, info);
}

void TSFTPServer::HandleFStat(TSftpReader& r, uint32_t id) {
    auto handle = r.ReadStringBytes();
    TSftpHandle* h = RequireHandle(handle, id, THandleKind::hkFile);
    if (!h) return;
    TSftpFileInfo& info = FFileInfos[0];
    info.Clear();
    ResetStatus();
    if (OnRequestAttributes2) OnRequestAttributes2(*this, h->FData, info.Attributes(), FErrorCode, FComment);
    if (FErrorCode != 0)
        SendStatus(id, FErrorCode, FComment);
    else
        SendAttrs(id, info);
}

void TSFTPServer::HandleSetStat(TSftpReader& r, uint32_t id) {
    const std::string path = r.ReadName(Codec());
    FRequestAttributes.Clear();
    FRequestAttributes.ReadFrom(r, FServerVersion);
    ResetStatus();
    if (OnSetAttributes) OnSetAttributes(*this, path, FRequestAttributes, FErrorCode, FComment);
    SendResultStatus(id);
}

void TSFTPServer::HandleFSetStat(TSftpReader& r, uint32_t id) {
    auto handle = r.ReadStringBytes();
    FRequestAttributes.Clear();
    FRequestAttributes.ReadFrom(r, FServerVersion);
    TSftpHandle* h = RequireHandle(handle, id, THandleKind::hkFile);
    if (!h) return;
    ResetStatus();
    if (OnSetAttributes2) OnSetAttributes2(*this, h->FData, FRequestAttributes, FErrorCode, FComment);
    SendResultStatus(id);
}

// ---- Paths -------------------------------------------------------------------------------------------------

void TSFTPServer::HandleRemove(TSftpReader& r, uint32_t id) {
    const std::string path = r.ReadName(Codec());
    ResetStatus();
    if (OnRemove) OnRemove(*this, path, TSftpRemoveKind::rkFile, FErrorCode, FComment);
    SendResultStatus(id);
}

void TSFTPServer::HandleRmDir(TSftpReader& r, uint32_t id) {
    const std::string path = r.ReadName(Codec());
    ResetStatus();
    if (OnRemove) OnRemove(*this, path, TSftpRemoveKind::rkDirectory, FErrorCode, FComment);
    SendResultStatus(id);
}

void TSFTPServer::HandleMkDir(TSftpReader& r, uint32_t id) {
    const std::string path = r.ReadName(Codec());
    ResetStatus();
    if (OnCreateDirectory) OnCreateDirectory(*this, path, nullptr, FErrorCode, FComment);
    SendResultStatus(id);
}

void TSFTPServer::HandleRename(TSftpReader& r, uint32_t id) {
    const std::string oldPath = r.ReadName(Codec());
    const std::string newPath = r.ReadName(Codec());
    TSftpRenameFlags flags;
    // The flags word came with version 5.
    if (FServerVersion >= 5) flags = TSftpRenameFlags::FromBits(r.ReadUInt32() & 0x7);
    ResetStatus();
    if (OnRenameFile) OnRenameFile(*this, oldPath, newPath, flags, FErrorCode, FComment);
    SendResultStatus(id);
}

void TSFTPServer::HandleRealPath(TSftpReader& r, uint32_t id) {
    const std::string path = r.ReadName(Codec());
    TSftpRealpathControl control = TSftpRealpathControl::rcNoCheck;
    std::vector<std::string> compose;
    if (IsV6()) {
        const uint8_t byte = r.AtEnd() ? 1 : r.ReadByte();
        if (byte == 2) control = TSftpRealpathControl::rcStatIf;
        if (byte == 3) control = TSftpRealpathControl::rcStatAlways;
        while (!r.AtEnd()) compose.push_back(r.ReadName(Codec()));
    }
    std::string absolutePath = path;
    ResetStatus();
    if (OnRequestAbsolutePath)
        OnRequestAbsolutePath(*this, path, absolutePath, control, IsV6() ? &compose : nullptr, FErrorCode, FComment);
    if (FErrorCode != 0) {
        SendStatus(id, FErrorCode, FComment);
        return;
    }
    if (control == TSftpRealpathControl::rcNoCheck) {
        SendName(id, absolutePath);
        return;
    }
    TSftpFileInfo& info = FreshInfo();
    int code = 0;
    std::string comment;
    if (OnRequestAttributes) OnRequestAttributes(*this, absolutePath, true, info.Attributes(), code, comment);
    if (code == 0) {
        info.SetName(absolutePath);
        SendNameInfo(id, info);
    } else if (control == TSftpRealpathControl::rcStatIf) {
        SendName(id, absolutePath);
    } else {
        SendStatus(id, code, comment);
    }
}

// ---- Links -----------------------------------------------------------------------------------------------------

void TSFTPServer::HandleReadLink(TSftpReader& r, uint32_t id) {
    const std::string path = r.ReadName(Codec());
    TSftpFileInfo& info = FreshInfo();
    ResetStatus();
    if (OnReadSymLink) OnReadSymLink(*this, path, info, FErrorCode, FComment);
    if (FErrorCode != 0)
        SendStatus(id, FErrorCode, FComment);
    else
        SendNameInfo(id, info);
}

void TSFTPServer::HandleSymLink(TSftpReader& r, uint32_t id) {
    const std::string first = r.ReadName(Codec());
    const std::string second = r.ReadName(Codec());
    ResetStatus();
    if (OnCreateSymLink) OnCreateSymLink(*this, first, second, FErrorCode, FComment);
    SendResultStatus(id, sftpmsg::kSuccess);
}

void TSFTPServer::HandleLink(TSftpReader& r, uint32_t id) {
    const std::string newLinkPath = r.ReadName(Codec());
    const std::string existingPath = r.ReadName(Codec());
    const bool symlink = r.ReadBoolean();
    ResetStatus();
    if (symlink) {
        if (OnCreateSymLink) OnCreateSymLink(*this, newLinkPath, existingPath, FErrorCode, FComment);
    } else {
        if (OnCreateHardLink) OnCreateHardLink(*this, newLinkPath, existingPath, FErrorCode, FComment);
    }
    SendResultStatus(id, sftpmsg::kSuccess);
}

// ---- Byte-range locks ------------------------------------------------------------------------------------------

// Without a handler nothing is locked, so success would be a false answer:
// both requests are then answered with status 8 "Unsupported".
void TSFTPServer::HandleBlock(TSftpReader& r, uint32_t id) {
    auto handle = r.ReadStringBytes();
    const int64_t offset = r.ReadInt64();
    const int64_t length = r.ReadInt64();
    const TSftpFileOpenAccess mask = MapLockMask(r.ReadUInt32());
    TSftpHandle* h = RequireHandle(handle, id, THandleKind::hkFile);
    if (!h) return;
    if (!OnBlock) {
        SendStatus(id, SSH_FX_OP_UNSUPPORTED, sftpmsg::kUnsupported);
        return;
    }
    ResetStatus();
    OnBlock(*this, h->FData, offset, length, mask, FErrorCode, FComment);
    SendResultStatus(id);
}

void TSFTPServer::HandleUnblock(TSftpReader& r, uint32_t id) {
    auto handle = r.ReadStringBytes();
    const int64_t offset = r.ReadInt64();
    const int64_t length = r.ReadInt64();
    TSftpHandle* h = RequireHandle(handle, id, THandleKind::hkFile);
    if (!h) return;
    if (!OnUnblock) {
        SendStatus(id, SSH_FX_OP_UNSUPPORTED, sftpmsg::kUnsupported);
        return;
    }
    ResetStatus();
    OnUnblock(*this, h->FData, offset, length, FErrorCode, FComment);
    SendResultStatus(id);
}

}  // namespace pellbox
