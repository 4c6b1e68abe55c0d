#pragma once

// The enrollment messages: joining with a certificate signing request and renewing the client
// certificate over mutual TLS.

#include "models/enums.h"
#include "models/model_types.h"

namespace tallwick::models {

// Body of POST /worker/join.
struct WorkerJoinWithCsrRequestModel {
  Text JoinToken = std::string();  // a secret
  Text WorkerName = std::string();
  NodeRoleModel Roles = NodeRoleModel::None;
  Text CertificateSigningRequestPem = std::string();
};

struct WorkerJoinWithCsrResponseModel {
  Guid WorkerId;
  Text WorkerName = std::string();
  NodeRoleModel Roles = NodeRoleModel::None;
  Text LeafCertificatePem = std::string();
  Text ChainPem = std::string();
  DateTimeOffset NotAfter;
};

// Body of POST /worker/renew-certificate.
struct WorkerRenewCertificateRequestModel {
  Text CertificateSigningRequestPem = std::string();
};

struct WorkerRenewCertificateResponseModel {
  Guid WorkerId;
  Text LeafCertificatePem = std::string();
  Text ChainPem = std::string();
  DateTimeOffset NotAfter;
};

// A join without a certificate signing request; part of the controller's vocabulary, never sent.
struct WorkerJoinRequestModel {
  Text JoinToken = std::string();
  Text WorkerName = std::string();
  NodeRoleModel Roles = NodeRoleModel::None;
};

struct WorkerJoinResponseModel {
  Guid WorkerId;
  Text WorkerName = std::string();
  NodeRoleModel Roles = NodeRoleModel::None;
};

}  // namespace tallwick::models
