/*
 * Reads whole files through POSIX descriptors, and replaces a file by writing a temporary sibling
 * and renaming it over the target. FileDescriptor closes its descriptor when it leaves scope, so
 * any throw releases it. Release hands the descriptor to an explicit close whose failure can be
 * reported. ThrowErrno is called right after the failing call so that errno still holds that
 * call's code.
 */
#include "platform/core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/core/text.h"

namespace tallwick::platform {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " '" + path.string() + "'");
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const noexcept { return fd_; }
  int Release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::string ReadFileBytes(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) ThrowErrno("cannot open", path);
  std::string data;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as end of file.
      if (errno == EINTR) continue;
      ThrowErrno("cannot read", path);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

std::string ReadTextFile(const std::filesystem::path& path) {
  std::string text = ReadFileBytes(path);
  // Removes as many leading bytes as SkipUtf8ByteOrderMark dropped from its view, which is none
  // when there is no mark.
  text.erase(0, text.size() - SkipUtf8ByteOrderMark(text).size());
  return text;
}

void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path full = std::filesystem::absolute(path);
  if (full.has_parent_path()) std::filesystem::create_directories(full.parent_path());
  std::filesystem::path temp = full;
  temp += ".tmp";
  {
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.Get() < 0) ThrowErrno("cannot create", temp);
    // An earlier temporary file keeps its mode on O_TRUNC; restrict it before writing.
    if (::fchmod(fd.Get(), 0600) != 0) ThrowErrno("cannot set the mode of", temp);
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes at done until every byte is
    // written.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("cannot write", temp);
      }
      done += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename makes the new name point at it.
    if (::fsync(fd.Get()) != 0) ThrowErrno("cannot flush", temp);
    // Release keeps the destructor from closing the descriptor a second time, and it lets a close
    // failure be reported.
    if (::close(fd.Release()) != 0) ThrowErrno("cannot close", temp);
  }
  // rename replaces any existing file at full in one step, so readers see either the old file or
  // the new one.
  if (::rename(temp.c_str(), full.c_str()) != 0) ThrowErrno("cannot move into place", full);
  SetOwnerOnlyFileMode(full);
}

void SetOwnerOnlyFileMode(const std::filesystem::path& path) {
  const std::filesystem::path full = std::filesystem::absolute(path);
  if (::chmod(full.c_str(), 0600) != 0) ThrowErrno("cannot set the mode of", full);
}

}  // namespace tallwick::platform
