// SPDX-License-Identifier: MIT
#include "shell/test_hooks.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine/package.h"
#include "lib/shell_hooks.h"
#include "lib/state.h"
#include "tray/tray.h"
#include "shell/main_thread.h"
#include "util/log.h"

namespace shell {

#ifndef TRAKO_TEST_HOOKS
#error "the test hooks belong to the test builds only"
#endif

namespace {

constexpr util::Logger kLog{"test hooks"};

// CLOCK_MONOTONIC in nanoseconds. For example, 2 s and 5 ns give 2000000005.
std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// One per accepted driver client. It holds a reference on the connection and owns the line reader
// over its input. view is borrowed and is not referenced.
struct DriverConnection {
  GSocketConnection* connection;
  GDataInputStream* in;
  WebKitWebView* view;
};

// Declared ahead because on_line's answer callback calls read_next, and read_next names on_line.
void read_next(DriverConnection* c);

void write_line(DriverConnection* c, const util::OrderedJson& line) {
  // Indent -1 keeps the answer on one line, and the replace handler substitutes invalid UTF-8
  // instead of throwing. The newline ends the answer line for the client.
  const std::string text = line.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->connection));
  g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
}

// Reached only when a read ends. Because the next line is read only after the previous answer is
// written, no script call still holds c at that point.
void close_connection(DriverConnection* c) {
  g_object_unref(c->in);
  g_object_unref(c->connection);
  delete c;
}

// Each line is the body of an async function run in the page; the answer
// line is {"ok": its JSON value} or {"error": text}.
void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<DriverConnection*>(data);
  gsize length = 0;
  gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  // A null line means end of input or a read error: the client is gone.
  if (!line) return close_connection(c);
  // "@aux " runs the script in a second view of the same web context whose
  // document has no policy: the schemes' answers can then be read with
  // fetch, which the page's own policy forbids.
  WebKitWebView* target = c->view;
  std::string_view text(line);
  if (text.starts_with("@aux ")) {
    // Made once and shared by every connection for the rest of the process. Being related to the
    // page's view, it uses the same web context. ref_sink takes the floating reference, since no
    // container owns the view.
    static WebKitWebView* aux = nullptr;
    if (!aux) {
      aux = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(c->view));
      g_object_ref_sink(aux);
      webkit_web_view_load_html(aux, "<!doctype html><title>aux</title>", "app://localhost/aux");
      while (webkit_web_view_is_loading(aux)) g_main_context_iteration(nullptr, TRUE);
    }
    target = aux;
    // Drops the five characters of "@aux ".
    text.remove_prefix(5);
  }
  // Stringified in the page: objects handed across as values lose their
  // member order.
  const std::string body = fmt::format("const value = await (async () => {{\n{}\n}})();\n"
                                       "return value === undefined ? 'null' : JSON.stringify(value);",
                                       text);
  // -1 means the body is NUL-terminated. The four nulls are: no arguments, the default script
  // world, no source URI and no cancellable.
  webkit_web_view_call_async_javascript_function(
      target, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer d) {
        auto* conn = static_cast<DriverConnection*>(d);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
        util::OrderedJson answer = util::OrderedJson::object();
        if (!value) {
          answer["error"] = error ? error->message : "no value";
          g_clear_error(&error);
        } else {
          // Only a string result is parsed. A non-string result, or a string that is not valid
          // JSON, answers {"ok": null}.
          gchar* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
          auto parsed = util::read_json(json ? json : "null");
          answer["ok"] = parsed ? *parsed : util::OrderedJson();
          g_free(json);
          g_object_unref(value);
        }
        write_line(conn, answer);
        // The next line is read only now, so requests on one connection run one at a time, in
        // order.
        read_next(conn);
      },
      c);
  // body already holds its own copy of the text, so the line can be freed before the call
  // completes.
  g_free(line);
}

void read_next(DriverConnection* c) {
  g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, on_line, c);
}

gboolean on_driver_connection(GSocketService*, GSocketConnection* connection, GObject*, gpointer view) {
  // The incoming connection is only lent for the signal's duration, so it is referenced here to
  // outlive the handler. Returning TRUE claims it.
  auto* c = new DriverConnection{G_SOCKET_CONNECTION(g_object_ref(connection)),
                                 g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection))),
                                 WEBKIT_WEB_VIEW(view)};
  read_next(c);
  return TRUE;
}

