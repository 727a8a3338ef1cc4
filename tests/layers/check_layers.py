#!/usr/bin/env python3
"""Fails when a file of src/ includes a header of a layer its own layer does not build on.

The layers, their files and the lower layers each builds on come from the manifest the build
writes (one `name:dependencies:files` line per layer, lists comma-separated, files relative to
src/). Every file of src/ outside the command-line client must belong to exactly one layer, so a
new file cannot slip past the check.

usage: check_layers.py MANIFEST SRC_DIR
"""
import os
import re
import sys

# Quoted and angle-bracket includes alike: either form can name a file of src/.
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)', re.MULTILINE)
# The command-line client reaches the service through the schema only and has its own build.
OUTSIDE = ("qdctl/",)
NOT_CODE = (".proto",)


def read_manifest(path):
    layers = {}
    owner = {}
    with open(path, encoding="utf-8") as manifest:
        for line in manifest:
            line = line.strip()
            if not line:
                continue
            name, dependencies, files = line.split(":", 2)
            layers[name] = [d for d in dependencies.split(",") if d]
            for file in filter(None, files.split(",")):
                if file in owner:
                    raise SystemExit(f"{file} is in two layers: {owner[file]} and {name}")
                owner[file] = name
    return layers, owner


def below(layers, name):
    """The layers `name` builds on, directly or through others."""
    seen = set()
    todo = list(layers[name])
    while todo:
        layer = todo.pop()
        if layer in seen or layer not in layers:
            continue
        seen.add(layer)
        todo.extend(layers[layer])
    return seen


def resolve(path, quoted, angled, owner):
    """The file of src/ an include names, as the compiler looks for it, or None when it names
    none: a quoted name first beside the including file, then (either form) from src/."""
    candidates = []
    if quoted:
        candidates.append(os.path.normpath(os.path.join(os.path.dirname(path), quoted)))
    candidates.append(os.path.normpath(quoted or angled))
    for candidate in candidates:
        if candidate in owner:
            return candidate
    return None


def check(manifest, src):
    layers, owner = read_manifest(manifest)
    problems = []
    for root, _, files in os.walk(src):
        for file in sorted(files):
            path = os.path.relpath(os.path.join(root, file), src)
            if path.startswith(OUTSIDE) or path.endswith(NOT_CODE):
                continue
            layer = owner.get(path)
            if layer is None:
                problems.append(f"{path} belongs to no layer: add it to one in CMakeLists.txt")
                continue
            allowed = below(layers, layer) | {layer}
            with open(os.path.join(root, file), encoding="utf-8") as text:
                for quoted, angled in INCLUDE.findall(text.read()):
                    included = resolve(path, quoted, angled, owner)
                    if included is None:
                        continue
                    target = owner[included]
                    if target in allowed:
                        continue
                    problems.append(f"{path} ({layer}) includes {included} of {target}, "
                                    f"which {layer} does not build on")
    return problems


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    problems = check(sys.argv[1], sys.argv[2])
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("every include of src/ stays in its layer or goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
