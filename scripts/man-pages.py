#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""man-pages.py - the manual pages of the exported names, from one source.

Each exported name of the version script has a page source of its own,
man/functions/NAME.md, in a small markdown: a front matter with
"see-also:", then "# SECTION" headings (SYNOPSIS, DESCRIPTION, RETURN
VALUE, ERRORS AND LOG LINES, THREADS), paragraphs, "- " list items, and
code between "~~~" fences. The NAME line's description and the version
that added the name come from the version script. From them this writes
NAME.3 for each, and the FUNCTIONS section of libzorv(3) in place of its
line '.\\" @FUNCTIONS@'. With --header, the header's topics ("/* ==== Join
==== */") order both, and libzorv(3)'s line '.\\" @SYNOPSIS@' becomes every
declaration under its topic, so that the page reads as the header does.

  man-pages.py --map MAP --pages DIR --version V --out DIR
               [--header H] [--libzorv IN OUT] [--check]

--check writes nothing: it fails when an exported name has no page, a page
names no exported name, or a page lacks a section, and says which.
"""

from __future__ import annotations

import argparse
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

SECTIONS = ["SYNOPSIS", "DESCRIPTION", "RETURN VALUE", "ERRORS AND LOG LINES", "THREADS"]
MARKER = '.\\" @FUNCTIONS@'
SYNOPSIS_MARKER = '.\\" @SYNOPSIS@'


@dataclass
class Export:
    name: str
    node: str
    summary: str

    @property
    def since(self) -> str:
        version = self.node.removeprefix("ZORV_")
        return "0.1" if version == "0" else version


@dataclass
class Page:
    export: Export
    see_also: list[str] = field(default_factory=list)
    sections: dict[str, list[str]] = field(default_factory=dict)


def read_map(path: Path) -> list[Export]:
    """The exported names in the order of the version script."""
    exports = []
    node = ""
    for line in path.read_text(encoding="utf-8").splitlines():
        opened = re.match(r"^(ZORV_[0-9.]+)\s*\{", line)
        if opened:
            node = opened.group(1)
            continue
        name = re.match(r"^\s*(Zorv_\w+);(.*)$", line)
        if name and node:
            described = re.search(r"/\*\s*(.*?)\s*\*/", name.group(2))
            exports.append(Export(name.group(1), node, described.group(1) if described else ""))
    return exports


@dataclass
class Topic:
    title: str
    names: list[str] = field(default_factory=list)


def read_topics(path: Path) -> list[Topic]:
    """The header's topics in order, each with the names it declares."""
    topics: list[Topic] = []
    declaration = ""
    for line in path.read_text(encoding="utf-8").splitlines():
        heading = re.match(r"^/\* ==== (.+?) =+ \*/$", line)
        if heading:
            topics.append(Topic(heading.group(1)))
            continue
        if line.startswith("ZORV_EXPORT") or declaration:
            declaration += " " + line
            if ";" not in line:
                continue
            named = re.search(r"\b(Zorv_\w+)\s*[(;]", declaration)
            if named and topics:
                topics[-1].names.append(named.group(1))
            declaration = ""
    return topics


def by_topic(pages: list[Page], topics: list[Topic]) -> list[tuple[str, list[Page]]]:
    """The pages under the header's topics, in the header's order; without
    topics, under the release that added them, in the version script's."""
    if not topics:
        groups: list[tuple[str, list[Page]]] = []
        for page in pages:
            title = f"Since {page.export.since}"
            if not groups or groups[-1][0] != title:
                groups.append((title, []))
            groups[-1][1].append(page)
        return groups
    named = {page.export.name: page for page in pages}
    return [(t.title, [named[n] for n in t.names if n in named]) for t in topics if t.names]


def declaration(page: Page) -> list[str]:
    """The page's declaration lines, without the #include."""
    return [
        line for kind, body in blocks(page.sections["SYNOPSIS"]) if kind == "code"
        for line in body if line and not line.startswith("#include")
    ]


def bold_names(line: str) -> str:
    return re.sub(r"\b(Zorv_\w+)(\s*[(;])", r"\\fB\1\\fR\2", escape(line))


