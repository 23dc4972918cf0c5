// The shaper against the real kernel as it is: the HTB tree and per-client
// classes on a veth (or a bridge) inside a namespace of the test's own, with
// whatever leaf qdiscs this kernel has. Every command the shaper runs is
// recorded on its way to the real tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/json_text.h"
#include "network/bandwidth.h"
#include "support/recording_runner.h"
#include "netns/topology.h"

namespace quenlark {
namespace {

using testing::Netns;
using testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr char kLan[] = "ql-lan0";
constexpr const char* kIfb = BandwidthManager::kUploadDevice;

class BandwidthNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    auto ns = Netns::Create("gateway");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    for (const Args& args : {Args{"link", "add", kLan, "type", "veth", "peer", "name", "ql-lan1"},
                             Args{"link", "set", kLan, "up"}, Args{"link", "set", "ql-lan1", "up"}}) {
      auto done = ns_->Exec("ip", args);
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  // Every tc request so far, in order, each line of a batch as one.
  std::vector<std::string> TcRequests() const {
    std::vector<std::string> requests;
    for (const auto& c : recorder_.Commands()) {
      if (c.name != "tc") continue;
      if (c.script.empty()) {
        requests.push_back(FormatRequest(c.args));
        continue;
      }
      std::istringstream lines(c.script);
      for (std::string line; std::getline(lines, line);) requests.push_back(line);
    }
    return requests;
  }
  static std::string FormatRequest(const Args& args) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    return line;
  }
  // The tc processes so far, each as its options ("-force -batch").
  std::vector<std::string> TcProcesses() const {
    std::vector<std::string> processes;
    for (const auto& c : recorder_.Commands()) {
      if (c.name == "tc") processes.push_back(FormatRequest(c.script.empty() ? c.args : Args(c.args.begin(), c.args.end() - 1)));
    }
    return processes;
  }

  // "1:99 parent 1:1 rate 8Kbit ceil 5Mbit" for each HTB class, as tc prints it.
  std::vector<std::string> Classes(const std::string& dev = kLan) {
    auto out = ns_->Exec("tc", {"class", "show", "dev", dev});
    EXPECT_TRUE(out) << out.error().message();
    std::vector<std::string> classes;
    std::istringstream lines(out ? *out : "");
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string kind, htb, id, word, parent = "root", rate, ceil;
      fields >> kind >> htb >> id;
      while (fields >> word) {
        if (word == "parent") fields >> parent;
        if (word == "rate") fields >> rate;
        if (word == "ceil") fields >> ceil;
      }
      classes.push_back(id + " parent " + parent + " rate " + rate + " ceil " + ceil);
    }
    return classes;
  }

  // "<kind> <parent>" of each egress qdisc below the root; the root as "htb root <handle> default <n>".
  std::vector<std::string> Qdiscs(const std::string& dev = kLan) {
    auto out = ns_->Exec("tc", {"-j", "qdisc", "show", "dev", dev});
    EXPECT_TRUE(out) << out.error().message();
    std::vector<std::string> qdiscs;
    for (const Json& q : Json::parse(out ? *out : "[]")) {
      if (q["kind"] == "ingress") continue;
      if (q.value("root", false)) {
        qdiscs.push_back(q["kind"].get<std::string>() + " root " + q["handle"].get<std::string>() + " default " +
                         q["options"].value("default", ""));
      } else {
        qdiscs.push_back(q["kind"].get<std::string>() + " " + q.value("parent", ""));
      }
    }
    return qdiscs;
  }

  // u32 filters of `dev` as tc lists them (egress, or ingress with "ingress").
  Json FilterList(const std::string& dev, const char* where = nullptr) {
    Args args{"-j", "filter", "show", "dev", dev};
    if (where != nullptr) args.push_back(where);
    auto out = ns_->Exec("tc", args);
    EXPECT_TRUE(out) << out.error().message();
    return Json::parse(out && !out->empty() ? *out : "[]");
  }

