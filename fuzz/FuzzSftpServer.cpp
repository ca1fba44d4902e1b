// links: sftp
// The SFTP engine meets arbitrary bytes: the input is the client's byte stream
// (whole packets, handed over in slices whose size the first byte picks), and
// an owner answers every request and extension event, success or failure as
// the second byte and a running counter decide. Every reply must be a whole,
// well-framed packet within the size limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "sftp/SftpServer.h"

namespace {

using namespace pellbox;

struct TOwner {
    TSFTPServer Server;
    std::span<const uint8_t> Input;
    size_t Pos = 0;
    size_t Slice = 1;
    uint8_t Mode = 0;
    unsigned Counter = 0;
    uintptr_t NextData = 1;

    // 0 most of the time; now and then a failure code, chosen by Mode.
    int Code() {
        ++Counter;
        if ((Mode & 0x80) && Counter % 3 == 0) return int(Mode & 0x1F);
        return 0;
    }
    void Fill(TSftpFileAttributes& a) {
        a.SetIncludedAttributes(TSftpAttributes::FromBits(Mode * 2654435761u & ((1u << 19) - 1)));
        a.SetSize(int64_t(Counter) * 1000);
        a.SetPermissions(Counter % 2 ? 0x41ED : 0x81A4);
        a.SetMTimeInt64(1700000000 + Counter);
        a.SetMTimeMS(Counter * 7919u);
        a.SetOwner({'u'});
        a.SetMimeType("text/plain");
        if (Mode & 0x40) {
            a.AddACE();
            a.AddExtendedAttribute();
        }
    }

