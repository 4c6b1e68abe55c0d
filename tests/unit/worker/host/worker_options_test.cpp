/*
 * Tests BindWorkerOptions, which fills a WorkerOptions from the Worker section of a configuration.
 * Bind builds an in-memory configuration, binds a default-constructed options object and returns
 * it, so any absent key keeps its default. ConversionMessage runs the same binding and returns the
 * text of the InvalidOperationError thrown by a failed conversion. The last test checks that
 * ResolvedWorkerOptions prints its settings while leaving secret values out.
 */
#include "worker/host/worker_options.h"

#include <gtest/gtest.h>

#include "platform/config/configuration_builder.h"
#include "platform/config/conversion_error.h"

namespace tallwick::worker::host {
namespace {

using platform::config::ConfigurationBuilder;
using platform::config::ConfigurationEntry;

// Only the Worker section is handed to the binder, so entries outside it have no effect.
WorkerOptions Bind(std::vector<ConfigurationEntry> entries) {
  const auto config = ConfigurationBuilder().AddInMemoryCollection(std::move(entries)).Build();
  WorkerOptions options;
  BindWorkerOptions(config.GetSection("Worker"), options);
  return options;
}

std::string ConversionMessage(std::vector<ConfigurationEntry> entries) {
  try {
    Bind(std::move(entries));
  } catch (const platform::InvalidOperationError& e) {
    return e.what();
  }
  return "no error";
}

// Lists the defaults used when the section is absent; the default worker name must be non-empty.
TEST(WorkerOptions, DefaultsWithoutAWorkerSection) {
  const WorkerOptions o = Bind({{"Other:Key", "x"}});
  EXPECT_EQ(o.ControllerBaseUrl, "https://127.0.0.1:7001");
  EXPECT_FALSE(o.JoinToken.has_value());
  EXPECT_EQ(o.WorkerName, WorkerOptions::DefaultWorkerName());
  EXPECT_FALSE(o.WorkerName.empty());
  EXPECT_TRUE(o.RegionId.IsEmpty());
  EXPECT_EQ(o.Pool, "default");
  EXPECT_EQ(o.Roles, NodeRoleModel::FrontendWorker);
  EXPECT_EQ(o.GenerationPollInterval, TimeSpan::FromSeconds(60));
  EXPECT_EQ(o.ClientCertificatePath, "data/worker-cert.pfx");
  EXPECT_EQ(o.CertificateRenewalThreshold, TimeSpan::FromDays(30));
  EXPECT_EQ(o.CertificateRenewalPollInterval, TimeSpan::FromHours(1));
  EXPECT_EQ(o.CertificateRenewalWarnThreshold, TimeSpan::FromDays(14));
  EXPECT_EQ(o.CertificateRenewalErrorThreshold, TimeSpan::FromDays(7));
  EXPECT_EQ(o.WorkerIdentityPath, "data/worker-identity.json");
  // The default list has 16 entries; keys added through configuration start at index 16, as the
  // redaction test below relies on.
  ASSERT_EQ(o.RedactedQueryStringKeys.size(), 16u);
  EXPECT_EQ(o.RedactedQueryStringKeys.front(), "token");
  EXPECT_EQ(o.RedactedQueryStringKeys.back(), "sig");
}

// Section and key names match in any letter case, unknown keys are ignored and an empty Pool is
// kept as given. TimeSpan text is accepted in several forms: a bare 30 is read as 30 days, 01:00
// as one hour and 2.00:00:00 as two days. A leading minus gives a negative span.
TEST(WorkerOptions, BindsEveryKeyInAnyLetterCase) {
  const WorkerOptions o = Bind({
      {"worker:controllerbaseurl", "https://c.example:7001"},
      {"WORKER:JOINTOKEN", "tok"},
      {"Worker:WorkerName", "edge-1"},
      {"Worker:RegionId", "{9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D}"},
      {"Worker:RegionCode", "eu"},
      {"Worker:Pool", ""},
      {"Worker:Roles", "controller"},
      {"Worker:GenerationPollInterval", "00:00:30"},
      {"Worker:ClientCertificatePath", "/var/lib/w/cert.pfx"},
      {"Worker:ClientCertificateProtectionKey", "pw"},
      {"Worker:ControllerCaThumbprint", "AB"},
      {"Worker:ControllerCaPem", "PEM"},
      {"Worker:CertificateRenewalThreshold", "30"},
      {"Worker:CertificateRenewalPollInterval", "01:00"},
      {"Worker:CertificateRenewalWarnThreshold", "2.00:00:00"},
      {"Worker:CertificateRenewalErrorThreshold", "-00:00:01"},
      {"Worker:JoinBundle", "bundle"},
      {"Worker:JoinBundlePath", "/etc/bundle"},
      {"Worker:WorkerIdentityPath", "id.json"},
      {"Worker:Unknown", "ignored"},
  });
  EXPECT_EQ(o.ControllerBaseUrl, "https://c.example:7001");
  EXPECT_EQ(o.JoinToken, "tok");
  EXPECT_EQ(o.WorkerName, "edge-1");
  // Braces and upper case in the Guid text are accepted; ToString gives the lowercase hyphenated
  // form.
  EXPECT_EQ(o.RegionId.ToString(), "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d");
  EXPECT_EQ(o.RegionCode, "eu");
  EXPECT_EQ(o.Pool, "");
  EXPECT_EQ(o.Roles, NodeRoleModel::Controller);
  EXPECT_EQ(o.GenerationPollInterval, TimeSpan::FromSeconds(30));
  EXPECT_EQ(o.ClientCertificatePath, "/var/lib/w/cert.pfx");
  EXPECT_EQ(o.ClientCertificateProtectionKey, "pw");
  EXPECT_EQ(o.ControllerCaThumbprint, "AB");
  EXPECT_EQ(o.ControllerCaPem, "PEM");
  EXPECT_EQ(o.CertificateRenewalThreshold, TimeSpan::FromDays(30));
  EXPECT_EQ(o.CertificateRenewalPollInterval, TimeSpan::FromHours(1));
  EXPECT_EQ(o.CertificateRenewalWarnThreshold, TimeSpan::FromDays(2));
  EXPECT_EQ(o.CertificateRenewalErrorThreshold, -TimeSpan::FromSeconds(1));
  EXPECT_EQ(o.JoinBundle, "bundle");
  EXPECT_EQ(o.JoinBundlePath, "/etc/bundle");
  EXPECT_EQ(o.WorkerIdentityPath, "id.json");
}

// An empty value leaves a converted field (Guid, enum, TimeSpan) at its default, but a string
// field stores it as given. That yields an empty ControllerBaseUrl and a JoinToken that is present
// but empty.
TEST(WorkerOptions, EmptyValuesKeepDefaultsForConvertedKeysOnly) {
  const WorkerOptions o = Bind({{"Worker:RegionId", ""},
                                {"Worker:Roles", ""},
                                {"Worker:GenerationPollInterval", ""},
                                {"Worker:ControllerBaseUrl", ""},
                                {"Worker:JoinToken", ""}});
  EXPECT_TRUE(o.RegionId.IsEmpty());
  EXPECT_EQ(o.Roles, NodeRoleModel::FrontendWorker);
  EXPECT_EQ(o.GenerationPollInterval, TimeSpan::FromSeconds(60));
  EXPECT_EQ(o.ControllerBaseUrl, "");
  EXPECT_EQ(o.JoinToken, "");
}

// Names are matched in any case and can be combined with commas, and a number is taken as the raw
// enum value. So Controller plus FrontendWorker equals 3, and 2 equals FrontendWorker.
TEST(WorkerOptions, RolesForms) {
  EXPECT_EQ(Bind({{"Worker:Roles", "Controller, FrontendWorker"}}).Roles,
            static_cast<NodeRoleModel>(3));
  EXPECT_EQ(Bind({{"Worker:Roles", "2"}}).Roles, NodeRoleModel::FrontendWorker);
  EXPECT_EQ(Bind({{"Worker:Roles", "frontendworker"}}).Roles, NodeRoleModel::FrontendWorker);
}

// The message names the raw value, the full configuration path and the target type; for the enum
// that type is a dotted, fully qualified name.
TEST(WorkerOptions, ConversionErrorsNameValuePathAndType) {
  EXPECT_EQ(
      ConversionMessage({{"Worker:RegionId", "not-a-guid"}}),
      "Failed to convert configuration value 'not-a-guid' at 'Worker:RegionId' to type 'Guid'.");
  EXPECT_EQ(ConversionMessage({{"Worker:Roles", "Admin"}}),
            "Failed to convert configuration value 'Admin' at 'Worker:Roles' to type "
            "'Tallwick.Models.NodeRoleModel'.");
  EXPECT_EQ(
      ConversionMessage({{"Worker:GenerationPollInterval", "soon"}}),
      "Failed to convert configuration value 'soon' at 'Worker:GenerationPollInterval' to type "
      "'TimeSpan'.");
}

// Indexed keys are appended after the 16 defaults rather than replacing them. They are ordered by
// numeric index, so 10 sorts after 2, and gaps in the indices leave no holes. A plain value on the
// list key itself, with no index, adds nothing.
TEST(WorkerOptions, RedactedKeysAppendAfterTheDefaultsInNumericOrder) {
  const WorkerOptions one = Bind({{"Worker:RedactedQueryStringKeys:0", "session"}});
  ASSERT_EQ(one.RedactedQueryStringKeys.size(), 17u);
  EXPECT_EQ(one.RedactedQueryStringKeys[16], "session");

  const WorkerOptions many = Bind({{"Worker:RedactedQueryStringKeys:10", "c"},
                                   {"Worker:RedactedQueryStringKeys:2", "b"},
                                   {"Worker:RedactedQueryStringKeys:0", "a"}});
  ASSERT_EQ(many.RedactedQueryStringKeys.size(), 19u);
  EXPECT_EQ(many.RedactedQueryStringKeys[16], "a");
  EXPECT_EQ(many.RedactedQueryStringKeys[17], "b");
  EXPECT_EQ(many.RedactedQueryStringKeys[18], "c");

  EXPECT_EQ(Bind({{"Worker:RedactedQueryStringKeys", "single"}}).RedactedQueryStringKeys.size(),
            16u);
}

// ToString leaves out the join token, the protection key and even the JoinToken name, while the
// object still carries the token. The URI is printed in normalized form with a trailing slash, and
// the default poll interval prints as 00:01:00.
TEST(ResolvedWorkerOptions, PrintedFormNeverShowsSecrets) {
  WorkerOptions o;
  o.JoinToken = "join-secret-123";
  o.ClientCertificateProtectionKey = "pfx-secret-456";
  const ResolvedWorkerOptions r(*platform::net::Uri::TryCreateAbsolute("https://c.example"), o);
  const std::string text = r.ToString();
  EXPECT_EQ(text.find("join-secret-123"), std::string::npos);
  EXPECT_EQ(text.find("pfx-secret-456"), std::string::npos);
  EXPECT_EQ(text.find("JoinToken"), std::string::npos);
  EXPECT_NE(text.find("ControllerBaseUrl = https://c.example/"), std::string::npos);
  EXPECT_NE(text.find("GenerationPollInterval = 00:01:00"), std::string::npos);
  EXPECT_EQ(r.JoinToken, "join-secret-123");
}

}  // namespace
}  // namespace tallwick::worker::host
