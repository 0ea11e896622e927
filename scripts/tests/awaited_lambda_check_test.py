#!/usr/bin/env python3
"""The awaited-lambda check on small sources: it finds a lambda holding a copy inside a co_await
and passes references, pointers, named lambdas, subscripts, comments and strings."""
import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("awaited_lambda_check", os.path.join(HERE, "..", "awaited-lambda-check"))
spec = importlib.util.spec_from_loader(loader.name, loader)
check_module = importlib.util.module_from_spec(spec)
loader.exec_module(check_module)

CASES = [
    # (source, lines found)
    ("co_await run(pool, [held] { held->go(); });", [1]),
    ("auto v = co_await run(pool,\n  [&a, b = std::move(c)]() mutable { return b; });", [2]),
    ("co_await run(pool, [=] { return x; });", [1]),
    ("co_await run(pool, [*this] { return x; });", [1]),
    ("x = (co_await run(pool, [s = std::string(\"a;b\")] { return s; })).value_or(1);", [1]),
    ("co_await run(pool, [&] { return x; });", []),
    ("co_await run(pool, [&x, this, p = &y] { return *p + x; });", []),
    ("auto job = [held] { held->go(); };\nco_await run(pool, std::move(job));", []),
    ("co_await send(buffers[i], values[held]);", []),
    ("co_await go(); // [held] { }\nauto s = \"[held] {\";", []),
    ("co_await go();\nauto later = [held] { return held; };", []),
]


class AwaitedLambdaCheck(unittest.TestCase):
    def test_cases(self):
        for source, lines in CASES:
            with self.subTest(source=source), tempfile.NamedTemporaryFile("w", suffix=".cpp") as f:
                f.write(source + "\n")
                f.flush()
                found = [int(line.split(":")[1]) for line in check_module.check(f.name)]
                self.assertEqual(found, lines)


if __name__ == "__main__":
    unittest.main()
