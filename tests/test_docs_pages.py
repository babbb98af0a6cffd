"""The README and the reference pages under docs/: every relative link leads to a file and heading
that are there, the README stays a page read in one sitting, and no paragraph or list item grows
past what a reader can scan."""

import glob
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
DOCS = sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
LINKED_PAGES = [README, os.path.join(ROOT, "SETTINGS.md"), os.path.join(ROOT, "benchmarks", "README.md")] + DOCS
README_MAX_LINES = 300
ITEM_MAX_LINES = 20

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
LIST_ITEM = re.compile(r"^\s*(?:[-*+]|\d+[.)])\s+")
INLINE_LINK = re.compile(r"(?<!!)\[(?:[^\]\[]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_LINK = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")


def _blocks(text):
    """The runs of non-blank lines outside fenced code, each as [(line number, line), ...]; a run
    whose first line is indented four blanks or more and is no list item is indented code."""
    blocks, run, fenced = [], [], False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            if run:
                blocks.append(run)
            run = []
            continue
        if fenced:
            continue
        if line.strip():
            run.append((number, line))
        elif run:
            blocks.append(run)
            run = []
    if run:
        blocks.append(run)
    return [b for b in blocks if not (b[0][1].startswith("    ") and not LIST_ITEM.match(b[0][1]))]


def _prose_lines(text):
    """(line number, line) of every line outside code blocks, inline code taken out."""
    return [(n, CODE_SPAN.sub("", line)) for block in _blocks(text) for n, line in block]


def github_slug(heading):
    """The anchor GitHub gives a heading: link texts kept, lower case, punctuation dropped, blanks
    turned into hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).strip().lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    seen, found = {}, set()
    for block in _blocks(text):
        for _, line in block:
            match = HEADING.match(line)
            if not match:
                continue
            slug = github_slug(match.group(2))
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def broken_links(path):
    """Each relative link of the page whose file or #anchor is not there, as (line, target)."""
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    broken = []
    for number, line in _prose_lines(text):
        targets = INLINE_LINK.findall(line)
        reference = REFERENCE_LINK.match(line)
        if reference:
            targets.append(reference.group(1))
        for target in targets:
            if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                continue  # a URL (https:, mailto:), not a file of the repository
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(linked):
                broken.append((number, target))
            elif anchor and (not linked.endswith(".md") or anchor not in anchors(linked)):
                broken.append((number, target))
    return broken


def long_items(path):
    """Each paragraph or list item (sub-items counted apart) of more than ITEM_MAX_LINES lines, as
    (first line, line count); headings and table rows are no part of one."""
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    items = []
    for block in _blocks(text):
        current = None
        for number, line in block:
            if HEADING.match(line) or line.lstrip().startswith("|"):
                current = None
                continue
            if current is None or LIST_ITEM.match(line):
                current = [number, 0]
                items.append(current)
            current[1] += 1
    return [(first, count) for first, count in items if count > ITEM_MAX_LINES]


def _name(path):
    return os.path.relpath(path, ROOT)


def test_the_docs_pages_are_there_and_each_is_linked_from_the_readme():
    assert DOCS, "docs/ holds no page"
    with open(README, encoding="utf-8") as fh:
        linked = {os.path.normpath(os.path.join(ROOT, t.partition("#")[0])) for t in INLINE_LINK.findall(fh.read())}
    assert [_name(p) for p in DOCS if p not in linked] == []
    assert os.path.join(ROOT, "SETTINGS.md") in linked


@pytest.mark.parametrize("path", LINKED_PAGES, ids=_name)
def test_every_relative_link_resolves(path):
    assert broken_links(path) == []


def test_the_readme_is_read_in_one_sitting():
    with open(README, encoding="utf-8") as fh:
        assert len(fh.read().splitlines()) <= README_MAX_LINES


@pytest.mark.parametrize("path", [README] + DOCS, ids=_name)
def test_no_paragraph_or_list_item_runs_past_twenty_lines(path):
    assert long_items(path) == []


def test_the_map_of_the_source_names_every_private_module():
    import tavix

    with open(os.path.join(ROOT, "docs", "development.md"), encoding="utf-8") as fh:
        text = fh.read()
    package = os.path.dirname(os.path.abspath(tavix.__file__))
    private = sorted(os.path.basename(p) for p in glob.glob(os.path.join(package, "_*.py")) if "__" not in p)
    assert private and [name for name in private if not re.search(r"[`/]%s`" % re.escape(name), text)] == []


def test_the_checks_find_what_they_look_for(tmp_path):
    (tmp_path / "other.md").write_text("# Other\n\n## Data `files` and checks\n\n## Data files and checks\n")
    page = tmp_path / "page.md"
    lines = ["# Page", "", "## Resuming: `start(a, b)`", ""]
    lines += ["[ok](other.md#data-files-and-checks) [ok](other.md#data-files-and-checks-1)",
              "[ok](#resuming-starta-b) [ok](https://example.invalid/x) `[code](missing.md)`",
              "[gone](missing.md) [no anchor](other.md#nothing) [no anchor](#nothing)", "",
              "    [code block](missing.md)", ""]
    lines += ["- a list item"] + ["  going on"] * ITEM_MAX_LINES + ["- a short one", ""]
    lines += ["a paragraph"] * ITEM_MAX_LINES + ["", "| a | table |"] * 1
    page.write_text("\n".join(lines) + "\n")
    assert broken_links(str(page)) == [(7, "missing.md"), (7, "other.md#nothing"), (7, "#nothing")]
    assert long_items(str(page)) == [(11, ITEM_MAX_LINES + 1)]
