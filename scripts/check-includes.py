#!/usr/bin/env python3
"""Fails when an include between the folders of src/ runs against the allowed directions.

Usage: scripts/check-includes.py [CHECKOUT]

Each folder of src/ may include its own headers, the folders listed for it below, and the
system's and libraries' headers (<...>). Nothing in src/ includes the tests tree, except the
test sources themselves (*_test.cpp, *_itest.cpp), which may also include "support/...".
The table is the dependency map of the design page; change both together.
"""

import pathlib
import re
import sys

# folder -> folders it may include (besides itself). Read downwards: no entry names a folder
# that can reach it back, so the map has no circle.
ALLOWED = {
    "base": set(),
    "logjson": {"base"},
    "transport": {"base"},
    "mux": {"transport", "base"},
    "rpc": {"mux", "transport", "base"},
    "queue": {"base"},
    "http": {"base"},
    "metrics": {"base"},
    "eventplugin": {"rpc", "mux", "transport", "base"},
    "pluginserver": {"eventplugin", "rpc", "mux", "transport", "logjson", "base"},
    "pluginhost": {"eventplugin", "rpc", "mux", "transport", "base"},
    "jobqueue": {"queue", "metrics", "base"},
    "config": {"jobqueue", "http", "metrics", "base"},
    "delivery": {"config", "jobqueue", "http", "queue", "metrics", "base"},
    "webhooks": {"delivery", "config", "jobqueue", "http", "queue", "metrics", "eventplugin",
                 "logjson", "base"},
    "jobstool": {"config", "delivery", "jobqueue", "http", "queue", "base"},
    "hosttool": {"pluginhost", "eventplugin", "rpc", "mux", "transport", "base"},
    # The two entry files at the top of src/.
    "main.cpp": {"webhooks", "delivery", "config", "jobqueue", "http", "metrics", "pluginserver", "eventplugin", "logjson", "base"},
    "webhooks_host.cpp": {"hosttool", "base"},
    "webhooks_jobs.cpp": {"jobstool", "base"},
}
# Folders that may use only some headers of a folder they point to.
ONLY = {
    # The domain knows the host link only through the contract.
    ("webhooks", "eventplugin"): {"eventplugin/event_plugin.h"},
}
TEST_FOLDERS = {"support"}

# Quoted includes, and angle-bracket ones that name a folder of src/ (<queue/x.h>): both reach
# our headers through the same include path.
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)', re.M)


def is_test(path: pathlib.Path) -> bool:
    return path.name.endswith(("_test.cpp", "_itest.cpp"))


def check(root: pathlib.Path) -> list[str]:
    problems = []
    src = root / "src"
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    for unknown in sorted(folders - ALLOWED.keys()):
        problems.append(f"src/{unknown}/: folder missing from the include map")
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(src)
        owner = rel.parts[0] if len(rel.parts) > 1 else rel.name
        if owner not in ALLOWED:
            continue
        for quoted, angled in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            included = quoted or angled
            target = included.split("/")[0] if "/" in included else None
            if angled and target not in folders and target not in TEST_FOLDERS:
                continue  # a system or library header
            if target is None or target == owner:
                continue
            if target in TEST_FOLDERS:
                if not is_test(path):
                    problems.append(f"src/{rel}: includes the tests tree ({included})")
                continue
            if target not in ALLOWED[owner]:
                problems.append(f"src/{rel}: {owner} may not include {included}")
                continue
            only = ONLY.get((owner, target))
            if only is not None and included not in only and not is_test(path):
                problems.append(f"src/{rel}: {owner} may include only {sorted(only)} of {target}")
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the allowed directions")
        return 1
    print("include directions: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
