#!/usr/bin/env python3
"""A large synthetic source tree for the search benchmark (run.sh), the same for a given seed.

    make_tree.py <folder> [--seed N] [--dirs N] [--files N]

Makes <folder> (which must not exist) as a git repository (no commits) of about --files files in
about --dirs folders: mostly .c and .h files, small or empty, modification times spread over the
five years before December 2025. What a search must leave out is there too: a root .gitignore
(node_modules/, /build/, *.o, *.log with !keep.log), nested .gitignore files in some folders
(several with negations, "*.h" then "!api.h" say), .ignore files, info/exclude (*.swp), hidden
files and folders, an ignored node_modules folder with many files, links to files and folders.
Files under "drivers/" are about two fifths of the tree.

For text searches: about one file in 700 holds a line with "frobnicate_needle(<n>)"; the
text "zq_never_found_qz" is in no file.
"""

import argparse
import os
import random
import subprocess
import sys
import time

VERSION = 2  # raise with any change to what the tree holds; run.sh then makes it again

WORDS = ("core net usb gpu mem sched fs block crypto sound video input power clk irq dma pci "
         "spi i2c uart phy mmc nand hid acpi boot virt kvm trace perf audit bpf xdr rpc ipc "
         "shm tty vt fb drm ttm sync mux pinctrl regmap iio hwmon thermal watchdog rtc").split()
TOPS = (("drivers", 40), ("src", 18), ("lib", 10), ("include", 8), ("tests", 8), ("tools", 7),
        ("docs", 5), ("vendor", 4))
EXTS = (("c", 38), ("h", 24), ("txt", 6), ("md", 4), ("py", 5), ("rs", 4), ("json", 4), ("S", 3),
        ("mk", 2), ("o", 3), ("log", 2), ("gen.c", 1), ("tmp", 1), ("", 3))
NESTED_GITIGNORES = (
    "*.gen.c\n!keep.gen.c\n",
    "out/\n",
    "/local_*.h\n",
    "*.h\n!api.h\n",
    "*.tmp\n# scratch files\n\n",
    "fixtures/*.c\n!fixtures/main.c\n",
)
DOT_IGNORES = ("*.txt\n!README.txt\n", "scratch/\n", "*.json\n")
MAX_DEPTH = 8
# The newest modification time (December 2025): the times too are the same for a given seed.
LATEST = 1_765_000_000


def weighted(rng, table):
    names = [name for name, _ in table]
    weights = [weight for _, weight in table]
    return lambda: rng.choices(names, weights)[0]


def snippets(rng):
    """Small file bodies: a fifth empty, the rest a few lines of C-like text."""
    pool = [b""] * 50
    for _ in range(200):
        lines = []
        for _ in range(rng.randint(1, 30)):
            a, b = rng.choice(WORDS), rng.choice(WORDS)
            lines.append(rng.choice((
                f"static int {a}_{b}_init(struct {a} *dev)\n",
                f"\treturn {a}_{b}(dev, {rng.randint(0, 4096)});\n",
                f"#include <linux/{a}.h>\n",
                f"/* {a} {b}: see {rng.choice(WORDS)}.c */\n",
                "}\n",
                f"#define {a.upper()}_{b.upper()} 0x{rng.randint(0, 65535):04x}\n",
            )))
        pool.append("".join(lines).encode())
    return pool


class Tree:
    def __init__(self, root, seed):
        self.root = root
        self.rng = random.Random(seed)
        self.ext = weighted(self.rng, EXTS)
        self.pool = snippets(self.rng)
        self.files = 0
        self.dirs = 0
        self.needles = 0

    def mkdir(self, rel):
        os.mkdir(os.path.join(self.root, rel))
        self.dirs += 1
        return rel

    def write(self, rel, body=None):
        rng = self.rng
        if body is None:
            body = rng.choice(self.pool)
            if rng.random() < 1 / 700:
                body += b"\tfrobnicate_needle(%d);\n" % rng.randint(0, 999)
                self.needles += 1
        path = os.path.join(self.root, rel)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        if body:
            os.write(fd, body)
        # Five years back; now and then a time shared with the previous file.
        if rng.random() < 0.02 and hasattr(self, "last_time"):
            stamp = self.last_time
        else:
            stamp = (LATEST - rng.randint(0, 5 * 365 * 86400)) * 1_000_000_000 + rng.randint(0, 999_999_999)
        self.last_time = stamp
        os.utime(fd, ns=(stamp, stamp))
        os.close(fd)
        self.files += 1

    def fill(self, rel, count):
        for j in range(count):
            ext = self.ext()
            name = f"{self.rng.choice(WORDS)}_{j}" + (f".{ext}" if ext else "")
            self.write(os.path.join(rel, name))


