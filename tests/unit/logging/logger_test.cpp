/*
 * Exercises LoggerFactory and the Loggers it creates from the outside. A factory holds general
 * level rules and up to eight sinks, each with optional rules of its own. Its loggers consult it
 * on every call, so changed rules and newly added sinks reach loggers made earlier, and Shutdown
 * disables them. A call formats its values only when some sink would accept the level, and one
 * shared record goes to every sink whose rules pass it. Later tests cover exception chains on
 * records, records reused by a thread's next call, and templates the process-wide cache has no
 * room for.
 */
#include "platform/logging/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging_test_support.h"
#include "platform/core/errors.h"
#include "platform/logging/log_record.h"
#include "platform/logging/logger_factory.h"

namespace tallwick::platform::logging {
namespace {

using testing::CapturingSink;

constexpr std::string_view kCategory = "Tallwick.Worker.Host.WorkerBootstrapResolver";

// Counts how often it is rendered, to show that a disabled call renders nothing.
struct CountedValue {
  // Owned by the test; each ToString bumps it, so the count shows how many values were actually
  // formatted.
  int* renders;
  std::string ToString() const {
    ++*renders;
    return "counted";
  }
};

TEST(LoggerTest, WritesARecordWithEverythingItNeeds) {
  auto sink = std::make_shared<CapturingSink>();
  LoggerFactory factory;
  factory.AddSink(sink);
  const Logger logger = factory.CreateLogger(kCategory);

  // The two clock reads bracket the call, so the record's timestamp must be taken within it.
  const auto before = std::chrono::system_clock::now();
  logger.LogInformation("Loaded worker identity from {Path}; controller={Url}.", "/id.json",
                        "https://c");
  const auto after = std::chrono::system_clock::now();

  // Records returns a copy taken under the sink's lock, so indexing it afterwards needs no
  // locking.
  const auto records = sink->Records();
  ASSERT_EQ(records.size(), 1U);
  const LogRecord& r = *records[0];
  EXPECT_EQ(r.Level(), LogLevel::Information);
  EXPECT_EQ(r.Category(), kCategory);
  EXPECT_EQ(r.Template(), "Loaded worker identity from {Path}; controller={Url}.");
  EXPECT_EQ(r.Message(), "Loaded worker identity from /id.json; controller=https://c.");
  EXPECT_GE(r.Timestamp(), before);
  EXPECT_LE(r.Timestamp(), after);
  EXPECT_TRUE(r.Exceptions().empty());
  EXPECT_EQ(logger.Category(), kCategory);
}

// With Default at Warning, the three lower calls skip formatting, leaving renders at 0. Warning,
// Error and Critical format once each. None ranks above Critical but is never enabled, so
// Log(None) adds nothing and renders ends at 3.
TEST(LoggerTest, LevelsBelowTheMinimumAreNotRendered) {
  auto sink = std::make_shared<CapturingSink>();
  LoggerFactory factory({{"Default", LogLevel::Warning}});
  factory.AddSink(sink);
  const Logger logger = factory.CreateLogger(kCategory);
  int renders = 0;

  logger.LogTrace("t {V}", CountedValue{&renders});
  logger.LogDebug("d {V}", CountedValue{&renders});
  logger.LogInformation("i {V}", CountedValue{&renders});
  EXPECT_EQ(renders, 0);
  logger.LogWarning("w {V}", CountedValue{&renders});
  logger.LogError("e {V}", CountedValue{&renders});
  logger.LogCritical("c {V}", CountedValue{&renders});
  logger.Log(LogLevel::None, "never {V}", CountedValue{&renders});
  EXPECT_EQ(renders, 3);
  EXPECT_EQ(sink->Messages(), (std::vector<std::string>{"w counted", "e counted", "c counted"}));
  EXPECT_FALSE(logger.IsEnabled(LogLevel::Information));
  EXPECT_TRUE(logger.IsEnabled(LogLevel::Warning));
  EXPECT_FALSE(logger.IsEnabled(LogLevel::None));
}

// The sync category matches the longer "Tallwick.Worker.Sync" key and gets Debug. The http
// category matches a None rule, so even Critical is off. The resolver category matches neither and
// falls back to Default's Information.
TEST(LoggerTest, CategoriesFollowTheirRules) {
  auto sink = std::make_shared<CapturingSink>();
  LoggerFactory factory({{"Default", LogLevel::Information},
                         {"Tallwick.Worker.Sync", LogLevel::Debug},
                         {"Tallwick.Platform.Http", LogLevel::None}});
  factory.AddSink(sink);
  const Logger sync = factory.CreateLogger("Tallwick.Worker.Sync.WorkerBootstrapService");
  const Logger http = factory.CreateLogger("Tallwick.Platform.Http.Client");
  const Logger other = factory.CreateLogger(kCategory);

  EXPECT_TRUE(sync.IsEnabled(LogLevel::Debug));
  EXPECT_FALSE(other.IsEnabled(LogLevel::Debug));
  EXPECT_TRUE(other.IsEnabled(LogLevel::Information));
  EXPECT_FALSE(http.IsEnabled(LogLevel::Critical));
}

// Neither the logger nor its copy keeps a snapshot of the rules: both see Debug right after
// SetLevelRules. A later Default of None silences even Critical.
TEST(LoggerTest, ChangedRulesReachExistingLoggers) {
  auto sink = std::make_shared<CapturingSink>();
  LoggerFactory factory;
  factory.AddSink(sink);
  const Logger logger = factory.CreateLogger(kCategory);
  const Logger copy = logger;
  EXPECT_FALSE(logger.IsEnabled(LogLevel::Debug));

  factory.SetLevelRules({{"Tallwick.Worker", LogLevel::Debug}});
  EXPECT_TRUE(logger.IsEnabled(LogLevel::Debug));
  EXPECT_TRUE(copy.IsEnabled(LogLevel::Debug));
  EXPECT_TRUE(factory.CreateLogger(kCategory).IsEnabled(LogLevel::Debug));

  factory.SetLevelRules({{"Default", LogLevel::None}});
  logger.LogCritical("dropped");
  EXPECT_TRUE(sink->Records().empty());
}

// The console has no rules of its own, so the general Information lets all three messages through.
// The exporter's rule matches only the http category and raises it to Warning, which drops "http
// info" there. "worker info" does not match the exporter's rule and falls back to the general
// Information.
TEST(LoggerTest, EachSinkGetsWhatItsOwnRulesLetThrough) {
  auto console = std::make_shared<CapturingSink>();
  auto exporter = std::make_shared<CapturingSink>();
  LoggerFactory factory({{"Default", LogLevel::Information}});
  factory.AddSink(console);
  // An exporter that takes only warnings from the HTTP client's categories.
  factory.AddSink(exporter, {{"Tallwick.Platform.Http", LogLevel::Warning}});
  const Logger http = factory.CreateLogger("Tallwick.Platform.Http.ControllerClient");
  const Logger worker = factory.CreateLogger(kCategory);

  http.LogInformation("http info");
  http.LogWarning("http warning");
  worker.LogInformation("worker info");

  EXPECT_EQ(console->Messages(),
            (std::vector<std::string>{"http info", "http warning", "worker info"}));
  EXPECT_EQ(exporter->Messages(), (std::vector<std::string>{"http warning", "worker info"}));
  // Both sinks received the very same record.
  EXPECT_EQ(console->Records()[1].get(), exporter->Records()[0].get());
}

// Even with a Trace default, nothing is enabled until a sink exists. Adding one later enables the
// logger made before it. A default-constructed Logger is never enabled, and its calls write
// nothing, arguments included.
TEST(LoggerTest, ALoggerWithoutSinksIsDisabled) {
  LoggerFactory factory({{"Default", LogLevel::Trace}});
  const Logger logger = factory.CreateLogger(kCategory);
  EXPECT_FALSE(logger.IsEnabled(LogLevel::Critical));
  auto sink = std::make_shared<CapturingSink>();
  factory.AddSink(sink);
  EXPECT_TRUE(logger.IsEnabled(LogLevel::Trace));
  EXPECT_FALSE(Logger().IsEnabled(LogLevel::Critical));
  Logger().LogCritical("a default logger writes nothing {A}", 1);
}

// Eight sinks are accepted and the ninth throws InvalidOperationError; a null sink throws
// ArgumentError regardless of the count.
TEST(LoggerTest, SinksAreLimited) {
  LoggerFactory factory;
  for (int i = 0; i < 8; ++i)
    factory.AddSink(std::make_shared<CapturingSink>());
  EXPECT_THROW(factory.AddSink(std::make_shared<CapturingSink>()), InvalidOperationError);
  EXPECT_THROW(factory.AddSink(nullptr), ArgumentError);
}

// Counts each of the three LogSink hooks so the test can see exactly how often the factory reaches
// the sink.
class ShutdownCountingSink final : public LogSink {
 public:
  void Write(std::shared_ptr<const LogRecord>) override { ++writes; }
  void Flush() override { ++flushes; }
  void Shutdown() override { ++shutdowns; }
  int writes = 0;
  int flushes = 0;
  int shutdowns = 0;
};

// After Shutdown, existing and new loggers are disabled and AddSink throws. Logging through a
// logger that outlives its factory is still a no-op. The three counts of one show that only
// "before" was written, and that neither Shutdown nor the destructor added a second flush or
// shutdown.
TEST(LoggerTest, ShutdownStopsLoggersAndSinksOnce) {
  auto sink = std::make_shared<ShutdownCountingSink>();
  // Declared outside the inner scope so that it is still used after the factory is destroyed.
  Logger survivor;
  {
    LoggerFactory factory;
    factory.AddSink(sink);
    survivor = factory.CreateLogger(kCategory);
    survivor.LogInformation("before");
    factory.Flush();
    factory.Shutdown();
    survivor.LogCritical("after shutdown");
    EXPECT_FALSE(factory.CreateLogger("Late.Category").IsEnabled(LogLevel::Critical));
    EXPECT_THROW(factory.AddSink(std::make_shared<CapturingSink>()), InvalidOperationError);
  }  // the destructor does not shut down a second time
  survivor.LogCritical("after the factory is gone");
  EXPECT_EQ(sink->writes, 1);
  EXPECT_EQ(sink->flushes, 1);
  EXPECT_EQ(sink->shutdowns, 1);
}

// Exceptions

class LoggerExceptionTest : public ::testing::Test {
 protected:
  // Runs after every member is built, so the sink is registered before the logger is created.
  LoggerExceptionTest() {
    factory_.AddSink(sink_);
    logger_ = factory_.CreateLogger(kCategory);
  }

