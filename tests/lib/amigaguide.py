"""AROS's amigaguide.datatype as MultiView uses it to show a guide: how it splits the file
into nodes, how it lays a node out in rows of a fixed-width font, and what a reader sees of a
piece of guide source, so that a guide can be checked without AROS.

read_guide() splits the file as the datatype's ScanFile does (workbench/classes/datatypes/
amigaguide/file.c): the global commands up to the first @NODE, then each node from its @NODE
line to the line before its @ENDNODE. lay_out() lays a node out as nodeclass.c does it:
PrepareSmartWrap, which turns the first line break of every run into a blank (so one empty
source line is a bare line break and two make an empty row), then ParseNode and AllocTextLine,
which break a row too wide for the window after the last word delimiter that fits (@WORDDELIM's
characters, by default also -, ., and the comma) and never wrap what lies between @{code} and
@{body}. What the datatype would show otherwise than the source says (a tab, a backslash, an
attribute outside the few a guide of ours may use) is refused with an AssertionError.
shown_text() is the source as a reader sees it, wrapping aside. buttons() says which of the
navigator's Contents and Index buttons a node enables, and where each leads, as
amigaguideclass.c's UpdateNavigator decides it from the node's own commands (nodeclass.c's
ScanNode), the file's global ones only answering where a button leads."""

import re
from dataclasses import dataclass, field

__all__ = ["WIDTH", "buttons", "lay_out", "read_guide", "shown_text"]

# file.c: the delimiters a row is broken after when the guide does not name its own.
DEFAULT_DELIMITERS = "\t *-,<>()[]{};.\""
# The window a guide is laid out in unless told otherwise: MultiView's nominal 80 columns, less
# the border and the scroller.
WIDTH = 76
# nodeclass.c's attributes that a guide may use; the rest (colours, tabs, indentation) are
# left out, as are macros, which the datatype expands without a trace when they are unknown.
KNOWN_ATTRIBUTES = {"b", "ub", "i", "ui", "u", "uu", "plain", "code", "body", "line", "par"}
# util.c's nodecmds, in its order: GetCommand takes the first whose name begins the command
# (Strnicmp over the name's length), so "@INDEXES" is "@INDEX" too.
NODE_COMMANDS = ["endnode", "font", "help", "index", "keywords", "onclose", "onopen", "next",
                 "node", "prev", "smartwrap", "tab", "title", "toc", "wordwrap"]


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


def node_commands(node):
    """ScanNode: the commands of a node's own lines (each line that starts with an @ not
    followed by a brace), by the name util.c's GetCommand matches, each with the string
    ParseNodeString takes from it: up to a quote or the end of the line, a leading quote
    dropped; none when the line is the buffer's last, which ParseNodeString refuses."""
    found = {}
    lines = node.text.split("\n")
    for number, line in enumerate(lines):
        if not line.startswith("@") or line.startswith("@{"):
            continue
        word = line[1:]
        name = next((name for name in NODE_COMMANDS if word.lower().startswith(name)), None)
        if name is None or name == "node":
            continue
        argument = word[len(name):].lstrip(" \t")
        if argument.startswith('"'):
            argument = argument[1:]
        if number == len(lines) - 1:
            continue
        found[name] = argument.split('"', 1)[0]
    return found


def buttons(guide, node):
    """UpdateNavigator's Contents and Index buttons on `node`: {button: the node it leads to},
    None for a button it greys out. Either is enabled from the node's own commands alone:
    Contents unless the node is Main without a @TOC of its own, Index only when the node has
    an @INDEX of its own that is not the node itself. Pressed, a button goes where the
    node's command says, else where the file's global one does (GotoObjectTag)."""
    own = node_commands(node)
    contents = own.get("toc") or guide.commands.get("toc") or "main"
    index = own.get("index")
    return {"Contents": None if "toc" not in own and node.name.lower() == "main" else contents,
            "Index": None if index is None or index.lower() == node.name.lower() else index}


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
