"""The Markdown page of the benchmark's results."""

from __future__ import annotations

from statistics import median
from typing import Iterable

import expected_round_trips
import key_sets
from key_sets import CREDENTIALS_PER_RELYING_PARTY
from latency_model import LATENCY_MS, RATIONALE
from round_trips import INIT, beyond, ctap_count, describe, difference, simulated_seconds

FIRST_SCREEN_GOAL_MS = 50
# "Within a few seconds whatever is attached", taken as at most this.
UNANSWERING_GOAL_SECONDS = 5
MEMORY_GOAL_KIB = 10 * 1024
# "No growth of the process" for a PIN line of any length, taken as this much at most.
LONG_LINE_GROWTH_GOAL_KIB = 1024


def _ms(seconds: float) -> str:
    milliseconds = seconds * 1000
    return f"{milliseconds:.0f} ms" if milliseconds >= 100 else f"{milliseconds:.1f} ms"


def _mib(kib: float) -> str:
    return f"{kib / 1024:.1f} MiB"


def _median_of(runs: Iterable[dict], key: str) -> float:
    return median(run[key] for run in runs)


def _cpu_median(runs: list[dict]) -> float:
    return median(run["userSeconds"] + run["systemSeconds"] for run in runs)


def _table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


def _round_trip_cell(summary: dict) -> str:
    commands = summary["commands"]
    if not commands:
        return "none"
    vendor = sum(count for name, count in commands.items() if name.startswith("vendor."))
    cell = f"{ctap_count(summary)} CTAP + {commands.get(INIT, 0)} INIT"
    if vendor:
        cell += f" + {vendor} vendor"
    return cell + f" ({summary['hidFramesIn']} / {summary['hidFramesOut']} frames)"


def _same_in_every_run(runs: list[dict]) -> dict:
    summaries = [run["roundTrips"] for run in runs]
    if any(summary != summaries[0] for summary in summaries):
        raise RuntimeError("the round trips differ between runs of the same scenario")
    return summaries[0]


def _header(context: dict) -> list[str]:
    return [
        "# Benchmark results",
        "",
        f"Written by `scripts/bench` on {context['date']}. Build: `{context['buildDir']}`, "
        f"CMAKE_BUILD_TYPE={context['buildType']}. Machine: {context['cpu']}, {context['cores']} cores "
        f"(load average {context['load']} at the start), Linux {context['kernel']}; "
        f"libfido2 {context['libfido2']}, fido2-token from fido2-tools {context['fido2Tools']}.",
        "",
        "The program and the peer run against the same simulated keys (`scripts/with-simulated-keys`): "
        "maker's keys on the virtual hidraw bus, so HID only, with no PC/SC service unless said otherwise. "
        "Times are measured inside the runner's command, after the keys are up; the equipment's start-up "
        "is not in them. Every process runs on a pseudo-terminal of its own and is started with "
        "posix_spawn and reaped with wait4.",
        "",
    ]


def _latency_section() -> list[str]:
    rows = [[f"`{name}`", f"{LATENCY_MS[name]} ms", RATIONALE[name]] for name in LATENCY_MS]
    return ["## Key latency", "",
            "Each key answers after this long per command class (the key file's `latencyMs`), "
            "for the program and the peer alike. CTAPHID INIT and the HID frames themselves cost "
            "no simulated time.", ""] + _table(["Class", "Latency", "Why"], rows) + [""]


def _readers_cell(readers: int) -> str:
    return "none" if readers == 0 else f"{readers} empty readers"


