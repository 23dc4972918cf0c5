// Login, lock-out and password change over HTTP.
#include <algorithm>
#include <variant>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_fixture.h"
#include "admin/login_attempts.h"
#include "core/schema.h"
#include "core/tokens.h"

namespace quenlark::testing {
namespace {

std::string PasswordBody(const std::string& password) { return JsonText(Json{{"password", password}}); }

class LoginTest : public AdminApiTest {
 protected:
  HttpReply Login(const std::string& password, std::string source = "127.0.0.1",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Anon("POST", "/api/admin/login", PasswordBody(password), std::move(headers), std::move(source));
  }
  void AdvanceSteady(int64_t secs) { steadyNanos += secs * 1'000'000'000; }
  void FailTimes(int n, std::string source = "127.0.0.1") {
    for (int i = 0; i < n; ++i) {
      auto r = Login("wrong", source);
      ASSERT_EQ(r.status, 401);
      ASSERT_EQ(r.error(), "invalid password");
    }
  }
  std::string StoredHash() { return GetSetting(*db, "admin_password_hash").value_or("<read failed>"); }
};

TEST_F(LoginTest, ConfiguredPasswordGivesAdminTokenWithWarning) {
  auto r = Login(kConfiguredPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json().size(), 1u);
  auto claims = VerifyToken(r.json()["token"].get<std::string>(), kSecret);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["sub"], "admin");
  EXPECT_TRUE(log.Has({"WARN", "admin: login via plaintext config password — set a proper password via the setup wizard"}));
  EXPECT_TRUE(log.Has({"INFO", "admin: login successful"}));
}

TEST_F(LoginTest, FiveFailuresLockTheHostOutUntilTheOldestLeavesTheWindow) {
  FailTimes(1);
  AdvanceSteady(10);
  FailTimes(4);
  auto locked = Login(kConfiguredPassword);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.error(), "too many login attempts, please try again in 290 seconds");
  EXPECT_EQ(locked.header("Retry-After"), "290");

  // Locked-out attempts are not counted: a second before the first failure
  // is 300 s old the host is still locked out, then the right password gets in.
  AdvanceSteady(289);
  locked = Login(kConfiguredPassword);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.error(), "too many login attempts, please try again in 1 second");
  AdvanceSteady(1);
  EXPECT_EQ(Login(kConfiguredPassword).status, 200);

  // The success wiped the history: four new failures do not lock out, even
  // though four older ones are still inside the window.
  FailTimes(4);
  EXPECT_EQ(Login(kConfiguredPassword).status, 200);
}

// Each attempt counts when it starts: guesses sent all at once cannot all
// pass the check before the first of them has failed.
TEST_F(LoginTest, ParallelGuessesFromOneHostGetNoMoreThanTheLimit) {
  constexpr int kGuesses = 20;
  std::vector<int> statuses(kGuesses);
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuesses; ++i) {
    guessers.emplace_back([&, i] { statuses[i] = Login("wrong-" + std::to_string(i)).status; });
  }
  for (auto& t : guessers) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kGuesses - 5);
  EXPECT_EQ(Login(kConfiguredPassword).status, 429);
}

