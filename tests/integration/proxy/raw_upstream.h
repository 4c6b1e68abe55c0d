#pragma once

// A recording upstream for the proxy tests on 127.0.0.1 (an ephemeral port): it keeps every byte
// it receives, finds the requests in them with the tests' own framer (raw_http.h) and answers
// each with 200 and a body naming the request line and Host, keeping the connection, unless a
// script gives another answer (a 101, a response with an unusual framing...). The answers come
// from a thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallwick::testing {

struct UpstreamRequest {
  std::string line{};  // the request line
  std::string host{};  // the Host field's values (joined with ", "), empty without one
  std::string head{};
  std::string body{};
  std::string trailers{};
  std::size_t connection = 0;  // which connection it came on, counted from 1
};

// A scripted answer: bytes to send as they stand, and whether the connection ends after them.
struct UpstreamAnswer {
  std::string bytes;
  bool close = false;
};
using UpstreamScript = std::function<std::optional<UpstreamAnswer>(const UpstreamRequest&)>;

class RawUpstream {
 public:
  RawUpstream();
  ~RawUpstream();
  RawUpstream(const RawUpstream&) = delete;
  RawUpstream& operator=(const RawUpstream&) = delete;

  std::uint16_t Port() const noexcept;
  std::string Address() const;  // "http://127.0.0.1:<port>"

  // Asked for every request; where it gives no answer, the usual 200 goes out.
  void SetScript(UpstreamScript script);
  // Forgets what was received so far (connections stay open).
  void Clear();

  std::vector<UpstreamRequest> Requests() const;
  // "<request line> host=<Host>" of each complete request, in the order they arrived.
  std::vector<std::string> Summary() const;
  // Every byte received since the last Clear, connection after connection.
  std::string Raw() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tallwick::testing