def _first_screen_section(results: list[dict]) -> list[str]:
    rows = []
    for result in results:
        program, peer, baseline = result["program"], result["peer"], result["baseline"]
        trips = _same_in_every_run(program)
        rows.append([
            str(result["keys"]), _readers_cell(result["readers"]), str(len(program)),
            _ms(_median_of(program, "wallSeconds")),
            _ms(simulated_seconds(trips["commands"])) if trips["commands"] else "none",
            _ms(_cpu_median(program)), _round_trip_cell(trips),
            _mib(max(run["peakRssKiB"] for run in program)),
            f"{_ms(_median_of(peer, 'wallSeconds'))} / {_ms(_cpu_median(peer))}",
            f"{_ms(_median_of(baseline, 'wallSeconds'))} / {_ms(_cpu_median(baseline))}",
        ])
    lines = ["## Time to the first screen", "",
             "From the program's start to the prompt of its key list (wall time), and the process's own "
             "CPU time, user + system, from the rusage of the child reaped after \"E\". Medians; the first "
             "run of each kind is a warm-up and is not counted. The round trips are those of all keys "
             "together, the same in every run; the key latency is what the keys spent in their simulated "
             "latencies on them. The PC/SC service is a private pcscd with vpcd readers; without one, "
             "the client library finds no daemon. The peak resident set is VmHWM at the first screen. "
             "For scale: the peer's device listing `fido2-token -L` (which only lists the nodes: no "
             "round trip to a key, no identity, no PIN state) and `/bin/true`, started and reaped the "
             "same way (the cost of any process here).", ""]
    lines += _table(["Maker's keys", "PC/SC service", "Runs", "Wall", "of it key latency", "CPU",
                     "Round trips", "Peak resident set", "`fido2-token -L` wall / CPU",
                     "`/bin/true` wall / CPU"], rows)
    return lines + [""] + _first_screen_round_trips(results)


def _first_screen_round_trips(results: list[dict]) -> list[str]:
    per_key = next((result for result in results if result["keys"] == 1), None)
    if per_key is None:
        return []
    deviations = [(result["keys"], difference(_same_in_every_run(result["program"])["commands"],
                                              expected_round_trips.first_screen(result["keys"])))
                  for result in results]
    verdict = ("These are exactly the round trips the design calls for."
               if not any(deviation for _, deviation in deviations) else
               "Counts that differ from the design: " + "; ".join(
                   f"{keys} keys: {describe(deviation)}" for keys, deviation in deviations if deviation) + ".")
    return ["Per key the program makes " + describe(_same_in_every_run(per_key["program"])["commands"])
            + ": one open by libfido2 (INIT, getInfo) that reads the authenticator information "
            "(getInfo) and the PIN state the key list shows (getPINRetries), then, once libfido2 has "
            "closed the key, the vendor command for the serial number (INIT on the program's own "
            f"channel, vendor). {verdict} With the latencies above they cost "
            f"{_ms(simulated_seconds(expected_round_trips.first_screen(1)))} per key, "
            f"{LATENCY_MS['clientPin']} ms of it for getPINRetries alone, which the `clientPin` class "
            "overcharges (a real key answers it in a few ms). The rest of the wall time is the "
            "process itself, the HID traffic and the simulator's own work (Python).", ""]


def _unanswering_section(result: dict) -> list[str]:
    program = result["program"]
    silent = key_sets.SILENT_MAKERS_KEYS
    return ["## Keys that never answer", "",
            f"The first screen beside one maker's key that answers and {silent + 1} that keep a host "
            f"waiting without end: {silent - 1} maker's keys and a maker's token that answer getInfo "
            "with keep-alives for ever, and another maker's key that never answers CTAPHID INIT. The "
            "program never opens the other maker's key and gives each of its own two seconds for its "
            "whole part of the first screen (`keyListingLimit` in `fido/time_limits.h`), then leaves "
            "it out. The keys are probed side by side, each on a thread of its own: the first screen "
            "takes as long as the slowest key, not as long as all of them.", ""] + _table(
        ["Runs", "Wall", "CPU", "Keys listed"],
        [[str(len(program)), _ms(_median_of(program, "wallSeconds")), _ms(_cpu_median(program)),
          f"1 of {silent + 2}"]]) + [""]


def _listing_label(result: dict) -> str:
    return str(result["relyingParties"]) + ("" if result["latency"] else ", key answering at once")


def _key_time(result: dict, trips: dict) -> str:
    return _ms(simulated_seconds(trips["commands"]) if result["latency"] else 0)


