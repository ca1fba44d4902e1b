// test-platform: posix
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <tuple>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/TempDir.h"
#include "common/WipeRecorder.h"
#include "config/ConfObj.h"
#include "config/PasswordHash.h"
#include "config/TextCodec.h"

using namespace pellbox;
using pellbox::test::TempDir;

namespace {

class ConfObj : public ::testing::Test {
protected:
    std::filesystem::path File() const { return dir / "Quorvex.me" / "Pellbox" / "config.json"; }
    void WriteFile(const std::string& bytes) const { dir.Write("Quorvex.me/Pellbox/config.json", bytes); }
    std::string ReadFile() const { return dir.Read("Quorvex.me/Pellbox/config.json"); }
    nlohmann::json ReadJson() const { return nlohmann::json::parse(ReadFile()); }

    TempDir dir;
};

std::string Utf16(const std::u16string& s, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : s) {
        char hi = char(c >> 8), lo = char(c & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

}  // namespace

TEST_F(ConfObj, NoFileGivesFactoryDefaultsAndTheFirstSaveWritesAllMembers) {
    TuSrvConf c(File());
    EXPECT_EQ(c.Username(), "user");
    EXPECT_EQ(c.Port(), 22);
    EXPECT_EQ(c.Root(), TuSrvConf::DefaultRoot());
    EXPECT_EQ(c.ServerKey(), "");
    EXPECT_TRUE(c.HasPlainPassword());
    EXPECT_EQ(c.Password().View(), "brindocka");
    EXPECT_TRUE(c.CheckPassword("brindocka"));
    EXPECT_FALSE(c.CheckPassword("brindockA"));
    EXPECT_FALSE(std::filesystem::exists(File()));

    ASSERT_TRUE(c.Save());
    const std::string text = ReadFile();
    const std::string expectedStart = "{\r\n\t\"Username\": \"user\",\r\n\t\"PasswordHash\": \"$pbkdf2-sha256$";
    EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(text.find(",\r\n\t\"Port\": 22,\r\n\t\"Root\": "), std::string::npos);
    EXPECT_TRUE(text.ends_with(",\r\n\t\"ServerKey\": \"\"\r\n}"));
    EXPECT_EQ(text.find("brindocka"), std::string::npos) << "the plain password never reaches the file";
    EXPECT_EQ(ReadJson().size(), 11u);

    struct stat st {};
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(File().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConfObj, MissingMembersKeepDefaultsAndUnknownOnesAreDropped) {
    WriteFile(R"({"Port": 2222, "Colour": "blue", "Nested": {"Username": "not me"}})");
    TuSrvConf c(File());
    EXPECT_EQ(c.Port(), 2222);
    EXPECT_EQ(c.Username(), "user");
    EXPECT_TRUE(c.CheckPassword("brindocka"));
    ASSERT_TRUE(c.Save());
    auto j = ReadJson();
    EXPECT_FALSE(j.contains("Colour"));
    EXPECT_FALSE(j.contains("Nested"));
    EXPECT_EQ(j["Port"], 2222);
}

TEST_F(ConfObj, RootsSurviveARoundTrip) {
    for (const std::string root : {"C:\\", "D:\\Daten\\Größe\\日本語", "/srv/ftp with space/ü", "\\\\server\\share"}) {
        {
            TuSrvConf c(File());
            c.SetRoot(root);
            ASSERT_TRUE(c.Save());
        }
        if (root == "C:\\") {
            EXPECT_NE(ReadFile().find(R"("Root": "C:\\",)"), std::string::npos);
        }
        TuSrvConf again(File());
        EXPECT_EQ(again.Root(), root);
    }
}

TEST_F(ConfObj, OlderPlainPasswordIsAcceptedAndConvertedOnSave) {
    WriteFile("{\"Username\": \"anna\", \"Password\": \"s3cret\"}");
    TuSrvConf c(File());
    EXPECT_EQ(c.Username(), "anna");
    EXPECT_TRUE(c.CheckPassword("s3cret"));
    EXPECT_FALSE(c.CheckPassword("brindocka"));
    ASSERT_TRUE(c.Save());
    auto j = ReadJson();
    EXPECT_FALSE(j.contains("Password"));
    EXPECT_TRUE(VerifyPasswordHash("s3cret", j["PasswordHash"].get<std::string>()));
}

TEST_F(ConfObj, PasswordHashWinsOverPlainPasswordInEitherOrder) {
    const std::string hash = MakePasswordHash("fromhash", 1000);
    for (const std::string& text :
         {"{\"Password\": \"plain\", \"PasswordHash\": \"" + hash + "\"}",
          "{\"PasswordHash\": \"" + hash + "\", \"Password\": \"plain\"}"}) {
        TuSrvConf c(File());
        ASSERT_TRUE(c.SetFromJSON(text));
        EXPECT_TRUE(c.CheckPassword("fromhash"));
        EXPECT_FALSE(c.CheckPassword("plain"));
        EXPECT_FALSE(c.HasPlainPassword());
    }
}

TEST_F(ConfObj, ByteOrderMarksSelectTheEncoding) {
    const std::u16string json16 = u"{\"Username\": \"J\u00f6rg\U0001F600\", \"Port\": 2200}";
    const std::string json8 = "{\"Username\": \"J\xC3\xB6rg\xF0\x9F\x98\x80\", \"Port\": 2200}";
    for (const std::string& bytes : {"\xEF\xBB\xBF" + json8, Utf16(json16, false), Utf16(json16, true), json8}) {
        WriteFile(bytes);
        TuSrvConf c(File());
        EXPECT_EQ(c.Username(), "J\xC3\xB6rg\xF0\x9F\x98\x80");
        EXPECT_EQ(c.Port(), 2200);
    }
    EXPECT_EQ(DecodeTextWithBOM(std::string("\xFF\xFE\x00\xD8\x41\x00", 6)), "\xEF\xBF\xBD" "A")
        << "a lone surrogate becomes U+FFFD";
}

TEST_F(ConfObj, SyntaxErrorKeepsTheMembersBeforeIt) {
    WriteFile("{\"Username\": \"bob\", \"Port\": 2022, \"Root\": \"/data\" \"ServerKey\": \"x\"}");
    TuSrvConf c(File());
    EXPECT_EQ(c.Username(), "bob");
    EXPECT_EQ(c.Port(), 2022);
    EXPECT_EQ(c.Root(), "/data");
    EXPECT_EQ(c.ServerKey(), "");

    TuSrvConf d(File());
    for (const char* bad : {"", "[1,2]", "\"text\"", "{\"Port\": 1", "{\"Port\": 7}}", "null"})
        EXPECT_FALSE(d.SetFromJSON(bad)) << bad;
    EXPECT_TRUE(d.SetFromJSON("{}"));
}

TEST_F(ConfObj, ValuesOfAnUnexpectedTypeKeepTheCurrentValue) {
    TuSrvConf c(File());
    EXPECT_TRUE(c.SetFromJSON(
        R"({"Port": "2222", "Username": 5, "Root": null, "ServerKey": ["a"], "PasswordHash": {"x": 1}})"));
    EXPECT_EQ(c.Port(), 22);
    EXPECT_EQ(c.Username(), "user");
    EXPECT_EQ(c.Root(), TuSrvConf::DefaultRoot());
    EXPECT_TRUE(c.CheckPassword("brindocka"));
    for (const char* port : {R"({"Port": 70000})", R"({"Port": -1})", R"({"Port": 22.5})"}) {
        c.SetFromJSON(port);
        EXPECT_EQ(c.Port(), 22) << port;
    }
}

TEST_F(ConfObj, UnreadableFileDoesNotEndTheProgram) {
    std::filesystem::create_directories(File());  // a folder where the file should be
    TuSrvConf c(File());
    EXPECT_FALSE(c.Load());
    EXPECT_EQ(c.Port(), 22);
    EXPECT_FALSE(c.Save());
    EXPECT_FALSE(c.LastSaveError().empty());
}

// A settings file that exists but cannot be read: the object keeps its factory
// values (the factory password among them, which Start then refuses), says
// why, and never replaces the file with those values.
TEST_F(ConfObj, UnreadableFileIsReportedAndNeverReplaced) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;  // puts the unreadable thing in place
        const char* reason;
        std::function<bool(const std::filesystem::path&)> unchanged;
    } cases[] = {
        {"a folder", [](const auto& f) { std::filesystem::create_directories(f / "inside"); }, "it is a folder",
         [](const auto& f) { return std::filesystem::is_directory(f / "inside"); }},
        // A FIFO: reading it would wait for a writer forever.
        {"a FIFO", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "it is not a regular file",
         [](const auto& f) { return std::filesystem::is_fifo(f); }},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Permission bits bind everybody but root.
    if (::geteuid() != 0)
        all.push_back({"a file without read permission",
                       [](const auto& f) {
                           std::ofstream(f) << R"({"Username": "anna", "PasswordHash": "x"})";
                           std::filesystem::permissions(f, std::filesystem::perms::owner_write);
                       },
                       "Permission denied",
                       [](const auto& f) {
                           std::filesystem::permissions(f, std::filesystem::perms::owner_read);
                           std::ifstream in(f);
                           std::string text((std::istreambuf_iterator<char>(in)), {});
                           return text == R"({"Username": "anna", "PasswordHash": "x"})";
                       }});
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(File());
        std::filesystem::create_directories(File().parent_path());
        c.make(File());
        TuSrvConf conf(File());
        EXPECT_TRUE(conf.FileUnreadable());
        EXPECT_EQ(conf.LoadError(), "cannot read " + File().string() + ": " + c.reason);
        EXPECT_EQ(conf.Username(), "user");
        EXPECT_TRUE(conf.PasswordIsFactoryDefault());
        EXPECT_FALSE(conf.Load());

        // Start and close save: neither replaces the file, and the reason says so.
        conf.SetPassword("a new one");
        EXPECT_FALSE(conf.Save());
        EXPECT_EQ(conf.LastSaveError(), "the settings file could not be read at start, so it is kept as it is (" +
                                            conf.LoadError() + ")");
        EXPECT_TRUE(c.unchanged(File()));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(File().parent_path()), {}), 1)
            << "no temporary file is left behind";
    }

    // A missing file is no such case: the first save writes it.
    std::filesystem::remove_all(File());
    TuSrvConf fresh(File());
    EXPECT_FALSE(fresh.FileUnreadable());
    EXPECT_EQ(fresh.LoadError(), "");
    EXPECT_TRUE(fresh.Save());
}

