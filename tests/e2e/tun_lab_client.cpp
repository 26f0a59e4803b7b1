/*
 * Builds the two ends of a tunnel inside a namespace lab and gives tests the text to judge them
 * by. SetUp creates the lab, a temporary directory and one generated identity, whose private half
 * goes into the server's configuration and whose public half goes into each client's. The server
 * must be up before a client starts, so restart_server waits for its ready line, while
 * start_client returns at once. Clients belong to the caller; the lab, server and web server
 * belong to the fixture.
 */
#include "tests/e2e/tun_lab_client.hpp"

#include <chrono>
#include <sstream>

namespace e2e {

using namespace std::chrono_literals;

void TunLab::SetUp() {
  lab_ = std::make_unique<NamespaceLab>();
  // The skip returns from this function only, so an overriding SetUp must check IsSkipped() before
  // it uses the lab.
  if (!lab_->ok()) GTEST_SKIP() << "namespace lab: " << lab_->why_not();
  dir_ = std::make_unique<TempDir>();
  identity_ = Identity::generate();
  // server_extra() goes last because it may open a table of its own, which would swallow any
  // top-level key after it.
  server_config_ = dir_->write("server.toml", "listen = \"" + std::string(lab_server_ip) +
                                                  ":443\"\n"
                                                  "mode = \"reality\"\n"
                                                  "reality_private_key = \"" +
                                                  identity_.private_key_hex +
                                                  "\"\n"
                                                  "users = [\"" +
                                                  identity_.uuid +
                                                  "\"]\n"
                                                  "allow_targets = \"any\"\n" +
                                                  server_extra());
  restart_server();
  // A failed ASSERT inside restart_server leaves only that function, so the failure has to be
  // checked for here.
  if (HasFatalFailure()) return;
  web_ = std::make_unique<WebServer>(lab_->net(), lab_web_ip, 80);
  ASSERT_TRUE(web_->listening());
}

void TunLab::restart_server() {
  // The assignment below starts the new process before it destroys the old object, so without this
  // kill both would want port 443.
  if (server_) server_->kill();
  server_ = std::make_unique<ChildProcess>(
      lab_->argv_in(lab_->net(), {std::string(VRAX_BIN_DIR) + "/vrax-server", "--config", server_config_}));
  ASSERT_TRUE(server_->wait_for_stdout(" (reality)\n", 10s)) << "vrax-server: " << server_->stderr_text();
}

// Position decides meaning in TOML: tun_extra and dns_extra must stay ahead of the next table
// header, and rules, which open tables, come last.
std::string TunLab::tun_config(const std::string& interface_name, const std::string& tun_extra,
                               const std::string& rules, const std::string& dns_extra) const {
  return "mixed_listen = \"127.0.0.1:1080\"\n"
         "\n"
         "[[upstreams]]\n"
         "id = \"net\"\n"
         "server = \"" +
         std::string(lab_server_ip) +
         ":443\"\n"
         "sni = \"www.example.org\"\n"
         "uuid = \"" +
         identity_.uuid +
         "\"\n"
         "mode = \"reality\"\n"
         "masquerade_domain = \"www.example.org\"\n"
         "reality_public_key = \"" +
         identity_.public_key_hex +
         "\"\n"
         "reality_require_binding = true\n"
         "\n"
         "[tun]\n"
         "enabled = true\n"
         "interface_name = \"" +
         interface_name +
         "\"\n"
         "address = \"10.7.0.2/24\"\n"
         "dns_servers = [\"127.0.0.1\"]\n" +
         tun_extra +
         "\n"
         "[dns]\n"
         "listen = \"127.0.0.1:53\"\n" +
         dns_extra +
         "\n"
         "[routing]\n"
         "default_action = { kind = \"proxy\", upstream = \"net\" }\n" +
         rules;
}

std::unique_ptr<ChildProcess> TunLab::start_client(const std::string& config_toml) {
  // The counter keeps a second client apart from the first: client0.toml and client0.ctl, then
  // client1.toml and client1.ctl.
  const std::string name = "client" + std::to_string(clients_++);
  const std::string config = dir_->write(name + ".toml", config_toml);
  return std::make_unique<ChildProcess>(
      lab_->argv_in(lab_->pc(), {std::string(VRAX_BIN_DIR) + "/vrax-client", "--config", config}),
      std::vector<std::string>{"PATH=" + lab_->tools_path(), "VRAX_CONTROL_PATH=" + dir_->path() + "/" + name + ".ctl",
                               "VRAX_VERBOSE_ROUTES=0"});
}

std::string TunLab::what_happened(ChildProcess& client) const {
  // Routes are read at the time of the call; streamed into a gtest assertion, that happens only on
  // failure.
  return "client stdout:\n" + client.stdout_text() + "client stderr:\n" + client.stderr_text() + "pc routes:\n" +
         lab_->shell(lab_->pc(), "ip route");
}

int count_lines_with(const std::string& text, const std::string& fragment) {
  int count = 0;
  std::istringstream lines(text);
  // Each comparison adds 0 or 1, so a line holding the fragment twice counts once:
  // "200\n200\n000\n" with "200" gives 2. getline strips the newline, so a fragment containing one
  // never matches.
  for (std::string line; std::getline(lines, line);) count += line.find(fragment) != std::string::npos;
  return count;
}

}  // namespace e2e
