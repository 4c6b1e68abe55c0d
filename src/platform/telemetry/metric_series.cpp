#include "platform/telemetry/metric_series.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

namespace tallwick::platform::telemetry {

namespace {

// Mixes one 64-bit word into the running hash (the finaliser of splitmix64 on the sum).
std::uint64_t Mix(std::uint64_t hash, std::uint64_t word) noexcept {
  std::uint64_t x = hash + word + 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

template <typename Word>
Word Load(const char* bytes) noexcept {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Eight bytes at a time, each word mixed in; tag texts are short (a method, a host, a route).
std::uint64_t HashText(std::string_view text) noexcept {
  std::uint64_t hash = text.size();
  const char* data = text.data();
  std::size_t left = text.size();
  for (; left >= 8; left -= 8, data += 8)
    hash = Mix(hash, Load<std::uint64_t>(data));
  if (left > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, data, left);
    hash = Mix(hash, word);
  }
  return hash;
}

std::uint64_t HashTags(std::span<const Tag* const> sorted) noexcept {
  std::uint64_t hash = sorted.size();
  for (const Tag* tag : sorted) {
    hash = Mix(hash, HashText(tag->key));
    const auto& value = tag->value.Get();
    std::uint64_t word = 0;
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      word = HashText(*text);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      word = static_cast<std::uint64_t>(*integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      // -0 and +0 are one series, and so are all NaNs (see the tag equality).
      const double normalized = *real != *real ? std::numeric_limits<double>::quiet_NaN()
                                : *real == 0   ? 0.0
                                               : *real;
      word = std::bit_cast<std::uint64_t>(normalized);
    } else {
      word = std::get<bool>(value) ? 1 : 0;
    }
    hash = Mix(hash, word ^ (static_cast<std::uint64_t>(value.index()) << 56));
  }
  return hash;
}

[[gnu::always_inline]] inline bool SameText(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  // Keys known at compile time are stored as views of the same text.
  if (a.data() == b.data()) return true;
  const char* x = a.data();
  const char* y = b.data();
  // Tag texts are mostly short: two overlapping word loads from each end cover them.
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) {
    return Load<std::uint64_t>(x) == Load<std::uint64_t>(y) &&
           Load<std::uint64_t>(x + n - 8) == Load<std::uint64_t>(y + n - 8);
  }
  if (n >= 4) {
    return Load<std::uint32_t>(x) == Load<std::uint32_t>(y) &&
           Load<std::uint32_t>(x + n - 4) == Load<std::uint32_t>(y + n - 4);
  }
  // One to three bytes: the first, middle and last cover them.
  return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
}

// The tag equality, with texts and integers (nearly every tag) compared in place.
inline bool SameValue(const StoredTagValue& stored, const TagValue& given) noexcept {
  const TagValue::Variant& value = given.Get();
  if (stored.index() != value.index()) return false;
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    return SameText(*std::get_if<std::string>(&stored), *text);
  }
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    return *std::get_if<std::int64_t>(&stored) == *integer;
  }
  return stored == given;
}

bool Matches(const MetricSeries& series, std::uint64_t hash,
             std::span<const Tag* const> sorted) noexcept {
  if (series.Hash() != hash || series.Tags().size() != sorted.size()) return false;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const StoredTag& stored = series.Tags()[i];
    if (!SameText(stored.key.View(), sorted[i]->key.View()) ||
        !SameValue(stored.value, sorted[i]->value)) {
      return false;
    }
  }
  return true;
}

// Pointers to the tags in ascending key order, on the stack for the usual handful of tags.
class SortedTags {
 public:
  explicit SortedTags(std::span<const Tag> tags) {
    if (tags.size() > inline_.size()) heap_.resize(tags.size());
    const Tag** out = heap_.empty() ? inline_.data() : heap_.data();
    for (std::size_t i = 0; i < tags.size(); ++i) {
      // Insertion sort: stable and fast for a few elements.
      std::size_t j = i;
      while (j > 0 && tags[i].key < out[j - 1]->key) {
        out[j] = out[j - 1];
        --j;
      }
      out[j] = &tags[i];
    }
    view_ = std::span<const Tag* const>(out, tags.size());
  }

  std::span<const Tag* const> View() const noexcept { return view_; }

 private:
  std::array<const Tag*, 8> inline_{};
  std::vector<const Tag*> heap_;
  std::span<const Tag* const> view_;
};

std::vector<StoredTag> Store(std::span<const Tag* const> sorted) {
  std::vector<StoredTag> stored;
  stored.reserve(sorted.size());
  for (const Tag* tag : sorted)
    stored.push_back(StoredTag::From(*tag));
  return stored;
}

