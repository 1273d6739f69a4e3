#!/usr/bin/env python3
"""Fails when an include in backend/ runs from a lower layer to a higher one, the rules (services,
the store, the Telegram client) include the HTTP transport, a router holds SQL, or a public header
in src/ declares a function named `_name` at namespace scope.

Layers, lowest first: framework/, src/store/, src/schemas/, src/telegram/, src/services/,
src/routers/, the entry files in src/.

Helpers named `_name` that tests or a second source file call live in a namespace `detail`
declared in a `<name>_detail.hpp` beside the public header; the others in an anonymous namespace.
"""
import os
import re
import sys

# They refuse with rules::Refusal and never see a request, an answer or a socket.
NO_TRANSPORT = ("src/services/", "src/store/", "src/telegram/")
TRANSPORT = "framework/http/"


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
    if path.startswith("src/routers/"):
        return 5
    if path.startswith("src/"):
        return 6
    return None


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
    sql = re.compile(r'"[^"]*\b(SELECT|INSERT INTO|UPDATE \w+ SET|DELETE FROM)\b')
    for folder in ("framework", "src"):
        for directory, _, files in os.walk(os.path.join(backend, folder)):
            for name in files:
                if not name.endswith((".cpp", ".hpp")):
                    continue
                full = os.path.join(directory, name)
                rel = os.path.relpath(full, backend).replace(os.sep, "/")
                own = layer(rel)
                text = open(full, encoding="utf-8").read()
                for included in re.findall(r'#include "([^"]+)"', text):
                    if included.startswith(".."):
                        faults.append(f"{rel}: relative include {included}")
                        continue
                    target = included if included.startswith("framework/") else "src/" + included
                    if not os.path.exists(os.path.join(backend, target)):
                        continue
                    if rel.startswith(NO_TRANSPORT) and included.startswith(TRANSPORT):
                        faults.append(f"{rel}: includes {included}, the HTTP transport (refuse with rules::Refusal)")
                        continue
                    theirs = layer(target)
                    if theirs is not None and own is not None and theirs > own:
                        faults.append(f"{rel}: includes {included}, a higher layer")
                if rel.startswith("src/routers/") and sql.search(text):
                    faults.append(f"{rel}: holds SQL (it belongs in a service)")
                if rel.startswith("src/") and name.endswith(".hpp") and not name.endswith("_detail.hpp"):
                    for helper in underscore_functions(text):
                        faults.append(f"{rel}: declares {helper} (it belongs in a detail header or an anonymous "
                                      "namespace)")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
