// Running Magpie's sub-commands.

#include <sys/stat.h>

#include "core/text.h"
#include "magpie/app.h"
#include "magpie/environment.h"
#include "magpie/last_line.h"
#include "magpie/messages.h"
#include "magpie/versions.h"

namespace vel::magpie {

namespace {

using namespace std::chrono_literals;

constexpr auto kVersionLimit = 10s;

}  // namespace

// Builds the error from the sub-command's word and the output's last line. After a time limit the
// output is ignored, because its last line would not explain the stop.
Error commandFailure(std::string_view word, std::string_view output, const Error& cause,
                     std::string_view secret) {
  if (cause.as<core::TimeLimitError>()) {
    return Error::make<engine::Failure>(engine::Trouble::command_timed_out,
                                        core::format(msg::kCommandTimedOut, word), "", cause);
  }
  std::string line = lastLine(output, secret);
  // Built before `line` is moved into the error below; swapping the two statements would lose the
  // line from the message.
  std::string text = line.empty() ? core::format(msg::kCommandFailed, word)
                                  : core::format(msg::kCommandFailedWith, word, line);
  return Error::make<engine::Failure>(engine::Trouble::command_failed, std::move(text),
                                      std::move(line), cause);
}

// Like commandFailure, but the caller supplies the finished text, which stays the same for a
// timeout. The output only fills the detail, and `secret` applies only to that detail.
Error commandFailed(std::string text, std::string_view output, const Error& cause,
                    std::string_view secret) {
  if (cause.as<core::TimeLimitError>()) {
    return Error::make<engine::Failure>(engine::Trouble::command_timed_out, std::move(text), "",
                                        cause);
  }
  return Error::make<engine::Failure>(engine::Trouble::command_failed, std::move(text),
                                      lastLine(output, secret), cause);
}

// Puts the cause's message into the pattern and keeps the cause itself inside the new error.
Error explained(std::string_view pattern, const Error& cause) {
  return Error::make<core::TextError>(core::format(pattern, cause.message()), cause);
}

// Falls back to commandFailure's wording when the output has no usable last line, so a pattern
// filled with the result still says something, such as that the command timed out.
std::string failureLine(std::string_view word, std::string_view output, const Error& cause,
                        std::string_view secret) {
  std::string line = lastLine(output, secret);
  if (!line.empty()) return line;
  return commandFailure(word, output, cause, secret).message();
}

// The shared ending of a failed step: cancellation is returned bare, so callers can recognise it,
// and anything else becomes the pattern filled with failureLine's text.
Error failedAs(const Context& ctx, std::string_view pattern, std::string_view word,
               std::string_view output, const Error& cause, std::string_view secret) {
  if (Error c = ctx.err()) return c;
  return commandFailed(core::format(pattern, failureLine(word, output, cause, secret)), output,
                       cause, secret);
}

// Every call names a sub-command, whose word leads the message. Magpie's last output
// line explains a failure; the key it may echo is masked before the line is shown.
Error App::run(const Context& ctx, core::Clock::duration limit, const std::string& secret,
               const std::string& path, std::vector<std::string> args) {
  // Copied before args is moved into the command below, where it would otherwise be gone by the
  // time a failure needs it.
  std::string word = args.empty() ? std::string() : args.front();
  core::Command cmd;
  cmd.program = path;
  cmd.args = std::move(args);
  cmd.env = env();
  cmd.limit = limit;
  auto ran = runner_->run(ctx, cmd);
  if (!ran.error) return {};
  // A cancelled call also ends as a failed run, so the context is asked first and the caller sees
  // the cancellation, not a command failure.
  if (Error c = ctx.err()) return c;
  return commandFailure(word, ran.value.output, ran.error, secret);
}

// Unlike run, this hands back the text together with the raw error, since callers search a failed
// command's output, for "no group" for example, and word the error themselves.
Outcome<std::string> App::output(const Context& ctx, core::Clock::duration limit,
                                 const std::string& path, std::vector<std::string> args) {
  core::Command cmd;
  cmd.program = path;
  cmd.args = std::move(args);
  cmd.env = env();
  // Colour is turned off here and escape codes are stripped below, so that parsers and text
  // searches see plain words.
  setEnv(cmd.env, "NO_COLOR=1");
  cmd.limit = limit;
  auto ran = runner_->run(ctx, cmd);
  return {core::stripAnsi(ran.value.output), ran.error};
}

// Cached per file version: asking the executable costs a process start, and Status
// is polled.
Result<std::string> App::installedVersion(const Context& ctx, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(err(msg::kNoVersion));
  // Whole nanoseconds, so that two writes within one second still differ: 5 s and 7 ns give
  // 5000000007.
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Path, size and time together name one state of the file. Replacing the executable changes the
  // key, and the version is asked again.
  std::string key = core::format("%s|%d|%d", path, static_cast<int64_t>(st.st_size), mtime);
  if (auto it = versions_.find(key); it != versions_.end()) return it->second;

  core::Command cmd;
  cmd.program = path;
  cmd.args = {"version"};
  cmd.env = env();
  cmd.limit = kVersionLimit;
  auto ran = runner_->run(ctx, cmd);
  // Failures are not stored, here or below, so the next call starts the executable again.
  if (ran.error) return fail(Error::make<core::TextError>(msg::kNoVersion, ran.error));
  auto version = reportedVersion(ran.value.output);
  if (!version) return fail(err(msg::kNoVersion));
  versions_[key] = *version;
  return *version;
}

}  // namespace vel::magpie
