/*
 * Picks a console command from the arguments, runs it and turns the outcome into an exit status.
 * The set-up code comes from SetupCode and goes to stdout or, at boot, to the console device. A
 * new password is read, checked and hashed before the database is touched, so rejected input
 * changes nothing.
 */
#include "setup/console_commands.h"

#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "core/config.h"
#include "core/database.h"
#include "core/password.h"
#include "core/schema.h"
#include "setup/setup_code.h"

namespace quenlark::setup {

namespace {

constexpr const char* kUsage =
    "usage: quenlark                       run the server\n"
    "       quenlark setup-code [--boot]   show the set-up code\n"
    "       quenlark reset-password        set a new admin password\n";

// The LAN address phones reach the set-up page at, from the configuration.
std::string SetupPageAddress(const std::string& config_file) {
  auto config = Config::ReadFile(config_file);
  // An unreadable configuration and an empty address end alike: the text describes the address in
  // words, and the code is still shown.
  const std::string ip = config ? (*config)->Snapshot().Network.LAN.IP : "";
  return ip.empty() ? "/setup on the machine's LAN address" : "http://" + ip + "/setup";
}

std::string CodeText(const std::string& code, const ConsolePaths& paths, const std::filesystem::path& file) {
  return "Set-up code: " + code + "\n" + "To set this machine up, join its Wi-Fi (or its LAN) with a phone, open " +
         SetupPageAddress(paths.configFile) + " and type the code.\n" + "The code also sets a new admin password "
         "when the old one is forgotten. It is kept in " + file.string() + ".\n";
}

// Whether the machine still waits for its first set-up. No database yet
// means it does; an unreadable one is taken as set up (nothing is shown).
bool WaitsForSetup(const std::string& database_file) {
  std::error_code ec;
  // `exists` returns false for a missing file and for a failed check alike; `ec` is set only by
  // the failure, which then counts as set up.
  if (!std::filesystem::exists(database_file, ec)) return !ec;
  auto db = Database::Open(database_file, 1);
  return db && IsFirstBoot(**db);
}

int ShowSetupCode(bool boot, const ConsolePaths& paths) {
  // Returns before SetupCode is used, so a boot of a machine already set up prints nothing, makes
  // no code file and still exits 0.
  if (boot && !WaitsForSetup(paths.databaseFile)) return 0;
  SetupCode code(SetupCodeFileFor(paths.configFile));
  auto shown = code.Ensure();
  if (!shown) {
    std::cerr << "quenlark: cannot make the set-up code: " << shown.error().message() << "\n";
    return 1;
  }
  const std::string text = CodeText(*shown, paths, code.file());
  if (!boot) {
    std::cout << text << std::flush;
    return 0;
  }
  std::ofstream console(paths.console, std::ios::app);
  console << "\n" << text << "\n" << std::flush;
  // Tested after the flush, so a console that could not be opened and a write that failed both end
  // here.
  if (!console) {
    std::cerr << "quenlark: cannot write to " << paths.console << "\n";
    return 1;
  }
  return 0;
}

// One line from stdin; on a terminal the prompt goes to stderr and the
// typing is not echoed.
std::optional<std::string> ReadSecretLine(const char* prompt) {
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (tty) {
    std::cerr << prompt << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    // Only the copy loses ECHO; `saved` stays as read, to put the terminal back afterwards.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  // Comes before the result is looked at, so the terminal gets its echo back at end of input too.
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  // An empty line is still a line and goes on to the caller's checks, as does a last line without
  // a newline. Only end of input with nothing read, or a failed read, gives nullopt.
  if (!got) return std::nullopt;
  return line;
}

int ResetPassword(const ConsolePaths& paths) {
  auto password = ReadSecretLine("New admin password: ");
  if (!password) {
    std::cerr << "quenlark: no password given; nothing changed.\n";
    return 1;
  }
  // Piped input is read once, without a repeat. On a terminal, end of input at the second prompt
  // gives nullopt, which differs from any password and so counts as a mismatch.
  if (::isatty(STDIN_FILENO) == 1 && ReadSecretLine("The same again: ") != password) {
    std::cerr << "quenlark: the two passwords differ; nothing changed.\n";
    return 1;
  }
  if (auto strong = ValidateNewPassword(*password); !strong) {
    std::cerr << "quenlark: " << strong.error().message() << "; nothing changed.\n";
    return 1;
  }
  auto hash = HashPassword(*password);
  auto db = Database::Open(paths.databaseFile, 1);
  if (!hash || !db) {
    std::cerr << "quenlark: cannot set the password: " << (hash ? db.error() : hash.error()).message() << "\n";
    return 1;
  }
  auto stored = autoMigrate(**db);
  // Skipped when the migration failed; `stored` then still carries that error for the message
  // below.
  if (stored) stored = SetSetting(**db, "admin_password_hash", *hash, "auth");
  if (!stored) {
    std::cerr << "quenlark: cannot set the password: " << stored.error().message() << "\n";
    return 1;
  }
  std::cout << "The admin password is set. Sign in to the admin app with it.\n";
  return 0;
}

}  // namespace

int RunConsoleCommand(const std::vector<std::string>& args, const ConsolePaths& paths) {
  // Each command matches only with its exact number of arguments: "setup-code --boot x" or an
  // empty list falls through to the usage text and status 2.
  if (args.size() == 1 && args[0] == "setup-code") return ShowSetupCode(false, paths);
  if (args.size() == 2 && args[0] == "setup-code" && args[1] == "--boot") return ShowSetupCode(true, paths);
  if (args.size() == 1 && args[0] == "reset-password") return ResetPassword(paths);
  std::cerr << kUsage;
  return 2;
}

}  // namespace quenlark::setup