  // "<handle> <flowid> <matched value>" of each u32 filter that steers to a
  // class: the handle names the bucket (the address's last byte) and the
  // class number, both in hex.
  std::vector<std::string> Filters(const std::string& dev = kLan) {
    std::vector<std::string> filters;
    for (const Json& f : FilterList(dev)) {
      if (!f.contains("options") || !f["options"].contains("flowid")) continue;
      filters.push_back(f["options"]["fh"].get<std::string>() + " " + f["options"]["flowid"].get<std::string>() + " " +
                        f["options"]["match"]["value"].get<std::string>());
    }
    return filters;
  }

  // Whether `dev` carries the table that hands clients' uploads to the upload device.
  bool Redirects(const std::string& dev) {
    for (const Json& f : FilterList(dev, "ingress")) {
      if (f.contains("options") && f["options"].value("ht_divisor", 0) == 256) return true;
    }
    return false;
  }

  // "<handle> <matched source>" of each filter on `dev` that redirects to the upload device.
  std::vector<std::string> RedirectedSources(const std::string& dev) {
    std::vector<std::string> sources;
    for (const Json& f : FilterList(dev, "ingress")) {
      if (!f.contains("options") || !f["options"].contains("actions")) continue;
      for (const Json& a : f["options"]["actions"]) {
        if (a.value("kind", "") == "mirred" && a.value("to_dev", "") == kIfb) {
          sources.push_back(f["options"]["fh"].get<std::string>() + " " +
                            f["options"]["match"]["value"].get<std::string>());
        }
      }
    }
    return sources;
  }

  // The best leaf this kernel has, asked of it directly on a device of the
  // test's own: fq_codel where it exists, pfifo where none of the better ones do.
  std::string Leaf() {
    auto made = ns_->Exec("ip", {"link", "add", "ql-probe0", "type", "veth", "peer", "name", "ql-probe1"});
    EXPECT_TRUE(made) << made.error().message();
    std::string best = "pfifo";
    for (const char* kind : {"fq_codel", "cake", "sfq", "fq", "codel"}) {
      if (ns_->Exec("tc", {"qdisc", "add", "dev", "ql-probe0", "root", kind})) {
        best = kind;
        break;
      }
    }
    (void)ns_->Exec("ip", {"link", "del", "ql-probe0"});
    return best;
  }

  std::unique_ptr<Netns> ns_;
  ProcessRunner runner_{std::nullopt};
  RecordingRunner recorder_{runner_};
};

TEST_F(BandwidthNetnsTest, InitBuildsTheHtbTree) {
  BandwidthManager bw(recorder_, kLan, BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 5000});
  auto init = ns_->Run([&] { return bw.Init(); });
  ASSERT_TRUE(init) << init.error().message();

  const std::string leaf = Leaf();
  EXPECT_EQ(bw.leaf(), leaf);
  // The same tree on the LAN (downloads) and on the upload device, with the
  // leaf the probe found: the requests that failed were the probe's alone.
  const auto tree = [&](const std::string& dev, const std::string& default_rate) {
    return std::vector<std::string>{
        "qdisc add dev " + dev + " root handle 1: htb default 99",
        "class add dev " + dev + " parent 1: classid 1:1 htb rate 100000kbit ceil 100000kbit",
        "class add dev " + dev + " parent 1:1 classid 1:99 htb rate 8kbit ceil " + default_rate + " quantum 1514",
        "qdisc add dev " + dev + " parent 1:99 " + leaf,
        "filter add dev " + dev + " parent 1:0 prio 1 handle 100: protocol ip u32 divisor 256",
        "filter add dev " + dev + " parent 1:0 prio 1 protocol ip u32 ht 800:: match u32 0 0 hashkey mask 0x000000ff at " +
            (dev == kLan ? "16" : "12") + " link 100:",
    };
  };
  std::vector<std::string> want{"qdisc del dev ql-lan0 root", "qdisc del dev ql-lan0 ingress"};
  for (const char* kind : {"fq_codel", "cake", "sfq", "fq", "codel"}) {
    want.push_back(std::string("qdisc add dev ql-lan0 root handle 1: ") + kind);
    if (kind == leaf) {
      want.push_back("qdisc del dev ql-lan0 root");
      break;
    }
  }
  for (const auto& part : {tree(kLan, "5000kbit"), tree(kIfb, "100000kbit")}) want.insert(want.end(), part.begin(), part.end());
  want.push_back("qdisc add dev ql-lan0 handle ffff: ingress");
  want.push_back("filter add dev ql-lan0 parent ffff: prio 1 handle 100: protocol ip u32 divisor 256");
  want.push_back("filter add dev ql-lan0 parent ffff: prio 1 protocol ip u32 ht 800:: match u32 0 0 hashkey mask "
                 "0x000000ff at 12 link 100:");
  EXPECT_EQ(TcRequests(), want);
  // Batches: the deletions that may fail, the download tree, the upload tree
  // (the probe's single requests between them).
  std::vector<std::string> batches;
  for (const auto& p : TcProcesses()) {
    if (p.find("batch") != std::string::npos) batches.push_back(p);
  }
  EXPECT_THAT(batches, ElementsAre("-force -batch", "-batch", "-batch"));
  EXPECT_THAT(Qdiscs(), UnorderedElementsAre("htb root 1: default 0x99", leaf + " 1:99"));
  EXPECT_THAT(Classes(), UnorderedElementsAre("1:1 parent root rate 100Mbit ceil 100Mbit",
                                              "1:99 parent 1:1 rate 8Kbit ceil 5Mbit"));
  EXPECT_TRUE(bw.shapes_uploads());
  EXPECT_TRUE(Redirects(kLan));
  EXPECT_THAT(RedirectedSources(kLan), ::testing::IsEmpty());
  EXPECT_THAT(Qdiscs(kIfb), UnorderedElementsAre("htb root 1: default 0x99", leaf + " 1:99"));
}

