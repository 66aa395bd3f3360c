"""Plain Python statements of the engine's rules, for checking the engine: construction,
seeding, propagation, compaction, and the iteration order of the hash maps whose order decides
exact vote ties and the result's key order.

Nothing here comes from the C++: each rule is written out again, as directly as Python allows
(Python floats are IEEE doubles, and every float operation below is one double operation in the
order the engine performs it), so that a rule copied wrong into the engine is caught.
"""

import bisect
import functools
import math
import struct
from collections import Counter, deque

E = 2.718281828459045  # the double nearest Euler's number, in the influence factor log(e + s)


def reference_model(node_count, edges):
    """The construction rules written plainly in Python."""
    adjacency = [[] for _ in range(node_count)]
    for u, v in edges:
        adjacency[u].append(v)
        adjacency[v].append(u)
    for neighbours in adjacency:
        neighbours.sort()
    weights = [{} for _ in range(node_count)]
    weight_list = []
    for u, v in edges:
        # Multiset intersection: a value p times in one list and q in the other counts min(p, q).
        common = (Counter(adjacency[u]) & Counter(adjacency[v])).total()
        w = (common + 1) / (len(adjacency[u]) + len(adjacency[v]) - common + 1)
        weights[u][v] = weights[v][u] = w
        weight_list.append(w)
    strength = []
    for i in range(node_count):
        s = 0.0
        for j in adjacency[i]:
            s = s + weights[i][j]
        strength.append(s)
    mean = sd = ratio = 0.0
    if weight_list:
        n = float(len(weight_list))
        total = 0.0
        for w in weight_list:
            total = total + w
        mean = total / n
        squares = 0.0
        for w in weight_list:
            squares = squares + w * w
        variance = squares / n - mean * mean
        sd = math.sqrt(variance) if variance > 0 else 0.0
        ratio = sd / mean
    threshold = (1.0 - math.exp(-ratio)) * sd + mean
    return adjacency, weights, strength, threshold


def comes_before(strength, a, b):
    """Strength order: stronger first; among equal strengths the larger id first."""
    return strength[a] > strength[b] or (strength[a] == strength[b] and a > b)


def strength_order(strength):
    """The node ids in the strength order."""
    before = functools.partial(comes_before, strength)
    return sorted(
        range(len(strength)), key=functools.cmp_to_key(lambda a, b: -1 if before(a, b) else 1)
    )


def seed_labels(adjacency, weights, strength, threshold):
    """Each node's root: it attaches to its heaviest neighbour (the smallest id among equals)
    when that weight beats the threshold and that neighbour comes earlier in the strength order."""
    node_count = len(adjacency)
    parent = list(range(node_count))
    for u in range(node_count):
        if not adjacency[u]:
            continue
        best_neighbour = adjacency[u][0]
        for v in adjacency[u]:
            if weights[u][v] > weights[u][best_neighbour]:
                best_neighbour = v
        if weights[u][best_neighbour] > threshold and comes_before(strength, best_neighbour, u):
            parent[u] = best_neighbour
    return [root_of(parent, i) for i in range(node_count)]


def reference_seeding(node_count, edges):
    """Compact labels of the seeding alone, as fit_predict gives them for max_iter <= 0."""
    return compact(seed_labels(*reference_model(node_count, edges)))


def root_of(parent, node):
    while parent[node] != node:
        node = parent[node]
    return node


def compact(labels):
    """Renumbers labels 0, 1, 2, ... in order of first appearance by ascending node id."""
    relabel = {}
    return {i: relabel.setdefault(label, len(relabel)) for i, label in enumerate(labels)}


# ---- Propagation


def propagate(model, labels, max_iter):
    """Rewrites labels by the propagation sweeps; returns the number of sweeps that ran.

    A sweep visits the nodes weakest first (the strength order reversed). A visited node with
    neighbours takes the label with the highest summed vote at once, so nodes visited after it in
    the same sweep see its new label. The sweeps stop after one that changed nothing, or when
    max_iter sweeps have changed labels; none run for a max_iter of 0 or less.
    """
    adjacency, weights, strength, _ = model
    if max_iter <= 0:
        return 0
    sweep_order = strength_order(strength)[::-1]
    sweeps = 0
    while True:
        changed = False
        for u in sweep_order:
            if not adjacency[u]:
                continue
            winner = winning_label(adjacency[u], weights[u], strength, labels)
            if winner != labels[u]:
                labels[u] = winner
                changed = True
        if not changed:
            return sweeps + 1
        sweeps += 1
        if sweeps == max_iter:
            return sweeps