void start_page_driver(WebKitWebView* view, const char* path) {
  ::unlink(path);
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    kLog("page driver {}: {}", path, error ? error->message : "");
    g_clear_error(&error);
  }
  g_object_unref(address);
  g_signal_connect(service, "incoming", G_CALLBACK(on_driver_connection), view);
  g_socket_service_start(service);
}

void on_painted(GObject* source, GAsyncResult* res, gpointer exit_flag) {
  // Any error from the wait is ignored: the time is reported either way.
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr))
    g_object_unref(value);
  util::write_line(fmt::format("first-paint {}", monotonic_ns()));
  // A non-null flag ends the process right after the report line.
  if (exit_flag) std::exit(0);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer exit_flag) {
  // Static, so only the first finished load is reported, across all views. Later loads, such as a
  // reload after the web process ends, add nothing.
  static bool reported = false;
  if (event != WEBKIT_LOAD_FINISHED || reported) return;
  reported = true;
  // The first animation-frame callback runs before the next paint. The second runs after that
  // frame has been painted.
  webkit_web_view_call_async_javascript_function(
      view, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));", -1, nullptr, nullptr,
      nullptr, nullptr, on_painted, exit_flag);
}

// The first frame painted after the page finished loading: two animation
// frames later, measured on the clock the benchmark starts from.
void report_first_paint(WebKitWebView* view, bool exit_after) {
  // The flag travels in the pointer: 1 for report-then-exit, null for report only.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), exit_after ? GINT_TO_POINTER(1) : nullptr);
}

// Recorded from the thread that builds the command table. test_emit_from_task compares its own
// thread against it.
std::thread::id main_thread_id;

// TRAKO_TEST_UNPACK_HOLD=<file>: an unpack waits before each file it writes
// while <file> exists. The environment's own text: it outlives the static
// objects that a quit destroys while an unpack is held.
const char* unpack_hold = nullptr;

