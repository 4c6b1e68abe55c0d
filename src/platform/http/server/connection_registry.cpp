/*
 * Keeps one I/O thread's connections on a doubly linked list whose links live inside each
 * TrackedConnection, so adding and removing allocate nothing. Stopping walks the list twice, first
 * to notify every connection and later to force-close the ones that remain.
 */
#include "platform/http/server/connection_registry.h"

namespace tallwick::platform::http {

void ConnectionRegistry::Add(TrackedConnection& connection) noexcept {
  connection.previous_ = nullptr;
  connection.next_ = head_;
  if (head_ != nullptr) head_->previous_ = &connection;
  head_ = &connection;
  ++size_;
}

void ConnectionRegistry::Remove(TrackedConnection& connection) noexcept {
  if (connection.previous_ != nullptr) {
    connection.previous_->next_ = connection.next_;
  } else if (head_ == &connection) {
    head_ = connection.next_;
  } else {
    // A connection with no previous link that is not the head is not on the list, so a second
    // Remove leaves the list and size_ untouched.
    return;  // not registered
  }
  if (connection.next_ != nullptr) connection.next_->previous_ = connection.previous_;
  connection.previous_ = connection.next_ = nullptr;
  --size_;
}

void ConnectionRegistry::NotifyStopping() noexcept {
  stopping_ = true;
  for (TrackedConnection* c = head_; c != nullptr;) {
    // The next link is read before the callback because the callback may remove this connection
    // from the list.
    TrackedConnection* next = c->next_;
    c->OnServerStopping();
    c = next;
  }
}

void ConnectionRegistry::CloseAll() noexcept {
  for (TrackedConnection* c = head_; c != nullptr;) {
    // As in NotifyStopping, the next link is saved first since ForceClose may unlink the current
    // connection.
    TrackedConnection* next = c->next_;
    c->ForceClose();
    c = next;
  }
}

}  // namespace tallwick::platform::http
