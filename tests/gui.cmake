# ---- The window: widget tests, a run of the program under X, the screenshot ----------
# pellbox_gui_tests runs on Qt's offscreen platform. Under xvfb-run, the same
# binary draws the screenshots kept as <build>/window.png and <build>/sessions.png,
# and window_e2e.sh opens the real program's window.
if(TARGET pellbox_gui)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  file(GLOB gui_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gui/*.cpp)
  add_executable(pellbox_gui_tests ${gui_test_sources})
  target_link_libraries(pellbox_gui_tests PRIVATE pellbox_gui pellbox_testcommon GTest::gtest Qt6::Test
                        pellbox_test_cheaphash)
  pellbox_test_headers(pellbox_gui_tests)
  set(gui_test_env QT_QPA_PLATFORM=offscreen
      "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui/lsan.supp:print_suppressions=0")
  gtest_discover_tests(pellbox_gui_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 600 ENVIRONMENT "${gui_test_env}")

  # Once more under a font setup where the system's generic monospace font is
  # proportional (as some font packages make it): the log pane stays fixed-pitch.
  add_test(NAME MForm.LogPaneFontIsFixedPitch.ProportionalMonospace
           COMMAND pellbox_gui_tests --gtest_filter=MForm.LogPaneFontIsFixedPitch)
  set_tests_properties(MForm.LogPaneFontIsFixedPitch.ProportionalMonospace PROPERTIES TIMEOUT 300
                       ENVIRONMENT "${gui_test_env};FONTCONFIG_FILE=${CMAKE_CURRENT_SOURCE_DIR}/gui/proportional-monospace.conf;PELLBOX_TEST_PROPORTIONAL_MONOSPACE=1")

  add_test(NAME PellboxWindowScreenshot
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/screenshot.sh $<TARGET_FILE:pellbox_gui_tests>
                   ${CMAKE_BINARY_DIR}/window.png)
  # The Sessions page with two paramiko clients, one uploading.
  add_test(NAME PellboxSessionsScreenshot
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/screenshot.sh $<TARGET_FILE:pellbox_gui_tests>
                   ${CMAKE_BINARY_DIR}/sessions.png --sessions-screenshot)
  add_test(NAME PellboxWindowEndToEnd
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/window_e2e.sh $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxWindowScreenshot PellboxSessionsScreenshot PellboxWindowEndToEnd PROPERTIES TIMEOUT 300)
endif()
