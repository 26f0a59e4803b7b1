# Deployment data compiled into the client. The test build points every resolver
# at loopback so that no test can send a packet to a public address.
set(VRAX_DIRECT_DNS_DEFAULT "1.1.1.1:53" CACHE STRING "direct DNS default resolver")
set(VRAX_DIRECT_DNS_FALLBACKS "8.8.8.8:53;9.9.9.9:53;208.67.222.222:53" CACHE STRING "direct DNS fallbacks (three)")
set(VRAX_GATEWAY_DNS "1.1.1.1:53;8.8.8.8:53" CACHE STRING "gateway DNS resolvers (two)")

# The values reach the code through a generated header, vrax/deployment.hpp
# (target vrax_deployment). Socket addresses are kept as text; their users parse them.
function(vrax_cpp_string_array out_items out_count)
  set(items "")
  foreach(v IN LISTS ARGN)
    list(APPEND items "\"${v}\"")
  endforeach()
  list(JOIN items ", " joined)
  list(LENGTH ARGN n)
  set(${out_items} "${joined}" PARENT_SCOPE)
  set(${out_count} ${n} PARENT_SCOPE)
endfunction()
vrax_cpp_string_array(VRAX_DIRECT_DNS_FALLBACKS_ITEMS VRAX_DIRECT_DNS_FALLBACKS_COUNT ${VRAX_DIRECT_DNS_FALLBACKS})
vrax_cpp_string_array(VRAX_GATEWAY_DNS_ITEMS VRAX_GATEWAY_DNS_COUNT ${VRAX_GATEWAY_DNS})
configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.hpp.in ${CMAKE_BINARY_DIR}/generated/vrax/deployment.hpp @ONLY)
add_library(vrax_deployment INTERFACE)
target_include_directories(vrax_deployment INTERFACE ${CMAKE_BINARY_DIR}/generated)
