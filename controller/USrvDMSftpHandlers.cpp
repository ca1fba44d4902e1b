#include "controller/USrvDMSftpHandlers.h"

#include <array>
#include <stdexcept>

#include "controller/USessionMonitor.h"
#include "controller/USrvDMHandlers.h"
#include "crypto/RandomGenerator.h"
#include "server/SimpleSFTPServerEx.h"

namespace pellbox {

namespace {

constexpr const char* kNotSupported = "] Function not supported by Quorvex.me Pellbox!";

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool IsRoot(const std::string& path) { return path == "." || path == "/"; }

}  // namespace

// ---------------------------------------------------------------------------
// TMSSession

TMSSession::~TMSSession() {
    if (Activity) Activity->SftpSessionClosed(this);
}

std::string TMSSession::NewID() {
    std::array<uint8_t, 16> bytes{};
    try {
        RandomFill(bytes);
    } catch (const std::runtime_error&) {
        return std::string();
    }
    // RFC 4648 Base32 of the 16 bytes (128 bits) is 26 characters before its
    // padding; the padding is left off.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string id;
    id.reserve(26);
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            id += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) id += alphabet[(buffer << (5 - bits)) & 31];
    return id;
}

// ---------------------------------------------------------------------------
// Wiring

void TSrvDMSftpHandlers::Attach(TSimpleSFTPServerEx& srv) {
    using B = TSftpSessionBridge;
    srv.OnSFTPOpen = [this](B& s) { SFTPOpen(s); };
    srv.OnSFTPClose = [this](B& s) { SFTPClose(s); };
    srv.OnSFTPError = [this](B& s, int code, const std::string& comment) { SFTPError(s, code, comment); };
    srv.OnSFTPFindFirst = [this](B& s, const std::string& path, TSimpleSSHsftpSearchRec*&, TSftpFileInfo&, int&,
                                 std::string&) { FindFirst(s, path); };
    srv.OnSFTPOpenFile = [this](B& s, const std::string& path, TSftpFileOpenModes, TSftpFileOpenAccess, uint32_t,
                                TSftpFileAttributes&, TVFSFileHandle*&, int&, std::string&) { OpenFile(s, path); };
    srv.OnSFTPCreateDirectory = [this](B& s, const std::string& path, TSftpFileAttributes*, int&, std::string&) {
        CreateDirectory(s, path);
    };
    srv.OnSFTPRemove = [this](B& s, const std::string& path, TSftpRemoveKind, int&, std::string&) { Remove(s, path); };
    srv.OnSFTPRenameFile = [this](B& s, const std::string& oldPath, const std::string& newPath, TSftpRenameFlags,
                                  int&, std::string&) { RenameFile(s, oldPath, newPath); };
    srv.OnSFTPRequestFileHash = [this](B& s, TSftpCheckFileExtension& extension, TSftpCheckFileReply&, int&,
                                       std::string&) { RequestFileHash(s, extension); };
    srv.OnSFTPRequestFileHashByHandle = [this](B& s, TVFSFileHandle* data, TSftpCheckFileExtension& extension,
                                               TSftpCheckFileReply&, int&,
                                               std::string&) { RequestFileHashByHandle(s, data, extension); };
    srv.OnSFTPRequestHomeDirectory = [this](B& s, const std::string&, std::string&, int&, std::string&) {
        RequestHomeDirectory(s);
    };
    srv.OnSFTPFindClose = [this](B& s, TSimpleSSHsftpSearchRec*, int&, std::string&) { FindClose(s); };
    srv.OnSFTPCloseHandle = [this](B& s, TVFSFileHandle* data, int&, std::string&) { CloseHandle(s, data); };
    srv.OnSFTPRequestAbsolutePath = [this](B& s, const std::string& path, std::string& absolutePath,
                                           TSftpRealpathControl, const std::vector<std::string>*, int& errorCode,
                                           std::string&) { RequestAbsolutePath(s, path, absolutePath, errorCode); };
    srv.OnSFTPRequestAttributes = [this](B& s, const std::string& path, bool, TSftpFileAttributes& attributes,
                                         int& errorCode,
                                         std::string&) { RequestAttributes(s, path, attributes, errorCode); };
    srv.OnSFTPRequestAttributes2 = [this](B& s, TVFSFileHandle* data, TSftpFileAttributes&, int&, std::string&) {
        RequestAttributes2(s, data);
    };
    srv.OnSFTPSetAttributes = [this](B& s, const std::string& path, TSftpFileAttributes&, int&, std::string&) {
        SetAttributes(s, path);
    };
    srv.OnSFTPSetAttributes2 = [this](B& s, TVFSFileHandle* data, TSftpFileAttributes&, int&, std::string&) {
        SetAttributes2(s, data);
    };
    srv.OnSFTPRequestAvailableSpace = [this](B& s, const std::string&, TSftpSpaceAvailableReply&, int&,
                                             std::string&) { RequestAvailableSpace(s); };
    srv.OnSFTPRequestStatVFS = [this](B& s, const std::string&, TSftpStatVFSReply&, int&, std::string&) {
        RequestStatVFS(s);
    };
    srv.OnSFTPRequestTempFolder = [this](B& s, std::string& path, int&, std::string&) { RequestTempFolder(s, path); };
    srv.OnSFTPMakeTempFolder = [this](B& s, std::string&, int&, std::string&) { MakeTempFolder(s); };
    srv.OnSFTPCopyRemoteFile = [this](B& s, const std::string& source, const std::string& destination, bool, int&,
                                      std::string&) { CopyRemoteFile(s, source, destination); };
    srv.OnSFTPCopyRemoteData = [this](B& s, TVFSFileHandle* from, int64_t, TVFSFileHandle* to, int64_t, int64_t, int&,
                                      std::string&) { CopyRemoteData(s, from, to); };

    srv.OnSFTPCreateDirectoryPost = [this](B& s, int code, const std::string& msg, int32_t) {
        CreateDirectoryPost(s, code, msg);
    };
    srv.OnSFTPOpenFilePost = [this](B& s, int code, const std::string& msg, int32_t) { OpenFilePost(s, code, msg); };
    srv.OnSFTPRemovePost = [this](B& s, int code, const std::string& msg, int32_t) { RemovePost(s, code, msg); };
    srv.OnSFTPRenameFilePost = [this](B& s, int code, const std::string& msg, int32_t) {
        RenameFilePost(s, code, msg);
    };
    srv.OnSFTPRequestAbsolutePathPost = [this](B& s, int code, const std::string& msg, int32_t) {
        RequestAbsolutePathPost(s, code, msg);
    };
    srv.OnSFTPRequestAttributesPost = [this](B& s, int code, const std::string& msg, int32_t) {
        RequestAttributesPost(s, code, msg);
    };
    srv.OnSFTPRequestFileHashPost = [this](B& s, int code, const std::string& msg, int32_t) {
        RequestFileHashPost(s, code, msg);
    };
    srv.OnSFTPRequestAvailableSpacePost = [this](B& s, int code, const std::string& msg, int32_t) {
        RequestAvailableSpacePost(s, code, msg);
    };
    srv.OnSFTPRequestStatVFSPost = [this](B& s, int code, const std::string& msg, int32_t) {
        RequestStatVFSPost(s, code, msg);
    };
    srv.OnSFTPRequestTempFolderPost = [this](B& s, int code, const std::string& msg, int32_t) {
        RequestTempFolderPost(s, code, msg);
    };
    srv.OnSFTPMakeTempFolderPost = [this](B& s, int code, const std::string& msg, int32_t) {
        MakeTempFolderPost(s, code, msg);
    };
    srv.OnSFTPCopyRemoteFilePost = [this](B& s, int code, const std::string& msg, int32_t) {
        CopyRemoteFilePost(s, code, msg);
    };
    srv.OnSFTPCopyRemoteDataPost = [this](B& s, int code, const std::string& msg, int32_t) {
        CopyRemoteDataPost(s, code, msg);
    };
    srv.OnSFTPReadFilePost = [this](B& s, int code, const std::string& msg, int32_t count) {
        ReadFilePost(s, code, msg, count);
    };
    srv.OnSFTPWriteFilePost = [this](B& s, int code, const std::string& msg, int32_t count) {
        WriteFilePost(s, code, msg, count);
    };
}

