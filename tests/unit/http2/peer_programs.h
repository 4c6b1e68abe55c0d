#pragma once

// Runs the real HTTP/2 peers (nghttp, h2load, curl) as child processes and collects their output.

#include <chrono>
#include <string>
#include <vector>

namespace tallwick::platform::http::http2::testing {

struct ProgramResult {
  int exit_code = -1;  // -1 when it did not end before the deadline (it is then killed)
  std::string output;  // standard output and standard error
};

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tallwick::platform::http::http2::testing