def _listing_rows(results: list[dict]) -> list[list[str]]:
    rows = []
    for result in results:
        program, peer = result["program"], result["peer"]
        program_wall, peer_wall = _median_of(program, "wallSeconds"), _median_of(peer, "wallSeconds")
        program_trips, peer_trips = _same_in_every_run(program), _same_in_every_run(peer)
        extra = beyond(program_trips["commands"], _expected_program(result))
        rows.append([
            _listing_label(result), str(result["credentials"]), str(len(program)),
            f"{_ms(program_wall)} ({_key_time(result, program_trips)})",
            f"{_ms(peer_wall)} ({_key_time(result, peer_trips)})",
            f"{peer_wall / program_wall:.2f}",
            _round_trip_cell(program_trips), _round_trip_cell(peer_trips),
            describe(extra) or "none",
        ])
    return rows


def _expected_program(result: dict) -> dict:
    return expected_round_trips.program_listing(result["relyingParties"], CREDENTIALS_PER_RELYING_PARTY)


def _expected_peer(result: dict) -> dict:
    return expected_round_trips.peer_listing(result["relyingParties"], CREDENTIALS_PER_RELYING_PARTY)


def _composition_rows(results: list[dict]) -> list[list[str]]:
    names = sorted({name for result in results for side in ("program", "peer")
                    for name in _same_in_every_run(result[side])["commands"]})
    rows = []
    for name in names:
        row = [name]
        for side in ("program", "peer"):
            for result in results:
                row.append(str(_same_in_every_run(result[side])["commands"].get(name, 0)))
        rows.append(row)
    return rows


def _program_listing_verdict(results: list[dict]) -> str:
    deviations = [(result["relyingParties"],
                   difference(_same_in_every_run(result["program"])["commands"], _expected_program(result)))
                  for result in results]
    if not any(deviation for _, deviation in deviations):
        return "The program's counts are exactly these."
    return "The program's counts differ: " + "; ".join(
        f"N={count}: {describe(deviation)}" for count, deviation in deviations if deviation) + "."


def _listing_section(results: list[dict]) -> list[str]:
    lines = ["## Credential listing", "",
             f"One maker's key with N relying parties of {CREDENTIALS_PER_RELYING_PARTY} credentials each. "
             "The program: from the PIN being sent to the credential list being shown (the key was "
             "selected and checked before). The peer: `fido2-token -L -r`, then `fido2-token -L -k RP` for "
             "every relying party, each call from its start to its exit, PIN typed on its terminal, times "
             "added up. Medians of the runs; sides alternate. In brackets, the part of it the key spent "
             "in its simulated latencies. The key's counters are reset before each side; frames are HID "
             "reports in / out. The last row repeats the largest listing with a key that answers at "
             "once: what is left is the host's side (process starts, libfido2's ECDH and HID traffic), "
             "the simulator's own work, and the pace of the key's reports: a simulated HID key sends at "
             "most one a millisecond after a burst of 16, as a full-speed USB key's interrupt endpoint "
             "does, and that pace is what bounds the program here.", ""]
    lines += _table(["N", "Credentials", "Runs", "Program", "Peer", "Peer / program", "Program round trips",
                     "Peer round trips", "Program's round trips beyond the design"], _listing_rows(results))
    # The keys without latency answer the same commands.
    modelled = [result for result in results if result["latency"]]
    sizes = [str(result["relyingParties"]) for result in modelled]
    lines += ["", "Round trips by command, as the key counted them:", ""]
    lines += _table(["Command"] + [f"program N={n}" for n in sizes] + [f"peer N={n}" for n in sizes],
                    _composition_rows(modelled))
    peer_extra = [beyond(_same_in_every_run(r["peer"])["commands"], _expected_peer(r)) for r in modelled]
    lines += ["",
              "What the design calls for, with N relying parties of k credentials: open the key once "
              "(INIT, getInfo), check that it is still the key that was listed (its authenticator "
              "information, getInfo; its serial number on the program's own channel, INIT and vendor), "
              "list the relying parties with the PIN (a key agreement and a PIN token, "
              "then enumerateRPsBegin and N - 1 enumerateRPsGetNextRP), then for each relying party the "
              "credentials with the PIN (a key agreement, a PIN token, enumerateCredentialsBegin and "
              "k - 1 enumerateCredentialsGetNextCredential). libfido2 takes a fresh PIN token for every "
              "PIN-taking call. " + _program_listing_verdict(results),
              "",
              "The peer does the same work in N + 1 processes, each of which opens the key (INIT, "
              "getInfo): N opens more than the program. Beyond that it makes "
              + "; ".join(f"N={r['relyingParties']}: {describe(extra) or 'nothing'}"
                          for r, extra in zip(modelled, peer_extra))
              + ". fido2-token 1.12 first tries every call without a PIN, for "
              "which libfido2 makes a key agreement and then gives up with FIDO_ERR_PIN_REQUIRED before "
              "sending the command (the key agreement is counted at the PIN prompt, before the PIN is "
              "typed). So the program is ahead by one open and one key agreement per call, about "
              f"{LATENCY_MS['getInfo'] + LATENCY_MS['clientPin']} ms of key time plus a process start "
              "each.", ""]
    return lines


