#!/usr/bin/env python3
"""Fails where a network reply is read past the one bounded reader.

Every answer the program reads from the network goes through readReplyWithin
(src/http): it holds the answer to its ceiling, its deadline and its framing.
A reply read any other way (readAll, read, peek, bytesAvailable, a readyRead
handler, QCoro's reading awaitables) holds none of them. This check looks at
every source below the given folder, leaves out the reader's own library, and
names each place where a QNetworkReply is read:

    unbounded_reply_reads.py <source folder> [<folder left out>...]

It prints "path:line: <what>" for each and exits with 1 when there is any.
The names it follows are those declared as a reply (a pointer, a reference, a
smart pointer or QPointer to QNetworkReply, or a variable given the result of
a request call) and any name that ends in "reply".
"""

import os
import re
import sys

READS = r"(?:readAll|read|readLine|peek|bytesAvailable|skip|getChar|canReadLine|waitForReadyRead|readData)"

DECLARATIONS = [
    re.compile(r"QNetworkReply\s*\*\s*(?:const\s+)?(\w+)"),
    re.compile(r"QNetworkReply\s*&\s*(\w+)"),
    re.compile(r"<\s*(?:const\s+)?QNetworkReply\b[^;{}()]*?>\s*&?\s*(\w+)"),
    re.compile(r"\bauto\s*\*?\s*&?\s*(\w+)\s*=\s*[^;]*?\b(?:get|post|put|head|deleteResource|sendCustomRequest)\s*\("),
]

GENERIC = re.compile(r"\b(\w*[Rr]eply)\s*(?:->|\.get\(\)\s*->|\.)\s*" + READS + r"\s*\(")
READY_READ = re.compile(r"&\s*QNetworkReply\s*::\s*readyRead\b")
QCORO_READ = re.compile(r"qCoro\s*\(([^()]*(?:\([^()]*\))?[^()]*)\)\s*\.\s*(?:readAll|read|readLine|waitForReadyRead)\s*\(")


def strip(text):
    """The text with comments and string and character literals blanked out
    (line breaks kept, so that line numbers hold)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            j = n if open_paren < 0 or end < 0 else end + len(delimiter) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def findings(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        code = strip(f.read())
    names = set()
    for pattern in DECLARATIONS:
        names.update(m.group(1) for m in pattern.finditer(code))
    patterns = [(GENERIC, "a reply read past the bounded reader"),
                (READY_READ, "a reply read on its readyRead signal past the bounded reader")]
    if names:
        alternatives = "|".join(sorted(re.escape(n) for n in names))
        patterns.append((re.compile(r"\b(?:" + alternatives + r")\s*(?:->|\.get\(\)\s*->|\.)\s*" + READS + r"\s*\("),
                         "a reply read past the bounded reader"))
    found = {}
    for pattern, what in patterns:
        for m in pattern.finditer(code):
            found.setdefault(code.count("\n", 0, m.start()) + 1, (what, m.group(0)))
    for m in QCORO_READ.finditer(code):
        inner = m.group(1)
        if "eply" in inner or any(re.search(r"\b" + re.escape(n) + r"\b", inner) for n in names):
            found.setdefault(code.count("\n", 0, m.start()) + 1,
                             ("a reply read through QCoro past the bounded reader", m.group(0)))
    return sorted(found.items())


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    root = os.path.abspath(argv[1])
    left_out = [os.path.abspath(p) for p in argv[2:]]
    bad = 0
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        if any(os.path.commonpath([folder, p]) == p for p in left_out):
            dirs[:] = []
            continue
        for name in sorted(files):
            if not name.endswith((".cpp", ".h", ".hpp", ".cc")):
                continue
            path = os.path.join(folder, name)
            for line, (what, text) in findings(path):
                print(f"{os.path.relpath(path, root)}:{line}: {what}: {' '.join(text.split())}")
                bad += 1
    if bad:
        print(f"{bad} unbounded read(s) of a network reply; read every answer with readReplyWithin (src/http).")
        return 1
    print("Every network reply is read through the bounded reader.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
