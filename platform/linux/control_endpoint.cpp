// Unix stream socket endpoint. Access is limited three ways: the socket file
// is 0600, its default directory is 0700 and ours, and every accepted peer's
// credentials are checked (SO_PEERCRED), so a loose path from the
// environment still admits only the owning user.
#include "platform/control_endpoint.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace vrax::platform {

namespace {

using StreamProtocol = asio::local::stream_protocol;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

IoError errno_error(std::string what) {
  std::error_code ec(errno, std::system_category());
  return io_error(ec, what + ": " + ec.message());
}

class SocketConnection final : public ControlConnection {
 public:
  explicit SocketConnection(StreamProtocol::socket s) : socket_(std::move(s)) {}

  asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> into) override {
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(into.data(), into.size()), nothrow);
    if (ec) co_return std::unexpected(io_error(ec));
    co_return std::expected<void, IoError>{};
  }
  asio::awaitable<std::expected<void, IoError>> write_all(ByteSpan data) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), nothrow);
    if (ec) co_return std::unexpected(io_error(ec));
    if (n != data.size()) co_return std::unexpected(io_error(make_error_code(IoErrc::WriteZero)));
    co_return std::expected<void, IoError>{};
  }

 private:
  StreamProtocol::socket socket_;
};

bool peer_is_owner(StreamProtocol::socket& s) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

class SocketListener final : public ControlListener {
 public:
  SocketListener(StreamProtocol::acceptor a, std::string path) : acceptor_(std::move(a)), path_(std::move(path)) {}
  ~SocketListener() override {
    // Only our own socket file: the path may have been replaced meanwhile.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid() && st.st_ino == inode_)
      ::unlink(path_.c_str());
  }
  void set_inode(ino_t inode) { inode_ = inode; }

  asio::awaitable<std::expected<std::unique_ptr<ControlConnection>, IoError>> accept() override {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return std::unexpected(io_error(ec));
      if (!peer_is_owner(s)) continue;  // another user: closed without a word
      co_return std::make_unique<SocketConnection>(std::move(s));
    }
  }

 private:
  StreamProtocol::acceptor acceptor_;
  std::string path_;
  ino_t inode_ = 0;
};

// check_private_dir: `dir` is a directory (not a link) of ours, 0700 or
// stricter, so nobody else can have put a socket in it.
std::expected<void, IoError> check_private_dir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_error(dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(
        io_error(std::make_error_code(std::errc::permission_denied), dir + ": not a private directory of this user"));
  return {};
}

// ensure_private_dir makes `dir` a 0700 directory of ours, or says why not.
std::expected<void, IoError> ensure_private_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error(dir));
  return check_private_dir(dir);
}

// default_private_dir: the directory of the per-user default path under
// /tmp, which anyone could have made first; nothing for other paths.
std::optional<std::string> default_private_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (std::getenv("VRAX_CONTROL_PATH") != nullptr || slash == std::string::npos || slash == 0 ||
      path.rfind("/tmp/velmora-", 0) != 0)
    return std::nullopt;
  return path.substr(0, slash);
}

// clear_stale_socket removes a socket file of ours that nobody listens on.
std::expected<void, IoError> clear_stale_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_error(path));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(io_error(std::make_error_code(std::errc::file_exists),
                                    path + ": exists and is not a control socket of this user"));
  asio::io_context probe_ctx;
  StreamProtocol::socket probe(probe_ctx);
  std::error_code ec;
  probe.connect(StreamProtocol::endpoint(path), ec);
  if (!ec)
    return std::unexpected(
        io_error(std::make_error_code(std::errc::address_in_use), path + ": another client instance is listening"));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(path));
  return {};
}

}  // namespace

std::string control_endpoint_path() {
  if (const char* p = std::getenv("VRAX_CONTROL_PATH"); p && *p) return p;
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return std::string(d) + "/velmora-ctl";
  if (::geteuid() == 0) return "/run/velmora-ctl";
  return "/tmp/velmora-" + std::to_string(::geteuid()) + "/ctl";
}

std::expected<std::unique_ptr<ControlListener>, IoError> open_control_listener(asio::any_io_executor executor,
                                                                               const std::string& path) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path))
    return std::unexpected(
        io_error(std::make_error_code(std::errc::filename_too_long), "control socket path is empty or too long"));
  // The per-user default lives in a directory we make private first.
  if (auto dir = default_private_dir(path))
    if (auto ok = ensure_private_dir(*dir); !ok) return std::unexpected(ok.error());
  if (auto ok = clear_stale_socket(path); !ok) return std::unexpected(ok.error());

  StreamProtocol::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(StreamProtocol(), ec);
  if (!ec) acceptor.bind(StreamProtocol::endpoint(path), ec);
  if (ec) return std::unexpected(io_error(ec, path + ": " + ec.message()));
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(errno_error(path));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(io_error(ec, path + ": " + ec.message()));

  struct stat st {};
  auto listener = std::make_unique<SocketListener>(std::move(acceptor), path);
  if (::lstat(path.c_str(), &st) == 0) listener->set_inode(st.st_ino);
  return listener;
}

asio::awaitable<std::expected<std::unique_ptr<ControlConnection>, IoError>> connect_control(const std::string& path) {
  // The same checks as the listener's, from this side: another user who made
  // the directory first, or listens at the path, gets nothing from us and
  // cannot feed us a forged answer.
  if (auto dir = default_private_dir(path))
    if (auto ok = check_private_dir(*dir); !ok) co_return std::unexpected(ok.error());
  StreamProtocol::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(StreamProtocol::endpoint(path), nothrow);
  if (ec) co_return std::unexpected(io_error(ec, path + ": " + ec.message()));
  if (!peer_is_owner(s))
    co_return std::unexpected(
        io_error(std::make_error_code(std::errc::permission_denied), path + ": listened on by another user"));
  co_return std::make_unique<SocketConnection>(std::move(s));
}

}  // namespace vrax::platform
