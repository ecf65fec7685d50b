/*
 * Runs captured program output through lastLine and compares the single line it returns with the
 * expected text. One table holds the cases, covering trimming, control characters, masking of the
 * secret and shortening. The cases also fix an order: a key broken up by a colour code or control
 * byte must still be masked, so cleaning has to come before masking.
 */
#include "magpie/last_line.h"

#include <gtest/gtest.h>

namespace vel::magpie {
namespace {

TEST(MagpieLastLine, Table) {
  std::string long300;
  for (int i = 0; i < 300; ++i) long300 += static_cast<char>('a' + i % 26);
  // Each of these characters takes three UTF-8 bytes, so a cut at byte 200 would split the 67th,
  // while the expected cut falls at byte 600.
  std::string wide210;
  for (int i = 0; i < 210; ++i) wide210 += "模";

  struct Case {
    const char* name;
    std::string output;
    std::string secret;
    std::string want;
  } cases[] = {
      {"last line, trimmed", "Importing…\n  error: provider refused  \n\n", "",
       "error: provider refused"},
      {"colours removed", "\x1b[1;31merror:\x1b[0m bad link\n", "", "error: bad link"},
      {"key masked everywhere", "key sk-abc rejected (sk-abc)", "sk-abc",
       "key •••• rejected (••••)"},
      {"key split by a colour code is masked after the colours go", "key sk-\x1b[1mabc", "sk-abc",
       "key ••••"},
      {"a lone escape and other control characters go", "error:\x1bH bad\x07 \x7flink\n", "",
       "error:H bad link"},
      {"key split by a control character is masked after it goes",
       "key sk-a\x01"
       "bc refused",
       "sk-abc", "key •••• refused"},
      {"no secret: text unchanged", "sk-abc", "", "sk-abc"},
      {"empty output", " \n \n", "", ""},
      {"carriage returns", "one\r\ntwo\r\n", "", "two"},
      {"300 characters: 200 and an ellipsis", long300, "", long300.substr(0, 200) + "…"},
      {"200 characters stay whole", long300.substr(0, 200), "", long300.substr(0, 200)},
      {"characters, not bytes", wide210, "", wide210.substr(0, 200 * 3) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastLine(c.output, c.secret), c.want);
  }
}

}  // namespace
}  // namespace vel::magpie
