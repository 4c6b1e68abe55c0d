/*
 * Tests how ActivitySource, Activity, ActivityHandle and ActivityListener work together. A source
 * creates an activity only when a listener chosen by source name is started and sampling allows
 * it, and the listener is called when the activity starts and when it stops. Activity::Current
 * follows the most recent activity that has not stopped and supplies the parent for new ones.
 * Further cases cover tag storage and replacement, remote and detached parents, how several
 * listeners' sampling results combine, disposal, and clock times. RecordingListener keeps shared
 * pointers to the activities it sees so they can be inspected after their handles have gone out of
 * scope.
 */
#include "platform/telemetry/activity_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/telemetry/activity_listener.h"

namespace tallwick::platform::telemetry {
namespace {

// Keeps every activity it sees; listens to sources with the given name.
struct RecordingListener {
  // The callbacks capture this and push into this object's vectors, so a copy or move would leave
  // them writing into the original. shared_from_this keeps each activity alive in the vectors.
  explicit RecordingListener(
      std::string source_name,
      std::function<ActivitySamplingResult(const ActivityCreationOptions&)> sample = nullptr)
      : listener(ActivityListenerCallbacks{
            .should_listen_to = [name = std::move(source_name)](
                                    const ActivitySource& s) { return s.Name() == name; },
            .sample = std::move(sample),
            .on_started = [this](Activity& a) { started.push_back(a.shared_from_this()); },
            .on_stopped = [this](Activity& a) { stopped.push_back(a.shared_from_this()); },
        }) {
    // Started in the constructor so that a test's activities are heard with no further setup.
    listener.Start();
  }

  std::vector<std::shared_ptr<Activity>> started;
  std::vector<std::shared_ptr<Activity>> stopped;
  // Declared after the vectors, so it is constructed after them and destroyed before them, and its
  // callbacks never reach a vector that does not exist.
  ActivityListener listener;
};

// A listener for a different name does not count. The source therefore returns an empty handle and
// leaves Current null.
TEST(ActivitySource, WithoutListenersStartsNothing) {
  ActivitySource source("test.unheard");
  RecordingListener other("test.somebody-else");
  EXPECT_FALSE(source.HasListeners());
  const ActivityHandle handle = source.StartActivity("op");
  EXPECT_FALSE(handle);
  EXPECT_EQ(Activity::Current(), nullptr);
  EXPECT_TRUE(other.started.empty());
}

// Start tags are stored first, in order. SetTag on an existing key replaces its value in place
// (site_count goes from 3 to 4), and new keys are appended. Stop, and with it the listener's stop
// callback, happens when the handle leaves the inner block.
TEST(ActivitySource, ListenerByNameSeesStartAndStopWithAllData) {
  ActivitySource source("test.spans", "1.2");
  RecordingListener recorder("test.spans");
  ASSERT_TRUE(source.HasListeners());

  const Tag start_tags[] = {{"bootstrap.config_generation", 42}, {"bootstrap.site_count", 3}};
  {
    // The empty context and the null Current make this a root activity, which is why ParentSpanId
    // is empty below.
    ActivityHandle handle =
        source.StartActivity("worker.bootstrap.apply", ActivityKind::kServer, {}, start_tags);
    ASSERT_TRUE(handle);
    handle->SetTag("bootstrap.site_count", 4).SetTag("ok", true).SetTag("ratio", 0.5);
    handle->SetStatus(ActivityStatusCode::kError, "rejected");
    ASSERT_EQ(recorder.started.size(), 1u);
    EXPECT_TRUE(recorder.stopped.empty());
  }
  ASSERT_EQ(recorder.stopped.size(), 1u);
  const Activity& activity = *recorder.stopped[0];
  EXPECT_EQ(&activity.Source(), &source);
  EXPECT_EQ(activity.OperationName(), "worker.bootstrap.apply");
  EXPECT_EQ(activity.Kind(), ActivityKind::kServer);
  EXPECT_TRUE(activity.IsStopped());
  EXPECT_TRUE(activity.Recorded());
  EXPECT_TRUE(activity.IsAllDataRequested());
  EXPECT_GE(activity.EndTime(), activity.StartTime());
  EXPECT_EQ(activity.Status(), ActivityStatusCode::kError);
  EXPECT_EQ(activity.StatusDescription(), "rejected");
  EXPECT_EQ(activity.Tags(), (std::vector<StoredTag>{{"bootstrap.config_generation", 42},
                                                     {"bootstrap.site_count", 4},
                                                     {"ok", true},
                                                     {"ratio", 0.5}}));
  // A key that was never set gives a null pointer, not a default value.
  EXPECT_EQ(activity.GetTagItem("missing"), nullptr);
  EXPECT_TRUE(activity.ParentSpanId().IsEmpty());
  EXPECT_FALSE(activity.TraceId().IsEmpty());
  EXPECT_FALSE(activity.SpanId().IsEmpty());
}

// Keys given as TagName, and string literals, are kept as views: the first tag's data pointer
// equals kNamed's. A std::string key is copied, so filling runtime_key with '?' afterwards leaves
// the stored key unchanged. The keys are longer than a short-string buffer, so the pointer check
// compares the caller's text itself.
TEST(ActivitySource, TagKeysKnownAtCompileTimeAreViewedAndOthersCopied) {
  ActivitySource source("test.keys");
  RecordingListener recorder("test.keys");
  static constexpr TagName kNamed = "test.a.key.longer.than.a.short.string";
  std::string runtime_key = "test.a.runtime.key.longer.than.a.short.string";
  {
    ActivityHandle handle = source.StartActivity("op");
    handle->SetTag(kNamed, 1).SetTag("test.literal.key.longer.than.a.short.string", 2);
    handle->SetTag(runtime_key, 3);
    runtime_key.assign(runtime_key.size(), '?');
  }
  ASSERT_EQ(recorder.stopped.size(), 1u);
  const std::vector<StoredTag>& tags = recorder.stopped[0]->Tags();
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].key.View().data(), kNamed.View().data());
  EXPECT_EQ(tags[1].key, "test.literal.key.longer.than.a.short.string");
  // A run-time key is the tag's own copy: changing the caller's text leaves it as it was.
  EXPECT_NE(tags[2].key.View().data(), runtime_key.data());
  EXPECT_EQ(tags[2].key, "test.a.runtime.key.longer.than.a.short.string");
  EXPECT_EQ(*recorder.stopped[0]->GetTagItem("test.a.runtime.key.longer.than.a.short.string"),
            TagValue(3));
}

