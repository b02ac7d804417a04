// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lib/app_info.h"
#include "lib/asset_scope.h"
#include "lib/command_table.h"
#include "lib/instance_lock.h"
#include "account_cmds/sign_in.h"
#include "lib/second_instance.h"
#include "lib/run_events.h"
#include "lib/setup.h"
#include "lib/shell_hooks.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "shell/announcer.h"
#include "shell/child_grace.h"
#include "shell/dialogs.h"
#include "shell/display_loss.h"
#include "shell/embedded.h"
#include "shell/main_thread.h"
#include "shell/opener.h"
#include "shell/page_recovery.h"
#include "shell/shell.h"
#include "shell/test_hooks.h"
#include "shell/tray_icon.h"
#include "shell/updater.h"
#include "shell/webview.h"
#include "shell/window_fit.h"
#include "account/account.h"
#include "account/http_api.h"
#include "engine/catalog.h"
#include "tray/close_question.h"
#include "tray/tray.h"
#include "tray/tray_host.h"
#include "util/child_process.h"
#include "util/detached_thread.h"
#include "util/json_read.h"
#include "util/log.h"

namespace shell {
namespace {

constexpr util::Logger kLog{"shell"};

struct App {
  lib::ManagedState* state = nullptr;
  GtkApplication* gtk = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool started = false;
  bool exited = false;
  std::vector<std::string> args;
  // The program's file as started: an update replaces it, and a restart
  // runs the new one.
  std::filesystem::path executable;
  lib::CommandTable table;
  std::unique_ptr<Updater> updater;
  // Whether a tray host shows the icon; set once the window exists.
  std::unique_ptr<tray::TrayHost> tray_host;
  // The data folder is this run's alone, with or without a session bus.
  std::filesystem::path data_dir;
  lib::InstanceLock instance_lock;
  // The data folder as this run made it (device and inode): another in its
  // place means that one was removed whole.
  std::optional<std::pair<dev_t, ino_t>> data_folder_made;
  // The window has said that the data folder, gone, cannot be made again;
  // said again only once it could be meanwhile, or at a second start.
  bool data_folder_told = false;
  // The window has said once that the folder was made again with what this
  // run held; later times are only logged.
  bool data_folder_remade_told = false;
  // A close with no tray: waiting for the page's queue, then the question
  // while it shows.
  bool close_pending = false;
  GtkWidget* close_question = nullptr;
  // The question's explanation as shown, and whether a look at the work
  // it follows is under way.
  std::string close_detail;
  bool close_looking = false;
  // The timer that has the question look again; 0 when none runs.
  guint close_watch = 0;
};

// Events from any thread go to the page on the main thread.
class PageEvents final : public lib::EventSink {
 public:
  explicit PageEvents(const lib::ManagedState& state) : state_(state) {}
  void emit(std::string_view event, const util::Json& payload) override {
    std::string name(event);
    std::string json = payload.dump(-1, ' ', false, util::Json::error_handler_t::replace);
    post_to_main([name = std::move(name), json = std::move(json)]() { send_event(event_target(), name, json); });
  }
  // The tray's activity item follows the job queue; the tray hands its
  // changes to the main thread itself.
  void refresh_activity() override { tray::refresh_activity_item(state_); }

 private:
  const lib::ManagedState& state_;
};

// How long the exit clean-up may take before the application ends without
// it: what it waits for (a worker's and an export's grace) takes a few
// seconds, but a step on a drive that stops answering would wait for as
// long as the drive hangs.
constexpr std::chrono::milliseconds kExitCleanUpLimit{8000};

void run_exit(App& app) {
  if (app.exited) return;
  app.exited = true;
  struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
  };
  auto ended = std::make_shared<Ended>();
  try {
    util::start_detached("exit-clean-up", [state = app.state, ended] {
      lib::on_exit(*state);
      std::lock_guard lock(ended->mutex);
      ended->ended = true;
      ended->cv.notify_all();
    });
  } catch (const std::system_error&) {
    lib::on_exit(*app.state);
    return;
  }
  std::unique_lock lock(ended->mutex);
  if (!ended->cv.wait_for(lock, kExitCleanUpLimit, [&] { return ended->ended; }))
    kLog("exit: the clean-up did not end within {} ms; the app ends without it", kExitCleanUpLimit.count());
}

// Every window of the application, hidden at once and the display told.
void hide_windows() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) gtk_widget_hide(GTK_WIDGET(w->data));
  g_list_free(windows);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

