#!/usr/bin/env python3
"""Seeds fuzz/corpus/session/ with what the tests' scripted servers sent.

Runs the unit tests of a built tree (default build/release) with
IRC_TEST_TRANSCRIPTS set, so that every ScriptServer writes the bytes it sent
when it ends, then keeps each distinct transcript, cut to 8 KiB at a line end,
behind a configuration byte of the session fuzzer: once as the tests ran it
(the connection's opening lines first) and once with every option on. With
the fuzz build present (scripts/fuzz.sh makes it), libFuzzer's merge keeps only
the transcripts that add coverage.

    fuzz/make_session_corpus.py [BUILD_DIR]
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
corpus = os.path.join(root, "fuzz", "corpus", "session")
limit = 8192
# The configuration bytes: bit 0 the opening lines, 1 CTCP replies, 2 SASL, 3 alternatives.
flags = [0x01, 0x0F]


def cut(data):
    if len(data) <= limit - 1:
        return data
    end = data.rfind(b"\n", 0, limit - 1)
    return data[: end + 1] if end > 0 else data[: limit - 1]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "release")
    with tempfile.TemporaryDirectory() as raw, tempfile.TemporaryDirectory() as seeds:
        env = dict(os.environ, IRC_TEST_TRANSCRIPTS=raw)
        # The tests' own results do not matter here, only what their servers sent.
        subprocess.run(["ctest", "--test-dir", build, "-j", os.environ.get("IRC_JOBS", "4"), "-L", "^irc",
                        "--timeout", "300", "-Q"], env=env, check=False)
        seen = set()
        for name in sorted(os.listdir(raw)):
            with open(os.path.join(raw, name), "rb") as f:
                data = cut(f.read())
            for flag in flags:
                seed = bytes([flag]) + data
                digest = hashlib.sha1(seed).hexdigest()
                if digest in seen:
                    continue
                seen.add(digest)
                with open(os.path.join(seeds, "transcript-" + digest[:16]), "wb") as f:
                    f.write(seed)
        print("%d distinct seeds from %d transcripts" % (len(seen), len(os.listdir(raw))))
        fuzzer = os.path.join(os.environ.get("FUZZ_BUILD_DIR", os.path.join(root, "build", "fuzz")), "fuzz",
                              "session_fuzz")
        os.makedirs(corpus, exist_ok=True)
        for name in os.listdir(corpus):
            if name.startswith("transcript-"):
                os.remove(os.path.join(corpus, name))
        if os.access(fuzzer, os.X_OK):
            merged = os.path.join(seeds, "merged")
            os.makedirs(merged)
            subprocess.run([fuzzer, "-merge=1", "-max_len=%d" % limit, merged, seeds], check=True,
                           stderr=subprocess.DEVNULL)
            src = merged
        else:
            src = seeds
        kept = 0
        for name in os.listdir(src):
            path = os.path.join(src, name)
            if os.path.isfile(path):
                # libFuzzer names merged units by their hash already; keep a prefix that says where they came from.
                shutil.copy(path, os.path.join(corpus, name if name.startswith("transcript-") else "transcript-" + name))
                kept += 1
        print("%d seeds in %s" % (kept, corpus))


if __name__ == "__main__":
    sys.exit(main())