def read_page(path: Path, export: Export) -> Page:
    text = path.read_text(encoding="utf-8")
    page = Page(export)
    front = re.match(r"^---\n(.*?)\n---\n", text, re.S)
    if front:
        for line in front.group(1).splitlines():
            key, _, value = line.partition(":")
            if key.strip() == "see-also":
                page.see_also = [v.strip() for v in value.split(",") if v.strip()]
        text = text[front.end():]
    current = None
    for line in text.splitlines():
        heading = re.match(r"^# (.+)$", line)
        if heading:
            current = heading.group(1).strip()
            page.sections[current] = []
        elif current is not None:
            page.sections[current].append(line)
    return page


def escape(text: str) -> str:
    """Text for roff: backslashes, dashes, and no control character first."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def inline(text: str) -> str:
    """Markup in running text: `code` and the library's names in bold."""
    out = []
    for i, part in enumerate(re.split(r"`([^`]*)`", text)):
        if i % 2:
            out.append("\\fB" + escape(part) + "\\fR")
        else:
            out.append(re.sub(r"\b(Zorv_\w+)", lambda m: "\\fB" + m.group(1) + "\\fR", escape(part)))
    return "".join(out)


def blocks(lines: list[str]) -> list[tuple[str, list[str]]]:
    """Paragraphs, list items and code blocks of a section."""
    result: list[tuple[str, list[str]]] = []
    kind = ""
    current: list[str] = []
    fenced = False

    def flush() -> None:
        nonlocal kind, current
        if current:
            result.append((kind, current))
        kind, current = "", []

    for line in lines:
        if line.startswith("~~~"):
            if fenced:
                result.append(("code", current))
                kind, current = "", []
            else:
                flush()
            fenced = not fenced
            continue
        if fenced:
            current.append(line)
        elif not line.strip():
            flush()
        elif line.startswith("- "):
            flush()
            kind, current = "item", [line[2:]]
        else:
            if not kind:
                kind = "para"
            current.append(line.strip())
    flush()
    return result


def roff_section(lines: list[str]) -> list[str]:
    out: list[str] = []
    for kind, body in blocks(lines):
        if kind == "code":
            out += [".PP", ".in +4n", ".nf"] + [escape(line) if line else "" for line in body]
            out += [".fi", ".in"]
        elif kind == "item":
            out += [".IP \\(bu 2", inline(" ".join(body))]
        else:
            out += [".PP", inline(" ".join(body))]
    return out


def synopsis(lines: list[str]) -> list[str]:
    """The header and the declaration, the name in bold."""
    code = [line for kind, body in blocks(lines) if kind == "code" for line in body]
    out = [".nf"]
    for line in code:
        if line.startswith("#include"):
            out.append(".B " + escape(line))
        elif line:
            out.append(bold_names(line))
        else:
            out.append("")
    return out + [".fi"]


def write_page(page: Page, version: str) -> str:
    e = page.export
    out = [
        '.\\" Written by scripts/man-pages.py from man/functions/' + e.name + ".md; edit that.",
        f'.TH {e.name} 3 2027 "libzorv {version}" "Library Functions Manual"',
        ".SH NAME",
        f"{e.name} \\- {escape(e.summary)}",
        ".SH SYNOPSIS",
    ] + synopsis(page.sections["SYNOPSIS"])
    for title in SECTIONS[1:]:
        out += [".SH " + title] + roff_section(page.sections[title])
    out += [
        ".SH VERSION",
        f"Added in libzorv {e.since}, in the version node",
        f".BR {e.node} .",
        ".SH SEE ALSO",
    ]
    refs = [name for name in page.see_also if name != e.name] + ["libzorv"]
    for i, name in enumerate(refs):
        out.append(f".BR {name} (3)" + ("," if i < len(refs) - 1 else ""))
    return "\n".join(out) + "\n"


