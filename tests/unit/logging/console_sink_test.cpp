#include "platform/logging/console_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logging_test_support.h"
#include "platform/logging/console_format.h"
#include "platform/logging/logger_factory.h"

namespace tallwick::platform::logging {
namespace {

using testing::GatedOutput;
using testing::MemoryOutput;

// 2026-03-01T10:15:30.250Z
const auto kTime =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'772'360'130'250));

std::shared_ptr<const LogRecord> Record(LogLevel level, MessageTemplateText text,
                                        std::string_view value = "v", ExceptionRef error = {}) {
  return MakeLogRecord(LogRecordHeader{kTime, level, "Tallwick.Test", error}, text, value);
}

std::string Lines(const LogRecord& record) {
  std::string out;
  AppendConsoleLines(out, record);
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(ConsoleFormatTest, OneLinePerRecordWithShortLevelNames) {
  const std::pair<LogLevel, const char*> levels[] = {
      {LogLevel::Trace, "trce"},   {LogLevel::Debug, "dbug"}, {LogLevel::Information, "info"},
      {LogLevel::Warning, "warn"}, {LogLevel::Error, "fail"}, {LogLevel::Critical, "crit"},
  };
  for (const auto& [level, name] : levels) {
    EXPECT_EQ(Lines(*Record(level, "Applied {Reason}.", "initial-bootstrap")),
              std::string("2026-03-01T10:15:30.250Z ") + name +
                  ": Tallwick.Test[0] Applied initial-bootstrap.\n");
  }
}

TEST(ConsoleFormatTest, TimestampIsUtcWithMillisecondsTruncated) {
  std::string out;
  AppendUtcTimestamp(out,
                     std::chrono::system_clock::time_point(std::chrono::microseconds(999'999)));
  EXPECT_EQ(out, "1970-01-01T00:00:00.999Z");
}

TEST(ConsoleFormatTest, ExceptionsFollowOnIndentedLines) {
  try {
    try {
      throw std::runtime_error("connection refused");
    } catch (...) {
      std::throw_with_nested(std::logic_error("enrollment failed"));
    }
  } catch (const std::exception& error) {
    EXPECT_EQ(Lines(*Record(LogLevel::Error, "Failed at {Path}.", "/p", error)),
              "2026-03-01T10:15:30.250Z fail: Tallwick.Test[0] Failed at /p.\n"
              "      std::logic_error: enrollment failed\n"
              "       ---> std::runtime_error: connection refused\n");
  }
}

TEST(ConsoleFormatTest, ControlCharactersCannotSplitOrForgeLines) {
  const auto record = Record(LogLevel::Information, "GET {Path}",
                             "/a\r\n2026-03-01T00:00:00.000Z crit: Forged[0] x\x1b[31m\tz");
  EXPECT_EQ(Lines(*record),
            "2026-03-01T10:15:30.250Z info: Tallwick.Test[0] GET /a  2026-03-01T00:00:00.000Z "
            "crit: Forged[0] x [31m\tz\n");
  // The record itself keeps the text as given.
  EXPECT_EQ(record->Values()[0].text.substr(0, 4), "/a\r\n");
}

TEST(ConsoleSinkTest, WritesEveryRecordInOrder) {
  auto buffer = std::make_shared<MemoryOutput::Buffer>();
  ConsoleSink sink(std::make_unique<MemoryOutput>(buffer));
  for (int i = 0; i < 100; ++i)
    sink.Write(Record(LogLevel::Information, "line {N}", std::to_string(i)));
  sink.Flush();

  const auto lines = SplitLines(buffer->Text());
  ASSERT_EQ(lines.size(), 100U);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i)],
              "2026-03-01T10:15:30.250Z info: Tallwick.Test[0] line " + std::to_string(i));
  }
}

TEST(ConsoleSinkTest, DropsWhenFullAndSaysSoOnceCaughtUp) {
  auto gate = std::make_shared<GatedOutput::Gate>();
  auto buffer = std::make_shared<MemoryOutput::Buffer>();
  ConsoleSinkOptions options;
  options.queue_capacity = 4;
  ConsoleSink sink(std::make_unique<GatedOutput>(gate, buffer), options);

  // The writer takes the first record and is held inside the output.
  sink.Write(Record(LogLevel::Information, "first"));
  gate->WaitUntilEntered();
  for (int i = 0; i < 7; ++i)
    sink.Write(Record(LogLevel::Information, "queued {N}", std::to_string(i)));
  EXPECT_EQ(sink.DroppedCount(), 3U);
  EXPECT_FALSE(sink.FlushFor(std::chrono::milliseconds(1)));

  gate->Open();
  sink.Flush();
  const auto lines = SplitLines(buffer->Text());
  ASSERT_EQ(lines.size(), 6U);
  EXPECT_TRUE(lines[0].ends_with("info: Tallwick.Test[0] first"));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(lines[i + 1].ends_with("[0] queued " + std::to_string(i))) << lines[i + 1];
  }
  EXPECT_TRUE(
      lines[5].ends_with(" warn: Tallwick.Platform.Logging.ConsoleSink[0] 3 log records dropped"))
      << lines[5];
  // What piled up while the writer was held went out in one batch.
  EXPECT_EQ(buffer->WriteCount(), 2U);
}

