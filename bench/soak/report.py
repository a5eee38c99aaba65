"""The soak's table of /proc figures and its verdict."""

# RSS may grow by this much past the figure after the first drop cycle
# (allocator warm-up is over by then) before the growth counts as a leak.
RSS_SLACK_KIB = 2048
RSS_SLACK_FRACTION = 0.10

# (field, width); a negative width aligns left.
COLUMNS = [("elapsed_s", 9), ("phase", -8), ("fds", 4), ("threads", 7), ("rss_kib", 8), ("hwm_kib", 8),
           ("ok", 7), ("in_drop", 7), ("errors", 6), ("open", 5), ("ds_open", 7)]


def table(samples):
    def row(values):
        return " ".join(f"{v:<{-w}}" if w < 0 else f"{v:>{w}}" for v, (_, w) in zip(values, COLUMNS))
    lines = [row([name for name, _ in COLUMNS])]
    lines += [row([s.get(name, "") for name, _ in COLUMNS]) for s in samples]
    return "\n".join(lines)


def rss_trend(quiet):
    """Least-squares slope of RSS (KiB per drop cycle) over the quiet samples
    taken after each reconnect, or None with fewer than three."""
    ys = [s["rss_kib"] for s in quiet if s["phase"].startswith("drop")]
    if len(ys) < 3:
        return None
    n = len(ys)
    mean_x, mean_y = (n - 1) / 2, sum(ys) / n
    return (sum((x - mean_x) * (y - mean_y) for x, y in enumerate(ys))
            / sum((x - mean_x) ** 2 for x in range(n)))


def verdict(samples, outcomes, anomalies, agent_status, malformed):
    """Checks as (passed, text); the soak passes when all pass."""
    quiet = [s for s in samples if s["phase"] != "run"]
    start, end = quiet[0], quiet[-1]
    checks = []
    if end["phase"] != "end":
        checks.append((False, "the run did not reach its end sample"))

    off = [f"{s['phase']}={s['fds']}" for s in quiet if s["fds"] != start["fds"]]
    checks.append((not off, f"descriptors: start {start['fds']}, end {end['fds']}"
                            + (f"; quiet samples off the start level: {', '.join(off)}" if off else "")))
    checks.append((end["threads"] == start["threads"],
                   f"threads: start {start['threads']}, end {end['threads']}"))

    after_warmup = next((s for s in quiet if s["phase"].startswith("drop")), start)
    limit = max(RSS_SLACK_KIB, RSS_SLACK_FRACTION * after_warmup["rss_kib"])
    growth = end["rss_kib"] - after_warmup["rss_kib"]
    slope = rss_trend(quiet)
    slope_text = "n/a" if slope is None else f"{slope:+.0f} KiB/cycle"
    checks.append((growth <= limit,
                   f"RSS: start {start['rss_kib']} KiB, after first drop cycle {after_warmup['rss_kib']} KiB, "
                   f"end {end['rss_kib']} KiB (growth {growth:+d} KiB, limit {limit:.0f}; trend {slope_text}); "
                   f"VmHWM end {end['hwm_kib']} KiB"))

    totals = outcomes.totals()
    checks.append((totals["errors"] == 0 and totals["ok"] > 0,
                   f"traffic: {totals['ok']} connections verified, {outcomes.bytes_verified} bytes echoed intact, "
                   f"{totals['in_drop']} cut by link drops, {totals['errors']} errors"))
    checks.append((end.get("ds_open", 0) == 0,
                   f"data source connections the agent left open at the end: {end.get('ds_open', 0)}"))
    checks.append((agent_status is None, "agent running at the end" if agent_status is None
                   else f"agent exited with status {agent_status}"))
    checks.append((not malformed, f"malformed agent log lines: {len(malformed)}"))
    checks.append((not anomalies, f"control anomalies: {len(anomalies)}"))
    return checks
