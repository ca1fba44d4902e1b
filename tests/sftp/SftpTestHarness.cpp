#include "SftpTestHarness.h"

namespace pellbox::sftptest {

namespace {
std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
    return out;
}
}  // namespace

void TSftpHarness::AttachAll() {
    TSFTPServer& s = Server;
    using S = TSFTPServer;
    using Str = const std::string&;
    s.OnOpenFile = [this](S&, Str path, TSftpFileOpenModes m, TSftpFileOpenAccess a, uint32_t desired,
                          TSftpFileAttributes& attrs, TSftpData& data, int& code, std::string& c) {
        Events.push_back("OpenFile " + path + " modes=" + Hex(m.Bits()) + " access=" + Hex(a.Bits()) +
                         " desired=" + Hex(desired));
        attrs.CopyTo(&LastAttrs);
        if (!Answer("OpenFile", code, c)) data = reinterpret_cast<TSftpData>(FNextData++);
    };
    s.OnCloseHandle = [this](S&, TSftpData d, int& code, std::string& c) {
        Events.push_back("CloseHandle " + D(d));
        Answer("CloseHandle", code, c);
    };
    s.OnReadFile = [this](S&, TSftpData d, int64_t off, std::span<uint8_t> buf, size_t& read, int& code,
                          std::string& c) {
        Events.push_back("ReadFile " + D(d) + " " + std::to_string(off) + " " + std::to_string(buf.size()));
        if (Answer("ReadFile", code, c)) return;
        if (off < 0 || size_t(off) >= FileSize) {
            code = 1;
            c = "End of file";
            return;
        }
        read = std::min(buf.size(), FileSize - size_t(off));
        for (size_t i = 0; i < read; ++i) buf[i] = uint8_t((size_t(off) + i) & 0xFF);
    };
    s.OnWriteFile = [this](S&, TSftpData d, int64_t off, std::span<const uint8_t> buf, int& code, std::string& c) {
        Events.push_back("WriteFile " + D(d) + " " + std::to_string(off) + " " + std::to_string(buf.size()));
        LastWrite.assign(buf.begin(), buf.end());
        Answer("WriteFile", code, c);
    };
    s.OnRequestAttributes = [this](S&, Str path, bool follow, TSftpFileAttributes& attrs, int& code,
                                   std::string& c) {
        Events.push_back("RequestAttributes " + path + (follow ? " follow" : " nofollow"));
        if (!Answer("RequestAttributes", code, c)) Reported.CopyTo(&attrs);
    };
    s.OnRequestAttributes2 = [this](S&, TSftpData d, TSftpFileAttributes& attrs, int& code, std::string& c) {
        Events.push_back("RequestAttributes2 " + D(d));
        if (!Answer("RequestAttributes2", code, c)) Reported.CopyTo(&attrs);
    };
    s.OnSetAttributes = [this](S&, Str path, TSftpFileAttributes& attrs, int& code, std::string& c) {
        Events.push_back("SetAttributes " + path);
        attrs.CopyTo(&LastAttrs);
        Answer("SetAttributes", code, c);
    };
    s.OnSetAttributes2 = [this](S&, TSftpData d, TSftpFileAttributes& attrs, int& code, std::string& c) {
        Events.push_back("SetAttributes2 " + D(d));
        attrs.CopyTo(&LastAttrs);
        Answer("SetAttributes2", code, c);
    };
    s.OnFindFirst = [this](S&, Str path, TSftpData& data, TSftpFileInfo& info, int& code, std::string& c) {
        Events.push_back("FindFirst " + path);
        if (Answer("FindFirst", code, c)) return;
        if (Listing.empty()) {
            code = 1;
            return;
        }
        const uintptr_t id = FNextData++;
        data = reinterpret_cast<TSftpData>(id);
        FCursors[id] = 1;
        info.SetName(Listing[0]);
        if (LongNames) info.SetLongName("-rw-r--r--   1 user     group           0 Jan  1  1970 " + Listing[0]);
        Reported.CopyTo(&info.Attributes());
    };
    s.OnFindNext = [this](S&, TSftpData d, TSftpFileInfo& info, int& code, std::string& c) {
        Events.push_back("FindNext " + D(d));
        if (Answer("FindNext", code, c)) return;
        auto it = FCursors.find(reinterpret_cast<uintptr_t>(d));
        if (it == FCursors.end()) {
            code = 4;
            return;
        }
        if (it->second >= Listing.size()) {
            code = 1;
            return;
        }
        const std::string& name = Listing[it->second++];
        info.SetName(name);
        if (LongNames) info.SetLongName("-rw-r--r--   1 user     group           0 Jan  1  1970 " + name);
        Reported.CopyTo(&info.Attributes());
    };
    s.OnFindClose = [this](S&, TSftpData d, int& code, std::string& c) {
        Events.push_back("FindClose " + D(d));
        FCursors.erase(reinterpret_cast<uintptr_t>(d));
        Answer("FindClose", code, c);
    };
    s.OnRemove = [this](S&, Str path, TSftpRemoveKind kind, int& code, std::string& c) {
        Events.push_back((kind == TSftpRemoveKind::rkDirectory ? "Remove directory " : "Remove ") + path);
        Answer("Remove", code, c);
    };
    s.OnCreateDirectory = [this](S&, Str path, TSftpFileAttributes* attrs, int& code, std::string& c) {
        Events.push_back("CreateDirectory " + path + (attrs ? " attrs" : " none"));
        Answer("CreateDirectory", code, c);
    };
    s.OnRenameFile = [this](S&, Str from, Str to, TSftpRenameFlags flags, int& code, std::string& c) {
        Events.push_back("RenameFile " + from + " " + to + " flags=" + Hex(flags.Bits()));
        Answer("RenameFile", code, c);
    };
    s.OnRequestAbsolutePath = [this](S&, Str path, std::string& abs, TSftpRealpathControl control,
                                     const std::vector<std::string>* compose, int& code, std::string& c) {
        Events.push_back("RequestAbsolutePath " + path + " control=" + std::to_string(int(control)) +
                         " compose=" + (compose ? "[" + Join(*compose) + "]" : "none"));
        if (!AbsolutePath.empty()) abs = AbsolutePath;
        Answer("RequestAbsolutePath", code, c);
    };
    s.OnReadSymLink = [this](S&, Str path, TSftpFileInfo& info, int& code, std::string& c) {
        Events.push_back("ReadSymLink " + path);
        if (Answer("ReadSymLink", code, c)) return;
        info.SetName("/target/of" + path);
        info.SetLongName("/target/of" + path);
    };
    s.OnCreateSymLink = [this](S&, Str a, Str b, int& code, std::string& c) {
        Events.push_back("CreateSymLink " + a + " " + b);
        Answer("CreateSymLink", code, c);
    };
    s.OnCreateHardLink = [this](S&, Str a, Str b, int& code, std::string& c) {
        Events.push_back("CreateHardLink " + a + " " + b);
        Answer("CreateHardLink", code, c);
    };
    s.OnBlock = [this](S&, TSftpData d, int64_t off, int64_t len, TSftpFileOpenAccess mask, int& code,
                       std::string& c) {
        Events.push_back("Block " + D(d) + " " + std::to_string(off) + " " + std::to_string(len) +
                         " mask=" + Hex(mask.Bits()));
        Answer("Block", code, c);
    };
    s.OnUnblock = [this](S&, TSftpData d, int64_t off, int64_t len, int& code, std::string& c) {
        Events.push_back("Unblock " + D(d) + " " + std::to_string(off) + " " + std::to_string(len));
        Answer("Unblock", code, c);
    };
    s.OnTextSeek = [this](S&, TSftpData d, int64_t line, int& code, std::string& c) {
        Events.push_back("TextSeek " + D(d) + " " + std::to_string(line));
        Answer("TextSeek", code, c);
    };
    s.OnRequestFileHash = [this](S&, TSftpCheckFileExtension& e, TSftpCheckFileReply& r, int& code,
                                 std::string& c) {
        Events.push_back("RequestFileHash " + e.Name + " " + e.HashAlgorithms + " " + std::to_string(e.StartOffset) +
                         " " + std::to_string(e.DataLength) + " " + std::to_string(e.BlockSize));
        if (Answer("RequestFileHash", code, c)) return;
        r.HashAlgorithm = sftphash::kSHA256;
        r.Hashes.assign(1, std::vector<uint8_t>(32, 0xAB));
    };
    s.OnRequestFileHashByHandle = [this](S&, TSftpData d, TSftpCheckFileExtension& e, TSftpCheckFileReply& r,
                                         int& code, std::string& c) {
        Events.push_back("RequestFileHashByHandle " + D(d) + " " + e.HashAlgorithms);
        if (Answer("RequestFileHashByHandle", code, c)) return;
        r.HashAlgorithm = sftphash::kMD5;
        r.Hashes.assign(2, std::vector<uint8_t>(16, 0xCD));
    };
    s.OnRequestAvailableSpace = [this](S&, Str path, TSftpSpaceAvailableReply& r, int& code, std::string& c) {
        Events.push_back("RequestAvailableSpace " + path);
        if (Answer("RequestAvailableSpace", code, c)) return;
        r.BytesOnDevice = 1000;
        r.UnusedBytesOnDevice = 500;
        r.BytesAvailableToUser = 400;
        r.UnusedBytesAvailableToUser = 300;
        r.BytesPerAllocationUnit = 4096;
    };
    s.OnRequestStatVFS = [this](S&, Str path, TSftpStatVFSReply& r, int& code, std::string& c) {
        Events.push_back("RequestStatVFS " + path);
        if (Answer("RequestStatVFS", code, c)) return;
        r.BSize = 4096;
        r.Namemax = 255;
    };
    s.OnRequestHomeDirectory = [this](S&, Str user, std::string& home, int& code, std::string& c) {
        Events.push_back("RequestHomeDirectory " + user);
        if (!Answer("RequestHomeDirectory", code, c)) home = HomeDir;
    };
    s.OnCopyRemoteFile = [this](S&, Str from, Str to, bool overwrite, int& code, std::string& c) {
        Events.push_back("CopyRemoteFile " + from + " " + to + (overwrite ? " overwrite" : " keep"));
        Answer("CopyRemoteFile", code, c);
    };
    s.OnCopyRemoteData = [this](S&, TSftpData from, int64_t fromOff, TSftpData to, int64_t toOff, int64_t len,
                                int& code, std::string& c) {
        Events.push_back("CopyRemoteData " + D(from) + " " + std::to_string(fromOff) + " " + D(to) + " " +
                         std::to_string(toOff) + " " + std::to_string(len));
        Answer("CopyRemoteData", code, c);
    };
    s.OnRequestTempFolder = [this](S&, std::string& path, int& code, std::string& c) {
        Events.push_back("RequestTempFolder");
        if (!Answer("RequestTempFolder", code, c)) path = "/tmp-folder";
    };
    s.OnMakeTempFolder = [this](S&, std::string& path, int& code, std::string& c) {
        Events.push_back("MakeTempFolder");
        if (!Answer("MakeTempFolder", code, c)) path = "/made-folder";
    };
}

}  // namespace pellbox::sftptest
