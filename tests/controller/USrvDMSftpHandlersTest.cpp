// The SFTP activity log: the data module's handlers wired to the component,
// driven by a real engine with the bridge attached and the test client.

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "common/TempDir.h"
#include "config/ConfObj.h"
#include "controller/UConnectionCounter.h"
#include "controller/USrvDM.h"
#include "server/SftpBridgeTestHarness.h"

using namespace pellbox;
using namespace pellbox::test;
namespace pkt = pellbox::sftptest::pkt;

namespace {

constexpr uint32_t kBlack = 0, kBlue = 10569485, kGreen = 3968568, kOrange = 3364863;

struct Line {
    std::string Text;
    uint32_t Color;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) { return os << "{\"" << l.Text << "\", " << l.Color << "}"; }

class RecordingView : public ILogView {
public:
    void RawLog(const std::string& line, uint32_t color) override {
        std::lock_guard lock(FLock);
        FLines.push_back({line, color});
    }
    std::vector<Line> Take() {
        std::lock_guard lock(FLock);
        return std::exchange(FLines, {});
    }

private:
    std::mutex FLock;
    std::vector<Line> FLines;
};

// The data module with its log, and SFTP channels of its component.
class SftpLog : public ::testing::Test {
protected:
    SftpLog() : Settings(Dir / "config.json"), Module(Settings, Counter, &View), Bridge(&Module.Srv()) {
        View.Take();  // the start-up lines
    }

    // The ID of the last "# Client session assigned [...]" line.
    static std::string AssignedID(const std::vector<Line>& lines) {
        static const std::regex assigned(R"(# Client session assigned \[([A-Z2-7]{26})\])");
        std::smatch m;
        for (const auto& l : lines)
            if (std::regex_match(l.Text, m, assigned)) return m[1];
        return std::string();
    }

    TempDir Dir;
    TuSrvConf Settings;
    TConnCounter Counter;
    RecordingView View;
    TSrvDM Module;
    TBridgeFixture Bridge;
};

}  // namespace

TEST_F(SftpLog, TheLinesOfASessionInTheOrderOfItsRequests) {
    std::string content(1000, 'k');
    Bridge.Put("k.bin", content);
    auto& ch = Bridge.NewChannel(3);
    const std::string id = AssignedID(View.Take());
    ASSERT_EQ(id.size(), 26u);
    const std::string local = (Bridge.Root() / "k.bin").string();
    const std::string in = "[" + id + "] ";

    // A listing of "/", then a download of the 1000-byte file.
    ch.List("/");
    auto h = ch.OpenRead("/k.bin");
    ASSERT_EQ(h.Type, pkt::Handle);
    EXPECT_EQ(ch.ReadAll(h.Handle), content);
    EXPECT_TRUE(ch.Client.Close(h.Handle).Ok());
    // Deleting a missing file, the attributes of "/" and of a missing path.
    EXPECT_TRUE(ch.Client.Remove("/missing.txt").IsStatus(2));
    auto root = ch.Client.Stat("/");
    ASSERT_EQ(root.Type, pkt::Attrs);
    EXPECT_EQ(root.Attrs.Size, 0u);
    EXPECT_EQ(root.Attrs.Permissions, 040700u);
    // With the root folder's times (a client would show 1970 without them).
    struct stat rootStat {};
    ASSERT_EQ(::stat(Bridge.Root().c_str(), &rootStat), 0);
    EXPECT_EQ(root.Attrs.Flags & sftptest::flag::ATime, sftptest::flag::ATime);
    EXPECT_EQ(root.Attrs.MTime, rootStat.st_mtim.tv_sec + (rootStat.st_mtim.tv_nsec >= 500000000 ? 1 : 0));
    EXPECT_TRUE(ch.Client.Stat("/missing.txt").IsStatus(2));
    const std::vector<Line> expected = {
        {"> " + in + "Request list of directory: /", kBlue},
        {"< " + in + "Directory list sent", kGreen},
        {"> " + in + "Request to open file: /k.bin", kBlue},
        {"< " + in + "File opened: " + local, kGreen},
        {"> " + in + "Closing file: " + local, kBlue},
        {"< " + in + "File closed: " + local, kGreen},
        {"# " + in + "Transferred bytes [Up=0; Down=1000]", kBlack},
        {"> " + in + "Client requests to delete: /missing.txt", kBlue},
        {"< " + in + "Error: File not found", kOrange},
        {"> " + in + "Attributes requested for: /", kBlue},
        {"< " + in + "Sending attributes: drwx------", kGreen},
        {"> " + in + "Attributes requested for: /missing.txt", kBlue},
        {"< " + in + "No such file or directory", kOrange},
    };
    EXPECT_EQ(View.Take(), expected);

    ch.End();
    EXPECT_EQ(View.Take(), (std::vector<Line>{{"# Client session terminated [" + id + "]", kBlack}}));
}

