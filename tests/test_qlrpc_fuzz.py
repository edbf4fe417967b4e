"""No reply crashes the client, makes it allocate beyond a fixed multiple of the reply's size
or runs anything outside its checks: hand-made attacks on every route and a short seeded run of
mutated replies, each decoded in a child process under a memory cap and a time limit
(`./dev fuzz` is the long run)."""
import pickle

import pytest

import reply_corpus
import reply_fuzz
from reply_fuzz import Mutator, Worker, attacks, mutated, run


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


def test_seeded_mutations_of_the_corpus_are_harmless(workers):
    report = run(mutated(seed=20261217, count=1500), workers=workers)
    assert report.tried == 1500 and report.counts.get("refused", 0) > 0
    assert_harmless(report)


def test_the_harness_flags_nothing_legitimate(workers):
    """The whole corpus, decoded under the same cap and watch, trips none of the checks."""
    report = run(((i, pickle.dumps(v, p), None) for i, v, p in reply_corpus.entries()), workers=workers)
    assert report.tried == len(reply_corpus.entries())
    assert_harmless(report)


def test_the_harness_catches_the_host_unpickler_in_the_act():
    """What the plain unrestricted decoding does with some attacks is seen for what it is."""
    named = {name: (data, refuse) for name, data, refuse in attacks()}
    opens = pickle.dumps(reply_fuzz._Forge(open, ("/etc/hostname", "rb")), 4)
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