void AtomicMin(std::atomic<double>& target, double value) noexcept {
  double current = target.load(std::memory_order_relaxed);
  while (value < current &&
         !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

void AtomicMax(std::atomic<double>& target, double value) noexcept {
  double current = target.load(std::memory_order_relaxed);
  while (value > current &&
         !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

// The series a thread last found in a table, and for each tag as given its place among the
// series' (sorted) tags. Direct-mapped by table id; a slot of another table, or of a table long
// gone, just misses.
struct RecentSeries {
  static constexpr std::size_t kMaxTags = 8;

  std::uint64_t table_id = 0;
  MetricSeries* series = nullptr;
  std::uint8_t size = 0;
  std::array<std::uint8_t, kMaxTags> order{};

  // Whether `tags`, in the order given, are exactly the series' tags. When they match, sorting
  // them would give the same permutation (their keys are in the same order as those the slot was
  // filled from), so this equals the comparison after sorting and hashing.
  bool Matches(std::span<const Tag> tags) const noexcept {
    if (tags.size() != size) return false;
    const std::vector<StoredTag>& stored = series->Tags();
    for (std::size_t i = 0; i < tags.size(); ++i) {
      const StoredTag& own = stored[order[i]];
      if (!SameText(own.key.View(), tags[i].key.View()) || !SameValue(own.value, tags[i].value)) {
        return false;
      }
    }
    return true;
  }
};

constexpr std::size_t kRecentSlots = 16;
thread_local std::array<RecentSeries, kRecentSlots> recent_series;

std::uint64_t NextTableId() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Spreads threads over the cells: the n-th thread that records anywhere uses cell n % kCells.
std::size_t LocalCellIndex() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index =
      next.fetch_add(1, std::memory_order_relaxed) % MetricSeries::kCells;
  return index;
}

}  // namespace

MetricSeries::MetricSeries(std::vector<StoredTag> tags, std::uint64_t hash,
                           std::size_t bucket_count)
    : tags_(std::move(tags)),
      hash_(hash),
      cells_(std::make_unique<Cell[]>(kCells)),
      bucket_count_(bucket_count),
      lines_per_cell_((bucket_count + BucketLine::kCounts - 1) / BucketLine::kCounts),
      buckets_(lines_per_cell_ > 0 ? std::make_unique<BucketLine[]>(kCells * lines_per_cell_)
                                   : nullptr) {
  for (std::size_t i = 0; i < kCells; ++i) {
    cells_[i].min.store(std::numeric_limits<double>::infinity(), std::memory_order_relaxed);
    cells_[i].max.store(-std::numeric_limits<double>::infinity(), std::memory_order_relaxed);
  }
}

MetricSeries::Cell& MetricSeries::LocalCell() noexcept {
  return cells_[LocalCellIndex()];
}

std::atomic<std::uint64_t>& MetricSeries::Bucket(std::size_t cell,
                                                 std::size_t bucket) const noexcept {
  BucketLine& line = buckets_[cell * lines_per_cell_ + bucket / BucketLine::kCounts];
  return line.counts[bucket % BucketLine::kCounts];
}

void MetricSeries::AddInt64(std::int64_t value) noexcept {
  Cell& cell = LocalCell();
  cell.int64_sum.fetch_add(value, std::memory_order_relaxed);
  cell.count.fetch_add(1, std::memory_order_relaxed);
}

void MetricSeries::AddDouble(double value) noexcept {
  Cell& cell = LocalCell();
  cell.double_sum.fetch_add(value, std::memory_order_relaxed);
  cell.count.fetch_add(1, std::memory_order_relaxed);
}

void MetricSeries::RecordHistogram(double value, std::size_t bucket) noexcept {
  const std::size_t index = LocalCellIndex();
  Cell& cell = cells_[index];
  if (bucket < bucket_count_) Bucket(index, bucket).fetch_add(1, std::memory_order_relaxed);
  cell.double_sum.fetch_add(value, std::memory_order_relaxed);
  AtomicMin(cell.min, value);
  AtomicMax(cell.max, value);
  cell.count.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t MetricSeries::Int64Sum() const noexcept {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < kCells; ++i)
    sum += cells_[i].int64_sum.load(std::memory_order_relaxed);
  return sum;
}

double MetricSeries::DoubleSum() const noexcept {
  double sum = 0;
  for (std::size_t i = 0; i < kCells; ++i)
    sum += cells_[i].double_sum.load(std::memory_order_relaxed);
  return sum;
}

std::uint64_t MetricSeries::Count() const noexcept {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < kCells; ++i)
    count += cells_[i].count.load(std::memory_order_relaxed);
  return count;
}

double MetricSeries::Min() const noexcept {
  double min = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < kCells; ++i) {
    min = std::min(min, cells_[i].min.load(std::memory_order_relaxed));
  }
  return min;
}