def winning_label(neighbours, weights_of_u, strength, labels):
    """Every neighbour entry, repeats included and in list order, votes weight * log(e + its
    strength) for its current label; the highest sum wins, and an exact tie goes to the label
    nearest the front of the vote map's iteration order."""
    votes = map_model()
    for r in neighbours:
        influence = math.log(E + strength[r])
        vote = influence * weights_of_u[r]
        label = labels[r]
        if label not in votes:
            votes[label] = 0.0
        votes[label] = vote + votes[label]
    winner, best = None, -1.0
    for label, score in votes.items():
        if score > best:
            winner, best = label, score
    return winner


def reference_fit_predict(node_count, edges, max_iter, model=None):
    """What fit_predict returns: seeding, propagation and compaction, as a dict whose keys stand
    in the iteration order of the engine's result map (node ids inserted in ascending order)."""
    if model is None:
        model = reference_model(node_count, edges)
    labels = seed_labels(*model)
    propagate(model, labels, max_iter)
    compact_labels = compact(labels)
    return {i: compact_labels[i] for i in result_key_order(node_count)}


def result_key_order(node_count):
    """Iteration order of a fresh std::unordered_map filled with 0 .. node_count - 1 ascending."""
    result = map_model()
    for i in range(node_count):
        result[i] = i
    return list(result)


# ---- Iteration order of std::unordered_map<int32_t, T> (libstdc++, then libc++)

# The bucket counts of libstdc++'s prime rehash policy for requests of 14 and more: its table
# (std::__detail::__prime_list) from 17 up, as far as a map of 32-bit keys can grow.
BUCKET_PRIME_TABLE = """
    17 19 23 29 31 37 41 43 47 53 59 61 67 71 73 79 83 89 97 103 109 113 127 137 139 149 157
    167 179 193 199 211 227 241 257 277 293 313 337 359 383 409 439 467 503 541 577 619 661 709
    761 823 887 953 1031 1109 1193 1289 1381 1493 1613 1741 1879 2029 2179 2357 2549 2753 2971
    3209 3469 3739 4027 4349 4703 5087 5503 5953 6427 6949 7517 8123 8783 9497 10273 11113
    12011 12983 14033 15173 16411 17749 19183 20753 22447 24281 26267 28411 30727 33223 35933
    38873 42043 45481 49201 53201 57557 62233 67307 72817 78779 85229 92203 99733 107897 116731
    126271 136607 147793 159871 172933 187091 202409 218971 236897 256279 277261 299951 324503
    351061 379787 410857 444487 480881 520241 562841 608903 658753 712697 771049 834181 902483
    976369 1056323 1142821 1236397 1337629 1447153 1565659 1693859 1832561 1982627 2144977
    2320627 2510653 2716249 2938679 3179303 3439651 3721303 4026031 4355707 4712381 5098259
    5515729 5967347 6456007 6984629 7556579 8175383 8844859 9569143 10352717 11200489 12117689
    13109983 14183539 15345007 16601593 17961079 19431899 21023161 22744717 24607243 26622317
    28802401 31160981 33712729 36473443 39460231 42691603 46187573 49969847 54061849 58488943
    63278561 68460391 74066549 80131819 86693767 93793069 101473717 109783337 118773397
    128499677 139022417 150406843 162723577 176048909 190465427 206062531 222936881 241193053
    260944219 282312799 305431229 330442829 357502601 386778277 418451333 452718089 489790921
    529899637 573292817 620239453 671030513 725980837 785430967 849749479 919334987 994618837
    1076067617 1164186217 1259520799 1362662261 1474249943 1594975441 1725587117 1866894511
    2019773507 2185171673 2364114217 2557710269 2767159799 2993761039 3238918481 3504151727
    3791104843 4101556399 4294967291 6442450933 8589934583
"""
BUCKET_PRIMES = tuple(map(int, BUCKET_PRIME_TABLE.split()))
# Its answers to requests below 14 (growth here never asks for fewer than 12).
SMALL_BUCKET_COUNTS = (2, 2, 2, 3, 5, 5, 7, 7, 11, 11, 11, 11, 13, 13)


