// The set-up code: its file, how typed codes match, and the wizard's and the
// password reset's refusals without it, over the real router, a real SQLite
// file and a real configuration file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <regex>
#include <set>

#include "core/password.h"
#include "core/schema.h"
#include "setup/setup_fixture.h"
#include "web/web_test_util.h"

namespace quenlark::testing {
namespace {

using namespace std::chrono_literals;

// Keeps the permission bits and drops the file type. A file that cannot be read gives 0, which no
// check for 0600 accepts.
unsigned FileMode(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Walks the code through its whole life: made on first use, read back unchanged by a second
// object, removed, then made anew. The file is the only link between the two objects.
TEST(SetupCodeFile, MadeOnceRootOnlyAndKeptUntilRemoved) {
  TempDir dir;
  const auto file = setup::SetupCodeFileFor(dir.Path("config/quenlark.json"));
  std::filesystem::create_directories(file.parent_path());
  ASSERT_EQ(file.string(), dir.Path("config/setup-code"));

  setup::SetupCode first(file);
  auto made = first.Ensure();
  ASSERT_TRUE(made) << made.error().message();
  // Two groups of four with a dash. The letters I, L and O and the digits 0 and 1 are left out, as
  // they are easily mixed up when read aloud or copied.
  EXPECT_TRUE(std::regex_match(*made, std::regex("[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}"))) << *made;
  EXPECT_EQ(FileMode(file), 0600u);
  EXPECT_EQ(TempDir::Read(file), *made + "\n");

  // Another process (the server after the console command) reads the same code.
  setup::SetupCode again(file);
  EXPECT_EQ(again.Ensure().value_or(""), *made);

  ASSERT_TRUE(again.Remove());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(again.Remove()) << "a missing file is not an error";
  // The same object has to make a new code after Remove, so it must not hold on to the one it read
  // earlier.
  auto renewed = again.Ensure();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *made);
  EXPECT_FALSE(again.Matches(*made));
}

TEST(SetupCodeFile, CodesDiffer) {
  TempDir dir;
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    setup::SetupCode code(dir.Path("code-" + std::to_string(i)));
    // A failed Ensure adds an empty string, so two failures would collapse into one entry and the
    // size would fall below 20.
    seen.insert(code.Ensure().value_or(""));
  }
  EXPECT_EQ(seen.size(), 20u);
}

// Content that does not have the shape of a code is not kept. The new one has 9 characters, eight
// plus the dash, and the file ends up with mode 0600 whatever it had before.
TEST(SetupCodeFile, ADamagedFileIsReplaced) {
  TempDir dir;
  const auto file = dir.Write("setup-code", "ABC\n");
  setup::SetupCode code(file);
  auto made = code.Ensure();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 9u);
  EXPECT_EQ(TempDir::Read(file), *made + "\n");
  EXPECT_EQ(FileMode(file), 0600u);
}

TEST(SetupCodeFile, AFolderThatCannotBeWrittenIsAnError) {
  // Folders cannot be created under /proc, not even by root, so this fails whichever user runs the
  // tests.
  setup::SetupCode code("/proc/no-such-folder/setup-code");
  EXPECT_FALSE(code.Ensure());
  // With no code to compare against, nothing matches. An empty entry must not count as equal to a
  // missing code.
  EXPECT_FALSE(code.Matches(""));
}

// The file is written by hand and Ensure is not called, so Matches has to read it by itself. Case,
// dashes and white space are ignored, but a missing, extra or different character is still
// refused.
TEST(SetupCodeFile, TypedCodesMatchWithoutCaseSpacesOrDashes) {
  TempDir dir;
  setup::SetupCode code(dir.Write("setup-code", "K7MP-3QXR\n"));
  struct Case {
    std::string typed;
    bool matches;
  };
  for (const Case& c : {Case{"K7MP-3QXR", true}, Case{"k7mp3qxr", true}, Case{" k7mp 3qxr ", true},
                        Case{"K7MP-3QX", false}, Case{"K7MP-3QXRR", false}, Case{"K7MP-3QXS", false},
                        Case{"", false}, Case{"K7MP-3QXR\n", true}}) {
    EXPECT_EQ(code.Matches(c.typed), c.matches) << "[" << c.typed << "]";
  }
}

// Sends requests through the real router, so the checks on the code, the peer and the password run
// in the order a browser would meet them.
class SetupCodeTest : public SetupTest {
 protected:
  // A request from `peer`, as the server hands it over.
  web::Response Post(const std::string& path, const Json& body, const std::string& peer = "10.0.0.23:40000") {
    web::Request req = MakeRequest("POST", path, {{"Content-Type", "application/json"}}, peer);
    req.body = body.dump();
    web::Response res;
    router->Serve(req, res);
    return res;
  }
  // Everything but the code is valid, so a refusal can only come from the code.
  static Json SaveBody(const std::string& code) {
    return Json{{"adminPassword", "owner-pass-1"}, {"machineName", "Shop"}, {"setupCode", code}};
  }
  std::string ErrorOf(const web::Response& res) const { return Json::parse(res.body).value("error", ""); }
};

