/*
 * Checks which contexts can end, that Cancel reaches a source and its children but never
 * Background or its copies, and that a parent's deadline caps its child's.
 */
#include "internal/base/context.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace tarnvik {
namespace {

using std::chrono::hours;

TEST(Context, CanEndOnlyWithACancelSourceOrADeadline) {
  Context copy = Context::Background();
  const Context cancel = Context::Background().WithCancel();
  struct Case {
    const char* name;
    Context ctx;
    bool want;
  };
  // Background, a copy of it and a default Context have a null parent; every With-made context, a
  // child of one included, has a parent.
  for (const Case& c : {Case{"background", Context::Background(), false}, Case{"copy of background", copy, false},
                        Case{"default", Context(), false}, Case{"with cancel", cancel, true},
                        Case{"with timeout", Context::Background().WithTimeout(hours(1)), true},
                        Case{"child of a cancel source", cancel.WithCancel(), true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ctx.CanEnd(), c.want);
  }
}

TEST(Context, CancelEndsTheSourceAndItsChildrenButNeverBackground) {
  Context copy = Context::Background();
  copy.Cancel();
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(copy.Done());

  Context parent = Context::Background().WithCancel();
  Context child = parent.WithTimeout(hours(1));
  // Cancelling the child sets only its own flag, and Err reads flags upward only, so the parent
  // stays live.
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  parent.Cancel();
  // A child made after its parent was cancelled still sees the parent's flag through the chain.
  Context after = parent.WithCancel();
  for (const Context* c : {&parent, &child, &after}) EXPECT_EQ(c->Err().message(), "context canceled");
}

TEST(Context, DeadlineIsTheEarlierOfParentAndChild) {
  Context soon = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  EXPECT_TRUE(soon.Err().Is(ErrorCode::kDeadlineExceeded));
  // An hour asked for under an already expired deadline keeps the parent's deadline.
  EXPECT_EQ(soon.WithTimeout(hours(1)).Deadline(), soon.Deadline());
  EXPECT_FALSE(Context::Background().Deadline());
}

}  // namespace
}  // namespace tarnvik