class UnorderedMap:
    """A std::unordered_map keyed by non-negative 32-bit ints, as libstdc++ orders its entries:
    created empty with one bucket, the default hash (a key hashes to itself), the maximum load
    factor 1.0, and entries only added, never erased.

    The entries form one sequence, walked from its front; an entry belongs to the bucket
    key % bucket_count, and the entries of one bucket always stand together. A new key is placed
    directly in front of the entries of its bucket or, when its bucket has none, at the front of
    the whole sequence. Before it is placed, the map grows when the rehash policy says its
    buckets cannot hold one more entry, and then rebuilds the sequence by placing the old entries
    one by one, from front to back, by the same rule.
    """

    def __init__(self):
        self.bucket_count = 1
        self.growth_limit = 0  # entries the buckets hold before the policy decides again
        self._values = {}
        self._buckets = []  # buckets in sequence order, the front last
        self._members = {}  # bucket -> its keys, the front last

    def __contains__(self, key):
        return key in self._values

    def __getitem__(self, key):
        return self._values[key]

    def __setitem__(self, key, value):
        if key not in self._values:
            self._grow_for(len(self._values) + 1)
            self._place(key)
        self._values[key] = value

    def __len__(self):
        return len(self._values)

    def __iter__(self):
        for bucket in reversed(self._buckets):
            yield from reversed(self._members[bucket])

    def items(self):
        return [(key, self._values[key]) for key in self]

    def _place(self, key):
        bucket = key % self.bucket_count
        if bucket not in self._members:
            self._buckets.append(bucket)
            self._members[bucket] = []
        self._members[bucket].append(key)

    def _grow_for(self, wanted):
        # libstdc++'s _Prime_rehash_policy::_M_need_rehash with the load factor 1.0: a map
        # that never grew asks for at least 11 buckets, one that did for at least twice its count.
        if wanted <= self.growth_limit:
            return
        minimum = max(wanted, 11 if self.growth_limit == 0 else 0)
        if minimum < self.bucket_count:
            self.growth_limit = self.bucket_count
            return
        self._rehash(self._bucket_count_for(max(minimum + 1, 2 * self.bucket_count)))

    def _bucket_count_for(self, request):
        # _Prime_rehash_policy::_M_next_bkt: the table's first count not below the request.
        if request < len(SMALL_BUCKET_COUNTS):
            count = SMALL_BUCKET_COUNTS[request]
        else:
            count = BUCKET_PRIMES[bisect.bisect_left(BUCKET_PRIMES, request)]
        self.growth_limit = count
        return count

    def _rehash(self, bucket_count):
        old_sequence = list(self)
        self.bucket_count = bucket_count
        self._buckets, self._members = [], {}
        for key in old_sequence:
            self._place(key)


def as_float(value):
    """The float (32-bit) nearest value, as C++ converts a size to compare it with a load factor."""
    return struct.unpack("f", struct.pack("f", value))[0]


def next_prime(n):
    """The smallest prime not below n."""
    while n < 2 or any(n % d == 0 for d in range(2, math.isqrt(n) + 1)):
        n += 1
    return n


class LibcxxUnorderedMap(UnorderedMap):
    """The same map as libc++ orders its entries: created with no buckets, the default hash,
    the maximum load factor 1.0, entries only added.

    A new key is placed as in libstdc++ (in front of its bucket's entries, or at the front of the
    sequence). Before it, the map grows when one more entry would pass the load factor (compared
    as floats): to 2 buckets from none, else to the first prime not below twice the count plus
    one. Growing walks the old sequence from front to back and keeps it, but for an entry whose
    bucket already stands elsewhere than just before it: that entry moves to the front of its
    bucket's entries.
    """

    def __init__(self):
        super().__init__()
        self.bucket_count = 0

    def _grow_for(self, wanted):
        count = self.bucket_count
        if count != 0 and not as_float(wanted) > as_float(count):
            return
        power_of_two = count > 2 and count & (count - 1) == 0
        request = max(2 * count + (not power_of_two), math.ceil(as_float(wanted)))
        if request == 1:
            request = 2
        elif request & (request - 1):
            request = next_prime(request)
        if request > count:
            self._rehash(request)

    def _rehash(self, bucket_count):
        old_sequence = list(self)
        self.bucket_count = bucket_count
        buckets, members, previous = [], {}, None  # in sequence order, front first
        for key in old_sequence:
            bucket = key % bucket_count
            if bucket not in members:
                buckets.append(bucket)
                members[bucket] = deque([key])
                previous = bucket
            elif bucket == previous:
                members[bucket].append(key)
            else:
                members[bucket].appendleft(key)
        self._buckets = buckets[::-1]
        self._members = {bucket: list(reversed(keys)) for bucket, keys in members.items()}


# The model of each standard library's map, by name, and the one that the rules above use: that
# of the library the module is built against, which the tests' conftest chooses.
MAP_MODELS = {"libstdc++": UnorderedMap, "libc++": LibcxxUnorderedMap}
map_model = UnorderedMap


# ---- The levels of a sweep


def level_entries(model):
    """The neighbour entries of each level of the sweep order: a node's level is one more than
    the highest level among its neighbours visited before it in a sweep, 0 when it has none."""
    adjacency, _, strength, _ = model
    level = [-1] * len(adjacency)
    entries = []
    for u in reversed(strength_order(strength)):
        own = max((level[v] for v in adjacency[u]), default=-1) + 1
        level[u] = own
        if own == len(entries):
            entries.append(0)
        entries[own] += len(adjacency[u])
    return entries
