// What the updater's tests share: the HTTPS fake serving an update service, offers and their
// installers, a clock whose waits end when the test says so, and an updater wired to all that.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client-vh/tests/bridge_test_support.h"
#include "client-vh/update/updater.h"
#include "core/async/as_result.h"
#include "core/tests/temp_data_env.h"
#include "core/text/hex.h"
#include "core/text/json_writer.h"
#include "platform/net/https.h"
#include "testkit/log/captured_log.h"
#include "testkit/net/https_fake.h"

namespace larkspool::client_vh::test_support {

inline const std::string update_path = "/api/v1/update";

inline std::string sha256_hex(const std::string& data) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return core::hex_lower(ByteView(digest, length));
}

// The service's reply offering `version`, as the service would write it.
struct OfferText {
  std::string version = "1.0.2";
  std::string filename = "larkspool-setup-1.0.2.sh";
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  bool mandatory = false;

  std::string json() const {
    std::string out = "{\"update_available\":true,\"version\":" + core::json_escape_into(version) +
                      ",\"filename\":" + core::json_escape_into(filename) + ",\"url\":" + core::json_escape_into(url) +
                      ",\"sha256\":" + core::json_escape_into(sha256);
    if (size != 0) out += ",\"size\":" + std::to_string(size);
    out += std::string(",\"mandatory\":") + (mandatory ? "true" : "false") + "}";
    return out;
  }
};

inline testkit::FakeReply json_reply(std::string body, int status = 200) {
  testkit::FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = {{"Content-Type", "application/json"}};
  return reply;
}

// An update service on the HTTPS fake, trusted through its authority's file alone.
class FakeUpdateService {
 public:
  explicit FakeUpdateService(const core::test_support::TempPlaces& temp) {
    auto started = testkit::HttpsFake::start(temp.root() / "fake-service");
    if (!started) throw std::runtime_error(started.error().detail);
    fake_ = std::move(*started);
  }

  testkit::HttpsFake& fake() { return *fake_; }
  UpdateService service() const {
    UpdateService s;
    s.base = fake_->base_url() + "/api/v1";
    s.ca_file = fake_->ca_file().string();
    return s;
  }
  std::string url(const std::string& path) const { return fake_->base_url() + path; }

  void answer(std::string body, int status = 200) {
    fake_->set_reply(update_path, json_reply(std::move(body), status));
  }
  void answer_up_to_date() { answer("{\"update_available\":false}"); }

  // Where the fake serves an installer of that name.
  static std::string file_path(const std::string& filename) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string path = "/files/";
    for (unsigned char c : filename) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        path.push_back(static_cast<char>(c));
      } else {
        path += '%';
        path.push_back(hex[c >> 4]);
        path.push_back(hex[c & 0x0F]);
      }
    }
    return path;
  }

  // Offers the installer at file_path(filename) and answers the check with the offer.
  OfferText offer(const std::string& installer, OfferText text = {}) {
    text.url = url(file_path(text.filename));
    if (text.sha256.empty()) text.sha256 = sha256_hex(installer);
    testkit::FakeReply file;
    file.body = installer;
    fake_->set_reply(file_path(text.filename), file);
    answer(text.json());
    return text;
  }

  std::size_t requests_for(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& r : fake_->requests())
      if (r.path == path) ++count;
    return count;
  }

 private:
  std::unique_ptr<testkit::HttpsFake> fake_;
};

// The updater's clock for tests: the sleeps listed in `released` run out at once, every other
// one waits for release(); the unix time moves by each finished sleep unless frozen.
class FakeUpdateClock final : public UpdateClock {
 public:
  explicit FakeUpdateClock(std::uint64_t start) : unix_(start) {}

  std::atomic<bool> frozen{false};
  // Called as each sleep is asked for, with its index; tests note what they need there.
  std::function<void(std::size_t)> on_sleep;

  std::uint64_t unix_seconds() override { return unix_.load(); }
  void set_unix(std::uint64_t value) { unix_.store(value); }

  asio::awaitable<void> sleep_for(std::chrono::seconds duration) override {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      std::chrono::steady_clock::time_point::max());
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = sleeps_.size();
      if (on_sleep) on_sleep(index);  // before the sleep shows, so a waiting test sees what it noted
      sleeps_.push_back(duration);
      if (index < released_)
        timer->expires_after(std::chrono::seconds(0));
      else
        waiting_[index] = timer;
    }
    asked_.notify_all();
    auto [ec] = co_await timer->async_wait(core::as_result);
    bool released;
    {
      std::lock_guard lock(mutex_);
      released = index < released_;
    }
    if (ec && !released) throw asio::system_error(ec);  // the task itself was cancelled
    if (!frozen) unix_ += static_cast<std::uint64_t>(duration.count());
  }

  // Lets every sleep with an index below `count` run out, now or when it is asked for.
  void release(std::size_t count) {
    std::lock_guard lock(mutex_);
    released_ = std::max(released_, count);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->first >= released_) break;
      if (auto timer = it->second.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      it = waiting_.erase(it);
    }
  }

  // Waits until the sleep with this index has been asked for; false when the guard passes.
  bool wait_for_sleep(std::size_t index, std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return asked_.wait_for(lock, guard, [&] { return sleeps_.size() > index; });
  }

  std::vector<std::chrono::seconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::atomic<std::uint64_t> unix_;
  mutable std::mutex mutex_;
  std::condition_variable asked_;
  std::vector<std::chrono::seconds> sleeps_;
  // Weak: a timer must not outlive the runtime that its waiting task belongs to.
  std::map<std::size_t, std::weak_ptr<asio::steady_timer>> waiting_;
  std::size_t released_ = 0;
};

// The neighbours' cells, as plain atomics the test sets.
struct FakeNeighbours {
  std::atomic<bool> attachment{false};
  std::atomic<bool> streaming{false};

  UpdaterNeighbours accessors() {
    UpdaterNeighbours n;
    n.attachment_active = [this] { return attachment.load(); };
    n.streaming_session = [this] { return streaming.load(); };
    return n;
  }
};

// An updater against the fake service, with its own runtime thread and blocking pool. Members
// end in an order that lets blocking jobs finish before what they touch goes.
struct UpdaterRig {
  static constexpr std::uint64_t start_unix = 1700000000;

  core::test_support::TempPlaces temp;
  FakeUpdateService service{temp};
  std::shared_ptr<FakeUpdateClock> clock = std::make_shared<FakeUpdateClock>(start_unix);
  FakeNeighbours neighbours;
  testkit::CapturedLog log;
  fs::path updates = temp.data() / "updates";
  IoThread io;
  std::unique_ptr<Updater> updater;
  core::BlockingPool pool{4, log.log()};

  UpdaterRig() {
    UpdaterConfig config{.log = log.log()};
    config.service = service.service();
    config.service.limits.check_overall = std::chrono::seconds(3);
    config.updates_dir = updates;
    config.clock = clock;
    config.pool = [this]() -> core::BlockingPool& { return pool; };
    config.neighbours = neighbours.accessors();
    updater = std::make_unique<Updater>(std::move(config));
  }
  ~UpdaterRig() {
    io.cancel_all();
    io.stop();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = io.spawn(std::move(task));
    return wait_result(future);
  }
  void check_now() { run(updater->update_check_now_task()); }
  std::string status() { return updater->update_status_json(); }
};

}  // namespace larkspool::client_vh::test_support
