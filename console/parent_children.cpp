// The parent role's children once started (console/parent_start.cpp starts
// each, console/parent_lines.cpp reads its lines): its progress on standard
// error, its cancel, and its record once it ends or stops answering. A
// child is ended from here only when it has stopped answering outside any
// configuration change, and recorded once it is gone; one that ends or stops
// answering inside a change has its adapter's original configuration put back
// from here once it is gone (console/rescue.h), and a RESTORE FAIL when that
// cannot be confirmed, as after a change that ended without the original. A
// record, once written, is final: nothing the child says later changes it. The
// slow end of a child (its drain, rescue and record) runs on a finisher thread
// of its own, never on the loop that watches the others.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <atomic>

#include "common/wtext.h"
#include "console/host.h"
#include "console/options.h"
#include "console/original.h"
#include "console/parent_children.h"
#include "console/parent_run.h"
#include "console/protocol.h"
#include "console/rescue.h"
#include "console/run_text.h"
#include "core/app_state.h"
#include "d2xx/device_match.h"
#include "records/io.h"
#include "records/record.h"
#include "records/record_files.h"
#include "records/say.h"
#include "records/verdict.h"

// Every file asked for, each record appended as soon as it is known: a crash
// loses at most the tests still running.
static void WriteRecord(CliRun *run, const CliRecord &r)
{
    if (!WriteRecordToOutputs(run->outputs, r))
        run->recordLost = 1;
}

// ---- Children ----

// Lines to the child's standard input come from the main thread (a cancel) and
// a slot's finisher (its record): one at a time, each whole.
static void ToChildBytes(ChildSlot *slot, const char *bytes, size_t length)
{
    AcquireSRWLockExclusive(&slot->inputLock);
    if (slot->toChild)
        WriteAll(slot->toChild, bytes, length);
    ReleaseSRWLockExclusive(&slot->inputLock);
}

// One of the parent's words (console/protocol.h) as a line of its own.
static void ToChildLine(ChildSlot *slot, const char *word)
{
    char line[16];
    snprintf(line, sizeof line, "%s\n", word);
    ToChildBytes(slot, line, strlen(line));
}

// "STORE" and the record as its JSON line: what the child writes, where a file
// does not hold it yet, should this process be gone before "RECORDED".
static void HandRecordOver(ChildSlot *slot)
{
    enum : size_t { JSON_BYTES = 1 << 15 };
    char *json = static_cast<char *>(malloc(JSON_BYTES + CLI_STORE_LINE_BYTES));
    if (!json)
        return;
    char *store = json + JSON_BYTES;
    size_t n = FormatJsonLine(slot->record, json, JSON_BYTES);
    while (n && (json[n - 1] == '\r' || json[n - 1] == '\n'))
        json[--n] = '\0';
    const char *fields[2] = {CLI_LINE_STORE, json};
    size_t length = EncodeProtocolLine(fields, 2, store, CLI_STORE_LINE_BYTES);
    if (length)
        ToChildBytes(slot, store, length);
    free(json);
}

static void FinishRecordTexts(ChildSlot *slot)
{
    IsoTimeNow(slot->record.time, sizeof slot->record.time);
}

// The pipe stays open: its end tells the child that the parent is gone.
void SendCancel(ChildSlot *slot)
{
    ToChildLine(slot, CLI_LINE_CANCEL);
}

void ShowProgress(ChildSlot *slot, ULONGLONG now)
{
    AcquireSRWLockShared(&slot->lock);
    char stage[40];
    memcpy(stage, slot->stage, sizeof stage);
    int percent = slot->percent;
    ReleaseSRWLockShared(&slot->lock);
    if (!stage[0] || now - slot->lastShownTick < PROGRESS_SHOWN_EVERY_MS)
        return;
    if (strcmp(stage, slot->shownStage) == 0 && percent == slot->shownPercent)
        return;
    memcpy(slot->shownStage, stage, sizeof stage);
    slot->shownPercent = percent;
    slot->lastShownTick = now;
    // The share of the adapter's whole test first, the stage under way beside it.
    ErrLine("[0x%04X %s] %d%% %s", slot->record.port,
            Outside(slot->record.serial[0] ? slot->record.serial : "-"), percent, Outside(stage));
}

