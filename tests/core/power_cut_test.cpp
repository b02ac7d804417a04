// SPDX-License-Identifier: MIT
// What the app calls saved survives a power cut, with the development
// engine's real worker on a tiny model, seen two ways:
//   - the order of the system calls, under strace: every file a separation
//     or an export keeps is on the disk (fsync) before the name that makes
//     it count, the folder of each name before the manifest or the reply
//     relies on it, and each line of the run's and the export's records
//     before the next entry it may name is made;
//   - power cuts themselves, on a folder passed through a FUSE file system
//     of the tests' own (tests/fixtures/power_cut) that keeps names at once
//     and a file's bytes only once flushed, as a journalling file system
//     does: cut after a separation's reply, at points of a run, and in an
//     export and after its reply; after the next start (the History's
//     listing) no job is listed whole with a stem cut short, no empty file
//     stands under an export's name, and no job folder stays that the
//     History does not list.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "private_mounts.h"
#include "real_engine.h"
#include "soon.h"
#include "usb_stick.h"
#include "util/json_read.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testutil::soon;
using namespace std::chrono_literals;
using util::OrderedJson;

// The reply a run of trako-invoke printed last; none when it failed (its
// output then in `why`).
std::optional<util::Json> reply_of(const util::Result<util::CapturedOutput>& run, std::string& why) {
  if (!run) {
    why = run.error().message;
    return std::nullopt;
  }
  std::istringstream lines(run->out);
  std::optional<util::Json> reply;
  for (std::string line; std::getline(lines, line);) {
    auto parsed = util::read_json(line);
    if (parsed && parsed->is_object() && parsed->contains("reply")) reply = parsed->at("reply");
  }
  if (!reply) why = fmt::format("no reply: {}{}", run->out.substr(run->out.size() > 2000 ? run->out.size() - 2000 : 0),
                                run->err.substr(run->err.size() > 2000 ? run->err.size() - 2000 : 0));
  return reply;
}

// A finished job as a separation leaves one, made with FFmpeg's tones: four
// stems of 3 s and the manifest, in `at` (`shown` is how the app names it).
void write_finished_job(const fs::path& at, const fs::path& shown, const std::string& song) {
  fs::create_directories(at / "stems");
  OrderedJson stems = OrderedJson::object();
  int hz = 110;
  for (const char* name : {"vocals", "drums", "bass", "other"}) {
    const std::vector<std::string> tone = {TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                           "-i", fmt::format("sine=frequency={}:duration=3", hz += 110), "-ac", "2",
                                           "-ar", "44100", (at / "stems" / (std::string(name) + ".wav")).string()};
    auto made = util::run_captured(tone, {}, 60s);
    ASSERT_TRUE(made.ok() && made->status.success()) << (made ? made->err : made.error().message);
    stems[name] = (shown / "stems" / (std::string(name) + ".wav")).string();
  }
  const OrderedJson manifest = {{"input", song}, {"model", "htdemucs"}, {"engine", "demucs"}, {"format", "wav"},
                                {"stems", stems}, {"profile", "fast"}, {"analysis", nullptr}};
  std::ofstream(at / "manifest.json") << manifest.dump(2);
}

OrderedJson export_request(const fs::path& job) {
  OrderedJson stems = OrderedJson::array();
  for (const char* name : {"vocals", "drums", "bass", "other"})
    stems.push_back({{"path", (job / "stems" / (std::string(name) + ".wav")).string()}, {"gain", 1.0}});
  return {{"request", {{"outputDir", job.string()}, {"stems", stems}, {"format", "wav"}, {"label", "Mi mezcla"}}}};
}

// --- the order of the system calls -------------------------------------------

// One system call as strace -f -y printed it: the paths of its descriptor
// arguments (AT_FDCWD's too), its string arguments, and its result.
struct Call {
  std::size_t index = 0;
  std::string pid;
  std::string name;
  std::string args;
  std::vector<std::string> fds;
  std::vector<std::string> strings;
  long result = -1;
  std::string result_path;
};

