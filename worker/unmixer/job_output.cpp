// SPDX-License-Identifier: MIT
// The running job's folders, held open for its whole run: the job folder
// (checked against the application's record), the stems folder the job
// makes in it, and its private scratch folder. Every file the job keeps is
// written into them through the descriptors (see job_folder.h), and the
// libraries that write by path (FFmpeg, torchaudio, audio-separator) are
// given the scratch folder as /proc/<pid>/fd/<n>, which leads to the folder
// held, wherever its name leads by now: a folder swapped in under the
// scratch folder's name (with links in it) is never written into.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "unmixer/job_folder.h"
#include "unmixer/unmixer.h"
#include "unmixer/work_folder.h"
#include "util/drive_watch.h"

namespace unmixer {
namespace {

constexpr const char* kRecordVariable = "TRAKO_JOB_RECORD";
constexpr const char* kWorkDirVariable = "TRAKO_WORK_DIR";
constexpr const char* kStemsFolder = "stems";
// What a pipeline names a WAV it writes into the scratch folder for one stem only.
constexpr const char* kStemSource = "stem-";
constexpr const char* kScratchPrefix = "trako-kovi-";
constexpr std::string_view kScratchAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr int kScratchTail = 8;
constexpr const char* kSwapped =
    "La carpeta del trabajo cambió antes de que empezara la separación; no se ha escrito nada en ella.";
constexpr const char* kForeignManifest =
    "La carpeta del trabajo ya tiene un manifest.json que no es de este trabajo; no se ha tocado. Elige otra "
    "carpeta de destino.";

// How often the job folder is looked at while the job runs.
constexpr auto kDriveLookEvery = std::chrono::milliseconds(500);

// The errnos of a drive that went away (a stick pulled out) or stopped
// answering, by the names the application reads them by.
struct GoneErrno {
  int errnum;
  const char* name;
};
constexpr GoneErrno kGoneErrnos[] = {
    {ENOTCONN, "ENOTCONN"}, {ENODEV, "ENODEV"}, {ENXIO, "ENXIO"}, {ESHUTDOWN, "ESHUTDOWN"}, {EIO, "EIO"}};

// Watches the job folder on a thread of its own: once its drive is gone
// (a stick pulled out, or one that kept failing for seconds: see
// util/drive_watch.h) the worker says so and ends at once, rather than
// compute for minutes and fail on a raw error at its next write. The
// thread never takes the interpreter's lock: the event goes out as one
// write of one line, which no other line on the pipe can split.
class DriveWatch {
 public:
  void start(int folder, const std::string& named) {
    stop();
    auto state = std::make_shared<State>();
    state->folder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (state->folder < 0) return;
    const auto held = util::held_folder(state->folder);
    if (!held) return;
    state->held = *held;
    state->named = named;
    state_ = state;
    std::thread([state] { watch(*state); }).detach();
  }

  void stop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopped = true;
    }
    state_->wake.notify_all();
    state_.reset();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    int folder = -1;
    util::HeldFolder held;
    std::filesystem::path named;
    ~State() {
      if (folder >= 0) ::close(folder);
    }
  };

  static void watch(State& state) {
    util::DriveVerdict verdict;
    for (;;) {
      {
        std::unique_lock lock(state.mutex);
        if (state.wake.wait_for(lock, kDriveLookEvery, [&] { return state.stopped; })) return;
      }
      // Looked at without the lock: a drive that hangs never holds up the job's end.
      verdict.note(util::look_at_drive(state.folder, state.held, state.named), std::chrono::steady_clock::now());
      const auto gone = verdict.gone();
      if (!gone) continue;
      const GoneErrno* named = &kGoneErrnos[std::size(kGoneErrnos) - 1];  // EIO for any other errno
      for (const GoneErrno& g : kGoneErrnos)
        if (g.errnum == *gone) named = &g;
      char line[512];
      const int n = std::snprintf(line, sizeof line,
                                  "{\"stage\": \"error\", \"pct\": 0, \"error\": \"La unidad de la carpeta del "
                                  "trabajo ya no responde: %s.\", \"code\": \"%s\"}\n",
                                  std::strerror(named->errnum), named->name);
      if (n > 0) (void)!::write(STDOUT_FILENO, line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)));
      ::_exit(1);
    }
  }

  std::shared_ptr<State> state_;
};

