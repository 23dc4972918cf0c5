/*
 * Routes each command either to a single libnftables context or to the wrapped runner. Run decides
 * from the program name and arguments before taking the lock, so delegated commands never wait for
 * nft ones. The context lives as long as the runner, and its output flags and buffers are shared
 * by successive commands, so each command must leave them as it found them.
 */
#include "network/nftables_runner.h"

#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <span>

namespace quenlark {
namespace {

std::string Text(const char* buffer) { return buffer == nullptr ? "" : buffer; }

}  // namespace

bool NftablesRunner::Usable() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

NftablesRunner::NftablesRunner(CommandRunner& others) : others_(others) {
  // No other thread can know the object yet; the lock is taken because `ctx_` is declared guarded
  // by it.
  MutexLock lock(mu_);
  ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
  // Output and errors are collected per command instead of reaching this
  // process's own stdout and stderr.
  if (ctx_ != nullptr) {
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
}

NftablesRunner::~NftablesRunner() {
  MutexLock lock(mu_);
  if (ctx_ != nullptr) nft_ctx_free(ctx_);
}

Result<std::string> NftablesRunner::Run(const std::string& name, const Args& args) {
  const bool from_file = args.size() == 2 && args[0] == "-f";
  const bool json = !args.empty() && args[0] == "-j";
  const std::span<const std::string> words = json ? std::span(args).subspan(1) : std::span(args);
  // `{"-j", "list", "ruleset"}` runs here as "list ruleset", while `{"-a", "list", "ruleset"}` is
  // delegated, as is any command with a later word starting with "-".
  const bool options = std::ranges::any_of(words, [](const std::string& a) { return a.starts_with("-"); });
  if (name != "nft" || (options && !from_file)) return others_.Run(name, args);

  MutexLock lock(mu_);
  if (ctx_ == nullptr) return Fail(DescribeFailure(name, args, "libnftables: cannot create a context", ""));
  int status = 0;
  if (from_file) {
    status = nft_run_cmd_from_filename(ctx_, args[1].c_str());
  } else {
    std::string text;
    for (const auto& a : words) text += (text.empty() ? "" : " ") + a;
    const unsigned flags = nft_ctx_output_get_flags(ctx_);
    if (json) nft_ctx_output_set_flags(ctx_, flags | NFT_CTX_OUTPUT_JSON);
    status = nft_run_cmd_from_buffer(ctx_, text.c_str());
    // Restored whatever the status, or later commands would print JSON too.
    nft_ctx_output_set_flags(ctx_, flags);
  }
  // Reading a buffer hands it over and starts the next one empty.
  std::string out = Text(nft_ctx_get_output_buffer(ctx_));
  // Read on success as well, so leftover text cannot appear in a later command's error.
  const std::string err = Text(nft_ctx_get_error_buffer(ctx_));
  // The tool exits 1 on every failure of a command.
  if (status != 0) return Fail(DescribeFailure(name, args, "exit status 1", err));
  return out;
}

}  // namespace quenlark
