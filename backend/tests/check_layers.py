#!/usr/bin/env python3
"""Fails when an include in backend/ runs from a lower layer to a higher one, the rules (services,
the store, the Telegram client) include the HTTP transport, two modules include each other (also
through others), a detail header is included outside its module, a service or router calls
SQLite's C API, a router holds SQL, a file of src/ but routers/deps reads a query or path parameter
by itself, a service begins, commits or rolls back a transaction (the
route owns it; the services that work in steps of their own are named in OWN_STEPS), a public
header in src/ declares a function named `_name` at namespace scope, or a file in src/ defines
anything in a namespace its path does not name (see module_namespace).

Layers, lowest first: framework/, src/store/, src/schemas/, src/telegram/, src/services/,
src/links/, src/routers/, the entry files in src/.

A module is a folder of framework/ (framework/http), or in src/ one name with its header, its
source and its detail header (src/services/accounts/auth_service: auth_service.hpp,
auth_service.cpp, auth_service_detail.hpp). Its detail header is its own and its tests' (tests are not checked).

Inside framework/ the folders stand in floors (FRAMEWORK_FLOORS): a folder includes only folders
of a lower floor, and defines its names in zentill::<folder>. The services stand in floors of
their own, computed from their includes; the README's list of them must be the computed one.
A service never opens a session of its own (it works in the one it is given), except those named
in OWN_SESSIONS, which are given an opener; nothing but the start-up (START_UP) makes the engine or
reaches for one. Every service lives in a folder of its area (src/services/<area>/).

Helpers named `_name` that tests or a second source file call live in a namespace `detail`
declared in a `<name>_detail.hpp` beside the public header; the others in an anonymous namespace.
"""
import os
import re
import sys

# They refuse with rules::Refusal and never see a request, an answer or a socket.
NO_TRANSPORT = ("src/services/", "src/store/", "src/telegram/")
TRANSPORT = "framework/http/"
# Services that commit by themselves, in steps: the sale's savepoints inside the writer's shared
# commit, and the Telegram link tokens (each token check committed before its reply is sent, a
# status read that makes a missing token in a write of its own).
OWN_STEPS = ("src/services/sale/sale_service.cpp", "src/services/telegram/customer_telegram_service.cpp",
             "src/services/telegram/manager_telegram_service.cpp",
             "src/services/store/launcher_telegram_service.cpp")

# Services that open a session of their own rather than work in the caller's (modules: the header
# and the source), through the opener they are given: the sale's alerts, after its commit, read the
# store's Telegram switches; the health check opens one to try the file.
OWN_SESSIONS = ("src/services/sale/sale_service", "src/services/store/runtime_status_service")
OPENS_SESSION = re.compile(r"\b(db::SessionOpener|db::Engine)\b")
# The engine is the start-up's: it makes it and hands it on (to the app, which hands its sessions to
# the routes and services as parameters); nothing else makes one or reaches for one.
START_UP = ("src/startup.cpp", "src/store/database.hpp", "src/store/database.cpp")
REACHES_ENGINE = re.compile(r"\bdatabase::(session_local|engine|make_engine|init_engine)\s*\(")

# The Telegram runtime is the start-up's too: it is started there (app.cpp's run_handlers_on, on a
# pool of the start-up's owner of pools, whose stop is the runtime's) and handed to the routes and
# services that use it; no process slot holds a runtime or a pool for others to reach.
STARTS_TELEGRAM = ("src/startup.cpp", "src/app.cpp")
STARTS_RUNTIME = re.compile(r"[.>]\s*run_on\s*\(")
PROCESS_SLOT = re.compile(r"\bstatic\s+std::atomic<[^>]*\*\s*>")

# The one place that reads a request's query and path parameters (the routers read them through it).
PART_READERS = ("src/routers/deps.hpp", "src/routers/deps.cpp")

# The floors inside framework/, lowest first: a folder includes only folders of lower floors.
FRAMEWORK_FLOORS = (
    ("text",),
    ("crypto", "csv", "decimal", "env", "http_client", "log", "pdf", "rules", "time", "tls", "unicode"),
    ("db", "json", "records"),
    ("async",),
    ("http",),
)
# Includes that run against the floors until they are mended (file, folder included).
FRAMEWORK_FLOOR_EXCEPTIONS = set()
# Framework files whose namespace is not their folder's (file: namespace).
FRAMEWORK_NAMESPACE_EXCEPTIONS = {
    # The time zones kept their own short name: `tz::` is used throughout the services.
    "framework/time/zone.hpp": "zentill::tz",
    "framework/time/zone.cpp": "zentill::tz",
}


