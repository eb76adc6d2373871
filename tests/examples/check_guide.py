"""Checks the pages of docs/ and README.md against the tree:
- the code the guide quotes is still the code of the programs: each fenced block that
  follows a line `<!-- quoted from PATH -->` must appear, line for line and unchanged, in
  the file PATH (relative to the repository's root);
- every relative link leads to a file or directory that exists (an #anchor to a heading
  of the page linked).

    check_guide.py [ROOT]
"""

import os
import re
import sys

MARKER = re.compile(r"^<!-- quoted from (\S+) -->$")
LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(text):
    """The anchors of a page's headings, as GitHub makes them."""
    found = set()
    for line in text.split("\n"):
        m = re.match(r"^#+ (.*)$", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            found.add(slug)
    return found


def link_faults(root, page_path, text):
    faults = []
    fence = False
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith("```"):
            fence = not fence
        if fence:
            continue
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue  # http:, mailto: and the like are not checked
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(os.path.dirname(page_path), path)) if path \
                else page_path
            where = f"{os.path.relpath(page_path, root)}:{number}"
            if not os.path.exists(full):
                faults.append(f"{where}: the link {target} leads nowhere")
            elif anchor and full.endswith(".md"):
                with open(full, encoding="utf-8") as f:
                    if anchor not in anchors(f.read()):
                        faults.append(f"{where}: the link {target} names no heading")
    return faults


def quoted_blocks(page_lines):
    """(line number, path, block text) for each quoted block of a page."""
    for i, line in enumerate(page_lines):
        m = MARKER.match(line)
        if not m:
            continue
        if i + 1 >= len(page_lines) or not page_lines[i + 1].startswith("```"):
            yield i + 1, m.group(1), None
            continue
        end = i + 2
        while end < len(page_lines) and page_lines[end] != "```":
            end += 1
        yield i + 1, m.group(1), "".join(l + "\n" for l in page_lines[i + 2:end])


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    docs = os.path.join(root, "docs")
    faults = []
    count = 0
    pages = [os.path.join(docs, n) for n in sorted(os.listdir(docs)) if n.endswith(".md")]
    pages.append(os.path.join(root, "README.md"))
    for page in pages:
        name = os.path.relpath(page, docs)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        faults += link_faults(root, page, text)
        lines = text.split("\n")
        for line, path, block in quoted_blocks(lines):
            where = f"{os.path.relpath(page, root)}:{line}"
            if block is None:
                faults.append(f"{where}: no code block after the marker")
                continue
            try:
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    source = f.read()
            except OSError as e:
                faults.append(f"{where}: {path}: {e.strerror}")
                continue
            count += 1
            if not block.strip() or ("\n" + block) not in ("\n" + source):
                faults.append(f"{where}: the quoted block is not (or no longer) in {path}")
    for fault in faults:
        print(fault)
    print(f"{len(pages)} pages, {count} quoted blocks checked, {len(faults)} faults")
    return 1 if faults or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