  // Copies the newest record's exception chain into a vector so that it can be compared whole; it
  // is empty when nothing was written.
  std::vector<ExceptionInfo> LastExceptions() const {
    const auto records = sink_->Records();
    if (records.empty()) return {};
    const auto chain = records.back()->Exceptions();
    return {chain.begin(), chain.end()};
  }

  // Declared before factory_ and logger_, so it is built first and destroyed last, after the
  // factory that holds it.
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  LoggerFactory factory_;
  Logger logger_;
};

// The exception's type is recorded by its fully qualified name, namespace included.
TEST_F(LoggerExceptionTest, KeepsTypeAndMessage) {
  try {
    throw InvalidOperationError("Join bundle expired.");
  } catch (const std::exception& error) {
    logger_.LogError(error, "Worker enrollment failed: {Message}", error.what());
  }
  ASSERT_EQ(sink_->Records().size(), 1U);
  EXPECT_EQ(sink_->Records()[0]->Message(), "Worker enrollment failed: Join bundle expired.");
  EXPECT_EQ(LastExceptions(),
            (std::vector<ExceptionInfo>{
                {"tallwick::platform::InvalidOperationError", "Join bundle expired."}}));
}

// Each std::throw_with_nested wraps the exception being handled. The chain is read from the
// outermost inwards, giving logic_error, then CryptoError, then runtime_error.
TEST_F(LoggerExceptionTest, KeepsNestedExceptionsOutermostFirst) {
  try {
    try {
      try {
        throw std::runtime_error("connection refused");
      } catch (...) {
        std::throw_with_nested(CryptoError("handshake failed"));
      }
    } catch (...) {
      std::throw_with_nested(std::logic_error("reconcile failed"));
    }
  } catch (const std::exception& error) {
    // A five-second duration renders as hours:minutes:seconds, "00:00:05".
    logger_.LogWarning(error, "Worker steady-state loop failed; retrying in {Backoff}.",
                       std::chrono::seconds(5));
  }
  EXPECT_EQ(LastExceptions(), (std::vector<ExceptionInfo>{
                                  {"std::logic_error", "reconcile failed"},
                                  {"tallwick::platform::CryptoError", "handshake failed"},
                                  {"std::runtime_error", "connection refused"},
                              }));
  EXPECT_EQ(sink_->Records()[0]->Message(),
            "Worker steady-state loop failed; retrying in 00:00:05.");
}

// A thrown int has no std::exception type or message, so it is recorded as "unknown exception"
// with empty text. A null exception_ptr attaches nothing at all.
TEST_F(LoggerExceptionTest, TakesAnExceptionPointerOfAnyType) {
  try {
    throw 42;
  } catch (...) {
    logger_.LogError(std::current_exception(), "odd failure");
  }
  EXPECT_EQ(LastExceptions(), (std::vector<ExceptionInfo>{{"unknown exception", ""}}));

  logger_.LogError(std::make_exception_ptr(std::out_of_range("index")), "range");
  EXPECT_EQ(LastExceptions(), (std::vector<ExceptionInfo>{{"std::out_of_range", "index"}}));

  logger_.LogError(std::exception_ptr(), "no exception after all");
  EXPECT_TRUE(LastExceptions().empty());
}

// Keeps what each record held when it was written, and the record itself only every other time:
// the records it lets go are rendered into again by the thread's next call.
class EveryOtherRecordSink final : public LogSink {
 public:
  // A copy of a record's message, values and exception count, taken at Write, to compare later
  // with both the expected table and the record itself.
  struct Seen {
    std::string message;
    std::vector<std::string> values;  // "name=text"
    std::size_t exceptions = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
  };

