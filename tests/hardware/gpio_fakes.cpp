#include "gpio_fakes.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

namespace quenlark::testing {
namespace {

constexpr auto kGuard = std::chrono::seconds(20);  // only against hangs

}  // namespace

CapturedLog::CapturedLog()
    : logger_(std::make_shared<Logger>(LogFormat::kJson, LogLevel::kDebug, [this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
        cv_.notify_all();
      })) {}

std::vector<nlohmann::json> CapturedLog::Records() const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> records;
  for (const auto& line : lines_) records.push_back(nlohmann::json::parse(line));
  return records;
}

std::vector<nlohmann::json> CapturedLog::All(std::string_view msg) const {
  std::vector<nlohmann::json> found;
  for (auto& record : Records()) {
    if (record["msg"] == msg) found.push_back(std::move(record));
  }
  return found;
}

std::optional<nlohmann::json> CapturedLog::WaitFor(std::string_view msg) const {
  std::unique_lock lock(mu_);
  std::optional<nlohmann::json> found;
  cv_.wait_for(lock, kGuard, [&] {
    for (const auto& line : lines_) {
      auto record = nlohmann::json::parse(line);
      if (record["msg"] == msg) {
        found = std::move(record);
        return true;
      }
    }
    return false;
  });
  return found;
}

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
  void Acknowledge() override {
    uint64_t drained;
    [[maybe_unused]] const ssize_t n = ::read(owner_.fd_, &drained, sizeof drained);
    owner_.OnAcknowledge();
  }

 private:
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

void TriggeredEdges::OnAcknowledge() {
  std::lock_guard lock(mu_);
  ++acks_;
  thread_ = ::pthread_self();
  cv_.notify_all();
}

void TriggeredEdges::Trigger() {
  int before;
  {
    std::lock_guard lock(mu_);
    before = acks_;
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

FakeSysfs::FakeSysfs(int64_t pin) {
  const std::string gpio = "gpio/gpio" + std::to_string(pin) + "/";
  dir_.Write(gpio + "direction", "out\n");
  dir_.Write(gpio + "edge", "none\n");
  dir_.Write(gpio + "value", "1\n");
}

std::string FakeSysfs::Read(std::string_view relative) const { return TempDir::Read(dir_.path() / "gpio" / relative); }

}  // namespace quenlark::testing