// The record made final, written (handed over to a child still listening) and
// shown. On the main thread or a slot's finisher: the slot's state is the main
// thread's to change.
static void MakeRecord(ChildSlot *slot, CliVerdict verdict, const char *detail)
{
    CliRun *run = slot->run;
    // Final from here on, before it changes: a line the child sends now (its
    // reader may still run) must not change it.
    AcquireSRWLockExclusive(&slot->lock);
    slot->recorded = 1;
    ReleaseSRWLockExclusive(&slot->lock);
    if (verdict != CLI_VERDICT_COUNT) {
        SetCliVerdict(&slot->record, verdict);
        snprintf(slot->record.detail, sizeof slot->record.detail, "%s", detail);
    }
    // A test the user stopped says so: whatever the worker saw as it stopped (a
    // read cut short, an offset) is not what went wrong with the adapter.
    if (run->userCancelled && CliVerdictIs(slot->record.verdict, CLI_VERDICT_CANCELLED) &&
        strncmp(slot->record.detail, "cancelled by the user", 21) != 0)
        snprintf(slot->record.detail, sizeof slot->record.detail, "cancelled by the user");
    FinishRecordTexts(slot);
    // A child still listening keeps its record until this one is stored: it is
    // handed the record first, so that a parent killed in the middle of its
    // writes leaves the child to write what is missing, and told once every
    // output has it.
    const int handOver = slot->toChild != nullptr;
    if (handOver)
        HandRecordOver(slot);
    WriteRecord(run, slot->record);
    if (handOver)
        ToChildLine(slot, CLI_LINE_RECORDED);
    ErrLine("[0x%04X %s] %s%s%s", slot->record.port,
            Outside(slot->record.serial[0] ? slot->record.serial : "-"), Outside(slot->record.verdict),
            Program(slot->record.detail[0] ? ": " : ""), Outside(slot->record.detail));
    int done = ++run->recordsMade;
    char line[200];
    snprintf(line, sizeof line, "velquor-cli: %d of %d adapter%s done", done, run->slotCount,
             run->slotCount == 1 ? "" : "s");
    ErrLine(line);
}

// A record the parent completed after a change: original_maxpower is the
// MaxPower of the child's first read, and a RESTORE FAIL's configuration says so.
static void NoteOriginal(ChildSlot *slot)
{
    CliRecord &r = slot->record;
    if (slot->haveOriginal)
        r.originalMaxPower = slot->original.record.data.MaxPower;
    if (CliVerdictIs(r.verdict, CLI_VERDICT_RESTORE_FAIL))
        ToUtf8(ConfigVerdictLabel(CONFIG_RESTORE_FAILED), r.config, sizeof r.config);
}

// On the main thread: the record of an adapter whose test never started, made
// on a finisher too (its record may wait for the database as any other). The
// slot counts as running until it is written.
void Finish(ChildSlot *slot, CliVerdict verdict, const char *detail)
{
    SetCliVerdict(&slot->record, verdict);
    snprintf(slot->record.detail, sizeof slot->record.detail, "%s", detail);
    slot->state = SLOT_RUNNING;
    StartFinisher(slot, FINISH_UNSTARTED);
}

// The rescue of a change left in flight: the record's verdict and detail say
// whether the original configuration is confirmed; original_maxpower is the
// MaxPower of the child's first read. Returns 1 when the rescue ran: the child's
// count in the session guard is then the rescue's to clear, once no write of its
// own can be under way (after its time limit too).
static int PutBackOriginal(ChildSlot *slot, int ended, DWORD exitCode)
{
    CliRescueOutcome outcome = RESCUE_CHILD_ALIVE;
    uint32_t status = 0;
    int ran = 0;
    if (!slot->haveOriginal) {
        outcome = RESCUE_NO_ORIGINAL;
    } else if (ended) {
        ErrLine("velquor-cli: a test process ended during a configuration change; checking that "
                "adapter's configuration.");
        // One rescue at a time (they share the driver's list), each on its
        // slot's finisher: the watch of the other children goes on meanwhile.
        CliRun *run = slot->run;
        AcquireSRWLockExclusive(&run->rescueLock);
        outcome = RescueOriginal(slot->device, slot->twins, slot->original, slot->words,
                                 run->noProgressLimitMs, run->sessionGuard, SlotIndex(slot),
                                 &status);
        ReleaseSRWLockExclusive(&run->rescueLock);
        ran = 1;
    }
    DescribeRescue(outcome, ended, exitCode, status, &slot->record);
    NoteOriginal(slot);
    return ran;
}

