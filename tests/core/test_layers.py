"""The module's areas depend on each other only one way: the includes between the folders of
src/kelvo form no cycle, so a file's includes are its dependencies."""

import pathlib
import re

SOURCE = pathlib.Path(__file__).resolve().parents[2] / "src" / "kelvo"
INCLUDE = re.compile(r'^#include "kelvo/([a-z_]+)/', re.M)


def area_graph():
    graph = {}
    for path in SOURCE.rglob("*.[ch]pp"):
        area = path.relative_to(SOURCE).parts[0]
        targets = graph.setdefault(area, set())
        targets.update(t for t in INCLUDE.findall(path.read_text()) if t != area)
    return graph


def find_cycle(graph):
    """One cycle of the graph as a list of areas, or None."""
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def test_areas_include_each_other_without_a_cycle():
    cycle = find_cycle(area_graph())
    assert cycle is None, "include cycle between areas: " + " -> ".join(cycle)


def test_the_cycle_finder_sees_a_cycle():
    assert find_cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}) == ["a", "b", "c", "a"]
    assert find_cycle({"a": {"b"}, "b": {"c"}, "c": set()}) is None
