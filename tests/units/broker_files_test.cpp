// The broker's files as the server writes them, checked by a real Mosquitto:
// a unit's password works and a wrong one does not, and a rewrite with the
// same listeners is told apart from one that moves them.
#include "units/broker_files.h"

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

// Whether the broker lets `user` in with `password`.
int ConnackFor(int port, const std::string& user, const std::string& password) {
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  mosquitto_username_pw_set(m, user.c_str(), password.c_str());
  static int connack;
  connack = -1;
  mosquitto_connect_callback_set(m, [](mosquitto*, void*, int rc) { connack = rc; });
  if (mosquitto_connect(m, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS) {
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
  files.lanAddress = "";
  struct stat st{};
  ASSERT_EQ(::stat(dir.Path(std::string(kPasswordFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  TempDir run;
  run.Write("test.conf", "user root\ninclude_dir " + dir.Path() + "\n");
  testing::MosquittoProcess broker(run.Path("test.conf"), port, run.Path("broker.out"));
  broker.Start();
  EXPECT_EQ(ConnackFor(port, "unit-0a0b0c0d", "unit-secret"), 0);
  EXPECT_EQ(ConnackFor(port, "quenlark", "machine-secret"), 0);
  EXPECT_NE(ConnackFor(port, "unit-0a0b0c0d", "wrong"), 0);
  EXPECT_NE(ConnackFor(port, "nobody", ""), 0);
}

}  // namespace
}  // namespace quenlark::units
