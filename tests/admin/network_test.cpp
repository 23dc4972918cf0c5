// Network set-up, settings and access lists over HTTP.
#include "admin/admin_fixture.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "sessions/away_detector.h"
#include "support/wan_address_forms.h"
#include "support/param_name.h"

namespace quenlark::testing {
namespace {

class NetworkAdminTest : public AdminApiTest {
 protected:
  // A network body; `edit` changes it before it is sent.
  static Json NetworkBody() {
    return Json::parse(R"({"mode":"bridge",
      "wan":{"interface":"eth0","type":"static","ip":"192.168.1.50","gateway":"192.168.1.1","dns":"9.9.9.9"},
      "lan":{"interface":"br-lan","ip":"10.1.0.1","netmask":"255.255.0.0","dhcpStart":"10.1.0.10","dhcpEnd":"10.1.0.200"},
      "hotspot":{"ssid":"Piso WiFi","password":"pw","channel":6,"hidden":true}})");
  }
  HttpReply Apply(const Json& body) { return Call("POST", "/api/admin/network/apply", JsonText(body)); }
  // Reads the file on disk, not the configuration in memory; tests that care about both check them
  // separately.
  Json FileNetwork() const { return Json::parse(ConfigFileText())["network"]; }
};

TEST_F(NetworkAdminTest, ApplyRefusesBadValuesInOrder) {
  struct Case {
    std::string pointer;  // JSON pointer into the body
    Json value;
    std::string error;
  };
  const Case cases[] = {
      {"/wan/interface", "wan-interface-16", R"(WAN interface: invalid interface name "wan-interface-16" (must be alphanumeric/dash/underscore, max 15 chars))"},
      {"/lan/interface", "eth0.1", R"(LAN interface: invalid interface name "eth0.1" (must be alphanumeric/dash/underscore, max 15 chars))"},
      {"/lan/interface", "a\"b\n", R"(LAN interface: invalid interface name "a\"b\n" (must be alphanumeric/dash/underscore, max 15 chars))"},
      {"/wan/ip", "192.168.1", R"(WAN IP: invalid IP address "192.168.1")"},
      {"/wan/gateway", "gw", R"(WAN gateway: invalid IP address "gw")"},
      {"/lan/ip", "10.1.0.1/24", R"(LAN IP: invalid IP address "10.1.0.1/24")"},
      // Saved, an IPv6 LAN address would stop the firewall build at the next start.
      {"/lan/ip", "fd00::1", R"(LAN IP: must be an IPv4 address "fd00::1")"},
      {"/lan/dhcpStart", "fd00::10", R"(DHCP start: must be an IPv4 address "fd00::10")"},
      {"/lan/dhcpStart", " 10.1.0.10", R"(DHCP start: invalid IP address " 10.1.0.10")"},
      {"/lan/dhcpEnd", "10.1.0.300", R"(DHCP end: invalid IP address "10.1.0.300")"},
      {"/lan/interface", "eth0", "LAN and WAN cannot be the same interface (eth0)"},
      {"/lan/netmask", "255.0.255.0", R"(LAN netmask: invalid netmask "255.0.255.0")"},
      {"/lan/netmask", "255.255.255.254", R"(LAN netmask: "255.255.255.254" leaves no room for a customer network)"},
      {"/lan/dhcpStart", "10.2.0.10", "DHCP start: 10.2.0.10 is outside the LAN 10.1.0.1/16"},
      {"/lan/dhcpEnd", "192.168.0.200", "DHCP end: 192.168.0.200 is outside the LAN 10.1.0.1/16"},
      {"/lan/dhcpStart", "10.1.0.250", "DHCP start 10.1.0.250 is after the DHCP end 10.1.0.200"},
      {"/lan/ip", "10.1.0.100", "the LAN address 10.1.0.100 lies inside the DHCP range"},
      {"/wan/dns", "9.9.9.9, dns.example", R"(WAN DNS: invalid IP address "dns.example")"},
      {"/wan/dns", "2001:db8::53", R"(WAN DNS: must be an IPv4 address "2001:db8::53")"},
      {"/hotspot/ssid", std::string(33, 'a'), "SSID must be at most 32 characters"},
      {"/hotspot/ssid", "Caf\xc3\xa9", "SSID contains non-printable or non-ASCII character"},
      {"/hotspot/ssid", "tab\there", "SSID contains non-printable or non-ASCII character"},
      {"/hotspot/channel", "6", "invalid request body"},
      {"/wan", "eth0", "invalid request body"},
  };
  const std::string before = ConfigFileText();
  for (const auto& c : cases) {
    Json body = NetworkBody();
    // The pointer replaces what stands at that path, be it a single value or, for /wan, a whole
    // section.
    body[Json::json_pointer(c.pointer)] = c.value;
    auto r = Apply(body);
    EXPECT_EQ(r.status, 400) << c.pointer;
    EXPECT_EQ(r.error(), c.error) << c.pointer;
  }
  // The first failing check decides: a bad WAN interface hides a bad SSID.
  Json both = NetworkBody();
  // 40 characters is over the SSID limit, so this body has two faults and the answer shows which
  // is checked first.
  both["hotspot"]["ssid"] = std::string(40, 'x');
  both["wan"]["interface"] = "bad name";
  EXPECT_TRUE(Apply(both).error().starts_with("WAN interface: "));
  EXPECT_EQ(ConfigFileText(), before) << "nothing was saved";
  // The setup script leaves a copy of the configuration it finds; Read gives "" when there is no
  // such file.
  EXPECT_EQ(TempDir::Read(dir.Path("config-seen-by-script.json")), "") << "the script never ran";
}

TEST_F(NetworkAdminTest, ApplySavesBeforeRunningTheScript) {
  Json body = NetworkBody();
  body["lan"]["interface"] = "";                 // empty values pass
  body["wan"]["ip"] = "2001:db8::1";             // so does IPv6
  body["hotspot"]["ssid"] = "With Spaces 123";
  auto r = Apply(body);
  ASSERT_EQ(r.status, 200) << r.body;
  // success is the text "true", not a boolean; a client comparing types would notice a change.
  EXPECT_EQ(r.json(), Json::parse(R"({"success":"true","warnings":[]})"));

  // The script's copy already holds the new values, which proves that the file was written before
  // the script started. Run the other way round, the script would set up the old network.
  const Json seen = Json::parse(TempDir::Read(dir.Path("config-seen-by-script.json")))["network"];
  EXPECT_EQ(seen["wan"]["ip"], "2001:db8::1");
  EXPECT_EQ(seen["hotspot"]["ssid"], "With Spaces 123");
  EXPECT_EQ(seen["hotspot"]["channel"], 6);
  EXPECT_EQ(seen["mode"], "bridge");
  EXPECT_EQ(config->Snapshot().Network.LAN.Netmask, "255.255.0.0");
  EXPECT_TRUE(log.Has({"INFO", "admin: network config applied", "mode=bridge"}));

  // Members left out of the body are replaced too: the sections are taken whole.
  ASSERT_EQ(Apply(Json::parse(R"({"mode":"router"})")).status, 200);
  EXPECT_EQ(FileNetwork()["wan"]["interface"], "");
  EXPECT_EQ(FileNetwork()["hotspot"]["ssid"], "");
}

TEST_F(NetworkAdminTest, ApplyTakesTheStaticWanAddressFormsOfTheSetUpScript) {
  // The table of address forms says for each whether it is accepted and with what error it is
  // refused. The trace names the form when a check in the loop fails.
  for (const auto& form : WanAddressForms()) {
    SCOPED_TRACE(form.value);
    // Read anew for each form, because the accepted ones rewrite the file and a refusal must leave
    // it as the form before left it.
    const std::string before = ConfigFileText();
    Json body = NetworkBody();
    body["wan"]["ip"] = form.value;
    const auto r = Apply(body);
    if (form.accepted) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(FileNetwork()["wan"]["ip"], form.value);
      const Json seen = Json::parse(TempDir::Read(dir.Path("config-seen-by-script.json")))["network"];
      EXPECT_EQ(seen["wan"]["ip"], form.value);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.error(), form.server_error);
      EXPECT_EQ(ConfigFileText(), before);
    }
  }
}