// A child that has ended leaves nothing in flight any more: a count it left
// (killed between counting and uncounting a change) is cleared.
static void ClearGuardCount(ChildSlot *slot)
{
    if (slot->run->sessionGuard)
        GuardClearSlot(slot->run->sessionGuard, SlotIndex(slot));
}

// Its pipe drains, then its handles are closed: the child has ended.
static void ReleaseChild(ChildSlot *slot, DWORD *code, BOOL *codeKnown)
{
    if (slot->reader) {
        WaitForSingleObject(slot->reader, READER_DRAIN_MS);
        CloseHandle(slot->reader);
        slot->reader = nullptr;
    }
    *code = 0;
    *codeKnown = GetExitCodeProcess(slot->process, code);
    CloseHandle(slot->process);
    slot->process = nullptr;
    if (slot->toChild) {
        CloseHandle(slot->toChild);
        slot->toChild = nullptr;
    }
    if (slot->fromChild) {
        CloseHandle(slot->fromChild);
        slot->fromChild = nullptr;
    }
}

// A child whose record was handed over has ended (or is left to end): what it
// held is let go.
static void Reap(ChildSlot *slot)
{
    DWORD code = 0;
    BOOL codeKnown = FALSE;
    ReleaseChild(slot, &code, &codeKnown);
    ClearGuardCount(slot);
}

// The child's result is in, outside any change: its record is made now, while
// the child waits for it to be stored, and the child is reaped once it has read
// so and ended (one that never ends is let go after the no-progress limit).
static void RecordResult(ChildSlot *slot)
{
    MakeRecord(slot, CLI_VERDICT_COUNT, nullptr);
    WaitForSingleObject(slot->process, slot->run->noProgressLimitMs);
    Reap(slot);
}

// A child has ended: its pipe drains, then its record is complete.
static void Collect(ChildSlot *slot)
{
    DWORD code = 0;
    BOOL codeKnown = FALSE;
    ReleaseChild(slot, &code, &codeKnown);
    AcquireSRWLockShared(&slot->lock);
    int inFlight = slot->changeInFlight;
    int unconfirmed = slot->endUnconfirmed;
    ReleaseSRWLockShared(&slot->lock);
    if (inFlight) {
        // Gone in the middle of a change: the adapter may hold the probe value.
        // Its count in the session guard holds off the session's end until the
        // original is back, or the rescue's own write can no longer be under way.
        if (!PutBackOriginal(slot, 1, code))
            ClearGuardCount(slot);
        MakeRecord(slot, CLI_VERDICT_COUNT, nullptr);
        return;
    }
    ClearGuardCount(slot);
    if (slot->resultSeen) {
        MakeRecord(slot, CLI_VERDICT_COUNT, nullptr);
        return;
    }
    if (unconfirmed) {
        // Its change ended with the restore failed: the result it never sent
        // would have said RESTORE FAIL, and the adapter is left as that result
        // would have left it.
        DescribeUnconfirmedEnd(!slot->stoppedAnswering, code, &slot->record);
        NoteOriginal(slot);
        MakeRecord(slot, CLI_VERDICT_COUNT, nullptr);
        return;
    }
    if (slot->stoppedAnswering) {
        MakeRecord(slot, CLI_VERDICT_ERROR, "the test process stopped answering");
        return;
    }
    char detail[96];
    // A crash ends with an exception code, which reads better in hexadecimal.
    if (!codeKnown)
        snprintf(detail, sizeof detail, "the test process ended without a result (exit code unknown)");
    else if (code > 0xFFFFu)
        snprintf(detail, sizeof detail, "the test process ended without a result (exit code 0x%08lX)",
                 static_cast<unsigned long>(code));
    else
        snprintf(detail, sizeof detail, "the test process ended without a result (exit code %lu)",
                 static_cast<unsigned long>(code));
    MakeRecord(slot, CLI_VERDICT_ERROR, detail);
}

