#!/usr/bin/env python3
"""A tree of word-named files for the scan benchmarks.

    bench/word_tree.py DIR FILES [--empty]

100 files a folder, three levels of word-named folders; names "<word>-<n>.<ext>" over five
extensions (one, .bin, is read by name only). A third of the files are empty and the rest hold a
word repeated (with --empty every file is empty). The same DIR and FILES always give the same tree.
"""
import os
import random
import sys

WORDS = ("amber birch cedar delta ember fjord grove harbor island juniper kestrel lagoon meadow "
         "nectar orchid prairie quartz river summit timber umber valley willow xenon yarrow zephyr").split()


def make_tree(root, n, empty=False):
    rng = random.Random(15)
    per_dir, made, d = 100, 0, 0
    while made < n:
        parts = [WORDS[(d // (26 ** k)) % 26] + str(k) for k in range(3)]
        folder = os.path.join(root, *parts)
        os.makedirs(folder, exist_ok=True)
        for _ in range(min(per_dir, n - made)):
            name = f"{rng.choice(WORDS)}-{made}.{rng.choice(['txt', 'md', 'log', 'csv', 'bin'])}"
            with open(os.path.join(folder, name), "w") as f:
                if made % 3 and not empty:
                    f.write(rng.choice(WORDS) * (made % 7))
            made += 1
        d += 1


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: word_tree.py DIR FILES [--empty]")
    make_tree(sys.argv[1], int(sys.argv[2]), "--empty" in sys.argv[3:])
