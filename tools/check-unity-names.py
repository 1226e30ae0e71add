#!/usr/bin/env python3
"""Fails, naming the files, when two sources of one batch-compiled target define the same
file-local name.

    check-unity-names.py UNITY_TARGETS_FILE

A unity build compiles a target's sources in batches, as if each batch were one file, and the
batches change as files come and go. So every name that a source means for itself alone (a
member of an anonymous namespace, a `static` function or variable, a type alias or a macro
defined in the source) must be unique across the whole target, not just within its batch. A
using-declaration (`using other::name;`) counts as well: two sources that bring the same name
from different places, or one that brings a name another source defines for itself as anything
but a function (which may be an overload), fail together.
The file, written at configure time, holds one line per target: its name, then its sources,
separated by tabs. Names are read with Universal Ctags.
"""

import collections
import json
import re
import shutil
import subprocess
import sys

# What a source can define for itself: functions, types, variables, aliases and macros.
KINDS = {"function", "class", "struct", "union", "enum", "variable", "typedef", "alias", "macro"}
ANONYMOUS = re.compile(r"__anon\w+")
# Overloads by design: each source prints or compares its own types.
OVERLOADS = re.compile(r"^(PrintTo|operator\W.*)$")
# Ctags reads a test macro's use (TEST, TEST_F, MATCHER_P...) as a function's definition.
MACRO_USE = re.compile(r"^[A-Z][A-Z0-9_]*$")


USING = re.compile(r"^/\^\s*using\s+(?:typename\s+)?([\w:]+)\s*;")


def using_declarations(files):
    """Yield (key, target, file) for every using-declaration that sits directly in a namespace;
    the key drops anonymous namespaces, since their names meet the enclosing one's."""
    command = [
        "ctags", "--languages=C++", "--language-force=C++", "--c++-kinds=N", "--fields=+sKZ",
        "--extras=-q", "--output-format=json", "-o", "-",
    ] + files
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or tag.get("kind") != "name":
            continue
        if tag.get("scope") and tag.get("scopeKind") != "namespace":
            continue
        found = USING.match(tag.get("pattern", ""))
        if not found:
            continue
        yield plain_scope(tag.get("scope", ""), tag["name"]), found.group(1).lstrip(":"), tag["path"]


def distinct(targets):
    """The targets that are not one name written more or less qualified (testing::TempDir and
    morvane::testing::TempDir, seen from inside morvane)."""
    kept = []
    for target in sorted(set(targets), key=len, reverse=True):
        if not any(longer == target or longer.endswith("::" + target) for longer in kept):
            kept.append(target)
    return kept


def plain_scope(scope, name):
    parts = [part for part in scope.split("::") if part and not ANONYMOUS.fullmatch(part)]
    return "::".join(parts + [name])


def local_names(files):
    """Yield (key, file, kind) for every file-local definition in the given sources."""
    command = [
        "ctags", "--languages=C++", "--language-force=C++", "--c++-kinds=+p-l", "--fields=+sKZ",
        "--extras=-q", "--output-format=json", "-o", "-",
    ] + files
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or tag.get("kind") not in KINDS:
            continue
        scope = tag.get("scope", "")
        scope_kind = tag.get("scopeKind")
        # Only what sits directly in a namespace (or at file scope) can meet another file's
        # definition; members of classes and locals of functions cannot.
        if scope and scope_kind != "namespace":
            continue
        name = tag["name"]
        if OVERLOADS.match(name) or (tag["kind"] == "function" and MACRO_USE.match(name)):
            continue
        if tag["kind"] == "macro":
            key = "#define " + name
        elif ANONYMOUS.search(scope.split("::")[-1] if scope else ""):
            key = ANONYMOUS.sub("(anonymous)", scope) + "::" + name
        elif tag.get("file") or tag["kind"] in ("typedef", "alias"):
            # A `static` definition, or an alias a source declares for itself.
            key = (scope + "::" if scope else "") + name
        else:
            continue
        yield key, tag["path"], tag["kind"]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check-unity-names.py UNITY_TARGETS_FILE")
    if not shutil.which("ctags"):
        sys.exit("check-unity-names: ctags is missing; tools/install-deps.sh installs universal-ctags")
    clashes = []
    with open(sys.argv[1], encoding="utf-8") as targets:
        for line in targets:
            fields = line.rstrip("\n").split("\t")
            target, files = fields[0], sorted(set(f for f in fields[1:] if f.endswith((".cpp", ".cc", ".cxx"))))
            if len(files) < 2:
                continue
            where = collections.defaultdict(set)
            # Names a using-declaration cannot share: a function may be an overload of the one
            # brought in, anything else is the same name declared twice.
            not_overloads = collections.defaultdict(set)
            for key, path, kind in local_names(files):
                where[key].add(path)
                if kind != "function" and not key.startswith("#define "):
                    scope, _, name = key.rpartition("::")
                    not_overloads[plain_scope(scope.replace("(anonymous)", ""), name)].add(path)
            for key, paths in sorted(where.items()):
                if len(paths) > 1:
                    clashes.append(f"{target}: {key} is defined in " + ", ".join(sorted(paths)))
            brought = collections.defaultdict(dict)
            for key, meaning, path in using_declarations(files):
                brought[key][path] = meaning
            for key, meanings in sorted(brought.items()):
                if len(distinct(meanings.values())) > 1:
                    clashes.append(f"{target}: {key} is brought from different places in " +
                                   ", ".join(f"{path} ({meaning})" for path, meaning in sorted(meanings.items())))
                others = not_overloads.get(key, set()) - set(meanings)
                if others:
                    clashes.append(f"{target}: {key} is brought in by " + ", ".join(sorted(meanings)) +
                                   " and defined in " + ", ".join(sorted(others)))
    if clashes:
        print("These sources are compiled together but define the same file-local name; rename one:")
        for clash in clashes:
            print("  " + clash)
        sys.exit(1)


if __name__ == "__main__":
    main()
