#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ from the public IRC parser
test vectors in testdata/irc-parser-tests/ and from lines seen in the tests.
Run it again after changing the vectors; libFuzzer grows its own corpus from
these seeds at run time."""
import os
import sys

import yaml

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
vectors = os.path.join(root, "testdata", "irc-parser-tests")
corpus = os.path.join(root, "fuzz", "corpus")


def write(target, name, data):
    d = os.path.join(corpus, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def load(name):
    with open(os.path.join(vectors, name), encoding="utf-8") as f:
        return yaml.safe_load(f)["tests"]


def main():
    # Wire parser: one file per msg-split input, and every userhost-split
    # source as the prefix of a channel message.
    for i, t in enumerate(load("msg-split.yaml")):
        write("parse_packet", "msg-split-%03d" % i, t["input"])
    for i, t in enumerate(load("userhost-split.yaml")):
        write("parse_packet", "userhost-split-%03d" % i, ":%s PRIVMSG #chan :hi" % t["source"])
    lines = [
        "@time=2024-05-01T12:00:00.000Z;msgid=abc;account=al :alice!~a@host.example PRIVMSG #chan :hello there",
        ":alice!a@h PRIVMSG #chan :\x01ACTION waves\x01",
        ":alice!a@h NOTICE bob :\x01VERSION\x01",
        ":alice!a@h PRIVMSG bob :\x01",
        "@a=\\\\s\\:\\s\\r\\n\\x;b;=;c= :srv 005 me PREFIX=(ov)@+ CHANTYPES=# :are supported",
        "@ PING :x",
        "@tag",
        "@tag ",
        ":prefixonly",
        ":nick!user PRIVMSG #c :x",
        ":a!b!c@d PRIVMSG #c :x",
        ":a!b@c@d PRIVMSG #c :x",
        "MODE #chan  +o nick",
        ":srv 353 me = #chan :@alice +bob carol!c@h",
        "PING :tok\nPING tok",
        b":\xff\xfe!\x80@\xc3 PRIVMSG #c :\xed\xa0\x80 bad utf-8",
    ]
    for i, l in enumerate(lines):
        write("parse_packet", "line-%03d" % i, l)

    # Typed lines.
    typed = ["hello world", "", "/ME waves", "/me", "/me  two spaces", "/msg bob hi there", "/", "//x",
             " /not a command", "/\u0130NPC name :text", "/join #a,#b key", b"/\xff\x80 raw"]
    for i, l in enumerate(typed):
        write("parse_input", "typed-%03d" % i, l)

    # Cutting: first byte < 200 gives a room of 1 + b % 40 bytes; 200 or more
    # takes two bytes for a larger room.
    texts = [
        (bytes([9]), "abc def ghi"),
        (bytes([9]), "abcdefghij klm"),
        (bytes([4]), "abcd  "),
        (bytes([9]), "  leading and  inner  spaces"),
        (bytes([6]), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 \u20ac\u20ac \U0001F600"),
        (bytes([2]), "\U0001F600\U0001F600 x"),
        (bytes([9]), b"invalid \xff\xfe bytes \xc3"),
        (bytes([201, 254]), "word " * 200),
        (bytes([201, 0]), "x" * 600),
    ]
    for i, (head, text) in enumerate(texts):
        write("cut_message", "text-%03d" % i, head + (text if isinstance(text, bytes) else text.encode()))

    # ISUPPORT: lines of KEY=VALUE, "!" resets.
    sets = [
        "PREFIX=(ov)@+\nCHANMODES=beI,k,l,imnpst\nCHANTYPES=#&",
        "prefix=(qaohv)~&@%+\nCHANMODES=b,k,l,\nNETWORK=Example\nSAFELIST",
        "PREFIX=(ov)@\nPREFIX=\nPREFIX=ov\nCHANMODES=\n!\nCHANTYPES=",
        "PREFIX=(\u2603o)*@\nCHANMODES=a,b\n-EXCEPTS\nCHANTYPES=\u00e9#",
        "PREFIX=(oo)@@\nPREFIX=(ov))@+)\nstra\u00dfe=1",
    ]
    for i, s in enumerate(sets):
        write("isupport", "set-%03d" % i, s)

    # User list: the bytes drive FuzzedDataProvider; a few varied seeds.
    import random
    rng = random.Random(7)
    for i in range(8):
        write("userlist", "ops-%03d" % i, bytes(rng.randrange(256) for _ in range(64 * (i + 1))))


if __name__ == "__main__":
    sys.exit(main())
