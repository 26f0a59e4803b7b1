/*
 * Runs the built client as a child process in a temporary directory and compares its exit status,
 * standard output and standard error with exact text. Most configurations are made to end by
 * themselves: rejected ones fail a check, and accepted ones run into a listening port that the
 * test already holds. The few runs that would go on forever are stopped at a given output line
 * instead. Together the expectations fix the order of start-up: build line, configuration checks,
 * pinned upstreams and summary, routing and resolver, and at last the proxy listener.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bin/vrax-client/build_info.hpp"
#include "run_program.hpp"

namespace vrax::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The directory comes in as a macro from the build, so the tests run the program that was built
// with them.
const std::string client_program = std::string(VRAX_BIN_DIR) + "/vrax-client";
// Printed on standard output before the configuration is read, so it is expected even when the
// file is missing or unusable.
const std::string build_line = "vrax-client build_id=" + std::string(build_id) + "\n";
const std::string addr_in_use = "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }\n";

// BusyPort holds a listening loopback port, so that a configuration that
// passes every check ends deterministically when the client binds it.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system chooses one; getsockname then writes the chosen port
    // back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // Records a failure without leaving, because the ASSERT macros return from the function and
      // cannot be used in a constructor.
      ADD_FAILURE() << "cannot hold a loopback port";
    }
    port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would never end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A verified upstream: no certificate warning in the expected output. Its
// server is an address, so the start-up lookup pins it without asking a
// resolver.
std::string upstream(const std::string& id, const std::string& extra = "verify_cert = true\n") {
  // The text opens a TOML table, so `extra` lands inside this upstream. Root keys therefore have
  // to be written before it and other sections after it, which is how the cases below are put
  // together. Passing `extra` also drops the default verify_cert line.
  return "[[upstreams]]\nid = \"" + id + "\"\nserver = \"127.0.0.1:1\"\nsni = \"cdn.example\"\n" +
         "uuid = \"00112233-4455-6677-8899-aabbccddeeff\"\n" + extra;
}

// Sets no verify_cert; the cases add the reality keys they are about and leave out the one whose
// absence they test.
std::string reality(const std::string& extra) { return upstream("eu", "mode = \"reality\"\n" + extra); }

// Goes out as soon as legacy fields are seen, so it precedes the error even when lowering them
// fails.
const std::string legacy_warning =
    "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit upstream "
    "`default`.  Migrate to the [[upstreams]] array.\n";

// Gives each test its own directory, which is also the working directory of the program, so
// configuration paths can be relative and short.
class ProcessEntry : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vrax-client-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the path is valid only after the call. A
    // failed ASSERT in SetUp makes GoogleTest skip the test body.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    // Creates the parent directories as well, which the default path under deploy/ needs.
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  support::ProgramRun run(const std::vector<std::string>& args, const std::string& stop_at = {}) {
    // The limit of 60 s turns a hang into a failed test. With `stop_at`, the run is over once that
    // text appears in the output, and the tests then expect -1 as the status of a process that had
    // not ended by itself.
    return support::run_program(client_program, args, dir_.string(), 60s, stop_at);
  }

  support::ProgramRun run_config(const std::string& toml) {
    write("c.toml", toml);
    return run({"--config", "c.toml"});
  }

  fs::path dir_;
};

// ---- Checks that end start-up before anything is reported ----

struct Rejected {
  const char* name;
  std::string toml;
  std::string err;  // the whole of standard error
};

class ConfigRejected : public ProcessEntry, public testing::WithParamInterface<Rejected> {};

TEST_P(ConfigRejected, PrintsOneErrorLineAndExitsWithOne) {
  const auto r = run_config(GetParam().toml);
  EXPECT_EQ(r.exit_status, 1);
  // Only the build line may appear: these checks come before the pinning and the summary.
  EXPECT_EQ(r.out, build_line);
  EXPECT_EQ(r.err, GetParam().err);
}

// The cases sit at the edges of the checks. In reality_key_counts_bytes, 62 letters and one
// two-byte character make 64 bytes, so the length passes and the hex check fails. 65536 is one
// more than a u16 holds, and column 29 is where the value starts after 25 characters of key and "
// = ". Legacy fields count as an upstream named `default`, so together with `eu` there are two and
// a choice is required. The first field becomes the test name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Checks, ConfigRejected,
    testing::Values(
        Rejected{"no_upstreams", "",
                 "Error: \"config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
                 "`server`/`sni`/`uuid` fields\"\n"},
        Rejected{"duplicate_id", upstream("eu") + upstream("us") + upstream("eu"),
                 "Error: \"duplicate upstream id `eu`\"\n"},
        Rejected{"legacy_without_server", "sni = \"n\"\nuuid = \"u\"\n",
                 legacy_warning + "Error: \"legacy config: `server` is required when sni/uuid are set\"\n"},
        Rejected{"legacy_without_sni", "server = \"s\"\nuuid = \"u\"\n",
                 legacy_warning + "Error: \"legacy config: `sni` is required when server is set\"\n"},
        Rejected{"legacy_without_uuid", "server = \"s\"\nsni = \"n\"\n",
                 legacy_warning + "Error: \"legacy config: `uuid` is required when server is set\"\n"},
        Rejected{"legacy_and_declared_default", "server = \"s\"\nsni = \"n\"\nuuid = \"u\"\n" + upstream("default"),
                 legacy_warning +
                     "Error: \"config: legacy single-upstream fields are set but `default` is also declared in "
                     "[[upstreams]] \u2014 drop the legacy fields\"\n"},
        Rejected{"legacy_and_one_more_without_default", "server = \"s\"\nsni = \"n\"\nuuid = \"u\"\n" + upstream("eu"),
                 legacy_warning +
                     "Error: \"config: more than one upstream configured but `default_upstream` is not set.  Pick "
                     "one of: [\\\"default\\\", \\\"eu\\\"]\"\n"},
        Rejected{"default_upstream_unknown", "default_upstream = \"EU\"\n" + upstream("eu"),
                 "Error: \"config: default_upstream `EU` is not in [[upstreams]]\"\n"},
        Rejected{"mode_letter_case", upstream("eu", "mode = \"Reality\"\n"),
                 "Error: \"upstream `eu`: unknown mode `Reality`; expected \\\"standard\\\" or \\\"reality\\\"\"\n"},
        Rejected{"reality_without_masquerade", reality("reality_public_key = \"" + std::string(64, 'a') + "\"\n"),
                 "Error: \"upstream `eu`: mode = \\\"reality\\\" requires `masquerade_domain`\"\n"},
        Rejected{"reality_empty_masquerade", reality("masquerade_domain = \"\"\n"),
                 "Error: \"upstream `eu`: mode = \\\"reality\\\" requires `masquerade_domain`\"\n"},
        Rejected{"reality_without_key", reality("masquerade_domain = \"www.example.org\"\n"),
                 "Error: \"upstream `eu`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 0 "
                 "chars\"\n"},
        Rejected{"reality_key_63",
                 reality("masquerade_domain = \"m\"\nreality_public_key = \"" + std::string(63, 'a') + "\"\n"),
                 "Error: \"upstream `eu`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 63 "
                 "chars\"\n"},
        Rejected{"reality_key_counts_bytes",
                 reality("masquerade_domain = \"m\"\nreality_public_key = \"" + std::string(62, 'a') + "\u00e9\"\n"),
                 "Error: \"upstream `eu`: `reality_public_key` is not valid hex\"\n"},
        Rejected{"reality_key_not_hex",
                 reality("masquerade_domain = \"m\"\nreality_public_key = \"" + std::string(63, 'a') + "g\"\n"),
                 "Error: \"upstream `eu`: `reality_public_key` is not valid hex\"\n"},
        Rejected{"second_upstream_mode",
                 "default_upstream = \"eu\"\n" + upstream("eu") + upstream("us", "mode = \"tls\"\n"),
                 "Error: \"upstream `us`: unknown mode `tls`; expected \\\"standard\\\" or \\\"reality\\\"\"\n"},
        Rejected{"pool_max_size_zero", "pool_max_size = 0\n" + upstream("eu"),
                 "Error: \"pool_max_size must be >= 1\"\n"},
        Rejected{"pool_min_above_max", "pool_min_size = 5\n" + upstream("eu"),
                 "Error: \"pool_min_size cannot exceed pool_max_size\"\n"},
        Rejected{"streams_zero", "pool_max_streams_per_conn = 0\n" + upstream("eu"),
                 "Error: \"pool_max_streams_per_conn must be in 1..=256\"\n"},
        Rejected{"streams_257", "pool_max_streams_per_conn = 257\n" + upstream("eu"),
                 "Error: \"pool_max_streams_per_conn must be in 1..=256\"\n"},
        Rejected{"idle_timeout_zero", "pool_idle_timeout_secs = 0\n" + upstream("eu"),
                 "Error: \"pool_idle_timeout_secs must be >= 1\"\n"},
        Rejected{"fallback_unknown", "fallback_upstream = \"us\"\n" + upstream("eu"),
                 "Error: \"config: fallback_upstream `us` is not in [[upstreams]]\"\n"},
        Rejected{"tun_without_dns", upstream("eu") + "[tun]\nenabled = true\n",
                 "Error: \"config: [tun].enabled = true requires [dns] so Windows DNS queries are captured "
                 "locally\"\n"},
        Rejected{"tun_dns_listen_unparsable",
                 upstream("eu") + "[tun]\nenabled = true\n[dns]\nlisten = \"localhost:53\"\n",
                 "Error: \"config: dns.listen is not a valid socket address: invalid socket address syntax\"\n"},
        Rejected{"tun_dns_default_port", upstream("eu") + "[tun]\nenabled = true\n[dns]\n",
                 "Error: \"config: [tun].enabled = true requires dns.listen on port 53, got `127.0.0.1:5353`; "
                 "Windows adapter DNS cannot specify a custom port\"\n"},
        Rejected{"tun_dns_not_loopback", upstream("eu") + "[tun]\nenabled = true\n[dns]\nlisten = \"192.0.2.1:53\"\n",
                 "Error: \"config: [tun].enabled = true requires dns.listen on loopback, got `192.0.2.1:53`\"\n"},
        Rejected{"tun_dns_v6_not_loopback", upstream("eu") + "[tun]\nenabled = true\n[dns]\nlisten = \"[::2]:53\"\n",
                 "Error: \"config: [tun].enabled = true requires dns.listen on loopback, got `[::2]:53`\"\n"},
        Rejected{"tun_no_dns_servers",
                 upstream("eu") + "[tun]\nenabled = true\ndns_servers = []\n[dns]\nlisten = \"127.0.0.1:53\"\n",
                 "Error: \"config: [tun].dns_servers must contain the local DNS listener IP\"\n"},
        Rejected{
            "tun_dns_server_not_loopback",
            upstream("eu") +
                "[tun]\nenabled = true\ndns_servers = [\"127.0.0.1\", \"1.1.1.1\"]\n[dns]\nlisten = \"127.0.0.1:53\"\n",
            "Error: \"config: [tun].dns_servers must be loopback addresses to avoid DNS leaks\"\n"},
        Rejected{"tun_dns_servers_miss_listen",
                 upstream("eu") + "[tun]\nenabled = true\n[dns]\nlisten = \"127.0.0.2:53\"\n",
                 "Error: \"config: [tun].dns_servers must include dns.listen IP `127.0.0.2`\"\n"},
        Rejected{"tun_v6_listen_v4_servers", upstream("eu") + "[tun]\nenabled = true\n[dns]\nlisten = \"[::1]:53\"\n",
                 "Error: \"config: [tun].dns_servers must include dns.listen IP `::1`\"\n"},
        Rejected{"load_error_names_the_key", "pool_max_streams_per_conn = 65536\n",
                 "Error: invalid value: integer `65536`, expected u16 for key `pool_max_streams_per_conn` at line 1 "
                 "column 29\n"}),
    [](const testing::TestParamInfo<Rejected>& i) { return std::string(i.param.name); });

// ---- Configurations that pass every check ----
// They end at the mixed listener's bind, on a port the test holds. The TUN
// cases name an interface the system refuses, so that these runs, outside any
// network namespace, never create a device or touch a route.

struct Accepted {
  const char* name;
  std::string toml;      // "{port}" stands for the held port
  // May hold "{port}" as well, since some warnings quote the listen address.
  std::string warnings;  // standard error before the bind error
  // Pieces looked for in standard output. A trailing comma or newline in a piece makes sure that
  // the value ends there.
  std::vector<std::string> summary_has;
};

// Without the lines of the resolver and the TUN task: both run beside the
// start-up, so whether their lines come before the listener's bind fails
// depends on timing.
std::string without_resolver_lines(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  // Goes through the text line by line: `start` is the beginning of a line and `end` its newline.
  // From "a\ntun: x\nb\n" it keeps "a\nb\n".
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    // The lengths 10 and 5 are those of the two prefixes, so only the start of the line is
    // compared; on a shorter line the text differs and the line stays.
    const bool concurrent = text.compare(start, 10, "vrax-dns: ") == 0 || text.compare(start, 5, "tun: ") == 0;
    if (!concurrent) out += text.substr(start, end + 1 - start);
  }
  // Keeps whatever follows the last newline, so an unfinished last line still shows up in a
  // comparison.
  return out + text.substr(start);
}

class ConfigAccepted : public ProcessEntry, public testing::WithParamInterface<Accepted> {};

TEST_P(ConfigAccepted, ReportsAndReachesTheListener) {
  BusyPort busy;
  const auto& p = GetParam();
  const auto r = run_config(replace_all(p.toml, "{port}", busy.port()));
  // The failed bind ends the program with the same status as a rejected file, so the error text
  // below is what tells the two apart.
  EXPECT_EQ(r.exit_status, 1);
  // The TUN cases run the resolver on port 53: whether it gets that port
  // depends on the machine, and its lines are checked elsewhere.
  const auto out = without_resolver_lines(r.out);
  // The comparison is exact, so a warning that is missing, repeated, unexpected or out of order
  // fails the test.
  EXPECT_EQ(without_resolver_lines(r.err), replace_all(p.warnings, "{port}", busy.port()) + addr_in_use);
  // rfind with position 0 tests for a prefix: the build line must come first and the summary
  // directly after it.
  ASSERT_EQ(out.rfind(build_line + "vrax-client config: ", 0), 0u) << r.out;
  // Two lines in all: nothing may claim that the port is listening when its bind failed.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  for (const auto& fragment : p.summary_has) EXPECT_NE(r.out.find(fragment), std::string::npos) << fragment;
}

// Longer than an interface name may be.
const std::string refused_interface = "vrax-refused-interface-name";
// A root key, so it has to stand before the first [[upstreams]] table.
const std::string listen_busy = "mixed_listen = \"127.0.0.1:{port}\"\n";
// The line is written once for each upstream, in the order of the upstreams, with a lowered legacy
// one before the declared ones.
std::string pinned(const std::string& id, const std::string& address = "127.0.0.1:1") {
  return "upstream `" + id + "` pinned to [" + address + "]\n";
}
const std::string unverified_eu =
    "warn: upstream `eu`: standard mode without certificate verification; the server's identity is not checked\n";

// These pair with the rejected cases: 256 streams pass where 257 do not, and ids that differ only
// in case are two upstreams. A legacy server without a port is pinned to port 443, as with
// 127.0.0.9. A lone root verify_cert creates no implicit upstream and brings no warning. An
// unusable tun address is ignored while the section is disabled, and with it enabled it costs only
// a warning. The GPU warning follows the pinned line, whereas the other warnings precede it.
INSTANTIATE_TEST_SUITE_P(
    Checks, ConfigAccepted,
    testing::Values(
        Accepted{
            "mixed_listen_wins_with_one_warning",
            listen_busy + "socks5_listen = \"127.0.0.1:1\"\nhttp_proxy_listen = \"127.0.0.1:2\"\n" + upstream("eu"),
            "warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`\n" + pinned("eu"),
            {}},
        Accepted{"socks5_listen_used_over_http",
                 "socks5_listen = \"127.0.0.1:{port}\"\nhttp_proxy_listen = \"127.0.0.1:2\"\n" + upstream("eu"),
                 "warn: `socks5_listen` is deprecated; using 127.0.0.1:{port} as the unified port. Migrate to "
                 "`mixed_listen` in the next config update.\n" +
                     pinned("eu"),
                 {}},
        Accepted{"http_proxy_listen_alone",
                 "http_proxy_listen = \"127.0.0.1:{port}\"\n" + upstream("eu"),
                 "warn: `http_proxy_listen` is deprecated; using 127.0.0.1:{port} as the unified port. Migrate to "
                 "`mixed_listen` in the next config update.\n" +
                     pinned("eu"),
                 {}},
        Accepted{"legacy_with_default_upstream",
                 listen_busy + "server = \"127.0.0.9\"\nsni = \"n\"\nuuid = \"u\"\ndefault_upstream = \"default\"\n" +
                     upstream("eu"),
                 legacy_warning +
                     "warn: upstream `default`: standard mode without certificate verification; the server's "
                     "identity is not checked\n" +
                     pinned("default", "127.0.0.9:443") + pinned("eu"),
                 {"default_upstream=default\n"}},
        Accepted{"lone_root_verify_cert_is_silent",
                 listen_busy + "verify_cert = true\n" + upstream("eu"),
                 pinned("eu"),
                 {"default_upstream=eu\n"}},
        Accepted{"ids_differ_in_case",
                 listen_busy + "default_upstream = \"EU\"\n" + upstream("eu") + upstream("EU"),
                 pinned("eu") + pinned("EU"),
                 {"default_upstream=EU\n"}},
        Accepted{"unverified_standard_upstream_is_flagged",
                 listen_busy + upstream("eu", ""),
                 unverified_eu + pinned("eu"),
                 {}},
        Accepted{"trusted_certificate_counts_as_verified",
                 listen_busy + upstream("eu", "trusted_cert_der_path = \"eu.der\"\n"),
                 pinned("eu"),
                 {}},
        Accepted{"bound_reality_is_not_flagged",
                 listen_busy + reality("masquerade_domain = \"www.example.org\"\nreality_public_key = \"" +
                                       std::string(64, 'F') + "\"\nreality_require_binding = true\n"),
                 pinned("eu"),
                 {}},
        Accepted{"unbound_reality_is_flagged",
                 listen_busy + reality("masquerade_domain = \"www.example.org\"\nreality_public_key = \"" +
                                       std::string(64, 'F') + "\"\n"),
                 "warn: upstream `eu`: reality signal not bound to the server's key share; an attacker on the path "
                 "could impersonate the server (set reality_require_binding = true when the server supports it)\n" +
                     pinned("eu"),
                 {}},
        Accepted{"streams_256", listen_busy + "pool_max_streams_per_conn = 256\n" + upstream("eu"), pinned("eu"), {}},
        Accepted{"game_values_zero_read_as_one",
                 listen_busy +
                     "game_p2p_no_reply_packets = 0\ngame_p2p_no_reply_timeout_ms = 0\n"
                     "game_p2p_suppress_ttl_secs = 0\n" +
                     upstream("eu"),
                 pinned("eu"),
                 {"game_p2p_no_reply_packets=1, game_p2p_no_reply_timeout_ms=1, game_p2p_suppress_ttl_secs=1,"}},
        Accepted{"gpu_offload_warning",
                 listen_busy + "gpu_offload_experimental = true\n" + upstream("eu"),
                 pinned("eu") +
                     "warn: gpu_offload_experimental=true requested, but this build keeps GPU offload disabled and "
                     "uses CPU crypto for latency/stability\n",
                 {"gpu_offload_experimental=true,"}},
        Accepted{"tun_on_ipv6_loopback",
                 listen_busy + upstream("eu") + "[tun]\nenabled = true\ninterface_name = \"" + refused_interface +
                     "\"\n"
                     "dns_servers = [\"::1\"]\n[dns]\nlisten = \"[::1]:53\"\n",
                 pinned("eu"),
                 {"tun_enabled=true,"}},
        Accepted{"tun_address_unparsable",
                 listen_busy + upstream("eu") + "[tun]\nenabled = true\ninterface_name = \"" + refused_interface +
                     "\"\n"
                     "address = \"fd00::2/64\"\n[dns]\nlisten = \"127.0.0.1:53\"\n",
                 "warn: [tun].address `fd00::2/64` could not be parsed for stale-route cleanup; leaving existing "
                 "half-default routes untouched\n" +
                     pinned("eu"),
                 {"tun_enabled=true,"}},
        Accepted{"tun_section_disabled",
                 listen_busy + upstream("eu") + "[tun]\naddress = \"bad\"\n",
                 pinned("eu"),
                 {"tun_enabled=false,"}},
        Accepted{"policies_as_written",
                 listen_busy + "native_udp_oversized_policy = \"drop\"\ngame_p2p_fallback_policy = \"low_ping\"\n" +
                     upstream("eu"),
                 pinned("eu"),
                 {"native_udp_oversized_policy=drop, game_p2p_fallback_policy=low_ping,"}}),
    [](const testing::TestParamInfo<Accepted>& i) { return std::string(i.param.name); });

TEST_F(ProcessEntry, SummaryLineOfADefaultConfiguration) {
  BusyPort busy;
  const auto r = run_config(replace_all(listen_busy, "{port}", busy.port()) + upstream("eu"));
  // Compares the whole line, so a changed default, a new field or a different order shows up here.
  // Apart from the listen address and the upstream, which the line does not mention or only names,
  // the values are the built-in defaults.
  EXPECT_EQ(r.out, build_line +
                       "vrax-client config: native_udp_enabled=false, native_udp_game_realtime_enabled=false, "
                       "game_realtime_udp_over_tunnel=false, game_services_direct_by_default=true, "
                       "tanquil_requires_explicit_opt_in=true, game_policy_version=tanquil_reliable_udp_proxy_v22, "
                       "native_udp_max_payload=1200, native_udp_oversized_policy=log, "
                       "game_p2p_fallback_policy=balanced, game_p2p_no_reply_packets=3, "
                       "game_p2p_no_reply_timeout_ms=2500, game_p2p_suppress_ttl_secs=60, block_udp_443_quic=false, "
                       "gpu_offload_experimental=false, tun_enabled=false, default_upstream=eu\n");
}

TEST_F(ProcessEntry, BadDnsListenEndsStartUpAfterTheSummary) {
  const auto r = run_config(upstream("eu") + "[dns]\nlisten = \"127.0.0.1\"\n");
  EXPECT_EQ(r.exit_status, 1);
  // With [tun] enabled the same mistake is found by the early checks and reported with a "config:
  // " prefix. Without it the address is parsed only when the resolver is set up, so the pinned
  // line and the summary are already out.
  EXPECT_EQ(r.err,
            pinned("eu") + "Error: \"dns.listen is not a valid socket address: invalid socket address syntax\"\n");
  EXPECT_NE(r.out.find("vrax-client config: "), std::string::npos);
}

// free_udp_port: a loopback UDP port that was free a moment ago.
std::uint16_t free_udp_port() {
  // The socket is closed again before returning so that the caller or the program can bind the
  // port. Nothing reserves it in between.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The resolver listens before the proxy port; a taken TCP port only turns
// DNS over TCP off.
TEST_F(ProcessEntry, ResolverListensBeforeTheProxyPort) {
  BusyPort tcp_taken;  // a TCP port whose UDP twin is free, as a rule
  const std::string dns = "127.0.0.1:" + tcp_taken.port();
  // The resolver gets the address whose TCP port is held, while the proxy port is left to the
  // system so that it cannot be the one that fails.
  write("c.toml", "mixed_listen = \"127.0.0.1:0\"\n" + upstream("eu") + "[dns]\nlisten = \"" + dns + "\"\n");
  // Waits for a line that comes after the listeners are up, so the output searched below is
  // complete up to that point.
  const auto r = run({"--config", "c.toml"}, "default action: proxy(eu)\n");
  EXPECT_EQ(r.exit_status, -1) << "the process ended: " << r.err;
  // The leading newline in the search text requires the message to stand at the start of a line.
  const auto resolver_line = r.out.find("\nvrax-dns: split-DNS resolver listening on " + dns + "\n");
  ASSERT_NE(resolver_line, std::string::npos) << r.out;
  EXPECT_LT(resolver_line, r.out.find("vrax-client mixed inbound"));
  EXPECT_NE(r.err.find("vrax-dns: TCP listener disabled on " + dns + ": Address already in use (os error 98)\n"),
            std::string::npos)
      << r.err;
}

TEST_F(ProcessEntry, TakenDnsUdpPortEndsStartUp) {
  const auto port = free_udp_port();
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Holds the UDP port while the program runs. ASSERT is used because without the held port the
  // run would not end at the resolver.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto r = run_config(upstream("eu") + "[dns]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  ::close(holder);
  EXPECT_EQ(r.exit_status, 1);
  // For UDP a taken port is fatal, unlike the TCP half of the resolver, which is only switched
  // off. The message does not say which listener failed; the missing resolver line checked next
  // does.
  EXPECT_EQ(r.err, pinned("eu") + addr_in_use);
  EXPECT_EQ(r.out.find("vrax-dns"), std::string::npos) << r.out;
}

TEST_F(ProcessEntry, TakenProxyPortEndsStartUpAfterTheResolverListens) {
  BusyPort busy;
  const std::string dns = "127.0.0.1:" + std::to_string(free_udp_port());
  // The UDP port is free and the proxy's TCP port is held, so start-up gets past the resolver and
  // fails one step later.
  const auto r = run_config(replace_all(listen_busy, "{port}", busy.port()) + upstream("eu") + "[dns]\nlisten = \"" +
                            dns + "\"\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("vrax-dns: split-DNS resolver listening on " + dns + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, pinned("eu") + addr_in_use);
}

TEST_F(ProcessEntry, RoutingErrorEndsStartUpAfterTheSummary) {
  const auto r = run_config(upstream("eu") + "[routing]\ndefault_action = { kind = \"proxy\", upstream = \"us\" }\n");
  EXPECT_EQ(r.exit_status, 1);
  // The rules are compiled after the upstreams have been pinned and the summary printed, so an
  // unknown upstream in [routing] is not caught by the early checks.
  EXPECT_EQ(r.err, pinned("eu") + "Error: \"routing: unknown upstream `us`\"\n");
  EXPECT_NE(r.out.find("vrax-client config: "), std::string::npos);
}

TEST_F(ProcessEntry, ListensAndKeepsRunning) {
  write("c.toml", "mixed_listen = \"127.0.0.1:0\"\n" + upstream("eu"));
  const auto r = run({"--config", "c.toml"}, "default action: proxy(eu)\n");
  EXPECT_EQ(r.exit_status, -1) << "the process ended: " << r.err;
  // Tells a run that was stopped at the expected line from one that used up its 60 s without
  // printing it.
  EXPECT_FALSE(r.timed_out);
  const std::string line = "vrax-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on 127.0.0.1:";
  const auto at = r.out.find(line);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(at + line.size()).rfind("0\n", 0), 0u) << "the bound port, not the configured 0";
  // The warm-up against the refusing loopback upstream may add its lines.
  EXPECT_EQ(r.err.rfind(pinned("eu"), 0), 0u) << r.err;
}

// ---- Command line and file reading ----

TEST_F(ProcessEntry, CommandLineChoosesTheFile) {
  // Each file holds one unknown key of its own, so the error message reveals which file was read.
  write("deploy/vrax-client.toml", "from_default = 1\n");
  write("a.toml", "from_a = 1\n");
  write("b.toml", "from_b = 1\n");
  struct Case {
    std::vector<std::string> args;
    std::string key;
  };
  // The first --config that has a value wins, and one at the end of the line without a value is
  // ignored. The form with an equals sign is not recognised, so the default path is used, and
  // unknown arguments are skipped.
  const Case cases[] = {
      {{}, "from_default"},
      {{"--config"}, "from_default"},
      {{"--config", "a.toml", "--config", "b.toml"}, "from_a"},
      {{"--verbose", "--config", "b.toml", "--config"}, "from_b"},
      {{"--config=a.toml"}, "from_default"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.args));
    const auto r = run(k.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, build_line);
    // Only the start is compared, because the list of accepted fields that follows grows with the
    // program.
    EXPECT_EQ(r.err.rfind("Error: unknown field `" + k.key + "`, expected one of `mixed_listen`", 0), 0u) << r.err;
  }
}

TEST_F(ProcessEntry, FileErrorsAreShownAsOsErrors) {
  // On Linux a directory can be opened for reading and fails only at the read, so this case covers
  // a later step than a missing file.
  fs::create_directories(dir_ / "a-directory");
  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {"missing.toml", "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n"},
      {"a-directory", "Error: Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }\n"},
      {"missing/dir/c.toml", "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const auto r = run({"--config", k.path});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, build_line);
    EXPECT_EQ(r.err, k.err);
  }
  // Without a file at the default path the default path is what is missing.
  const auto r = run({});
  EXPECT_EQ(r.err, "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n");
}

// ---- Hostile files: one "Error: " line and status 1, never a crash or hang ----

struct Hostile {
  const char* name;
  std::string content;
  // Compared as a prefix. Where it is only "Error: ", the exact wording is left open and what
  // counts is one line and an orderly exit.
  std::string err_prefix;
};

class HostileFile : public ProcessEntry, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileFile, EndsInOneErrorLine) {
  const auto r = run_config(GetParam().content);
  // Checked apart from the status, because a parser whose time grows too fast with the input would
  // hang here and not crash.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, build_line);
  // A single newline also shows that control characters from the file are escaped before they are
  // printed. Failure messages are cut to 2,000 characters because the inputs can be megabytes
  // long.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err.rfind(GetParam().err_prefix, 0), 0u) << r.err.substr(0, 2000);
}

std::string repeated(const std::string& unit, std::size_t n) {
  std::string out;
  // Reserves the full size first, as some cases build strings of several hundred thousand bytes.
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string binary_noise() {
  std::string out;
  // The fixed starting value gives the same bytes on each run, so a failure can be repeated. It
  // must not be zero, since shifts and exclusive ors would then yield zero forever.
  std::uint32_t x = 2463534242u;
  for (int i = 0; i < 65536; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Takes the lowest byte of each state, 65,536 bytes in all; the case expects them to be turned
    // down as invalid UTF-8 before any parsing.
    out.push_back(static_cast<char>(x & 0xff));
  }
  return out;
}

// The NUL case passes its length of 8, since a plain literal would end at the NUL byte. The nested
// arrays and tables go 100,000 levels deep, enough to exhaust the stack of a parser that recurses
// without a limit, and the dotted keys have 300,001 parts where 64 are allowed. The large file is
// a single 5 MiB comment, valid TOML that has to fail by size alone.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HostileFile,
    testing::Values(
        Hostile{"empty", "", "Error: \"config: no upstreams configured."},
        Hostile{"binary", binary_noise(),
                "Error: Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }"},
        Hostile{"nul_bytes", std::string("a = \"\0\"\n", 8), "Error: "},
        Hostile{"invalid_utf8_in_string", "sni = \"\xc0\xaf\"\n", "Error: Custom { kind: InvalidData, "},
        Hostile{"too_large", "# " + std::string(5 * 1024 * 1024, 'x') + "\n",
                "Error: Custom { kind: InvalidData, error: \"configuration file is larger than 4 MiB\" }"},
        Hostile{"deep_arrays", "x = " + std::string(100000, '['), "Error: "},
        Hostile{"deep_inline_tables", "x = " + repeated("{a=", 100000), "Error: "},
        Hostile{"long_dotted_key", "a" + repeated(".a", 300000) + " = 1\n", "Error: dotted key has more than 64 parts"},
        Hostile{"long_table_header", "[a" + repeated(".a", 300000) + "]\n", "Error: dotted key has more than 64 parts"},
        Hostile{"control_characters_in_key", "\"\\u0007\\n\\\"\" = 1\n", "Error: unknown field `\\u{7}\\n\"`"},
        Hostile{"unterminated_string", "sni = \"abc\n", "Error: "},
        Hostile{"wrong_type_everywhere", "upstreams = 5\n",
                "Error: invalid type: integer `5`, expected an array of tables"}),
    [](const testing::TestParamInfo<Hostile>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vrax::client
