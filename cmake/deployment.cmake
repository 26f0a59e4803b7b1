# Deployment data compiled into the client. The test build points every resolver
# at loopback so that no test can send a packet to a public address.
set(VRAX_DIRECT_DNS_DEFAULT "1.1.1.1:53" CACHE STRING "direct DNS default resolver")
set(VRAX_DIRECT_DNS_FALLBACKS "8.8.8.8:53;9.9.9.9:53;208.67.222.222:53" CACHE STRING "direct DNS fallbacks (three)")
set(VRAX_GATEWAY_DNS "1.1.1.1:53;8.8.8.8:53" CACHE STRING "gateway DNS resolvers (two)")

# Game traffic classification: public service domains (lower case, no trailing
# dot; the counts are fixed and checked at compile time) and the PlayFab names.
set(VRAX_GAME_STEAM_DOMAINS
  "steampowered.com;steamcommunity.com;steamcontent.com;steamserver.net;steamstatic.com;valvesoftware.com"
  CACHE STRING "Steam/Valve domains (six)")
set(VRAX_GAME_DISCORD_DOMAINS
  "discord.com;discord.gg;discord.media;discordapp.com;discordapp.net;discord.gift;discord.gifts;discordcdn.com;discord.dev;discord.new;discord.co;discordstatus.com;dis.gd;discord.design;discord.store;discord.tools"
  CACHE STRING "Discord domains (sixteen)")
set(VRAX_DISCORD_MEDIA_DOMAIN "discord.media"
  CACHE STRING "Discord media domain: the resolver answers it and its subdomains with a short TTL")
set(VRAX_GAME_EPIC_DOMAINS "epicgames.com;epicgames.dev" CACHE STRING "Epic Games domains (two)")
set(VRAX_PLAYFAB_CLOUD_SUFFIX "cloudapp.azure.com" CACHE STRING "Azure cloud-application domain suffix")
set(VRAX_PLAYFAB_QOS_PREFIX "qos-beacon." CACHE STRING "PlayFab QoS-beacon name prefix (11 characters, ending with a dot)")
set(VRAX_PLAYFAB_SERVER_PREFIX "playfab-" CACHE STRING "PlayFab game-server name prefix (8 characters)")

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
vrax_cpp_string_array(VRAX_GAME_STEAM_DOMAINS_ITEMS VRAX_GAME_STEAM_DOMAINS_COUNT ${VRAX_GAME_STEAM_DOMAINS})
vrax_cpp_string_array(VRAX_GAME_DISCORD_DOMAINS_ITEMS VRAX_GAME_DISCORD_DOMAINS_COUNT ${VRAX_GAME_DISCORD_DOMAINS})
vrax_cpp_string_array(VRAX_GAME_EPIC_DOMAINS_ITEMS VRAX_GAME_EPIC_DOMAINS_COUNT ${VRAX_GAME_EPIC_DOMAINS})
configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.hpp.in ${CMAKE_BINARY_DIR}/generated/vrax/deployment.hpp @ONLY)
add_library(vrax_deployment INTERFACE)
target_include_directories(vrax_deployment INTERFACE ${CMAKE_BINARY_DIR}/generated)
