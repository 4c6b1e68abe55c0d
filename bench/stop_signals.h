#pragma once

// SIGINT and SIGTERM for the benchmark servers: blocked before any thread starts (so that no
// thread of the server takes them), then waited for by the main thread.

#include <signal.h>

namespace tallwick::bench {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }

  // sigwait may return without a signal (seen under valgrind): waits for a real one.
  void Wait() const {
    int received = 0;
    while (sigwait(&signals_, &received) != 0 || (received != SIGINT && received != SIGTERM)) {
    }
  }

 private:
  sigset_t signals_{};
};

}  // namespace tallwick::bench
