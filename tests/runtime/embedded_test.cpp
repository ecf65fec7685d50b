#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/embed.h"

VEL_EMBEDDED_TREE(vel_frontend_tree)

namespace vel {
namespace {

// The digests the build recorded are those of the bytes the program carries: a stale
// one would make the browser keep an old page file after an update.
TEST(Embedded, RecordedDigestsMatchTheFiles) {
  core::FileTree pages(embedded::vel_frontend_tree);
  std::vector<std::string> names = pages.list();
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto content = pages.read(name);
    auto digest = pages.digest(name);
    ASSERT_TRUE(content && digest);
    EXPECT_EQ(*digest, core::sha256Hex(*content));
  }
  EXPECT_FALSE(pages.digest("no-such-file.js"));
  EXPECT_FALSE(core::FileTree::fromMap({{"a.js", "x"}}).digest("a.js"));
}

}  // namespace
}  // namespace vel
