/*
 * Tests the console log format and the buffered console sink. AppendConsoleLines turns a record
 * into a line of UTC timestamp, four-letter level, category with "[0]" and rendered message,
 * followed by indented lines for any nested exception chain, with control characters replaced by
 * spaces. ConsoleSink queues that text in a bounded buffer that a writer drains onto a LogOutput.
 * The sink tests capture text with MemoryOutput, hold the writer inside a write with GatedOutput,
 * and check ordering, dropping when full with a later notice, cutting of oversize lines, immediate
 * writing of critical records, shutdown, destruction and a failing output.
 */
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

// Every record shares the fixed time and the category Tallwick.Test; the single value fills the
// template's one placeholder, and an exception can be attached.
std::shared_ptr<const LogRecord> Record(LogLevel level, MessageTemplateText text,
                                        std::string_view value = "v", ExceptionRef error = {}) {
  return MakeLogRecord(LogRecordHeader{kTime, level, "Tallwick.Test", error}, text, value);
}

// Formats a record as the sink would but without the sink, giving the expected text for sink
// output.
std::string Lines(const LogRecord& record) {
  std::string out;
  AppendConsoleLines(out, record);
  return out;
}

// getline drops each newline and yields no empty entry after a final one, so the count equals the
// number of lines written.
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
  // 999,999 microseconds is 0.999999 s; truncating gives .999, where rounding would carry into the
  // next second.
  AppendUtcTimestamp(out,
                     std::chrono::system_clock::time_point(std::chrono::microseconds(999'999)));
  EXPECT_EQ(out, "1970-01-01T00:00:00.999Z");
}

TEST(ConsoleFormatTest, ExceptionsFollowOnIndentedLines) {
  try {
    try {
      throw std::runtime_error("connection refused");
    } catch (...) {
      // throw_with_nested wraps the runtime_error inside the logic_error, so the record carries a
      // chain two deep.
      std::throw_with_nested(std::logic_error("enrollment failed"));
    }
  } catch (const std::exception& error) {
    // The outer exception comes first, indented six spaces as type name and message; each nested
    // one follows on a further line marked with --->.
    EXPECT_EQ(Lines(*Record(LogLevel::Error, "Failed at {Path}.", "/p", error)),
              "2026-03-01T10:15:30.250Z fail: Tallwick.Test[0] Failed at /p.\n"
              "      std::logic_error: enrollment failed\n"
              "       ---> std::runtime_error: connection refused\n");
  }
}

TEST(ConsoleFormatTest, ControlCharactersCannotSplitOrForgeLines) {
  // CR, LF and ESC each become one space, so the injected text stays on the same line and cannot
  // pass for a record of its own; the tab is kept.
  const auto record = Record(LogLevel::Information, "GET {Path}",
                             "/a\r\n2026-03-01T00:00:00.000Z crit: Forged[0] x\x1b[31m\tz");
  EXPECT_EQ(Lines(*record),
            "2026-03-01T10:15:30.250Z info: Tallwick.Test[0] GET /a  2026-03-01T00:00:00.000Z "
            "crit: Forged[0] x [31m\tz\n");
  // The record itself keeps the text as given.
  EXPECT_EQ(record->Values()[0].text.substr(0, 4), "/a\r\n");
}

TEST(ConsoleFormatTest, ControlCharactersAreFoundAtEveryPosition) {
  // The check reads sixteen, then eight bytes at a time; try every place in and after the blocks.
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123456789ABCDE";  // 41 bytes
  // DEL is replaced as well as the C0 controls, and both ends of that range are tried.
  for (const char control : {'\x01', '\n', '\r', '\x1f', '\x7f'}) {
    for (std::size_t at = 0; at < base.size(); ++at) {
      std::string text = base;
      text[at] = control;
      std::string expected = base;
      expected[at] = ' ';
      EXPECT_EQ(Lines(*Record(LogLevel::Information, "{V}", text)),
                "2026-03-01T10:15:30.250Z info: Tallwick.Test[0] " + expected + "\n")
          << static_cast<int>(control) << " at " << at;
    }
  }
  // Bytes that stay: tab, space, tilde and UTF-8 sequences.
  const std::string kept = "\t ~\xc3\xa9\xe2\x82\xac\xff\x80 tail \x9f\xa0 and more bytes to read";
  EXPECT_EQ(Lines(*Record(LogLevel::Information, "{V}", kept)),
            "2026-03-01T10:15:30.250Z info: Tallwick.Test[0] " + kept + "\n");
}

// Long texts are read in blocks of 32 bytes, the last block overlapping the one before.
TEST(ConsoleFormatTest, ControlCharactersAreFoundAtEveryPositionOfLongTexts) {
  // Lengths around the 32-byte block: exactly one block, just under, at and over two, and longer
  // sizes; at 65 the last block covers bytes 33 to 64, overlapping the one before.
  for (const std::size_t length : {32U, 63U, 64U, 65U, 100U, 128U, 161U}) {
    std::string base;
    for (std::size_t i = 0; i < length; ++i)
      base.push_back(static_cast<char>('a' + i % 26));
    for (std::size_t at = 0; at < length; ++at) {
      std::string text = base;
      // Alternating LF and DEL by position puts both kinds into every block.
      text[at] = at % 2 == 0 ? '\n' : '\x7f';
      std::string expected = base;
      expected[at] = ' ';
      // ASSERT stops at the first failing position instead of reporting every later one.
      ASSERT_EQ(Lines(*Record(LogLevel::Information, "{V}", text)),
                "2026-03-01T10:15:30.250Z info: Tallwick.Test[0] " + expected + "\n")
          << length << " at " << at;
    }
  }
}

TEST(ConsoleSinkTest, WritesEveryRecordInOrder) {
  // The buffer is shared with the output, so the test can read what the sink handed on.
  auto buffer = std::make_shared<MemoryOutput::Buffer>();
  ConsoleSink sink(std::make_unique<MemoryOutput>(buffer));
  for (int i = 0; i < 100; ++i)
    sink.Write(Record(LogLevel::Information, "line {N}", std::to_string(i)));
  // Flush waits until everything queued has reached the output; without it the buffer could still
  // be short.
  sink.Flush();

  const auto lines = SplitLines(buffer->Text());
  ASSERT_EQ(lines.size(), 100U);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i)],
              "2026-03-01T10:15:30.250Z info: Tallwick.Test[0] line " + std::to_string(i));
  }
}

