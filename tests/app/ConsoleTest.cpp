#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "app/ConsoleLogView.h"
#include "app/ProgramOptions.h"

using namespace pellbox;

TEST(ConsoleOptions, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        bool console;
        std::optional<int> port;
        std::optional<std::string> root, user;
        bool prompt, start;
        bool readOnly = false;
        std::optional<std::string> authorizedKeys = {};
    } cases[] = {
        {{"--console"}, true, {}, {}, {}, false, false},
        {{"--console", "--port", "2222"}, true, 2222, {}, {}, false, false},
        {{"--port=65535", "--console"}, true, 65535, {}, {}, false, false},
        {{"--console", "--root", "/srv/x", "--user", "anna"}, true, {}, "/srv/x", "anna", false, false},
        {{"--console", "--user=Bob Smith", "--password-prompt"}, true, {}, {}, "Bob Smith", true, false},
        {{"--console", "/START"}, true, {}, {}, {}, false, true},
        {{"-start", "--console"}, true, {}, {}, {}, false, true},
        {{"--console", "--read-only"}, true, {}, {}, {}, false, false, true},
        {{"--console", "--authorized-keys", "/k/authorized_keys"}, true, {}, {}, {}, false, false, false,
         "/k/authorized_keys"},
        {{"--authorized-keys=keys.txt", "--console"}, true, {}, {}, {}, false, false, false, "keys.txt"},
    };
    for (const auto& c : cases) {
        TProgramOptions o;
        std::string error;
        ASSERT_TRUE(ParseProgramOptions(c.args, o, error)) << error;
        EXPECT_EQ(o.Console, c.console);
        EXPECT_EQ(o.Port, c.port);
        EXPECT_EQ(o.Root, c.root);
        EXPECT_EQ(o.User, c.user);
        EXPECT_EQ(o.PasswordPrompt, c.prompt);
        EXPECT_EQ(o.StartSwitch, c.start);
        EXPECT_EQ(o.ReadOnly, c.readOnly);
        EXPECT_EQ(o.AuthorizedKeysFile, c.authorizedKeys);
    }
}

TEST(ConsoleOptions, WindowOptions) {
    struct Case {
        std::vector<std::string> args;
        bool console, noUpdateCheck, start;
    } cases[] = {
        {{}, false, false, false},
        {{"--no-update-check"}, false, true, false},
        {{"/START", "--no-update-check"}, false, true, true},
        {{"-Start"}, false, false, true},
    };
    for (const auto& c : cases) {
        TProgramOptions o;
        std::string error;
        ASSERT_TRUE(ParseProgramOptions(c.args, o, error)) << error;
        EXPECT_EQ(o.Console, c.console);
        EXPECT_EQ(o.NoUpdateCheck, c.noUpdateCheck);
        EXPECT_EQ(o.StartSwitch, c.start);
    }
    TProgramOptions o;
    std::string error;
    EXPECT_FALSE(ParseProgramOptions({"--no-update-check=1"}, o, error));
    EXPECT_EQ(error, "option --no-update-check takes no value");
}

TEST(ConsoleOptions, RefusedForms) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--port"}, "option --port needs a value"},
        {{"--port", "0"}, "the port must be a number from 1 to 65535, not '0'"},
        {{"--port", "65536"}, "the port must be a number from 1 to 65535, not '65536'"},
        {{"--port", "22x"}, "the port must be a number from 1 to 65535, not '22x'"},
        {{"--port", "-1"}, "the port must be a number from 1 to 65535, not '-1'"},
        {{"--user", ""}, "the user name must not be empty"},
        {{"--root="}, "the root folder must not be empty"},
        {{"--authorized-keys"}, "option --authorized-keys needs a value"},
        {{"--authorized-keys="}, "the authorized keys file must not be empty"},
        {{"--password", "x"},
         "a password is never taken from the command line; use --password-prompt or PELLBOX_PASSWORD"},
        {{"--password=x"},
         "a password is never taken from the command line; use --password-prompt or PELLBOX_PASSWORD"},
        {{"--console=yes"}, "option --console takes no value"},
        {{"--read-only=1"}, "option --read-only takes no value"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"start"}, "unknown option 'start'"},
    };
    for (const auto& c : cases) {
        TProgramOptions o;
        std::string error;
        EXPECT_FALSE(ParseProgramOptions(c.args, o, error)) << c.args[0];
        EXPECT_EQ(error, c.message);
    }
}

TEST(ConsoleOptions, HelpExplainsEveryOptionAndThePasswordRule) {
    const std::string help = ProgramHelpText();
    for (const char* word : {"--console", "--root", "--port", "--user", "--authorized-keys", "--password-prompt",
                             "PELLBOX_PASSWORD",
                             "--help", "--version", "SIGTERM", "never taken from the command line",
                             "opens its window", "without a display", "--no-update-check", "PELLBOX_UPDATE_URL",
                             "-start, /start", "factory default", "--read-only"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(ConsoleLogView, FormatsLinesLikeTheLogPane) {
    struct Case {
        std::string line;
        uint32_t color;
        bool colors;
        std::string out;
    } cases[] = {
        {"# plain", 0, true, "# plain"},  // default colour: the terminal's own
        {"> request", 10569485, true, "\x1b[38;2;13;71;161m> request\x1b[0m"},
        {"< ok", 3968568, true, "\x1b[38;2;56;142;60m< ok\x1b[0m"},
        {"< no", 3364863, true, "\x1b[38;2;255;87;51m< no\x1b[0m"},
        {"# key", 8388736, true, "\x1b[38;2;128;0;128m# key\x1b[0m"},
        {"< no", 3364863, false, "< no"},
        {"   ", 0, true, ""},
        {"", 3364863, true, ""},
        {"  * 10.0.0.5        -> 1 active connection  \t", 0, false, "  * 10.0.0.5        -> 1 active connection"},
        {"bad\x1b[2Jtext\r", 0, false, "bad?[2Jtext"},
    };
    for (const auto& c : cases) EXPECT_EQ(TConsoleLogView::Format(c.line, c.color, c.colors), c.out) << c.line;
}

TEST(ConsoleLogView, WritesWholeLinesUntilReleased) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    {
        TConsoleLogView view(out, false);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&view, t] {
                for (int i = 0; i < 100; ++i) view.RawLog("# thread " + std::to_string(t) + " line", 0);
            });
        for (auto& t : threads) t.join();
        view.RawLog("  ", 0);
        view.Release();
        view.RawLog("# dropped", 0);
    }
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    size_t lines = 0, pos = 0;
    while ((pos = text.find('\n', pos)) != std::string::npos) {
        ++lines;
        ++pos;
    }
    EXPECT_EQ(lines, 400u);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_EQ(text.find("line#"), std::string::npos) << "lines were split";
}
