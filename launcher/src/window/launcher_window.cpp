#include "window/launcher_window.hpp"

#include "commands/launcher_log.hpp"
#include "commands/paths.hpp"
#include "commands/server.hpp"
#include "main/command_worker.hpp"
#include "page/identity.hpp"
#include "page/page_bridge.hpp"

#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zentill::launcher {

namespace fs = std::filesystem;

// The script world of the window's own probes, apart from the page's.
constexpr const char* kReplyWorld = "zentill-launcher";

struct LauncherWindow::Impl {
  const LauncherApp& app;
  WindowOptions options;
  ServerState state;
  std::unique_ptr<CommandWorker> worker;
  std::string token;
  std::optional<fs::path> app_data_dir;
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  // When the page was last loaded again after its process ended, and the message shown when it
  // ended again soon after.
  std::optional<std::chrono::steady_clock::time_point> page_restored;
  GtkWidget* page_lost = nullptr;

  Impl(const LauncherApp& a, WindowOptions o) : app(a), options(std::move(o)) {}
  ~Impl() {
    worker.reset();  // answers what is pending; their replies find the window gone
    if (context != nullptr) g_object_unref(context);
  }

  void log(const std::string& line) const {
    if (app_data_dir) append_launcher_log(app, *app_data_dir / "logs", line);
  }

  [[nodiscard]] bool showing_page() const {
    if (view == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::strncmp(uri, kPageUrl, std::strlen(kPageUrl)) == 0;
  }

  // Trusts the backend's current certificate for 127.0.0.1 only; checking stays on for all else.
  void pin_certificate() const {
    if (!app_data_dir || context == nullptr) return;
    fs::path file = *app_data_dir / "ssl" / "server_cert.pem";
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(file.c_str(), &error);
    if (cert == nullptr) {
      g_clear_error(&error);
      return;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, cert, "127.0.0.1");
    g_object_unref(cert);
  }

  // A host's server certificate that the command checked against the root kept for that host.
  void pin_host_certificate(const CertificatePin& pin) const {
    if (context == nullptr) return;
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pin.certificate_pem.c_str(), -1, &error);
    if (cert == nullptr) {
      g_clear_error(&error);
      return;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, cert, pin.host.c_str());
    g_object_unref(cert);
  }
};

namespace {

using Weak = std::weak_ptr<LauncherWindow::Impl>;

std::shared_ptr<LauncherWindow::Impl> lock(gpointer data) { return static_cast<Weak*>(data)->lock(); }

void connect(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<LauncherWindow::Impl>& impl) {
  g_signal_connect_data(instance, signal, callback, new Weak(impl),
                        [](gpointer data, GClosure*) { delete static_cast<Weak*>(data); }, GConnectFlags(0));
}

bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string_view origin(kPageOrigin);
  return u == origin || (u.substr(0, origin.size()) == origin && u.size() > origin.size() &&
                         (u[origin.size()] == '/' || u[origin.size()] == '?' || u[origin.size()] == '#'));
}

