#!/usr/bin/python3
"""scripts/demo.sh and scripts/test.sh check their arguments before they install or build
anything: a wrong call is refused at once with the usage, --help prints it, and a right call goes
on to the installation. The package and build tools on PATH are stand-ins that record their call
and fail, so that nothing is installed or built whatever the scripts do.

Usage: script_arguments_test.py SOURCE_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
TOOLS = ("dpkg-query", "apt-get", "sudo", "cmake", "ctest", "ninja")


class ScriptArguments(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.bin = os.path.join(self.dir.name, "bin")
        self.calls = os.path.join(self.dir.name, "calls")
        os.mkdir(self.bin)
        for tool in TOOLS:
            path = os.path.join(self.bin, tool)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexit 1\n' % (tool, self.calls))
            os.chmod(path, 0o755)

    def run_script(self, script, args, env=None):
        environment = {k: v for k, v in os.environ.items() if k not in ("SANITIZE", "DISPLAY")}
        environment["PATH"] = self.bin + os.pathsep + environment.get("PATH", "/usr/bin:/bin")
        environment.update(env or {})
        if os.path.exists(self.calls):
            os.remove(self.calls)
        done = subprocess.run(["bash", os.path.join(SOURCE, "scripts", script)] + args, env=environment,
                              capture_output=True, text=True, timeout=60)
        calls = ""
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                calls = f.read()
        return done, calls

    def test_wrong_calls_are_refused_before_anything_is_installed(self):
        cases = [
            ("demo.sh", ["--xvfb"], {}, "--xvfb needs the folder"),
            ("demo.sh", ["--quick", "--xvfb"], {}, "--xvfb needs the folder"),
            ("demo.sh", ["--xvfb", "--keep"], {}, "--xvfb needs the folder"),
            ("demo.sh", ["--xvfb="], {}, "--xvfb needs the folder"),
            ("demo.sh", ["--xvfb", "shots", "--fast"], {}, "unknown argument: --fast"),
            ("demo.sh", ["--quick"], {}, "no display"),
            ("test.sh", ["--quick"], {}, "no arguments are taken"),
            ("test.sh", [], {"SANITIZE": "leak"}, "SANITIZE must be"),
            ("test.sh", [], {"JOBS": "two"}, "JOBS must be"),
            ("test.sh", [], {"JOBS": "0"}, "JOBS must be"),
            ("test.sh", [], {"TEST_JOBS": "-4"}, "TEST_JOBS must be"),
            # A number past the shell's arithmetic is named as given, not as what it wraps to.
            ("test.sh", [], {"JOBS": "5000000000000000000"},
             "JOBS must be a whole number from 1 to 4096 (got '5000000000000000000')"),
            ("test.sh", [], {"JOBS": "4097"}, "JOBS must be"),
            ("test.sh", [], {"TEST_JOBS": "99999999999999999999"}, "TEST_JOBS must be"),
            ("demo.sh", ["--quick"], {"DISPLAY": ":99", "JOBS": "abc"}, "JOBS must be"),
            ("demo.sh", ["--xvfb", "shots"], {"JOBS": "0"}, "JOBS must be"),
            ("demo.sh", ["--xvfb", "shots"], {"JOBS": "-1"}, "JOBS must be"),
            ("demo.sh", ["--xvfb", "shots"], {"JOBS": "5000000000000000000"}, "JOBS must be"),
        ]
        for script, args, env, said in cases:
            with self.subTest(script=script, args=args, env=env):
                done, calls = self.run_script(script, args, env)
                self.assertEqual(2, done.returncode, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertEqual("", calls, "installed or built before the arguments were checked")

    def test_help_prints_the_usage_and_nothing_else_runs(self):
        for script, args in (("demo.sh", ["--help"]), ("demo.sh", ["--quick", "-h"]), ("test.sh", ["--help"]),
                             ("test.sh", ["-h"])):
            with self.subTest(script=script, args=args):
                done, calls = self.run_script(script, args)
                self.assertEqual(0, done.returncode, done.stderr)
                self.assertTrue(done.stdout.startswith("usage: scripts/" + script), done.stdout)
                self.assertEqual("", calls)

    def test_right_calls_go_on_to_the_installation(self):
        cases = [
            ("demo.sh", ["--xvfb", "shots"], {}),
            ("demo.sh", ["--quick", "--xvfb=shots", "--keep"], {}),
            ("demo.sh", ["--quick"], {"DISPLAY": ":99"}),
            ("test.sh", [], {}),
            ("test.sh", [], {"SANITIZE": "thread"}),
            ("test.sh", [], {"JOBS": "2", "TEST_JOBS": "3"}),
            ("test.sh", [], {"JOBS": "4096"}),
            ("demo.sh", ["--xvfb", "shots"], {"JOBS": "2"}),
        ]
        for script, args, env in cases:
            with self.subTest(script=script, args=args, env=env):
                done, calls = self.run_script(script, args, env)
                # The stand-ins fail, which ends the script there.
                self.assertNotEqual(0, done.returncode)
                self.assertNotEqual(2, done.returncode, done.stderr)
                self.assertTrue(calls.startswith("dpkg-query "), calls or done.stderr)

    def test_demo_program_refuses_a_folder_that_is_no_build(self):
        empty = os.path.join(self.dir.name, "empty")
        os.mkdir(empty)
        for folder in (os.path.join(self.dir.name, "no-such-folder"), empty):
            with self.subTest(folder=folder):
                done = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "scripts", "demo.py"), "--build",
                                       folder, "--xvfb", os.path.join(self.dir.name, "shots")],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(2, done.returncode, done.stderr)
                self.assertIn("is no build of the console", done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir.name, "shots")))


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
