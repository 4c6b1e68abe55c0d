// Bootstraps applied over and over while HTTP/1.1, HTTP/2 and WebSocket traffic flows through the
// worker: no request fails and no connection is dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy_harness.h"
#include "raw_client.h"
#include "test_upstream.h"

namespace tallwick::testing {
namespace {

using namespace std::chrono_literals;

// One apply per generation, 2 through 101.
constexpr int kSwaps = 100;
constexpr int kKeepAliveClients = 4;
// Every one of these must keep echoing through all the applies.
constexpr int kWebSockets = 8;

// Two generations of the same site (same ids): the cluster's destinations and policy change.
models::WorkerBootstrapModel Generation(const ProxyHarness& worker, const std::string& a,
                                        const std::string& b, int generation,
                                        const models::WorkerBootstrapModel& base) {
  // Starts from a copy of base each time, so each generation differs from base only in the fields
  // set below.
  models::WorkerBootstrapModel next = base;
  next.ConfigGeneration = generation;
  auto& cluster = *(*(*next.Sites)[0]->Clusters)[0];
  auto& destinations = *cluster.Destinations;
  // Even generations use RoundRobin, with destination 0 at a and destination 1 enabled. Odd
  // generations use PowerOfTwoChoices, point destination 0 at b and disable destination 1. Each
  // apply therefore changes the policy, an address and a destination's enabled state.
  if (generation % 2 == 0) {
    cluster.LoadBalancingPolicy = "RoundRobin";
    (*destinations[0]).Address = a;
    (*destinations[1]).IsEnabled = true;
  } else {
    cluster.LoadBalancingPolicy = "PowerOfTwoChoices";
    (*destinations[0]).Address = b;
    (*destinations[1]).IsEnabled = false;
  }
  (void)worker;
  return next;
}

TEST(ProxySwapUnderLoad, HundredAppliesLoseNoRequestAndNoConnection) {
  TestUpstream a("a");
  TestUpstream b("b");
  ProxyHarness worker;
  const models::WorkerBootstrapModel base =
      worker.Bootstrap({{.hosts = {"load.test"},
                         .destinations = {a.Address(), b.Address()},
                         .features = static_cast<models::SiteFeatures>(
                             static_cast<int>(models::SiteFeatures::EnableHttp2) |
                             static_cast<int>(models::SiteFeatures::EnableWebSockets))}});
  worker.Apply(base);

  std::atomic<bool> stop{false};
  std::atomic<int> http1_ok{0};
  std::atomic<int> http1_failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kKeepAliveClients; ++i) {
    // Each client keeps one connection. A non-200 counts as a failure and reopens the connection;
    // a thread whose reopen fails stops early.
    clients.emplace_back([&] {
      KeepAliveClient client(worker.HttpPort());
      while (!stop.load()) {
        const int status = client.Get("load.test", "/");
        if (status == 200) {
          ++http1_ok;
        } else {
          ++http1_failed;
          if (!client.Open()) return;
        }
      }
    });
  }
  std::vector<std::unique_ptr<UpgradedClient>> sockets;
  for (int i = 0; i < kWebSockets; ++i) {
    sockets.push_back(std::make_unique<UpgradedClient>(worker.HttpPort(), "load.test"));
    // Each WebSocket must have completed its 101 before the swaps begin.
    ASSERT_TRUE(sockets.back()->Head().starts_with("HTTP/1.1 101")) << sockets.back()->Head();
  }
  // HTTP/2 over TLS for the whole run.
  ChildProcess h2load({.program = "/usr/bin/h2load",
                       .args = {"-n", "40000", "-c", "4", "-m", "8",
                                "--connect-to=127.0.0.1:" + std::to_string(worker.HttpsPort()),
                                "https://load.test:" + std::to_string(worker.HttpsPort()) + "/"},
                       .env = {},
                       .unset_env = {},
                       .working_directory = {}});

  // Each apply is followed by 10 ms of traffic. Every tenth generation (10, 20, ..., 100), each
  // open WebSocket must echo its ping back.
  for (int generation = 2; generation < 2 + kSwaps; ++generation) {
    worker.Apply(Generation(worker, a.Address(), b.Address(), generation, base));
    std::this_thread::sleep_for(10ms);
    // Open WebSockets keep echoing across applies.
    if (generation % 10 == 0) {
      for (auto& socket : sockets)
        ASSERT_EQ(socket->Exchange("ping " + std::to_string(generation)),
                  "ping " + std::to_string(generation));
    }
  }
  // h2load is waited for (up to 120 s) before stop is set, so the HTTP/1.1 clients run through all
  // the swaps and until the HTTP/2 load ends.
  const auto h2_exit = h2load.WaitForExit(120s);
  stop = true;
  for (auto& thread : clients)
    thread.join();

  // The WebSockets opened before the first apply must still echo after the last one.
  for (auto& socket : sockets)
    EXPECT_EQ(socket->Exchange("last"), "last");
  EXPECT_EQ(http1_failed.load(), 0);
  // More than 100 successes shows the keep-alive clients were actually loading the worker the
  // whole time.
  EXPECT_GT(http1_ok.load(), 100);
  ASSERT_EQ(h2_exit, 0) << h2load.Output();
  // These match h2load's summary text: all 40000 requests (4 connections, 8 concurrent streams
  // each) succeeded and all returned 2xx.
  EXPECT_NE(h2load.Output().find("40000 succeeded, 0 failed, 0 errored"), std::string::npos)
      << h2load.Output();
  EXPECT_NE(h2load.Output().find("status codes: 40000 2xx"), std::string::npos) << h2load.Output();
}

}  // namespace
}  // namespace tallwick::testing