TEST_F(NetworkAdminTest, AnInterfaceTheMachineLacksIsAWarning) {
  Json body = NetworkBody();
  body["lan"]["interface"] = "ql-absent0";
  // Spaces and commas may be mixed between DNS servers.
  body["wan"]["dns"] = "1.1.1.1 8.8.8.8,9.9.9.9";
  // The fixture's machine has every interface; this check asks the kernel.
  NetworkConfig net = EffectiveNetwork(NetworkConfig{});
  net.LAN.Interface = "ql-absent0";
  // The validator is called directly because the server in the fixture would report no absent
  // interface. An exact match is wanted: one warning, and no error, for an interface that may turn
  // up later.
  auto checked = ValidateNetworkSettings(net);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, NetworkWarnings{"LAN interface \"ql-absent0\" does not exist on this machine (yet): it is used "
                                      "once it appears"});
  auto r = Apply(body);
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(NetworkAdminTest, FailedScriptRestoresThePreviousSetUpAndSaysWhy) {
  // The script prints "applying" and exits with 3; both must reach the owner in the error, since
  // they are the only clue to what went wrong.
  WriteSetupScript(dir, 3);
  // Taken before the request from the configuration in memory, and compared below with the file:
  // both must be back at the old set-up.
  const Json before = EncodeConfig(config->Snapshot())["network"];
  auto r = Apply(NetworkBody());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(), "failed to apply network config: network setup failed: exit status 3 (output: applying\n)");
  EXPECT_EQ(FileNetwork(), before);
  EXPECT_EQ(config->Snapshot().Network.LAN.Interface, "lan0");
  // The script's last run was for the restored set-up.
  EXPECT_EQ(Json::parse(TempDir::Read(dir.Path("config-seen-by-script.json")))["network"]["lan"]["interface"], "lan0");
  EXPECT_TRUE(log.Has({"ERROR", "admin: failed to apply network config", "applying"}));
}

