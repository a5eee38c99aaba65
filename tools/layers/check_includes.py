#!/usr/bin/python3
"""Fails when a C++ file includes a header of a layer it may not see.

    check_includes.py [SOURCE_ROOT]

The layers and what each may include are in layers.txt beside this script.
Quoted includes (and angle includes that name a file of the tree) are looked
up beside the including file first, then from the source root; a path that
exists in neither (a generated header) is judged by its text. Every C++ file
of the tree must belong to a layer, and every listed layer must exist, so the
file cannot fall behind the tree unnoticed.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


class LayerError(Exception):
    pass


def read_layers(path):
    """Directory -> the set of directories it may include, closed over the chain."""
    sees = {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            name, sep, below = line.partition(":")
            name = name.strip().rstrip("/")
            if not sep or not name:
                raise LayerError(f"{path}:{number}: expected 'directory: layers below'")
            if name in sees:
                raise LayerError(f"{path}:{number}: {name} is listed twice")
            visible = {name}
            for dep in below.split():
                dep = dep.rstrip("/")
                if dep not in sees:
                    raise LayerError(f"{path}:{number}: {name} names {dep}, which is not listed above it")
                visible |= sees[dep]
            sees[name] = visible
    return sees


def layer_of(path, layers):
    """The longest listed directory that holds `path` (relative, with /), or None."""
    best = None
    for name in layers:
        if (path == name or path.startswith(name + "/")) and (best is None or len(name) > len(best)):
            best = name
    return best


def source_files(root):
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root)
        if rel_top == ".":
            # Build trees and hidden directories hold no sources of ours.
            dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_top, name)).replace(os.sep, "/")


def resolve(root, including, kind, target):
    """The included file relative to the root, or None for a system header."""
    if kind == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(including), target))
        if os.path.isfile(os.path.join(root, beside)):
            return beside.replace(os.sep, "/")
    from_root = os.path.normpath(target).replace(os.sep, "/")
    if os.path.isfile(os.path.join(root, from_root)):
        return from_root
    return from_root if kind == '"' else None


def check(root, layers):
    problems = []
    for name in layers:
        if not os.path.isdir(os.path.join(root, name)):
            problems.append(f"layers.txt: {name} is not a directory of the tree")
    for path in source_files(root):
        own = layer_of(path, layers)
        if own is None:
            problems.append(f"{path}: belongs to no layer of layers.txt")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = resolve(root, path, match.group(1), match.group(2))
                if included is None:
                    continue
                target = layer_of(included, layers)
                if target is None:
                    problems.append(f"{path}:{number}: includes {match.group(2)}, which belongs to no layer")
                elif target not in layers[own]:
                    problems.append(f"{path}:{number}: includes {included} of layer {target}, "
                                    f"which layer {own} may not include")
    return problems


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.abspath(argv[1]) if len(argv) > 1 else os.path.dirname(os.path.dirname(here))
    try:
        layers = read_layers(os.path.join(here, "layers.txt"))
    except LayerError as e:
        print(e, file=sys.stderr)
        return 1
    problems = check(root, layers)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) break the layers of tools/layers/layers.txt", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
