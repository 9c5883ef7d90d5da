#!/usr/bin/env python3
"""The Markdown export read back by a CommonMark parser (cmark): snippets with hostile
titles, tags, descriptions and codes are added through the program, exported, and the
parsed document must hold one heading per title, the description and tags as
text, and one code block per snippet equal to its code (line endings read as line feeds,
as CommonMark reads them).

Usage: markdown_cmark.py BINARY. Exits 1 after printing what differs."""
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

NS = "{http://commonmark.org/xml/1.0}"

# title, code, tags, description: each row tries to break the document its own way.
CASES = [
    ("*x* in a `title`", "echo one", "", "A description with ``` inside\n```\nand more"),
    ("<b>bold</b> & [link](http://x)", "ls ```` -l\n```\n", "<t>,*em*,a`b", "    indented four"),
    ("# not a heading ##", "~~~\ncode\n~~~", "x]", "- not a list\n1. nor this\n> nor a quote"),
    ("Trailing backslash \\", "  leading spaces\n\ttab", "", "ends with a backslash \\"),
    ("===", "`", "", "line one\n\n\nparagraph two\n<div>raw</div>\n&amp; &copy;"),
    ("---", "", "", "***\n\n___"),
    ("plain", "SELECT 1;", "sql", "Ünïcödé — “quotes” {{var}}"),
]


def text_of(element):
    """An element's text as it shows: text nodes, with line breaks as line feeds."""
    out = ""
    for node in element.iter():
        tag = node.tag.replace(NS, "")
        if tag in ("text", "code"):
            out += node.text or ""
        elif tag in ("softbreak", "linebreak"):
            out += "\n"
    return out


def main():
    binary = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp()
    env = dict(os.environ, HOME=home, NO_COLOR="1")
    env.pop("LOCALAPPDATA", None)
    run = lambda *args: subprocess.run([binary, *args], env=env, capture_output=True, text=True,
                                       check=True).stdout
    run("status")  # The seed snippets, then the hostile ones.
    for title, code, tags, description in CASES:
        args = ["add", "-t", title, "-c", code, "-l", "bash", "-d", description]
        if tags:
            args += ["--tags", tags]
        run(*args)
    stored = {s["title"]: s for s in json.loads(run("list", "--json"))}
    document = run("export", "--format", "markdown")
    parsed = subprocess.run(["cmark", "--to", "xml"], input=document, capture_output=True,
                            text=True, check=True).stdout
    root = ElementTree.fromstring(parsed)
    blocks = list(root)
    headings = [b for b in blocks if b.tag == NS + "heading" and b.get("level") == "2"]
    codes = [b for b in blocks if b.tag == NS + "code_block"]
    faults = []
    if len(headings) != len(stored) or len(codes) != len(stored):
        faults.append("%d headings and %d code blocks for %d snippets"
                      % (len(headings), len(codes), len(stored)))
    # The export lists the snippets in one order; each heading is followed by its own
    # paragraphs and its code block, before the next heading.
    for heading in headings:
        title = text_of(heading)
        snippet = stored.get(title)
        if snippet is None:
            faults.append("a heading that is no title: %r" % title)
            continue
        at = blocks.index(heading) + 1
        following = []
        while at < len(blocks) and not (blocks[at].tag == NS + "heading"):
            following.append(blocks[at])
            at += 1
        code_blocks = [b for b in following if b.tag == NS + "code_block"]
        paragraphs = [text_of(b) for b in following if b.tag == NS + "paragraph"]
        if [b.tag for b in following if b.tag not in (NS + "paragraph", NS + "code_block")]:
            faults.append("%r: blocks other than paragraphs and its code" % title)
        # CommonMark reads "\r\n" and "\r" as line endings, as it reads "\n".
        code = snippet["code"].replace("\r\n", "\n").replace("\r", "\n")
        expected = code if code == "" or code.endswith("\n") else code + "\n"
        if len(code_blocks) != 1 or (code_blocks[0].text or "") != expected:
            faults.append("%r: code blocks %r, wanted [%r]"
                          % (title, [b.text for b in code_blocks], expected))
        lines = [line for line in snippet["description"].split("\n") if line.strip()]
        shown = "\n".join(paragraphs)
        for line in lines:
            if line not in shown.split("\n"):
                faults.append("%r: the description line %r is not shown as text in %r"
                              % (title, line, shown))
        if snippet["tags"]:
            wanted = "Tags: " + ", ".join(snippet["tags"])
            if wanted not in paragraphs:
                faults.append("%r: %r not among %r" % (title, wanted, paragraphs))
    for fault in faults:
        print("FAIL markdown export: " + fault)
    print("markdown export through cmark: %d snippets, %d faults" % (len(stored), len(faults)))
    sys.exit(1 if faults else 0)


main()
