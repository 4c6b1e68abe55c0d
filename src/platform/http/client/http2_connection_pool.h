#pragma once

// The HTTP/2 connections of one I/O thread, keyed by (scheme, host, port, handler): each is
// shared by many streams at once, and a new one is opened only when every open one is at the
// peer's limit of concurrent streams, has seen a GOAWAY or is past its lifetime. Requests that
// find a connection being opened for their key wait for it rather than opening one each. A
// service of the thread's io_context like ConnectionPool: no lock, and every connection is closed
// when the context shuts down. Internal to the client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/http/client/http2_client_connection.h"

namespace tallwick::platform::http::client {

class Http2ConnectionPool final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit Http2ConnectionPool(boost::asio::execution_context& context) : service(context) {}

  static Http2ConnectionPool& For(const boost::asio::any_io_executor& executor);

  // A connection that can take one more stream now, or null.
  std::shared_ptr<Http2ClientConnection> Find(const UpstreamAddress& address,
                                              const HttpClientHandler& handler);
  // Starts HTTP/2 on a connection just made and keeps it for the key.
  std::shared_ptr<Http2ClientConnection> Add(const UpstreamAddress& address,
                                             const HttpClientHandler& handler,
                                             std::unique_ptr<UpstreamConnection> connection);

  // Marks a connect in progress for the key while it lives; its end wakes the waiters.
  class ConnectGuard {
   public:
    ConnectGuard(Http2ConnectionPool& pool, const boost::asio::any_io_executor& executor,
                 const UpstreamAddress& address, const HttpClientHandler& handler);
    ~ConnectGuard();
    ConnectGuard(const ConnectGuard&) = delete;
    ConnectGuard& operator=(const ConnectGuard&) = delete;

   private:
    Http2ConnectionPool& pool_;
    UpstreamAddress address_;
    const HttpClientHandler& handler_;
  };
  bool IsConnecting(const UpstreamAddress& address, const HttpClientHandler& handler) const;
  // Returns once the connect in progress for the key has ended. Throws OperationCanceledError
  // when the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> WaitForConnectAsync(const UpstreamAddress& address,
                                                   const HttpClientHandler& handler);

  std::size_t ConnectionCount() const noexcept;

 private:
  void shutdown() override;

  struct Key {
    UpstreamAddress address;
    const HttpClientHandler* handler;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& pool_key) const noexcept;
  };
  struct Entry {
    std::vector<std::shared_ptr<Http2ClientConnection>> connections;
    // Set while a connect runs; cancelled when it ends, which wakes every waiter.
    std::shared_ptr<boost::asio::steady_timer> connecting;
  };
  void Forget(const Key& pool_key, const Http2ClientConnection& connection);
  void EraseIfEmpty(const Key& pool_key);

  std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace tallwick::platform::http::client
