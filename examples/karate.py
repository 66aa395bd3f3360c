"""Communities in Zachary's karate club, set against the split the club really went through.

In the 1970s a university karate club of 34 members fell out over a dispute between its
instructor, "Mr. Hi", and its administrator, "Officer", and broke in two. Wayne Zachary had
recorded who was friends with whom outside the club (78 friendships); this script finds
communities in that network with ORVI_Core and lines them up with the two factions.

    make demo                       # or, inside the project's venv:
    python examples/karate.py
"""

from collections import Counter
from dataclasses import dataclass

from _orvi_core import ORVI_Core

MEMBERS = 34

# The 78 friendships, members numbered 0 to 33 (the numbering of networkx's karate_club_graph).
EDGES = [
    (0, 1), (0, 2), (0, 3), (0, 4), (0, 5), (0, 6), (0, 7), (0, 8),
    (0, 10), (0, 11), (0, 12), (0, 13), (0, 17), (0, 19), (0, 21), (0, 31),
    (1, 2), (1, 3), (1, 7), (1, 13), (1, 17), (1, 19), (1, 21), (1, 30),
    (2, 3), (2, 7), (2, 8), (2, 9), (2, 13), (2, 27), (2, 28), (2, 32),
    (3, 7), (3, 12), (3, 13),
    (4, 6), (4, 10),
    (5, 6), (5, 10), (5, 16),
    (6, 16),
    (8, 30), (8, 32), (8, 33),
    (9, 33),
    (13, 33),
    (14, 32), (14, 33),
    (15, 32), (15, 33),
    (18, 32), (18, 33),
    (19, 33),
    (20, 32), (20, 33),
    (22, 32), (22, 33),
    (23, 25), (23, 27), (23, 29), (23, 32), (23, 33),
    (24, 25), (24, 27), (24, 31),
    (25, 31),
    (26, 29), (26, 33),
    (27, 33),
    (28, 31), (28, 33),
    (29, 32), (29, 33),
    (30, 32), (30, 33),
    (31, 32), (31, 33),
    (32, 33),
]  # fmt: skip

HI, OFFICER = "Mr. Hi", "Officer"
FACTION_NAMES = (HI, OFFICER)
LEADERS = {0: "Mr. Hi himself", 33: "the Officer himself"}

# The faction each member sided with after the split, member 0 (Mr. Hi himself) first.
FACTIONS = (
    HI, HI, HI, HI, HI, HI,                                 # 0 - 5
    HI, HI, HI, OFFICER, HI, HI,                            # 6 - 11
    HI, HI, OFFICER, OFFICER, HI, HI,                       # 12 - 17
    OFFICER, HI, OFFICER, HI, OFFICER, OFFICER,             # 18 - 23
    OFFICER, OFFICER, OFFICER, OFFICER, OFFICER, OFFICER,   # 24 - 29
    OFFICER, OFFICER, OFFICER, OFFICER,                     # 30 - 33 (33 is the Officer)
)  # fmt: skip


@dataclass(frozen=True)
class LineUp:
    """How communities line up with factions.

    counts[c][f] is the number of members of community c in faction f (every faction present);
    majority[c] is the faction holding more than half of community c, or None on an even split;
    agreeing is the number of members whose community's majority faction is their own.
    """

    counts: dict[int, dict[str, int]]
    majority: dict[int, str | None]
    agreeing: int


def line_up(communities, factions=FACTIONS):
    """Cross-tabulates a {member: community} dict against the per-member faction sequence."""
    tally = {c: Counter() for c in sorted(set(communities.values()))}
    for member, community in communities.items():
        tally[community][factions[member]] += 1
    names = list(dict.fromkeys(factions))  # factions in first-seen order
    counts = {c: {f: t[f] for f in names} for c, t in tally.items()}
    majority = {}
    for c, row in counts.items():
        leader = max(row, key=row.get)
        majority[c] = leader if 2 * row[leader] > sum(row.values()) else None
    agreeing = sum(majority[c] == factions[m] for m, c in communities.items())
    return LineUp(counts, majority, agreeing)


def main():
    """Runs the detection, prints both tables and returns the {member: community} dict."""
    communities = ORVI_Core(MEMBERS, EDGES).fit_predict()
    result = line_up(communities)
    print(f"Zachary's karate club: {MEMBERS} members, {len(EDGES)} friendships")
    print(f"ORVI_Core finds {len(result.counts)} communities\n")

    print("member  community  faction")
    for member in range(MEMBERS):
        community = communities[member]
        faction = FACTIONS[member]
        notes = [LEADERS[member]] if member in LEADERS else []
        majority = result.majority[community]
        if majority != faction:
            notes.append(
                f"most of community {community} sided with {majority}"
                if majority
                else f"community {community} is split evenly"
            )
        note = f"   ({'; '.join(notes)})" if notes else ""
        print(f"{member:>6}  {community:>9}  {faction:<7}{note}".rstrip())

    header = "".join(f"  {f:>7}" for f in FACTION_NAMES)
    print(f"\ncommunity  size{header}  majority")
    for c, row in result.counts.items():
        cells = "".join(f"  {row[f]:>7}" for f in FACTION_NAMES)
        print(f"{c:>9}  {sum(row.values()):>4}{cells}  {result.majority[c] or '(even)'}")
    totals = "".join(f"  {FACTIONS.count(f):>7}" for f in FACTION_NAMES)
    print(f"{'all':>9}  {MEMBERS:>4}{totals}")

    share = result.agreeing / MEMBERS
    print(
        f"\n{result.agreeing} of {MEMBERS} members ({share:.0%}) sit in a community whose "
        "majority faction is their own."
    )
    return communities


if __name__ == "__main__":
    main()
