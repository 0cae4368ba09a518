#!/usr/bin/env python3
"""The AmigaGuide manual (aros/release/Tikora.guide.in) as AROS's amigaguide.datatype reads it
and lays it out, so that what a user sees in MultiView is checked without AROS.

read_guide() splits the file as the datatype's ScanFile does (workbench/classes/datatypes/
amigaguide/file.c): the global commands up to the first @NODE, then each node from its @NODE
line to the line before its @ENDNODE. lay_out() lays a node out in rows of a fixed-width font
as nodeclass.c does it: PrepareSmartWrap, which turns the first line break of every run into a
blank (so one empty source line is a bare line break and two make an empty row), then
ParseNode and AllocTextLine, which break a row too wide for the window after the last word
delimiter that fits (@WORDDELIM's characters, by default also -, ., and the comma) and never
wrap what lies between @{code} and @{body}. Needs no AROS build: it runs on every build."""

import os
import re
import unittest
from dataclasses import dataclass, field

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(SOURCE_DIR, "aros", "release", "Tikora.guide.in")

# file.c: the delimiters a row is broken after when the guide does not name its own.
DEFAULT_DELIMITERS = "\t *-,<>()[]{};.\""
# The window the guide is written for: MultiView's nominal 80 columns, less the border and the
# scroller. No source line and no row laid out in it may be wider; running text must also fit
# a narrower window, down to NARROWEST (a link is never wrapped: it must start near the margin).
WIDTH = 76
NARROWEST = 50
# nodeclass.c's attributes that the guide may use; the rest (colours, tabs, indentation) are
# left out, as are macros, which the datatype expands without a trace when they are unknown.
KNOWN_ATTRIBUTES = {"b", "ub", "i", "ui", "u", "uu", "plain", "code", "body", "line", "par"}
# What the CMake build fills in (configure_file @ONLY): each an identifier between two @.
PLACEHOLDER = re.compile(r"@[A-Za-z_0-9/.+-]+@")


@dataclass
class Node:
    name: str
    title: str
    line: int  # the @NODE line's number in the file, from 1
    text: str  # the datatype's buffer: the @NODE line up to the line before @ENDNODE


@dataclass
class Guide:
    commands: dict  # the global commands, lower case, with their arguments
    nodes: list


def read_guide(text):
    """The guide split as ScanFile splits it. Raises on a node without its @ENDNODE."""
    commands, nodes, current, start = {}, [], None, 0
    lines = text.split("\n")
    for number, line in enumerate(lines, 1):
        if not line.startswith("@") or line.startswith("@{"):
            continue
        word, _, argument = line[1:].partition(" ")
        word = word.lower()
        if word == "node":
            if current is not None:
                raise AssertionError(f"line {number}: @NODE inside node {current.name}")
            found = re.match(r'(\S+)(?:\s+"([^"]*)")?', argument)
            current = Node(found.group(1), found.group(2) or found.group(1), number, "")
            start = number - 1
        elif word == "endnode":
            if current is None:
                raise AssertionError(f"line {number}: @ENDNODE outside a node")
            current.text = "\n".join(lines[start:number - 1])
            nodes.append(current)
            current = None
        elif current is None and word not in ("rem", "remark"):
            if word in commands:
                raise AssertionError(f"line {number}: a second @{word}")
            commands[word] = argument.strip()
    if current is not None:
        raise AssertionError(f"node {current.name} has no @ENDNODE")
    return Guide(commands, nodes)


@dataclass
class Piece:
    text: str
    code: bool  # laid out while wrapping was off
    line_feed: bool = False
    link: bool = False