TEST_F(SftpLog, UploadsHashesPathsAndUnsupportedRequests) {
    auto& ch = Bridge.NewChannel(6);
    const std::string id = AssignedID(View.Take());
    const std::string in = "[" + id + "] ";
    const std::string local = (Bridge.Root() / "five.txt").string();

    auto h = ch.OpenWrite("/five.txt");
    ASSERT_EQ(h.Type, pkt::Handle);
    EXPECT_TRUE(ch.Client.Write(h.Handle, 0, Bytes("12345")).Ok());
    EXPECT_TRUE(ch.Client.Close(h.Handle).Ok());
    EXPECT_EQ(View.Take(), (std::vector<Line>{
                               {"> " + in + "Request to open file: /five.txt", kBlue},
                               {"< " + in + "File opened: " + local, kGreen},
                               {"> " + in + "Closing file: " + local, kBlue},
                               {"< " + in + "File closed: " + local, kGreen},
                               {"# " + in + "Transferred bytes [Up=5; Down=0]", kBlack},
                           }));

    TWireWriter hash;
    hash.WriteString("/five.txt").WriteString("sha256,md5").WriteUInt64(0).WriteUInt64(0).WriteUInt32(0);
    ASSERT_EQ(ch.Client.Extended("check-file-name", hash.Data()).Type, pkt::ExtendedReply);
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest("12345", 5, md, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    EXPECT_EQ(View.Take(), (std::vector<Line>{
                               {"> " + in + "Hash (sha256) requested on file: /five.txt", kBlue},
                               {"< " + in + "Sending hash code: " + hex, kGreen},
                           }));

    TWireWriter user;
    user.WriteString("anna");
    const std::string refused = "< " + in + "Function not supported by Quorvex.me Pellbox!";
    ch.Client.MkDir("/d");
    View.Take();
    ch.Client.Extended("home-directory", user.Data());
    ch.Client.RealPath(".");
    ch.Client.RealPath("a/../b");
    ch.Client.MkDir("/e");
    ch.Client.Remove("/e");  // a folder: REMOVE leaves it
    ch.Client.Rename("/five.txt", "/d");
    ch.Client.Rename("/five.txt", "/seven.txt");
    EXPECT_EQ(View.Take(), (std::vector<Line>{
                               {"> " + in + "Client requested home directory", kBlue},
                               {"< " + in + "Sending default response: ./", kGreen},
                               {"> " + in + "Absolute path requested for: .", kBlue},
                               {"< " + in + "Sending absolute path: /", kGreen},
                               {"> " + in + "Absolute path requested for: a/../b", kBlue},
                               {"< " + in + "Sending absolute path: /b", kGreen},
                               {"> " + in + "Client requested to create directory: /e", kBlue},
                               {"< " + in + "Directory created: /e", kGreen},
                               {"> " + in + "Client requests to delete: /e", kBlue},
                               {"< " + in + "Error: File is a directory", kOrange},
                               {"> " + in + "Client requests to rename: /five.txt -> /d", kBlue},
                               {"< " + in + "Error: File already exists", kOrange},
                               {"> " + in + "Client requests to rename: /five.txt -> /seven.txt", kBlue},
                               {"< " + in + "Object renamed to: /seven.txt", kGreen},
                           }));
    auto again = ch.OpenRead("/seven.txt");
    View.Take();
    // Answered from the open file: the request's line, and no refusal.
    auto attrs = ch.Client.FStat(again.Handle);
    EXPECT_EQ(attrs.Type, pkt::Attrs);
    EXPECT_EQ(attrs.Attrs.Size, 5u);
    EXPECT_EQ(View.Take(), (std::vector<Line>{
                               {"> " + in + "Client requested attributes on open file: " +
                                    (Bridge.Root() / "seven.txt").string(),
                                kBlue},
                           }));
    // Attribute changes log their request, by path and through a handle.
    sftptest::TClientAttrs times;
    times.Flags = 0x8 | 0x20;  // access and modification times (version 6)
    times.ATime = times.MTime = 1700000000;
    EXPECT_TRUE(ch.Client.SetStat("/seven.txt", times).Ok());
    EXPECT_TRUE(ch.Client.FSetStat(again.Handle, times).Ok());
    EXPECT_EQ(View.Take(), (std::vector<Line>{
                               {"> " + in + "Client requests to set attributes of: /seven.txt", kBlue},
                               {"> " + in + "Client requests to set attributes on open file: " +
                                    (Bridge.Root() / "seven.txt").string(),
                                kBlue},
                           }));
    ch.Client.Close(again.Handle);
}

// Each extension request logs its request line and then what it reported,
// made or copied, or its error.
TEST_F(SftpLog, ExtensionRequestsAndTheirResults) {
    Bridge.Put("src.txt", "12345");
    auto& ch = Bridge.NewChannel(6);
    const std::string in = "[" + AssignedID(View.Take()) + "] ";
    ch.Client.StatVFS("/");
    ch.Client.SpaceAvailable("/");
    ch.Client.GetTempFolder();
    const auto made = ch.Client.MakeTempFolder();
    ASSERT_EQ(made.Type, pkt::Name);
    ch.Client.CopyFile("/src.txt", "/copy.txt", false);
    ch.Client.CopyFile("/src.txt", "/copy.txt", false);
    ch.Client.CopyFile("/none.txt", "/x.txt", false);
    // The figures of a volume change all the time: only their form is checked.
    std::vector<Line> lines = View.Take();
    static const std::regex figures(R"(: [0-9]+ of [0-9]+ bytes free$)");
    for (Line& l : lines) l.Text = std::regex_replace(l.Text, figures, ": N of M bytes free");
    EXPECT_EQ(lines, (std::vector<Line>{
                         {"> " + in + "Client issued a StatVFS request", kBlue},
                         {"< " + in + "Sending file system information: N of M bytes free", kGreen},
                         {"> " + in + "Client requested available space", kBlue},
                         {"< " + in + "Sending available space: N of M bytes free", kGreen},
                         {"> " + in + "Client requested creation of temporary folder: ", kBlue},
                         {"< " + in + "Sending temporary folder: /.pellbox-temp", kGreen},
                         {"> " + in + "Client requested a new temporary folder", kBlue},
                         {"< " + in + "Temporary folder created: " + made.Names.at(0).Name, kGreen},
                         {"> " + in + "Client requested to copy: [/src.txt -> /copy.txt", kBlue},
                         {"< " + in + "File copied to: /copy.txt", kGreen},
                         {"> " + in + "Client requested to copy: [/src.txt -> /copy.txt", kBlue},
                         {"< " + in + "Error: File exists", kOrange},
                         {"> " + in + "Client requested to copy: [/none.txt -> /x.txt", kBlue},
                         {"< " + in + "Error: No such file or directory", kOrange},
                     }));

    auto from = ch.OpenRead("/src.txt");
    auto to = ch.OpenWrite("/data.txt");
    View.Take();
    ch.Client.CopyData(from.Handle, 1, 0, to.Handle, 0);
    ch.Client.CopyData(from.Handle, 0, 0, from.Handle, 0);
    const std::string src = (Bridge.Root() / "src.txt").string();
    const std::string dst = (Bridge.Root() / "data.txt").string();
    EXPECT_EQ(View.Take(), (std::vector<Line>{
                               {"> " + in + "Client requested to copy data: " + src + " -> " + dst, kBlue},
                               {"< " + in + "Data copied: 4 bytes to " + dst, kGreen},
                               {"> " + in + "Client requested to copy data: " + src + " -> " + src, kBlue},
                               {"< " + in + "Error: The ranges to read and to write overlap in the same file", kOrange},
                           }));
    ch.Client.Close(from.Handle);
    ch.Client.Close(to.Handle);
}

// A read or write that fails is logged with the system's reason (a full disk
// reads "No space left on device"); the end of a file is not logged.
TEST_F(SftpLog, FailedReadsAndWritesAreLoggedWithTheReason) {
    Bridge.Put("r.bin", std::string(10, 'r'));
    auto& ch = Bridge.NewChannel(3);
    const std::string in = "[" + AssignedID(View.Take()) + "] ";
    auto reader = ch.OpenRead("/r.bin");
    ASSERT_EQ(reader.Type, pkt::Handle);
    View.Take();
    EXPECT_FALSE(ch.Client.Write(reader.Handle, 0, Bytes("no")).Ok());
    EXPECT_TRUE(ch.Client.Read(reader.Handle, 10, 100).IsStatus(1));  // the end: no line
    const auto lines = View.Take();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].Text.rfind("< " + in + "Error: Write operation failed: ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].Text.size(), ("< " + in + "Error: Write operation failed: ").size());
    EXPECT_EQ(lines[0].Color, kOrange);
    ch.Client.Close(reader.Handle);
}

TEST_F(SftpLog, TheRootsAttributesNeedNoDisk) {
    Module.Srv().SetSFTPBaseDir((Dir.Path() / "not-there").string());
    auto& ch = Bridge.NewChannel(4);
    View.Take();
    auto root = ch.Client.Stat("/");
    ASSERT_EQ(root.Type, pkt::Attrs);
    EXPECT_EQ(root.Attrs.Type, 2);
    EXPECT_EQ(root.Attrs.Size, 0u);
    EXPECT_EQ(root.Attrs.Permissions & 0777, 0700u);
    auto lines = View.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].Text.substr(lines[1].Text.find(']')), "] Sending attributes: drwx------");
    EXPECT_EQ(root.Attrs.Flags & sftptest::flag::MTime, 0u);  // no times where there is no root
    // Anything else is looked up, and there is no root.
    EXPECT_TRUE(ch.Client.Stat("/x").IsStatus(10));
}