// Most lines are formatted straight into the ring; those with exception lines and critical ones
// are formatted elsewhere first. Either way the output is the record's console text, in order.
TEST(ConsoleSinkTest, EveryKindOfLineComesOutAsFormatted) {
  auto buffer = std::make_shared<MemoryOutput::Buffer>();
  ConsoleSink sink(std::make_unique<MemoryOutput>(buffer));
  const std::runtime_error error("refused\r\nforged");
  const std::shared_ptr<const LogRecord> records[] = {
      Record(LogLevel::Information, "plain {V}", "value"),
      Record(LogLevel::Warning, "{V}", "a\r\nb\x7f c\td, and more than sixteen bytes after it"),
      Record(LogLevel::Information, "{V}", "\x01"),
      Record(LogLevel::Error, "failed {V}", "x", error),
      Record(LogLevel::Critical, "critical {V}", "y"),
      Record(LogLevel::Debug, "{V}", ""),
  };
  std::string expected;
  for (const auto& record : records) {
    sink.Write(record);
    // Expected text comes from the same formatter, record by record, so the comparison shows the
    // sink adds, drops and reorders nothing.
    AppendConsoleLines(expected, *record);
  }
  sink.Flush();
  EXPECT_EQ(buffer->Text(), expected);
  // The error record contributes one exception line, hence one more line than records.
  EXPECT_EQ(SplitLines(buffer->Text()).size(), std::size(records) + 1);  // and the exception line
}

