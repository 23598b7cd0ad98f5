#!/usr/bin/env python3
"""Prints the layers of the product's libraries: which velmora library links which.

usage: scripts/layers.py [BUILD_DIR]   (default build/main, configured with CMake)

Runs CMake's graphviz export on the build folder and prints every product library with the
libraries it links directly, the highest layer first (a library's layer is one above the
highest of those it links). Test helpers and third-party libraries are left out.
"""
import pathlib
import re
import subprocess
import sys
import tempfile

HELPERS = {"test_support", "loopback_server", "platform_fake", "sentry_test_support", "scripted_stages",
           "lzma_alone", "write_credits_text", "date", "lzmasdk", "sodium", "utf8cpp"}


def links(dot_text):
    names = {node: label[len("velmora_"):]
             for node, label in re.findall(r'"(node\d+)" \[ label = "([^"\\]+)', dot_text)
             if label.startswith("velmora_") and label[len("velmora_"):] not in HELPERS}
    graph = {name: set() for name in names.values()}
    for a, b in re.findall(r'"(node\d+)" -> "(node\d+)"', dot_text):
        if a in names and b in names:
            graph[names[a]].add(names[b])
    return graph


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/main")
    with tempfile.TemporaryDirectory() as folder:
        dot = pathlib.Path(folder) / "targets.dot"
        subprocess.run(["cmake", "-S", ".", "-B", str(build), f"--graphviz={dot}"], check=True,
                       stdout=subprocess.DEVNULL)
        graph = links(dot.read_text())
    layer = {}

    def layer_of(name):
        if name not in layer:
            layer[name] = 1 + max((layer_of(d) for d in graph[name]), default=-1)
        return layer[name]

    for name in graph:
        layer_of(name)
    width = max(map(len, graph))
    for level in sorted(set(layer.values()), reverse=True):
        for name in sorted(n for n in graph if layer[n] == level):
            below = " ".join(sorted(graph[name]))
            print(f"{name:<{width}}  {below}".rstrip())
        print()


if __name__ == "__main__":
    main()
