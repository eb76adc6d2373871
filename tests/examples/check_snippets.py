"""Checks that the code the guide quotes is still the code of the programs: each fenced
block that follows a line `<!-- quoted from PATH -->` in a page of docs/ must appear, line
for line and unchanged, in the file PATH (relative to the repository's root).

    check_snippets.py [ROOT]
"""

import os
import re
import sys

MARKER = re.compile(r"^<!-- quoted from (\S+) -->$")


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
    for name in sorted(os.listdir(docs)):
        if not name.endswith(".md"):
            continue
        with open(os.path.join(docs, name), encoding="utf-8") as f:
            lines = f.read().split("\n")
        for line, path, block in quoted_blocks(lines):
            where = f"docs/{name}:{line}"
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
    print(f"{count} quoted blocks checked, {len(faults)} faults")
    return 1 if faults or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
