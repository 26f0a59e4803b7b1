# vrax_warnings(target): the project's warning set, errors in CI builds.
add_library(vrax_warnings INTERFACE)
target_compile_options(vrax_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
  -Wimplicit-fallthrough
  $<$<BOOL:${VRAX_WERROR}>:-Werror>)
# g++ 12 reports `"text" + std::string` as an overlapping memcpy inside
# libstdc++ (a false positive fixed in g++ 13); this code makes no raw copies.
target_compile_options(vrax_warnings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
option(VRAX_WERROR "Treat warnings as errors" OFF)

# vrax_gcc12_quiet(<source> <warning>...): g++ 12 raises these inside libstdc++
# for the given file (vector growth, string members of aggregate tables); g++ 13
# does not. Only that file and only that compiler lose them.
function(vrax_gcc12_quiet source)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(TRANSFORM ARGN PREPEND "-Wno-" OUTPUT_VARIABLE options)
    set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS ${options})
  endif()
endfunction()

# Every library resolves includes from the repository root: "vrax-core/bytes.hpp".
add_library(vrax_root_include INTERFACE)
target_include_directories(vrax_root_include INTERFACE ${PROJECT_SOURCE_DIR})

# vrax_add_subdirectories(): adds every sub-folder that has a CMakeLists.txt,
# so that modules can land side by side without editing a shared list.
function(vrax_add_subdirectories)
  cmake_parse_arguments(A "" "" "EXCEPT" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt
       AND NOT child IN_LIST A_EXCEPT)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
