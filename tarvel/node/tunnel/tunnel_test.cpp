/*
 * Starts real child processes from a stub program and compares what the stub recorded, its
 * arguments, environment and ingress file, with what the tunnel should have passed. Other tests
 * cover the mode words, the ways a start can fail, the end of the child on destruction, and the
 * text helpers without any process. Tests that read the stub's records or pid first wait for the
 * stub to exit or to report, since it runs concurrently with the test.
 */
#include "tarvel/node/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <signal.h>
#include <sys/stat.h>

#include "common/patience_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/node/tunnel/tunnel_test_support.h"

namespace tarvel::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "tok-3f9a-secret";

TEST(Tunnel, ChildGetsTheTokenOnlyThroughItsEnvironment) {
  testing::StubProgram stub;
  TunnelExposure both{.p2p = true, .http = true, .p2p_listen = "0.0.0.0:28444", .http_addr = "[::]:8080"};
  auto tunnel = start_tunnel("external", stub.path(), testing::secret(kToken), "STUB_TOKEN_VAR", both);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  // The stub has ended by now, so the files read below are complete.
  ASSERT_TRUE((*tunnel)->wait_exited(common::testing::kPatience));

  const std::string config_path = (*tunnel)->config_path().string();
  EXPECT_EQ(stub.args(), "tunnel\n--no-autoupdate\n--config\n" + config_path + "\nrun\n");
  EXPECT_EQ(stub.args().find(kToken), std::string::npos);
  EXPECT_NE(stub.env().find("STUB_TOKEN_VAR=" + std::string(kToken) + "\n"), std::string::npos);
  // HTTP before P2P, wildcard hosts dialled on loopback, the 404 rule last.
  EXPECT_EQ(stub.config(),
            "ingress:\n"
            "  - hostname: http.local\n"
            "    service: http://127.0.0.1:8080\n"
            "  - hostname: p2p.local\n"
            "    service: tcp://127.0.0.1:28444\n"
            "  - service: http_status:404\n");
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(std::filesystem::path(config_path).parent_path().filename().string().rfind(kTunnelDirPrefix, 0), 0u);
  struct stat file_stat {};
  ASSERT_EQ(::stat(config_path.c_str(), &file_stat), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(config_path).parent_path().c_str(), &file_stat), 0);
  EXPECT_EQ(file_stat.st_mode & 0777, 0700u);

  EXPECT_EQ((*tunnel)->status().detail, "exited");
  EXPECT_FALSE((*tunnel)->status().healthy);
  // The names are empty because the exposure gave none; the placeholders appear only in the file.
  EXPECT_EQ((*tunnel)->endpoints(), (std::map<std::string, std::string>{{"http", ""}, {"p2p", ""}}));

  // The arrow on the result reaches the unique_ptr, so this destroys the tunnel, while (*tunnel)->
  // calls the tunnel itself.
  tunnel->reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(config_path).parent_path()));
}

