// The broker's files as the server writes them, checked by a real Mosquitto:
// a unit's password works and a wrong one does not, and a rewrite with the
// same listeners is told apart from one that moves them.
#include "units/broker_files.h"
#include "units/broker_tls.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <mosquitto.h>

#include <chrono>
#include <thread>

#include "fleet/test_broker.h"
#include "support/temp_dir.h"

namespace quenlark::units {
namespace {

using testing::TempDir;

// The broker's answer to `user` with `password` (-1: no answer, the
// connection failed), over TLS trusting `ca_file` when one is given.
int ConnackFor(int port, const std::string& user, const std::string& password, const std::string& host = "127.0.0.1",
               const std::string& ca_file = "") {
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  mosquitto_username_pw_set(m, user.c_str(), password.c_str());
  if (!ca_file.empty()) mosquitto_tls_set(m, ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
  static int connack;
  connack = -1;
  mosquitto_connect_callback_set(m, [](mosquitto*, void*, int rc) { connack = rc; });
  if (mosquitto_connect(m, host.c_str(), port, 10) == MOSQ_ERR_SUCCESS) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (connack < 0 && std::chrono::steady_clock::now() < until) mosquitto_loop(m, 50, 1);
  }
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return connack;
}

TEST(BrokerFiles, TheBrokerTakesTheWrittenPasswordsAndRefusesOthers) {
  TempDir dir;
  const int port = testing::FreeLoopbackPort();
  auto hash = BrokerPasswordHash("unit-secret");
  ASSERT_TRUE(hash.has_value());
  EXPECT_NE(*hash, *BrokerPasswordHash("unit-secret")) << "each hash has its own salt";
  BrokerFiles files{.dir = dir.Path(), .lanAddress = "", .port = port,
                    .machine = {"quenlark", *BrokerPasswordHash("machine-secret")},
                    .units = {{"unit-0a0b0c0d", *hash}}};
  auto written = WriteBrokerFiles(files);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_TRUE(*written) << "a first configuration is a change of listeners";
  EXPECT_FALSE(*WriteBrokerFiles(files)) << "same listeners: a reload is enough";
  files.lanAddress = "10.9.8.7";
  const std::string conf = BrokerFileTexts(files).front().second;
  EXPECT_NE(conf.find("listener " + std::to_string(port) + " 10.9.8.7\n"), std::string::npos) << conf;
  struct stat st{};
  ASSERT_EQ(::stat(dir.Path(std::string(kPasswordFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The LAN side only through TLS, with a certificate for its address
  // signed by the machine's own CA (127.0.0.2 stands in for the LAN address).
  TempDir data;
  const BrokerTlsFiles tls = TlsFilesIn(data.Path(), dir.Path());
  auto made = EnsureBrokerCertificates(tls, "127.0.0.2");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(*made);
  EXPECT_FALSE(*EnsureBrokerCertificates(tls, "127.0.0.2")) << "the same address keeps its certificate";
  ASSERT_EQ(::stat(tls.caKey.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  files.lanAddress = "127.0.0.2";
  files.certFile = tls.serverCert;
  files.keyFile = tls.serverKey;
  ASSERT_TRUE(WriteBrokerFiles(files).has_value());
  TempDir run;
  run.Write("test.conf", "user root\ninclude_dir " + dir.Path() + "\n");
  testing::MosquittoProcess broker(run.Path("test.conf"), port, run.Path("broker.out"));
  broker.Start();
  EXPECT_EQ(ConnackFor(port, "unit-0a0b0c0d", "unit-secret"), 0);
  EXPECT_EQ(ConnackFor(port, "quenlark", "machine-secret"), 0);
  EXPECT_NE(ConnackFor(port, "unit-0a0b0c0d", "wrong"), 0);
  EXPECT_NE(ConnackFor(port, "nobody", ""), 0);
  EXPECT_EQ(ConnackFor(port, "unit-0a0b0c0d", "unit-secret", "127.0.0.2", tls.caCert), 0);
  EXPECT_EQ(ConnackFor(port, "unit-0a0b0c0d", "unit-secret", "127.0.0.2"), -1) << "no plain MQTT on the LAN";
}

}  // namespace
}  // namespace quenlark::units
