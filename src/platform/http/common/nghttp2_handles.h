/*
 * Pairs each nghttp2 object type with a deleter that calls nghttp2's matching free function, so
 * the unique_ptr aliases release sessions, callbacks and options when their handle is destroyed.
 */
#pragma once

// Owning handles for the nghttp2 objects the HTTP/2 code creates.

#include <nghttp2/nghttp2.h>

#include <memory>

namespace tallwick::platform::http::http2 {

// These deleters hold no state, so each handle carries nothing beside its pointer.
struct Nghttp2SessionDeleter {
  void operator()(nghttp2_session* session) const noexcept { nghttp2_session_del(session); }
};
struct Nghttp2CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const noexcept {
    nghttp2_session_callbacks_del(callbacks);
  }
};
struct Nghttp2OptionDeleter {
  void operator()(nghttp2_option* option) const noexcept { nghttp2_option_del(option); }
};

using Nghttp2SessionPtr = std::unique_ptr<nghttp2_session, Nghttp2SessionDeleter>;
using Nghttp2CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, Nghttp2CallbacksDeleter>;
using Nghttp2OptionPtr = std::unique_ptr<nghttp2_option, Nghttp2OptionDeleter>;

// Throw std::bad_alloc when nghttp2 cannot allocate.
Nghttp2CallbacksPtr MakeNghttp2Callbacks();
Nghttp2OptionPtr MakeNghttp2Option();

}  // namespace tallwick::platform::http::http2
