"""The plain programme of the equal-frequency cut search, over every pair of nodes: the reference
that the tests and the search benchmark hold the native search to."""

import numpy as np


def programme_path(shares, legal, target, min_distr):
    """Node positions (0 first, len(shares) last) of the heaviest path: node v takes the largest
    best[u] + edge weight over every earlier node u whose bin reaches min_distr (long double sums
    of shares and of weights, double edge weights), the earliest u among equal sums."""
    prefix = np.concatenate([np.zeros(1, np.longdouble), np.cumsum(np.asarray(shares, np.longdouble))])
    pos = np.concatenate([[0], legal, [len(shares)]]).astype(np.int64)
    P = prefix[pos]
    best = np.full(len(pos), -np.inf, np.longdouble)
    best[0] = 0
    came = np.full(len(pos), -1)
    for v in range(1, len(pos)):
        s = P[v] - P[:v]
        d = s.astype(np.float64) - target
        cand = np.where((s >= min_distr) & (best[:v] > -np.inf), best[:v] + (-(d * d)).astype(np.longdouble), -np.inf)
        top = cand.max()
        if top > -np.inf:
            best[v], came[v] = top, int(np.flatnonzero(cand == top)[0])
    path, u = [], len(pos) - 1
    while u >= 0:
        path.append(int(pos[u]))
        u = came[u]
    return path[::-1]