// ---------------------------------------------------------------------------
// Helpers

TMSSession* TSrvDMSftpHandlers::Record(TSftpSessionBridge& sender) {
    return dynamic_cast<TMSSession*>(sender.SessData());
}

std::string TSrvDMSftpHandlers::IdOf(TSftpSessionBridge& sender) {
    const TMSSession* record = Record(sender);
    return record != nullptr ? record->ID : std::string();
}

void TSrvDMSftpHandlers::Line(const std::string& text, uint32_t color) { FLog.LogLine(text, color); }

void TSrvDMSftpHandlers::Result(TSftpSessionBridge& sender, int errorCode, const std::string& msgString,
                                const std::string& success, bool noSuchFileLine) {
    const std::string id = IdOf(sender);
    if (errorCode == 0)
        Line("< [" + id + "] " + success + ClientLogText(msgString), clLogSuccess);
    else if (noSuchFileLine && errorCode == SSH_FX_NO_SUCH_FILE)
        Line("< [" + id + "] No such file or directory", clLogRefusal);
    else if (!msgString.empty())
        Line("< [" + id + "] Error: " + ClientLogText(msgString), clLogRefusal);
    else
        Line("< [" + id + "] Error: " + std::to_string(errorCode), clLogRefusal);
}

void TSrvDMSftpHandlers::NotSupported(TSftpSessionBridge& sender, const std::string& request) {
    const std::string id = IdOf(sender);
    Line("> [" + id + "] " + request, clLogRequest);
    Line("< [" + id + kNotSupported, clLogRefusal);
}

