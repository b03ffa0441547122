/*
 * Checks the two ways to hear about changes to an object whose getters and setters go through an
 * ObservationRegistrar. A subscription from observe is called on each write until it is cancelled
 * or destroyed. withObservationTracking instead notes what its first function reads, then calls
 * the second one once, at the first write to any of it. Box is the observed object in these tests,
 * and counters captured by reference show which callbacks ran.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/observation.h"

namespace tessaran {
namespace {

// A minimal observable object with two properties.
class Box {
 public:
  // The read goes through the registrar so that a running tracking scope can note it; returning
  // width_ directly would leave the scope deaf to later writes.
  int width() const { return registrar_.read(width_, "width"); }
  int height() const { return registrar_.read(height_, "height"); }
  void setWidth(int value) { registrar_.write(width_, value, "width"); }
  void setHeight(int value) { registrar_.write(height_, value, "height"); }
  const ObservationRegistrar& registrar() const { return registrar_; }

 private:
  ObservationRegistrar registrar_;
  int width_ = 0;
  int height_ = 0;
};

TEST(ObservationRegistrar, ObserversHearEveryChangeAfterTheValueIsStored) {
  Box box;
  std::vector<std::string> heard;
  auto subscription = box.registrar().observe([&](std::string_view property) {
    // Reads the value back through the getter, so "width=3" proves that the store came before the
    // call.
    heard.push_back(std::string(property) + "=" + std::to_string(property == "width" ? box.width() : box.height()));
  });
  box.setWidth(3);
  box.setHeight(4);
  EXPECT_THAT(heard, ::testing::ElementsAre("width=3", "height=4"));

  subscription.cancel();
  box.setWidth(5);
  EXPECT_EQ(heard.size(), 2u);
}

TEST(ObservationRegistrar, SubscriptionEndsWhenDestroyedAndMayOutliveItsRegistrar) {
  int calls = 0;
  // Declared outside the block so that it is destroyed after the Box it listens to.
  ObservationRegistrar::Subscription outliving;
  {
    Box box;
    { auto scoped = box.registrar().observe([&](std::string_view) { ++calls; }); }
    box.setWidth(1);
    EXPECT_EQ(calls, 0);
    outliving = box.registrar().observe([&](std::string_view) { ++calls; });
    box.setWidth(2);
  }
  EXPECT_EQ(calls, 1);
  outliving.cancel();  // the registrar is gone: nothing to do, nothing to crash
}

TEST(ObservationRegistrar, ObserverMayCancelItselfWhileRunning) {
  Box box;
  int calls = 0;
  // Declared before observe is called, because the lambda has to capture it by reference to cancel
  // it.
  ObservationRegistrar::Subscription subscription;
  subscription = box.registrar().observe([&](std::string_view) {
    ++calls;
    subscription.cancel();
  });
  box.setWidth(1);
  box.setWidth(2);
  EXPECT_EQ(calls, 1);
}

TEST(ObservationTracking, FiresOnceForAPropertyThatWasRead) {
  Box box;
  int changes = 0;
  const int width = withObservationTracking([&] { return box.width(); }, [&] { ++changes; });
  EXPECT_EQ(width, 0);

  box.setHeight(7);  // not read: no call
  EXPECT_EQ(changes, 0);
  box.setWidth(1);
  EXPECT_EQ(changes, 1);
  box.setWidth(2);  // tracking ended with the first change
  EXPECT_EQ(changes, 1);
}

TEST(ObservationTracking, CoversEveryRecordReadAndNestedScopes) {
  Box first;
  Box second;
  int outerChanges = 0;
  int innerChanges = 0;
  withObservationTracking(
      [&] {
        (void)first.width();
        // This read counts for both scopes, so the later setHeight fires each of them.
        withObservationTracking([&] { (void)second.height(); }, [&] { ++innerChanges; });
      },
      [&] { ++outerChanges; });
  // The outer scope also depends on what the inner one read.
  second.setHeight(1);
  EXPECT_EQ(innerChanges, 1);
  EXPECT_EQ(outerChanges, 1);
  first.setWidth(1);
  // Still 1: second.setHeight has used up the outer scope, though it had read first.width too.
  EXPECT_EQ(outerChanges, 1);
}

TEST(ObservationTracking, ArmedScopeDiesWithItsRecords) {
  int changes = 0;
  {
    auto first = std::make_unique<Box>();
    auto second = std::make_unique<Box>();
    withObservationTracking([&] { return first->width() + second->width(); }, [&] { ++changes; });
    first.reset();  // the scope still listens to the second record
    // One of the two records it read is already gone; the other alone must still fire it.
    second->setWidth(1);
    EXPECT_EQ(changes, 1);
    withObservationTracking([&] { return second->height(); }, [&] { ++changes; });
  }  // destroyed while armed: nothing fires, nothing leaks
  EXPECT_EQ(changes, 1);
}

TEST(ObservationTracking, ReadsOutsideAScopeAreNotTracked) {
  Box box;
  int changes = 0;
  // The scope reads nothing, so it has nothing to wait for.
  withObservationTracking([] {}, [&] { ++changes; });
  (void)box.width();
  box.setWidth(1);
  EXPECT_EQ(changes, 0);
}

TEST(ObservationTracking, AThrowingScopeArmsNothing) {
  Box box;
  int changes = 0;
  EXPECT_THROW(withObservationTracking(
                   [&]() -> int {
                     (void)box.width();
                     // Thrown after the read, so a width already noted must be dropped again.
                     throw std::runtime_error("boom");
                   },
                   [&] { ++changes; }),
               std::runtime_error);
  box.setWidth(1);
  (void)box.width();  // and no scope is left behind on this thread
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace tessaran
