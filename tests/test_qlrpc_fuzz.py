"""No reply crashes the client, makes it allocate beyond a fixed multiple of the reply's size,
decodes past the decoder's time bound, runs anything outside its checks, or decodes to a value
other than the host gives for the same bytes: hand-made attacks on every route and a short
seeded run of the corpus in other opcode shapes and mutated, each decoded in a child process under
a memory cap and a time limit and compared there with pickle.loads (`./dev fuzz` is the long run)."""
import pytest

import reply_corpus
import reply_fuzz
from reply_corpus import attacks
from reply_fuzz import Mutator, Worker, legit, mutated, run


@pytest.fixture(scope="module")
def workers():
    pool = [Worker(), Worker()]
    yield pool
    for w in pool:
        w.stop()


def failures(report):
    return [(key, outcome, detail) for key, outcome, detail, _ in report.failures]


def assert_harmless(report):
    if report.failures:
        pytest.fail(report.summary() + "\n" + "\n".join(
            f"{outcome}: {key} {detail}" for key, outcome, detail in failures(report)), pytrace=False)


def test_hand_made_attacks_are_refused_and_harmless(workers):
    report = run(attacks(), workers=workers)
    assert report.tried == len(attacks())
    assert_harmless(report)


def test_seeded_shapes_and_mutations_decode_as_pickle_does_or_are_refused(workers):
    report = run(mutated(seed=20261217, count=2000), workers=workers)
    assert report.tried == 2000 and report.counts.get("refused", 0) > 0
    assert report.verdicts.get("equal", 0) > 300  # many were decoded, and compared
    assert_harmless(report)


def test_real_picklers_replies_decode_under_the_watch_as_pickle_does(workers):
    """The whole corpus as every real pickler writes it, decoded under the same cap and watch,
    trips none of the checks and equals what pickle.loads gives."""
    items = list(legit())
    report = run(items, workers=workers)
    assert report.tried == len(items) and report.verdicts == {"equal": len(items)}
    assert_harmless(report)


def test_the_harness_sees_a_value_other_than_pickle_loads_gives(monkeypatch):
    """A decoder that reads one opcode otherwise than pickle is caught by the comparison."""
    items = [("int-octal", b"I010\n.", False), ("tuple", b"K\x01K\x02\x86.", False)]
    report = run(items, jobs=1, env={"REPLY_FUZZ_SKEW": "1"})
    assert [(k, kind) for k, kind, _ in failures(report)] == [("tuple", "differs")], report.summary()


def test_the_harness_catches_the_host_unpickler_in_the_act():
    """What the plain unrestricted decoding does with some attacks is seen for what it is."""
    named = {name: (data, refuse) for name, data, refuse in attacks()}
    opens = reply_corpus._dumps(reply_corpus._Forge(open, ("/etc/hostname", "rb")), 4)
    items = [(n, *named[n]) for n in ("long-binput-max", "range-huge-p4", "tripwire-obj")]
    items += [("opens-a-file", opens, True), ("object-list-short", *named["object-list-short"])]  # the crash last
    report = run(items, jobs=1, env={"REPLY_FUZZ_DECODER": "pickle"})
    assert sorted((k, o) for k, o, _ in failures(report)) == [
        ("long-binput-max", "oversized"), ("object-list-short", "crash"), ("opens-a-file", "audit"),
        ("range-huge-p4", "oversized"), ("tripwire-obj", "audit")]


def test_mutations_are_reproducible_from_seed_and_index():
    m = Mutator(reply_corpus.payloads()[:50])
    first = [m.reply(7, i) for i in range(200)]
    assert first == [m.reply(7, i) for i in range(200)] and len(set(first)) > 150
    assert first != [m.reply(8, i) for i in range(200)]
