#!/usr/bin/env python3
"""The AmigaGuide manual (aros/release/Tikora.guide.in) as AROS's amigaguide.datatype reads it
and lays it out, so that what a user sees in MultiView is checked without AROS: first the
datatype's model (tests/lib/amigaguide.py) against what nodeclass.c does with a few small
nodes, then the manual, as each AROS build configures it, through that model. Needs no AROS
build: it runs on every build."""

import os
import re
import unittest

from amigaguide import WIDTH, buttons, lay_out, read_guide, shown_text

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(SOURCE_DIR, "aros", "release", "Tikora.guide.in")
HISTORY = os.path.join(SOURCE_DIR, "aros", "release", "History")

# The guide is written for the datatype's nominal window, WIDTH columns: no source line and no
# row laid out in it may be wider. Running text must also fit a narrower window, down to
# NARROWEST (a link is never wrapped: it must start near the margin).
NARROWEST = 50
# What the CMake build fills in (configure_file @ONLY): each an identifier between two @.
PLACEHOLDER = re.compile(r"@[A-Za-z_0-9/.+-]+@")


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

    def test_the_navigator_s_buttons_come_from_the_node_s_own_commands(self):
        guide = read_guide('@DATABASE t\n@TOC Main\n@INDEX Index\n'
                           '@NODE Main\nm\n@ENDNODE\n'
                           '@NODE Plain\np\n@ENDNODE\n'
                           '@NODE Own\n@INDEX Index\n@TOC "Own"\no\n@ENDNODE\n'
                           '@NODE index\n@index INDEX\ni\n@ENDNODE\n'
                           '@NODE Last\n@INDEX Index\n@ENDNODE\n')
        cases = [
            # the node, its buttons: what each leads to, None where it is greyed out
            ("Main", {"Contents": None, "Index": None}),  # the global @INDEX enables nothing
            ("Plain", {"Contents": "Main", "Index": None}),
            ("Own", {"Contents": "Own", "Index": "Index"}),
            ("index", {"Contents": "Main", "Index": None}),  # itself, whatever the case
            ("Last", {"Contents": "Main", "Index": None}),  # a string at the buffer's end
        ]
        nodes = {node.name: node for node in guide.nodes}
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual(buttons(guide, nodes[name]), expected)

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

    def test_the_index_button_works_on_every_node(self):
        # The datatype greys the button out on a node without an @INDEX of its own: each node
        # but the index names it, and the button leads there.
        index = self.guide.commands["index"]
        for node in self.guide.nodes:
            with self.subTest(node.name):
                shown = buttons(self.guide, node)
                self.assertEqual(shown["Index"], None if node.name == index else index)
                if node.name != "Main":
                    self.assertIn(shown["Contents"], self.names)

    def test_the_history_node_says_what_the_history_file_says(self):
        # Word for word from the first release's line on, the wrapping aside.
        with open(HISTORY, encoding="ascii") as f:
            history = " ".join(f.read().split())
        node = next(node for node in self.guide.nodes if node.name == "History")
        shown = shown_text(node.text)
        first = re.search(r"\b\d+\.\d+\.\d+\b", history).group(0)
        self.assertIn(first, shown)
        self.assertEqual(shown[shown.index(first):], history[history.index(first):])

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
        node = next(node for node in self.guide.nodes
                    if "@REM S:User-Startup block begins" in node.text)
        rows = [row for row, _ in self.laid_out[node.name][0]]
        first = rows.index(block[0])
        self.assertEqual(rows[first:first + len(block)], block)


if __name__ == "__main__":
    unittest.main(verbosity=2)