TEST(ConsoleSinkTest, CriticalRecordsAreWrittenBeforeTheCallReturns) {
  auto buffer = std::make_shared<MemoryOutput::Buffer>();
  ConsoleSink sink(std::make_unique<MemoryOutput>(buffer));
  sink.Write(Record(LogLevel::Information, "before"));
  sink.Write(Record(LogLevel::Critical, "Worker enrollment failed: {Message}", "unreachable"));
  const auto lines = SplitLines(buffer->Text());
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[1].ends_with("crit: Tallwick.Test[0] Worker enrollment failed: unreachable"));
}

TEST(ConsoleSinkTest, ShutdownWritesWhatIsQueuedAndLaterRecordsDirectly) {
  auto buffer = std::make_shared<MemoryOutput::Buffer>();
  {
    ConsoleSink sink(std::make_unique<MemoryOutput>(buffer));
    for (int i = 0; i < 1000; ++i)
      sink.Write(Record(LogLevel::Information, "n"));
    sink.Shutdown();
    EXPECT_EQ(SplitLines(buffer->Text()).size(), 1000U);
    sink.Write(Record(LogLevel::Information, "after shutdown"));
    EXPECT_TRUE(buffer->Text().ends_with("[0] after shutdown\n"));
    sink.Flush();  // returns at once
  }
  EXPECT_EQ(SplitLines(buffer->Text()).size(), 1001U);
}

TEST(ConsoleSinkTest, DestructorDrainsTheQueue) {
  auto buffer = std::make_shared<MemoryOutput::Buffer>();
  {
    ConsoleSink sink(std::make_unique<MemoryOutput>(buffer));
    for (int i = 0; i < 500; ++i)
      sink.Write(Record(LogLevel::Information, "n"));
  }
  EXPECT_EQ(SplitLines(buffer->Text()).size(), 500U);
}

class ThrowingOutput final : public LogOutput {
 public:
  void Write(std::string_view) override { throw std::runtime_error("disk full"); }
};

TEST(ConsoleSinkTest, AFailingOutputLosesLinesButNotTheWriter) {
  ConsoleSink sink(std::make_unique<ThrowingOutput>());
  sink.Write(Record(LogLevel::Information, "lost"));
  sink.Flush();
  sink.Write(Record(LogLevel::Information, "lost too"));
  EXPECT_TRUE(sink.FlushFor(std::chrono::seconds(30)));
}

// Through a real file descriptor, from many threads: no line lost, none torn, and each thread's
// lines in the order it wrote them.
TEST(ConsoleSinkTest, ManyThreadsThroughADescriptor) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4000;
  auto sink = std::make_shared<ConsoleSink>(std::make_unique<FdLogOutput>(fileno(file)));
  {
    LoggerFactory factory;
    factory.AddSink(sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&factory, t] {
        const Logger logger = factory.CreateLogger("Tallwick.Test.Thread" + std::to_string(t));
        for (int i = 0; i < kPerThread; ++i) {
          logger.LogInformation("thread {Thread} line {Line} with some padding text", t, i);
        }
      });
    }
    for (auto& thread : threads)
      thread.join();
  }  // the factory shuts the sink down
  EXPECT_EQ(sink->DroppedCount(), 0U);

  std::string text;
  std::rewind(file);
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
    text.append(chunk, n);
  std::fclose(file);

  std::map<int, int> next_line;
  const auto lines = SplitLines(text);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& line : lines) {
    int thread = -1;
    int number = -1;
    char suffix[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "%*4d-%*2d-%*2dT%*2d:%*2d:%*2d.%*3dZ info: Tallwick.Test.Thread%*d[0] "
                          "thread %d line %d %63[^\n]",
                          &thread, &number, suffix),
              3)
        << line;
    EXPECT_STREQ(suffix, "with some padding text") << line;
    EXPECT_EQ(number, next_line[thread]++) << line;
  }
}

}  // namespace
}  // namespace tallwick::platform::logging
