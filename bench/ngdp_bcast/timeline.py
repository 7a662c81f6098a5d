#!/usr/bin/env python3
"""Where a lossy broadcast run's time goes: reads the recovery traces of the
sending and the receiving daemon (ZOXQM_NGDP_TRACE, see
qmd/ngdp/ngdp_trace.h) and prints

  - the run: first and last data sent, first hole, last hole filled;
  - each request cycle: when it started, its request passes (time from the
    cycle's start, repeated or not, exponent, numbers asked for), the
    resends of each round of the chain (first answers, then the repeats at
    the ends of the sender's holds), the monitor's waits, and how much of
    the cycle the schedule of the protocol accounts for;
  - per hole: how often it was resent (the chain), requests absorbed by a
    fresh hold or asked for after the sender let it go, the time from its
    opening to its filling;
  - the receiver's held bytes over time.

    timeline.py <sender trace> <receiver trace>
"""
import collections
import sys

HOLD = 1.0  # the sender's hold: 20 ticks of 0.05 s


def read(path, kinds):
    events = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 2 or parts[0] not in kinds:
                continue
            events.append((float(parts[1]), parts[0], [int(x) for x in parts[2:]]))
    events.sort(key=lambda e: e[0])
    return events


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    snd = read(sys.argv[1], {"sq", "sr", "sf", "sa", "sg", "sh", "sb", "sd"})
    rcv = read(sys.argv[2], {"rg", "rf", "rq", "rp", "rm", "re", "rl", "rr", "rt", "rh"})
    sd = [e for e in snd if e[1] == "sd"]
    if not sd or not rcv:
        sys.exit("no data in the traces")
    t0 = sd[0][0]

    def rel(t):
        return t - t0

    opened = {}   # hole -> time opened
    filled = {}   # hole -> time filled
    asked = collections.defaultdict(list)   # hole -> request times
    resent = collections.defaultdict(list)  # hole -> (time, kind) of resends
    absorbed = collections.Counter()
    gone = 0
    for t, k, v in rcv:
        if k == "rg":
            for n in range(v[0], v[1] + 1):
                opened.setdefault(n, t)
        elif k == "rf":
            filled.setdefault(v[0], t)
        elif k == "rq":
            for n in v:
                asked[n].append(t)
    for t, k, v in snd:
        if k in ("sr", "sh"):
            resent[v[0]].append((t, k))
        elif k == "sa":
            absorbed[v[0]] += 1
        elif k == "sg":
            gone += 1

    last_fill = max(filled.values()) if filled else None
    print("run (seconds from the first data packet sent):")
    print("  data sent until        %7.3f  (%d packets)" % (rel(sd[-1][0]), sd[-1][2][0] - sd[0][2][0] + 1000))
    if opened:
        print("  first hole opened      %7.3f" % rel(min(opened.values())))
    if last_fill is not None:
        print("  last hole filled       %7.3f" % rel(last_fill))
    print("  holes %d, filled %d, resends %d (on request %d, at a hold's end %d), requests absorbed %d,"
          " asked for after release %d" % (
              len(opened), len(filled), sum(len(r) for r in resent.values()),
              sum(1 for r in resent.values() for x in r if x[1] == "sr"),
              sum(1 for r in resent.values() for x in r if x[1] == "sh"),
              sum(absorbed.values()), gone))

    # Request cycles, from the receiver's own steps.
    cycles = []
    cur = None
    for t, k, v in rcv:
        if k == "rg" and v[2] == 1:
            cur = {"start": t, "passes": [], "monitor": [], "end": None, "from": v[0]}
            cycles.append(cur)
        elif k == "re":
            if cur is not None:
                cur["end"] = t
                cur["upto"] = v[1]
            # A restart for the holes beyond requested-up-to.
            cur = None
            if v[0] <= v[2]:
                cur = {"start": t, "passes": [], "monitor": [], "end": None, "from": v[0]}
                cycles.append(cur)
        elif k == "rl" and cur is not None:
            cur["gaveup"] = v[1]
        elif cur is not None and k == "rp":
            cur["passes"].append((t, v))
        elif cur is not None and k == "rq":
            cur.setdefault("firstRequest", t)
        elif cur is not None and k == "rm":
            cur["monitor"].append((t, v[0]))

    chain = {n: len(resent.get(n, [])) for n in opened}
    print("\nrequest cycles (times from the cycle's start):")
    parts = collections.Counter()
    for i, c in enumerate(cycles):
        end = c["end"] if c["end"] is not None else last_fill
        if end is None or not c["passes"]:
            continue
        upto = c.get("upto", max(v[3] for _, v in c["passes"]))
        holes = [n for n in opened if c["from"] <= n <= upto]
        levels = max((chain[n] for n in holes), default=0)
        delay = c.get("firstRequest", c["passes"][0][0]) - c["start"]
        passes = " ".join("%.3f%s%d:%d" % (t - c["start"], "r" if v[0] else "f", v[1], v[4])
                          for t, v in c["passes"])
        # The rounds of resends of this cycle's holes: round k's first and
        # last send.
        rounds = collections.defaultdict(list)
        for n in holes:
            for j, (t, _) in enumerate(resent.get(n, [])):
                rounds[j].append(t)
        round_text = " ".join("%d:%.3f-%.3f" % (j + 1, min(ts) - c["start"], max(ts) - c["start"])
                              for j, ts in sorted(rounds.items()))
        dur = end - c["start"]
        # The schedule: the request delay drawn, then one hold per resend
        # that was lost again. Besides: putting the first answers on the
        # wire (5% of the traffic, at the link's rate), and the rest
        # (transit, the monitor's 0.1 s steps, our own time).
        holds = max(0, levels - 1) * HOLD
        spread = max(rounds[0]) - min(rounds[0]) if rounds else 0.0
        rest = dur - delay - holds - spread
        parts["request delays"] += delay
        parts["holds"] += holds
        parts["first answers on the wire"] += spread
        parts["the rest"] += rest
        print("  cycle %d at %7.3f: %5d holes (%d..%d), %.3f s; request delay %.3f; longest chain %d;"
              " first answers over %.3f; rest %.3f" % (i + 1, rel(c["start"]), len(holes), c["from"],
                                                      upto, dur, delay, levels, spread, rest))
        print("     passes (at, f/r exponent: numbers): %s" % passes)
        print("     resend rounds (first-last): %s" % round_text)
        waits = [t - c["start"] for t, prog in c["monitor"] if prog == 0]
        if waits:
            print("     monitor gave up waiting at: %s" % " ".join("%.3f" % w for w in waits))
    if cycles:
        print("  from the first data to the first cycle %.3f s; the cycles: %s" % (
            rel(cycles[0]["start"]), ", ".join("%s %.3f s" % (k, parts[k]) for k in (
                "request delays", "holds", "first answers on the wire", "the rest"))))

    hist = collections.Counter(chain.values())
    print("\nresends per hole: %s" % ", ".join("%d: %d" % kv for kv in sorted(hist.items())))
    many = [n for n in opened if len(asked.get(n, [])) > max(1, chain[n])]
    print("holes asked for more often than resent: %d" % len(many))
    waits = sorted(filled[n] - opened[n] for n in filled if n in opened)
    if waits:
        def q(p):
            return waits[min(len(waits) - 1, int(p * len(waits)))]
        print("hole open -> filled: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f s" % (q(.5), q(.9), q(.99), waits[-1]))

    rh = [e for e in rcv if e[1] == "rh"]
    if rh:
        peak = max(rh, key=lambda e: e[2][0])
        print("\nheld by the receiver: peak %.1f MB (%d entries) at %.3f" % (
            peak[2][0] / 1e6, peak[2][1], rel(peak[0])))
        step, nxt = 0.5, None
        line = []
        for t, _, v in rh:
            if nxt is None or t >= nxt:
                line.append("%.1f:%.0f" % (rel(t), v[0] / 1e6))
                nxt = t + step
        print("  MB held over time: " + " ".join(line))


if __name__ == "__main__":
    main()
