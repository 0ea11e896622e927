#!/usr/bin/env python3
"""The room check, run as the build runs it: a real compile of a small tree through
cmake/room_check.py, which must pass what a unit may read and refuse the rest, leaving no object.

Usage: room_check_test.py COMPILER
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "room_check.py")
COMPILER = sys.argv.pop(1) if len(sys.argv) > 1 else "c++"

# lib_b links lib_a; app links lib_b, which passes lib_a on. low links lib_b the wrong way round:
# its layer rules put lib_b and app above it, and lone too.
RULES = """source lib_a lib_a/a.cpp
source lib_a lib_a/detail/kernel.cpp
source lib_b lib_b/b.cpp
source app app/main.cpp
source lone lone/lone.cpp
source low low/low.cpp
check lib_a 
check lib_b lib_a
check app lib_b,lib_a
check lone 
above low lib_b|app
above low lone
check low lib_b,lib_a
"""

HEADERS = {
    "lib_a/a.h": "int a();\n",
    "lib_a/detail/kernel.h": "int kernel();\n",
    "lib_a/detail/inner/deep.h": "int deep();\n",
    "lib_a/tests/fixture.h": "int fixture();\n",
    "lib_b/b.h": "int b();\n",
    "lone/lone.h": "int lone();\n",
    "testkit/fake.h": "int fake();\n",
}


class RoomCheck(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.folder.name, "src")
        self.build = os.path.join(self.folder.name, "build")
        for path, text in HEADERS.items():
            self.write(path, text)
        self.rules = os.path.join(self.build, "room-rules.txt")
        os.makedirs(self.build)
        with open(self.rules, "w") as f:
            f.write(f"root {self.root}\nbuild {self.build}\n" + RULES)

    def tearDown(self):
        self.folder.cleanup()

    def write(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    # Compiles `source` (relative to the tree) as part of `target` through the check.
    def compile(self, target, source, text):
        path = self.write(source, text)
        folder = os.path.join(self.build, "CMakeFiles", f"{target}.dir")
        os.makedirs(folder, exist_ok=True)
        obj = os.path.join(folder, os.path.basename(source) + ".o")
        command = [sys.executable, CHECK, self.rules, COMPILER, "-I", self.root, "-MD", "-MT", obj, "-MF",
                   obj + ".d", "-o", obj, "-c", path]
        run = subprocess.run(command, capture_output=True, text=True)
        return run.returncode, run.stderr, os.path.exists(obj)

    def test_reads_what_its_links_give_and_nothing_private_to_another_target(self):
        cases = [
            # (target, source, include, refusal or None)
            ("lib_a", "lib_a/a.cpp", '"lib_a/detail/kernel.h"', None),
            ("lib_a", "lib_a/a.cpp", '"detail/inner/deep.h"', None),  # found beside the source
            ("lib_b", "lib_b/b.cpp", '"lib_a/a.h"', None),
            ("app", "app/main.cpp", '<lib_a/a.h>', None),
            ("lib_b", "lib_b/b.cpp", '"lib_a/detail/kernel.h"', "lib_a/detail/kernel.h (private to lib_a)"),
            ("lib_b", "lib_b/b.cpp", '"../lib_a/detail/inner/deep.h"',
             "lib_a/detail/inner/deep.h (private to lib_a)"),
            ("app", "app/main.cpp", '<lib_a/detail/kernel.h>', "lib_a/detail/kernel.h (private to lib_a)"),
            ("lone", "lone/lone.cpp", '"lib_a/a.h"', "lib_a/a.h (of lib_a, which lone does not link)"),
            ("lib_b", "lib_b/b.cpp", '"lib_a/tests/fixture.h"', "lib_a/tests/fixture.h (test code)"),
            ("lib_a", "lib_a/a.cpp", '"testkit/fake.h"', "testkit/fake.h (test code)"),
            ("low", "low/low.cpp", '"lib_a/a.h"', None),
            ("low", "low/low.cpp", '"lib_b/b.h"', "lib_b/b.h (of lib_b, which sits above low)"),
            ("low", "low/low.cpp", '"lone/lone.h"', "lone/lone.h (of lone, which sits above low)"),
        ]
        for target, source, include, refusal in cases:
            with self.subTest(target=target, include=include):
                code, said, built = self.compile(target, source, f"#include {include}\nint main() {{ return 0; }}\n")
                if refusal is None:
                    self.assertEqual((code, said), (0, ""))
                    self.assertTrue(built)
                else:
                    self.assertEqual(code, 1)
                    self.assertIn(f"{target} reads headers it may not", said)
                    self.assertIn(f"  {refusal}\n", said)
                    self.assertFalse(built, "a refused object must not stand as built")

    def test_a_failed_compile_keeps_the_compilers_own_answer(self):
        code, said, built = self.compile("lib_b", "lib_b/b.cpp", "#include \"lib_a/detail/kernel.h\"\nnot c++\n")
        self.assertNotEqual(code, 0)
        self.assertNotIn("reads headers it may not", said)
        self.assertFalse(built)


if __name__ == "__main__":
    unittest.main()
