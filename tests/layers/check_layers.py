#!/usr/bin/env python3
"""Checks the project's layers from the #include lines of its sources.

Rules (docs/DEVELOPING.md, "Where things are"):
  - kernels/ includes nothing of the project outside kernels/; nam/ and conditioning/ include
    only themselves and kernels/; none of the three includes a JUCE header.
  - plugin/files/ includes nothing else of plugin/.
  - no file of plugin/chain/, plugin/island/, plugin/sources/ or plugin/files/ includes
    plugin/editor/; of the rest of plugin/, only processor/PluginProcessor.cpp does (JUCE's
    createEditor).
  - cli/ includes nothing of plugin/ but plugin/files/.
  - inside plugin/, no include cycle between files (a header and its source count as one
    file), apart from the processor <-> editor pair of createEditor.

Usage: check_layers.py [ROOT]   (ROOT: the project's root; default: two folders up)
Prints every violation and exits with 1 if there is any.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
JUCE = re.compile(r"^(juce_|JuceHeader\.h$|BinaryData\.h$)")


def sources(root, folder):
    base = os.path.join(root, folder)
    for directory, _, names in os.walk(base):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(directory, name), root)


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def resolve(root, path, target):
    """The project file an include names, relative to the root, or None (a library)."""
    here = os.path.dirname(path)
    candidates = [os.path.join(here, target), target]
    top = path.split(os.sep)[0]
    if top == "plugin" or path.startswith("cli" + os.sep):
        candidates.append(os.path.join("plugin", target))
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def unit(path):
    """A header and its source are one file: the path without its suffix."""
    return os.path.splitext(path)[0]


def check(root):
    problems = []

    def forbid(path, number, target, why):
        problems.append(f"{path}:{number}: #include \"{target}\": {why}")

    for layer, allowed in (("kernels", ("kernels",)), ("nam", ("nam", "kernels")),
                           ("conditioning", ("conditioning", "kernels"))):
        for path in sources(root, layer):
            for number, target in includes(root, path):
                if JUCE.match(os.path.basename(target)) or target.startswith("juce_"):
                    forbid(path, number, target, f"{layer}/ never includes JUCE")
                    continue
                found = resolve(root, path, target)
                if found is not None and found.split(os.sep)[0] not in allowed:
                    forbid(path, number, target, f"{layer}/ may include only {', '.join(allowed)}")

    graph = {}
    for path in sources(root, "plugin"):
        parts = path.split(os.sep)
        role = parts[1] if len(parts) > 2 else ""
        for number, target in includes(root, path):
            found = resolve(root, path, target)
            if found is None or not found.startswith("plugin" + os.sep):
                continue
            target_role = found.split(os.sep)[1]
            if role == "files" and target_role != "files":
                forbid(path, number, target, "plugin/files/ depends on nothing else in plugin/")
            if target_role == "editor" and role != "editor":
                if role in ("chain", "island", "sources", "files"):
                    forbid(path, number, target, f"plugin/{role}/ never includes the editor")
                elif path != os.path.join("plugin", "processor", "PluginProcessor.cpp"):
                    forbid(path, number, target, "only processor/PluginProcessor.cpp includes the editor")
            if unit(found) != unit(path):
                graph.setdefault(unit(path), set()).add(unit(found))

    for path in sources(root, "cli"):
        for number, target in includes(root, path):
            found = resolve(root, path, target)
            if found is not None and found.startswith("plugin" + os.sep) \
                    and not found.startswith(os.path.join("plugin", "files") + os.sep):
                forbid(path, number, target, "the command line uses only plugin/files/")

    allowed_cycle = {os.path.join("plugin", "processor", "PluginProcessor"),
                     os.path.join("plugin", "editor", "PluginEditor")}
    for component in cycles(graph):
        if set(component) != allowed_cycle:
            problems.append("include cycle in plugin/: " + " -> ".join(sorted(component)))
    return problems


def cycles(graph):
    """Strongly connected components of more than one file (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for successor in sorted(graph.get(node, ())):
            if successor not in index:
                visit(successor)
                low[node] = min(low[node], low[successor])
            elif successor in on_stack:
                low[node] = min(low[node], index[successor])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(component)

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    root = os.path.abspath(root)
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} layer violation(s)")
        return 1
    print("layers: every include follows the rules")
    return 0


if __name__ == "__main__":
    sys.setrecursionlimit(10000)
    sys.exit(main())
