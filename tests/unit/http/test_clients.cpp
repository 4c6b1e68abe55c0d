/*
 * Implements the test clients. RawClient wraps one blocking TCP socket and keeps any bytes that
 * arrived past the last parsed response in input_, so consecutive ReadResponse calls on a
 * kept-alive connection each start where the previous one stopped. Every read goes through Fill,
 * which polls only until a deadline the caller fixed once, so each reader gives up after its
 * time-out instead of blocking. RunCurl and RunSClient start the external tools through
 * ChildProcess and collect the exit code and output; curl's response heads and body are read from
 * files under a TempDir.
 */
#include "test_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/http/common/http_headers.h"

namespace tallwick::platform::http::testing {
namespace {

// Reads the whole file in binary mode by streaming its buffer into a string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  ::tallwick::testing::ChildProcess::Options options;
  options.program = program;
  options.args = args;
  ::tallwick::testing::ChildProcess child(std::move(options));
  ProcessResult result;
  // A child still running at the time-out has no exit code; it is reported as -1, the same as the
  // field's default.
  const std::optional<int> code = child.WaitForExit(timeout);
  result.exit_code = code.value_or(-1);
  result.output = child.Output();
  return result;
}

}  // namespace

std::optional<std::string> RawResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Names compare case-insensitively and the first match wins, so a repeated field yields only
    // its first value.
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

RawClient::RawClient(std::uint16_t port, const std::string& address) {
  // Any colon marks an IPv6 literal such as "::1"; anything else is parsed as IPv4.
  const bool v6 = address.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket() failed");
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  int result = -1;
  if (v6) {
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &target.sin6_addr);
    result = ::connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
  } else {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    result = ::connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
  }
  if (result != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect() failed: ") + std::strerror(errno));
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE; send may
    // take only part of the data, so the loop continues from where it stopped.
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RawClient::Fill(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd p{fd_, POLLIN, 0};
  // The remaining time, clamped to zero once the deadline has passed, is the poll time-out; a
  // time-out or poll error returns true with nothing appended, leaving the caller's deadline check
  // to end its loop.
  if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return true;
  char buffer[16384];
  const ssize_t received = ::recv(fd_, buffer, sizeof(buffer), 0);
  // Zero means the peer closed its side and a negative value an error such as a reset; both count
  // as the connection being gone.
  if (received <= 0) return false;
  input_.append(buffer, static_cast<std::size_t>(received));
  return true;
}

std::optional<RawResponse> RawClient::ReadResponse(bool head_request,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // more() is false once the deadline passes or the connection ends, so every wait below shares
  // one deadline for the whole response.
  auto more = [&]() { return std::chrono::steady_clock::now() < deadline && Fill(deadline); };
  std::size_t end = std::string::npos;
  while ((end = input_.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return std::nullopt;
  }
  RawResponse response;
  // head keeps the CRLF ending the last header line; the blank line is dropped, and bytes after it
  // stay in input_ as body or as a following response.
  response.head = input_.substr(0, end + 2);
  input_.erase(0, end + 4);
  std::istringstream lines(response.head);
  std::string line;
  std::getline(lines, line);
  // The shortest usable status line is "HTTP/1.1 200", twelve characters; the code sits at offsets
  // 9 to 11.
  if (line.size() < 12) return std::nullopt;
  response.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  // 1xx, 204, 304 and any answer to HEAD carry no body, so they return right after the head; a 100
  // Continue thus comes back alone and the next call reads the final response.
  if (response.status < 200 || response.status == 204 || response.status == 304 || head_request) {
    return response;
  }
  if (const auto te = response.Header("Transfer-Encoding"); te && *te == "chunked") {
    for (;;) {
      std::size_t line_end;
      while ((line_end = input_.find("\r\n")) == std::string::npos) {
        if (!more()) return std::nullopt;
      }
      // The size line is hex, e.g. "1a" gives 26; stoul stops at the first non-hex character, such
      // as the ';' of a chunk extension.
      const std::size_t size = std::stoul(input_.substr(0, line_end), nullptr, 16);
      input_.erase(0, line_end + 2);
      if (size == 0) {
        // Trailers, then an empty line.
        for (;;) {
          while ((line_end = input_.find("\r\n")) == std::string::npos) {
            if (!more()) return std::nullopt;
          }
          const std::string trailer = input_.substr(0, line_end);
          input_.erase(0, line_end + 2);
          if (trailer.empty()) return response;
          const auto colon = trailer.find(':');
          std::string value = trailer.substr(colon + 1);
          while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
          response.trailers.emplace_back(trailer.substr(0, colon), value);
        }
      }
      // Waits for the chunk data plus its closing CRLF, e.g. 26 + 2 = 28 bytes, then drops both.
      while (input_.size() < size + 2) {
        if (!more()) return std::nullopt;
      }
      response.body.append(input_, 0, size);
      input_.erase(0, size + 2);
    }
  }
  // Without chunking, Content-Length decides; bytes past it stay buffered for the next response on
  // the connection.
  if (const auto length = response.Header("Content-Length")) {
    const std::size_t size = std::stoul(*length);
    while (input_.size() < size) {
      if (!more()) return std::nullopt;
    }
    response.body = input_.substr(0, size);
    input_.erase(0, size);
    return response;
  }
  // Delimited by the end of the connection.
  while (more()) {
  }
  // With neither framing, the body is everything received until the close or the time-out.
  response.body = std::move(input_);
  input_.clear();
  return response;
}

std::string RawClient::ReadUntilClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Stops at close, error or deadline; anything left over from an earlier ReadResponse is returned
  // as well.
  while (std::chrono::steady_clock::now() < deadline && Fill(deadline)) {
  }
  std::string all = std::move(input_);
  input_.clear();
  return all;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Data that keeps arriving is discarded; only a read that reports the close or an error ends
    // the wait as closed.
    if (!Fill(deadline)) return true;
    input_.clear();
  }
  return false;
}