@dataclass
class Layout:
    """ParseNode's state for one node in a window `width` characters wide."""
    width: int
    delimiters: str
    smart: bool
    wrap: bool
    pieces: list = field(default_factory=list)
    column: int = 0
    newlines: int = 1
    links: list = field(default_factory=list)

    def piece(self, text):
        if text.endswith("\n"):  # AllocLine never shows a line break itself
            text = text[:-1]
        self.pieces.append(Piece(text, not self.wrap))
        self.column += len(text)
        return self.pieces[-1]

    def line_feed(self, piece):
        piece.line_feed = True
        self.column = 0
        self.newlines += 1

    def text(self, text):
        """AllocTextLine: the text from the current column, broken where it must be."""
        if not self.wrap:
            return self.piece(text)
        piece = None
        while True:
            failed, wrapped = False, False
            last = cut = len(text)
            width = len(text)
            while self.column + width > self.width:
                wrapped = True
                cut -= 1
                while cut >= 0 and text[cut] not in self.delimiters:
                    cut -= 1
                if cut <= 0:
                    failed = True
                    break
                width = cut + 1
                last = cut + 1
            if failed and self.pieces and not self.pieces[-1].line_feed:
                self.line_feed(self.pieces[-1])
                continue
            cut = last if failed else cut + 1 if wrapped else cut
            piece = self.piece(text[:cut])
            if wrapped or failed:
                self.line_feed(piece)
            text = text[cut:]
            if not text:
                return piece

    def line(self, text):
        """AllocLFLine: the text, then the end of the row."""
        piece = self.text(text) if text else self.piece("")
        self.line_feed(piece)

    def rows(self):
        """The rows as the window shows them, each with whether any of it was code or it
        begins with a link (whose label is a button, blanks and all)."""
        rows, current, code, link = [], "", False, None
        for piece in self.pieces:
            if link is None:
                link = piece.link
            current += piece.text
            code = code or piece.code
            if piece.line_feed:
                rows.append(Row(current, code, bool(link)))
                current, code, link = "", False, None
        if current:
            rows.append(Row(current, code, bool(link)))
        return rows


@dataclass
class Row:
    text: str
    code: bool
    link: bool

    def __iter__(self):
        return iter((self.text, self.code))


def read_attribute(buffer, at):
    """An attribute's name, lower case, from `at` just past its @{, and where reading goes on:
    past its closing brace, its arguments passed over."""
    end, name = len(buffer), at
    while at < end and buffer[at] not in " \t}":
        at += 1
    attribute = "".join(buffer[name:at]).lower()
    while at < end and buffer[at] != "}":
        at += 1
    return attribute, at + 1


def prepare_smart_wrap(buffer):
    """PrepareSmartWrap: outside @{code}, the first line break of each run becomes a blank."""
    at, end, wrap = 0, len(buffer), True
    while at < end:
        if buffer[at] == "@":
            if at + 1 >= end or buffer[at + 1] != "{":
                while at < end and buffer[at] != "\n":
                    at += 1
                at += 1
                continue
            at += 2
            if at < end and buffer[at] == '"':
                at += 1
                while at < end and buffer[at] != '"':
                    at += 1
                while at < end and buffer[at] not in " \t":
                    at += 1
                while at < end and buffer[at] != "}":
                    at += 1
                at += 1
                continue
            attribute, at = read_attribute(buffer, at)
            if attribute == "code":
                wrap = False
            elif attribute == "body":
                wrap = True
                if at < end and buffer[at] == "\n":
                    at += 1
        elif buffer[at] == "\n":
            if wrap:
                buffer[at] = " "
            at += 1
            while at < end and buffer[at] == "\n":
                at += 1
        else:
            at += 1