// Every way out of the application (the tray's "Salir", a close without a
// tray host, the quit signals) ends the event loop here; the exit clean-up
// then runs once, at the application's shutdown. The windows go first: the
// clean-up may take seconds, and nothing of it is for the user to watch.
void quit_app(App& app) {
  hide_windows();
  g_application_quit(G_APPLICATION(app.gtk));
}

// The end of the process once the run's own steps are done (the exit
// clean-up, the bus name given back). What is left would only wait: the
// destructors of the managed state and of the program's statics join their
// threads, and one that a drive that does not answer holds in the kernel
// would hold them for as long as it hangs. Nor does the system close the
// process's descriptors (the window's connection, the data folder's lock,
// the bus) until every thread has ended, so the window would stay on
// screen and a new start find this run's lock. They are closed here, what
// is buffered written first, and the process ends at once.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0)
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
  util::close_from(STDERR_FILENO + 1);
  ::_exit(status);
}

void reveal_main_window(App& app) {
  if (!app.window) return;
  gtk_widget_show(GTK_WIDGET(app.window));
  gtk_window_deiconify(app.window);
  gtk_window_present(app.window);
}

GdkPixbuf* window_icon() {
  const auto png = embedded::window_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon) g_object_ref(icon);
  }
  g_object_unref(loader);
  return icon;
}

// Gives the single-instance name back on the session bus, the bus having
// taken it when this returns: a start from then on becomes the application
// itself rather than handing its arguments to this run, which can no longer
// serve them.
void give_up_bus_name(App& app) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app.gtk));
  if (!bus) return;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName",
                                            g_variant_new("(s)", std::string(platform::kAppId).c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// Replaces this process with a new run of the same program and arguments
// (less deep links, which this run has handled), after the exit clean-up.
// The single-instance name is given back first, so that the new run owns it
// rather than handing its arguments to this dying one. The children this run
// started (the web view's helpers, a preflight interpreter) are ended and
// reaped before: the new run would never wait for them.
void restart(App& app) {
  run_exit(app);
  give_up_bus_name(app);
  std::vector<std::string> kept;
  const auto links = lib::deep_links_in(app.args);
  for (std::size_t i = 0; i < app.args.size(); ++i)
    if (i == 0 || std::find(links.begin(), links.end(), app.args[i]) == links.end()) kept.push_back(app.args[i]);
  std::vector<char*> argv;
  for (auto& a : kept) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment the user started the program with: this run's own
  // carries the web view's heap settings, which the C library of the new
  // run would take for its own.
  std::vector<std::string> env = platform::restart_environment().entries();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  util::end_child_processes(kChildrenGrace);
  // The new run takes the data folder's lock afresh (the exec would close
  // it too).
  app.instance_lock.release();
  // Only the standard streams go on to the new run.
  util::close_on_exec_from(STDERR_FILENO + 1);
  ::execve(app.executable.empty() ? "/proc/self/exe" : app.executable.c_str(), argv.data(), envp.data());
  kLog("restart: {}", std::strerror(errno));
  g_application_quit(G_APPLICATION(app.gtk));
}

void apply_window_step(App& app, tray::WindowStep step) {
  if (!app.window) return;
  switch (step) {
    case tray::WindowStep::none:
      break;
    case tray::WindowStep::show:
      reveal_main_window(app);
      break;
    case tray::WindowStep::show_minimized:
      gtk_window_iconify(app.window);
      gtk_widget_show(GTK_WIDGET(app.window));
      break;
    case tray::WindowStep::hide:
      gtk_widget_hide(GTK_WIDGET(app.window));
      break;
    case tray::WindowStep::quit:
      quit_app(app);
      break;
  }
}

// How long a close waits for the page to count its queue.
constexpr guint kPageAnswerMs = 1000;

// The page's count of the queued songs still waiting for their turn; 0 when
// it does not answer in time (not loaded, crashed, busy). `done` runs once,
// on the main thread.
void ask_page_waiting(WebKitWebView* view, std::function<void(std::size_t)> done) {
  if (!view) return done(0);
  // Shared by the timer and the script's answer; the first one answers.
  struct Ask {
    std::function<void(std::size_t)> done;
    guint timer = 0;
    void answer(std::size_t waiting) {
      if (!done) return;
      auto d = std::move(done);
      done = nullptr;
      d(waiting);
    }
  };
  auto ask = std::make_shared<Ask>();
  ask->done = std::move(done);
  // A busy page answers only when it is free again; the question cannot
  // wait for that.
  ask->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPageAnswerMs,
      [](gpointer data) -> gboolean {
        auto& a = *static_cast<std::shared_ptr<Ask>*>(data);
        a->timer = 0;
        a->answer(0);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Ask>(ask), [](gpointer data) { delete static_cast<std::shared_ptr<Ask>*>(data); });
  webkit_web_view_call_async_javascript_function(
      view, "const n = globalThis.__TRAKO_KOVI_QUEUE_WAITING__?.(); return Number.isInteger(n) && n > 0 ? n : 0;",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Ask>> held(static_cast<std::shared_ptr<Ask>*>(data));
        auto& a = **held;
        std::size_t waiting = 0;
        if (JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          if (jsc_value_is_number(value)) waiting = static_cast<std::size_t>(std::max(0, jsc_value_to_int32(value)));
          g_object_unref(value);
        }
        if (a.timer) {
          g_source_remove(a.timer);
          a.timer = 0;
        }
        a.answer(waiting);
      },
      new std::shared_ptr<Ask>(ask));
}