TEST_F(BandwidthNetnsTest, ClientClassesComeAndGo) {
  BandwidthManager bw(recorder_, kLan, BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 5000});
  ASSERT_TRUE(ns_->Run([&] { return bw.Init(); }));
  ns_->Run([&] {
    EXPECT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.201.0.2", 0, 2048));
    EXPECT_TRUE(bw.AddClientShaping("AA:00:00:00:00:02", "10.201.0.3", 0, 0));
  });
  const std::string leaf = Leaf();
  EXPECT_THAT(Classes(), UnorderedElementsAre("1:1 parent root rate 100Mbit ceil 100Mbit",
                                              "1:99 parent 1:1 rate 8Kbit ceil 5Mbit",
                                              "1:10 parent 1:1 rate 8Kbit ceil 2048Kbit",
                                              "1:11 parent 1:1 rate 8Kbit ceil 5Mbit"));
  // No upload rate anywhere: no upload class.
  EXPECT_THAT(Classes(kIfb), UnorderedElementsAre("1:1 parent root rate 100Mbit ceil 100Mbit",
                                                  "1:99 parent 1:1 rate 8Kbit ceil 100Mbit"));
  EXPECT_THAT(Qdiscs(), UnorderedElementsAre("htb root 1: default 0x99", leaf + " 1:99", leaf + " 1:10", leaf + " 1:11"));
  // u32 prints the matched address in hexadecimal: 10.201.0.2 is 0ac90002,
  // in bucket 2 under class number 10 (a).
  EXPECT_THAT(Filters(), UnorderedElementsAre("100:2:a 1:10 ac90002", "100:3:b 1:11 ac90003"));
  // Without an upload limit neither is redirected.
  EXPECT_THAT(RedirectedSources(kLan), ::testing::IsEmpty());

  ASSERT_TRUE(ns_->Run([&] { return bw.RemoveClientShaping("AA:00:00:00:00:01"); }));
  EXPECT_THAT(Classes(), UnorderedElementsAre("1:1 parent root rate 100Mbit ceil 100Mbit",
                                              "1:99 parent 1:1 rate 8Kbit ceil 5Mbit",
                                              "1:11 parent 1:1 rate 8Kbit ceil 5Mbit"));
  EXPECT_THAT(Qdiscs(), UnorderedElementsAre("htb root 1: default 0x99", leaf + " 1:99", leaf + " 1:11"));
  EXPECT_THAT(Filters(), ElementsAre("100:3:b 1:11 ac90003"));
}

