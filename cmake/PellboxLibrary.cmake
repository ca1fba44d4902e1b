# pellbox_library(<folder> [DEPENDS <targets>...])
# Builds every .cpp of the folder into the static library pellbox_<folder>
# (a header-only interface library while the folder has no .cpp yet).
# Headers are included from the project root, e.g. #include "ssh/SSHWire.h".
function(pellbox_library folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(pellbox_${folder} STATIC ${sources})
    target_include_directories(pellbox_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(pellbox_${folder} PUBLIC ${ARG_DEPENDS})
  else()
    add_library(pellbox_${folder} INTERFACE)
    target_include_directories(pellbox_${folder} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(pellbox_${folder} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()
