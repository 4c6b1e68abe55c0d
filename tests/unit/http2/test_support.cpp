/*
 * Helpers for the HTTP/2 tests. They build the prior-knowledge fixture options, read a request
 * body, and write a response. Gate is a one-way signal built on a cancellation source. The file
 * also provides a temporary file and reproducible pseudo-random bytes.
 */
#include "test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "platform/async/awaitable_cancellation.h"

namespace tallwick::platform::http::http2::testing {

::tallwick::testing::ServerFixtureOptions PriorKnowledge(ServerLimits limits) {
  return {.listeners = {{.http2_prior_knowledge = true, .address = "127.0.0.1"}},
          .io_threads = 1,
          .limits = limits};
}

boost::asio::awaitable<std::string> ReadAllAsync(HttpContext& context, std::size_t chunk) {
  std::string body;
  std::vector<char> buffer(chunk);
  for (;;) {
    // Each read fills at most `chunk` bytes; a return of 0 marks the end of the body.
    const std::size_t n = co_await context.ReadBodyAsync(buffer);
    if (n == 0) break;
    body.append(buffer.data(), n);
  }
  co_return body;
}

boost::asio::awaitable<void> RespondAsync(HttpContext& context, std::string text, int status) {
  context.Response().status = status;
  co_await context.WriteBodyAsync(text);
  // Completing after the body write ends the response.
  co_await context.CompleteAsync();
}

boost::asio::awaitable<void> Gate::WaitAsync() const {
  // Open() cancels source_, so this wait ends once the gate is open and returns at once if it is
  // already open.
  co_await async::WaitForCancellationAsync(source_.Token());
}

TempFile::TempFile(const std::string& content) {
  std::string pattern = "/tmp/h2-test-XXXXXX";
  // mkstemp creates the file and rewrites the X's in place. The descriptor is closed and the file
  // is reopened by path.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  path_ = pattern;
  // The temporary stream is flushed and closed at the end of this statement, before the
  // constructor returns.
  std::ofstream(path_, std::ios::binary) << content;
}

TempFile::~TempFile() {
  ::unlink(path_.c_str());
}

std::string TempFile::Read() const {
  std::ifstream in(path_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string PatternBytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // The seed is spread by a multiplication, then each byte comes from a linear congruential step.
  // The top 8 bits of the state are used because the low bits of such a generator repeat with
  // short periods. The same seed always gives the same bytes.
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

}  // namespace tallwick::platform::http::http2::testing
