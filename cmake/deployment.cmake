# Deployment data compiled into the client. The test build points every resolver
# at loopback so that no test can send a packet to a public address.
set(VRAX_DIRECT_DNS_DEFAULT "1.1.1.1:53" CACHE STRING "direct DNS default resolver")
set(VRAX_DIRECT_DNS_FALLBACKS "8.8.8.8:53;9.9.9.9:53;208.67.222.222:53" CACHE STRING "direct DNS fallbacks (three)")
set(VRAX_GATEWAY_DNS "1.1.1.1:53;8.8.8.8:53" CACHE STRING "gateway DNS resolvers (two)")
