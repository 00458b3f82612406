"""The accessibility tree walked as a screen reader reads it; shared by the tools beside this file."""


def walk(node, depth=0, limit=40):
    """Every node under `node` (itself first), to `limit` levels; a node that goes away while read is passed over."""
    try:
        yield node
        count = node.get_child_count() if depth < limit else 0
    except Exception:  # a node that went away while it was read
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            yield from walk(child, depth + 1, limit)
