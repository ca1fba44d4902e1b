# ---- The Win32 window: its test program under wine and Xvfb, the registry, the screenshot --
# pellbox_win_tests opens the window on a virtual X server (each run through
# tests/win/under_x.sh); the server data module is a stand-in there (the
# window's own tests); the real program's window is tested with pellbox.exe.
if(TARGET pellbox_win)
  file(GLOB win_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win/*.cpp)
  add_executable(pellbox_win_tests ${win_test_sources} ${PELLBOX_RESOURCE_FILE})
  target_link_libraries(pellbox_win_tests PRIVATE pellbox_win pellbox_testcommon pellbox_test_cheaphash GTest::gtest
                        ZLIB::ZLIB ws2_32)
  # gtest includes windows.h before our files do: lean, so that Winsock 2 can follow.
  target_compile_definitions(pellbox_win_tests PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                             PELLBOX_TEST_FILE_VERSION="${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${PROJECT_VERSION_TWEAK}")
  pellbox_test_headers(pellbox_win_tests)
  set(under_x ${CMAKE_CURRENT_SOURCE_DIR}/win/under_x.sh)
  foreach(name IN ITEMS OpensWithTheLayoutCaptionsAndTheVersionResource
                        StartSwitchIsRefusedWithTheFactoryPasswordThenStartServes
                        LogShowsEveryColourAndItsLineRules LogPaneKeepsTheLast100000Lines
                        SettingsPanelSlidesOverTheLogAndTheBarPushesIt PasswordShowsWhileTheButtonIsHeld
                        FolderBrowserStartsAtTheRootAndTakesTheChoice VersionLabelAndImagesOpenTheMakersPages
                        UpdateCheckAsksTheVersionServerWithTheUserAgent
                        SessionsPageShowsTheConnectionsInPlaceOfTheLog)
    add_test(NAME MFormWin.${name} COMMAND ${under_x} ${PELLBOX_WINE} $<TARGET_FILE:pellbox_win_tests>
                                           --gtest_filter=MFormWin.${name})
    set_tests_properties(MFormWin.${name} PROPERTIES TIMEOUT 300 RESOURCE_LOCK wine_window)
  endforeach()
  # The placement, written by the window under wine, read back with wine's reg.
  add_test(NAME MFormWin.PlacementInTheRegistry
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win/placement_registry.sh ${PELLBOX_WINE} $<TARGET_FILE:pellbox_win_tests>)
  add_test(NAME PellboxWinWindowScreenshot
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win/screenshot.sh ${PELLBOX_WINE} $<TARGET_FILE:pellbox_win_tests>
                   ${CMAKE_BINARY_DIR}/window-win.png)
  set_tests_properties(MFormWin.PlacementInTheRegistry PellboxWinWindowScreenshot PROPERTIES TIMEOUT 300
                       RESOURCE_LOCK wine_window)
endif()

# Once pellbox.exe is linked: its window end to end, and the packages (zip,
# installer, uninstaller) under wine.
if(TARGET pellbox_win AND TARGET pellbox)
  get_target_property(pellbox_type pellbox TYPE)
  if(pellbox_type STREQUAL "EXECUTABLE")
    add_test(NAME PellboxWinWindowEndToEnd
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win/window_exe_e2e.sh ${PELLBOX_WINE} $<TARGET_FILE:pellbox>)
    set_tests_properties(PellboxWinWindowEndToEnd PROPERTIES TIMEOUT 600 RESOURCE_LOCK "wine_window;wine_appdata")
    add_test(NAME PellboxWindowsPackages
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win/package_windows.sh ${PELLBOX_WINE} ${CMAKE_BINARY_DIR})
    set_tests_properties(PellboxWindowsPackages PROPERTIES TIMEOUT 600 RESOURCE_LOCK wine_window)
  endif()
endif()
