#!/usr/bin/python3
"""The text of the proc entry "sys".

    sys_proc_golden.py STATE CORE_MAP
STATE is run, exiting or exited; CORE_MAP is the partial-good map in hex
when a proc-show callback is registered (the test's callback prints
"perf section 7"), or "none" without one. No zone names are stored, so the
memory table has its header only.
"""
import sys

state, core_map = sys.argv[1], sys.argv[2]
out = "\n[SYS] Version: [QmDVPP]\n\n"
if core_map != "none":
    out += "\n-----PG core map %x ------------------------------------------\n" % int(core_map, 16)
    out += "perf section %d\n" % 7
out += "\n"
if state == "run":
    out += "-----MODULE STATUS" + "-" * 62 + "\n"
    out += "  Status\n"
    out += "%8s\n" % state
    out += "\n-----MEM TABLE" + "-" * 66 + "\n"
    out += "%8s%16s%8s%8s%16s\n" % ("Mod", "ModName", "Dev", "Chn", "MmzName")
sys.stdout.write(out)
