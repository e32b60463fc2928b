#!/usr/bin/python3
"""Prints the decoder's proc text "vdec" for a state given as JSON (argv[1]),
from the text's formats with Python's % formatting. Channel fields that are
missing default to 0."""
import json
import sys

DEC_MODES = ["IPB", "IP", "I", "NA"]
GAMUTS = ["BT601", "BT709", "BT2020", "USER", "NA"]
RANGES = ["SDR8", "SDR10", "HDR10", "HLG", "SLF", "XDR", "NA"]
PIX = {0: "YUV400", 2: "YVU420", 3: "YUV422", 4: "YVU422", 5: "YUV444", 6: "YVU444", 1000: "YUV440",
       1001: "YVU440", 10000: "UNKNOWN"}


def name(tab, v):
    return tab[v] if v < len(tab) else tab[-1]


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


class Chn(dict):
    def __getattr__(self, k):
        return self.get(k, 0)


def title(out, t, dashes, style="plain"):
    run = "-" * dashes
    if style == "first":
        out.append("----- %s %s\n" % (t, run))
    elif style == "mpi":
        out.append("\n------%s%s\n" % (t, run))
    elif style == "notrail":
        out.append("\n----- %s%s\n" % (t, run))
    else:
        out.append("\n----- %s %s\n" % (t, run))


def free(buf_len, rd_tail, wr_head, reserve):
    if rd_tail <= wr_head:
        return (buf_len - wr_head + rd_tail - reserve) & 0xFFFFFFFF
    return (rd_tail - wr_head - reserve) & 0xFFFFFFFF


def data(buf_len, rd_head, wr_tail):
    n = (wr_tail - rd_head) & 0xFFFFFFFF
    return (n + buf_len) & 0xFFFFFFFF if rd_head > wr_tail else n