def _memory_section(results: list[dict]) -> list[str]:
    rows = []
    for result in results:
        make_up = result["residentSetKiB"]
        rows.append([
            result["name"], str(result["keys"]), str(result["credentials"]),
            _mib(result["peakRssKiB"]), _mib(make_up["Rss"]), _mib(make_up["Anonymous"]),
            _mib(make_up["Rss"] - make_up["Anonymous"]),
            f"{result['heapPeak'].useful_bytes / 1024:.0f} KiB "
            f"({result['heapPeak'].total_bytes / 1024:.0f} KiB with overhead)",
        ])
    lines = ["## Peak memory", "",
             "A whole dialogue: key list, first key, PIN, credential list, delete the first credential, "
             "back to the list (key check, PIN again), exit. The peak resident set is the program's "
             "VmHWM, read on the last credential list before \"E\" (the exit only frees). The child's "
             "rusage `ru_maxrss` is not used: Linux carries into it the high-water mark of the address "
             "space the child had before its exec, which is the spawning Python's (here it reads "
             + ", ".join(_mib(result["rusageMaxRssKiB"]) for result in results) + "). The make-up is "
             "`/proc/PID/smaps_rollup` at the same moment; the heap peak is from a second run of the "
             "same dialogue under `valgrind --tool=massif`.", ""]
    lines += _table(["Key set", "Keys listed", "Credentials", "Peak resident set", "Resident set at the end",
                     "anonymous", "file-backed (libraries)", "Heap peak (massif)"], rows)
    heap_kib = max(result["heapPeak"].total_bytes for result in results) / 1024
    lines += ["", "The resident set is mostly the pages of the shared libraries the program maps "
              "(libcrypto, libstdc++, libfido2, libudev, libpcsclite, libc and the simulated bus's "
              "preload library), most of them shared with other processes; it grows as code is first "
              "used, so its peak comes at the end of the dialogue. The program's own heap peaks at "
              f"{heap_kib:.0f} KiB with the allocator's overhead.", ""]
    return lines


def _line_label(length: int) -> str:
    return f"{length >> 20} MiB" if length % (1 << 20) == 0 else f"{length / 1e6:g} MB"


def _long_line_growths(runs: dict) -> dict[int, float]:
    """Per line length, the median peak resident set less the normal dialogue's, in KiB."""
    normal = _median_of(runs["normal"], "peakRssKiB")
    return {int(length): _median_of(results, "peakRssKiB") - normal
            for length, results in runs.items() if length != "normal"}


def _long_line_section(runs: dict) -> list[str]:
    normal = _median_of(runs["normal"], "peakRssKiB")
    rows = [["none (the normal dialogue)", str(len(runs["normal"])), "", "", _mib(normal), ""]]
    for length, results in runs.items():
        if length == "normal":
            continue
        seconds = _median_of(results, "readingSeconds")
        peak = _median_of(results, "peakRssKiB")
        rows.append([_line_label(int(length)), str(len(results)), _ms(seconds),
                     f"{int(length) / seconds / 1e6:.0f} MB/s", _mib(peak), f"{peak - normal:+.0f} KiB"])
    lines = ["## A PIN line of megabytes", "",
             "The program with standard input and output pipes: key list, the first key, at the PIN prompt "
             "a line of the given length (a paste gone wrong, a file fed to the prompt), refused with the "
             "length rule's answer, then the right PIN, the credential list and \"E\"; and the same "
             "dialogue without the long line. The reading time is from the first byte of the line written "
             "to the answer read; the peak resident set is the program's VmHWM on the credential list. "
             "Medians; the sides alternate after a warm-up.", ""]
    lines += _table(["PIN line", "Runs", "Reading time", "Rate", "Peak resident set", "Beyond the normal dialogue"],
                    rows)
    return lines + [""]