def lay_out(guide, node, width=WIDTH):
    """The node's rows in a window `width` characters wide, and its links' targets."""
    smart = "smartwrap" in guide.commands
    delimiters = guide.commands.get("worddelim", DEFAULT_DELIMITERS)
    if delimiters.startswith('"'):
        delimiters = delimiters[1:].split('"', 1)[0]
    buffer = list(node.text)
    if smart:
        prepare_smart_wrap(buffer)
    layout = Layout(width, delimiters, smart, smart or "wordwrap" in guide.commands)
    node_wrap = layout.wrap
    at, end, text = 0, len(buffer), 0
    while at < end:
        c = buffer[at]
        if c == "@":
            newline = False
            if at + 1 >= end or buffer[at + 1] != "{":
                if layout.newlines > 0:  # a command: skipped with its line
                    while at < end and buffer[at] != "\n":
                        at += 1
                    at += 1
                    text = at
                    newline = True
                else:  # an @ within the text is shown
                    at += 1
            else:
                if text < at:
                    layout.text("".join(buffer[text:at]))
                at += 2
                if at < end and buffer[at] == '"':
                    at += 1
                    label = at
                    while at < end and buffer[at] != '"':
                        at += 1
                    label_end = at
                    at += 1
                    while at < end and buffer[at] in " \t":
                        at += 1
                    target = at
                    while at < end and buffer[at] != "}":
                        at += 1
                    command = "".join(buffer[target:at]).split()
                    at += 1
                    layout.piece("".join(buffer[label:label_end])).link = True
                    layout.links.append(command)
                else:
                    attribute, at = read_attribute(buffer, at)
                    if attribute not in KNOWN_ATTRIBUTES:
                        raise AssertionError(f"{node.name}: @{{{attribute}}} is not an "
                                             "attribute this guide may use")
                    if attribute == "code":
                        layout.wrap = False
                    elif attribute == "body":
                        layout.wrap = node_wrap
                        if smart and at < end and buffer[at] == "\n":
                            at += 1
                    elif attribute == "line":
                        layout.line("")
                        newline = True
                    elif attribute == "par":
                        layout.line("")
                        layout.line("")
                        if at < end and buffer[at] == "\n":
                            at += 1
                        else:
                            newline = True
                text = at
            layout.newlines = 1 if newline else 0
        elif c == "\n":
            run = at
            while run < end and buffer[run] == "\n":
                run += 1
            if run - at == 1:
                layout.line("".join(buffer[text:at]))
                at += 1
            else:
                while at < run:
                    layout.line("".join(buffer[text:at]))
                    at += 1
                    text = at
            text = at
        elif c == "\t":
            raise AssertionError(f"{node.name}: a tab, which the datatype lays out by its own "
                                 "tab stops")
        elif c == "\\":
            raise AssertionError(f"{node.name}: a backslash, which the datatype takes as an "
                                 "escape and does not show")
        else:
            at += 1
            layout.newlines = 0
    if text < at:
        layout.line("".join(buffer[text:at]))
    layout.line("")
    return layout.rows(), layout.links


def shown_text(text):
    """What a reader sees of a piece of guide source, attributes taken out and links by their
    labels, on one line with blanks run together: for finding a phrase whatever the wrapping."""
    text = "\n".join(line for line in text.split("\n")
                     if not (line.startswith("@") and not line.startswith("@{")))
    text = re.sub(r'@\{"([^"]*)"[^}]*\}', r"\1", text)
    text = re.sub(r"@\{[^}]*\}", "", text)
    return " ".join(text.split())


def read_source():
    with open(GUIDE, encoding="ascii") as f:
        return f.read()


