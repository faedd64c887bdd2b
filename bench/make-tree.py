#!/usr/bin/env python3
"""Builds the search benchmark tree: 200,000 files in 5,000 folders (50 top folders of 99 each),
mixed extensions in both cases, one name in ten Chinese, sizes from 0 to 8,191 bytes (sparse, so the
tree costs inodes, not space). The same seed always gives the same tree.

usage: make-tree.py ROOT [FILES_PER_FOLDER] [TOP_FOLDERS]
(250 top folders make the 1,000,000-file tree of 25,000 folders, 25 the 100,000-file one)"""
import os
import random
import sys

EXTENSIONS = [".jpg"] * 6 + [".JPG", ".jpeg", ".png", ".png", ".gif", ".txt", ".txt", ".html",
                               ".mov", ".cr2", ".doc", ".exe"]
CHINESE = ["照片", "风景", "家庭", "旅行", "文件", "图片"]


def main():
    root = sys.argv[1]
    per_folder = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    tops = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    rng = random.Random(20261220)
    os.makedirs(root, exist_ok=True)
    folders = []
    for a in range(tops):
        top = os.path.join(root, "album%03d" % a if tops > 100 else "album%02d" % a)
        folders.append(top)
        for b in range(99):
            name = ("相册%02d" % b) if b % 10 == 3 else ("day%02d" % b)
            folders.append(os.path.join(top, name))
    count = 0
    for folder in folders:
        os.makedirs(folder, exist_ok=True)
        for i in range(per_folder):
            ext = rng.choice(EXTENSIONS)
            if rng.random() < 0.1:
                stem = "%s_%06d" % (rng.choice(CHINESE), count)
            else:
                stem = "IMG_%06d" % count
            path = os.path.join(folder, stem + ext)
            with open(path, "wb") as f:
                f.truncate(rng.randrange(8192))
            count += 1
    print("files=%d dirs=%d" % (count, len(folders)))


if __name__ == "__main__":
    main()