void send_reply(WebKitScriptMessageReply* reply, JSCContext* js, const CommandAnswer& answer) {
  std::string text = bridge_reply(answer);
  JSCValue* value = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The script context a call came in, held so that its address cannot pass to a later context
// while the answer is on its way: the comparison with the context of the reply stays true.
using AskedIn = std::shared_ptr<JSCContext>;

AskedIn held_context(JSCContext* js) {
  return AskedIn(static_cast<JSCContext*>(g_object_ref(js)), [](JSCContext* c) { g_object_unref(c); });
}

// A worker's answer on its way to the page.
struct Pending {
  Weak impl;
  WebKitScriptMessageReply* reply;
  AskedIn asked_in;
  std::string command;
  CommandAnswer answer;
};

// The reply's value must live in the script context the web view reads replies with, which is
// not always the one the call came in: the web view drops an idle context after some seconds and
// makes a new one, and a value of the dropped one read in the new one mixes two engines' heaps.
// So a late answer first asks the page for any value, made in the current context, and builds
// the reply beside it.
void reply_in_current_context(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* probe = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (probe != nullptr) {
    JSCContext* current = jsc_value_get_context(probe);
    // The web view lets go of its context after some idle seconds and makes a new one; a reply
    // built in a context other than the call's is rare and logged, so that the log of a later
    // crash shows whether such a reply came before it.
    if (pending->asked_in.get() != current) {
      if (auto impl = pending->impl.lock(); impl && impl->app_data_dir)
        append_launcher_log(impl->app, *impl->app_data_dir / "logs",
                            "bridge reply command=" + pending->command + " in a new script context");
    }
    send_reply(pending->reply, current, pending->answer);
    g_object_unref(probe);
  }
  // Without a value the page is gone or being replaced, and nobody waits for the reply; the web
  // view answers it itself when it is let go.
  g_clear_error(&error);
  webkit_script_message_reply_unref(pending->reply);
}

gboolean deliver_pending(gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  auto impl = pending->impl.lock();
  if (!impl || impl->view == nullptr) {
    // The window closed while the command ran: nobody waits for the answer. Logged, so that a
    // start whose answer nobody saw still shows how it ended.
    if (impl) impl->log("bridge reply command=" + pending->command + " let go: the window is closed");
    webkit_script_message_reply_unref(pending->reply);
    return G_SOURCE_REMOVE;
  }
  // The pin is in place before the page learns that the backend runs.
  if (answer_needs_pin(pending->command, pending->answer)) impl->pin_certificate();
  if (pending->answer.pin) impl->pin_host_certificate(*pending->answer.pin);
  webkit_web_view_call_async_javascript_function(impl->view, "return null;", -1, nullptr, kReplyWorld, nullptr, nullptr,
                                                 reply_in_current_context, pending.release());
  return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto impl = lock(data);
  if (!impl) return FALSE;
  JSCContext* js = jsc_value_get_context(value);
  std::optional<BridgeCall> call;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    call = parse_bridge_call(text);
    g_free(text);
  }
  // Only the bridge script of the page's own top frame knows the token.
  if (!call || call->token != impl->token || !impl->showing_page()) {
    send_reply(reply, js, CommandAnswer::failure(kForeignCallText));
    return TRUE;
  }
  if (is_plugin_command(call->command)) {
    send_reply(reply, js, call_plugin_command(call->command, call->args, *impl->options.opener));
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  Weak weak = impl;
  std::string command = call->command;
  // The references are let go on the main thread with the answer, not on the worker's.
  impl->worker->submit(call->command, CommandArgs{std::move(call->args)},
                       [weak, reply, asked_in = held_context(js), command](const CommandAnswer& answer) mutable {
                         g_idle_add(deliver_pending, new Pending{weak, reply, std::move(asked_in), command, answer});
                       });
  return TRUE;
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto impl = lock(data);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, &error);
  if (uri == nullptr) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* host = g_uri_get_host(uri);
  bool ours = impl && host != nullptr && std::strcmp(host, kPageHost) == 0 && g_uri_get_port(uri) == -1 &&
              g_uri_get_userinfo(uri) == nullptr;
  std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  if (!ours) {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto answer = page_request(impl->options.assets, path);
  if (!answer) {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto size = static_cast<gint64>(answer->body.size());
  GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, size, answer->content_type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The main frame stays on the page's origin and no frame loads another one; new windows never
// open (outside links go to the desktop through the bridge).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (is_page_uri(uri) || (uri != nullptr && (std::strcmp(uri, "about:blank") == 0 || std::strcmp(uri, "about:srcdoc") == 0)))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Nothing shows; a question is answered no.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  auto kind = webkit_script_dialog_get_dialog_type(dialog);
  if (kind == WEBKIT_SCRIPT_DIALOG_CONFIRM || kind == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  return TRUE;
}

// The window keeps its size unless the window manager gives it one. A size step wider than any
// screen leaves a dragged edge or corner nowhere to go, yet the window stays resizable to the
// window manager, which maximises only such windows (a maximum size equal to the minimum would
// rule that out). Maximised, full screen or tiled, the window takes the size it is given.
constexpr int kSizeStep = 16384;

void hold_size(GtkWindow* window, bool given) {
  GdkGeometry hints{};
  hints.min_width = hints.base_width = kWindowWidth;
  hints.min_height = hints.base_height = kWindowHeight;
  hints.width_inc = hints.height_inc = kSizeStep;
  auto mask = given ? GDK_HINT_MIN_SIZE : GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_BASE_SIZE | GDK_HINT_RESIZE_INC);
  gtk_window_set_geometry_hints(window, nullptr, &hints, mask);
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  constexpr auto kGiven = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED);
  if ((event->changed_mask & kGiven) != 0) hold_size(GTK_WINDOW(widget), (event->new_window_state & kGiven) != 0);
  return FALSE;
}

void on_destroyed(GtkWidget*, gpointer data) {
  auto impl = lock(data);
  if (!impl) return;
  impl->window = nullptr;
  impl->view = nullptr;
  impl->page_lost = nullptr;  // destroyed with its parent
  if (impl->options.on_closed) impl->options.on_closed();
}

// Lets a dialog go once the event that answered it has left GTK: destroyed inside its own
// response, the button, row or key that gave the answer could still be handed the rest of that
// event after it is gone (GTK's "widget not realized for event" warning).
void destroy_later(gpointer object) {
  g_idle_add(
      [](gpointer o) {
        if (GTK_IS_WIDGET(o)) gtk_widget_destroy(GTK_WIDGET(o));
        g_object_unref(o);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(object));
}

// The page's file inputs (the store's logo) open the desktop's file chooser over the window.
void on_file_chosen(GtkNativeDialog* chooser, gint response, gpointer data) {
  auto* request = WEBKIT_FILE_CHOOSER_REQUEST(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    std::vector<const char*> names;
    for (GSList* f = files; f != nullptr; f = f->next) names.push_back(static_cast<const char*>(f->data));
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, names.data());
    g_slist_free_full(files, g_free);
  } else {
    webkit_file_chooser_request_cancel(request);
  }
  g_signal_handlers_disconnect_by_data(chooser, data);
  destroy_later(chooser);
  g_object_unref(chooser);  // the reference taken when it was shown
}

gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  const bool multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      multiple ? "اختيار ملفات" : "اختيار ملف", gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr,
      GTK_FILE_CHOOSER_ACTION_OPEN, "فتح", "إلغاء");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple ? TRUE : FALSE);
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_file_chosen), g_object_ref(request),
                        [](gpointer r, GClosure*) { g_object_unref(r); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;
}