double MetricSeries::Max() const noexcept {
  double max = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < kCells; ++i) {
    max = std::max(max, cells_[i].max.load(std::memory_order_relaxed));
  }
  return max;
}

std::vector<std::uint64_t> MetricSeries::BucketCounts() const {
  std::vector<std::uint64_t> counts(bucket_count_);
  for (std::size_t cell = 0; cell < kCells; ++cell) {
    for (std::size_t b = 0; b < bucket_count_; ++b) {
      counts[b] += Bucket(cell, b).load(std::memory_order_relaxed);
    }
  }
  return counts;
}

MetricSeriesTable::MetricSeriesTable(std::size_t max_series, std::vector<double> bounds)
    : id_(NextTableId()),
      bounds_(std::move(bounds)),
      max_series_(max_series),
      // At least twice the series limit, so probing always meets an empty slot.
      mask_(std::bit_ceil(2 * max_series + 2) - 1),
      slots_(std::make_unique<std::atomic<MetricSeries*>[]>(mask_ + 1)),
      overflow_({StoredTag{"otel.metric.overflow", true}}, 0,
                bounds_.empty() ? 0 : bounds_.size() + 1) {}

MetricSeriesTable::~MetricSeriesTable() {
  for (std::size_t i = 0; i <= mask_; ++i) {
    // The table owns every series it published.
    std::unique_ptr<MetricSeries> owned(slots_[i].load(std::memory_order_relaxed));
  }
}

std::size_t MetricSeriesTable::BucketOf(double value) const noexcept {
  // The first bound not below the value. Durations mostly fall in the first few buckets, where a
  // forward scan ends at once; a binary search pays its full depth every time.
  constexpr std::size_t kScanned = 16;
  if (bounds_.size() > kScanned) {
    return static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                    bounds_.begin());
  }
  std::size_t bucket = 0;
  while (bucket < bounds_.size() && bounds_[bucket] < value)
    ++bucket;
  return bucket;
}

MetricSeries& MetricSeriesTable::Get(std::span<const Tag> tags) {
  RecentSeries& recent = recent_series[id_ % kRecentSlots];
  if (recent.table_id == id_ && recent.Matches(tags)) [[likely]]
    return *recent.series;
  const SortedTags sorted(tags);
  const std::span<const Tag* const> view = sorted.View();
  MetricSeries& series = Find(view);
  if (&series != &overflow_ && tags.size() <= RecentSeries::kMaxTags) {
    // The series' tags are the given ones sorted stably by key: note each given tag's place
    // among them.
    for (std::size_t place = 0; place < view.size(); ++place) {
      recent.order[static_cast<std::size_t>(view[place] - tags.data())] =
          static_cast<std::uint8_t>(place);
    }
    recent.size = static_cast<std::uint8_t>(tags.size());
    recent.series = &series;
    recent.table_id = id_;
  }
  return series;
}

MetricSeries& MetricSeriesTable::Find(std::span<const Tag* const> sorted) {
  const std::uint64_t hash = HashTags(sorted);
  for (std::size_t i = Probe(hash);; i = (i + 1) & mask_) {
    MetricSeries* series = slots_[i].load(std::memory_order_acquire);
    if (series == nullptr) {
      if (reserved_.fetch_add(1, std::memory_order_relaxed) >= max_series_) {
        reserved_.fetch_sub(1, std::memory_order_relaxed);
        return overflow_;
      }
      auto fresh = std::make_unique<MetricSeries>(Store(sorted), hash,
                                                  bounds_.empty() ? 0 : bounds_.size() + 1);
      if (slots_[i].compare_exchange_strong(series, fresh.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
        return *fresh.release();
      }
      // Another thread filled the slot first; `series` now holds its entry.
      reserved_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (Matches(*series, hash, sorted)) return *series;
  }
}

std::vector<const MetricSeries*> MetricSeriesTable::Series() const {
  std::vector<const MetricSeries*> all;
  for (std::size_t i = 0; i <= mask_; ++i) {
    if (const MetricSeries* series = slots_[i].load(std::memory_order_acquire)) {
      all.push_back(series);
    }
  }
  if (overflow_.Count() > 0) all.push_back(&overflow_);
  return all;
}

}  // namespace tallwick::platform::telemetry
