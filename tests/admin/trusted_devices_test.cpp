// Trusted devices over HTTP: the rows, the firewall's trusted set, and their
// absence from the customers' lists.
#include <gtest/gtest.h>

#include "admin/admin_fixture.h"

namespace quenlark::testing {
namespace {

using TrustedDevicesTest = AdminApiTest;

constexpr char kPath[] = "/api/admin/trusted-devices";

TEST_F(TrustedDevicesTest, AddListAndRemove) {
  runner.Clear();
  // Unlike the MACs in session paths, this one is normalised: dashes and lower case go in, colons
  // and upper case are stored and answered. The firewall gets the lower-case form.
  auto added = Call("POST", kPath, R"({"mac":"aa-bb-cc-00-00-09","note":"Shop camera"})");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.json()["mac"], "AA:BB:CC:00:00:09");
  EXPECT_EQ(added.json()["note"], "Shop camera");
  EXPECT_EQ(NftCommandsWith("add element inet quenlark trusted_macs { aa:bb:cc:00:00:09 }"), 1u);
  ASSERT_EQ(Call("POST", kPath, R"({"mac":"AA:BB:CC:00:00:0A","note":""})").status, 201);

  const Json list = Call("GET", kPath).json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["mac"], "AA:BB:CC:00:00:09");
  EXPECT_EQ(list[1]["note"], "");

  // Removal goes by the row's id from the add response, not by MAC.
  const std::string one = std::string(kPath) + "/" + std::to_string(added.json()["id"].get<int64_t>());
  ASSERT_EQ(Call("DELETE", one).status, 200);
  EXPECT_EQ(NftCommandsWith("delete element inet quenlark trusted_macs { aa:bb:cc:00:00:09 }"), 1u);
  // Deleting the same id again finds nothing, while an id that is not a number is refused before
  // that as invalid.
  auto gone = Call("DELETE", one);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.error(), "entry not found");
  EXPECT_EQ(Call("DELETE", std::string(kPath) + "/abc").error(), "invalid ID");
  ASSERT_EQ(Call("GET", kPath).json().size(), 1u);
}

TEST_F(TrustedDevicesTest, RefusesWhatIsNoDeviceOrNoNote) {
  // Leaving the note out is accepted. This row is also what the duplicate case below collides
  // with.
  ASSERT_EQ(Call("POST", kPath, R"({"mac":"AA:BB:CC:00:00:09"})").status, 201);
  const std::string hundred(100, 'n');
  std::string hundred_wide;
  // The limit counts characters, not bytes: this note takes 200 bytes in UTF-8 and is still
  // accepted, while 101 plain letters are refused.
  for (int i = 0; i < 100; ++i) hundred_wide += "\u00f1";  // 100 characters, 200 bytes
  // The whole string must be a MAC, so a good address followed by more text is refused. The \n in
  // the raw literal is a JSON escape that becomes a real newline once parsed. The duplicate is
  // sent in lower case and still matches the upper-case row.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"mac":"AA:BB:CC:00:00:0G","note":""})", 400, "invalid MAC address"},
      {R"({"mac":"AA:BB:CC:00:00:09 } ; flush ruleset","note":""})", 400, "invalid MAC address"},
      {R"({"mac":"","note":""})", 400, "invalid MAC address"},
      {R"({"mac":7})", 400, "invalid request body"},
      {R"({"mac":"AA:BB:CC:00:00:0B","note":")" + hundred + R"(n"})", 400, "note must be at most 100 characters"},
      {R"({"mac":"AA:BB:CC:00:00:0B","note":"a\nb"})", 400, "note contains a control character"},
      {R"({"mac":"aa:bb:cc:00:00:09","note":"again"})", 409, "device is already trusted"},
  };
  for (const Case& c : cases) {
    auto r = Call("POST", kPath, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  EXPECT_EQ(Call("POST", kPath, R"({"mac":"AA:BB:CC:00:00:0C","note":")" + hundred_wide + R"("})").status, 201);
  // Two rows are the first device and the one with the wide note, so no refused body was stored.
  EXPECT_EQ(Call("GET", kPath).json().size(), 2u);
}

// The owner's devices are not customers: a MAC that once bought time and is
// trusted now leaves the clients list.
TEST_F(TrustedDevicesTest, TrustedDevicesAreNotListedAsClients) {
  OpenSession("AA:BB:CC:00:00:01", 600, "10.0.0.2");
  OpenSession("AA:BB:CC:00:00:02", 600, "10.0.0.3");
  // The second MAC already has a client from its session. Trusting it takes it out of both the
  // rows and the total, so paging stays consistent.
  ASSERT_EQ(Call("POST", kPath, R"({"mac":"AA:BB:CC:00:00:02","note":"owner"})").status, 201);
  const Json clients = Call("GET", "/api/admin/clients").json();
  EXPECT_EQ(clients["total"], 1);
  ASSERT_EQ(clients["clients"].size(), 1u);
  EXPECT_EQ(clients["clients"][0]["mac"], "AA:BB:CC:00:00:01");
}

TEST_F(TrustedDevicesTest, StoreFailuresAnswer500) {
  // Without its table every read and write of trusted devices fails, which brings out the 500
  // answers.
  ASSERT_TRUE(db->Exec("DROP TABLE trusted_devices"));
  EXPECT_EQ(Call("GET", kPath).error(), "failed to list trusted devices");
  auto added = Call("POST", kPath, R"({"mac":"AA:BB:CC:00:00:09","note":""})");
  EXPECT_EQ(added.status, 500);
  EXPECT_EQ(added.error(), "failed to add trusted device");
  // A device that could not be stored must not reach the firewall either, or the trusted set would
  // hold an entry with no row to remove it by.
  EXPECT_EQ(NftCommandsWith("trusted_macs"), 0u);
}

}  // namespace
}  // namespace quenlark::testing