// The owner changes the default speed: clients at the default follow at
// once, in place; a client that bought its own speed keeps it.
TEST_F(BandwidthNetnsTest, ANewDefaultSpeedReachesTheClientsAtTheDefault) {
  BandwidthManager bw(recorder_, kLan, BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 5000});
  ASSERT_TRUE(ns_->Run([&] { return bw.Init(); }));
  ns_->Run([&] {
    EXPECT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.201.0.2", 0, 2048));
    EXPECT_TRUE(bw.AddClientShaping("AA:00:00:00:00:02", "10.201.0.3", 0, 0));
  });
  ASSERT_TRUE(ns_->Run([&] { return bw.SetDefaultDownKbps(3000); }));
  EXPECT_THAT(Classes(), UnorderedElementsAre("1:1 parent root rate 100Mbit ceil 100Mbit",
                                              "1:99 parent 1:1 rate 8Kbit ceil 3Mbit",
                                              "1:10 parent 1:1 rate 8Kbit ceil 2048Kbit",
                                              "1:11 parent 1:1 rate 8Kbit ceil 3Mbit"));
  EXPECT_THAT(Filters(), UnorderedElementsAre("100:2:a 1:10 ac90002", "100:3:b 1:11 ac90003"));
  // A client shaped afterwards at the default gets the new one.
  ASSERT_TRUE(ns_->Run([&] { return bw.AddClientShaping("AA:00:00:00:00:03", "10.201.0.4", 0, 0); }));
  EXPECT_THAT(Classes(), ::testing::Contains("1:12 parent 1:1 rate 8Kbit ceil 3Mbit"));
}

// The LAN moves to another interface: every client keeps its number, rate
// (its own, or the default) and filter there, and the old one is left bare.
// A move that cannot be made keeps everything where it was.
TEST_F(BandwidthNetnsTest, TheTreeMovesWithItsClients) {
  BandwidthManager bw(recorder_, kLan, BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 5000});
  ASSERT_TRUE(ns_->Run([&] { return bw.Init(); }));
  ns_->Run([&] {
    EXPECT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.201.0.2", 0, 2048));
    EXPECT_TRUE(bw.AddClientShaping("AA:00:00:00:00:02", "10.201.0.3", 0, 0));
  });
  const auto classes = Classes();
  const auto filters = Filters();
  ASSERT_EQ(classes.size(), 4u);

  auto moved = ns_->Run([&] { return bw.MoveTo("ql-lan1"); });
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(bw.lan_interface(), "ql-lan1");
  EXPECT_THAT(Classes("ql-lan1"), ::testing::UnorderedElementsAreArray(classes));
  EXPECT_THAT(Filters("ql-lan1"), ::testing::UnorderedElementsAreArray(filters));
  EXPECT_THAT(Classes(kLan), ::testing::IsEmpty());
  // Uploads follow: the new LAN redirects to the device, the old one no longer does.
  EXPECT_TRUE(Redirects("ql-lan1"));
  EXPECT_FALSE(Redirects(kLan));
  // The default still reaches the client at the default, on its new interface.
  ASSERT_TRUE(ns_->Run([&] { return bw.SetDefaultDownKbps(3000); }));
  EXPECT_THAT(Classes("ql-lan1"), ::testing::Contains("1:11 parent 1:1 rate 8Kbit ceil 3Mbit"));

  auto refused = ns_->Run([&] { return bw.MoveTo("ql-absent0"); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("add root qdisc: ")) << refused.error().message();
  EXPECT_EQ(bw.lan_interface(), "ql-lan1");
  EXPECT_EQ(Classes("ql-lan1").size(), 4u);
}