TEST_F(ConfObj, TheFactoryPasswordIsRecognised) {
    TuSrvConf c(File());
    EXPECT_TRUE(c.PasswordIsFactoryDefault()) << "no file: the factory default";
    c.SetPassword("own secret");
    EXPECT_FALSE(c.PasswordIsFactoryDefault());

    // Known only by its hash, as after a restart: the hash is checked.
    TuSrvConf other(dir / "other.json");
    c.SetPasswordHash(other.PasswordHash());
    EXPECT_FALSE(c.HasPlainPassword());
    EXPECT_TRUE(c.PasswordIsFactoryDefault());
    other.SetPassword("not the default");
    c.SetPasswordHash(other.PasswordHash());
    EXPECT_FALSE(c.PasswordIsFactoryDefault());
    WriteFile("{\"PasswordHash\": \"" + MakePasswordHash("brindocka", 1000) + "\"}");
    EXPECT_TRUE(TuSrvConf(File()).PasswordIsFactoryDefault());

    for (const auto& [candidate, factory] : std::vector<std::pair<std::string, bool>>{
             {"brindocka", true}, {"brindockA", false}, {"brindocka ", false}, {"", false}, {"b", false}})
        EXPECT_EQ(TuSrvConf::IsFactoryPassword(candidate), factory) << candidate;
}

