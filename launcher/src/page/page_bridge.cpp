/*
 * Carries command calls between the page's script and the native side as JSON text. The script
 * sends `t`, `c` and `a`, `parse_bridge_call` reads those keys back, and `bridge_reply` writes the
 * `ok` and `value` that the script uses to settle the promise. The key names must therefore change
 * on both sides together. `parse_bridge_call` hands the token on without comparing it, so that
 * check belongs to its caller.
 */
#include "page/page_bridge.hpp"

#include "page/identity.hpp"

namespace zentill::launcher {

namespace {

// Two listeners share link clicks, and bubbling order keeps them apart: the body's runs first, and
// its `preventDefault` makes the window's return early. A plain click on a "_blank" https link
// thus goes to `plugin:shell|open` alone, while a Ctrl-click on an ordinary link passes the body's
// listener and goes to `plugin:opener|open_url`. Arguments that cannot be stringified reject the
// promise before anything is posted.
constexpr const char* kScript = R"JS((() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'zentill:' || location.host !== 'localhost') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.zentill;
  if (!channel) return;
  // Taken before any page script runs, so the page cannot swap them under the bridge.
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseOf = Promise;
  const token = '@TOKEN@';
  const invoke = (command, args) => new PromiseOf((resolve, reject) => {
    let text;
    try {
      text = stringify({ t: token, c: String(command), a: args === undefined || args === null ? {} : args });
    } catch (e) {
      reject(String(e));
      return;
    }
    post(text).then((reply) => {
      const answer = parse(reply);
      if (answer.ok) resolve(answer.value); else reject(answer.value);
    }, (e) => reject(String(e && e.message ? e.message : e)));
  });
  Object.defineProperty(window, 'zentillBridge', {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });

  const linkOf = (event) => {
    const target = event.target;
    return target && target.closest ? target.closest('a') : null;
  };
  const quietly = (promise) => { promise.catch(() => {}); };
  // A plain click on a "_blank" link to an outside address goes to the shell's open.
  const onBodyClick = (event) => {
    const a = linkOf(event);
    if (!a || !a.href || a.target !== '_blank') return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(a.href)) return;
    event.preventDefault();
    quietly(invoke('plugin:shell|open', { path: a.href }));
  };
  // Ctrl- and Shift-clicks (and "_blank" links nothing handled) go to the opener.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const a = linkOf(event);
    if (!a || !a.href) return;
    if (a.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let scheme;
    try { scheme = new URL(a.href).protocol; } catch (e) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(scheme)) return;
    event.preventDefault();
    quietly(invoke('plugin:opener|open_url', { url: a.href }));
  });
  const attach = () => { if (document.body) document.body.addEventListener('click', onBodyClick); };
  if (document.body) attach(); else document.addEventListener('DOMContentLoaded', attach, { once: true });
})();
)JS";

}  // namespace

std::string bridge_script(const std::string& token) {
  std::string script = kScript;
  const std::string mark = "@TOKEN@";
  // The token lands unescaped inside a single-quoted JavaScript string, so it must hold no quote,
  // backslash or line break. The script must keep the mark: without it `find` gives npos and
  // `replace` throws.
  script.replace(script.find(mark), mark.size(), token);
  return script;
}

// Parses without exceptions, so malformed text gives nullopt. A call without `a` gets an empty
// object; a present `a` is copied with whatever JSON type it has.
std::optional<BridgeCall> parse_bridge_call(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto t = j.find("t");
  auto c = j.find("c");
  auto a = j.find("a");
  if (t == j.end() || !t->is_string() || c == j.end() || !c->is_string()) return std::nullopt;
  BridgeCall call{t->get<std::string>(), c->get<std::string>(), nlohmann::json::object()};
  if (a != j.end()) call.args = *a;
  return call;
}

std::string bridge_reply(const CommandAnswer& answer) {
  nlohmann::ordered_json reply;
  reply["ok"] = answer.ok;
  reply["value"] = answer.value;
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw, and the page
  // would get no reply.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool answer_needs_pin(const std::string& command, const CommandAnswer& answer) {
  if (command != "server_status" && command != "start_server" && command != "restart_server") return false;
  // A failed answer holds its error text as a JSON string, so the object test comes before the
  // search for `status`.
  if (!answer.ok || !answer.value.is_object()) return false;
  auto it = answer.value.find("status");
  return it != answer.value.end() && it->is_string() && it->get<std::string>() == "running";
}

}  // namespace zentill::launcher
