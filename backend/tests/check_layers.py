#!/usr/bin/env python3
"""Fails when an include in backend/ runs from a lower layer to a higher one, or a router holds SQL.

Layers, lowest first: framework/, src/store/, src/schemas/, the Telegram senders (alerts and the
polling state), src/services/, src/routers/ with the Telegram update polling, the entry files in src/.
"""
import os
import re
import sys

SENDERS = {"src/telegram/alerts", "src/telegram/polling_state"}


def layer(path):
    stem = os.path.splitext(path)[0]
    if path.startswith("framework/"):
        return 0
    if path.startswith("src/store/"):
        return 1
    if path.startswith("src/schemas/"):
        return 2
    if stem in SENDERS:
        return 3
    if path.startswith("src/services/"):
        return 4
    if path.startswith("src/routers/") or path.startswith("src/telegram/"):
        return 5
    if path.startswith("src/"):
        return 6
    return None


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
                    theirs = layer(target)
                    if theirs is not None and own is not None and theirs > own:
                        faults.append(f"{rel}: includes {included}, a higher layer")
                if rel.startswith("src/routers/") and sql.search(text):
                    faults.append(f"{rel}: holds SQL (it belongs in a service)")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