def _goals_section(first_screen: list[dict], unanswering: dict, listing: list[dict],
                   memory: list[dict], long_lines: dict) -> list[str]:
    # The slower of the runs without keys, with and without a PC/SC service.
    no_key = max((result for result in first_screen if result["keys"] == 0),
                 key=lambda result: _cpu_median(result["program"]))
    no_key_cpu = _cpu_median(no_key["program"])
    no_key_wall = _median_of(no_key["program"], "wallSeconds")
    ratios = [_median_of(r["peer"], "wallSeconds") / _median_of(r["program"], "wallSeconds") for r in listing]
    extra = [beyond(_same_in_every_run(r["program"])["commands"], _expected_program(r)) for r in listing]
    unanswering_wall = _median_of(unanswering["program"], "wallSeconds")
    peak = max(result["peakRssKiB"] for result in memory)
    heap = max(result["heapPeak"].total_bytes for result in memory) / 1024
    rows = [
        ["The listing is no slower than the peer doing the same work",
         "peer / program " + ", ".join(f"{ratio:.2f}" for ratio in ratios),
         "met" if all(ratio >= 1 for ratio in ratios) else "missed"],
        ["The listing makes no round trip beyond those the design calls for",
         "extra round trips: " + ", ".join(describe(e) or "none" for e in extra),
         "met" if not any(extra) else "missed"],
        [f"First screen with no key in well under {FIRST_SCREEN_GOAL_MS} ms of the process's own time",
         f"CPU {_ms(no_key_cpu)} (wall {_ms(no_key_wall)}), PC/SC service: "
         f"{_readers_cell(no_key['readers'])}; \"well under\" taken as at most half",
         "met" if no_key_cpu * 1000 < FIRST_SCREEN_GOAL_MS / 2 else
         ("under the limit, not well under" if no_key_cpu * 1000 < FIRST_SCREEN_GOAL_MS else "missed")],
        [f"The first screen within a few seconds whatever is attached (at most {UNANSWERING_GOAL_SECONDS} s)",
         f"wall {_ms(unanswering_wall)} beside {key_sets.SILENT_MAKERS_KEYS + 1} keys that never finish answering",
         "met" if unanswering_wall <= UNANSWERING_GOAL_SECONDS else "missed"],
        [f"Peak memory under {MEMORY_GOAL_KIB // 1024} MiB, taken as the peak resident set over a whole dialogue",
         f"peak resident set {_mib(peak)}, heap peak {heap:.0f} KiB",
         "met" if peak < MEMORY_GOAL_KIB else "missed"],
        [f"A PIN line of any length: the too-long answer with the peak resident set within "
         f"{LONG_LINE_GROWTH_GOAL_KIB // 1024} MiB of a normal dialogue's",
         "; ".join(f"{_line_label(length)}: {growth:+.0f} KiB, read in "
                   f"{_ms(_median_of(long_lines[str(length)], 'readingSeconds'))}"
                   for length, growth in _long_line_growths(long_lines).items()),
         "met" if all(growth <= LONG_LINE_GROWTH_GOAL_KIB for growth in _long_line_growths(long_lines).values())
         else "missed"],
    ]
    return ["## Goals", ""] + _table(["Goal", "Measured", "Result"], rows) + [""]


def render(context: dict, first_screen: list[dict], unanswering: dict, listing: list[dict],
           memory: list[dict], long_lines: dict) -> str:
    lines = _header(context)
    lines += _goals_section(first_screen, unanswering, listing, memory, long_lines)
    lines += _latency_section()
    lines += _first_screen_section(first_screen)
    lines += _unanswering_section(unanswering)
    lines += _listing_section(listing)
    lines += _memory_section(memory)
    lines += _long_line_section(long_lines)
    return "\n".join(lines).rstrip() + "\n"
