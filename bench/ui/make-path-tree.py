#!/usr/bin/env python3
"""Builds the window's fill benchmark tree: 1,000,000 empty files whose paths look like a photo and
document archive (years, categories and event folders with Chinese and English names, camera,
phone and scanner file names), about 100 bytes a path in the code page. The five year folders hold
200,000 files each, so ROOT/2020年 is the 200,000-file case. The same seed always gives the same tree.

usage: make-path-tree.py ROOT [FILES_PER_FOLDER]"""
import os
import random
import sys

YEARS = ["2020", "2021", "2022", "2023", "2024"]
CATEGORIES = ["家庭照片", "旅行与风景", "Work Documents", "手机截图", "Scans-扫描件",
              "Camera Uploads", "孩子成长记录", "Design Assets"]
EVENTS = ["春节回老家", "国庆假期 北京", "Team offsite", "婚礼现场", "毕业典礼", "Beach trip",
          "生日派对", "项目评审会", "周末爬山", "Conference notes", "中秋团圆饭", "新房装修"]
DEVICES = ["iPhone 12", "Nikon D750", "华为 P40", "Canon EOS R6", "小米 11", "scanner"]
EXTENSIONS = [".jpg"] * 6 + [".JPG", ".jpeg", ".png", ".heic", ".mov", ".pdf", ".docx", ".txt"]


def file_name(rng, year, i):
    stamp = "%s%02d%02d_%02d%02d%02d" % (year, rng.randrange(1, 13), rng.randrange(1, 29),
                                         rng.randrange(24), rng.randrange(60), rng.randrange(60))
    ext = rng.choice(EXTENSIONS)
    kind = rng.randrange(10)
    if kind < 4:
        return "IMG_%s_%d%s" % (stamp, i, ext)
    if kind < 6:
        return "DSC%06d%s" % (i, ext)
    if kind < 8:
        return "微信图片_%s_%d%s" % (stamp.replace("_", ""), i, ext)
    if kind < 9:
        return "Screenshot_%s-%d%s" % (stamp, i, ext)
    return "扫描件 第%d页%s" % (i, ext)


def main():
    root = sys.argv[1]
    per_folder = int(sys.argv[2]) if len(sys.argv) > 2 else 250
    rng = random.Random(20261221)
    count = 0
    folders = set()
    total = {"gbk": 0, "utf-8": 0}
    for year in YEARS:
        for c, category in enumerate(CATEGORIES):
            for e in range(100):
                event = "%s-%02d-%02d %s (%s)" % (year, e % 12 + 1, e % 28 + 1, EVENTS[(e + c) % len(EVENTS)],
                                                 DEVICES[(e * 7 + c) % len(DEVICES)])
                folder = os.path.join(root, year + "年", category, event)
                os.makedirs(folder, exist_ok=True)
                folders.add(folder)
                for _ in range(per_folder):
                    path = os.path.join(folder, file_name(rng, year, count))
                    open(path, "wb").close()
                    for codec in total:
                        total[codec] += len(path.encode(codec))
                    count += 1
    dirs = len(folders) + len(YEARS) * (1 + len(CATEGORIES))
    print("files=%d dirs=%d mean path bytes: %.1f (GBK code page), %.1f (UTF-8)" %
          (count, dirs, total["gbk"] / count, total["utf-8"] / count))


if __name__ == "__main__":
    main()
