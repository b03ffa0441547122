#include "base/async/context_shutdown_hook.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <optional>

namespace tessaran {
namespace {

// When the owner lets go of its hook, measured against the context's life.
enum class LetGo { never, beforeShutdown, afterDestruction };

struct HookCase {
  const char* name;
  LetGo letGo;
  int runsExpected;
};

TEST(ContextShutdownHook, RunsOnceAtShutdownUnlessTakenBackAndNeverTouchesAGoneContext) {
  const HookCase cases[] = {
      {"kept: runs as the context shuts down", LetGo::never, 1},
      {"taken back first: never runs", LetGo::beforeShutdown, 0},
      {"let go after the context was destroyed: ran once, nothing touched", LetGo::afterDestruction, 1},
  };
  for (const auto& c : cases) {
    auto runs = std::make_shared<int>(0);
    std::optional<ContextShutdownHook> hook;
    {
      asio::io_context context;
      hook.emplace(asio::make_strand(context), [runs] { ++*runs; });
      if (c.letGo == LetGo::beforeShutdown) hook->reset();
    }
    EXPECT_EQ(*runs, c.runsExpected) << c.name;
    hook.reset();  // AddressSanitizer reports any use of the destroyed context here
    EXPECT_EQ(*runs, c.runsExpected) << c.name;
  }
}

}  // namespace
}  // namespace tessaran
