// Asio's TLS stream is compiled once, here; only this server uses it.
#include <asio/ssl/impl/src.hpp>
