#!/usr/bin/python3
"""The text of the proc entry "chnl".

    chnl_proc_golden.py SPEC
SPEC is a JSON list of the initialised contexts in listing order, each
{"dev": d, "idx": k, "vpu_num": n, "listed": bool, "rows": [[vpu_id, name,
state, enable, switch, vf, int, time, vpu, err, inq, ok, no, config, reset,
task_id], ...]}; "listed" is false when the context's reservation record
does not match its core count (only its scheduler line is printed).
"""
import json
import sys

STATES = ["PAUSE", "RUN", "WAITRST"]
ctxs = json.loads(sys.argv[1])
out = "\n[CHNL] Version: [QmDVPP]\n\n"
out += "\n"
out += "Total Chnl Scheduler Count: %d \n" % len(ctxs)
out += "\n"
for c in ctxs:
    out += "-----SCHEDULER %d INFO" % c["dev"] + "-" * 58 + "\n"
    if not c["listed"]:
        continue
    out += "%10s%10s\n" % ("SchdlId", "VpuNum")
    out += "%10d%10d\n" % (c["idx"], c["vpu_num"])
    out += "\n"
    out += "-----VPU INFO" + "-" * 66 + "\n"
    out += "%8s%8s%8s%8s%8s%8s%12s%12s%12s%8s%12s%12s%12s%12s%8s%12s\n" % (
        "VpuId", "Name", "State", "Enable", "Switch", "VfId", "IntCnt", "TimeCnt", "VpuCnt", "ErrCnt",
        "InqCnt", "StartOk", "StartNo", "Config", "Reset", "TaskId")
    for r in c["rows"]:
        vals = [r[0], r[1], STATES[r[2]], "Y" if r[3] else "N", "Y" if r[4] else "N"] + r[5:]
        out += "%8d%8s%8s%8s%8s%8u%12d%12d%12d%8d%12d%12d%12d%12d%8d%12u\n" % tuple(vals)
sys.stdout.write(out)
