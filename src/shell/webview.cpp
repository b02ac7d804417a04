// SPDX-License-Identifier: MIT
#include "shell/webview.h"

#include <brotli/decode.h>
#include <libsoup/soup.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lib/app_info.h"
#include "lib/asset_server.h"
#include "lib/dispatch.h"
#include "lib/media.h"
#include "lib/page_policy.h"
#include "lib/shell_hooks.h"
#include "shell/embedded.h"
#include "shell/main_thread.h"
#include "util/log.h"
#include "util/text.h"

namespace shell {
namespace {

constexpr util::Logger kLog{"shell"};
constexpr const char* kDevServer = "http://127.0.0.1:1421";
// Where bridge.js takes this run's asset server address.
constexpr std::string_view kAssetBaseMark = "@ASSET_SERVER_BASE@";

WebKitWebView* g_event_target = nullptr;
// Composed once the asset server listens; every page response carries it.
std::string g_policy = "default-src 'none'";

struct ViewContext {
  lib::ManagedState* state = nullptr;
  const lib::CommandTable* table = nullptr;
  PageCallbacks callbacks;
  WebKitWebView* view = nullptr;
  std::unique_ptr<lib::AssetServer> assets;
  // Drag and drop: paths of the drag under way, and whether its data was
  // asked for a drop (rather than a look while hovering).
  std::vector<std::string> drag_paths;
  bool drag_entered = false;
  bool drop_pending = false;
  guint leave_source = 0;
};

// Caret browsing while assistive technology is on (the desktop's
// accessibility switch, or its screen reader): Orca reads a WebKitGTK page
// line by line with the arrows only where the page has a caret, and says
// nothing otherwise. Without assistive technology the arrows keep
// scrolling the page.
void follow_accessibility_status(GDBusProxy* status, WebKitWebView* view) {
  auto set = [status](const char* property) {
    GVariant* value = g_dbus_proxy_get_cached_property(status, property);
    const bool on = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    return on;
  };
  const gboolean caret = set("IsEnabled") || set("ScreenReaderEnabled");
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (webkit_settings_get_enable_caret_browsing(settings) != caret)
    webkit_settings_set_enable_caret_browsing(settings, caret);
}

void on_accessibility_status(GObject*, GAsyncResult* result, gpointer data) {
  auto* weak = static_cast<GWeakRef*>(data);
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(weak));
  g_weak_ref_clear(weak);
  delete weak;
  GDBusProxy* status = g_dbus_proxy_new_for_bus_finish(result, nullptr);
  if (view && status) {
    follow_accessibility_status(status, view);
    g_signal_connect_object(status, "g-properties-changed",
                            G_CALLBACK(+[](GDBusProxy* proxy, GVariant*, GStrv, gpointer v) {
                              follow_accessibility_status(proxy, WEBKIT_WEB_VIEW(v));
                            }),
                            view, GConnectFlags(0));
    // The view holds the watch for its life.
    g_object_set_data_full(G_OBJECT(view), "trako-accessibility-status", g_steal_pointer(&status), g_object_unref);
  }
  if (status) g_object_unref(status);
  if (view) g_object_unref(view);
}

// The accessibility bus's status on the session bus, watched for the view;
// nothing where the accessibility bridge is off (no assistive technology can
// read the window).
void watch_accessibility_status(WebKitWebView* view) {
  if (const char* off = std::getenv("NO_AT_BRIDGE"); off && *off) return;
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, view);
  g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, "org.a11y.Bus",
                           "/org/a11y/bus", "org.a11y.Status", nullptr, on_accessibility_status, weak);
}

bool dev_server_enabled() {
#ifndef NDEBUG
  const char* v = std::getenv("TRAKO_KOVI_DEV_SERVER");
  return v && *v;
#else
  return false;
#endif
}

// The page's own addresses: the embedded page, and the development server
// in a debug build.
bool is_own_page(std::string_view uri) {
  if (uri.starts_with(std::string(kPageOrigin) + "/")) return true;
  return dev_server_enabled() && uri.starts_with(std::string(kDevServer) + "/");
}

std::string json_text(const util::OrderedJson& value) {
  return value.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace);
}

