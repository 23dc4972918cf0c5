#include "network/bandwidth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace quenlark {
namespace {

using testing::LogCapture;
using testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

BandwidthConfig Rates(int64_t up, int64_t down) { return BandwidthConfig{.DefaultUpKbps = up, .DefaultDownKbps = down}; }

// Each operation runs as `tc -batch FILE` processes; RecordingRunner's
// ScriptLines shows each as its command followed by the file's lines.
// Deletions run with -force: every line is tried, failures are ignored.
// tc arguments hold no spaces, so whole lines compare argument vectors exactly.
std::vector<std::string> Batch(std::string command, std::initializer_list<std::string> lines) {
  std::vector<std::string> out{std::move(command)};
  for (const auto& line : lines) out.push_back("  " + line);
  return out;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The leaf probe's requests when the kernel takes `leaf` (fq_codel, the first
// asked for, unless a rule refuses it): each refused kind, then the one taken,
// which goes again at once.
std::vector<std::string> ProbeLines(const std::string& leaf = "fq_codel") {
  std::vector<std::string> lines;
  for (const std::string kind : {"fq_codel", "cake", "sfq", "fq", "codel"}) {
    lines.push_back("tc qdisc add dev br-lan root handle 1: " + kind);
    if (kind == leaf) {
      lines.push_back("tc qdisc del dev br-lan root");
      break;
    }
  }
  return lines;
}

// The clients' hash table on `dev` under `parent`, and the filter that
// reaches it keyed on the address at `offset` (16: destination, 12: source).
std::string TableLine(const std::string& dev, const std::string& parent) {
  return "filter add dev " + dev + " parent " + parent + " prio 1 handle 100: protocol ip u32 divisor 256";
}
std::string LinkLine(const std::string& dev, const std::string& parent, const std::string& offset) {
  return "filter add dev " + dev + " parent " + parent +
         " prio 1 protocol ip u32 ht 800:: match u32 0 0 hashkey mask 0x000000ff at " + offset + " link 100:";
}

// "100:<bucket>:<n>", both in hex: a client's filter handle.
std::string Handle(const std::string& ip, int n) {
  const int last = std::stoi(ip.substr(ip.rfind('.') + 1));
  char out[32];
  std::snprintf(out, sizeof out, "100:%x:%x", last, n);
  return out;
}
std::string Bucket(const std::string& ip) {
  const std::string h = Handle(ip, 1);
  return h.substr(0, h.rfind(':') + 1);
}

// The download tree on br-lan (the LAN's old root and ingress deleted first,
// then the leaf probed).
std::vector<std::string> DownloadInitLines(const std::string& default_rate, const std::string& leaf = "fq_codel") {
  return Concat({Batch("tc -force -batch", {"qdisc del dev br-lan root", "qdisc del dev br-lan ingress"}),
                 ProbeLines(leaf),
                 Batch("tc -batch", {
                                        "qdisc add dev br-lan root handle 1: htb default 99",
                                        "class add dev br-lan parent 1: classid 1:1 htb rate 100000kbit ceil 100000kbit",
                                        "class add dev br-lan parent 1:1 classid 1:99 htb rate 8kbit ceil " +
                                            default_rate + " quantum 1514",
                                        "qdisc add dev br-lan parent 1:99 " + leaf,
                                        TableLine("br-lan", "1:0"),
                                        LinkLine("br-lan", "1:0", "16"),
                                    })});
}

// The upload device made again, its tree, then the LAN's table of redirects
// to it (none yet: only clients with an upload class get one).
std::vector<std::string> UploadInitLines(const std::string& leaf = "fq_codel") {
  return Concat({{"ip link del ql-ifb0", "ip link add ql-ifb0 type ifb", "ip -j -d link show dev br-lan",
                  "ip link set ql-ifb0 up"},
                 Batch("tc -batch", {
                                        "qdisc add dev ql-ifb0 root handle 1: htb default 99",
                                        "class add dev ql-ifb0 parent 1: classid 1:1 htb rate 100000kbit ceil 100000kbit",
                                        "class add dev ql-ifb0 parent 1:1 classid 1:99 htb rate 8kbit ceil "
                                        "100000kbit quantum 1514",
                                        "qdisc add dev ql-ifb0 parent 1:99 " + leaf,
                                        TableLine("ql-ifb0", "1:0"),
                                        LinkLine("ql-ifb0", "1:0", "12"),
                                        "qdisc add dev br-lan handle ffff: ingress",
                                        TableLine("br-lan", "ffff:"),
                                        LinkLine("br-lan", "ffff:", "12"),
                                    })});
}

std::vector<std::string> InitLines(const std::string& down_rate, const std::string& leaf = "fq_codel") {
  return Concat({DownloadInitLines(down_rate, leaf), UploadInitLines(leaf)});
}

std::vector<std::string> ClassLines(const std::string& dev, const std::string& dir, int n, const std::string& rate,
                                    const std::string& ip, const std::string& leaf = "fq_codel") {
  const std::string id = "1:" + std::to_string(n);
  return {
      "  class add dev " + dev + " parent 1:1 classid " + id + " htb rate 8kbit ceil " + rate + " quantum 1514",
      "  qdisc add dev " + dev + " parent " + id + " " + leaf,
      "  filter add dev " + dev + " parent 1:0 prio 1 handle " + Handle(ip, n) + " protocol ip u32 ht " + Bucket(ip) +
          " match ip " + dir + " " + ip + "/32 flowid " + id,
  };
}

std::string RedirectLine(const std::string& dev, int n, const std::string& ip) {
  return "  filter add dev " + dev + " parent ffff: prio 1 handle " + Handle(ip, n) + " protocol ip u32 ht " +
         Bucket(ip) + " match ip src " + ip + "/32 action mirred egress redirect dev ql-ifb0";
}

// One batch: the download class on br-lan and, with an upload rate, the
// upload class on the device and the LAN's redirect to it.
std::vector<std::string> AddLines(int n, const std::string& rate, const std::string& ip, const std::string& up_rate = "",
                                  const std::string& leaf = "fq_codel") {
  return Concat({{"tc -batch"},
                 ClassLines("br-lan", "dst", n, rate, ip, leaf),
                 up_rate.empty() ? std::vector<std::string>{} : ClassLines("ql-ifb0", "src", n, up_rate, ip, leaf),
                 up_rate.empty() ? std::vector<std::string>{} : std::vector{RedirectLine("br-lan", n, ip)}});
}

std::vector<std::string> RemoveLines(int n, const std::string& ip, bool upload = false) {
  const std::string id = "1:" + std::to_string(n);
  std::vector<std::string> lines{"tc -force -batch"};
  if (upload) lines.push_back("  filter del dev br-lan parent ffff: prio 1 handle " + Handle(ip, n) + " protocol ip u32");
  for (const std::string dev : {"br-lan", "ql-ifb0"}) {
    if (dev == "ql-ifb0" && !upload) continue;
    lines.insert(lines.end(), {"  filter del dev " + dev + " parent 1:0 prio 1 handle " + Handle(ip, n) + " protocol ip u32",
                               "  qdisc del dev " + dev + " parent " + id, "  class del dev " + dev + " classid " + id});
  }
  return lines;
}

bool IsBuildBatch(const std::string& name, const Args& args) { return name == "tc" && args.at(0) == "-batch"; }

// Answers a build batch as tc does when line `line` fails (0: a failure
// that names no line).
testing::RecordingRunner::Answer FailsAtLine(int line) {
  return [line](const testing::RecordedCommand& c) -> Result<std::string> {
    const std::string err = "RTNETLINK answers: File exists\n" +
                            (line > 0 ? "Command failed " + c.args.back() + ":" + std::to_string(line) + "\n" : "");
    return Fail(DescribeFailure(c.name, c.args, "exit status 1", err));
  };
}

TEST(BandwidthTest, InitBuildsTheHtbTreeInOrder) {
  RecordingRunner runner;
  LogCapture logs;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  EXPECT_THAT(runner.Commands(), IsEmpty());
  ASSERT_TRUE(bw.Init());
  EXPECT_EQ(runner.ScriptLines(), InitLines("5000kbit"));
  EXPECT_TRUE(bw.shapes_uploads());
  EXPECT_FALSE(logs.Has({"WARN"}));
  EXPECT_TRUE(logs.Has({"INFO bandwidth: initializing traffic shaping", "interface=br-lan"}));
}

// Kernels differ in the leaves they carry: the first one the kernel takes
// is every class's leaf, pfifo when it takes none of the better ones. A
// missing leaf never costs the tree, the upload device or a client's class.
TEST(BandwidthTest, TheLeafIsTheBestTheKernelHas) {
  struct Case {
    std::vector<std::string> refused;
    std::string leaf;
  };
  const Case cases[] = {
      {{}, "fq_codel"},
      {{"fq_codel"}, "cake"},
      {{"fq_codel", "cake", "sfq"}, "fq"},
      {{"fq_codel", "cake", "sfq", "fq", "codel"}, "pfifo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    RecordingRunner runner;
    for (const auto& kind : c.refused) {
      runner.OnPrefix("tc qdisc add dev br-lan root handle 1: " + kind, "",
                      "exit status 2 (stderr: Error: Specified qdisc kind is unknown.)");
    }
    LogCapture logs;
    BandwidthManager bw(runner, "br-lan", Rates(512, 5000));
    ASSERT_TRUE(bw.Init());
    EXPECT_EQ(bw.leaf(), c.leaf);
    EXPECT_TRUE(bw.shapes_uploads());
    EXPECT_EQ(runner.ScriptLines(), InitLines("5000kbit", c.leaf));
    EXPECT_TRUE(logs.Has({"INFO bandwidth: leaf queue discipline", "leaf=" + c.leaf}));
    EXPECT_FALSE(logs.Has({"WARN"})) << logs.All();
    runner.Clear();
    ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.2", 0, 2048));
    EXPECT_EQ(runner.ScriptLines(), AddLines(10, "2048kbit", "10.0.0.2", "512kbit", c.leaf));
  }
}

// A kernel that took a leaf is not asked again; one whose LAN was missing
// (nothing taken) is asked again where the tree goes next.
TEST(BandwidthTest, TheLeafIsProbedOnceItIsFound) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  ASSERT_TRUE(bw.Init());
  runner.Clear();
  ASSERT_TRUE(bw.Init());
  for (const auto& line : runner.Lines()) EXPECT_FALSE(line.starts_with("tc qdisc add")) << line;

  RecordingRunner missing;
  missing.OnPrefix("tc qdisc add dev eth9 root", "", "exit status 1 (stderr: Cannot find device \"eth9\")");
  missing.OnPrefix("tc -batch", "", "exit status 1");
  BandwidthManager elsewhere(missing, "eth9", Rates(0, 5000));
  EXPECT_FALSE(elsewhere.Init());
  EXPECT_EQ(elsewhere.leaf(), "pfifo");
  missing.Clear();
  EXPECT_FALSE(elsewhere.MoveTo("br-lan"));  // every build batch still fails here
  EXPECT_EQ(elsewhere.leaf(), "fq_codel");
  EXPECT_EQ(missing.ScriptLines().at(3), "tc qdisc add dev br-lan root handle 1: fq_codel");
}

TEST(BandwidthTest, ZeroDefaultRateMeansUnlimitedWithAWarning) {
  RecordingRunner runner;
  LogCapture logs;
  BandwidthManager bw(runner, "br-lan", Rates(512, 0));
  EXPECT_TRUE(logs.Has({"WARN bandwidth: defaultDownKbps is 0, defaulting to 100 Mbps (no effective limit)"}));
  ASSERT_TRUE(bw.Init());
  EXPECT_EQ(runner.ScriptLines(), InitLines("100000kbit"));
  // A client without a rate gets the default ones.
  runner.Clear();
  ASSERT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.0.0.2", 0, 0));
  EXPECT_EQ(runner.ScriptLines(), AddLines(10, "100000kbit", "10.0.0.2", "512kbit"));
}

// An upload rate of the client's own wins; without one the configured
// default applies, else the link's rate the owner set; with none of them the
// client's uploads run unshaped (no upload class, no redirect to the device,
// nothing to delete there later).
TEST(BandwidthTest, UploadClassesFollowTheClientsRateOrTheDefault) {
  struct Case {
    int64_t default_up, up, link;
    std::string want;  // the upload class's rate, empty for none
  };
  const Case cases[] = {{0, 1024, 0, "1024kbit"}, {256, 1024, 0, "1024kbit"}, {256, 0, 0, "256kbit"},
                        {0, 0, 0, ""},            {0, -1, 0, ""},             {0, 0, 90000, "90000kbit"},
                        {256, 0, 90000, "256kbit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.default_up) + " " + std::to_string(c.up) + " " + std::to_string(c.link));
    RecordingRunner runner;
    BandwidthManager bw(runner, "br-lan",
                        BandwidthConfig{.DefaultUpKbps = c.default_up, .DefaultDownKbps = 5000, .LinkKbps = c.link});
    ASSERT_TRUE(bw.Init());
    runner.Clear();
    ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.2", c.up, 2048));
    EXPECT_EQ(runner.ScriptLines(), AddLines(10, "2048kbit", "10.0.0.2", c.want));
    runner.Clear();
    ASSERT_TRUE(bw.RemoveClientShaping("A"));
    EXPECT_EQ(runner.ScriptLines(), RemoveLines(10, "10.0.0.2", !c.want.empty()));
  }
}

// Without the upload device (no ifb module, a refused line) the shaper goes on
// with downloads: one Warn, Init succeeds, the LAN's redirect and the device
// are removed, and clients get download classes only.
TEST(BandwidthTest, WithoutTheUploadDeviceDownloadsStayShaped) {
  struct Case {
    std::string name;
    testing::RecordingRunner::Matcher fails;
    std::vector<std::string> ran;  // the upload part of Init up to the failure
  };
  // The second build batch is the upload tree's.
  auto batches = std::make_shared<int>(0);
  const Case cases[] = {
      {"no ifb module", [](const std::string& name, const Args& args) { return name == "ip" && args.at(1) == "add"; },
       {"ip link del ql-ifb0", "ip link add ql-ifb0 type ifb"}},
      {"device stays down", [](const std::string& name, const Args& args) { return name == "ip" && args.at(1) == "set"; },
       {"ip link del ql-ifb0", "ip link add ql-ifb0 type ifb", "ip -j -d link show dev br-lan", "ip link set ql-ifb0 up",
        "tc -force -batch", "  qdisc del dev br-lan ingress", "ip link del ql-ifb0"}},
      {"tree refused",
       [batches](const std::string& name, const Args& args) { return IsBuildBatch(name, args) && ++*batches == 2; },
       Concat({UploadInitLines(), {"tc -force -batch", "  qdisc del dev br-lan ingress", "ip link del ql-ifb0"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *batches = 0;
    RecordingRunner runner;
    runner.On(c.fails, "", "exit status 2");
    LogCapture logs;
    BandwidthManager bw(runner, "br-lan", Rates(512, 5000));
    ASSERT_TRUE(bw.Init());
    EXPECT_TRUE(bw.built());
    EXPECT_FALSE(bw.shapes_uploads());
    EXPECT_EQ(runner.ScriptLines(), Concat({DownloadInitLines("5000kbit"), c.ran}));
    int warnings = 0;
    for (const auto& line : logs.Lines()) warnings += line.find(" WARN ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(warnings, 1) << logs.All();
    EXPECT_TRUE(logs.Has({"WARN bandwidth: upload shaping not available, uploads are not limited", "device=ql-ifb0"}));

    runner.Clear();
    ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.2", 1024, 2048));
    ASSERT_TRUE(bw.RemoveClientShaping("A"));
    EXPECT_EQ(runner.ScriptLines(), Concat({AddLines(10, "2048kbit", "10.0.0.2"), RemoveLines(10, "10.0.0.2")}));
  }
}

// tc -batch stops at the first failing line and names it; the error is
// reported under that line's step (a failure naming no line: the first's).
TEST(BandwidthTest, FailingInitLineIsReportedUnderItsStep) {
  const std::pair<int, std::string> cases[] = {
      {1, "add root qdisc"}, {2, "add root class"}, {3, "add default class"}, {4, "add default leaf"},
      {0, "add root qdisc"},
  };
  for (const auto& [line, context] : cases) {
    SCOPED_TRACE(context);
    RecordingRunner runner;
    runner.OnAnswer(IsBuildBatch, FailsAtLine(line));
    BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
    auto result = bw.Init();
    ASSERT_FALSE(result);
    const auto cmd = runner.Commands().back();
    const std::string named = line > 0 ? "Command failed " + cmd.args.back() + ":" + std::to_string(line) + "\n" : "";
    EXPECT_EQ(result.error().message(), context + ": tc " + FormatArgs(cmd.args) +
                                            ": exit status 1 (stderr: RTNETLINK answers: File exists\n" + named + ")");
    EXPECT_EQ(runner.ScriptLines(), DownloadInitLines("5000kbit"));
    EXPECT_FALSE(bw.built());
    EXPECT_FALSE(bw.shapes_uploads());
  }
}

TEST(BandwidthTest, RootDeletionFailureIsIgnored) {
  RecordingRunner runner;
  runner.OnPrefix("tc -force -batch", "", "exit status 1");
  LogCapture logs;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  EXPECT_TRUE(bw.Init());
  EXPECT_EQ(runner.ScriptLines(), InitLines("5000kbit"));
  EXPECT_TRUE(logs.Has({"WARN exec failed (ignored)", "cmd=tc"}));
}

TEST(BandwidthTest, ClientsGetClassesFrom10Upwards) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  ASSERT_TRUE(bw.Init());
  runner.Clear();
  ASSERT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.0.0.2", 1024, 2048));
  ASSERT_TRUE(bw.AddClientShaping("AA:00:00:00:00:02", "10.0.0.3", 0, 3000));
  EXPECT_EQ(runner.ScriptLines(),
            Concat({AddLines(10, "2048kbit", "10.0.0.2", "1024kbit"), AddLines(11, "3000kbit", "10.0.0.3")}));
  EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:01"), 10u);
  EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:02"), 11u);
}

TEST(BandwidthTest, FreedNumbersAreReusedLastInFirstOut) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.2", 0, 1000));
  ASSERT_TRUE(bw.AddClientShaping("B", "10.0.0.3", 0, 1000));
  runner.Clear();
  ASSERT_TRUE(bw.RemoveClientShaping("A"));
  ASSERT_TRUE(bw.RemoveClientShaping("B"));
  EXPECT_EQ(runner.ScriptLines(), Concat({RemoveLines(10, "10.0.0.2"), RemoveLines(11, "10.0.0.3")}));
  ASSERT_TRUE(bw.AddClientShaping("C", "10.0.0.4", 0, 1000));
  ASSERT_TRUE(bw.AddClientShaping("D", "10.0.0.5", 0, 1000));
  ASSERT_TRUE(bw.AddClientShaping("E", "10.0.0.6", 0, 1000));
  EXPECT_EQ(bw.ClassIDOf("C"), 11u);
  EXPECT_EQ(bw.ClassIDOf("D"), 10u);
  EXPECT_EQ(bw.ClassIDOf("E"), 12u);
}

// "1:99" is the default class: a client given 99 would fail to be created
// and, on removal, take the default leaf and class with it.
TEST(BandwidthTest, TheDefaultClassNumberIsNeverHandedOut) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  std::set<uint32_t> seen;
  for (int i = 0; i < 95; ++i) {
    const std::string mac = "client-" + std::to_string(i);
    ASSERT_TRUE(bw.AddClientShaping(mac, "10.0.1." + std::to_string(i + 1), 0, 1000));
    seen.insert(bw.ClassIDOf(mac));
  }
  EXPECT_EQ(seen.size(), 95u);
  EXPECT_FALSE(seen.contains(99));
  EXPECT_FALSE(seen.contains(1));
  EXPECT_EQ(*seen.begin(), 10u);
  EXPECT_EQ(*seen.rbegin(), 105u);  // 10..98 and 100..105
  for (const auto& line : runner.ScriptLines()) EXPECT_EQ((line + " ").find(" 1:99 "), std::string::npos) << line;
}

// A filter's handle carries the class number in 12 bits: past 0xfff a new
// client is refused before anything runs, and a freed number serves again.
TEST(BandwidthTest, ClassNumbersEndAtTheLastAFilterHandleCarries) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  const int numbers = 0xfff - 10 + 1 - 1;  // 10..0xfff without the default class's 99
  for (int i = 0; i < numbers; ++i) {
    ASSERT_TRUE(bw.AddClientShaping("client-" + std::to_string(i), "10.0.0.2", 0, 1000)) << i;
  }
  EXPECT_EQ(bw.ClassIDOf("client-" + std::to_string(numbers - 1)), 0xfffu);
  const size_t ran = runner.Commands().size();
  auto refused = bw.AddClientShaping("one-too-many", "10.0.0.3", 0, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "add client class one-too-many: every class number is taken");
  EXPECT_EQ(runner.Commands().size(), ran);
  EXPECT_EQ(bw.ClassIDOf("one-too-many"), 0u);

  ASSERT_TRUE(bw.RemoveClientShaping("client-7"));
  ASSERT_TRUE(bw.AddClientShaping("one-too-many", "10.0.0.3", 0, 1000));
  EXPECT_EQ(bw.ClassIDOf("one-too-many"), 17u);
}

// A resume adds shaping again for a MAC that still has its class: the old
// filter, leaf and class go, the new ones take the same number.
TEST(BandwidthTest, AddingAgainReplacesTheClientsClassWithoutLeaks) {
  RecordingRunner runner;
  LogCapture logs;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  ASSERT_TRUE(bw.Init());
  ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.2", 0, 1000));
  runner.Clear();
  // The old objects go as they were (no upload class), the new ones as asked.
  ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.7", 512, 4000));
  EXPECT_EQ(runner.ScriptLines(), Concat({RemoveLines(10, "10.0.0.2"), AddLines(10, "4000kbit", "10.0.0.7", "512kbit")}));
  runner.Clear();
  ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.7", 0, 4000));
  EXPECT_EQ(runner.ScriptLines(), Concat({RemoveLines(10, "10.0.0.7", true), AddLines(10, "4000kbit", "10.0.0.7")}));
  EXPECT_TRUE(logs.Has({"INFO bandwidth: replacing client shaping", "mac=A", "classId=10"}));

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.7", 0, 4000));
  EXPECT_EQ(bw.ClassIDOf("A"), 10u);
  ASSERT_TRUE(bw.AddClientShaping("B", "10.0.0.8", 0, 1000));
  EXPECT_EQ(bw.ClassIDOf("B"), 11u);

  // Removal frees the one number the client held, exactly once.
  ASSERT_TRUE(bw.RemoveClientShaping("A"));
  ASSERT_TRUE(bw.AddClientShaping("C", "10.0.0.9", 0, 1000));
  ASSERT_TRUE(bw.AddClientShaping("D", "10.0.0.10", 0, 1000));
  EXPECT_EQ(bw.ClassIDOf("C"), 10u);
  EXPECT_EQ(bw.ClassIDOf("D"), 12u);
}

TEST(BandwidthTest, RemovingAnUnknownMacRunsNothing) {
  RecordingRunner runner;
  LogCapture logs;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  EXPECT_TRUE(bw.RemoveClientShaping("AA:BB:CC:DD:EE:FF"));
  EXPECT_THAT(runner.Commands(), IsEmpty());
  EXPECT_TRUE(logs.Has({"WARN bandwidth: no shaping found for client", "mac=AA:BB:CC:DD:EE:FF"}));
}

TEST(BandwidthTest, RemoveNeverFails) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.2", 0, 1000));
  runner.OnPrefix("tc", "", "exit status 2");
  EXPECT_TRUE(bw.RemoveClientShaping("A"));
  EXPECT_EQ(bw.ClassIDOf("A"), 0u);
}

TEST(BandwidthTest, FailedAddKeepsTheNumberUntilRemoved) {
  const std::pair<int, std::string> cases[] = {
      {1, "add client class"},
      {2, "add client leaf"},
      {3, "add client filter"},
  };
  for (const auto& [line, context] : cases) {
    SCOPED_TRACE(context);
    RecordingRunner runner;
    runner.OnAnswer(IsBuildBatch, FailsAtLine(line));
    BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
    auto result = bw.AddClientShaping("AA:00:00:00:00:01", "10.0.0.2", 0, 1000);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(context + " AA:00:00:00:00:01: tc [-batch "))
        << result.error().message();
    EXPECT_EQ(runner.Commands().size(), 1u);
    EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:01"), 10u);
    runner.Clear();
    ASSERT_TRUE(bw.RemoveClientShaping("AA:00:00:00:00:01"));
    EXPECT_EQ(runner.ScriptLines(), RemoveLines(10, "10.0.0.2"));
    EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:01"), 0u);
  }
}

// Each argument is one word of a batch line: an address that is not one
// never reaches tc, where it could add words or whole lines of its own.
TEST(BandwidthTest, MalformedClientAddressesNeverReachTc) {
  for (const std::string ip : {"10.0.0.2/32 flowid 1:99", "10.0.0.2\nqdisc del dev br-lan root", "10.0.0.256"}) {
    SCOPED_TRACE(ip);
    RecordingRunner runner;
    BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
    auto result = bw.AddClientShaping("AA:00:00:00:00:01", ip, 0, 1000);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "add client filter AA:00:00:00:00:01: invalid client IP " + ip);
    EXPECT_THAT(runner.Commands(), IsEmpty());
    EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:01"), 0u);
  }
}

}  // namespace
}  // namespace quenlark
