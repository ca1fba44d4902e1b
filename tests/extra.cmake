# Every peer test is registered whether or not its tool is installed: a missing
# peer fails the test with a message naming the package (scripts/deps installs
# them all); nothing is ever skipped.

# paramiko is Debian's python3-paramiko, so the tests take the system's /usr/bin/python3.
set(pellbox_system_python /bin/sh -c
    "[ -x /usr/bin/python3 ] && exec /usr/bin/python3 \"$@\" || (echo 'FAIL /usr/bin/python3 is missing (Debian packages python3 and python3-paramiko, which scripts/deps installs)' && exit 1)"
    python3)

# ---- SSH transport: the stdio driver and the OpenSSH client run -------------------
# ssh_stdio_driver runs one server engine on stdin/stdout (for ProxyCommand);
# the test drives the real OpenSSH client through it for each key exchange,
# cipher, MAC and with compression.
if(TARGET pellbox_ssh)
  set(pellbox_stdio_channel ${CMAKE_CURRENT_SOURCE_DIR}/tools/StdioChannelPosix.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/tools/StdioChannelWin.cpp)
  pellbox_platform_sources(pellbox_stdio_channel)
  add_executable(pellbox_ssh_stdio_driver ${CMAKE_CURRENT_SOURCE_DIR}/tools/ssh_stdio_driver.cpp ${pellbox_stdio_channel})
  target_include_directories(pellbox_ssh_stdio_driver PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(pellbox_ssh_stdio_driver PRIVATE pellbox_ssh)
  # The clients start the driver themselves from a command line: a driver built
  # for Windows starts through the emulator (wine).
  string(JOIN " " pellbox_stdio_driver_command ${CMAKE_CROSSCOMPILING_EMULATOR}
         $<TARGET_FILE:pellbox_ssh_stdio_driver>)
  add_test(NAME SSHTransportOpenSSHClient
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/openssh_transport_test.sh "${pellbox_stdio_driver_command}")
  set_tests_properties(SSHTransportOpenSSHClient PROPERTIES TIMEOUT 900)

  # PuTTY's plink for the ciphers OpenSSH no longer offers (blowfish, arcfour, des, 3des-ctr).
  add_test(NAME SSHTransportPuTTYClient
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/putty_transport_test.sh "${pellbox_stdio_driver_command}")
  set_tests_properties(SSHTransportPuTTYClient PROPERTIES TIMEOUT 600)
endif()
# paramiko as a third independent client: one run per algorithm, and
# re-exchanges that the client starts between messages. (Its proxy command
# takes the driver as one quoted path, so a driver built for Windows is not
# run here.)
if(TARGET pellbox_ssh AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME SSHTransportParamikoClient
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/tools/paramiko_transport_test.py
                   $<TARGET_FILE:pellbox_ssh_stdio_driver>)
  add_test(NAME SSHTransportParamikoRekey
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/tools/paramiko_rekey_test.py
                   $<TARGET_FILE:pellbox_ssh_stdio_driver>)
  set_tests_properties(SSHTransportParamikoClient SSHTransportParamikoRekey PROPERTIES TIMEOUT 600)
endif()

# ---- Logins and channels with real clients ----------------------------------------
# channel_test_server runs the server component with test subsystems ("echo",
# "sink", "flood") on a loopback port; the clients log in, are refused what
# the server refuses, and push data through channels.
if(TARGET pellbox_server AND PELLBOX_HAVE_VFS)
  add_executable(pellbox_channel_test_server ${CMAKE_CURRENT_SOURCE_DIR}/tools/channel_test_server.cpp)
  target_include_directories(pellbox_channel_test_server PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(pellbox_channel_test_server PRIVATE pellbox_server)
  add_test(NAME ChannelsParamikoClient
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/tools/paramiko_channel_test.py
                   $<TARGET_FILE:pellbox_channel_test_server>)
  add_test(NAME ChannelsStalledReader
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/tools/paramiko_stalled_reader_test.py
                   $<TARGET_FILE:pellbox_channel_test_server>)
  # Re-exchanges the server starts itself (after 1 MiB here), in the middle of
  # SFTP transfers of paramiko, OpenSSH sftp, PuTTY psftp and curl (libssh2),
  # and by time alone.
  add_test(NAME ServerRekeyClients
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/tools/server_rekey_clients_test.py
                   $<TARGET_FILE:pellbox_channel_test_server>)
  set_tests_properties(ChannelsParamikoClient ChannelsStalledReader ServerRekeyClients PROPERTIES TIMEOUT 600)
endif()

# ---- Console program: end-to-end runs of pellbox --console ------------------------
# First and second start, settings file, OpenSSH key exchange, connection counting,
# early leavers, a taken port and the orderly stop.
if(TARGET pellbox AND PELLBOX_HAVE_VFS)
  add_test(NAME PellboxConsoleEndToEnd
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/console_e2e.sh $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxConsoleEndToEnd PROPERTIES TIMEOUT 420)

  # Real clients against the console server: logins and channel requests
  # (OpenSSH, plink) with the log lines, their order and colours.
  add_test(NAME PellboxLoginEndToEnd
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/login_e2e.sh $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxLoginEndToEnd PROPERTIES TIMEOUT 300)
  # The host key's fingerprint as clients show it (log and start lines) against
  # ssh-keygen -lf of the stored key and OpenSSH's ssh -v.
  add_test(NAME PellboxFingerprintEndToEnd
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/fingerprint_e2e.sh $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxFingerprintEndToEnd PROPERTIES TIMEOUT 300)
  # Public-key login: OpenSSH sftp -i (ed25519, ecdsa-nistp256, RSA as rsa-sha2-512,
  # rsa-sha2-256 and ssh-rsa), psftp -i with puttygen keys, paramiko with Ed25519,
  # a key not in the list, the skipped lines of --authorized-keys, the log lines,
  # and the methods offered with and without keys.
  add_test(NAME PellboxPublicKeyEndToEnd
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/pubkey_e2e.sh $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxPublicKeyEndToEnd PROPERTIES TIMEOUT 300)
  # Files with OpenSSH sftp (re-keying every MiB of a 50 MiB transfer, resumed
  # transfers, hostile paths), psftp and curl, and the read-only mode.
  add_test(NAME PellboxSftpClientsEndToEnd
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/sftp_clients_e2e.sh $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxSftpClientsEndToEnd PROPERTIES TIMEOUT 600)
  # paramiko: attributes, times, renames, offsets and open modes, re-keying
  # between SFTP operations, the log of a session, two sessions, hostile paths.
  add_test(NAME PellboxSftpParamikoEndToEnd
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/sftp_paramiko_e2e.py $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxSftpParamikoEndToEnd PROPERTIES TIMEOUT 300)
  # The SFTP extensions with OpenSSH: df (statvfs@openssh.com) and cp
  # (copy-data) with their log lines, the read-only refusal, and check-file of
  # a huge sparse file stopped by the client leaving and by SIGTERM.
  add_test(NAME PellboxSftpExtensionsEndToEnd
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/sftp_extensions_e2e.sh $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxSftpExtensionsEndToEnd PROPERTIES TIMEOUT 300)
  # Removing, changing and renaming files: REMOVE and RMDIR by kind, share
  # modes against removals and renames, SETSTAT and FSETSTAT (chmod, utime,
  # truncate), FSTAT, posix-rename onto an existing name, the root's times,
  # with paramiko; sftp rename, put -p, chmod, rm and rmdir, scp -p with OpenSSH.
  add_test(NAME PellboxSftpFilesParamikoEndToEnd
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/sftp_files_paramiko_e2e.py $<TARGET_FILE:pellbox>)
  add_test(NAME PellboxSftpFilesOpenSSHEndToEnd
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/sftp_files_openssh_e2e.sh $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxSftpFilesParamikoEndToEnd PellboxSftpFilesOpenSSHEndToEnd PROPERTIES TIMEOUT 300)

  # Clients as a new user runs them, one test each: Midnight Commander copies
  # through its sftp VFS (driven in tmux), Perl's Net::SFTP::Foreign put and get
  # with their defaults, OpenSSH's put -p, scp -p, rename onto an existing name
  # and df, node's ssh2-sftp-client put, get and posixRename.
  foreach(pair MidnightCommander:mc PerlSftpForeign:perl OpenSSHTimesRenameDf:openssh NodeSftpClient:node)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 client)
    add_test(NAME Pellbox${name}EndToEnd
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/real_clients_e2e.sh $<TARGET_FILE:pellbox> ${client})
    set_tests_properties(Pellbox${name}EndToEnd PROPERTIES TIMEOUT 300)
  endforeach()

  # Connection limits: a login from 127.0.0.1 while 300 silent connections are
  # held and 50 paramiko clients from 127.0.0.2 to 127.0.0.51 guess passwords;
  # penalties, refusals and their log lines. Alone, since it loads the machine.
  add_test(NAME PellboxLimitsEndToEnd
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/limits_attack_e2e.py $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxLimitsEndToEnd PROPERTIES TIMEOUT 400 RUN_SERIAL TRUE)

  # Resident memory after a burst of 2,000 connections. That is the allocator's
  # behaviour, so it is measured on a program built without sanitizers (their
  # allocators keep freed memory on purpose): an instrumented tree builds one
  # beside it, in plain/.
  if(PELLBOX_SANITIZE OR PELLBOX_TSAN)
    include(ExternalProject)
    ExternalProject_Add(pellbox_plain
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/plain
      CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
                 -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DPELLBOX_BUILD_TESTS=OFF -DPELLBOX_BUILD_BENCH=OFF
                 -DPELLBOX_BUILD_GUI=OFF -DPELLBOX_DEFAULT_PASSWORD=${PELLBOX_DEFAULT_PASSWORD}
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target pellbox
      INSTALL_COMMAND ""
      BUILD_ALWAYS TRUE)
    set(pellbox_plain_program ${CMAKE_BINARY_DIR}/plain/app/pellbox)
  else()
    set(pellbox_plain_program $<TARGET_FILE:pellbox>)
  endif()
  add_test(NAME PellboxBurstMemoryEndToEnd
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/burst_memory_e2e.py ${pellbox_plain_program})
  set_tests_properties(PellboxBurstMemoryEndToEnd PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)

  # Listings of a folder of 50,000 entries: 100 held open at once keep the
  # server's resident memory within 64 MiB of idle (measured on the program
  # without sanitizers, like the burst), and paramiko and OpenSSH sftp list
  # every entry.
  add_test(NAME PellboxListingMemoryEndToEnd
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/listing_memory_e2e.py ${pellbox_plain_program})
  set_tests_properties(PellboxListingMemoryEndToEnd PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
  # Descriptors: the soft limit raised at start, each connection's budget of
  # handles, the reserve that lets a newcomer log in and list, refused
  # connections logged (prlimit).
  add_test(NAME PellboxDescriptorBudget
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/descriptor_budget_e2e.py $<TARGET_FILE:pellbox>)
  # A session thread and an SFTP subsystem thread that fail (the test build's
  # fault points) end only their connection, with a log line.
  add_test(NAME PellboxThreadFailure
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/thread_failure_e2e.py $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxDescriptorBudget PellboxThreadFailure PROPERTIES TIMEOUT 600)

  # Faults of the machine (run as root: tmpfs and read-only mounts, prlimit, a
  # control group with a task limit): each reaches the client and the log as a
  # clear error, the server neither ends nor hangs, and it serves again once
  # the fault is gone.
  add_test(NAME PellboxFaultRootGone
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/fault_root_gone_e2e.py $<TARGET_FILE:pellbox>)
  add_test(NAME PellboxFaultSettings
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/fault_settings_e2e.py $<TARGET_FILE:pellbox>)
  add_test(NAME PellboxFaultOpenFiles
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/fault_descriptors_e2e.py $<TARGET_FILE:pellbox>
                   files)
  add_test(NAME PellboxFaultDiskFull
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/fault_disk_full_e2e.py $<TARGET_FILE:pellbox>)
  # Without sanitizers: with no descriptor left, their runtime cannot probe
  # memory (it needs a pipe for that) and reports every checked object as
  # invalid, then stops the program.
  add_test(NAME PellboxFaultConnections
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/fault_descriptors_e2e.py
                   ${pellbox_plain_program} connections)
  add_test(NAME PellboxFaultThreads
           COMMAND ${pellbox_system_python} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/fault_threads_e2e.py $<TARGET_FILE:pellbox>)
  set_tests_properties(PellboxFaultRootGone PellboxFaultSettings PellboxFaultOpenFiles PellboxFaultDiskFull
                       PellboxFaultConnections PellboxFaultThreads PROPERTIES TIMEOUT 300)
endif()
include(${CMAKE_CURRENT_SOURCE_DIR}/gui.cmake)