// ---- Responses -----------------------------------------------------------

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, guint status, const char* reason,
            const char* mime, SoupMessageHeaders* headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  if (mime) {
    webkit_uri_scheme_response_set_content_type(response, mime);
    soup_message_headers_replace(headers, "Content-Type", mime);
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_bytes(WebKitURISchemeRequest* request, std::string body, guint status, const char* reason,
                  const char* mime, SoupMessageHeaders* headers) {
  const auto size = static_cast<gint64>(body.size());
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), body.size()), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, stream, size, status, reason, mime, headers);
}

SoupMessageHeaders* page_headers() {
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Security-Policy", g_policy.c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  return h;
}

// app://localhost/<path>: the embedded page, from memory.
void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : embedded::page_assets()) {
    if (asset.path != path) continue;
    std::string body(asset.size, '\0');
    size_t size = body.size();
    if (BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &size, reinterpret_cast<uint8_t*>(body.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.size) {
      kLog("embedded {} does not decompress", path);
      break;
    }
    const std::string mime(asset.mime.substr(0, asset.mime.find(';')));
    finish_bytes(request, std::move(body), 200, "OK", mime.c_str(), page_headers());
    return;
  }
  finish_bytes(request, "", 404, "Not Found", "text/plain", page_headers());
}

// ---- IPC -----------------------------------------------------------------

// One page call's reply channel, answered on the main thread.
struct PageReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool answered = false;
};

void answer(const std::shared_ptr<PageReply>& r, const util::OrderedJson& message) {
  if (r->answered) return;
  r->answered = true;
  // JSON text: an object handed across as a value loses its member order.
  const std::string text = json_text(message);
  JSCValue* value = jsc_value_new_string(r->context, text.c_str());
  webkit_script_message_reply_return_value(r->reply, value);
  g_object_unref(value);
}