TEST(GuessingGroupTest, IPv6IsCountedPerSlash64) {
  struct Case {
    std::string peer;
    std::string group;
  };
  for (const Case& c : {
           Case{"192.168.1.20", "192.168.1.20"},
           Case{"::ffff:10.0.0.7", "10.0.0.7"},
           Case{"2001:db8:1:2::1", "2001:db8:1:2::/64"},
           Case{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
           Case{"2001:0db8:0001:0002:0:0:0:9", "2001:db8:1:2::/64"},
           Case{"fe80::1", "fe80:0:0:0::/64"},
           Case{"not-an-address", "not-an-address"},
       }) {
    EXPECT_EQ(admin::GuessingGroup(c.peer), c.group) << c.peer;
  }
}

bool Passes(admin::LoginAttempts& attempts, const std::string& phone) {
  return std::holds_alternative<admin::LoginAttempts::Attempt>(attempts.Begin(phone));
}

std::chrono::seconds RetryAfter(admin::LoginAttempts& attempts, const std::string& phone) {
  const auto begun = attempts.Begin(phone);
  const auto* refusal = std::get_if<admin::LoginAttempts::Refusal>(&begun);
  return refusal ? refusal->retry_after : std::chrono::seconds(0);
}

TEST(LoginAttemptsTest, AddressesOfOneSlash64ShareOneCount) {
  auto now = std::chrono::steady_clock::time_point{};
  admin::LoginAttempts attempts({.overallFree = 100}, [&] { return now; });
  const auto phone = [](std::string_view ip) { return admin::GuessingPhone("", ip); };
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(Passes(attempts, phone("2001:db8:1:2::" + std::to_string(i)))) << i;
    now += std::chrono::seconds(1);
  }
  EXPECT_FALSE(Passes(attempts, phone("2001:db8:1:2:ffff::99"))) << "a fresh address of the same /64 is locked out too";
  EXPECT_TRUE(Passes(attempts, phone("2001:db8:1:3::1"))) << "the next /64 is another phone";

  // A forgotten attempt (a malformed request) gives its place back.
  auto other = attempts.Begin(phone("10.0.0.9"));
  ASSERT_TRUE(std::holds_alternative<admin::LoginAttempts::Attempt>(other));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Passes(attempts, phone("10.0.0.9")));
  EXPECT_FALSE(Passes(attempts, phone("10.0.0.9"))) << "five counted";
  attempts.Forget(std::get<admin::LoginAttempts::Attempt>(other));
  EXPECT_TRUE(Passes(attempts, phone("10.0.0.9"))) << "four counted after the forgotten one";
  EXPECT_FALSE(Passes(attempts, phone("10.0.0.9")));
}

// Past ten attempts in the window, from whichever phones, each next one waits
// a delay that doubles up to half a minute after the last.
TEST(LoginAttemptsTest, EveryPhoneTogetherWaitsGrowingDelays) {
  auto now = std::chrono::steady_clock::time_point{};
  admin::LoginAttempts attempts({}, [&] { return now; });
  int forged = 0;
  const auto fresh = [&] { return admin::GuessingPhone("02:00:00:00:00:" + std::to_string(10 + forged++), ""); };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Passes(attempts, fresh())) << i;
  for (int64_t expected : {1, 2, 4, 8, 16, 30, 30}) {
    EXPECT_EQ(RetryAfter(attempts, fresh()), std::chrono::seconds(expected));
    now += std::chrono::seconds(expected) - std::chrono::milliseconds(1);
    EXPECT_FALSE(Passes(attempts, fresh())) << "a millisecond early";
    now += std::chrono::milliseconds(1);
    EXPECT_TRUE(Passes(attempts, fresh())) << "after " << expected << " s";
  }
}

// A crowd of forged MACs that asks again the moment Retry-After allows gets
// few guesses per window, and a phone that logged in before is not held up
// by it (while an unknown one waits at most half a minute).
TEST(LoginAttemptsTest, GuessesPerWindowFromACrowdAndTheOwnersPhone) {
  auto now = std::chrono::steady_clock::time_point{};
  admin::LoginAttempts attempts({}, [&] { return now; });
  const std::string owner = admin::GuessingPhone("02:aa:00:00:00:01", "10.0.0.5");
  const auto owners = attempts.Begin(owner);
  attempts.Succeeded(std::get<admin::LoginAttempts::Attempt>(owners));

  int guesses = 0;
  int forged = 0;
  const auto start = now;
  while (now - start < std::chrono::minutes(5)) {
    const std::string phone = admin::GuessingPhone("02:bb:00:00:" + std::to_string(forged++), "");
    const auto begun = attempts.Begin(phone);
    if (const auto* refusal = std::get_if<admin::LoginAttempts::Refusal>(&begun)) {
      EXPECT_LE(refusal->retry_after, std::chrono::seconds(30));
      now += refusal->retry_after;
    } else {
      ++guesses;
    }
  }
  EXPECT_LE(guesses, 25) << "guesses in five minutes from many MACs";
  EXPECT_GE(guesses, 10);
  EXPECT_TRUE(Passes(attempts, owner)) << "the owner's phone is not held by the crowd";
  EXPECT_LE(RetryAfter(attempts, admin::GuessingPhone("02:aa:00:00:00:02", "")), std::chrono::seconds(30));
}