def framework_floor(folder):
    for floor, folders in enumerate(FRAMEWORK_FLOORS):
        if folder in folders:
            return floor
    return None


def layer(path):
    if path.startswith("framework/"):
        return 0
    if path.startswith("src/store/"):
        return 1
    if path.startswith("src/schemas/"):
        return 2
    if path.startswith("src/telegram/"):
        return 3
    if path.startswith("src/services/"):
        return 4
    if path.startswith("src/links/"):
        return 5
    if path.startswith("src/routers/"):
        return 6
    if path.startswith("src/"):
        return 7
    return None


def module(path):
    """The module a file belongs to (see above)."""
    if path.startswith("framework/"):
        return "/".join(path.split("/")[:2])
    stem = os.path.splitext(path)[0]
    return stem[: -len("_detail")] if stem.endswith("_detail") else stem


def module_namespace(mine):
    """The namespace a module defines its names in (its own nested namespaces, `detail` among them,
    included); None where there is no rule."""
    if mine.startswith("framework/"):
        return "zentill::" + mine[len("framework/"):]
    folder, _, name = mine[len("src/"):].rpartition("/")
    if folder == "store" or folder.startswith("services/"):
        return "zentill::" + name
    if folder == "links":
        return "zentill::routers"
    if folder == "telegram":
        return "zentill::telegram_" + name
    if folder in ("schemas", "routers"):
        return "zentill::" + folder
    return {"app": "zentill::backend_app", "startup": "zentill::startup"}.get(name)


FORWARD_DECLARATIONS = re.compile(r"\s*(?:(?:class|struct)\s+\w+\s*;\s*)*")


def foreign_namespaces(code, expected):
    """The namespaces `code` opens with more than forward declarations in them that are neither
    `expected` nor nested in it."""
    found = []
    for m in re.finditer(r"\bnamespace\s+(zentill(?:::\w+)*)\s*\{", code):
        name = m.group(1)
        if name == expected or name.startswith(expected + "::") or expected.startswith(name + "::"):
            continue
        depth, end = 1, m.end()
        while depth and end < len(code):
            depth += {"{": 1, "}": -1}.get(code[end], 0)
            end += 1
        if not FORWARD_DECLARATIONS.fullmatch(code[m.end():end - 1]):
            found.append(name)
    return found


def framework_floor_faults(rel, included, target):
    """An include inside framework/ that does not run down the floors."""
    mine, theirs = rel.split("/")[1], target.split("/")[1]
    if mine == theirs or (rel, theirs) in FRAMEWORK_FLOOR_EXCEPTIONS:
        return []
    if framework_floor(mine) is None:
        return [f"{rel}: framework/{mine} stands on no floor (name it in FRAMEWORK_FLOORS)"]
    if framework_floor(theirs) is None:
        return [f"{rel}: includes {included}, and framework/{theirs} stands on no floor (name it in FRAMEWORK_FLOORS)"]
    if framework_floor(theirs) >= framework_floor(mine):
        return [f"{rel}: includes {included}, a folder of framework/ on its floor or above"]
    return []


def service_floors(arrows):
    """Each service's floor: 0 when it includes no other service, else one above the highest it
    includes (module arrows without circles)."""
    services = {m for m in arrows if m.startswith("src/services/")}
    services |= {t for m in arrows for t in arrows[m] if t.startswith("src/services/")}
    floors = {}

    def floor(module_name):
        if module_name not in floors:
            below = [floor(t) for t in arrows.get(module_name, ()) if t.startswith("src/services/")]
            floors[module_name] = 1 + max(below) if below else 0
        return floors[module_name]

    return {os.path.basename(m): floor(m) for m in services}


FLOOR_LIST = re.compile(r"^Floors, each including only the floors below it:(.*?)(?:\n\n|\Z)", re.S | re.M)


