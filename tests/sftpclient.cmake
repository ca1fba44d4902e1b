# The test-side SFTP client (versions 3 to 6 over any byte pipe), for the SFTP
# engine's tests and for later tests that talk SFTP over a real SSH channel.
add_library(pellbox_sftp_testclient STATIC ${CMAKE_CURRENT_SOURCE_DIR}/sftpclient/SftpTestClient.cpp)
target_include_directories(pellbox_sftp_testclient PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(pellbox_sftp_testclient PUBLIC pellbox_wire)
