// TSFTPServer: directory listings (OPENDIR, READDIR). A listing's first entry
// comes with OPENDIR and waits in the handle's slot; READDIR gathers entries
// into the 64 scratch records and writes them straight into the NAME reply.
// A batch ends after 64 entries, after the entry whose estimated size passes
// 123880 bytes, at the end of the listing, or before an entry that would not
// fit the reply any more: that entry waits in the slot for the next READDIR.

#include "sftp/SftpServer.h"

namespace pellbox {

void TSFTPServer::HandleOpenDir(TSftpReader& r, uint32_t id) {
    const std::string path = r.ReadName(Codec());
    const int index = AllocateHandle();
    if (index < 0) {
        SendStatus(id, SSH_FX_FAILURE, sftpmsg::kNoMoreHandles);
        return;
    }
    TSftpHandle& h = FHandles[size_t(index)];
    TSftpData data = nullptr;
    ResetStatus();
    if (OnFindFirst) {
        OnFindFirst(*this, path, data, h.FInfo, FErrorCode, FComment);
    } else {
        // Nothing lists the directory: it reads as empty.
        FErrorCode = SSH_FX_EOF;
    }
    if (FErrorCode == SSH_FX_EOF) {
        h.FEof = true;
    } else if (FErrorCode != 0) {
        SendStatus(id, FErrorCode, FComment);
        return;
    } else {
        h.FInfoUsed = true;
    }
    h.FAllocated = true;
    h.FDirectory = true;
    h.FName = path;
    h.FData = data;
    SendHandle(id, size_t(index));
}

void TSFTPServer::HandleReadDir(TSftpReader& r, uint32_t id) {
    auto handle = r.ReadStringBytes();
    TSftpHandle* h = RequireHandle(handle, id, THandleKind::hkDirectory);
    if (!h) return;
    if (h->FEof && !h->FInfoUsed) {
        SendStatus(id, SSH_FX_EOF, sftpmsg::kNoFiles);
        return;
    }
    ReadDirBatch(*h, id);
}

void TSFTPServer::ReadDirBatch(TSftpHandle& h, uint32_t id) {
    const bool v6 = IsV6();
    TSftpWriter w = StartReply(sftp::kName, id);
    const size_t countAt = w.Position();
    w.WriteUInt32(0);
    // Room kept for the end-of-list byte of version 6.
    const size_t limit = sftplimits::kBufferSize - (v6 ? 1 : 0);

    size_t count = 0;
    size_t estimate = 0;
    int lastCode = 0;
    std::string lastComment;

    // Writes one entry; false (and nothing written) when it does not fit.
    auto emit = [&](const TSftpFileInfo& info) {
        const size_t before = w.Position();
        w.WriteName(info.Name(), Codec());
        if (FServerVersion < 4) w.WriteName(info.LongName(), Codec());
        const size_t attrsAt = w.Position();
        info.Attributes().WriteTo(w, FServerVersion);
        if (w.Overflow() || w.Position() > limit) {
            w.Rewind(before);
            return false;
        }
        estimate += (w.Position() - attrsAt) + info.Name().size() + info.LongName().size() + 64;
        ++count;
        return true;
    };

    if (h.FInfoUsed) {
        h.FInfoUsed = false;
        TSftpFileInfo& first = FFileInfos[0];
        h.FInfo.CopyTo(&first);
        if (!emit(first)) {
            // An entry larger than any reply can never be sent: it is skipped.
            SendStatus(id, SSH_FX_FAILURE, sftpmsg::kEntryTooLarge);
            return;
        }
    }
    while (count < FFileInfos.size() && estimate <= sftplimits::kBatchEstimateLimit && !h.FEof) {
        TSftpFileInfo& info = FFileInfos[count];
        info.Clear();
        int code = 0;
        std::string& comment = lastComment;
        comment.clear();
        if (OnFindNext)
            OnFindNext(*this, h.FData, info, code, comment);
        else
            code = SSH_FX_EOF;  // nothing lists further entries
        if (code != 0) {
            h.FEof = true;
            lastCode = code;
            break;
        }
        if (!emit(info)) {
            info.CopyTo(&h.FInfo);
            h.FInfoUsed = true;
            if (count == 0) {
                h.FInfoUsed = false;
                SendStatus(id, SSH_FX_FAILURE, sftpmsg::kEntryTooLarge);
                return;
            }
            break;
        }
    }
    if (count == 0) {
        SendStatus(id, lastCode, lastComment);
        return;
    }
    w.PatchUInt32(countAt, uint32_t(count));
    if (v6) w.WriteBoolean(h.FEof);
    SendPacket(w, id);
}

}  // namespace pellbox
