"""Puts the syntax highlighter into the dashboard page: the core of highlight.js and the
grammars of the languages snippets are usually written in, cut from the packaged bundle, in
place of the page's marker. Usage: bundle_page.py PAGE HIGHLIGHT_MIN_JS OUTPUT"""
import re
import sys

MARKER = "/*@HIGHLIGHT_JS@*/"
# Grammars the page can colour; any other language is shown as plain text.
LANGUAGES = [
    "bash", "shell", "powershell", "dos", "python", "javascript", "typescript", "json", "yaml",
    "xml", "css", "scss", "sql", "http", "go", "rust", "cpp", "cs", "java", "kotlin", "swift",
    "ruby", "php", "perl", "lua", "r", "dockerfile", "makefile", "cmake", "nginx", "ini",
    "properties", "markdown", "diff", "protobuf", "plaintext",
]


def main(page_path, bundle_path, out_path):
    with open(page_path, encoding="utf-8") as f:
        page = f.read()
    with open(bundle_path, encoding="utf-8") as f:
        bundle = f.read()
    starts = [m.start() for m in re.finditer(r'hljs\.registerLanguage\("', bundle)]
    if not starts or page.count(MARKER) != 1:
        sys.exit("bundle_page.py: no grammars in the bundle, or not one marker in the page")
    parts = [bundle[: starts[0]]]
    found = set()
    for begin, end in zip(starts, starts[1:] + [len(bundle)]):
        name = re.match(r'hljs\.registerLanguage\("([^"]+)"', bundle[begin:]).group(1)
        if name in LANGUAGES:
            found.add(name)
            parts.append(bundle[begin:end])
    missing = sorted(set(LANGUAGES) - found)
    if missing:
        sys.exit("bundle_page.py: the bundle lacks " + ", ".join(missing))
    script = "\n".join(parts)
    # Inside a script element the text must not end it or open a comment; both only occur in
    # string and regular-expression literals, where the backslash changes nothing.
    script = re.sub(r"</(script)", r"<\\/\1", script, flags=re.IGNORECASE)
    script = script.replace("<!--", "<\\!--")
    with open(out_path, "w", encoding="utf-8", newline="\n") as f:
        f.write(page.replace(MARKER, script))


if __name__ == "__main__":
    main(*sys.argv[1:])
