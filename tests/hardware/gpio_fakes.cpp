/*
 * Implements the fake edge source and the fake sysfs tree. The test thread queues a delivery,
 * writes to an eventfd and blocks; the detection thread wakes, takes the delivery, empties the
 * eventfd and acknowledges, which lets the test go on. The queue, the acknowledgement count and
 * the remembered arguments are shared between the two threads under one mutex. The sources handed
 * out refer back to their TriggeredEdges, which must therefore outlive the service that uses them.
 */
#include "gpio_fakes.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quenlark::testing {
namespace {

constexpr auto kGuard = std::chrono::seconds(20);  // only against hangs

}  // namespace

// Members of the record that are not wanted are ignored. A missing member is compared as null, so
// it fails against any value except null.
void ExpectFields(const nlohmann::json& record, const nlohmann::json& want) {
  for (const auto& [key, value] : want.items()) {
    EXPECT_EQ(record.value(key, nlohmann::json()), value) << key << " in " << record.dump();
  }
}

class TriggeredSource final : public EdgeSource {
 public:
  explicit TriggeredSource(TriggeredEdges& owner) : owner_(owner) {}
  int fd() const override { return owner_.fd_; }
  uint32_t events() const override { return EPOLLIN | EPOLLET; }
  void Discard() override { drain(); }
  Result<std::vector<EdgeTime>> TakeEdges(EdgeTime woke) override {
    // Taken before drain acknowledges, so that a delivery has left the queue by the time its Raise
    // returns. A queued nullopt and an empty queue both lead to a single edge at the wake-up time.
    auto delivery = owner_.NextDelivery();
    drain();
    if (delivery) return *delivery;
    return std::vector<EdgeTime>{woke};
  }

 private:
  void drain() {
    uint64_t drained;
    // The read resets the counter and must come before the acknowledgement, which allows the next
    // write; a later read could swallow that one. With nothing written it fails at once, as the
    // descriptor is non-blocking, and the acknowledgement still counts.
    [[maybe_unused]] const ssize_t n = ::read(owner_.fd_, &drained, sizeof drained);
    owner_.OnAcknowledge();
  }

  TriggeredEdges& owner_;
};

TriggeredEdges::TriggeredEdges() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("eventfd failed");
}

TriggeredEdges::~TriggeredEdges() { ::close(fd_); }

EdgeSourceOpener TriggeredEdges::Opener() {
  return [this](const std::string& path) -> Result<std::unique_ptr<EdgeSource>> {
    std::lock_guard lock(mu_);
    opened_path_ = path;
    return std::make_unique<TriggeredSource>(*this);
  };
}

std::string TriggeredEdges::opened_path() const {
  std::lock_guard lock(mu_);
  return opened_path_;
}

LineRequester TriggeredEdges::Requester(std::optional<std::string> refuse) {
  return [this, refuse](const std::string& chip, int64_t offset) -> Result<std::unique_ptr<EdgeSource>> {
    std::lock_guard lock(mu_);
    // Stored before the refusal, so a test can also see what a refused request asked for.
    requested_chip_ = chip;
    requested_offset_ = offset;
    if (refuse) return Fail(*refuse);
    return std::make_unique<TriggeredSource>(*this);
  };
}

std::string TriggeredEdges::requested_chip() const {
  std::lock_guard lock(mu_);
  return requested_chip_;
}

int64_t TriggeredEdges::requested_offset() const {
  std::lock_guard lock(mu_);
  return requested_offset_;
}

std::optional<Result<std::vector<EdgeTime>>> TriggeredEdges::NextDelivery() {
  std::lock_guard lock(mu_);
  if (deliveries_.empty()) return std::nullopt;
  auto next = std::move(deliveries_.front());
  deliveries_.pop_front();
  return next;
}

void TriggeredEdges::OnAcknowledge() {
  std::lock_guard lock(mu_);
  ++acks_;
  thread_ = ::pthread_self();
  cv_.notify_all();
}

void TriggeredEdges::Trigger() { Raise(std::nullopt); }

void TriggeredEdges::TriggerStamped(std::vector<int64_t> stamps_ms) {
  std::vector<EdgeTime> stamps;
  for (const int64_t ms : stamps_ms) stamps.push_back(AtMs(ms));
  Raise(std::move(stamps));
}

void TriggeredEdges::FailNextRead(std::string cause) { Raise(Result<std::vector<EdgeTime>>(Fail(std::move(cause)))); }

void TriggeredEdges::Raise(std::optional<Result<std::vector<EdgeTime>>> delivery) {
  int before;
  {
    // The count is read before the write, or a quick acknowledgement would be missed and the wait
    // would be for one too many. The lock ends with this block because the detection thread needs
    // it to take the delivery and acknowledge.
    std::lock_guard lock(mu_);
    before = acks_;
    deliveries_.push_back(std::move(delivery));
  }
  const uint64_t one = 1;
  if (::write(fd_, &one, sizeof one) != sizeof one) throw std::runtime_error("eventfd write failed");
  WaitForAcks(before + 1);
}

void TriggeredEdges::WaitForAcks(int n) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kGuard, [&] { return acks_ >= n; })) throw std::runtime_error("edge never acknowledged");
}

pthread_t TriggeredEdges::detection_thread() const {
  std::lock_guard lock(mu_);
  return thread_;
}

// The starting values "out" and "none" differ from the "in" and "falling" the service writes, so a
// skipped write shows.
FakeSysfs::FakeSysfs(int64_t pin) {
  const std::string gpio = "gpio/gpio" + std::to_string(pin) + "/";
  dir_.Write(gpio + "direction", "out\n");
  dir_.Write(gpio + "edge", "none\n");
  dir_.Write(gpio + "value", "1\n");
}

void FakeSysfs::AddChip(int64_t base, int64_t ngpio, const std::string& label, int64_t n) {
  const std::string entry = "gpio/gpiochip" + std::to_string(base) + "/";
  dir_.Write(entry + "base", std::to_string(base) + "\n");
  dir_.Write(entry + "ngpio", std::to_string(ngpio) + "\n");
  dir_.Write(entry + "label", label + "\n");
  const auto controller = dir_.path() / "devices" / label;
  std::filesystem::create_directories(controller / ("gpiochip" + std::to_string(n)));
  // The link needs the entry folder that the writes above created. A second chip with the same
  // base would throw here, as the link already exists.
  std::filesystem::create_directory_symlink(controller, dir_.path() / entry / "device");
  dir_.Write("dev/gpiochip" + std::to_string(n), "");
}

std::string FakeSysfs::Read(std::string_view relative) const { return TempDir::Read(dir_.path() / "gpio" / relative); }

}  // namespace quenlark::testing