def make(root, seed, want_dirs, want_files):
    tree = Tree(root, seed)
    rng = tree.rng
    os.mkdir(root)
    subprocess.run(["git", "init", "-q", root], check=True)
    with open(os.path.join(root, ".git", "info", "exclude"), "a") as exclude:
        exclude.write("*.swp\n")
    tree.write(".gitignore", b"node_modules/\n/build/\n*.o\n*.log\n!keep.log\n")
    tree.write(".ignore", b"/scratch_top/\n")

    # The ignored heavy folders: node_modules (about a tenth of the files), /build, .cache.
    special_files = 0
    packages = want_files // 10 // 60
    tree.mkdir("node_modules")
    for p in range(packages):
        pkg = tree.mkdir(f"node_modules/{rng.choice(WORDS)}-{p}")
        lib = tree.mkdir(f"{pkg}/lib")
        tree.write(f"{pkg}/package.json", b'{"name": "x"}\n')
        for j in range(59):
            tree.write(f"{lib}/m{j}.{rng.choice(('js', 'js', 'c', 'h', 'd.ts'))}")
    tree.mkdir("build")
    for j in range(want_files // 100):
        tree.write(f"build/obj_{j}.c")
    tree.mkdir(".cache")
    for j in range(want_files // 200):
        tree.write(f".cache/c_{j}.c")
    tree.mkdir("scratch_top")
    for j in range(200):
        tree.write(f"scratch_top/s_{j}.c")
    special_files = tree.files

    # The folders: each under a random folder of a random top folder, at most MAX_DEPTH deep.
    top_of = weighted(rng, TOPS)
    by_top = {}
    for top, _ in TOPS:
        by_top[top] = [(tree.mkdir(top), 1)]
    folders = [entry for entries in by_top.values() for entry in entries]
    while tree.dirs < want_dirs:
        top = top_of()
        parent, depth = rng.choice(by_top[top])
        if depth >= MAX_DEPTH:
            continue
        name = f"{rng.choice(WORDS)}{len(by_top[top])}"
        if rng.random() < 0.01:
            name = "." + name  # hidden folder
        elif rng.random() < 0.003:
            name = "build"  # not ignored: /build/ is anchored at the root
        elif rng.random() < 0.003:
            name = "node_modules"  # ignored at any depth
        entry = (tree.mkdir(f"{parent}/{name}"), depth + 1)
        by_top[top].append(entry)
        folders.append(entry)

    # The files, spread over the folders; ignore files and their targets in some of them.
    per_folder = max(1, (want_files - special_files) // len(folders))
    for rel, _ in folders:
        roll = rng.random()
        if roll < 0.05:
            rules = rng.choice(NESTED_GITIGNORES)
            tree.write(f"{rel}/.gitignore", rules.encode())
            for name in ("keep.gen.c", "x.gen.c", "local_1.h", "api.h", "other.h", "a.tmp"):
                tree.write(f"{rel}/{name}")
            if "out/" in rules or "fixtures" in rules:
                sub = tree.mkdir(f"{rel}/{'out' if 'out/' in rules else 'fixtures'}")
                for name in ("main.c", "f1.c", "f2.c", "f.h"):
                    tree.write(f"{sub}/{name}")
        elif roll < 0.07:
            rules = rng.choice(DOT_IGNORES)
            tree.write(f"{rel}/.ignore", rules.encode())
            for name in ("README.txt", "notes.txt", "data.json"):
                tree.write(f"{rel}/{name}")
            if "scratch" in rules:
                sub = tree.mkdir(f"{rel}/scratch")
                for name in ("s.c", "s.h"):
                    tree.write(f"{sub}/{name}")
        elif roll < 0.08:
            tree.write(f"{rel}/edit.c.swp")
            tree.write(f"{rel}/.clang-format", b"BasedOnStyle: LLVM\n")
        elif roll < 0.082:
            os.symlink("..", os.path.join(root, rel, "up_link"))
            os.symlink("missing.c", os.path.join(root, rel, "dangling.c"))
        tree.fill(rel, rng.randint(0, 2 * per_folder))
        if tree.files >= want_files:
            break
    for j in range(5):
        tree.write(f"top_{j}.c")
    tree.write("keep.log")
    tree.write("noise.log")
    return tree


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--seed", type=int, default=25)
    parser.add_argument("--dirs", type=int, default=25_000)
    parser.add_argument("--files", type=int, default=250_000)
    parser.add_argument("--version", action="version", version=str(VERSION))
    args = parser.parse_args()
    if os.path.lexists(args.folder):
        sys.exit(f"make_tree.py: {args.folder} exists already")
    started = time.monotonic()
    tree = make(args.folder, args.seed, args.dirs, args.files)
    print(f"make_tree.py: {tree.files} files ({tree.needles} with the needle), {tree.dirs} folders "
          f"in {time.monotonic() - started:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
