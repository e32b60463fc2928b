#!/usr/bin/python3
"""The text of the broker's proc entry, from its formats, for the channels
given on standard input: one line per channel with the fields
index send_frame submit_complete_succ submit_not_full tandra_get_frame
full_state full_count timer_setup timer_kill timer_run timeout usr_chn vf pid."""
import sys

rows = [[int(x) for x in line.split()] for line in sys.stdin if line.strip()]
out = "\n[PNGD] Version: [QmDVPP]\n\n"
out += "\n----- Detail TANDRA EVENT STATE " + "-" * 88 + "\n"
out += "%4s%13s%20s%15s%13s%13s%13s\n" % ("ID", "SendFrame", "SubmitCompleteSucc", "SubmitNotFull",
                                         "TandraGetFrame", "FullState", "FullCount")
for r in rows:
    out += "%4d%13u%17u%15u%13u%13u%13u\n" % tuple(r[0:7])
out += "\n----- Detail HOST MPI STATE" + "-" * 82 + "\n"
out += "%4s%15s%15s%15s%15s\n" % ("ID", "SendTimerSetup", "SendTimerKill", "SendTimerRun", "SendTimeout")
for r in rows:
    out += "%4d%15u%15u%15u%15u\n" % (r[0], r[7], r[8], r[9], r[10])
out += "\n----- Detail Pngd Chn Id Info " + "-" * 88 + "\n"
out += "%4s%15s%15s%15s\n" % ("ID", "UserChnId", "VFID", "Pid")
for r in rows:
    out += "%4d%15d%15u%15u\n" % (r[0], r[11], r[12], r[13])
sys.stdout.write(out)
