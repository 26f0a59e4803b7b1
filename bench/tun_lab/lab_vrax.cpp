/*
 * Runs the proxy programs inside the namespace lab and gives the benchmarks helpers around them.
 * The constructor makes a key pair, writes the server's config and starts vrax-server;
 * start_client later writes a config with the matching public key and starts vrax-client.
 * Readiness is read from the programs' logs, so server_ready and start_client depend on the exact
 * wording of those lines.
 */
#include "bench/tun_lab/lab_vrax.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "vrax-crypto/hex.hpp"
#include "vrax-crypto/x25519.hpp"

namespace vrax::bench {

namespace {

using namespace std::chrono_literals;

// Goes into both the server's users list and the client's uuid, which have to agree.
constexpr const char* user = "00112233445566778899aabbccddeeff";

}  // namespace

// setns with CLONE_NEWNET moves just the calling thread, so a short-lived thread enters the
// namespace and the caller stays in its own. The join keeps the captured references valid until
// work has finished. An exception that left work would end the process.
bool in_namespace(const std::string& ns, const std::function<void()>& work) {
  bool entered = false;
  std::thread([&] {
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (entered) work();
  }).join();
  return entered;
}

// A file that does not exist yet gives an empty string, so wait_for_log can start before the log
// is there.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_for_log(const std::string& path, const std::string& text, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string load_average() {
  std::string text = read_file("/proc/loadavg");
  // Cuts at the third space: "0.10 0.20 0.30 1/200 4242" becomes "0.10 0.20 0.30". For empty text
  // npos + 1 wraps to 0 and the result is empty.
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

bool switch_offloads_off(const e2e::NamespaceLab& lab) {
  if (!program_exists("ethtool")) return false;
  const std::string off = " tso off gso off gro off";
  return lab.ok_shell(lab.pc(), "ethtool -K " + std::string(e2e::lab_pc_device) + off) &&
         lab.ok_shell(lab.router(), "ethtool -K vxrt0" + off + " && ethtool -K vxrt1" + off) &&
         lab.ok_shell(lab.net(), "ethtool -K vxnet0" + off);
}

Vrax::Vrax(const e2e::NamespaceLab& lab) : lab_(lab) {
  const auto key = crypto::x25519_generate();
  public_key_hex_ = crypto::encode_hex(key.public_key);
  const std::string config = path_in_scratch("server.toml");
  write_file(config, "listen = \"" + std::string(e2e::lab_server_ip) +
                         ":443\"\nmode = \"reality\"\nallow_targets = \"any\"\nusers = [\"" + user +
                         "\"]\nreality_private_key = \"" + crypto::encode_hex(key.private_key) + "\"\n");
  server_ = std::make_unique<ChildProcess>(
      lab.argv_in(lab.net(), {std::string(VRAX_BIN_DIR) + "/vrax-server", "--config", config}),
      path_in_scratch("server.log"));
}

bool Vrax::server_ready() const { return wait_for_log(path_in_scratch("server.log"), " (reality)\n", 10s); }

bool Vrax::start_client(const std::string& name, const std::string& tun_extra, const std::string& rules) {
  client_.reset();
  const std::string config = path_in_scratch(name + ".toml");
  // tun_extra stands before the [dns] header and so belongs to [tun]; rules come last and may open
  // tables of their own.
  write_file(config,
             "mixed_listen = \"127.0.0.1:" + std::to_string(socks_port) +
                 "\"\npool_max_streams_per_conn = 256\npool_max_size = 4\n\n[[upstreams]]\nid = \"net\"\nserver = \"" +
                 e2e::lab_server_ip + ":443\"\nsni = \"www.example.org\"\nuuid = \"" + user +
                 "\"\nmode = \"reality\"\nmasquerade_domain = \"www.example.org\"\nreality_public_key = \"" +
                 public_key_hex_ + "\"\nreality_require_binding = true\n\n[tun]\nenabled = true\ninterface_name = \"" +
                 tun_device + "\"\naddress = \"10.7.0.2/24\"\ndns_servers = [\"127.0.0.1\"]\n" + tun_extra +
                 "\n[dns]\nlisten = \"127.0.0.1:53\"\n\n[routing]\ndefault_action = { kind = \"proxy\", upstream = "
                 "\"net\" }\n" +
                 rules);
  client_log_ = path_in_scratch(name + ".log");
  client_ = std::make_unique<ChildProcess>(
      lab_.argv_in(lab_.pc(), {std::string(VRAX_BIN_DIR) + "/vrax-client", "--config", config}), client_log_,
      std::vector<std::string>{"PATH=" + lab_.tools_path(), "VRAX_CONTROL_PATH=" + path_in_scratch(name + ".ctl"),
                               "VRAX_VERBOSE_ROUTES=0"});
  // The waits run one after the other, so a slow start can take about 40 s.
  return wait_for_log(client_log_, "` active (MTU", 20s) && wait_for_log(client_log_, "vrax-client warm pool: ", 20s);
}

std::string Vrax::adapter_line() const {
  const std::string log = read_file(client_log_);
  const auto line_end = log.find("` active (MTU");
  // Searching backwards from the marker finds the start of the nearest adapter message before it;
  // npos is passed on and ends as an empty string.
  const auto at = line_end == std::string::npos ? line_end : log.rfind("vrax-tun: ", line_end);
  return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

}  // namespace vrax::bench
