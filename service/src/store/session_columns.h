#pragma once

#include "store/store.h"

// The columns every store selects for a session, in this order:
//   id, status, source, title, mime_type, duration_ms, want_summary, transcript, summary, error, attempts,
//   created_at, updated_at, started_at, finished_at, transcribe_ms, summarize_ms, lease_token, lease_instance
// (a store may select more after them). `cells` reads one column of the current row: text(i), optText(i),
// integer(i), optInteger(i), flag(i).
template <class Cells>
SessionRow sessionFromColumns(const Cells& cells) {
    SessionRow s;
    s.id = cells.text(0);
    s.status = cells.text(1);
    s.source = cells.text(2);
    s.title = cells.text(3);
    s.mimeType = cells.text(4);
    s.durationMs = cells.optInteger(5);
    s.wantSummary = cells.flag(6);
    s.transcript = cells.text(7);
    s.summary = cells.text(8);
    s.error = cells.optText(9);
    s.attempts = int(cells.integer(10));
    s.createdAt = cells.integer(11);
    s.updatedAt = cells.integer(12);
    s.startedAt = cells.optInteger(13);
    s.finishedAt = cells.optInteger(14);
    s.transcribeMs = cells.optInteger(15);
    s.summarizeMs = cells.optInteger(16);
    s.leaseToken = cells.text(17);
    s.leaseInstance = cells.text(18);
    return s;
}