def floor_list_faults(computed, readme):
    """Where the README's list of the services' floors differs from their includes."""
    found = FLOOR_LIST.search(readme)
    if not found:
        return ["README.md: no list of the services' floors (\"Floors, each including only the floors below it:\")"]
    written, current = {}, None
    for number, name in re.findall(r"(?<![`\w])(\d+)(?![`\w])|`(\w+)`", found.group(1)):
        if number:
            current = int(number)
        elif current is not None:
            written[name] = current
    faults = []
    for name in sorted(set(computed) | set(written)):
        if name not in written:
            faults.append(f"README.md: the floors list lacks `{name}` (floor {computed[name]})")
        elif name not in computed:
            faults.append(f"README.md: the floors list names `{name}`, which is no service")
        elif written[name] != computed[name]:
            faults.append(f"README.md: the floors list puts `{name}` on floor {written[name]}, "
                          f"its includes on floor {computed[name]}")
    return faults


def target_of(included):
    return included if included.startswith("framework/") else "src/" + included


def cycles(arrows):
    """The include circles among modules: one per strongly connected group of two or more, each
    written as a path that returns to its start."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(arrows.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for node in sorted(arrows):
        if node not in index:
            visit(node)
    paths = []
    for group in sorted(found):
        members = set(group)
        # The shortest way back from the group's first module to itself, inside the group.
        start = group[0]
        previous = {start: None}
        queue = [start]
        back = None
        while queue and back is None:
            here = queue.pop(0)
            for nxt in sorted(arrows.get(here, ())):
                if nxt == start:
                    back = here
                    break
                if nxt in members and nxt not in previous:
                    previous[nxt] = here
                    queue.append(nxt)
        path = []
        while back is not None:
            path.append(back)
            back = previous[back]
        paths.append(" -> ".join(path[::-1] + [start]))
    return paths


def code_only(text):
    """The text with comments, string and character literals blanked (line breaks kept)."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                         re.S)
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)) if m.group(0).startswith("/") else '""', text)


def namespace_scope_text(code):
    """What lies directly at namespace scope: the bodies of classes, functions and initialisers are
    cut out, each leaving a ';' so that the declaration before it stays apart from what follows."""
    out = []
    kinds = []  # one per open brace: True for a namespace (or extern "C") body
    head_start = 0
    for i, c in enumerate(code):
        at_namespace = all(kinds)
        if c == "{":
            head = code[head_start:i]
            opens_namespace = re.search(r'(\bnamespace\b[\w:\s]*|\bextern\s*""\s*)$', head) is not None
            kinds.append(opens_namespace and at_namespace)
            if at_namespace:
                out.append(" " if opens_namespace else ";")
            head_start = i + 1
        elif c == "}":
            if kinds:
                kinds.pop()
            head_start = i + 1
        elif c == ";":
            if at_namespace:
                out.append(c)
            head_start = i + 1
        elif at_namespace:
            out.append(c)
    return "".join(out)


UNDERSCORE_FUNCTION = re.compile(r"(?:[\w>]\s+|[*&]\s*)(_[A-Za-z]\w*)\s*\(")


def underscore_functions(text):
    """Names of functions beginning with `_` that the header text declares at namespace scope."""
    return [m.group(1) for m in UNDERSCORE_FUNCTION.finditer(namespace_scope_text(code_only(text)))]


