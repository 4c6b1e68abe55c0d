#include "platform/crypto/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallwick::platform::crypto {
namespace {

std::vector<std::string> Labels(const std::vector<PemBlock>& blocks) {
  std::vector<std::string> labels;
  for (const auto& b : blocks)
    labels.push_back(b.label);
  return labels;
}

TEST(Pem, EncodeThenFindRoundTripsEveryLengthAcrossLineBreaks) {
  for (std::size_t length : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 96u, 200u}) {
    Bytes content(length);
    for (std::size_t i = 0; i < length; ++i)
      content[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string pem = EncodePem("TEST DATA", content);
    const auto blocks = FindPemBlocks(pem);
    ASSERT_EQ(blocks.size(), 1u) << length;
    EXPECT_EQ(blocks[0].label, "TEST DATA");
    EXPECT_EQ(blocks[0].content, content) << length;
  }
}

TEST(Pem, EncodedLinesAreAtMost64Characters) {
  const std::string pem = EncodePem("X", Bytes(100, 0xAB));
  EXPECT_EQ(pem.substr(0, 18), "-----BEGIN X-----\n");
  std::size_t start = 0;
  while (start < pem.size()) {
    const std::size_t end = pem.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every line ends in a line feed";
    EXPECT_LE(end - start, 64u);
    start = end + 1;
  }
  EXPECT_EQ(pem.rfind("-----END X-----\n"), pem.size() - 16);
}

TEST(Pem, FindsBlocksInTextOrderAndIgnoresSurroundingText) {
  const std::string text = "leading text\n" + EncodePem("PRIVATE KEY", Bytes{1, 2}) + "between\n" +
                           EncodePem("CERTIFICATE", Bytes{3}) +
                           EncodePem("CERTIFICATE REQUEST", Bytes{4, 5, 6}) + "trailing";
  const auto blocks = FindPemBlocks(text);
  EXPECT_EQ(Labels(blocks),
            (std::vector<std::string>{"PRIVATE KEY", "CERTIFICATE", "CERTIFICATE REQUEST"}));
  EXPECT_EQ(blocks[1].content, Bytes{3});
}

TEST(Pem, AcceptsWhiteSpaceAnywhereInTheContent) {
  const auto blocks =
      FindPemBlocks("-----BEGIN A-----\r\n  QU\tJD\r\n RA==  \r\n-----END A-----\r\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].content, (Bytes{'A', 'B', 'C', 'D'}));
}

struct MalformedCase {
  const char* name;
  std::string text;
};

// Each text holds one malformed block followed by a good "GOOD" block (content "AB"); only the
// good one must be found.
TEST(Pem, SkipsMalformedBlocksLikeOtherText) {
  const std::string good = "\n-----BEGIN GOOD-----\nQUI=\n-----END GOOD-----\n";
  const std::vector<MalformedCase> cases = {
      {"no end line", "-----BEGIN CERTIFICATE-----\nQUI=\n"},
      {"end label differs", "-----BEGIN CERTIFICATE-----\nQUI=\n-----END X509 CRL-----"},
      {"invalid base64 character", "-----BEGIN CERTIFICATE-----\nQU*=\n-----END CERTIFICATE-----"},
      {"length not a multiple of four",
       "-----BEGIN CERTIFICATE-----\nQUI\n-----END CERTIFICATE-----"},
      {"data after padding", "-----BEGIN CERTIFICATE-----\nQQ==QUJD\n-----END CERTIFICATE-----"},
      {"encapsulated headers",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nQUI=\n"
       "-----END RSA PRIVATE KEY-----"},
      {"label with a double space", "-----BEGIN A  B-----\nQUI=\n-----END A  B-----"},
      {"label with a trailing hyphen", "-----BEGIN AB- -----\nQUI=\n-----END AB- -----"},
      {"begin glued to text", "x-----BEGIN CERTIFICATE-----\nQUI=\n-----END CERTIFICATE-----"},
      {"end glued to text", "-----BEGIN CERTIFICATE-----\nQUI=\n-----END CERTIFICATE-----x"},
  };
  for (const auto& c : cases) {
    const auto blocks = FindPemBlocks(c.text + good);
    ASSERT_EQ(Labels(blocks), std::vector<std::string>{"GOOD"}) << c.name;
    EXPECT_EQ(blocks[0].content, (Bytes{'A', 'B'})) << c.name;
  }
}

TEST(Pem, TextWithoutBlocksGivesNothing) {
  for (const char* text :
       {"", "no pem here", "-----BEGIN ", "-----BEGIN X-----", "-----END X-----"}) {
    EXPECT_TRUE(FindPemBlocks(text).empty()) << text;
  }
}

}  // namespace
}  // namespace tallwick::platform::crypto