TEST(Tunnel, ModeWordsAndTheirErrors) {
  testing::StubProgram stub;
  ::setenv("STUB_HOLD", "1", 1);
  // Spaces, letter case and aliases vary here, yet each tunnel reports the same name. The
  // "running" checks hold only while the stub stays alive.
  for (std::string_view mode : {"external", " Cloudflared ", "CLOUDFLARE"}) {
    auto tunnel = start_tunnel(mode, stub.path(), testing::secret(kToken), std::string(kDefaultTunnelTokenVar), {});
    ASSERT_TRUE(tunnel) << mode << ": " << tunnel.error().message();
    ASSERT_NE(tunnel->get(), nullptr) << mode;
    EXPECT_EQ((*tunnel)->name(), "external");
    EXPECT_TRUE((*tunnel)->status().healthy) << mode;
    EXPECT_EQ((*tunnel)->status().detail, "running");
    EXPECT_TRUE((*tunnel)->endpoints().empty());
    EXPECT_TRUE((*tunnel)->config_path().empty());  // nothing exposed: no file, no --config
    // This call asks for HTTP, which on a first start would create the directory; the path still
    // being empty shows that it returned early.
    EXPECT_TRUE((*tunnel)->start({.http = true}));  // a second start starts nothing
    EXPECT_TRUE((*tunnel)->config_path().empty());
  }
  for (std::string_view mode : {"", "  NoNe "}) {
    auto none = start_tunnel(mode, stub.path(), testing::secret(kToken), "V", {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->get(), nullptr);
  }
  struct Refusal {
    std::string_view mode;
    std::string_view token;
    std::string program;
    std::string error;
  };
  // The rows fail at successive stages: the mode word, which is lower-cased in the message, then a
  // token that trims to nothing, then the launch of a missing program.
  for (const Refusal& row : {
           Refusal{"Ngrok", kToken, stub.path(), "unsupported tunnel mode: ngrok"},
           Refusal{"external", " \n", stub.path(), "tunnel-token required for external tunnel"},
           Refusal{"external", kToken, "/nonexistent/tunnel-client", "start /nonexistent/tunnel-client: no such file or directory"},
       }) {
    auto refused = start_tunnel(row.mode, row.program, testing::secret(row.token), "V", {});
    ASSERT_FALSE(refused) << row.mode;
    EXPECT_EQ(refused.error().message(), row.error);
  }
}

// The program keeps running until the tunnel goes, and is ended and reaped by then.
TEST(Tunnel, DestroyingTheTunnelEndsItsProgram) {
  testing::StubProgram stub;
  stub.hold_and_report();
  auto tunnel = start_tunnel("external", stub.path(), testing::secret(kToken), "V", {.http = true});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  // The pid can be read only after the stub has recorded it.
  ASSERT_TRUE(stub.wait_recorded(common::testing::kPatience));
  EXPECT_EQ((*tunnel)->status().detail, "running");
  // A zero timeout only polls, so false means the child is still running.
  EXPECT_FALSE((*tunnel)->wait_exited(0ms));
  const pid_t program = stub.pid();
  ASSERT_GT(program, 0);
  // Signal 0 delivers nothing and only checks that the process exists. A zombie would still pass,
  // so the failing call after the reset shows that the child was reaped too.
  EXPECT_EQ(::kill(program, 0), 0);
  tunnel->reset();
  EXPECT_NE(::kill(program, 0), 0);  // neither running nor left a zombie
}

TEST(Tunnel, FailedStartIsKeptForStatus) {
  // Built directly because start_tunnel hands back no object after a failed start, leaving no
  // status to ask.
  ExternalTunnel tunnel("/nonexistent/tunnel-client", testing::secret(kToken), "V");
  EXPECT_EQ(tunnel.status().detail, "not_started");
  // Nothing is exposed, so no directory or file is made and the launch is the step that fails.
  EXPECT_FALSE(tunnel.start({}));
  EXPECT_EQ(tunnel.status().detail, "start /nonexistent/tunnel-client: no such file or directory");
  EXPECT_FALSE(tunnel.status().healthy);
}

TEST(Tunnel, IngressNamesAndLocalAddresses) {
  // An address with no host matches neither wildcard, so " :28444 " is only trimmed; the host name
  // is trimmed as well.
  EXPECT_EQ(ingress_config({.p2p = true, .p2p_listen = " :28444 ", .p2p_host = " seed.example "}),
            "ingress:\n  - hostname: seed.example\n    service: tcp://:28444\n  - service: http_status:404\n");
  EXPECT_EQ(ingress_config({.http = true}),
            "ingress:\n  - hostname: http.local\n    service: http://127.0.0.1:0\n  - service: http_status:404\n");
  EXPECT_EQ(ingress_config({}), "ingress:\n  - service: http_status:404\n");
  EXPECT_EQ(normalize_local_addr("10.0.0.5:9"), "10.0.0.5:9");
}

}  // namespace
}  // namespace tarvel::tunnel