// Pausing keeps the class and resuming adds it again: however often that
// happens, the client has one class, one leaf and one filter, at its latest
// rate and address.
TEST_F(BandwidthNetnsTest, PauseAndResumeNeverLeaks) {
  BandwidthManager bw(recorder_, kLan, BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 5000});
  ASSERT_TRUE(ns_->Run([&] { return bw.Init(); }));
  ns_->Run([&] {
    EXPECT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.201.0.2", 0, 1024));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.201.0.2", 0, 1024));
    EXPECT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.201.0.9", 0, 3000));
  });
  const std::string leaf = Leaf();
  EXPECT_THAT(Classes(), UnorderedElementsAre("1:1 parent root rate 100Mbit ceil 100Mbit",
                                              "1:99 parent 1:1 rate 8Kbit ceil 5Mbit",
                                              "1:10 parent 1:1 rate 8Kbit ceil 3Mbit"));
  EXPECT_THAT(Qdiscs(), UnorderedElementsAre("htb root 1: default 0x99", leaf + " 1:99", leaf + " 1:10"));
  EXPECT_THAT(Filters(), ElementsAre("100:9:a 1:10 ac90009"));

  ASSERT_TRUE(ns_->Run([&] { return bw.RemoveClientShaping("AA:00:00:00:00:01"); }));
  EXPECT_THAT(Classes(), UnorderedElementsAre("1:1 parent root rate 100Mbit ceil 100Mbit",
                                              "1:99 parent 1:1 rate 8Kbit ceil 5Mbit"));
  EXPECT_THAT(Filters(), ::testing::IsEmpty());
}

// A line the kernel refuses stops its batch: the error names that line's
// step, and what the lines before it built stays until the client is
// removed. Here the client's download class is taken already (by hand).
TEST_F(BandwidthNetnsTest, ARefusedLineIsReportedUnderItsOwnStep) {
  BandwidthManager bw(recorder_, kLan, BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 5000});
  ASSERT_TRUE(ns_->Run([&] { return bw.Init(); }));
  ASSERT_TRUE(ns_->Exec("tc", {"class", "add", "dev", kLan, "parent", "1:1", "classid", "1:10", "htb", "rate", "8kbit"}));
  const size_t before = TcProcesses().size();
  auto added = ns_->Run([&] { return bw.AddClientShaping("AA:00:00:00:00:01", "10.201.0.2", 0, 2048); });
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().message().starts_with("add client class AA:00:00:00:00:01: tc [-batch "))
      << added.error().message();
  EXPECT_NE(added.error().message().find(":1\n"), std::string::npos) << added.error().message();
  EXPECT_EQ(TcProcesses().size(), before + 1);  // the class, leaf and filter in one batch
  EXPECT_THAT(Filters(), ::testing::IsEmpty());

  ASSERT_TRUE(ns_->Run([&] { return bw.RemoveClientShaping("AA:00:00:00:00:01"); }));
  EXPECT_THAT(Classes(), UnorderedElementsAre("1:1 parent root rate 100Mbit ceil 100Mbit",
                                              "1:99 parent 1:1 rate 8Kbit ceil 5Mbit"));
  EXPECT_THAT(Qdiscs(), UnorderedElementsAre("htb root 1: default 0x99", Leaf() + " 1:99"));
}

// A client without an address yet gets its class and leaf, and no filter:
// there is nothing to match until it is shaped again with its address.
TEST_F(BandwidthNetnsTest, AClientWithoutAnAddressHasNoFilter) {
  BandwidthManager bw(recorder_, kLan, BandwidthConfig{.DefaultUpKbps = 256, .DefaultDownKbps = 5000});
  ASSERT_TRUE(ns_->Run([&] { return bw.Init(); }));
  ASSERT_TRUE(ns_->Run([&] { return bw.AddClientShaping("AA:00:00:00:00:01", "", 0, 2048); }));
  EXPECT_THAT(Classes(), ::testing::Contains("1:10 parent 1:1 rate 8Kbit ceil 2048Kbit"));
  EXPECT_THAT(Classes(kIfb), ::testing::Contains("1:10 parent 1:1 rate 8Kbit ceil 256Kbit"));
  EXPECT_THAT(Filters(), ::testing::IsEmpty());
  EXPECT_THAT(RedirectedSources(kLan), ::testing::IsEmpty());
  ASSERT_TRUE(ns_->Run([&] { return bw.AddClientShaping("AA:00:00:00:00:01", "10.201.0.7", 0, 2048); }));
  EXPECT_THAT(Filters(), ElementsAre("100:7:a 1:10 ac90007"));
  EXPECT_THAT(RedirectedSources(kLan), ElementsAre("100:7:a ac90007"));
}