TEST(ConsoleSinkTest, DropsWhenFullAndSaysSoOnceCaughtUp) {
  auto gate = std::make_shared<GatedOutput::Gate>();
  auto buffer = std::make_shared<MemoryOutput::Buffer>();
  ConsoleSinkOptions options;
  // A small buffer, so the 200 lines queued while the writer is held cannot all fit.
  options.buffer_bytes = 4096;
  ConsoleSink sink(std::make_unique<GatedOutput>(gate, buffer), options);

  // The writer takes the first line and is held inside the output, so nothing is freed.
  sink.Write(Record(LogLevel::Information, "first"));
  // The writer is now blocked inside the output with the first line, so everything written after
  // stays queued.
  gate->WaitUntilEntered();
  constexpr int kOffered = 200;
  for (int i = 0; i < kOffered; ++i) {
    sink.Write(Record(LogLevel::Information, "queued {N}", std::to_string(i)));
  }
  // Some lines fit and some are refused, so the count lies strictly between zero and the number
  // offered.
  const std::uint64_t dropped = sink.DroppedCount();
  EXPECT_GT(dropped, 0U);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kOffered));
  // FlushFor returns false when the queue does not empty in time, here because the writer is still
  // held.
  EXPECT_FALSE(sink.FlushFor(std::chrono::milliseconds(1)));

  gate->Open();
  sink.Flush();
  // The earliest lines were kept, in order; the latest were dropped, and the notice follows.
  const auto lines = SplitLines(buffer->Text());
  // With, say, 150 dropped, 50 queued lines follow the first line and precede the notice.
  const std::size_t kept = static_cast<std::size_t>(kOffered) - dropped;
  ASSERT_EQ(lines.size(), 1 + kept + 1);
  EXPECT_TRUE(lines[0].ends_with("info: Tallwick.Test[0] first"));
  for (std::size_t i = 0; i < kept; ++i) {
    EXPECT_TRUE(lines[i + 1].ends_with("[0] queued " + std::to_string(i))) << lines[i + 1];
  }
  // The notice is a warning under the sink's own category and carries the exact drop count.
  EXPECT_TRUE(lines.back().ends_with(" warn: Tallwick.Platform.Logging.ConsoleSink[0] " +
                                     std::to_string(dropped) + " log records dropped"))
      << lines.back();
  // What piled up while the writer was held went out in one call.
  EXPECT_EQ(buffer->WriteCount(), 2U);

  // Once drained the sink takes lines again, and drops nothing.
  sink.Write(Record(LogLevel::Information, "later"));
  sink.Flush();
  EXPECT_TRUE(buffer->Text().ends_with("[0] later\n"));
  // The count is cumulative; writing the notice does not reset it.
  EXPECT_EQ(sink.DroppedCount(), dropped);
}

TEST(ConsoleSinkTest, ALineTooLongForTheBufferIsCut) {
  auto buffer = std::make_shared<MemoryOutput::Buffer>();
  ConsoleSinkOptions options;
  options.buffer_bytes = 4096;  // takes lines of up to 1020 bytes
  ConsoleSink sink(std::make_unique<MemoryOutput>(buffer), options);
  // Multi-byte characters, so that a cut in the middle of one would show.
  std::string long_value;
  // 600 two-byte characters give a 1200-byte value, already more than the 1020 bytes a line may
  // take here.
  for (int i = 0; i < 600; ++i)
    long_value += "\xc3\xa9";
  sink.Write(Record(LogLevel::Information, "value {V}", long_value));
  sink.Flush();
  const std::string text = buffer->Text();
  EXPECT_LE(text.size(), 1020U);
  // The cut keeps whole characters, then adds the truncation marker and the newline, all within
  // the limit.
  EXPECT_TRUE(text.ends_with("\xc3\xa9... (truncated)\n")) << text.substr(text.size() - 40);
}

