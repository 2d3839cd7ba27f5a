// The loader: follows the EVE log, stores every decodable line as a row of
// suricata_data, aggregates alert lines per signature into suricata_alert
// and keeps its source row in suricata_json. Settings come from the
// database, credentials from the web application's environment file. The
// data goes one way: file → follower → decoder → batch / aggregates →
// database. This file is the narrative: start-up, receive loop, shutdown.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "alerts/alert_flusher.h"
#include "alerts/alert_table.h"
#include "alerts/flush_timer.h"
#include "ingest/event_batches.h"
#include "ingest/event_decoder.h"
#include "ingest/follower.h"
#include "ingest/resumption.h"
#include "ingest/signal_watcher.h"
#include "ingest/suricata_log.h"
#include "serve/observation.h"
#include "store/credentials.h"
#include "store/settings.h"
#include "store/source.h"
#include "util/command_line.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/metrics.h"
#include "util/stop_signal.h"

using namespace quorvane;

int main(int argc, char** argv) {
  if (argc > 1) return AnswerCommandLine(argc, argv);  // prints, starts nothing
  Observation observation(&Metrics::Get());            // its switches, before the credentials file
  // Start-up, in order. A fatal failure, or SIGINT/SIGTERM before the watcher, ends it at once.
  auto table = std::make_unique<AlertTable>();  // alerts and alertsMu, empty
  std::unique_ptr<Database> db = openDB();

  SuricataConfig cfg;
  Status err = LoadConfig(db.get(), &cfg);
  if (!err.ok()) {
    Println("Failed to load config from database, reverting to defaults. Error: ", err);
  }
  ReplaceUnusableSettings(&cfg);
  const int64_t BATCHSIZE = cfg.BatchSize;
  const std::chrono::nanoseconds ALERTFLUSHTIME = std::chrono::seconds(cfg.AlertFlushTime);
  const std::string SURICATAEVEPATH = cfg.SuricataEvePath;

  const int64_t sourceID = registerSource(db.get(), SURICATAEVEPATH);
  observation.Start(SURICATAEVEPATH);  // the metrics listener, readiness and status

  // Its end, or first line if waited for; under the service, the last run's bookmark.
  auto resume = Resumption::Prepare(db.get(), sourceID, SURICATAEVEPATH, BATCHSIZE);
  BookmarkKeeper* bookmark = resume->keeper();  // null without a state folder
  auto tailedFile = Follower::Start(SURICATAEVEPATH, resume->start(), resume->follower_options());
  if (!tailedFile.ok()) Fatal(tailedFile.status());

  StopSignal stop;
  db->EndStatementsAfterStop(&stop);       // a stalled server cannot hold the stop for ever
  Follower* follower = tailedFile->get();  // SIGHUP: a look at the path now
  if (Status s = StartSignalWatcher(&stop, [follower] { follower->LookNow(); }); !s.ok()) Fatal(s);

  Ticker ticker(ALERTFLUSHTIME);
  FlushTimer flush_timer(&ticker, table.get(), db.get(), BATCHSIZE, &stop, bookmark);

  // The loop fills one batch while the writer thread writes the other (and alert flushes).
  EventBatches batches(BATCHSIZE, ALERTFLUSHTIME, db.get(), &stop, bookmark);
  EventDecoder decoder;
  AlertFlusher alert_flusher(&stop, {}, bookmark);
  std::string line;

  // The receive loop, until the stop; after the stream's end, flushes go on until the stop.
  Follower::Next next;
  while ((next = NextLineOrDueBatch(follower, &stop, &line, &batches)) == Follower::Next::kLine) {
    const Resumption::Route& route = resume->Next(follower->LastLineEnd(), line);
    if (!route.row && route.alert == ResumeFilter::Alert::kNo) continue;  // read again
    SuricataLog* entry = batches.Slot();
    if (!decoder.decodeEventLine(&line, sourceID, entry)) continue;
    const JsonObject* alertData = decoder.alertData();
    if (alertData && resume->CountsAlert(route, entry->SignatureID)) {
      recordAlert(table.get(), entry->SignatureID, *alertData, entry->Timestamp, &route.place);
    }
    // Once per full batch, what the slots gave back goes back to the system.
    const bool keep = route.row && !resume->AlreadyStored(entry->RawJSON);
    if (keep && batches.Keep(route.place) && decoder.TakeHeapTrimDue()) ReturnFreedMemory();
    // Only an alert line can bring the aggregates to the batch size.
    if (alertData && static_cast<int64_t>(PendingSignatures(table.get())) >= BATCHSIZE) {
      batches.HandOver(alert_flusher.FlushLater(table.get(), db.get(), BATCHSIZE));
    }
  }
  if (next == Follower::Next::kEnded) stop.Wait();
  // Read ahead and never taken: with a bookmark the next start reads them again; without one they
  // are lost, and said to be.
  if (bookmark == nullptr) {
    if (const size_t unread = follower->DropLinesReadAhead(); unread > 0) {
      Logf("%d lines read but not stored: the loader was stopped", unread);
      Metrics::Get().RowsLost(unread);
    }
  }
  const bool look_failed = next == Follower::Next::kLookFailed;
  observation.Stopping();  // the final writes may yet wait for the database

  // The orderly shutdown: the write under way, the last batch, the alerts. After a failed
  // look at the path it stores what it read as a stop would, then exits 1, mark set.
  batches.AwaitWrites();
  if (!look_failed) Println("Flushing remaining data before exit...");
  batches.WriteLast();
  alert_flusher.flushAlerts(table.get(), db.get(), BATCHSIZE);
  if (look_failed) {
    stop.Close();  // ends the flush timer
    flush_timer.Join();
    _exit(1);
  }
  if (bookmark) bookmark->Close();
  clearScanningMark(db.get(), sourceID);
  ticker.Stop();
  flush_timer.Join();  // a flush begun before the stop holds drained aggregates
  db->Close();
  _exit(0);  // the follower and the signal watcher are not waited for
}
