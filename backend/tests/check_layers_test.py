#!/usr/bin/env python3
"""Proves that check_layers.py fails on the faults it names and passes what is allowed: each case
lays out a small backend tree, runs the check on it and compares the faults it prints."""
import contextlib
import io
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

HELPER = "src/services/shop/shop_service.hpp: declares _shop_total (it belongs in a detail header or an anonymous namespace)"

# (name, {path: text}, expected faults)
CASES = [
    ("a helper declared in a public header",
     {"src/services/shop/shop_service.hpp": "#pragma once\nnamespace zentill::shop_service {\nint _shop_total(int a);\n}\n"},
     [HELPER]),
    ("its return type on the line before, in a nested namespace",
     {"src/services/shop/shop_service.hpp": "namespace zentill {\nnamespace shop_service {\nconst std::string&\n"
                                        "_shop_total(int a,\n            int b);\n}\n}\n"},
     [HELPER]),
    ("a template helper defined in a public header",
     {"src/services/shop/shop_service.hpp": "namespace zentill::shop_service {\ntemplate <class T>\n"
                                        "T _shop_total(T a) { return a; }\n}\n"},
     [HELPER]),
    ("a pointer-returning helper after a class",
     {"src/services/shop/shop_service.hpp": "namespace zentill::shop_service {\nstruct Till { int open(); };\n"
                                        "const char *_shop_total();\n}\n"},
     [HELPER]),
    ("a helper in a detail namespace of a public header",
     {"src/services/shop/shop_service.hpp": "namespace zentill::shop_service::detail {\nint _shop_total(int a);\n}\n"},
     [HELPER]),
    ("the same helper in its detail header",
     {"src/services/shop/shop_service_detail.hpp": "namespace zentill::shop_service::detail {\nint _shop_total(int a);\n}\n"},
     []),
    ("members, calls in bodies, comments, texts and constants",
     {"src/services/shop/shop_service.hpp":
          "namespace zentill::shop_service {\n"
          "// int _shop_total(int a);\n"
          "/* int _shop_total(int a); */\n"
          "inline constexpr const char* kText = \"int _shop_total(int a);\";\n"
          "inline constexpr const char* kRaw = R\"(int _shop_total(int a);)\";\n"
          "inline constexpr int _SHOP_LIMIT = 3;\n"
          "class Till {\n public:\n  void _check_limit(int a);\n  int _count() const { return _other(1); }\n};\n"
          "inline int Till::_other(int a) { return _shop_total(a); }\n"
          "inline const int kTotal = _shop_total(2);\n"
          "}\n"},
     []),
    ("a helper declared in a source file",
     {"src/services/shop/shop_service.cpp": "namespace zentill::shop_service {\nint _shop_total(int a) { return a; }\n}\n"},
     []),
    ("a helper in a framework header",
     {"framework/shop/shop.hpp": "namespace zentill::shop {\nint _shop_total(int a);\n}\n"},
     []),
    ("names defined in a namespace the path does not name, and what stays allowed: forward declarations,"
     " nested and detail namespaces, a routers' file of its own nested namespace, a source of another header",
     {"src/services/shop/till_service.hpp": "namespace zentill::till {\nint total();\n}\n",
      "src/store/shelf.cpp": "namespace zentill::models {\nint count() { return 1; }\n}\n",
      "src/telegram/bot.hpp": "namespace zentill::bot {\nvoid send();\n}\n",
      "src/routers/shop.hpp": "namespace zentill::shop_routes {\nvoid add();\n}\n",
      "src/shop_app.cpp": "namespace zentill::shop_app {\nint run() { return 0; }\n}\n",
      "src/services/shop/shop_service.hpp": "namespace zentill::db {\nclass Session;\nstruct Row;\n}\n"
                                        "namespace zentill::shop_service {\nint total();\n}\n"
                                        "namespace zentill::shop_service::detail {\nint part();\n}\n",
      "src/services/shop/shop_views.cpp": '#include "services/shop/shop_service.hpp"\n'
                                     "namespace zentill::shop_service {\nint views() { return 2; }\n}\n",
      "src/telegram/alerts.hpp": "namespace zentill::telegram_alerts {\nvoid send();\n}\n",
      "src/routers/till.hpp": "namespace zentill::routers::till_socket {\nvoid add();\n}\n",
      "src/app.cpp": "namespace zentill::backend_app {\nint run() { return 0; }\n}\n",
      "framework/shelf/shelf.hpp": "namespace zentill::shelf::detail {\nint n();\n}\n"},
     ["src/services/shop/till_service.hpp: defines names in zentill::till (its path makes it zentill::till_service)",
      "src/store/shelf.cpp: defines names in zentill::models (its path makes it zentill::shelf)",
      "src/telegram/bot.hpp: defines names in zentill::bot (its path makes it zentill::telegram_bot)",
      "src/routers/shop.hpp: defines names in zentill::shop_routes (its path makes it zentill::routers)"]),
    ("a framework folder defining names in a namespace not its own, a listed exception, forward declarations",
     {"framework/shelf/shelf.hpp": "namespace zentill::anything {\nint n();\n}\n",
      "framework/time/zone.hpp": "namespace zentill::tz {\nint offset();\n}\n",
      "framework/time/clock.hpp": "namespace zentill::tz {\nint now();\n}\n",
      "framework/http/request.hpp": "namespace zentill::db {\nclass Session;\n}\nnamespace zentill::http {\nint r();\n}\n"},
     ["framework/shelf/shelf.hpp: defines names in zentill::anything (its path makes it zentill::shelf)",
      "framework/time/clock.hpp: defines names in zentill::tz (its path makes it zentill::time)"]),
    ("framework folders including down their floors and across them",
     {"framework/http/server.cpp": '#include "framework/db/sqlite.hpp"\n#include "framework/records/record.hpp"\n',
      "framework/db/sqlite.hpp": '#include "framework/log/log.hpp"\n',
      "framework/async/writer.hpp": '#include "framework/db/sqlite.hpp"\n',
      "framework/async/pool.cpp": '#include "framework/http/response.hpp"\n',
      "framework/http/response.hpp": "", "framework/log/log.hpp": '#include "framework/time/clock.hpp"\n',
      "framework/time/clock.hpp": "", "framework/records/record.hpp": '#include "framework/db/sqlite.hpp"\n',
      "framework/shelf/shelf.hpp": '#include "framework/log/log.hpp"\n'},
     ["framework/async/pool.cpp: includes framework/http/response.hpp, a folder of framework/ on its floor or above",
      "framework/log/log.hpp: includes framework/time/clock.hpp, a folder of framework/ on its floor or above",
      "framework/records/record.hpp: includes framework/db/sqlite.hpp, a folder of framework/ on its floor or above",
      "framework/shelf/shelf.hpp: framework/shelf stands on no floor (name it in FRAMEWORK_FLOORS)"]),
    ("a service directly in services/, outside a folder of its area",
     {"src/services/shop_service.hpp": "", "src/services/shop/till_service.hpp": ""},
     ["src/services/shop_service.hpp: sits directly in services/ (it belongs in services/<area>/)"]),
    ("services given the means to open sessions of their own, and what stays allowed: the named ones, a "
     "router, a comment",
     {"src/services/shop/shop_service.cpp": "void f(const db::SessionOpener& open) { auto s = open(); }\n",
      "src/services/shop/till_service.hpp": "void g(db::Engine& engine);\n",
      "src/services/sale/sale_service.hpp": "bool h(const db::SessionOpener& open);\n",
      "src/services/sale/sale_service.cpp": "bool h(const db::SessionOpener& open) { return open().in_transaction(); }\n",
      "src/services/shop/stock_service.cpp": "// not a db::SessionOpener: the caller's session\n",
      "src/routers/shop.cpp": "void r(const db::SessionOpener& open) { auto s = open(); }\n"},
     ["src/services/shop/shop_service.cpp: opens a session of its own (it works in the caller's db::Session)",
      "src/services/shop/till_service.hpp: opens a session of its own (it works in the caller's db::Session)"]),
    ("the engine reached outside the start-up, a named service and a router included; the start-up and the "
     "store's own file allowed, and a comment",
     {"src/services/shop/shop_service.cpp": "void f() { auto s = database::session_local(); }\n",
      "src/services/sale/sale_service.cpp": "void h() { auto s = database::session_local(); }\n",
      "src/routers/shop.cpp": "void r() { auto s = database::session_local(); }\n",
      "src/links/poller.cpp": "db::Engine& e = database::engine ();\n",
      "src/app.cpp": "auto e = database::make_engine(url);\n",
      "src/telegram/alerts.cpp": "// not database::session_local(): the runtime's opener\n",
      "src/startup.cpp": "db::Engine engine = database::make_engine(database::database_url());\n",
      "src/store/database.cpp": "db::Engine make_engine(std::string_view url) { return database::make_engine(url); }\n"},
     ["src/services/shop/shop_service.cpp: reaches for the engine by database::session_local (the start-up makes "
      "it; take a db::SessionOpener or the caller's db::Session)",
      "src/services/sale/sale_service.cpp: reaches for the engine by database::session_local (the start-up makes "
      "it; take a db::SessionOpener or the caller's db::Session)",
      "src/routers/shop.cpp: reaches for the engine by database::session_local (the start-up makes it; take a "
      "db::SessionOpener or the caller's db::Session)",
      "src/links/poller.cpp: reaches for the engine by database::engine (the start-up makes it; take a "
      "db::SessionOpener or the caller's db::Session)",
      "src/app.cpp: reaches for the engine by database::make_engine (the start-up makes it; take a "
      "db::SessionOpener or the caller's db::Session)"]),
    ("the README's floors of the services against their includes",
     {"README.md": "Text 1 before.\n\nFloors, each including only the floors below it: 0 `a_service`,\n"
                   "`c_service`, `gone_service`; 1 `b_service`; 2 `d_service`.\n\nAfter 3 `e_service`.\n",
      "src/services/shop/a_service.hpp": "", "src/services/shop/b_service.hpp": '#include "services/shop/a_service.hpp"\n',
      "src/services/shop/c_service.cpp": '#include "services/shop/c_service.hpp"\n#include "services/shop/b_service.hpp"\n',
      "src/services/shop/c_service.hpp": "",
      "src/services/shop/d_service.hpp": '#include "services/shop/b_service.hpp"\n',
      "src/services/shop/e_service.hpp": '#include "services/shop/d_service.hpp"\n'},
     ["README.md: the floors list puts `c_service` on floor 0, its includes on floor 2",
      "README.md: the floors list names `gone_service`, which is no service",
      "README.md: the floors list lacks `e_service` (floor 3)"]),
    ("a service including a router",
     {"src/services/shop/shop_service.cpp": '#include "routers/shop.hpp"\n', "src/routers/shop.hpp": ""},
     ["src/services/shop/shop_service.cpp: includes routers/shop.hpp, a higher layer"]),
    ("the Telegram client below the services",
     {"src/services/shop/shop_service.cpp": '#include "telegram/alerts.hpp"\n', "src/telegram/alerts.hpp": ""},
     []),
    ("the Telegram client including a service",
     {"src/telegram/alerts.cpp": '#include "services/shop/shop_service.hpp"\n', "src/services/shop/shop_service.hpp": ""},
     ["src/telegram/alerts.cpp: includes services/shop/shop_service.hpp, a higher layer"]),
    ("the rules including the HTTP transport, routers and the framework allowed to",
     {"framework/http/http_error.hpp": "", "framework/http/response.hpp": "",
      "framework/http_client/http_client.hpp": "",
      "src/services/shop/shop_service.hpp": '#include "framework/http/http_error.hpp"\n',
      "src/store/models.cpp": '#include "framework/http/response.hpp"\n',
      "src/telegram/alerts.cpp": '#include "framework/http_client/http_client.hpp"\n'
                                 '#include "framework/http/response.hpp"\n',
      "src/routers/shop.cpp": '#include "framework/http/response.hpp"\n',
      "framework/http/router.hpp": '#include "framework/http/response.hpp"\n'},
     ["src/services/shop/shop_service.hpp: includes framework/http/http_error.hpp, the HTTP transport (refuse with "
      "rules::Refusal)",
      "src/store/models.cpp: includes framework/http/response.hpp, the HTTP transport (refuse with rules::Refusal)",
      "src/telegram/alerts.cpp: includes framework/http/response.hpp, the HTTP transport (refuse with "
      "rules::Refusal)"]),
    ("two services including each other, through their sources",
     {"src/services/shop/till_service.hpp": "", "src/services/shop/shop_service.hpp": "",
      "src/services/shop/till_service.cpp": '#include "services/shop/shop_service.hpp"\n',
      "src/services/shop/shop_service.cpp": '#include "services/shop/till_service.hpp"\n'},
     ["include cycle: src/services/shop/shop_service -> src/services/shop/till_service -> src/services/shop/shop_service"]),
    ("a circle of three modules, and a tail into it that is no part of it",
     {"src/services/shop/a_service.hpp": '#include "services/shop/b_service.hpp"\n',
      "src/services/shop/b_service.hpp": '#include "services/shop/c_service.hpp"\n',
      "src/services/shop/c_service.cpp": '#include "services/shop/a_service.hpp"\n', "src/services/shop/c_service.hpp": "",
      "src/services/shop/d_service.cpp": '#include "services/shop/a_service.hpp"\n'},
     ["include cycle: src/services/shop/a_service -> src/services/shop/b_service -> src/services/shop/c_service -> "
      "src/services/shop/a_service"]),
    ("a module's own files and its detail header include each other",
     {"src/services/shop/shop_service.hpp": "", "src/services/shop/shop_service_detail.hpp": '#include "services/shop/shop_service.hpp"\n',
      "src/services/shop/shop_service.cpp": '#include "services/shop/shop_service.hpp"\n#include "services/shop/shop_service_detail.hpp"\n',
      "src/services/shop/shop_views.cpp": '#include "services/shop/shop_service.hpp"\n#include "services/shop/shop_service_detail.hpp"\n'},
     []),
    ("a detail header included by another module",
     {"src/services/shop/shop_service_detail.hpp": "", "src/services/shop/shop_service.hpp": "",
      "src/services/shop/till_service.cpp": '#include "services/shop/till_service.hpp"\n#include "services/shop/shop_service_detail.hpp"\n',
      "src/services/shop/till_service.hpp": "",
      "src/routers/shop.cpp": '#include "services/shop/shop_service_detail.hpp"\n'},
     ["src/services/shop/till_service.cpp: includes services/shop/shop_service_detail.hpp, the detail header of another "
      "module (what others use belongs in its public header)",
      "src/routers/shop.cpp: includes services/shop/shop_service_detail.hpp, the detail header of another module "
      "(what others use belongs in its public header)"]),
    ("framework folders are modules: files of one folder include each other freely",
     {"framework/http/a.hpp": '#include "framework/http/b.hpp"\n', "framework/http/b.hpp": '#include "framework/http/a.hpp"\n'},
     []),
    ("a service calling SQLite, and one that only names its codes or mentions a call in a comment",
     {"src/services/shop/shop_service.cpp": "int n = sqlite3_value_int64 (v);\n",
      "src/services/shop/till_service.cpp": "// sqlite3_step(s) runs it\nif (code == SQLITE_CONSTRAINT_UNIQUE) {}\n"},
     ["src/services/shop/shop_service.cpp: calls SQLite's C API (read rows through db::Row, db::Cell, db::FoldRow)"]),
    ("a service committing, one beginning a write, and what stays allowed: the named services, a router,"
     " a comment, a commit of a service's own name",
     {"src/services/shop/shop_service.cpp": "void f(db::Session& db) {\n  db.exec(\"x\");\n  db.commit();\n}\n",
      "src/services/shop/till_service.cpp": "void g(db::Session* s) { s->begin_write(); }\n",
      "src/services/sale/sale_service.cpp": "void h(db::Session& db) { db.commit(); }\n",
      "src/services/shop/stock_service.cpp": "// the caller's db.commit() keeps it\nvoid commit(int);\nvoid k() { commit(1); }\n",
      "src/routers/shop.cpp": "void r(http::Request& req) { req.db().commit(); }\n"},
     ["src/services/shop/shop_service.cpp: begins or ends a transaction (the route that calls it owns it)",
      "src/services/shop/till_service.cpp: begins or ends a transaction (the route that calls it owns it)"]),
    ("request parts read by hand, and what stays allowed: the readers in deps, the framework, a comment",
     {"src/routers/shop.cpp": 'auto q = req.query_value("q");\n',
      "src/routers/till.cpp": 'auto& t = req.path_param("token");\n',
      "src/routers/shelf.cpp": 'auto id = records::parse_param("path", "id", &t, records::integer());\n',
      "src/links/shop.cpp": 'records::read_param(issues, "query", "q", nullptr, records::text());\n',
      "src/routers/deps.cpp": 'auto q = request.query_value(name);\nauto& t = request.path_param(name);\n',
      "framework/http/static_files.cpp": 'auto& rel = req.path_param("path");\n',
      "src/routers/desk.cpp": '// not req.query_value("q") but deps::query_text(req, "q")\nauto q = deps::query_text(req, "q");\n'},
     ["src/links/shop.cpp: reads a request part by read_param (read it through deps::query, deps::path_id or "
      "deps::path_text)",
      "src/routers/shelf.cpp: reads a request part by parse_param (read it through deps::query, deps::path_id or "
      "deps::path_text)",
      "src/routers/shop.cpp: reads a request part by query_value (read it through deps::query, deps::path_id or "
      "deps::path_text)",
      "src/routers/till.cpp: reads a request part by path_param (read it through deps::query, deps::path_id or "
      "deps::path_text)"]),
    ("a router holding SQL",
     {"src/routers/shop.cpp": 'auto q = "SELECT id FROM products";\n'},
     ["src/routers/shop.cpp: holds SQL (it belongs in a service)"]),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = check_layers.main(root)
        return code, sorted(line for line in out.getvalue().splitlines() if line)


def main():
    failed = 0
    for name, files, expected in CASES:
        code, faults = run(files)
        if faults != sorted(expected) or code != (1 if expected else 0):
            failed += 1
            print(f"FAIL {name}: exit {code}, faults {faults}, expected {sorted(expected)}")
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
