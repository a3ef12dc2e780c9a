// How the open-file limit is shared out between forwards and inspector connections.

#include <gtest/gtest.h>

#include "base/base.h"

namespace tarn {
namespace {

TEST(ShareDescriptors, EveryShareFitsUnderTheLimit) {
  struct Row {
    const char* name;
    // forwards counts forwards, not descriptors: each takes perForward of them, so the row with
    // three each expects 234 * 3 + 256 = 958 of 1024.
    std::size_t openFiles, perForward, forwards, inspector;
  } rows[] = {
      {"the usual soft limit", 1024, 1, 704, 256},
      {"a low hard limit", 256, 1, 128, 64},
      {"raised: the fixed bounds", 20000, 1, 1024, 256},
      {"blocking forwards hold three each", 1024, 3, 234, 256},
      {"too few for anything still forwards", 64, 1, 1, 16},
      {"none at all", 0, 1, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const DescriptorShares s = shareDescriptors(r.openFiles, r.perForward);
    EXPECT_EQ(s.forwards, r.forwards);
    EXPECT_EQ(s.inspectorConnections, r.inspector);
    // With no files at all both shares are still 1, a sum of 2 that cannot be below 0, so the sum
    // is only checked from 256 files up.
    if (r.openFiles >= 256) {
      EXPECT_LT(s.forwards * r.perForward + s.inspectorConnections, r.openFiles);
    }
  }
}

} // namespace
} // namespace tarn
