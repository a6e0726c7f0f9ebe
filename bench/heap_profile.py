#!/usr/bin/env python3
"""What holds the server's heap in a jemalloc heap profile.

    heap_profile.py PROFILE [FRAMES] [TOP]

Reads a heap_v2 profile that jemalloc wrote (run the server with, say,
MALLOC_CONF=prof:true,lg_prof_sample:19,prof_gdump:true,prof_prefix:/tmp/jp/h
to get one each time its memory reaches a new high), scales each sampled
stack to the bytes it stands for, and prints the TOP (25) stacks by bytes in
use, each as its first FRAMES (5) frames outside the allocator.

jeprof names the server's frames wrongly: the server is a position-
independent executable, and jeprof maps its addresses as if it were not.
Here each address is turned into the object's own address through its
LOAD segments and named with addr2line.
"""
import collections
import math
import re
import subprocess
import sys


def segments(maps):
    out = []
    for line in maps.splitlines():
        m = re.match(r'([0-9a-f]+)-([0-9a-f]+) \S+ ([0-9a-f]+) \S+ \d+\s+(\S+)', line)
        if m:
            out.append((int(m[1], 16), int(m[2], 16), int(m[3], 16), m[4]))
    return out


def stacks_of(body, rate):
    """Each sampled stack with the bytes it stands for."""
    out, frames = [], None
    for line in body.splitlines():
        if line.startswith('@'):
            frames = [int(a, 16) for a in line[1:].split()]
        elif frames is not None and line.strip().startswith('t*:'):
            m = re.match(r'\s*t\*: (\d+): (\d+)', line)
            objects, sampled = int(m[1]), int(m[2])
            scale = 1 / (1 - math.exp(-(sampled / objects) / rate)) if objects else 1
            out.append((frames, sampled * scale))
            frames = None
    return out


def load_segments(obj):
    """(file offset, address, size) of each LOAD segment of an object."""
    text = subprocess.run(['readelf', '-lW', obj], capture_output=True, text=True).stdout
    return [(int(f[1], 16), int(f[2], 16), int(f[4], 16))
            for f in (line.split() for line in text.splitlines()) if f and f[0] == 'LOAD']


def names_of(addresses, segs):
    by_object = collections.defaultdict(list)
    for a in addresses:
        for lo, hi, offset, obj in segs:
            if lo <= a < hi:
                # The return address points past the call.
                by_object[obj].append((a, a - 1 - lo + offset))
                break
    names = {}
    for obj, found in by_object.items():
        loads = load_segments(obj)

        def address(file_offset):
            for o, v, size in loads:
                if o <= file_offset < o + size:
                    return v + file_offset - o
            return file_offset

        query = '\n'.join(hex(address(off)) for _, off in found)
        lines = subprocess.run(['addr2line', '-f', '-C', '-e', obj], input=query,
                               capture_output=True, text=True).stdout.split('\n')
        for i, (a, _) in enumerate(found):
            name = lines[2 * i] if 2 * i < len(lines) else '?'
            name = name.replace('(anonymous namespace)', 'anon').replace(
                'std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >', 'std::string')
            name = re.sub(r'\(.*', '', name)
            names[a] = (obj.rsplit('/', 1)[-1], name[-100:])
    return names


def main():
    path = sys.argv[1]
    depth = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    top = int(sys.argv[3]) if len(sys.argv) > 3 else 25
    text = open(path).read()
    rate = int(text.split('\n', 1)[0].split('/')[1])
    body, _, maps = text.partition('MAPPED_LIBRARIES:')
    stacks = stacks_of(body, rate)
    names = names_of({a for frames, _ in stacks for a in frames}, segments(maps))
    by_stack = collections.Counter()
    for frames, size in stacks:
        kept = [f'{obj}:{fn}' for obj, fn in (names.get(a, ('?', hex(a))) for a in frames)
                if not obj.startswith('libjemalloc') and not re.search(r'^operator new|malloc|^std::', fn)]
        by_stack[' < '.join(kept[:depth])] += size
    print(f'{sum(by_stack.values()) / 1e6:.1f} MB in use')
    for stack, size in by_stack.most_common(top):
        print(f'{size / 1e6:8.1f} MB  {stack}')


if __name__ == '__main__':
    main()