TEST_F(BandwidthNetnsTest, InitReplacesATreeLeftByAnEarlierRun) {
  BandwidthManager earlier(recorder_, kLan, BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 5000});
  ASSERT_TRUE(ns_->Run([&] { return earlier.Init(); }));
  ASSERT_TRUE(ns_->Run([&] { return earlier.AddClientShaping("AA:00:00:00:00:01", "10.201.0.2", 512, 1024); }));
  ASSERT_EQ(Filters(kIfb).size(), 1u);
  ASSERT_EQ(RedirectedSources(kLan).size(), 1u);

  BandwidthManager next(recorder_, kLan, BandwidthConfig{.DefaultUpKbps = 300, .DefaultDownKbps = 0});
  auto init = ns_->Run([&] { return next.Init(); });
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_TRUE(next.shapes_uploads());
  EXPECT_THAT(Classes(), UnorderedElementsAre("1:1 parent root rate 100Mbit ceil 100Mbit",
                                              "1:99 parent 1:1 rate 8Kbit ceil 100Mbit"));
  EXPECT_THAT(Filters(), ::testing::IsEmpty());
  EXPECT_THAT(Classes(kIfb), UnorderedElementsAre("1:1 parent root rate 100Mbit ceil 100Mbit",
                                                  "1:99 parent 1:1 rate 8Kbit ceil 100Mbit"));
  EXPECT_THAT(Filters(kIfb), ::testing::IsEmpty());
  EXPECT_TRUE(Redirects(kLan));
  EXPECT_THAT(RedirectedSources(kLan), ::testing::IsEmpty());
}

// The upload class of a client lives on the IFB device, filtered on the
// client's source address, with the LAN's redirect of that address, and goes
// with the client's download class; repeated resumes leave one of each. A
// phone without a speed of its own uploads at the default speed in its own
// class.
TEST_F(BandwidthNetnsTest, UploadClassesComeAndGoWithTheClient) {
  BandwidthManager bw(recorder_, kLan, BandwidthConfig{.DefaultUpKbps = 256, .DefaultDownKbps = 5000});
  ASSERT_TRUE(ns_->Run([&] { return bw.Init(); }));
  ASSERT_TRUE(bw.shapes_uploads());
  EXPECT_TRUE(Redirects(kLan));
  ns_->Run([&] {
    EXPECT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.201.0.2", 1024, 2048));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bw.AddClientShaping("AA:00:00:00:00:02", "10.201.0.3", 0, 0));
  });
  const std::string leaf = Leaf();
  EXPECT_THAT(Classes(kIfb), UnorderedElementsAre("1:1 parent root rate 100Mbit ceil 100Mbit",
                                                  "1:99 parent 1:1 rate 8Kbit ceil 100Mbit",
                                                  "1:10 parent 1:1 rate 8Kbit ceil 1024Kbit",
                                                  "1:11 parent 1:1 rate 8Kbit ceil 256Kbit"));
  EXPECT_THAT(Qdiscs(kIfb),
              UnorderedElementsAre("htb root 1: default 0x99", leaf + " 1:99", leaf + " 1:10", leaf + " 1:11"));
  EXPECT_THAT(Filters(kIfb), UnorderedElementsAre("100:2:a 1:10 ac90002", "100:3:b 1:11 ac90003"));
  EXPECT_THAT(RedirectedSources(kLan), UnorderedElementsAre("100:2:a ac90002", "100:3:b ac90003"));

  ns_->Run([&] {
    EXPECT_TRUE(bw.RemoveClientShaping("AA:00:00:00:00:01"));
    EXPECT_TRUE(bw.RemoveClientShaping("AA:00:00:00:00:02"));
  });
  EXPECT_THAT(Classes(kIfb), UnorderedElementsAre("1:1 parent root rate 100Mbit ceil 100Mbit",
                                                  "1:99 parent 1:1 rate 8Kbit ceil 100Mbit"));
  EXPECT_THAT(Qdiscs(kIfb), UnorderedElementsAre("htb root 1: default 0x99", leaf + " 1:99"));
  EXPECT_THAT(Filters(kIfb), ::testing::IsEmpty());
  EXPECT_THAT(Filters(), ::testing::IsEmpty());
  EXPECT_THAT(RedirectedSources(kLan), ::testing::IsEmpty());
  EXPECT_TRUE(Redirects(kLan));
}