TEST_F(SftpLog, TwoSessionsAtOnceCarryTheirOwnIDs) {
    Bridge.Put("a.txt", "aaa");
    auto& one = Bridge.NewChannel(3);
    const std::string first = AssignedID(View.Take());
    // A second session of the same component, with the same root.
    TBridgeFixture other(&Module.Srv());
    Module.Srv().SetSFTPBaseDir(Bridge.Root().string());
    Bridge.Put("b.txt", "bbbb");
    auto& two = other.NewChannel(5);
    const std::string second = AssignedID(View.Take());
    ASSERT_EQ(first.size(), 26u);
    ASSERT_EQ(second.size(), 26u);
    EXPECT_NE(first, second);
    // Interleaved transfers: each line names its own session, and each
    // session's counters hold only its own bytes.
    auto h1 = one.OpenRead("/a.txt");
    auto h2 = two.OpenRead("/b.txt");
    one.ReadAll(h1.Handle);
    two.ReadAll(h2.Handle);
    one.Client.Close(h1.Handle);
    two.Client.Close(h2.Handle);
    std::set<std::string> transferred;
    for (const auto& l : View.Take()) {
        const bool mine = l.Text.find("[" + first + "]") != std::string::npos;
        const bool theirs = l.Text.find("[" + second + "]") != std::string::npos;
        EXPECT_NE(mine, theirs) << l.Text;
        if (l.Text.find("Transferred") != std::string::npos) transferred.insert(l.Text);
    }
    EXPECT_EQ(transferred, (std::set<std::string>{"# [" + first + "] Transferred bytes [Up=0; Down=3]",
                                                  "# [" + second + "] Transferred bytes [Up=0; Down=4]"}));
    // A third channel in the first session gets an ID of its own too.
    auto& three = Bridge.NewChannel(3);
    (void)three;
    const std::string third = AssignedID(View.Take());
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
}

TEST_F(SftpLog, ClientTextCannotForgeLines) {
    auto& ch = Bridge.NewChannel(3);
    const std::string id = AssignedID(View.Take());
    ch.Client.Remove("/x\n# forged line\x1b[31m");
    auto lines = View.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Text, "> [" + id + "] Client requests to delete: /x\\x0A# forged line\\x1B[31m");
}

TEST(MSSession, IDsAreTwentySixBase32Characters) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = TMSSession::NewID();
        EXPECT_TRUE(std::regex_match(id, std::regex("[A-Z2-7]{26}"))) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}