std::shared_ptr<PageReply> hold_reply(WebKitScriptMessageReply* reply, JSCValue* value) {
  auto* r = new PageReply{webkit_script_message_reply_ref(reply),
                          JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // The last holder may be a task's thread; WebKit objects are released on
  // the main thread.
  return std::shared_ptr<PageReply>(r, [](PageReply* p) {
    post_to_main([p]() {
      // Dropped unanswered: the page's promise must still settle.
      if (!p->answered) {
        const std::string text = R"({"error":"the call was dropped"})";
        JSCValue* v = jsc_value_new_string(p->context, text.c_str());
        webkit_script_message_reply_return_value(p->reply, v);
        g_object_unref(v);
      }
      webkit_script_message_reply_unref(p->reply);
      g_object_unref(p->context);
      delete p;
    });
  });
}

util::OrderedJson ok(util::OrderedJson value) {
  util::OrderedJson o = util::OrderedJson::object();
  o["ok"] = std::move(value);
  return o;
}
util::OrderedJson err(std::string text) {
  util::OrderedJson o = util::OrderedJson::object();
  o["error"] = std::move(text);
  return o;
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  auto held = hold_reply(reply, value);
  const char* uri = ctx->view ? webkit_web_view_get_uri(ctx->view) : nullptr;
  if (!uri || !is_own_page(uri)) {
    kLog("refused a call from {}", uri ? uri : "no page");
    answer(held, err("calls are accepted only from the application's page"));
    return TRUE;
  }
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  auto message = util::read_json(text ? text : "null");
  g_free(text);
  if (!message || !message->is_object() || !message->contains("kind") || !(*message)["kind"].is_string()) {
    answer(held, err("malformed call"));
    return TRUE;
  }
  const std::string kind = (*message)["kind"].get<std::string>();
  if (kind == "invoke") {
    const auto& command = (*message)["command"];
    lib::InvokeRequest request{command.is_string() ? command.get<std::string>() : std::string(),
                               message->contains("args") ? (*message)["args"] : util::OrderedJson::object(),
                               [held](lib::CommandResult result) {
                                 util::OrderedJson answer_value =
                                     result ? ok(std::move(result.value())) : err(result.error().message);
                                 post_to_main([held, answer_value]() { answer(held, answer_value); });
                               }};
    if (!lib::invoke_handler(*ctx->state, request, *ctx->table))
      answer(held, err(lib::command_not_found(request.command)));
    return TRUE;
  }
  if (kind == "version") {
    answer(held, ok(std::string(lib::kAppVersion)));
    return TRUE;
  }
  if (kind == "dialog" && ctx->callbacks.open_dialog) {
    const util::OrderedJson options = message->contains("options") ? (*message)["options"] : util::OrderedJson::object();
    ctx->callbacks.open_dialog(options, [held](util::Result<util::OrderedJson> chosen) {
      answer(held, chosen ? ok(std::move(*chosen)) : err(chosen.error().message));
    });
    return TRUE;
  }
  if (kind == "updater" && ctx->callbacks.updater) {
    const auto& op = (*message)["op"];
    ctx->callbacks.updater(op.is_string() ? op.get<std::string>() : std::string(),
                           [held](util::OrderedJson reply) { answer(held, reply); });
    return TRUE;
  }
  if (kind == "announce" && ctx->callbacks.announce) {
    const auto& text = (*message)["text"];
    if (text.is_string()) ctx->callbacks.announce(text.get<std::string>());
    answer(held, ok(nullptr));
    return TRUE;
  }
  if (kind == "restart" && ctx->callbacks.restart) {
    answer(held, ok(nullptr));
    auto restart = ctx->callbacks.restart;
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(restart), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
    return TRUE;
  }
  answer(held, err("unknown call " + kind));
  return TRUE;
}

// ---- Navigation ----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view u = uri ? uri : "";
  // No second window, and no page but the application's own: links out go
  // through open_url, which checks them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      !(is_own_page(u) || u == "about:blank" || u == "about:srcdoc")) {
    kLog("navigation refused: {}", u);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

// ---- Drag and drop -------------------------------------------------------

// `refused`: why some dropped files are not among the paths (their names
// are not UTF-8), or empty.
void send_drag(ViewContext* ctx, const char* type, const std::vector<std::string>& paths,
               const std::string& refused = {}) {
  util::OrderedJson payload = util::OrderedJson::object();
  payload["type"] = type;
  payload["paths"] = paths;
  if (!refused.empty()) payload["refused"] = refused;
  send_event(ctx->view, kDragDropEvent, json_text(payload));
}

GdkAtom uri_list_target(GtkWidget* widget, GdkDragContext* drag) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(list, 0);
  GdkAtom target = gtk_drag_dest_find_target(widget, drag, list);
  gtk_target_list_unref(list);
  return target;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  const GdkAtom target = uri_list_target(widget, drag);
  if (target == GDK_NONE) return FALSE;  // not files: the web view's own handling
  if (ctx->leave_source) {
    g_source_remove(ctx->leave_source);
    ctx->leave_source = 0;
  }
  if (!ctx->drag_entered) {
    ctx->drag_entered = true;
    ctx->drop_pending = false;
    gtk_drag_get_data(widget, drag, target, time);  // "enter" goes out with the paths
  } else {
    send_drag(ctx, "over", {});
  }
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  const GdkAtom target = uri_list_target(widget, drag);
  if (target == GDK_NONE) return FALSE;
  if (ctx->leave_source) {
    g_source_remove(ctx->leave_source);
    ctx->leave_source = 0;
  }
  ctx->drop_pending = true;
  gtk_drag_get_data(widget, drag, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  if (uri_list_target(widget, drag) == GDK_NONE) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  // A name that is not UTF-8 would reach the page as another name, which
  // names no file: such files are refused, saying why.
  std::vector<std::string> not_utf8;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        if (util::is_valid_utf8(file)) paths.emplace_back(file);
        else not_utf8.push_back(std::filesystem::path(file).filename().native());
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  if (ctx->drop_pending) {
    send_drag(ctx, "drop", paths, not_utf8.empty() ? std::string() : lib::dropped_names_not_utf8(not_utf8));
    gtk_drag_finish(drag, !paths.empty(), FALSE, time);
    ctx->drag_entered = false;
    ctx->drop_pending = false;
  } else {
    ctx->drag_paths = paths;
    send_drag(ctx, "enter", paths);
  }
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  if (!ctx->drag_entered) return;
  // GTK sends a leave right before a drop: "leave" waits a moment so that
  // a drop cancels it.
  if (ctx->leave_source) g_source_remove(ctx->leave_source);
  ctx->leave_source = g_timeout_add(
      100,
      [](gpointer d) -> gboolean {
        auto* c = static_cast<ViewContext*>(d);
        c->leave_source = 0;
        if (!c->drop_pending) {
          c->drag_entered = false;
          send_drag(c, "leave", {});
        }
        return G_SOURCE_REMOVE;
      },
      ctx);
}

// When the web process frees memory back to the system. Each Studio session
// plays its stems through new media pipelines; what the old ones freed stays
// in the process's heap until something trims it, and by default the
// engine only does so once the process holds a third of its limit (the
// machine's memory, at most 3 GB), so the page grew by about a megabyte a
// session. Past 132 MB it now releases its caches and trims the heap,
// looking every 5 s; the strict level, which also drops compiled code and
// more, waits until 360 MB. No level ends the process.
WebKitMemoryPressureSettings* web_memory_pressure() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, 400);  // MB
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.9);
  webkit_memory_pressure_settings_set_poll_interval(settings, 5);  // s
  return settings;
}

}  // namespace