// In each case the replacement stays at index 1, between test.a and test.c, and takes the new
// value's type whatever the old type or text length was.
TEST(ActivitySource, ASecondTagWithTheSameKeyReplacesTheFirstInItsPlace) {
  ActivitySource source("test.replace");
  RecordingListener recorder("test.replace");
  const std::string long_text(40, 'x');
  const std::string runtime_key = "test.b";
  struct Case {
    const char* what;
    TagValue first;
    TagValue second;
    StoredTagValue expected;
  };
  const std::vector<Case> cases = {
      {"text by number", TagValue("short"), TagValue(7), std::int64_t{7}},
      {"number by text", TagValue(7), TagValue(long_text), long_text},
      {"long text by short text", TagValue(long_text), TagValue("s"), std::string("s")},
      {"short text by long text", TagValue("s"), TagValue(long_text), long_text},
      {"bool by double", TagValue(true), TagValue(0.25), 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ActivityHandle handle = source.StartActivity("op");
      handle->SetTag("test.a", 1).SetTag("test.b", c.first).SetTag("test.c", 3);
      // The same key given at run time: the same tag, though its text is elsewhere.
      handle->SetTag(runtime_key, c.second);
    }
    // back() is this iteration's activity, because each iteration's handle stops at the end of its
    // block.
    const std::vector<StoredTag>& tags = recorder.stopped.back()->Tags();
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[1].key, "test.b");
    EXPECT_EQ(tags[1].value, c.expected);
    EXPECT_EQ(tags[2].value, StoredTagValue(std::int64_t{3}));
  }
}

// A child started while the parent is current joins the parent's trace and takes the parent's span
// as its parent. Stopping the child makes the parent current again, stopping the parent leaves
// Current null, and a later root starts a new trace.
TEST(ActivitySource, NestedActivitiesFormATraceThroughTheCurrentActivity) {
  ActivitySource source("test.nesting");
  RecordingListener recorder("test.nesting");

  ActivityHandle parent = source.StartActivity("parent");
  ASSERT_TRUE(parent);
  EXPECT_EQ(Activity::Current(), parent.Get());
  {
    ActivityHandle child = source.StartActivity("child", ActivityKind::kClient);
    ASSERT_TRUE(child);
    EXPECT_EQ(Activity::Current(), child.Get());
    EXPECT_EQ(child->TraceId(), parent->TraceId());
    EXPECT_EQ(child->ParentSpanId(), parent->SpanId());
    EXPECT_NE(child->SpanId(), parent->SpanId());
    EXPECT_FALSE(child->HasRemoteParent());
  }
  EXPECT_EQ(Activity::Current(), parent.Get());
  parent.Stop();
  EXPECT_EQ(Activity::Current(), nullptr);

  ActivityHandle next_root = source.StartActivity("another root");
  // started[0] is the first parent, so this checks that the new root did not reuse the earlier
  // trace.
  EXPECT_NE(next_root->TraceId(), recorder.started[0]->TraceId());
}

