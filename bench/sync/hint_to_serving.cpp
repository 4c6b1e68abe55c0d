// From a "configHint" sent by the controller to the new configuration serving requests, through
// the real worker: the controller serves a bootstrap whose first site has a new host name, pushes
// the hint, and a client asks the worker's port 80 for that name until the upstream answers
// (until then the worker drops the request: no site owns the name). Twenty changes per bootstrap
// size; the median, the fastest and the slowest are printed.
//
// The worker binds ports 80 and 443, so run it in a network namespace of its own:
// bench/sync/hint_to_serving.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "integration/sync/sync_harness.h"

namespace {

using namespace std::chrono_literals;
using tallwick::sync_it::BootstrapJson;
using tallwick::sync_it::SyncWorld;
using Clock = std::chrono::steady_clock;

// True when GET / for `host` on 127.0.0.1:80 is answered 200.
bool Served(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      std::size_t got = 0;
      while (got < 12) {
        const ssize_t n = ::recv(fd, head + got, 12 - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ok = got == 12 && std::string(head, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

std::vector<std::string> Hosts(int sites, int version) {
  std::vector<std::string> hosts;
  hosts.reserve(static_cast<std::size_t>(sites));
  hosts.push_back("v" + std::to_string(version) + ".example");
  for (int i = 1; i < sites; ++i)
    hosts.push_back("site" + std::to_string(i) + ".example");
  return hosts;
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

int Run(int sites, int changes) {
  SyncWorld world;
  world.Controller().SetBootstrap(BootstrapJson(1, 1, Hosts(sites, 0), world.Upstream()));
  world.Controller().FollowBootstrapGenerations();
  const Clock::time_point started = Clock::now();
  world.StartWorker(
      {{"Worker__GenerationPollInterval", "01:00:00"}, {"Logging__LogLevel__Default", "Warning"}});
  if (!world.Hub().WaitForEstablished(1, 600s)) {
    std::fprintf(stderr, "the worker did not connect to the hub:\n%s\n",
                 world.Worker().Output().c_str());
    return 1;
  }
  const auto deadline = Clock::now() + 120s;
  while (!Served("v0.example")) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the first bootstrap was not served:\n%s\n",
                   world.Worker().Output().c_str());
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::printf("%6d sites: start to first bootstrap served %8.1f ms\n", sites,
              Milliseconds(Clock::now() - started));

  std::vector<double> times;
  for (int k = 1; k <= changes; ++k) {
    world.Controller().SetBootstrap(BootstrapJson(1 + k, 1, Hosts(sites, k), world.Upstream()));
    const std::string host = "v" + std::to_string(k) + ".example";
    const Clock::time_point pushed = Clock::now();
    world.Hub().PushHint(tallwick::testing::ConfigHintJson(0, 1 + k));
    while (!Served(host)) {
      if (Clock::now() - pushed > 60s) {
        std::fprintf(stderr, "change %d was not served:\n%s\n", k, world.Worker().Output().c_str());
        return 1;
      }
      std::this_thread::sleep_for(200us);
    }
    times.push_back(Milliseconds(Clock::now() - pushed));
  }
  std::sort(times.begin(), times.end());
  std::printf("%6d sites: hint to serving median %8.1f ms (fastest %.1f, slowest %.1f, n=%d)\n",
              sites, times[times.size() / 2], times.front(), times.back(), changes);
  const auto stopping = Clock::now();
  const int exit_code = world.Stop();
  if (exit_code != 0) {
    std::fprintf(
        stderr, "the worker ended with %d after %.1f s:\n%s\n", exit_code,
        Milliseconds(Clock::now() - stopping) / 1000,
        world.Worker()
            .Output()
            .substr(world.Worker().Output().size() > 4000 ? world.Worker().Output().size() - 4000
                                                          : 0)
            .c_str());
    return 1;
  }
  std::printf("%6d sites: stopped with 0 in %8.1f ms\n", sites,
              Milliseconds(Clock::now() - stopping));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {10, 10'000};
  for (const int sites : sizes) {
    if (Run(sites, 20) != 0) return 1;
  }
  return 0;
}