TEST_F(NetworkAdminTest, UnsavableConfigAnswers500AndSkipsTheScript) {
  // A directory where the file's temporary copy must go makes the save fail.
  std::filesystem::remove(dir.Path("quenlark.json"));
  // The directory takes the config file's own name. It can neither be opened for writing nor have
  // a file renamed over it, so the save fails however it is done.
  std::filesystem::create_directory(dir.Path("quenlark.json"));
  auto r = Apply(NetworkBody());
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.error().starts_with("failed to apply network config: save config: ")) << r.error();
  // An empty read means that the script did not run: a failed save ends the request before the
  // machine is touched.
  EXPECT_EQ(TempDir::Read(dir.Path("config-seen-by-script.json")), "");
  EXPECT_EQ(config->Snapshot().Network.LAN.Interface, "lan0") << "a failed apply changes nothing, in memory either";
}

TEST_F(NetworkAdminTest, GetNetworkShowsConfigurationAndStatus) {
  // One Station line in the faked output becomes a clientCount of 1.
  runner.OnPrefix("iw dev lan0 station dump", "Station 02:00:00:00:00:01 (on lan0)\n");
  dir.Write("hostapd.conf", "interface=lan0\nssid=From Hostapd\n");
  auto r = Call("GET", "/api/admin/network");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(j["config"]["hotspot"]["password"], "wifi-secret");
  EXPECT_EQ(j["config"]["lan"]["interface"], "lan0");
  EXPECT_EQ(j["status"]["mode"], "router");
  EXPECT_EQ(j["status"]["clientCount"], 1);
  // The status shows the name hostapd was told to use, which can differ from the configured one;
  // that is why the answer has both config and status.
  EXPECT_EQ(j["status"]["ssid"], "From Hostapd");
  EXPECT_EQ(j["status"]["wan"]["gateway"], "192.168.1.1");
}

