"""The layer check itself: it must report an upward include and a file outside every layer."""
import os
import tempfile
import unittest

import check_layers

MANIFEST = ("low::low/a.hpp\nmiddle:low:middle/b.hpp,middle/b.cpp,middle/e.hpp\n"
            "high:middle:high/c.cpp\n")


class CheckLayers(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as src:
            for path, text in files.items():
                os.makedirs(os.path.join(src, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(src, path), "w", encoding="utf-8") as out:
                    out.write(text)
            manifest = os.path.join(src, "..", os.path.basename(src) + ".layers")
            with open(manifest, "w", encoding="utf-8") as out:
                out.write(MANIFEST)
            try:
                return check_layers.check(manifest, src)
            finally:
                os.remove(manifest)

    def test_cases(self):
        clean = {
            "low/a.hpp": "#include <vector>\n",
            "middle/b.hpp": '#include "low/a.hpp"\n',
            "middle/b.cpp": '#include "middle/b.hpp"\n',
            # Reaching two layers down is building on it through the one between.
            "high/c.cpp": '#include "middle/b.hpp"\n#include "low/a.hpp"\n#include "other.h"\n',
        }
        cases = [
            ("clean", {}, []),
            ("upward", {"low/a.hpp": '#include "middle/b.hpp"\n'},
             ["low/a.hpp (low) includes middle/b.hpp of middle, which low does not build on"]),
            ("two up", {"middle/b.cpp": '  #  include "high/c.cpp"\n'},
             ["middle/b.cpp (middle) includes high/c.cpp of high, which middle does not build on"]),
            ("relative upward", {"low/a.hpp": '#include "../middle/b.hpp"\n'},
             ["low/a.hpp (low) includes middle/b.hpp of middle, which low does not build on"]),
            ("beside upward", {"middle/e.hpp": "", "low/a.hpp": '#include "../middle/./e.hpp"\n'},
             ["low/a.hpp (low) includes middle/e.hpp of middle, which low does not build on"]),
            ("angle upward", {"low/a.hpp": "#include <middle/b.hpp>\n"},
             ["low/a.hpp (low) includes middle/b.hpp of middle, which low does not build on"]),
            ("no layer", {"stray/d.cpp": '#include "low/a.hpp"\n'},
             ["stray/d.cpp belongs to no layer: add it to one in CMakeLists.txt"]),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.run_check({**clean, **change}), expected)


if __name__ == "__main__":
    unittest.main()