// ---------------------------------------------------------------------------
// Session events

void TSrvDMSftpHandlers::SFTPOpen(TSftpSessionBridge& sender) {
    auto record = std::make_unique<TMSSession>();
    record->ID = TMSSession::NewID();
    if (FSessions != nullptr) record->Activity = FSessions->Activity(sender.Session().ConnectionID());
    if (record->Activity) record->Activity->SftpSessionOpened(record.get());
    const std::string id = record->ID;
    sender.SetSessData(std::move(record));
    Line("# Client session assigned [" + id + "]", clLogBlack);
}

void TSrvDMSftpHandlers::SFTPClose(TSftpSessionBridge& sender) {
    Line("# Client session terminated [" + IdOf(sender) + "]", clLogBlack);
    sender.SetSessData(nullptr);
}

void TSrvDMSftpHandlers::SFTPError(TSftpSessionBridge&, int errorCode, const std::string& comment) {
    Line("# Error (" + std::to_string(errorCode) + "): " + ClientLogText(comment), clLogRefusal);
}

// ---------------------------------------------------------------------------
// Requests

void TSrvDMSftpHandlers::FindFirst(TSftpSessionBridge& sender, const std::string& path) {
    Line("> [" + IdOf(sender) + "] Request list of directory: " + ClientLogText(path), clLogRequest);
}

void TSrvDMSftpHandlers::OpenFile(TSftpSessionBridge& sender, const std::string& path) {
    if (TMSSession* record = Record(sender)) {
        record->BytesUp = 0;
        record->BytesDn = 0;
        if (record->Activity) record->PendingPath = path;
    }
    Line("> [" + IdOf(sender) + "] Request to open file: " + ClientLogText(path), clLogRequest);
}

void TSrvDMSftpHandlers::CreateDirectory(TSftpSessionBridge& sender, const std::string& path) {
    Line("> [" + IdOf(sender) + "] Client requested to create directory: " + ClientLogText(path), clLogRequest);
}

void TSrvDMSftpHandlers::Remove(TSftpSessionBridge& sender, const std::string& path) {
    Line("> [" + IdOf(sender) + "] Client requests to delete: " + ClientLogText(path), clLogRequest);
}

void TSrvDMSftpHandlers::RenameFile(TSftpSessionBridge& sender, const std::string& oldPath,
                                    const std::string& newPath) {
    Line("> [" + IdOf(sender) + "] Client requests to rename: " + ClientLogText(oldPath) + " -> " +
             ClientLogText(newPath),
         clLogRequest);
}

void TSrvDMSftpHandlers::RequestFileHash(TSftpSessionBridge& sender, const TSftpCheckFileExtension& extension) {
    const std::string& list = extension.HashAlgorithms;
    Line("> [" + IdOf(sender) + "] Hash (" + ClientLogText(list.substr(0, list.find(','))) +
             ") requested on file: " + ClientLogText(extension.Name),
         clLogRequest);
}

void TSrvDMSftpHandlers::RequestFileHashByHandle(TSftpSessionBridge& sender, TVFSFileHandle* data,
                                                 const TSftpCheckFileExtension& extension) {
    const std::string& list = extension.HashAlgorithms;
    Line("> [" + IdOf(sender) + "] Hash (" + ClientLogText(list.substr(0, list.find(','))) +
             ") requested on file: " + (data != nullptr ? ClientLogText(data->FileName()) : std::string()),
         clLogRequest);
}

