#!/usr/bin/env python3
"""Fails when two test sources of one compiled batch define the same
file-local name.

A batch is one translation unit that includes several test sources, so what
each source means to keep to itself (its anonymous namespace, its static
functions) lands in one scope with the others'. A name defined twice there is
either a compile error or, worse, a silent overload: a call meant for one
file's helper may bind to the other file's. This check lists every such name.

usage: batch_local_names.py <checkout> <stamp> <batch file>...
Each batch file holds `#include "<path below the checkout>"` lines, as
cmake/ZentrelTesting.cmake writes them. On success the stamp file is written.
"""

import re
import sys
from pathlib import Path

TOKEN = re.compile(
    r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")
  | (?P<string>"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
  | (?P<directive>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<punct>::|->|[{}()\[\];=<>,])
  | (?P<other>\S)
    """,
    re.S | re.M | re.X,
)

TYPE_KEYS = {"struct", "class", "union", "enum"}
NOT_NAMES = {
    "operator", "if", "for", "while", "switch", "return", "sizeof", "decltype",
    "alignof", "noexcept", "static_assert", "template", "typename", "const",
    "constexpr", "static", "inline", "auto", "void", "extern", "thread_local",
}


def tokens(text):
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("comment", "directive"):
            continue
        if kind in ("raw", "string"):
            yield ("string", m.group(0))
        else:
            yield (kind, m.group(0))


def statement_name(stmt):
    """The name a namespace-scope declaration defines, or None.

    `stmt` is the list of tokens of one declaration up to its body or its
    semicolon (template heads included)."""
    toks = [t for t in stmt if t[0] != "string"]
    # Drop a template head: template < ... >.
    while len(toks) >= 2 and toks[0][1] == "template" and toks[1][1] == "<":
        depth, i = 0, 1
        while i < len(toks):
            if toks[i][1] == "<":
                depth += 1
            elif toks[i][1] == ">":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        toks = toks[i + 1:]
    if not toks:
        return None
    words = [t[1] for t in toks]
    # An alias may be declared again for the same type, and one for another
    # type does not compile: aliases are left out.
    if words[0] in ("using", "namespace", "friend", "typedef", "extern"):
        return None
    for i, w in enumerate(words[:3]):
        if w in TYPE_KEYS:
            rest = [x for x in words[i + 1:] if x not in ("class", "struct")]
            # enum class Name, struct [[attr]] Name, class Name final
            for x in rest:
                if re.fullmatch(r"[A-Za-z_]\w*", x) and x not in NOT_NAMES:
                    return x
                if x in ("{", ":", ";"):
                    break
            return None
    # A variable (`T name = ...`, `T name[] = ...`, `T name{...}`) or a
    # function (`T name(...)`): the identifier right before the first `=`,
    # `[`, `{` or `(` at the outermost level.
    depth = 0
    for i, (kind, w) in enumerate(toks):
        if w == "<":
            depth += 1
        elif w == ">" and depth > 0:
            depth -= 1
        elif depth == 0 and w in ("=", "[", "(", "{", ";"):
            j = i - 1
            while j >= 0 and toks[j][1] in ("::",):
                j -= 1
            if j >= 0 and toks[j][0] == "ident":
                name = toks[j][1]
                if j >= 1 and toks[j - 1][1] == "::":
                    return None  # a member or a name of another scope
                if name in NOT_NAMES or name.isupper():
                    return None  # keywords; macros such as TEST(...)
                return name
            return None
    return None


def local_names(path):
    """The names that `path` defines at file scope for itself: in an
    anonymous namespace, or static at namespace scope."""
    text = path.read_text(encoding="utf-8", errors="replace")
    # scopes: for each open brace, (kind, local) where kind is "namespace" or
    # "other" and local tells whether an anonymous namespace encloses it.
    scopes = []
    stmt = []
    pending_namespace = None  # None, or whether the namespace being opened is anonymous
    names = set()

    def at_namespace_scope():
        return all(kind == "namespace" for kind, _ in scopes)

    def local_here():
        return any(local for _, local in scopes)

    for kind, w in tokens(text):
        if not at_namespace_scope():
            if w == "{":
                scopes.append(("other", local_here()))
            elif w == "}":
                scopes.pop()
                if at_namespace_scope():
                    stmt = []
            continue
        if w == "namespace" and not stmt:
            pending_namespace = True
            stmt = [(kind, w)]
            continue
        if pending_namespace is not None and kind == "ident":
            pending_namespace = False
            stmt.append((kind, w))
            continue
        if w == "{":
            if pending_namespace is not None:
                scopes.append(("namespace", local_here() or pending_namespace))
                pending_namespace = None
                stmt = []
                continue
            # A body or a brace initialiser: the declaration's name is known.
            declared = stmt
            is_static = any(t[1] == "static" for t in declared)
            if declared and (local_here() or is_static):
                name = statement_name(declared)
                if name:
                    names.add(name)
            scopes.append(("other", local_here()))
            stmt = []
            continue
        if w == "}":
            if scopes:
                scopes.pop()
            stmt = []
            pending_namespace = None
            continue
        if w == ";":
            is_static = any(t[1] == "static" for t in stmt)
            if stmt and (local_here() or is_static):
                name = statement_name(stmt + [(kind, w)])
                # A declaration without a definition (`void f();`) shares the
                # definition's name; counted all the same.
                if name:
                    names.add(name)
            stmt = []
            pending_namespace = None
            continue
        stmt.append((kind, w))
    return names


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    checkout = Path(argv[1])
    stamp = Path(argv[2])
    include = re.compile(r'^#include "([^"]+)"', re.M)
    faults = []
    for batch in argv[3:]:
        sources = include.findall(Path(batch).read_text(encoding="utf-8"))
        seen = {}
        for source in sources:
            for name in sorted(local_names(checkout / source)):
                if name in seen:
                    faults.append(f"{name}: {seen[name]} and {source} (compiled together in {batch})")
                else:
                    seen[name] = source
    if faults:
        print("Test sources compiled in one batch define the same file-local name:", file=sys.stderr)
        for fault in faults:
            print("  " + fault, file=sys.stderr)
        print("Give the helpers names of their own (or a namespace named after their file).", file=sys.stderr)
        return 1
    stamp.parent.mkdir(parents=True, exist_ok=True)
    stamp.write_text("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
