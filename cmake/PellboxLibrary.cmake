# pellbox_library(<folder> [RECURSE] [DEPENDS <targets>...])
# Builds every .cpp of the folder (with RECURSE: of the folder and its
# sub-folders, which then sort the library's files by concern) into the static
# library pellbox_<folder> (a header-only interface library while the folder
# has no .cpp yet).
# Headers are included from the project root, e.g. #include "wire/Wire.h".
# Platform layers keep both sides beside each other: <Name>Posix.cpp is built
# everywhere but Windows, <Name>Win.cpp only on Windows.
function(pellbox_library folder)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPENDS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  pellbox_platform_sources(sources)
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

# pellbox_platform_sources(<list-var>)
# Drops the other platform's files (see pellbox_library) from the list.
function(pellbox_platform_sources var)
  set(files ${${var}})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "Posix\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "Win\\.cpp$")
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# pellbox_links_of(<source> <out-var>)
# Reads the line "// links: <folder>..." at the top of a bench or fuzz source and
# sets <out-var> to the matching pellbox_<folder> targets, or to NOTFOUND when
# one of them is not part of this build.
function(pellbox_links_of source out)
  file(STRINGS ${source} links_line REGEX "^// links:")
  string(REGEX REPLACE "^// links:[ ]*" "" links "${links_line}")
  separate_arguments(links)
  set(targets)
  foreach(l IN LISTS links)
    if(NOT TARGET pellbox_${l})
      set(${out} NOTFOUND PARENT_SCOPE)
      return()
    endif()
    list(APPEND targets pellbox_${l})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
