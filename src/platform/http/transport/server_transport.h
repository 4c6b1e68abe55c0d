#pragma once

// The byte stream of one accepted connection as the server's protocol code sees it: reads and
// writes that never wait (so the caller knows when the peer makes it wait, which is when rate
// limits and time-outs apply), waits that hold no buffer (an idle connection holds none),
// gathered writes, a polite close, and a watch for a peer that goes away while a handler runs.
// Implemented over TCP (tcp_transport.h) and TLS (tls/tls_transport.h). Everything runs on the
// connection's I/O thread. The ByteTransport operations are built on these.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/http/transport/byte_transport.h"

namespace tallwick::platform::http {

using ConstBufferSpan = std::span<const std::span<const char>>;

// A transport's own few bytes for the wait of an idle connection: the wait reads into them
// (no buffer of the caller's is held, and no second system call is needed to learn that bytes
// arrived), and the transport's next reads return them first.
class IdleInput {
 public:
  static constexpr std::size_t kSize = 512;

  std::span<char> Space() noexcept { return {bytes_.data(), bytes_.size()}; }
  void Commit(std::size_t count) noexcept {
    begin_ = 0;
    end_ = static_cast<std::uint16_t>(count);
  }
  bool Empty() const noexcept { return begin_ == end_; }
  // Moves up to out.size() bytes out; returns how many.
  std::size_t Take(char* out, std::size_t size) noexcept;

 private:
  std::array<char, kSize> bytes_;
  std::uint16_t begin_ = 0;
  std::uint16_t end_ = 0;
};

// Told once when the peer closed or reset the connection during a watch.
class PeerCloseListener {
 public:
  virtual void OnPeerClosed() noexcept = 0;

 protected:
  virtual ~PeerCloseListener() = default;
};

class ServerTransport : public ByteTransport {
 public:
  // Reads what is there without waiting: the bytes read (at least one), 0 at the end of the
  // stream, or nullopt when nothing is there yet. Throws boost::system::system_error.
  virtual std::optional<std::size_t> TryReadSome(std::span<char> buffer) = 0;
  // Completes when TryReadSome would not return nullopt, or the transport was closed. Never
  // throws for the connection's state: the next read reports it.
  virtual boost::asio::awaitable<void> WaitReadableAsync() = 0;

  // Writes a prefix of `buffers` without waiting and returns its size: 0 when the transport
  // cannot take anything now (and `buffers` were not all empty). After a 0, the next call must
  // pass the same bytes again. Throws boost::system::system_error.
  virtual std::size_t TryWriteSome(ConstBufferSpan buffers) = 0;
  // Completes when TryWriteSome can make progress (or the transport was closed).
  virtual boost::asio::awaitable<void> WaitWritableAsync() = 0;

  // Ends the sending direction after the last write: TLS close_notify, then a TCP FIN.
  boost::asio::awaitable<void> ShutdownSendAsync() override = 0;

  // While nothing else reads, watches for the peer closing or resetting the connection and then
  // tells `listener`. Data arriving ends the watch silently (it stays unread). One watch at a
  // time; after StopWatching the listener is not called.
  virtual void WatchPeerClose(PeerCloseListener& listener) = 0;
  virtual void StopWatching() noexcept = 0;

  virtual bool IsOpen() const noexcept = 0;
  // The socket underneath, for waits that need neither a buffer nor a coroutine of their own.
  virtual boost::asio::ip::tcp::socket& Socket() noexcept = 0;
  // Input already taken from the socket and not handed out yet (idle input, records OpenSSL
  // holds).
  virtual bool HasBufferedInput() const noexcept = 0;
  // The idle input: a reader of the socket may fill it (and commit); reads return it first.
  IdleInput& Idle() noexcept { return idle_; }

 protected:
  IdleInput idle_;

 public:
  // Closes after telling the peer politely where it can (TLS close_notify), without waiting.
  virtual void CloseGracefully() noexcept = 0;
  // Closes with a reset: what is still queued for sending is dropped at once (a peer that was too
  // slow or misbehaved gets no more of the server's memory).
  virtual void Reset() noexcept = 0;

  // ByteTransport, built on the operations above.
  boost::asio::awaitable<std::size_t> ReadSomeAsync(std::span<char> buffer) override;
  boost::asio::awaitable<void> WriteAsync(std::span<const char> data) override;

  // Writes every buffer, in order.
  boost::asio::awaitable<void> WriteAllAsync(ConstBufferSpan buffers);
};

// Advances `pending` past `written` bytes; keeps the rest in `storage` when a buffer was only
// partly written. Returns false when everything was written.
bool AdvanceBuffers(ConstBufferSpan& pending, std::size_t written,
                    std::vector<std::span<const char>>& storage);

}  // namespace tallwick::platform::http
