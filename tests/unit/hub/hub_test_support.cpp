/*
 * Provides helpers for the hub tests: a short pause, and a retry policy that hands out delays from
 * a fixed list and records every question. Also a conversion of a stored exception to text, and a
 * fixture holding a test root authority and a client certificate issued by it. Options builds
 * connection settings aimed at a test server that trust only that root.
 */
#include "hub_test_support.h"

#include "platform/async/awaitable_cancellation.h"

namespace tallwick::platform::hub::testing {

boost::asio::awaitable<void> Pause() {
  co_await async::DelayAsync(2ms, {});
}

// The call is recorded under the mutex before answering. The retry count indexes the delay list,
// so with {0ms, 10ms} counts 0 and 1 get a delay and count 2 gets nullopt, which ends
// reconnection.
std::optional<std::chrono::milliseconds> ListRetryPolicy::NextRetryDelay(
    const RetryContext& context) const {
  const std::lock_guard lock(mutex_);
  calls_.push_back({context.PreviousRetryCount, context.ElapsedTime, What(context.RetryReason)});
  const auto index = static_cast<std::size_t>(context.PreviousRetryCount);
  if (index >= delays_.size()) return std::nullopt;
  return delays_[index];
}

std::vector<ListRetryPolicy::Call> ListRetryPolicy::Calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

// Gives an empty string for a null pointer, and "?" for a thrown value that is not a
// std::exception.
std::string What(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "?";
  }
}

HubTest::HubTest()
    : authority(tallwick::testing::TestCa::CreateRoot("Hub Test Root CA")),
      client_certificate(authority.IssueClient("hub-test-worker")) {}

// The server check bumps the shared counter on every call. It accepts a certificate only when the
// host name matches and the leaf's issuer equals the test root's subject.
HubConnectionOptions HubTest::Options(const TestHubServer& server, const std::string& path) {
  HubConnectionOptions options{.url = *net::Uri::TryCreateAbsolute(server.Url(path))};
  const std::string root_subject = authority.Root().Subject();
  options.transport.server_certificate_check =
      [root_subject, checks = certificate_checks](const http::client::ServerCertificateInfo& info) {
        ++*checks;
        return info.host_name_matches && info.leaf.Issuer() == root_subject;
      };
  options.transport.client_certificate = [certificate = client_certificate] {
    return std::optional<crypto::Certificate>(certificate);
  };
  options.keep_alive_interval = 15s;
  options.server_timeout = 30s;
  options.handshake_timeout = 5s;
  return options;
}

}  // namespace tallwick::platform::hub::testing