// The plain password the object keeps is wiped whenever it is given up:
// forgotten, replaced by another password or a hash, or with the object.
TEST_F(ConfObj, PlainPasswordCopiesAreWipedWhenGivenUp) {
    test::TWipeRecorder recorder;
    {
        TuSrvConf c(File());
        c.SetPassword("forgotten secret");
        EXPECT_EQ(c.Password().View(), "forgotten secret");
        c.ForgetPlainPassword();
        EXPECT_FALSE(c.HasPlainPassword());
        EXPECT_TRUE(c.Password().Empty());
        EXPECT_TRUE(c.CheckPassword("forgotten secret")) << "the hash stays";

        c.SetPassword("replaced secret");
        c.SetPassword("a longer secret that replaces the one before");
        c.SetPasswordHash(MakePasswordHash("x", 1000));
        c.SetPassword("kept until the end");
    }
    // An older file's plain password, read and hashed at load.
    WriteFile("{\"Password\": \"secret from an older file\"}");
    { TuSrvConf c(File()); }
    for (const char* secret : {"forgotten secret", "replaced secret", "a longer secret that replaces the one before",
                               "kept until the end", "secret from an older file", "brindocka"})
        EXPECT_TRUE(recorder.SawWiped(secret)) << secret;
    EXPECT_TRUE(recorder.EveryWipeLeftZeros());
}