// One phone that takes address after address is still one phone: its MAC in
// the neighbour table is what its attempts count against.
TEST_F(LoginTest, APhoneIsCountedByItsMACWhateverAddressItTakes) {
  for (int i = 10; i < 40; ++i) neighbours["127.0.0." + std::to_string(i)] = "02:51:4c:00:00:99";
  neighbours["127.0.0.50"] = "02:51:4c:00:00:50";
  for (int i = 10; i < 15; ++i) ASSERT_EQ(Login("wrong", "127.0.0." + std::to_string(i)).status, 401) << i;
  for (int i = 15; i < 40; ++i) {
    auto r = Login(i == 39 ? kConfiguredPassword : "wrong", "127.0.0." + std::to_string(i));
    ASSERT_EQ(r.status, 429) << "address " << i << " of the same phone";
  }
  EXPECT_EQ(Login(kConfiguredPassword, "127.0.0.50").status, 200) << "another phone";
}

TEST_F(LoginTest, HostsAreCountedApartAndForwardedForIsIgnored) {
  // Every failure claims another client through the header; they all come
  // from 127.0.0.1 and count against it.
  for (int i = 0; i < 5; ++i) {
    auto r = Login("wrong", "127.0.0.1", {{"X-Forwarded-For", "10.0.0." + std::to_string(10 + i)}});
    ASSERT_EQ(r.status, 401);
  }
  EXPECT_EQ(Login(kConfiguredPassword, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.99"}}).status, 429);
  // Another TCP peer is not affected.
  EXPECT_EQ(Login(kConfiguredPassword, "127.0.0.2").status, 200);
}

TEST_F(LoginTest, FreshMachineRedirectsToSetupAndNeverLocksOut) {
  Restart(AdminSetup{.configuredPassword = ""});
  for (int i = 0; i < 7; ++i) {
    auto r = Login(i % 2 ? "" : "guess");
    ASSERT_EQ(r.status, 401);
    EXPECT_EQ(r.json(), Json::parse(R"({"error":"no password configured — please complete the setup wizard first",
                                        "redirect":"/setup"})"));
  }
}

TEST_F(LoginTest, MalformedBodiesAreRefusedWithoutCounting) {
  for (const char* body : {"", "{", R"({"password": 12345})", R"(["hunter2"])"}) {
    auto r = Anon("POST", "/api/admin/login", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.error(), "invalid request body") << body;
  }
  EXPECT_EQ(Login(kConfiguredPassword).status, 200);
}

TEST_F(LoginTest, PasswordChangeReplacesThePlaintextPassword) {
  const std::string old_token = token;
  auto changed = Call("POST", "/api/admin/settings/password", R"({"current":"hunter2","new":"correct horse"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["success"], "true");
  ASSERT_TRUE(changed.json()["token"].is_string()) << changed.body;

  // Every token signed before the change is refused from now on; the one in
  // the answer carries on.
  auto stale = Call("GET", "/api/admin/dashboard");
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.error(), "invalid or expired token");
  token = changed.json()["token"];
  EXPECT_EQ(Call("GET", "/api/admin/dashboard").status, 200);
  EXPECT_NE(config->Snapshot().Admin.Secret, kSecret) << "the rotated secret is saved with the configuration";
  auto reread = Config::ReadFile(config->path());
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->Snapshot().Admin.Secret, config->Snapshot().Admin.Secret);
  auto fresh_login = Login("correct horse");
  ASSERT_EQ(fresh_login.status, 200);
  token = fresh_login.json()["token"];
  EXPECT_EQ(Call("GET", "/api/admin/dashboard").status, 200);
  token = old_token;
  EXPECT_EQ(Call("GET", "/api/admin/dashboard").status, 401);
  token = changed.json()["token"];
  EXPECT_TRUE(StoredHash().starts_with("$2b$10$")) << StoredHash();
  EXPECT_TRUE(log.Has({"admin: password changed"}));

  auto old = Login(kConfiguredPassword);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.error(), "invalid password");
  EXPECT_EQ(Login("correct horse").status, 200);

  // Now the hash, not the configuration, decides the current password too.
  auto wrong_current = Call("POST", "/api/admin/settings/password", R"({"current":"hunter2","new":"new-pass-1"})");
  EXPECT_EQ(wrong_current.status, 401);
  EXPECT_EQ(wrong_current.error(), "current password is incorrect");
  // The change never counted toward a lock-out.
  EXPECT_EQ(Login("correct horse").status, 200);
}

