# ---- SSH transport: the stdio driver and the OpenSSH client run -------------------
# ssh_stdio_driver runs one server engine on stdin/stdout (for ProxyCommand);
# the test drives the real OpenSSH client through it for each key exchange,
# cipher, MAC and with compression.
if(TARGET pellbox_ssh)
  add_executable(pellbox_ssh_stdio_driver ${CMAKE_CURRENT_SOURCE_DIR}/tools/ssh_stdio_driver.cpp)
  target_include_directories(pellbox_ssh_stdio_driver PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(pellbox_ssh_stdio_driver PRIVATE pellbox_ssh)
  find_program(PELLBOX_OPENSSH_CLIENT ssh)
  if(PELLBOX_OPENSSH_CLIENT)
    add_test(NAME SSHTransportOpenSSHClient
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/openssh_transport_test.sh
                     $<TARGET_FILE:pellbox_ssh_stdio_driver>)
    set_tests_properties(SSHTransportOpenSSHClient PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)
  endif()
endif()

# ---- Console program: end-to-end runs of pellbox --console ------------------------
# First and second start, settings file, OpenSSH key exchange, connection counting,
# early leavers, a taken port and the orderly stop.
if(TARGET pellbox)
  add_test(NAME PellboxConsoleEndToEnd
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/console_e2e.sh $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxConsoleEndToEnd PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
# PuTTY's plink for the ciphers OpenSSH no longer offers (blowfish, arcfour, des, 3des-ctr).
if(TARGET pellbox_ssh_stdio_driver)
  find_program(PELLBOX_PLINK plink)
  if(PELLBOX_PLINK)
    add_test(NAME SSHTransportPuTTYClient
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/putty_transport_test.sh
                     $<TARGET_FILE:pellbox_ssh_stdio_driver>)
    set_tests_properties(SSHTransportPuTTYClient PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
  endif()
endif()
# paramiko (Debian's python3-paramiko) as a third independent client.
if(TARGET pellbox_ssh_stdio_driver AND EXISTS /usr/bin/python3)
  add_test(NAME SSHTransportParamikoClient
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/paramiko_transport_test.py
                   $<TARGET_FILE:pellbox_ssh_stdio_driver>)
  set_tests_properties(SSHTransportParamikoClient PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()
include(${CMAKE_CURRENT_SOURCE_DIR}/gui.cmake)