// A missing code and an empty one get the same answer, a wrong one gets another, and each says
// where the file is. These three refusals stay below the five that lock a peer out, so the right
// code still works afterwards.
TEST_F(SetupCodeTest, TheWizardNeedsTheCode) {
  struct Case {
    Json body;
    std::string error_start;
  };
  const Json without = {{"adminPassword", "owner-pass-1"}, {"machineName", "Shop"}};
  for (const Case& c : {Case{without, "Type the set-up code."}, Case{SaveBody(""), "Type the set-up code."},
                        Case{SaveBody("AAAA-AAAA"), "That is not this machine's set-up code."}}) {
    const web::Response res = Post("/setup", c.body);
    EXPECT_EQ(res.status, 403) << c.body.dump();
    // rfind with position 0 tests whether the message starts with this text; the rest of it holds
    // the file's path.
    EXPECT_EQ(ErrorOf(res).rfind(c.error_start, 0), 0u) << res.body;
    EXPECT_NE(ErrorOf(res).find(code->file().string()), std::string::npos) << "says where the code is";
  }
  ExpectUnchanged();

  // The code is accepted in small letters here too, as the wizard uses the same matching as the
  // file tests.
  std::string typed = setupCode;
  std::transform(typed.begin(), typed.end(), typed.begin(), ::tolower);
  const web::Response res = Post("/setup", SaveBody(typed));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(IsFirstBoot(*db));
  EXPECT_TRUE(CheckPassword("owner-pass-1", Setting("admin_password_hash")));
}

// Five wrong codes from one address are answered with 403; from then on even the right one gets
// 429. The wizard and the password reset share the count, so switching between them gains no extra
// tries.
TEST_F(SetupCodeTest, WrongCodesFromOnePeerLockItOutForTheWindow) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Post("/setup", SaveBody("WRONG-" + std::to_string(i))).status, 403);
  // Even the right code waits now, and so does the password reset.
  const web::Response locked = Post("/setup", SaveBody(setupCode));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(ErrorOf(locked), "Too many wrong set-up codes. Wait 15 minutes, then try again.");
  EXPECT_EQ(Post("/setup/password", {{"setupCode", setupCode}, {"newPassword", "another-pass"}}).status, 429);
  ExpectUnchanged();

  // Another peer is not held up by this one.
  EXPECT_EQ(Post("/setup", SaveBody("WRONG-X"), "10.0.0.99:5000").status, 403);

  // All attempts were made at the same clock instant, so one second past 15 minutes puts every one
  // of them outside the window.
  clock += 15min + 1s;
  EXPECT_EQ(Post("/setup", SaveBody(setupCode)).status, 200);
}

TEST_F(SetupCodeTest, WrongCodesFromManyPeersAreCountedTogether) {
  // A phone can take any number of LAN addresses: past twenty together,
  // every next attempt waits.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Post("/setup", SaveBody("WRONG"), "10.0.1." + std::to_string(i + 1) + ":4000").status, 403) << i;
  }
  // This address has not tried before and sends the right code, so the 429 can only come from the
  // total of twenty. Each earlier peer made a single attempt, far below its own limit of five.
  EXPECT_EQ(Post("/setup", SaveBody(setupCode), "10.0.2.1:4000").status, 429);
  ExpectUnchanged();
  clock += 16min;
  EXPECT_EQ(Post("/setup", SaveBody(setupCode), "10.0.2.1:4000").status, 200);
}

TEST_F(SetupCodeTest, TheCodeSetsANewPasswordAfterSetUp) {
  // Set-up is finished first, to show that the same code still works for a reset after the wizard
  // is done.
  ASSERT_EQ(Post("/setup", SaveBody(setupCode)).status, 200);
  const std::string secret_before = config->Snapshot().Admin.Secret;

  const web::Response wrong = Post("/setup/password", {{"setupCode", "AAAA-AAAA"}, {"newPassword", "forgotten-1"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_TRUE(CheckPassword("owner-pass-1", Setting("admin_password_hash")));

  // The right code does not excuse a weak password: "short" has 5 characters and 8 are needed. The
  // answer is 400, not 403, which tells the owner that the code was fine.
  const web::Response weak = Post("/setup/password", {{"setupCode", setupCode}, {"newPassword", "short"}});
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(ErrorOf(weak), "password must be at least 8 characters");

  const web::Response done = Post("/setup/password", {{"setupCode", setupCode}, {"newPassword", "remembered-1"}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(CheckPassword("remembered-1", Setting("admin_password_hash")));
  EXPECT_FALSE(CheckPassword("owner-pass-1", Setting("admin_password_hash")));
  // Whoever signed in with the old password is signed out.
  EXPECT_NE(config->Snapshot().Admin.Secret, secret_before);
  // The new secret must also be in the configuration file. If it changed only in memory, a restart
  // would bring the old one back, and the old sign-ins with it.
  EXPECT_NE(TempDir::Read(configPath).find(config->Snapshot().Admin.Secret), std::string::npos);
}

// The code is right and only the Origin header points to another site, yet the request is refused.
// The resets above send no Origin at all and pass, so it is a foreign one that is turned away.
TEST_F(SetupCodeTest, OnlyTheMachinesOwnPagesMayResetThePassword) {
  web::Request req = MakeRequest("POST", "/setup/password",
                                 {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}});
  req.body = Json{{"setupCode", setupCode}, {"newPassword", "remembered-1"}}.dump();
  web::Response res;
  router->Serve(req, res);
  EXPECT_EQ(res.status, 403);
  // Set-up has not run in this test, so the setting is still empty; any hash here would mean the
  // refused request had written one.
  EXPECT_EQ(Setting("admin_password_hash"), "");
}

}  // namespace
}  // namespace quenlark::testing