std::string page_url() { return dev_server_enabled() ? std::string(kDevServer) + "/" : kPageUrl; }

void set_event_target(WebKitWebView* view) { g_event_target = view; }
WebKitWebView* event_target() { return g_event_target; }

void send_event(WebKitWebView* view, std::string_view event, std::string_view payload_json) {
  if (!view) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !is_own_page(uri)) return;
  const std::string script =
      fmt::format("globalThis.__TRAKO_KOVI_EVENT__?.({}, {});", json_text(util::OrderedJson(std::string(event))),
                  payload_json);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

WebKitWebView* create_web_view(lib::ManagedState& state, const lib::CommandTable& table,
                               const std::filesystem::path& data_dir, PageCallbacks callbacks) {
  auto* ctx = new ViewContext;
  ctx->state = &state;
  ctx->table = &table;
  ctx->callbacks = std::move(callbacks);

  const std::string web_data = (data_dir / "webview").string();
  const std::string web_cache = (data_dir / "webview-cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                   "base-cache-directory", web_cache.c_str(), nullptr);
  WebKitMemoryPressureSettings* pressure = web_memory_pressure();
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                              "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(context, "app", on_app_request, ctx, nullptr);

  // The asset protocol is served over loopback HTTP rather than a custom
  // scheme like the page: WebKitGTK plays media through GStreamer, which
  // loads no custom-scheme URL, and the studio plays the stems from it.
  std::vector<std::string> page_origins{kPageOrigin};
  if (dev_server_enabled()) page_origins.emplace_back(kDevServer);
  std::string asset_base, asset_origin;
  if (auto server = lib::AssetServer::start(state.try_get<lib::AssetScope>(), std::move(page_origins))) {
    ctx->assets = std::move(*server);
    asset_base = ctx->assets->base_url();
    asset_origin = ctx->assets->origin();
  } else {
    kLog("asset server: {}", server.error().message);
  }
  std::vector<std::string> scripts;
  for (std::string_view source : embedded::injected_scripts()) scripts.emplace_back(source);
  if (const auto mark = scripts[0].find(kAssetBaseMark); mark != std::string::npos)
    scripts[0].replace(mark, kAssetBaseMark.size(), asset_base);
  if (auto policy = lib::compose_page_policy(embedded::policy_document(), scripts, asset_origin))
    g_policy = std::move(*policy);
  else
    kLog("{}", policy.error().message);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& text : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "trako", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::trako", G_CALLBACK(on_page_message), ctx);

  WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  if (const char* v = std::getenv("TRAKO_KOVI_CONSOLE_TO_STDOUT"); v && *v)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  ctx->view = view;
  watch_accessibility_status(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), ctx);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), ctx);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), ctx);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), ctx);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), ctx);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer d) {
                     if (g_event_target == WEBKIT_WEB_VIEW(w)) g_event_target = nullptr;
                     auto* c = static_cast<ViewContext*>(d);
                     c->view = nullptr;
                     c->assets.reset();  // no file is served once the page is gone
                   }),
                   ctx);
  return view;
}

}  // namespace shell
