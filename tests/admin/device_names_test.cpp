// Phones by name: the DHCP server's leases, the IEEE list of address
// prefixes (a small one in the list's own format, and Debian's real one),
// the owner's label, and the lists that show them over HTTP.
#include <gtest/gtest.h>

#include "admin/admin_fixture.h"
#include "admin/device_names.h"
#include "core/record_store.h"

namespace quenlark::testing {
namespace {

// Three makers as oui.txt of ieee-data lays them out.
constexpr char kOui[] =
    "OUI/MA-L\t\t\t\t\t\t\tOrganization\n"
    "company_id\t\t\t\t\t\t\tOrganization\n"
    "\t\t\t\t\t\t\t\tAddress\n\n"
    "58-85-E9   (hex)\t\tRealme Chongqing MobileTelecommunications Corp Ltd\n"
    "5885E9     (base 16)\t\tRealme Chongqing MobileTelecommunications Corp Ltd\n"
    "\t\t\t\tNo.24 Nichang Boulevard\n\t\t\t\tCN\n\n"
    "00-1A-11   (hex)\t\tGoogle, Inc.\r\n"
    "001A11     (base 16)\t\tGoogle, Inc.\r\n\n"
    "F0-99-B6   (hex)\t\tApple, Inc.\n"
    "F099B6     (base 16)\t\tApple, Inc.\n";

TEST(DeviceNames, MakersByPrefix) {
  TempDir dir;
  // The leases file does not exist, which must not keep makers from being found.
  admin::DeviceNames names({.leases = dir.Path("none"), .oui = dir.Write("oui.txt", kOui)});
  struct Case {
    std::string mac, maker;
  };
  // The cases vary separators and letter case. The "Google, Inc." lines end in CRLF, so the name
  // must come out without the carriage return. F0:99:B7 is one off a listed prefix and must not
  // match its neighbour.
  for (const Case& c : {Case{"58:85:E9:12:34:56", "Realme Chongqing MobileTelecommunications Corp Ltd"},
                        Case{"00-1a-11-00-00-01", "Google, Inc."}, Case{"f0:99:b6:aa:bb:cc", "Apple, Inc."},
                        Case{"F0:99:B7:AA:BB:CC", ""},
                        // A private address (locally administered) has no maker, even on a known prefix.
                        Case{"02:1A:11:00:00:01", ""}, Case{"DA:A1:19:00:00:01", ""}, Case{"not a mac", ""}}) {
    EXPECT_EQ(names.Maker(c.mac), c.maker) << c.mac;
  }
  // The 0x02 bit of the first byte marks a locally administered address: 0xDA has it set, 0x58
  // does not.
  EXPECT_TRUE(admin::IsPrivateMAC("da:a1:19:00:00:01"));
  EXPECT_FALSE(admin::IsPrivateMAC("58:85:E9:12:34:56"));
}

TEST(DeviceNames, MakersFromDebiansList) {
  // Empty options fall back to the installed system list, so this test depends on the machine it
  // runs on; the check below stops it with a hint if the package is absent.
  admin::DeviceNames names({});
  ASSERT_TRUE(std::filesystem::exists("/usr/share/ieee-data/oui.txt")) << "install ieee-data (scripts/install-deps.sh)";
  EXPECT_EQ(names.Maker("58:85:E9:00:00:01"), "Realme Chongqing MobileTelecommunications Corp Ltd");
  EXPECT_EQ(names.Maker("40:55:82:00:00:01"), "Nokia");
  // 0xFE has the 0x02 bit set, so this is a private address and gets no maker.
  EXPECT_EQ(names.Maker("FE:FF:FF:00:00:01"), "");
}

TEST(DeviceNames, NamesFromTheLeasesFollowTheFile) {
  TempDir dir;
  // Fields are expiry, hardware address, IP address, host name and client id, with * for none. The
  // garbage line stands before the last lease to show that reading goes on past it. In
  // "tab\x01let" the hex escape ends at the l, which is not a hex digit.
  const std::string leases = dir.Write("dnsmasq.leases",
                                       "1766000000 aa:bb:cc:00:00:01 10.0.0.11 Nenas-A54 01:aa:bb:cc:00:00:01\n"
                                       "1766000000 aa:bb:cc:00:00:02 10.0.0.12 * *\n"
                                       "garbage\n"
                                       "1766000000 AA:BB:CC:00:00:03 10.0.0.13 tab\x01let *\n");
  admin::DeviceNames names({.leases = leases, .oui = dir.Path("none")});
  EXPECT_EQ(names.Hostname("AA:BB:CC:00:00:01"), "Nenas-A54");
  EXPECT_EQ(names.Hostname("AA:BB:CC:00:00:02"), "") << "no name given";
  EXPECT_EQ(names.Hostname("aa-bb-cc-00-00-03"), "tablet") << "control characters dropped";
  EXPECT_EQ(names.Hostname("AA:BB:CC:00:00:09"), "");
  EXPECT_EQ(names.Maker("58:85:E9:12:34:56"), "") << "no list, no maker";

  // dnsmasq rewrites the file as leases come and go.
  dir.Write("dnsmasq.leases", "1766000100 aa:bb:cc:00:00:02 10.0.0.12 Lolo-phone *\n");
  // The same `names` object must notice the new contents by itself; nothing tells it to reload.
  EXPECT_EQ(names.Hostname("AA:BB:CC:00:00:02"), "Lolo-phone");
  EXPECT_EQ(names.Hostname("AA:BB:CC:00:00:01"), "") << "an expired lease is forgotten";
  std::filesystem::remove(leases);
  // With the file gone the old names go too; the last ones read are not kept.
  EXPECT_EQ(names.Hostname("AA:BB:CC:00:00:02"), "");
}

class DeviceNamesApiTest : public AdminApiTest {};

TEST_F(DeviceNamesApiTest, ListsShowNameMakerAndTheOwnersLabel) {
  // Both files are written once the fixture is already set up, and the server finds them there.
  // The lease has the address in small letters, the session in capitals.
  dir.Write("oui.txt", kOui);
  dir.Write("dnsmasq.leases", "1766000000 58:85:e9:00:00:01 10.0.0.2 Nenas-A54 *\n");
  OpenSession("58:85:E9:00:00:01", 600, "10.0.0.2");
  // Stored straight in the table with no session and no lease, so it appears among the clients but
  // not among the sessions.
  Client other;
  other.mac = "DA:A1:19:00:00:02";
  ASSERT_TRUE(InsertRecord(*db, other));

  const std::string path = "/api/admin/clients/58:85:E9:00:00:01/label";
  auto named = Call("PUT", path, R"({"label":"Nena's phone"})");
  ASSERT_EQ(named.status, 200) << named.body;

  const Json clients = Call("GET", "/api/admin/clients").json()["clients"];
  ASSERT_EQ(clients.size(), 2u);
  // Picks the phone by address, so the test does not depend on the order of the list.
  for (const Json& c : clients) {
    if (c["mac"] == "58:85:E9:00:00:01") {
      EXPECT_EQ(c["hostname"], "Nenas-A54");
      EXPECT_EQ(c["vendor"], "Realme Chongqing MobileTelecommunications Corp Ltd");
      EXPECT_EQ(c["label"], "Nena's phone");
    } else {
      EXPECT_EQ(c["hostname"], "");
      EXPECT_EQ(c["vendor"], "") << "a private address has no maker";
      EXPECT_EQ(c["label"], "");
    }
  }
  const Json sessions = Call("GET", "/api/admin/sessions").json();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["client"]["hostname"], "Nenas-A54");
  EXPECT_EQ(sessions[0]["client"]["label"], "Nena's phone");

  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  for (const Case& c : {Case{path, R"({"label":")" + std::string(61, 'x') + "\"}", 400, "name must be at most 60 characters"},
                        Case{path, R"({"label":"a\u0007b"})", 400, "name contains a control character"},
                        Case{path, R"({"label":5})", 400, "invalid request body"},
                        Case{"/api/admin/clients/AA:BB:CC:00:00:99/label", R"({"label":"x"})", 404, "client not found"}}) {
    auto r = Call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Cleared again: the phone goes by its own name.
  ASSERT_EQ(Call("PUT", path, R"({"label":""})").status, 200);
  auto row = SelectRecord<Client>(*db, "WHERE mac = ?", {ToSql(std::string("58:85:E9:00:00:01"))});
  // The first test is that the query worked, the second that it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->label, "");
}

}  // namespace
}  // namespace quenlark::testing