def text(st):
    o = []
    o.append("\n[VDEC] Version: [QmDVPP]\n\n")
    o.append("[VDEC] Memory Usage: %d\n" % st["mem"])
    if not st.get("ready", True):
        return "".join(o)
    m = st["mod"]
    chns = [Chn(c) for c in st["chns"]]
    jpeg = [c for c in chns if not c.video]
    title(o, "MODULE PARAM", 101, "first")
    o.append("%15s%13s%16s %15s\n" % ("VdecMaxChnNum", "VizaBufMode", "enVdecVBSource", "ParallelMode"))
    o.append("%15d%13d%16d %15d\n" % (st["dev_num"] * 256, m["viza_buf_mode"], m["vb_source"], m["parallel_mode"]))
    o.append("%13s%14s%13s%11s%13s%16s\n" % ("MaxPicWidth", "MaxPicHeight", "MaxSliceNum", "VdhMsgNum",
                                             "VdhBinSize", "VdhExtMemLevel"))
    o.append("%13d%14d%13d%11d%13d%16d\n" % (m["max_pic_width"], m["max_pic_height"], m["max_slice_num"],
                                             m["vdh_msg_num"], m["vdh_bin_size"], m["vdh_ext_mem_level"]))
    o.append("%15s%16s%20s%20s%20s\n" % ("MaxJpegdWidth", "MaxJpegdHeight", "SupportProgressive",
                                         "DynamicAllocate", "CapStrategy"))
    o.append("%15d%16d%20d%20d%20d\n" % (m["max_jpegd_width"], m["max_jpegd_height"], m["support_progressive"],
                                         m["dynamic_allocate"], m["cap_strategy"]))

    title(o, "CHN COMM ATTR & PARAMS", 91)
    o.append("%4s%7s%7s%7s%8s%8s%16s%13s%13s%13s%13s%15s\n" % (
        "ID", "TYPE", "MaxW", "MaxH", "Width", "Height", "StrInputMode", "StrBufSize", "FrmBufSize", "FrmBufCnt",
        "TmvBufSize", "VdecMemCnt"))
    for c in chns:
        tname = {96: "H264", 265: "H265", 26: "JPEG"}.get(c.type, "N/A")
        mode = {2: "COMPAT", 1: "FRAME"}.get(c.input_mode, "STREAM")
        send = {-1: "BLOCK", 0: "NOBLOCK"}.get(c.last_ms, "TIMEOUT")
        row = "%4u%7s%7d%7d%8d%8d%8s/%7s%13d" % (c.idx, tname, c.max_w, c.max_h, c.width, c.height, mode, send,
                                                c.stream_buf_size)
        if m["vb_source"] == 2:
            row += "%13d%13d" % (c.frame_buf_size, c.frame_buf_cnt)
            row += "%13d" % c.tmv_buf_size if c.video else "%13s" % "N/A"
        else:
            row += "%13s%13s%13s" % ("N/A", "N/A", "N/A")
        o.append(row + "%15d\n" % c.mem_total)
    o.append("%4s%9s%10s%12s%11s%11s%11s%8s\n" % ("ID", "DispNum", "DispMode", "SetUserPic", "EnUserPic",
                                                  "PicPoolId", "TmvPoolId", "STATE"))
    for c in chns:
        row = "%4u%9d%10s%12s%11s" % (c.idx, c.disp_num, "PLAYBACK" if c.display_mode else "PREVIEW", "N", "N")
        stw = "START" if c.started else "STOP"
        if m["vb_source"] == 1:
            row += "%11s%11s%8s" % ("N/A", "N/A", stw)
        else:
            row += "%11d%11d%8s" % (s32(c.pic_pool), s32(c.pmv_pool), stw)
        o.append(row + "\n")

    title(o, "CHN VIDEO ATTR & PARAMS", 90)
    o.append("%4s%8s%8s%13s%8s%9s%13s%10s%13s%8s%8s%8s%10s\n" % (
        "ID", "VfmwID", "RefNum", "TemporalMvp", "ErrThr", "DecMode", "OutPutOrder", "Compress", "VideoFormat",
        "MaxVPS", "MaxSPS", "MaxPPS", "MaxSlice"))
    for c in chns:
        if c.video:
            o.append("%4u%8d%8d%13s%8d%9s%13s%10s%13s%8d%8d%8d%10d\n" % (
                c.idx, c.vfmw_id, c.ref_num, "Y" if c.tmvp == 1 else "N", c.err_thr, name(DEC_MODES, c.dec_mode),
                "DEC" if c.dec_order == 1 else "DISP", "Y" if c.compress else "N",
                "TILE" if c.video_format else "LINEAR", c.max_vps, c.max_sps, c.max_pps, c.max_slice))
        else:
            o.append(("%4u" + "%8s%8s%13s%8s%9s%13s%10s%13s%8s%8s%8s%10s" + "\n") % ((c.idx,) + ("N/A",) * 12))

    title(o, "CHN PICTURE ATTR & PARAMS", 88)
    o.append("%4s%13s%8s%15s\n" % ("ID", "PixelFormat", "Alpha", "PrecisionMode"))
    for c in chns:
        if c.video:
            o.append("%4u%13s%8s\n" % (c.idx, "N/A", "N/A"))
        else:
            prec = {0: "DOWN", 1: "UP"}.get(c.prec_mode, "COMPAT")
            o.append("%4u%13s%8d%15s\n" % (c.idx, PIX.get(c.pixel_format, "YUV420"), c.alpha, prec))

    title(o, "CHN STATE", 104)
    o.append("%4s%10s%10s%10s%10s%12s%10s%15s%12s%10s%10s%7s\n" % (
        "ID", "PrtclErr", "StrmUnSP", "StrmError", "RefNumErr", "PicSizeErr", "Fmterror", "PicBufSizeErr",
        "StrSizeOver", "Notify", "UniqueId", "State"))
    for c in chns:
        o.append("%4u%10d%10d%10d%10d%12d%10d%15d%12d%10d%10d%7d\n" % (
            c.idx, 0, 0, 0, 0, 0, 0, 0, 0, c.notify, c.unique_id, c.state))
    o.append("%4s%5s%9s%10s%10s%10s%13s%12s%13s%9s%9s%10s%9s\n" % (
        "ID", "fps", "Sendfps", "TimerCnt", "BufFLen", "DataLen", "RdRegionLen", "SCDLeftLen", "WrRegionLen",
        "ptsBufF", "ptsBufU", "StreamEnd", "FrameEnd"))
    for c in chns:
        r = c.ring
        p = c.pts
        o.append("%4u%5d%9d%10d%10d%10d%13d%12d%13d%9d%9d%10d%9d\n" % (
            c.idx, 0, c.send_fps, 0, free(r["len"], r["rd_tail"], r["wr_head"], r["reserve"]),
            data(r["len"], r["rd_head"], r["wr_tail"]), 0, c.scd, 0,
            free(p["len"], p["rd_tail"], p["wr_head"], p["reserve"]) // 352,
            data(p["len"], p["rd_head"], p["wr_tail"]) // 352, c.stream_end, c.frame_end))
    o.append("%4s%17s%17s%17s%17s%10s%10s%10s%10s\n" % (
        "ID", "CreateChnTimes", "ResetChnTimes", "destroyChnTimes", "DeploymentMode", "VobSize", "VobIdle",
        "VobAlloc", "VobFree"))
    for c in chns:
        o.append("%4u%17u%17u%17u%17u%10u%10u%10u%10u\n" % (c.idx, c.create_times, c.reset_times,
                                                           c.destroy_times, c.deployment, 0, 0, 0, 0))

    title(o, "Detail Stream STATE", 94)
    o.append("%4s%10s%22s%10s%10s%10s%10s%22s%10s%22s\n" % (
        "ID", "MpiSndNum", "MpiSndLen", "VdecNum", "VdecLen", "FmGetTry", "FmGetNum", "FmGetLen", "FmRlsNum",
        "FmRlsLen"))
    for c in chns:
        o.append("%4u%10u%22u%10u%10u%10u%10u%22u%10u%22u\n" % (c.idx, c.snd_num, c.snd_len, c.vdec_num,
                                                               c.vdec_len, c.fm_get_try, c.fm_get_num,
                                                               c.fm_get_len, c.fm_rls_num, c.fm_rls_len))
    o.append("%4s%10s%11s\n" % ("ID", "FmLstGet", "FmRlsFail"))
    for c in chns:
        o.append("%4u%10u%11u\n" % (c.idx, c.fm_lst_get, 0))

    title(o, "Detail FrameStore STATE", 90)
    o.append("%4s%10s%10s%10s%10s%10s%10s%10s%10s%12s%12s%14s%12s\n" % (
        "ID", "FmNewPic", "GetFromFm", "Discard", "NoDisp", "UsrSnd", "KerSnd", "KerRls", "MeetEnd", "FrmInVdec",
        "InvFrm", "DynamicRange", "ColorGamut"))
    for c in chns:
        o.append("%4u%10u%10u%10d%10d%10u%10u%10u%10u%12d%12u%14s%12s\n" % (
            c.idx, c.fm_new_pic, c.get_from_fm, c.discard, c.no_disp, c.usr_snd, 0, c.ker_rls, c.meet_end, c.in_vdec,
            c.inv_frm, name(RANGES, c.range), name(GAMUTS, c.gamut)))
    o.append("%4s%10s%10s%10s%15s%10s%10s%10s%12s%8s%10s%13s\n" % (
        "ID", "FreeNode", "VfmwNode", "VpcNode", "VpcWorkingNode", "BusyNode", "UserNode", "RefNum", "IsAvalible",
        "VbCnt", "MaxVbCnt", "VpcVbCnt"))
    for c in chns:
        o.append("%4u%10u%10u%10u%15u%10u%10u%10d%12d%8d%10u%13d\n" % (
            c.idx, c.free_nodes, 0, 0, 0, 0, 0, 0, c.avalible, c.vb_cnt, c.max_vb, 0))
    o.append("%4s%15s%15s%17s%15s%15s%15s%20s\n" % ("ID", "GetPicVbFail", "GetTmvVbFail", "GetVpcVbFail",
                                                    "PicSize", "TmvSize", "VpcSize", "CurPicPts"))
    for c in chns:
        o.append("%4u%15u%15u%17u%15u%15u%15u%20u\n" % (c.idx, 0, 0, 0, c.pic_size, c.pmv_size, 0, 0))
    o.append("%4s%15s%15s%15s%15s\n" % ("ID", "SubmitVpc", "VpcSuccess", "VpcFail", "SubmitErr"))
    for c in chns:
        o.append("%4u%15u%15u%15u%15u\n" % (c.idx, 0, 0, 0, 0))
    o.append("%4s%20s%20s%25s%22s%15s\n" % ("ID", "NeedFrameAdapte", "FrameAdapteSuccess",
                                            "NotifyTANDRAFrameAdapte", "AllocFrameBuffFlag", "VdecAbnormal"))
    for c in chns:
        o.append("%4u%20u%20u%25u%22u%15d\n" % (c.idx, 0, 0, 0, c.mem_flag, 0))

    title(o, "Detail TANDRA EVENT STATE", 94)
    o.append("%4s%13s%13s%17s%13s%15s%13s%13s%13s%13s\n" % (
        "ID", "SendFrame", "SendEos", "SubmitComplete", "SubmitEos", "SubmitNotFull", "TandraGetFrame",
        "CallRelease", "FullState", "FullCount"))
    for c in chns:
        o.append("%4u%13u%13u%17u%13u%15u%13u%13u%13u%13u\n" % (c.idx, c.snd_num, c.stream_end, 0, 0, 0, 0, 0,
                                                               c.full_state, c.full_count))
    o.append("%4s%15s%20s%20s%24s%24s\n" % ("ID", "IsTandraProcess", "SubmitChnAbnormal", "SubmitEosAbnormal",
                                            "tandra_get_last_time", "tandra_release_last_time"))
    for c in chns:
        o.append("%4u%15d%20d%20d%24u%24u\n" % (c.idx, 0, 0, 0, 0, 0))

    title(o, "Detail JPEGD TANDRA EVENT STATE", 88)
    # The submit thread's counters that follow from the others when the
    # state leaves them out: every queue read finds a result or none, every
    # visit takes the channel's lock or fails to, and every visit that took
    # it finds the channel not ready or reads its queue.
    for c in jpeg:
        if "task_get_try" not in c:
            c["task_get_try"] = c.task_get_ok + c.submit_empty
        if "submit_locked" not in c:
            c["submit_locked"] = c.submit_not_ready + c.task_get_try
        if "submit_visit" not in c:
            c["submit_visit"] = c.submit_locked + c.submit_lock_fail
    o.append("%4s%15s%15s%15s%15s%15s%15s%15s%15s\n" % (
        "ID", "SendFrame", "FramesInQue", "WakeUpTimes", "QueryTimes", "GetFrame", "QueryNoInfo", "FalseResults",
        "SuccResults"))
    for c in jpeg:
        o.append("%4u%15u%15d%15u%15u%15u%15u%15u%15u\n" % (
            c.idx, c.task_put, c.queue_count, c.wake_ups, c.task_get_try, c.task_get_ok, c.submit_empty,
            c.submit_err_evt, c.submit_ok_evt))
    o.append("%4s%15s%15s%15s%15s%15s\n" % ("ID", "ChnInvalidCnt", "ApplySemCnt", "SemaphoreFail",
                                            "SemaphorePass", "QueIsFull"))
    for c in jpeg:
        o.append("%4u%15u%15u%15u%15u%15u\n" % (c.idx, c.submit_not_ready, c.submit_visit, c.submit_lock_fail,
                                                c.submit_locked, c.queue_full))

    title(o, "Detail JPEGD Task Count", 79)
    o.append(("%4s" + "%16s" * 10 + "\n") % (
        "ID", "SendStreamCnt", "GetStreamCnt", "QueryFrameCnt", "ConfigRegCnt", "RecvNorIntCnt", "RecvErrIntCnt",
        "OverTimeIntCnt", "LostIntCnt", "GetFrameCnt", "InputBufCnt"))
    for c in jpeg:
        o.append(("%4u" + "%16u" * 9 + "%16d\n") % (
            c.idx, c.send_stream, c.prepare_read, c.query_calls, c.write_regs_calls, c.int_normal, c.int_error,
            c.int_type4, c.int_overtime, c.get_frame, c.input_bufs))

    title(o, "Detail HOST MPI STATE", 84, "mpi")
    o.append("%4s%15s%15s%15s%15s\n" % ("ID", "SendTimerSetup", "SendTimerKill", "SendTimerRun", "SendTimeout"))
    for c in chns:
        o.append("%4u%15u%15u%15u%15u\n" % (c.idx, 0, 0, 0, 0))

    title(o, "Detail Vdec Cost Time", 88)
    o.append(("%4s" + "%15s" * 7 + "\n") % ("ID", "AveIoctl(us)", "MaxEvent(us)", "MinEvent(us)", "AveEvent(us)",
                                           "MaxTask(us)", "MinTask(us)", "AveTask(us)"))
    for c in chns:
        if c.video:
            o.append("%4u%15u%15u%15u%15u%15s%15s%15s\n" % (c.idx, c.ave_ioctl, 0, 0, 0, "N/A", "N/A", "N/A"))
        else:
            o.append(("%4u" + "%15u" * 7 + "\n") % (c.idx, c.ave_ioctl, 0, 0, 0, 0, 0, 0))

    title(o, "Detail JPEGD Kernel Task Cost Time", 79)
    o.append("%4s%16s%16s%15s%16s%16s\n" % ("ID", "ParseStream(us)", "GetParse(us)", "ConfigTask(us)",
                                            "HardwareDec(us)", "PostProcess(us)"))
    for c in jpeg:
        o.append("%4u%16u%16u%15u%16u%16u\n" % (c.idx, 0, 0, 0, 0, 0))

    title(o, "Detail Vdec Chn Id Info", 82, "notrail")
    o.append("%4s%15s%15s%15s\n" % ("ID", "UserChnId", "VFID", "Pid"))
    for c in chns:
        o.append("%4u%15u%15u%15u\n" % (c.idx, c.usr_chn, c.vf, c.pid))
    return "".join(o)


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        sys.stdout.write(text(json.load(f)))