void TSrvDMSftpHandlers::RequestHomeDirectory(TSftpSessionBridge& sender) {
    const std::string id = IdOf(sender);
    Line("> [" + id + "] Client requested home directory", clLogRequest);
    Line("< [" + id + "] Sending default response: ./", clLogSuccess);
}

void TSrvDMSftpHandlers::FindClose(TSftpSessionBridge& sender) {
    Line("< [" + IdOf(sender) + "] Directory list sent", clLogSuccess);
}

void TSrvDMSftpHandlers::CloseHandle(TSftpSessionBridge& sender, TVFSFileHandle* data) {
    TMSSession* record = Record(sender);
    if (data != nullptr) {
        const std::string id = record != nullptr ? record->ID : std::string();
        const std::string name = ClientLogText(data->FileName());
        Line("> [" + id + "] Closing file: " + name, clLogRequest);
        Line("< [" + id + "] File closed: " + name, clLogSuccess);
        const int64_t up = record != nullptr ? record->BytesUp : 0;
        const int64_t down = record != nullptr ? record->BytesDn : 0;
        Line("# [" + id + "] Transferred bytes [Up=" + std::to_string(up) + "; Down=" + std::to_string(down) + "]",
             clLogBlack);
    }
    if (record != nullptr) {
        record->BytesUp = 0;
        record->BytesDn = 0;
        if (record->Activity && data != nullptr) record->Activity->FileClosed(record, data->FileName());
    }
}

void TSrvDMSftpHandlers::RequestAbsolutePath(TSftpSessionBridge& sender, const std::string& path,
                                             std::string& absolutePath, int& errorCode) {
    Line("> [" + IdOf(sender) + "] Absolute path requested for: " + ClientLogText(path), clLogRequest);
    if (!IsRoot(path)) return;
    absolutePath = "/";
    errorCode = 0;
}

void TSrvDMSftpHandlers::RequestAttributes(TSftpSessionBridge& sender, const std::string& path,
                                           TSftpFileAttributes& attributes, int& errorCode) {
    Line("> [" + IdOf(sender) + "] Attributes requested for: " + ClientLogText(path), clLogRequest);
    if (!IsRoot(path)) return;
    // The root is a folder of size 0 that its owner may read, write and enter,
    // with the times the root folder has (none when it cannot be read now).
    attributes.SetSize(0);
    attributes.SetUserRead(true);
    attributes.SetUserWrite(true);
    attributes.SetUserExecute(true);
    attributes.SetDirectory(true);
    attributes.Include(TSftpAttribute::saSize);
    attributes.Include(TSftpAttribute::saPermissions);
    TVFSEntryInformation root;
    if (sender.FSAdapter().GetEntryInformation("/", root) == vfsOK) {
        attributes.SetATime(root.DateAccessed);
        attributes.SetMTime(root.DateModified);
        attributes.SetCTime(root.DateCreated);
        attributes.Include(TSftpAttribute::saATime);
        attributes.Include(TSftpAttribute::saMTime);
        attributes.Include(TSftpAttribute::saCTime);
        attributes.Include(TSftpAttribute::saSubSeconds);
    }
    errorCode = 0;
}

void TSrvDMSftpHandlers::RequestAttributes2(TSftpSessionBridge& sender, TVFSFileHandle* data) {
    if (data == nullptr) return;
    // The bridge answers it from the open file.
    Line("> [" + IdOf(sender) + "] Client requested attributes on open file: " + ClientLogText(data->FileName()),
         clLogRequest);
}

void TSrvDMSftpHandlers::SetAttributes(TSftpSessionBridge& sender, const std::string& path) {
    Line("> [" + IdOf(sender) + "] Client requests to set attributes of: " + ClientLogText(path), clLogRequest);
}

void TSrvDMSftpHandlers::SetAttributes2(TSftpSessionBridge& sender, TVFSFileHandle* data) {
    if (data == nullptr) return;
    Line("> [" + IdOf(sender) + "] Client requests to set attributes on open file: " +
             ClientLogText(data->FileName()),
         clLogRequest);
}

void TSrvDMSftpHandlers::RequestAvailableSpace(TSftpSessionBridge& sender) {
    Line("> [" + IdOf(sender) + "] Client requested available space", clLogRequest);
}

