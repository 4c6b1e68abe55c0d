#pragma once

// The join bundle: the single line of text an operator pastes into a new worker so that it can
// find, trust and join its controller. Base64url (padding optional, the standard alphabet accepted
// too) of a UTF-8 JSON object with lower-camel member names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_types.h"

namespace tallwick::models {

struct WorkerJoinBundleModel {
  Text Url = std::string();    // "url": the controller's base URL; required
  Text Token = std::string();  // "token": the join token; required; a secret
  DateTimeOffset Exp;          // "exp": refused after this moment; required
  Text Ca = std::string();     // "ca": SHA-256 thumbprint of the controller CA to pin, or empty
  Guid RegionId;               // "regionId"
  Text RegionCode = std::string();
  Text Pool = std::string();
  Text CaPem = std::string();  // "caPem": PEM of the controller's CA certificates, or empty
};

// The join bundle's serializer: the controller profile with the bundle's own member names
// ("url", "token", "exp", "ca", "regionId", "regionCode", "pool", "caPem"), matched with case.
class WorkerJoinBundleJsonContext {
 public:
  // Throws platform::json::JsonError; the literal null gives nullopt.
  static std::optional<WorkerJoinBundleModel> Deserialize(std::string_view json);
  static std::string Serialize(const WorkerJoinBundleModel& model);
};

// Exactly one of Bundle and Error is present.
class JoinBundleDecodeResult {
 public:
  static JoinBundleDecodeResult Success(WorkerJoinBundleModel bundle);
  static JoinBundleDecodeResult Failure(std::string error);

  const std::optional<WorkerJoinBundleModel>& Bundle() const noexcept { return bundle_; }
  const std::optional<std::string>& Error() const noexcept { return error_; }

 private:
  JoinBundleDecodeResult() = default;
  std::optional<WorkerJoinBundleModel> bundle_;
  std::optional<std::string> error_;
};

class WorkerJoinBundle {
 public:
  // Never throws for a bad bundle: the error text is in the result.
  static JoinBundleDecodeResult TryDecode(const std::optional<std::string_view>& text);
  // Throws platform::FormatError with one of the bundle's error texts, or
  // platform::json::JsonError from the JSON reader.
  static WorkerJoinBundleModel Decode(const std::optional<std::string_view>& text);
  // Throws platform::FormatError when url, token or exp is missing (in that order).
  static void ValidateRequired(const WorkerJoinBundleModel& model);
  // Base64url or standard base64, padding optional; white space inside the text is ignored.
  // Throws platform::FormatError.
  static std::vector<unsigned char> Base64UrlDecode(std::string_view text);
  // The unpadded base64url text of data (for tests and tools that make bundles).
  static std::string Base64UrlEncode(std::string_view data);
};

}  // namespace tallwick::models
