#pragma once

// The error kinds that callers tell apart. Only the entry point turns them into exit codes.

#include <stdexcept>
#include <string>
#include <utility>

namespace tallwick::platform {

// Base of every error the project raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A caller passed an unusable argument; names the parameter.
class ArgumentError : public Error {
 public:
  ArgumentError(std::string param_name, const std::string& message)
      : Error(message + " (Parameter '" + param_name + "')"), param_name_(std::move(param_name)) {}
  explicit ArgumentError(std::string param_name)
      : ArgumentError(param_name, "Value cannot be null.") {}
  const std::string& ParamName() const noexcept { return param_name_; }

 private:
  std::string param_name_;
};

// A condition an operator must fix (configuration, provisioning, enrollment). The message is
// meant to be read by a person.
class InvalidOperationError : public Error {
 public:
  using Error::Error;
};

// Text that does not have the expected format (base64, a join bundle, a GUID).
class FormatError : public Error {
 public:
  using Error::Error;
};

// A cryptographic operation failed (parsing, key use, signature, PKCS#12 password).
class CryptoError : public Error {
 public:
  using Error::Error;
};

// The operation was cancelled by its caller (through a cancellation token): whoever waited for it
// went away or stopped it.
class OperationCanceledError : public Error {
 public:
  OperationCanceledError() : Error("The operation was canceled.") {}
  using Error::Error;
};

// The operation ran out of time: the other side was too slow. A sibling of OperationCanceledError,
// not a kind of it, so a caller tells the two apart whatever the order of its catch clauses.
class TimeoutError : public Error {
 public:
  TimeoutError() : Error("The operation timed out.") {}
  using Error::Error;
};

}  // namespace tallwick::platform