// A save that cannot make the settings folder names the folder and the reason.
TEST_F(ConfObj, FolderThatCannotBeMadeIsNamedWithTheReason) {
    std::filesystem::create_directories(File().parent_path().parent_path());
    { std::ofstream(File().parent_path()) << "a file in the way"; }
    TuSrvConf c(File() / "deeper.json");
    EXPECT_FALSE(c.Save());
    EXPECT_EQ(c.LastSaveError(), "cannot create the folder " + File().string() + ": Not a directory");
    TuSrvConf d(File());
    EXPECT_FALSE(d.Save());
    EXPECT_EQ(d.LastSaveError(), "cannot create the folder " + File().parent_path().string() + ": File exists");
}

TEST_F(ConfObj, FailedSaveLeavesTheOldFileIntact) {
    TuSrvConf c(File());
    c.SetServerKey(std::string(64 * 1024, 'k'));
    ASSERT_TRUE(c.Save());
    const std::string before = ReadFile();

    // A full disk: writes beyond 4 KiB fail part-way through the new file.
    c.SetServerKey(std::string(128 * 1024, 'n'));
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool saved = c.Save();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(ReadFile(), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(File().parent_path()), {}), 1)
        << "no temporary file is left behind";

    // A folder the program may not write to (permissions bind everybody but root).
    if (::geteuid() != 0) {
        std::filesystem::permissions(File().parent_path(), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_exec);
        EXPECT_FALSE(c.Save());
        std::filesystem::permissions(File().parent_path(), std::filesystem::perms::owner_all);
        EXPECT_EQ(ReadFile(), before);
    }
    EXPECT_EQ(c.ServerKey().size(), 128u * 1024) << "the in-memory value stays";
}

TEST_F(ConfObj, ConcurrentReadersSeeWholeValues) {
    TuSrvConf c(File());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) c.SetUsername(i % 2 ? std::string(300, 'a') : std::string(5, 'b'));
        stop = true;
    });
    while (!stop) {
        std::string u = c.Username();
        ASSERT_TRUE(u == "user" || u == std::string(300, 'a') || u == std::string(5, 'b'));
    }
    writer.join();
}

TEST(ConfObjLocation, FollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-here", 1);
    EXPECT_EQ(TuSrvConf::DefaultFileName(), std::filesystem::path("/tmp/xdg-here/Quorvex.me/Pellbox/config.json"));
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(TuSrvConf::DefaultFileName().string().rfind(std::string(std::getenv("HOME")) + "/.config/", 0), 0u);
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

TEST(PasswordHash, SaltsDifferAndMalformedTextIsRefused) {
    std::string a = MakePasswordHash("pw", 1000), b = MakePasswordHash("pw", 1000);
    EXPECT_NE(a, b);
    EXPECT_TRUE(VerifyPasswordHash("pw", a));
    EXPECT_TRUE(VerifyPasswordHash("pw", b));
    EXPECT_FALSE(VerifyPasswordHash("pW", a));
    EXPECT_FALSE(VerifyPasswordHash("", a));
    std::string tail = a.substr(std::string("$pbkdf2-sha256$1000").size());
    for (const std::string& bad : std::vector<std::string>{
             std::string(), std::string("pw"), "$pbkdf2-sha1$1000" + tail, "$pbkdf2-sha256$0" + tail,
          "$pbkdf2-sha256$999999999" + tail, "$pbkdf2-sha256$-5" + tail, "$pbkdf2-sha256$1000$$",
          a.substr(0, a.size() - 2), a + "$extra", a.substr(0, a.size() - 1) + "!"})
        EXPECT_FALSE(VerifyPasswordHash("pw", bad)) << bad;
}

// The dummy check of a refused user name takes its parameters from the stored
// hash and matches nothing, not even the stored password.
TEST(PasswordHash, TheDummyCheckNeverMatches) {
    const std::string stored = MakePasswordHash("pw", 1000);
    for (const std::string& password : {std::string("pw"), std::string("pW"), std::string()}) {
        EXPECT_FALSE(VerifyDummyPasswordHash(password, stored)) << password;
    }
    EXPECT_FALSE(VerifyDummyPasswordHash("pw", "not a hash"));
    EXPECT_TRUE(VerifyPasswordHash("pw", stored)) << "the stored hash is untouched";
}

// ---- connection limits -----------------------------------------------------------

TEST_F(ConfObj, AFileWithoutTheLimitsGetsTheirDefaultsAndKeepsItsOtherValues) {
    WriteFile("{\"Username\": \"anna\", \"Port\": 2222, \"Root\": \"/srv\", \"ServerKey\": \"KEY\"}");
    TuSrvConf c(File());
    EXPECT_EQ(c.Username(), "anna");
    EXPECT_EQ(c.Port(), 2222);
    EXPECT_EQ(c.Root(), "/srv");
    EXPECT_EQ(c.ServerKey(), "KEY");
    const TConnectionLimitsConf l = c.ConnectionLimits();
    EXPECT_EQ(l, TConnectionLimitsConf{});
    EXPECT_EQ(l.MaxStartups(), "200:30:256");
    EXPECT_EQ(l.MaxConnections, 256);
    EXPECT_EQ(l.PenaltyThreshold, 10);
    EXPECT_EQ(l.PenaltyWindowSeconds, 600);
    EXPECT_EQ(l.PenaltySeconds, 30);
    EXPECT_EQ(l.PenaltyMaxSeconds, 3600);

    // The next save writes them, before the key.
    ASSERT_TRUE(c.Save());
    const std::string text = ReadFile();
    EXPECT_NE(text.find("\t\"Root\": \"/srv\",\r\n\t\"MaxStartups\": \"200:30:256\",\r\n\t\"MaxConnections\": 256,\r\n"
                        "\t\"PenaltyThreshold\": 10,\r\n\t\"PenaltyWindowSeconds\": 600,\r\n\t\"PenaltySeconds\": 30,\r\n"
                        "\t\"PenaltyMaxSeconds\": 3600,\r\n\t\"ServerKey\": \"KEY\"\r\n}"),
              std::string::npos)
        << text;
}

TEST_F(ConfObj, LimitsSurviveARoundTrip) {
    TConnectionLimitsConf l;
    l.StartupsBegin = 10;
    l.StartupsRate = 0;
    l.StartupsFull = 100;
    l.MaxConnections = 1;
    l.PenaltyThreshold = 0;
    l.PenaltyWindowSeconds = 1;
    l.PenaltySeconds = 86400;
    l.PenaltyMaxSeconds = 604800;
    {
        TuSrvConf c(File());
        c.SetConnectionLimits(l);
        ASSERT_TRUE(c.Save());
    }
    EXPECT_EQ(ReadJson()["MaxStartups"], "10:0:100");
    TuSrvConf again(File());
    EXPECT_EQ(again.ConnectionLimits(), l);
}

TEST_F(ConfObj, LimitsOutOfRangeFallBackToTheirDefaults) {
    const TConnectionLimitsConf d;
    struct Case {
        const char* member;
        const char* value;
        // Expected after loading, starting from a file where every limit is set
        // to a non-default value: "default", "kept" (the file's earlier value) or a number.
        const char* expect;
    } cases[] = {
        {"MaxStartups", "\"10:30:100\"", "10:30:100"},
        {"MaxStartups", "\"5\"", "5:100:5"},
        {"MaxStartups", "\"1:100:1\"", "1:100:1"},
        {"MaxStartups", "\"10:30\"", "default"},
        {"MaxStartups", "\"a:b:c\"", "default"},
        {"MaxStartups", "\"0:30:100\"", "default"},
        {"MaxStartups", "\"100:30:10\"", "default"},
        {"MaxStartups", "\"10:101:100\"", "default"},
        {"MaxStartups", "\"10:-1:100\"", "default"},
        {"MaxStartups", "\"10:30:70000\"", "default"},
        {"MaxStartups", "\" 10:30:100\"", "default"},
        {"MaxStartups", "\"10:30:100:5\"", "default"},
        {"MaxStartups", "\"\"", "default"},
        {"MaxStartups", "100", "kept"},
        {"MaxConnections", "65535", "65535"},
        {"MaxConnections", "0", "default"},
        {"MaxConnections", "-5", "default"},
        {"MaxConnections", "70000", "default"},
        {"MaxConnections", "18446744073709551615", "default"},
        {"MaxConnections", "1.5", "default"},
        {"MaxConnections", "\"256\"", "kept"},
        {"PenaltyThreshold", "0", "0"},
        {"PenaltyThreshold", "1001", "default"},
        {"PenaltyWindowSeconds", "0", "default"},
        {"PenaltySeconds", "86401", "default"},
        {"PenaltyMaxSeconds", "604801", "default"},
        {"PenaltyMaxSeconds", "true", "kept"},
    };
    const char* earlier = "\"MaxStartups\": \"7:7:7\", \"MaxConnections\": 77, \"PenaltyThreshold\": 7, "
                          "\"PenaltyWindowSeconds\": 77, \"PenaltySeconds\": 7, \"PenaltyMaxSeconds\": 777";
    for (const Case& c : cases) {
        WriteFile(std::string("{") + earlier + ", \"" + c.member + "\": " + c.value + "}");
        TuSrvConf conf(File());
        const TConnectionLimitsConf l = conf.ConnectionLimits();
        const std::string member = c.member;
        const std::string expect = c.expect;
        std::string got, fallback, kept;
        if (member == "MaxStartups") {
            got = l.MaxStartups();
            fallback = d.MaxStartups();
            kept = "7:7:7";
        } else {
            const std::pair<const char*, std::tuple<int32_t, int32_t, int32_t>> members[] = {
                {"MaxConnections", {l.MaxConnections, d.MaxConnections, 77}},
                {"PenaltyThreshold", {l.PenaltyThreshold, d.PenaltyThreshold, 7}},
                {"PenaltyWindowSeconds", {l.PenaltyWindowSeconds, d.PenaltyWindowSeconds, 77}},
                {"PenaltySeconds", {l.PenaltySeconds, d.PenaltySeconds, 7}},
                {"PenaltyMaxSeconds", {l.PenaltyMaxSeconds, d.PenaltyMaxSeconds, 777}},
            };
            for (const auto& [name, values] : members)
                if (member == name) {
                    got = std::to_string(std::get<0>(values));
                    fallback = std::to_string(std::get<1>(values));
                    kept = std::to_string(std::get<2>(values));
                }
        }
        const std::string want = expect == "default" ? fallback : expect == "kept" ? kept : expect;
        EXPECT_EQ(got, want) << c.member << ": " << c.value;
        // The other limits keep what the file said.
        if (member != "MaxConnections") {
            EXPECT_EQ(l.MaxConnections, 77) << c.member << ": " << c.value;
        }
        if (member != "MaxStartups") {
            EXPECT_EQ(l.MaxStartups(), "7:7:7") << c.member << ": " << c.value;
        }
    }
}

// ---- authorized keys --------------------------------------------------------------------

// The list is kept as the text given (line breaks, comments, lines the server
// will skip), written before the key, and left out of the file while empty, so
// a file without keys stays as it was.
TEST_F(ConfObj, AuthorizedKeysAreStoredAsGivenAndOnlyWhenThereAreSome) {
    TuSrvConf c(File());
    EXPECT_EQ(c.AuthorizedKeys(), "");
    c.SetServerKey("KEY");
    ASSERT_TRUE(c.Save());
    EXPECT_EQ(ReadFile().find("AuthorizedKeys"), std::string::npos);

    const std::string keys = "# laptop\r\nssh-ed25519 AAAAC3Nza anna@laptop\n\nno-pty ssh-rsa AAAA \"quoted\"\\ \t\n";
    c.SetAuthorizedKeys(keys);
    ASSERT_TRUE(c.Save());
    const std::string text = ReadFile();
    EXPECT_NE(text.find("\t\"PenaltyMaxSeconds\": 3600,\r\n\t\"AuthorizedKeys\": "), std::string::npos) << text;
    EXPECT_NE(text.find(",\r\n\t\"ServerKey\": \"KEY\"\r\n}"), std::string::npos) << text;
    EXPECT_EQ(ReadJson()["AuthorizedKeys"], keys);
    EXPECT_EQ(TuSrvConf(File()).AuthorizedKeys(), keys);

    // Emptied: the member leaves the file again; a value of another type is ignored.
    c.SetAuthorizedKeys("");
    ASSERT_TRUE(c.Save());
    EXPECT_EQ(ReadFile().find("AuthorizedKeys"), std::string::npos);
    TuSrvConf other(File());
    other.SetAuthorizedKeys("kept");
    EXPECT_TRUE(other.SetFromJSON(R"({"AuthorizedKeys": ["ssh-ed25519 AAAA"]})"));
    EXPECT_EQ(other.AuthorizedKeys(), "kept");
}