TEST_F(NetworkAdminTest, SettingsMirrorIntoTheConfiguration) {
  const Json before = Call("GET", "/api/admin/settings").json();
  EXPECT_EQ(before["portal_name"], "Test Portal");
  EXPECT_EQ(before["global_down_kbps"], 1024);
  EXPECT_EQ(before["default_user_up_kbps"], 512);

  auto r = Call("PUT", "/api/admin/settings",
                R"({"global_down_kbps":"2048","portal_name":"","free_time_enabled":"true"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(log.Has({"INFO", "admin: settings updated", "count=3"}));

  const Json after = Call("GET", "/api/admin/settings").json();
  EXPECT_EQ(after["global_down_kbps"], "2048") << "the stored text replaces the number";
  // global_down_kbps and default_user_down_kbps share one number in the configuration,
  // defaultDownKbps. Writing the first therefore changes the second, but only the key that was
  // sent is stored as text, so one reads "2048" and the other 2048.
  EXPECT_EQ(after["default_user_down_kbps"], 2048) << "the mirror shows the configuration's number";
  EXPECT_EQ(after["default_user_up_kbps"], 512);
  EXPECT_EQ(after["portal_name"], "");
  EXPECT_EQ(after["free_time_enabled"], "true");

  const Json file = Json::parse(ConfigFileText());
  EXPECT_EQ(file["bandwidth"]["defaultDownKbps"], 2048);
  EXPECT_EQ(file["bandwidth"]["defaultUpKbps"], 512);
  // An empty name is a real value here and clears the title; it does not mean "leave as it is".
  EXPECT_EQ(file["portal"]["title"], "");
  EXPECT_EQ(config->Snapshot().Portal.Title, "");

  ASSERT_EQ(Call("PUT", "/api/admin/settings",
                 R"({"machine_name":"Corner Vendo","portal_show_rates":"false","portal_show_voucher":"true"})")
                .status,
            200);
  // Taken after the request as one snapshot, so all three values come from the same moment. The
  // switches arrive as the texts "true" and "false" and are booleans in the configuration.
  const ConfigData now = config->Snapshot();
  EXPECT_EQ(now.Machine.Name, "Corner Vendo");
  EXPECT_FALSE(now.Portal.ShowRates);
  EXPECT_TRUE(now.Portal.ShowVoucher);
  const Json shown = Call("GET", "/api/admin/settings").json();
  EXPECT_EQ(shown["machine_name"], "Corner Vendo");
  EXPECT_EQ(shown["portal_show_rates"], "false");
}

TEST_F(NetworkAdminTest, ProtectedSettingsAreNeverWrittenOrShown) {
  // Gives the protected key a value to lose; with an empty table an overwrite could not be told
  // from a first write.
  ASSERT_TRUE(SetSetting(*db, "admin_password_hash", "$2b$10$existing", "auth"));
  ASSERT_TRUE(SetSetting(*db, "machineName", "Vendo 1", "general"));
  const std::string file_before = ConfigFileText();

  auto r = Call("PUT", "/api/admin/settings",
                R"({"admin_password_hash":"x","first_boot_complete":"true","session_clock_mark":"2001-01-01 00:00:00"})");
  ASSERT_EQ(r.status, 200);
  // Protected keys are dropped quietly: the request succeeds and the log counts 0 stored. A client
  // cannot tell from the 200 that nothing was written.
  EXPECT_TRUE(log.Has({"admin: settings updated", "count=0"}));
  EXPECT_EQ(*GetSetting(*db, "admin_password_hash"), "$2b$10$existing");
  // GetSetting gives "" for a key with no row, so this says that the key was not stored.
  EXPECT_EQ(*GetSetting(*db, "first_boot_complete"), "");
  EXPECT_EQ(*GetSetting(*db, "session_clock_mark"), "");
  EXPECT_EQ(ConfigFileText(), file_before);

  const Json shown = Call("GET", "/api/admin/settings").json();
  // Left out altogether, not shown blank. The ordinary key beside it shows that the list itself
  // works.
  EXPECT_FALSE(shown.contains("admin_password_hash"));
  EXPECT_EQ(shown["machineName"], "Vendo 1");

  // Setting values must be text, even numbers and switches, so 5 and null are refused, as are an
  // array and an empty body.
  for (const char* bad : {R"({"ssid":5})", R"({"ssid":null})", R"(["ssid"])", ""}) {
    auto refused = Call("PUT", "/api/admin/settings", bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.error(), "invalid request body") << bad;
  }
}

TEST_F(NetworkAdminTest, SettingsThatMirrorNothingLeaveTheFileAlone) {
  const std::string file_before = ConfigFileText();
  auto r = Call("PUT", "/api/admin/settings", R"({"free_time_enabled":"true"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // This key lives in the settings table alone. Only keys with a counterpart in the configuration
  // cause the file to be written.
  EXPECT_EQ(*GetSetting(*db, "free_time_enabled"), "true");
  EXPECT_EQ(ConfigFileText(), file_before);
}

// A mirrored value is checked as the network form checks it, before anything
// is saved: an SSID with a newline once reached the network script, which
// then refused the whole configuration at the next boot.
TEST_F(NetworkAdminTest, MirroredSettingsAreValidatedBeforeAnythingIsSaved) {
  const std::string file_before = ConfigFileText();
  struct Case {
    std::string body;
    std::string error;
  };
  // The cases that also carry free_time_enabled pair a good value with a bad one; the check after
  // the loop shows that the good one was not stored either. 0 and 121 lie just outside the range
  // of 1 to 120, and "+5" is refused although many number parsers accept a sign. "1 min" fails for
  // the text after the number. The x in the last raw strings is needed because their text contains
  // )" itself.
  for (const Case& c : {
           Case{R"({"ssid":"Shop\nWiFi","free_time_enabled":"true"})",
                "SSID contains non-printable or non-ASCII character"},
           Case{R"({"ssid":")" + std::string(36, 'x') + R"("})", "SSID must be at most 32 characters"},
           Case{R"({"global_up_kbps":"fast"})", "speeds must be a number of kbit/s from 0 to 10000000"},
           Case{R"({"default_user_down_kbps":"-5"})", "speeds must be a number of kbit/s from 0 to 10000000"},
           Case{R"({"portal_name":"a\u0007b"})", "portal name contains a control character"},
           Case{R"({"machine_name":")" + std::string(101, 'x') + R"("})", "machine name must be at most 100 characters"},
           Case{R"({"portal_show_rates":"yes"})", "portal switches must be true or false"},
           Case{R"({"coinslot_claim_secs":"2","free_time_enabled":"true"})",
                "coinslot_claim_secs must be a number of seconds from 5 to 600"},
           Case{R"({"coinslot_claim_secs":"1 min"})", "coinslot_claim_secs must be a number of seconds from 5 to 600"},
           Case{R"({"away_pause_mins":"0","free_time_enabled":"true"})",
                "away_pause_mins must be a number of minutes from 1 to 120"},
           Case{R"({"away_pause_mins":"121"})", "away_pause_mins must be a number of minutes from 1 to 120"},
           Case{R"({"away_pause_mins":"abc"})", "away_pause_mins must be a number of minutes from 1 to 120"},
           Case{R"({"away_pause_mins":"+5"})", "away_pause_mins must be a number of minutes from 1 to 120"},
           Case{R"({"away_pause_enabled":"yes"})", "away_pause_enabled must be true or false"},
           Case{R"({"power_cut_time":"pause","free_time_enabled":"true"})", "power_cut_time must be runs or stops"},
           Case{R"x({"venue_info_url":"javascript:alert(1)"})x",
                R"x(not a web address (http:// or https://): "javascript:alert(1)")x"},
       }) {
    auto r = Call("PUT", "/api/admin/settings", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Compared once after the loop: if any refused case had touched the file, it would show here.
  EXPECT_EQ(ConfigFileText(), file_before);
  EXPECT_EQ(*GetSetting(*db, "free_time_enabled"), "") << "no part of a refused request is stored";
  EXPECT_EQ(*GetSetting(*db, "ssid"), "");
}

// The away pause is read at each check: what the owner saves is what the
// next check uses, the edges of the range included.
TEST_F(NetworkAdminTest, AwayPauseSettingsApplyAsSaved) {
  // Read before anything is stored, so these are the defaults that apply when the table has no row
  // for either key.
  EXPECT_FALSE(ReadAwayPauseSettings(*db).enabled) << "off until the owner turns it on";
  EXPECT_EQ(ReadAwayPauseSettings(*db).after, std::chrono::minutes(kDefaultAwayPauseMins));
  struct Case {
    std::string body;
    bool enabled;
    int minutes;
  };
  // The cases run in order on one database. The second sends only the minutes, so the pause stays
  // on from the first. In the third, empty minutes are accepted and mean the default again,
  // whereas "0" is refused.
  for (const Case& c : {
           Case{R"({"away_pause_enabled":"true","away_pause_mins":"120"})", true, 120},
           Case{R"({"away_pause_mins":"1"})", true, 1},
           Case{R"({"away_pause_enabled":"false","away_pause_mins":""})", false, kDefaultAwayPauseMins},
       }) {
    auto r = Call("PUT", "/api/admin/settings", c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    const AwayPauseSettings now = ReadAwayPauseSettings(*db);
    EXPECT_EQ(now.enabled, c.enabled) << c.body;
    EXPECT_EQ(now.after, std::chrono::minutes(c.minutes)) << c.body;
  }
}

TEST_F(NetworkAdminTest, SettingsStoreFailures) {
  // Without its table each read and write of a setting fails, while the rest of the server goes on
  // working.
  ASSERT_TRUE(db->Exec("DROP TABLE settings"));
  auto listed = Call("GET", "/api/admin/settings");
  EXPECT_EQ(listed.status, 500);
  EXPECT_EQ(listed.error(), "failed to list settings");
  auto updated = Call("PUT", "/api/admin/settings", R"({"ssid":"New Name"})");
  EXPECT_EQ(updated.status, 500);
  // The key is named because a request can carry many and the owner needs to know at which one it
  // stopped.
  EXPECT_EQ(updated.error(), "failed to update setting: ssid");
  EXPECT_TRUE(log.Has({"ERROR", "admin: failed to update setting", "key=ssid"}));
  // The configuration was edited and saved before the store failed.
  EXPECT_EQ(Json::parse(ConfigFileText())["network"]["hotspot"]["ssid"], "New Name");
}

// What differs between the two lists: the address of the API, the nftables set that holds the
// addresses, and the log line. gtest finds PrintTo through the type, so a case prints as its set
// name. That also serves in a test name, where the slashes of the path would not be allowed.
struct AccessListCase {
  std::string path;
  std::string set;
  std::string added_log;
  friend void PrintTo(const AccessListCase& c, std::ostream* os) { *os << c.set; }
};

// NetworkAdminTest has no parameter of its own, so the interface is added beside it.
class AccessListTest : public NetworkAdminTest, public ::testing::WithParamInterface<AccessListCase> {};

TEST_P(AccessListTest, AddListAndDelete) {
  const auto& p = GetParam();
  // The fixture's resolver answers from this map, so no real lookup takes place. A name that is
  // not in it, such as nowhere.invalid, has no address.
  dns["example.test"] = {"93.184.216.34", "2606:2800:220:1::1"};
  dns["v6only.test"] = {"2001:db8::7"};
  // Forgets the commands run so far, so that the check for no firewall change sees only what the
  // first POST causes.
  runner.Clear();

  auto unresolved = Call("POST", p.path, R"({"domain":"nowhere.invalid"})");
  ASSERT_EQ(unresolved.status, 201) << unresolved.body;
  EXPECT_EQ(unresolved.json()["ip"], "");
  // The entry is kept and active with an empty address, rather than refused because the name does
  // not resolve just now.
  EXPECT_EQ(unresolved.json()["isActive"], true);
  EXPECT_TRUE(runner.Lines().empty()) << "no firewall change for an unresolved domain";

  auto added = Call("POST", p.path, R"({"domain":"example.test"})");
  ASSERT_EQ(added.status, 201);
  EXPECT_EQ(added.json()["ip"], "93.184.216.34") << "the resolver's first address";
  // Just one command, for the first address; the IPv6 address that example.test also has does not
  // go into the set.
  EXPECT_EQ(NftCommandsWith("add element inet quenlark " + p.set + " { 93.184.216.34 }"), 1u);
  EXPECT_TRUE(log.Has({"INFO", p.added_log, "domain=example.test", "ip=93.184.216.34"}));

  auto duplicate = Call("POST", p.path, R"({"domain":"example.test"})");
  EXPECT_EQ(duplicate.status, 500);
  EXPECT_TRUE(duplicate.error().starts_with("failed to add ")) << duplicate.error();

  // The firewall holds IPv4 only: the row stays and the answer is still 201.
  auto v6 = Call("POST", p.path, R"({"domain":"v6only.test"})");
  EXPECT_EQ(v6.status, 201);
  EXPECT_EQ(v6.json()["ip"], "2001:db8::7");
  EXPECT_TRUE(log.Has({"WARN", "admin: failed to add", "ip=2001:db8::7"}));

  EXPECT_EQ(Call("POST", p.path, R"({"domain":""})").error(), "domain is required");
  EXPECT_EQ(Call("POST", p.path, R"({"domain":"http://shop.test/x"})").error(),
            R"(not a domain name: "http://shop.test/x")");
  EXPECT_EQ(Call("POST", p.path, R"({"domain":1})").error(), "invalid request body");

  const Json list = Call("GET", p.path).json();
  // The unresolved name, example.test and the IPv6 one. The duplicate and the three refused bodies
  // left no rows, and the list is in the order of adding.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["domain"], "example.test");

  const std::string one = p.path + "/" + std::to_string(added.json()["id"].get<int64_t>());
  ASSERT_EQ(Call("DELETE", one).status, 200);
  // The element removed must be the one that was added. If the row went but the address stayed in
  // the set, the firewall would go on applying a rule that no list shows.
  EXPECT_EQ(NftCommandsWith("delete element inet quenlark " + p.set + " { 93.184.216.34 }"), 1u);
  auto gone = Call("DELETE", one);
  EXPECT_EQ(gone.status, 404);
  // The second delete answers 404, while an id that is not a number is refused as invalid before
  // any row is looked for.
  EXPECT_EQ(gone.error(), "entry not found");
  EXPECT_EQ(Call("DELETE", p.path + "/abc").error(), "invalid ID");
  EXPECT_EQ(Call("GET", p.path).json().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(BothLists, AccessListTest,
                         ::testing::Values(AccessListCase{"/api/admin/walled-garden", "walled_garden",
                                                          "admin: walled garden entry added"},
                                           AccessListCase{"/api/admin/site-blocks", "blocked_sites",
                                                          "admin: site block added"}),
                         testing::PrintedName());

TEST_F(NetworkAdminTest, DuplicateWalledGardenDomainUsesTheTablesText) {
  // The same domain may stand in both lists, as the 201 from site-blocks shows; it is a duplicate
  // only within its own list. The full error text is compared here, where the test above checks
  // only how it begins.
  EXPECT_EQ(Call("POST", "/api/admin/walled-garden", R"({"domain":"a.test"})").status, 201);
  EXPECT_EQ(Call("POST", "/api/admin/walled-garden", R"({"domain":"a.test"})").error(),
            "failed to add walled garden entry");
  EXPECT_EQ(Call("POST", "/api/admin/site-blocks", R"({"domain":"a.test"})").status, 201);
  EXPECT_EQ(Call("POST", "/api/admin/site-blocks", R"({"domain":"a.test"})").error(), "failed to add site block");
}

TEST(SystemResolve, ResolvesFromTheHostsFile) {
  // Asks the system's own resolver, not the fixture's map. Which family comes first for localhost
  // depends on the machine, so either loopback address will do.
  const auto addresses = admin::SystemResolve("localhost");
  ASSERT_FALSE(addresses.empty());
  EXPECT_TRUE(addresses.front() == "127.0.0.1" || addresses.front() == "::1") << addresses.front();
  // The length of 10 keeps the NUL inside the string; without it the string would end at "local".
  // The C resolver stops at a NUL as well and would look up a different name than the one given,
  // so such a name gets no addresses.
  EXPECT_TRUE(admin::SystemResolve(std::string("local\0host", 10)).empty());
}

// A new default speed reaches the phones online at the default at once;
// a phone that bought its own speed keeps it.
TEST_F(AdminApiTest, ANewDefaultSpeedAppliesToRunningSessionsAtTheDefault) {
  OpenSession("AA:BB:CC:00:00:01", 600, "10.0.0.2");  // at the default
  // Has speeds of its own, 512 both ways, which is what sets this phone apart from the one above.
  ASSERT_TRUE(sessions->StartSessionSecs(
      {.mac = "AA:BB:CC:00:00:02", .ip = "10.0.0.3", .secs = 600, .type = SessionType::kVoucher, .upKbps = 512, .downKbps = 512}));
  // Collects the class changes from the whole run, in order. The runner is not cleared between
  // requests, so the list only grows.
  const auto changes = [&] {
    std::vector<std::string> out;
    for (const auto& line : runner.Lines()) {
      if (line.starts_with("tc class change")) out.push_back(line);
    }
    return out;
  };
  auto r = Call("PUT", "/api/admin/settings", R"({"default_user_down_kbps":"3000"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const uint32_t own = shaper->ClassIDOf("AA:BB:CC:00:00:02");
  const uint32_t at_default = shaper->ClassIDOf("AA:BB:CC:00:00:01");
  // Two changes in this order: class 1:99, then the class of the phone at the default, both with
  // the new ceiling of 3000kbit. An exact match also proves that the phone with its own speed got
  // no command.
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "tc class change dev lan0 parent 1:1 classid 1:99 htb rate 8kbit ceil 3000kbit quantum 1514",
                           "tc class change dev lan0 parent 1:1 classid 1:" + std::to_string(at_default) +
                               " htb rate 8kbit ceil 3000kbit quantum 1514"}));
  // The phone does have a class, so its absence from the list means that it was left alone, not
  // that there was nothing to change.
  EXPECT_NE(own, 0u);
  // The same value again changes nothing.
  ASSERT_EQ(Call("PUT", "/api/admin/settings", R"({"default_user_down_kbps":"3000"})").status, 200);
  // Still the two from the first request. A default that has not changed must not send commands
  // for the phones that are online.
  EXPECT_EQ(changes().size(), 2u);
}

}  // namespace
}  // namespace quenlark::testing