def reference(pages: list[Page], topics: list[Topic]) -> str:
    """libzorv(3)'s FUNCTIONS section: each name with its declaration."""
    out = [
        ".SH FUNCTIONS",
        "Every exported name, by topic, with its declaration, the release that",
        "added it and what it does; each has a page of its own.",
    ]
    for title, group in by_topic(pages, topics):
        out.append(".SS " + escape(title))
        for page in group:
            e = page.export
            out += [".TP", ".BR " + e.name + " (3)", ".nf"]
            out += [bold_names(line) for line in declaration(page)]
            summary = escape(e.summary[:1].upper() + e.summary[1:])
            out += [".fi", f"{summary}. Since {e.since}."]
    return "\n".join(out) + "\n"


def synopsis_of_all(pages: list[Page], topics: list[Topic], version: str) -> str:
    """libzorv(3)'s SYNOPSIS: every declaration under its topic, then the
    macros of the release."""
    out = [".nf"]
    for title, group in by_topic(pages, topics):
        out += ["", f"/* {escape(title)} */"]
        for page in group:
            out += [bold_names(line) for line in declaration(page)]
    out += ["", "/* Version macros */"]
    if version:
        parts = dict(zip(("MAJOR", "MINOR", "PATCH"), version.split(".")))
        out += [f".B #define ZORV_VERSION_{part} {number}" for part, number in parts.items()]
        out.append(f".B #define ZORV_VERSION_STRING \\(dq{escape(version)}\\(dq")
    out += [".B #define ZORV_VERSION_NUMBER /* major * 10000 + minor * 100 + patch */", ".fi"]
    return "\n".join(out) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--map", type=Path, required=True)
    parser.add_argument("--pages", type=Path, required=True)
    parser.add_argument("--version", default="")
    parser.add_argument("--out", type=Path)
    parser.add_argument("--libzorv", type=Path, nargs=2, metavar=("IN", "OUT"))
    parser.add_argument("--header", type=Path)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()

    exports = read_map(args.map)
    problems = []
    names = {e.name for e in exports}
    pages = []
    for e in exports:
        source = args.pages / f"{e.name}.md"
        if not source.exists():
            problems.append(f"{e.name}: exported in {args.map} but has no page {source}")
            continue
        page = read_page(source, e)
        missing = [s for s in SECTIONS if not any(line.strip() for line in page.sections.get(s, []))]
        if missing:
            problems.append(f"{source}: no {', '.join(missing)}")
            continue
        if e.name not in "\n".join(page.sections["SYNOPSIS"]):
            problems.append(f"{source}: the SYNOPSIS does not declare {e.name}")
        unknown = [n for n in page.see_also if n not in names]
        if unknown:
            problems.append(f"{source}: see-also names what is not exported: {', '.join(unknown)}")
        if not e.summary:
            problems.append(f"{e.name}: no description after it in {args.map}")
        pages.append(page)
    for source in sorted(args.pages.glob("*.md")):
        if source.stem not in names:
            problems.append(f"{source}: {source.stem} is not exported in {args.map}")
    for problem in problems:
        print(f"man-pages: {problem}", file=sys.stderr)
    if args.check:
        return 1 if problems else 0

    if args.out:
        args.out.mkdir(parents=True, exist_ok=True)
        for page in pages:
            (args.out / f"{page.export.name}.3").write_text(write_page(page, args.version), encoding="utf-8")
    if args.libzorv:
        source, target = args.libzorv
        topics = read_topics(args.header) if args.header else []
        undeclared = [p.export.name for p in pages if topics and not any(p.export.name in t.names for t in topics)]
        if undeclared:
            print(f"man-pages: {args.header} declares no {', '.join(undeclared)}", file=sys.stderr)
            return 1
        text = source.read_text(encoding="utf-8")
        lines = text.splitlines()
        for marker in (MARKER, SYNOPSIS_MARKER):
            if marker not in lines:
                print(f"man-pages: {source} has no line {marker}", file=sys.stderr)
                return 1
        text = text.replace(MARKER + "\n", reference(pages, topics))
        text = text.replace(SYNOPSIS_MARKER + "\n", synopsis_of_all(pages, topics, args.version))
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
