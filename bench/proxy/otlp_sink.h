#pragma once

// A local OTLP/HTTP receiver for benchmarks: accepts plain HTTP/1.1 keep-alive connections on
// 127.0.0.1, reads each request (head and Content-Length body) and answers 200 with an empty
// export response. It decodes nothing and keeps nothing: the exporters' peer, at little cost.

#include <cstdint>
#include <memory>

namespace tallwick::bench {

class OtlpSink {
 public:
  OtlpSink();  // listening on a spare port, served by a thread of its own
  ~OtlpSink();
  OtlpSink(const OtlpSink&) = delete;
  OtlpSink& operator=(const OtlpSink&) = delete;

  std::uint16_t Port() const noexcept;
  std::uint64_t Requests() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallwick::bench