// The page's process can end under the window (a crash in the display's driver, the memory
// limit, a kill), which would leave its last frame on screen for good. The page is loaded again:
// the backend keeps running and the page's start adopts it. A page that ends again soon after is
// not loaded in a loop: a message says so, and the owner retries or closes the window.
constexpr auto kPageLostAgain = std::chrono::seconds(30);
constexpr int kRetryResponse = 1;

void set_right_to_left(GtkWidget* widget, gpointer) {
  gtk_widget_set_direction(widget, GTK_TEXT_DIR_RTL);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), set_right_to_left, nullptr);
}

void load_page_again(LauncherWindow::Impl& w) {
  w.page_restored = std::chrono::steady_clock::now();
  webkit_web_view_load_uri(w.view, kPageUrl);
}

void on_page_lost_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto impl = lock(data);
  g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(on_page_lost_answer), data);
  gtk_widget_hide(GTK_WIDGET(dialog));
  destroy_later(dialog);
  if (!impl || impl->page_lost != GTK_WIDGET(dialog)) return;
  impl->page_lost = nullptr;
  if (impl->window == nullptr) return;
  if (response == GTK_RESPONSE_CLOSE) {
    destroy_later(impl->window);  // ends the launcher as its own close does
  } else {
    // Retry, and a message put away (Escape, its frame's close): a dead page is never left.
    impl->log("page loaded again on the owner's retry");
    load_page_again(*impl);
  }
}