// How often the close question looks again at the work it names.
constexpr guint kCloseQuestionLookMs = 500;

// While the close question shows, it follows the work: its explanation
// changes with it (the queue's next song, an export that ended), and once
// nothing runs any more the question goes, as "Seguir" would: the window
// stays, and the user's next close ends the application at once.
void follow_close_question(App& app) {
  // A question asked again while the last one's timer still runs: that one
  // follows it.
  if (app.close_watch) return;
  app.close_watch = g_timeout_add(
      kCloseQuestionLookMs,
      [](gpointer data) -> gboolean {
        auto& app = *static_cast<App*>(data);
        if (!app.close_question) {
          app.close_watch = 0;
          return G_SOURCE_REMOVE;
        }
        if (app.close_looking) return G_SOURCE_CONTINUE;
        app.close_looking = true;
        ask_page_waiting(app.view, [&app](std::size_t waiting) {
          app.close_looking = false;
          if (!app.close_question) return;
          const tray::RunningWork work = tray::running_work(*app.state, waiting);
          if (!work.any()) {
            kLog("close: the work has ended; the question goes");
            gtk_dialog_response(GTK_DIALOG(app.close_question), GTK_RESPONSE_CANCEL);
            return;
          }
          std::string detail = tray::close_question_detail(work);
          if (detail == app.close_detail) return;
          kLog("close: the work changed; the question says so");
          app.close_detail = std::move(detail);
          set_stop_work_detail(app.close_question, app.close_detail);
        });
        return G_SOURCE_CONTINUE;
      },
      &app);
}

// A close with no tray to keep the application: the application ends, but
// while work runs (a separation, the page's queue, the engine's set-up, an
// export) it asks first, naming that work, since nothing else would warn
// that the close throws it away. "Seguir" keeps the window and the work.
void close_without_tray(App& app) {
  if (app.close_question) {
    gtk_window_present(GTK_WINDOW(app.close_question));
    return;
  }
  if (app.close_pending) return;
  app.close_pending = true;
  ask_page_waiting(app.view, [&app](std::size_t waiting) {
    app.close_pending = false;
    const tray::RunningWork work = tray::running_work(*app.state, waiting);
    if (!work.any()) return quit_app(app);
    kLog("close: work runs; asking before quitting");
    app.close_detail = tray::close_question_detail(work);
    app.close_question = ask_to_stop_work(app.window, tray::kCloseQuestion, app.close_detail,
                                          [&app](bool quit) {
                                            app.close_question = nullptr;
                                            kLog("close: {}", quit ? "quitting, as asked" : "kept open");
                                            if (quit) quit_app(app);
                                          });
    follow_close_question(app);
  });
}

// A close of the main window while a tray host shows the icon only hides
// it; the first time, tray.json remembers it and a notice says where the
// application went. Without a visible icon the close ends the application
// (an icon that no host shows cannot bring the window back), after asking
// while work runs.
gboolean on_close_request(GtkWidget*, GdkEvent*, gpointer data) {
  auto& app = *static_cast<App*>(data);
  const auto step = app.tray_host ? app.tray_host->close_requested() : tray::WindowStep::quit;
  if (step == tray::WindowStep::quit) {
    close_without_tray(app);
    return TRUE;
  }
  apply_window_step(app, step);
  if (step == tray::WindowStep::hide)
    if (auto file = app.state->try_get<tray::TrayFileState>())
      if (tray::remember_close_notice(*file)) show_close_notice(*app.state);
  return TRUE;
}

