#!/usr/bin/env python3
"""The memory that a group of processes holds together: every physical page that any of them
maps, counted once, whoever else maps it too (PSS would split a page shared with processes
outside the group, so its total moves with what else runs). Reads /proc/PID/pagemap, whose
page frame numbers only root sees.

    bench/distinct_pages.py PID...   -> prints the total in kB
"""
import re
import struct
import sys

PAGE = 4096


def frames(pid):
    found = set()
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in maps:
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) ", line)
            lo, hi = int(m[1], 16) // PAGE, int(m[2], 16) // PAGE
            if line.rstrip().endswith("[vsyscall]"):
                continue
            pagemap.seek(lo * 8)
            data = pagemap.read((hi - lo) * 8)
            for (entry,) in struct.iter_unpack("<Q", data):
                if entry >> 63 & 1:  # present in memory
                    found.add(entry & ((1 << 55) - 1))
    return found


def main():
    pages = set()
    for pid in sys.argv[1:]:
        pages |= frames(pid)
    if 0 in pages:
        sys.exit("page frame numbers are hidden: run as root")
    print(len(pages) * PAGE // 1024)


main()
