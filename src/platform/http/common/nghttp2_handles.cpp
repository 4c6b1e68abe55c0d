/*
 * Creates nghttp2 callback and option objects and hands each straight to its owning handle; a
 * nonzero return from nghttp2's constructor becomes std::bad_alloc.
 */
#include "platform/http/common/nghttp2_handles.h"

#include <new>

namespace tallwick::platform::http::http2 {

Nghttp2CallbacksPtr MakeNghttp2Callbacks() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  return Nghttp2CallbacksPtr(callbacks);
}

Nghttp2OptionPtr MakeNghttp2Option() {
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) throw std::bad_alloc();
  return Nghttp2OptionPtr(option);
}

}  // namespace tallwick::platform::http::http2