// The watcher's answer: from now on closes follow it, and a window hidden
// in a tray that is gone comes back.
void on_tray_host(App& app, bool registered) {
  const bool known = app.tray_host->known(), shown = app.tray_host->shown();
  const bool hidden = app.window && !gtk_widget_get_visible(GTK_WIDGET(app.window));
  const auto step = app.tray_host->host_changed(registered, hidden);
  if (!known || shown != app.tray_host->shown())
    kLog("tray host: {}", app.tray_host->shown() ? "the icon shows" : "none, closing the window ends the app");
  apply_window_step(app, step);
}

// The program's own file, read before anything can replace it.
std::filesystem::path own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

updater_cmds::UpdaterConfig updater_config(const App& app) {
  updater_cmds::UpdaterConfig config;
  if (auto api = app.state->try_get<account::HttpApi>())
    config.manifest_url = api->base + std::string(updater_cmds::kManifestRoute);
  config.public_key = engine::updater_public_key().value_or("");
  if (test_hooks_enabled())
    if (auto key = test_updater_key()) config.public_key = std::move(*key);
  config.current_version = std::string(lib::kAppVersion);
  config.executable = app.executable;
  return config;
}

// How often the data folder is looked for while the app runs.
constexpr guint kDataFolderCheckSeconds = 2;
// What the window says once when the folder, removed while the app ran, was
// made again with what the app held.
constexpr std::string_view kDataFolderRemadeHeading = "Se ha vuelto a crear la carpeta de datos";
constexpr std::string_view kDataFolderRemadeDetail =
    "La carpeta «{}» se borró mientras TRAKO KOVI DJ estaba abierta. Se ha vuelto a crear con lo que la app "
    "tenía en memoria: tu cuenta, tus ajustes y las carpetas donde guardaste sesiones.";