def cmake_values():
    """What the AROS builds fill in, per build, from the CMake files that set it: the version,
    the archive's name and the platform's words. The tzdata version and the date get values of
    their usual width."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        version = re.search(r"project\(Tikora VERSION (\S+)", f.read()).group(1)
    with open(os.path.join(SOURCE_DIR, "cmake", "TikoraAros.cmake")) as f:
        platforms = re.findall(r'set\(TIKORA_RELEASE_PLATFORM "([^"]+)"\)', f.read())
    builds = []
    for machine, platform in zip(("aarch64", "x86_64"), platforms):
        builds.append({"PROJECT_VERSION": version, "TIKORA_RELEASE_DATE": "24.12.2026",
                       "TIKORA_RELEASE_NAME": f"Tikora-{version}-{machine}",
                       "TIKORA_RELEASE_PLATFORM": platform, "TIKORA_TZDATA_VERSION": "2025b"})
    return builds


def configured(source, values):
    """The guide as configure_file(@ONLY) writes it."""
    return PLACEHOLDER.sub(lambda found: values[found.group(0)[1:-1]], source)


def node_named(guide, name):
    return next(node for node in guide.nodes if node.name == name)


class LayOut(unittest.TestCase):
    """The layout model against what nodeclass.c does with a few small nodes."""

    def rows(self, body, width=20, commands="@SMARTWRAP\n@WORDDELIM \" \"\n"):
        guide = read_guide(f"@DATABASE t\n{commands}@NODE Main\n{body}\n@ENDNODE\n")
        return [row for row, _ in lay_out(guide, guide.nodes[0], width)[0]]

    def test_smart_wrap(self):
        cases = [
            # what the node says, the rows it gives
            ("one\ntwo", ["one two", ""]),  # a line break is a blank
            ("one\n\ntwo", ["one ", "two", ""]),  # one empty line: a bare line break
            ("one\n\n\ntwo", ["one ", "", "two", ""]),  # two: an empty row between
            ("aaaa bbbb cccc dddd eeee", ["aaaa bbbb cccc dddd ", "eeee", ""]),
            ("x\n   indented", ["x    indented", ""]),  # the indentation is lost in the row
            ("say:\n@{code}\n  C:Tikora -s\nWait 10\n@{body}\nafter",
             ["say: ", "  C:Tikora -s", "Wait 10", "after", ""]),
            ("a@{line}\nb", ["a", " b", ""]),  # @{line} keeps the blank that follows it
            ("mail a@b\nc", ["mail a@b", "c", ""]),  # a stray @ keeps its line break
        ]
        for body, rows in cases:
            with self.subTest(body):
                self.assertEqual(self.rows(body), rows)

    def test_the_default_delimiters_break_within_a_command(self):
        body = "type Tikora -s -z 3600 pool.ntp.org"
        self.assertEqual(self.rows(body, 17, "@SMARTWRAP\n"),
                         ["type Tikora -s -", "z 3600 pool.ntp.", "org", ""])
        self.assertEqual(self.rows(body, 17),
                         ["type Tikora -s ", "-z 3600 ", "pool.ntp.org", ""])

    def test_what_the_datatype_cannot_show_is_refused(self):
        for body in ("a\tb", "a\\b", "@{fg shine}x"):
            with self.subTest(body), self.assertRaises(AssertionError):
                self.rows(body)


class TheGuide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.template = read_source()
        cls.builds = [configured(cls.template, values) for values in cmake_values()]
        # The checks below read the aarch64 archive's guide; the width is checked in both.
        cls.source = cls.builds[0]
        cls.guide = read_guide(cls.source)
        cls.names = [node.name for node in cls.guide.nodes]
        cls.laid_out = {node.name: lay_out(cls.guide, node) for node in cls.guide.nodes}

    def test_database_and_its_buttons(self):
        self.assertTrue(self.source.startswith("@DATABASE Tikora.guide\n"))
        self.assertIn("\n@$VER: Tikora.guide @PROJECT_VERSION@ (@TIKORA_RELEASE_DATE@)\n",
                      self.template)
        commands = self.guide.commands
        self.assertIn("smartwrap", commands)
        # Rows break at blanks only: a command, a rule or a host name is never cut in two.
        self.assertEqual(commands.get("worddelim"), '" "')
        # The Contents and Index buttons lead to nodes of the guide.
        self.assertEqual(commands.get("toc"), "Main")
        self.assertIn(commands.get("index"), self.names)
        self.assertEqual(self.names[0], "Main")

    def test_nodes_and_links(self):
        self.assertEqual(len(set(name.lower() for name in self.names)), len(self.names))
        reached, waiting = set(), ["Main"]
        for node in self.guide.nodes:
            for command in self.laid_out[node.name][1]:
                with self.subTest(node=node.name, link=command):
                    self.assertEqual(len(command), 2, command)
                    self.assertEqual(command[0], "LINK")
                    self.assertIn(command[1], self.names)
        links = {name: {c[1] for c in laid[1]} for name, laid in self.laid_out.items()}
        while waiting:
            name = waiting.pop()
            if name not in reached:
                reached.add(name)
                waiting += sorted(links[name])
        self.assertEqual(sorted(set(self.names) - reached), [], "not reached from Main")
        index = self.guide.commands["index"]
        self.assertEqual(sorted(set(self.names) - links[index] - {index}), [],
                         "not in the index")

    def test_source_lines_are_short_and_plain(self):
        self.assertEqual(len(self.builds), 2)
        for build in self.builds:
            for number, line in enumerate(build.split("\n"), 1):
                with self.subTest(line=number):
                    self.assertLessEqual(len(line), WIDTH, line)
                    self.assertTrue(all(" " <= c <= "~" for c in line), line)
                    self.assertEqual(line, line.rstrip(), "a blank at the end")
                    # An @ is a command at the start of a line or an attribute: any other is
                    # shown and keeps its line break.
                    self.assertNotRegex(line, r"(?!^)@(?!\{)", line)

    def test_every_placeholder_is_one_the_build_fills(self):
        # configure_file(@ONLY) leaves an unknown @NAME@ empty without a word: each must be a
        # variable that the CMake files set (or at least name other than to read it).
        cmake = []
        for folder, names in ((SOURCE_DIR, ["CMakeLists.txt"]),
                              (os.path.join(SOURCE_DIR, "cmake"), None)):
            for name in names or sorted(os.listdir(folder)):
                if name.endswith((".cmake", ".txt")):
                    with open(os.path.join(folder, name)) as f:
                        cmake.append(re.sub(r"#[^\n]*", "", f.read()))
        cmake = "\n".join(cmake)
        for text in (self.template, open(os.path.join(SOURCE_DIR, "aros", "release",
                                                      "Tikora.readme.in")).read()):
            for found in sorted(set(PLACEHOLDER.findall(text))):
                name = found[1:-1]
                with self.subTest(name):
                    if name != "PROJECT_VERSION":  # CMake's own, from project()
                        # Named other than as ${NAME}, which only reads it.
                        self.assertRegex(cmake, rf"(?<![{{A-Za-z_]){name}\b")

    def test_every_row_fits_the_window(self):
        for build in self.builds:
            guide = read_guide(build)
            for width in range(NARROWEST, WIDTH + 1):
                for node in guide.nodes:
                    for row in lay_out(guide, node, width)[0]:
                        if row.code and width < WIDTH:
                            continue  # code is not wrapped: it fits the nominal window
                        with self.subTest(node=node.name, width=width, row=row.text):
                            self.assertLessEqual(len(row.text), width)
                            # Running text starts at the margin: a row that starts with a
                            # blank is a joined line that lost its indentation, or a break
                            # gone wrong (such as a row broken where an attribute ends).
                            if not (row.code or row.link or not row.text.strip()):
                                self.assertFalse(row.text.startswith(" "), row.text)

    def test_commands_stand_on_rows_of_their_own(self):
        # What a user types is laid out between @{code} and @{body}, line for line; running
        # text may name an option, never a whole command to type.
        typed = re.compile(r"\b(?:Tikora -|SetEnv|Copy RAM|Version C|Execute|FailAt "
                           r"\d|lha x)")
        for name, (rows, _) in self.laid_out.items():
            for row, code in rows:
                with self.subTest(node=name, row=row):
                    if not code:
                        self.assertNotRegex(row, typed)
        for node in self.guide.nodes:
            for block in re.findall(r"@\{code\}\n(.*?)\n@\{body\}", node.text, re.S):
                shown = [row for row, code in self.laid_out[node.name][0] if code]
                for line in block.split("\n"):
                    if line and not line.startswith("@"):
                        with self.subTest(node=node.name, line=line):
                            self.assertIn(re.sub(r'@\{"([^"]*)"[^}]*\}', r"\1", line), shown)

    def test_every_code_section_ends(self):
        for node in self.guide.nodes:
            with self.subTest(node=node.name):
                marks = re.findall(r"@\{(code|body)\}", node.text)
                self.assertEqual(marks, ["code", "body"] * (len(marks) // 2), marks)

    def test_the_boot_block_is_shown_line_for_line(self):
        block = self.source.split("@REM S:User-Startup block begins\n", 1)[1]
        block = block.split("@REM S:User-Startup block ends\n", 1)[0].rstrip("\n").split("\n")
        node = next(node for node in self.guide.nodes if block[0] in node.text)
        rows = [row for row, _ in self.laid_out[node.name][0]]
        first = rows.index(block[0])
        self.assertEqual(rows[first:first + len(block)], block)


if __name__ == "__main__":
    unittest.main(verbosity=2)
