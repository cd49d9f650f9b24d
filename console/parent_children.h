// A run's test processes once started: their progress, their cancel and their
// end, each on a finisher thread of its own.
#pragma once

#include <windows.h>

#include "console/parent_run.h"
#include "records/verdict.h"

void SendCancel(ChildSlot *slot);
void ShowProgress(ChildSlot *slot, ULONGLONG now);
// On the main thread: the record of an adapter whose test never started.
void Finish(ChildSlot *slot, CliVerdict verdict, const char *detail);
// A slot's slow end on a thread of its own (its finisher), so that the loop
// watching the children never waits for a pipe to drain, a rescue, a record
// file's lock or the database: the child has ended (its pipe drains, a change
// it left is put back, its record is written), its result is in (its record is
// written and handed over, then the child is reaped), or it has stopped
// answering, or it never started (Finish). From then on the finisher owns the
// slot's handles and record.
void StartFinisher(ChildSlot *slot, FinishKind kind);
// On the main thread: 1 once the slot's finisher is done (the slot is then
// SLOT_DONE), else 0.
int Finished(ChildSlot *slot);