void RawClient::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// A small receive buffer lets the server's writes back up once the client stops reading; the
// kernel may adjust the requested size.
void RawClient::SetReceiveBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

// Each head line gets its CRLF and an empty line ends the head; the body follows unchanged with no
// Content-Length added, so callers write any framing header themselves.
std::string MakeRequest(std::string_view request_line, std::vector<std::string> headers,
                        std::string_view body) {
  std::string request(request_line);
  request += "\r\n";
  for (const std::string& header : headers)
    request += header + "\r\n";
  request += "\r\n";
  request += body;
  return request;
}

ProcessResult RunCurl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  ::tallwick::testing::TempDir files;
  const auto headers = files.Path() / "headers";
  const auto body = files.Path() / "body";
  // -D and -o send the heads and the body to files, so output holds only curl's messages; -sS
  // hides progress but keeps errors.
  std::vector<std::string> all = {"-sS", "-D", headers.string(), "-o", body.string()};
  all.insert(all.end(), args.begin(), args.end());
  ProcessResult result = RunProcess("/usr/bin/curl", all, timeout);
  // The files are read after the process ended or timed out; the TempDir goes away when this
  // returns.
  result.headers = ReadFile(headers);
  result.body = ReadFile(body);
  return result;
}

ProcessResult RunSClient(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                         const std::string& input) {
  ::tallwick::testing::TempDir files;
  const auto stdin_file = files.Write("stdin", input);
  // exec makes the shell replace itself with openssl, so the process waited on is s_client; each
  // argument is wrapped in single quotes, and standard input comes from a file, which ends at the
  // file's end.
  std::string command = "exec openssl s_client";
  for (const std::string& arg : args)
    command += " '" + arg + "'";
  command += " <'" + stdin_file.string() + "'";
  return RunProcess("/bin/sh", {"-c", command}, timeout);
}

}  // namespace tallwick::platform::http::testing
