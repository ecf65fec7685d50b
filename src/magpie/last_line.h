#pragma once
// What of a failed command's output reaches a message: its last line, without
// terminal colours, with the key masked, and short enough to read.

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace vel::magpie {

inline constexpr size_t kLastLineChars = 200;

// The last line of the trimmed `output`, itself trimmed: ANSI sequences and other
// control characters removed,
// every occurrence of `secret` (when non-empty) shown as "••••", and anything past 200
// characters (not bytes) cut and marked with "…".
std::string lastLine(std::string_view output, std::string_view secret);

// A failed command `word` as the user reads it: "Magpie <word> 失败：<last line>",
// "Magpie <word> 失败" when it printed nothing, or "Magpie <word> 没有及时完成".
Error commandFailure(std::string_view word, std::string_view output, const Error& cause,
                     std::string_view secret);

// The line that explains a failed command: its last output line, or when it printed
// nothing, what became of it (as commandFailure says it).
std::string failureLine(std::string_view word, std::string_view output, const Error& cause,
                        std::string_view secret);

// A failed command told in `text` (which names what was being done): a command
// failure, or one out of time, with Magpie's own last line kept beside the text.
Error commandFailed(std::string text, std::string_view output, const Error& cause,
                    std::string_view secret);

// The failed command `word` told in `pattern` ("...：%s"), its failure line in place
// of %s, with Magpie's own last line kept beside the text; when `ctx` has ended, its
// cancellation instead.
Error failedAs(const Context& ctx, std::string_view pattern, std::string_view word,
               std::string_view output, const Error& cause, std::string_view secret = "");

// `pattern` ("...：%s") filled with the text of `cause`, which stays in the chain.
Error explained(std::string_view pattern, const Error& cause);

}  // namespace vel::magpie