std::optional<std::pair<dev_t, ino_t>> folder_identity(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// A data folder removed while the app runs (by hand, or by a clean-up tool)
// takes the bridge file with it, and assistants find this run through that
// file alone: the folder is made again, with the run's lock, its bridge
// file and the tray's pictures. When it cannot be, the window says why.
void restore_data_folder(App& app) {
  auto restored = lib::restore_data_folder(*app.state, app.data_dir, app.instance_lock);
  if (restored) {
    app.data_folder_made = folder_identity(app.data_dir);
    if (*restored) {
      kLog("the data folder or its bridge file had gone: made again");
      restore_tray_pictures(*app.state, app.data_dir);
      if (lib::restore_kept_files(*app.state) && !app.data_folder_remade_told) {
        app.data_folder_remade_told = true;
        show_warning(app.window, std::string(kDataFolderRemadeHeading),
                     fmt::format(fmt::runtime(kDataFolderRemadeDetail), app.data_dir.string()));
      }
    }
    app.data_folder_told = false;
    return;
  }
  if (app.data_folder_told) return;
  app.data_folder_told = true;
  lib::report_step_failure(*app.state, app.data_dir, lib::kBridgeStep, lib::kBridgeFailedLead,
                           restored.error().message);
  const auto problem = lib::bridge_problem(restored.error(), app.data_dir);
  reveal_main_window(app);
  show_warning(app.window, problem.heading, problem.detail);
}

// Only a folder removed whole is made again here (gone, or another in its
// place: the account's next save makes one), never one being emptied: a
// removal under way would find files put back, and fail. A folder emptied
// is seen to by the next start (an assistant's process makes one when it
// finds no bridge file). While the window says that the folder cannot be
// made, it is tried again.
gboolean check_data_folder(gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (app.exited) return G_SOURCE_REMOVE;
  if (app.data_folder_told || folder_identity(app.data_dir) != app.data_folder_made) restore_data_folder(app);
  return G_SOURCE_CONTINUE;
}

int first_start(App& app, const std::filesystem::path& data_dir, bool minimized) {
  auto& state = *app.state;
  state.manage<lib::EventSink>(std::make_shared<PageEvents>(state));
  state.manage<lib::Opener>(std::make_shared<DesktopOpener>());
  if (!state.try_get<lib::AssetScope>()) state.manage<lib::AssetScope>(std::make_shared<lib::CanonicalAssetScope>());

  const auto bridge_problem = lib::setup_core(state, platform::Environment::from_process(), data_dir);

  // A lost display (X server or Wayland compositor) ends the process: the
  // exit clean-up runs first.
  run_cleanup_on_display_loss([&app]() { run_exit(app); });

  // The one window, created hidden and maximized.
  GtkWidget* window = gtk_application_window_new(app.gtk);
  app.window = GTK_WINDOW(window);
  gtk_window_set_title(app.window, std::string(lib::kProductName).c_str());
  gtk_window_set_default_size(app.window, 1200, 820);
  // 980 × 700 at least, where the screen's work area has the room.
  keep_minimum_within_work_area(app.window, {980, 700});
  gtk_window_set_resizable(app.window, TRUE);
  gtk_window_maximize(app.window);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(app.window, icon);
    g_object_unref(icon);
  }

  // The tray: a failure leaves the application without one (closing the
  // window then ends it).
  TrayActions actions;
  actions.open = [&app]() { reveal_main_window(app); };
  actions.quit = [&app]() { quit_app(app); };
  auto built = build_tray(state, data_dir, std::move(actions));
  if (!built) lib::report_step_failure(state, data_dir, lib::kTrayStep, lib::kTrayFailedLead, built.error().message);
  // The icon is registered whether or not a desktop shows it: only a tray
  // host that is really there counts as a tray for the window, unlike the
  // icon's mere existence.
  app.tray_host = std::make_unique<tray::TrayHost>(built.ok(), minimized);
  if (built) watch_tray_host([&app](bool registered) { on_tray_host(app, registered); });
  g_signal_connect(window, "delete-event", G_CALLBACK(on_close_request), &app);

  app.updater = std::make_unique<Updater>(updater_config(app));

  PageCallbacks callbacks;
  callbacks.open_dialog = [&app](const util::OrderedJson& options,
                                 std::function<void(util::Result<util::OrderedJson>)> done) {
    open_dialog(app.window, options, std::move(done));
  };
  callbacks.restart = [&app]() { restart(app); };
  callbacks.updater = [&app](const std::string& op, std::function<void(util::OrderedJson)> done) {
    app.updater->call(
        op,
        [done](util::Result<util::OrderedJson> r) {
          util::OrderedJson o = util::OrderedJson::object();
          if (r) o["ok"] = std::move(*r);
          else o["error"] = r.error().message;
          done(std::move(o));
        },
        [](const util::OrderedJson& payload) {
          send_event(event_target(), kUpdaterProgressEvent,
                     payload.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace));
        });
  };
  callbacks.announce = [](const std::string& text) { announce(text); };
  app.view = create_web_view(state, app.table, data_dir, std::move(callbacks));
  set_event_target(app.view);
  reload_page_when_its_process_ends(app.view, app.window, [&app]() { quit_app(app); });
  if (test_hooks_enabled()) attach_test_hooks(app.view);
  GtkWidget* overlay = announcer_around(GTK_WIDGET(app.view));
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show_all(overlay);
  webkit_web_view_load_uri(app.view, page_url().c_str());

  // Deep links the process was started with go to sign-in once.
  if (const auto links = lib::deep_links_in(app.args); !links.empty()) {
    kLog("deep link: {} at launch", links.size());
    account_cmds::handle_deep_links(state, links);
  }

  // With --minimized the window stays hidden in a tray that shows, and
  // shows minimized without one, so it can be reached.
  apply_window_step(app, app.tray_host->first_show());
  // A run without its bridge is told to the user at once, minimized or not:
  // one that an assistant started would otherwise stay on unseen, for a
  // call it can never serve.
  if (bridge_problem) {
    kLog("no bridge: the window says why");
    reveal_main_window(app);
    show_warning(app.window, bridge_problem->heading, bridge_problem->detail);
  }
  app.data_folder_made = folder_identity(data_dir);
  g_timeout_add_seconds(kDataFolderCheckSeconds, check_data_folder, &app);
  return 0;
}

constexpr std::chrono::milliseconds kLockPatience{300};