// Runs on the unpack's thread and polls every 20 ms. Removing the file releases the unpack.
void hold_unpack() {
  while (::access(unpack_hold, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

bool test_hooks_enabled() {
  const char* v = std::getenv("TRAKO_KOVI_TEST_HOOKS");
  // Only the exact value "1" enables the hooks. Values such as "true" or "01" do not.
  return v && std::string_view(v) == "1";
}

void add_test_rows(lib::CommandTable& table) {
  main_thread_id = std::this_thread::get_id();
  // An empty value leaves the unpack without a pause.
  if (const char* hold = std::getenv("TRAKO_TEST_UNPACK_HOLD"); hold && *hold) {
    unpack_hold = hold;
    engine::set_unpack_pause(hold_unpack);
  }
  (void)table.add({"test_throw", lib::CommandRuns::direct,
                   [](const lib::ManagedState&, const util::OrderedJson&) -> lib::CommandResult {
                     throw std::runtime_error("test body threw on the main thread");
                   }});
  (void)table.add({"test_throw_task", lib::CommandRuns::task,
                   [](const lib::ManagedState&, const util::OrderedJson&) -> lib::CommandResult {
                     throw std::runtime_error("test body threw on a task");
                   }});
  (void)table.add({"test_emit_from_task", lib::CommandRuns::task,
                   [](const lib::ManagedState& ms, const util::OrderedJson& args) -> lib::CommandResult {
                     auto event = lib::CommandArgs("test_emit_from_task", args).text("event");
                     // The event name is required. Without it, the argument error is the answer.
                     if (!event) return event.error();
                     util::Json payload = util::Json::object();
                     // The ordered value is turned into a plain Json through a dump and parse. A
                     // missing "value" sends null.
                     payload["value"] = args.contains("value") ? util::Json::parse(args["value"].dump()) : util::Json();
                     if (auto sink = ms.try_get<lib::EventSink>()) sink->emit(*event, payload);
                     util::OrderedJson reply = util::OrderedJson::object();
                     // Reports whether the task's body ran on the thread recorded in
                     // add_test_rows.
                     reply["onMainThread"] = std::this_thread::get_id() == main_thread_id;
                     return reply;
                   }});
  (void)table.add({"test_allow_asset", lib::CommandRuns::direct,
                   [](const lib::ManagedState& ms, const util::OrderedJson& args) -> lib::CommandResult {
                     auto path = lib::CommandArgs("test_allow_asset", args).text("path");
                     if (!path) return path.error();
                     auto scope = ms.try_get<lib::AssetScope>();
                     if (!scope) return util::Error{util::ErrorCode::unavailable, "no asset scope"};
                     if (auto r = scope->allow_file(*path); !r) return r.error();
                     return util::OrderedJson();
                   }});
  (void)table.add({"test_set_worker_pid", lib::CommandRuns::direct,
                   [](const lib::ManagedState& ms, const util::OrderedJson& args) -> lib::CommandResult {
                     // Accepts only an unsigned JSON number, so a negative, fractional or missing
                     // pid is refused.
                     if (!args.contains("pid") || !args["pid"].is_number_unsigned())
                       return util::Error{util::ErrorCode::invalid_input, "pid"};
                     auto app = ms.try_get<lib::AppState>();
                     if (!app) return util::Error{util::ErrorCode::unavailable, "no state"};
                     const auto pid = args["pid"].get<std::uint32_t>();
                     // Writes the pid through worker_pid's with(), the same access path the rest
                     // of the state uses.
                     app->worker_pid->with([&](std::optional<std::uint32_t>& slot) { slot = pid; });
                     return util::OrderedJson();
                   }});
  // The shell's own message windows that show: for each, its title, its
  // text, its explanation and whether it stands over another window.
  (void)table.add({"test_message_windows", lib::CommandRuns::direct,
                   [](const lib::ManagedState&, const util::OrderedJson&) -> lib::CommandResult {
                     util::OrderedJson out = util::OrderedJson::array();
                     // The list's windows are not referenced, so only the list itself is freed
                     // below.
                     GList* windows = gtk_window_list_toplevels();
                     for (GList* w = windows; w; w = w->next) {
                       // Skips windows that are not message dialogs, and hidden ones.
                       if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
                       gchar* text = nullptr;
                       gchar* detail = nullptr;
                       // g_object_get hands back copies, which are freed after use.
                       g_object_get(w->data, "text", &text, "secondary-text", &detail, nullptr);
                       const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
                       out.push_back({{"title", title ? title : ""},
                                      {"text", text ? text : ""},
                                      {"detail", detail ? detail : ""},
                                      {"overWindow", gtk_window_get_transient_for(GTK_WINDOW(w->data)) != nullptr}});
                       g_free(text);
                       g_free(detail);
                     }
                     g_list_free(windows);
                     return out;
                   }});
  // A running job as the tray sees it, set from a task's thread: the job
  // "sep-test" labelled by its input, at `pct`; with "done" it finishes.
  (void)table.add({"test_tray_job", lib::CommandRuns::task,
                   [](const lib::ManagedState& ms, const util::OrderedJson& args) -> lib::CommandResult {
                     auto input = lib::CommandArgs("test_tray_job", args).text("input");
                     if (!input) return input.error();
                     auto app = ms.try_get<lib::AppState>();
                     if (!app) return util::Error{util::ErrorCode::unavailable, "no state"};
                     // Only a boolean true finishes the job; anything else leaves it running. A
                     // missing or non-unsigned pct counts as 0.
                     const bool done = args.contains("done") && args["done"].is_boolean() && args["done"].get<bool>();
                     const auto pct = args.contains("pct") && args["pct"].is_number_unsigned()
                                          ? args["pct"].get<std::uint32_t>()
                                          : 0u;
                     // The label is set before the record exists or changes.
                     tray::label_job(ms, "sep-test", *input);
                     app->job_queue->with([&](lib::JobQueue& queue) {
                       // The record is found or appended, then looked up again, because append
                       // takes the record by move. Calling again updates the same "sep-test"
                       // record rather than adding another.
                       lib::JobRecord* r = lib::find_job_record(queue, "sep-test");
                       if (!r) {
                         lib::JobRecord record;
                         record.id = "sep-test";
                         lib::append_job_record(queue, std::move(record));
                         r = lib::find_job_record(queue, "sep-test");
                       }
                       r->pct = pct;
                       r->status = done ? lib::JobStatus::done : lib::JobStatus::running;
                     });
                     // Asks the sink to refresh the activity shown for the new record.
                     if (auto sink = ms.try_get<lib::EventSink>()) sink->refresh_activity();
                     return util::OrderedJson();
                   }});
}

void attach_test_hooks(WebKitWebView* view) {
  if (const char* path = std::getenv("TRAKO_KOVI_PAGE_DRIVER"); path && *path) start_page_driver(view, path);
  if (const char* paint = std::getenv("TRAKO_KOVI_FIRST_PAINT"); paint && *paint)
    report_first_paint(view, std::string_view(paint) == "exit");
}

std::optional<std::string> test_updater_key() {
  // An empty value counts as unset.
  if (const char* key = std::getenv("TRAKO_KOVI_TEST_UPDATER_KEY"); key && *key) return std::string(key);
  return std::nullopt;
}

}  // namespace shell