struct Output {
  JobFolder job;
  std::string out_dir;  // as the job was given it, in bytes
  int stems = -1;
  std::string stems_name;
  int work = -1;
  std::string work_name;
  // The scratch folder's path through its descriptor and its own path,
  // kept after the job for the error event that reports its failure.
  std::string work_proc;
  std::string work_shown;
  std::mutex mutex;  // the stems folder is made once, by whichever export comes first
  DriveWatch drive;
};

Output& output() {
  static Output o;
  return o;
}

std::string bytes_of(const py::handle& path) {
  return py::cast<std::string>(py::bytes(import("os").attr("fsencode")(path)));
}

py::object path_of(const std::string& bytes) {
  return import("pathlib").attr("Path")(import("os").attr("fsdecode")(py::bytes(bytes)));
}

std::string proc_path(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

[[noreturn]] void raise_os_error(const std::error_code& error, const std::string& filename) {
  py::object exc = import("builtins").attr("OSError")(error.value(), import("os").attr("strerror")(error.value()),
                                                       import("os").attr("fsdecode")(py::bytes(filename)));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The record's descriptor the application handed over, when it did.
int record_fd() {
  const char* value = std::getenv(kRecordVariable);
  if (value == nullptr || *value == '\0') return -1;
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  if (*end != '\0' || fd < 0 || fd > 1'000'000) return -1;
  struct stat info {};
  return ::fstat(static_cast<int>(fd), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int>(fd) : -1;
}

// The scratch folder the application made (TRAKO_WORK_DIR): a private folder
// directly in the job folder, which the record lists as the run's scratch
// folder; opened, or -1.
int given_work_folder(Output& o) {
  const char* given = std::getenv(kWorkDirVariable);
  if (given == nullptr || *given == '\0') return -1;
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return -1;
  // Its folder must be the job folder, as the job names it or through links.
  struct stat parent {}, job {};
  if (::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &parent) != 0 || ::fstat(o.job.fd(), &job) != 0 ||
      parent.st_dev != job.st_dev || parent.st_ino != job.st_ino)
    return -1;
  const std::string name = path.substr(slash + 1);
  const int fd = ::openat(o.job.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  const auto id = file_id(fd);
  const bool ours = ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0 && id &&
                    (!o.job.has_record() || o.job.listed('s', *id));
  if (!ours) {
    ::close(fd);
    return -1;
  }
  o.work_name = name;
  return fd;
}

// A scratch folder of the worker's own, as Python's mkdtemp names one.
int own_work_folder(Output& o) {
  std::random_device entropy;
  std::string name = kScratchPrefix;
  for (int i = 0; i < kScratchTail; ++i) name += kScratchAlphabet[entropy() % kScratchAlphabet.size()];
  int fd = -1;
  std::string made;
  if (auto e = o.job.make_folder(o.job.fd(), name, 0700, 's', false, fd, made)) raise_os_error(e, o.out_dir + "/" + name);
  o.work_name = made;
  return fd;
}

// The open folder that `folder` names for a file of the job: the job folder,
// or its stems folder (made at the first use); -1 for any other.
int job_folder_for(Output& o, const std::string& folder, std::string& shown) {
  if (!o.job.is_open()) return -1;
  if (folder == o.out_dir) {
    shown = o.out_dir;
    return o.job.fd();
  }
  if (folder != o.out_dir + "/" + kStemsFolder) return -1;
  std::lock_guard lock(o.mutex);
  if (o.stems < 0) {
    // A "stems" of someone else's (a folder with links in it) stays theirs:
    // the job's stems then go to "stems-2".
    if (auto e = o.job.make_folder(o.job.fd(), kStemsFolder, 0777, 'd', false, o.stems, o.stems_name))
      raise_os_error(e, folder);
  }
  shown = o.out_dir + "/" + o.stems_name;
  return o.stems;
}

const char* muxer_of(const std::string& format) {
  if (format == "mp3") return "mp3";
  if (format == "flac") return "flac";
  return "wav";
}

}  // namespace

void open_job_output(const py::object& out_dir) {
  Output& o = output();
  close_job_output();
  o.work_proc.clear();
  o.work_shown.clear();
  o.out_dir = bytes_of(py::str(out_dir));
  std::error_code error;
  {
    py::gil_scoped_release unlocked;
    error = o.job.open(o.out_dir, record_fd());
  }
  if (error == std::errc::cross_device_link) throw std::runtime_error(kSwapped);
  if (error) raise_os_error(error, o.out_dir);
  struct stat info {};
  if (::fstatat(o.job.fd(), "manifest.json", &info, AT_SYMLINK_NOFOLLOW) == 0) throw std::runtime_error(kForeignManifest);
  // A look the drive failed is no manifest of another's.
  if (errno != ENOENT) raise_os_error(std::error_code(errno, std::generic_category()), o.out_dir + "/manifest.json");
  o.drive.start(o.job.fd(), o.out_dir);
}

py::object job_work_folder() {
  Output& o = output();
  if (!o.job.is_open()) throw std::runtime_error("no job folder is open");
  if (o.work < 0) o.work = given_work_folder(o);
  if (o.work < 0) o.work = own_work_folder(o);
  // Nobody else uses the scratch folder: what the file system can do is tried there.
  o.job.learn_moves(o.work);
  o.work_proc = proc_path(o.work);
  o.work_shown = o.out_dir + "/" + o.work_name;
  return import("pathlib").attr("Path")(o.work_proc);
}

void close_job_output() {
  Output& o = output();
  o.drive.stop();
  if (o.work >= 0 && o.job.is_open()) {
    py::gil_scoped_release unlocked;
    // Errors are ignored. The removal never leaves the job folder's file
    // system: a folder mounted inside the work folder keeps its contents.
    (void)remove_held_folder(o.job.fd(), o.work_name, o.work);
  }
  close_fd(o.work);
  close_fd(o.stems);
  o.work_name.clear();
  o.stems_name.clear();
  o.job.close();
  o.out_dir.clear();
}

py::object shown_path(const py::object& text) {
  const Output& o = output();
  if (o.work_proc.empty()) return text;
  std::string bytes = bytes_of(text);
  bool changed = false;
  for (auto at = bytes.find(o.work_proc); at != std::string::npos; at = bytes.find(o.work_proc, at)) {
    // Only the whole number: /proc/1/fd/3 is no prefix of /proc/1/fd/31.
    const std::size_t end = at + o.work_proc.size();
    if (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') {
      at = end;
      continue;
    }
    bytes.replace(at, o.work_proc.size(), o.work_shown);
    at += o.work_shown.size();
    changed = true;
  }
  return changed ? import("os").attr("fsdecode")(py::bytes(bytes)) : text;
}

// Where a file of the job goes: the held job or stems folder, or, for a
// direct call outside any job, the folder the path names (opened, and made
// when missing if asked), whose files no record lists.
class Destination {
 public:
  Destination(Output& o, const py::object& target, bool make) {
    folder = bytes_of(target.attr("parent"));
    name = bytes_of(target.attr("name"));
    dir = job_folder_for(o, folder, shown);
    if (dir >= 0) {
      job = &o.job;
      return;
    }
    if (make) target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    opened_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened_ < 0) raise_os_error(std::error_code(errno, std::generic_category()), folder);
    dir = opened_;
    shown = folder;
    job = &unrecorded_;
  }
  ~Destination() {
    if (opened_ >= 0) ::close(opened_);
  }
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  bool in_job() const { return opened_ < 0; }

  std::string folder;  // as the path names it
  std::string name;
  std::string shown;   // the folder as the job has it ("stems-2" where "stems" was taken)
  int dir = -1;
  JobFolder* job = nullptr;

 private:
  int opened_ = -1;
  JobFolder unrecorded_;
};

py::object write_job_file(const py::object& path, const std::string& content) {
  py::object target = import("pathlib").attr("Path")(path);
  Destination to(output(), target, false);
  std::error_code error;
  {
    py::gil_scoped_release unlocked;
    error = write_new_file(*to.job, to.dir, to.name, content);
  }
  if (error) raise_os_error(error, to.folder + "/" + to.name);
  return target;
}

py::object write_job_stem(const py::object& src, const py::object& dest, const std::string& format, bool copy,
                          const py::list& ffmpeg_args) {
  Output& o = output();
  // A folder outside any job (a direct call) is made when missing, as asked.
  Destination to(o, import("pathlib").attr("Path")(dest), true);
  JobFolder& job = *to.job;
  const int dir = to.dir;
  const std::string& folder = to.folder;
  const std::string& name = to.name;
  const std::string& shown = to.shown;
  // A source WAV that a pipeline wrote for this stem alone ("stem-<name>.wav"
  // at the top of the run's scratch folder) moves into place, as the stem
  // it already is: no second copy on the disk. Any other source may be read
  // again later, and is copied.
  const std::string from = bytes_of(src);
  const std::string own_prefix = o.work_proc + "/" + kStemSource;
  if (copy && to.in_job() && o.work >= 0 && from.starts_with(own_prefix) &&
      from.find('/', own_prefix.size()) == std::string::npos) {
    std::string published;
    std::error_code error;
    {
      py::gil_scoped_release unlocked;
      error = o.job.move_in(o.work, from.substr(o.work_proc.size() + 1), dir, name, published);
    }
    if (error) raise_os_error(error, folder + "/" + name);
    return path_of(shown + "/" + published);
  }

  int raw = -1;
  std::string temp;
  if (auto e = job.create_temp(dir, name, raw, temp)) raise_os_error(e, folder + "/" + name);
  struct Temp {
    JobFolder& job;
    int dir;
    std::string name;
    int fd;
    bool kept = false;
    ~Temp() {
      if (!kept) job.discard(dir, name, fd);
      ::close(fd);
    }
  } held{job, dir, temp, raw};

  if (copy) {
    std::error_code error;
    {
      py::gil_scoped_release unlocked;
      error = copy_file_into(from, raw);
    }
    if (error) raise_os_error(error, from);
  } else {
    // FFmpeg writes the temporary file made above, whatever its name leads
    // to by now; the name has no extension, so the format is named.
    py::list args(ffmpeg_args);
    args.append("-f");
    args.append(muxer_of(format));
    args.append(proc_path(raw));
    op("run_ffmpeg")(args);
  }
  std::string published;
  std::error_code error;
  {
    py::gil_scoped_release unlocked;
    // On the disk before it has its name: once, whoever wrote it.
    error = sync_file(raw);
    if (!error) error = job.publish(dir, temp, raw, name, false, published);
  }
  if (error) raise_os_error(error, folder + "/" + name);
  held.kept = true;
  return path_of(shown + "/" + published);
}

void sync_job_folders() {
  Output& o = output();
  if (!o.job.is_open()) return;
  py::gil_scoped_release unlocked;
  std::lock_guard lock(o.mutex);
  if (o.stems >= 0) (void)sync_file(o.stems);
  (void)sync_file(o.job.fd());
}

void init_job_output(py::module_& m) {
  m.def("_shown_path", &shown_path, py::arg("text"),
        "The text as the user knows it: a path through the scratch folder's descriptor becomes the folder's own.");
}

}  // namespace unmixer