    TOwner(std::span<const uint8_t> input) {
        if (input.size() >= 2) {
            Slice = 1 + size_t(input[0]) * 37;
            Mode = input[1];
            Input = input.subspan(2);
        }
        using S = TSFTPServer;
        using Str = const std::string&;
        S& s = Server;
        s.SetMaxPacketsPerCall(Mode & 0x20 ? 1 : 0);
        s.OnReceive = [this](S&, std::span<uint8_t> buf, size_t& written) {
            size_t n = std::min({buf.size(), Slice, Input.size() - Pos});
            std::copy_n(Input.begin() + std::ptrdiff_t(Pos), n, buf.begin());
            Pos += n;
            written = n;
        };
        s.OnSend = [](S&, std::span<const uint8_t> b) {
            // DATA may be as long as the largest READ; every other reply keeps the old bound.
            if (b.size() < 5 || b.size() > (b[4] == 103 ? sftplimits::kMaxBuffer : sftplimits::kBufferSize))
                std::abort();
            if (GetUInt32BE(b.data()) != b.size() - 4) std::abort();
        };
        s.OnOpenFile = [this](S&, Str, TSftpFileOpenModes, TSftpFileOpenAccess, uint32_t, TSftpFileAttributes&,
                              TSftpData& d, int& code, std::string&) {
            code = Code();
            d = reinterpret_cast<TSftpData>(NextData++);
        };
        s.OnCloseHandle = [this](S&, TSftpData, int& code, std::string&) { code = Code(); };
        s.OnReadFile = [this](S&, TSftpData, int64_t, std::span<uint8_t> buf, size_t& read, int& code, std::string&) {
            code = Code();
            read = buf.size() - (Counter % 5);
            if (read > buf.size()) read = buf.size();
            for (size_t i = 0; i < read; i += 512) buf[i] = uint8_t(i);
            if (Counter % 11 == 0) read = buf.size() + 100;  // an owner that over-reports
        };
        s.OnWriteFile = [this](S&, TSftpData, int64_t, std::span<const uint8_t>, int& code, std::string&) {
            code = Code();
        };
        s.OnRequestAttributes = [this](S&, Str, bool, TSftpFileAttributes& a, int& code, std::string&) {
            code = Code();
            Fill(a);
        };
        s.OnRequestAttributes2 = [this](S&, TSftpData, TSftpFileAttributes& a, int& code, std::string&) {
            code = Code();
            Fill(a);
        };
        s.OnSetAttributes = [this](S&, Str, TSftpFileAttributes&, int& code, std::string&) { code = Code(); };
        s.OnSetAttributes2 = [this](S&, TSftpData, TSftpFileAttributes&, int& code, std::string&) { code = Code(); };
        s.OnFindFirst = [this](S&, Str path, TSftpData& d, TSftpFileInfo& info, int& code, std::string&) {
            code = Code();
            d = reinterpret_cast<TSftpData>(NextData++);
            info.SetName(path);
            Fill(info.Attributes());
        };
        s.OnFindNext = [this](S&, TSftpData, TSftpFileInfo& info, int& code, std::string&) {
            code = Counter % 70 == 69 ? 1 : Code();
            ++Counter;
            info.SetName(std::string(Counter % 300, 'n'));
            info.SetLongName(std::string(Counter % 200, 'l'));
            Fill(info.Attributes());
        };
        s.OnFindClose = [this](S&, TSftpData, int& code, std::string&) { code = Code(); };
        s.OnRemove = [this](S&, Str, TSftpRemoveKind, int& code, std::string&) { code = Code(); };
        s.OnCreateDirectory = [this](S&, Str, TSftpFileAttributes*, int& code, std::string&) { code = Code(); };
        s.OnRenameFile = [this](S&, Str, Str, TSftpRenameFlags, int& code, std::string&) { code = Code(); };
        s.OnRequestAbsolutePath = [this](S&, Str p, std::string& abs, TSftpRealpathControl,
                                         const std::vector<std::string>*, int& code, std::string& c) {
            code = Code();
            abs = "/" + p;
            if (code) c = "failed";
        };
        s.OnReadSymLink = [this](S&, Str p, TSftpFileInfo& info, int& code, std::string&) {
            code = Code();
            info.SetName(p);
        };
        s.OnCreateSymLink = [this](S&, Str, Str, int& code, std::string&) { code = Code(); };
        s.OnCreateHardLink = [this](S&, Str, Str, int& code, std::string&) { code = Code(); };
        s.OnBlock = [this](S&, TSftpData, int64_t, int64_t, TSftpFileOpenAccess, int& code, std::string&) {
            code = Code();
        };
        s.OnUnblock = [this](S&, TSftpData, int64_t, int64_t, int& code, std::string&) { code = Code(); };
        s.OnTextSeek = [this](S&, TSftpData, int64_t, int& code, std::string&) { code = Code(); };
        s.OnRequestFileHash = [this](S&, TSftpCheckFileExtension&, TSftpCheckFileReply& r, int& code, std::string&) {
            code = Code();
            r.HashAlgorithm = Counter % 2 ? sftphash::kSHA1 : 12345;
            r.Hashes.assign(Counter % 4, std::vector<uint8_t>(20, 1));
        };
        s.OnRequestFileHashByHandle = [this](S&, TSftpData, TSftpCheckFileExtension&, TSftpCheckFileReply& r,
                                             int& code, std::string&) {
            code = Code();
            r.HashAlgorithm = sftphash::kMD5;
            r.Hashes.assign(Counter % 3, std::vector<uint8_t>(16, 2));
        };
        s.OnRequestAvailableSpace = [this](S&, Str, TSftpSpaceAvailableReply&, int& code, std::string&) {
            code = Code();
        };
        s.OnRequestStatVFS = [this](S&, Str, TSftpStatVFSReply&, int& code, std::string&) { code = Code(); };
        s.OnRequestHomeDirectory = [this](S&, Str u, std::string& home, int& code, std::string&) {
            code = Code();
            home = "/home/" + u;
        };
        s.OnCopyRemoteFile = [this](S&, Str, Str, bool, int& code, std::string&) { code = Code(); };
        s.OnCopyRemoteData = [this](S&, TSftpData, int64_t, TSftpData, int64_t, int64_t, int& code, std::string&) {
            code = Code();
        };
        s.OnRequestTempFolder = [this](S&, std::string& p, int& code, std::string&) {
            code = Code();
            p = "/scratch";
        };
        s.OnMakeTempFolder = [this](S&, std::string& p, int& code, std::string&) {
            code = Code();
            p = "/scratch/x";
        };
        s.OnExtendedRequest = [this](S&, Str, std::span<const uint8_t> data, std::vector<uint8_t>& resp, int& code,
                                     std::string&) {
            if (Mode & 0x10) {
                code = 0;
                resp.assign(data.begin(), data.end());
            }
        };
        s.SetFilenameCharset(Mode & 0x8 ? "iso-8859-1" : "");
        s.SetVersions(Mode & 0x4 ? kSftpAllVersions : kSftpVersions3To6);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TOwner owner(std::span<const uint8_t>(data, size));
    owner.Server.Open();
    // Every slice is taken, whatever the engine does with it.
    for (size_t guard = 0; guard < 200000 && (owner.Pos < owner.Input.size() || owner.Server.HasCompletePacket());
         ++guard)
        owner.Server.DataAvailable();
    owner.Server.Close();
    return 0;
}