TEST(ConsoleSinkTest, CriticalRecordsAreWrittenBeforeTheCallReturns) {
  auto buffer = std::make_shared<MemoryOutput::Buffer>();
  ConsoleSink sink(std::make_unique<MemoryOutput>(buffer));
  sink.Write(Record(LogLevel::Information, "before"));
  sink.Write(Record(LogLevel::Critical, "Worker enrollment failed: {Message}", "unreachable"));
  // No Flush: both the queued line and the critical one have reached the output by the time the
  // critical Write returns, still in order.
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
    // Shutdown writes out the 1000 queued lines before it returns.
    sink.Shutdown();
    EXPECT_EQ(SplitLines(buffer->Text()).size(), 1000U);
    // After shutdown, Write hands the line straight to the output, so it is visible without a
    // Flush.
    sink.Write(Record(LogLevel::Information, "after shutdown"));
    EXPECT_TRUE(buffer->Text().ends_with("[0] after shutdown\n"));
    sink.Flush();  // returns at once
  }
  // Destroying the shut-down sink adds nothing further.
  EXPECT_EQ(SplitLines(buffer->Text()).size(), 1001U);
}

TEST(ConsoleSinkTest, DestructorDrainsTheQueue) {
  auto buffer = std::make_shared<MemoryOutput::Buffer>();
  {
    ConsoleSink sink(std::make_unique<MemoryOutput>(buffer));
    // Neither Flush nor Shutdown is called; leaving the scope destroys the sink, which writes all
    // 500 queued lines first.
    for (int i = 0; i < 500; ++i)
      sink.Write(Record(LogLevel::Information, "n"));
  }
  EXPECT_EQ(SplitLines(buffer->Text()).size(), 500U);
}

class ThrowingOutput final : public LogOutput {
 public:
  // Every write throws, to show output errors do not stop the sink's writer.
  void Write(std::span<const std::string_view>) override { throw std::runtime_error("disk full"); }
};

TEST(ConsoleSinkTest, AFailingOutputLosesLinesButNotTheWriter) {
  ConsoleSink sink(std::make_unique<ThrowingOutput>());
  sink.Write(Record(LogLevel::Information, "lost"));
  sink.Flush();
  sink.Write(Record(LogLevel::Information, "lost too"));
  // FlushFor still succeeds, so lines that fail are discarded rather than left queued.
  EXPECT_TRUE(sink.FlushFor(std::chrono::seconds(30)));
}

// Through a real file descriptor, from many threads: no line lost, none torn, and each thread's
// lines in the order it wrote them.
TEST(ConsoleSinkTest, ManyThreadsThroughADescriptor) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4000;
  // Room for every line even if the writer got no time at all, so that none may be dropped.
  ConsoleSinkOptions options;
  // Each line is about a hundred bytes, so 32,000 of them need a few megabytes, well within 16
  // MiB.
  options.buffer_bytes = 16 * 1024 * 1024;
  // The sink writes to the temporary file's descriptor; holding it in a shared_ptr lets the test
  // read DroppedCount after the factory is gone.
  auto sink = std::make_shared<ConsoleSink>(std::make_unique<FdLogOutput>(fileno(file)), options);
  {
    LoggerFactory factory;
    factory.AddSink(sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&factory, t] {
        // Each thread logs under its own category; the format below reads the thread from the
        // message instead.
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
  // Rewinds to the start of the file before reading back everything written.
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
    // The timestamp and category are skipped with %*, the thread and line number captured and the
    // rest read as the suffix; three conversions mean the line is whole and not torn into another.
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "%*4d-%*2d-%*2dT%*2d:%*2d:%*2d.%*3dZ info: Tallwick.Test.Thread%*d[0] "
                          "thread %d line %d %63[^\n]",
                          &thread, &number, suffix),
              3)
        << line;
    EXPECT_STREQ(suffix, "with some padding text") << line;
    // operator[] starts each thread's counter at zero, so its numbers must appear as 0, 1, 2 and
    // so on, with no gap or swap.
    EXPECT_EQ(number, next_line[thread]++) << line;
  }
}

}  // namespace
}  // namespace tallwick::platform::logging