void show_page_lost(const std::shared_ptr<LauncherWindow::Impl>& impl) {
  // Said only of a backend that runs now; while a start holds the record nothing is said of it.
  const bool runs = backend_runs_now(impl->app, impl->state).value_or(false);
  const std::string body =
      std::string("أُعيد تحميل الواجهة لكنها توقفت مرة أخرى بعد قليل. ") +
      (runs ? "السيرفر ما زال يعمل وبيانات المتجر المحفوظة باقية، " : "بيانات المتجر المحفوظة باقية، ") +
      "أما ما كان يُكتب في النافذة ولم يُحفظ بعد (مثل حقول الإعداد الأولي) فيجب إدخاله من جديد. "
      "اضغط «إعادة المحاولة» لتحميلها من جديد، أو «إغلاق» لإغلاق النافذة.";
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(impl->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "توقفت واجهة زنتيل عن العمل");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "إغلاق", GTK_RESPONSE_CLOSE, "إعادة المحاولة", kRetryResponse, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kRetryResponse);
  gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
  set_right_to_left(dialog, nullptr);
  impl->page_lost = dialog;
  connect(dialog, "response", G_CALLBACK(on_page_lost_answer), impl);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void on_page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto impl = lock(data);
  if (!impl || impl->view == nullptr || impl->page_lost != nullptr) return;  // a message waits for the owner
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory_limit"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "ended"
                                                                      : "crashed";
  const bool again = impl->page_restored && std::chrono::steady_clock::now() - *impl->page_restored < kPageLostAgain;
  impl->log(std::string("page process ended reason=") + why +
            (again ? "; soon after the last, message shown" : "; page loaded again"));
  struct Next {
    Weak impl;
    bool again;
  };
  // Out of the web view's own handling of the loss.
  g_idle_add(
      [](gpointer d) {
        std::unique_ptr<Next> next(static_cast<Next*>(d));
        auto w = next->impl.lock();
        if (!w || w->window == nullptr || w->view == nullptr || w->page_lost != nullptr) return G_SOURCE_REMOVE;
        if (next->again) show_page_lost(w);
        else load_page_again(*w);
        return G_SOURCE_REMOVE;
      },
      new Next{impl, again});
}

// The renderer of the display's OpenGL ("llvmpipe (LLVM …)", a GPU's name), empty without any.
std::string display_gl_renderer() {
  GdkWindowAttr attributes{};
  attributes.width = attributes.height = 1;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  GdkWindow* probe = gdk_window_new(nullptr, &attributes, 0);  // never mapped
  std::string renderer;
  GError* error = nullptr;
  GdkGLContext* gl = gdk_window_create_gl_context(probe, &error);
  if (gl != nullptr && gdk_gl_context_realize(gl, &error) != FALSE) {
    gdk_gl_context_make_current(gl);
    if (const auto* name = glGetString(GL_RENDERER)) renderer = reinterpret_cast<const char*>(name);
    gdk_gl_context_clear_current();
  }
  g_clear_error(&error);
  if (gl != nullptr) g_object_unref(gl);
  gdk_window_destroy(probe);
  return renderer;
}

// The web view's hardware path paints on worker threads through the display's OpenGL. Where that
// is Mesa's software rasteriser (a PC without a GPU driver, a virtual display) or there is none,
// that path has crashed the page's process inside the driver and gains nothing: the page is drawn
// without it. Asked once per run: the display does not change under the program.
const std::string& gl_renderer_once() {
  static const std::string renderer = display_gl_renderer();
  return renderer;
}