def main(backend):
    faults = []
    arrows = {}
    sql = re.compile(r'"[^"]*\b(SELECT|INSERT INTO|UPDATE \w+ SET|DELETE FROM)\b')
    sqlite_call = re.compile(r"\bsqlite3_\w+\s*\(")
    transaction_call = re.compile(r"[.>]\s*(begin_write|commit|rollback)\s*\(")
    raw_reader = re.compile(r"[.>]\s*(query_value|path_param)\s*\(|\b(read_param|parse_param)\s*\(")
    for folder in ("framework", "src"):
        for directory, _, files in os.walk(os.path.join(backend, folder)):
            for name in files:
                if not name.endswith((".cpp", ".hpp")):
                    continue
                full = os.path.join(directory, name)
                rel = os.path.relpath(full, backend).replace(os.sep, "/")
                own = layer(rel)
                text = open(full, encoding="utf-8").read()
                includes = re.findall(r'#include "([^"]+)"', text)
                mine = module(rel)
                # A source without a header of its own (inventory_views.cpp) belongs to the header
                # beside it that it includes first (inventory_service.hpp).
                if (name.endswith(".cpp") and includes and rel.startswith("src/")
                        and os.path.dirname(target_of(includes[0])) == os.path.dirname(rel)
                        and not os.path.exists(os.path.join(backend, os.path.splitext(rel)[0] + ".hpp"))):
                    mine = module(target_of(includes[0]))
                for included in includes:
                    if included.startswith(".."):
                        faults.append(f"{rel}: relative include {included}")
                        continue
                    target = target_of(included)
                    if not os.path.exists(os.path.join(backend, target)):
                        continue
                    target_module = module(target)
                    if mine != target_module:
                        arrows.setdefault(mine, set()).add(target_module)
                        if os.path.splitext(target)[0].endswith("_detail"):
                            faults.append(f"{rel}: includes {included}, the detail header of another module "
                                          "(what others use belongs in its public header)")
                    if rel.startswith(NO_TRANSPORT) and included.startswith(TRANSPORT):
                        faults.append(f"{rel}: includes {included}, the HTTP transport (refuse with rules::Refusal)")
                        continue
                    if rel.startswith("framework/") and target.startswith("framework/"):
                        faults.extend(framework_floor_faults(rel, included, target))
                    theirs = layer(target)
                    if theirs is not None and own is not None and theirs > own:
                        faults.append(f"{rel}: includes {included}, a higher layer")
                if re.fullmatch(r"src/services/[^/]+", rel):
                    faults.append(f"{rel}: sits directly in services/ (it belongs in services/<area>/)")
                if (rel.startswith("src/services/") and os.path.splitext(rel)[0] not in OWN_SESSIONS
                        and OPENS_SESSION.search(code_only(text))):
                    faults.append(f"{rel}: opens a session of its own (it works in the caller's db::Session)")
                if rel.startswith("src/") and rel not in START_UP:
                    found = REACHES_ENGINE.search(code_only(text))
                    if found:
                        faults.append(f"{rel}: reaches for the engine by database::{found.group(1)} (the start-up "
                                      "makes it; take a db::SessionOpener or the caller's db::Session)")
                if rel.startswith("src/") and rel not in STARTS_TELEGRAM and STARTS_RUNTIME.search(code_only(text)):
                    faults.append(f"{rel}: starts or stops the Telegram runtime (the start-up does; take the runtime "
                                  "it hands on)")
                if PROCESS_SLOT.search(code_only(text)):
                    faults.append(f"{rel}: keeps a pointer in a process-wide atomic slot (hand the object on as a "
                                  "parameter)")
                if rel.startswith(("src/services/", "src/routers/")) and sqlite_call.search(code_only(text)):
                    faults.append(f"{rel}: calls SQLite's C API (read rows through db::Row, db::Cell, db::FoldRow)")
                if (rel.startswith("src/services/") and rel not in OWN_STEPS
                        and transaction_call.search(code_only(text))):
                    faults.append(f"{rel}: begins or ends a transaction (the route that calls it owns it)")
                if rel.startswith("src/") and rel not in PART_READERS:
                    found = raw_reader.search(code_only(text))
                    if found:
                        faults.append(f"{rel}: reads a request part by {found.group(1) or found.group(2)} "
                                      "(read it through deps::query, deps::path_id or deps::path_text)")
                if rel.startswith("src/routers/") and sql.search(text):
                    faults.append(f"{rel}: holds SQL (it belongs in a service)")
                if rel.startswith("src/") and name.endswith(".hpp") and not name.endswith("_detail.hpp"):
                    for helper in underscore_functions(text):
                        faults.append(f"{rel}: declares {helper} (it belongs in a detail header or an anonymous "
                                      "namespace)")
                expected = FRAMEWORK_NAMESPACE_EXCEPTIONS.get(rel) or module_namespace(mine)
                if expected:
                    for name in foreign_namespaces(code_only(text), expected):
                        faults.append(f"{rel}: defines names in {name} (its path makes it {expected})")
    circles = cycles(arrows)
    for circle in circles:
        faults.append(f"include cycle: {circle}")
    readme = os.path.join(backend, "README.md")
    if not circles and os.path.exists(readme):
        faults.extend(floor_list_faults(service_floors(arrows), open(readme, encoding="utf-8").read()))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