// A child with no progress for the limit. Outside a change nothing is at risk:
// it is ended, and collected as any child that ended once it is gone. Inside one
// it is never ended: its record says RESTORE FAIL (the adapter is not known to
// hold its original), it is told its record is written, and left to end by
// itself. A child that does not go when it is ended (a driver call the system
// cannot cancel) is recorded the same way, never as ended: it may still hold
// its adapter, and has no exit code yet.
static void StoppedAnswering(ChildSlot *slot)
{
    AcquireSRWLockShared(&slot->lock);
    int inFlight = slot->changeInFlight;
    ReleaseSRWLockShared(&slot->lock);
    if (!inFlight) {
        slot->stoppedAnswering = 1;
        BOOL terminated = TerminateProcess(slot->process, CLI_EXIT_FAIL);
        if (WaitForSingleObject(slot->process, CHILD_END_WAIT_MS) == WAIT_OBJECT_0) {
            // A change begun just before the end shows here, and is put back.
            Collect(slot);
            return;
        }
        if (terminated) {
            // Ended but not gone: none of its threads runs any more, so nothing
            // will read its input, nor write a record of its own. Nothing is
            // handed over to it then.
            AcquireSRWLockExclusive(&slot->inputLock);
            if (slot->toChild)
                CloseHandle(slot->toChild);
            slot->toChild = nullptr;
            ReleaseSRWLockExclusive(&slot->inputLock);
        }
    }
    // Final from here on, before the verdict is set: a line the child sends now
    // (its reader still runs) must not change it.
    AcquireSRWLockExclusive(&slot->lock);
    slot->recorded = 1;
    inFlight = slot->changeInFlight;
    int unconfirmed = slot->endUnconfirmed;
    ReleaseSRWLockExclusive(&slot->lock);
    CliVerdict verdict = CLI_VERDICT_COUNT;
    const char *detail = nullptr;
    if (inFlight) {
        PutBackOriginal(slot, 0, 0);
    } else if (unconfirmed) {
        DescribeUnconfirmedEnd(0, 0, &slot->record);
        NoteOriginal(slot);
    } else if (!slot->resultSeen) {
        verdict = CLI_VERDICT_ERROR;
        detail = "the test process stopped answering and could not be ended";
    }
    MakeRecord(slot, verdict, detail);  // told RECORDED: it never writes its own
    CloseHandle(slot->process);
    slot->process = nullptr;
}

// ---- Finishers: the slow end of a child, off the loop that watches them ----

// What a slot's finisher does: the child has ended; its result is in and it
// waits for its record; it has stopped answering; it never started.
static DWORD WINAPI FinishChild(void *parameter)
{
    ChildSlot *slot = static_cast<ChildSlot *>(parameter);
    switch (slot->finishing) {
    case FINISH_ENDED:
        Collect(slot);
        break;
    case FINISH_RESULT:
        RecordResult(slot);
        break;
    case FINISH_STUCK:
        StoppedAnswering(slot);
        break;
    case FINISH_UNSTARTED:
        MakeRecord(slot, CLI_VERDICT_COUNT, nullptr);
        break;
    default:
        break;
    }
    slot->finished = 1;
    SetEvent(slot->run->childEnded);
    return 0;
}

void StartFinisher(ChildSlot *slot, FinishKind kind)
{
    slot->finishing = kind;
    slot->finisher = CreateThread(nullptr, 0, FinishChild, slot, 0, nullptr);
    if (!slot->finisher)
        FinishChild(slot);  // no thread to be had: done here, late but done
}

int Finished(ChildSlot *slot)
{
    if (!slot->finished)
        return 0;
    if (slot->finisher) {
        WaitForSingleObject(slot->finisher, INFINITE);  // it has returned, or is about to
        CloseHandle(slot->finisher);
        slot->finisher = nullptr;
    }
    slot->state = SLOT_DONE;
    return 1;
}
