// A CommandRunner that runs the program "nft" inside this process through
// libnftables, and hands every other program to a wrapped runner. Callers
// keep the argument lists they would give the `nft` tool:
//   - `-f FILE` runs the file as one transaction, as `nft -f FILE` does;
//   - arguments that hold no option are joined with spaces into one command
//     text, as the tool joins its argv;
//   - `-j` before such arguments prints the output as JSON, as the tool's does;
//   - any other option goes to the wrapped runner's `nft` process.
// The outcome follows CommandRunner's contract as the tool's would: the
// output nft printed, or the error "nft [args]: exit status 1 (stderr: ...)"
// holding the text the tool would have printed to standard error.
//
// The libnftables context opens its netlink socket when the runner is made:
// the runner talks to the network namespace of the thread that made it.
//
// Thread-safety: Run may be called from any thread; one context is not
// thread-safe, so commands run one at a time under `mu_`.
#pragma once

#include <string>

#include "core/command.h"
#include "core/thread_annotations.h"

struct nft_ctx;

namespace quenlark {

class NftablesRunner final : public CommandRunner {
 public:
  // `others` must outlive the runner (production: a ProcessRunner).
  explicit NftablesRunner(CommandRunner& others);
  // Whether this process can open nftables' netlink socket. The library ends
  // the whole process when it cannot (under qemu-user, say), so check first.
  static bool Usable();
  ~NftablesRunner() override;
  NftablesRunner(const NftablesRunner&) = delete;
  NftablesRunner& operator=(const NftablesRunner&) = delete;

  [[nodiscard]] Result<std::string> Run(const std::string& name, const Args& args) override QL_EXCLUDES(mu_);

 private:
  CommandRunner& others_;
  Mutex mu_;
  nft_ctx* ctx_ QL_GUARDED_BY(mu_);
};

}  // namespace quenlark
