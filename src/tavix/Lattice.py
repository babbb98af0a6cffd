"""Heaviest-path search over the edge table of a cut search.

`DAGLP(edge_table)`: the table maps (from node, to node) pairs to edge weights. The start node is
the only node without incoming edges and the end node the only one without outgoing edges; the
result tells whether a complete path from start to end exists (`done`) and gives the heaviest one
(`max_full_path`, a list of nodes, start first, end last). An empty table, several start or end
nodes, a cycle, or no path between them give `done` false and an empty path.
"""

from tavix import _kernels


class DAGLP:
    """The heaviest complete path through a graph without cycles, computed when it is built.

    `edge_table`: a mapping (from node, to node) -> edge weight; the start node is the one node
    without incoming edges, the end node the one without outgoing edges. The result is in the
    attributes `done` (whether a complete path from start to end exists) and `max_full_path` (the
    heaviest one, a list of nodes from start to end; empty when `done` is false)."""

    def __init__(self, edge_table):
        ids = {}
        nodes = []
        src, dst, weights = [], [], []
        for (a, b), w in edge_table.items():
            for node in (a, b):
                if node not in ids:
                    ids[node] = len(nodes)
                    nodes.append(node)
            src.append(ids[a])
            dst.append(ids[b])
            weights.append(float(w))
        done, path = _kernels.heaviest_dag_path(len(nodes), src, dst, weights)
        self.done = bool(done)
        self.max_full_path = [nodes[i] for i in path] if self.done else []

    def __repr__(self):
        return "DAGLP(done=%r, max_full_path=%r)" % (self.done, self.max_full_path)