bool software_gl(const std::string& renderer) {
  std::string name = renderer;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name.empty()) return true;
  for (const char* soft : {"llvmpipe", "softpipe", "swrast", "software", "lavapipe"})
    if (name.find(soft) != std::string::npos) return true;
  return false;
}

std::string random_token(Platform& platform) {
  auto bytes = platform.random_bytes(16);
  if (!bytes) throw std::runtime_error("no random bytes for the page bridge: " + bytes.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : *bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace

LauncherWindow::LauncherWindow(const LauncherApp& app, WindowOptions options)
    : impl_(std::make_shared<Impl>(app, std::move(options))) {
  Impl& w = *impl_;
  w.worker = std::make_unique<CommandWorker>(app, w.state);
  w.token = random_token(app.platform);
  if (auto paths = resolve_app_paths(app)) w.app_data_dir = fs::path(paths->app_data_dir);

  WebKitWebsiteDataManager* data = nullptr;
  if (w.app_data_dir) {
    fs::path base = *w.app_data_dir / "webview";
    data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(), "base-cache-directory",
                                           (base / "cache").c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  w.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(w.context, TRUE);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(w.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  webkit_web_context_register_uri_scheme(w.context, kPageScheme, on_page_request, new Weak(impl_),
                                         [](gpointer d) { delete static_cast<Weak*>(d); });
  w.pin_certificate();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  connect(content, "script-message-with-reply-received::zentill", G_CALLBACK(on_message), impl_);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zentill", nullptr);
  std::string script = bridge_script(w.token);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const std::string& renderer = gl_renderer_once();
  const bool software = software_gl(renderer);
  if (software) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  w.log("page drawing gl=" + (renderer.empty() ? std::string("none") : flatten_log_message(renderer)) +
        (software ? " hardware_acceleration=off" : " hardware_acceleration=on"));

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.context, "settings", settings,
                                        "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), impl_);
  connect(w.view, "permission-request", G_CALLBACK(on_permission_request), impl_);
  connect(w.view, "script-dialog", G_CALLBACK(on_script_dialog), impl_);
  connect(w.view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), impl_);
  connect(w.view, "web-process-terminated", G_CALLBACK(on_page_process_ended), impl_);
  // Files dropped on the window are ignored.
  gtk_drag_dest_unset(GTK_WIDGET(w.view));

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), kWindowTitle);
  gtk_widget_set_size_request(GTK_WIDGET(w.view), kWindowWidth, kWindowHeight);
  hold_size(GTK_WINDOW(w.window), false);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  if (w.options.icon_rgba16 != nullptr) {
    GBytes* pixels = g_bytes_new_static(w.options.icon_rgba16, 16 * 16 * 4);
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
    gtk_window_set_icon(GTK_WINDOW(w.window), icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  connect(w.window, "destroy", G_CALLBACK(on_destroyed), impl_);
  gtk_widget_show_all(w.window);
  gtk_widget_grab_focus(GTK_WIDGET(w.view));
  gtk_window_present(GTK_WINDOW(w.window));
  webkit_web_view_load_uri(w.view, kPageUrl);
}

LauncherWindow::~LauncherWindow() {
  if (impl_->window != nullptr) {
    impl_->options.on_closed = nullptr;
    gtk_widget_destroy(impl_->window);
  }
}

void* LauncherWindow::gtk_window() const { return impl_->window; }
void* LauncherWindow::web_view() const { return impl_->view; }

namespace {

class DesktopOpener final : public UrlOpener {
 public:
  Done open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return done();
    std::string text = error != nullptr ? error->message : "the address could not be opened";
    g_clear_error(&error);
    return Failure{text};
  }
};

}  // namespace

std::unique_ptr<UrlOpener> make_desktop_opener() { return std::make_unique<DesktopOpener>(); }

}  // namespace zentill::launcher