TEST_F(LoginTest, PasswordChangeRefusals) {
  auto first = Call("POST", "/api/admin/settings/password", R"({"current":"hunter2","new":"first-pass"})");
  ASSERT_EQ(first.status, 200);
  token = first.json()["token"];
  const std::string hash = StoredHash();

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string long73(73, 'p');
  const Case cases[] = {
      {R"({"current":"first-pass","new":""})", 400, "new password is required"},
      {R"({"current":"first-pass"})", 400, "new password is required"},
      {R"({"current":"wrong","new":"second-pass"})", 401, "current password is incorrect"},
      {R"({"current":"first-pass","new":7})", 400, "invalid request body"},
      // The wizard's rule holds for every change.
      {R"({"current":"first-pass","new":"abc"})", 400, "password must be at least 8 characters"},
      {R"({"current":"first-pass","new":"seven77"})", 400, "password must be at least 8 characters"},
      {"not json", 400, "invalid request body"},
      // bcrypt would silently use only the first 72 bytes.
      {R"({"current":"first-pass","new":")" + long73 + R"("})", 500, "failed to hash password"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/admin/settings/password", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
    EXPECT_EQ(StoredHash(), hash) << c.body;
  }
  EXPECT_TRUE(log.Has({"ERROR", "admin: failed to hash password"}));

  const std::string long72(72, 'p');
  ASSERT_EQ(Call("POST", "/api/admin/settings/password", R"({"current":"first-pass","new":")" + long72 + R"("})").status,
            200);
  EXPECT_EQ(Login(long72).status, 200);
  EXPECT_EQ(Login(long72 + "p").status, 401);
}

TEST_F(LoginTest, EveryOtherAdminRouteNeedsTheToken) {
  auto r = Anon("GET", "/api/admin/dashboard");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"missing authorization header"})");
  EXPECT_EQ(Anon("POST", "/api/admin/settings/password", R"({"current":"hunter2","new":"new-pass-1"})").status, 401);
  EXPECT_EQ(StoredHash(), "");
}

TEST_F(LoginTest, UnreadableSettingsTable) {
  ASSERT_TRUE(db->Exec("DROP TABLE settings"));
  auto login = Login(kConfiguredPassword);
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.error(), "internal error");
  EXPECT_TRUE(log.Has({"ERROR", "admin: failed to read password setting"}));

  // For a change a failed read counts as no hash: the configured password
  // is checked, and then the hash cannot be stored.
  EXPECT_EQ(Call("POST", "/api/admin/settings/password", R"({"current":"nope","new":"new-pass-1"})").status, 401);
  auto change = Call("POST", "/api/admin/settings/password", R"({"current":"hunter2","new":"new-pass-1"})");
  EXPECT_EQ(change.status, 500);
  EXPECT_EQ(change.error(), "failed to save password");
}

}  // namespace
}  // namespace quenlark::testing