// middle is stopped while leaf is still current, so Current stays leaf. When leaf stops, the
// already stopped middle is passed over and root becomes current.
TEST(ActivitySource, ParentStoppedFirstIsSkippedWhenTheChildStops) {
  ActivitySource source("test.out-of-order");
  RecordingListener recorder("test.out-of-order");
  ActivityHandle root = source.StartActivity("root");
  ActivityHandle middle = source.StartActivity("middle");
  ActivityHandle leaf = source.StartActivity("leaf");
  middle.Stop();
  EXPECT_EQ(Activity::Current(), leaf.Get());
  leaf.Stop();
  EXPECT_EQ(Activity::Current(), root.Get());
}

// An explicit parent context wins over the current local activity. The trace id and parent span
// come from the parsed header, and the trace state is inherited. The new activity's own context is
// not remote, because it was created here.
TEST(ActivitySource, RemoteParentFromTraceParentOverridesTheCurrentActivity) {
  ActivitySource source("test.remote");
  RecordingListener recorder("test.remote");
  ActivityHandle local = source.StartActivity("local");
  const auto remote =
      ActivityContext::TryParse("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", "k=v");
  ASSERT_TRUE(remote.has_value());

  ActivityHandle server = source.StartActivity("GET /", ActivityKind::kServer, *remote);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->TraceId().ToHexString(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(server->ParentSpanId().ToHexString(), "00f067aa0ba902b7");
  EXPECT_TRUE(server->HasRemoteParent());
  EXPECT_EQ(server->Context().trace_state, "k=v");
  EXPECT_FALSE(server->Context().is_remote);
}

// The most demanding result wins. None from both listeners creates nothing. PropagationData at
// best creates an activity without all data, so its start tags are dropped. AllData keeps the tags
// without recording. Only AllDataAndRecorded sets Recorded.
TEST(ActivitySource, SamplingDecidesWhatIsCreatedAndTheMostDemandingListenerWins) {
  struct Case {
    ActivitySamplingResult first;
    ActivitySamplingResult second;
    bool created;
    bool all_data;
    bool recorded;
  };
  using R = ActivitySamplingResult;
  for (const Case& c : {
           Case{R::kNone, R::kNone, false, false, false},
           Case{R::kPropagationData, R::kNone, true, false, false},
           Case{R::kNone, R::kAllData, true, true, false},
           Case{R::kAllDataAndRecorded, R::kPropagationData, true, true, true},
       }) {
    ActivitySource source("test.sampling");
    // The lambdas capture c by reference, which holds because these listeners live only for the
    // current iteration.
    RecordingListener first("test.sampling", [&](const auto&) { return c.first; });
    RecordingListener second("test.sampling", [&](const auto&) { return c.second; });
    const Tag tags[] = {{"http.route", "/"}};
    ActivityHandle handle = source.StartActivity("op", ActivityKind::kInternal, {}, tags);
    ASSERT_EQ(static_cast<bool>(handle), c.created);
    // A case that created nothing has nothing more to check.
    if (!handle) continue;
    EXPECT_EQ(handle->IsAllDataRequested(), c.all_data);
    EXPECT_EQ(handle->Recorded(), c.recorded);
    // The single start tag is kept only when all data was requested.
    EXPECT_EQ(handle->Tags().size(), c.all_data ? 1u : 0u);
    // Both listeners of the source see the activity, whatever each one sampled.
    EXPECT_EQ(first.started.size(), 1u);
    EXPECT_EQ(second.started.size(), 1u);
  }
}

// The listener exists before the source, yet the source finds it. After Dispose the source has no
// listeners, stopping the earlier activity no longer reaches the recorder, and new starts return
// an empty handle.
TEST(ActivitySource, ListenersFindLaterSourcesAndStopHearingOnDispose) {
  RecordingListener recorder("test.late");
  ActivitySource source("test.late");
  ActivityHandle before = source.StartActivity("before");
  ASSERT_TRUE(before);

  recorder.listener.Dispose();
  EXPECT_FALSE(source.HasListeners());
  before.Stop();
  EXPECT_FALSE(source.StartActivity("after"));
  EXPECT_EQ(recorder.started.size(), 1u);
  EXPECT_TRUE(recorder.stopped.empty());
}

// Two explicit Stop calls plus the handle's end of scope must still call the stop callback once.
TEST(ActivitySource, StopNotifiesOnce) {
  ActivitySource source("test.stop-once");
  RecordingListener recorder("test.stop-once");
  {
    ActivityHandle handle = source.StartActivity("op");
    handle->Stop();
    handle->Stop();
  }
  EXPECT_EQ(recorder.stopped.size(), 1u);
}

// A detached activity never becomes current and ignores Current as a parent. With no parent, or
// with the default (invalid) context, it starts a trace of its own. Given a local or remote
// context, it takes that context's trace id, span id, remote flag and trace state.
TEST(ActivitySource, ADetachedActivityIsNeverCurrentAndHasOnlyTheParentItIsGiven) {
  ActivitySource source("test.detached");
  RecordingListener recorder("test.detached");
  ActivityHandle current = source.StartActivity("current");
  ASSERT_TRUE(current);
  const auto remote =
      ActivityContext::TryParse("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", "k=v");
  ASSERT_TRUE(remote.has_value());
  // The default-constructed context, which the "invalid" case expects to be treated like no parent
  // at all.
  const ActivityContext invalid;

  struct Case {
    const char* name;
    const ActivityContext* parent;
    const ActivityContext* expected_parent;  // null: a root of a trace of its own
  };
  for (const Case& c : {
           Case{"none", nullptr, nullptr},
           Case{"invalid", &invalid, nullptr},
           Case{"local", &current->Context(), &current->Context()},
           Case{"remote", &*remote, &*remote},
       }) {
    SCOPED_TRACE(c.name);
    ActivityHandle detached = source.StartDetachedActivity("op", ActivityKind::kClient, c.parent);
    ASSERT_TRUE(detached);
    EXPECT_EQ(Activity::Current(), current.Get());
    if (c.expected_parent) {
      EXPECT_EQ(detached->TraceId(), c.expected_parent->trace_id);
      EXPECT_EQ(detached->ParentSpanId(), c.expected_parent->span_id);
      EXPECT_EQ(detached->HasRemoteParent(), c.expected_parent->is_remote);
      EXPECT_EQ(detached->Context().trace_state, c.expected_parent->trace_state);
    } else {
      EXPECT_NE(detached->TraceId(), current->TraceId());
      EXPECT_TRUE(detached->ParentSpanId().IsEmpty());
      EXPECT_FALSE(detached->HasRemoteParent());
    }
    detached.Stop();
    EXPECT_EQ(Activity::Current(), current.Get());
  }
  // One stop for each of the four cases.
  EXPECT_EQ(recorder.stopped.size(), 4u);
}

// Each start and end time must lie between the clock readings taken around StartActivity and Stop,
// within the 2 ms slack.
TEST(ActivitySource, StartAndEndTimesFollowTheWallClock) {
  ActivitySource source("test.times");
  RecordingListener recorder("test.times");
  const auto close_to = [](std::chrono::system_clock::time_point time,
                           std::chrono::system_clock::time_point earliest,
                           std::chrono::system_clock::time_point latest) {
    constexpr std::chrono::milliseconds kSlack{2};
    return time >= earliest - kSlack && time <= latest + kSlack;
  };
  // Spans apart by more than any caching of a clock reading could span.
  for (int i = 0; i < 3; ++i) {
    const auto before = std::chrono::system_clock::now();
    ActivityHandle span = source.StartActivity("op");
    const auto started = std::chrono::system_clock::now();
    // If EndTime reused the reading taken at start, it would fall about 150 ms before stopping,
    // far outside the 2 ms slack.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto stopping = std::chrono::system_clock::now();
    span.Stop();
    const auto after = std::chrono::system_clock::now();
    const Activity& activity = *recorder.stopped.back();
    EXPECT_TRUE(close_to(activity.StartTime(), before, started)) << i;
    EXPECT_TRUE(close_to(activity.EndTime(), stopping, after)) << i;
  }
}

}  // namespace
}  // namespace tallwick::platform::telemetry
