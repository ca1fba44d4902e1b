// Entry of the window tests. Without a platform chosen they run on Qt's
// offscreen platform; every run gets its own per-user folders, so the stored
// window placement of one run never reaches another.
//
//   pellbox_gui_tests [gtest options]        the tests
//   pellbox_gui_tests --screenshot FILE.png  draws the window with the settings
//                                            panel open and a few log lines, and
//                                            saves it (run under an X server)
//   pellbox_gui_tests --sessions-screenshot FILE.png
//                                            the same with the Sessions page and
//                                            two paramiko clients, one uploading

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/TempDir.h"

namespace pellbox::test {
int TakeScreenshot(const std::string& file);
int TakeSessionsScreenshot(const std::string& file);
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    pellbox::test::TempDir home;
    std::filesystem::create_directories(home / "config");
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);

    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--screenshot") == 0) return pellbox::test::TakeScreenshot(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--sessions-screenshot") == 0)
        return pellbox::test::TakeSessionsScreenshot(argv[2]);
    return RUN_ALL_TESTS();
}
