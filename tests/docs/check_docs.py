#!/usr/bin/env python3
"""Every fenced code block of README.md and docs/*.md is one of these, or this check fails:

- a copy of lines of a file that `make test` builds or runs: the line above the block (blank
  lines aside) says `<!-- from PATH -->` (PATH from the top of the source tree), and the block's
  lines are that file's lines, in a row. Lines `make TARGET ...` may stand between them: they
  count as the next kind.
- `make TARGET ...` lines only (comments after `#` allowed): each TARGET must be one the
  Makefile has (`make -n` succeeds).
- a list of paths: the line above says `<!-- paths -->`, and the first word of each line (but
  indented ones, which go on the line before) is a file or directory of the tree.

Every link to another document of the tree, or to a heading of one, must lead somewhere.

The scripts under tests/docs/ hold the documented commands, with what they need around them,
and `make test` runs them; the examples under examples/ are built and run by it too.

usage: check_docs.py SOURCE_DIR
"""

import glob
import os
import re
import subprocess
import sys

# Where a quoted file must lie: places `make test` builds or runs.
RUN_BY_TESTS = ("examples/", "tests/", "include/", "tools/", "src/", "cmake/", "scripts/")
MAKE_LINE = re.compile(r"^make(\s+[A-Za-z0-9_.-]+(=\S*)?)+\s*(#.*)?$")
MARKER = re.compile(r"^<!--\s*(from\s+(\S+)|paths)\s*-->$")

HOW = ("every block must be copied from a file that `make test` builds or runs: put the commands"
       " into a script under tests/docs/ (run by make test, with what they need around them) or"
       " the text into such a file, and write `<!-- from PATH -->` on the line above the block;"
       " a block of `make TARGET` lines needs no marker, and a list of paths takes"
       " `<!-- paths -->`")


def blocks(path):
    """(line number of the fence, language, marker match or None, the block's lines)."""
    with open(path) as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        fence = re.match(r"^(\s*)```(\S*)", lines[i])
        if not fence:
            i += 1
            continue
        start, indent = i, len(fence.group(1))
        body = []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith("```"):
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        above = start - 1
        while above >= 0 and not lines[above].strip():
            above -= 1
        marker = MARKER.match(lines[above].strip()) if above >= 0 else None
        yield start + 1, fence.group(2), marker, body
        i += 1


def make_target_problem(root, line):
    words = line.split("#", 1)[0].split()[1:]
    targets = [w for w in words if "=" not in w]
    run = subprocess.run(["make", "-n", "-C", root] + words, capture_output=True, text=True)
    if run.returncode != 0:
        return "`%s`: make has no such target (%s)" % (line.strip(), run.stderr.strip()[-200:])
    return None if targets else "`%s` names no target" % line.strip()


def copied_problem(root, quoted, body):
    if not quoted.startswith(RUN_BY_TESTS) and quoted not in ("Makefile", "CMakeLists.txt"):
        return ("it names %s, which make test neither builds nor runs (files under %s do)"
                % (quoted, ", ".join(RUN_BY_TESTS)))
    source = os.path.join(root, quoted)
    if not os.path.isfile(source):
        return "it names %s, which does not exist" % quoted
    with open(source) as f:
        have = [line.rstrip() for line in f.read().split("\n")]
    want = [line.rstrip() for line in body if not MAKE_LINE.match(line.strip())]
    want_text = "\n".join(want).strip("\n")
    for start in range(len(have)):
        if "\n".join(have[start:start + len(want)]).strip("\n") == want_text:
            return None
    first = next((w for w in want if w.strip() and "\n".join(have).find(w) < 0), None)
    return ("its lines are not lines of %s in a row%s: copy the block from that file again, or"
            " change the file (make test runs it) and then the block"
            % (quoted, " (this one is not in it: `%s`)" % first.strip() if first else ""))


def anchors(path):
    """The anchors of a document's headings, as the usual Markdown renderers make them."""
    with open(path) as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"^#+ (.*)$", text, re.M)}


def link_problems(root, doc):
    name = os.path.relpath(doc, root)
    with open(doc) as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
        if not os.path.exists(linked):
            yield "%s: the link (%s) leads to no file: point it at the document now" % (name, target)
        elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
            yield "%s: the link (%s) leads to no heading of %s: point it at one" % (
                name, target, os.path.relpath(linked, root))


def problems_of(root, doc):
    yield from link_problems(root, doc)
    name = os.path.relpath(doc, root)
    for line, language, marker, body in blocks(doc):
        where = "%s:%d (a ```%s block)" % (name, line, language)
        commands = [b for b in body if b.strip() and not b.strip().startswith("#")]
        if marker and marker.group(1) == "paths":
            for entry in (b for b in body if b.strip() and not b[0].isspace()):
                path = entry.split()[0]
                if not os.path.exists(os.path.join(root, path)):
                    yield "%s: %s is not a file or directory of the tree" % (where, path)
            continue
        for make_line in (b for b in commands if MAKE_LINE.match(b.strip())):
            problem = make_target_problem(root, make_line)
            if problem:
                yield "%s: %s" % (where, problem)
        if marker:
            problem = copied_problem(root, marker.group(2), body)
            if problem:
                yield "%s: %s" % (where, problem)
        elif not commands or not all(MAKE_LINE.match(b.strip()) for b in commands):
            yield "%s: neither copied from a file nor `make` lines" % where


def main(argv):
    root = os.path.abspath(argv[1])
    docs = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    problems = [p for doc in docs for p in problems_of(root, doc)]
    for problem in problems:
        print("check_docs: " + problem, file=sys.stderr)
    if any("block)" in p for p in problems):
        print("check_docs: how to mend a block: " + HOW, file=sys.stderr)
    if not problems:
        print("check_docs: every code block of %d documents is run or copied from a file that is,"
              " and every link leads somewhere" % len(docs))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
