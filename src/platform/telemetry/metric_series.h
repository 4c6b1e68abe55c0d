#pragma once

// Aggregation storage for one instrument: one series per distinct tag set, found and created
// without a lock, with atomic sums, counts and histogram buckets. Used by collectors that sit
// behind a MeterListener.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/telemetry/tag.h"

namespace tallwick::platform::telemetry {

// The running aggregate of one tag set. Updated concurrently without a lock: each recording
// thread writes to one of kCells cache-line-sized cells (chosen once per thread), so threads on
// different cores rarely touch the same line; readers add the cells up. Read field by field, a
// reader racing with writers may see a count one measurement ahead of the sum.
class MetricSeries {
 public:
  static constexpr std::size_t kCells = 16;

  MetricSeries(std::vector<StoredTag> tags, std::uint64_t hash, std::size_t bucket_count);

  // Tags in ascending key order.
  const std::vector<StoredTag>& Tags() const noexcept { return tags_; }
  std::uint64_t Hash() const noexcept { return hash_; }

  void AddInt64(std::int64_t value) noexcept;
  void AddDouble(double value) noexcept;
  // `bucket` indexes the histogram's buckets (see MetricSeriesTable::BucketOf).
  void RecordHistogram(double value, std::size_t bucket) noexcept;

  std::int64_t Int64Sum() const noexcept;
  double DoubleSum() const noexcept;
  std::uint64_t Count() const noexcept;
  double Min() const noexcept;
  double Max() const noexcept;
  std::vector<std::uint64_t> BucketCounts() const;

 private:
  struct alignas(64) Cell {
    std::atomic<std::int64_t> int64_sum{0};
    std::atomic<double> double_sum{0};
    std::atomic<std::uint64_t> count{0};
    std::atomic<double> min;
    std::atomic<double> max;
  };
  struct alignas(64) BucketLine {
    static constexpr std::size_t kCounts = 8;
    std::atomic<std::uint64_t> counts[kCounts] = {};
  };

  Cell& LocalCell() noexcept;
  std::atomic<std::uint64_t>& Bucket(std::size_t cell, std::size_t bucket) const noexcept;

  std::vector<StoredTag> tags_;
  std::uint64_t hash_;
  std::unique_ptr<Cell[]> cells_;
  std::size_t bucket_count_;
  std::size_t lines_per_cell_;
  std::unique_ptr<BucketLine[]> buckets_;
};

// An insert-only open-addressing table of series. At most `max_series` distinct tag sets get a
// series of their own; measurements with further tag sets go to one overflow series tagged
// "otel.metric.overflow" = true. Each thread remembers the series it last found in a table, with
// the order its tags were given in, so a measurement with the same tags as the thread's previous
// one compares them in place instead of sorting and hashing.
class MetricSeriesTable {
 public:
  // `bounds` are ascending histogram bucket bounds (empty for counters).
  MetricSeriesTable(std::size_t max_series, std::vector<double> bounds);
  MetricSeriesTable(const MetricSeriesTable&) = delete;
  MetricSeriesTable& operator=(const MetricSeriesTable&) = delete;
  ~MetricSeriesTable();

  // The series of `tags` (in any order), created on first use. Lock-free.
  MetricSeries& Get(std::span<const Tag> tags);

  const std::vector<double>& Bounds() const noexcept { return bounds_; }
  // Bucket i holds values in (bounds[i-1], bounds[i]]; the last one everything above.
  std::size_t BucketOf(double value) const noexcept;

  // Every series that has seen a measurement, overflow included.
  std::vector<const MetricSeries*> Series() const;

 private:
  std::size_t Probe(std::uint64_t hash) const noexcept { return hash & mask_; }
  // The series of tags already sorted by key.
  MetricSeries& Find(std::span<const Tag* const> sorted);

  // Unique over the process's life: a thread's memory of a table is keyed by it, since another
  // table may later take a destroyed one's address.
  const std::uint64_t id_;
  std::vector<double> bounds_;
  std::size_t max_series_;
  std::size_t mask_;
  std::unique_ptr<std::atomic<MetricSeries*>[]> slots_;
  std::atomic<std::size_t> reserved_{0};
  MetricSeries overflow_;
};

}  // namespace tallwick::platform::telemetry
