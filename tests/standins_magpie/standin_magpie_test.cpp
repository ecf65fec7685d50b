// Runs the stand-in gateway program as the desktop program will: as a real process
// in a temporary home, through its command line, settings.json and loopback gateway.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <httplib.h>
#include "testsupport/net.h"

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "core/url.h"
#include "standins/common/stamp.h"
#include "testsupport/temp_dir.h"

namespace vel::standins {
namespace {

using Env = std::map<std::string, std::string>;

// What one run of the program left behind. The status keeps its -1 when the pipe or the spawn
// fails, a value exitStatus() does not produce, so a test that expects 0 or 1 fails rather than
// passing by accident.
struct Ran {
  int status = -1;
  std::string output;  // stdout and stderr together, as the caller sees them

  // Trims the whole output before splitting, or the final line break would make the last piece
  // empty: "a\nb\n" gives "b". The line itself is trimmed again, and empty output gives an empty
  // string.
  std::string lastLine() const {
    auto lines = core::split(core::trim(output), '\n');
    return lines.empty() ? "" : core::trim(lines.back());
  }
};

// Builds the null-terminated array that posix_spawn expects for arguments and environment. The
// pointers borrow from items, so the strings must outlive the result and the vector must not grow
// or shrink while it is in use.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An explicit environment: the temporary home and the knobs, nothing of the real
// user's configuration.
std::vector<std::string> environment(const std::string& home, const Env& extra) {
  // This list is the child's whole environment, because posix_spawn passes on what it is given and
  // adds nothing from the test runner. PATH serves lookups the child makes itself; the program is
  // started by its full path.
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Starts the program without waiting for it and returns its process id, or -1 on failure. The
// caller still owns outFd and has to close its copy, and it must reap a started child through
// exitStatus().
pid_t spawn(const std::vector<std::string>& args, const std::string& home, const Env& extra,
            int outFd) {
  // The first element is both the file to execute and the child's argv[0]; the caller's arguments
  // follow it.
  std::vector<std::string> argv = {testing::builtProgram("velloran-standin-magpie")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = environment(home, extra);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams go to one descriptor, so what the child writes to either arrives in a
  // single stream, in the order of the writes.
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  pid_t pid = -1;
  // Taken only after argv and envp are complete: adding a string later could move the others and
  // leave these pointers dangling.
  auto av = pointers(argv);
  auto ev = pointers(envp);
  int rc = posix_spawn(&pid, av[0], &actions, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno, so zero is the success value and
  // pid counts only then.
  return rc == 0 ? pid : -1;
}

// Blocks until the child ends and reaps it, so it may be called once per process id. A death by
// signal is folded into the number the way shells do it, which keeps a crash apart from the
// program's own failure status 1.
int exitStatus(pid_t pid) {
  int status = 0;
  // A signal arriving in the test process can interrupt the wait with EINTR; the child is still
  // running then, so the wait is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that exits with 1 gives 1; one killed by signal 9 gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The link the desktop program builds: form-encoded, keys in byte order.
std::string importLink(const std::string& id, const std::string& name, const std::string& models) {
  // Each key holds a list of values, hence the braces around single ones. The order of the
  // assignments below does not matter, since the keys are sorted.
  core::QueryValues q;
  q["id"] = {id};
  q["name"] = {name};
  // A recognisable value: the import tests search the program's output for it to prove that the
  // key is not echoed.
  q["key"] = {"sk-test-secret"};
  // Several models travel as one comma-separated value, and the encoder escapes the commas.
  q["models"] = {models};
  q["website"] = {"https://relay.example"};
  q["anthropic"] = {"https://api.relay.example"};
  q["chat"] = {"https://api.relay.example/v1/chat/completions"};
  return "magpie://import?" + core::encodeQuery(q);
}

// Gives each test its own home directory and port. run() executes one-shot commands and
// startGateway() keeps a server in the background; both work on the same home, so a test can
// change state through a command and then look at what the gateway serves over HTTP.
class StandinMagpie : public ::testing::Test {
 protected:
  // The port is chosen first and written into the settings file, which is how the gateway and
  // client() come to agree on it. This must happen before any command runs.
  void SetUp() override {
    port_ = vel::testing::unusedLoopbackPort();
    // The theme entry is there to be found again: the import test checks at its end that the
    // program kept a setting the test had put there beside the port.
    home_.write(".config/magpie/settings.json",
                "{\"port\": " + std::to_string(port_) + ", \"theme\": \"dark\"}\n");
  }

  // Runs even after a failed assertion, so a gateway does not outlive its test. If none was
  // started, or the test has stopped it already, stopGateway() returns without sending a signal.
  void TearDown() override { stopGateway(); }

  // Runs one command to its end and collects output and status. The knobs are environment
  // variables for this process alone; a running gateway does not see them. The output is drained
  // before the wait, since a child blocked on a full pipe would never exit.
  Ran run(const std::vector<std::string>& args, const Env& knobs = {}) {
    int fds[2];
    // Without a pipe nothing is started, and the default result with status -1 goes back.
    if (::pipe(fds) != 0) return {};
    // The parent's copy of the write end has to be closed right after this. While it is open,
    // read() cannot report the end of the stream and the loop below would hang.
    pid_t pid = spawn(args, home_.path(), knobs, fds[1]);
    ::close(fds[1]);
    Ran r;
    char buf[4096];
    // read() gives 0 once the write end is closed everywhere and a negative number on error;
    // either ends the loop. The byte count is passed to append, so zero bytes in the output
    // survive.
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // Skipped when the spawn failed: waitpid with -1 waits for any child, which could be the
    // running gateway.
    if (pid > 0) r.status = exitStatus(pid);
    return r;
  }

  // Starts `serve` and waits until the gateway answers.
  void startGateway(const Env& knobs = {}) {
    // The gateway runs on while nobody reads its output, so a pipe could fill up and block it; the
    // output is discarded instead.
    int devnull = ::open("/dev/null", O_WRONLY);
    gateway_ = spawn({"serve"}, home_.path(), knobs, devnull);
    ::close(devnull);
    ASSERT_GT(gateway_, 0);
    // Up to 500 tries with 20 ms between them make about ten seconds of sleeping, plus the time
    // the connection attempts take.
    for (int i = 0; i < 500; ++i) {
      // Any HTTP answer ends the wait, whatever its status: an answer shows that the port is being
      // served.
      if (client().Get("/api/hello")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the gateway did not come up";
  }

  // SIGTERM, then the exit status.
  int stopGateway() {
    // Makes a second call, or a call without a gateway, harmless; the -1 also fails a test that
    // expects a clean exit status of 0.
    if (gateway_ <= 0) return -1;
    ::kill(gateway_, SIGTERM);
    // Waits for the process to be gone, so its port and files are at rest when this returns.
    int status = exitStatus(gateway_);
    // The process id is spent once reaped and the system may give it to another process, so it
    // must not be signalled again in TearDown().
    gateway_ = -1;
    return status;
  }

  // A new client for each request, so no connection is carried from one request to the next. The
  // limits are in seconds and keep a stuck gateway from hanging the test.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2);
    c.set_read_timeout(10);
    return c;
  }

  // Records a failure for a missing answer or a status other than 200, but does not stop the test.
  // Without an answer, or with a body that is not JSON, the caller gets a null value.
  json::Value getJson(const std::string& path) {
    auto res = client().Get(path.c_str());
    EXPECT_TRUE(res && res->status == 200) << path;
    if (!res) return {};
    auto v = json::parse(res->body);
    return v ? *v : json::Value();
  }

  // Maps each served model id to its owner, for example "p/m" to "p" for model m of provider p.
  // Comparing the whole map lets a test prove that nothing else is listed.
  std::map<std::string, std::string> servedModels() {
    std::map<std::string, std::string> out;
    json::Value list = getJson("/v1/models");
    for (const auto& m : list["data"]) {
      out[m["id"].get<std::string>()] = m["owned_by"].get<std::string>();
    }
    return out;
  }

  testing::TempDir home_;
  int port_ = 0;
  // Above zero only while a gateway started by startGateway() has yet to be reaped.
  pid_t gateway_ = -1;
};

// The model of a numbered member line of `group <id>`: indented, an optional
// "models" label, a number, one space, the model; or nothing.
std::optional<std::string> memberOf(std::string_view line) {
  // The index moves only forward through the line. In "  12 a/b note" it skips the indent to 2,
  // passes the digits to 4, finds the space there and returns "a/b".
  size_t i = 0;
  // Steps over blanks and reports whether there were any, so one call both skips a gap and demands
  // it.
  auto spaces = [&] {
    size_t from = i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i > from;
  };
  // The indent is required, which rules out a header line that starts at the margin.
  if (!spaces()) return std::nullopt;
  // The label has six letters and needs a blank after it, so "  models1 a" is no member line.
  if (line.substr(i).starts_with("models")) {
    i += 6;
    if (!spaces()) return std::nullopt;
  }
  size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // Refuses a line without a number, one that ends with it, and one where something other than a
  // space follows, a tab included.
  if (i == digits || i >= line.size() || line[i] != ' ') return std::nullopt;
  std::string_view rest = line.substr(i + 1);
  // Cuts at the next blank, or keeps everything if there is none. A second space after the number
  // leaves this empty, so "  1  a" gives nothing.
  rest = rest.substr(0, rest.find_first_of(" \t"));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// A listing row split at its first run of two or more spaces; or nothing.
std::optional<std::pair<std::string, std::string>> columnsOf(std::string_view row) {
  // A single space stays inside a column, so names of several words survive: "A B   c d" has its
  // gap at 3 and its next text at 6, and gives "A B" and "c d".
  size_t gap = row.find("  ");
  // A gap at the very start would mean an empty first column. Callers trim the row first, so an
  // indented row still splits at the right place.
  if (gap == 0 || gap == std::string_view::npos) return std::nullopt;
  size_t next = row.find_first_not_of(' ', gap);
  if (next == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(row.substr(0, gap)), std::string(row.substr(next))};
}

TEST_F(StandinMagpie, VersionIsTheLastWord) {
  struct Case {
    Env knobs;
    std::string want;
  } cases[] = {
      {{}, "magpie 0.1.1300"},
      {{{"VELLOR_STANDIN_MAGPIE_VERSION", "0.1.1100"}}, "magpie 0.1.1100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The comparison covers the whole trimmed output with stderr in it, so any extra message would
    // fail the test too.
    Ran r = run({"version"}, c.knobs);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(core::trim(r.output), c.want);
  }
}

// A copy with a version stamped on (as the stand-in site serves it) reports that
// version, unless a knob names another.
TEST(StandinMagpieStamp, StampedCopiesReportTheirVersion) {
  vel::testing::TempDir dir;
  // Reads the built program, at most 512 MiB of it, and writes a stamped copy into the temporary
  // directory. The mode change after it is what lets the copy be started.
  std::string copy = dir.write(
      "magpie",
      stampVersion(*core::readFileLimited(testing::builtProgram("velloran-standin-magpie"),
                                          size_t{512} << 20),
                   "0.1.1400"));
  ::chmod(copy.c_str(), 0755);
  core::SystemProcessRunner runner;
  // Takes the environment by value, so each call adds the home directory to its own list.
  auto versionOf = [&](std::vector<std::string> env) {
    env.push_back("HOME=" + dir.path());
    auto r = runner.run(Context(), {.program = copy, .args = {"version"}, .env = env});
    return core::trim(r.value.output);
  };
  EXPECT_EQ(versionOf({}), "magpie 0.1.1400");
  EXPECT_EQ(versionOf({"VELLOR_STANDIN_MAGPIE_VERSION=0.1.1200"}), "magpie 0.1.1200");

  EXPECT_EQ(stampedVersion(stampVersion("program", "1.2.3")), "1.2.3");
  // None of these is a stamp: nothing at all, no marker, a marker not set off by line breaks, an
  // empty version, and a marker line with another line after it.
  for (const char* tail :
       {"", "program", "#velloran-standin-magpie-version:1.2.3",
        "\n#velloran-standin-magpie-version:\n", "\n#velloran-standin-magpie-version:1\n2\n"}) {
    SCOPED_TRACE(tail);
    EXPECT_FALSE(stampedVersion(tail).has_value());
  }
}

TEST_F(StandinMagpie, ImportedModelsAreServedAndFollowLaterImports) {
  // Started before the first import, so each later look at the model list also tests that the
  // running process picks up changes.
  startGateway();
  ASSERT_EQ(getJson("/api/hello"), (json::Value{{"name", "magpie"}, {"version", "0.1.1300"}}));

  Ran first =
      run({"import", "-y",
           importLink("vellor-u1-g2-k3", "velloran · Claude", "claude-sonnet-4,claude-haiku-4")});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(first.output.find("sk-test-secret"), std::string::npos);
  EXPECT_EQ(servedModels(), (std::map<std::string, std::string>{
                                {"vellor-u1-g2-k3/claude-sonnet-4", "vellor-u1-g2-k3"},
                                {"vellor-u1-g2-k3/claude-haiku-4", "vellor-u1-g2-k3"}}));

  // A renewed key comes back under a new id and the same name: it replaces the old
  // provider, and the running gateway sees it without a restart.
  ASSERT_EQ(
      run({"import", "-y", importLink("vellor-u1-g2-k9", "velloran · Claude", "claude-sonnet-4")})
          .status,
      0);
  EXPECT_EQ(
      servedModels(),
      (std::map<std::string, std::string>{{"vellor-u1-g2-k9/claude-sonnet-4", "vellor-u1-g2-k9"}}));

  Ran set = run({"provider", "set", "vellor-u1-g2-k9", "balance=https://api.relay.example/b",
                 "compaction=native"});
  EXPECT_EQ(set.status, 0) << set.output;
  // The first id went away when the second import replaced the provider of the same name, so it
  // can no longer be configured.
  EXPECT_NE(run({"provider", "set", "vellor-u1-g2-k3", "compaction=native"}).status, 0);

  // A stop by SIGTERM must count as a normal exit; death by the signal itself would give 128 + 15
  // = 143.
  EXPECT_EQ(stopGateway(), 0);
  EXPECT_NE(home_.read(".config/magpie/settings.json").find("\"theme\": \"dark\""),
            std::string::npos);
}

TEST_F(StandinMagpie, ModelsDelayKeepsAnImportOffTheList) {
  startGateway();
  // An hour in milliseconds, far longer than the test runs, so the delayed model cannot turn up
  // midway. The knob goes to the import command and not to the gateway.
  Env slow = {{"VELLOR_STANDIN_MAGPIE_MODELS_DELAY_MS", "3600000"}};
  ASSERT_EQ(
      run({"import", "-y", importLink("vellor-u1-g5-k1", "velloran · Slow", "gpt-5")}, slow).status,
      0);
  ASSERT_EQ(run({"import", "-y", importLink("vellor-u1-g6-k1", "velloran · Fast", "gpt-5")}).status,
            0);
  // The second import came later but without the delay, and is listed at once. Its presence shows
  // that the delay holds for one import and does not freeze the list.
  EXPECT_EQ(servedModels(),
            (std::map<std::string, std::string>{{"vellor-u1-g6-k1/gpt-5", "vellor-u1-g6-k1"}}));
}

TEST_F(StandinMagpie, MalformedLinksAreRefusedWithOneLine) {
  // A link that is valid as it stands: the duplicate-id case breaks it by appending, and the last
  // check uses it whole.
  std::string good = importLink("vellor-u1-g2-k3", "n", "m1");
  struct Case {
    const char* name;
    std::string link;
  } cases[] = {
      {"other scheme", "https://import?id=a&name=n&key=k&models=m&chat=https%3A%2F%2Fa.b"},
      {"other action", "magpie://export?id=a&name=n&key=k&models=m&chat=https%3A%2F%2Fa.b"},
      {"no key", "magpie://import?id=a&name=n&models=m&chat=https%3A%2F%2Fa.b"},
      {"upper-case id", "magpie://import?id=Abc&name=n&key=k&models=m&chat=https%3A%2F%2Fa.b"},
      {"bad escape", "magpie://import?id=a&name=n%ZZ&key=k&models=m&chat=https%3A%2F%2Fa.b"},
      {"twice", good + "&id=other"},
      {"empty model", "magpie://import?id=a&name=n&key=k&models=m1%2C%2Cm2&chat=https%3A%2F%2Fa.b"},
      {"no endpoint", "magpie://import?id=a&name=n&key=k&models=m"},
      {"ftp endpoint", "magpie://import?id=a&name=n&key=k&models=m&chat=ftp%3A%2F%2Fa.b"},
      {"key with line break",
       "magpie://import?id=a&name=n&key=sk-test-secret%0A&models=m&chat=https%3A%2F%2Fa.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes -y so that a missing confirmation cannot be what causes the refusal.
    Ran r = run({"import", "-y", c.link});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(core::split(core::trim(r.output), '\n').size(), 1u) << r.output;
    EXPECT_TRUE(core::startsWith(r.output, "invalid import link: ")) << r.output;
    // Matters for the cases whose link carries the test key: the error may describe the link but
    // must not quote the key.
    EXPECT_EQ(r.output.find("sk-test-secret"), std::string::npos);
  }
  // After all the refusals nothing may have been stored, not even in part.
  EXPECT_EQ(core::trim(run({"provider", "ls"}).output), "no providers");
  EXPECT_NE(run({"import", good}).status, 0) << "an import without -y changes nothing";
}

TEST_F(StandinMagpie, GroupsAreReadableAndServedAsModels) {
  // The knob goes to the gateway process, which is how the group's first member comes to be served
  // although no import provides it.
  startGateway({{"VELLOR_STANDIN_MAGPIE_SUBSCRIPTIONS", "claude=claude-sonnet-4"}});
  const std::string members = "models=claude/claude-sonnet-4,vellor-u1-g2-k3/claude-sonnet-4";
  ASSERT_EQ(run({"group", "add", "vellor-claude-first", members, "routing=order"}).status, 0);
  Ran again = run({"group", "add", "vellor-claude-first", members});
  EXPECT_EQ(again.status, 1) << "add refuses an existing group";
  ASSERT_EQ(
      run({"group", "set", "vellor-claude-first", "name=Claude 优先", members, "routing=order"})
          .status,
      0);

  // The forms a reader of `group <id>` relies on: a header "<name>  group/<id>" and
  // one numbered line per member.
  Ran shown = run({"group", "vellor-claude-first"});
  ASSERT_EQ(shown.status, 0);
  auto lines = core::split(core::trim(shown.output), '\n');
  EXPECT_EQ(lines[0], "Claude 优先  group/vellor-claude-first");
  // Lines that memberOf() does not recognise, such as the header, are passed over. The vector
  // keeps the order, so the check also covers the order of the members.
  std::vector<std::string> read;
  for (const auto& line : lines) {
    if (auto model = memberOf(line)) read.push_back(*model);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"claude/claude-sonnet-4",
                                            "vellor-u1-g2-k3/claude-sonnet-4"}));

  auto served = servedModels();
  EXPECT_EQ(served.count("group/vellor-claude-first"), 1u);
  EXPECT_EQ(served["claude/claude-sonnet-4"], "claude");

  ASSERT_EQ(run({"group", "rm", "vellor-claude-first"}).status, 0);
  // Showing and removing a group that is gone must fail alike, with status 1 and a message that
  // says so.
  for (const auto& args : {std::vector<std::string>{"group", "vellor-claude-first"},
                           std::vector<std::string>{"group", "rm", "vellor-claude-first"}}) {
    Ran gone = run(args);
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.output.find("no group"), std::string::npos) << gone.output;
  }
  EXPECT_EQ(servedModels().count("group/vellor-claude-first"), 0u);
}

TEST_F(StandinMagpie, ToolsArePointedAtServedModels) {
  // Neither the agents knob nor a tool's settings file exists yet, so there is nothing to list and
  // the command fails.
  Ran none = run({"ls"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.output.find("no supported agents"), std::string::npos);

  Env tools = {{"VELLOR_STANDIN_MAGPIE_AGENTS", "claude,codex"}};
  ASSERT_EQ(run({"import", "-y", importLink("vellor-u1-g2-k3", "velloran · C", "claude-sonnet-4")})
                .status,
            0);
  // The bracketed suffix is accepted although the imported model has none, and the listing below
  // shows it kept.
  EXPECT_EQ(run({"claude", "vellor-u1-g2-k3/claude-sonnet-4[1m]"}, tools).status, 0);
  EXPECT_EQ(run({"codex", "vellor-u1-g2-k3/gpt-5"}, tools).status, 1) << "not served";
  EXPECT_EQ(run({"qoder", "default"}, tools).status, 1) << "not detected";

  // Columns split at two or more spaces: name, then the model before any " · ".
  std::map<std::string, std::string> listed;
  for (const auto& line : core::split(core::trim(run({"ls"}, tools).output), '\n')) {
    if (auto columns = columnsOf(core::trim(line))) listed[columns->first] = columns->second;
  }
  EXPECT_EQ(listed["Claude Code"], "magpie/vellor-u1-g2-k3/claude-sonnet-4[1m] · gateway");
  EXPECT_EQ(listed["Codex"], "—");
  // A tool missing from the knob still has a row, which says so instead of showing a model.
  EXPECT_EQ(listed["Qoder"], "not detected");

  EXPECT_EQ(run({"claude", "default"}, tools).status, 0);
  // Checks the raw padding, which the split above hides: the eleven-character name is filled up to
  // sixteen columns.
  EXPECT_NE(run({"ls"}, tools).output.find("Claude Code     —"), std::string::npos);
}

// What `ls` lists for a tool: the second column of its row.
std::string listedModel(const std::string& ls, const std::string& name) {
  // Returns the first row whose name matches exactly. The fallback text keeps a missing row apart
  // from a tool that is listed without a model.
  for (const auto& line : core::split(core::trim(ls), '\n')) {
    auto columns = columnsOf(core::trim(line));
    if (columns && columns->first == name) return columns->second;
  }
  return "(not listed)";
}

TEST_F(StandinMagpie, ToolModelsLiveInTheToolsOwnSettingsFiles) {
  ASSERT_EQ(
      run({"import", "-y", importLink("vellor-u1-g2-k3", "velloran · C", "claude-sonnet-4,gpt-5")})
          .status,
      0);
  // The file is then given mode 0640, so a rewrite that fell back to another mode shows up in the
  // check of the permission bits.
  std::string claude =
      home_.write(".claude/settings.json", "{\"theme\": \"dark\", \"env\": {\"A\": \"1\"}}");
  ::chmod(claude.c_str(), 0640);
  // The profile table has a model key of its own, which must stay untouched when the top-level one
  // is set, replaced or removed.
  home_.write(".codex/config.toml", "approval = \"never\"\n\n[profiles.work]\nmodel = \"o3\"\n");

  // A gateway model goes in as magpie/<model>; the rest of the file stays, and its mode.
  ASSERT_EQ(run({"claude", "vellor-u1-g2-k3/claude-sonnet-4[1m]"}).status, 0);
  auto settings = json::parse(home_.read(".claude/settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (json::Value{{"theme", "dark"},
                                    {"env", {{"A", "1"}}},
                                    {"model", "magpie/vellor-u1-g2-k3/claude-sonnet-4[1m]"}}));
  struct stat st {};
  ASSERT_EQ(::stat(claude.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_EQ(run({"codex", "vellor-u1-g2-k3/gpt-5"}).status, 0);
  // The new key has to stand before the first table header; in TOML a line placed after it would
  // belong to that table.
  EXPECT_EQ(home_.read(".codex/config.toml"),
            "model = \"magpie/vellor-u1-g2-k3/gpt-5\"\napproval = \"never\"\n\n[profiles.work]\n"
            "model = \"o3\"\n");
  // A model without a provider is the tool's own, set in place.
  ASSERT_EQ(run({"codex", "gpt-5-mini"}).status, 0);
  EXPECT_EQ(home_.read(".codex/config.toml"),
            "model = \"gpt-5-mini\"\napproval = \"never\"\n\n[profiles.work]\nmodel = \"o3\"\n");

  std::string ls = run({"ls"}).output;
  EXPECT_EQ(listedModel(ls, "Claude Code"), "magpie/vellor-u1-g2-k3/claude-sonnet-4[1m] · gateway");
  EXPECT_EQ(listedModel(ls, "Codex"), "gpt-5-mini");

  // `ls` reads the files back, hand edits included.
  home_.write(".claude/settings.json", "{\"model\": \"claude-opus-4\"}");
  ASSERT_EQ(run({"codex", "default"}).status, 0);
  // Removing the model restores exactly the text the test began with, blank lines included.
  EXPECT_EQ(home_.read(".codex/config.toml"),
            "approval = \"never\"\n\n[profiles.work]\nmodel = \"o3\"\n");
  ls = run({"ls"}).output;
  EXPECT_EQ(listedModel(ls, "Claude Code"), "claude-opus-4");
  EXPECT_EQ(listedModel(ls, "Codex"), "—");
}

TEST_F(StandinMagpie, ASettingsFileThatDoesNotParseIsLeftAlone) {
  ASSERT_EQ(run({"import", "-y", importLink("vellor-u1-g2-k3", "velloran · C", "gpt-5")}).status,
            0);
  // One case per way to be unusable: JSON cut short, well-formed JSON that is an array rather than
  // an object, and a multi-line string in the TOML file.
  struct Case {
    const char* tool;
    const char* name;
    std::string file;
    std::string text;
    std::string error;
  } cases[] = {
      {"claude", "Claude Code", ".claude/settings.json", "{\"model\": \"x\",",
       "settings.json is not valid JSON; left it alone"},
      {"qwen", "Qwen Code", ".qwen/settings.json", "[\"model\"]",
       "settings.json is not valid JSON; left it alone"},
      {"codex", "Codex", ".codex/config.toml", "instructions = \"\"\"\nmany\nlines\"\"\"\n",
       "config.toml is not valid TOML; left it alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    home_.write(c.file, c.text);
    // Setting and clearing both need to rewrite the file, so both must be refused.
    for (const auto& model : {std::string("vellor-u1-g2-k3/gpt-5"), std::string("default")}) {
      Ran r = run({c.tool, model});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.lastLine(), c.error);
    }
    EXPECT_EQ(home_.read(c.file), c.text);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(listedModel(run({"ls"}).output, c.name).rfind("— · cannot read ", 0), 0u);
  }
  // A file that reads, with a model of the wrong kind: not listed, but set anew on request.
  home_.write(".factory/settings.json", "{\"model\": 5, \"keep\": true}");
  // The file parses but its model is a number, so there is nothing to list. A set can still
  // replace that one value and keep the other entry.
  EXPECT_EQ(listedModel(run({"ls"}).output, "Droid"), "— · cannot read settings.json");
  ASSERT_EQ(run({"droid", "vellor-u1-g2-k3/gpt-5"}).status, 0);
  EXPECT_EQ(json::parse(home_.read(".factory/settings.json")).value(),
            (json::Value{{"model", "magpie/vellor-u1-g2-k3/gpt-5"}, {"keep", true}}));
}

TEST_F(StandinMagpie, EachToolHasItsOwnSettingsFile) {
  ASSERT_EQ(run({"import", "-y", importLink("vellor-u1-g2-k3", "velloran · C", "gpt-5")}).status,
            0);
  struct Case {
    const char* tool;
    const char* file;
    const char* key;
  } cases[] = {
      {"opencode", ".config/opencode/opencode.json", "model"},
      {"gemini", ".gemini/settings.json", "model"},
      {"qwen", ".qwen/settings.json", "model"},
      {"kimi", ".kimi/config.json", "default_model"},
      {"crush", ".config/crush/crush.json", "model"},
      {"droid", ".factory/settings.json", "model"},
      {"codebuddy", ".codebuddy/settings.json", "model"},
      {"qoder", ".qoder/settings.json", "model"},
      {"grok", ".grok/user-settings.json", "defaultModel"},
  };
  std::string all;
  // Joins the names with commas, and none before the first, so that one knob makes the whole table
  // count as detected.
  for (const auto& c : cases) all += std::string(all.empty() ? "" : ",") + c.tool;
  Env knobs = {{"VELLOR_STANDIN_MAGPIE_AGENTS", all}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Ran r = run({c.tool, "vellor-u1-g2-k3/gpt-5"}, knobs);
    ASSERT_EQ(r.status, 0) << r.output;
    auto v = json::parse(home_.read(c.file));
    ASSERT_TRUE(v) << home_.read(c.file);
    EXPECT_EQ((*v)[c.key], "magpie/vellor-u1-g2-k3/gpt-5");
    ASSERT_EQ(run({c.tool, "default"}, knobs).status, 0);
    // Clearing leaves an empty object behind, so the file made by the first command holds nothing
    // but the model.
    EXPECT_EQ(json::parse(home_.read(c.file)).value(), json::Value::object());
  }
}

TEST_F(StandinMagpie, LibraryListsTheImageToolAndReaders) {
  Env knobs = {{"VELLOR_STANDIN_MAGPIE_REFUSE_AGENTS", "kimi"}};
  ASSERT_EQ(run({"library", "mcp", "add", "magpie-image", "/opt/magpie", "mcp", "image",
                 "agents=claude,codex"})
                .status,
            0);
  // One refusing tool rejects the whole change: the full listing further down still shows the
  // original pair of tools.
  Ran refused = run({"library", "mcp", "agents", "magpie-image", "claude,kimi"}, knobs);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.lastLine(), "kimi cannot use MCP servers");

  std::string notes = home_.write("notes.md", "first\nsecond\n");
  ASSERT_EQ(run({"library", "instructions", "set", notes}).status, 0);
  ASSERT_EQ(run({"library", "instructions", "agents", "codex"}).status, 0);
  EXPECT_EQ(run({"library", "instructions"}).output, "first\nsecond\n");
  // Compared as a whole because the layout itself is under test; the two lines of the notes file
  // are what the count reports.
  EXPECT_EQ(run({"library"}).output,
            "MCP servers\n"
            "  magpie-image  /opt/magpie mcp image  → claude, codex\n"
            "Instructions\n"
            "  shared instructions  2 lines  → codex\n");

  ASSERT_EQ(run({"library", "mcp", "agents", "magpie-image", "none"}).status, 0);
  ASSERT_EQ(run({"library", "instructions", "agents", "none"}).status, 0);
  std::string after = run({"library"}).output;
  EXPECT_NE(after.find("mcp image  → no agent"), std::string::npos) << after;
  EXPECT_NE(after.find("2 lines  → no agent"), std::string::npos) << after;
  ASSERT_EQ(run({"library", "mcp", "rm", "magpie-image"}).status, 0);
  EXPECT_EQ(run({"library", "mcp", "rm", "magpie-image"}).status, 1);
}

TEST_F(StandinMagpie, ClaudeDesktopWiringIsUndone) {
  const std::string lib = ".config/Claude-3p/configLibrary/";
  // Stands for a setup that was there before: another profile is applied, and one entry has
  // nothing to do with the gateway.
  home_.write(lib + "_meta.json", "{\"appliedId\": \"mine\", \"other\": 1}");
  ASSERT_EQ(run({"claude-desktop", "provider", "magpie"}).status, 0);
  auto meta = json::parse(home_.read(lib + "_meta.json"));
  auto profile = json::parse(home_.read(lib + "magpie.json"));
  ASSERT_TRUE(meta && profile);
  EXPECT_EQ((*meta)["appliedId"], "magpie");
  EXPECT_EQ((*profile)["inferenceProvider"], "gateway");
  EXPECT_EQ((*profile)["inferenceGatewayApiKey"], "magpie-claude-desktop");

  ASSERT_EQ(run({"claude-desktop", "default"}).status, 0);
  meta = json::parse(home_.read(lib + "_meta.json"));
  ASSERT_TRUE(meta);
  // The id applied earlier comes back, so the program must have kept it somewhere while its own
  // profile was in place.
  EXPECT_EQ(*meta, (json::Value{{"appliedId", "mine"}, {"other", 1}}));
  EXPECT_EQ(home_.read(lib + "magpie.json"), "");
}

TEST_F(StandinMagpie, ImagesComeBackAsPng) {
  ASSERT_EQ(
      run({"import", "-y", importLink("vellor-u1-g4-k1", "velloran · Img", "gpt-image-1")}).status,
      0);
  startGateway();
  std::string body = R"({"n":1,"prompt":"a cat","response_format":"b64_json"})";
  // No image model is configured yet, so a valid request is still answered with 400.
  auto unset = client().Post("/v1/images/generations", body, "application/json");
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->status, 400);

  // Rewrites the settings under a running gateway, which must use them for the next request. The
  // port is repeated because the write replaces the whole file.
  home_.write(
      ".config/magpie/settings.json",
      "{\"port\": " + std::to_string(port_) + ", \"imageGen\": \"vellor-u1-g4-k1/gpt-image-1\"}");
  auto res = client().Post("/v1/images/generations", body, "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto v = json::parse(res->body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["model"], "vellor-u1-g4-k1/gpt-image-1");
  auto png = core::base64Decode((*v)["data"][0]["b64_json"].get<std::string>());
  ASSERT_TRUE(png);
  // These eight bytes open every PNG file. None of them is zero, so a plain string literal can
  // hold them.
  EXPECT_TRUE(core::startsWith(*png, "\x89PNG\r\n\x1a\n"));
  EXPECT_EQ((*v)["data"][0]["mime_type"], "image/png");
}

TEST_F(StandinMagpie, FailureKnobsShapeTheLastLine) {
  Env knobs = {{"VELLOR_STANDIN_MAGPIE_FAIL", "group set"},
               {"VELLOR_STANDIN_MAGPIE_FAIL_MESSAGE", "group store is locked"}};
  Ran failed = run({"group", "set", "g", "name=x"}, knobs);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.lastLine(), "group store is locked");
  // The knob names a command by its words, so another subcommand on the same group is unaffected.
  EXPECT_EQ(run({"group", "add", "g", "models=a/b"}, knobs).status, 0) << "only group set fails";

  knobs["VELLOR_STANDIN_MAGPIE_LAST_LINE"] = "see the log for more";
  EXPECT_EQ(run({"group", "set", "g", "name=x"}, knobs).lastLine(), "see the log for more");

  // run() reads until the process ends, so a serve that stayed up would block here; the knob makes
  // it exit at once.
  Ran early = run({"serve"}, {{"VELLOR_STANDIN_MAGPIE_SERVE_EXIT", "gateway crashed"}});
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.lastLine(), "gateway crashed");
}

}  // namespace
}  // namespace vel::standins
