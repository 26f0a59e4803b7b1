# vrax_warnings(target): the project's warning set, errors in CI builds.
add_library(vrax_warnings INTERFACE)
target_compile_options(vrax_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
  -Wimplicit-fallthrough
  $<$<BOOL:${VRAX_WERROR}>:-Werror>)
option(VRAX_WERROR "Treat warnings as errors" OFF)

# Every library resolves includes from the repository root: "vrax-core/bytes.hpp".
add_library(vrax_root_include INTERFACE)
target_include_directories(vrax_root_include INTERFACE ${PROJECT_SOURCE_DIR})
