#include "platform/async/cancellation_binding.h"

#include <boost/asio/post.hpp>

namespace tallwick::platform::async {

// Shared with the posted emission, which may run after the binding is gone.
struct CancellationBinding::State {
  explicit State(boost::asio::any_io_executor executor_in) : executor(std::move(executor_in)) {}
  boost::asio::cancellation_signal signal;
  bool active = true;
  // Here rather than in the token's callback, whose one captured pointer then fits in the
  // callback's own storage.
  boost::asio::any_io_executor executor;
};

CancellationBinding::CancellationBinding(const CancellationToken& token,
                                         const boost::asio::any_io_executor& executor,
                                         boost::asio::cancellation_slot upstream)
    : state_(std::make_shared<State>(executor)), upstream_(upstream) {
  if (upstream_.is_connected()) {
    upstream_.assign([state = state_](boost::asio::cancellation_type_t type) {
      if (state->active) state->signal.emit(type);
    });
  }
  registration_ = token.Register([state = state_] {
    boost::asio::post(state->executor, [state] {
      if (state->active) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  });
}

CancellationBinding::~CancellationBinding() {
  registration_.Dispose();
  if (upstream_.is_connected()) upstream_.clear();
  state_->active = false;
  state_->signal.slot().clear();
}

boost::asio::cancellation_slot CancellationBinding::Slot() noexcept {
  return state_->signal.slot();
}

}  // namespace tallwick::platform::async