// Takes the data folder's lock before this run writes anything there. The
// session bus hands a second start on the same bus to the first run; this
// catches one without a bus (or on another session's), which would share the
// first's files. Answers false when another run holds the folder: this start
// then ends with status 0, as a second start handed over does, touching
// nothing (after saying why, see on_command_line). A lock that cannot be
// taken at all is logged and the run goes on unguarded.
bool hold_data_folder(App& app, const std::filesystem::path& data_dir) {
  // An assistant's process looks at the lock for an instant (InstanceLock::probe).
  app.instance_lock = lib::InstanceLock::try_take(data_dir, kLockPatience);
  if (app.instance_lock.held_elsewhere()) {
    if (g_application_get_dbus_connection(G_APPLICATION(app.gtk)))
      kLog("another run uses {} (not on this session bus): this start ends", data_dir.string());
    else
      kLog("another run uses {}; without a session bus this start's arguments cannot reach it: this start ends",
           data_dir.string());
    return false;
  }
  if (!app.instance_lock.held())
    kLog("no instance lock ({}): a second start without a session bus is not stopped",
         app.instance_lock.problem());
  return true;
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& app = *static_cast<App*>(data);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const bool minimized = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--minimized") != args.end();

  if (!app.started) {
    app.started = true;
    app.args = args;
    // Made once: the lock and the set-up step both use it.
    const auto data_dir = lib::prepare_data_dir(platform::Environment::from_process());
    if (!data_dir) {
      util::write_line("trako-kovi: fatal: " + data_dir.error().message);
      g_application_quit(G_APPLICATION(app.gtk));
      return 1;
    }
    app.data_dir = *data_dir;
    if (!hold_data_folder(app, *data_dir)) {
      app.exited = true;  // no exit clean-up: nothing here is this run's
      // Not a word would reach the user otherwise: the start says why it
      // ends where they look. A log-in start only logs it.
      if (!minimized) {
        util::write_line(std::string("trako-kovi: ") + kOpenElsewhere);
        if (gdk_display_get_default()) show_open_elsewhere();
      }
      g_application_quit(G_APPLICATION(app.gtk));
      return 0;
    }
    const int status = first_start(app, *data_dir, minimized);
    if (status != 0) g_application_quit(G_APPLICATION(app.gtk));
    return status;
  }
  // A second start of the program (same user: the session bus): its deep
  // links go to sign-in, and the window shows unless it asked otherwise
  // (always when a sign-in link was taken).
  if (const auto links = lib::deep_links_in(args); !links.empty())
    kLog("deep link: {} from a second start", links.size());
  // An assistant's process starts the app when it finds no bridge file: the
  // file is back before that start ends, and the process finds it then.
  // Whoever starts the app again hears again why the folder cannot be made.
  app.data_folder_told = false;
  restore_data_folder(app);
  if (lib::on_second_instance(*app.state, args)) reveal_main_window(app);
  return 0;
}

gboolean on_quit_signal(gpointer data) {
  quit_app(*static_cast<App*>(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(lib::ManagedState& state, const std::vector<std::string>& args) {
  g_set_prgname("trako-kovi");
  g_set_application_name(std::string(lib::kProductName).c_str());
  auto app = std::make_unique<App>();
  app->state = &state;
  app->executable = own_executable();
  app->table = lib::command_table();
  if (test_hooks_enabled()) add_test_rows(app->table);
  app->gtk = gtk_application_new(std::string(platform::kAppId).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app->gtk, "command-line", G_CALLBACK(on_command_line), app.get());
  // The desktop activates the application when the user clicks one of its
  // notifications (the close notice): the window shows.
  g_signal_connect(app->gtk, "activate", G_CALLBACK(+[](GApplication*, gpointer d) {
                     auto& app = *static_cast<App*>(d);
                     if (app.exited) return;
                     kLog("activated by the desktop: the window shows");
                     reveal_main_window(app);
                   }),
                   app.get());
  // The bus name goes back before the data folder's lock (at the end of
  // the run): an assistant's start of the next run waits for the lock, and
  // must then find the name free.
  g_signal_connect(app->gtk, "shutdown", G_CALLBACK(+[](GApplication*, gpointer d) {
                     auto& app = *static_cast<App*>(d);
                     run_exit(app);
                     give_up_bus_name(app);
                   }),
                   app.get());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, app.get());

  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(app->gtk), static_cast<int>(copy.size()), argv.data());
  end_process(status);
}

}  // namespace shell