void TSrvDMSftpHandlers::RequestStatVFS(TSftpSessionBridge& sender) {
    Line("> [" + IdOf(sender) + "] Client issued a StatVFS request", clLogRequest);
}

void TSrvDMSftpHandlers::RequestTempFolder(TSftpSessionBridge& sender, const std::string& path) {
    Line("> [" + IdOf(sender) + "] Client requested creation of temporary folder: " + ClientLogText(path),
         clLogRequest);
}

void TSrvDMSftpHandlers::MakeTempFolder(TSftpSessionBridge& sender) {
    Line("> [" + IdOf(sender) + "] Client requested a new temporary folder", clLogRequest);
}

void TSrvDMSftpHandlers::CopyRemoteFile(TSftpSessionBridge& sender, const std::string& source,
                                        const std::string& destination) {
    Line("> [" + IdOf(sender) + "] Client requested to copy: [" + ClientLogText(source) + " -> " +
             ClientLogText(destination),
         clLogRequest);
}

void TSrvDMSftpHandlers::CopyRemoteData(TSftpSessionBridge& sender, TVFSFileHandle* from, TVFSFileHandle* to) {
    const auto name = [](TVFSFileHandle* h) { return h != nullptr ? ClientLogText(h->FileName()) : std::string(); };
    Line("> [" + IdOf(sender) + "] Client requested to copy data: " + name(from) + " -> " + name(to), clLogRequest);
}

// ---------------------------------------------------------------------------
// After-events

void TSrvDMSftpHandlers::CreateDirectoryPost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, msg, "Directory created: ");
}

void TSrvDMSftpHandlers::OpenFilePost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, msg, "File opened: ");
    TMSSession* record = Record(sender);
    if (record == nullptr || !record->Activity) return;
    // The local name is the one a close reports; the view shows the client's path.
    if (errorCode == 0) record->Activity->FileOpened(record, msg, ClientLogText(record->PendingPath));
    record->PendingPath.clear();
}

void TSrvDMSftpHandlers::RemovePost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, msg, "Deleted: ");
}

void TSrvDMSftpHandlers::RenameFilePost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, msg, "Object renamed to: ");
}

void TSrvDMSftpHandlers::RequestAbsolutePathPost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, msg, "Sending absolute path: ");
}

void TSrvDMSftpHandlers::RequestAttributesPost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, msg, "Sending attributes: ", true);
}

void TSrvDMSftpHandlers::RequestFileHashPost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, errorCode == 0 ? Lower(msg) : msg, "Sending hash code: ");
}

void TSrvDMSftpHandlers::RequestAvailableSpacePost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, msg, "Sending available space: ");
}

void TSrvDMSftpHandlers::RequestStatVFSPost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, msg, "Sending file system information: ");
}

void TSrvDMSftpHandlers::RequestTempFolderPost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, msg, "Sending temporary folder: ");
}

void TSrvDMSftpHandlers::MakeTempFolderPost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, msg, "Temporary folder created: ");
}

void TSrvDMSftpHandlers::CopyRemoteFilePost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, msg, "File copied to: ");
}

void TSrvDMSftpHandlers::CopyRemoteDataPost(TSftpSessionBridge& sender, int errorCode, const std::string& msg) {
    Result(sender, errorCode, msg, "Data copied: ");
}

// Reads and writes that succeed are only counted (one line per block would
// drown the log); one that fails is logged with the system's reason, as a
// full disk or a vanished file is something the user must see. The end of a
// file is no failure.
void TSrvDMSftpHandlers::ReadFilePost(TSftpSessionBridge& sender, int errorCode, const std::string& msg,
                                      int32_t count) {
    if (errorCode != 0 && errorCode != SSH_FX_EOF) Result(sender, errorCode, msg, std::string());
    if (TMSSession* record = Record(sender)) {
        record->BytesDn += static_cast<int64_t>(count);
        if (record->Activity) record->Activity->AddDown(count);
    }
}

void TSrvDMSftpHandlers::WriteFilePost(TSftpSessionBridge& sender, int errorCode, const std::string& msg,
                                       int32_t count) {
    if (errorCode != 0) Result(sender, errorCode, msg, std::string());
    if (TMSSession* record = Record(sender)) {
        record->BytesUp += static_cast<int64_t>(count);
        if (record->Activity) record->Activity->AddUp(count);
    }
}

}  // namespace pellbox