// A string argument from its opening quote at `at`: its text, and where it ends.
std::string quoted(const std::string& s, std::size_t& at) {
  std::string out;
  for (++at; at < s.size() && s[at] != '"'; ++at) {
    if (s[at] != '\\' || at + 1 >= s.size()) {
      out += s[at];
      continue;
    }
    const char c = s[++at];
    if (c == 'n') out += '\n';
    else if (c == 't') out += '\t';
    else if (c >= '0' && c <= '7') {
      int value = 0;
      for (int i = 0; i < 3 && at < s.size() && s[at] >= '0' && s[at] <= '7'; ++i) value = value * 8 + (s[at++] - '0');
      --at;
      out += static_cast<char>(value);
    } else if (c == 'x' && at + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(at + 1, 2), nullptr, 16));
      at += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The path in "<...>" from `at` (its "<"), and where it ends.
std::string angled(const std::string& s, std::size_t& at) {
  const auto end = s.find('>', at);
  std::string path = s.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  at = end == std::string::npos ? s.size() : end;
  return path;
}

std::vector<Call> read_trace(const fs::path& file) {
  std::vector<Call> calls;
  std::map<std::string, std::string> unfinished;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = line.substr(0, space);
    std::string rest = line.substr(space + 1);
    while (rest.starts_with(' ')) rest.erase(0, 1);
    if (rest.starts_with("+++") || rest.starts_with("---")) continue;
    if (rest.ends_with(" <unfinished ...>")) {
      unfinished[pid] = rest.substr(0, rest.size() - std::string_view(" <unfinished ...>").size());
      continue;
    }
    if (rest.starts_with("<... ")) {
      const auto resumed = rest.find(" resumed>");
      if (resumed == std::string::npos) continue;
      rest = unfinished[pid] + rest.substr(resumed + std::string_view(" resumed>").size());
      unfinished.erase(pid);
    }
    // strace pads a short call with blanks before its " = result".
    const auto open = rest.find('(');
    const auto equals = rest.rfind(" = ");
    auto close = equals;
    while (close != std::string::npos && close > 0 && rest[close - 1] == ' ') --close;
    if (open == std::string::npos || equals == std::string::npos || close == 0 || rest[close - 1] != ')' ||
        close - 1 < open)
      continue;
    --close;
    Call c;
    c.index = calls.size();
    c.pid = pid;
    c.name = rest.substr(0, open);
    c.args = rest.substr(open + 1, close - open - 1);
    for (std::size_t at = 0; at < c.args.size(); ++at) {
      if (c.args[at] == '"') c.strings.push_back(quoted(c.args, at));
      else if (c.args[at] == '<' && at > 0 && (std::isdigit(static_cast<unsigned char>(c.args[at - 1])) ||
                                               (at >= 8 && c.args.compare(at - 8, 8, "AT_FDCWD") == 0)))
        c.fds.push_back(angled(c.args, at));
    }
    const std::string result = rest.substr(equals + 3);
    c.result = std::strtol(result.c_str(), nullptr, 10);
    if (const auto lt = result.find('<'); lt != std::string::npos && result.compare(0, 1, "-") != 0) {
      std::size_t at = lt;
      c.result_path = angled(result, at);
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

std::string joined(const std::string& folder, const std::string& name) {
  return name.starts_with('/') ? name : folder + "/" + name;
}

// What the trace says was done to names and bytes, by path.
struct Trace {
  std::vector<Call> calls;

  bool is(const Call& c, std::initializer_list<std::string_view> names) const {
    return c.result >= 0 && std::find(names.begin(), names.end(), c.name) != names.end();
  }
  // The path a call flushed, or none.
  std::optional<std::string> flushed(const Call& c) const {
    if (is(c, {"fsync", "fdatasync"}) && !c.fds.empty()) return c.fds[0];
    return std::nullopt;
  }
  // A name a call gave (a link, a rename), with the name it came from.
  std::optional<std::pair<std::string, std::string>> moved(const Call& c) const {
    if (is(c, {"linkat", "renameat", "renameat2"}) && c.fds.size() >= 2 && c.strings.size() >= 2)
      return std::pair{joined(c.fds[0], c.strings[0]), joined(c.fds[1], c.strings[1])};
    if (is(c, {"link", "rename"}) && c.strings.size() >= 2) return std::pair{c.strings[0], c.strings[1]};
    return std::nullopt;
  }
  // A new entry a call made (a folder, a file, a name), or none.
  std::optional<std::string> made(const Call& c) const {
    if (is(c, {"mkdirat"}) && !c.fds.empty() && !c.strings.empty()) return joined(c.fds[0], c.strings[0]);
    if (is(c, {"mkdir"}) && !c.strings.empty()) return c.strings[0];
    if (is(c, {"openat"}) && c.args.find("O_CREAT") != std::string::npos && !c.result_path.empty())
      return c.result_path;
    if (const auto m = moved(c)) return m->second;
    return std::nullopt;
  }
  // A write into the file at a path.
  std::optional<std::string> written(const Call& c) const {
    if (is(c, {"write", "pwrite64", "ftruncate"}) && !c.fds.empty()) return c.fds[0];
    return std::nullopt;
  }
  // The first call after `from` (and before `to`) that flushes `path`.
  std::optional<std::size_t> flush_of(const std::string& path, std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < std::min(to, calls.size()); ++i)
      if (flushed(calls[i]) == path) return i;
    return std::nullopt;
  }
  // The last call that gave `path` its name, with the name it came from.
  std::optional<std::pair<std::size_t, std::string>> publish_of(const std::string& path) const {
    std::optional<std::pair<std::size_t, std::string>> found;
    for (const Call& c : calls)
      if (const auto m = moved(c); m && m->second == path) found = std::pair{c.index, m->first};
    return found;
  }
  // The worker's done event on its standard output.
  std::optional<std::size_t> said_done() const {
    for (const Call& c : calls)
      if (is(c, {"write"}) && c.args.starts_with("1<") && !c.strings.empty() &&
          (c.strings[0].starts_with("{\"stage\": \"done\"") || c.strings[0].starts_with("{\"stage\":\"done\"")))
        return c.index;
    return std::nullopt;
  }
  // The first write to stdout whose text begins with `text`.
  std::optional<std::size_t> said(std::string_view text) const {
    for (const Call& c : calls)
      if (is(c, {"write"}) && c.args.starts_with("1<") && !c.strings.empty() && c.strings[0].starts_with(text))
        return c.index;
    return std::nullopt;
  }

  // Each write into a file whose path `is_record` accepts must be on the
  // disk before anything in `folder` (but in folders `skip` accepts) is made
  // or named next; the problems, one per line.
  template <class IsRecord, class Skip>
  std::string records_flushed_first(const std::string& folder, IsRecord is_record, Skip skip) const {
    std::string problems;
    std::map<std::string, std::size_t> unflushed;  // record -> its first write not flushed yet
    for (const Call& c : calls) {
      if (const auto w = written(c); w && is_record(*w)) unflushed.emplace(*w, c.index);
      if (const auto f = flushed(c)) unflushed.erase(*f);
      const auto m = made(c);
      if (!m || !m->starts_with(folder + "/") || is_record(*m) || skip(*m)) continue;
      for (const auto& [record, at] : unflushed)
        problems += fmt::format("{} is made (call {}) before the record's write (call {}) is on the disk: {}\n", *m,
                                c.index, at, record);
    }
    return problems;
  }
};

fs::path name_of(const std::string& p) { return fs::path(p).filename(); }

class FlushOrder : public testutil::RealSeparation {
 protected:
  void SetUp() override {
    RealSeparation::SetUp();
    if (IsSkipped()) return;
    const std::vector<std::string> probe = {"strace", "-f", "-qq", "-o", "/dev/null", "true"};
    auto probed = util::run_captured(probe, {}, 60s);
    if (!probed || !probed->status.success())
      GTEST_SKIP() << "strace cannot trace here (scripts/install.sh installs it): "
                   << (probed ? probed->err : probed.error().message);
  }

  // trako-invoke running `command` under strace; its reply, the trace read.
  std::optional<util::Json> traced(const std::string& command, const OrderedJson& args, Trace& trace) {
    const fs::path file = t / fmt::format("{}.trace", command);
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-y", "-s", "48", "--seccomp-bpf", "-e", "signal=none",
                                     "-e",
                                     "trace=openat,mkdir,mkdirat,link,linkat,rename,renameat,renameat2,fsync,"
                                     "fdatasync,write,pwrite64,ftruncate",
                                     "-o", file.string(), TRAKO_INVOKE_EXE, command, args.dump()};
    util::SpawnOptions o = runner_options();
    auto run = util::run_captured(argv, o, 900s, 8u << 20);
    std::string why;
    auto reply = reply_of(run, why);
    EXPECT_TRUE(reply) << command << ": " << why;
    trace.calls = read_trace(file);
    return reply;
  }
};

TEST_F(FlushOrder, ASeparationAndAnExportKeepNothingTheyHaveNotFlushed) {
  // --- the separation ---
  const fs::path root = t.mkdir("Stems");
  Trace run;
  const auto reply = traced("start_separation",
                            {{"request", {{"input", song}, {"outputDir", root.string()}, {"device", "cpu"}}}}, run);
  ASSERT_TRUE(reply && reply->is_string());
  const std::string job = fs::canonical(reply->get<std::string>()).string();
  ASSERT_TRUE(fs::exists(fs::path(job) / "manifest.json"));
  ASSERT_GT(run.calls.size(), 0u);

  std::string problems;
  const auto manifest = run.publish_of(job + "/manifest.json");
  const auto done = run.said_done();
  ASSERT_TRUE(manifest) << "no call named the manifest";
  ASSERT_TRUE(done) << "the worker said no done";
  // Every file the job keeps: its bytes on the disk before its name, its
  // folder after its name and before the manifest.
  std::vector<std::string> kept;
  for (const auto& e : fs::recursive_directory_iterator(job))
    if (e.is_regular_file() && !e.path().filename().string().starts_with('.')) kept.push_back(e.path().string());
  ASSERT_GE(kept.size(), 6u) << "four stems, the song's copy and the manifest";
  for (const std::string& file : kept) {
    const auto named = run.publish_of(file);
    if (!named) {
      problems += fmt::format("{}: no call gave it its name\n", file);
      continue;
    }
    if (!run.flush_of(named->second, 0, named->first))
      problems += fmt::format("{}: its bytes were not flushed (as {}) before it was named (call {})\n", file,
                              named->second, named->first);
    const std::string folder = fs::path(file).parent_path().string();
    const std::size_t until = file == job + "/manifest.json" ? *done : manifest->first;
    if (!run.flush_of(folder, named->first + 1, until))
      problems += fmt::format("{}: its folder was not flushed between its name (call {}) and call {}\n", file,
                              named->first, until);
  }
  // The job folder's own name, before the worker says done.
  std::optional<std::size_t> made_job;
  for (const Call& c : run.calls)
    if (run.made(c) == job) made_job = c.index;
  if (!made_job || !run.flush_of(root.string(), *made_job + 1, *done))
    problems += fmt::format("the jobs folder was not flushed between the job folder's name and the done\n");
  // The run's record: each line on the disk before the next entry of the
  // job is made (the scratch folder's own, which goes whole, aside).
  problems += run.records_flushed_first(
      job, [&](const std::string& p) { return name_of(p).string().starts_with(".trako-job-"); },
      [&](const std::string& p) {
        const auto scratch = p.find("/trako-kovi-", job.size());
        return scratch != std::string::npos && p.find('/', scratch + 1) != std::string::npos;
      });
  EXPECT_EQ(problems, "");

  // --- an export from it ---
  Trace exported;
  const auto saved = traced("export_mix", export_request(job), exported);
  ASSERT_TRUE(saved && saved->is_string());
  const std::string file = fs::canonical(saved->get<std::string>()).string();
  problems.clear();
  const auto named = exported.publish_of(file);
  const auto replied = exported.said("{\"reply\"");
  ASSERT_TRUE(named) << "no call gave the export its name";
  ASSERT_TRUE(replied) << "no reply";
  if (!exported.flush_of(named->second, 0, named->first))
    problems += fmt::format("{}: its bytes were not flushed (as {}) before it was named\n", file, named->second);
  if (!exported.flush_of(job, named->first + 1, *replied))
    problems += fmt::format("{}: its folder was not flushed between its name and the reply\n", file);
  // The export's record: on the disk before the files it names are made,
  // and before FFmpeg writes.
  const auto is_export_record = [](const std::string& p) {
    const std::string n = name_of(p).string();
    return n.starts_with(".trako-export-") && n.ends_with(".lock");
  };
  problems += exported.records_flushed_first(job, is_export_record, [](const std::string&) { return false; });
  std::optional<std::size_t> first_part_write;
  for (const Call& c : exported.calls)
    if (const auto w = exported.written(c); w && name_of(*w).string().find(".part.") != std::string::npos) {
      first_part_write = c.index;
      break;
    }
  ASSERT_TRUE(first_part_write) << "FFmpeg wrote nothing";
  for (const Call& c : exported.calls) {
    if (c.index >= *first_part_write) break;
    const auto w = exported.written(c);
    if (w && is_export_record(*w) && !exported.flush_of(*w, c.index + 1, *first_part_write))
      problems += fmt::format("the export's record was written (call {}) and not flushed before FFmpeg wrote\n",
                              c.index);
  }
  EXPECT_EQ(problems, "");
}

// --- power cuts --------------------------------------------------------------

// Where a power cut comes: at a call the FUSE file system sees (--cut-at
// OP:GLOB[:N], paths from the mount's root), or after the command's reply.
struct CutCase {
  const char* name;
  const char* command;  // "separation" or "export"
  const char* cut_at;   // none: after the reply
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class PowerCuts : public testutil::RealSeparation, public testing::WithParamInterface<CutCase> {
 protected:
  void SetUp() override {
    // The work is done by the run in a mount namespace of its own.
    if (!testutil::in_private_mounts_run()) return;
    RealSeparation::SetUp();
  }

  void TearDown() override {
    if (daemon) {
      ::umount2(mount.c_str(), MNT_DETACH);
      (void)daemon->send_signal(SIGKILL);
      (void)daemon->wait();
    }
  }

  // The FUSE file system over `backing`, mounted at `mount`; why not, when
  // the machine cannot.
  std::string mount_disk(const char* cut_at) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no FUSE device here (/dev/fuse)";
    std::vector<std::string> argv = {TRAKO_TEST_PYTHON, TRAKO_POWER_CUT_FUSE, backing.string(), mount.string(),
                                     state.string()};
    if (cut_at != nullptr) argv.insert(argv.end(), {"--cut-at", cut_at});
    util::SpawnOptions o;
    o.out = util::Stdio::null;
    auto spawned = util::Child::spawn(argv, o);
    if (!spawned) return "cannot start the FUSE file system: " + spawned.error().message;
    daemon.emplace(std::move(*spawned));
    if (!soon([&] { return testutil::mounted_at(mount); }, 20s))
      return "the FUSE file system is not mounted (python3-fusepy is needed: scripts/install.sh installs it)";
    return {};
  }

  util::SpawnOptions invoke_options() {
    util::SpawnOptions o = runner_options();
    o.new_process_group = true;
    return o;
  }

  std::vector<std::string> invoke_argv(const std::string& command, const OrderedJson& args) {
    return {TRAKO_INVOKE_EXE, command, args.dump()};
  }

  bool power_is_off() const { return fs::exists(state / "cut"); }

  // The power cut: now (when no call of the file system's cut it), then
  // every process that wrote there ended, as a machine without power ends
  // them, before the power comes back.
  void cut_and_stop(util::Child& invoked) {
    if (!power_is_off()) {
      const int fd = ::open((mount / ".power-cut").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    ASSERT_TRUE(power_is_off());
    (void)::kill(-invoked.pid(), SIGKILL);
    (void)invoked.wait();
    // The worker leads a group of its own; FFmpeg of an export dies with the app.
    for (pid_t p : testutil::processes_with_argument(song)) {
      ::kill(-p, SIGKILL);
      ::kill(p, SIGKILL);
      ASSERT_TRUE(soon([&] { return testutil::process_ended(p); }, 20s));
    }
    for (pid_t p : testutil::processes_with_argument((root / "Demo-Song-1" / "stems" / "vocals.wav").string()))
      ASSERT_TRUE(soon([&] { return testutil::process_ended(p); }, 20s));
    struct stat info {};
    EXPECT_NE(::stat((mount / ".power-on").c_str(), &info), 0);
  }

  // What the next start finds: the History's listing, by a new process.
  std::string after_the_next_start() {
    const OrderedJson args = {{"extraDirs", OrderedJson::array({root.string()})}};
    std::string why;
    const auto listed = reply_of(util::run_captured(invoke_argv("list_jobs", args), runner_options(), 120s), why);
    if (!listed || !listed->is_array()) return "list_jobs: " + why;
    std::set<std::string> dirs;
    std::string problems;
    for (const auto& job : *listed) {
      dirs.insert(fs::path(job.at("dir").get<std::string>()).filename().string());
      if (job.at("available") != true) continue;
      // Whole, as listed: its stems open and hold what they held.
      auto opened = reply_of(util::run_captured(invoke_argv("open_job", {{"dir", job.at("dir")}}), runner_options(),
                                                120s),
                             why);
      if (!opened) problems += fmt::format("a job listed whole does not open: {}\n", why);
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
      if (e.is_directory() && !dirs.contains(e.path().filename().string())) {
        std::string held;
        for (const auto& i : fs::recursive_directory_iterator(e.path(), ec))
          held += " " + fs::relative(i.path(), e.path()).string();
        problems += fmt::format("a job folder the History does not list: {} (it holds:{})\n",
                                e.path().filename().string(), held);
      }
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string rel = fs::relative(it->path(), root).string();
      const std::string name = it->path().filename().string();
      if (it->is_regular_file() && it->file_size() == 0) problems += fmt::format("an empty file: {}\n", rel);
      if (name.starts_with(".trako-") || name.starts_with("trako-kovi-") || name.ends_with(".tmp"))
        problems += fmt::format("a leftover: {}\n", rel);
    }
    return problems;
  }

  fs::path backing = t.mkdir("disk");
  fs::path mount = t.mkdir("mnt");
  fs::path state = t.mkdir("state");
  fs::path root = mount / "Stems";
  std::optional<util::Child> daemon;
};

TEST_P(PowerCuts, NothingSavedIsLostAndNothingHalfMadeStaysUnlisted) {
  IN_PRIVATE_MOUNTS();
  const CutCase& c = GetParam();
  if (const std::string why = mount_disk(c.cut_at); !why.empty()) GTEST_SKIP() << why;
  fs::create_directories(backing / "Stems");
  std::vector<std::string> argv;
  if (std::string_view(c.command) == "separation") {
    argv = invoke_argv("start_separation",
                       {{"request", {{"input", song}, {"outputDir", root.string()}, {"device", "cpu"}}}});
  } else {
    // A finished job already on the disk, its files flushed long ago.
    write_finished_job(backing / "Stems" / "Demo-Song-1", root / "Demo-Song-1", song);
    argv = invoke_argv("export_mix", export_request(root / "Demo-Song-1"));
  }
  auto invoked = util::Child::spawn(argv, invoke_options());
  ASSERT_TRUE(invoked.ok()) << invoked.error().message;
  if (c.cut_at == nullptr) {
    auto ended = invoked->wait_for(600s);
    ASSERT_TRUE(ended.ok() && *ended && (*ended)->success()) << "the command did not end well";
  } else {
    ASSERT_TRUE(soon([&] { return power_is_off() || testutil::process_ended(invoked->pid()); }, 600s));
    ASSERT_TRUE(power_is_off()) << "the command ended before the cut came";
  }
  cut_and_stop(*invoked);
  const std::string cut = testutil::slurp(state / "cut");

  EXPECT_EQ(after_the_next_start(), "") << cut;
  if (c.cut_at == nullptr && std::string_view(c.command) == "separation") {
    // Answered done: the job survives, whole.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1) << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, PowerCuts,
    testing::Values(
        // A separation answered done.
        CutCase{"after_a_separations_reply", "separation", nullptr},
        // The run's scratch folder made, before the worker starts.
        CutCase{"when_the_runs_scratch_folder_is_made", "separation", "mkdir:/Stems/*/trako-kovi-*"},
        // The song's copy written and named, the separation going on.
        CutCase{"when_the_songs_copy_is_named", "separation", "link:/Stems/*/*-original.wav"},
        // The first stem named, the others still to come.
        CutCase{"when_a_stem_is_named", "separation", "link:/Stems/*/stems/*.wav"},
        // FFmpeg writing an export.
        CutCase{"mid_export", "export", "write:/Stems/*/.trako-export-*.part.*:2"},
        // An export answered saved.
        CutCase{"after_an_exports_reply", "export", nullptr}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine
