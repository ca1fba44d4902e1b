// The toolkit-free rules of the program shell: version text, start switch, log
// line shape, port field, the update check's answer, the display decision and
// the queue that carries log lines to the window's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "app/LogQueue.h"
#include "app/UsefulFuncs.h"

using namespace pellbox;

TEST(ShellRules, ShortVersionTakesTheFirstThreeNumbers) {
    const std::pair<std::string, std::string> cases[] = {
        {"2.0.0.40", "2.0.0"}, {"0.1.0.0", "0.1.0"}, {"10.20.30", "10.20.30"}, {"2.1", "2.1.0"},
        {"3", "3.0.0"},        {"", "0.0.0"},        {"x.2.3.4", "0.2.3"},      {"1..3.4", "1.0.3"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ShortVersion(in), out) << in;
}

TEST(ShellRules, StartSwitchInAnyCaseWithMinusOrSlash) {
    for (const char* yes : {"-start", "/start", "/START", "-StArT", "/Start"}) EXPECT_TRUE(IsStartSwitch(yes)) << yes;
    for (const char* no : {"start", "--start", "-starts", "/stop", "-", "", "\\start", "-star"})
        EXPECT_FALSE(IsStartSwitch(no)) << no;
}

TEST(ShellRules, LogLineText) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"    ", ""},
        {" \t \r\n", ""},
        {"# trailing   \t", "# trailing"},
        {"  * 10.0.0.5        -> 1 active connection  ", "  * 10.0.0.5        -> 1 active connection"},
        {"> tab\tinside", "> tab\tinside"},
        {"bad\x1b[2Jtext\r", "bad?[2Jtext"},
        {"two\nlines", "two?lines"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(LogLineText(in), out) << in;
}

TEST(ShellRules, PortFromTextFallsBackTo22) {
    const std::pair<std::string, int32_t> cases[] = {
        {"2222", 2222}, {"0", 0}, {"+80", 80}, {"-1", -1}, {"", 22}, {"22x", 22}, {"x", 22},
        {" 22", 22},    {"99999999999", 22},   {"65536", 65536},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(PortFromText(in), out) << in;
}

TEST(ShellRules, VersionFromAnswer) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> version;
    } cases[] = {
        {200, "2.1.0", "2.1.0"},
        {200, "2.1.0\n", "2.1.0"},
        {200, " \t2.1.0\r\n", "2.1.0"},
        {200, "2", "2"},
        {200, "2.0.0.40", "2.0.0.40"},
        {200, "1.2.3.4.5", std::nullopt},
        {200, "", std::nullopt},
        {200, "  \r\n", std::nullopt},
        {200, "2.1.", std::nullopt},
        {200, ".2.1", std::nullopt},
        {200, "2..1", std::nullopt},
        {200, "v2.1.0", std::nullopt},
        {200, "2.1.0 beta", std::nullopt},
        {200, "<html>Not found</html>", std::nullopt},
        {404, "2.1.0", std::nullopt},
        {500, "2.1.0", std::nullopt},
        {301, "", std::nullopt},
        {0, "", std::nullopt},
        {200, std::string(32, '1'), std::string(32, '1')},
        {200, std::string(33, '1'), std::nullopt},
        {200, "2.1.0" + std::string(28, ' '), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(VersionFromAnswer(c.status, c.body), c.version) << c.status << " " << c.body;
}

TEST(ShellRules, AnyOtherVersionTextIsAnUpdate) {
    EXPECT_FALSE(IsUpdate("2.0.0", "2.0.0"));
    EXPECT_FALSE(IsUpdate("0.0.0.0", "2.0.0"));
    EXPECT_TRUE(IsUpdate("2.1.0", "2.0.0"));
    EXPECT_TRUE(IsUpdate("1.9.0", "2.0.0"));  // versions are not ordered
    EXPECT_TRUE(IsUpdate("2.0.0.40", "2.0.0"));
    EXPECT_EQ(std::string(kUpdateUserAgent),
              "Mozilla/3.0 (compatible; Windows; U; Windows NT 5.1; en-US) QPellbox/1.0");
    EXPECT_EQ(kUpdateTimeoutMs, 10000);
}

TEST(ShellRules, DisplayAvailable) {
    struct Case {
        std::map<std::string, std::string> env;
        bool available;
    } cases[] = {
        {{}, false},
        {{{"DISPLAY", ""}}, false},
        {{{"DISPLAY", ":0"}}, true},
        {{{"DISPLAY", "localhost:10.0"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
        {{{"QT_QPA_PLATFORM", "xcb"}}, false},
        {{{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":99"}}, true},
        {{{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}}, false},
        {{{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":0"}}, true},
    };
    for (const auto& c : cases) {
        auto getEnv = [&c](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        std::string text;
        for (const auto& [k, v] : c.env) text += k + "=" + v + " ";
        EXPECT_EQ(DisplayAvailable(getEnv), c.available) << text;
    }
}

TEST(LogQueue, WakesOncePerBatchAndKeepsOrder) {
    int wakes = 0;
    TLogQueue queue(10, [&wakes] { ++wakes; });
    queue.Push("a", 1);
    queue.Push("b", 2);
    EXPECT_EQ(wakes, 1);
    auto lines = queue.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Line, "a");
    EXPECT_EQ(lines[0].Color, 1u);
    EXPECT_EQ(lines[1].Line, "b");
    EXPECT_TRUE(queue.Take().empty());
    queue.Push("c", 3);
    EXPECT_EQ(wakes, 2);
}

TEST(LogQueue, KeepsTheNewestLinesWhenFull) {
    TLogQueue queue(3, [] {});
    for (int i = 0; i < 7; ++i) queue.Push("line " + std::to_string(i), 0);
    const auto lines = queue.Take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.front().Line, "line 4");
    EXPECT_EQ(lines.back().Line, "line 6");
}

TEST(LogQueue, ReleaseDropsLaterLines) {
    int wakes = 0;
    TLogQueue queue(10, [&wakes] { ++wakes; });
    queue.Push("before", 0);
    queue.Release();
    EXPECT_TRUE(queue.Released());
    queue.Push("after", 0);
    const auto lines = queue.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Line, "before");
    EXPECT_EQ(wakes, 1);
}

TEST(LogQueue, ManyWritersNeverWaitForTheReader) {
    // Nobody takes lines while the writers run: they all finish anyway.
    std::atomic<int> wakes{0};
    TLogQueue queue(100000, [&wakes] { ++wakes; });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&queue, t] {
            for (int i = 0; i < 1000; ++i) queue.Push(std::to_string(t) + " " + std::to_string(i), t);
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(wakes.load(), 1);
    const auto lines = queue.Take();
    ASSERT_EQ(lines.size(), 8000u);
    int next[8] = {};
    for (const auto& l : lines) {
        const int t = std::stoi(l.Line.substr(0, l.Line.find(' ')));
        EXPECT_EQ(l.Line, std::to_string(t) + " " + std::to_string(next[t]));
        EXPECT_EQ(l.Color, static_cast<uint32_t>(t));
        ++next[t];
    }
}