  // Records arriving at even positions (0, 2, 4) are kept by holding their shared_ptr. Odd ones
  // are released when Write returns and become free for the thread's next call to render into.
  void Write(std::shared_ptr<const LogRecord> record) override {
    Seen seen{std::string(record->Message()), {}, record->Exceptions().size()};
    for (const LogValue& value : record->Values())
      seen.values.push_back(std::string(value.name) + "=" + std::string(value.text));
    // The size is read before the push below, so the very first record, at size 0, is kept.
    if (seen_.size() % 2 == 0) kept_.emplace_back(std::move(record), seen);
    seen_.push_back(std::move(seen));
  }

  std::vector<Seen> seen_;
  std::vector<std::pair<std::shared_ptr<const LogRecord>, Seen>> kept_;
};

// Records 2 and 4 are released after Write, so each following call may render into one of them.
// The expected table shows that nothing leaks over: "plain" carries no values and no exception
// after the failed-at record. The eight-value record is followed by one with only two values.
TEST(LoggerTest, ARecordRenderedAgainKeepsNothingOfTheLastAndAKeptOneNeverChanges) {
  auto sink = std::make_shared<EveryOtherRecordSink>();
  LoggerFactory factory;
  factory.AddSink(sink);
  const Logger logger = factory.CreateLogger(kCategory);
  const std::runtime_error error("refused");

  logger.LogInformation("first {A}", "kept");
  logger.LogError(error, "failed at {Path} after {Tries} tries", "/a/rather/long/path", 3);
  logger.LogInformation("plain");
  logger.LogInformation("{A}{B}{C}{D}{E}{F}{G}{H}", 1, 2, 3, 4, 5, 6, 7, 8);  // past the inline six
  logger.LogInformation("two {A} {B}", "x", 2.5);
  // F2 rounds the message to "0.13", while the stored value keeps its unformatted text "0.125".
  logger.LogWarning("{Ratio:F2}", 0.125);

  using Seen = EveryOtherRecordSink::Seen;
  const std::vector<Seen> expected = {
      {"first kept", {"A=kept"}, 0},
      {"failed at /a/rather/long/path after 3 tries", {"Path=/a/rather/long/path", "Tries=3"}, 1},
      {"plain", {}, 0},
      {"12345678", {"A=1", "B=2", "C=3", "D=4", "E=5", "F=6", "G=7", "H=8"}, 0},
      {"two x 2.5", {"A=x", "B=2.5"}, 0},
      {"0.13", {"Ratio=0.125"}, 0},
  };
  EXPECT_EQ(sink->seen_, expected);
  // Three of six are kept: the first, third and fifth.
  ASSERT_EQ(sink->kept_.size(), 3U);
  // Each kept record still matches what it held at Write, so later calls never rendered into a
  // record that was still held.
  for (const auto& [record, seen] : sink->kept_) {
    EXPECT_EQ(record->Message(), seen.message);
    ASSERT_EQ(record->Values().size(), seen.values.size());
    EXPECT_EQ(record->Exceptions().size(), seen.exceptions);
  }
}

// A thread keeps its last record for its next one; a destructor that runs at the thread's exit
// after that record is gone still logs, into a record of its own.
TEST(LoggerTest, ADestructorThatLogsAtItsThreadsExitStillWrites) {
  // Keeps the messages only, so that every record is let go and kept for reuse.
  class MessageSink final : public LogSink {
   public:
    // Copies only the message and drops the record, so every record is released back for reuse.
    void Write(std::shared_ptr<const LogRecord> record) override {
      messages.emplace_back(record->Message());
    }
    std::vector<std::string> messages;
  };
  auto sink = std::make_shared<MessageSink>();
  LoggerFactory factory;
  factory.AddSink(sink);
  const Logger logger = factory.CreateLogger(kCategory);
  // Its destructor logs from thread_local teardown, at a point where the record kept for reuse may
  // already be destroyed.
  struct LogsWhenDestroyed {
    const Logger* logger;
    ~LogsWhenDestroyed() { logger->LogInformation("thread ends after {Lines} lines", 2); }
  };
  // Joining before the check ensures the thread_local destructor has run and its message has
  // reached the sink.
  std::thread([&logger] {
    // Made before the thread's first record, so destroyed after the record kept for reuse.
    thread_local LogsWhenDestroyed last{&logger};
    logger.LogInformation("first");
    logger.LogInformation("second");
  }).join();
  EXPECT_EQ(sink->messages,
            (std::vector<std::string>{"first", "second", "thread ends after 2 lines"}));
}

// Run-time templates fill the process-wide template cache; those it has no room for are the
// caller's own and go when the call returns. Either way the record keeps its template and its
// values' names: here the caller's text is overwritten after every call.
TEST(LoggerTest, RecordsKeepTheirTemplateWhetherTheCacheTookItOrNot) {
  constexpr int kTemplates = 6000;  // more than the cache's 4096 cells
  std::vector<std::shared_ptr<const LogRecord>> records;
  // One buffer is reused for every text and filled with '#' after each call. Any record that kept
  // a reference to the caller's text would show '#' instead of its template.
  std::string text;
  for (int i = 0; i < kTemplates; ++i) {
    text = "record " + std::to_string(i) + " of {Count" + std::to_string(i) + "}";
    // Builds the record directly: the header gives timestamp, level and category, and the loop
    // index is the single value.
    records.push_back(MakeLogRecord(
        LogRecordHeader{std::chrono::system_clock::now(), LogLevel::Information, kCategory, {}},
        MessageTemplateText::Runtime(text), i));
    std::fill(text.begin(), text.end(), '#');
  }
  // All 6000 records must render intact, including those beyond the cache's cells whose template
  // was the caller's own.
  for (int i = 0; i < kTemplates; ++i) {
    const LogRecord& record = *records[static_cast<std::size_t>(i)];
    const std::string n = std::to_string(i);
    ASSERT_EQ(record.Template(), "record " + n + " of {Count" + n + "}");
    ASSERT_EQ(record.Message(), "record " + n + " of " + n);
    ASSERT_EQ(record.Values().size(), 1u);
    ASSERT_EQ(record.Values()[0].name, "Count" + n);
    ASSERT_EQ(record.Values()[0].text, n);
  }
}

}  // namespace
}  // namespace tallwick::platform::logging