// A bridge LAN: what its ports receive goes to the upload device from each
// port (never from the bridge, where bridge netfilter would see it twice),
// whether the kernel's bridge netfilter calls are on or off; a port that
// joins later is redirected before the next client is shaped. Downloads are
// shaped on the bridge itself.
TEST_F(BandwidthNetnsTest, OnABridgeEachPortRedirectsUploads) {
  for (const Args& args : {Args{"link", "add", "ql-br0", "type", "bridge"}, Args{"link", "set", kLan, "master", "ql-br0"},
                           Args{"link", "set", "ql-br0", "up"}}) {
    auto done = ns_->Exec("ip", args);
    ASSERT_TRUE(done) << done.error().message();
  }
  BandwidthManager bw(recorder_, "ql-br0", BandwidthConfig{.DefaultUpKbps = 256, .DefaultDownKbps = 5000});
  auto init = ns_->Run([&] { return bw.Init(); });
  ASSERT_TRUE(init) << init.error().message();
  ASSERT_TRUE(bw.shapes_uploads());
  EXPECT_TRUE(Redirects(kLan));
  EXPECT_FALSE(Redirects("ql-br0"));
  EXPECT_THAT(Classes("ql-br0"), ::testing::Contains("1:99 parent 1:1 rate 8Kbit ceil 5Mbit"));

  // A second port joins (the Wi-Fi one, when hostapd starts).
  for (const Args& args : {Args{"link", "add", "ql-wl0", "type", "veth", "peer", "name", "ql-wl1"},
                           Args{"link", "set", "ql-wl0", "master", "ql-br0"}, Args{"link", "set", "ql-wl0", "up"}}) {
    auto done = ns_->Exec("ip", args);
    ASSERT_TRUE(done) << done.error().message();
  }
  EXPECT_FALSE(Redirects("ql-wl0"));
  ASSERT_TRUE(ns_->Run([&] { return bw.AddClientShaping("AA:00:00:00:00:01", "10.201.0.2", 0, 0); }));
  EXPECT_TRUE(Redirects("ql-wl0"));
  EXPECT_THAT(RedirectedSources("ql-wl0"), ElementsAre("100:2:a ac90002"));
  EXPECT_THAT(RedirectedSources(kLan), ElementsAre("100:2:a ac90002"));
  EXPECT_THAT(Filters(kIfb), ElementsAre("100:2:a 1:10 ac90002"));
  EXPECT_THAT(Filters("ql-br0"), ElementsAre("100:2:a 1:10 ac90002"));
  // A third port joins with a client already shaped: it gets that client's redirect.
  for (const Args& args : {Args{"link", "add", "ql-wl2", "type", "veth", "peer", "name", "ql-wl3"},
                           Args{"link", "set", "ql-wl2", "master", "ql-br0"}, Args{"link", "set", "ql-wl2", "up"}}) {
    auto done = ns_->Exec("ip", args);
    ASSERT_TRUE(done) << done.error().message();
  }
  ASSERT_TRUE(ns_->Run([&] { return bw.AddClientShaping("AA:00:00:00:00:02", "10.201.0.3", 0, 0); }));
  EXPECT_THAT(RedirectedSources("ql-wl2"), UnorderedElementsAre("100:2:a ac90002", "100:3:b ac90003"));

  // Moving off the bridge takes every port's redirect with it.
  auto moved = ns_->Run([&] { return bw.MoveTo("ql-lan1"); });
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(Redirects("ql-lan1"));
  EXPECT_THAT(RedirectedSources("ql-lan1"), UnorderedElementsAre("100:2:a ac90002", "100:3:b ac90003"));
  EXPECT_FALSE(Redirects(kLan));
  EXPECT_FALSE(Redirects("ql-wl0"));
  EXPECT_THAT(Classes("ql-br0"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenlark
